#include "korvane/core/games/table_games.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "korvane/core/games/cell_board.hpp"
#include "korvane/core/games/game_json.hpp"

namespace korvane::games {
namespace {

using detail::contains_text;
using detail::is_peer_id;
using detail::map_find;
using detail::map_set;

constexpr std::string_view kHostOnlyKeys[] = {"rolls", "processed", "acknowledgements", "sent", "pending", "archived"};

bool is_command(std::string_view action) {
  for (std::string_view known : {"join", "leave", "cancel", "start", "move", "bid", "challenge", "roll"}) {
    if (action == known) return true;
  }
  return false;
}

// A signed 32-bit number written exactly as it prints: "7" and "-3", never "07", "+7" or "-0".
std::optional<std::int32_t> parse_printed_int(std::string_view text) {
  if (text.empty() || text.size() > 11) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  if (std::to_string(value) != text) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int32_t total_dice(const TableGame& game) {
  std::int32_t total = 0;
  for (const auto& [member, size] : game.sizes) total += size;
  return total;
}

std::size_t players_left(const MemberMap<std::int32_t>& sizes) {
  return static_cast<std::size_t>(
      std::count_if(sizes.begin(), sizes.end(), [](const auto& entry) { return entry.second > 0; }));
}

std::optional<TableGame> apply_board_move(TableGame game, std::string_view value) {
  auto move = parse_printed_int(value);
  if (!move) return std::nullopt;
  auto board = board_from_moves(game.kind, game.moves);
  if (!board) return std::nullopt;
  auto next = apply_move(*board, *move);
  if (!next) return std::nullopt;
  game.moves.push_back(*move);
  if (next->winner == -1) {
    game.phase = "play";
    game.turn = game.members[static_cast<std::size_t>(next->turn - 1)];
    game.winner.clear();
  } else {
    game.phase = "done";
    game.turn.clear();
    game.winner = next->winner == 0 ? std::string("draw") : game.members[static_cast<std::size_t>(next->winner - 1)];
  }
  return game;
}

std::optional<TableGame> apply_bid(TableGame game, std::string_view actor, std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Each part may carry a sign in general, but only the printed form of the pair is a bid.
  auto quantity = parse_printed_int(value.substr(0, colon));
  auto face = parse_printed_int(value.substr(colon + 1));
  if (!quantity || !face) return std::nullopt;
  const std::int32_t q = *quantity;
  const std::int32_t f = *face;
  if (q < 1 || q > total_dice(game) || f < 1 || f > 6) return std::nullopt;
  if (!(q > game.quantity || (q == game.quantity && f > game.face))) return std::nullopt;
  auto next = next_player_with_dice(game.members, game.sizes, actor);
  if (!next) return std::nullopt;
  game.turn = std::move(*next);
  game.bidder = std::string(actor);
  game.quantity = q;
  game.face = f;
  return game;
}

std::optional<TableGame> apply_challenge(const TableGames& state, TableGame game, std::string_view actor) {
  // Only the host holds every roll; a member's device just lets the command be queued.
  if (state.own_id != game.host) return game;
  std::int32_t count = 0;
  for (const auto& [member, dice] : game.rolls) {
    for (std::int32_t die : dice) count += die == game.face ? 1 : 0;
  }
  const std::string loser = count < game.quantity ? game.bidder : std::string(actor);
  bool lowered = false;
  for (auto& [member, size] : game.sizes) {
    if (member == loser) {
      --size;
      lowered = true;
      break;
    }
  }
  if (!lowered) return std::nullopt;
  if (players_left(game.sizes) == 1) {
    game.phase = "done";
    for (const auto& [member, size] : game.sizes) {
      if (size > 0) game.winner = member;
    }
  } else {
    game.phase = "reveal";
    game.winner.clear();
  }
  game.challenger = std::string(actor);
  game.loser = loser;
  game.actual = count;
  game.revealed = std::move(game.rolls);
  game.rolls.clear();
  game.mine.clear();
  game.turn.clear();
  return game;
}

const TableGame* find_game(const TableGames& state, std::string_view id) {
  for (const TableGame& game : state.records) {
    if (game.id == id) return &game;
  }
  return nullptr;
}

std::string notice_chat(const TableGames& state, const TableGame& game) {
  if (!game.group.empty()) return "g:" + game.group;
  for (const auto& member : game.members) {
    if (member != state.own_id) return member;
  }
  return {};
}

void append_notices(const TableGames& state, const TableGame& game, const TableGame* old, TableOutputs& outputs) {
  const std::string title(table_kind_title(game.kind).value_or(""));
  const auto notice = [&](std::string_view event, std::string line) {
    outputs.items.emplace_back(GameNotice{.id = "game:" + game.kind + ":" + game.id + ":" + std::string(event),
                                          .chat = notice_chat(state, game),
                                          .text = title + " · " + line});
  };
  const auto name = [&](const std::string& id) { return outputs.name_callback ? outputs.name_callback(id) : id; };
  if (old == nullptr && game.phase == "lobby") notice("invite", name(game.host) + " invited players");
  if ((old == nullptr || old->phase == "lobby") && game.phase != "lobby" && game.phase != "canceled") {
    std::string names;
    for (const auto& member : game.members) {
      if (!names.empty()) names += " vs ";
      names += name(member);
    }
    notice("start", "Game started · " + names);
  }
  if (game.phase == "canceled" && old != nullptr && old->phase != "canceled") {
    notice("close", "Game closed · a player left or the host canceled");
  }
  if (game.phase == "done" && (old == nullptr || old->phase != "done")) {
    const std::string verdict = game.winner == "draw" ? std::string("It's a draw") : name(game.winner) + " won";
    notice("result", verdict + " · game ended");
  }
}

bool member_ok(const TableOutputs& outputs, std::string_view group, std::string_view member) {
  return outputs.member_callback && outputs.member_callback(group, member);
}

void send_to(TableOutputs& outputs, const std::string& to, const std::string& group, const Json& message) {
  outputs.items.emplace_back(
      GameMessageOut{.to = to, .group = group, .body = write_canonical_json(message), .kind = "table"});
}

std::string final_push_key(const TableGame& game, std::string_view member) {
  return game.id + "/" + std::string(member) + "/" + std::to_string(game.revision);
}

std::int32_t* final_push_count(TableGames& state, const std::string& key) {
  for (auto& [k, v] : state.final_state_pushes) {
    if (k == key) return &v;
  }
  state.final_state_pushes.emplace_back(key, 0);
  return &state.final_state_pushes.back().second;
}

// Forgets the counts of games no longer held and of revisions passed.
void prune_final_pushes(TableGames& state) {
  std::erase_if(state.final_state_pushes, [&](const auto& entry) {
    const TableGame* game = find_game(state, entry.first.substr(0, entry.first.find('/')));
    return game == nullptr || !entry.first.ends_with("/" + std::to_string(game->revision));
  });
}

bool read_int(const Json& object, const char* key, std::int32_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  auto value = detail::json_int32(*it);
  if (!value) return false;
  out = *value;
  return true;
}

void receive_seen(TableGames& state, TableOutputs& outputs, std::string_view sender, std::string_view group,
                  const Json& message, const TableGame* local) {
  std::int32_t r = 0;
  if (!read_int(message, "r", r) || local == nullptr) return;
  if (local->host != state.own_id || local->group != group || !contains_text(local->members, sender)) return;
  if (r != local->revision) return;
  TableGame next = *local;
  map_set(next.acknowledgements, sender, r);
  table_save_and_notify(state, std::move(next), outputs);
}

void receive_state(TableGames& state, TableOutputs& outputs, std::string_view sender, std::string_view group,
                   const Json& message, const TableGame* local_ptr) {
  auto to = json_string(message, "to");
  if (!to || *to != state.own_id) return;
  if (local_ptr != nullptr) {
    const TableGame& local = *local_ptr;
    if (local.host.size() != 16 || local.host == state.own_id || local.host != sender || local.group != group) return;
  }
  auto view_it = message.find("view");
  if (view_it == message.end() || !view_it->is_object()) return;
  for (std::string_view key : kHostOnlyKeys) {
    if (view_it->contains(key)) return;
  }
  auto view = read_table_game(*view_it, state.own_id);
  std::int32_t r = 0;
  std::int32_t last = 0;
  if (!view || !read_int(message, "r", r) || !read_int(message, "last", last)) return;
  if (view->id != json_string(message, "g") || view->host != sender || view->group != group || r != view->revision ||
      last < 0 || last > kTableMaxSequence) {
    return;
  }
  const std::optional<TableGame> local = local_ptr ? std::optional<TableGame>(*local_ptr) : std::nullopt;
  const Json seen = table_command_message(*view, "seen", 0, "");
  if (!local) {
    if (view->phase != "canceled") {
      const auto active =
          std::count_if(state.records.begin(), state.records.end(), [](const TableGame& g) { return !g.archived; });
      if (view->phase != "lobby" || static_cast<std::size_t>(active) >= kTableMaxActive) return;
      for (const auto& member : view->members) {
        if (!member_ok(outputs, group, member)) return;
      }
    }
  } else {
    if (view->members != local->members || view->kind != local->kind || view->mode != local->mode) return;
    if (r == local->revision) {
      TableGame plain = *local;
      plain.sent = 0;
      plain.pending.clear();
      plain.archived = false;
      if (*view == plain) send_to(outputs, std::string(sender), std::string(group), seen);
      return;
    }
    if (r < local->revision) {
      send_to(outputs, std::string(sender), std::string(group), seen);
      return;
    }
  }
  TableGame merged = *view;
  merged.sent = local ? local->sent : 0;
  merged.pending = local && last < local->sent ? local->pending : std::string();
  merged.archived = local ? local->archived : merged.phase == "canceled";
  const std::string title(table_kind_title(merged.kind).value_or(""));
  const bool new_game = !local;
  if (!table_save_and_notify(state, merged, outputs)) return;
  if (new_game) {
    if (merged.phase != "canceled") {
      outputs.items.emplace_back(
          GameAlert{.peer = std::string(sender), .text = title + " invitation · open Games to join"});
    }
  } else if (!local->archived && (local->phase != merged.phase || local->turn != merged.turn)) {
    outputs.items.emplace_back(GameAlert{.peer = std::string(sender), .text = title + " · game updated"});
  }
  send_to(outputs, std::string(sender), std::string(group), seen);
}

void receive_command(TableGames& state, TableOutputs& outputs, std::string_view sender, std::string_view group,
                     const Json& message, std::string_view action, const TableGame* local) {
  if (local == nullptr) return;
  auto value = json_string(message, "x");
  if (!value || detail::utf16_length(*value) > kTableMaxValueUnits) return;
  if (local->host != state.own_id || local->group != group || !is_command(action)) return;
  const TableGame before = *local;
  if (!table_handle_command(state, before, sender, message, outputs)) return;
  if (const TableGame* after = find_game(state, before.id);
      after != nullptr && !after->archived && after->revision != before.revision &&
      (after->phase != before.phase || after->turn != before.turn || after->accepted != before.accepted)) {
    const std::string title(table_kind_title(after->kind).value_or(""));
    outputs.items.emplace_back(GameAlert{.peer = std::string(sender), .text = title + " · game updated"});
  }
  table_outbox(state, outputs);
}

}  // namespace

// ---- rules ---------------------------------------------------------------------------------

TableGame cancel_table_game(TableGame game) {
  game.phase = "canceled";
  game.sizes.clear();
  game.mine.clear();
  game.revealed.clear();
  game.rolls.clear();
  game.turn.clear();
  game.bidder.clear();
  game.challenger.clear();
  game.loser.clear();
  game.winner.clear();
  game.pending.clear();
  game.round = 0;
  game.quantity = 0;
  game.face = 0;
  game.actual = 0;
  return game;
}

std::optional<TableGame> dice_new_round(const TableGames& state, const TableGame& game) {
  TableGame next = game;
  if (game.round == 0) {
    next.sizes.clear();
    for (const auto& member : game.members) next.sizes.emplace_back(member, 5);
  }
  std::string starter;
  if (game.round == 0) {
    starter = game.host;
  } else {
    const std::int32_t* loser_size = map_find(next.sizes, game.loser);
    if (loser_size == nullptr) return std::nullopt;
    if (*loser_size > 0) {
      starter = game.loser;
    } else {
      auto following = next_player_with_dice(next.members, next.sizes, game.loser);
      if (!following) return std::nullopt;
      starter = std::move(*following);
    }
  }
  next.rolls.clear();
  for (const auto& [member, size] : next.sizes) {
    if (size < 1) continue;
    std::vector<std::int32_t> dice;
    for (std::int32_t i = 0; i < size; ++i) dice.push_back(static_cast<std::int32_t>(state.dice_random(6)) + 1);
    next.rolls.emplace_back(member, std::move(dice));
  }
  next.phase = "play";
  next.round = game.round + 1;
  next.turn = std::move(starter);
  const std::vector<std::int32_t>* own = map_find(next.rolls, state.own_id);
  next.mine = own != nullptr ? *own : std::vector<std::int32_t>{};
  next.revealed.clear();
  next.bidder.clear();
  next.challenger.clear();
  next.loser.clear();
  next.quantity = 0;
  next.face = 0;
  next.actual = 0;
  return next;
}

std::optional<TableGame> table_apply_command(const TableGames& state, const TableGame& game, std::string_view actor,
                                             std::string_view action, std::string_view value) {
  if (table_phase_final(game.phase) || !contains_text(game.members, actor)) return std::nullopt;
  if (!value.empty() && action != "move" && action != "bid") return std::nullopt;
  const bool dice = game.kind == "dice";
  const bool is_host = actor == game.host;
  const bool on_turn = game.phase == "play" && actor == game.turn;

  if (action == "join") {
    if (game.phase != "lobby" || contains_text(game.accepted, actor)) return std::nullopt;
    TableGame next = game;
    next.accepted.emplace_back(actor);
    return next;
  }
  if (action == "start") {
    if (!is_host || game.phase != "lobby" || game.accepted.size() != game.members.size()) return std::nullopt;
    if (dice) return dice_new_round(state, game);
    TableGame next = game;
    next.phase = "play";
    next.turn = game.host;
    return next;
  }
  if (action == "leave") return cancel_table_game(game);
  if (action == "cancel") {
    if (!is_host) return std::nullopt;
    return cancel_table_game(game);
  }
  if (action == "move") {
    if (dice || !on_turn) return std::nullopt;
    return apply_board_move(game, value);
  }
  if (action == "bid") {
    if (!dice || !on_turn) return std::nullopt;
    return apply_bid(game, actor, value);
  }
  if (action == "challenge") {
    if (!dice || !on_turn || game.quantity <= 0) return std::nullopt;
    return apply_challenge(state, game, actor);
  }
  if (action == "roll") {
    if (!dice || game.phase != "reveal" || !is_host) return std::nullopt;
    return dice_new_round(state, game);
  }
  return std::nullopt;
}

bool table_handle_command(TableGames& state, const TableGame& game, std::string_view member, const Json& command,
                          TableOutputs& outputs) {
  auto s = detail::json_int32_member(command, "s");
  auto r = detail::json_int32_member(command, "r");
  if (!s || *s < 1 || *s > kTableMaxSequence || !r) return false;
  if (!contains_text(game.members, member) || !member_ok(outputs, game.group, member)) return false;
  const std::int32_t* processed = map_find(game.processed, member);
  const std::int32_t last = processed != nullptr ? *processed : 0;
  if (*s <= last) {
    table_state_push(state, game, member, outputs);  // a repeat: answer with the current state
    return true;
  }
  if (*s != last + 1) return false;
  const std::string action = json_string(command, "a").value_or("");
  const std::string value = json_string(command, "x").value_or("");

  std::optional<TableGame> applied;
  if (*r == game.revision || action == "leave" || action == "join") {
    applied = table_apply_command(state, game, member, action, value);
  }
  const bool own = member == state.own_id;
  if (!applied && own) return false;

  // A refused command of another member is consumed so its sender can move on, but only an
  // applied one raises the revision: a peer sending refused commands must not push the game to
  // the revision cap, past which not even leave or cancel could be applied.
  TableGame next = applied ? std::move(*applied) : game;
  if (applied) next.revision = game.revision + 1;
  map_set(next.processed, member, *s);
  if (own) next.sent = *s;
  if (next.revision > kTableMaxRevision) return false;
  const std::string id = next.id;
  if (!table_save_and_notify(state, std::move(next), outputs)) return false;
  if (!applied) {
    if (const TableGame* stored = find_game(state, id)) table_state_push(state, *stored, member, outputs);
  }
  return true;
}

// ---- exchange ------------------------------------------------------------------------------

Json table_command_message(const TableGame& game, std::string_view action, std::int32_t sequence,
                           std::string_view value) {
  Json message = Json::object();
  message["v"] = 1;
  message["g"] = game.id;
  message["a"] = action;
  message["r"] = game.revision;
  message["s"] = sequence;
  message["x"] = value;
  return message;
}

void table_state_push(TableGames& state, const TableGame& game, std::string_view member, TableOutputs& outputs) {
  if (member == state.own_id || !member_ok(outputs, game.group, member)) return;
  Json message = table_command_message(game, "state", 0, "");
  message["to"] = member;
  const std::int32_t* last = map_find(game.processed, member);
  message["last"] = last != nullptr ? *last : 0;
  Json view = table_game_json(game);
  for (std::string_view key : kHostOnlyKeys) view.erase(std::string(key));
  // Nobody sees another member's dice before the reveal.
  std::vector<std::int32_t> mine;
  if (game.kind == "dice" && game.phase == "play" && !game.rolls.empty()) {
    if (const auto* roll = map_find(game.rolls, member)) mine = *roll;
  }
  view["mine"] = mine;
  message["view"] = std::move(view);
  send_to(outputs, std::string(member), game.group, message);
}

void table_outbox(TableGames& state, TableOutputs& outputs) {
  const std::vector<TableGame> records = state.records;
  for (const TableGame& original : records) {
    TableGame game = original;
    const bool host = game.host == state.own_id;
    if (host && !table_phase_final(game.phase)) {
      const bool all_ok = std::all_of(game.members.begin(), game.members.end(),
                                      [&](const std::string& m) { return member_ok(outputs, game.group, m); });
      if (!all_ok) {
        // A member who no longer passes the check (left the group, blocked) ends the match.
        TableGame canceled = cancel_table_game(game);
        canceled.revision = game.revision + 1;
        if (canceled.revision > kTableMaxRevision || !table_save_and_notify(state, canceled, outputs)) continue;
        game = std::move(canceled);
      }
    }
    if (!host) {
      if (!game.pending.empty() && member_ok(outputs, game.group, state.own_id) &&
          member_ok(outputs, game.group, game.host)) {
        outputs.items.emplace_back(
            GameMessageOut{.to = game.host, .group = game.group, .body = game.pending, .kind = "table"});
      }
      continue;
    }
    for (const auto& member : game.members) {
      if (member == state.own_id) continue;
      const std::int32_t* ack = map_find(game.acknowledgements, member);
      if (ack != nullptr && *ack == game.revision) continue;
      if (table_phase_final(game.phase)) {
        // Bounded: a member that lost the finished game would never confirm it.
        std::int32_t* pushes = final_push_count(state, final_push_key(game, member));
        if (*pushes >= kTableFinalStatePushes) continue;
        ++*pushes;
      }
      table_state_push(state, game, member, outputs);
    }
  }
  prune_final_pushes(state);
}

void table_receive(TableGames& state, TableOutputs& outputs, std::string_view sender, std::string_view group,
                   std::string_view payload) {
  if (!is_peer_id(sender) || payload.size() > 4096) return;
  if (!member_ok(outputs, group, sender) || !member_ok(outputs, group, state.own_id)) return;
  auto message = read_json_object(payload);
  if (!message) return;
  auto v = message->find("v");
  if (v == message->end() || !v->is_number_integer() || detail::json_int32(*v) != 1) return;
  auto g = json_string(*message, "g");
  auto a = json_string(*message, "a");
  if (!g || !is_game_id(*g) || !a) return;
  const TableGame* local = find_game(state, *g);
  if (*a == "seen") {
    receive_seen(state, outputs, sender, group, *message, local);
  } else if (*a == "state") {
    receive_state(state, outputs, sender, group, *message, local);
  } else {
    receive_command(state, outputs, sender, group, *message, *a, local);
  }
}

bool table_save_and_notify(TableGames& state, TableGame game, TableOutputs& outputs) {
  std::vector<TableGame> active;
  std::vector<TableGame> archived;
  for (const TableGame& record : state.records) {
    if (record.id != game.id) (record.archived ? archived : active).push_back(record);
  }
  (game.archived ? archived : active).push_back(std::move(game));
  if (archived.size() > kTableMaxArchived) {
    archived.erase(archived.begin(), archived.end() - static_cast<std::ptrdiff_t>(kTableMaxArchived));
  }
  std::vector<TableGame> records = std::move(active);
  const std::size_t active_count = records.size();
  records.insert(records.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
  std::string text = table_games_json(records);
  if (active_count > kTableMaxActive || text.size() > kTableFileCap) {
    state.save_error = std::string(kTableSaveError);
    return false;
  }
  const std::vector<TableGame> old = std::move(state.records);
  state.records = std::move(records);
  state.file_text = std::move(text);
  state.save_error.reset();
  for (const TableGame& record : state.records) {
    const TableGame* before = nullptr;
    for (const TableGame& o : old) {
      if (o.id == record.id) before = &o;
    }
    if ((before != nullptr && *before == record) || record.archived) continue;
    append_notices(state, record, before, outputs);
  }
  return true;
}

bool table_own_command(TableGames& state, TableOutputs& outputs, std::string_view game_id, std::string_view action,
                       std::string_view value) {
  const TableGame* found = find_game(state, game_id);
  if (found == nullptr) return false;
  TableGame game = *found;
  if (table_phase_final(game.phase) || !member_ok(outputs, game.group, state.own_id) ||
      !member_ok(outputs, game.group, game.host) || game.sent >= kTableMaxSequence || !game.pending.empty() ||
      !is_command(action) || detail::utf16_length(value) > kTableMaxValueUnits) {
    return false;
  }
  const Json command = table_command_message(game, action, game.sent + 1, value);
  if (game.host == state.own_id) {
    if (!table_handle_command(state, game, state.own_id, command, outputs)) return false;
  } else {
    if (!table_apply_command(state, game, state.own_id, action, value)) return false;
    game.sent += 1;
    game.pending = write_canonical_json(command);
    if (!table_save_and_notify(state, std::move(game), outputs)) return false;
  }
  table_outbox(state, outputs);
  return true;
}

// ---- view ----------------------------------------------------------------------------------

namespace {

std::string_view rules_text(std::string_view kind) {
  if (kind == "four") {
    return "Drop a counter into a column. Connect four across, down or diagonally to win. Blue moves first.";
  }
  if (kind == "reversi") {
    return "Place a disc to trap cream or blue discs between your own. All trapped lines flip. Turns pass "
           "automatically if there is no legal move. Most discs wins when neither player can move.";
  }
  if (kind == "dice") {
    return "Each player starts with five private dice. Bid how many dice of a face exist across all players. "
           "Raise the quantity, or keep it and raise the face. On your turn, call a bluff instead. If at least "
           "that many exist, the challenger loses one die; otherwise the bidder loses one. No wild faces. The "
           "loser starts next, or the next player if eliminated. Last player with dice wins.";
  }
  if (kind == "dots") {
    return "Join two neighboring dots. Close the fourth side of a box to claim it and take another turn. One "
           "line can claim two boxes. Most boxes wins after all 16 are claimed. Blue starts.";
  }
  if (kind == "gomoku") {
    return "Take turns placing a stone on an empty square. Make five or more in a row across, down or "
           "diagonally. This compact freestyle game uses a 9 × 9 board, with no forbidden moves or opening "
           "restrictions. Blue starts.";
  }
  return "";
}

std::pair<int, int> board_size(std::string_view kind) {
  if (kind == "four") return {7, 6};
  if (kind == "reversi") return {8, 8};
  if (kind == "dots") return {4, 4};
  if (kind == "gomoku") return {9, 9};
  return {0, 0};
}

}  // namespace

Json table_view(const TableGame& game, std::string_view own_id) {
  const bool final = table_phase_final(game.phase);
  const bool waiting = !game.pending.empty();
  const bool my_turn = game.phase == "play" && game.turn == own_id;
  Json view = Json::object();
  view["id"] = game.id;
  view["kind"] = game.kind;
  view["title"] = table_kind_title(game.kind).value_or("");
  view["rules"] = rules_text(game.kind);
  view["mode"] = game.mode;
  view["group"] = game.group;
  view["phase"] = game.phase;
  view["revision"] = game.revision;
  view["host"] = game.host;
  view["isHost"] = own_id == game.host;
  view["members"] = game.members;
  view["accepted"] = game.accepted;
  view["turn"] = game.turn;
  view["myTurn"] = my_turn;
  view["winner"] = game.winner;
  view["iWon"] = game.winner == own_id;
  view["pending"] = waiting;
  view["archived"] = game.archived;
  view["canJoin"] = game.phase == "lobby" && !contains_text(game.accepted, own_id);
  view["canStart"] = game.phase == "lobby" && own_id == game.host && game.accepted.size() == game.members.size();
  view["canLeave"] = !final;
  view["canCancel"] = own_id == game.host && !final;
  view["canRemove"] = final && !waiting;

  if (game.kind == "dice") {
    view["round"] = game.round;
    Json sizes = Json::object();
    for (const auto& [member, size] : game.sizes) sizes[member] = size;
    view["sizes"] = std::move(sizes);
    const std::int32_t total = total_dice(game);
    view["totalDice"] = total;
    view["dice"] = game.mine;
    if (game.quantity >= 1) {
      view["bid"] = Json{{"quantity", game.quantity}, {"face", game.face}, {"bidder", game.bidder}};
    } else {
      view["bid"] = nullptr;
    }
    Json min_bid = nullptr;
    if (my_turn && !waiting) {
      if (game.quantity == 0) {
        min_bid = Json{{"quantity", 1}, {"face", 1}};
      } else if (game.face < 6) {
        min_bid = Json{{"quantity", game.quantity}, {"face", game.face + 1}};
      } else if (game.quantity < total) {
        min_bid = Json{{"quantity", game.quantity + 1}, {"face", 1}};
      }
    }
    view["canBid"] = !min_bid.is_null();
    view["minBid"] = std::move(min_bid);
    view["canChallenge"] = !waiting && game.quantity >= 1 && my_turn;
    view["canRoll"] = own_id == game.host && game.phase == "reveal";
    view["challenger"] = game.challenger;
    view["loser"] = game.loser;
    view["actual"] = game.actual;
    Json revealed = Json::object();
    for (const auto& [member, dice] : game.revealed) revealed[member] = dice;
    view["revealed"] = std::move(revealed);
    return view;
  }

  auto board = board_from_moves(game.kind, game.moves);
  if (!board) return view;
  const auto [width, height] = board_size(game.kind);
  view["width"] = width;
  view["height"] = height;
  view["cells"] = board->cells;
  int seat = 0;
  for (std::size_t i = 0; i < game.members.size() && i < 2; ++i) {
    if (game.members[i] == own_id) seat = static_cast<int>(i) + 1;
  }
  view["player"] = seat;
  view["color"] = seat == 1 ? "blue" : seat == 2 ? "cream" : "";
  view["legal"] = my_turn && !waiting ? legal_moves(*board) : std::vector<std::int32_t>{};
  Json scores = Json::object();
  const std::size_t first_counted = game.kind == "dots" ? 40 : 0;
  for (std::size_t i = 0; i < game.members.size(); ++i) {
    int count = 0;
    for (std::size_t c = first_counted; c < board->cells.size(); ++c) {
      count += board->cells[c] == static_cast<std::int32_t>(i + 1) ? 1 : 0;
    }
    scores[game.members[i]] = count;
  }
  view["scores"] = std::move(scores);
  view["moves"] = game.moves.size();
  view["lastMove"] = game.moves.empty() ? Json(nullptr) : Json(game.moves.back());
  return view;
}

}  // namespace korvane::games
