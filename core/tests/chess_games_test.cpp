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

std::string message(std::string_view action, int seq, int ply, std::string_view move = "",
                    std::string_view game_id = kGameId) {
  return chess_message_text(new_chess_command(*parse_chess_action(action), move, seq, ply), game_id);
}

std::vector<GameMessageOut> messages(const GameOutputs& outputs) {
  std::vector<GameMessageOut> out;
  for (const GameOutput& o : outputs) {
    if (auto* m = std::get_if<GameMessageOut>(&o)) out.push_back(*m);
  }
  return out;
}

std::vector<GameNotice> notices(const GameOutputs& outputs) {
  std::vector<GameNotice> out;
  for (const GameOutput& o : outputs) {
    if (auto* n = std::get_if<GameNotice>(&o)) out.push_back(*n);
  }
  return out;
}

std::vector<std::string> alerts(const GameOutputs& outputs) {
  std::vector<std::string> out;
  for (const GameOutput& o : outputs) {
    if (auto* a = std::get_if<GameAlert>(&o)) out.push_back(a->text);
  }
  return out;
}

// Output kinds in order: 'n' notice, 'm' message, 'a' alert.
std::string shape(const GameOutputs& outputs) {
  std::string s;
  for (const GameOutput& o : outputs) {
    s.push_back(std::holds_alternative<GameNotice>(o) ? 'n' : std::holds_alternative<GameMessageOut>(o) ? 'm' : 'a');
  }
  return s;
}

std::vector<std::string> texts_of(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array) out.push_back(item.get<std::string>());
  return out;
}

// Four pawn moves that free the bishops and queens, then `quiet` moves without a pawn move, a
// capture or a repeated position: the halfmove clock ends at `quiet`.
std::vector<std::string> quiet_game(std::size_t quiet) {
  const std::vector<std::string> opening{"e2e3", "e7e6", "d2d3", "d7d6"};
  for (std::uint64_t seed = 1; seed < 50; ++seed) {
    auto moves = long_game(opening.size() + quiet, seed, opening);
    auto counted = chess_replay_counted(moves);
    if (counted && counted->position.halfmove_clock == static_cast<int>(quiet)) return moves;
  }
  ADD_FAILURE() << "no quiet game found";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Phase machine.

enum class Expect { kRefused, kNoChange, kChanged };

struct PhaseCase {
  std::string name;
  std::function<ChessGame()> game;
  std::string actor;
  ChessCommand command;
  Expect expect;
  std::function<void(const ChessGame&)> check = [](const ChessGame&) {};
};

ChessGame with(ChessGame game, const std::function<void(ChessGame&)>& change) {
  change(game);
  return game;
}

ChessCommand cmd(ChessAction action, int ply, std::string move = "") { return new_chess_command(action, move, 2, ply); }

class ChessApplyCommand : public testing::TestWithParam<PhaseCase> {};

TEST_P(ChessApplyCommand, FollowsThePhaseTable) {
  const ChessGame game = GetParam().game();
  const auto next = chess_apply_command(game, GetParam().actor, GetParam().command);
  switch (GetParam().expect) {
    case Expect::kRefused:
      EXPECT_FALSE(next.has_value());
      break;
    case Expect::kNoChange:
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, game);
      break;
    case Expect::kChanged:
      ASSERT_TRUE(next.has_value());
      EXPECT_NE(*next, game);
      EXPECT_EQ(next->received, game.received);  // counters and queue belong to the callers
      EXPECT_EQ(next->sent, game.sent);
      EXPECT_EQ(next->pending, game.pending);
      GetParam().check(*next);
      break;
  }
}

const auto offer = [] { return make_game(ChessPhase::kOffer); };
const auto play = [] { return make_game(ChessPhase::kPlay); };
const auto play_e4 = [] { return make_game(ChessPhase::kPlay, {"e2e4"}); };
const auto canceled = [] { return make_game(ChessPhase::kCanceled); };
const auto declined = [] { return make_game(ChessPhase::kDeclined); };
const auto ann_offered_draw = [] {
  return with(play(), [](ChessGame& g) {
    g.draw_by = kAnn;
    g.draw_ply = 0;
  });
};
const auto bob_resigned = [] { return with(play_e4(), [](ChessGame& g) { g.resigned = {kBob}; }); };
const auto mated = [] { return make_game(ChessPhase::kPlay, fools_mate()); };

