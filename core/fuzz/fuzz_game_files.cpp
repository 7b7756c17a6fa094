// The four game files as the games state loads them at start-up: the first byte picks the file
// (games.json, table-games.json, imposter.json, solo-games.json), the rest is its text. A text over
// the file's cap or not UTF-8 is never handed to its reader, as the capped read refuses it. Every
// reader keeps within its caps, and what loads must write back and load equal, the written text
// a fixed point.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/games/cell_board.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/game_files.hpp"
#include "korvane/core/games/imposter.hpp"
#include "korvane/core/games/solo.hpp"
#include "korvane/core/games/table.hpp"
#include "korvane/core/utf8.hpp"

namespace {

using namespace korvane;
using namespace korvane::games;

const std::string kOwn = "a1a1a1a1a1a1a1a1";
const std::string kChessOwn = "00000000000000a1";

// What the capped read hands on: the text, or nothing.
std::optional<std::string_view> capped(std::string_view text, std::size_t cap) {
  if (text.size() > cap || !core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

template <class Game>
void check_active_caps(const std::vector<Game>& games, std::size_t active_cap, std::size_t archived_cap) {
  std::size_t active = 0;
  for (const Game& game : games) active += game.archived ? 0 : 1;
  if (active > active_cap || games.size() - active > archived_cap) __builtin_trap();
}

void chess_file(std::string_view text) {
  const auto read = capped(text, kChessFileCap);
  if (!read) return;
  const std::vector<ChessGame> games = load_chess_games(*read, kChessOwn);
  if (games.size() > kChessFileEntriesRead) __builtin_trap();
  const std::string written = chess_games_json(games);
  const std::vector<ChessGame> again = load_chess_games(written, kChessOwn);
  if (again != games || chess_games_json(again) != written) __builtin_trap();
}

void table_file(std::string_view text) {
  const TableGames state = load_table_games(kOwn, capped(text, kTableFileCap));
  check_active_caps(state.records, kTableMaxActive, kTableMaxArchived);
  if (state.file_text != table_games_json(state.records)) __builtin_trap();
  const TableGames again = load_table_games(kOwn, state.file_text);
  if (again.records != state.records || again.file_text != state.file_text) __builtin_trap();
}

void imposter_file(std::string_view text) {
  const std::vector<ImposterGame> games = load_imposter_games(kOwn, capped(text, kImposterFileCap));
  check_active_caps(games, kImposterMaxActive, kImposterMaxArchived);
  const std::string written = imposter_games_json(games);
  const std::vector<ImposterGame> again = load_imposter_games(kOwn, written);
  if (again.size() != games.size()) __builtin_trap();
  for (std::size_t i = 0; i < games.size(); ++i) {
    if (!imposter_games_equal(again[i], games[i])) __builtin_trap();
  }
  if (imposter_games_json(again) != written) __builtin_trap();
}

void solo_file(std::string_view text) {
  const std::vector<SoloMatch> matches = load_solo_games(capped(text, kSoloFileCap));
  if (matches.size() > kMaxSoloMatches) __builtin_trap();
  for (const SoloMatch& match : matches) {
    // The games view replays every stored match and stops the program when one does not.
    if (!board_from_moves(match.kind, match.moves)) __builtin_trap();
  }
  const std::string written = solo_games_json(matches);
  const std::vector<SoloMatch> again = load_solo_games(written);
  if (solo_games_json(again) != written || again.size() != matches.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      chess_file(text);
      break;
    case 1:
      table_file(text);
      break;
    case 2:
      imposter_file(text);
      break;
    default:
      solo_file(text);
      break;
  }
  return 0;
}
