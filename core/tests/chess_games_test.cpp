/*
 * Tests the chess match steps on in-memory devices. It covers receiving a peer's commands (order
 * by sequence number, acks, payload and id checks, archived games, alerts), sending and receiving
 * invitations with their limits and crossed invitations, and the user's own actions with the
 * outbox. Each test builds a Device from the fixture, runs one step with that device's callbacks,
 * and checks the games in state, the number of saves and the outputs. shape() reduces the outputs
 * to one letter per output kind, in order.
 */
#include "korvane/core/games/chess_games.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "chess_games_fixture.hpp"
#include "korvane/core/games/chess.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

using namespace testing_chess;

// ---------------------------------------------------------------------------------------------
// Receiving.

// Bob's device holding a game in play with Ann, having taken Ann's commands up to `received`.
struct Receiver {
  // The device's own id is Bob and its one accepted peer is Ann. The given game is its only entry.
  Device bob = make_device(kBob, kAnn);

  explicit Receiver(ChessGame game) { bob.state.games.push_back(std::move(game)); }

  // Every receive happens at time 5000, from Ann unless another sender is given.
  GameOutputs receive(const std::string& payload, const std::string& sender = kAnn) {
    return chess_receive(bob.state, bob.callbacks(), sender, payload, 5000);
  }
  const ChessGame& game() const { return bob.state.games.front(); }
};

// Ann's move with seq 2 at ply 0 is applied, raising received from 1 to 2. It gives an alert and
// an ack with the same seq and ply, sent to Ann with kind "chess". The same payload again gives
// only the ack, with no new move and no save.
TEST(ChessReceive, AppliesOnceAndAcknowledgesRepeats) {
  Receiver r(make_game(ChessPhase::kPlay));
  const std::string move = message("move", 2, 0, "e2e4");
  const GameOutputs first = r.receive(move);
  EXPECT_EQ(r.game().moves, std::vector<std::string>{"e2e4"});
  EXPECT_EQ(r.game().received, 2);
  EXPECT_EQ(alerts(first), std::vector<std::string>{"Chess · your opponent moved"});
  ASSERT_EQ(messages(first).size(), 1u);
  EXPECT_EQ(messages(first)[0].body, message("ack", 2, 0));
  EXPECT_EQ(messages(first)[0].to, kAnn);
  EXPECT_EQ(messages(first)[0].kind, "chess");

  const int saves = r.bob.saves;
  const GameOutputs second = r.receive(move);
  EXPECT_EQ(shape(second), "m");
  EXPECT_EQ(messages(second)[0].body, message("ack", 2, 0));
  EXPECT_EQ(r.game().moves.size(), 1u);
  EXPECT_EQ(r.bob.saves, saves);
}

// With received at 1, only seq 2 is taken next. Seq 3 and 4 are dropped with no ack and received
// stays 1. When seq 2 then arrives it gives alert and ack, and received becomes 2, so the dropped
// commands are not applied later.
TEST(ChessReceive, DropsGapsUntilTheMissingCommandArrives) {
  Receiver r(make_game(ChessPhase::kPlay));
  EXPECT_TRUE(r.receive(message("move", 3, 1, "e7e5")).empty());  // not Bob's move to take anyway
  EXPECT_TRUE(r.receive(message("resign", 4, 2)).empty());
  EXPECT_EQ(r.game().received, 1);
  EXPECT_EQ(shape(r.receive(message("move", 2, 0, "e2e4"))), "am");
  EXPECT_EQ(r.game().received, 2);
}

// A refused command (the illegal e2e5, or an accept from white) gives no ack and leaves received
// unchanged.
TEST(ChessReceive, RefusedCommandIsNotAcknowledged) {
  Receiver r(make_game(ChessPhase::kPlay));
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e5")).empty());
  EXPECT_TRUE(r.receive(message("accept", 2, 0)).empty());  // white never accepts
  EXPECT_EQ(r.game().received, 1);
}

// Cid is accepted but does not play this game, so his command is dropped. Once Ann is no longer
// accepted, her move is dropped too.
TEST(ChessReceive, DropsStrangersAndPeersNotAccepted) {
  Receiver r(make_game(ChessPhase::kPlay));
  r.bob.accepted.insert(kCid);
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e4"), kCid).empty());  // not this game's opponent
  r.bob.accepted.erase(kAnn);
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e4")).empty());
  EXPECT_TRUE(r.game().moves.empty());
}