INSTANTIATE_TEST_SUITE_P(
    Table, ChessApplyCommand,
    testing::Values(
        PhaseCase{"accept_by_black", offer, kBob, cmd(ChessAction::kAccept, 0), Expect::kChanged,
                  [](const ChessGame& g) { EXPECT_EQ(g.phase, ChessPhase::kPlay); }},
        PhaseCase{"accept_by_white", offer, kAnn, cmd(ChessAction::kAccept, 0), Expect::kRefused},
        PhaseCase{"accept_after_cancel", canceled, kBob, cmd(ChessAction::kAccept, 0), Expect::kNoChange},
        PhaseCase{"accept_after_decline", declined, kBob, cmd(ChessAction::kAccept, 0), Expect::kRefused},
        PhaseCase{"accept_in_play", play, kBob, cmd(ChessAction::kAccept, 0), Expect::kRefused},
        PhaseCase{"decline_by_black", offer, kBob, cmd(ChessAction::kDecline, 0), Expect::kChanged,
                  [](const ChessGame& g) { EXPECT_EQ(g.phase, ChessPhase::kDeclined); }},
        PhaseCase{"decline_after_cancel", canceled, kBob, cmd(ChessAction::kDecline, 0), Expect::kNoChange},
        PhaseCase{"decline_by_white", offer, kAnn, cmd(ChessAction::kDecline, 0), Expect::kRefused},
        PhaseCase{"stranger", offer, kCid, cmd(ChessAction::kAccept, 0), Expect::kRefused},
        PhaseCase{"cancel_by_black", offer, kBob, cmd(ChessAction::kCancel, 0), Expect::kRefused},
        PhaseCase{"cancel_offer", offer, kAnn, cmd(ChessAction::kCancel, 0), Expect::kChanged,
                  [](const ChessGame& g) { EXPECT_EQ(g.phase, ChessPhase::kCanceled); }},
        PhaseCase{"cancel_accepted_unbegun", play, kAnn, cmd(ChessAction::kCancel, 0), Expect::kChanged,
                  [](const ChessGame& g) { EXPECT_EQ(g.phase, ChessPhase::kCanceled); }},
        PhaseCase{"cancel_declined", declined, kAnn, cmd(ChessAction::kCancel, 0), Expect::kChanged},
        PhaseCase{"cancel_canceled", canceled, kAnn, cmd(ChessAction::kCancel, 0), Expect::kNoChange},
        PhaseCase{"cancel_after_first_move", play_e4, kAnn, cmd(ChessAction::kCancel, 1), Expect::kRefused},
        PhaseCase{"cancel_archived", [] { return make_game(ChessPhase::kArchived); }, kAnn,
                  cmd(ChessAction::kCancel, 0), Expect::kRefused},
        PhaseCase{"resign", ann_offered_draw, kBob, cmd(ChessAction::kResign, 0), Expect::kChanged,
                  [](const ChessGame& g) {
                    EXPECT_EQ(g.resigned, std::vector<std::string>{kBob});
                    EXPECT_EQ(g.draw_by, "");  // a resignation clears the offer
                  }},
        PhaseCase{"resign_twice", bob_resigned, kBob, cmd(ChessAction::kResign, 1), Expect::kRefused},
        PhaseCase{"resign_second_player", bob_resigned, kAnn, cmd(ChessAction::kResign, 1), Expect::kChanged},
        PhaseCase{"resign_in_offer", offer, kBob, cmd(ChessAction::kResign, 0), Expect::kRefused},
        PhaseCase{"resign_after_mate", mated, kAnn, cmd(ChessAction::kResign, 4), Expect::kChanged},
        PhaseCase{"draw_on_own_turn", play, kAnn, cmd(ChessAction::kDraw, 0), Expect::kChanged,
                  [](const ChessGame& g) {
                    EXPECT_EQ(g.draw_by, kAnn);
                    EXPECT_EQ(g.draw_ply, 0);
                  }},
        PhaseCase{"draw_off_turn", play, kBob, cmd(ChessAction::kDraw, 0), Expect::kRefused},
        PhaseCase{"draw_wrong_ply", play_e4, kBob, cmd(ChessAction::kDraw, 0), Expect::kRefused},
        PhaseCase{"draw_while_offer_pending", ann_offered_draw, kAnn, cmd(ChessAction::kDraw, 0), Expect::kRefused},
        PhaseCase{"draw_after_resign", bob_resigned, kAnn, cmd(ChessAction::kDraw, 5), Expect::kNoChange},
        PhaseCase{"draw_after_mate", mated, kAnn, cmd(ChessAction::kDraw, 4), Expect::kRefused},
        PhaseCase{"drawyes", ann_offered_draw, kBob, cmd(ChessAction::kDrawYes, 0), Expect::kChanged,
                  [](const ChessGame& g) {
                    EXPECT_TRUE(g.agreed_draw);
                    EXPECT_EQ(g.draw_by, "");
                    EXPECT_EQ(g.draw_ply, 0);  // kept after the answer
                  }},
        PhaseCase{"drawno", ann_offered_draw, kBob, cmd(ChessAction::kDrawNo, 0), Expect::kChanged,
                  [](const ChessGame& g) {
                    EXPECT_FALSE(g.agreed_draw);
                    EXPECT_EQ(g.draw_by, "");
                  }},
        PhaseCase{"drawyes_by_offerer", ann_offered_draw, kAnn, cmd(ChessAction::kDrawYes, 0), Expect::kRefused},
        PhaseCase{"drawyes_wrong_ply", ann_offered_draw, kBob, cmd(ChessAction::kDrawYes, 1), Expect::kRefused},
        PhaseCase{"drawyes_without_offer", play, kBob, cmd(ChessAction::kDrawYes, 0), Expect::kRefused},
        PhaseCase{"drawno_after_resign", bob_resigned, kAnn, cmd(ChessAction::kDrawNo, 0), Expect::kNoChange},
        PhaseCase{"move", play, kAnn, cmd(ChessAction::kMove, 0, "e2e4"), Expect::kChanged,
                  [](const ChessGame& g) { EXPECT_EQ(g.moves, std::vector<std::string>{"e2e4"}); }},
        PhaseCase{"move_off_turn", play, kBob, cmd(ChessAction::kMove, 0, "e7e5"), Expect::kRefused},
        PhaseCase{"move_illegal", play, kAnn, cmd(ChessAction::kMove, 0, "e2e5"), Expect::kRefused},
        PhaseCase{"move_missed_last_move", play_e4, kBob, cmd(ChessAction::kMove, 0, "e7e5"), Expect::kRefused},
        PhaseCase{"move_while_own_offer_pending", ann_offered_draw, kAnn, cmd(ChessAction::kMove, 0, "e2e4"),
                  Expect::kRefused},
        PhaseCase{"move_while_other_offer_pending",
                  [] {
                    return with(play_e4(), [](ChessGame& g) {
                      g.draw_by = kAnn;
                      g.draw_ply = 1;
                    });
                  },
                  kBob, cmd(ChessAction::kMove, 1, "e7e5"), Expect::kRefused},
        PhaseCase{"move_in_offer", offer, kAnn, cmd(ChessAction::kMove, 0, "e2e4"), Expect::kRefused},
        PhaseCase{"move_by_resigned", bob_resigned, kBob, cmd(ChessAction::kMove, 1, "e7e5"), Expect::kRefused},
        PhaseCase{"move_after_agreed_draw", [] { return with(play(), [](ChessGame& g) { g.agreed_draw = true; }); },
                  kAnn, cmd(ChessAction::kMove, 0, "e2e4"), Expect::kRefused},
        PhaseCase{"move_after_mate", mated, kAnn, cmd(ChessAction::kMove, 4, "a2a3"), Expect::kRefused},
        PhaseCase{"claim_threefold", [] { return make_game(ChessPhase::kPlay, knight_dance(2)); }, kAnn,
                  cmd(ChessAction::kClaim, 8), Expect::kChanged,
                  [](const ChessGame& g) { EXPECT_TRUE(g.claimed_draw); }},
        PhaseCase{"claim_twofold", [] { return make_game(ChessPhase::kPlay, knight_dance(1)); }, kAnn,
                  cmd(ChessAction::kClaim, 4), Expect::kRefused},
        PhaseCase{"claim_off_turn", [] { return make_game(ChessPhase::kPlay, knight_dance(2)); }, kBob,
                  cmd(ChessAction::kClaim, 8), Expect::kRefused},
        PhaseCase{"claim_while_offer_pending",
                  [] {
                    return with(make_game(ChessPhase::kPlay, knight_dance(2)), [](ChessGame& g) {
                      g.draw_by = kBob;
                      g.draw_ply = 8;
                    });
                  },
                  kAnn, cmd(ChessAction::kClaim, 8), Expect::kRefused},
        PhaseCase{"claim_clock_99", [] { return make_game(ChessPhase::kPlay, quiet_game(99)); }, kBob,
                  cmd(ChessAction::kClaim, 103), Expect::kRefused},
        PhaseCase{"claim_clock_100", [] { return make_game(ChessPhase::kPlay, quiet_game(100)); }, kAnn,
                  cmd(ChessAction::kClaim, 104), Expect::kChanged},
        PhaseCase{"invite", offer, kAnn, cmd(ChessAction::kInvite, 0), Expect::kRefused},
        PhaseCase{"ack", play, kAnn, cmd(ChessAction::kAck, 0), Expect::kRefused}),
    [](const auto& info) { return info.param.name; });

