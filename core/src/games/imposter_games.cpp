#include "korvane/core/games/imposter_games.hpp"

#include <algorithm>
#include <limits>

#include "game_json.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

using detail::contains_text;
using detail::is_peer_id;
using detail::map_find;
using detail::map_set;

constexpr std::string_view kHiddenKeys[] = {"secret",           "spy",  "ballots", "processed",
                                            "acknowledgements", "sent", "pending", "archived"};
constexpr std::size_t kMaxValueUnits = 48;

bool is_member_action(std::string_view action) {
  for (std::string_view known :
       {"join", "leave", "start", "clue", "vote", "voting", "guess", "cancel", "discuss", "judge"}) {
    if (action == known) return true;
  }
  return false;
}

// A string as it is, a number as its decimal text, anything else as its JSON text; absent: empty.
std::string command_text(const Json& command, const char* key) {
  auto it = command.find(key);
  if (it == command.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return write_canonical_json(*it);
}

std::string trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool member_ok(const MemberCallback& callback, std::string_view group, std::string_view member) {
  return callback && callback(group, member);
}

ImposterGame* find_game(ImposterGames& state, std::string_view id) {
  for (ImposterGame& game : state.games) {
    if (game.id == id) return &game;
  }
  return nullptr;
}

// The role and word `member` may know of `game`.
std::pair<std::string, std::string> role_and_word_for(const ImposterGame& game, std::string_view member) {
  if (game.phase == "lobby" || game.phase == "canceled") return {"", ""};
  if (game.phase == "done") {
    if (member == game.revealed_spy) return {"imposter", ""};
    return {"crew", game.revealed_word};
  }
  if (member == game.spy) return {"imposter", ""};
  return {"crew", game.secret};
}

void start_match(ImposterGames& state, ImposterGame& game) {
  const std::uint64_t n = game.members.size();
  game.spy = game.members[random_below(state.random_source, n)];
  const auto words = *category_words(game.category);
  game.secret = std::string(words[random_below(state.random_source, 8)]);
  const auto rotation = static_cast<std::ptrdiff_t>(random_below(state.random_source, n));
  std::rotate(game.members.begin(), game.members.begin() + rotation, game.members.end());
  game.phase = "clues";
  auto [role, word] = role_and_word_for(game, game.host);
  game.role = std::move(role);
  game.word = std::move(word);
}

void count_vote(ImposterGame& game) {
  if (game.ballots.size() < game.members.size()) return;
  const ImposterPairs<std::int32_t> counts = tally_ballots(game.ballots);
  const std::vector<std::string> top = top_suspects(counts);
  if (top.size() == 1) {
    game.suspect = top.front();
    if (game.suspect == game.spy) {
      game.phase = "guess";
    } else {
      game = finish_imposter_game(std::move(game), "imposter");
    }
  } else {
    game = finish_imposter_game(std::move(game), "imposter");  // a tie lets the imposter go
  }
}

// The action applied to a copy, or nothing when its conditions are not met.
std::optional<ImposterGame> apply_action(ImposterGames& state, const ImposterCallbacks& callbacks, ImposterGame game,
                                         std::string_view sender, std::string_view action, std::string_view value,
                                         std::int32_t seen_revision) {
  const bool is_host = sender == game.host;
  if (imposter_phase_final(game.phase)) return std::nullopt;
  if (action == "join") {
    if (game.phase != "lobby" || contains_text(game.accepted, sender)) return std::nullopt;
    game.accepted.emplace_back(sender);
    return game;
  }
  if (action == "leave") return cancel_imposter_game(std::move(game));
  if (action == "cancel") {
    if (!is_host) return std::nullopt;
    return cancel_imposter_game(std::move(game));
  }
  if (action == "start") {
    if (!is_host || game.phase != "lobby" || game.accepted.size() != game.members.size()) return std::nullopt;
    for (const auto& member : game.members) {
      if (!member_ok(callbacks.member_callback, game.group, member)) return std::nullopt;
    }
    start_match(state, game);
    return game;
  }
  if (action == "clue") {
    if (seen_revision != game.revision || game.mode != "typed" || clue_turn(game) != sender ||
        !valid_clue_word(value) || words_match(value, game.secret)) {
      return std::nullopt;
    }
    map_set(game.clues, sender, std::string(value));
    if (game.clues.size() == game.members.size()) game.phase = "discussion";
    return game;
  }
  if (action == "discuss") {
    if (!is_host || game.mode != "spoken" || game.phase != "clues") return std::nullopt;
    game.phase = "discussion";
    return game;
  }
  if (action == "voting") {
    if (!is_host || game.phase != "discussion") return std::nullopt;
    game.phase = "vote";
    return game;
  }
  if (action == "vote") {
    if (game.phase != "vote" || map_find(game.ballots, sender) != nullptr || !contains_text(game.members, value) ||
        value == sender) {
      return std::nullopt;
    }
    game.ballots.emplace_back(std::string(sender), std::string(value));
    game.voters.emplace_back(sender);
    if (game.version == 2) game.counts = tally_ballots(game.ballots);
    count_vote(game);
    return game;
  }
  if (action == "guess") {
    if (game.mode != "typed" || game.phase != "guess" || sender != game.spy || !valid_guess_text(value)) {
      return std::nullopt;
    }
    const bool right = words_match(trim_blanks(value), game.secret);
    return finish_imposter_game(std::move(game), right ? "imposter" : "crew");
  }
  if (action == "judge") {
    if (!is_host || game.mode != "spoken" || game.phase != "guess") return std::nullopt;
    if (value == "correct") return finish_imposter_game(std::move(game), "imposter");
    if (value == "wrong") return finish_imposter_game(std::move(game), "crew");
    return std::nullopt;
  }
  return std::nullopt;
}

// Keyed by revision too: a later final state (a consumed command raises it) is pushed afresh.
std::string final_push_key(const ImposterGame& game, std::string_view member) {
  return game.id + "/" + std::string(member) + "/" + std::to_string(game.revision);
}

std::int32_t* final_push_count(ImposterGames& state, const std::string& key) {
  for (auto& [k, v] : state.final_state_pushes) {
    if (k == key) return &v;
  }
  state.final_state_pushes.emplace_back(key, 0);
  return &state.final_state_pushes.back().second;
}

bool worth_alert(const ImposterGame& now, std::string_view own_id, const ImposterGame& before) {
  if (now.phase != before.phase) return true;
  return clue_turn(now) == own_id && clue_turn(before) != own_id;
}

void receive_seen(ImposterGames& state, const ImposterCallbacks& callbacks, std::string_view sender,
                  std::string_view group, const Json& message, const ImposterGame* known) {
  auto r = detail::json_int32_member(message, "r");
  if (!r || known == nullptr || known->host != state.own_id || known->group != group ||
      !contains_text(known->members, sender) || *r != known->revision) {
    return;
  }
  ImposterGame next = *known;
  map_set(next.acknowledgements, sender, *r);
  imposter_save_and_notify(state, callbacks.name_callback, std::move(next));
}

void receive_state(ImposterGames& state, const ImposterCallbacks& callbacks, std::string_view sender,
                   std::string_view group, const Json& message, std::int32_t v, const std::string& g,
                   const ImposterGame* known_ptr) {
  auto to = json_string(message, "to");
  if (!to || *to != state.own_id) return;
  const std::optional<ImposterGame> known = known_ptr ? std::optional<ImposterGame>(*known_ptr) : std::nullopt;
  if (known &&
      (known->host == state.own_id || known->host.size() != 16 || known->host != sender || known->group != group)) {
    return;
  }
  auto view_it = message.find("view");
  if (view_it == message.end() || !view_it->is_object()) return;
  for (std::string_view key : kHiddenKeys) {
    if (view_it->contains(key)) return;
  }
  auto view = read_imposter_game(*view_it, state.own_id);
  auto r = detail::json_int32_member(message, "r");
  auto last = detail::json_int32_member(message, "last");
  if (!view || !r || !last) return;
  if (view->version != v || (known && view->host != known->host) || view->id != g || view->group != group ||
      view->host != sender || view->revision != *r || *last < 0 || *last > kImposterMaxSequence) {
    return;
  }
  const std::string seen = write_canonical_json(imposter_command_message(*view, "seen", 0, ""));
  if (!known) {
    if (view->phase == "canceled") {
      ImposterGame archived = *view;
      archived.archived = true;
      if (!imposter_save_and_notify(state, callbacks.name_callback, std::move(archived))) return;
    } else if (view->phase == "lobby") {
      const auto active = std::count_if(state.games.begin(), state.games.end(),
                                        [](const ImposterGame& game) { return !game.archived; });
      if (static_cast<std::size_t>(active) >= kImposterMaxActive) return;
      for (const auto& member : view->members) {
        if (!member_ok(callbacks.member_callback, group, member)) return;
      }
      if (!imposter_save_and_notify(state, callbacks.name_callback, *view)) return;
      queue_imposter_alert(state, sender, "Imposter invitation · open Games to join");
    } else {
      return;
    }
    queue_imposter_message(state, sender, group, seen);
    return;
  }
  std::vector<std::string> view_members = view->members;
  std::vector<std::string> known_members = known->members;
  std::sort(view_members.begin(), view_members.end());
  std::sort(known_members.begin(), known_members.end());
  if (view_members != known_members) return;
  if (view->revision == known->revision) {
    ImposterGame plain = *known;
    plain.sent = 0;
    plain.pending.clear();
    plain.archived = false;
    if (!imposter_games_equal(*view, plain)) return;
  }
  if (view->revision > known->revision) {
    ImposterGame next = *view;
    next.sent = known->sent;
    next.archived = known->archived;
    next.pending = *last < known->sent ? known->pending : std::string();
    if (!imposter_save_and_notify(state, callbacks.name_callback, next)) return;
    if (!known->archived && worth_alert(next, state.own_id, *known)) {
      queue_imposter_alert(state, sender, "Imposter · game updated");
    }
  }
  queue_imposter_message(state, sender, group, seen);
}

void receive_command(ImposterGames& state, const ImposterCallbacks& callbacks, std::string_view sender,
                     std::string_view group, const Json& message, const std::string& action,
                     const ImposterGame* known) {
  if (known == nullptr) return;
  auto value = json_string(message, "x");
  if (!value || detail::utf16_length(*value) > kMaxValueUnits) return;
  if (known->host != state.own_id || known->group != group || !is_member_action(action)) return;
  const ImposterGame before = *known;
  if (!imposter_apply_command(state, callbacks, before, sender, message)) return;
  const ImposterGame* after = find_game(state, before.id);
  if (after != nullptr && after->revision != before.revision && !before.archived &&
      (after->phase != before.phase || worth_alert(*after, state.own_id, before) ||
       after->accepted.size() > before.accepted.size())) {
    queue_imposter_alert(state, sender, "Imposter · game updated");
  }
  imposter_outbox(state, callbacks);
}

}  // namespace

