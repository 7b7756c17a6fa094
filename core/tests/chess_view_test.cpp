// The chat lines of stored changes and the page's view of a chess game.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "chess_games_fixture.hpp"
#include "korvane/core/games/chess.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

using namespace testing_chess;

// ---------------------------------------------------------------------------------------------
// Notices.

TEST(SaveChessGames, NoticesForEachChange) {
  // One row per case: the old copy already on Ann's device, the copy handed to chess_store_game,
  // and the expected notices in order.
  struct Row {
    std::string name;
    std::function<ChessGame()> old_game;  // empty id: no old copy
    std::function<ChessGame()> new_game;
    std::vector<std::string> lines;  // "kind|text"
  };
  // Stands for a game the device has never held; the loop below pushes an old copy only when its
  // id is non-empty.
  const auto none = [] { return ChessGame{}; };
  // The whole fools_mate sequence in play phase; the checkmate row pairs it with an old copy three
  // plies in, so the mating move arrives with this store.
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
                 // The first three plies only, so the old copy has no result yet and the stored
                 // copy brings one.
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
                      // The same two resigners in the other order must produce no notice, so a
                      // reordering alone is not treated as a new resignation.
                      g.resigned = {kAnn, kBob};
                    }); },
               [] { return with(play(), [](ChessGame& g) {
                      g.resigned = {kBob, kAnn};
                    }); },
               {}},
           Row{"only_lost_a_pending_command",
               [] {
                 // The old copy differs from the new one only by an unsent move command on an
                 // already mated game; dropping it yields no notice.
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
                 // The old copy is already at the 8192 limit, so a later change to sent must not
                 // repeat the limit notice.
                 return with(play(), [](ChessGame& g) {
                   g.received = 8192;
                   g.sent = 5;
                 });
               },
               {}},
           Row{"archived", mated, [] { return archived_chess_game(mated(), 5); }, {}},
       }) {
    // Ann's device with Bob as the peer, so every notice is expected in the chat with Bob.
    Device ann = make_device(kAnn, kBob);
    const ChessGame old_game = row.old_game();
    if (!old_game.id.empty()) ann.state.games.push_back(old_game);
    GameOutputs out;
    // A failing store stops the row at once and reports its name.
    ASSERT_TRUE(collect(chess_store_game(ann.state, ann.callbacks(), row.new_game()), out)) << row.name;
    std::vector<std::string> lines;
    for (const GameNotice& n : notices(out)) {
      // The kind is whatever follows the last colon. With no colon, rfind gives npos and npos + 1
      // wraps to 0, so the whole id becomes the kind and the id check below fails.
      const std::string kind = n.id.substr(n.id.rfind(':') + 1);
      EXPECT_EQ(n.id, "game:chess:" + kChessGameId + ":" + kind);
      EXPECT_EQ(n.chat, kBob);
      // The row's list is compared whole, so both the order and the count of notices matter.
      lines.push_back(kind + "|" + n.text);
    }
    EXPECT_EQ(lines, row.lines) << row.name;
  }
}

