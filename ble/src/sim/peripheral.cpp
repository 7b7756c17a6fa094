/*
 * Simulates a BLE peripheral that listens on a Unix-domain socket inside a simulated world
 * directory and serves each central connection as a PeripheralSession. The shared State holds the
 * config, handlers, fault settings, random source, stats and the map of live sessions; sessions
 * reach it only through a weak pointer. Each session runs three coroutines on the socket's
 * executor: one reads and decodes lines, one delays and applies the central's writes, and one
 * sends queued lines once their ready time arrives. The SimPeripheral methods act on sessions by
 * link id. start() must run before any of them, and stop() ends everything, including from the
 * destructor.
 */
#include "korvane/ble/sim/peripheral.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <set>
#include <system_error>

#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"

namespace korvane::ble::sim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using asio::local::stream_protocol;
// Awaiting with this yields an (error, value) tuple instead of throwing, so every loop below
// checks errors itself.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

auto log() { return logger_for("korvane_sim::peripheral"); }

// Time one payload of `bytes` occupies a link of `rate` bytes per second.
Clock::duration airtime(std::size_t bytes, std::uint64_t rate) {
  if (rate == 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / double(rate)));
}

// One line waiting to be written; `ready` is the earliest time it may go out, and `payload_bytes`
// is added to the outgoing stats once it is written (zero for control answers).
struct Outgoing {
  Clock::time_point ready{};
  std::string line{};
  std::size_t payload_bytes = 0;
};

// One write from the central, held until `ready`; a `lost` write keeps its place in the queue but
// is never delivered to the handler.
struct Incoming {
  Clock::time_point ready{};
  WriteRequest write{};
  bool lost = false;
};

}  // namespace

struct PeripheralSession;

// Shared by the SimPeripheral and, through weak pointers, its sessions and their callbacks;
// `sessions` holds the only strong references to sessions outside their own coroutines.
struct SimPeripheral::State : std::enable_shared_from_this<SimPeripheral::State> {
  asio::any_io_executor executor;
  PeripheralConfig config{};
  PeripheralHandlers handlers{};
  stream_protocol::acceptor acceptor;
  std::map<LinkId, std::shared_ptr<PeripheralSession>> sessions{};
  std::map<std::string, LinkFaults> link_faults{};
  // Link ids start at 1 and only grow, so an id is never reused while this peripheral lives.
  LinkId next_link = 1;
  RandomBits rng{};
  PeripheralStats stats{};
  bool stopped = false;
  bool advertising = true;

  explicit State(asio::any_io_executor ex) : executor(ex), acceptor(ex) {}

  // Faults set for one central's name take the place of the peripheral-wide `config.faults` as a
  // whole; they are not merged.
  LinkFaults faults_for(const std::string& central) const {
    auto it = link_faults.find(central);
    return it == link_faults.end() ? config.faults : it->second;
  }
  // Draws from [0, 1), used both for loss decisions and RSSI noise.
  double draw_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
  void forget(LinkId id) { sessions.erase(id); }
};

// One accepted socket. `control` carries answers and `payload` carries paced notification lines;
// `down_end` and `up_end` mark when simulated air time in each direction is next free.
struct PeripheralSession : std::enable_shared_from_this<PeripheralSession> {
  std::weak_ptr<SimPeripheral::State> owner;
  LinkId id = 0;
  stream_protocol::socket socket;
  LineBuffer buffer{};
  bool open = true;
  bool connect_pending = false;
  bool connected = false;
  bool notifications_open = false;
  std::string central{};
  Position central_position{};
  std::set<std::string> subscribed{};
  int discoveries = 0;
  std::deque<Outgoing> control{};
  std::deque<Outgoing> payload{};
  std::deque<Incoming> inbound{};
  Clock::time_point down_end{};
  Clock::time_point up_end{};
  asio::steady_timer writer_wake;
  asio::steady_timer inbound_wake;

  PeripheralSession(std::weak_ptr<SimPeripheral::State> o, LinkId link, stream_protocol::socket s)
      : owner(std::move(o)),
        id(link),
        socket(std::move(s)),
        writer_wake(socket.get_executor()),
        inbound_wake(socket.get_executor()) {
    // Both timers start at the far future so a wait blocks until a new item cancels it or close()
    // does.
    writer_wake.expires_at(Clock::time_point::max());
    inbound_wake.expires_at(Clock::time_point::max());
  }

