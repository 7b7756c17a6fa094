// What the page's `ext` command reaches of each feature module: a module's own action handler
// (media, games, boardnet), the badges actions' port and the extras actions' port. The feature
// modules implement these; set-up registers them with the dispatcher (see ext.hpp).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/payload.hpp"

namespace korvane::app {

inline constexpr std::string_view kNotAvailableText = "This feature isn't available yet.";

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
  // Sets the own badge to none under lock_badges, keeping it as removed; a refused write leaves
  // it as it was and answers the sentence.
  virtual Result<void> clear_own_badge(AppState& app) = 0;
  // Stores the own profile again and renews the own card (which then carries no credential).
  virtual Result<void> republish_profile(AppState& app) = 0;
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

}  // namespace korvane::app