TEST(ChessApplyCommand, MoveAfterOpponentResignedIsTaken) {
  // Bob resigned after 1. e4 while his reply was on its way; the reply still counts.
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4"});
  game.resigned = {kAnn};
  auto next = chess_apply_command(game, kBob, cmd(ChessAction::kMove, 1, "e7e5"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->moves.back(), "e7e5");
}

TEST(ChessApplyCommand, MoveLimitAt1024) {
  const auto moves = long_game(1024);
  ASSERT_EQ(moves.size(), 1024u);
  ChessGame game = make_game(ChessPhase::kPlay, moves);
  EXPECT_EQ(chess_result_text(game), "Draw · game length limit");
  const std::string next = uci_text(chess_legal_moves(chess_replay(moves)).front());
  EXPECT_FALSE(chess_apply_command(game, kAnn, cmd(ChessAction::kMove, 1024, next)).has_value());
  game.moves.pop_back();
  EXPECT_EQ(chess_result_text(game), "");
  EXPECT_TRUE(chess_apply_command(game, kBob, cmd(ChessAction::kMove, 1023, moves.back())).has_value());
}

// ---------------------------------------------------------------------------------------------
// Result text.

struct ResultCase {
  std::string name;
  std::function<ChessGame()> game;
  std::string result;
};

class ChessResultText : public testing::TestWithParam<ResultCase> {};

TEST_P(ChessResultText, FirstMatchWins) { EXPECT_EQ(chess_result_text(GetParam().game()), GetParam().result); }

INSTANTIATE_TEST_SUITE_P(
    Table, ChessResultText,
    testing::Values(
        ResultCase{"running", play_e4, ""}, ResultCase{"checkmate", mated, "Black wins by checkmate"},
        ResultCase{"mate_before_resignation", [] { return with(mated(), [](ChessGame& g) { g.resigned = {kBob}; }); },
                   "Black wins by checkmate"},
        ResultCase{"white_resigned", [] { return with(play(), [](ChessGame& g) { g.resigned = {kAnn}; }); },
                   "Black wins by resignation"},
        ResultCase{"black_resigned", bob_resigned, "White wins by resignation"},
        ResultCase{"both_resigned", [] { return with(play(), [](ChessGame& g) {
                                           g.resigned = {kBob, kAnn};
                                         }); },
                   "Draw · both players resigned"},
        ResultCase{"agreed", [] { return with(play(), [](ChessGame& g) { g.agreed_draw = true; }); }, "Draw · agreed"},
        ResultCase{"claimed", [] { return with(play(), [](ChessGame& g) { g.claimed_draw = true; }); },
                   "Draw · claimed"},
        ResultCase{"fivefold", [] { return make_game(ChessPhase::kPlay, knight_dance(4)); },
                   "Draw · fivefold repetition"},
        ResultCase{"declined", declined, ""},
        ResultCase{"moves_ignored_outside_play", [] { return make_game(ChessPhase::kCanceled, fools_mate()); }, ""},
        ResultCase{"sent_8191", [] { return with(play(), [](ChessGame& g) { g.sent = 8191; }); }, ""},
        ResultCase{"sent_8192", [] { return with(play(), [](ChessGame& g) { g.sent = 8192; }); },
                   "Draw · game command limit"},
        ResultCase{"received_8192", [] { return with(play(), [](ChessGame& g) { g.received = 8192; }); },
                   "Draw · game command limit"},
        ResultCase{"bad_stored_move_counts_no_repetitions",
                   [] {
                     auto moves = knight_dance(4);
                     moves.push_back("e2e5");  // lenient replay: fivefold position, counted as 0
                     return make_game(ChessPhase::kPlay, moves);
                   },
                   ""}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Wire message.

TEST(ChessMessageText, KeysInWireOrder) {
  EXPECT_EQ(message("move", 3, 4, "e7e8q"),
            R"({"v":1,"g":"0123456789abcdef0123456789abcdef","s":3,"a":"move","p":4,"m":"e7e8q"})");
  EXPECT_EQ(message("ack", 1, 0), R"({"v":1,"g":"0123456789abcdef0123456789abcdef","s":1,"a":"ack","p":0,"m":""})");
}

struct WireCase {
  std::string name;
  std::string text;
  bool valid;
};

class ReadChessMessage : public testing::TestWithParam<WireCase> {};

TEST_P(ReadChessMessage, AppliesEveryRule) {
  auto object = read_json_object(GetParam().text);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(read_chess_message(*object).has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadChessMessage,
    testing::Values(WireCase{"resign", R"({"v":1,"s":3,"a":"resign","p":4,"m":""})", true},
                    WireCase{"any_key_order_extra_keys", R"({"m":"e2e4","x":[1],"p":0,"a":"move","s":1,"v":1})", true},
                    WireCase{"whole_float", R"({"v":1.0,"s":3.0,"a":"resign","p":4.0,"m":""})", true},
                    WireCase{"limits", R"({"v":1,"s":8192,"a":"claim","p":1024,"m":""})", true},
                    WireCase{"fraction", R"({"v":1,"s":3.5,"a":"resign","p":4,"m":""})", false},
                    WireCase{"s_0", R"({"v":1,"s":0,"a":"resign","p":4,"m":""})", false},
                    WireCase{"s_8193", R"({"v":1,"s":8193,"a":"resign","p":4,"m":""})", false},
                    WireCase{"p_1025", R"({"v":1,"s":3,"a":"resign","p":1025,"m":""})", false},
                    WireCase{"p_negative", R"({"v":1,"s":3,"a":"resign","p":-1,"m":""})", false},
                    WireCase{"v_2", R"({"v":2,"s":3,"a":"resign","p":4,"m":""})", false},
                    WireCase{"s_huge", R"({"v":1,"s":4294967299,"a":"resign","p":4,"m":""})", false},
                    WireCase{"s_text", R"({"v":1,"s":"3","a":"resign","p":4,"m":""})", false},
                    WireCase{"missing_m", R"({"v":1,"s":3,"a":"resign","p":4})", false},
                    WireCase{"missing_v", R"({"s":3,"a":"resign","p":4,"m":""})", false},
                    WireCase{"unknown_action", R"({"v":1,"s":3,"a":"Resign","p":4,"m":""})", false},
                    WireCase{"action_not_text", R"({"v":1,"s":3,"a":5,"p":4,"m":""})", false},
                    WireCase{"move_off_board", R"({"v":1,"s":3,"a":"move","p":4,"m":"e2e9"})", false},
                    WireCase{"move_empty", R"({"v":1,"s":3,"a":"move","p":4,"m":""})", false},
                    WireCase{"resign_with_move", R"({"v":1,"s":3,"a":"resign","p":4,"m":"e2e4"})", false},
                    WireCase{"m_null", R"({"v":1,"s":3,"a":"resign","p":4,"m":null})", false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Receiving.

// Bob's device holding a game in play with Ann, having taken Ann's commands up to `received`.
struct Receiver {
  Device bob = make_device(kBob, kAnn);

  explicit Receiver(ChessGame game) { bob.state.games.push_back(std::move(game)); }

  GameOutputs receive(const std::string& payload, const std::string& sender = kAnn) {
    return chess_receive(bob.state, bob.callbacks(), sender, payload, 5000);
  }
  const ChessGame& game() const { return bob.state.games.front(); }
};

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

TEST(ChessReceive, DropsGapsUntilTheMissingCommandArrives) {
  Receiver r(make_game(ChessPhase::kPlay));
  EXPECT_TRUE(r.receive(message("move", 3, 1, "e7e5")).empty());  // not Bob's move to take anyway
  EXPECT_TRUE(r.receive(message("resign", 4, 2)).empty());
  EXPECT_EQ(r.game().received, 1);
  EXPECT_EQ(shape(r.receive(message("move", 2, 0, "e2e4"))), "am");
  EXPECT_EQ(r.game().received, 2);
}

TEST(ChessReceive, RefusedCommandIsNotAcknowledged) {
  Receiver r(make_game(ChessPhase::kPlay));
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e5")).empty());
  EXPECT_TRUE(r.receive(message("accept", 2, 0)).empty());  // white never accepts
  EXPECT_EQ(r.game().received, 1);
}

TEST(ChessReceive, DropsStrangersAndPeersNotAccepted) {
  Receiver r(make_game(ChessPhase::kPlay));
  r.bob.accepted.insert(kCid);
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e4"), kCid).empty());  // not this game's opponent
  r.bob.accepted.erase(kAnn);
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e4")).empty());
  EXPECT_TRUE(r.game().moves.empty());
}

TEST(ChessReceive, PayloadSizeAndGameIdChecks) {
  Receiver r(make_game(ChessPhase::kPlay));
  const std::string move = message("move", 2, 0, "e2e4");
  EXPECT_TRUE(r.receive(move + std::string(513 - move.size(), ' ')).empty());  // 513 bytes: not parsed
  std::string upper = move;
  upper[upper.find("abcdef")] = 'A';
  EXPECT_TRUE(r.receive(upper).empty());
  EXPECT_TRUE(r.receive(message("move", 2, 0, "e2e4", kGameId.substr(1))).empty());
  EXPECT_TRUE(r.receive("[1]").empty());
  EXPECT_TRUE(r.receive(move.substr(0, 20)).empty());
  EXPECT_FALSE(r.receive(move + std::string(512 - move.size(), ' ')).empty());  // 512 bytes: taken
  EXPECT_EQ(r.game().moves.size(), 1u);
}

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
  EXPECT_EQ(shape(invited.outputs), "nm");
  EXPECT_EQ(notices(invited.outputs)[0].text, "Chess · Ann invited Bob to play");
  EXPECT_EQ(notices(invited.outputs)[0].id, "game:chess:" + *invited.game_id + ":invite");
  EXPECT_EQ(notices(invited.outputs)[0].chat, kBob);
  EXPECT_EQ(messages(invited.outputs)[0].body, message("invite", 1, 0, "", *invited.game_id));
}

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
  for (const Row& row : {Row{"own_offer", make_game(ChessPhase::kOffer), false}, Row{"their_offer", bob_invited, false},
                         Row{"undecided", make_game(ChessPhase::kPlay, {"e2e4"}), false}, Row{"decided", mated(), true},
                         Row{"declined", make_game(ChessPhase::kDeclined), true},
                         Row{"canceled", make_game(ChessPhase::kCanceled), true}}) {
    Device d = make_device(kAnn, kBob);
    d.state.games.push_back(row.game);
    EXPECT_EQ(chess_invite(d.state, d.callbacks(), kBob, 1).game_id.has_value(), row.allowed) << row.name;
  }
}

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
  ann.state.games.back().phase = ChessPhase::kDeclined;
  EXPECT_FALSE(chess_invite(ann.state, ann.callbacks(), kBob, 1).game_id.has_value());
}

TEST(ChessReceive, InvitationRules) {
  const std::string invite = message("invite", 1, 0);
  struct Row {
    std::string name;
    std::string payload;
    std::vector<ChessGame> games;
    bool opened;
  };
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
    const GameOutputs out = chess_receive(bob.state, bob.callbacks(), kAnn, row.payload, 77);
    const bool opened =
        std::any_of(bob.state.games.begin(), bob.state.games.end(), [](const ChessGame& g) { return g.id == kGameId; });
    EXPECT_EQ(opened, row.opened) << row.name;
    if (row.opened) {
      EXPECT_EQ(shape(out), "nam") << row.name;
      EXPECT_EQ(alerts(out), std::vector<std::string>{"Chess invitation · open Games to respond"});
      EXPECT_EQ(messages(out)[0].body, message("ack", 1, 0));
      const ChessGame& g = bob.state.games.back();
      EXPECT_EQ(g.white, kAnn);
      EXPECT_EQ(g.black, kBob);
      EXPECT_EQ(g.received, 1);
      EXPECT_EQ(g.sent, 0);
      EXPECT_EQ(g.created, 77);
    } else {
      EXPECT_TRUE(out.empty()) << row.name;
    }
  }
}

TEST(ChessReceive, InvitationFrom64thGameIsDropped) {
  Device bob = make_device(kBob, kAnn);
  for (int i = 0; i < 64; ++i) {
    ChessGame g = make_game(ChessPhase::kDeclined);
    g.id = fmt::format("{:032x}", i + 1000);
    bob.state.games.push_back(g);
  }
  EXPECT_TRUE(chess_receive(bob.state, bob.callbacks(), kAnn, message("invite", 1, 0), 1).empty());
  bob.state.games.pop_back();
  EXPECT_FALSE(chess_receive(bob.state, bob.callbacks(), kAnn, message("invite", 1, 0), 1).empty());
}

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
    EXPECT_EQ(shape(out), "nnmam");
    EXPECT_EQ(notices(out)[0].text, "Chess · Invitation canceled · game closed");
    EXPECT_EQ(notices(out)[1].text, "Chess · Ann invited Bob to play");
    EXPECT_EQ(messages(out)[0].body, message("cancel", 2, 0, "", large_id));
    EXPECT_EQ(messages(out)[1].body, message("ack", 1, 0, "", small_id));
    ASSERT_EQ(bob.state.games.size(), 2u);
    EXPECT_EQ(bob.state.games[0].phase, ChessPhase::kCanceled);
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
    const GameOutputs out = chess_receive(bob.state, bob.callbacks(), kAnn, message("invite", 1, 0, "", large_id), 1);
    EXPECT_EQ(shape(out), "m");  // no line, no alert: only the ack
    EXPECT_EQ(bob.state.games[0].phase, ChessPhase::kOffer);
    EXPECT_EQ(bob.state.games[1].phase, ChessPhase::kCanceled);
  }
}

// ---------------------------------------------------------------------------------------------
// Own commands.

TEST(ChessLocalAction, NumbersQueuesAndSendsTheWholeOutbox) {
  Device ann = make_device(kAnn, kBob);
  ann.accepted.insert(kCid);
  ChessGame other = make_game(ChessPhase::kOffer);
  other.id = std::string(32, 'c');
  other.black = kCid;
  other.pending = {new_chess_command(ChessAction::kInvite, "", 1, 0)};
  ann.state.games = {make_game(ChessPhase::kPlay), other};
  const GameStepResult result = chess_local_action(ann.state, ann.callbacks(), kGameId, "move", "e2e4");
  ASSERT_TRUE(result.accepted);
  const ChessGame& game = ann.state.games.back();  // the changed game moves to the end
  EXPECT_EQ(game.id, kGameId);
  EXPECT_EQ(game.sent, 2);
  EXPECT_EQ(game.pending, std::vector<ChessCommand>{new_chess_command(ChessAction::kMove, "e2e4", 2, 0)});
  ASSERT_EQ(shape(result.outputs), "mm");
  EXPECT_EQ(messages(result.outputs)[0].to, kCid);
  EXPECT_EQ(messages(result.outputs)[1].body, message("move", 2, 0, "e2e4"));
}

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
                 g.moves = {"e2e4", "e7e5"};
                 g.pending = {new_chess_command(ChessAction::kMove, "g1f3", 2, 2)};
                 g.moves.push_back("g1f3");
                 g.moves.push_back("b8c6");
               },
               "move", "f1c4"},
           Row{"draw_after_own_move", [](ChessGame& g) { g.moves = {"e2e4"}; }, "draw", ""},
           Row{"eight_pending",
               [](ChessGame& g) {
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
    const GameStepResult result = chess_local_action(ann.state, ann.callbacks(), kGameId, row.action, row.move);
    EXPECT_FALSE(result.accepted) << row.name;
    EXPECT_TRUE(result.outputs.empty()) << row.name;
    EXPECT_EQ(ann.state.games.front(), game) << row.name;
  }
  Device ann = make_device(kAnn, kBob);
  ann.state.games = {make_game(ChessPhase::kPlay)};
  EXPECT_FALSE(chess_local_action(ann.state, ann.callbacks(), std::string(32, 'd'), "resign", "").accepted);
  ann.accepted.clear();
  EXPECT_FALSE(chess_local_action(ann.state, ann.callbacks(), kGameId, "resign", "").accepted);
  ann.accepted.insert(kBob);
  ann.fail_saves = true;
  EXPECT_FALSE(chess_local_action(ann.state, ann.callbacks(), kGameId, "resign", "").accepted);
  EXPECT_TRUE(ann.state.games.front().resigned.empty());
  EXPECT_TRUE(ann.state.games.front().pending.empty());
}

