// The host/member exchange shared by the table games and imposter.
//
// The host's record is authoritative. Members send numbered commands; the host applies them in
// order, raises the revision and sends each member a state message with that member's own copy
// of the record. Members confirm each state with "seen". Nothing is acknowledged below the game:
// whatever is unconfirmed stays in the records and goes out again on every outbox run.
//
// Messages (compact JSON, the first six keys always in this order):
//   command  {"v":<version>,"g":<game id>,"a":<action>,"r":<revision seen>,"s":<sequence>,"x":<value>}
//   state    {..six keys with "a":"state","s":0,"x":"", "to":<member>,"last":<seq>,"view":{..}}
//   seen     {..six keys with "a":"seen","s":0,"x":""}
//
// An engine plugs in through a rules type `E` that names its record and state and answers the
// questions that differ between engines:
//   using Game, State;                 State has own_id, save_error, final_state_pushes
//   records(state)                     the state's list of records
//   kLimits                            its ExchangeLimits
//   kHiddenKeys                        record keys only the host's file holds
//   version(game), final(game), lobby(game), canceled(game), cancel(game)
//   same_record(a, b)                  equal for the chat lines and the repeat check
//   same_match(view, known)            a state message still describes the same match
//   worth_alert(before, after, own_id) a change the user should be told about
//   read_version(message)              the envelope's version, nothing when refused
//   read_number(message, key)          a number of the envelope ("r", "last")
//   read_game(view, own_id), game_json(game), file_text(games)
//   write_file(state, callbacks, text) stores the committed file; false when it could not
//   notices(state, callbacks, now, before)  the chat lines of a committed change
//   tailor_view(view, game, member)    the member's own copy inside a state message
//   apply(state, callbacks, game, sender, command, seen_revision)  the rules; nothing when refused
//   is_action(action), own_value_fits(game, action, value), member_may_send(state, game, action, value)
//   invitation_alert(game), updated_alert(game)
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/games/engine.hpp"
#include "korvane/core/games/game_json.hpp"
#include "korvane/core/json.hpp"