// ---- rules ---------------------------------------------------------------------------------

std::uint64_t random_below(const ImposterRandom& source, std::uint64_t n) {
  // Requires: n >= 1.
  if (source) return source(n) % n;
  return korvane::random_below(n);
}

std::optional<std::string> clue_turn(const ImposterGame& game) {
  if (game.phase != "clues" || game.mode != "typed") return std::nullopt;
  for (const auto& member : game.members) {
    if (map_find(game.clues, member) == nullptr) return member;
  }
  return std::nullopt;
}

std::vector<std::string> top_suspects(const ImposterPairs<std::int32_t>& counts) {
  std::int32_t highest = 0;
  for (const auto& [member, count] : counts) highest = std::max(highest, count);
  std::vector<std::string> top;
  for (const auto& [member, count] : counts) {
    if (count == highest) top.push_back(member);
  }
  return top;
}

ImposterGame finish_imposter_game(ImposterGame game, std::string_view winner) {
  game.phase = "done";
  game.winner = std::string(winner);
  game.revealed_word = game.secret;
  game.revealed_spy = game.spy;
  return game;
}

ImposterGame cancel_imposter_game(ImposterGame game) {
  game.phase = "canceled";
  game.role.clear();
  game.word.clear();
  game.secret.clear();
  game.spy.clear();
  game.pending.clear();
  game.ballots.clear();
  return game;
}

