// The read-only commands the page draws from: `snapshot`, `chat`, `person` and `about`. None of
// them writes anything or announces a change; `chat` marks nothing read.
#pragma once

#include <string_view>

#include "korvane/app/messenger/app_state.hpp"

namespace korvane::app {

inline constexpr std::string_view kAppVersion = "0.1.0";

// The whole state the page renders (the messenger's build_snapshot), keys in the page's order.
Json snapshot_command(AppState& app);
// One conversation: peer, reachability, hops, request flag, safety pictures, newest 400
// messages oldest first, sender labels, typing and the group view.
Json chat_command(AppState& app, std::string_view id);
// The stored peer row as the page reads it, or null.
Json person_command(AppState& app, std::string_view id);
// {"version":"0.1.0","os":...}: the operating system actually running.
Json about_command();

}  // namespace korvane::app