// The payload is capped at 512 bytes: 512 is taken and 513 is dropped before parsing. An id with
// an upper-case letter, a 31-character id, a non-object and truncated text are each dropped with
// no output.
TEST(ChessReceive, PayloadSizeAndGameIdChecks) {
  Receiver r(make_game(ChessPhase::kPlay));
  const std::string move = message("move", 2, 0, "e2e4");
  EXPECT_TRUE(r.receive(move + std::string(513 - move.size(), ' ')).empty());  // 513 bytes: not parsed
  std::string upper = move;
  upper[upper.find("abcdef")] = 'A';
  EXPECT_TRUE(r.receive(upper).empty());
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e4", kChessGameId.substr(1))).empty());
  EXPECT_TRUE(r.receive("[1]").empty());
  EXPECT_TRUE(r.receive(move.substr(0, 20)).empty());
  EXPECT_FALSE(r.receive(move + std::string(512 - move.size(), ' ')).empty());  // 512 bytes: taken
  EXPECT_EQ(r.game().moves.size(), 1u);
}

// Here Bob plays white and has seq 3 pending. An ack for seq 2 matches nothing, so there is no
// output and no save. The ack for seq 3 removes the pending command and saves once, with no
// output, as acks are not acknowledged.
TEST(ChessReceive, AckRemovesPendingAndStoresWithoutNotice) {
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4"});
  game.sent = 3;
  game.pending = {new_chess_command(ChessAction::kDraw, "", 3, 1)};
  game.white = kBob;  // Bob plays white here and waits for Ann's ack
  game.black = kAnn;
  Receiver r(game);
  EXPECT_TRUE(r.receive(message("ack", 2, 0)).empty());  // not pending: nothing, nothing stored
  EXPECT_EQ(r.bob.saves, 0);
  EXPECT_TRUE(r.receive(message("ack", 3, 0)).empty());  // no notice, no ack for an ack
  EXPECT_TRUE(r.game().pending.empty());
  EXPECT_EQ(r.bob.saves, 1);
}

// When the store fails, the command is dropped with no ack and save_error is set. The same command
// sent again is applied, and the error is cleared.
TEST(ChessReceive, StoreFailureDropsTheCommandUntilItIsRepeated) {
  Receiver r(make_game(ChessPhase::kPlay));
  r.bob.fail_saves = true;
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e4")).empty());
  EXPECT_EQ(r.bob.state.save_error, std::string(kChessSaveError));
  EXPECT_TRUE(r.game().moves.empty());
  r.bob.fail_saves = false;
  EXPECT_EQ(shape(r.receive(message("move", 2, 0, "e2e4"))), "am");
  EXPECT_FALSE(r.bob.state.save_error.has_value());
}

// The declined game was archived at time 9000. Cancels with seq 2 and seq 5 each get only an ack,
// with no gap check. The game and the save count do not change.
TEST(ChessReceive, CommandForAnArchivedGameIsAcknowledgedNotApplied) {
  // Bob archived the declined game; Ann's cancel (sent before she saw the decline) arrives late.
  Receiver r(archived_chess_game(make_game(ChessPhase::kDeclined), 9000));
  const ChessGame before = r.game();
  for (int seq : {2, 5}) {  // the next command, and one after a gap
    const GameOutputs out = r.receive(message("cancel", seq, 0));
    ASSERT_EQ(shape(out), "m") << seq;
    EXPECT_EQ(messages(out)[0].body, message("ack", seq, 0));
  }
  EXPECT_EQ(r.game(), before);
  EXPECT_EQ(r.bob.saves, 0);
}

// A table row holds a name, a builder for Bob's game, Ann's payload and the one alert text
// expected.
struct AlertCase {
  std::string name;
  std::function<ChessGame()> game;
  std::string payload;
  std::string alert;
};

class ChessReceiveAlerts : public testing::TestWithParam<AlertCase> {};

