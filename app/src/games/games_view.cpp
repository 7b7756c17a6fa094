// What the page sees of the games: the snapshot's "games" member (how many games wait for the
// user, and the service's error text).
#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "korvane/app/games/games.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/games/cell_board.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/imposter_games.hpp"
#include "korvane/core/games/solo.hpp"
#include "korvane/core/games/table_games.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The kept view of a stored game, made again only when the game changed since the last time.
// It is kept without its move list (null in its place): the list is the bulk of a view and
// the game holds it already, so a view leaves the cache as a copy of the rest plus the game's
// moves, and a view just made moves out whole. `made`, when given, receives a view just made.
const Json& chess_view_of(GamesState& state, const games::ChessGame& game, const std::string& own,
                          Json* made = nullptr) {
  auto [it, added] = state.chess_views.try_emplace(game.id);
  if (added || it->second.first != game) {
    Json view = games::chess_view(game, own);
    Json moves = std::exchange(view["moves"], Json(nullptr));
    it->second.first = game;
    it->second.second = view;
    if (made != nullptr) {
      view["moves"] = std::move(moves);
      *made = std::move(view);
    }
  } else if (made != nullptr) {
    *made = it->second.second;
    (*made)["moves"] = game.moves;
  }
  return it->second.second;
}

// Views of games that are gone or archived are dropped.
void forget_old_chess_views(GamesState& state) {
  std::erase_if(state.chess_views, [&](const auto& entry) {
    return std::none_of(state.chess.games.begin(), state.chess.games.end(), [&](const games::ChessGame& game) {
      return game.id == entry.first && game.phase != games::ChessPhase::kArchived;
    });
  });
}

bool chess_waits(GamesState& state, const games::ChessGame& game, const std::string& own) {
  if (game.phase == games::ChessPhase::kOffer) return game.black == own;
  if (game.phase != games::ChessPhase::kPlay) return false;
  // The view's result is the game's result text (null when there is none).
  if (!chess_view_of(state, game, own)["result"].is_null()) return false;
  if (!game.draw_by.empty()) return game.draw_by != own;
  // A stored game always replays, so the move count tells the side to move.
  const bool white_to_move = game.moves.size() % 2 == 0;
  return white_to_move == (game.white == own);
}

bool table_waits(const games::TableGame& game, const std::string& own) {
  const bool idle = game.pending.empty();
  switch (game.phase) {
    case games::TablePhase::kLobby:
      if (!contains(game.accepted, own)) return idle;
      return game.host == own && idle && game.accepted.size() == game.members.size();
    case games::TablePhase::kPlay:
      return game.turn == own && idle;
    case games::TablePhase::kReveal:
      return game.host == own && idle;
    case games::TablePhase::kDone:
    case games::TablePhase::kCanceled:
      break;
  }
  return false;
}

bool imposter_waits(const games::ImposterGame& game, const std::string& own) {
  if (games::imposter_phase_final(game.phase)) return false;
  const Json view = games::imposter_view(game, own);
  const auto actions = view.find("actions");
  if (actions == view.end() || !actions->is_array()) return false;
  return std::any_of(actions->begin(), actions->end(), [](const Json& action) {
    return action.is_string() && action != "cancel" && action != "leave" && action != "remove";
  });
}

std::pair<int, int> board_size(games::BoardKind kind) {
  switch (kind) {
    case games::BoardKind::kFour:
      return {7, 6};
    case games::BoardKind::kGomoku:
      return {9, 9};
    case games::BoardKind::kDots:
      return {4, 4};
    case games::BoardKind::kReversi:
      break;
  }
  return {8, 8};
}