TEST(ChessLocalAction, IgnoresAMoveTextForOtherActions) {
  Device ann = make_device(kAnn, kBob);
  ann.state.games = {make_game(ChessPhase::kPlay)};
  ASSERT_TRUE(chess_local_action(ann.state, ann.callbacks(), kGameId, "resign", "e2e4").accepted);
  EXPECT_EQ(ann.state.games.front().pending.back().move, "");
}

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
  EXPECT_TRUE(chess_outbox(ann.state, GameCallbacks{}).empty());
}

// ---------------------------------------------------------------------------------------------
// Notices.

TEST(SaveChessGames, NoticesForEachChange) {
  struct Row {
    std::string name;
    std::function<ChessGame()> old_game;  // empty id: no old copy
    std::function<ChessGame()> new_game;
    std::vector<std::string> lines;  // "kind|text"
  };
  const auto none = [] { return ChessGame{}; };
  const auto mated_with_ann_black = [] {
    ChessGame g = make_game(ChessPhase::kPlay, fools_mate());
    return g;
  };
  for (const Row& row : {
           Row{"invite", none, offer, {"invite|Chess · Ann invited Bob to play"}},
           Row{"start", offer, play, {"start|Chess · Game started · Ann vs Bob"}},
           Row{"start_received_new", none, play, {"start|Chess · Game started · Ann vs Bob"}},
           Row{"decline", offer, declined, {"close|Chess · Bob declined the invitation · game closed"}},
           Row{"cancel", offer, canceled, {"close|Chess · Invitation canceled · game closed"}},
           Row{"new_canceled", none, canceled, {}},
           Row{"checkmate",
               [] {
                 return make_game(ChessPhase::kPlay, {"f2f3", "e7e5", "g2g4"});
               },
               mated_with_ann_black,
               {"result|Chess · Bob won by checkmate · game ended"}},
           Row{"resignation",
               play,
               [] { return with(play(), [](ChessGame& g) { g.resigned = {kAnn}; }); },
               {"result|Chess · Bob won by resignation · game ended"}},
           Row{"agreed",
               play,
               [] { return with(play(), [](ChessGame& g) { g.agreed_draw = true; }); },
               {"result|Chess · Draw · agreed · game ended"}},
           Row{"second_resignation",
               bob_resigned,
               [] { return with(bob_resigned(), [](ChessGame& g) { g.resigned.push_back(kAnn); }); },
               {"result|Chess · Draw · both players resigned · game ended"}},
           Row{"resigned_reordered",
               [] { return with(play(), [](ChessGame& g) {
                      g.resigned = {kAnn, kBob};
                    }); },
               [] { return with(play(), [](ChessGame& g) {
                      g.resigned = {kBob, kAnn};
                    }); },
               {}},
           Row{"only_lost_a_pending_command",
               [] {
                 return with(mated(),
                             [](ChessGame& g) { g.pending = {new_chess_command(ChessAction::kMove, "d8h4", 2, 3)}; });
               },
               mated,
               {}},
           Row{"command_limit_crossed",
               play,
               [] { return with(play(), [](ChessGame& g) { g.received = 8192; }); },
               {"result|Chess · Draw · game command limit · game ended"}},
           Row{"beyond_command_limit",
               [] { return with(play(), [](ChessGame& g) { g.received = 8192; }); },
               [] {
                 return with(play(), [](ChessGame& g) {
                   g.received = 8192;
                   g.sent = 5;
                 });
               },
               {}},
           Row{"archived", mated, [] { return archived_chess_game(mated(), 5); }, {}},
       }) {
    Device ann = make_device(kAnn, kBob);
    const ChessGame old_game = row.old_game();
    if (!old_game.id.empty()) ann.state.games.push_back(old_game);
    GameOutputs out;
    ASSERT_TRUE(collect(chess_store_game(ann.state, ann.callbacks(), row.new_game()), out)) << row.name;
    std::vector<std::string> lines;
    for (const GameNotice& n : notices(out)) {
      const std::string kind = n.id.substr(n.id.rfind(':') + 1);
      EXPECT_EQ(n.id, "game:chess:" + kGameId + ":" + kind);
      EXPECT_EQ(n.chat, kBob);
      lines.push_back(kind + "|" + n.text);
    }
    EXPECT_EQ(lines, row.lines) << row.name;
  }
}

