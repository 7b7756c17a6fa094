/*
 * A scripted, in-memory implementation of the central, adapter and peripheral interfaces, driven
 * and inspected through FakeCentral's setters and getters. FakeCentral, every FakeAdapter and
 * every FakePeripheral share one State through a shared_ptr, so anything handed out keeps that
 * state alive after FakeCentral is destroyed. Each asynchronous operation first yields to its
 * executor, then reads or changes the state under the state's single mutex. Operations that must
 * wait park on a channel whose Sender is stored in the state; destroying that Sender lets them go
 * on, and this is how releases and the destructor end them.
 */
#include "korvane/ble/fake_central.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace korvane::ble {

namespace {

// Per-peripheral state: `script` is the configured behaviour and `record` is what the operations
// did; both are read and changed only under State's mutex.
struct FakePeripheralState {
  FakePeripheralScript script{};
  FakePeripheralRecord record{};
  Sender<Notification> notifications{};
  // A one-shot failure: the next write returns it and clears it, and only then is the script's
  // lasting write_error consulted.
  std::optional<std::string> next_write_error{};
  bool writes_held = false;
  bool disconnects_held = false;
  // Senders of operations waiting while held; dropping them lets the operations go on.
  std::vector<Sender<int>> held_writes{};
  std::vector<Sender<int>> held_disconnects{};
};

// Lets the caller's executor run before the operation completes, as a platform call would.
asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  // Posting to the executor suspends the coroutine and resumes it from the executor's queue, so no
  // operation completes inline.
  co_await asio::post(executor, asio::use_awaitable);
}

// Every scripted failure is reported as Errc::kIo with the given text; a missing peripheral uses
// kNotFound instead.
tl::unexpected<Error> platform_error(const std::string& text) { return fail(Errc::kIo, text); }

}  // namespace

// Everything the fake knows, guarded by `mutex`, which is mutable so the const getters can lock
// it.
struct FakeCentral::State {
  mutable std::mutex mutex{};
  bool adapter_present = true;
  PowerState power = PowerState::kPoweredOn;
  bool power_read_fails = false;
  // How many of the next events() calls fail; each failing call uses up one.
  int failing_event_streams = 0;
  bool scan_refused = false;
  bool scanning = false;
  int scan_starts = 0;
  int scan_stops = 0;
  // Counts only the events() calls that opened a stream.
  int event_streams_opened = 0;
  Sender<AdapterEvent> events{};
  // Entries are created by add_peripheral; every operation on an id missing here answers
  // kNotFound.
  std::map<PeripheralId, FakePeripheralState> peripherals{};
  // Senders of operations that never finish: kept so their waits last until cancelled or until
  // the fake goes away.
  std::vector<Sender<int>> hangs{};

  // Returns a pointer into the map, or null for an unknown id; callers use it only while holding
  // `mutex`. std::map keeps element addresses stable across inserts.
  FakePeripheralState* find(const PeripheralId& id) {
    auto it = peripherals.find(id);
    return it == peripherals.end() ? nullptr : &it->second;
  }
};

