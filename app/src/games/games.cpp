// Loading and saving the games state: the four game files of the data folder, each read under its
// cap and written whole through the engines' file code.
#include "korvane/app/games/games.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/store/store.hpp"
#include "korvane/core/games/game_files.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/state_file.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {
namespace {

// Game files that could not be read (a failure other than their absence), by path: nothing is
// written over one of them until a read of it succeeds. Apart from the games state because the
// engines' save callbacks know only the path; changed and read under the games lock, and its own
// lock for the callbacks' sake.
class UnreadGameFiles {
 public:
  static UnreadGameFiles& shared() {
    static UnreadGameFiles* const files = new UnreadGameFiles();  // never destroyed: saves may come at exit
    return *files;
  }
  void note(const std::filesystem::path& path, bool unread) {
    std::lock_guard lock(mutex_);
    if (unread) {
      paths_.insert(path.string());
    } else {
      paths_.erase(path.string());
    }
  }
  bool contains(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    return paths_.contains(path.string());
  }

 private:
  std::mutex mutex_{};
  std::set<std::string> paths_{};
};

// The text of a game file: nothing when it is not there or its content is refused (too long, not
// UTF-8), which reads as an empty list; noted in `unread` when it could not be read at all.
std::optional<std::string> read_game_file(const std::filesystem::path& data_dir, std::string_view name, std::size_t cap,
                                          std::set<std::string>& unread) {
  const std::filesystem::path path = data_dir / name;
  core::StateFileRead read = core::read_state_file(path, cap);
  const bool failed = read.failed();
  UnreadGameFiles::shared().note(path, failed);
  if (failed) {
    if (!unread.contains(std::string(name))) {
      logger_for(kGamesLogTarget)->warn("could not read {}: {}", path.string(), read.error.message());
    }
    unread.emplace(name);
    return std::nullopt;
  }
  unread.erase(std::string(name));
  if (read.outcome != core::StateFileRead::Outcome::kRead || !core::is_valid_utf8(read.text)) return std::nullopt;
  return std::move(read.text);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The stored times must only be as exact as the day they measure.
constexpr std::int64_t kHeardStoreStepMs = 60'000;

// The "gamesHeard" preference: a JSON object of game id -> ms. Anything else reads as nothing.
std::map<std::string, std::int64_t> read_heard(const std::optional<std::string>& text) {
  std::map<std::string, std::int64_t> heard;
  if (!text) return heard;
  const auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return heard;
  for (const auto& [id, at] : parsed->items()) {
    if (games::is_game_id(id) && at.is_number_integer()) heard[id] = at.get<std::int64_t>();
  }
  return heard;
}

bool is_member(const std::vector<std::string>& members, std::string_view id) {
  return std::find(members.begin(), members.end(), id) != members.end();
}

// For a group game: its host speaks to every member, and every member to the host alone.
template <class Game>
bool other_side_of(const Game& game, std::string_view own, std::string_view sender) {
  if (game.archived || sender == own) return false;
  return game.host == own ? is_member(game.members, sender) : game.host == sender;
}

}  // namespace

bool save_game_file(const std::filesystem::path& data_dir, std::string_view name, std::string_view text) {
  const std::filesystem::path path = data_dir / name;
  if (UnreadGameFiles::shared().contains(path)) {
    logger_for(kGamesLogTarget)->warn("not saved over {}: it could not be read", path.string());
    return false;
  }
  return games::write_game_file(path, text);
}

games::SaveFileCallback chess_save_callback(const std::filesystem::path& data_dir) {
  return [data_dir](std::string_view text) { return save_game_file(data_dir, kChessFileName, text); };
}

namespace {

// Reads each game file named in `names` into its part of `state` (own id and data folder set).
void read_game_files(GamesState& state, const std::set<std::string>& names) {
  const std::filesystem::path& data_dir = state.data_dir;
  const std::string& own_id = state.chess.own_id;
  auto wanted = [&](std::string_view name) { return names.contains(std::string(name)); };
  if (wanted(kChessFileName)) {
    state.chess.games.clear();
    if (auto text = read_game_file(data_dir, kChessFileName, games::kChessFileCap, state.unread)) {
      state.chess.games = games::load_chess_games(*text, own_id);
    }
  }
  if (wanted(kTableFileName)) {
    const auto table_text = read_game_file(data_dir, kTableFileName, games::kGameFileCap, state.unread);
    games::TableGames table = games::load_table_games(own_id, view_of(table_text));
    table.dice_random = std::move(state.table.dice_random);
    state.table = std::move(table);
    // What is on disk, so a failed write can go back to it (the loaded records may be fewer).
    state.table_saved_text = state.table.file_text;
  }
  if (wanted(kImposterFileName)) {
    const auto imposter_text = read_game_file(data_dir, kImposterFileName, games::kGameFileCap, state.unread);
    state.imposter.games = games::load_imposter_games(own_id, view_of(imposter_text));
  }
  if (wanted(kSoloFileName)) {
    const auto solo_text = read_game_file(data_dir, kSoloFileName, games::kSoloFileCap, state.unread);
    state.solo = games::load_solo_games(view_of(solo_text));
    // Rewritten only when the list changes, not because the file was formatted differently.
    state.solo_saved_text = games::solo_games_json(state.solo);
  }
}

const std::set<std::string>& all_game_files() {
  static const std::set<std::string> names = {std::string(kChessFileName), std::string(kTableFileName),
                                              std::string(kImposterFileName), std::string(kSoloFileName)};
  return names;
}

}  // namespace

GamesState load_games_state(const std::filesystem::path& data_dir, const std::string& own_id) {
  GamesState state;
  state.loaded = true;
  state.data_dir = data_dir;
  state.chess.own_id = own_id;
  state.imposter.own_id = own_id;
  // The path alone: the callback outlives any one step and must not reach the application.
  state.imposter.save_file_callback = [data_dir](std::string_view text) {
    return save_game_file(data_dir, kImposterFileName, text);
  };
  state.table = games::load_table_games(own_id, std::nullopt);
  read_game_files(state, all_game_files());
  if (!state.unread.empty()) state.error = std::string(kGamesUnreadError);
  return state;
}

bool read_unread_game_files(GamesState& state) {
  if (state.unread.empty()) return false;
  // Every save to an unread file was refused, so its part still holds what the failed read left:
  // what the file holds replaces it.
  const std::set<std::string> names = state.unread;
  read_game_files(state, names);
  if (!state.unread.empty() || state.error != kGamesUnreadError) return true;
  state.error.reset();
  return true;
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
    {
      auto db = lock_db(app);
      fresh.heard = read_heard(get_pref(db.db(), kGamesHeardPref));
    }
    fresh.heard_stored = fresh.heard;
    track_heard_games(fresh, now_ms(app));
    *value = std::move(fresh);
    store_heard_games(app, *value);
  } else if (read_unread_game_files(*value)) {
    track_heard_games(*value, now_ms(app));
    store_heard_games(app, *value);
  }
  return *value;
}

