// Shared fixtures for the table game tests: fixed peer ids, callbacks and scripted dice.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korvane/core/games/table.hpp"
#include "korvane/core/games/table_games.hpp"

namespace korvane::games {

// Readable failure output: a record prints as its file JSON.
inline void PrintTo(const TableGame& game, std::ostream* os) { *os << write_canonical_json(table_game_json(game)); }

}  // namespace korvane::games

namespace korvane::games::testing_support {

// Peer ids are sixteen lowercase hex characters and the game id thirty-two; the record tests build
// refused ids by uppercasing or shortening these.
inline const std::string kA = "a1a1a1a1a1a1a1a1";
inline const std::string kB = "b2b2b2b2b2b2b2b2";
inline const std::string kC = "c3c3c3c3c3c3c3c3";
inline const std::string kD = "d4d4d4d4d4d4d4d4";
inline const std::string kGroup = "0123456789abcdef";
inline const std::string kGameId = "00112233445566778899aabbccddeeff";

// Gives the four fixed peers their display names and any other id the fallback "Friend".
inline std::string name_of(std::string_view id) {
  if (id == kA) return "Ann";
  if (id == kB) return "Ben";
  if (id == kC) return "Cy";
  if (id == kD) return "Dee";
  return "Friend";
}

// Outputs that accept every member check and name peers through name_of.
inline TableOutputs open_outputs() {
  return TableOutputs{.member_callback = [](std::string_view, std::string_view) { return true; },
                      .name_callback = [](std::string_view id) { return name_of(id); }};
}

// Dice drawn from a fixed cycle of answers (each below 6).
inline DiceRandom scripted_dice(std::vector<std::uint8_t> answers) {
  // The answers and read position sit behind a shared pointer so all copies of the callable
  // advance one cursor, which wraps by modulo; each answer is then reduced mod n, e.g. 5 with n =
  // 4 gives 1.
  auto state = std::make_shared<std::pair<std::vector<std::uint8_t>, std::size_t>>(std::move(answers), 0);
  return [state](std::uint8_t n) {
    const std::uint8_t v = state->first[state->second++ % state->first.size()];
    return static_cast<std::uint8_t>(v % n);
  };
}

// Default dice cycle through 0 to 5 in order.
inline TableGames state_for(const std::string& own, std::vector<std::uint8_t> dice = {0, 1, 2, 3, 4, 5}) {
  TableGames state{.own_id = own};
  state.dice_random = scripted_dice(std::move(dice));
  return state;
}

template <class T>
std::vector<T> items_of(const GameOutputs& items) {
  std::vector<T> out;
  for (const auto& item : items) {
    if (const T* value = std::get_if<T>(&item)) out.push_back(*value);
  }
  return out;
}

}  // namespace korvane::games::testing_support