namespace {

// Waits until the caller abandons the operation (or the fake is destroyed).
asio::awaitable<void> never_finish(const std::shared_ptr<FakeCentral::State>& state) {
  // (g++ 12 mishandles a structured binding whose initialiser holds a co_await)
  auto executor = co_await asio::this_coro::executor;
  // The Sender goes into `hangs`, which only the destructor empties, so wait_ready returns only
  // when the fake is destroyed or the awaiting operation is cancelled.
  auto [sender, receiver] = make_channel<int>(executor);
  {
    std::lock_guard lock(state->mutex);
    state->hangs.push_back(std::move(sender));
  }
  co_await receiver.wait_ready();
}

// Selects which held flag and which parked list of a peripheral the helpers below touch.
enum class Held { kWrites, kDisconnects };

// Waits while the peripheral holds operations of this kind.
asio::awaitable<void> wait_while_held(const std::shared_ptr<FakeCentral::State>& state, const PeripheralId& id,
                                      Held kind) {
  auto executor = co_await asio::this_coro::executor;
  // The channel is created either way; when the peripheral is gone or not held, the coroutine
  // returns at once and both ends are dropped.
  auto [sender, receiver] = make_channel<int>(executor);
  {
    std::lock_guard lock(state->mutex);
    auto* p = state->find(id);
    if (!p) co_return;
    // The flag is read under the same lock set_held takes, so either a release finds this sender
    // in the list, or this check already sees the flag cleared.
    const bool held = kind == Held::kWrites ? p->writes_held : p->disconnects_held;
    if (!held) co_return;
    (kind == Held::kWrites ? p->held_writes : p->held_disconnects).push_back(std::move(sender));
  }
  // Returns once set_held releases the hold or the FakeCentral destructor drops the sender.
  co_await receiver.wait_ready();
}

class FakePeripheral final : public Peripheral {
 public:
  // Holds only the shared state and an id; each call looks the peripheral up again, so a
  // FakePeripheral made before update_script sees the new script.
  FakePeripheral(std::shared_ptr<FakeCentral::State> state, PeripheralId id) : state_(std::move(state)), id_(id) {}

  PeripheralId id() const override { return id_; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
    if (p->script.properties_error) co_return platform_error(*p->script.properties_error);
    co_return p->script.properties;
  }

  asio::awaitable<Result<bool>> is_connected() override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
    // Connected either because the script says so or because a connect() succeeded.
    co_return p->record.connected || p->script.connected;
  }

