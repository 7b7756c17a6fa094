// The arguments of the games module's actions, read from the `args` value of an `ext` call.
//
// The page always sends an object; any other JSON value reads as if every argument were absent.
// A text argument is its value when that is a JSON string, otherwise the empty text. Nothing here
// touches the games state, so it builds beside the core and is fuzzed with the command arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/json.hpp"

namespace korvane::app {

// A chess move or a table value longer than this many UTF-16 code units can never be played: it
// is refused before the games are looked at.
inline constexpr std::size_t kGameValueMaxUnits = 16;

struct GamesArgs {
  std::string id{};
  std::string action{};  // the game action of `chess`, `table` and `imposter`
  std::string move{};
  std::string value{};
  std::string kind{};
  std::string level{};
  std::string peer{};
  std::string group{};  // one leading "g:" removed
  std::string category{};
  std::string mode{};
  std::vector<std::string> members{};  // the string elements of the `members` array, in order
  bool on = false;                     // only the JSON value true counts
  std::int32_t at = -1;                // the low 32 bits of a JSON integer; -1 for anything else
};

GamesArgs read_games_args(const Json& args);

// The players of an invitation: the own id first, then every member that differs from it, in the
// given order (a repeated member stays repeated, for the step to refuse).
std::vector<std::string> invitation_players(std::string_view own_id, const std::vector<std::string>& members);

// Whether a chess move text or a table value is short enough to reach the engine at all.
bool game_value_fits(std::string_view value);

}  // namespace korvane::app