TEST(SaveChessGames, AcceptingInOneStepGivesStartOnly) {
  // Bob, black, sees an offer become play: one line under "start", from his side of the chat.
  Device bob = make_device(kBob, kAnn);
  // Bob's stored copy is still the offer, so storing the play-phase copy is the one step from
  // offer to play.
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
  // Ann's own copy, with no received command, is the one checked after the pending invite is added
  // below.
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
  // Start position FEN. board row 0 is rank 8, where the black pieces are lower case, and row 7 is
  // rank 1, so [7][4] is the white king on e1 and [4][4] is an empty square given as "".
  EXPECT_EQ(bob["fen"], "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  EXPECT_EQ(bob["board"][0][0], "r");
  EXPECT_EQ(bob["board"][7][4], "K");
  EXPECT_EQ(bob["board"][4][4], "");

  // An unacknowledged invite counts in pending but does not set waiting, and it leaves Ann only
  // the cancel action.
  game.pending = {new_chess_command(ChessAction::kInvite, "", 1, 0)};
  const Json ann = view_of(game, kAnn);
  EXPECT_EQ(texts_of(ann["actions"]), std::vector<std::string>{"cancel"});
  EXPECT_EQ(ann["pending"], 1);
  EXPECT_EQ(ann["waiting"], false);
}

TEST(ChessView, KeysInOrder) {
  const Json view = view_of(make_game(ChessPhase::kPlay), kAnn);
  std::vector<std::string> keys;
  // The expected list fixes the order in which iteration yields all 24 keys. Adding, renaming or
  // moving any key in chess_view fails this test.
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
  // White has 20 opening moves: 16 by pawns and 4 by knights. Only the first seven are pinned,
  // which fixes the generator's order: knights first, then pawns from the a-file.
  ASSERT_EQ(legal.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(legal.begin(), legal.begin() + 7),
            (std::vector<std::string>{"b1c3", "b1a3", "g1h3", "g1f3", "a2a3", "a2a4", "b2b3"}));
  EXPECT_EQ(texts_of(ann["actions"]), (std::vector<std::string>{"cancel", "resign", "draw"}));
}

TEST(ChessView, WaitingForTheAckOfOwnMove) {
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4", "e7e5"});
  // Ann's move command is not yet acknowledged. The view still says it is her turn, but it offers
  // no legal moves and marks waiting.
  game.pending = {new_chess_command(ChessAction::kMove, "e2e4", 2, 0)};
  const Json ann = view_of(game, kAnn);
  EXPECT_EQ(ann["waiting"], true);
  EXPECT_EQ(ann["pending"], 1);
  EXPECT_TRUE(ann["legal"].empty());
  EXPECT_EQ(ann["myTurn"], true);
  // lastMove comes from the stored moves, not from the pending command.
  EXPECT_EQ(ann["lastMove"], "e7e5");
}

TEST(ChessView, OpponentsDrawOffer) {
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4"});
  // Bob's draw offer is recorded after ply 1. Ann's actions become the answers to it, and Bob's
  // own view marks the offer as "me".
  game.draw_by = kBob;
  game.draw_ply = 1;
  const Json ann = view_of(game, kAnn);
  EXPECT_EQ(ann["drawOffer"], "opponent");
  EXPECT_EQ(texts_of(ann["actions"]), (std::vector<std::string>{"resign", "drawyes", "drawno"}));
  EXPECT_TRUE(ann["legal"].empty());
  EXPECT_EQ(view_of(game, kBob)["drawOffer"], "me");
}

TEST(ChessView, CapturesIncludingEnPassant) {
  // e4xd5 takes a black pawn, which is listed in lower case as in FEN.
  EXPECT_EQ(texts_of(view_of(make_game(ChessPhase::kPlay, {"e2e4", "d7d5", "e4d5"}), kAnn)["captured"]),
            std::vector<std::string>{"p"});
  // e5xd6 takes en passant, removing the pawn on d5 rather than one on the target square; c7xd6
  // then takes the white pawn. The list follows capture order.
  const Json view = view_of(make_game(ChessPhase::kPlay, {"e2e4", "a7a6", "e4e5", "d7d5", "e5d6", "c7d6"}), kAnn);
  EXPECT_EQ(texts_of(view["captured"]), (std::vector<std::string>{"p", "P"}));
}

TEST(ChessView, Checkmated) {
  for (const std::string& own : {kAnn, kBob}) {
    // Both sides see the same finished state, with no actions and no legal moves.
    const Json view = view_of(mated(), own);
    EXPECT_EQ(view["check"], true);
    EXPECT_EQ(view["myTurn"], false);
    EXPECT_EQ(view["result"], "Black wins by checkmate");
    EXPECT_TRUE(view["actions"].empty());
    EXPECT_TRUE(view["legal"].empty());
  }
}

TEST(ChessView, ThreefoldOnOwnTurnMayBeClaimed) {
  // Eight plies without a pawn move or capture give halfMoves 8. After an even count it is white's
  // turn, so only Ann may claim the threefold repetition.
  const Json ann = view_of(make_game(ChessPhase::kPlay, knight_dance(2)), kAnn);
  EXPECT_EQ(ann["repetitions"], 3);
  EXPECT_EQ(ann["canClaim"], true);
  EXPECT_EQ(ann["halfMoves"], 8);
  EXPECT_EQ(view_of(make_game(ChessPhase::kPlay, knight_dance(2)), kBob)["canClaim"], false);
}

TEST(ChessView, StopsAtABadStoredMove) {
  // e7e4 is not a legal pawn move. The replay stops before it, so the FEN is the position after
  // e2e4 with black to move, while moves and lastMove still report every stored entry.
  const Json view = view_of(make_game(ChessPhase::kPlay, {"e2e4", "e7e4", "d2d4"}), kAnn);
  EXPECT_EQ(view["turn"], "black");
  EXPECT_EQ(view["fen"], "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  EXPECT_EQ(view["lastMove"], "d2d4");
  EXPECT_EQ(view["moves"].size(), 3u);
}

TEST(VisibleChessGames, HidesArchived) {
  ChessState state{.own_id = kAnn, .games = {}, .save_error = {}};
  state.games = {make_game(ChessPhase::kPlay), archived_chess_game(mated(), 1), make_game(ChessPhase::kOffer)};
  // A different id from the one make_game gives, so the two visible games can be told apart.
  state.games[2].id = std::string(32, '2');
  const auto visible = visible_chess_games(state);
  ASSERT_EQ(visible.size(), 2u);
  // The result holds pointers into state.games in their stored order, skipping only the archived
  // entry.
  EXPECT_EQ(visible[0], &state.games[0]);
  EXPECT_EQ(visible[1], &state.games[2]);
}

TEST(ArchivedChessGame, KeepsIdsAndCountersOnly) {
  ChessGame game = with(mated(), [](ChessGame& g) {
    g.resigned = {kAnn};
    g.received = 7;
    g.sent = 9;
  });
  // A mated game with nothing pending can be removed. One pending command blocks removal, and so
  // do the offer and play phases.
  EXPECT_TRUE(chess_game_removable(game));
  game.pending = {new_chess_command(ChessAction::kResign, "", 9, 4)};
  EXPECT_FALSE(chess_game_removable(game));
  EXPECT_FALSE(chess_game_removable(make_game(ChessPhase::kOffer)));
  EXPECT_FALSE(chess_game_removable(play_e4()));
  EXPECT_TRUE(chess_game_removable(declined()));
  // Compared whole against a fresh kArchived game, so moves, resigned and every other field fall
  // back to that game's values. Only received and sent carry over, and created takes the passed
  // 4242.
  const ChessGame archived = archived_chess_game(game, 4242);
  ChessGame expected = make_game(ChessPhase::kArchived);
  expected.received = 7;
  expected.sent = 9;
  expected.created = 4242;
  EXPECT_EQ(archived, expected);
}

}  // namespace
}  // namespace korvane::games
