// The rules of chess for games played between two devices. Pure functions over positions: a game is
// never stored as a position, only as its list of moves in UCI text, and every question about a
// game is answered by replaying that list from the start position. Both devices run the same
// replay, so anything decided here (legality, outcomes, repetition keys) must stay exactly as it is.
//
// Squares are 0..63, square = file + 8 * rank (a1 = 0, e1 = 4, h8 = 63). Pieces are the letters
// "prnbqk" (black) and "PRNBQK" (white); an empty square holds a space.
// UCI text: from file a-h, from rank 1-8, to file, to rank, and for a promotion one of b n q r;
// lowercase only. Castling is written as the king's move (e1g1, e1c1, e8g8, e8c8).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::games {

inline constexpr char kNoPromotion = ' ';
inline constexpr char kEmptySquare = ' ';

inline constexpr std::array<char, 64> kEmptyBoard = [] {
  std::array<char, 64> board{};
  board.fill(kEmptySquare);
  return board;
}();

struct ChessPosition {
  // Rights still held, letters K Q k q in that order; letters are only ever removed; "" for none.
  std::string castling{};
  std::array<char, 64> board = kEmptyBoard;
  std::int32_t en_passant = -1;  // the square a pawn skipped on the last move, -1 when none
  std::int32_t halfmove_clock = 0;
  bool white_to_move = true;

  bool operator==(const ChessPosition&) const = default;
};

struct ChessMove {
  int from = 0;
  int to = 0;
  char promotion = kNoPromotion;  // q r b n (always lowercase), or a space

  bool operator==(const ChessMove&) const = default;
};

// The standard start position: castling "KQkq", no en passant square, clock 0, white to move.
ChessPosition chess_start_position();

// Syntax check only (4 or 5 lowercase characters as above); no promotion gives a space.
std::optional<ChessMove> parse_uci_move(std::string_view text);

// The move as UCI text: from square, to square, and the promotion letter when there is one.
std::string uci_text(const ChessMove& move);

// All legal moves of the side to move, in generation order: squares ascending, and for each piece
// its directions in a fixed order. Peers compare these lists only through the moves they send, but
// the page lists them in this order.
std::vector<ChessMove> chess_legal_moves(const ChessPosition& position);

// Plays `text` only when it is one of `chess_legal_moves` (same from, to and promotion).
std::optional<ChessPosition> chess_play_uci(const ChessPosition& position, std::string_view text);

// Plays a move without checking it. Requires: both squares within 0..63.
ChessPosition chess_make_move(const ChessPosition& position, const ChessMove& move);

// Whether any piece of the given side attacks `square`.
bool square_attacked(const ChessPosition& position, int square, bool by_white);

// Whether the king of the side to move is attacked (false when that side has no king).
bool chess_in_check(const ChessPosition& position);

// The automatic end of a game, given how often the position has occurred: checkmate, stalemate,
// insufficient material, the 75-move rule and fivefold repetition, tested in that order.
std::optional<std::string> chess_outcome(const ChessPosition& position, int repetitions);

// The text under which repetitions are counted: the 64 board characters, "w" or "b", the castling
// text, ":", and the en passant square only when some legal move captures onto it, else -1.
std::string position_key(const ChessPosition& position);

struct CountedPosition {
  ChessPosition position{};
  int repetitions = 1;  // how often `position` occurred in the replay, the start included
};

// Strict replay from the start position; nothing as soon as one text is not a legal move.
std::optional<CountedPosition> chess_replay_counted(std::span<const std::string> moves);

// Lenient replay: stops silently at the first text that is not a legal move.
ChessPosition chess_replay(std::span<const std::string> moves);

// A lenient replay with everything the views need from the same pass.
struct ChessReplay {
  ChessPosition position{};
  int repetitions = 1;     // how often `position` occurred along the played moves
  std::size_t played = 0;  // texts played before the first one that was not legal
  std::string captured{};  // the letter of each captured piece, in the order of the captures
};
ChessReplay chess_replay_traced(std::span<const std::string> moves);

// FEN text with the fixed full-move number 1; the en passant square is printed as stored.
std::string chess_fen(const ChessPosition& position);

}  // namespace korvane::games
