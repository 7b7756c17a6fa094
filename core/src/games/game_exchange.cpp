/*
 * Builds the six-key envelope that opens every exchange message, and asks the service whether a
 * peer belongs to a group.
 */
#include "game_exchange.hpp"

namespace korvane::games::detail {

Json exchange_message(std::int32_t version, std::string_view game_id, std::string_view action, std::int32_t revision,
                      std::int32_t sequence, std::string_view value) {
  Json message = Json::object();
  message["v"] = version;
  message["g"] = game_id;
  message["a"] = action;
  message["r"] = revision;
  message["s"] = sequence;
  message["x"] = value;
  return message;
}

bool member_ok(const GameCallbacks& callbacks, std::string_view group, std::string_view member) {
  // With no member callback set, every check fails, so no one counts as a member.
  return callbacks.member_callback && callbacks.member_callback(group, member);
}

}  // namespace korvane::games::detail