bool imposter_apply_command(ImposterGames& state, const ImposterCallbacks& callbacks, const ImposterGame& game,
                            std::string_view sender, const Json& command) {
  auto s = detail::json_int32_member(command, "s");
  auto r = detail::json_int32_member(command, "r");
  if (!s || !r) return false;
  const std::string action = command_text(command, "a");
  const std::string value = command_text(command, "x");
  if (*s < 1 || *s > kImposterMaxSequence || game.members.empty() || !contains_text(game.members, sender) ||
      !member_ok(callbacks.member_callback, game.group, sender)) {
    return false;
  }
  const std::int32_t* processed = map_find(game.processed, sender);
  const std::int32_t last = processed != nullptr ? *processed : 0;
  if (*s <= last) {
    imposter_state_message(state, callbacks.member_callback, game, sender);  // a repeat
    return true;
  }
  if (*s != last + 1) return false;
  const bool own = sender == state.own_id;
  auto applied = apply_action(state, callbacks, game, sender, action, value, *r);
  if (!applied && own) return false;
  // Another member's refused command is consumed, so its queued copy clears on the next state.
  ImposterGame next = applied ? std::move(*applied) : game;
  map_set(next.processed, sender, *s);
  if (own) next.sent = *s;
  next.revision = game.revision + 1;
  if (next.revision > kImposterMaxRevision) return false;
  return imposter_save_and_notify(state, callbacks.name_callback, std::move(next));
}