  // Once the State is gone this falls back to default faults instead of failing.
  LinkFaults faults() const {
    auto state = owner.lock();
    return state ? state->faults_for(central) : LinkFaults{};
  }

  // Each coroutine holds `self`, so the session lives until all three finish even after it leaves
  // `sessions`.
  void start() {
    auto self = shared_from_this();
    asio::co_spawn(socket.get_executor(), self->read_loop(), asio::detached);
    asio::co_spawn(socket.get_executor(), self->write_loop(), asio::detached);
    asio::co_spawn(socket.get_executor(), self->inbound_loop(), asio::detached);
  }

  // Closes the socket; `report` tells the owner's handler (posted, so callers are never re-entered).
  void close(bool report) {
    // Closing twice is a no-op, and setting `open` first makes every loop stop at its next check.
    if (!open) return;
    open = false;
    std::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Cancelling the timers wakes the loops parked on them so they notice `open` is false and
    // return.
    writer_wake.cancel();
    inbound_wake.cancel();
    auto state = owner.lock();
    if (!state) return;
    // Erases the map entry that keeps the session alive, so callers that hold it only through that
    // map must copy the pointer first.
    state->forget(id);
    // Only a link that finished connecting is reported; a socket dropped mid-connect closes
    // silently.
    if (report && connected && state->handlers.closed) {
      asio::post(state->executor, [state, link = id] {
        if (!state->stopped && state->handlers.closed) state->handlers.closed(link);
      });
    }
  }

  void send_answer(const PeripheralMessage& message) { send_answer_line(encode_line(message)); }
  void send_answer_line(std::string line) {
    if (!open) return;
    // Answers skip the bandwidth pacing and wait only the fixed delay, so they can overtake queued
    // notifications.
    control.push_back(
        Outgoing{.ready = Clock::now() + std::chrono::milliseconds(faults().delay_ms), .line = std::move(line)});
    // Cancelling the writer's wait makes write_loop recompute its wake time with this new item.
    writer_wake.cancel();
  }

  // Payload lines share one paced lane, so they keep their order among themselves.
  void send_paced(std::string line, std::size_t payload_bytes) {
    if (!open) return;
    const LinkFaults f = faults();
    const auto now = Clock::now();
    // Starting from the later of `down_end` and now queues lines behind each other: two 100-byte
    // lines sent together at 1000 bytes per second get ready times of now+0.1 s and now+0.2 s,
    // each plus the delay.
    down_end = std::max(down_end, now) + airtime(payload_bytes, f.rate_down);
    payload.push_back(Outgoing{.ready = down_end + std::chrono::milliseconds(f.delay_ms),
                               .line = std::move(line),
                               .payload_bytes = payload_bytes});
    writer_wake.cancel();
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (open) {
      const auto now = Clock::now();
      std::deque<Outgoing>* lane = nullptr;
      // Control lines go first whenever one is due, so a due answer is never held up by due
      // payload.
      if (!control.empty() && control.front().ready <= now) {
        lane = &control;
      } else if (!payload.empty() && payload.front().ready <= now) {
        lane = &payload;
      }
      if (lane == nullptr) {
        // With both lanes empty the wake time stays at the far future and only a cancel wakes the
        // loop.
        auto wake = Clock::time_point::max();
        if (!control.empty()) wake = std::min(wake, control.front().ready);
        if (!payload.empty()) wake = std::min(wake, payload.front().ready);
        writer_wake.expires_at(wake);
        // A cancel and an expiry both just restart the loop, which is why the wait's error is
        // ignored.
        co_await writer_wake.async_wait(kUseTuple);
        continue;
      }
      Outgoing item = std::move(lane->front());
      lane->pop_front();
      auto [error, written] = co_await asio::async_write(socket, asio::buffer(item.line), kUseTuple);
      (void)written;
      if (error) {
        close(true);
        co_return;
      }
      // Counted only after a full successful write, and skipped if the State is already gone.
      if (auto state = owner.lock()) state->stats.payload_bytes_out += item.payload_bytes;
    }
  }

