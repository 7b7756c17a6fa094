// Reads FEN text into a position, for tests only: the product never reads FEN. The full-move
// number is checked for form and otherwise ignored, as positions have no full-move counter.
#pragma once

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "korvane/core/games/chess.hpp"

namespace korvane::games::testing_fen {

// Splits the text on whitespace into six fields, and any missing field gives nullopt. Text after
// the sixth field is never read. The board is indexed as file + 8 * rank. Rank 7 comes first
// because FEN lists the eighth rank first. For example, 'K' read at file 4 after seven '/' lands
// on index 4 + 8 * 0 = 4.
inline std::optional<ChessPosition> read_fen(std::string_view fen) {
  std::istringstream in{std::string(fen)};
  std::string placement, side, castling, en_passant, halfmove, fullmove;
  if (!(in >> placement >> side >> castling >> en_passant >> halfmove >> fullmove)) return std::nullopt;
  ChessPosition p{};
  int rank = 7;
  int file = 0;
  for (char c : placement) {
    if (c == '/') {
      if (file != 8) return std::nullopt;
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
    } else if (std::string_view("prnbqkPRNBQK").find(c) != std::string_view::npos) {
      if (file > 7 || rank < 0) return std::nullopt;
      p.board[file + 8 * rank] = c;
      ++file;
    } else {
      return std::nullopt;
    }
    if (file > 8) return std::nullopt;
  }
  // A full placement ends on rank 0 with file 8, so it has exactly eight ranks and each adds up to
  // eight squares.
  if (rank != 0 || file != 8) return std::nullopt;
  if (side != "w" && side != "b") return std::nullopt;
  p.white_to_move = side == "w";
  p.castling = castling == "-" ? "" : castling;
  if (en_passant == "-") {
    p.en_passant = -1;
  } else {
    // Doubling the square, as in "e3e3", lets the move parser read it, and the parsed from index
    // is the square.
    auto square = parse_uci_move(en_passant + en_passant);
    if (!square) return std::nullopt;
    p.en_passant = square->from;
  }
  // from_chars must use the whole field, so "12x" or an empty field is refused.
  auto [end, ec] = std::from_chars(halfmove.data(), halfmove.data() + halfmove.size(), p.halfmove_clock);
  if (ec != std::errc() || end != halfmove.data() + halfmove.size()) return std::nullopt;
  return p;
}

}  // namespace korvane::games::testing_fen