Json solo_entry(const games::SoloMatch& match) {
  const auto board = games::board_from_moves(match.kind, match.moves);
  if (!board) {
    logger_for(kGamesLogTarget)->critical("a stored solo match always replays");
    std::abort();
  }
  const auto [width, height] = board_size(match.kind);
  // Dots and Boxes scores count boxes only (the entries after the 40 lines).
  const std::size_t first_scored = match.kind == games::BoardKind::kDots ? 40 : 0;
  std::int64_t ones = 0;
  std::int64_t twos = 0;
  for (std::size_t i = first_scored; i < board->cells.size(); ++i) {
    ones += board->cells[i] == 1;
    twos += board->cells[i] == 2;
  }
  const bool users_turn = board->turn == 1 && board->winner == -1;
  Json out = Json::object();
  out["kind"] = std::string(games::board_kind_text(match.kind));
  out["level"] = std::string(games::solo_level_text(match.level));
  out["moves"] = match.moves.size();
  Json b = Json::object();
  b["kind"] = std::string(games::board_kind_text(match.kind));
  b["width"] = width;
  b["height"] = height;
  b["cells"] = board->cells;
  b["turn"] = board->turn;
  b["winner"] = board->winner;
  b["legal"] = users_turn ? games::legal_moves(*board) : std::vector<std::int32_t>{};
  b["scores"] = Json::array({ones, twos});
  b["lastMove"] = match.moves.empty() ? Json(nullptr) : Json(match.moves.back());
  out["board"] = std::move(b);
  return out;
}

}  // namespace

