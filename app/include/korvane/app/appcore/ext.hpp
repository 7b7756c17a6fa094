// `ext`: the one command through which the page reaches the feature modules. The page names a
// module, an action and a JSON object of arguments:
//   media, games, boardnet   the module's registered handler answers (its errors pass unchanged)
//   badges                   code, import, remove: carried out here through BadgesPort
//   extras                   find-ask, find-stop, find-answer: carried out here through ExtrasPort
// A module whose part is not registered answers "This feature isn't available yet."; any other
// module name answers "unknown module {module}", an unknown badges or extras action "unknown
// action {action}". Arguments inside `args` are read leniently: a missing or mistyped one takes
// its default (empty text, false).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/ext_ports.hpp"
#include "korvane/app/messenger/payload.hpp"

namespace korvane::app {

inline constexpr std::string_view kFindNotAcceptedText = "Only people you've accepted can be found";
inline constexpr std::int64_t kFindAllowMs = 600'000;
inline constexpr std::size_t kFindNoteChars = 80;

// The feature modules' parts as registered by their set-up; an empty one is not there yet.
struct ExtModules {
  ExtHandler media{};
  ExtHandler games{};
  ExtHandler boardnet{};
  std::shared_ptr<BadgesPort> badges{};
  std::shared_ptr<ExtrasPort> extras{};
};

asio::awaitable<Result<Json>> ext_command(AppState& app, const ExtModules& modules, std::string module,
                                          std::string action, Json args);

}  // namespace korvane::app