TEST(SaveChessGames, AcceptingInOneStepGivesStartOnly) {
  // Bob, black, sees an offer become play: one line under "start", from his side of the chat.
  Device bob = make_device(kBob, kAnn);
  bob.state.games = {make_game(ChessPhase::kOffer)};
  GameOutputs out;
  ASSERT_TRUE(collect(chess_store_game(bob.state, bob.callbacks(), make_game(ChessPhase::kPlay)), out));
  ASSERT_EQ(notices(out).size(), 1u);
  EXPECT_EQ(notices(out)[0].chat, kAnn);
  EXPECT_EQ(notices(out)[0].text, "Chess · Game started · Ann vs Bob");
}

// ---------------------------------------------------------------------------------------------
// View.

// Ann invites Bob and both devices hold the game as it is after `moves` with the given phase.
Json view_of(const ChessGame& game, const std::string& own) { return chess_view(game, own); }

TEST(ChessView, NewGameSeenByBothSides) {
  ChessGame game = make_game(ChessPhase::kOffer);
  game.received = 0;
  const Json bob = view_of(with(game,
                                [](ChessGame& g) {
                                  g.received = 1;
                                  g.sent = 0;
                                }),
                           kBob);
  EXPECT_EQ(bob["phase"], "offer");
  EXPECT_EQ(bob["color"], "black");
  EXPECT_EQ(bob["opponent"], kAnn);
  EXPECT_EQ(texts_of(bob["actions"]), (std::vector<std::string>{"accept", "decline"}));
  EXPECT_TRUE(bob["legal"].empty());
  EXPECT_EQ(bob["myTurn"], false);
  EXPECT_EQ(bob["turn"], "white");
  EXPECT_TRUE(bob["result"].is_null());
  EXPECT_TRUE(bob["lastMove"].is_null());
  EXPECT_EQ(bob["drawOffer"], "");
  EXPECT_EQ(bob["fen"], "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  EXPECT_EQ(bob["board"][0][0], "r");
  EXPECT_EQ(bob["board"][7][4], "K");
  EXPECT_EQ(bob["board"][4][4], "");

  game.pending = {new_chess_command(ChessAction::kInvite, "", 1, 0)};
  const Json ann = view_of(game, kAnn);
  EXPECT_EQ(texts_of(ann["actions"]), std::vector<std::string>{"cancel"});
  EXPECT_EQ(ann["pending"], 1);
  EXPECT_EQ(ann["waiting"], false);
}

TEST(ChessView, KeysInOrder) {
  const Json view = view_of(make_game(ChessPhase::kPlay), kAnn);
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id",          "opponent",  "white",    "black",   "color",     "phase",
                                      "moves",       "lastMove",  "board",    "fen",     "turn",      "myTurn",
                                      "check",       "legal",     "actions",  "result",  "drawOffer", "canClaim",
                                      "repetitions", "halfMoves", "captured", "waiting", "pending",   "created"}));
}