  asio::awaitable<void> inbound_loop() {
    auto self = shared_from_this();
    while (open) {
      // Sleeps until the head item is due; items are in `up_end` order, so the head is always the
      // earliest.
      if (inbound.empty() || inbound.front().ready > Clock::now()) {
        inbound_wake.expires_at(inbound.empty() ? Clock::time_point::max() : inbound.front().ready);
        co_await inbound_wake.async_wait(kUseTuple);
        continue;
      }
      Incoming item = std::move(inbound.front());
      inbound.pop_front();
      auto state = owner.lock();
      // After stop() the remaining queued writes are discarded rather than delivered.
      if (!state || state->stopped) co_return;
      if (item.lost) continue;
      // Lost writes never reach the handler or the byte count, though they did consume uplink air
      // time.
      state->stats.payload_bytes_in += item.write.data.size();
      if (state->handlers.written) state->handlers.written(id, item.write.characteristic, std::move(item.write.data));
    }
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    std::vector<char> chunk(16 * 1024);
    while (open) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
      // The `!open` check covers a close() that happened while the read was pending.
      if (error || !open) {
        close(true);
        co_return;
      }
      // Bytes are appended and complete lines taken out one at a time; a partial line stays in
      // `buffer` for the next read.
      feed_bytes(buffer, std::string_view(chunk.data(), n));
      while (open) {
        auto line = take_line(buffer);
        // A framing error from the buffer closes the link and reports it.
        if (!line) {
          log()->debug("link {}: {}", id, line.error().detail);
          close(true);
          co_return;
        }
        // No complete line left yet: go back to reading.
        if (!*line) break;
        auto message = decode_central_line(**line);
        // Any undecodable line ends the link rather than being skipped.
        if (!message) {
          log()->debug("link {}: malformed line: {}", id, message.error().detail);
          close(true);
          co_return;
        }
        handle(std::move(*message));
      }
    }
  }

  // Returns the configured error text for `op`, or a generic "simulated <op> error" when the
  // configured text is empty; nullopt means the operation proceeds.
  std::optional<std::string> injected_error(const std::string& op) const {
    const LinkFaults f = faults();
    auto it = f.errors.find(op);
    if (it == f.errors.end()) return std::nullopt;
    return it->second.empty() ? "simulated " + op + " error" : it->second;
  }

  void handle(CentralMessage message) {
    auto state = owner.lock();
    if (!state) return;
    // Connect, write, disconnect and unknown ops are handled whether or not the link is connected;
    // every request after them needs a finished connect.
    if (auto* connect = std::get_if<ConnectRequest>(&message)) return handle_connect(*state, *connect);
    if (auto* write = std::get_if<WriteRequest>(&message)) return handle_write(*state, std::move(*write));
    if (std::holds_alternative<DisconnectRequest>(message)) return close(true);
    if (auto* unknown = std::get_if<UnknownRequest>(&message)) {
      return send_answer(ErrorAnswer{.text = "unknown op " + unknown->op});
    }
    if (!connected) return send_answer(ErrorAnswer{.text = "not connected"});
    if (std::holds_alternative<DiscoverRequest>(message)) return handle_discover(*state);
    if (std::holds_alternative<OpenNotificationsRequest>(message)) {
      if (auto text = injected_error("open-notifications")) return send_answer(ErrorAnswer{.text = *text});
      notifications_open = true;
      return send_answer(OkAnswer{});
    }
    if (auto* subscribe = std::get_if<SubscribeRequest>(&message)) return handle_subscribe(*state, *subscribe);
    if (std::holds_alternative<RssiRequest>(message)) {
      if (auto text = injected_error("rssi")) return send_answer(ErrorAnswer{.text = *text});
      // Noise is uniform in [-2, 2) and is passed with the distance to the path-loss model.
      const double u = state->draw_unit() * 4.0 - 2.0;
      const double distance = distance_between(state->config.advert.position, central_position);
      return send_answer(RssiAnswer{.value = rssi_at_distance(state->config.advert.tx_power, distance, u)});
    }
  }

  void handle_connect(SimPeripheral::State& state, const ConnectRequest& request) {
    // Every attempt counts and reaches the handler before any check, including ones refused below.
    ++state.stats.connects;
    if (state.handlers.connect_requested) state.handlers.connect_requested(id, request.central);
    if (request.version != kProtocolVersion) return send_answer(ErrorAnswer{.text = "unsupported version"});
    if (connected || connect_pending) return send_answer(ErrorAnswer{.text = "already connected"});
    // The central's name and position are recorded even if a fault then refuses the connect, so
    // per-central faults and RSSI use them.
    central = request.central;
    central_position = Position{.x = request.x, .y = request.y};
    const LinkFaults f = faults();
    if (f.cut) return send_answer(ErrorAnswer{.text = "link cut"});
    if (auto text = injected_error("connect")) return send_answer(ErrorAnswer{.text = *text});
    // A silent connect gets no answer at all, so the central sees only its own timeout.
    if (f.connect_silent) {
      connect_pending = true;  // never answered; a second connect is still refused
      return;
    }
    if (f.connect_delay_ms == 0) return accept_connect(state);
    connect_pending = true;
    auto timer =
        std::make_shared<asio::steady_timer>(socket.get_executor(), std::chrono::milliseconds(f.connect_delay_ms));
    // The lambda holds `timer` so the timer outlives this call, and `self` so the session lives
    // until it fires; a link closed or stopped meanwhile is not accepted.
    timer->async_wait([self = shared_from_this(), timer](std::error_code) {
      auto owner_state = self->owner.lock();
      if (!self->open || !owner_state || owner_state->stopped) return;
      self->accept_connect(*owner_state);
    });
  }

  // The MTU is read from the faults in force at acceptance time, not at request time.
  void accept_connect(SimPeripheral::State& state) {
    connect_pending = false;
    connected = true;
    send_answer(ConnectedAnswer{.mtu = faults().mtu});
    if (state.handlers.connected) state.handlers.connected(id, central);
  }

  void handle_discover(SimPeripheral::State& state) {
    ++state.stats.discoveries;
    if (auto text = injected_error("discover")) return send_answer(ErrorAnswer{.text = *text});
    // Only discoveries that pass the error injection count toward `hide_characteristic`.
    ++discoveries;
    const int hide = faults().hide_characteristic;
    // A count hides the characteristic for that many discoveries: with 2, the first and second
    // answers omit it and the third shows it.
    const bool hidden = hide == kHideAlways || discoveries <= hide;
    // The answer is built from a copy of the GATT table, so erasing from it leaves the config
    // untouched.
    ServicesAnswer answer{.services = state.config.gatt};
    if (hidden) {
      for (auto& service : answer.services) {
        std::erase_if(service.characteristics, [&](const SimCharacteristic& c) {
          // UUIDs are compared in lowercase ASCII, so case differences in the config do not
          // matter.
          return lowercase_ascii(c.uuid) == lowercase_ascii(state.config.hidden_characteristic);
        });
      }
    }
    send_answer(answer);
  }

  void handle_subscribe(SimPeripheral::State& state, const SubscribeRequest& request) {
    if (auto text = injected_error("subscribe")) return send_answer(ErrorAnswer{.text = *text});
    const std::string wanted = lowercase_ascii(request.characteristic);
    bool known = false;
    for (const auto& service : state.config.gatt) {
      // The characteristic must exist somewhere in the GATT table, even one hidden from discovery,
      // to be subscribable.
      for (const auto& c : service.characteristics) known = known || lowercase_ascii(c.uuid) == wanted;
    }
    if (!known) return send_answer(ErrorAnswer{.text = "no such characteristic"});
    // Stored in lowercase so notify() can match it case-insensitively; subscribing twice is
    // harmless.
    subscribed.insert(wanted);
    send_answer(OkAnswer{});
    // The handler gets the lowercase uuid and the MTU from the current faults.
    if (state.handlers.subscribed) state.handlers.subscribed(id, wanted, faults().mtu);
  }

  void handle_write(SimPeripheral::State& state, WriteRequest write) {
    if (!connected) return;  // a write before connect is dropped
    const LinkFaults f = faults();
    const auto now = Clock::now();
    // Uplink pacing mirrors send_paced: each write is ready after the previous one's air time plus
    // this one's.
    up_end = std::max(up_end, now) + airtime(write.data.size(), f.rate_up);
    // The loss draw happens now, at send time, so the fault settings in force now decide it.
    const bool lost = f.loss > 0 && state.draw_unit() < f.loss;
    write.characteristic = lowercase_ascii(write.characteristic);
    inbound.push_back(
        Incoming{.ready = up_end + std::chrono::milliseconds(f.delay_ms), .write = std::move(write), .lost = lost});
    inbound_wake.cancel();
  }
};

