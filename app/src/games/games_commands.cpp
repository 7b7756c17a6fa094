// The games module's actions as the page calls them through `ext`, and the card features that
// gate the invitations.
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include "korvane/app/games/games.hpp"
#include "korvane/app/games/games_args.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/imposter_games.hpp"
#include "korvane/core/games/solo.hpp"
#include "korvane/core/games/table_games.hpp"

namespace korvane::app {
namespace {

// Each game's card feature key with the exact value a peer's card must carry for it; the checks
// below compare values for equality, so any other value under the same key counts as unsupported.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGameFeatures{{
    {"gm", "chess/1"},
    {"gi", "imposter/2"},
    {"gt", "table/1"},
    {"gx", "boards/1"},
}};

// Sentences that finish answers with when a step is refused and the loaded games report no error
// of their own.
constexpr std::string_view kActionFallback =
    "This action is not available. Wait for the latest game update, then try again.";
constexpr std::string_view kRemoveFallback = "Waiting for the final update to reach everyone.";
constexpr std::string_view kInviteFallback =
    "Finish your current game with this person first, or remove old finished games.";

// Returns a copy of the first stored solo match of the given kind, or nullopt when there is none,
// so callers can keep it after the games lock is released.
std::optional<games::SoloMatch> stored_solo(const GamesState& state, games::BoardKind kind) {
  for (const games::SoloMatch& match : state.solo) {
    if (match.kind == kind) return match;
  }
  return std::nullopt;
}

// Plays `move` for `player` on the stored match still equal to `expected`, then saves the list.
bool play_solo(GamesState& state, const games::SoloMatch& expected, std::int32_t move, std::int32_t player) {
  // The move is applied to a copy of the list, so state.solo is left as it was when
  // solo_apply_move refuses (for example because the stored match no longer equals `expected`).
  std::vector<games::SoloMatch> matches = state.solo;
  if (!games::solo_apply_move(matches, expected, move, player)) return false;
  return commit_solo_games(state, std::move(matches));
}

// What each action hands to finish: whether the engine took the step, the new game's id for
// invitations only, and the outputs, which finish delivers even when the step was refused.
struct StepOutcome {
  bool accepted = false;
  std::optional<std::string> id{};
  games::GameOutputs outputs{};
};

