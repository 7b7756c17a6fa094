/*
 * Simulates a BLE central that learns about the world by polling files: its own central file for
 * adapter state and position, and the advertisement folder for peripherals. A Backend holds the
 * polled state under one mutex and runs a poll loop on its strand, turning changes into adapter
 * events while a scan is active. Each peripheral gets one LinkState, whose link operations run as
 * coroutines on the strand through on_strand, talking to the peripheral's socket via a
 * SimLinkClient. A generation counter on each LinkState lets callbacks and pending connects detect
 * that the link was dropped under them. SimCentral, SimAdapter and SimPeripheralHandle are thin
 * front ends over the shared Backend.
 */
#include "korvane/ble/sim/sim_central.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "korvane/ble/sim/link_client.hpp"
#include "korvane/ble/sim/world.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"

namespace korvane::ble::sim {
namespace {

using Strand = asio::strand<asio::any_io_executor>;
// Awaiting with this yields an (error, value) tuple instead of throwing.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

auto log() { return logger_for("korvane_ble::central"); }

// How long a disconnect the central itself asked for waits before PeripheralDisconnected is
// emitted.
constexpr auto kLocalDisconnectReport = std::chrono::milliseconds(50);

// Who ended a link.
enum class Closer { kCentral, kPeripheral };

// Runs `work` on the backend's strand and waits for it on the caller's executor. The wait honours
// the caller's cancellation; the work then finishes on its own and its result is dropped.
template <class T>
asio::awaitable<Result<T>> on_strand(const Strand& strand, asio::awaitable<Result<T>> work) {
  auto executor = co_await asio::this_coro::executor;
  // The one-shot channel carries the strand's result back to the caller's executor.
  auto [sender, receiver] = make_one_shot<Result<T>>(executor);
  auto reply = std::make_shared<OneShotSender<Result<T>>>(std::move(sender));
  // The completion handler owns the sender through a shared pointer, so a caller that stopped
  // waiting does not stop the work from finishing.
  asio::co_spawn(strand, std::move(work), [reply](std::exception_ptr error, Result<T> result) {
    if (error) {
      // Any exception escaping the work is reported as a radio failure, not rethrown.
      reply->send(fail(Errc::kIo, "simulated radio failure"));
      return;
    }
    reply->send(std::move(result));
  });
  auto out = co_await receiver.receive();
  // An empty receive, as on cancellation, becomes a "cancelled" error.
  if (!out) co_return fail(Errc::kIo, "cancelled");
  co_return std::move(*out);
}

std::optional<Uuid> parse_any_uuid(std::string_view text) { return parse_uuid(text); }

// Service data keys and service entries that are not UUIDs are skipped.
PeripheralProperties properties_of(const Advert& advert, int rssi) {
  PeripheralProperties properties{.rssi = static_cast<std::int16_t>(rssi)};
  for (const auto& [key, bytes] : advert.service_data) {
    if (auto uuid = parse_any_uuid(key)) properties.service_data[*uuid] = bytes;
  }
  for (const auto& service : advert.services) {
    if (auto uuid = parse_any_uuid(service)) properties.services.push_back(*uuid);
  }
  return properties;
}

// A plain string comparison, so the filter must be written exactly as the advert writes it.
bool advertises(const Advert& advert, const std::string& service) {
  for (const auto& s : advert.services) {
    if (s == service) return true;
  }
  for (const auto& [key, bytes] : advert.service_data) {
    if (key == service) return true;
  }
  return false;
}

// One peripheral as this central knows it; the link fields belong to the strand.
struct LinkState {
  std::string uuid{};
  Uuid id{};
  std::shared_ptr<SimLinkClient> client{};
  // Bumped on every drop_link; work and callbacks that captured an older value treat the link as
  // replaced.
  std::uint64_t generation = 0;
  Sender<Notification> notifications{};
  std::atomic<bool> connected{false};
  // 23 until a connect reports the peripheral's MTU; atomic because mtu() reads it off the strand.
  std::atomic<std::uint16_t> mtu{23};
  std::mutex mutex{};
  std::vector<Uuid> characteristics{};  // under `mutex`
};

struct Backend : std::enable_shared_from_this<Backend> {
  Strand strand;
  SimCentralOptions options{};