// ---- messages ------------------------------------------------------------------------------

Json imposter_command_message(const ImposterGame& game, std::string_view action, std::int32_t sequence,
                              std::string_view value) {
  Json message = Json::object();
  message["v"] = game.version;
  message["g"] = game.id;
  message["a"] = action;
  message["r"] = game.revision;
  message["s"] = sequence;
  message["x"] = value;
  return message;
}

void imposter_state_message(ImposterGames& state, const MemberCallback& member_callback, const ImposterGame& game,
                            std::string_view member) {
  if (member == state.own_id || !member_ok(member_callback, game.group, member)) return;
  Json message = imposter_command_message(game, "state", 0, "");
  message["to"] = member;
  const std::int32_t* last = map_find(game.processed, member);
  message["last"] = last != nullptr ? *last : 0;
  Json view = imposter_game_json(game);
  for (std::string_view key : kHiddenKeys) view.erase(std::string(key));
  if (game.version == 1) {
    view.erase("version");
    view.erase("mode");
    view.erase("counts");
  }
  // The member's own role and word replace the host's, in place: the secret never travels to the
  // imposter, and nobody learns who the imposter is before the end.
  auto [role, word] = role_and_word_for(game, member);
  view["role"] = std::move(role);
  view["word"] = std::move(word);
  message["view"] = std::move(view);
  queue_imposter_message(state, member, game.group, write_canonical_json(message));
}

void queue_imposter_message(ImposterGames& state, std::string_view peer, std::string_view group, std::string text) {
  state.outputs.emplace_back(GameMessageOut{
      .to = std::string(peer), .group = std::string(group), .body = std::move(text), .kind = "imposter"});
}

void queue_imposter_alert(ImposterGames& state, std::string_view peer, std::string text) {
  state.outputs.emplace_back(GameAlert{.peer = std::string(peer), .text = std::move(text)});
}

GameOutputs take_imposter_outputs(ImposterGames& state) {
  GameOutputs out = std::move(state.outputs);
  state.outputs.clear();
  return out;
}

// ---- exchange ------------------------------------------------------------------------------