TEST(ChessView, AfterAcceptWhiteMayMove) {
  const Json ann = view_of(make_game(ChessPhase::kPlay), kAnn);
  EXPECT_EQ(ann["myTurn"], true);
  const auto legal = texts_of(ann["legal"]);
  ASSERT_EQ(legal.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(legal.begin(), legal.begin() + 7),
            (std::vector<std::string>{"b1c3", "b1a3", "g1h3", "g1f3", "a2a3", "a2a4", "b2b3"}));
  EXPECT_EQ(texts_of(ann["actions"]), (std::vector<std::string>{"cancel", "resign", "draw"}));
}

TEST(ChessView, WaitingForTheAckOfOwnMove) {
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4", "e7e5"});
  game.pending = {new_chess_command(ChessAction::kMove, "e2e4", 2, 0)};
  const Json ann = view_of(game, kAnn);
  EXPECT_EQ(ann["waiting"], true);
  EXPECT_EQ(ann["pending"], 1);
  EXPECT_TRUE(ann["legal"].empty());
  EXPECT_EQ(ann["myTurn"], true);
  EXPECT_EQ(ann["lastMove"], "e7e5");
}

TEST(ChessView, OpponentsDrawOffer) {
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4"});
  game.draw_by = kBob;
  game.draw_ply = 1;
  const Json ann = view_of(game, kAnn);
  EXPECT_EQ(ann["drawOffer"], "opponent");
  EXPECT_EQ(texts_of(ann["actions"]), (std::vector<std::string>{"resign", "drawyes", "drawno"}));
  EXPECT_TRUE(ann["legal"].empty());
  EXPECT_EQ(view_of(game, kBob)["drawOffer"], "me");
}

