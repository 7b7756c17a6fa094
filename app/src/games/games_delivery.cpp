// The games service on the mesh: the peer checks the engines ask for, the delivery of engine
// outputs (messages, alerts, chat lines), the outbox flush and the inbound game payloads.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>
#include <variant>

#include "korvane/app/games/games.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/store/sqlite.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/imposter_games.hpp"
#include "korvane/core/games/table_games.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {
namespace {

// A peer id is 16 hex characters and a usable public key exactly 32 bytes.
constexpr std::size_t kPeerIdChars = 16;
constexpr std::size_t kKeyBytes = 32;

// Same rule as the id check in the commands: lowercase hex only.
bool is_peer_id(std::string_view id) {
  return id.size() == kPeerIdChars &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The database lock is held only for the lookup and released on return.
std::optional<PeerRow> stored_peer(AppState& app, std::string_view id) {
  auto db = lock_db(app);
  return get_peer(db.db(), id);
}

// An empty string counts as blank, since all_of over nothing is true.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Alerts wait while the user looks at the Games screen in the focused window.
bool alerts_held(AppState& app) {
  // The games lock and the state lock are taken one after the other, never together; with no games
  // state yet, alerts are not held.
  bool screen = false;
  {
    auto games = games_state(app);
    screen = games.value() && games.value()->screen_open;
  }
  if (!screen) return false;
  return lock_state(app)->focused;
}

// Writes or rewrites one game chat line; true when the line changed. Peers choose message ids
// too, so only the service's own line under that id (this chat, "sys", own) is ever rewritten.
bool write_notice(AppState& app, const games::GameNotice& notice) {
  // Ids without the "game:" prefix are never written.
  if (!notice.id.starts_with("game:")) return false;
  const std::int64_t now = now_ms(app);
  auto db = lock_db(app);
  // The chat must be a stored peer row; otherwise no line is written.
  const std::optional<PeerRow> chat = get_peer(db.db(), notice.chat);
  if (!chat) return false;
  const std::optional<MessageRow> existing = get_message(db.db(), notice.id);
  if (!existing) {
    // A new line is stored as the own "sys" message, already seen; a chat timer in seconds sets
    // its expiry, so 30 gives now + 30000 ms, and 0 means it never expires.
    MessageRow row{.id = notice.id,
                   .convo = notice.chat,
                   .sender = app.own_id_text,
                   .kind = "sys",
                   .body = notice.text,
                   .ts = now,
                   .status = kStatusSeen,
                   .mine = true,
                   .expires = chat->timer > 0 ? now + chat->timer * 1000 : 0};
    Result<Stored> stored = insert_message(db.db(), row);
    if (!stored) logger_for(kGamesLogTarget)->warn("game line {} not stored: {}", notice.id, stored.error().detail);
    // True only when the row is new; a store that finds it already present answers false.
    return stored && *stored == Stored::kNew;
  }
  // The id already belongs to someone else's message or to another chat, so it is left alone.
  if (existing->convo != notice.chat || existing->kind != "sys" || !existing->mine) {
    logger_for(kGamesLogTarget)->debug("game line {} left unwritten: the id belongs to another message", notice.id);
    return false;
  }
  // Same text means no change and no write.
  if (existing->body == notice.text) return false;
  auto rewritten = [&]() -> Result<void> {
    // The WHERE clause repeats the ownership checks, so the update cannot touch another message
    // even if the row changed in between.
    Stmt stmt =
        KOR_TRY(prepare(db.db(), "UPDATE messages SET body=?1 WHERE id=?2 AND convo=?3 AND kind='sys' AND mine=1"));
    KOR_TRY(bind_text(stmt.get(), 1, notice.text));
    KOR_TRY(bind_text(stmt.get(), 2, notice.id));
    KOR_TRY(bind_text(stmt.get(), 3, notice.chat));
    return run(stmt.get());
  }();
  if (!rewritten) {
    logger_for(kGamesLogTarget)->warn("game line {} not stored: {}", notice.id, rewritten.error().detail);
    return false;
  }
  // Reports a change only if the update touched a row.
  return sqlite3_changes(db.db()) > 0;
}

bool is_message(const games::GameOutput& output) { return std::holds_alternative<games::GameMessageOut>(output); }

// Moves the outputs across instead of copying them.
void append(games::GameOutputs& to, games::GameOutputs from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// A usable direct peer: a well-formed id, a stored row, accepted, not blocked, and a 32-byte
// public key.
bool peer_accepted(AppState& app, std::string_view peer_id) {
  if (!is_peer_id(peer_id)) return false;
  const std::optional<PeerRow> peer = stored_peer(app, peer_id);
  return peer && peer->accepted && !peer->blocked && peer->pub.size() == kKeyBytes;
}

// Without a group the own id or an accepted peer passes; in a group acceptance is not needed, but
// the group must be active, both this device and the peer listed, and the peer not blocked with a
// 32-byte key.
bool game_peer_allowed(AppState& app, std::string_view group_id, std::string_view peer_id) {
  if (group_id.empty()) return peer_id == app.own_id_text || peer_accepted(app, peer_id);
  auto db = lock_db(app);
  const std::optional<GroupRow> group = get_group(db.db(), "g:" + std::string(group_id));
  if (!group || !group->active) return false;
  const auto listed = [&](std::string_view id) {
    return std::find(group->members.begin(), group->members.end(), id) != group->members.end();
  };
  if (!listed(app.own_id_text) || !listed(peer_id)) return false;
  if (peer_id == app.own_id_text) return true;
  const std::optional<PeerRow> peer = get_peer(db.db(), peer_id);
  return peer && !peer->blocked && peer->pub.size() == kKeyBytes;
}

// A player's name in the games' chat lines and alerts: as the page draws names, without the
// characters that could turn the line round or hide part of it.
std::string peer_display_name(AppState& app, std::string_view peer_id) {
  // The own name is reduced to plain text; a blank one shows as "You", and a peer with no stored
  // row as "Friend".
  if (peer_id == app.own_id_text) {
    std::string name = core::plain_text(lock_state(app)->profile.name);
    return is_blank(name) ? "You" : name;
  }
  if (auto peer = stored_peer(app, peer_id)) return core::shown_name(peer->name);
  return "Friend";
}

// Every callback captures `app` by reference, so the set must not be used after `app` is gone.
games::GameCallbacks game_callbacks(AppState& app) {
  return games::GameCallbacks{
      .accepted_callback = [&app](std::string_view peer) { return peer_accepted(app, peer); },
      .member_callback = [&app](std::string_view group,
                                std::string_view peer) { return game_peer_allowed(app, group, peer); },
      .name_callback = [&app](std::string_view peer) { return peer_display_name(app, peer); },
      .save_file_callback = chess_save_callback(app.data_dir),
      .reachable_callback =
          [&app](std::string_view peer) { return lock_state(app)->nearby.count(std::string(peer)) > 0; }};
}

// Whether alerts are held is decided once, before any output is handled.
asio::awaitable<void> deliver_game_output(AppState& app, games::GameOutputs outputs) {
  const bool held = alerts_held(app);
  bool changed = false;
  for (games::GameOutput& output : outputs) {
    if (auto* message = std::get_if<games::GameMessageOut>(&output)) {
      // Each message becomes a payload to its peer, carrying the group tag under "g" when the game
      // is in a group.
      Payload payload = new_payload(message->kind, message->body, "", std::nullopt, now_ms(app));
      if (!message->group.empty()) payload["g"] = message->group;
      co_await send_to_peer(app, message->to, std::move(payload), false);
    } else if (auto* alert = std::get_if<games::GameAlert>(&output)) {
      // An alert marks the page changed even when no notification is shown, which happens when the
      // peer is unknown, alerts are held, or notifications are off.
      changed = true;
      const std::optional<PeerRow> peer = stored_peer(app, alert->peer);
      if (peer && !held && pref_enabled(app, "notifications"))
        app.notifier->notify(core::shown_name(peer->name), alert->text);
    } else if (auto* notice = std::get_if<games::GameNotice>(&output)) {
      // A notice marks a change only when its chat line was actually written or rewritten.
      changed = write_notice(app, *notice) || changed;
    }
  }
  if (changed) app.notifier->mark_changed();
}

// Allows a tick flush at most once every 5 seconds: a claim at 0 s succeeds, one at 3 s fails, one
// at 5 s succeeds again.
bool claim_tick_flush(AppState& app) {
  constexpr auto kTickFlushPause = std::chrono::seconds(5);
  const ble::Instant now = app.clock->now();
  auto guard = games_state(app);
  // The time is kept whether or not the games were loaded yet; the flush loads them.
  if (!guard.value()) guard.value() = std::make_shared<GamesState>();
  std::optional<ble::Instant>& last = guard.value()->last_tick_flush;
  if (last && now - *last < kTickFlushPause) return false;
  last = now;
  return true;
}

// With a peer given, only that peer counts as reachable; otherwise every nearby peer does.
asio::awaitable<void> flush_game_outbox(AppState& app, std::optional<std::string> peer) {
  std::set<std::string> reachable;
  if (peer) {
    reachable.insert(*peer);
  } else {
    auto state = lock_state(app);
    for (const auto& [id, entry] : state->nearby) reachable.insert(id);
  }
  games::GameCallbacks callbacks = game_callbacks(app);
  // Only what goes out now counts against the final states' push limits.
  callbacks.reachable_callback = [&reachable](std::string_view id) { return reachable.count(std::string(id)) > 0; };
  games::GameOutputs outputs;
  {
    auto guard = games_state(app);
    append(outputs, games::chess_outbox(loaded_games(app, guard).chess, callbacks));
  }
  {
    auto guard = games_state(app);
    GamesState& state = loaded_games(app, guard);
    // A peer seen again may have missed every final state pushed while it was away.
    if (peer) games::imposter_member_seen(state.imposter, *peer);
    append(outputs, games::imposter_outbox(state.imposter, callbacks));
  }
  {
    auto guard = games_state(app);
    GamesState& state = loaded_games(app, guard);
    // The peer seen again is marked in the table engine too, as it is in Imposter above.
    if (peer) games::table_member_seen(state.table, *peer);
    games::GameOutputs table = games::table_outbox(state.table, callbacks);
    // Table outputs are kept only if the table file was written.
    if (commit_table_file(state)) append(outputs, std::move(table));
  }
  // Messages to peers outside the reachable set are dropped; alerts and notices are always kept.
  std::erase_if(outputs, [&](const games::GameOutput& output) {
    return is_message(output) && reachable.count(std::get<games::GameMessageOut>(output).to) == 0;
  });
  co_await deliver_game_output(app, std::move(outputs));
}

asio::awaitable<void> handle_game_payload(AppState& app, const PeerRow& sender, const Payload& payload) {
  const std::string kind = json_str(payload, "k");
  const std::string body = json_str(payload, "b");
  // The group tag is cut to kGroupTagChars characters before any engine sees it.
  const std::string group = truncate_chars(json_str(payload, "g"), kGroupTagChars);
  const games::GameCallbacks callbacks = game_callbacks(app);
  games::GameOutputs outputs;
  {
    auto guard = games_state(app);
    GamesState& state = loaded_games(app, guard);
    if (kind == "chess") {
      if (!group.empty()) co_return;  // chess is between two people, never in a group
      outputs = games::chess_receive(state.chess, callbacks, sender.id, body, now_ms(app));
    } else if (kind == "table") {
      outputs = games::table_receive(state.table, callbacks, sender.id, group, body);
      // A failed table file write drops every output of the step.
      if (!commit_table_file(state)) outputs.clear();
    } else if (kind == "imposter") {
      outputs = games::imposter_receive(state.imposter, callbacks, sender.id, group, body);
    } else {
      co_return;
    }
    // Whatever the engine made of it, the other side of the game is still there.
    if (const auto message = parse_json(body); message && message->is_object()) {
      // The game id comes from the body's own "g" field, read from the parsed message, not from
      // the payload.
      note_game_heard(state, kind, json_str(*message, "g"), sender.id, now_ms(app));
      store_heard_games(app, state);
    }
  }
  co_await deliver_game_output(app, std::move(outputs));
}

// Hooks the games service into the app: inbound payloads, the outbox flush, the tick throttle and
// the snapshot part.
void install_games_callbacks(AppState& app) {
  app.games.handle_kind = handle_game_payload;
  app.games.flush_game_outbox = flush_game_outbox;
  app.games.claim_tick_flush = claim_tick_flush;
  app.games.snapshot = games_snapshot_part;
}

}  // namespace korvane::app
