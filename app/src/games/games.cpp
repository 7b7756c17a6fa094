// Loading and saving the games state: the four game files of the data folder, each read under its
// cap and written whole through the engines' file code.
#include "korvane/app/games/games.hpp"

#include <memory>
#include <utility>

#include "korvane/core/games/game_files.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app {
namespace {

std::optional<std::string> read_game_file(const std::filesystem::path& data_dir, std::string_view name,
                                          std::size_t cap) {
  return games::read_capped_file(data_dir / name, cap);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

bool save_game_file(const std::filesystem::path& data_dir, std::string_view name, std::string_view text) {
  return games::write_game_file(data_dir / name, text);
}

games::SaveFileCallback chess_save_callback(const std::filesystem::path& data_dir) {
  return [data_dir](std::string_view text) { return save_game_file(data_dir, kChessFileName, text); };
}

GamesState load_games_state(const std::filesystem::path& data_dir, const std::string& own_id) {
  GamesState state;
  state.loaded = true;
  state.data_dir = data_dir;

  state.chess.own_id = own_id;
  if (auto text = read_game_file(data_dir, kChessFileName, games::kChessFileCap)) {
    state.chess.games = games::load_chess_games(*text, own_id);
  }

  const auto table_text = read_game_file(data_dir, kTableFileName, games::kGameFileCap);
  state.table = games::load_table_games(own_id, view_of(table_text));
  // What is on disk, so a failed write can go back to it (the loaded records may be fewer).
  state.table_saved_text = state.table.file_text;

  state.imposter.own_id = own_id;
  const auto imposter_text = read_game_file(data_dir, kImposterFileName, games::kGameFileCap);
  state.imposter.games = games::load_imposter_games(own_id, view_of(imposter_text));
  // The path alone: the callback outlives any one step and must not reach the application.
  state.imposter.save_file_callback = [data_dir](std::string_view text) {
    return save_game_file(data_dir, kImposterFileName, text);
  };

  const auto solo_text = read_game_file(data_dir, kSoloFileName, games::kSoloFileCap);
  state.solo = games::load_solo_games(view_of(solo_text));
  // Rewritten only when the list changes, not because the file was formatted differently.
  state.solo_saved_text = games::solo_games_json(state.solo);
  return state;
}

GamesState& loaded_games(AppState& app, const ModuleGuard<GamesState>& guard) {
  std::shared_ptr<GamesState>& value = guard.value();
  if (!value) value = std::make_shared<GamesState>();
  if (!value->loaded) {
    // The Games-screen flag, the card cache and the flush time live outside the loaded games.
    GamesState fresh = load_games_state(app.data_dir, app.own_id_text);
    fresh.screen_open = value->screen_open;
    fresh.card_features = std::move(value->card_features);
    fresh.last_tick_flush = value->last_tick_flush;
    *value = std::move(fresh);
  }
  return *value;
}

bool commit_solo_games(GamesState& state, std::vector<games::SoloMatch> matches) {
  std::string text = games::solo_games_json(matches);
  if (text != state.solo_saved_text && !save_game_file(state.data_dir, kSoloFileName, text)) {
    state.error = std::string(kGameSaveError);
    return false;
  }
  state.solo_saved_text = std::move(text);
  state.error.reset();
  state.solo = std::move(matches);
  return true;
}

bool commit_table_file(GamesState& state) {
  games::TableGames& table = state.table;
  const std::string text = table.file_text;
  if (text == state.table_saved_text) return true;
  if (save_game_file(state.data_dir, kTableFileName, text)) {
    state.table_saved_text = text;
    state.error.reset();
    return true;
  }
  // Every change since the last write is dropped: memory never runs ahead of the file.
  games::TableGames restored = games::load_table_games(table.own_id, state.table_saved_text);
  restored.dice_random = std::move(table.dice_random);
  table = std::move(restored);
  state.error = std::string(kGameSaveError);
  return false;
}

}  // namespace korvane::app
