// Shared fixtures for the imposter tests: a host state with scripted draws and helpers that play
// members' commands straight into the host's rules step.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korvane/core/games/imposter.hpp"
#include "korvane/core/games/imposter_games.hpp"
#include "table_fixtures.hpp"

namespace korvane::games {

inline void PrintTo(const ImposterGame& game, std::ostream* os) {
  *os << write_canonical_json(imposter_game_json(game));
}

}  // namespace korvane::games

namespace korvane::games::testing_support {

inline ImposterCallbacks open_callbacks() {
  return ImposterCallbacks{.member_callback = [](std::string_view, std::string_view) { return true; },
                           .name_callback = [](std::string_view id) { return name_of(id); }};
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
inline ImposterGame open_lobby(ImposterGames& host, std::string mode = "typed", std::string category = "Animals",
                               std::int32_t version = 2) {
  ImposterGame lobby = new_imposter_lobby(kGameId, kGroup, kA, {kA, kB, kC, kD});
  lobby.category = std::move(category);
  lobby.mode = std::move(mode);
  lobby.version = version;
  EXPECT_TRUE(imposter_save_and_notify(host, open_callbacks().name_callback, lobby));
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
  return imposter_apply_command(host, open_callbacks(), game, sender, message);
}

// The view of the state message the host would send to `member` now.
inline Json view_for(ImposterGames& host, const std::string& member) {
  take_imposter_outputs(host);  // what earlier steps queued
  imposter_state_message(host, open_callbacks().member_callback, only_game(host), member);
  GameOutputs out = take_imposter_outputs(host);
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return Json();
  return (*parse_json(std::get<GameMessageOut>(out.front()).body))["view"];
}

}  // namespace korvane::games::testing_support
