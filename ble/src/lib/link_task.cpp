// One link task per dialled peripheral: connect, find the mesh characteristic, subscribe, then
// shuttle notifications up and queued writes out until something fails or the central task says
// stop. A failure tears the connection down and reports one reason text; a stop reports nothing.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <variant>

#include "korvane/core/random.hpp"
#include "task.hpp"

namespace korvane::ble::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

struct LinkTask {
  std::shared_ptr<Peripheral> peripheral{};
  std::string link{};
  std::uint64_t generation = 0;
  Sender<LinkEvent> events{};
  Receiver<bool> stop{};
  std::shared_ptr<Clock> clock{};
};

// How set-up ended: ready, stopped by the central task, or failed with a reason.
struct Stopped {};
struct Failed {
  std::string_view reason{};
};

bool stop_signalled(const LinkTask& task) { return task.stop.is_ready(); }

// Runs one set-up operation unless the stop signal comes first.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(LinkTask& task, asio::awaitable<T> operation) {
  if (stop_signalled(task)) co_return std::nullopt;
  auto outcome = co_await (std::move(operation) || task.stop.wait_ready());
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<std::variant<std::monostate, Stopped, Failed>> connect_within_limit(LinkTask& task) {
  if (stop_signalled(task)) co_return Stopped{};
  const Instant deadline = task.clock->now() + kConnectTimeout;
  auto outcome = co_await (task.peripheral->connect() || task.clock->sleep_until(deadline) || task.stop.wait_ready());
  if (outcome.index() == 1) co_return Failed{kReasonConnectTimedOut};
  if (outcome.index() == 2) co_return Stopped{};
  auto& connected = std::get<0>(outcome);
  if (!connected) {
    // The platform exposes no Bluetooth address for a peripheral.
    ble_log()->debug("connect {} failed: {}", "00:00:00:00:00:00", connected.error().detail);
    co_return Failed{kReasonConnectFailed};
  }
  co_return std::monostate{};
}

// Up to 12 discovery attempts, 250 ms apart, until the mesh characteristic shows.
asio::awaitable<std::variant<std::monostate, Stopped, Failed>> find_characteristic(LinkTask& task) {
  for (int attempt = 1; attempt <= kDiscoveryAttempts; ++attempt) {
    auto discovered = co_await unless_stopped(task, task.peripheral->discover_services());
    if (!discovered) co_return Stopped{};
    if (!*discovered) co_return Failed{kReasonDiscoveryFailed};
    auto listed = co_await unless_stopped(task, task.peripheral->characteristics());
    if (!listed) co_return Stopped{};
    if (!*listed) co_return Failed{kReasonDiscoveryFailed};
    for (const Uuid& uuid : **listed)
      if (uuid == kMeshCharacteristicUuid) co_return std::monostate{};
    if (attempt == kDiscoveryAttempts) break;
    const Instant resume = task.clock->now() + kDiscoveryPause;
    auto paused = co_await (task.clock->sleep_until(resume) || task.stop.wait_ready());
    if (paused.index() == 1) co_return Stopped{};
  }
  co_return Failed{kReasonNoService};
}

struct Running {
  Receiver<Notification> notifications{};
  Receiver<Bytes> writes{};
  QueuedBytes queued_bytes{};
  Instant next_rssi{};
  // Where the platform's writes complete before the air has carried them: how fast the air goes,
  // and when it will have carried every write handed over so far.
  std::optional<WritePace> pace{};
  Instant air_clear{};
};

