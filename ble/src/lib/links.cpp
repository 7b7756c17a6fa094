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

// The entry of `link` when it belongs to the dial of `generation`; an event of another dial is
// news of an earlier connection and must not act on this one.
PeripheralLink* find_link_of(BleTaskState& state, const std::string& link, std::uint64_t generation) {
  PeripheralLink* entry = find_link(state, link);
  return entry != nullptr && entry->generation == generation ? entry : nullptr;
}

LinkTaskRecord* find_link_task(BleTaskState& state, const std::string& link, std::uint64_t generation) {
  auto it = state.link_tasks.find(link);
  return it != state.link_tasks.end() && it->second.generation == generation ? &it->second : nullptr;
}

void mark_link_up(BleTaskState& state, LinkUp& event) {
  PeripheralLink* entry = find_link_of(state, event.link, event.generation);
  if (state.pending_dial == event.link && (entry != nullptr || !find_link(state, event.link)))
    state.pending_dial.reset();
  // A link the task has forgotten: dropping its writer ends that link task with "closed".
  if (!entry) return;
  const Instant now = state.clock->now();
  entry->up = true;
  entry->write_size = core::write_size_for_mtu(event.mtu);
  entry->writer = std::move(event.writer);
  entry->queued_bytes =
      event.queued_bytes ? std::move(event.queued_bytes) : std::make_shared<std::atomic<std::uint64_t>>(0);
  entry->last_activity = now;
  entry->up_at = now;
  if (LinkTaskRecord* task = find_link_task(state, event.link, event.generation)) task->up = true;
  ble_log()->info("link up {} mtu {}", event.link, event.mtu);
  core::add_link(state.router, event.link, entry->rssi, entry->write_size);
}

bool router_knows_peer(const BleTaskState& state, const std::string& link) {
  const core::RouterLink* router_link = core::find_router_link(state.router, link);
  return router_link != nullptr && router_link->peer.has_value();
}

void receive_fragment(BleTaskState& state, LinkFrame& event) {
  PeripheralLink* entry = find_link_of(state, event.link, event.generation);
  if (!entry) return;
  entry->last_activity = state.clock->now();
  entry->frames_in += 1;
  auto frame = core::reassemble_fragment(entry->reassembly, event.bytes, state.router.now);
  if (!frame) return;
  core::receive_frame(state.router, event.link, *frame);
  if (!entry->said_hello) entry->said_hello = router_knows_peer(state, event.link);
}

// Whether the link's neighbour said hello with a hidden card.
bool neighbour_is_hidden(const BleTaskState& state, const std::string& link) {
  const core::RouterLink* router_link = core::find_router_link(state.router, link);
  return router_link != nullptr && router_link->peer && state.router.ghosts.contains(*router_link->peer);
}

void note_link_rssi(BleTaskState& state, const LinkRssi& event) {
  PeripheralLink* entry = find_link_of(state, event.link, event.generation);
  if (!entry) return;
  entry->rssi = event.rssi;
  note_signal_reading(state, event.link, *entry);
  core::set_link_rssi(state.router, event.link, event.rssi);
  state.nearby_changed = true;
}

void note_link_down(BleTaskState& state, const LinkDown& event) {
  ble_log()->info("link down {}: {}", event.link, event.reason);
  PeripheralLink* entry = find_link_of(state, event.link, event.generation);
  const LinkTaskRecord* task = find_link_task(state, event.link, event.generation);
  // The link may already be gone (a disconnect, the router, the upkeep) while its task was failing:
  // the reason's cool-down still applies, through the task's record.
  if (entry) {
    cool_down(state, entry->uuid_text, std::chrono::milliseconds(core::link_down_cooldown_ms(entry->up, event.reason)));
    remove_link(state, event.link);
  } else if (task) {
    cool_down(state, task->uuid_text, std::chrono::milliseconds(core::link_down_cooldown_ms(task->up, event.reason)));
  }
}

void note_link_ended(BleTaskState& state, const LinkEnded& event) {
  if (find_link_task(state, event.link, event.generation)) state.link_tasks.erase(event.link);
}

