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

#include "korvane/app/app_state.hpp"
#include "korvane/app/payload.hpp"

namespace korvane::app {

inline constexpr std::string_view kNotAvailableText = "This feature isn't available yet.";
inline constexpr std::string_view kFindNotAcceptedText = "Only people you've accepted can be found";
inline constexpr std::int64_t kFindAllowMs = 600'000;
inline constexpr std::size_t kFindNoteChars = 80;

// A module's own action handler: (state, action, args) -> value or error text.
using ExtHandler = std::function<asio::awaitable<Result<Json>>(AppState&, std::string action, Json args)>;

// What the badges actions need of the official badges.
class BadgesPort {
 public:
  virtual ~BadgesPort() = default;
  // "korvane-id:{...}" of the own identity with the profile's name, gender, emoji and colour.
  virtual std::string own_code_text(AppState& app, const Profile& profile) = 0;
  // "korvane-key:" and the own account key.
  virtual std::string own_key_text(AppState& app) = 0;
  // Installs a credential bundle or a revocation list: success flag and message for the user.
  virtual asio::awaitable<std::pair<bool, std::string>> import_badge(AppState& app, std::string text) = 0;
  // Sets the own badge to none under lock_badges.
  virtual void clear_own_badge(AppState& app) = 0;
  // Stores the own profile again and renews the own card (which then carries no credential).
  virtual void republish_profile(AppState& app) = 0;
  // Wipe: the badge state emptied and marked not loaded, the root key kept.
  virtual void reset(AppState& app) = 0;
};

// One find session, written as a whole.
struct FindSession {
  std::string note{};
  std::int64_t until = 0;  // ms; live while now is before it
  std::int64_t accepted_at = 0;
  bool asked = false;
  bool incoming = false;
  bool declined = false;

  bool operator==(const FindSession&) const = default;
};

// What the extras actions need of the extras' state (each call takes lock_extras once).
class ExtrasPort {
 public:
  virtual ~ExtrasPort() = default;
  // The `until` of the session with `peer_id`, if there is one.
  virtual std::optional<std::int64_t> find_until(AppState& app, const std::string& peer_id) = 0;
  // Puts a session under `peer_id`, replacing any.
  virtual void put_find(AppState& app, const std::string& peer_id, FindSession session) = 0;
  // Removes the session under `peer_id`; true when there was one.
  virtual bool remove_find(AppState& app, const std::string& peer_id) = 0;
  // Drops sessions whose time is up and tells the transport when "any find live" changed.
  virtual void expire_finds(AppState& app) = 0;
  // Wipe: the finds map, the hand-off set and the carried destinations emptied.
  virtual void reset(AppState& app) = 0;
};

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
