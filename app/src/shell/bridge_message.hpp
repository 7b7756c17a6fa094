// The window bridge's messages: a command call or a dialog, as the page's script sends them to
// the window host (request.cpp).
#pragma once
#include <string>
#include <string_view>
#include <variant>

#include "korvane/core/json.hpp"
#include "korvane/core/result.hpp"

namespace korvane::shell {

struct CommandCall {
  std::string cmd{};
  std::string args{};  // the arguments object as compact JSON
};
struct DialogCall {
  bool save = false;
  Json options = Json::object();
};
using BridgeCall = std::variant<CommandCall, DialogCall>;

// A message of the bridge: {"cmd": name, "args": {...}} or {"dialog": "open"|"save",
// "options": {...}}. Anything else is refused with a text the page's call fails with.
Result<BridgeCall> decode_bridge_message(std::string_view text);

}  // namespace korvane::shell
