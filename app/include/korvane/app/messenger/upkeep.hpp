// The messenger's upkeep: the 2-second loop (`tick_task`, one `tick` per run) and the 30-second
// sweep (`cleanup_task`, one `sweep` per run).
//
// A run of `tick`, in order: the set of nearby peer ids, the media job (`media_upkeep`), the game
// outbox flush (at most every 5 s), the board's pruning, the expiry of proof challenges, the leaves
// an earlier build held at a group's admin (`decide_leaves_held_before`), and the extras jobs (`extras_upkeep`). A run
// of `sweep`: expired messages deleted, old marks dropped, and, for every peer in range, group records, group messages
// and own messages retried.
//
// Both tasks keep their schedule anchored to their start (run k is due at start + k * period), so
// the first run is immediate, runs that fell due during a long run follow at once, and no two runs
// ever overlap. Modules not present leave their hooks empty and their step does nothing.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/ble/clock.hpp"

namespace korvane::app {

struct AppState;

// ---------------------------------------------------------------------------------------------
// What the media job needs of the media module's transfer state.

// Announce a stored own media message (its id is the file id) to `peer` again.
struct AnnounceAction {
  std::string fid{};
  std::uint64_t peer = 0;

  bool operator==(const AnnounceAction&) const = default;
};

// One outgoing transfer, as the job reads it.
struct OutgoingTransfer {
  std::string key{};  // the transfer's key in the state ("<peer id>|<file id>")
  std::uint64_t peer = 0;
  std::string fid{};
  std::int64_t last = 0;     // media-clock ms of the last activity
  std::int64_t wait = 8000;  // ms of no activity after which it is announced again (its back-off)
};

// The media state and its transfer state, with the media lock held for the session's life.
class MediaSession {
 public:
  virtual ~MediaSession() = default;

  virtual std::int64_t clock_offset() = 0;  // signed ms added to the wall clock
  virtual std::int64_t last_sweep() = 0;    // wall-clock ms of the last hourly sweep
  virtual void set_last_sweep(std::int64_t ms) = 0;
  virtual void clear_folder_cache() = 0;

  // Loads the transfer state on first use: false when it cannot be loaded. The calls below
  // require a loaded state.
  virtual bool load_transfers() = 0;
  virtual std::filesystem::path transfer_folder() = 0;  // the "media" folder
  virtual std::vector<OutgoingTransfer> outgoing() = 0;
  virtual std::vector<std::string> incoming_ids() = 0;
  // The incoming transfers with activity at or after `media_ms`. The announcement creates one a
  // moment before its message row is stored, so a young one is never taken for an orphan.
  virtual std::set<std::string> incoming_active_since(std::int64_t media_ms) {
    (void)media_ms;
    return {};
  }
  // The transfer is announced again now: its last activity is `media_ms`, and its wait grows.
  // Leaves the dirty flag.
  virtual void set_last(const std::string& key, std::int64_t media_ms) = 0;
  // The transfer's peer is out of range in this run: when it is back, the back-off starts over.
  virtual void note_out_of_range(const std::string& key) { (void)key; }
  // Drops the `announced` and `mine` entries whose file id is not in `keep`.
  virtual void retain_announced(const std::set<std::string>& keep) = 0;
  virtual void retain_mine(const std::set<std::string>& keep) = 0;
  // Data and ".part" files, transfer entries, and a ".gone" marker; errors ignored.
  virtual void forget_file(const std::string& fid) = 0;
  virtual bool dirty() = 0;
  virtual void mark_dirty() = 0;
  virtual void save_transfers() = 0;  // clears the dirty flag; errors ignored
};

// The media module as the job sees it.
class MediaUpkeepPort {
 public:
  virtual ~MediaUpkeepPort() = default;
  virtual std::unique_ptr<MediaSession> lock_media() = 0;
  // Removes a message's media everywhere; takes the media lock itself; errors ignored.
  virtual void remove_media(AppState& app, std::string_view message_id) = 0;
  virtual asio::awaitable<void> run_transfer_step(AppState& app, std::vector<AnnounceAction> actions) = 0;
};

// ---------------------------------------------------------------------------------------------
// The upkeep's hooks and throttles in the shared application record.

struct UpkeepHooks {
  std::shared_ptr<MediaUpkeepPort> media{};  // none: no transfer state, the media job does nothing
  // Prunes the board's expired posts (its own throttle: more than 59,999 ms since the last).
  std::function<void(AppState&, std::int64_t now_ms)> board_upkeep{};
  // Drops the proof challenges made 60 s or more ago (monotonic).
  std::function<void(AppState&)> expire_challenges{};
  // Hands own undelivered messages to carriers (its own throttle: at most once per 30 s).
  std::function<asio::awaitable<void>(AppState&, std::int64_t now_ms)> carry_handoff{};
};

inline constexpr auto kTickPeriod = std::chrono::seconds(2);
inline constexpr auto kSweepPeriod = std::chrono::seconds(30);

// Runs `tick` every 2 s for ever.
asio::awaitable<void> tick_task(AppState& app);
// Runs `sweep` every 30 s for ever.
asio::awaitable<void> cleanup_task(AppState& app);

asio::awaitable<void> tick(AppState& app);
asio::awaitable<void> sweep(AppState& app);

// The peer ids of the live nearby map's keys: 16 hex digits (either case), or "+" and 15.
std::set<std::uint64_t> nearby_id_set(AppState& app);

// The media job of one tick.
asio::awaitable<void> media_upkeep(AppState& app, std::set<std::uint64_t> nearby);

// Media folder entry names, checked against message ids: a name that is not UTF-8 reads as a
// text no id can equal.
std::string entry_name_text(const std::filesystem::path& name);

}  // namespace korvane::app