// Exactly 16 characters, each a digit or a lowercase a to f; an uppercase hex id is refused.
bool is_hex16(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A set drops duplicates, so the sizes match only when every entry is unique; an empty list
// passes.
bool all_distinct(const std::vector<std::string>& list) {
  return std::set<std::string>(list.begin(), list.end()).size() == list.size();
}

// A new table lobby hosted here. `boards` holds the players whose cards speak the added boards.
StepOutcome table_invite(AppState& app, GamesState& state, const games::GameCallbacks& callbacks,
                         std::string_view kind_text, const std::string& group, const std::vector<std::string>& players,
                         std::string_view mode_text, const std::set<std::string>& boards) {
  // Kind and mode must both parse; otherwise the default outcome (not accepted, no id, no outputs)
  // goes back.
  const auto kind = games::parse_table_kind(kind_text);
  const auto mode = games::parse_table_mode(mode_text);
  if (!kind || !mode) return {};
  // Dots and Gomoku need every player, the host included, in `boards`; one player without "gx"
  // refuses the whole invitation.
  const bool added_board = *kind == games::TableKind::kDots || *kind == games::TableKind::kGomoku;
  if (added_board &&
      std::any_of(players.begin(), players.end(), [&](const std::string& p) { return boards.count(p) == 0; })) {
    return {};
  }
  const bool dice = *kind == games::TableKind::kDice;
  // Bluff Dice takes 3 to 8 players and every other kind exactly 2: dice with 2 players, or
  // chess-like kinds with 3, are refused.
  if (dice ? players.size() < 3 || players.size() > 8 : players.size() != 2) return {};
  // Spoken mode only with dice; the caller already turns other kinds to "app", so this catches
  // direct calls.
  if (*mode == games::TableMode::kSpoken && !dice) return {};
  // A group is either absent or a 16-character lowercase hex id, and dice can only be played
  // inside a group.
  if (!group.empty() && !is_hex16(group)) return {};
  if (dice && group.empty()) return {};
  // The host must be listed first; invitation_players puts the own id first, so invitations built
  // by the caller pass.
  if (!all_distinct(players) || players.front() != app.own_id_text) return {};
  for (const std::string& player : players) {
    // With no group the member callback accepts only the own id or an accepted peer; with a group
    // each player must be a listed member of an active group.
    if (!is_hex16(player) || !callbacks.member_callback(group, player)) return {};
  }
  // One open game of the same kind per group and player set; a second invitation is refused until
  // the first is finished or removed.
  if (games::has_open_table_game(state.table.records, *kind, group, players)) return {};
  // Archived records do not count; once the active ones reach kTableMaxActive no new lobby is
  // made.
  const auto active = std::count_if(state.table.records.begin(), state.table.records.end(),
                                    [](const games::TableGame& g) { return !g.archived; });
  if (static_cast<std::size_t>(active) >= games::kTableMaxActive) return {};
  std::string id = games::random_game_id();
  // The lobby is stored and its invitations produced in one call; the id is known before saving so
  // the answer can carry it.
  games::GameStepResult saved = games::table_save_and_notify(
      state.table, callbacks, games::new_table_lobby(id, *kind, group, app.own_id_text, players, *mode));
  StepOutcome outcome;
  // Outbox messages already due are appended behind the invitations so they leave in the same
  // delivery.
  if (saved.accepted) {
    outcome = StepOutcome{.accepted = true, .id = std::move(id), .outputs = std::move(saved.outputs)};
    games::GameOutputs due = games::table_outbox(state.table, callbacks);
    outcome.outputs.insert(outcome.outputs.end(), due.begin(), due.end());
  }
  // The file is written whether or not the save was accepted; when the write fails the whole
  // outcome, outputs included, is dropped so nothing goes out for a lobby that is not on disk.
  if (!commit_table_file(state)) return {};
  return outcome;
}

// Unlike a table lobby, an Imposter lobby always needs a valid group, takes 3 to 8 players, and
// accepts the own id at any place in the list.
StepOutcome imposter_invite(AppState& app, GamesState& state, const games::GameCallbacks& callbacks,
                            const std::string& group, const std::vector<std::string>& players,
                            const std::string& category, std::string_view mode_text) {
  const auto mode = games::parse_imposter_mode(mode_text);
  if (!mode || !is_hex16(group) || players.size() < 3 || players.size() > 8 || !all_distinct(players)) return {};
  if (std::find(players.begin(), players.end(), app.own_id_text) == players.end()) return {};
  for (const std::string& player : players) {
    if (!is_hex16(player) || !callbacks.member_callback(group, player)) return {};
  }
  // The category must be one category_words knows; an unknown name refuses the lobby.
  if (!games::category_words(category)) return {};
  const auto active = std::count_if(state.imposter.games.begin(), state.imposter.games.end(),
                                    [](const games::ImposterGame& g) { return !g.archived; });
  // Both the cap on active games and the one-open-game-per-group rule are checked before an id is
  // drawn.
  if (static_cast<std::size_t>(active) >= games::kImposterMaxActive ||
      games::has_open_imposter_game(state.imposter.games, group)) {
    return {};
  }
  std::string id = games::random_game_id();
  games::ImposterGame lobby = games::new_imposter_lobby(id, group, app.own_id_text, players);
  lobby.category = category;
  lobby.mode = *mode;
  lobby.version = 2;
  games::GameStepResult saved = games::imposter_save_and_notify(state.imposter, callbacks, std::move(lobby));
  // A refused save returns the empty outcome, so the save's outputs are not delivered.
  if (!saved.accepted) return {};
  StepOutcome outcome{.accepted = true, .id = std::move(id), .outputs = std::move(saved.outputs)};
  games::GameOutputs due = games::imposter_outbox(state.imposter, callbacks);
  outcome.outputs.insert(outcome.outputs.end(), due.begin(), due.end());
  return outcome;
}

// Delivers what the step produced, tells the page, and answers: {"id": ...} or a sentence.
asio::awaitable<Result<Json>> finish(AppState& app, StepOutcome outcome, std::string_view fallback) {
  // Outputs go out before the answer, accepted or not, and the page is always told to refresh.
  co_await deliver_game_output(app, std::move(outcome.outputs));
  app.notifier->mark_changed();
  if (outcome.accepted) {
    Json answer = Json::object();
    // Actions that make no game answer {"id": null}.
    answer["id"] = outcome.id ? Json(*outcome.id) : Json(nullptr);
    co_return answer;
  }
  // The error is read under the games lock, which is released before the answer; a stored error
  // takes precedence over the fallback sentence.
  std::optional<std::string> error;
  {
    auto guard = games_state(app);
    error = loaded_games(app, guard).error;
  }
  co_return fail(Errc::kInvalidInput, error.value_or(std::string(fallback)));
}

// A finished chess game, archived; a game still open or with commands on their way stays, unless
// the opponent has sent nothing for a day: then it goes from this device alone, its unanswered
// commands with it (the archived copy still answers whatever the opponent sends later).
bool remove_chess_game(AppState& app, const games::GameCallbacks& callbacks, GamesState& state, const std::string& id) {
  // Archived copies are skipped, so an id that is only archived reports false.
  for (const games::ChessGame& game : state.chess.games) {
    if (game.id != id || game.phase == games::ChessPhase::kArchived) continue;
    // Removal needs a game the engine calls removable, or one whose opponent has been silent long
    // enough per game_silent.
    if (!games::chess_game_removable(game) && !game_silent(state, id, now_ms(app))) return false;
    // Only the acceptance comes back; whatever outputs chess_store_game produces are not passed on
    // from here.
    return games::chess_store_game(state.chess, callbacks, games::archived_chess_game(game, now_ms(app))).accepted;
  }
  return false;
}

// The table or imposter game as this device files it away after a day of silence. A match still
// open is closed on this copy; on the host that is a new revision, which its members learn when
// they come back, as from any cancel. A member drops the command the host never took.
template <class Game, class Cancel>
Game silent_game_removed(Game game, const std::string& own, bool final, Cancel cancel) {
  // A finished game keeps its revision. For an open one the host counts one more: a game at
  // revision 7 hosted here ends at 8, while a member keeps 7 whatever the cancel function sets.
  if (!final) {
    const std::int32_t revision = game.host == own ? game.revision + 1 : game.revision;
    game = cancel(std::move(game));
    game.revision = revision;
  }
  // Pending commands are dropped in every case, final or not.
  game.pending.clear();
  return game;
}

// A finished table game, archived with its host-only rolls dropped; an open one or one with a
// command on its way only after a day of silence. Answers whether the file took it: a failed
// write rolls the removal back.
bool remove_table_game(AppState& app, const games::GameCallbacks& callbacks, GamesState& state, const std::string& id) {
  // Only the first live record with this id is considered; an archived one is passed over.
  for (const games::TableGame& game : state.table.records) {
    if (game.id != id || game.archived) continue;
    const bool final = games::table_phase_final(game.phase);
    games::TableGame archived = game;
    // A finished game with nothing pending is archived at once; anything else needs silence first.
    if (!final || !game.pending.empty()) {
      if (!game_silent(state, id, now_ms(app))) return false;
      archived = silent_game_removed(std::move(archived), state.table.own_id, final, games::cancel_table_game);
      // The host's extra revision can pass the engine's limit; the removal is then refused rather
      // than saved out of range.
      if (archived.revision > games::kTableMaxRevision) return false;
    }
    archived.archived = true;
    // Rolls are emptied on the archived copy so they are not kept once the game is filed away.
    archived.rolls = {};
    // Only acceptance is checked; the save's outputs are not delivered from this path.
    if (!games::table_save_and_notify(state.table, callbacks, std::move(archived)).accepted) return false;
    return commit_table_file(state);
  }
  return false;
}

// Returns the whole step result, unlike the chess and table removals, so its outputs reach finish
// and are delivered.
games::GameStepResult remove_imposter_game(AppState& app, const games::GameCallbacks& callbacks, GamesState& state,
                                           const std::string& id) {
  for (const games::ImposterGame& game : state.imposter.games) {
    if (game.id != id || game.archived) continue;
    const bool final = games::imposter_phase_final(game.phase);
    games::ImposterGame archived = game;
    if (!final || !game.pending.empty()) {
      if (!game_silent(state, id, now_ms(app))) return {};
      archived = silent_game_removed(std::move(archived), state.imposter.own_id, final, games::cancel_imposter_game);
      if (archived.revision > games::kImposterMaxRevision) return {};
    }
    // The secret word, the spy and the ballots are emptied on the archived copy.
    archived.secret.clear();
    archived.spy.clear();
    archived.ballots = {};
    archived.archived = true;
    return games::imposter_save_and_notify(state.imposter, callbacks, std::move(archived));
  }
  return {};
}

// The chess actions passed to the engine; any other action text is answered with an error before
// the games are loaded.
bool is_chess_action(std::string_view action) {
  for (std::string_view known :
       {"move", "draw", "claim", "accept", "cancel", "resign", "drawno", "decline", "drawyes"}) {
    if (action == known) return true;
  }
  return false;
}

}  // namespace

