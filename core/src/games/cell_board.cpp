/*
 * Applies the rules of four small two-player boards stored as flat cell vectors, where 0 is empty
 * and 1 and 2 are the players. A board is rebuilt by replaying a move list from an empty start
 * (four centre discs for reversi) through apply_move. apply_move checks legality with
 * move_is_legal, copies the board and hands it to the play function for its kind, which places the
 * piece, sets winner and passes the turn. winner stays -1 while the game runs; move_is_legal and
 * legal_moves test it to stop play.
 */
#include "korvane/core/games/cell_board.hpp"

#include <algorithm>
#include <array>

#include "cell_board_detail.hpp"
#include "korvane/core/games/game_json.hpp"

namespace korvane::games {
namespace {

// Text names used by board_kind_text and parse_board_kind, one per kind.
constexpr detail::EnumTexts<BoardKind, 4> kKindTexts{{{BoardKind::kFour, "four"},
                                                      {BoardKind::kReversi, "reversi"},
                                                      {BoardKind::kGomoku, "gomoku"},
                                                      {BoardKind::kDots, "dots"}}};

}  // namespace

namespace detail {

// Walks each of the eight directions over a run of opponent discs and counts the run only if a
// disc of player closes it; open-ended runs and runs that reach the edge flip nothing. Example:
// player 1 on cell 19 (row 2, column 3), with 2 on 27 and 1 on 35, flips 27.
int reversi_flip_cells(const std::vector<std::int32_t>& cells, int cell, int player, std::array<int, 64>* out) {
  // Out-of-range or occupied cells flip nothing, so they are never legal.
  if (cell < 0 || cell >= 64 || cells[static_cast<std::size_t>(cell)] != 0) return 0;
  // Players are 1 and 2, so 3 - player is the other one.
  const int opponent = 3 - player;
  const int row = cell / 8;
  const int column = cell % 8;
  int count = 0;
  for (int dr = -1; dr <= 1; ++dr) {
    for (int dc = -1; dc <= 1; ++dc) {
      if (dr == 0 && dc == 0) continue;
      int r = row + dr;
      int c = column + dc;
      int run = 0;
      while (r >= 0 && r < 8 && c >= 0 && c < 8 && cells[static_cast<std::size_t>(c + 8 * r)] == opponent) {
        ++run;
        r += dr;
        c += dc;
      }
      if (run == 0 || r < 0 || r >= 8 || c < 0 || c >= 8 || cells[static_cast<std::size_t>(c + 8 * r)] != player) {
        continue;
      }
      if (out == nullptr) return 1;  // the caller only asks whether anything flips
      // Cells are written direction by direction, nearest first; callers that need order sort
      // them.
      for (int k = 1; k <= run; ++k) (*out)[static_cast<std::size_t>(count++)] = (column + dc * k) + 8 * (row + dr * k);
    }
  }
  return count;
}

bool reversi_can_move(const std::vector<std::int32_t>& cells, int player) {
  for (int cell = 0; cell < 64; ++cell) {
    if (reversi_flip_cells(cells, cell, player, nullptr) > 0) return true;
  }
  return false;
}

// Counts cells where player has a placement, using the early-exit form of reversi_flip_cells.
int reversi_move_count(const std::vector<std::int32_t>& cells, int player) {
  int count = 0;
  for (int cell = 0; cell < 64; ++cell) {
    if (reversi_flip_cells(cells, cell, player, nullptr) > 0) ++count;
  }
  return count;
}

}  // namespace detail

namespace {

// longest_run walks each of these both ways, so four steps cover all eight directions.
constexpr std::array<std::array<int, 2>, 4> kLineSteps{{{0, 1}, {1, 0}, {1, 1}, {1, -1}}};  // (row, column)

// Sizes: 7x6 for four, 8x8 for reversi, 9x9 for gomoku, and for dots 40 line cells followed by 16
// box cells.
std::size_t cell_count(BoardKind kind) {
  switch (kind) {
    case BoardKind::kFour:
      return 42;
    case BoardKind::kReversi:
      return 64;
    case BoardKind::kGomoku:
      return 81;
    case BoardKind::kDots:
      return 56;
  }
  return 0;
}

// Longest unbroken run of `player` through (row, column) along any of the four lines.
int longest_run(const std::vector<std::int32_t>& cells, int width, int height, int row, int column, int player) {
  // run starts at 1 for the cell itself, which every caller has just set to player.
  int best = 0;
  for (const auto& step : kLineSteps) {
    int run = 1;
    for (int sign = -1; sign <= 1; sign += 2) {
      int r = row + sign * step[0];
      int c = column + sign * step[1];
      while (r >= 0 && r < height && c >= 0 && c < width && cells[static_cast<std::size_t>(c + width * r)] == player) {
        ++run;
        r += sign * step[0];
        c += sign * step[1];
      }
    }
    if (run > best) best = run;
  }
  return best;
}

bool has_empty(const std::vector<std::int32_t>& cells, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (cells[i] == 0) return true;
  }
  return false;
}

// A decided board (winner not -1) takes no moves. For four a move is a column, legal while its top
// cell (row 0) is empty; dots and gomoku take any empty line or cell; reversi needs at least one
// flip for the side to move.
bool move_is_legal(const CellBoard& board, BoardKind kind, std::int32_t move) {
  if (board.winner != -1) return false;
  switch (kind) {
    case BoardKind::kFour:
      return move >= 0 && move < 7 && board.cells[static_cast<std::size_t>(move)] == 0;
    case BoardKind::kDots:
      // Limiting dots to 40 keeps the box cells out of play.
      return move >= 0 && move < 40 && board.cells[static_cast<std::size_t>(move)] == 0;
    case BoardKind::kGomoku:
      return move >= 0 && move < 81 && board.cells[static_cast<std::size_t>(move)] == 0;
    case BoardKind::kReversi:
      return detail::reversi_flip_cells(board.cells, move, board.turn, nullptr) > 0;
  }
  return false;
}

void play_four(CellBoard& next, std::int32_t column, int mover) {
  // The disc falls from the bottom row, 5, upward to the first empty cell.
  int row = 5;
  while (next.cells[static_cast<std::size_t>(column + 7 * row)] != 0) --row;  // the top cell is known empty
  next.cells[static_cast<std::size_t>(column + 7 * row)] = mover;
  // Four in a line through the new disc wins; otherwise a full board is a draw, winner 0.
  if (longest_run(next.cells, 7, 6, row, column, mover) >= 4) {
    next.winner = mover;
  } else if (!has_empty(next.cells, 0, 42)) {
    next.winner = 0;
  }
  next.turn = 3 - mover;
}

void play_gomoku(CellBoard& next, std::int32_t cell, int mover) {
  next.cells[static_cast<std::size_t>(cell)] = mover;
  // Five or more counts, so lines longer than five win too.
  if (longest_run(next.cells, 9, 9, cell / 9, cell % 9, mover) >= 5) {
    next.winner = mover;
  } else if (!has_empty(next.cells, 0, 81)) {
    next.winner = 0;
  }
  next.turn = 3 - mover;
}

void play_dots(CellBoard& next, std::int32_t line, int mover) {
  next.cells[static_cast<std::size_t>(line)] = mover;
  bool claimed = false;
  int first = 0;
  int second = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      auto& box = next.cells[static_cast<std::size_t>(40 + 4 * r + c)];
      const auto drawn = [&](int l) { return next.cells[static_cast<std::size_t>(l)] != 0; };
      if (box == 0 && drawn(4 * r + c) && drawn(4 * r + c + 4) && drawn(20 + 5 * r + c) && drawn(21 + 5 * r + c)) {
        box = mover;
        claimed = true;
      }
      if (box == 1) ++first;
      if (box == 2) ++second;
    }
  }
  // Completing any box gives the mover another turn.
  next.turn = claimed ? mover : 3 - mover;
  // The scores are tallied in the same pass, and the game ends once all 16 boxes are owned.
  if (first + second == 16) next.winner = first > second ? 1 : second > first ? 2 : 0;
}

