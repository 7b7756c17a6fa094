// Cell boards: the four board games shared by the table games and solo play (Four in a Row,
// Reversi, Gomoku, Dots and Boxes). A match is only its kind and its move list; the position is
// rebuilt by replaying the list from the start, so every operation here is a pure function that
// returns a new board and leaves its input alone.
//
// Layout (row 0 is the top row; positions count row by row from the top left), by kind text:
//   "four"     42 cells, 7 columns x 6 rows, cell = column + 7 * row; a move is a column 0..6
//   "reversi"  64 cells, 8 x 8, cell = column + 8 * row; start discs 27, 36 (player 2), 28, 35 (player 1)
//   "gomoku"   81 cells, 9 x 9, cell = column + 9 * row
//   "dots"     56 entries: 0..19 horizontal lines (4 * row + column, 5 rows of 4), 20..39 vertical
//              lines (20 + 5 * row + column, 4 rows of 5), 40..55 boxes (40 + 4 * row + column);
//              a move is a line 0..39
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::games {

enum class BoardKind { kFour, kReversi, kGomoku, kDots };

// "four", "reversi", "gomoku", "dots"; parsing takes exactly these.
std::string_view board_kind_text(BoardKind kind);
std::optional<BoardKind> parse_board_kind(std::string_view text);

struct CellBoard {
  BoardKind kind = BoardKind::kFour;
  std::vector<std::int32_t> cells{};  // 0 empty (or undrawn), 1 or 2 the player holding it
  std::int32_t turn = 1;              // side to move; player 1 moves first
  std::int32_t winner = -1;           // -1 running, 0 draw, 1 or 2 the winner
};

// The longest move list a kind allows: 42 four, 60 reversi, 81 gomoku, 40 dots.
int max_moves(BoardKind kind);

// The board reached by replaying `moves` from the start position; nothing for a list longer
// than max_moves or any refused move.
std::optional<CellBoard> board_from_moves(BoardKind kind, const std::vector<std::int32_t>& moves);

// The board after the side to move plays `move`; nothing when the move is not legal.
// Requires: `board` came from board_from_moves or apply_move.
std::optional<CellBoard> apply_move(const CellBoard& board, std::int32_t move);

// Legal moves of the side to move, ascending; empty once the game has ended.
std::vector<std::int32_t> legal_moves(const CellBoard& board);

// The discs `player` would turn by placing on `cell`; empty off the board, on a taken cell or
// for any kind but reversi.
std::vector<std::int32_t> reversi_flips(const CellBoard& board, std::int32_t cell, std::int32_t player);

}  // namespace korvane::games