GameOutputs imposter_receive(ImposterGames& state, const ImposterCallbacks& callbacks, std::string_view sender,
                             std::string_view group, std::string_view payload) {
  [&] {
    if (!is_peer_id(sender) || payload.size() > 4096) return;
    if (!member_ok(callbacks.member_callback, group, sender) ||
        !member_ok(callbacks.member_callback, group, state.own_id)) {
      return;
    }
    auto message = read_json_object(payload);
    if (!message) return;
    auto v = detail::json_int32_member(*message, "v");
    auto a = json_string(*message, "a");
    const std::string g = command_text(*message, "g");
    if (!v || (*v != 1 && *v != 2) || !a || !is_game_id(g)) return;
    const ImposterGame* known = find_game(state, g);
    if (known != nullptr && known->version != *v) return;
    if (*a == "seen") {
      receive_seen(state, callbacks, sender, group, *message, known);
    } else if (*a == "state") {
      receive_state(state, callbacks, sender, group, *message, *v, g, known);
    } else {
      receive_command(state, callbacks, sender, group, *message, *a, known);
    }
  }();
  return take_imposter_outputs(state);
}

void imposter_outbox(ImposterGames& state, const ImposterCallbacks& callbacks) {
  const std::vector<ImposterGame> games = state.games;
  for (const ImposterGame& original : games) {
    ImposterGame game = original;
    const bool host = game.host == state.own_id;
    if (host && !imposter_phase_final(game.phase)) {
      const bool all_ok = std::all_of(game.members.begin(), game.members.end(), [&](const std::string& member) {
        return member_ok(callbacks.member_callback, game.group, member);
      });
      if (!all_ok) {
        ImposterGame canceled = cancel_imposter_game(game);
        canceled.revision = game.revision + 1;
        if (canceled.revision > kImposterMaxRevision ||
            !imposter_save_and_notify(state, callbacks.name_callback, canceled)) {
          continue;
        }
        game = std::move(canceled);
      }
    }
    if (!host) {
      if (!game.pending.empty() && member_ok(callbacks.member_callback, game.group, game.host) &&
          member_ok(callbacks.member_callback, game.group, state.own_id)) {
        queue_imposter_message(state, game.host, game.group, game.pending);
      }
      continue;
    }
    for (const auto& member : game.members) {
      if (member == state.own_id) continue;
      const std::int32_t* ack = map_find(game.acknowledgements, member);
      if (ack != nullptr && *ack == game.revision) continue;
      if (imposter_phase_final(game.phase)) {
        // Bounded: a member that lost the finished match would never confirm it.
        std::int32_t* pushes = final_push_count(state, final_push_key(game, member));
        if (*pushes >= kImposterFinalStatePushes) continue;
        ++*pushes;
      }
      imposter_state_message(state, callbacks.member_callback, game, member);
    }
  }
  // Forget the counts of games no longer held and of revisions passed.
  std::erase_if(state.final_state_pushes, [&](const auto& entry) {
    const ImposterGame* game = find_game(state, entry.first.substr(0, entry.first.find('/')));
    return game == nullptr || !entry.first.ends_with("/" + std::to_string(game->revision));
  });
}

bool imposter_own_command(ImposterGames& state, const ImposterCallbacks& callbacks, std::string_view game_id,
                          std::string_view action, std::string_view value) {
  const ImposterGame* found = find_game(state, game_id);
  if (found == nullptr) return false;
  ImposterGame game = *found;
  if (imposter_phase_final(game.phase) || !member_ok(callbacks.member_callback, game.group, state.own_id) ||
      !member_ok(callbacks.member_callback, game.group, game.host) || game.sent > 255 || !game.pending.empty() ||
      !is_member_action(action)) {
    return false;
  }
  bool value_ok = value.empty();
  if (action == "clue") value_ok = game.mode == "typed" && valid_clue_word(value);
  if (action == "guess") value_ok = game.mode == "typed" && valid_guess_text(value);
  if (action == "judge") value_ok = game.mode == "spoken" && (value == "wrong" || value == "correct");
  if (action == "vote") value_ok = is_peer_id(value);
  if (!value_ok) return false;
  const Json command = imposter_command_message(game, action, game.sent + 1, value);
  if (game.host == state.own_id) {
    if (!imposter_apply_command(state, callbacks, game, state.own_id, command)) return false;
  } else {
    if (action == "start" || action == "voting" || action == "cancel" || action == "discuss" || action == "judge") {
      return false;
    }
    game.pending = write_canonical_json(command);
    game.sent += 1;
    if (!imposter_save_and_notify(state, callbacks.name_callback, std::move(game))) return false;
  }
  imposter_outbox(state, callbacks);
  return true;
}