  std::mutex mutex{};  // everything below
  CentralFile central{};
  std::map<std::string, AdvertFile> current{};  // advertisement files of the last poll, by uuid
  std::set<std::string> known{};                // every uuid ever advertised
  std::vector<Sender<AdapterEvent>> event_senders{};
  bool scanning = false;
  std::string scan_filter{};
  std::map<std::string, Advert> reported{};  // in range and reported during this scan
  std::map<std::string, std::shared_ptr<LinkState>> links{};
  RandomBits rng{};

  Backend(const asio::any_io_executor& executor, SimCentralOptions o)
      : strand(asio::make_strand(executor)), options(std::move(o)) {}

  double draw_noise() { return std::uniform_real_distribution<double>(-2.0, 2.0)(rng); }

  void emit(const AdapterEvent& event) {
    // A sender whose send fails is removed, so closed receivers stop receiving without explicit
    // unsubscription.
    std::erase_if(event_senders, [&](const Sender<AdapterEvent>& sender) { return !sender.send(event); });
  }

  // Re-reads the central's file and reports adapter changes. Requires: `mutex` held.
  void refresh_central() {
    auto file = read_central_file(options.world, options.name);
    // An unreadable file keeps the last state, while a file that reads as absent resets to a
    // default CentralFile.
    if (!file) return;  // caught mid-write by a harness, or unreadable: keep the last state
    const CentralFile next = file->value_or(CentralFile{});
    const AdapterMode before = central.adapter;
    central = next;
    // Only a change of adapter mode triggers events; position changes are picked up silently.
    if (before == next.adapter) return;
    log()->debug("adapter {} -> {}", static_cast<int>(before), static_cast<int>(next.adapter));
    // Losing the adapter ends every event stream outright instead of emitting a power-state event.
    if (next.adapter == AdapterMode::kAbsent) {
      event_senders.clear();  // the adapter is gone: its event streams end
      scanning = false;
      reported.clear();
      close_all_links();
    } else if (before == AdapterMode::kOn && next.adapter == AdapterMode::kOff) {
      emit(AdapterStateChanged{.state = PowerState::kPoweredOff});
      scanning = false;
      reported.clear();
      close_all_links();
    } else if (before == AdapterMode::kOff && next.adapter == AdapterMode::kOn) {
      emit(AdapterStateChanged{.state = PowerState::kPoweredOn});
    }
  }

  void close_all_links() {
    // Posting defers the teardown so the caller can still hold `mutex`, which the posted work
    // locks itself, and so drop_link runs on the strand.
    asio::post(strand, [self = shared_from_this()] {
      std::vector<std::shared_ptr<LinkState>> links;
      {
        std::lock_guard lock(self->mutex);
        for (auto& [uuid, link] : self->links) links.push_back(link);
      }
      for (auto& link : links) self->drop_link(*link, Closer::kCentral);
    });
  }