// Cuts the frame onto the link's write queue. False when the queue was too full to take it.
bool send_on_link(BleTaskState& state, const std::string& link, const Bytes& frame) {
  PeripheralLink* entry = find_link(state, link);
  if (!entry || entry->writer.is_empty()) return true;
  const std::uint32_t fragment_id = state.fragment_counter++;
  std::vector<Bytes> fragments = core::cut_frame(frame, entry->write_size, fragment_id);
  std::uint64_t bytes = 0;
  for (const Bytes& fragment : fragments) bytes += fragment.size();
  const std::uint64_t queued = entry->queued_bytes->load();
  if (queued + bytes > kWriteQueueCapBytes) {
    // A neighbour that does not take what it is sent (or asks for more than it takes) would
    // otherwise grow this queue without end. The whole frame goes: a part of it is useless.
    entry->frames_dropped += 1;
    if (!entry->queue_full_since) {
      entry->queue_full_since = state.clock->now();
      ble_log()->debug("link {}: write queue full at {} bytes, dropping frames", link, queued);
    }
    return false;
  }
  if (queued <= kWriteQueueCapBytes / 2) entry->queue_full_since.reset();
  for (Bytes& fragment : fragments) {
    const std::uint64_t size = fragment.size();
    if (!entry->writer.send(std::move(fragment))) break;
    entry->queued_bytes->fetch_add(size);
    entry->frames_out += 1;
  }
  return true;
}

void learn_card(BleTaskState& state, core::CardLearned& learned) {
  // The id joins the contact set only when the application keeps the peer and says so with
  // Contacts: any neighbour can hand over cards by the thousand.
  push_event(state.events, Card{.card = std::move(learned.card), .raw = std::move(learned.raw)});
}

// A second link to a peer linked through another one: the peripheral it came through is the same
// peer again (a phone under another peripheral id, or a replayed card). It is left alone for a
// while and, beyond that, for as long as the peer stays linked; otherwise it would be dialled,
// linked and closed at every round, each time repeating the hello, the route table and the card
// requests.
void close_duplicate_link(BleTaskState& state, const core::CloseLink& close) {
  ble_log()->debug("closing duplicate link {}", close.link);
  if (PeripheralLink* entry = find_link(state, close.link); entry != nullptr && close.peer) {
    cool_down(state, entry->uuid_text, std::chrono::milliseconds(core::kDuplicateLinkCooldownMs));
    if (state.twins.size() >= kMaxHeardPeripherals) state.twins.clear();
    state.twins[entry->uuid_text] = *close.peer;
  }
  remove_link(state, close.link);
}

