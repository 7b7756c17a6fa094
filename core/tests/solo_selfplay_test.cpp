// The computer plays every kind at every level against a player who always takes the first legal
// move, to the end, through the same steps the games service uses.
#include <gtest/gtest.h>

#include "korvane/core/games/solo.hpp"

namespace korvane::games {
namespace {

struct SelfPlay {
  std::string kind;
  std::string level;
};

class SoloSelfPlay : public testing::TestWithParam<SelfPlay> {};

TEST_P(SoloSelfPlay, RunsToTheEndWithLegalMovesOnly) {
  std::vector<SoloMatch> list;
  put_solo_match(list, SoloMatch{.kind = parse_board_kind(GetParam().kind).value(),
                                 .level = parse_solo_level(GetParam().level).value()});
  int plies = 0;
  for (;;) {
    const SoloMatch current = list.front();
    const CellBoard board = *board_from_moves(current.kind, current.moves);
    if (board.winner != -1) break;
    ASSERT_LE(plies, max_moves(current.kind));
    if (board.turn == 1) {
      EXPECT_FALSE(choose_solo_move(current).has_value()) << "not the computer's turn";
      const auto legal = legal_moves(board);
      ASSERT_FALSE(legal.empty());
      ASSERT_TRUE(solo_apply_move(list, current, legal.front(), 1));
    } else {
      const auto move = choose_solo_move(current);
      ASSERT_TRUE(move.has_value()) << "ply " << plies;
      ASSERT_TRUE(solo_apply_move(list, current, *move, 2)) << "illegal computer move " << *move;
      EXPECT_EQ(choose_solo_move(current), move) << "the choice is deterministic";
    }
    ++plies;
  }
  EXPECT_FALSE(choose_solo_move(list.front()).has_value());
  const CellBoard end = *board_from_moves(list.front().kind, list.front().moves);
  // The first-legal-move player cannot beat the computer at four in a row or gomoku: it blocks.
  if (GetParam().kind == "four" || GetParam().kind == "gomoku") {
    EXPECT_NE(end.winner, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndLevel, SoloSelfPlay,
                         testing::Values(SelfPlay{"four", "friendly"}, SelfPlay{"four", "thoughtful"},
                                         SelfPlay{"reversi", "friendly"}, SelfPlay{"reversi", "thoughtful"},
                                         SelfPlay{"gomoku", "friendly"}, SelfPlay{"gomoku", "thoughtful"},
                                         SelfPlay{"dots", "friendly"}, SelfPlay{"dots", "thoughtful"}),
                         [](const auto& info) { return info.param.kind + "_" + info.param.level; });

}  // namespace
}  // namespace korvane::games