// How long the air takes for `bytes`, rounded up.
Duration air_time(const WritePace& pace, std::uint64_t bytes) {
  const std::uint64_t ns = (bytes * 1'000'000'000 + pace.bytes_per_second - 1) / pace.bytes_per_second;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
}

// The next write may go once the air is at most the pace's window behind; at once without a pace.
std::optional<Instant> paced_until(const Running& running) {
  if (!running.pace) return std::nullopt;
  return running.air_clear - air_time(*running.pace, running.pace->window);
}

// What the running link found ready.
enum class LinkSource { kNotification, kWrite, kRssiTick, kStop };

asio::awaitable<LinkSource> next_source(LinkTask& task, Running& running, std::minstd_rand& random) {
  constexpr LinkSource kOrder[] = {LinkSource::kNotification, LinkSource::kWrite, LinkSource::kRssiTick,
                                   LinkSource::kStop};
  for (;;) {
    const auto first = random() % 4;
    for (std::size_t i = 0; i < 4; ++i) {
      const LinkSource source = kOrder[(first + i) % 4];
      bool ready = false;
      switch (source) {
        case LinkSource::kNotification:
          ready = running.notifications.is_ready();
          break;
        case LinkSource::kWrite:
          ready = running.writes.is_ready() && task.clock->now() >= paced_until(running).value_or(Instant::min());
          break;
        case LinkSource::kRssiTick:
          ready = task.clock->now() >= running.next_rssi;
          break;
        case LinkSource::kStop:
          ready = task.stop.is_ready();
          break;
      }
      if (ready) co_return source;
    }
    // While the pace holds writes back, the queue is waited on again once the air has caught up.
    const auto paced = paced_until(running);
    if (paced && task.clock->now() < *paced) {
      co_await (running.notifications.wait_ready() || task.clock->sleep_until(*paced) || task.stop.wait_ready() ||
                task.clock->sleep_until(running.next_rssi));
    } else {
      co_await (running.notifications.wait_ready() || running.writes.wait_ready() || task.stop.wait_ready() ||
                task.clock->sleep_until(running.next_rssi));
    }
  }
}

// Runs an up link until it fails (a reason) or is stopped (none).
asio::awaitable<std::optional<std::string_view>> run_link(LinkTask& task, Running running) {
  // Which ready source goes first is drawn per wait, so none can starve another.
  Bytes seed = os_random_bytes(4);
  ByteReader reader{seed};
  std::minstd_rand random(read_u32_be(reader).value_or(1));
  for (;;) {
    switch (co_await next_source(task, running, random)) {
      case LinkSource::kNotification: {
        auto notification = running.notifications.try_receive();
        if (!notification) {
          if (running.notifications.is_finished()) co_return kReasonNotificationsEnded;
          break;
        }
        // Other characteristics of the peripheral are none of the mesh's business.
        if (notification->characteristic == kMeshCharacteristicUuid)
          task.events.send(
              LinkFrame{.link = task.link, .bytes = std::move(notification->value), .generation = task.generation});
        break;
      }
      case LinkSource::kWrite: {
        auto bytes = running.writes.try_receive();
        if (!bytes) {
          if (!running.writes.is_finished()) break;
          // The central task closes the queue and signals stop together when it removes a link;
          // reporting "closed" then would be stale news, and could reach a fresh link to the same
          // peripheral dialled in the meantime.
          if (task.stop.is_ready()) co_return std::nullopt;
          co_return kReasonClosed;
        }
        const std::uint64_t size = bytes->size();
        const Instant handed = task.clock->now();
        auto written = co_await task.peripheral->write_without_response(kMeshCharacteristicUuid, std::move(*bytes));
        running.queued_bytes->fetch_sub(size);
        if (!written) co_return kReasonWriteFailed;
        if (running.pace)
          running.air_clear =
              std::max(running.air_clear, handed) + air_time(*running.pace, size + running.pace->overhead);
        break;
      }
      case LinkSource::kRssiTick: {
        running.next_rssi += kLinkRssiPeriod;
        auto rssi = co_await task.peripheral->read_rssi();
        if (rssi) task.events.send(LinkRssi{.link = task.link, .rssi = *rssi, .generation = task.generation});
        break;
      }
      case LinkSource::kStop:
        co_return std::nullopt;
    }
  }
}

asio::awaitable<void> link_task_body(LinkTask task) {
  auto teardown = [&](std::string_view reason) -> asio::awaitable<void> {
    (void)co_await task.peripheral->disconnect();
    task.events.send(LinkDown{.link = task.link, .reason = std::string(reason), .generation = task.generation});
  };
  auto stopped = [&]() -> asio::awaitable<void> { (void)co_await task.peripheral->disconnect(); };

  auto connected = co_await connect_within_limit(task);
  if (std::holds_alternative<Stopped>(connected)) co_return co_await stopped();
  if (auto* failed = std::get_if<Failed>(&connected)) co_return co_await teardown(failed->reason);

  auto found = co_await find_characteristic(task);
  if (std::holds_alternative<Stopped>(found)) co_return co_await stopped();
  if (auto* failed = std::get_if<Failed>(&found)) co_return co_await teardown(failed->reason);

  auto opened = co_await unless_stopped(task, task.peripheral->notifications());
  if (!opened) co_return co_await stopped();
  if (!*opened) co_return co_await teardown(kReasonNotificationsUnavailable);

  auto subscribed = co_await unless_stopped(task, task.peripheral->subscribe(kMeshCharacteristicUuid));
  if (!subscribed) co_return co_await stopped();
  if (!*subscribed) co_return co_await teardown(kReasonSubscribeFailed);

  // (g++ 12 mishandles a structured binding whose initialiser holds a co_await)
  auto executor = co_await asio::this_coro::executor;
  auto [writer, writes] = make_channel<Bytes>(executor);
  // A pace without a rate would hold every write for ever.
  std::optional<WritePace> pace = task.peripheral->write_pace();
  if (pace && pace->bytes_per_second == 0) pace.reset();
  auto queued_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  task.events.send(LinkUp{.link = task.link,
                          .writer = std::move(writer),
                          .mtu = task.peripheral->mtu(),
                          .generation = task.generation,
                          .queued_bytes = queued_bytes});
  // A named local: g++ 12 destroys a braced temporary argument inside a co_await twice.
  Running running{.notifications = std::move(**opened),
                  .writes = std::move(writes),
                  .queued_bytes = std::move(queued_bytes),
                  .next_rssi = task.clock->now(),
                  .pace = pace};
  auto reason = co_await run_link(task, std::move(running));
  if (reason) co_return co_await teardown(*reason);
  co_return co_await stopped();
}

}  // namespace

void spawn_link_task(const asio::any_io_executor& executor, std::shared_ptr<Peripheral> peripheral, std::string link,
                     std::uint64_t generation, Sender<LinkEvent> events, Receiver<bool> stop,
                     std::shared_ptr<Clock> clock) {
  auto strand = asio::make_strand(executor);
  LinkEnded ended{.link = link, .generation = generation};
  Sender<LinkEvent> ended_events = events;
  // The end is reported from the completion, so it comes after every other event of the task,
  // also when the body ended by an exception.
  asio::co_spawn(strand,
                 link_task_body(LinkTask{.peripheral = std::move(peripheral),
                                         .link = std::move(link),
                                         .generation = generation,
                                         .events = std::move(events),
                                         .stop = std::move(stop),
                                         .clock = std::move(clock)}),
                 [ended = std::move(ended), ended_events = std::move(ended_events)](std::exception_ptr error) {
                   if (error) ble_log()->error("link task ended by an exception");
                   ended_events.send(ended);
                 });
}

}  // namespace korvane::ble::detail