// A neighbour that has kept its write queue full for long is closed, and left alone for a while.
void close_full_queues(BleTaskState& state, Instant now) {
  std::vector<std::string> full;
  for (auto& [key, entry] : state.links) {
    if (!entry.queue_full_since) continue;
    if (entry.queued_bytes->load() <= kWriteQueueCapBytes / 2) {
      entry.queue_full_since.reset();
    } else if (now - *entry.queue_full_since >= kWriteQueueFullLimit) {
      full.push_back(key);
    }
  }
  for (const std::string& key : full) {
    const PeripheralLink& entry = state.links.at(key);
    ble_log()->info("link down {}: {}", key, kReasonWriteQueueFull);
    ble_log()->debug("link {}: {} frames dropped, {} bytes queued", key, entry.frames_dropped,
                     entry.queued_bytes->load());
    cool_down(state, entry.uuid_text, std::chrono::milliseconds(core::kFullQueueCooldownMs));
    remove_link(state, key);
  }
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

void note_signal_reading(BleTaskState& state, const std::string& link, PeripheralLink& entry) {
  // A hidden neighbour with no other routes has nothing to say after its hello: the signal
  // readings are what shows its link alive. Any other neighbour speaks at least at every route
  // tick, so from it silence means a dead link, however well the radio still hears the phone; and
  // a peripheral that answers readings but never says hello would hold a link slot for ever.
  if (entry.said_hello && neighbour_is_hidden(state, link)) entry.last_activity = state.clock->now();
}

void close_every_link(BleTaskState& state) {
  std::vector<std::string> keys;
  keys.reserve(state.links.size());
  for (const auto& [key, entry] : state.links) keys.push_back(key);
  for (const auto& key : keys) remove_link(state, key);
}

void cool_down(BleTaskState& state, const std::string& uuid_text, Duration length) {
  const Instant until = state.clock->now() + length;
  auto [it, inserted] = state.cooldowns.try_emplace(uuid_text, until);
  if (!inserted) it->second = std::max(it->second, until);
}

std::map<std::string, PeripheralLink>::iterator link_of_peer(BleTaskState& state, std::uint64_t peer) {
  for (const core::RouterLink& link : state.router.links) {
    if (link.peer == peer) return state.links.find(link.link);
  }
  return state.links.end();
}

void add_contacts(BleTaskState& state, const std::vector<std::uint64_t>& ids) {
  // The router takes relayed cards of kept peers even before it has a route to them.
  core::keep_peers(state.router, ids);
  for (std::uint64_t id : ids) {
    if (state.contacts.insert(id).second) core::add_day_tag(state.tags, id);
  }
}

void drop_contacts(BleTaskState& state, const std::vector<std::uint64_t>& ids) {
  core::let_go_of_peers(state.router, ids);
  bool dropped = false;
  for (std::uint64_t id : ids) dropped = state.contacts.erase(id) > 0 || dropped;
  // The day's table is built again from the contacts left at its next lookup.
  if (dropped) state.tags.day = -1;
}

void handle_link_event(BleTaskState& state, LinkEvent event) {
  std::visit(Overloaded{[&](LinkUp& e) { mark_link_up(state, e); }, [&](LinkFrame& e) { receive_fragment(state, e); },
                        [&](LinkRssi& e) { note_link_rssi(state, e); }, [&](LinkDown& e) { note_link_down(state, e); },
                        [&](LinkEnded& e) { note_link_ended(state, e); }},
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
    const core::LinkTimes times{.up = entry.up,
                                .said_hello = entry.said_hello,
                                .created = ms(entry.created),
                                .last_activity = ms(entry.last_activity),
                                .up_at = ms(entry.up_at)};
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
  ble_log()->debug("{}", core::describe_router_sizes(state.router));
  for (const auto& [key, uuid_text] : is_stale_link(state.links, state.start, now)) {
    ble_log()->info("link {} timed out", key);
    cool_down(state, uuid_text, std::chrono::milliseconds(core::kStaleLinkCooldownMs));
    remove_link(state, key);
  }
  close_full_queues(state, now);
  std::erase_if(state.cooldowns, [&](const auto& cooldown) { return cooldown.second <= now; });
  std::erase_if(state.twins, [&](const auto& twin) { return link_of_peer(state, twin.second) == state.links.end(); });
  if (state.heard.size() > kMaxHeardPeripherals) state.heard.clear();
}

void run_due_actions(BleTaskState& state) { core::run_due_actions(state.router); }

std::optional<std::uint64_t> earliest_due(const BleTaskState& state) { return core::next_due_time(state.router); }

std::size_t drain_router_outputs(BleTaskState& state) {
  std::size_t refused = 0;
  for (core::RouterOutput& output : core::take_router_outputs(state.router)) {
    std::visit(Overloaded{[&](core::SendOnLink& o) { refused += send_on_link(state, o.link, o.frame) ? 0 : 1; },
                          [&](core::Delivered& o) {
                            push_event(state.events,
                                       Delivered{.payload = std::move(o.payload), .source = o.source, .hops = o.hops});
                          },
                          [&](core::CardLearned& o) { learn_card(state, o); },
                          [&](core::RoutesChanged&) { state.nearby_changed = true; },
                          [&](core::CloseLink& o) { close_duplicate_link(state, o); }},
               output);
  }
  return refused;
}

bool send_payload(BleTaskState& state, const Bytes& payload, std::uint64_t destination, bool flood) {
  const bool routed = core::send_payload(state.router, payload, destination, flood);
  // Carried out at once: a routed frame that the next hop's full write queue refuses was not sent,
  // and the caller must not take it as handed to a link.
  const std::size_t refused = drain_router_outputs(state);
  return routed && refused == 0;
}

std::vector<NearbyReport> build_nearby(const BleTaskState& state) { return core::nearby_reports(state.router); }

}  // namespace korvane::ble::detail