TEST_P(ChessReceiveAlerts, NamesTheAction) {
  Receiver r(GetParam().game());
  EXPECT_EQ(alerts(r.receive(GetParam().payload)), std::vector<std::string>{GetParam().alert});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChessReceiveAlerts,
    testing::Values(AlertCase{"move", play, message("move", 2, 0, "e2e4"), "Chess · your opponent moved"},
                    AlertCase{"deciding_move",
                              [] {
                                // After f2f3, e7e5, g2g4, Ann as black plays d8h4 at ply 3. That
                                // is the fool's mate, so the alert names the result.
                                ChessGame g = make_game(ChessPhase::kPlay, {"f2f3", "e7e5", "g2g4"});
                                std::swap(g.white, g.black);  // Ann plays black and mates
                                return g;
                              },
                              message("move", 2, 3, "d8h4"), "Chess · Black wins by checkmate"},
                    AlertCase{"resign", play, message("resign", 2, 0), "Chess · game updated"},
                    AlertCase{"draw", play, message("draw", 2, 0), "Chess · game updated"},
                    AlertCase{"cancel", offer, message("cancel", 2, 0), "Chess invitation canceled"},
                    AlertCase{"accept",
                              [] {
                                // The swap makes Bob white, the side that invited in make_game's
                                // offers. Ann, as black, can then accept or decline.
                                ChessGame g = make_game(ChessPhase::kOffer);
                                std::swap(g.white, g.black);
                                return g;
                              },
                              message("accept", 2, 0), "Chess invitation accepted"},
                    AlertCase{"decline",
                              [] {
                                ChessGame g = make_game(ChessPhase::kOffer);
                                std::swap(g.white, g.black);
                                return g;
                              },
                              message("decline", 2, 0), "Chess invitation declined"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Invitations.

TEST(ChessInvite, OpensAnOfferAndSendsIt) {
  // A seeded random source makes the new game id repeatable. It is cleared right after so later
  // tests do not share it.
  set_random_source_for_testing(seeded_random_source(7));
  Device ann = make_device(kAnn, kBob);
  const ChessInviteResult invited = chess_invite(ann.state, ann.callbacks(), kBob, 1234);
  set_random_source_for_testing({});
  ASSERT_TRUE(invited.game_id.has_value());
  EXPECT_TRUE(is_game_id(*invited.game_id));
  ASSERT_EQ(ann.state.games.size(), 1u);
  const ChessGame& game = ann.state.games[0];
  EXPECT_EQ(game.white, kAnn);
  EXPECT_EQ(game.black, kBob);
  EXPECT_EQ(game.phase, ChessPhase::kOffer);
  EXPECT_EQ(game.sent, 1);
  EXPECT_EQ(game.created, 1234);
  EXPECT_EQ(game.pending, std::vector<ChessCommand>{new_chess_command(ChessAction::kInvite, "", 1, 0)});
  // A notice ("n") for Ann's own chat with Bob comes first, then the invite message ("m") with seq
  // 1 and ply 0 under the new id.
  EXPECT_EQ(shape(invited.outputs), "nm");
  EXPECT_EQ(notices(invited.outputs)[0].text, "Chess · Ann invited Bob to play");
  EXPECT_EQ(notices(invited.outputs)[0].id, "game:chess:" + *invited.game_id + ":invite");
  EXPECT_EQ(notices(invited.outputs)[0].chat, kBob);
  EXPECT_EQ(messages(invited.outputs)[0].body, message("invite", 1, 0, "", *invited.game_id));
}

// Refused peers are an upper-case id (even when accepted), a 15-character id, Ann herself and Cid,
// who is not accepted.
TEST(ChessInvite, RefusesBadPeersAndOpenGames) {
  Device ann = make_device(kAnn, kBob);
  ann.accepted.insert("00000000000000B2");
  for (const std::string& peer : {std::string("00000000000000B2"), std::string("0000000000000b2"), kAnn, kCid}) {
    EXPECT_FALSE(chess_invite(ann.state, ann.callbacks(), peer, 1).game_id.has_value()) << peer;
  }
  struct Row {
    std::string name;
    ChessGame game;
    bool allowed;
  };
  ChessGame bob_invited = make_game(ChessPhase::kOffer);
  std::swap(bob_invited.white, bob_invited.black);
  // Any offer with Bob, in either direction, or an undecided game in play blocks a new invitation.
  // A game decided by mate, declined or canceled does not.
  for (const Row& row : {Row{"own_offer", make_game(ChessPhase::kOffer), false}, Row{"their_offer", bob_invited, false},
                         Row{"undecided", make_game(ChessPhase::kPlay, {"e2e4"}), false}, Row{"decided", mated(), true},
                         Row{"declined", make_game(ChessPhase::kDeclined), true},
                         Row{"canceled", make_game(ChessPhase::kCanceled), true}}) {
    Device d = make_device(kAnn, kBob);
    d.state.games.push_back(row.game);
    EXPECT_EQ(chess_invite(d.state, d.callbacks(), kBob, 1).game_id.has_value(), row.allowed) << row.name;
  }
}

// 63 declined games and one archived game: the archived one does not count, so the invitation is
// the 64th game not archived and is allowed.
TEST(ChessInvite, AtMost64GamesNotArchived) {
  Device ann = make_device(kAnn, kBob);
  for (int i = 0; i < 63; ++i) {
    ChessGame g = make_game(ChessPhase::kDeclined);
    g.id = fmt::format("{:032x}", i);
    ann.state.games.push_back(g);
  }
  ChessGame archived = archived_chess_game(make_game(ChessPhase::kDeclined), 1);
  archived.id = std::string(32, 'f');
  ann.state.games.push_back(archived);  // archived games do not count
  ChessInviteResult first = chess_invite(ann.state, ann.callbacks(), kBob, 1);
  ASSERT_TRUE(first.game_id.has_value());
  // Marking the new offer declined removes the open-offer refusal. The second refusal therefore
  // comes from the 64-game limit alone.
  ann.state.games.back().phase = ChessPhase::kDeclined;
  EXPECT_FALSE(chess_invite(ann.state, ann.callbacks(), kBob, 1).game_id.has_value());
}

// An invitation opens a game only if it is an invite with seq 1 at ply 0, the sender has no open
// offer under another id, and there is no undecided game with the sender. An opened game gives
// notice, alert and ack. A refused invite gives a decline and then the ack, and any other refused
// payload gives nothing.
TEST(ChessReceive, InvitationRules) {
  const std::string invite = message("invite", 1, 0);
  struct Row {
    std::string name;
    std::string payload;
    std::vector<ChessGame> games;
    bool opened;
  };
  // From Bob's side this is an open offer between Ann and Bob under a different id.
  ChessGame ann_offer_other_id = make_game(ChessPhase::kOffer);  // Ann -> Bob, open
  ann_offer_other_id.id = std::string(32, 'e');
  ChessGame running = make_game(ChessPhase::kPlay, {"e2e4"});
  running.id = std::string(32, 'e');
  ChessGame finished = mated();
  finished.id = std::string(32, 'e');
  for (const Row& row :
       {Row{"plain", invite, {}, true}, Row{"not_invite", message("accept", 1, 0), {}, false},
        Row{"seq_2", message("invite", 2, 0), {}, false}, Row{"ply_1", message("invite", 1, 1), {}, false},
        Row{"earlier_invitation_from_sender", invite, {ann_offer_other_id}, false},
        Row{"undecided_game", invite, {running}, false}, Row{"decided_game", invite, {finished}, true}}) {
    Device bob = make_device(kBob, kAnn);
    bob.state.games = row.games;
    // The time 77 passed here becomes the new game's created value.
    const GameOutputs out = chess_receive(bob.state, bob.callbacks(), kAnn, row.payload, 77);
    // Opened means a game with the invite's id that is not archived.
    const bool opened = std::any_of(bob.state.games.begin(), bob.state.games.end(), [](const ChessGame& g) {
      return g.id == kChessGameId && g.phase != ChessPhase::kArchived;
    });
    EXPECT_EQ(opened, row.opened) << row.name;
    if (row.opened) {
      EXPECT_EQ(shape(out), "nam") << row.name;
      EXPECT_EQ(alerts(out), std::vector<std::string>{"Chess invitation · open Games to respond"});
      EXPECT_EQ(messages(out)[0].body, message("ack", 1, 0));
      const ChessGame& g = bob.state.games.back();
      EXPECT_EQ(g.white, kAnn);
      EXPECT_EQ(g.black, kBob);
      EXPECT_EQ(g.received, 1);
      // Bob has sent nothing for this game yet, so sent is 0 while received is 1.
      EXPECT_EQ(g.sent, 0);
      EXPECT_EQ(g.created, 77);
    } else if (row.payload == invite) {
      // Refused: answered with a decline and the ack, kept as an archived record.
      EXPECT_EQ(shape(out), "mm") << row.name;
      EXPECT_EQ(messages(out)[0].body, message("decline", 1, 0)) << row.name;
      EXPECT_EQ(messages(out)[1].body, message("ack", 1, 0)) << row.name;
    } else {
      EXPECT_TRUE(out.empty()) << row.name;
    }
  }
}

// 64 declined games fill Bob's limit. The next invite is recorded as an archived game with
// received and sent at 1 and nothing pending, so the decline is never resent.
TEST(ChessReceive, InvitationBeyond64GamesIsDeclinedAndArchived) {
  Device bob = make_device(kBob, kAnn);
  for (int i = 0; i < 64; ++i) {
    ChessGame g = make_game(ChessPhase::kDeclined);
    g.id = fmt::format("{:032x}", i + 1000);
    bob.state.games.push_back(g);
  }
  const GameOutputs out = chess_receive(bob.state, bob.callbacks(), kAnn, message("invite", 1, 0), 1);
  // No line and no alert: a decline sent once, never queued, then the ack.
  EXPECT_EQ(shape(out), "mm");
  EXPECT_EQ(messages(out)[0].body, message("decline", 1, 0));
  EXPECT_EQ(messages(out)[1].body, message("ack", 1, 0));
  ASSERT_EQ(bob.state.games.size(), 65u);
  const ChessGame& record = bob.state.games.back();
  EXPECT_EQ(record.id, kChessGameId);
  EXPECT_EQ(record.phase, ChessPhase::kArchived);
  EXPECT_EQ(record.received, 1);
  EXPECT_EQ(record.sent, 1);
  EXPECT_TRUE(record.pending.empty());
  // The saved file already holds the record, which shows the save came before the answers.
  EXPECT_EQ(load_chess_games(bob.file, kBob), bob.state.games);  // saved before answering
  // Archived games are not visible, so 64 games remain visible.
  EXPECT_EQ(visible_chess_games(bob.state).size(), 64u);
  // The inviter's repeated invite and its cancel are acknowledged, never applied.
  for (const std::string& payload : {message("invite", 1, 0), message("cancel", 2, 0)}) {
    const GameOutputs again = chess_receive(bob.state, bob.callbacks(), kAnn, payload, 2);
    EXPECT_EQ(shape(again), "m");
    // The repeated invite is acked with seq 1 and the cancel with seq 2, and the record stays
    // archived.
    EXPECT_EQ(messages(again)[0].body, message("ack", payload == message("cancel", 2, 0) ? 2 : 1, 0));
  }
  EXPECT_EQ(bob.state.games.back().phase, ChessPhase::kArchived);

  // A failed save answers nothing: the invite is repeated later.
  Device full = make_device(kBob, kAnn);
  // A copy of the first 64 games with a failing writer: the invite returns nothing and no record
  // is added.
  full.state.games = std::vector<ChessGame>(bob.state.games.begin(), bob.state.games.begin() + 64);
  full.fail_saves = true;
  EXPECT_TRUE(chess_receive(full.state, full.callbacks(), kAnn, message("invite", 1, 0), 1).empty());
  EXPECT_EQ(full.state.games.size(), 64u);
}

// When both sides invite each other, the invitation with the smaller id survives and the other is
// canceled.
TEST(ChessReceive, CrossedInvitationKeepsTheSmallerId) {
  const std::string small_id(32, '1');
  const std::string large_id(32, '9');
  // Bob's own invitation has the larger id: it is canceled and its cancel goes out at once.
  {
    Device bob = make_device(kBob, kAnn);
    ChessGame own = make_game(ChessPhase::kOffer);
    own.id = large_id;
    own.white = kBob;
    own.black = kAnn;
    own.pending = {new_chess_command(ChessAction::kInvite, "", 1, 0)};
    bob.state.games.push_back(own);
    const GameOutputs out = chess_receive(bob.state, bob.callbacks(), kAnn, message("invite", 1, 0, "", small_id), 1);
    // The outputs are a notice for Bob's own canceled offer, a notice for Ann's invitation, the
    // cancel for the large id with seq 2, the alert, and the ack for the small id.
    EXPECT_EQ(shape(out), "nnmam");
    EXPECT_EQ(notices(out)[0].text, "Chess · Invitation canceled · game closed");
    EXPECT_EQ(notices(out)[1].text, "Chess · Ann invited Bob to play");
    EXPECT_EQ(messages(out)[0].body, message("cancel", 2, 0, "", large_id));
    EXPECT_EQ(messages(out)[1].body, message("ack", 1, 0, "", small_id));
    ASSERT_EQ(bob.state.games.size(), 2u);
    EXPECT_EQ(bob.state.games[0].phase, ChessPhase::kCanceled);
    // The canceled game keeps its invite (seq 1) and adds the cancel (seq 2), so both stay
    // pending.
    EXPECT_EQ(bob.state.games[0].sent, 2);
    EXPECT_EQ(bob.state.games[0].pending.size(), 2u);
    EXPECT_EQ(bob.state.games[1].phase, ChessPhase::kOffer);
  }
  // Bob's own invitation has the smaller id: the incoming one is recorded as canceled.
  {
    Device bob = make_device(kBob, kAnn);
    ChessGame own = make_game(ChessPhase::kOffer);
    own.id = small_id;
    own.white = kBob;
    own.black = kAnn;
    bob.state.games.push_back(own);
    // Bob's offer keeps its phase and Ann's invite is stored as canceled. Only the ack goes out.
    const GameOutputs out = chess_receive(bob.state, bob.callbacks(), kAnn, message("invite", 1, 0, "", large_id), 1);
    EXPECT_EQ(shape(out), "m");  // no line, no alert: only the ack
    EXPECT_EQ(bob.state.games[0].phase, ChessPhase::kOffer);
    EXPECT_EQ(bob.state.games[1].phase, ChessPhase::kCanceled);
  }
}

// ---------------------------------------------------------------------------------------------
// Own commands.

TEST(ChessLocalAction, NumbersQueuesAndSendsTheWholeOutbox) {
  // Ann has a game in play with Bob and an offer to Cid with its invite pending. Her move takes
  // the next seq, 2, and is queued as pending. The result carries the whole outbox, Cid's invite
  // first and then the move.
  Device ann = make_device(kAnn, kBob);
  ann.accepted.insert(kCid);
  ChessGame other = make_game(ChessPhase::kOffer);
  other.id = std::string(32, 'c');
  other.black = kCid;
  other.pending = {new_chess_command(ChessAction::kInvite, "", 1, 0)};
  ann.state.games = {make_game(ChessPhase::kPlay), other};
  const GameStepResult result = chess_local_action(ann.state, ann.callbacks(), kChessGameId, "move", "e2e4");
  ASSERT_TRUE(result.accepted);
  const ChessGame& game = ann.state.games.back();  // the changed game moves to the end
  EXPECT_EQ(game.id, kChessGameId);
  EXPECT_EQ(game.sent, 2);
  EXPECT_EQ(game.pending, std::vector<ChessCommand>{new_chess_command(ChessAction::kMove, "e2e4", 2, 0)});
  ASSERT_EQ(shape(result.outputs), "mm");
  EXPECT_EQ(messages(result.outputs)[0].to, kCid);
  EXPECT_EQ(messages(result.outputs)[1].body, message("move", 2, 0, "e2e4"));
}

// Each refused action gives accepted false and no outputs, and leaves the game as it was.
TEST(ChessLocalAction, Refusals) {
  struct Row {
    std::string name;
    std::function<void(ChessGame&)> change;
    std::string action;
    std::string move;
  };
  for (const Row& row : {
           Row{"unknown_action", [](ChessGame&) {}, "castle", ""},
           Row{"invite", [](ChessGame&) {}, "invite", ""},
           Row{"own_move_in_transit",
               [](ChessGame& g) {
                 // Ann's g1f3 (seq 2) is still pending although Bob's reply b8c6 is recorded, so
                 // her next move is refused.
                 g.moves = {"e2e4", "e7e5"};
                 g.pending = {new_chess_command(ChessAction::kMove, "g1f3", 2, 2)};
                 g.moves.push_back("g1f3");
                 g.moves.push_back("b8c6");
               },
               "move", "f1c4"},
           Row{"draw_after_own_move", [](ChessGame& g) { g.moves = {"e2e4"}; }, "draw", ""},
           Row{"eight_pending",
               [](ChessGame& g) {
                 // Eight pending commands, seq 2 to 9, fill the queue, so a ninth is refused.
                 for (int i = 0; i < 8; ++i) g.pending.push_back(new_chess_command(ChessAction::kDraw, "", i + 2, 0));
               },
               "resign", ""},
           Row{"command_limit", [](ChessGame& g) { g.sent = 8192; }, "resign", ""},
           // The opponent's resignation may still arrive after a result; the user's may not.
           Row{"resign_after_mate", [](ChessGame& g) { g.moves = fools_mate(); }, "resign", ""},
           Row{"illegal_move", [](ChessGame&) {}, "move", "e2e5"},
       }) {
    Device ann = make_device(kAnn, kBob);
    ChessGame game = make_game(ChessPhase::kPlay);
    row.change(game);
    ann.state.games = {game};
    const GameStepResult result = chess_local_action(ann.state, ann.callbacks(), kChessGameId, row.action, row.move);
    EXPECT_FALSE(result.accepted) << row.name;
    EXPECT_TRUE(result.outputs.empty()) << row.name;
    EXPECT_EQ(ann.state.games.front(), game) << row.name;
  }
  Device ann = make_device(kAnn, kBob);
  ann.state.games = {make_game(ChessPhase::kPlay)};
  // An unknown game id, an opponent who is no longer accepted and a failing writer are each
  // refused. After the failed save, neither the resignation nor its command is kept.
  EXPECT_FALSE(chess_local_action(ann.state, ann.callbacks(), std::string(32, 'd'), "resign", "").accepted);
  ann.accepted.clear();
  EXPECT_FALSE(chess_local_action(ann.state, ann.callbacks(), kChessGameId, "resign", "").accepted);
  ann.accepted.insert(kBob);
  ann.fail_saves = true;
  EXPECT_FALSE(chess_local_action(ann.state, ann.callbacks(), kChessGameId, "resign", "").accepted);
  EXPECT_TRUE(ann.state.games.front().resigned.empty());
  EXPECT_TRUE(ann.state.games.front().pending.empty());
}

// For a resign, the move text is dropped and the queued command carries an empty move.
TEST(ChessLocalAction, IgnoresAMoveTextForOtherActions) {
  Device ann = make_device(kAnn, kBob);
  ann.state.games = {make_game(ChessPhase::kPlay)};
  ASSERT_TRUE(chess_local_action(ann.state, ann.callbacks(), kChessGameId, "resign", "e2e4").accepted);
  EXPECT_EQ(ann.state.games.front().pending.back().move, "");
}

// The outbox sends the pending commands only for games whose opponent is accepted. Cid is not
// accepted, so only Bob's cancel goes out, with an empty group.
TEST(ChessOutbox, SkipsOpponentsThatAreNotAccepted) {
  Device ann = make_device(kAnn, kBob);
  ChessGame a = make_game(ChessPhase::kCanceled);
  a.pending = {new_chess_command(ChessAction::kCancel, "", 2, 0)};
  ChessGame c = a;
  c.id = std::string(32, 'c');
  c.black = kCid;
  ann.state.games = {a, c};
  const auto out = items_of<GameMessageOut>(chess_outbox(ann.state, ann.callbacks()));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kBob);
  EXPECT_EQ(out[0].group, "");
  EXPECT_EQ(out[0].body, message("cancel", 2, 0));
  // Callbacks left empty produce no messages at all.
  EXPECT_TRUE(chess_outbox(ann.state, GameCallbacks{}).empty());
}

}  // namespace
}  // namespace korvane::games
