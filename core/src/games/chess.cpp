/*
 * Applies chess rules to a 64-square char board indexed file + 8 * rank with a1 at 0, uppercase
 * for white and lowercase for black. Moves are generated square by square: pseudo_moves_from
 * yields candidates in a fixed direction order from precomputed king, knight and ray tables, and
 * king_safe_after replays each on a scratch board to drop those that leave the mover's king
 * attacked. chess_make_move applies a move and updates castling rights, en passant and the
 * halfmove clock. The replay functions feed UCI text through is_legal_move and chess_make_move,
 * counting repetitions of the final position since the last pawn move or capture.
 */
#include "korvane/core/games/chess.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace korvane::games {
namespace {

using Board = std::array<char, 64>;

// Example: h1 is 7 and a8 is 56; the file is the low three bits and the rank the rest.
constexpr int file_of(int square) { return square & 7; }
constexpr int rank_of(int square) { return square >> 3; }
constexpr bool on_board(int file, int rank) { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }

constexpr bool is_white_piece(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_black_piece(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_side_piece(char c, bool white) { return white ? is_white_piece(c) : is_black_piece(c); }
// ASCII cases differ by bit 0x20, so setting it maps both colours to one lowercase kind letter.
constexpr char kind_of(char c) { return static_cast<char>(c | 0x20); }  // piece letters only
// Clearing bit 0x20 uppercases the letter for white; kind must be lowercase.
constexpr char side_piece(char kind, bool white) { return white ? static_cast<char>(kind & ~0x20) : kind; }

struct Step {
  int file = 0;
  int rank = 0;
};

// Direction orders are part of the generation order the page shows; never reorder them.
constexpr Step kKingSteps[8] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
constexpr Step kKnightJumps[8] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
// Queen directions: the bishop's four, then the rook's four, each in its generation order.
constexpr Step kQueenDirections[8] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
// add_pawn emits promotions in this order: queen, rook, bishop, knight.
constexpr char kPromotions[4] = {'q', 'r', 'b', 'n'};

// Squares reached by a set of single steps from each square, in step order.
struct Targets {
  // Up to eight targets per square; only the first count[square] entries are valid.
  std::array<std::array<std::int8_t, 8>, 64> squares{};
  std::array<std::int8_t, 64> count{};
};

// Built at compile time; steps that leave the board are skipped, so edge squares get fewer
// targets. Example: the king on a1 (0) keeps 8, 1 and 9, in that order.
constexpr Targets make_targets(const Step (&steps)[8]) {
  Targets t{};
  for (int square = 0; square < 64; ++square) {
    for (const Step& s : steps) {
      const int f = file_of(square) + s.file;
      const int r = rank_of(square) + s.rank;
      if (on_board(f, r)) t.squares[square][t.count[square]++] = static_cast<std::int8_t>(f + 8 * r);
    }
  }
  return t;
}

constexpr Targets kKingTargets = make_targets(kKingSteps);
constexpr Targets kKnightTargets = make_targets(kKnightJumps);

// For each square and each queen direction, the squares walked to the edge of the board.
struct Rays {
  // Seven squares is the longest ray on an 8x8 board; length records how many are filled.
  std::array<std::array<std::array<std::int8_t, 7>, 8>, 64> squares{};
  std::array<std::array<std::int8_t, 8>, 64> length{};
};

// Rays start next to the square and run outward, so callers can stop at the first occupied square.
constexpr Rays make_rays() {
  Rays rays{};
  for (int square = 0; square < 64; ++square) {
    for (int d = 0; d < 8; ++d) {
      int f = file_of(square) + kQueenDirections[d].file;
      int r = rank_of(square) + kQueenDirections[d].rank;
      while (on_board(f, r)) {
        rays.squares[square][d][rays.length[square][d]++] = static_cast<std::int8_t>(f + 8 * r);
        f += kQueenDirections[d].file;
        r += kQueenDirections[d].rank;
      }
    }
  }
  return rays;
}

constexpr Rays kRays = make_rays();

// Looks outward from the square: pawns on the two squares a pawn could strike from, knights and
// kings through the step tables, and sliders along each ray. by_white picks the attacking colour,
// whatever side is to move.
bool attacked_on(const Board& board, int square, bool by_white) {
  const int file = file_of(square);
  const int rank = rank_of(square);
  // A white pawn attacks one rank up, so it stands one rank below the square.
  const int pawn_rank = by_white ? rank - 1 : rank + 1;
  if (pawn_rank >= 0 && pawn_rank < 8) {
    const char pawn = side_piece('p', by_white);
    if (file > 0 && board[pawn_rank * 8 + file - 1] == pawn) return true;
    if (file < 7 && board[pawn_rank * 8 + file + 1] == pawn) return true;
  }
  const char knight = side_piece('n', by_white);
  for (int i = 0; i < kKnightTargets.count[square]; ++i) {
    if (board[kKnightTargets.squares[square][i]] == knight) return true;
  }
  const char king = side_piece('k', by_white);
  for (int i = 0; i < kKingTargets.count[square]; ++i) {
    if (board[kKingTargets.squares[square][i]] == king) return true;
  }
  const char queen = side_piece('q', by_white);
  for (int d = 0; d < 8; ++d) {
    // The first four queen directions are the diagonals.
    const char slider = side_piece(d < 4 ? 'b' : 'r', by_white);
    const auto& ray = kRays.squares[square][d];
    for (int i = 0; i < kRays.length[square][d]; ++i) {
      const char c = board[ray[i]];
      if (c == kEmptySquare) continue;
      // The first occupied square ends the ray, whether or not that piece attacks.
      if (c == queen || c == slider) return true;
      break;
    }
  }
  return false;
}

int find_king(const Board& board, bool white) {
  // Returns the first matching king, or -1 when that side has none; later checks treat a missing
  // king as never attacked.
  const void* at = std::memchr(board.data(), side_piece('k', white), board.size());
  return at == nullptr ? -1 : static_cast<int>(static_cast<const char*>(at) - board.data());
}

bool has_right(const std::string& castling, char letter) { return castling.find(letter) != std::string::npos; }

// Calls `add(move)` for every pseudo-legal move of the piece on `from`, which belongs to the side
// to move. A target is usable when it is empty or holds an opposing piece that is not a king.
template <class Add>
void pseudo_moves_from(const ChessPosition& p, int from, Add&& add) {
  const Board& board = p.board;
  const bool white = p.white_to_move;
  const char piece = board[from];
  // Kings are never targets, so no generated move captures one.
  const auto usable = [&](int to) {
    const char c = board[to];
    return c == kEmptySquare || (is_side_piece(c, !white) && kind_of(c) != 'k');
  };
  // Directions `first` to `first + count - 1` of the queen's: bishops take 0-3, rooks 4-7.
  const auto slide = [&](int first, int count) {
    for (int d = first; d < first + count; ++d) {
      const auto& ray = kRays.squares[from][d];
      for (int i = 0; i < kRays.length[from][d]; ++i) {
        const int to = ray[i];
        // A sliding piece stops at the first piece and adds it only when it can be captured.
        if (board[to] != kEmptySquare) {
          if (usable(to)) add(ChessMove{.from = from, .to = to, .promotion = kNoPromotion});
          break;
        }
        add(ChessMove{.from = from, .to = to, .promotion = kNoPromotion});
      }
    }
  };
  switch (kind_of(piece)) {
    case 'k': {
      for (int i = 0; i < kKingTargets.count[from]; ++i) {
        const int to = kKingTargets.squares[from][i];
        if (usable(to)) add(ChessMove{.from = from, .to = to, .promotion = kNoPromotion});
      }
      const int home = white ? 4 : 60;
      const bool king_side = has_right(p.castling, white ? 'K' : 'k');
      const bool queen_side = has_right(p.castling, white ? 'Q' : 'q');
      // Castling needs the king on its home square, a remaining right, and the king not in check
      // now; the normal king steps have already been added before this return.
      if (from != home || (!king_side && !queen_side) || attacked_on(board, home, !white)) return;
      const char rook = side_piece('r', white);
      // King side: rook on its corner, the two squares between empty, and neither square the king
      // passes or lands on attacked.
      if (king_side && board[home + 3] == rook && board[home + 1] == kEmptySquare && board[home + 2] == kEmptySquare &&
          !attacked_on(board, home + 1, !white) && !attacked_on(board, home + 2, !white)) {
        add(ChessMove{.from = from, .to = home + 2, .promotion = kNoPromotion});
      }
      // The b square may be attacked: the king never crosses it.
      if (queen_side && board[home - 4] == rook && board[home - 1] == kEmptySquare && board[home - 2] == kEmptySquare &&
          board[home - 3] == kEmptySquare && !attacked_on(board, home - 1, !white) &&
          !attacked_on(board, home - 2, !white)) {
        add(ChessMove{.from = from, .to = home - 2, .promotion = kNoPromotion});
      }
      return;
    }
    case 'n':
      for (int i = 0; i < kKnightTargets.count[from]; ++i) {
        const int to = kKnightTargets.squares[from][i];
        if (usable(to)) add(ChessMove{.from = from, .to = to, .promotion = kNoPromotion});
      }
      return;
    case 'b':
      slide(0, 4);
      return;
    case 'r':
      slide(4, 4);
      return;
    case 'q':
      slide(0, 8);
      return;
    case 'p': {
      const int forward = white ? 1 : -1;
      const int last_rank = white ? 7 : 0;
      const int file = file_of(from);
      const int rank = rank_of(from);
      const auto add_pawn = [&](int to) {
        if (rank_of(to) == last_rank) {
          for (char promotion : kPromotions) add(ChessMove{.from = from, .to = to, .promotion = promotion});
        } else {
          add(ChessMove{.from = from, .to = to, .promotion = kNoPromotion});
        }
      };
      const int one_rank = rank + forward;
      // No forward square exists beyond the last rank.
      if (one_rank < 0 || one_rank > 7) return;
      const int one = file + 8 * one_rank;
      if (board[one] == kEmptySquare) {
        add_pawn(one);
        const int two_rank = one_rank + forward;
        // The double step is allowed only from the starting rank and only when the single-step
        // square was also empty.
        if (rank == (white ? 1 : 6) && board[file + 8 * two_rank] == kEmptySquare) add_pawn(file + 8 * two_rank);
      }
      const char enemy_pawn = side_piece('p', !white);
      for (int df : {-1, 1}) {
        const int f = file + df;
        if (f < 0 || f > 7) continue;
        const int to = f + 8 * one_rank;
        const char c = board[to];
        const bool onto_piece = is_side_piece(c, !white) && kind_of(c) != 'k';
        // En passant also needs an enemy pawn beside the mover on its own rank, which is the pawn
        // captured.
        const bool en_passant = to == p.en_passant && board[f + 8 * rank] == enemy_pawn;
        if (onto_piece || en_passant) add_pawn(to);
      }
      return;
    }
    default:
      return;
  }
}

// The board after `move`, as far as the mover's king safety can tell: every square that changes
// occupancy is changed exactly as `chess_make_move` changes it.
bool king_safe_after(const ChessPosition& p, const ChessMove& move, int king_square) {
  // Works on a copy and ignores promotion, since the promoted piece fills the same square and so
  // cannot change whether the mover's king is attacked.
  Board board = p.board;
  const char piece = board[move.from];
  const bool white = p.white_to_move;
  // An en passant capture empties the square behind the target, which can open a rank onto the
  // king.
  if (kind_of(piece) == 'p' && move.to == p.en_passant && board[move.to] == kEmptySquare) {
    const int behind = white ? move.to - 8 : move.to + 8;
    if (behind >= 0 && behind < 64) board[behind] = kEmptySquare;
  }
  board[move.from] = kEmptySquare;
  board[move.to] = piece;
  if (kind_of(piece) == 'k') {
    const int distance = move.to - move.from;
    if (distance == 2 || distance == -2) {
      const int rook_from = distance > 0 ? move.from + 3 : move.from - 4;
      const int rook_to = distance > 0 ? move.from + 1 : move.from - 1;
      if (rook_from >= 0 && rook_from < 64 && rook_to >= 0 && rook_to < 64) {
        board[rook_to] = board[rook_from];
        board[rook_from] = kEmptySquare;
      }
    }
    // When the king itself moves, the square to test is its destination.
    king_square = move.to;
  }
  // With no king on the board every move counts as safe.
  if (king_square < 0) return true;
  return !attacked_on(board, king_square, !white);
}

template <class Visit>
void legal_moves_from(const ChessPosition& p, int from, int king_square, Visit&& visit) {
  pseudo_moves_from(p, from, [&](const ChessMove& move) {
    if (king_safe_after(p, move, king_square)) visit(move);
  });
}

// Stops at the first legal move found; chess_outcome uses it to detect mate and stalemate.
bool has_legal_move(const ChessPosition& p) {
  const int king = find_king(p.board, p.white_to_move);
  for (int square = 0; square < 64; ++square) {
    if (!is_side_piece(p.board[square], p.white_to_move)) continue;
    bool found = false;
    legal_moves_from(p, square, king, [&](const ChessMove&) { found = true; });
    if (found) return true;
  }
  return false;
}

// Draws on kings alone, a single extra bishop or knight, or any number of bishops from either side
// all on one square colour.
bool insufficient_material(const Board& board) {
  int others = 0;
  char single = kEmptySquare;
  bool only_bishops = true;
  int bishop_colour = -1;
  bool mixed_colours = false;
  for (int square = 0; square < 64; ++square) {
    const char c = board[square];
    if (c == kEmptySquare || kind_of(c) == 'k') continue;
    ++others;
    single = c;
    if (kind_of(c) == 'b') {
      // Square colour is the parity of file + rank.
      const int colour = (file_of(square) + rank_of(square)) & 1;
      if (bishop_colour < 0) bishop_colour = colour;
      if (colour != bishop_colour) mixed_colours = true;
    } else {
      only_bishops = false;
    }
  }
  if (others == 0) return true;
  if (others == 1 && (kind_of(single) == 'b' || kind_of(single) == 'n')) return true;
  return only_bishops && !mixed_colours;
}

// The en passant square as the repetition key sees it: only when a legal pawn capture lands there.
int en_passant_key(const ChessPosition& p) {
  const int target = p.en_passant;
  if (target < 0 || target > 63) return -1;
  const bool white = p.white_to_move;
  // Pawn captures go one rank forward and one file aside, so only two squares can capture here.
  const int from_rank = rank_of(target) - (white ? 1 : -1);
  if (from_rank < 0 || from_rank > 7) return -1;
  const char pawn = side_piece('p', white);
  const int king = find_king(p.board, white);
  for (int df : {-1, 1}) {
    const int f = file_of(target) + df;
    if (f < 0 || f > 7) continue;
    const int from = f + 8 * from_rank;
    if (p.board[from] != pawn) continue;
    bool found = false;
    // Only a diagonal pawn move onto the target counts, and legal_moves_from has already dropped
    // captures that would expose the king.
    legal_moves_from(p, from, king, [&](const ChessMove& move) {
      if (move.to == target && file_of(move.from) != file_of(move.to)) found = true;
    });
    if (found) return target;
  }
  return -1;
}

std::string square_name(int square) {
  // Example: square 12 gives "e2".
  return fmt::format("{}{}", static_cast<char>('a' + file_of(square)), static_cast<char>('1' + rank_of(square)));
}

// Whether `wanted` is among `chess_legal_moves`. Moves are generated square by square, so the
// moves from one square are exactly the entries of the whole list that start there.
bool is_legal_move(const ChessPosition& p, const ChessMove& wanted) {
  if (wanted.from < 0 || wanted.from > 63 || !is_side_piece(p.board[wanted.from], p.white_to_move)) return false;
  bool found = false;
  // Only the moves from wanted.from are generated, and the king-safety check runs once, for the
  // matched move.
  pseudo_moves_from(p, wanted.from, [&](const ChessMove& move) { found = found || move == wanted; });
  return found && king_safe_after(p, wanted, find_king(p.board, p.white_to_move));
}

// Two positions share a repetition key; the board is compared first because it almost always differs.
bool same_key(const ChessPosition& a, int a_en_passant_key, const ChessPosition& b) {
  // a's en passant key is passed in so it is computed once per replay rather than once per window
  // entry.
  return a.board == b.board && a.white_to_move == b.white_to_move && a.castling == b.castling &&
         a_en_passant_key == en_passant_key(b);
}

}  // namespace

ChessPosition chess_start_position() {
  // Both sides start with all four castling rights and no en passant square.
  ChessPosition p{
      .castling = "KQkq", .board = kEmptyBoard, .en_passant = -1, .halfmove_clock = 0, .white_to_move = true};
  constexpr std::string_view kBackRank = "rnbqkbnr";
  for (int file = 0; file < 8; ++file) {
    p.board[file] = side_piece(kBackRank[file], true);
    p.board[8 + file] = 'P';
    p.board[48 + file] = 'p';
    // Black's back rank uses the letters as written; white's are uppercased by side_piece.
    p.board[56 + file] = kBackRank[file];
  }
  return p;
}

std::optional<ChessMove> parse_uci_move(std::string_view text) {
  // Checks shape only, not legality: two squares and an optional lowercase promotion letter.
  // Example: "e7e8q" gives from 52, to 60 and promotion 'q'.
  if (text.size() != 4 && text.size() != 5) return std::nullopt;
  const auto file_ok = [](char c) { return c >= 'a' && c <= 'h'; };
  const auto rank_ok = [](char c) { return c >= '1' && c <= '8'; };
  if (!file_ok(text[0]) || !rank_ok(text[1]) || !file_ok(text[2]) || !rank_ok(text[3])) return std::nullopt;
  char promotion = kNoPromotion;
  if (text.size() == 5) {
    promotion = text[4];
    if (promotion != 'b' && promotion != 'n' && promotion != 'q' && promotion != 'r') return std::nullopt;
  }
  return ChessMove{.from = (text[0] - 'a') + 8 * (text[1] - '1'),
                   .to = (text[2] - 'a') + 8 * (text[3] - '1'),
                   .promotion = promotion};
}

std::string uci_text(const ChessMove& move) {
  std::string text = square_name(move.from) + square_name(move.to);
  if (move.promotion != kNoPromotion) text.push_back(move.promotion);
  return text;
}

std::vector<ChessMove> chess_legal_moves(const ChessPosition& position) {
  std::vector<ChessMove> moves;
  moves.reserve(64);
  // The king is found once and passed through; king moves test their own destination instead.
  const int king = find_king(position.board, position.white_to_move);
  for (int square = 0; square < 64; ++square) {
    if (!is_side_piece(position.board[square], position.white_to_move)) continue;
    legal_moves_from(position, square, king, [&](const ChessMove& move) { moves.push_back(move); });
  }
  return moves;
}

std::optional<ChessPosition> chess_play_uci(const ChessPosition& position, std::string_view text) {
  const auto wanted = parse_uci_move(text);
  // Parse and legality failures both give nullopt; chess_make_move itself does not check legality.
  if (!wanted || !is_legal_move(position, *wanted)) return std::nullopt;
  return chess_make_move(position, *wanted);
}

ChessPosition chess_make_move(const ChessPosition& position, const ChessMove& move) {
  // Expects a legal move; only the square bounds are asserted.
  assert(move.from >= 0 && move.from < 64 && move.to >= 0 && move.to < 64);
  ChessPosition next = position;
  Board& board = next.board;
  const bool white = position.white_to_move;
  const char piece = position.board[move.from];
  const char target = position.board[move.to];
  board[move.from] = kEmptySquare;
  // An en passant capture lands on an empty square and removes the pawn behind it.
  if (kind_of(piece) == 'p' && move.to == position.en_passant && target == kEmptySquare) {
    const int behind = white ? move.to - 8 : move.to + 8;
    if (behind >= 0 && behind < 64) board[behind] = kEmptySquare;
  }
  // A promotion letter is lowercase, so side_piece gives it the mover's case.
  board[move.to] = move.promotion != kNoPromotion ? side_piece(move.promotion, white) : piece;
  const int distance = move.to - move.from;
  if (kind_of(piece) == 'k' && (distance == 2 || distance == -2)) {
    const int rook_from = distance > 0 ? move.from + 3 : move.from - 4;
    const int rook_to = distance > 0 ? move.from + 1 : move.from - 1;
    if (rook_from >= 0 && rook_from < 64 && rook_to >= 0 && rook_to < 64) {
      board[rook_to] = board[rook_from];
      board[rook_from] = kEmptySquare;
    }
  }
  if (!next.castling.empty()) {
    const auto drop = [&](char letter) { std::erase(next.castling, letter); };
    // Any king move, castling included, drops both of that side's rights.
    if (piece == 'K') {
      drop('K');
      drop('Q');
    }
    if (piece == 'k') {
      drop('k');
      drop('q');
    }
    // A rook that leaves its corner, or is captured there, takes its right with it.
    for (int square : {move.from, move.to}) {
      if (square == 0) drop('Q');
      if (square == 7) drop('K');
      if (square == 56) drop('q');
      if (square == 63) drop('k');
    }
  }
  const bool pawn = kind_of(piece) == 'p';
  // After a double pawn step the skipped square is the midpoint. Example: e2e4 from 12 to 28 sets
  // en passant to 20, e3.
  next.en_passant = pawn && (distance == 16 || distance == -16) ? (move.from + move.to) / 2 : -1;
  // Counts half-moves since the last pawn move or capture; an en passant capture is a pawn move,
  // so it resets the clock too.
  next.halfmove_clock = pawn || target != kEmptySquare ? 0 : position.halfmove_clock + 1;
  next.white_to_move = !white;
  return next;
}

bool square_attacked(const ChessPosition& position, int square, bool by_white) {
  // Squares off the board are never attacked.
  if (square < 0 || square > 63) return false;
  return attacked_on(position.board, square, by_white);
}

bool chess_in_check(const ChessPosition& position) {
  const int king = find_king(position.board, position.white_to_move);
  return king >= 0 && attacked_on(position.board, king, !position.white_to_move);
}

std::optional<std::string> chess_outcome(const ChessPosition& position, int repetitions) {
  // Mate and stalemate are decided before any draw rule; 150 half-moves is 75 moves by each side,
  // and repetitions comes from the caller, such as the count from chess_replay_traced.
  if (!has_legal_move(position)) {
    if (!chess_in_check(position)) return "Draw · stalemate";
    return position.white_to_move ? "Black wins by checkmate" : "White wins by checkmate";
  }
  if (insufficient_material(position.board)) return "Draw · insufficient material";
  if (position.halfmove_clock >= 150) return "Draw · 75-move rule";
  if (repetitions >= 5) return "Draw · fivefold repetition";
  return std::nullopt;
}

std::string position_key(const ChessPosition& position) {
  // The key is the 64 board bytes, the side letter, the castling rights, a colon and the en
  // passant key, which is -1 unless a legal en passant capture exists.
  std::string key(position.board.begin(), position.board.end());
  key.push_back(position.white_to_move ? 'w' : 'b');
  key += position.castling;
  key.push_back(':');
  key += std::to_string(en_passant_key(position));
  return key;
}

ChessReplay chess_replay_traced(std::span<const std::string> moves) {
  ChessReplay replay{.position = {}, .repetitions = 1, .played = 0, .captured = {}};
  // Positions since the last pawn move or capture, the current one last. Neither can be undone
  // (pawns never move back and pieces never return), so no earlier position can share a key with
  // a later one.
  std::vector<ChessPosition> window;
  window.reserve(64);
  window.push_back(chess_start_position());
  for (const std::string& text : moves) {
    const ChessPosition& before = window.back();
    const auto move = parse_uci_move(text);
    // Replay stops at the first unparseable or illegal move; played records how far it got.
    if (!move || !is_legal_move(before, *move)) break;
    const char target = before.board[move->to];
    if (target != kEmptySquare) {
      replay.captured.push_back(target);
    } else if (kind_of(before.board[move->from]) == 'p' && move->to == before.en_passant &&
               file_of(move->from) != file_of(move->to)) {
      // An en passant capture takes the pawn behind the target square, since the target itself is
      // empty.
      replay.captured.push_back(before.board[before.white_to_move ? move->to - 8 : move->to + 8]);
    }
    ChessPosition next = chess_make_move(before, *move);
    // A reset clock means a pawn move or capture, after which no earlier position can repeat, so
    // the window restarts.
    if (next.halfmove_clock == 0) window.clear();
    window.push_back(std::move(next));
    ++replay.played;
  }
  replay.position = window.back();
  const int final_key = en_passant_key(replay.position);
  // Counts every window entry that shares the final key, the final position included, so a
  // position seen once yields 1.
  replay.repetitions = static_cast<int>(std::count_if(
      window.begin(), window.end(), [&](const ChessPosition& p) { return same_key(replay.position, final_key, p); }));
  return replay;
}

std::optional<CountedPosition> chess_replay_counted(std::span<const std::string> moves) {
  ChessReplay replay = chess_replay_traced(moves);
  // A replay that stopped early returns nullopt instead of a partial position.
  if (replay.played != moves.size()) return std::nullopt;
  return CountedPosition{.position = std::move(replay.position), .repetitions = replay.repetitions};
}

// Returns the position reached before the first bad move, if any.
ChessPosition chess_replay(std::span<const std::string> moves) { return chess_replay_traced(moves).position; }

std::string chess_fen(const ChessPosition& position) {
  std::string fen;
  for (int rank = 7; rank >= 0; --rank) {
    int empty = 0;
    for (int file = 0; file < 8; ++file) {
      const char c = position.board[file + 8 * rank];
      if (c == kEmptySquare) {
        ++empty;
        continue;
      }
      // Each run of empty squares becomes one digit from 1 to 8.
      if (empty > 0) fen.push_back(static_cast<char>('0' + empty));
      empty = 0;
      fen.push_back(c);
    }
    if (empty > 0) fen.push_back(static_cast<char>('0' + empty));
    if (rank > 0) fen.push_back('/');
  }
  fen += position.white_to_move ? " w " : " b ";
  fen += position.castling.empty() ? "-" : position.castling;
  fen.push_back(' ');
  // FEN shows the raw en passant square here, not the filtered key that position_key uses.
  const bool has_square = position.en_passant >= 0 && position.en_passant < 64;
  fen += has_square ? square_name(position.en_passant) : "-";
  // The fullmove number is always written as 1.
  fen += fmt::format(" {} 1", position.halfmove_clock);
  return fen;
}

}  // namespace korvane::games