// ---- view ----------------------------------------------------------------------------------

Json imposter_clue_list(const ImposterGame& game) {
  Json list = Json::array();
  for (const auto& member : game.members) {
    if (const std::string* clue = map_find(game.clues, member))
      list.push_back(Json{{"player", member}, {"clue", *clue}});
  }
  return list;
}

Json imposter_view(const ImposterGame& game, std::string_view own_id) {
  const bool is_host = own_id == game.host;
  const bool done = game.phase == "done";
  std::string role;
  std::string word;
  if (done || game.phase == "lobby" || game.phase == "canceled" || !game.secret.empty()) {
    std::tie(role, word) = role_and_word_for(game, own_id);
  } else {
    role = game.role;
    word = game.word;
  }
  const std::optional<std::string> turn = clue_turn(game);
  const bool voted = contains_text(game.voters, own_id);
  const bool waiting = !game.pending.empty();

  Json actions = Json::array();
  const std::string closing = is_host ? "cancel" : "leave";
  if (imposter_phase_final(game.phase)) {
    if (!waiting) actions.push_back("remove");
  } else if (!waiting && game.sent <= 255) {
    if (game.phase == "lobby") {
      if (is_host && game.accepted.size() == game.members.size()) actions.push_back("start");
      if (!is_host && !contains_text(game.accepted, own_id)) actions.push_back("join");
    } else if (game.phase == "clues") {
      if (game.mode == "spoken" && is_host) actions.push_back("discuss");
      if (game.mode == "typed" && turn == own_id) actions.push_back("clue");
    } else if (game.phase == "discussion") {
      if (is_host) actions.push_back("voting");
    } else if (game.phase == "vote") {
      if (!voted) actions.push_back("vote");
    } else if (game.phase == "guess") {
      if (game.mode == "spoken" && is_host) actions.push_back("judge");
      if (game.mode == "typed" && role == "imposter") actions.push_back("guess");
    }
    actions.push_back(closing);
  }

  Json counts = Json::object();
  for (const auto& [member, count] : game.counts) counts[member] = count;
  Json view = Json::object();
  view["id"] = game.id;
  view["group"] = game.group;
  view["phase"] = game.phase;
  view["mode"] = game.mode;
  view["version"] = game.version;
  view["category"] = game.category;
  view["revision"] = game.revision;
  view["host"] = game.host;
  view["isHost"] = is_host;
  view["members"] = game.members;
  view["accepted"] = game.accepted;
  view["joined"] = contains_text(game.accepted, own_id);
  view["role"] = role;
  view["word"] = word;
  view["turn"] = turn ? Json(*turn) : Json(nullptr);
  view["myTurn"] = turn == own_id;
  view["clues"] = imposter_clue_list(game);
  view["voters"] = game.voters;
  view["voted"] = voted;
  view["counts"] = std::move(counts);
  view["suspect"] = game.suspect;
  view["winner"] = done ? game.winner : std::string();
  view["won"] = done && ((role == "imposter") == (game.winner == "imposter"));
  view["revealedSpy"] = done ? game.revealed_spy : std::string();
  view["revealedWord"] = done ? game.revealed_word : std::string();
  view["waiting"] = waiting;
  view["actions"] = std::move(actions);
  return view;
}

}  // namespace korvane::games