void note_game_heard(GamesState& state, std::string_view kind, std::string_view id, std::string_view sender,
                     std::int64_t now) {
  bool spoke = false;
  if (kind == "chess") {
    for (const games::ChessGame& game : state.chess.games) {
      if (game.id == id && game.phase != games::ChessPhase::kArchived) {
        spoke = games::chess_opponent(game, state.chess.own_id) == sender;
      }
    }
  } else if (kind == "table") {
    for (const games::TableGame& game : state.table.records) {
      if (game.id == id) spoke = other_side_of(game, state.table.own_id, sender);
    }
  } else if (kind == "imposter") {
    for (const games::ImposterGame& game : state.imposter.games) {
      if (game.id == id) spoke = other_side_of(game, state.imposter.own_id, sender);
    }
  }
  if (spoke) state.heard[std::string(id)] = now;
}

void track_heard_games(GamesState& state, std::int64_t now) {
  std::set<std::string> listed;
  for (const games::ChessGame& game : state.chess.games) {
    if (game.phase != games::ChessPhase::kArchived) listed.insert(game.id);
  }
  for (const games::TableGame& game : state.table.records) {
    if (!game.archived) listed.insert(game.id);
  }
  for (const games::ImposterGame& game : state.imposter.games) {
    if (!game.archived) listed.insert(game.id);
  }
  // A game file not read yet lists none of its games: their times stay.
  if (state.unread.empty()) {
    std::erase_if(state.heard, [&](const auto& entry) { return listed.count(entry.first) == 0; });
  }
  for (const std::string& id : listed) state.heard.try_emplace(id, now);
}

bool game_silent(const GamesState& state, std::string_view id, std::int64_t now) {
  const auto found = state.heard.find(std::string(id));
  return found != state.heard.end() && now - found->second >= kSilentGameMs;
}

void store_heard_games(AppState& app, GamesState& state) {
  bool moved = state.heard.size() != state.heard_stored.size();
  for (auto it = state.heard.begin(), stored = state.heard_stored.begin(); !moved && it != state.heard.end();
       ++it, ++stored) {
    moved = it->first != stored->first || std::abs(it->second - stored->second) >= kHeardStoreStepMs;
  }
  if (!moved) return;
  Json text = Json::object();
  for (const auto& [id, at] : state.heard) text[id] = at;
  {
    auto db = lock_db(app);
    if (auto stored = put_pref(db.db(), kGamesHeardPref, write_canonical_json(text)); !stored) {
      // Kept as it was stored: the next step tries again.
      logger_for(kGamesLogTarget)->warn("game times not stored: {}", stored.error().detail);
      return;
    }
  }
  state.heard_stored = state.heard;
}

bool commit_solo_games(GamesState& state, std::vector<games::SoloMatch> matches) {
  std::string text = games::solo_games_json(matches);
  if (text != state.solo_saved_text) {
    if (!save_game_file(state.data_dir, kSoloFileName, text)) {
      state.error = std::string(state.unread.contains(std::string(kSoloFileName)) ? kGamesUnreadError : kGameSaveError);
      return false;
    }
    // Only a write shows that saving works again: a step that writes nothing leaves the error
    // of another file's failed save standing.
    state.error.reset();
  }
  state.solo_saved_text = std::move(text);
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
  state.error = std::string(state.unread.contains(std::string(kTableFileName)) ? kGamesUnreadError : kGameSaveError);
  return false;
}

}  // namespace korvane::app