void play_reversi(CellBoard& next, std::int32_t cell, int mover) {
  std::array<int, 64> flips{};
  const int count = detail::reversi_flip_cells(next.cells, cell, mover, &flips);
  next.cells[static_cast<std::size_t>(cell)] = mover;
  for (int i = 0; i < count; ++i) next.cells[static_cast<std::size_t>(flips[static_cast<std::size_t>(i)])] = mover;
  const int opponent = 3 - mover;
  // The turn goes to the opponent if it has a flip, otherwise the mover plays again; if neither
  // can move, the game ends on disc count.
  if (detail::reversi_can_move(next.cells, opponent)) {
    next.turn = opponent;
  } else if (detail::reversi_can_move(next.cells, mover)) {
    next.turn = mover;  // the opponent passes; passes never enter the move list
  } else {
    int discs[3] = {0, 0, 0};
    // Cells hold only 0, 1 or 2, so they index discs directly.
    for (std::int32_t v : next.cells) ++discs[v];
    next.winner = discs[1] > discs[2] ? 1 : discs[2] > discs[1] ? 2 : 0;
    next.turn = opponent;
  }
}

}  // namespace

std::string_view board_kind_text(BoardKind kind) { return detail::enum_text(kKindTexts, kind); }

std::optional<BoardKind> parse_board_kind(std::string_view text) { return detail::parse_enum(kKindTexts, text); }

