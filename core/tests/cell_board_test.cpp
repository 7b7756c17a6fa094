/*
 * Tests the cell-board games: four in a row, reversi, gomoku and dots. A CellBoard holds a flat
 * cells vector, the player to move, and a winner of -1 during play, 0 for a draw, or the winning
 * player. board_from_moves replays a move list from the start position, and apply_move returns a
 * new board or nothing for a refused move. legal_moves, reversi_flips and max_moves are checked
 * against hand-picked lines and random dots games.
 */
#include "korvane/core/games/cell_board.hpp"

#include <gtest/gtest.h>

#include <random>

namespace korvane::games {
namespace {

using Moves = std::vector<std::int32_t>;

// The kind written as `text`, as files and messages name it.
BoardKind kind_of(std::string_view text) {
  auto kind = parse_board_kind(text);
  // A failed parse is reported, and kFour lets the test keep running.
  EXPECT_TRUE(kind.has_value()) << text;
  return kind.value_or(BoardKind::kFour);
}

CellBoard replay(std::string_view kind, const Moves& moves) {
  auto board = board_from_moves(kind_of(kind), moves);
  // A list that cannot be replayed is reported and yields a default board.
  EXPECT_TRUE(board.has_value()) << kind;
  return board.value_or(CellBoard{});
}

int count_of(const CellBoard& board, std::int32_t player, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
  int n = 0;
  // Counts the player's cells in [begin, end), clipped to the board; for dots, begin 40 counts
  // only the boxes after the 40 line cells.
  for (std::size_t i = begin; i < board.cells.size() && i < end; ++i) n += board.cells[i] == player ? 1 : 0;
  return n;
}

bool can_place(const CellBoard& board, std::int32_t player) {
  // Tries every index of the 64-cell reversi board for a move by player that flips something,
  // whoever is to move.
  for (std::int32_t cell = 0; cell < 64; ++cell) {
    if (!reversi_flips(board, cell, player).empty()) return true;
  }
  return false;
}

struct KindRow {
  std::string kind;
  std::size_t cells = 0;
  int max = 0;
  std::size_t start_legal = 0;
};

class CellBoardKinds : public testing::TestWithParam<KindRow> {};

TEST_P(CellBoardKinds, StartPositionAndCapacity) {
  const KindRow& row = GetParam();
  // An empty move list gives the start position: player 1 to move and no winner.
  const CellBoard board = replay(row.kind, {});
  EXPECT_EQ(board.cells.size(), row.cells);
  EXPECT_EQ(board.turn, 1);
  EXPECT_EQ(board.winner, -1);
  EXPECT_EQ(max_moves(kind_of(row.kind)), row.max);
  // Start counts: seven columns for four in a row, four flipping squares for reversi, all 81 cells
  // for gomoku, and all 40 lines for dots.
  EXPECT_EQ(legal_moves(board).size(), row.start_legal);
  // One move past the capacity is refused before anything is replayed, whatever the moves are.
  EXPECT_FALSE(board_from_moves(kind_of(row.kind), Moves(static_cast<std::size_t>(row.max) + 1, 0)).has_value());
}

TEST_P(CellBoardKinds, KindMustMatchExactly) {
  std::string capital = GetParam().kind;
  // Upper-cases the first letter, so four becomes Four, which must not parse; neither may a
  // trailing space.
  capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
  EXPECT_FALSE(parse_board_kind(capital).has_value());
  EXPECT_FALSE(parse_board_kind(GetParam().kind + " ").has_value());
  EXPECT_EQ(board_kind_text(kind_of(GetParam().kind)), GetParam().kind);
}

// dots has 56 cells but only 40 moves, because cells 40 to 55 are the 16 boxes and boxes are never
// moves.
INSTANTIATE_TEST_SUITE_P(Table, CellBoardKinds,
                         testing::Values(KindRow{"four", 42, 42, 7}, KindRow{"reversi", 64, 60, 4},
                                         KindRow{"gomoku", 81, 81, 81}, KindRow{"dots", 56, 40, 40}),
                         [](const auto& info) { return info.param.kind; });

TEST(CellBoard, ReversiStartDiscs) {
  const CellBoard board = replay("reversi", {});
  // Cells run row by row on the 8x8 board, so 27, 28, 35 and 36 are the centre four.
  EXPECT_EQ(board.cells[27], 2);
  EXPECT_EQ(board.cells[36], 2);
  EXPECT_EQ(board.cells[28], 1);
  EXPECT_EQ(board.cells[35], 1);
  EXPECT_EQ(count_of(board, 0), 60);
  EXPECT_EQ(legal_moves(board), (Moves{19, 26, 37, 44}));
  EXPECT_EQ(reversi_flips(board, 19, 1), (Moves{27}));
  EXPECT_TRUE(reversi_flips(board, 27, 1).empty());  // taken
  EXPECT_TRUE(reversi_flips(board, -1, 1).empty());
  EXPECT_TRUE(reversi_flips(board, 64, 1).empty());
  EXPECT_TRUE(reversi_flips(replay("gomoku", {}), 19, 1).empty());
}

TEST(CellBoard, FourInARowLandsOnTheLowestEmptyCell) {
  const CellBoard first = replay("four", {3});
  EXPECT_EQ(first.cells[38], 1);  // column 3, row 5
  EXPECT_EQ(first.turn, 2);
  EXPECT_EQ(replay("four", {3, 3}).cells[31], 2);  // stacked on top
  // Moves are column numbers 0 to 6, so 7 and -1 are refused.
  EXPECT_FALSE(apply_move(first, 7).has_value());
  EXPECT_FALSE(apply_move(first, -1).has_value());
  // Six discs fill column 0, so it drops out of the legal list.
  const CellBoard full_column = replay("four", {0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(apply_move(full_column, 0).has_value());
  EXPECT_EQ(legal_moves(full_column), (Moves{1, 2, 3, 4, 5, 6}));
}

TEST(CellBoard, FourInARowVerticalWinEndsTheGame) {
  const Moves moves{0, 1, 0, 1, 0, 1};
  const CellBoard before = replay("four", moves);
  EXPECT_EQ(before.winner, -1);
  const CellBoard won = *apply_move(before, 0);
  EXPECT_EQ(won.winner, 1);
  EXPECT_EQ(won.turn, 2);  // the turn names the loser
  EXPECT_TRUE(legal_moves(won).empty());
  EXPECT_FALSE(apply_move(won, 2).has_value());
  Moves longer = moves;
  longer.push_back(0);
  longer.push_back(2);
  // A move after the winning one makes the whole replay fail.
  EXPECT_FALSE(board_from_moves(BoardKind::kFour, longer).has_value());
  EXPECT_EQ(before.cells, replay("four", moves).cells);  // the input board is untouched
}

TEST(CellBoard, FourInARowDiagonalAndHorizontalWins) {
  // Player 1 on (5,0) (4,1) (3,2) (2,3): the up-right diagonal.
  EXPECT_EQ(replay("four", {0, 1, 1, 2, 2, 3, 2, 3, 3, 6, 3}).winner, 1);
  // Player 1 gets columns 0 to 3 of the bottom row while player 2 stacks above.
  EXPECT_EQ(replay("four", {0, 0, 1, 1, 2, 2, 3}).winner, 1);
  EXPECT_EQ(replay("four", {0, 0, 1, 1, 2, 6, 4}).winner, -1);  // a row broken by a gap
}

TEST(CellBoard, FourInARowFullBoardWithoutLineIsADraw) {
  // A sequence that fills all 42 cells with no four in a line; winner 0 marks the draw.
  const Moves moves{1, 1, 1, 4, 2, 1, 0, 2, 0, 3, 0, 3, 5, 3, 4, 6, 2, 2, 1, 4, 3,
                    0, 5, 5, 3, 5, 1, 3, 5, 0, 6, 4, 0, 4, 2, 2, 4, 5, 6, 6, 6, 6};
  const CellBoard board = replay("four", moves);
  EXPECT_EQ(count_of(board, 0), 0);
  EXPECT_EQ(board.winner, 0);
  EXPECT_TRUE(legal_moves(board).empty());
}

TEST(CellBoard, GomokuFiveAndOverlineWin) {
  // Player 1 on row 0, player 2 on row 2 (four stones, then off the line).
  const CellBoard five = replay("gomoku", {0, 18, 1, 19, 2, 20, 3, 21, 4});
  EXPECT_EQ(five.winner, 1);
  EXPECT_EQ(five.turn, 2);
  // Stone 3 completes the six-stone line from 0 to 5, which still wins.
  const CellBoard six = replay("gomoku", {0, 18, 1, 19, 2, 20, 4, 21, 5, 27, 3});
  EXPECT_EQ(six.winner, 1);
  EXPECT_TRUE(legal_moves(six).empty());
  // Without the final stone 3, row 0 has a gap and nobody has won.
  EXPECT_EQ(replay("gomoku", {0, 18, 1, 19, 2, 20, 4, 21, 5, 27}).winner, -1);
}

TEST(CellBoard, DotsLineClosingTwoBoxesClaimsBothAndKeepsTheTurn) {
  // Box 0 needs lines 0, 4, 20, 21; box 1 needs 1, 5, 21, 22: line 21 closes both.
  const CellBoard before = replay("dots", {0, 4, 20, 1, 5, 22});
  // The six lines alternate between the players, so player 1 is to move again.
  EXPECT_EQ(before.turn, 1);
  const CellBoard after = *apply_move(before, 21);
  EXPECT_EQ(after.cells[40], 1);
  EXPECT_EQ(after.cells[41], 1);
  // Closing a box keeps the turn with the mover.
  EXPECT_EQ(after.turn, 1);
  EXPECT_EQ(after.winner, -1);
  EXPECT_EQ(replay("dots", {0, 4, 20, 1, 5, 22, 21, 39}).turn, 2);  // a line that closes none passes
  EXPECT_FALSE(apply_move(after, 40).has_value());                  // boxes are never moves
  EXPECT_FALSE(apply_move(after, 21).has_value());
}

TEST(CellBoard, DotsEndsOnlyWhenAllBoxesAreClaimedAndEqualCountsDraw) {
  // A fixed seed keeps the 200 random games repeatable.
  std::mt19937 rng(7);
  int draws = 0;
  for (int game = 0; game < 200; ++game) {
    CellBoard board = replay("dots", {});
    int moves = 0;
    while (board.winner == -1) {
      const Moves legal = legal_moves(board);
      ASSERT_FALSE(legal.empty());
      board = *apply_move(board, legal[rng() % legal.size()]);
      ++moves;
    }
    // Every game uses all 40 lines, since the game ends only once all 16 boxes are claimed.
    EXPECT_EQ(moves, 40);
    const int first = count_of(board, 1, 40);
    const int second = count_of(board, 2, 40);
    EXPECT_EQ(first + second, 16);
    EXPECT_EQ(board.winner, first > second ? 1 : second > first ? 2 : 0);
    draws += board.winner == 0 ? 1 : 0;
  }
  EXPECT_GT(draws, 0);  // 8 boxes each happened and was a draw
}

TEST(CellBoard, ReversiPassKeepsTheMoverAndTheListContinues) {
  // Ending on turn 2 after player 2's move shows that player 1 had no flip and passed.
  const CellBoard board = replay("reversi", {44, 45, 19, 52, 60, 59, 46, 61});
  EXPECT_EQ(board.winner, -1);
  EXPECT_EQ(board.turn, 2);  // player 2 moved last and moves again
  EXPECT_FALSE(can_place(board, 1));
  EXPECT_TRUE(can_place(board, 2));
  const Moves legal = legal_moves(board);
  ASSERT_FALSE(legal.empty());
  EXPECT_TRUE(apply_move(board, legal.front()).has_value());
}

TEST(CellBoard, ReversiEndsEarlyWhenNeitherSideCanMove) {
  const CellBoard board = replay("reversi", {37, 45, 19, 20, 21, 34, 33, 29, 53});
  // The game ended with empty cells left because neither side can flip anything.
  EXPECT_GT(count_of(board, 0), 0);  // empty cells remain
  EXPECT_FALSE(can_place(board, 1));
  EXPECT_FALSE(can_place(board, 2));
  EXPECT_GT(count_of(board, 1), count_of(board, 2));
  EXPECT_EQ(board.winner, 1);
  EXPECT_EQ(board.turn, 2);
  EXPECT_TRUE(legal_moves(board).empty());
}

TEST(CellBoard, ReversiMoveFlipsEveryTrappedLine) {
  const CellBoard before = replay("reversi", {19});
  EXPECT_EQ(before.cells[27], 1);  // d4 turned
  EXPECT_EQ(before.turn, 2);
  EXPECT_FALSE(apply_move(before, 0).has_value());  // flips nothing
  for (std::int32_t move : legal_moves(before)) {
    const CellBoard after = *apply_move(before, move);
    // Player 1's opening leaves five discs, so any reply adds one disc and makes six, however many
    // it flips.
    EXPECT_EQ(count_of(after, 1) + count_of(after, 2), 6);
    for (std::int32_t cell : reversi_flips(before, move, 2)) EXPECT_EQ(after.cells[static_cast<std::size_t>(cell)], 2);
  }
}

}  // namespace
}  // namespace korvane::games
