// The central task: the start-up chain that acquires the adapter and starts the scan, then the
// main loop that drives the router, serves commands, adapter events and link events, and runs the
// 300 ms (nearby list), 3 s (dial candidates) and 10 s (link upkeep) timers.
#include <asio/experimental/awaitable_operators.hpp>

#include "korvane/core/overloaded.hpp"
#include "task.hpp"

namespace korvane::ble::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kNoAdapterRetry = 5s;
constexpr auto kPoweredOffRetry = 3s;
constexpr auto kScanRefusedRetry = 5s;
// An adapter whose event stream cannot be opened is asked again after this pause rather than at
// once, which would spin as long as the failure lasts.
constexpr auto kEventStreamRetry = 1s;
constexpr auto kMaxSleep = 1s;
constexpr std::size_t kMaxLinksForDialTick = 4;

asio::awaitable<void> start_scan(BleTaskState& state) {
  if (!state.adapter) co_return;
  (void)co_await state.adapter->start_scan(kMeshServiceUuid);
}

asio::awaitable<void> stop_scan(BleTaskState& state) {
  if (!state.adapter) co_return;
  (void)co_await state.adapter->stop_scan();
}

void set_card(BleTaskState& state, const SetCard& command) {
  state.own_card_set = !command.card.empty();
  if (state.own_card_set) core::set_own_card(state.router, command.card, command.version, command.ghost);
}

asio::awaitable<void> set_radio(BleTaskState& state, bool on) {
  state.radio = on;
  if (on) {
    co_await start_scan(state);
    announce_looking(state);
  } else {
    co_await stop_scan(state);
    close_every_link(state);
    send_status(state, kStatusPaused);
  }
}

// A command while the task waits for a working adapter: no links exist, and a send cannot go.
asio::awaitable<void> handle_idle_command(BleTaskState& state, BleCommand command) {
  // The radio switch waits on the adapter, which a visitor cannot; it is taken first.
  if (auto* radio = std::get_if<Radio>(&command)) co_return co_await set_radio(state, radio->on);
  std::visit(Overloaded{[&](SetCard& c) { set_card(state, c); },
                        [&](Send& c) { complete_reply(std::move(c.reply), false); }, [&](Radio&) { /* taken above */ },
                        [&](Contacts& c) {
                          add_contacts(state, c.ids);
                          drop_contacts(state, c.gone);
                        },
                        [&](Proximity& c) { state.proximity = c.on; }},
             command);
}

asio::awaitable<void> handle_command(BleTaskState& state, BleCommand command) {
  if (auto* radio = std::get_if<Radio>(&command)) co_return co_await set_radio(state, radio->on);
  std::visit(Overloaded{[&](SetCard& c) {
                          set_card(state, c);
                          if (!state.own_card_set) close_every_link(state);
                        },
                        [&](Send& c) {
                          const bool routed = send_payload(state, c.payload, c.destination, c.flood);
                          complete_reply(std::move(c.reply), routed);
                        },
                        [&](Radio&) { /* taken above */ },
                        [&](Contacts& c) {
                          add_contacts(state, c.ids);
                          drop_contacts(state, c.gone);
                        },
                        [&](Proximity& c) { state.proximity = c.on; }},
             command);
}

// Waits `length` while still serving commands. True when every command sender is gone.
asio::awaitable<bool> idle_wait(BleTaskState& state, Duration length) {
  const Instant until = state.clock->now() + length;
  for (;;) {
    while (auto command = state.commands.try_receive()) co_await handle_idle_command(state, std::move(*command));
    if (state.commands.is_finished()) co_return true;
    if (state.clock->now() >= until) co_return false;
    co_await (state.commands.wait_ready() || state.clock->sleep_until(until));
  }
}

enum class ChainOutcome { kScanning, kCommandsClosed };

// Acquires the adapter and starts the scan, retrying with the status texts until it works.
asio::awaitable<ChainOutcome> run_start_up_chain(BleTaskState& state) {
  for (;;) {
    state.adapter.reset();
    state.adapter_events = {};

    auto adapters = co_await state.central->adapters();
    if (!adapters || adapters->empty()) {
      send_status(state, kStatusNoAdapter);
      if (co_await idle_wait(state, kNoAdapterRetry)) co_return ChainOutcome::kCommandsClosed;
      continue;
    }
    state.adapter = adapters->front();

    // An unreadable power state is no reason to stop: the scan start will tell.
    auto power = co_await state.adapter->power_state();
    if (power && *power == PowerState::kPoweredOff) {
      send_status(state, kStatusPoweredOff);
      if (co_await idle_wait(state, kPoweredOffRetry)) co_return ChainOutcome::kCommandsClosed;
      continue;
    }

    auto events = co_await state.adapter->events();
    if (!events) {
      if (co_await idle_wait(state, kEventStreamRetry)) co_return ChainOutcome::kCommandsClosed;
      continue;
    }
    state.adapter_events = std::move(*events);

    auto scan = co_await state.adapter->start_scan(kMeshServiceUuid);
    if (!scan) {
      send_status(state, kStatusScanRefused);
      if (co_await idle_wait(state, kScanRefusedRetry)) co_return ChainOutcome::kCommandsClosed;
      continue;
    }
    announce_looking(state);
    ble_log()->info("scanning");
    state.scanning = true;
    co_return ChainOutcome::kScanning;
  }
}