TEST(ChessView, CapturesIncludingEnPassant) {
  EXPECT_EQ(texts_of(view_of(make_game(ChessPhase::kPlay, {"e2e4", "d7d5", "e4d5"}), kAnn)["captured"]),
            std::vector<std::string>{"p"});
  const Json view = view_of(make_game(ChessPhase::kPlay, {"e2e4", "a7a6", "e4e5", "d7d5", "e5d6", "c7d6"}), kAnn);
  EXPECT_EQ(texts_of(view["captured"]), (std::vector<std::string>{"p", "P"}));
}

TEST(ChessView, Checkmated) {
  for (const std::string& own : {kAnn, kBob}) {
    const Json view = view_of(mated(), own);
    EXPECT_EQ(view["check"], true);
    EXPECT_EQ(view["myTurn"], false);
    EXPECT_EQ(view["result"], "Black wins by checkmate");
    EXPECT_TRUE(view["actions"].empty());
    EXPECT_TRUE(view["legal"].empty());
  }
}

TEST(ChessView, ThreefoldOnOwnTurnMayBeClaimed) {
  const Json ann = view_of(make_game(ChessPhase::kPlay, knight_dance(2)), kAnn);
  EXPECT_EQ(ann["repetitions"], 3);
  EXPECT_EQ(ann["canClaim"], true);
  EXPECT_EQ(ann["halfMoves"], 8);
  EXPECT_EQ(view_of(make_game(ChessPhase::kPlay, knight_dance(2)), kBob)["canClaim"], false);
}