  // Closes a link's socket and reports it. Runs on the strand. A disconnection this central asked
  // for is reported a moment later, as a radio confirms it after the fact: the link's owner hears
  // its own teardown through its own path first.
  void drop_link(LinkState& link, Closer closer) {
    // Bumping first invalidates the handlers of the current client before its close() can call
    // them back.
    ++link.generation;
    // The exchange makes a second drop of the same link report nothing.
    const bool was_connected = link.connected.exchange(false);
    if (link.client) {
      link.client->close();
      link.client.reset();
    }
    link.notifications.reset();
    if (!was_connected) return;
    if (closer == Closer::kPeripheral) {
      std::lock_guard lock(mutex);
      emit(PeripheralDisconnected{.id = link.id});
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(strand, kLocalDisconnectReport);
    // The timer is captured so it lives until it fires, and the event is emitted under the
    // Backend's mutex.
    timer->async_wait([self = shared_from_this(), timer, id = link.id](std::error_code) {
      std::lock_guard lock(self->mutex);
      self->emit(PeripheralDisconnected{.id = id});
    });
  }

  // Scans the advertisement folder. Requires: `mutex` held.
  void refresh_adverts() {
    std::map<std::string, AdvertFile> next;
    for (auto& file : read_adverts(options.world)) {
      // `known` only grows, so peripher() can hand out links for peripherals no longer
      // advertising.
      known.insert(file.advert.uuid);
      std::string uuid = file.advert.uuid;
      next.emplace(std::move(uuid), std::move(file));
    }
    current = std::move(next);
    if (!scanning || central.adapter != AdapterMode::kOn) return;
    for (auto it = reported.begin(); it != reported.end();) {
      // A peripheral that stopped advertising is dropped from `reported` without any event.
      it = current.contains(it->first) ? std::next(it) : reported.erase(it);
    }
    for (const auto& [uuid, file] : current) report(uuid, file.advert);
  }

  void report(const std::string& uuid, const Advert& advert) {
    if (!advertises(advert, scan_filter)) return;
    auto id = parse_uuid(uuid);
    if (!id) return;
    // An out-of-range peripheral is forgotten, so coming back in range reports it as newly
    // discovered.
    if (!rssi_in_range(advert, central.position, draw_noise())) {
      reported.erase(uuid);
      return;
    }
    auto seen = reported.find(uuid);
    // RSSI is irrelevant for these comparisons, hence zero.
    const PeripheralProperties now = properties_of(advert, 0);
    if (seen == reported.end()) {
      emit(PeripheralDiscovered{.id = *id});
      if (!now.service_data.empty()) emit(ServiceDataAdvertised{.id = *id, .service_data = now.service_data});
      if (!now.services.empty()) emit(ServicesAdvertised{.id = *id, .services = now.services});
      reported[uuid] = advert;
      return;
    }
    // Changes are detected by comparing encodings, so an unchanged advert emits nothing on each
    // poll.
    if (encode_advert(seen->second) == encode_advert(advert)) return;
    const PeripheralProperties before = properties_of(seen->second, 0);
    emit(PeripheralUpdated{.id = *id});
    if (now.service_data != before.service_data) {
      emit(ServiceDataAdvertised{.id = *id, .service_data = now.service_data});
    }
    if (now.services != before.services) emit(ServicesAdvertised{.id = *id, .services = now.services});
    seen->second = advert;
  }

  void poll() {
    std::lock_guard lock(mutex);
    refresh_central();
    refresh_adverts();
  }

  std::optional<PeripheralProperties> properties(const std::string& uuid) {
    std::lock_guard lock(mutex);
    if (central.adapter == AdapterMode::kAbsent) return std::nullopt;
    auto it = current.find(uuid);
    if (it == current.end()) return std::nullopt;
    // RSSI includes fresh noise on every call, so the value varies between calls.
    auto rssi = rssi_in_range(it->second.advert, central.position, draw_noise());
    if (!rssi) return std::nullopt;
    return properties_of(it->second.advert, *rssi);
  }
};

asio::awaitable<void> poll_loop(std::weak_ptr<Backend> weak) {
  std::chrono::milliseconds interval{250};
  std::optional<asio::steady_timer> timer;
  for (;;) {
    {
      // The strong reference lives only inside this block, so the Backend can be destroyed while
      // the loop waits and the next lock ends the loop.
      auto backend = weak.lock();
      if (!backend) co_return;
      backend->poll();
      // The interval is re-read each round, so changing `poll_interval` takes effect on the next
      // wait.
      interval = backend->options.poll_interval;
      if (!timer) timer.emplace(backend->strand);
    }
    timer->expires_after(interval);
    co_await timer->async_wait(kUseTuple);
  }
}

// ---------------------------------------------------------------------------------------------
// Link operations, on the strand

Result<std::shared_ptr<SimLinkClient>> connected_client(LinkState& link) {
  // Requires all three: a client, an open client and a finished connect.
  if (!link.client || !link.client->is_open() || !link.connected) return fail(Errc::kUnavailable, "not connected");
  return link.client;
}

asio::awaitable<Result<PeripheralMessage>> ask(std::shared_ptr<LinkState> link, CentralMessage message) {
  auto client = connected_client(*link);
  if (!client) co_return tl::unexpected(client.error());
  auto answer = co_await (*client)->request(std::move(message));
  // A request that returns no answer means the link closed while waiting.
  if (!answer) co_return fail(Errc::kIo, "link closed");
  // An ErrorAnswer from the peripheral becomes an I/O error carrying its text.
  if (auto* error = std::get_if<ErrorAnswer>(&*answer)) co_return fail(Errc::kIo, error->text);
  co_return std::move(*answer);
}

LinkClientHandlers client_handlers(const std::shared_ptr<Backend>& backend, const std::shared_ptr<LinkState>& link,
                                   std::uint64_t generation) {
  std::weak_ptr<Backend> weak_backend = backend;
  std::weak_ptr<LinkState> weak_link = link;
  // Yields the link only while its generation still matches the one these handlers were made for;
  // after a drop, every callback below becomes a no-op.
  auto current = [weak_link, generation]() -> std::shared_ptr<LinkState> {
    auto l = weak_link.lock();
    return l && l->generation == generation ? l : nullptr;
  };
  return LinkClientHandlers{
      .notified =
          [current](NotifyMessage message) {
            auto l = current();
            auto uuid = parse_uuid(message.characteristic);
            // Notifications on characteristics that are not UUIDs are dropped.
            if (!l || !uuid) return;
            l->notifications.send(Notification{.characteristic = *uuid, .value = std::move(message.data)});
          },
      .notifications_ended =
          [current] {
            // Resetting the sender ends the notification stream for its receiver.
            if (auto l = current()) l->notifications.reset();
          },
      .closed =
          [current, weak_backend] {
            auto l = current();
            auto b = weak_backend.lock();
            // A close from the peripheral side is reported without the local-disconnect delay.
            if (l && b) b->drop_link(*l, Closer::kPeripheral);
          },
  };
}

asio::awaitable<Result<void>> connect_on_strand(std::shared_ptr<Backend> backend, std::shared_ptr<LinkState> link) {
  // An already connected link succeeds at once without reconnecting.
  if (link->client && link->client->is_open() && link->connected) co_return Result<void>{};
  // Clears any half-open client and bumps the generation so the attempt below starts from a clean
  // link.
  backend->drop_link(*link, Closer::kCentral);
  const std::uint64_t generation = link->generation;
  std::optional<Advert> advert;
  Position position;
  {
    std::lock_guard lock(backend->mutex);
    if (backend->central.adapter != AdapterMode::kOn) co_return fail(Errc::kUnavailable, "adapter is not powered on");
    auto it = backend->current.find(link->uuid);
    if (it == backend->current.end()) co_return fail(Errc::kUnavailable, "peripheral is not advertising");
    position = backend->central.position;
    // The range check draws new noise, so a peripheral near the edge may connect on one try and
    // not the next.
    if (!rssi_in_range(it->second.advert, position, backend->draw_noise())) {
      co_return fail(Errc::kUnavailable, "out of range");
    }
    advert = it->second.advert;
  }
  // Arguments of a coroutine called inside co_await are named first: g++ 12 can destroy such
  // temporaries twice.
  std::filesystem::path socket = advert_socket_path(backend->options.world, *advert);
  LinkClientHandlers handlers = client_handlers(backend, link, generation);
  auto client = co_await SimLinkClient::open(backend->strand, std::move(socket), std::move(handlers));
  if (!client) co_return fail(Errc::kUnavailable, client.error().detail);
  // A disconnect or newer connect during the open bumped the generation, so this client is closed
  // and the attempt abandoned.
  if (link->generation != generation) {
    (*client)->close();
    co_return fail(Errc::kIo, "connect abandoned");
  }
  // Stored before the request so a concurrent disconnect can close it.
  link->client = *client;
  CentralMessage request = ConnectRequest{.central = backend->options.name, .x = position.x, .y = position.y};
  auto answer = co_await (*client)->request(std::move(request));
  // The generation is checked again because the link may have been dropped while the connect
  // request was pending.
  if (link->generation != generation) co_return fail(Errc::kIo, "connect abandoned");
  if (answer) {
    if (auto* connected = std::get_if<ConnectedAnswer>(&*answer)) {
      link->mtu = connected->mtu;
      link->connected = true;
      co_return Result<void>{};
    }
  }
  std::string text = !answer                                        ? "link closed before connected"
                     : std::holds_alternative<ErrorAnswer>(*answer) ? std::get<ErrorAnswer>(*answer).text
                                                                    : "unexpected answer to connect";
  // Any failure after the client was opened tears the link down again.
  backend->drop_link(*link, Closer::kCentral);
  co_return fail(Errc::kIo, std::move(text));
}

asio::awaitable<Result<void>> discover_on_strand(std::shared_ptr<LinkState> link) {
  CentralMessage request = DiscoverRequest{};
  auto answer = co_await ask(link, std::move(request));
  if (!answer) co_return tl::unexpected(answer.error());
  auto* services = std::get_if<ServicesAnswer>(&*answer);
  if (!services) co_return fail(Errc::kIo, "unexpected answer to discover");
  std::vector<Uuid> found;
  for (const auto& service : services->services) {
    for (const auto& characteristic : service.characteristics) {
      if (auto uuid = parse_uuid(characteristic.uuid)) found.push_back(*uuid);
    }
  }
  // `characteristics` is guarded by the link's mutex because characteristics() reads it off the
  // strand.
  std::lock_guard lock(link->mutex);
  // Each discovery replaces the previous list; non-UUID characteristics are skipped.
  link->characteristics = std::move(found);
  co_return Result<void>{};
}

asio::awaitable<Result<Receiver<Notification>>> open_notifications_on_strand(std::shared_ptr<Backend> backend,
                                                                             std::shared_ptr<LinkState> link) {
  CentralMessage request = OpenNotificationsRequest{};
  auto answer = co_await ask(link, std::move(request));
  if (!answer) co_return tl::unexpected(answer.error());
  if (!std::holds_alternative<OkAnswer>(*answer)) co_return fail(Errc::kIo, "unexpected answer to open-notifications");
  auto [sender, receiver] = make_channel<Notification>(backend->strand);
  // Replaces any previous sender, which ends the earlier receiver's stream.
  link->notifications = std::move(sender);
  co_return std::move(receiver);
}

asio::awaitable<Result<void>> expect_ok_on_strand(std::shared_ptr<LinkState> link, CentralMessage message) {
  auto answer = co_await ask(link, std::move(message));
  if (!answer) co_return tl::unexpected(answer.error());
  if (!std::holds_alternative<OkAnswer>(*answer)) co_return fail(Errc::kIo, "unexpected answer");
  co_return Result<void>{};
}

asio::awaitable<Result<std::int16_t>> rssi_on_strand(std::shared_ptr<LinkState> link) {
  CentralMessage request = RssiRequest{};
  auto answer = co_await ask(link, std::move(request));
  if (!answer) co_return tl::unexpected(answer.error());
  auto* rssi = std::get_if<RssiAnswer>(&*answer);
  if (!rssi) co_return fail(Errc::kIo, "unexpected answer to rssi");
  // Values outside int16 are clamped rather than wrapped.
  co_return static_cast<std::int16_t>(std::clamp<std::int32_t>(rssi->value, INT16_MIN, INT16_MAX));
}

asio::awaitable<Result<void>> write_on_strand(std::shared_ptr<LinkState> link, Uuid characteristic, Bytes value) {
  auto client = connected_client(*link);
  if (!client) co_return tl::unexpected(client.error());
  // The write is handed to the client and its result returned without waiting for any answer from
  // the peripheral.
  co_return (*client)->write(format_uuid(characteristic), value);
}

asio::awaitable<Result<void>> disconnect_on_strand(std::shared_ptr<Backend> backend, std::shared_ptr<LinkState> link) {
  // A disconnect always succeeds, even on a link that was never connected.
  backend->drop_link(*link, Closer::kCentral);
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------------
// The Central layer's objects

class SimPeripheralHandle final : public Peripheral {
 public:
  SimPeripheralHandle(std::shared_ptr<Backend> backend, std::shared_ptr<LinkState> link)
      : backend_(std::move(backend)), link_(std::move(link)) {}

  PeripheralId id() const override { return link_->id; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    // Answered directly under the Backend's mutex, not on the strand.
    co_return backend_->properties(link_->uuid);
  }
  // Reads the atomic flag directly, so it may change right after being read.
  asio::awaitable<Result<bool>> is_connected() override { co_return link_->connected.load(); }
  asio::awaitable<Result<void>> connect() override {
    co_return co_await on_strand(backend_->strand, connect_on_strand(backend_, link_));
  }
  asio::awaitable<Result<void>> discover_services() override {
    co_return co_await on_strand(backend_->strand, discover_on_strand(link_));
  }
  asio::awaitable<Result<std::vector<Uuid>>> characteristics() override {
    std::lock_guard lock(link_->mutex);
    // Returns a copy of the list from the last successful discover_services().
    co_return link_->characteristics;
  }
  asio::awaitable<Result<Receiver<Notification>>> notifications() override {
    co_return co_await on_strand(backend_->strand, open_notifications_on_strand(backend_, link_));
  }
  asio::awaitable<Result<void>> subscribe(Uuid characteristic) override {
    CentralMessage request = SubscribeRequest{.characteristic = format_uuid(characteristic)};
    co_return co_await on_strand(backend_->strand, expect_ok_on_strand(link_, std::move(request)));
  }
  asio::awaitable<Result<void>> write_without_response(Uuid characteristic, Bytes value) override {
    co_return co_await on_strand(backend_->strand, write_on_strand(link_, characteristic, std::move(value)));
  }
  asio::awaitable<Result<std::int16_t>> read_rssi() override {
    co_return co_await on_strand(backend_->strand, rssi_on_strand(link_));
  }
  std::uint16_t mtu() const override { return link_->mtu.load(); }
  asio::awaitable<Result<void>> disconnect() override {
    co_return co_await on_strand(backend_->strand, disconnect_on_strand(backend_, link_));
  }

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<LinkState> link_;
};

class SimAdapter final : public Adapter {
 public:
  explicit SimAdapter(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  asio::awaitable<Result<PowerState>> power_state() override {
    std::lock_guard lock(backend_->mutex);
    switch (backend_->central.adapter) {
      case AdapterMode::kOn:
        co_return PowerState::kPoweredOn;
      case AdapterMode::kOff:
        co_return PowerState::kPoweredOff;
      case AdapterMode::kAbsent:
        break;
    }
    // An absent adapter is an error, not a power state.
    co_return fail(Errc::kUnavailable, "no adapter");
  }

  asio::awaitable<Result<Receiver<AdapterEvent>>> events() override {
    std::lock_guard lock(backend_->mutex);
    // With no adapter the returned receiver has no sender attached.
    if (backend_->central.adapter == AdapterMode::kAbsent) co_return Receiver<AdapterEvent>{};
    auto [sender, receiver] = make_channel<AdapterEvent>(backend_->strand);
    backend_->event_senders.push_back(std::move(sender));
    co_return std::move(receiver);
  }

  asio::awaitable<Result<void>> start_scan(Uuid service) override {
    std::lock_guard lock(backend_->mutex);
    // Reads the central file first so a scan is judged against the current adapter state, not the
    // last poll.
    backend_->refresh_central();
    const CentralFile& central = backend_->central;
    if (central.adapter == AdapterMode::kAbsent) co_return fail(Errc::kUnavailable, "no adapter");
    if (central.adapter == AdapterMode::kOff) co_return fail(Errc::kIo, "adapter is powered off");
    if (central.scan == ScanMode::kRefused) co_return fail(Errc::kIo, "scan refused");
    const std::string filter = format_uuid(service);
    // Starting a scan, or changing its filter, forgets what was reported, so the next poll
    // rediscovers every peripheral in range.
    if (!backend_->scanning || backend_->scan_filter != filter) backend_->reported.clear();
    backend_->scanning = true;
    backend_->scan_filter = filter;
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> stop_scan() override {
    std::lock_guard lock(backend_->mutex);
    // Clearing `reported` means a later scan reports every peripheral as discovered again.
    backend_->scanning = false;
    backend_->reported.clear();
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override {
    const std::string uuid = format_uuid(id);
    std::lock_guard lock(backend_->mutex);
    // Only uuids seen in some advert poll are accepted, though they need not still be advertising.
    if (!backend_->known.contains(uuid)) co_return fail(Errc::kNotFound, "no such peripheral");
    // One LinkState per uuid is shared by every handle for that peripheral, so handles see each
    // other's connection.
    auto& link = backend_->links[uuid];
    if (!link) {
      link = std::make_shared<LinkState>();
      link->uuid = uuid;
      link->id = id;
    }
    co_return std::shared_ptr<Peripheral>(std::make_shared<SimPeripheralHandle>(backend_, link));
  }

 private:
  std::shared_ptr<Backend> backend_;
};

class SimCentral final : public Central {
 public:
  explicit SimCentral(std::shared_ptr<Backend> backend)
      : backend_(backend), adapter_(std::make_shared<SimAdapter>(std::move(backend))) {}

  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    std::lock_guard lock(backend_->mutex);
    // Refreshed here so a caller sees the adapter's current presence rather than the last poll's.
    backend_->refresh_central();
    if (backend_->central.adapter == AdapterMode::kAbsent) co_return std::vector<std::shared_ptr<Adapter>>{};
    co_return std::vector<std::shared_ptr<Adapter>>{adapter_};
  }

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Adapter> adapter_;
};

}  // namespace

std::optional<SimCentralOptions> sim_central_options_from_env() {
  const char* world = std::getenv(std::string(kWorldEnv).c_str());
  // Without a world directory in the environment there is no simulated central.
  if (world == nullptr || *world == '\0') return std::nullopt;
  const char* name = std::getenv(std::string(kCentralNameEnv).c_str());
  return SimCentralOptions{.world = world,
                           .name = name != nullptr && *name != '\0' ? std::string(name) : std::to_string(::getpid())};
}

std::shared_ptr<Central> make_sim_central(const asio::any_io_executor& executor, SimCentralOptions options) {
  auto backend = std::make_shared<Backend>(executor, std::move(options));
  std::uint64_t seed = backend->options.seed;
  // A zero seed asks for a random one: 8 OS bytes are folded into 64 bits, first byte most
  // significant.
  if (seed == 0) {
    for (auto b : os_random_bytes(8)) seed = seed << 8 | b;
  }
  backend->rng = RandomBits(simulation_random_source(seed));
  {
    std::lock_guard lock(backend->mutex);
    auto file = read_central_file(backend->options.world, backend->options.name);
    // A missing or unreadable file leaves the default CentralFile until the first poll.
    if (file && file->has_value()) backend->central = **file;
  }
  // The poll loop gets the Backend as a weak pointer, so it ends once the last SimCentral and
  // handle are gone.
  asio::co_spawn(backend->strand, poll_loop(backend), asio::detached);
  return std::make_shared<SimCentral>(std::move(backend));
}

}  // namespace korvane::ble::sim