// The longest possible game: reversi has 60 empty cells after the four-disc start and dots has 40
// lines; board_from_moves rejects longer lists up front.
int max_moves(BoardKind kind) {
  switch (kind) {
    case BoardKind::kFour:
      return 42;
    case BoardKind::kReversi:
      return 60;
    case BoardKind::kGomoku:
      return 81;
    case BoardKind::kDots:
      return 40;
  }
  return 0;
}

std::optional<CellBoard> board_from_moves(BoardKind kind, const std::vector<std::int32_t>& moves) {
  if (moves.size() > static_cast<std::size_t>(max_moves(kind))) return std::nullopt;
  CellBoard board{.kind = kind, .cells = std::vector<std::int32_t>(cell_count(kind), 0)};
  if (kind == BoardKind::kReversi) {
    // Reversi starts with four centre discs; the other kinds start empty.
    board.cells[27] = 2;
    board.cells[36] = 2;
    board.cells[28] = 1;
    board.cells[35] = 1;
  }
  for (std::int32_t move : moves) {
    auto next = apply_move(board, move);
    // One illegal move rejects the whole list rather than stopping at it.
    if (!next) return std::nullopt;
    board = std::move(*next);
  }
  return board;
}

std::optional<CellBoard> apply_move(const CellBoard& board, std::int32_t move) {
  const BoardKind kind = board.kind;
  if (!move_is_legal(board, kind, move)) return std::nullopt;
  // The input board stays unchanged; the play functions edit the copy.
  CellBoard next = board;
  const int mover = board.turn;
  switch (kind) {
    case BoardKind::kFour:
      play_four(next, move, mover);
      break;
    case BoardKind::kGomoku:
      play_gomoku(next, move, mover);
      break;
    case BoardKind::kDots:
      play_dots(next, move, mover);
      break;
    case BoardKind::kReversi:
      play_reversi(next, move, mover);
      break;
  }
  return next;
}

std::vector<std::int32_t> legal_moves(const CellBoard& board) {
  std::vector<std::int32_t> moves;
  const BoardKind kind = board.kind;
  // A finished game has no legal moves.
  if (board.winner != -1) return moves;
  int limit = 0;
  switch (kind) {
    case BoardKind::kFour:
      limit = 7;
      break;
    case BoardKind::kDots:
      limit = 40;
      break;
    case BoardKind::kGomoku:
      limit = 81;
      break;
    case BoardKind::kReversi:
      limit = 64;
      break;
  }
  // Moves come out ascending, since each candidate index is tested in order.
  for (int move = 0; move < limit; ++move) {
    if (move_is_legal(board, kind, move)) moves.push_back(move);
  }
  return moves;
}

// Returns the sorted cells player would flip at cell, empty for a non-reversi board or a cell with
// no flips; player need not be the side to move.
std::vector<std::int32_t> reversi_flips(const CellBoard& board, std::int32_t cell, std::int32_t player) {
  if (board.kind != BoardKind::kReversi) return {};
  std::array<int, 64> flips{};
  const int count = detail::reversi_flip_cells(board.cells, cell, player, &flips);
  std::vector<std::int32_t> out(flips.begin(), flips.begin() + count);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvane::games