namespace korvane::games::detail {

inline constexpr std::size_t kExchangePayloadCap = 4096;

// The numbers and texts in which the engines' exchanges differ.
struct ExchangeLimits {
  std::string_view kind{};  // the payload kind
  std::int32_t max_revision = 0;
  std::int32_t max_sequence = 0;
  std::int32_t final_state_pushes = 0;  // to a member that never confirms a finished match
  std::size_t max_active = 0;           // records not archived
  std::size_t max_archived = 0;
  std::size_t file_cap = 0;
  std::size_t max_value_units = 0;  // UTF-16 code units of a command value
  std::string_view save_error{};
  // A member's command the rules refuse is consumed all the same, so that its sender can move on;
  // these say whether that raises the revision and whether the state answers it at once.
  bool refused_command_raises_revision = false;
  bool answer_refused_command_with_state = false;
};

// The six keys that open every message, in wire order.
Json exchange_message(std::int32_t version, std::string_view game_id, std::string_view action, std::int32_t revision,
                      std::int32_t sequence, std::string_view value);

// Whether the service counts `member` as a member of `group` (no check: nobody is).
bool member_ok(const GameCallbacks& callbacks, std::string_view group, std::string_view member);

template <class E>
Json command_message(const typename E::Game& game, std::string_view action, std::int32_t sequence,
                     std::string_view value) {
  return exchange_message(E::version(game), game.id, action, game.revision, sequence, value);
}

// ---- commit ----------------------------------------------------------------------------------

// Commits `game` (moving it to the end of its part of the list, the archived part capped),
// stores the file and returns the chat lines of every record it changed. Refused, with
// `save_error` set and nothing changed, over the caps or when the file cannot be stored.
template <class E>
GameStepResult save_record(typename E::State& state, const GameCallbacks& callbacks, typename E::Game game) {
  using Game = typename E::Game;
  std::vector<Game> active;
  std::vector<Game> archived;
  for (const Game& record : E::records(state)) {
    if (record.id != game.id) (record.archived ? archived : active).push_back(record);
  }
  (game.archived ? archived : active).push_back(std::move(game));
  if (archived.size() > E::kLimits.max_archived) {
    archived.erase(archived.begin(), archived.end() - static_cast<std::ptrdiff_t>(E::kLimits.max_archived));
  }
  const std::size_t active_count = active.size();
  std::vector<Game> records = std::move(active);
  records.insert(records.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
  const std::string text = E::file_text(records);
  if (active_count > E::kLimits.max_active || text.size() > E::kLimits.file_cap ||
      !E::write_file(state, callbacks, text)) {
    state.save_error = std::string(E::kLimits.save_error);
    return {};
  }
  const std::vector<Game> old = std::move(E::records(state));
  E::records(state) = std::move(records);
  state.save_error.reset();
  GameStepResult result{.accepted = true, .outputs = {}};
  for (const Game& record : E::records(state)) {
    const Game* before = find_record(old, record.id);
    if ((before != nullptr && E::same_record(*before, record)) || record.archived) continue;
    append_outputs(result.outputs, E::notices(state, callbacks, record, before));
  }
  return result;
}

// ---- host side -------------------------------------------------------------------------------

// The state message for `member`: the record without what only the host may know, tailored to
// the member. Nothing for the own id or a member the check refuses.
template <class E>
GameOutputs state_message(const typename E::State& state, const GameCallbacks& callbacks, const typename E::Game& game,
                          std::string_view member) {
  if (member == state.own_id || !member_ok(callbacks, game.group, member)) return {};
  Json message = command_message<E>(game, "state", 0, "");
  message["to"] = member;
  const std::int32_t* last = map_find(game.processed, member);
  message["last"] = last != nullptr ? *last : 0;
  Json view = E::game_json(game);
  for (std::string_view key : E::kHiddenKeys) view.erase(std::string(key));
  E::tailor_view(view, game, member);
  message["view"] = std::move(view);
  GameOutputs outputs;
  outputs.emplace_back(GameMessageOut{.to = std::string(member),
                                      .group = game.group,
                                      .body = write_canonical_json(message),
                                      .kind = std::string(E::kLimits.kind)});
  return outputs;
}

// Applies a numbered member command on the host's record and commits it (sequence, stale
// revision, caps). Accepted when the record was committed, or a repeat was answered with the
// current state.
template <class E>
GameStepResult handle_command(typename E::State& state, const GameCallbacks& callbacks, const typename E::Game& game,
                              std::string_view member, const Json& command) {
  using Game = typename E::Game;
  const auto sequence = json_int32_member(command, "s");
  const auto seen_revision = json_int32_member(command, "r");
  if (!sequence || !seen_revision || *sequence < 1 || *sequence > E::kLimits.max_sequence) return {};
  if (!contains_text(game.members, member) || !member_ok(callbacks, game.group, member)) return {};
  const std::int32_t* processed = map_find(game.processed, member);
  const std::int32_t last = processed != nullptr ? *processed : 0;
  if (*sequence <= last) {
    // A repeat whose answer was lost: the current state answers it.
    return {.accepted = true, .outputs = state_message<E>(state, callbacks, game, member)};
  }
  if (*sequence != last + 1) return {};  // a gap: the member repeats in order
  const bool own = member == state.own_id;
  std::optional<Game> applied = E::apply(state, callbacks, game, member, command, *seen_revision);
  if (!applied && own) return {};
  // Another member's refused command is consumed all the same, so that its sender can move on.
  Game next = applied ? std::move(*applied) : game;
  if (applied || E::kLimits.refused_command_raises_revision) next.revision = game.revision + 1;
  map_set(next.processed, member, *sequence);
  if (own) next.sent = *sequence;
  if (next.revision > E::kLimits.max_revision) return {};
  const std::string id = next.id;
  GameStepResult result = save_record<E>(state, callbacks, std::move(next));
  if (!result.accepted) return {};
  if (!applied && E::kLimits.answer_refused_command_with_state) {
    if (const Game* stored = find_record(E::records(state), id)) {
      append_outputs(result.outputs, state_message<E>(state, callbacks, *stored, member));
    }
  }
  return result;
}

// Whether a message can reach `member` now (no check: it can).
inline bool reachable(const GameCallbacks& callbacks, std::string_view member) {
  return !callbacks.reachable_callback || callbacks.reachable_callback(member);
}

// The member part of a push count's key "game id/member/revision".
inline std::string_view push_key_member(std::string_view key) {
  const std::size_t first = key.find('/');
  if (first == std::string_view::npos) return {};
  key.remove_prefix(first + 1);
  return key.substr(0, key.find('/'));
}

// The final state of a finished match goes out a bounded number of times to a member that never
// confirms it (say one that lost); keyed by revision too, so a later final state counts afresh.
// Only a push to a member that can be reached counts: one out of range would use the limit up
// on messages that are dropped before they leave, and never learn how the match ended.
template <class E>
bool count_final_push(typename E::State& state, const GameCallbacks& callbacks, const typename E::Game& game,
                      std::string_view member) {
  std::string key = game.id;
  key += '/';
  key += member;
  key += '/';
  key += std::to_string(game.revision);
  auto found = std::find_if(state.final_state_pushes.begin(), state.final_state_pushes.end(),
                            [&](const auto& entry) { return entry.first == key; });
  if (found != state.final_state_pushes.end() && found->second >= E::kLimits.final_state_pushes) return false;
  if (!reachable(callbacks, member)) return true;
  if (found == state.final_state_pushes.end()) {
    state.final_state_pushes.emplace_back(key, 1);
  } else {
    ++found->second;
  }
  return true;
}

// The member was seen again: its final states may go out the full number of times once more.
template <class E>
void forget_final_pushes(typename E::State& state, std::string_view member) {
  std::erase_if(state.final_state_pushes, [&](const auto& entry) { return push_key_member(entry.first) == member; });
}

// Forgets the push counts of games no longer held and of revisions passed.
template <class E>
void prune_final_pushes(typename E::State& state) {
  std::erase_if(state.final_state_pushes, [&](const auto& entry) {
    const std::string_view key = entry.first;
    const auto* game = find_record(E::records(state), key.substr(0, key.find('/')));
    if (game == nullptr) return true;
    std::string revision = "/";
    revision += std::to_string(game->revision);
    return !key.ends_with(revision);
  });
}

// Everything still unconfirmed: pending own commands for their hosts, and on the host the current
// state for every member that has not confirmed it. A host whose member no longer passes the
// check (left the group, blocked) ends the match first.
template <class E>
GameOutputs outbox(typename E::State& state, const GameCallbacks& callbacks) {
  using Game = typename E::Game;
  GameOutputs outputs;
  const std::vector<Game> games = E::records(state);
  for (const Game& original : games) {
    Game game = original;
    const bool host = game.host == state.own_id;
    if (host && !E::final(game)) {
      const bool all_ok = std::all_of(game.members.begin(), game.members.end(), [&](const std::string& member) {
        return member_ok(callbacks, game.group, member);
      });
      if (!all_ok) {
        Game canceled = E::cancel(game);
        canceled.revision = game.revision + 1;
        if (canceled.revision > E::kLimits.max_revision) continue;
        GameStepResult saved = save_record<E>(state, callbacks, canceled);
        if (!saved.accepted) continue;
        append_outputs(outputs, std::move(saved.outputs));
        game = std::move(canceled);
      }
    }
    if (!host) {
      if (!game.pending.empty() && member_ok(callbacks, game.group, state.own_id) &&
          member_ok(callbacks, game.group, game.host)) {
        outputs.emplace_back(GameMessageOut{
            .to = game.host, .group = game.group, .body = game.pending, .kind = std::string(E::kLimits.kind)});
      }
      continue;
    }
    for (const auto& member : game.members) {
      if (member == state.own_id) continue;
      const std::int32_t* ack = map_find(game.acknowledgements, member);
      if (ack != nullptr && *ack == game.revision) continue;
      if (E::final(game) && !count_final_push<E>(state, callbacks, game, member)) continue;
      append_outputs(outputs, state_message<E>(state, callbacks, game, member));
    }
  }
  prune_final_pushes<E>(state);
  return outputs;
}

// ---- receiving -------------------------------------------------------------------------------

// A member confirmed the revision it holds.
template <class E>
GameOutputs receive_seen(typename E::State& state, const GameCallbacks& callbacks, std::string_view sender,
                         std::string_view group, const Json& message, const typename E::Game* known) {
  const auto revision = E::read_number(message, "r");
  if (!revision || known == nullptr || known->host != state.own_id || known->group != group ||
      !contains_text(known->members, sender) || *revision != known->revision) {
    return {};
  }
  typename E::Game next = *known;
  map_set(next.acknowledgements, sender, *revision);
  return save_record<E>(state, callbacks, std::move(next)).outputs;
}

// The host's copy for us: a new lobby to join, a canceled match to file away, or a newer
// revision of a match we hold. Every state we hold (or just took) is confirmed with "seen".
template <class E>
GameOutputs receive_state(typename E::State& state, const GameCallbacks& callbacks, std::string_view sender,
                          std::string_view group, const Json& message, std::int32_t version, std::string_view game_id,
                          const typename E::Game* known_ptr) {
  using Game = typename E::Game;
  auto to = json_string(message, "to");
  if (!to || *to != state.own_id) return {};
  if (known_ptr != nullptr && (known_ptr->host.size() != 16 || known_ptr->host == state.own_id ||
                               known_ptr->host != sender || known_ptr->group != group)) {
    return {};
  }
  auto view_it = message.find("view");
  if (view_it == message.end() || !view_it->is_object()) return {};
  for (std::string_view key : E::kHiddenKeys) {
    if (view_it->contains(key)) return {};
  }
  const std::optional<Game> view = E::read_game(*view_it, state.own_id);
  const auto revision = E::read_number(message, "r");
  const auto last = E::read_number(message, "last");
  if (!view || !revision || !last) return {};
  if (E::version(*view) != version || view->id != game_id || view->host != sender || view->group != group ||
      view->revision != *revision || *last < 0 || *last > E::kLimits.max_sequence) {
    return {};
  }
  GameMessageOut seen{.to = std::string(sender),
                      .group = std::string(group),
                      .body = write_canonical_json(command_message<E>(*view, "seen", 0, "")),
                      .kind = std::string(E::kLimits.kind)};
  GameOutputs outputs;
  if (known_ptr == nullptr) {
    // Only a lobby we could join, or a canceled match to file away, starts a record here.
    Game fresh = *view;
    if (E::canceled(fresh)) {
      fresh.archived = true;
      GameStepResult saved = save_record<E>(state, callbacks, std::move(fresh));
      if (!saved.accepted) return {};
      outputs = std::move(saved.outputs);
    } else if (E::lobby(fresh)) {
      const auto active = std::count_if(E::records(state).begin(), E::records(state).end(),
                                        [](const Game& game) { return !game.archived; });
      if (static_cast<std::size_t>(active) >= E::kLimits.max_active) return {};
      for (const auto& member : fresh.members) {
        if (!member_ok(callbacks, group, member)) return {};
      }
      const std::string alert = E::invitation_alert(fresh);
      GameStepResult saved = save_record<E>(state, callbacks, std::move(fresh));
      if (!saved.accepted) return {};
      outputs = std::move(saved.outputs);
      outputs.emplace_back(GameAlert{.peer = std::string(sender), .text = alert});
    } else {
      return {};
    }
    outputs.emplace_back(std::move(seen));
    return outputs;
  }
  const Game known = *known_ptr;
  if (!E::same_match(*view, known)) return {};
  if (view->revision == known.revision) {
    // The same revision must be the same record, but for our own bookkeeping.
    Game plain = known;
    plain.sent = 0;
    plain.pending.clear();
    plain.archived = false;
    if (!E::same_record(*view, plain)) return {};
    if (!known.pending.empty() && *last >= known.sent) {
      // The host took our command without a new revision (it refused it, say because the match
      // had ended meanwhile): nothing newer will ever show it, so this state lets it go.
      Game next = known;
      next.pending.clear();
      GameStepResult saved = save_record<E>(state, callbacks, std::move(next));
      if (!saved.accepted) return {};
      outputs = std::move(saved.outputs);
    }
  }
  // A match this device filed away on its own (its host silent for too long) stays filed away
  // until the host's copy ends too: the state is confirmed so the host stops sending it.
  if (view->revision > known.revision && !(known.archived && !E::final(*view))) {
    Game next = *view;
    next.sent = known.sent;
    next.archived = known.archived;
    // The state tells the last command the host took: ours is still pending when it is newer.
    next.pending = *last < known.sent ? known.pending : std::string();
    GameStepResult saved = save_record<E>(state, callbacks, next);
    if (!saved.accepted) return {};
    outputs = std::move(saved.outputs);
    if (!known.archived && E::worth_alert(known, next, state.own_id)) {
      outputs.emplace_back(GameAlert{.peer = std::string(sender), .text = E::updated_alert(next)});
    }
  }
  outputs.emplace_back(std::move(seen));
  return outputs;
}

// A member's numbered command, on the host.
template <class E>
GameOutputs receive_command(typename E::State& state, const GameCallbacks& callbacks, std::string_view sender,
                            std::string_view group, const Json& message, std::string_view action,
                            const typename E::Game* known) {
  if (known == nullptr) return {};
  auto value = json_string(message, "x");
  if (!value || utf16_length(*value) > E::kLimits.max_value_units) return {};
  if (known->host != state.own_id || known->group != group || !E::is_action(action)) return {};
  const typename E::Game before = *known;
  GameStepResult result = handle_command<E>(state, callbacks, before, sender, message);
  if (!result.accepted) return {};
  const auto* after = find_record(E::records(state), before.id);
  if (after != nullptr && after->revision != before.revision && !before.archived &&
      (E::worth_alert(before, *after, state.own_id) || after->accepted != before.accepted)) {
    result.outputs.emplace_back(GameAlert{.peer = std::string(sender), .text = E::updated_alert(*after)});
  }
  append_outputs(result.outputs, outbox<E>(state, callbacks));
  return std::move(result.outputs);
}

// One received message; anything malformed, misaddressed or out of order is dropped silently.
template <class E>
GameOutputs receive(typename E::State& state, const GameCallbacks& callbacks, std::string_view sender,
                    std::string_view group, std::string_view payload) {
  if (!is_peer_id(sender) || payload.size() > kExchangePayloadCap) return {};
  if (!member_ok(callbacks, group, sender) || !member_ok(callbacks, group, state.own_id)) return {};
  auto message = read_json_object(payload);
  if (!message) return {};
  const auto version = E::read_version(*message);
  const auto game_id = json_string(*message, "g");
  const auto action = json_string(*message, "a");
  if (!version || !game_id || !is_game_id(*game_id) || !action) return {};
  const auto* known = find_record(E::records(state), *game_id);
  if (known != nullptr && E::version(*known) != *version) return {};
  if (*action == "seen") return receive_seen<E>(state, callbacks, sender, group, *message, known);
  if (*action == "state") return receive_state<E>(state, callbacks, sender, group, *message, *version, *game_id, known);
  return receive_command<E>(state, callbacks, sender, group, *message, *action, known);
}

// ---- own commands ----------------------------------------------------------------------------

// The own player's command: applied at once on the host, queued as `pending` on a member.
// Refused, with nothing changed, when the match, the checks or the rules do not allow it.
template <class E>
GameStepResult own_command(typename E::State& state, const GameCallbacks& callbacks, std::string_view game_id,
                           std::string_view action, std::string_view value) {
  const auto* found = find_record(E::records(state), game_id);
  if (found == nullptr) return {};
  typename E::Game game = *found;
  if (E::final(game) || !member_ok(callbacks, game.group, state.own_id) ||
      !member_ok(callbacks, game.group, game.host) || game.sent >= E::kLimits.max_sequence || !game.pending.empty() ||
      !E::is_action(action) || !E::own_value_fits(game, action, value)) {
    return {};
  }
  const Json command = command_message<E>(game, action, game.sent + 1, value);
  GameStepResult result;
  if (game.host == state.own_id) {
    result = handle_command<E>(state, callbacks, game, state.own_id, command);
  } else {
    if (!E::member_may_send(state, game, action, value)) return {};
    game.sent += 1;
    game.pending = write_canonical_json(command);
    result = save_record<E>(state, callbacks, std::move(game));
  }
  if (!result.accepted) return {};
  append_outputs(result.outputs, outbox<E>(state, callbacks));
  return result;
}

}  // namespace korvane::games::detail