// Only keys listed in kGameFeatures can be supported: an unknown key answers false even if the
// card carries it.
bool feature_supported(const std::map<std::string, std::string>& features, std::string_view key) {
  for (const auto& [known, value] : kGameFeatures) {
    if (known != key) continue;
    const auto it = features.find(std::string(key));
    return it != features.end() && it->second == value;
  }
  return false;
}

// Cached per peer id with the card bytes it came from; a changed card is decoded again, and a card
// that fails to decode is cached as an empty map.
std::map<std::string, std::string> cached_card_features(GamesState& state, const std::string& peer_id,
                                                        const Bytes& card) {
  auto& cache = state.card_features;
  const auto it = cache.find(peer_id);
  if (it != cache.end() && it->second.first == card) return it->second.second;
  std::map<std::string, std::string> features;
  if (auto decoded = core::decode_card(card)) features = decoded->features;
  cache[peer_id] = {card, features};
  return features;
}

// The database lock is released before the games lock is taken, so the two are never held together
// here; an unknown peer has no features.
std::map<std::string, std::string> peer_card_features(AppState& app, std::string_view peer_id) {
  std::optional<PeerRow> peer;
  {
    auto db = lock_db(app);
    peer = get_peer(db.db(), peer_id);
  }
  if (!peer) return {};
  auto guard = games_state(app);
  return cached_card_features(loaded_games(app, guard), peer->id, peer->card);
}

