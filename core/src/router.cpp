#include "korvane/core/router.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <utility>

#include "korvane/core/random.hpp"

namespace korvane::core {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

RouterLink* find_link(RouterState& router, std::string_view link) {
  for (RouterLink& l : router.links) {
    if (l.link == link) return &l;
  }
  return nullptr;
}

bool has_link(const RouterState& router, std::string_view link) { return find_router_link(router, link) != nullptr; }

// "more than `age` ms before now"; a time after now is never old.
bool older_than(const RouterState& router, std::uint64_t time, std::uint64_t age) {
  return router.now > time && router.now - time > age;
}

std::uint8_t bump_hops(std::uint8_t hops) { return static_cast<std::uint8_t>(hops + 1); }
std::uint8_t delivered_hops(std::uint8_t hops) { return hops == 255 ? 255 : static_cast<std::uint8_t>(hops + 1); }

// A link-local frame (kinds 1 to 4): ttl 1, hops 0, no destination, from this node.
void queue_link_frame(RouterState& router, const LinkKey& link, FrameKind kind, ByteView payload) {
  const std::uint32_t id = draw_message_id(router);
  router.outputs.push_back(SendOnLink{.link = link, .frame = encode_frame(kind, 1, 0, 0, router.own_id, id, payload)});
}

void queue_hello(RouterState& router, const LinkKey& link, std::string_view card) {
  queue_link_frame(router, link, FrameKind::kHello, as_bytes(card));
}

void queue_relayed_card(RouterState& router, const LinkKey& link, std::string_view card) {
  queue_link_frame(router, link, FrameKind::kRelayedCard, as_bytes(card));
}

void schedule_announce(RouterState& router) {
  if (router.announce_scheduled) return;
  router.announce_scheduled = true;
  router.timed.push_back(TimedAction{.due = router.now + kAnnounceDelayMs, .action = Announce{}});
}

// The next-hop link of a route usable for sending: metric at most 8 and a live next hop.
const RouteEntry* usable_route(const RouterState& router, std::uint64_t destination) {
  auto it = router.routes.find(destination);
  if (it == router.routes.end() || it->second.metric > kMaxUsableMetric) return nullptr;
  if (!has_link(router, it->second.next_hop)) return nullptr;
  return &it->second;
}

void deliver(RouterState& router, const FrameHeader& header, ByteView payload) {
  router.outputs.push_back(Delivered{
      .payload = Bytes(payload.begin(), payload.end()), .source = header.source, .hops = delivered_hops(header.hops)});
}

// Forgets an id that was just marked (a routed frame about to be flooded must not count as seen).
void unmark_seen(RouterState& router, std::uint32_t id) {
  router.seen.erase(id);
  for (auto it = router.seen_order.end(); it != router.seen_order.begin();) {
    --it;
    if (*it == id) {
      router.seen_order.erase(it);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Routed and flooded frames

// Delay factor of a re-flood in tenths: a frame heard over a strong link waits longest, leaving
// the weaker listeners, who reach further, to repeat it first.
std::uint64_t reflood_factor_tenths(const RouterState& router, std::string_view from) {
  const RouterLink* link = find_router_link(router, from);
  if (link == nullptr) return 6;
  if (link->rssi > -60) return 10;
  if (link->rssi >= -74) return 6;
  return 3;
}

// The flood handler. `frame` is a kind-6 frame with `header` already read from it.
void route_frame(RouterState& router, const LinkKey& from, const FrameHeader& header, ByteView frame) {
  if (router.seen.contains(header.id)) {
    auto it = router.duplicates.find(header.id);
    if (it != router.duplicates.end()) {
      it->second.count += 1;
      if (it->second.count >= kRefloodSuppressCopies) it->second.suppressed = true;
    }
    return;
  }
  mark_seen(router, header.id);
  if (header.destination == router.own_id) {
    deliver(router, header, frame.subspan(kFrameHeaderSize));
    return;
  }
  if (header.ttl < 2) return;
  const RouteEntry* route = usable_route(router, header.destination);
  if (route != nullptr && route->next_hop != from) {
    router.outputs.push_back(
        SendOnLink{.link = route->next_hop,
                   .frame = rewrite_frame_header(frame, FrameKind::kRouted, header.ttl - 1, bump_hops(header.hops))});
    return;
  }
  router.duplicates[header.id] = DuplicateCount{};
  const std::uint64_t factor = reflood_factor_tenths(router, from);
  const std::uint64_t r = next_random(router);
  const std::uint64_t due = router.now + 10 + factor * (r % 190) / 10;
  router.timed.push_back(TimedAction{
      .due = due,
      .action =
          Reflood{.exclude = from,
                  .frame = rewrite_frame_header(frame, FrameKind::kFlooded, header.ttl - 1, bump_hops(header.hops)),
                  .id = header.id}});
}

void receive_routed(RouterState& router, const LinkKey& from, const FrameHeader& header, ByteView frame) {
  if (router.seen.contains(header.id)) return;
  mark_seen(router, header.id);
  if (header.destination == router.own_id) {
    deliver(router, header, frame.subspan(kFrameHeaderSize));
    return;
  }
  if (header.ttl < 2) return;
  const RouteEntry* route = usable_route(router, header.destination);
  if (route != nullptr && route->next_hop != from) {
    router.outputs.push_back(
        SendOnLink{.link = route->next_hop,
                   .frame = rewrite_frame_header(frame, FrameKind::kRouted, header.ttl - 1, bump_hops(header.hops))});
    return;
  }
  // No way on along routes: flood it a short distance instead of losing it.
  unmark_seen(router, header.id);
  FrameHeader flooded = header;
  flooded.kind = FrameKind::kFlooded;
  flooded.ttl = std::min(header.ttl, kFallbackFloodTtl);
  const Bytes rewritten = rewrite_frame_header(frame, flooded.kind, flooded.ttl, flooded.hops);
  route_frame(router, from, flooded, rewritten);
}

void run_reflood(RouterState& router, const Reflood& reflood) {
  auto it = router.duplicates.find(reflood.id);
  if (it == router.duplicates.end()) return;
  const bool suppressed = it->second.suppressed;
  router.duplicates.erase(it);
  if (suppressed) return;
  std::vector<const LinkKey*> candidates;
  for (const RouterLink& l : router.links) {
    if (l.link != reflood.exclude) candidates.push_back(&l.link);
  }
  const std::size_t n = candidates.size();
  std::size_t keep = n;
  if (n >= 4) {
    for (std::size_t k = n; k >= 2; --k) std::swap(candidates[random_index(router, k)], candidates[k - 1]);
    keep = static_cast<std::size_t>(std::bit_width(n - 1)) + 1;  // ceil(log2 n) + 1
  }
  for (std::size_t i = 0; i < keep; ++i)
    router.outputs.push_back(SendOnLink{.link = *candidates[i], .frame = reflood.frame});
}

// ---------------------------------------------------------------------------------------------
// Cards

void send_card_requests(RouterState& router, const LinkKey& link) {
  auto node = router.card_wants.extract(link);
  if (node.empty() || node.mapped().empty()) return;
  const std::vector<std::uint64_t> ids(node.mapped().begin(), node.mapped().end());
  for (std::size_t begin = 0; begin < ids.size(); begin += kMaxCardRequestIds) {
    const std::span<const std::uint64_t> run =
        std::span<const std::uint64_t>(ids).subspan(begin, std::min(kMaxCardRequestIds, ids.size() - begin));
    for (std::uint64_t id : run) router.card_asked[id] = router.now;
    queue_link_frame(router, link, FrameKind::kCardRequest, encode_card_request(run));
  }
}

void receive_hello(RouterState& router, const LinkKey& from, ByteView payload) {
  const std::string_view text = as_text(payload);
  const std::optional<PeerCard> card = accept_link_card(router, text);
  if (!card) return;
  // Two links to one peer: the older survives while it is alive, else the new one takes over.
  for (const RouterLink& other : router.links) {
    if (other.link == from || other.peer != card->id) continue;
    if (!older_than(router, other.last_heard, kDuplicateLinkQuietMs)) {
      router.outputs.push_back(CloseLink{.link = from});
      return;
    }
    const LinkKey stale = other.link;
    router.outputs.push_back(CloseLink{.link = stale});
    drop_link(router, stale);
    break;
  }
  RouterLink* link = find_link(router, from);
  assert(link != nullptr);
  link->peer = card->id;
  store_card_if_newer(router, card->id, card->card_version, text, card->ghost);

  auto route = router.routes.find(card->id);
  if (route != router.routes.end() && route->second.metric == 1 && route->second.next_hop == from) {
    route->second.card_version = card->card_version;
    route->second.updated = router.now;
    send_full_table(router, from);
    return;
  }
  const std::uint16_t sequence = route != router.routes.end() ? route->second.sequence : 0;
  router.routes[card->id] = RouteEntry{
      .next_hop = from, .updated = router.now, .sequence = sequence, .card_version = card->card_version, .metric = 1};
  router.announce.insert(card->id);
  note_route_change(router);
  send_full_table(router, from);
}

void receive_relayed_card(RouterState& router, ByteView payload) {
  const std::string_view text = as_text(payload);
  if (const std::optional<PeerCard> card = accept_link_card(router, text)) {
    store_card_if_newer(router, card->id, card->card_version, text, card->ghost);
  }
}

void receive_card_request(RouterState& router, const LinkKey& from, ByteView payload) {
  for (std::uint64_t id : decode_card_request(payload)) {
    auto it = router.cards.find(id);
    if (it != router.cards.end()) queue_relayed_card(router, from, it->second.text);
  }
}

void relay_ghost_cards(RouterState& router, const LinkKey& link) {
  const RouterLink* l = find_router_link(router, link);
  if (l == nullptr) return;
  std::vector<const std::string*> texts;
  for (std::uint64_t id : l->told) {
    if (!router.ghosts.contains(id)) continue;
    auto card = router.cards.find(id);
    if (card != router.cards.end()) texts.push_back(&card->second.text);
  }
  for (const std::string* text : texts) queue_relayed_card(router, link, *text);
}

// ---------------------------------------------------------------------------------------------
// Route updates

void tell_reachable(RouterLink& link, std::uint64_t id) {
  auto it = std::find(link.told.begin(), link.told.end(), id);
  if (it != link.told.end()) link.told.erase(it);
  link.told.push_back(id);
  while (link.told.size() > kToldCapacity) link.told.pop_front();
}

void receive_route_update(RouterState& router, const LinkKey& from, ByteView payload) {
  auto update = decode_route_update(payload);
  if (!update) return;
  RouterLink* r = find_link(router, from);
  assert(r != nullptr);
  const std::optional<std::uint64_t> p = r->peer;
  if (update->full_table) {
    r->direct.clear();
    r->advertised.clear();
  }
  bool changed = false;
  for (const RouteUpdateEntry& e : update->entries) {
    const std::uint64_t id = e.peer_id;
    if (e.metric == 0 && p && id == *p) {  // a: the neighbour's own sequence
      auto own = router.routes.find(id);
      if (own != router.routes.end()) own->second.sequence = e.sequence;
    }
    if (e.metric == 1) {  // b
      r->direct.insert(id);
    } else {
      r->direct.erase(id);
    }
    if (id == router.own_id || (p && id == *p)) continue;                                      // c
    const std::uint8_t adv = e.metric == 255 ? 255 : static_cast<std::uint8_t>(e.metric + 1);  // d
    r->advertised[id] = adv;
    // e: a direct neighbour's route comes from its own hello.
    const bool linked =
        std::any_of(router.links.begin(), router.links.end(), [id](const RouterLink& l) { return l.peer == id; });
    if (linked) continue;

    auto found = router.routes.find(id);
    if (found == router.routes.end()) {  // g
      if (adv > kMaxUsableMetric) continue;
      router.routes[id] = RouteEntry{.next_hop = from,
                                     .updated = router.now,
                                     .sequence = e.sequence,
                                     .card_version = e.card_version,
                                     .metric = adv};
      router.announce.insert(id);
      request_card(router, from, id, e.card_version);
      changed = true;
      continue;
    }
    RouteEntry& o = found->second;  // f
    if (adv == kUnreachableMetric && o.metric <= kMaxUsableMetric && o.next_hop != from) {
      // The neighbour lost a peer this node still reaches: tell it soon.
      router.tell[from].insert(id);
      schedule_announce(router);
      continue;
    }
    if (o.next_hop != from) {
      if (adv > kMaxUsableMetric) continue;
      if (adv >= o.metric) {
        if (!(is_newer_u16(e.sequence, o.sequence) && older_than(router, o.updated, kRouteReplaceAgeMs))) continue;
      } else if (o.metric == kUnreachableMetric) {
        router.announce.insert(id);
      }
      o = RouteEntry{.next_hop = from,
                     .updated = router.now,
                     .sequence = e.sequence,
                     .card_version = e.card_version,
                     .metric = adv};
      request_card(router, from, id, e.card_version);
      changed = true;
      continue;
    }
    // News from the current next hop.
    LinkKey next_hop = from;
    std::uint8_t n = adv;
    if (adv > kMaxUsableMetric) {
      if (auto alternative = best_alternative_link(router, id, from)) {
        next_hop = alternative->link;
        n = alternative->metric;
      } else {
        n = kUnreachableMetric;
      }
    }
    if ((o.metric == kUnreachableMetric) != (n == kUnreachableMetric) || e.card_version != o.card_version) {
      router.announce.insert(id);
      changed = true;
    } else if (n != o.metric) {
      changed = true;
    }
    o = RouteEntry{.next_hop = std::move(next_hop),
                   .updated = router.now,
                   .sequence = e.sequence,
                   .card_version = e.card_version,
                   .metric = n};
    if (n != kUnreachableMetric) request_card(router, from, id, e.card_version);
  }
  if (changed) note_route_change(router);
  send_card_requests(router, from);
}

// ---------------------------------------------------------------------------------------------
// Timed actions

void run_route_tick(RouterState& router) {
  router.own_sequence = static_cast<std::uint16_t>(router.own_sequence + 1);
  for (auto& [id, route] : router.routes) {
    if (route.metric == kUnreachableMetric || !older_than(router, route.updated, kRouteLifetimeMs)) continue;
    const std::uint64_t peer = id;
    const bool linked =
        std::any_of(router.links.begin(), router.links.end(), [peer](const RouterLink& l) { return l.peer == peer; });
    if (linked) continue;
    route.metric = kUnreachableMetric;
    router.announce.insert(id);
  }
  prune_unreachable(router);
  std::vector<LinkKey> keys;
  for (const RouterLink& l : router.links) keys.push_back(l.link);
  for (const LinkKey& key : keys) send_full_table(router, key);
  router.route_interval = router.changed ? std::max(router.route_interval / 2, kMinRouteIntervalMs)
                                         : std::min(router.route_interval * 2, kMaxRouteIntervalMs);
  router.changed = false;
  router.timed.push_back(TimedAction{.due = router.now + router.route_interval, .action = RouteTick{}});
}

void run_announce(RouterState& router) {
  router.announce_scheduled = false;
  const std::set<std::uint64_t> due = std::exchange(router.announce, {});
  std::vector<LinkKey> keys;
  for (const RouterLink& l : router.links) keys.push_back(l.link);
  for (const LinkKey& key : keys) {
    std::vector<std::uint64_t> ids(due.begin(), due.end());
    if (auto node = router.tell.extract(key); !node.empty()) {
      for (std::uint64_t id : node.mapped()) {
        if (!due.contains(id)) ids.push_back(id);
      }
    }
    if (!ids.empty()) sync_link(router, key, ids, TableScope::kPartial, OwnEntry::kLeaveOut);
  }
  router.tell.clear();
  prune_unreachable(router);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State, clock, random numbers, queues

RouterState new_router_state(std::uint64_t own_id) {
  std::array<std::uint8_t, 8> seed{};
  os_random_fill(seed);
  ByteReader r{seed};
  RouterState router = new_router_state(own_id, 0);
  // Eight random bytes are a fine state as they are; the lowest bit keeps the state from zero.
  router.rng = *read_u64_be(r) | 1;
  return router;
}

RouterState new_router_state(std::uint64_t own_id, std::uint64_t seed) {
  // A given seed is often a small counter (one per simulated node): mixed (splitmix64), so that
  // distinct seeds give unrelated streams. Setting the lowest bit instead would make seeds 2k and
  // 2k + 1 the same stream. Zero is xorshift's one dead state.
  std::uint64_t mixed = seed + 0x9E3779B97F4A7C15ull;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
  mixed ^= mixed >> 31;
  RouterState router{.own_id = own_id, .rng = mixed != 0 ? mixed : 0x9E3779B97F4A7C15ull};
  router.timed.push_back(TimedAction{.due = kFirstRouteTickMs, .action = RouteTick{}});
  return router;
}

std::uint64_t next_random(RouterState& router) {
  std::uint64_t x = router.rng;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  router.rng = x;
  return x * 0x2545F4914F6CDD1Dull;
}

std::uint32_t draw_message_id(RouterState& router) { return static_cast<std::uint32_t>(next_random(router)); }

std::size_t random_index(RouterState& router, std::size_t n) {
  assert(n > 0);
  return static_cast<std::size_t>(next_random(router) % n);
}

void advance_router_clock(RouterState& router, std::uint64_t now_ms) { router.now = std::max(router.now, now_ms); }

std::optional<std::uint64_t> next_due_time(const RouterState& router) {
  std::optional<std::uint64_t> earliest;
  for (const TimedAction& t : router.timed) {
    if (!earliest || t.due < *earliest) earliest = t.due;
  }
  return earliest;
}

void run_due_actions(RouterState& router) {
  for (;;) {
    auto it = std::find_if(router.timed.begin(), router.timed.end(),
                           [&router](const TimedAction& t) { return t.due <= router.now; });
    if (it == router.timed.end()) return;
    TimedAction action = std::move(*it);
    *it = std::move(router.timed.back());
    router.timed.pop_back();
    std::visit(
        Overloaded{[&](const RouteTick&) { run_route_tick(router); }, [&](const Announce&) { run_announce(router); },
                   [&](const Reflood& r) { run_reflood(router, r); }},
        action.action);
  }
}

std::vector<RouterOutput> take_router_outputs(RouterState& router) { return std::exchange(router.outputs, {}); }

// ---------------------------------------------------------------------------------------------
// Links and frames

void add_link(RouterState& router, const LinkKey& link, std::int32_t rssi, std::uint64_t write_size) {
  if (RouterLink* existing = find_link(router, link)) {
    existing->rssi = rssi;
    existing->write_size = write_size;
    existing->last_heard = router.now;
  } else {
    router.links.push_back(RouterLink{
        .link = link, .created = router.now, .last_heard = router.now, .rssi = rssi, .write_size = write_size});
  }
  auto own = router.cards.find(router.own_id);
  if (own != router.cards.end()) queue_hello(router, link, own->second.text);
}

void set_link_rssi(RouterState& router, std::string_view link, std::int32_t rssi) {
  if (RouterLink* l = find_link(router, link)) l->rssi = rssi;
}

const RouterLink* find_router_link(const RouterState& router, std::string_view link) {
  for (const RouterLink& l : router.links) {
    if (l.link == link) return &l;
  }
  return nullptr;
}

void receive_frame(RouterState& router, const LinkKey& link, ByteView frame) {
  RouterLink* from = find_link(router, link);
  if (from == nullptr) return;
  auto header = decode_frame_header(frame);
  if (!header) return;
  from->last_heard = router.now;
  const ByteView payload = frame.subspan(kFrameHeaderSize);
  switch (header->kind) {
    case FrameKind::kHello:
      receive_hello(router, link, payload);
      return;
    case FrameKind::kRouteUpdate:
      receive_route_update(router, link, payload);
      return;
    case FrameKind::kCardRequest:
      receive_card_request(router, link, payload);
      return;
    case FrameKind::kRelayedCard:
      receive_relayed_card(router, payload);
      return;
    case FrameKind::kRouted:
      receive_routed(router, link, *header, frame);
      return;
    case FrameKind::kFlooded:
      route_frame(router, link, *header, frame);
      return;
  }
  // Any other kind is dropped.
}

bool send_payload(RouterState& router, ByteView payload, std::uint64_t destination, bool flood) {
  const std::size_t frame_size = kFrameHeaderSize + payload.size();
  if (frame_size > kMaxFrameSize) return false;
  if (const RouteEntry* route = usable_route(router, destination)) {
    // Only a frame the next hop's cutter will take counts as routed.
    if (can_cut_frame(frame_size, find_router_link(router, route->next_hop)->write_size)) {
      const std::uint32_t id = draw_message_id(router);
      const auto ttl = static_cast<std::uint8_t>(std::min<int>(route->metric + 2, kMaxRoutedTtl));
      router.outputs.push_back(
          SendOnLink{.link = route->next_hop,
                     .frame = encode_frame(FrameKind::kRouted, ttl, 0, destination, router.own_id, id, payload)});
      return true;
    }
  }
  if (!flood) return false;
  const std::uint32_t id = draw_message_id(router);
  mark_seen(router, id);
  const Bytes frame = encode_frame(FrameKind::kFlooded, kFloodTtl, 0, destination, router.own_id, id, payload);
  for (const RouterLink& l : router.links) router.outputs.push_back(SendOnLink{.link = l.link, .frame = frame});
  return false;
}

void mark_seen(RouterState& router, std::uint32_t id) {
  auto [it, inserted] = router.seen.insert_or_assign(id, router.now);
  if (!inserted) return;
  router.seen_order.push_back(id);
  while (router.seen_order.size() > kSeenCapacity) {
    router.seen.erase(router.seen_order.front());
    router.seen_order.pop_front();
  }
}

// ---------------------------------------------------------------------------------------------
// Route table

void sync_link(RouterState& router, const LinkKey& link, std::span<const std::uint64_t> ids, TableScope scope,
               OwnEntry own) {
  const bool full = scope == TableScope::kFull;
  if (full) relay_ghost_cards(router, link);
  std::vector<RouteUpdateEntry> entries;
  if (own == OwnEntry::kInclude && router.cards.contains(router.own_id) && !router.ghosts.contains(router.own_id)) {
    entries.push_back(RouteUpdateEntry{.peer_id = router.own_id,
                                       .sequence = router.own_sequence,
                                       .metric = 0,
                                       .card_version = router.own_card_version});
  }
  RouterLink* target = find_link(router, link);
  for (std::uint64_t id : ids) {
    if (router.ghosts.contains(id)) continue;
    auto route = router.routes.find(id);
    if (route == router.routes.end()) continue;
    auto card = router.cards.find(id);
    if (card == router.cards.end() && route->second.metric != kUnreachableMetric) continue;
    std::uint8_t m = route->second.metric;
    if (route->second.next_hop != link) {
      if (m == kUnreachableMetric && full) continue;
    } else {
      if (full) continue;
      m = kUnreachableMetric;  // poisoned back toward the link it came from
    }
    const std::uint16_t version = card != router.cards.end() ? card->second.version : route->second.card_version;
    entries.push_back(
        RouteUpdateEntry{.peer_id = id, .sequence = route->second.sequence, .metric = m, .card_version = version});
    if (m != kUnreachableMetric && target != nullptr) tell_reachable(*target, id);
  }
  for (std::size_t begin = 0; begin < entries.size(); begin += kMaxRouteEntriesPerFrame) {
    const std::size_t end = std::min(entries.size(), begin + kMaxRouteEntriesPerFrame);
    const RouteUpdate update{
        .full_table = full && begin == 0,
        .entries = std::vector<RouteUpdateEntry>(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                                                 entries.begin() + static_cast<std::ptrdiff_t>(end))};
    queue_link_frame(router, link, FrameKind::kRouteUpdate, encode_route_update(update));
  }
}

void send_full_table(RouterState& router, const LinkKey& link) {
  std::vector<std::pair<std::uint8_t, std::uint64_t>> eligible;
  for (const auto& [id, route] : router.routes) {
    if (route.metric > kMaxFullTableMetric || route.next_hop == link) continue;
    if (!router.cards.contains(id) || router.ghosts.contains(id)) continue;
    eligible.emplace_back(route.metric, id);
  }
  std::stable_sort(eligible.begin(), eligible.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < eligible.size() && i < kMaxFullTableRoutes; ++i) ids.push_back(eligible[i].second);
  sync_link(router, link, ids, TableScope::kFull, OwnEntry::kInclude);
}

void note_route_change(RouterState& router) {
  router.changed = true;
  const bool waiting = std::any_of(router.outputs.begin(), router.outputs.end(),
                                   [](const RouterOutput& o) { return std::holds_alternative<RoutesChanged>(o); });
  if (!waiting) router.outputs.push_back(RoutesChanged{});
  if (!router.announce.empty()) schedule_announce(router);
}

void drop_link(RouterState& router, std::string_view link) {
  auto it =
      std::find_if(router.links.begin(), router.links.end(), [link](const RouterLink& l) { return l.link == link; });
  if (it == router.links.end()) return;
  const std::optional<std::uint64_t> peer = it->peer;
  router.links.erase(it);
  if (auto wants = router.card_wants.find(link); wants != router.card_wants.end()) router.card_wants.erase(wants);
  for (auto& [id, route] : router.routes) {
    if (route.next_hop != link || route.metric == kUnreachableMetric) continue;
    if (auto alternative = best_alternative_link(router, id, link)) {
      route.next_hop = alternative->link;
      route.metric = alternative->metric;
    } else {
      route.metric = kUnreachableMetric;
      router.announce.insert(id);
    }
    route.updated = router.now;
  }
  if (peer) {
    auto route = router.routes.find(*peer);
    if (route != router.routes.end() && route->second.metric == kUnreachableMetric) router.announce.insert(*peer);
  }
  note_route_change(router);
}

std::optional<AlternativeLink> best_alternative_link(const RouterState& router, std::uint64_t peer,
                                                     std::string_view excluded) {
  std::optional<AlternativeLink> best;
  for (const RouterLink& l : router.links) {
    if (l.link == excluded) continue;
    auto it = l.advertised.find(peer);
    if (it == l.advertised.end() || it->second > kMaxUsableMetric) continue;
    if (!best || it->second < best->metric) best = AlternativeLink{.link = l.link, .metric = it->second};
  }
  return best;
}

std::map<std::uint64_t, ReachablePeer> reachable_peers(const RouterState& router) {
  std::map<std::uint64_t, ReachablePeer> out;
  for (const auto& [id, route] : router.routes) {
    if (route.metric > kMaxUsableMetric || !router.cards.contains(id)) continue;
    out.emplace(id, ReachablePeer{.metric = route.metric, .next_hop = route.next_hop});
  }
  return out;
}

void prune_unreachable(RouterState& router) {
  std::erase_if(router.routes, [&router](const auto& entry) {
    const RouteEntry& route = entry.second;
    return route.metric == kUnreachableMetric && !router.announce.contains(entry.first) &&
           older_than(router, route.updated, kUnreachableLingerMs);
  });
}

std::vector<NearbyReport> nearby_reports(const RouterState& router) {
  std::vector<NearbyReport> out;
  for (const auto& [id, reachable] : reachable_peers(router)) {
    NearbyReport report{.id = id, .visible = !router.ghosts.contains(id), .hops = reachable.metric};
    if (reachable.metric == 1) {
      const std::uint64_t peer = id;
      auto link = std::find_if(router.links.begin(), router.links.end(),
                               [peer](const RouterLink& l) { return l.peer == peer; });
      if (link != router.links.end()) report.rssi = link->rssi;
    }
    out.push_back(report);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cards

void set_own_card(RouterState& router, std::string_view text, std::uint16_t version, bool ghost) {
  router.own_card_version = version;
  if (const std::optional<PeerCard> card = decode_card(as_bytes(text))) {
    router.own_key = card->x25519;
  } else {
    router.own_key.reset();
  }
  router.cards[router.own_id] = StoredCard{.version = version, .text = std::string(text)};
  if (ghost) {
    router.ghosts.insert(router.own_id);
  } else {
    router.ghosts.erase(router.own_id);
  }
  std::vector<LinkKey> keys;
  for (const RouterLink& l : router.links) keys.push_back(l.link);
  for (const LinkKey& key : keys) queue_hello(router, key, text);
  note_route_change(router);
}

std::optional<PeerCard> accept_link_card(RouterState& router, std::string_view text) {
  std::optional<PeerCard> card = decode_card(as_bytes(text));
  if (!card || card->id == router.own_id) return std::nullopt;
  if (router.own_key && *router.own_key == card->x25519) return std::nullopt;
  router.outputs.push_back(CardLearned{.card = *card, .raw = std::string(text)});
  return card;
}

void store_card_if_newer(RouterState& router, std::uint64_t id, std::uint16_t version, std::string_view text,
                         bool ghost) {
  auto held = router.cards.find(id);
  if (held != router.cards.end() && !is_newer_u16(version, held->second.version)) return;
  if (ghost) {
    router.ghosts.insert(id);
  } else {
    router.ghosts.erase(id);
  }
  router.cards[id] = StoredCard{.version = version, .text = std::string(text)};
  if (ghost) {
    std::vector<LinkKey> told;
    for (const RouterLink& l : router.links) {
      if (std::find(l.told.begin(), l.told.end(), id) != l.told.end()) told.push_back(l.link);
    }
    for (const LinkKey& key : told) queue_relayed_card(router, key, text);
  }
  router.card_asked.erase(id);
  router.announce.insert(id);
  note_route_change(router);
}

void request_card(RouterState& router, const LinkKey& link, std::uint64_t id, std::uint16_t version) {
  auto held = router.cards.find(id);
  if (held != router.cards.end() && !is_newer_u16(version, held->second.version)) return;
  auto asked = router.card_asked.find(id);
  if (asked != router.card_asked.end() && router.now < asked->second + kCardRequestIntervalMs) return;
  router.card_wants[link].insert(id);
}

}  // namespace korvane::core