struct Timers {
  Interval upkeep{};  // 10 s
  Interval dial{};    // 3 s
  Interval nearby{};  // 300 ms
};

Timers start_timers(Instant now) {
  return Timers{.upkeep = {.period = 10s, .next_due = now},
                .dial = {.period = 3s, .next_due = now},
                .nearby = {.period = 300ms, .next_due = now}};
}

// Scanning follows the flags: on while the radio is on and the own card is set.
asio::awaitable<void> follow_scan_flags(BleTaskState& state) {
  const bool desired = state.radio && state.own_card_set;
  if (desired == state.scanning) co_return;
  state.scanning = desired;
  if (desired) {
    co_await start_scan(state);
    if (state.looking_withheld) send_status(state, kStatusScanning);
  } else {
    co_await stop_scan(state);
  }
}

// When the pass's sleep ends: at the router's next timed action, at most 1 s away.
Instant sleep_deadline(const BleTaskState& state, Instant now) {
  Duration length = kMaxSleep;
  if (auto due = earliest_due(state)) {
    const std::uint64_t router_now = state.router.now;
    const auto until_due = std::chrono::milliseconds(*due > router_now ? *due - router_now : 0);
    length = std::min<Duration>(length, until_due);
  }
  return now + length;
}

enum class Source { kCommand, kAdapterEvent, kLinkEvent, kDialTimer, kUpkeepTimer, kNearbyTimer, kSleep };
constexpr Source kSources[] = {Source::kCommand,     Source::kAdapterEvent, Source::kLinkEvent, Source::kDialTimer,
                               Source::kUpkeepTimer, Source::kNearbyTimer,  Source::kSleep};
constexpr std::size_t kSourceCount = std::size(kSources);

bool source_ready(const BleTaskState& state, const Timers& timers, Instant sleep_until, Source source, Instant now) {
  switch (source) {
    case Source::kCommand:
      return state.commands.is_ready();
    case Source::kAdapterEvent:
      return state.adapter_events.is_ready();
    case Source::kLinkEvent:
      return state.link_events.is_ready();
    case Source::kDialTimer:
      return interval_due(timers.dial, now);
    case Source::kUpkeepTimer:
      return interval_due(timers.upkeep, now);
    case Source::kNearbyTimer:
      return interval_due(timers.nearby, now);
    case Source::kSleep:
      return now >= sleep_until;
  }
  return false;
}

// The first ready source, looked at in a rotating order that starts at a random branch.
asio::awaitable<Source> next_source(BleTaskState& state, const Timers& timers, Instant sleep_until) {
  const std::size_t first = state.select_random() % kSourceCount;
  for (;;) {
    const Instant now = state.clock->now();
    for (std::size_t i = 0; i < kSourceCount; ++i) {
      const Source source = kSources[(first + i) % kSourceCount];
      if (source_ready(state, timers, sleep_until, source, now)) co_return source;
    }
    const Instant wake = std::min({sleep_until, timers.dial.next_due, timers.upkeep.next_due, timers.nearby.next_due});
    co_await (state.commands.wait_ready() || state.adapter_events.wait_ready() || state.link_events.wait_ready() ||
              state.clock->sleep_until(wake));
  }
}

// The peer (or the radio) ended an up link. It is left alone for the cool-down of a link that was
// up, as when the link task reports the end itself: without it, a phone that closes its link
// would be dialled again at its next advertisement.
asio::awaitable<void> forget_disconnected(BleTaskState& state, const PeripheralId& id) {
  auto peripheral = co_await state.adapter->peripheral(id);
  if (!peripheral) co_return;
  const std::string key = link_key_for((*peripheral)->id());
  auto it = state.links.find(key);
  if (it == state.links.end() || !it->second.up) co_return;
  // A report of an earlier connection that came after the peripheral was dialled again.
  auto connected = co_await (*peripheral)->is_connected();
  if (connected && *connected) co_return;
  it = state.links.find(key);  // the wait may have changed the table
  if (it == state.links.end() || !it->second.up) co_return;
  ble_log()->info("link {} disconnected", key);
  cool_down(state, it->second.uuid_text, std::chrono::milliseconds(core::kUpLinkCooldownMs));
  remove_link(state, key);
}