bool peer_has_feature(AppState& app, std::string_view peer_id, std::string_view key) {
  // The own device always counts as supporting every game, without reading a card.
  if (peer_id == app.own_id_text) return true;
  const auto features = peer_card_features(app, peer_id);
  std::string_view expected;
  for (const auto& [known, value] : kGameFeatures) {
    if (known == key) expected = value;
  }
  const auto it = features.find(std::string(key));
  return it != features.end() && it->second == expected;
}

asio::awaitable<Result<Json>> games_ext_command(AppState& app, std::string action, Json args) {
  // "state" answers before the arguments are read.
  if (action == "state") co_return games_view(app);
  const GamesArgs arg = read_games_args(args);
  // "screen" only records whether the Games screen is open, which decides whether alerts are held
  // back.
  if (action == "screen") {
    auto guard = games_state(app);
    // Setting the flag does not load the games.
    if (!guard.value()) guard.value() = std::make_shared<GamesState>();
    guard.value()->screen_open = arg.on;
    co_return Json(nullptr);
  }
  if (action == "chess") {
    // The error names the rejected action.
    if (!is_chess_action(arg.action)) co_return fail(Errc::kInvalidInput, "unknown chess action " + arg.action);
    // Only "move" carries text; every other chess action is passed with an empty move, which
    // always fits.
    const std::string move = arg.action == "move" ? arg.move : std::string();
    StepOutcome outcome;
    // No move is that long: the engine would refuse it, so the games are not even looked at.
    if (game_value_fits(move)) {
      const games::GameCallbacks callbacks = game_callbacks(app);
      auto guard = games_state(app);
      games::GameStepResult step =
          games::chess_local_action(loaded_games(app, guard).chess, callbacks, arg.id, arg.action, move);
      // Chess actions never create a game, so no id is returned.
      outcome = StepOutcome{.accepted = step.accepted, .id = std::nullopt, .outputs = std::move(step.outputs)};
    }
    co_return co_await finish(app, std::move(outcome), kActionFallback);
  }
  if (action == "chess-invite") {
    // Checked before any games lock, because the card lookup takes that lock itself.
    if (!peer_has_feature(app, arg.peer, "gm")) {
      co_return fail(Errc::kInvalidInput, "They need a Korvane version with chess first.");
    }
    StepOutcome outcome;
    {
      const games::GameCallbacks callbacks = game_callbacks(app);
      auto guard = games_state(app);
      games::ChessInviteResult step =
          games::chess_invite(loaded_games(app, guard).chess, callbacks, arg.peer, now_ms(app));
      // The invitation counts as accepted exactly when the engine returned a game id.
      outcome = StepOutcome{
          .accepted = step.game_id.has_value(), .id = std::move(step.game_id), .outputs = std::move(step.outputs)};
    }
    co_return co_await finish(app, std::move(outcome), kInviteFallback);
  }
  if (action == "table-invite" || action == "imposter-invite") {
    const bool table = action == "table-invite";
    // The own id comes first and other copies of it are dropped; other duplicate members stay and
    // are refused by the invite checks.
    const std::vector<std::string> players = invitation_players(app.own_id_text, arg.members);
    // Card checks first, without the games lock: they take it themselves for the cache.
    const char* feature = table ? "gt" : "gi";
    // The first player without the feature ends the command; the own id always passes.
    for (const std::string& player : players) {
      if (peer_has_feature(app, player, feature)) continue;
      co_return fail(Errc::kInvalidInput, table ? "Everyone needs a Korvane version with table games."
                                                : "Everyone needs a Korvane version with Imposter.");
    }
    std::set<std::string> boards;
    // Players whose cards speak the added boards, collected for table invitations only; Imposter
    // leaves it empty.
    for (const std::string& player : players) {
      if (table && peer_has_feature(app, player, "gx")) boards.insert(player);
    }
    // Only Bluff Dice can be played out loud; every other kind is invited as played in the app.
    const std::string mode = !table || arg.kind == "dice" ? arg.mode : std::string("app");
    StepOutcome outcome;
    {
      const games::GameCallbacks callbacks = game_callbacks(app);
      auto guard = games_state(app);
      GamesState& state = loaded_games(app, guard);
      // Both invitation paths run under one games lock, released before the outputs are delivered.
      outcome = table ? table_invite(app, state, callbacks, arg.kind, arg.group, players, mode, boards)
                      : imposter_invite(app, state, callbacks, arg.group, players, arg.category, mode);
    }
    co_return co_await finish(app, std::move(outcome),
                              table ? "Could not invite. Finish this game with these players or check the connection."
                                    : "Could not create a lobby. Finish the existing round or check your group.");
  }
  if (action == "table" || action == "imposter") {
    const bool table = action == "table";
    StepOutcome outcome;
    // No table value is that long: the engine would refuse it, so the games are not even looked at.
    if (!table || game_value_fits(arg.value)) {
      const games::GameCallbacks callbacks = game_callbacks(app);
      auto guard = games_state(app);
      GamesState& state = loaded_games(app, guard);
      games::GameStepResult step =
          table ? games::table_own_command(state.table, callbacks, arg.id, arg.action, arg.value)
                : games::imposter_own_command(state.imposter, callbacks, arg.id, arg.action, arg.value);
      // The table engine leaves its file to the service: nothing goes out unless it was written.
      if (table && !commit_table_file(state)) step = {};
      // Table and Imposter commands never return an id.
      outcome = StepOutcome{.accepted = step.accepted, .id = std::nullopt, .outputs = std::move(step.outputs)};
    }
    co_return co_await finish(app, std::move(outcome), kActionFallback);
  }
  if (action == "remove") {
    // The kind is checked before any lock is taken; an unknown kind is named in the error.
    if (arg.kind != "chess" && arg.kind != "table" && arg.kind != "imposter") {
      co_return fail(Errc::kInvalidInput, "unknown game kind " + arg.kind);
    }
    StepOutcome outcome;
    {
      const games::GameCallbacks callbacks = game_callbacks(app);
      auto guard = games_state(app);
      GamesState& state = loaded_games(app, guard);
      // Heard times are brought up to date before the silence checks and again after the removal,
      // then stored, all under the same games lock.
      track_heard_games(state, now_ms(app));
      if (arg.kind == "chess") {
        outcome.accepted = remove_chess_game(app, callbacks, state, arg.id);
      } else if (arg.kind == "table") {
        outcome.accepted = remove_table_game(app, callbacks, state, arg.id);
      } else {
        games::GameStepResult step = remove_imposter_game(app, callbacks, state, arg.id);
        outcome = StepOutcome{.accepted = step.accepted, .id = std::nullopt, .outputs = std::move(step.outputs)};
      }
      track_heard_games(state, now_ms(app));
      store_heard_games(app, state);
    }
    co_return co_await finish(app, std::move(outcome), kRemoveFallback);
  }
  if (action == "solo-start" || action == "solo-play" || action == "solo-bot") {
    const auto kind = games::parse_board_kind(arg.kind);
    StepOutcome outcome;
    // Both the board kind and the level must parse; otherwise nothing is stored and the step is
    // refused.
    if (action == "solo-start") {
      const auto level = games::parse_solo_level(arg.level);
      if (kind && level) {
        auto guard = games_state(app);
        GamesState& state = loaded_games(app, guard);
        std::vector<games::SoloMatch> matches = state.solo;
        games::put_solo_match(matches, games::SoloMatch{.kind = *kind, .moves = {}, .level = *level});
        outcome.accepted = commit_solo_games(state, std::move(matches));
      }
    } else if (action == "solo-play") {
      if (kind) {
        auto guard = games_state(app);
        GamesState& state = loaded_games(app, guard);
        // The user plays as player 1 on the stored match; `at` is -1 when the argument was missing
        // or not an integer, and the engine decides what that means.
        if (auto match = stored_solo(state, *kind)) outcome.accepted = play_solo(state, *match, arg.at, 1);
      }
    } else if (kind) {
      // The match is copied out under the lock, which is released before the search.
      std::optional<games::SoloMatch> match;
      {
        auto guard = games_state(app);
        match = stored_solo(loaded_games(app, guard), *kind);
      }
      // The search runs on the copy without the lock; the compare in play_solo keeps a match the
      // user restarted or changed meanwhile from taking the computer's move.
      const std::optional<std::int32_t> move = match ? games::choose_solo_move(*match) : std::nullopt;
      // No match or no move chosen leaves the step refused.
      if (move) {
        auto guard = games_state(app);
        // The computer plays as player 2, and play_solo only applies the move if the stored match
        // still equals the copy searched.
        outcome.accepted = play_solo(loaded_games(app, guard), *match, *move, 2);
      }
    }
    co_return co_await finish(app, std::move(outcome), kActionFallback);
  }
  // Any action not matched above is answered with an error naming it.
  co_return fail(Errc::kInvalidInput, "unknown action " + action);
}

}  // namespace korvane::app
