// The central task's state and the pieces of its loop, shared by the files of the transport
// library. Only the central task touches BleTaskState; link tasks reach it through the link-event
// channel alone.
#pragma once

#include <spdlog/logger.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "korvane/ble/central.hpp"
#include "korvane/ble/channel.hpp"
#include "korvane/ble/clock.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/dial.hpp"
#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"

namespace korvane::ble::detail {

using namespace std::chrono_literals;

inline constexpr std::string_view kLogTarget = "korvane_ble";
std::shared_ptr<spdlog::logger> ble_log();

// Link keys: "c:" and the peripheral id as a lowercase hyphenated UUID, 38 characters.
std::string link_key_for(const PeripheralId& id);

// ---------------------------------------------------------------------------------------------
// Link events, link tasks to the central task.
//
// Every event carries the generation of the dial that started its link task. A peripheral is
// dialled again only after its previous task has reported LinkEnded, and the central task ignores
// events whose generation is not the one it holds for the link, so news from an earlier connection
// never acts on a later one.

// Bytes sitting in a link's write queue: the central task adds what it queues, the link task takes
// off what it has written.
using QueuedBytes = std::shared_ptr<std::atomic<std::uint64_t>>;

struct LinkUp {
  std::string link{};
  Sender<Bytes> writer{};  // the link's write queue
  std::uint16_t mtu = 0;
  std::uint64_t generation = 0;
  QueuedBytes queued_bytes{};  // none: the central task counts on a fresh counter
};
struct LinkFrame {
  std::string link{};
  Bytes bytes{};  // one notification value
  std::uint64_t generation = 0;
};
struct LinkRssi {
  std::string link{};
  std::int32_t rssi = 0;
  std::uint64_t generation = 0;
};
struct LinkDown {
  std::string link{};
  std::string reason{};
  std::uint64_t generation = 0;
};
// The link task has finished, whichever way; always its last event.
struct LinkEnded {
  std::string link{};
  std::uint64_t generation = 0;
};
using LinkEvent = std::variant<LinkUp, LinkFrame, LinkRssi, LinkDown, LinkEnded>;

// Reason texts of LinkDown.
inline constexpr std::string_view kReasonConnectTimedOut = "connect timed out";
inline constexpr std::string_view kReasonConnectFailed = "connect failed";
inline constexpr std::string_view kReasonDiscoveryFailed = "discovery failed";
inline constexpr std::string_view kReasonNoService = "no Korvane service";
inline constexpr std::string_view kReasonSubscribeFailed = "subscribe failed";
inline constexpr std::string_view kReasonNotificationsUnavailable = "notifications unavailable";
inline constexpr std::string_view kReasonNotificationsEnded = "notifications ended";
inline constexpr std::string_view kReasonWriteFailed = "write failed";
inline constexpr std::string_view kReasonClosed = "closed";
// Not a link task's: the central task closes a link whose neighbour keeps its write queue full.
inline constexpr std::string_view kReasonWriteQueueFull = "write queue full";

inline constexpr auto kConnectTimeout = 10s;
inline constexpr int kDiscoveryAttempts = 12;
inline constexpr auto kDiscoveryPause = 250ms;
inline constexpr auto kLinkRssiPeriod = 5s;

// Bytes a link's write queue may hold. The largest burst an honest neighbour causes is a full
// route table (200 entries: a 2627-byte frame) and a few cards: at the smallest write size of 20
// bytes, where the 7-byte piece headers weigh most, the table takes 203 writes (4060 bytes) and a
// card frame at most 255 (5100 bytes), so the table and four cards stay under 25 KiB. The cap
// leaves room beside that for seven application frames of the 32 KiB maximum. What does not fit
// is dropped and counted; nothing legitimate comes near it.
inline constexpr std::uint64_t kWriteQueueCapBytes = 256 * 1024;
// A link whose queue stays full this long (until it drains to half the cap) is closed.
inline constexpr auto kWriteQueueFullLimit = 30s;

// Starts one link task for `peripheral` on its own strand of `executor`, detached. It reports on
// `events`, each event tagged with `generation`, and stops, without a LinkDown, when `stop`
// yields a value or finishes. Its last event, however it ends, is LinkEnded.
void spawn_link_task(const asio::any_io_executor& executor, std::shared_ptr<Peripheral> peripheral, std::string link,
                     std::uint64_t generation, Sender<LinkEvent> events, Receiver<bool> stop,
                     std::shared_ptr<Clock> clock);

// ---------------------------------------------------------------------------------------------
// The central task's state.

// One peripheral the task has dialled and not yet removed.
struct PeripheralLink {
  OneShotSender<bool> close{};  // tells the link task to stop
  std::string uuid_text{};      // the peripheral id, hyphenated, without "c:"
  std::optional<std::uint32_t> tag{};
  Instant created{};
  Instant last_activity{};  // link up, frames received, and signal readings of a hidden neighbour
  Instant up_at{};          // when the link came up
  core::ReassemblyTable reassembly{};
  std::uint64_t write_size = 23;
  Sender<Bytes> writer{};  // empty until the link is up
  QueuedBytes queued_bytes{};
  std::uint64_t frames_in = 0;
  std::uint64_t frames_out = 0;
  std::uint64_t frames_dropped = 0;           // frames that found the write queue full
  std::optional<Instant> queue_full_since{};  // the first drop since the queue last drained
  std::int32_t rssi = 0;
  std::uint64_t generation = 0;  // of the dial
  bool up = false;
  bool said_hello = false;  // the router knows the neighbour's id
  // The platform reads the connection's signal; otherwise the neighbour's advertisements stand in.
  bool reads_link_rssi = true;
};

// A link task that has not yet reported its end: its dial's generation, and what a LinkDown that
// comes after the link was removed needs to set the reason's cool-down.
struct LinkTaskRecord {
  std::uint64_t generation = 0;
  std::string uuid_text{};
  bool up = false;
};

// An interval on an anchored schedule: the first tick is due at once, later ones every `period`
// after it; ticks missed while the task was busy come one after another.
struct Interval {
  Duration period{};
  Instant next_due{};
};
inline bool interval_due(const Interval& interval, Instant now) { return now >= interval.next_due; }
inline void take_tick(Interval& interval) { interval.next_due += interval.period; }

struct BleTaskState {
  core::RouterState router{};
  std::optional<std::string> pending_dial{};
  Instant start{};
  Sender<BleEvent> events{};
  std::map<std::string, PeripheralLink> links{};
  std::map<std::string, Instant> cooldowns{};          // by UUID text
  std::map<std::string, LinkTaskRecord> link_tasks{};  // by link key, until LinkEnded
  std::uint64_t next_generation = 1;
  std::set<std::uint64_t> contacts{};
  core::TagTable tags{};  // day -1: rebuilt at the next lookup
  std::set<PeripheralId> heard{};
  // Peripherals closed as a second link to a peer that is linked through another one (the same
  // phone under another peripheral id), by UUID text: left alone while that peer stays linked.
  std::map<std::string, std::uint64_t> twins{};
  // The peripheral dialled last: the 3 s round starts after it, so peripherals that refuse every
  // connect cannot take every round from one that sorts after them.
  std::optional<PeripheralId> last_dialled{};
  std::uint32_t fragment_counter = 1;
  bool radio = true;
  bool nearby_changed = false;
  bool own_card_set = false;
  bool proximity = false;
  // "Looking for people nearby" was held back because no own card was set; it is sent when the
  // scan actually starts.
  bool looking_withheld = false;
  Receiver<BleCommand> commands{};
  Sender<LinkEvent> link_sender{};
  Receiver<LinkEvent> link_events{};
  std::shared_ptr<Adapter> adapter{};
  Receiver<AdapterEvent> adapter_events{};
  bool scanning = false;