  asio::awaitable<Result<void>> connect() override {
    co_await yield();
    bool hang = false;
    {
      std::lock_guard lock(state_->mutex);
      auto* p = state_->find(id_);
      if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
      // Attempts are counted before the scripted error, so failed connects show in the record too.
      ++p->record.connects;
      if (p->script.connect_error) co_return platform_error(*p->script.connect_error);
      hang = p->script.connect_never_finishes;
      // A hanging connect never marks the peripheral connected.
      if (!hang) p->record.connected = true;
    }
    if (hang) {
      // Only cancellation or the fake's destruction ends this wait, and the abandoned connect then
      // reports a platform error.
      co_await never_finish(state_);
      co_return platform_error("connect abandoned");
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> discover_services() override {
    co_await yield();
    bool hang = false;
    {
      std::lock_guard lock(state_->mutex);
      auto* p = state_->find(id_);
      if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
      // Counted before the error check; characteristics() depends on this count.
      ++p->record.discoveries;
      if (p->script.discover_error) co_return platform_error(*p->script.discover_error);
      hang = p->script.discover_never_finishes;
    }
    if (hang) {
      co_await never_finish(state_);
      co_return platform_error("discovery abandoned");
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::vector<Uuid>>> characteristics() override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
    std::vector<Uuid> listed = p->script.other_characteristics;
    const int from = p->script.characteristic_from_attempt;
    // The mesh characteristic appears only once enough discoveries have run: with
    // characteristic_from_attempt 2 it is missing after the first discover_services and listed
    // after the second; a value of 0 or less never lists it.
    if (from > 0 && p->record.discoveries >= from) listed.push_back(kMeshCharacteristicUuid);
    co_return listed;
  }

  asio::awaitable<Result<Receiver<Notification>>> notifications() override {
    auto executor = co_await asio::this_coro::executor;
    co_await yield();
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
    if (p->script.notifications_error) co_return platform_error(*p->script.notifications_error);
    // Each call makes a new channel and replaces the stored sender, so later notify calls reach
    // only the newest receiver.
    auto [sender, receiver] = make_channel<Notification>(executor);
    p->notifications = std::move(sender);
    p->record.notifications_open = true;
    co_return std::move(receiver);
  }

  asio::awaitable<Result<void>> subscribe(Uuid characteristic) override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
    if (p->script.subscribe_error) co_return platform_error(*p->script.subscribe_error);
    p->record.subscriptions.push_back(characteristic);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> write_without_response(Uuid characteristic, Bytes value) override {
    co_await yield();
    // A held write parks here before the lock is taken, so the checks below see the state as it is
    // after the release.
    co_await wait_while_held(state_, id_, Held::kWrites);
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
    // Failures are checked in order: the one-shot error, then the script's lasting write_error,
    // then a characteristic other than the mesh one; only a write passing all three is recorded.
    if (p->next_write_error) {
      std::string text = std::move(*p->next_write_error);
      p->next_write_error.reset();
      co_return platform_error(text);
    }
    if (p->script.write_error) co_return platform_error(*p->script.write_error);
    if (characteristic != kMeshCharacteristicUuid) co_return platform_error("no such characteristic");
    p->record.writes.push_back(std::move(value));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::int16_t>> read_rssi() override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
    // Counted even when the read then fails.
    ++p->record.rssi_reads;
    // kUnavailable marks a peripheral that cannot report link RSSI, unlike one scripted without a
    // value, which gets a platform error.
    if (!p->script.reads_link_rssi) co_return fail(Errc::kUnavailable, "no signal strength for a connection");
    if (!p->script.rssi) co_return platform_error("rssi unavailable");
    co_return *p->script.rssi;
  }

  bool reads_link_rssi() const override {
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    // An unknown id answers true here, while mtu() falls back to 23 and write_pace() to none.
    return p == nullptr || p->script.reads_link_rssi;
  }

  std::uint16_t mtu() const override {
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    return p ? p->script.mtu : 23;
  }

  std::optional<WritePace> write_pace() const override {
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    return p ? p->script.write_pace : std::nullopt;
  }

  asio::awaitable<Result<void>> disconnect() override {
    co_await yield();
    co_await wait_while_held(state_, id_, Held::kDisconnects);
    // Declared before the lock_guard, so it is destroyed after the mutex is released and the
    // notification stream closes outside the lock; the same ordering recurs below.
    Sender<Notification> ended;  // dropped outside the lock
    std::lock_guard lock(state_->mutex);
    auto* p = state_->find(id_);
    if (!p) co_return fail(Errc::kNotFound, "peripheral gone");
    // Unlike peer_disconnects, this sends no PeripheralDisconnected event on the adapter stream.
    ++p->record.disconnects;
    p->record.connected = false;
    p->record.notifications_open = false;
    ended = std::move(p->notifications);
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<FakeCentral::State> state_;
  PeripheralId id_{};
};

class FakeAdapter final : public Adapter {
 public:
  explicit FakeAdapter(std::shared_ptr<FakeCentral::State> state) : state_(std::move(state)) {}

  asio::awaitable<Result<PowerState>> power_state() override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    if (state_->power_read_fails) co_return platform_error("power state unreadable");
    co_return state_->power;
  }

  asio::awaitable<Result<Receiver<AdapterEvent>>> events() override {
    auto executor = co_await asio::this_coro::executor;
    co_await yield();
    Sender<AdapterEvent> previous;  // dropped outside the lock
    std::lock_guard lock(state_->mutex);
    // After fail_next_event_streams(2), the first two calls fail here and the third opens a
    // stream; failed calls do not count in event_streams_opened.
    if (state_->failing_event_streams > 0) {
      --state_->failing_event_streams;
      co_return platform_error("event stream unavailable");
    }
    auto [sender, receiver] = make_channel<AdapterEvent>(executor);
    // The replaced sender moves into `previous`, so the earlier stream's sender is dropped only
    // after the lock is released.
    previous = std::exchange(state_->events, std::move(sender));
    ++state_->event_streams_opened;
    co_return std::move(receiver);
  }

  asio::awaitable<Result<void>> start_scan(Uuid service) override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    // Counted before the refusal and filter checks, so scan_starts includes failed starts.
    ++state_->scan_starts;
    if (state_->scan_refused) co_return platform_error("scan refused");
    // Any filter other than the mesh service fails and leaves scanning false.
    if (service != kMeshServiceUuid) co_return platform_error("unexpected scan filter");
    state_->scanning = true;
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> stop_scan() override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    ++state_->scan_stops;
    state_->scanning = false;
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override {
    co_await yield();
    std::lock_guard lock(state_->mutex);
    if (!state_->find(id)) co_return fail(Errc::kNotFound, "unknown peripheral");
    // Each call returns a new FakePeripheral over the same shared state; the id must already have
    // been added.
    co_return std::shared_ptr<Peripheral>(std::make_shared<FakePeripheral>(state_, id));
  }

 private:
  std::shared_ptr<FakeCentral::State> state_;
};

}  // namespace

FakeCentral::FakeCentral() : state_(std::make_shared<State>()) {}

// The locals are declared before the lock, so every sender gathered here is destroyed after the
// mutex is released; the State itself lives on while adapters or peripherals still hold it.
FakeCentral::~FakeCentral() {
  // Ends every stream and every never-finishing wait, so tasks still using the fake can end.
  std::vector<Sender<int>> hangs;
  Sender<AdapterEvent> events;
  std::vector<Sender<Notification>> notifications;
  std::lock_guard lock(state_->mutex);
  hangs.swap(state_->hangs);
  events = std::move(state_->events);
  for (auto& [id, p] : state_->peripherals) {
    notifications.push_back(std::move(p.notifications));
    // Parked held writes and disconnects join `hangs`, so they end together with the
    // never-finishing waits.
    for (auto* held : {&p.held_writes, &p.held_disconnects}) {
      for (auto& sender : *held) hangs.push_back(std::move(sender));
      held->clear();
    }
  }
}

asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> FakeCentral::adapters() {
  co_await yield();
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<Adapter>> list;
  // Each call builds a new FakeAdapter; an absent adapter gives an empty list, not an error.
  if (state_->adapter_present) list.push_back(std::make_shared<FakeAdapter>(state_));
  co_return list;
}

void FakeCentral::set_adapter_present(bool present) {
  std::lock_guard lock(state_->mutex);
  state_->adapter_present = present;
}

void FakeCentral::set_power(PowerState power) {
  std::lock_guard lock(state_->mutex);
  state_->power = power;
}

void FakeCentral::set_power_read_fails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->power_read_fails = fails;
}

void FakeCentral::fail_next_event_streams(int count) {
  std::lock_guard lock(state_->mutex);
  // Replaces any remaining count rather than adding to it.
  state_->failing_event_streams = count;
}

void FakeCentral::set_scan_refused(bool refused) {
  std::lock_guard lock(state_->mutex);
  state_->scan_refused = refused;
}

bool FakeCentral::emit(AdapterEvent event) {
  std::lock_guard lock(state_->mutex);
  // Returns the channel's send result; events reach only the stream most recently opened by
  // events().
  return state_->events.send(std::move(event));
}

void FakeCentral::end_event_stream() {
  Sender<AdapterEvent> ended;
  std::lock_guard lock(state_->mutex);
  ended = std::move(state_->events);
  // Ending the stream also clears the scanning flag.
  state_->scanning = false;
}

bool FakeCentral::event_stream_open() const {
  std::lock_guard lock(state_->mutex);
  // Open means a sender exists and its channel has not been closed.
  return !state_->events.is_empty() && !state_->events.is_closed();
}

bool FakeCentral::scanning() const {
  std::lock_guard lock(state_->mutex);
  return state_->scanning;
}

int FakeCentral::scan_starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->scan_starts;
}

