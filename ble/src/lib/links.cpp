// Link bookkeeping of the central task: removing links, the link-event branch, cool-downs, stale
// links, and carrying out the router's outputs.
#include <algorithm>

#include "korvane/core/log.hpp"
#include "korvane/core/overloaded.hpp"
#include "task.hpp"

namespace korvane::ble::detail {

namespace {

constexpr std::size_t kMaxHeardPeripherals = 512;

PeripheralLink* find_link(BleTaskState& state, const std::string& link) {
  auto it = state.links.find(link);
  return it == state.links.end() ? nullptr : &it->second;
}

void mark_link_up(BleTaskState& state, LinkUp& event) {
  if (state.pending_dial == event.link) state.pending_dial.reset();
  PeripheralLink* entry = find_link(state, event.link);
  // A link the task has forgotten: dropping its writer ends that link task with "closed".
  if (!entry) return;
  entry->up = true;
  entry->write_size = core::write_size_for_mtu(event.mtu);
  entry->writer = std::move(event.writer);
  entry->last_activity = state.clock->now();
  ble_log()->info("link up {} mtu {}", event.link, event.mtu);
  core::add_link(state.router, event.link, entry->rssi, entry->write_size);
}

void receive_fragment(BleTaskState& state, LinkFrame& event) {
  PeripheralLink* entry = find_link(state, event.link);
  if (!entry) return;
  entry->last_activity = state.clock->now();
  entry->frames_in += 1;
  auto frame = core::reassemble_fragment(entry->reassembly, event.bytes, state.router.now);
  if (frame) core::receive_frame(state.router, event.link, *frame);
}

void note_link_rssi(BleTaskState& state, const LinkRssi& event) {
  PeripheralLink* entry = find_link(state, event.link);
  if (!entry) return;
  entry->rssi = event.rssi;
  // A neighbour that is hidden and has no other routes sends nothing after its hello; the
  // connection's own signal readings show the link is alive, so they keep it from going stale.
  entry->last_activity = state.clock->now();
  core::set_link_rssi(state.router, event.link, event.rssi);
  state.nearby_changed = true;
}

void note_link_down(BleTaskState& state, const LinkDown& event) {
  ble_log()->info("link down {}: {}", event.link, event.reason);
  if (PeripheralLink* entry = find_link(state, event.link)) {
    const auto cooldown = std::chrono::milliseconds(core::link_down_cooldown_ms(entry->up, event.reason));
    state.cooldowns[entry->uuid_text] = state.clock->now() + cooldown;
  }
  remove_link(state, event.link);
}

void send_on_link(BleTaskState& state, const std::string& link, const Bytes& frame) {
  PeripheralLink* entry = find_link(state, link);
  if (!entry || entry->writer.is_empty()) return;
  const std::uint32_t fragment_id = state.fragment_counter++;
  for (Bytes& fragment : core::cut_frame(frame, entry->write_size, fragment_id)) {
    if (!entry->writer.send(std::move(fragment))) return;
    entry->frames_out += 1;
  }
}

void learn_card(BleTaskState& state, core::CardLearned& learned) {
  if (state.contacts.insert(learned.card.id).second) state.tags.day = -1;
  push_event(state.events, Card{.card = std::move(learned.card), .raw = std::move(learned.raw)});
}

}  // namespace

std::shared_ptr<spdlog::logger> ble_log() {
  static const std::shared_ptr<spdlog::logger> logger = logger_for(kLogTarget);
  return logger;
}

std::string link_key_for(const PeripheralId& id) { return "c:" + format_uuid(id); }

std::uint64_t router_ms(const BleTaskState& state, Instant now) {
  if (now <= state.start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - state.start).count());
}

void advance_router_clock(BleTaskState& state) {
  core::advance_router_clock(state.router, router_ms(state, state.clock->now()));
}

void send_status(BleTaskState& state, std::string_view text) {
  state.looking_withheld = false;
  push_event(state.events, Status{.text = std::string(text)});
}