bool lists_mesh_service(const std::vector<Uuid>& services) {
  return std::find(services.begin(), services.end(), kMeshServiceUuid) != services.end();
}

asio::awaitable<void> handle_adapter_event(BleTaskState& state, const AdapterEvent& event) {
  // Every branch waits on the platform, which a visitor cannot: a new event must be added here.
  static_assert(std::variant_size_v<AdapterEvent> == 6, "handle every adapter event");
  if (auto* e = std::get_if<PeripheralDiscovered>(&event)) {
    co_await on_advert(state, e->id, true);
  } else if (auto* e = std::get_if<PeripheralUpdated>(&event)) {
    co_await on_advert(state, e->id, true);
  } else if (auto* e = std::get_if<ServiceDataAdvertised>(&event)) {
    if (!e->service_data.contains(kMeshServiceUuid)) co_return;
    state.heard.insert(e->id);
    co_await on_advert(state, e->id, true);
  } else if (auto* e = std::get_if<ServicesAdvertised>(&event)) {
    if (!lists_mesh_service(e->services)) co_return;
    state.heard.insert(e->id);
    co_await on_advert(state, e->id, true);
  } else if (auto* e = std::get_if<PeripheralDisconnected>(&event)) {
    co_await forget_disconnected(state, e->id);
  } else if (auto* e = std::get_if<AdapterStateChanged>(&event)) {
    if (e->state == PowerState::kPoweredOn) {
      co_await start_scan(state);
      announce_looking(state);
    } else if (e->state == PowerState::kPoweredOff) {
      send_status(state, kStatusPoweredOff);
      close_every_link(state);
    }
  }
}

asio::awaitable<void> reevaluate_heard(BleTaskState& state) {
  if (state.pending_dial || state.links.size() > kMaxLinksForDialTick) co_return;
  // Round robin: the peripherals after the one dialled last come first, then the rest.
  std::vector<PeripheralId> heard;
  heard.reserve(state.heard.size());
  auto after_last = state.last_dialled ? state.heard.upper_bound(*state.last_dialled) : state.heard.begin();
  heard.insert(heard.end(), after_last, state.heard.end());
  heard.insert(heard.end(), state.heard.begin(), after_last);
  for (const PeripheralId& id : heard) co_await on_advert(state, id, false);
}

void send_nearby_if_changed(BleTaskState& state) {
  if (!state.nearby_changed) return;
  state.nearby_changed = false;
  push_event(state.events, Nearby{.entries = build_nearby(state)});
}

enum class LoopExit { kCommandsClosed, kAdapterGone };

asio::awaitable<LoopExit> run_main_loop(BleTaskState& state) {
  Timers timers = start_timers(state.clock->now());
  for (;;) {
    advance_router_clock(state);
    run_due_actions(state);
    drain_router_outputs(state);
    co_await follow_scan_flags(state);
    const Instant sleep_until = sleep_deadline(state, state.clock->now());

    switch (co_await next_source(state, timers, sleep_until)) {
      case Source::kCommand: {
        auto command = state.commands.try_receive();
        if (command) {
          co_await handle_command(state, std::move(*command));
        } else if (state.commands.is_finished()) {
          co_return LoopExit::kCommandsClosed;
        }
        break;
      }
      case Source::kAdapterEvent: {
        auto event = state.adapter_events.try_receive();
        if (event) {
          co_await handle_adapter_event(state, *event);
        } else if (state.adapter_events.is_finished()) {
          close_every_link(state);
          state.adapter_events = {};
          state.adapter.reset();
          co_return LoopExit::kAdapterGone;
        }
        break;
      }
      case Source::kLinkEvent:
        if (auto event = state.link_events.try_receive()) handle_link_event(state, std::move(*event));
        break;
      case Source::kDialTimer:
        take_tick(timers.dial);
        co_await reevaluate_heard(state);
        break;
      case Source::kUpkeepTimer:
        take_tick(timers.upkeep);
        run_link_upkeep(state);
        if (state.scanning) co_await start_scan(state);
        break;
      case Source::kNearbyTimer:
        take_tick(timers.nearby);
        send_nearby_if_changed(state);
        break;
      case Source::kSleep:
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> ble_task_poll(BleTaskState& state) {
  auto [link_sender, link_events] = make_channel<LinkEvent>(state.executor);
  state.link_sender = std::move(link_sender);
  state.link_events = std::move(link_events);
  for (;;) {
    if (co_await run_start_up_chain(state) == ChainOutcome::kCommandsClosed) break;
    if (co_await run_main_loop(state) == LoopExit::kCommandsClosed) break;
  }
  // Dropping the entries drops their stop senders, so every link task disconnects and ends.
  state.links.clear();
  state.adapter_events = {};
  state.adapter.reset();
  state.link_events = {};
  state.link_sender = {};
  state.events = {};
}

}  // namespace korvane::ble::detail
