// Fixtures shared by the table and imposter tests: fixed peer ids and names, open callbacks, the
// log of a test's step outputs, scripted dice and draws, and helpers that play members' commands
// straight into the imposter host's rules step.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "game_test_support.hpp"
#include "korvane/core/games/imposter.hpp"
#include "korvane/core/games/imposter_games.hpp"
#include "korvane/core/games/table.hpp"
#include "korvane/core/games/table_games.hpp"

namespace korvane::games {

// Readable failure output: a record prints as its file JSON.
inline void PrintTo(const TableGame& game, std::ostream* os) { *os << write_canonical_json(table_game_json(game)); }

inline void PrintTo(const ImposterGame& game, std::ostream* os) {
  *os << write_canonical_json(imposter_game_json(game));
}

}  // namespace korvane::games

namespace korvane::games::testing_support {

inline const std::string kA = "a1a1a1a1a1a1a1a1";
inline const std::string kB = "b2b2b2b2b2b2b2b2";
inline const std::string kC = "c3c3c3c3c3c3c3c3";
inline const std::string kD = "d4d4d4d4d4d4d4d4";
inline const std::string kGroup = "0123456789abcdef";
inline const std::string kGameId = "00112233445566778899aabbccddeeff";

inline std::string name_of(std::string_view id) {
  if (id == kA) return "Ann";
  if (id == kB) return "Ben";
  if (id == kC) return "Cy";
  if (id == kD) return "Dee";
  return "Friend";
}

// Every peer is a member of every group; names come from name_of.
inline GameCallbacks open_callbacks() {
  return GameCallbacks{.member_callback = [](std::string_view, std::string_view) { return true; },
                       .name_callback = [](std::string_view id) { return name_of(id); }};
}

// What a test's steps returned, in order, with the callbacks they were lent.
struct StepLog {
  GameCallbacks callbacks = open_callbacks();
  GameOutputs items{};

  bool add(GameStepResult step) { return collect(std::move(step), items); }
  void add(GameOutputs outputs) { collect(GameStepResult{.accepted = true, .outputs = std::move(outputs)}, items); }
};

// Dice drawn from a fixed cycle of answers (each below 6).
inline DiceRandom scripted_dice(std::vector<std::uint8_t> answers) {
  auto state = std::make_shared<std::pair<std::vector<std::uint8_t>, std::size_t>>(std::move(answers), 0);
  return [state](std::uint8_t n) {
    const std::uint8_t v = state->first[state->second++ % state->first.size()];
    return static_cast<std::uint8_t>(v % n);
  };
}

inline TableGames state_for(const std::string& own, std::vector<std::uint8_t> dice = {0, 1, 2, 3, 4, 5}) {
  TableGames state{.own_id = own};
  state.dice_random = scripted_dice(std::move(dice));
  return state;
}

// The messages of `items` addressed to `to`.
inline std::vector<GameMessageOut> messages_to(const GameOutputs& items, const std::string& to) {
  std::vector<GameMessageOut> out;
  for (const auto& m : items_of<GameMessageOut>(items)) {
    if (m.to == to) out.push_back(m);
  }
  return out;
}

inline Json body_of(const GameMessageOut& message) { return *parse_json(message.body); }

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Draws answered from a fixed list, in order, then repeating.
inline ImposterRandom scripted_draws(std::vector<std::uint64_t> answers) {
  auto state = std::make_shared<std::pair<std::vector<std::uint64_t>, std::size_t>>(std::move(answers), 0);
  return [state](std::uint64_t) { return state->first[state->second++ % state->first.size()]; };
}

inline ImposterGames imposter_state(const std::string& own, std::vector<std::uint64_t> draws = {1, 5, 2}) {
  return ImposterGames{.own_id = own, .random_source = scripted_draws(std::move(draws))};
}

// A new version 2 lobby of A, B, C, D committed on A's state.
inline ImposterGame open_lobby(ImposterGames& host, ImposterMode mode = ImposterMode::kTyped,
                               std::string category = "Animals", std::int32_t version = 2) {
  ImposterGame lobby = new_imposter_lobby(kGameId, kGroup, kA, {kA, kB, kC, kD});
  lobby.category = std::move(category);
  lobby.mode = mode;
  lobby.version = version;
  EXPECT_TRUE(imposter_save_and_notify(host, open_callbacks(), lobby).accepted);
  return host.games.front();
}

inline const ImposterGame& only_game(const ImposterGames& state) { return state.games.front(); }

// `sender` gives `action` on the host with the next sequence number and the current revision.
inline bool command(ImposterGames& host, const std::string& sender, std::string_view action,
                    std::string_view value = "", std::optional<std::int32_t> revision = std::nullopt) {
  const ImposterGame game = only_game(host);
  std::int32_t last = 0;
  for (const auto& [member, s] : game.processed) {
    if (member == sender) last = s;
  }
  Json message = imposter_command_message(game, action, last + 1, value);
  if (revision) message["r"] = *revision;
  return imposter_apply_command(host, open_callbacks(), game, sender, message).accepted;
}

// The view of the state message the host would send to `member` now.
inline Json view_for(ImposterGames& host, const std::string& member) {
  const GameOutputs out = imposter_state_message(host, open_callbacks(), only_game(host), member);
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return Json();
  return (*parse_json(std::get<GameMessageOut>(out.front()).body))["view"];
}

}  // namespace korvane::games::testing_support
