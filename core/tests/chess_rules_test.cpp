// The chess match record: its phase machine, its results and its wire message.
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
// Phase machine.

enum class Expect { kRefused, kNoChange, kChanged };

// One row of the phase table: a factory for the starting game, the sender of the command, the
// command, the expected kind of outcome and an optional extra check.
struct PhaseCase {
  std::string name;
  // A factory rather than a value, so each test instance builds its own game and rows can name
  // fixture functions such as offer or play directly.
  std::function<ChessGame()> game;
  std::string actor;
  ChessCommand command;
  Expect expect;
  // Defaults to a no-op so rows that only care that something changed can leave it out; the test
  // runs it only for kChanged rows.
  std::function<void(const ChessGame&)> check = [](const ChessGame&) {};
};

// Builds a table command with the move text defaulting to empty and the third argument fixed at 2
// for every row. The ply must match the number of moves already played: draw_wrong_ply and
// move_missed_last_move send ply 0 after one move and are refused.
ChessCommand cmd(ChessAction action, int ply, std::string move = "") { return new_chess_command(action, move, 2, ply); }

// Empty fixture that lets TEST_P take one PhaseCase per row.
class ChessApplyCommand : public testing::TestWithParam<PhaseCase> {};

// Sorts the outcome three ways: no value means refused, a value equal to the input means accepted
// with nothing to do, and a different value means a real transition.
TEST_P(ChessApplyCommand, FollowsThePhaseTable) {
  const ChessGame game = GetParam().game();
  // The same starting game is kept so the result can be compared against it; chess_apply_command
  // returns a new game rather than editing the input.
  const auto next = chess_apply_command(game, GetParam().actor, GetParam().command);
  switch (GetParam().expect) {
    case Expect::kRefused:
      // A refusal is signalled only by an empty optional, never by an unchanged game.
      EXPECT_FALSE(next.has_value());
      break;
    case Expect::kNoChange:
      // ASSERT rather than EXPECT stops the test before an empty result is dereferenced.
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, game);
      break;
    case Expect::kChanged:
      ASSERT_TRUE(next.has_value());
      EXPECT_NE(*next, game);
      EXPECT_EQ(next->received, game.received);  // counters and queue belong to the callers
      EXPECT_EQ(next->sent, game.sent);
      EXPECT_EQ(next->pending, game.pending);
      // The row's own check runs last, after the shared rule that the counters and queue are
      // untouched.
      GetParam().check(*next);
      break;
  }
}