Json games_view(AppState& app) {
  const std::string own = app.own_id_text;
  std::set<std::string> nearby;
  Profile profile;
  {
    auto state = lock_state(app);
    for (const auto& [id, entry] : state->nearby) nearby.insert(id);
  }
  profile = lock_state(app)->profile;

  Json people = Json::array();
  Json me = Json::object();
  me["id"] = own;
  me["name"] = "You";
  me["emoji"] = profile.emoji;
  me["color"] = profile.color;
  me["me"] = true;
  people.push_back(std::move(me));
  std::vector<PeerRow> persons;
  {
    auto db = lock_db(app);
    for (PeerRow& peer : all_peers(db.db())) {
      if (!peer.id.starts_with("g:") && peer.pub.size() == 32) persons.push_back(std::move(peer));
    }
  }
  // The card features through the cache, under one hold of the games lock: the rows already
  // hold the stored cards.
  std::vector<std::map<std::string, std::string>> features_of(persons.size());
  {
    auto guard = games_state(app);
    GamesState& state = loaded_games(app, guard);
    for (std::size_t i = 0; i < persons.size(); ++i) {
      features_of[i] = cached_card_features(state, persons[i].id, persons[i].card);
    }
  }
  std::set<std::string> shown_opponents;  // kept persons who are not blocked
  for (std::size_t i = 0; i < persons.size(); ++i) {
    const PeerRow& peer = persons[i];
    const auto& features = features_of[i];
    Json entry = Json::object();
    entry["id"] = peer.id;
    entry["name"] = peer.name;
    entry["emoji"] = peer.emoji;
    entry["color"] = peer.color;
    entry["accepted"] = peer.accepted;
    entry["blocked"] = peer.blocked;
    entry["reachable"] = nearby.count(peer.id) > 0;
    for (const char* key : {"gm", "gt", "gx", "gi"}) entry[key] = feature_supported(features, key);
    people.push_back(std::move(entry));
    if (!peer.blocked) shown_opponents.insert(peer.id);
  }

  Json groups = Json::array();
  Json unread = Json::object();
  {
    auto db = lock_db(app);
    for (const GroupRow& group : active_group_ids(db.db())) {
      if (std::find(group.members.begin(), group.members.end(), own) == group.members.end()) continue;
      const std::optional<PeerRow> row = get_peer(db.db(), group.id);
      Json entry = Json::object();
      entry["id"] = group.id;
      entry["name"] = row ? row->name : std::string("Group");
      entry["emoji"] = row ? row->emoji : std::string("\xF0\x9F\x91\xA5");
      entry["color"] = row ? row->color : 0;
      entry["members"] = group.members;
      entry["admin"] = group.admin;
      groups.push_back(std::move(entry));
    }
  }
  {
    auto db = lock_db(app);
    auto shared = lock_state(app);
    // The chat list's seeks give exactly the conversation list, without a pass over every message;
    // the snapshot's copy of it serves while nothing was written since.
    const std::vector<ConversationEntry>& conversations = cached_chat_list(db.db(), shared->chat_list_cache);
    // Each conversation is in the list once, so its member is appended without the object's
    // search for an equal key (a pass over all members before it).
    Json::object_t& members = unread.get_ref<Json::object_t&>();
    members.reserve(conversations.size());
    for (const ConversationEntry& entry : conversations) members.Container::emplace_back(entry.convo, entry.unread);
  }

  auto guard = games_state(app);
  GamesState& state = loaded_games(app, guard);
  const std::int64_t now = now_ms(app);
  track_heard_games(state, now);
  store_heard_games(app, state);
  // "silent": the game cannot be removed as finished, but its other side has sent nothing for a
  // day, so it may be removed on this device alone.
  Json chess = Json::array();
  for (const games::ChessGame* game : games::visible_chess_games(state.chess)) {
    if (shown_opponents.count(games::chess_opponent(*game, own)) == 0) continue;
    Json view;
    chess_view_of(state, *game, own, &view);
    view["silent"] = !games::chess_game_removable(*game) && game_silent(state, game->id, now);
    chess.push_back(std::move(view));
  }
  forget_old_chess_views(state);
  Json table = Json::array();
  for (const games::TableGame& game : state.table.records) {
    if (!game.archived && game_peer_allowed(app, game.group, own) && game_peer_allowed(app, game.group, game.host)) {
      Json view = games::table_view(game, own);
      const bool finished = games::table_phase_final(game.phase) && game.pending.empty();
      view["silent"] = !finished && game_silent(state, game.id, now);
      table.push_back(std::move(view));
    }
  }
  Json imposter = Json::array();
  for (const games::ImposterGame& game : state.imposter.games) {
    if (!game.archived && game_peer_allowed(app, game.group, own) && game_peer_allowed(app, game.group, game.host)) {
      Json view = games::imposter_view(game, own);
      const bool finished = games::imposter_phase_final(game.phase) && game.pending.empty();
      view["silent"] = !finished && game_silent(state, game.id, now);
      imposter.push_back(std::move(view));
    }
  }
  Json solo = Json::array();
  for (const games::SoloMatch& match : state.solo) solo.push_back(solo_entry(match));

  std::optional<std::string> error = state.error;
  if (!error) error = state.chess.save_error;
  if (!error) error = state.table.save_error;
  if (!error) error = state.imposter.save_error;

  Json view = Json::object();
  // The members live in a vector whose keys are const, so growing it copies every member made so
  // far (all the chess views among them): make room for the ten first.
  view.get_ref<Json::object_t&>().reserve(10);
  view["me"] = own;
  view["people"] = std::move(people);
  view["groups"] = std::move(groups);
  view["unread"] = std::move(unread);
  view["chess"] = std::move(chess);
  view["table"] = std::move(table);
  view["imposter"] = std::move(imposter);
  view["solo"] = std::move(solo);
  view["packs"] = Json::array({"Animals", "Food", "Places", "Objects"});
  view["error"] = error ? Json(*error) : Json(nullptr);
  return view;
}

Json games_snapshot_part(AppState& app) {
  const std::string& own = app.own_id_text;
  auto guard = games_state(app);
  GamesState& state = loaded_games(app, guard);
  std::int64_t waiting = 0;
  for (const games::ChessGame& game : state.chess.games) {
    if (game.phase != games::ChessPhase::kArchived && chess_waits(state, game, own)) ++waiting;
  }
  forget_old_chess_views(state);
  for (const games::TableGame& game : state.table.records) {
    if (!game.archived && table_waits(game, own)) ++waiting;
  }
  for (const games::ImposterGame& game : state.imposter.games) {
    if (!game.archived && imposter_waits(game, own)) ++waiting;
  }
  Json part = Json::object();
  part["waiting"] = waiting;
  part["error"] = state.error ? Json(*state.error) : Json(nullptr);
  return part;
}

}  // namespace korvane::app