TEST(ChessView, StopsAtABadStoredMove) {
  const Json view = view_of(make_game(ChessPhase::kPlay, {"e2e4", "e7e4", "d2d4"}), kAnn);
  EXPECT_EQ(view["turn"], "black");
  EXPECT_EQ(view["fen"], "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  EXPECT_EQ(view["lastMove"], "d2d4");
  EXPECT_EQ(view["moves"].size(), 3u);
}

TEST(VisibleChessGames, HidesArchived) {
  ChessState state{.own_id = kAnn, .games = {}, .save_error = {}};
  state.games = {make_game(ChessPhase::kPlay), archived_chess_game(mated(), 1), make_game(ChessPhase::kOffer)};
  state.games[2].id = std::string(32, '2');
  const auto visible = visible_chess_games(state);
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0], &state.games[0]);
  EXPECT_EQ(visible[1], &state.games[2]);
}

TEST(ArchivedChessGame, KeepsIdsAndCountersOnly) {
  ChessGame game = with(mated(), [](ChessGame& g) {
    g.resigned = {kAnn};
    g.received = 7;
    g.sent = 9;
  });
  EXPECT_TRUE(chess_game_removable(game));
  game.pending = {new_chess_command(ChessAction::kResign, "", 9, 4)};
  EXPECT_FALSE(chess_game_removable(game));
  EXPECT_FALSE(chess_game_removable(make_game(ChessPhase::kOffer)));
  EXPECT_FALSE(chess_game_removable(play_e4()));
  EXPECT_TRUE(chess_game_removable(declined()));
  const ChessGame archived = archived_chess_game(game, 4242);
  ChessGame expected = make_game(ChessPhase::kArchived);
  expected.received = 7;
  expected.sent = 9;
  expected.created = 4242;
  EXPECT_EQ(archived, expected);
}

}  // namespace
}  // namespace korvane::games