  std::shared_ptr<Central> central{};
  std::shared_ptr<Clock> clock{};
  asio::any_io_executor executor{};
  std::minstd_rand select_random{};
};

// Milliseconds of router time at `now`: since the task started, never going backwards.
std::uint64_t router_ms(const BleTaskState& state, Instant now);
// Sets the router's clock for this pass.
void advance_router_clock(BleTaskState& state);

void send_status(BleTaskState& state, std::string_view text);
// "Looking for people nearby" when the task is going to scan; held back without an own card.
void announce_looking(BleTaskState& state);

// Takes a link out of the table, tells its task to stop and has the router forget it.
void remove_link(BleTaskState& state, const std::string& link);
void close_every_link(BleTaskState& state);
// Keeps the peripheral from being dialled for `length` from now (a longer cool-down stays).
void cool_down(BleTaskState& state, const std::string& uuid_text, Duration length);

// The link-table entry through which `peer` is linked (its hello came on it), if any.
std::map<std::string, PeripheralLink>::iterator link_of_peer(BleTaskState& state, std::uint64_t peer);

// Adds the application's contacts; the day's tag table takes the new ones without a rebuild.
void add_contacts(BleTaskState& state, const std::vector<std::uint64_t>& ids);
// Drops the contacts the application let go; the day's tag table is built again at its next lookup.
void drop_contacts(BleTaskState& state, const std::vector<std::uint64_t>& ids);

// A reading of a linked neighbour's signal: one the connection gave, or, where the platform cannot
// read a connection's signal, an advertisement of the neighbour heard just now. For a hidden
// neighbour that has said hello it counts as a sign of life of the link.
void note_signal_reading(BleTaskState& state, const std::string& link, PeripheralLink& entry);

// The link-event branch: link up, frames, RSSI readings, link down.
void handle_link_event(BleTaskState& state, LinkEvent event);

// Up links quiet for more than 150 s, up links whose neighbour has not said hello 15 s after they
// came up, and dials not up 15 s after they began, in table order, as (link key, UUID text).
std::vector<std::pair<std::string, std::string>> is_stale_link(const std::map<std::string, PeripheralLink>& links,
                                                               Instant start, Instant now);

// The 10 s upkeep: link statistics, stale links, links whose write queue stays full, expired
// cool-downs, twins of peers no longer linked, the heard set's bound.
void run_link_upkeep(BleTaskState& state);

// Carries out the router's outputs, in order. The number of frames refused by full write queues.
std::size_t drain_router_outputs(BleTaskState& state);
// Runs every timed action that is due.
void run_due_actions(BleTaskState& state);
// Router time of the earliest timed action, if any.
std::optional<std::uint64_t> earliest_due(const BleTaskState& state);

// The application's Send: true when routed.
bool send_payload(BleTaskState& state, const Bytes& payload, std::uint64_t destination, bool flood);

// The nearby list as the 300 ms timer sends it.
std::vector<NearbyReport> build_nearby(const BleTaskState& state);

// Evaluates one heard peripheral and dials it when the rules say so. `heard_now`: an advertisement
// has just been reported (not the 3 s round over what the platform last heard).
asio::awaitable<void> on_advert(BleTaskState& state, PeripheralId id, bool heard_now);

// The task body: start-up chain and main loop, until every command sender is gone.
asio::awaitable<void> ble_task_poll(BleTaskState& state);

}  // namespace korvane::ble::detail