int FakeCentral::scan_stops() const {
  std::lock_guard lock(state_->mutex);
  return state_->scan_stops;
}

int FakeCentral::event_streams_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->event_streams_opened;
}

void FakeCentral::add_peripheral(const PeripheralId& id, FakePeripheralScript script) {
  std::lock_guard lock(state_->mutex);
  // operator[] creates the entry on first use; for a known id only the script is replaced, and the
  // record, streams and holds are kept.
  state_->peripherals[id].script = std::move(script);
}

void FakeCentral::update_script(const PeripheralId& id, FakePeripheralScript script) {
  // Same as add_peripheral, so an unknown id is added rather than ignored.
  add_peripheral(id, std::move(script));
}

bool FakeCentral::notify(const PeripheralId& id, const Uuid& characteristic, Bytes value) {
  std::lock_guard lock(state_->mutex);
  auto* p = state_->find(id);
  // Unknown ids return false without sending anything.
  if (!p) return false;
  return p->notifications.send(Notification{.characteristic = characteristic, .value = std::move(value)});
}

void FakeCentral::end_notifications(const PeripheralId& id) {
  Sender<Notification> ended;
  std::lock_guard lock(state_->mutex);
  if (auto* p = state_->find(id)) {
    ended = std::move(p->notifications);
    p->record.notifications_open = false;
  }
}