// The name generator labels each instance with its row name, so a failing row is reported by name;
// names must be unique and use only letters, digits and underscores.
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
                    // Only Bob is listed, and his resignation is taken even though Ann's draw
                    // offer was pending.
                    EXPECT_EQ(g.resigned, std::vector<std::string>{kBob});
                    EXPECT_EQ(g.draw_by, "");  // a resignation clears the offer
                  }},
        PhaseCase{"resign_twice", bob_resigned, kBob, cmd(ChessAction::kResign, 1), Expect::kRefused},
        PhaseCase{"resign_second_player", bob_resigned, kAnn, cmd(ChessAction::kResign, 1), Expect::kChanged},
        PhaseCase{"resign_in_offer", offer, kBob, cmd(ChessAction::kResign, 0), Expect::kRefused},
        PhaseCase{"resign_after_mate", mated, kAnn, cmd(ChessAction::kResign, 4), Expect::kChanged},
        PhaseCase{"draw_on_own_turn", play, kAnn, cmd(ChessAction::kDraw, 0), Expect::kChanged,
                  [](const ChessGame& g) {
                    // The offer records who made it and the ply it was made at, 0 here because no
                    // move has been played yet.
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
                    // Accepting the offer sets agreed_draw, which ends play:
                    // move_after_agreed_draw is refused.
                    EXPECT_TRUE(g.agreed_draw);
                    // The offerer is cleared so no second answer to the same offer can be given.
                    EXPECT_EQ(g.draw_by, "");
                    EXPECT_EQ(g.draw_ply, 0);  // kept after the answer
                  }},
        PhaseCase{"drawno", ann_offered_draw, kBob, cmd(ChessAction::kDrawNo, 0), Expect::kChanged,
                  [](const ChessGame& g) {
                    // Declining clears the offer without ending the game.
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
                    // Ann's offer is placed at ply 1, the current ply after one move, yet Bob's
                    // reply is still refused, so a pending offer blocks moves by either side.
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
                    // Bob's offer at ply 8 blocks Ann's claim, although the same threefold claim
                    // without the offer succeeds in claim_threefold.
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

// A resignation by one player does not stop the other from completing a reply.
TEST(ChessApplyCommand, MoveAfterOpponentResignedIsTaken) {
  // Bob resigned after 1. e4 while his reply was on its way; the reply still counts.
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4"});
  // Ann is the player marked resigned here; Bob, the mover, is not, so his move at ply 1 is
  // accepted and appended.
  game.resigned = {kAnn};
  auto next = chess_apply_command(game, kBob, cmd(ChessAction::kMove, 1, "e7e5"));
  ASSERT_TRUE(next.has_value());
  // Only the last move is checked; the earlier e2e4 stays in place.
  EXPECT_EQ(next->moves.back(), "e7e5");
}

// Checks the move cap: at 1024 stored moves the game already reads as a draw and no move is
// accepted, while at 1023 play is open again.
TEST(ChessApplyCommand, MoveLimitAt1024) {
  // long_game is asserted to produce exactly 1024 moves so the boundary really is tested.
  const auto moves = long_game(1024);
  ASSERT_EQ(moves.size(), 1024u);
  ChessGame game = make_game(ChessPhase::kPlay, moves);
  EXPECT_EQ(chess_result_text(game), "Draw · game length limit");
  // A legal move from the final position is chosen so the refusal can only come from the length
  // limit, not from an illegal move.
  const std::string next = uci_text(chess_legal_moves(chess_replay(moves)).front());
  EXPECT_FALSE(chess_apply_command(game, kAnn, cmd(ChessAction::kMove, 1024, next)).has_value());
  // Dropping one move leaves 1023, below the cap, so the result text becomes empty again.
  game.moves.pop_back();
  EXPECT_EQ(chess_result_text(game), "");
  // With 1023 moves played it is Black's turn, so Bob replays the removed move at ply 1023 and it
  // is accepted.
  EXPECT_TRUE(chess_apply_command(game, kBob, cmd(ChessAction::kMove, 1023, moves.back())).has_value());
}

// ---------------------------------------------------------------------------------------------
// Result text.

struct ResultCase {
  // Row label used as the test name.
  std::string name;
  std::function<ChessGame()> game;
  // Expected result text; an empty string means the game is still undecided.
  std::string result;
};

// Empty fixture that lets TEST_P take one ResultCase per row.
class ChessResultText : public testing::TestWithParam<ResultCase> {};

// Several rows set more than one ending at once to fix precedence: checkmate beats a later
// resignation, two resignations make a draw, and command counters reaching 8192 in either
// direction end the game as a draw while 8191 does not.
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
                                           // With both players in resigned the result is a draw,
                                           // not a win for whoever resigned second.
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
                     // knight_dance(4) alone reaches fivefold repetition, as the fivefold row
                     // shows.
                     auto moves = knight_dance(4);
                     moves.push_back("e2e5");  // lenient replay: fivefold position, counted as 0
                     // The expected text is empty: once a stored move fails, the repetition count
                     // drops to 0 and no draw is reported.
                     return make_game(ChessPhase::kPlay, moves);
                   },
                   ""}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Wire message.

TEST(ChessMessageText, KeysInWireOrder) {
  // Keys come out in the fixed order v, g, s, a, p, m; the second helper argument becomes s and
  // the third becomes p.
  EXPECT_EQ(message("move", 3, 4, "e7e8q"),
            R"({"v":1,"g":"0123456789abcdef0123456789abcdef","s":3,"a":"move","p":4,"m":"e7e8q"})");
  // Without a move argument the helper still writes m as an empty string, since the reader needs m
  // to be present.
  EXPECT_EQ(message("ack", 1, 0), R"({"v":1,"g":"0123456789abcdef0123456789abcdef","s":1,"a":"ack","p":0,"m":""})");
}

// One reader row: raw JSON text and whether read_chess_message should accept it.
struct WireCase {
  std::string name;
  std::string text;
  // True when read_chess_message returns a value for the parsed object.
  bool valid;
};

// Empty fixture that lets TEST_P take one WireCase per row.
class ReadChessMessage : public testing::TestWithParam<WireCase> {};

// Parsing is split into two stages: every row must be well-formed JSON, so only the field rules
// decide validity. None of the rows carries a g key, yet resign and move rows pass, so the reader
// does not require it.
TEST_P(ReadChessMessage, AppliesEveryRule) {
  auto object = read_json_object(GetParam().text);
  ASSERT_TRUE(object.has_value());
  // The rows fix these rules: v must be 1, s must lie in 1 to 8192, and p must lie in 0 to 1024.
  // Numbers may be written as whole floats but not as fractions or strings, and values too large
  // for 32 bits are refused. Key order and extra keys are ignored. The action name is
  // case-sensitive. m must be a string; it must hold an on-board move for move and be empty for
  // every other action.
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

}  // namespace
}  // namespace korvane::games
