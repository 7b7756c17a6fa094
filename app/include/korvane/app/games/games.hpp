// The games service: chess, the table games and Imposter played with peers over the mesh, and the
// solo games against the computer.
//
// One `GamesState` lives behind the games lock (`games_state(app)`). It is loaded from the four
// game files of the data folder on first use and each game file is rewritten whole on every
// change, through the engines' own file code. Loading never writes: a damaged or oversized file
// reads as an empty list, and the file stays as it was until the next change replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/engine.hpp"
#include "korvane/core/games/imposter.hpp"
#include "korvane/core/games/solo.hpp"
#include "korvane/core/games/table.hpp"

namespace korvane::app {

inline constexpr std::string_view kGamesLogTarget = "korvane_desktop::games";
inline constexpr std::string_view kChessFileName = "games.json";
inline constexpr std::string_view kTableFileName = "table-games.json";
inline constexpr std::string_view kImposterFileName = "imposter.json";
inline constexpr std::string_view kSoloFileName = "solo-games.json";
inline constexpr std::string_view kGameSaveError = "Could not save game. Free storage and try again.";
inline constexpr std::string_view kGamesUnreadError =
    "Your games couldn't be read from this computer's disk. They come back once it answers again.";
// A game whose other side has sent nothing for this long may be removed on this device alone.
inline constexpr std::int64_t kSilentGameMs = 24LL * 60 * 60 * 1000;
// The preference that keeps, per game id, when its other side last spoke.
inline constexpr std::string_view kGamesHeardPref = "gamesHeard";

struct GamesState {
  bool loaded = false;  // the games below were read from the files (the flag, cache and times need not)
  std::filesystem::path data_dir{};
  // The game files that could not be read (a failure other than their absence): their lists stay
  // empty, nothing is written over them (every save of one fails as a full disk's would), the
  // error text says so, and each taking of the games reads them again.
  std::set<std::string> unread{};
  games::ChessState chess{};
  games::TableGames table{};
  std::string table_saved_text = "[]";  // table-games.json as it is on disk
  games::ImposterGames imposter{};
  std::vector<games::SoloMatch> solo{};
  std::string solo_saved_text = "[]";             // solo-games.json as last written (or read)
  std::optional<std::string> error{};             // the service's own error text (table and solo saves)
  std::optional<ble::Instant> last_tick_flush{};  // when the tick last started an outbox flush (monotonic)
  // Feature maps of peers' cards by peer id, with the card bytes each was decoded from.
  std::map<std::string, std::pair<Bytes, std::map<std::string, std::string>>> card_features{};
  bool screen_open = false;  // the Games screen is showing: alerts may be held back
  // The chess views last made, by game id, each with the game it was made from: a view replays
  // the whole game, and between two reads of the Games tab most games have not changed. A kept
  // view has null for "moves" (the game holds them); games_view puts the game's moves back.
  std::map<std::string, std::pair<games::ChessGame, Json>> chess_views{};
  // When the other side of each game last sent it anything (ms, by game id). A game first met
  // without an entry starts its day then. Kept in the "gamesHeard" preference to the minute, so a
  // restart does not start the day again; `heard_stored` is what the preference holds.
  std::map<std::string, std::int64_t> heard{};
  std::map<std::string, std::int64_t> heard_stored{};
};

// The state of the games in `data_dir` for the device `own_id` (16 lowercase hex). Reads the
// four files; writes nothing. The imposter state's save callback keeps only the file's path.
GamesState load_games_state(const std::filesystem::path& data_dir, const std::string& own_id);

// Reads the files of `state.unread` again, each into its part; true when there were any. The
// error text of unread files goes once all of them are read.
bool read_unread_game_files(GamesState& state);

// The games state behind `guard`, loaded from the application's data folder on first use; the
// files that could not be read are read again each time.
GamesState& loaded_games(AppState& app, const ModuleGuard<GamesState>& guard);

// Writes one game file of `data_dir` whole (see write_game_file); false when it could not.
bool save_game_file(const std::filesystem::path& data_dir, std::string_view name, std::string_view text);

// The save callback of games.json, for the chess engine's steps.
games::SaveFileCallback chess_save_callback(const std::filesystem::path& data_dir);

// Stores the solo matches: writes solo-games.json (when its text changed) and installs them only
// when it worked; otherwise sets the error text and keeps the stored matches.
bool commit_solo_games(GamesState& state, std::vector<games::SoloMatch> matches);

// ---- Silent games ----

// The game `id` (chess, table or imposter) heard from its other side at `now`: for chess the
// opponent, for a table or imposter game its host, or on the host any member.
void note_game_heard(GamesState& state, std::string_view kind, std::string_view id, std::string_view sender,
                     std::int64_t now);
// Every game still listed gets an entry (from `now` when it has none); the entries of games gone
// or archived are dropped.
void track_heard_games(GamesState& state, std::int64_t now);
// Whether the other side of `id` has sent nothing for a day.
bool game_silent(const GamesState& state, std::string_view id, std::int64_t now);
// Writes the "gamesHeard" preference when an entry came or went or moved by a minute or more.
// Takes the database lock: called with the games lock held, as the peer checks do.
void store_heard_games(AppState& app, GamesState& state);

// Run after every table engine step: writes table-games.json when the engine's text changed. On
// failure the table state goes back to the last written text and the error text is set: the
// step's outputs must then be discarded (false).
bool commit_table_file(GamesState& state);

// ---- Peer checks: the engines' callbacks (called with the games lock held) ----

// An accepted, unblocked person with a 32-byte key, by an exact 16-lowercase-hex id.
bool peer_accepted(AppState& app, std::string_view peer_id);
// Inside a group: an active group listing both the own id and the peer, and the peer stored,
// unblocked and with a key (acceptance not needed). Without a group: the own id, or accepted.
bool game_peer_allowed(AppState& app, std::string_view group_id, std::string_view peer_id);
// The own profile's name ("You" when blank), a stored person's name, or "Friend".
std::string peer_display_name(AppState& app, std::string_view peer_id);
// The callbacks of one engine step; chess saves through games.json of the data folder.
games::GameCallbacks game_callbacks(AppState& app);

// ---- Card features ----

// Whether a feature map holds `key` (one of gm, gi, gt, gx) with exactly this build's version.
bool feature_supported(const std::map<std::string, std::string>& features, std::string_view key);
// The feature map of `card`, the stored card of `peer_id`, decoded only when the cache holds
// other bytes for that peer. Called with the games lock held.
std::map<std::string, std::string> cached_card_features(GamesState& state, const std::string& peer_id,
                                                        const Bytes& card);
// The feature map of the person's stored card, decoded once per card bytes. Takes the database
// lock, then the games lock: never call it holding either.
std::map<std::string, std::string> peer_card_features(AppState& app, std::string_view peer_id);
// True for the own id; otherwise whether the stored card speaks this build's version of `key`.
bool peer_has_feature(AppState& app, std::string_view peer_id, std::string_view key);

// ---- Delivery ----

// Applies an engine's outputs in order: chat lines written, messages sent (awaited one after
// another), alerts shown unless held; one change event when anything changed.
asio::awaitable<void> deliver_game_output(AppState& app, games::GameOutputs outputs);
// Whether the tick's outbox flush is due: none yet, or 5 s or more since the last one started. A
// due flush is noted as started now. Takes the games lock without loading the games.
bool claim_tick_flush(AppState& app);
// Collects what every engine still has to send; with `peer` (a peer just seen) sends only to that
// peer and lets the final states it missed go out to it the full number of times again, otherwise
// sends to the peers nearby now. Chat lines and alerts are delivered either way.
asio::awaitable<void> flush_game_outbox(AppState& app, std::optional<std::string> peer);
// An inbound "chess", "table" or "imposter" payload.
asio::awaitable<void> handle_game_payload(AppState& app, const PeerRow& sender, const Payload& payload);
// ---- View ----

// The games view the page draws the Games tab from (the `state` action).
Json games_view(AppState& app);
// The snapshot's "games" member: {"waiting": games waiting for the user, "error": the service's
// error text or null}. Loads the games on first use.
Json games_snapshot_part(AppState& app);

// ---- Commands ----

// The `games` module of the `ext` command: the action's answer, or a sentence for the user.
asio::awaitable<Result<Json>> games_ext_command(AppState& app, std::string action, Json args);

// Plugs the games service into the messenger's callbacks.
void install_games_callbacks(AppState& app);

}  // namespace korvane::app