void FakeCentral::fail_next_write(const PeripheralId& id, std::string text) {
  std::lock_guard lock(state_->mutex);
  // Unknown ids are ignored.
  if (auto* p = state_->find(id)) p->next_write_error = std::move(text);
}

namespace {

// Holds or releases one kind of operation; released waiters go on once the lock is dropped.
void set_held(FakeCentral::State& state, const PeripheralId& id, Held kind, bool held) {
  // Declared before the lock, so released senders are destroyed after unlock and their writes or
  // disconnects continue then.
  std::vector<Sender<int>> released;
  std::lock_guard lock(state.mutex);
  auto* p = state.find(id);
  if (!p) return;
  (kind == Held::kWrites ? p->writes_held : p->disconnects_held) = held;
  // Holding again leaves parked waiters in place; only a release empties the list.
  if (!held) released.swap(kind == Held::kWrites ? p->held_writes : p->held_disconnects);
}

}  // namespace

void FakeCentral::hold_writes(const PeripheralId& id, bool held) { set_held(*state_, id, Held::kWrites, held); }

void FakeCentral::hold_disconnects(const PeripheralId& id, bool held) {
  set_held(*state_, id, Held::kDisconnects, held);
}

void FakeCentral::peer_disconnects(const PeripheralId& id) {
  Sender<Notification> ended;
  std::lock_guard lock(state_->mutex);
  auto* p = state_->find(id);
  if (!p) return;
  p->record.connected = false;
  p->record.notifications_open = false;
  ended = std::move(p->notifications);
  // Unlike disconnect(), the disconnect count is unchanged and the adapter's event stream receives
  // PeripheralDisconnected.
  state_->events.send(PeripheralDisconnected{.id = id});
}

FakePeripheralRecord FakeCentral::record(const PeripheralId& id) const {
  std::lock_guard lock(state_->mutex);
  auto* p = state_->find(id);
  // Returns a copy; an unknown id gives a default record.
  return p ? p->record : FakePeripheralRecord{};
}

std::vector<Bytes> FakeCentral::take_writes(const PeripheralId& id) {
  std::lock_guard lock(state_->mutex);
  auto* p = state_->find(id);
  if (!p) return {};
  // Hands back the recorded writes and leaves the list empty, so the next call sees only newer
  // writes.
  return std::exchange(p->record.writes, {});
}

PeripheralId fake_peripheral_id(std::uint32_t n) {
  PeripheralId id = *parse_uuid("0000f00d-0000-4000-8000-000000000000");
  // The id's last four bytes take n, most significant first: n = 0x01020304 sets bytes 12 to 15 to
  // 01 02 03 04.
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

PeripheralProperties mesh_advert(std::optional<std::int16_t> rssi, std::uint32_t tag, std::uint8_t load) {
  // Service data for the mesh service: a first byte of 2, then the tag through append_u32_be, then
  // the load byte.
  Bytes data{2};
  append_u32_be(data, tag);
  data.push_back(load);
  return PeripheralProperties{.rssi = rssi, .service_data = {{kMeshServiceUuid, data}}, .services = {kMeshServiceUuid}};
}

}  // namespace korvane::ble