void announce_looking(BleTaskState& state) {
  // Scanning follows the radio flag and the own card (step 4 of each pass): without them the
  // scan is stopped again at once, so claiming to look would be false. The text waits for the
  // scan that really starts.
  if (state.radio && state.own_card_set) {
    send_status(state, kStatusScanning);
  } else {
    state.looking_withheld = true;
  }
}

void remove_link(BleTaskState& state, const std::string& link) {
  if (state.pending_dial == link) state.pending_dial.reset();
  auto it = state.links.find(link);
  if (it == state.links.end()) return;
  PeripheralLink entry = std::move(it->second);
  state.links.erase(it);
  entry.close.send(true);
  if (entry.up) core::drop_link(state.router, link);
  // The entry goes here, and with it the link's write queue.
}

void close_every_link(BleTaskState& state) {
  std::vector<std::string> keys;
  keys.reserve(state.links.size());
  for (const auto& [key, entry] : state.links) keys.push_back(key);
  for (const auto& key : keys) remove_link(state, key);
}

void handle_link_event(BleTaskState& state, LinkEvent event) {
  std::visit(Overloaded{[&](LinkUp& e) { mark_link_up(state, e); }, [&](LinkFrame& e) { receive_fragment(state, e); },
                        [&](LinkRssi& e) { note_link_rssi(state, e); }, [&](LinkDown& e) { note_link_down(state, e); }},
             event);
}

std::vector<std::pair<std::string, std::string>> is_stale_link(const std::map<std::string, PeripheralLink>& links,
                                                               Instant start, Instant now) {
  auto ms = [&](Instant instant) -> std::uint64_t {
    if (instant <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(instant - start).count());
  };
  std::vector<std::pair<std::string, std::string>> stale;
  for (const auto& [key, entry] : links) {
    const core::LinkTimes times{.up = entry.up, .created = ms(entry.created), .last_activity = ms(entry.last_activity)};
    if (core::is_stale_link(times, ms(now))) stale.emplace_back(key, entry.uuid_text);
  }
  return stale;
}

void run_link_upkeep(BleTaskState& state) {
  const Instant now = state.clock->now();
  for (const auto& [key, entry] : state.links) {
    if (!entry.up) continue;
    const auto quiet = entry.last_activity <= now
                           ? std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_activity).count()
                           : 0;
    ble_log()->debug("link {}: {} frames in, {} out, quiet {} s", key, entry.frames_in, entry.frames_out, quiet);
  }
  for (const auto& [key, uuid_text] : is_stale_link(state.links, state.start, now)) {
    ble_log()->info("link {} timed out", key);
    state.cooldowns[uuid_text] = now + std::chrono::milliseconds(core::kStaleLinkCooldownMs);
    remove_link(state, key);
  }
  std::erase_if(state.cooldowns, [&](const auto& cooldown) { return cooldown.second <= now; });
  if (state.heard.size() > kMaxHeardPeripherals) state.heard.clear();
}

void run_due_actions(BleTaskState& state) { core::run_due_actions(state.router); }

std::optional<std::uint64_t> earliest_due(const BleTaskState& state) { return core::next_due_time(state.router); }

void drain_router_outputs(BleTaskState& state) {
  for (core::RouterOutput& output : core::take_router_outputs(state.router)) {
    std::visit(Overloaded{[&](core::SendOnLink& o) { send_on_link(state, o.link, o.frame); },
                          [&](core::Delivered& o) {
                            push_event(state.events,
                                       Delivered{.payload = std::move(o.payload), .source = o.source, .hops = o.hops});
                          },
                          [&](core::CardLearned& o) { learn_card(state, o); },
                          [&](core::RoutesChanged&) { state.nearby_changed = true; },
                          [&](core::CloseLink& o) {
                            ble_log()->debug("closing duplicate link {}", o.link);
                            remove_link(state, o.link);
                          }},
               output);
  }
}

bool send_payload(BleTaskState& state, const Bytes& payload, std::uint64_t destination, bool flood) {
  return core::send_payload(state.router, payload, destination, flood);
}

std::vector<NearbyReport> build_nearby(const BleTaskState& state) { return core::nearby_reports(state.router); }

}  // namespace korvane::ble::detail