namespace {

// Runs until stop(); closing the acceptor makes the pending accept fail, and either the `stopped`
// check or operation_aborted ends the loop.
asio::awaitable<void> accept_loop(std::shared_ptr<SimPeripheral::State> state) {
  while (!state->stopped) {
    auto [error, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (state->stopped) co_return;
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      log()->warn("{}: accept failed: {}", state->config.advert.uuid, error.message());
      // Other accept errors are logged and the loop keeps accepting.
      continue;
    }
    const LinkId id = state->next_link++;
    auto session = std::make_shared<PeripheralSession>(state, id, std::move(socket));
    // Registered before start() so the session can be found by id as soon as its loops run.
    state->sessions[id] = session;
    session->start();
  }
}

}  // namespace

SimPeripheral::SimPeripheral(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Stops the peripheral on destruction so its socket file and advert are removed.
SimPeripheral::~SimPeripheral() { stop(); }

Result<std::unique_ptr<SimPeripheral>> SimPeripheral::start(asio::any_io_executor executor, PeripheralConfig config,
                                                            PeripheralHandlers handlers) {
  // The uuid names both the socket file and the advert, so it must be canonical before anything is
  // created.
  if (!is_canonical_uuid(config.advert.uuid)) return fail(Errc::kInvalidInput, "peripheral uuid is not a UUID");
  KOR_TRY(make_world(config.world));
  auto state = std::make_shared<State>(executor);
  // The advert carries the socket's path relative to the world.
  config.advert.socket = "sockets/" + config.advert.uuid + ".sock";
  std::uint64_t seed = config.seed;
  // A zero seed asks for a random one: 8 OS bytes are folded into 64 bits, first byte most
  // significant.
  if (seed == 0) {
    const Bytes bytes = os_random_bytes(8);
    for (auto b : bytes) seed = seed << 8 | b;
  }
  state->rng = RandomBits(simulation_random_source(seed));
  state->config = std::move(config);
  state->handlers = std::move(handlers);

  const fs::path path = socket_path(state->config.world, state->config.advert.uuid);
  std::error_code error;
  // A socket file left over from an earlier run would make bind fail, so it is removed first; its
  // absence is not an error.
  fs::remove(path, error);
  state->acceptor.open(stream_protocol(), error);
  // Each step runs only if the previous ones succeeded, and the single check below reports the
  // first failure.
  if (!error) state->acceptor.bind(stream_protocol::endpoint(path.string()), error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(Errc::kIo, "cannot listen on " + path.string() + ": " + error.message());
  // If the advert cannot be published, the listener and its socket file are removed again so
  // nothing half-started remains.
  if (auto published = publish_advert(state->config.world, state->config.advert); !published) {
    std::error_code ignored;
    state->acceptor.close(ignored);
    fs::remove(path, ignored);
    return tl::unexpected(published.error());
  }
  // The accept loop holds its own strong reference to the State, so it keeps running after this
  // call returns.
  asio::co_spawn(executor, accept_loop(state), asio::detached);
  return std::unique_ptr<SimPeripheral>(new SimPeripheral(std::move(state)));
}

void SimPeripheral::stop() {
  // Idempotent: a second call, or one after a failed start, does nothing.
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  withdraw();
  std::error_code ignored;
  state_->acceptor.close(ignored);
  fs::remove(socket_path(state_->config.world, state_->config.advert.uuid), ignored);
  // Iterates a copy because close() erases each session from `state_->sessions`.
  auto sessions = state_->sessions;
  // Sessions close without reporting, so the closed handler is not called for a peripheral being
  // stopped.
  for (auto& [id, session] : sessions) session->close(false);
  state_->sessions.clear();
}

const std::string& SimPeripheral::uuid() const { return state_->config.advert.uuid; }
const Advert& SimPeripheral::advert() const { return state_->config.advert; }

Result<void> SimPeripheral::update_advert(Advert advert) {
  // Callers cannot change the uuid or socket; both stay as set by start().
  advert.uuid = state_->config.advert.uuid;
  advert.socket = state_->config.advert.socket;
  state_->config.advert = std::move(advert);
  // The new advert is stored either way, but it is only published while running and advertising.
  if (state_->stopped || !state_->advertising) return {};
  return publish_advert(state_->config.world, state_->config.advert);
}

void SimPeripheral::withdraw() {
  // After this, update_advert() no longer republishes; no method shown here sets `advertising`
  // back to true.
  state_->advertising = false;
  withdraw_advert(state_->config.world, state_->config.advert.uuid);
}

// Takes effect for every later operation on links that have no per-central faults.
void SimPeripheral::set_faults(LinkFaults faults) { state_->config.faults = std::move(faults); }

void SimPeripheral::set_link_faults(const std::string& central, LinkFaults faults) {
  state_->link_faults[central] = std::move(faults);
}

void SimPeripheral::clear_link_faults(const std::string& central) { state_->link_faults.erase(central); }

const LinkFaults& SimPeripheral::faults() const { return state_->config.faults; }

LinkFaults SimPeripheral::faults_for(const std::string& central) const { return state_->faults_for(central); }

void SimPeripheral::notify(LinkId link, const std::string& characteristic, Bytes data) {
  auto it = state_->sessions.find(link);
  if (it == state_->sessions.end()) return;
  PeripheralSession& session = *it->second;
  const std::string wanted = lowercase_ascii(characteristic);
  // A notification goes out only when the link is connected, notifications are open and the
  // characteristic was subscribed; anything else drops it silently.
  if (!session.connected || !session.notifications_open || !session.subscribed.contains(wanted)) return;
  const LinkFaults f = session.faults();
  const std::size_t size = data.size();
  // A lost notification still advances `down_end`, so it costs air time and delays the ones after
  // it.
  if (f.loss > 0 && state_->draw_unit() < f.loss) {
    session.down_end = std::max(session.down_end, Clock::now()) + airtime(size, f.rate_down);
    return;
  }
  session.send_paced(encode_line(NotifyMessage{.characteristic = wanted, .data = std::move(data)}), size);
}

void SimPeripheral::end_notifications(LinkId link) {
  auto it = state_->sessions.find(link);
  if (it == state_->sessions.end()) return;
  it->second->notifications_open = false;
  // The end marker goes through the paced lane so it arrives after every notification already
  // queued.
  it->second->send_paced(encode_line(EndNotificationsMessage{}), 0);
}

void SimPeripheral::fail_next_write(LinkId link, std::string text) {
  auto it = state_->sessions.find(link);
  if (it == state_->sessions.end()) return;
  // Sent as an immediate control answer, not on the paced payload lane.
  it->second->send_answer(FailMessage{.of = "write", .text = std::move(text)});
}

void SimPeripheral::close_link(LinkId link) {
  auto it = state_->sessions.find(link);
  if (it == state_->sessions.end()) return;
  // Copies the pointer before close(), which erases the map entry that owns the session.
  auto session = it->second;
  session->close(true);
}

void SimPeripheral::close_links_of(const std::string& central) {
  auto sessions = state_->sessions;
  for (auto& [id, session] : sessions) {
    // An empty `central` closes every link.
    if (central.empty() || session->central == central) session->close(true);
  }
}

std::vector<LinkId> SimPeripheral::links() const {
  std::vector<LinkId> out;
  for (const auto& [id, session] : state_->sessions) {
    // Links still connecting or refused are excluded.
    if (session->connected) out.push_back(id);
  }
  return out;
}

std::optional<std::string> SimPeripheral::central_of(LinkId link) const {
  auto it = state_->sessions.find(link);
  if (it == state_->sessions.end() || !it->second->connected) return std::nullopt;
  return it->second->central;
}

const PeripheralStats& SimPeripheral::stats() const { return state_->stats; }

}  // namespace korvane::ble::sim
