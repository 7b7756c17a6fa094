// Reading the games module's arguments.
#include "korvane/app/games/games_args.hpp"

#include <limits>

#include "korvane/core/utf8.hpp"

namespace korvane::app {
namespace {

std::string text_arg(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer's low 32 bits as a signed move number; -1 for anything else (a fraction, an
// exponent, a number above the largest signed 64-bit value, another type, absent).
std::int32_t at_arg(const Json& args) {
  const auto it = args.find("at");
  if (it == args.end() || !it->is_number_integer()) return -1;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return -1;
  }
  const auto value = it->get<std::int64_t>();
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::vector<std::string> members_arg(const Json& args) {
  std::vector<std::string> out;
  const auto it = args.find("members");
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

GamesArgs read_games_args(const Json& args) {
  GamesArgs out;
  if (!args.is_object()) return out;
  out.id = text_arg(args, "id");
  out.action = text_arg(args, "action");
  out.move = text_arg(args, "move");
  out.value = text_arg(args, "value");
  out.kind = text_arg(args, "kind");
  out.level = text_arg(args, "level");
  out.peer = text_arg(args, "peer");
  out.group = text_arg(args, "group");
  if (out.group.starts_with("g:")) out.group.erase(0, 2);
  out.category = text_arg(args, "category");
  out.mode = text_arg(args, "mode");
  out.members = members_arg(args);
  const auto on = args.find("on");
  out.on = on != args.end() && on->is_boolean() && on->get<bool>();
  out.at = at_arg(args);
  return out;
}

std::vector<std::string> invitation_players(std::string_view own_id, const std::vector<std::string>& members) {
  std::vector<std::string> players{std::string(own_id)};
  for (const std::string& member : members) {
    if (member != own_id) players.push_back(member);
  }
  return players;
}

bool game_value_fits(std::string_view value) {
  // A cheap bound first: a UTF-16 unit never stands for more than 3 bytes.
  return value.size() <= 3 * kGameValueMaxUnits && core::utf16_length(value) <= kGameValueMaxUnits;
}

}  // namespace korvane::app
