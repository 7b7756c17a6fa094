#include "korvane/core/router.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <utility>

#include "korvane/core/overloaded.hpp"
#include "korvane/core/random.hpp"

namespace korvane::core {

namespace {

RouterLink* find_link(RouterState& router, std::string_view link) {
  for (RouterLink& l : router.links) {
    if (l.link == link) return &l;
  }
  return nullptr;
}

bool has_link(const RouterState& router, std::string_view link) { return find_router_link(router, link) != nullptr; }

bool is_direct_neighbour(const RouterState& router, std::uint64_t peer) {
  return std::any_of(router.links.begin(), router.links.end(), [peer](const RouterLink& l) { return l.peer == peer; });
}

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

// What became of a new routed or flooded frame after the steps both kinds share.
enum class Onward {
  kHandled,  // delivered here, out of hops, or passed on along a route
  kNoRoute,  // it must travel on, but no usable route leads anywhere but back where it came from
};

// The deliver-or-forward steps every new routed or flooded frame walks. The id is remembered first
// so a copy arriving by another path is known as a duplicate; a frame for this node goes to the
// application and no further; one that has used up its hops stops; otherwise a usable route that
// does not lead straight back carries it on as a routed frame, one hop further along.
Onward deliver_or_forward(RouterState& router, const LinkKey& from, const FrameHeader& header, ByteView frame) {
  mark_seen(router, header.id);
  if (header.destination == router.own_id) {
    deliver(router, header, frame.subspan(kFrameHeaderSize));
    return Onward::kHandled;
  }
  if (header.ttl < 2) return Onward::kHandled;
  const RouteEntry* route = usable_route(router, header.destination);
  if (route == nullptr || route->next_hop == from) return Onward::kNoRoute;
  router.outputs.push_back(
      SendOnLink{.link = route->next_hop,
                 .frame = rewrite_frame_header(frame, FrameKind::kRouted, header.ttl - 1, bump_hops(header.hops))});
  return Onward::kHandled;
}

// A flood with no route to follow is repeated after a short random delay, so that the neighbours
// that heard it too get their turn and copies heard meanwhile can cancel this one.
void schedule_reflood(RouterState& router, const LinkKey& from, const FrameHeader& header, ByteView frame) {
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

// The flood handler. `frame` is a kind-6 frame with `header` already read from it.
void route_frame(RouterState& router, const LinkKey& from, const FrameHeader& header, ByteView frame) {
  if (router.seen.contains(header.id)) {
    // A copy heard while this node's repeat waits: enough of them make the repeat unnecessary.
    auto it = router.duplicates.find(header.id);
    if (it != router.duplicates.end()) {
      it->second.count += 1;
      if (it->second.count >= kRefloodSuppressCopies) it->second.suppressed = true;
    }
    return;
  }
  if (deliver_or_forward(router, from, header, frame) == Onward::kNoRoute)
    schedule_reflood(router, from, header, frame);
}

void receive_routed(RouterState& router, const LinkKey& from, const FrameHeader& header, ByteView frame) {
  if (router.seen.contains(header.id)) return;
  if (deliver_or_forward(router, from, header, frame) == Onward::kHandled) return;
  // No way on along routes: flood it a short distance instead of losing it. The flood handler
  // must not take it for a copy it has already seen.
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

// A card received on a link, decoded; nothing when it does not decode or is this node's own (by
// id or by X25519 key).
std::optional<PeerCard> decode_link_card(const RouterState& router, std::string_view text) {
  std::optional<PeerCard> card = decode_card(as_bytes(text));
  if (!card || card->id == router.own_id) return std::nullopt;
  if (router.own_key && *router.own_key == card->x25519) return std::nullopt;
  return card;
}

// Hands a card to the application and keeps it when newer than the stored one.
void learn_card(RouterState& router, const PeerCard& card, std::string_view text) {
  router.outputs.push_back(CardLearned{.card = card, .raw = std::string(text)});
  store_card_if_newer(router, card.id, card.card_version, text, card.ghost);
}

void forget_held_card(HeldCards& held, std::map<std::uint64_t, HeldCard>::iterator it) {
  held.bytes -= it->second.text.size();
  held.age.erase(it->second.stamp);
  held.cards.erase(it);
}

// Sets a card aside as the most recently heard, dropping the least recently heard beyond the caps.
void hold_card(RouterState& router, std::uint64_t id, std::string_view text) {
  HeldCards& held = router.held;
  router.drops.held_cards += 1;
  if (auto old = held.cards.find(id); old != held.cards.end()) forget_held_card(held, old);
  if (text.size() > kMaxHeldCardBytes) return;
  const std::uint64_t stamp = held.next_stamp++;
  held.cards.emplace(id, HeldCard{.stamp = stamp, .text = std::string(text)});
  held.age.emplace(stamp, id);
  held.bytes += text.size();
  while (held.cards.size() > kMaxHeldCards || held.bytes > kMaxHeldCardBytes)
    forget_held_card(held, held.cards.find(held.age.begin()->second));
}

// Takes a card out of the held set; its text when there was one.
std::optional<std::string> release_held_card(RouterState& router, std::uint64_t id) {
  auto it = router.held.cards.find(id);
  if (it == router.held.cards.end()) return std::nullopt;
  std::string text = it->second.text;
  forget_held_card(router.held, it);
  return text;
}

// The peer became worth knowing (a route, a link or an asked-for card): a card set aside for it is
// learned and stored like any other.
void promote_held_card(RouterState& router, std::uint64_t id) {
  std::optional<std::string> text = release_held_card(router, id);
  if (!text) return;
  if (std::optional<PeerCard> card = decode_link_card(router, *text)) learn_card(router, *card, *text);
}

bool asked_recently(const RouterState& router, std::uint64_t asked_at) {
  return router.now < asked_at + kCardRequestIntervalMs;
}

// Forgets card requests past the 10 s rule: only recent ones hold back another request.
void prune_card_asked(RouterState& router) {
  std::erase_if(router.card_asked, [&router](const auto& entry) { return !asked_recently(router, entry.second); });
}

void send_card_requests(RouterState& router, const LinkKey& link) {
  auto node = router.card_wants.extract(link);
  if (node.empty() || node.mapped().empty()) return;
  std::vector<std::uint64_t> ids(node.mapped().begin(), node.mapped().end());
  // Requests are remembered for the 10 s rule; a neighbour advertising new peers faster than they
  // can be forgotten gets as many asked for as fit, the rest when it advertises them again.
  if (router.card_asked.size() + ids.size() > kMaxCardAsked) prune_card_asked(router);
  const std::size_t room = kMaxCardAsked - std::min(kMaxCardAsked, router.card_asked.size());
  if (ids.size() > room) {
    router.drops.card_requests += ids.size() - room;
    ids.resize(room);
  }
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
  // A card is public: anyone can replay it, so of two links presenting the same card the newcomer
  // is closed, never the link that holds it (which retires by going stale or down). Telling the
  // real peer from a replay would need proof of the card's key, which a hello does not carry.
  if (is_direct_neighbour(router, card->id) && find_router_link(router, from)->peer != card->id) {
    router.outputs.push_back(CloseLink{.link = from, .peer = card->id});
    router.drops.duplicate_links += 1;
    return;
  }
  promote_held_card(router, card->id);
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

// A relayed card is stored when this node asked for it, has a route to its peer, keeps a row for
// it or holds an older card of it. Any other card is only set aside: valid cards can be minted in
// any number, and stored cards are never forgotten.
bool wants_card(const RouterState& router, std::uint64_t id) {
  return router.card_asked.contains(id) || router.routes.contains(id) || router.kept.contains(id) ||
         router.cards.contains(id);
}

void receive_relayed_card(RouterState& router, ByteView payload) {
  const std::string_view text = as_text(payload);
  const std::optional<PeerCard> card = decode_link_card(router, text);
  if (!card) return;
  if (!wants_card(router, card->id)) {
    hold_card(router, card->id, text);
    return;
  }
  promote_held_card(router, card->id);
  learn_card(router, *card, text);
}

// Each peer's card goes out on a link once per request and at most once per 10 s, however often a
// neighbour names it: a request of 64 ids costs at most 64 cards, and repeating it costs nothing.
void receive_card_request(RouterState& router, const LinkKey& from, ByteView payload) {
  RouterLink* link = find_link(router, from);
  assert(link != nullptr);
  for (std::uint64_t id : decode_card_request(payload)) {
    auto card = router.cards.find(id);
    if (card == router.cards.end()) continue;
    auto [answered, first] = link->cards_answered.try_emplace(id, router.now);
    if (!first) {
      if (router.now < answered->second + kCardAnswerIntervalMs) {
        router.drops.card_answers += 1;
        continue;
      }
      answered->second = router.now;
    }
    queue_relayed_card(router, from, card->second.text);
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

// The metric a peer has through a neighbour: one hop more than the neighbour's own, unreachable
// staying unreachable.
std::uint8_t metric_through_neighbour(std::uint8_t advertised) {
  return advertised == kUnreachableMetric ? kUnreachableMetric : static_cast<std::uint8_t>(advertised + 1);
}

// What the neighbour says about itself and its own neighbours is kept whatever the route table
// does with the entry: its sequence (from its metric-0 entry) settles later ties, and its direct
// peers are remembered as such.
void note_neighbour_facts(RouterState& router, RouterLink& neighbour, const RouteUpdateEntry& entry) {
  const bool about_itself = neighbour.peer == entry.peer_id;
  if (entry.metric == 0 && about_itself) {
    auto route = router.routes.find(entry.peer_id);
    if (route != router.routes.end()) route->second.sequence = entry.sequence;
  }
  if (entry.metric != 1) {
    neighbour.direct.erase(entry.peer_id);
  } else if (neighbour.direct.size() < kMaxDirectPerLink || neighbour.direct.contains(entry.peer_id)) {
    neighbour.direct.insert(entry.peer_id);
  }
}

// Remembers the metric through the neighbour, for finding an alternative when a next hop fails.
// A neighbour advertising more peers than any honest one could gets no room for the excess, and
// those entries are dropped whole.
bool remember_advertised(RouterState& router, RouterLink& neighbour, std::uint64_t id, std::uint8_t metric) {
  auto it = neighbour.advertised.find(id);
  if (it != neighbour.advertised.end()) {
    it->second = metric;
    return true;
  }
  if (neighbour.advertised.size() >= kMaxAdvertisedPerLink) {
    router.drops.route_entries += 1;
    return false;
  }
  neighbour.advertised.emplace(id, metric);
  return true;
}

// Whether one more route may lead through the neighbour: the table and each neighbour's share of it
// are capped, so a neighbour naming thousands of made-up peers can neither grow the table without
// end nor crowd out the routes the other neighbours bring.
enum class RouteSlot { kNewEntry, kExistingEntry };
bool room_for_route(RouterState& router, std::size_t routes_through_link, RouteSlot slot) {
  const bool table_has_room = slot == RouteSlot::kExistingEntry || router.routes.size() < kMaxRoutes;
  if (routes_through_link < kMaxRoutesPerLink && table_has_room) return true;
  router.drops.route_entries += 1;
  return false;
}

// A route this node has no entry for yet: taken when usable and there is room for it.
bool adopt_new_route(RouterState& router, const LinkKey& from, const RouteUpdateEntry& entry, std::uint8_t metric,
                     std::size_t& routes_through_link) {
  if (metric > kMaxUsableMetric || !room_for_route(router, routes_through_link, RouteSlot::kNewEntry)) return false;
  routes_through_link += 1;
  router.routes[entry.peer_id] = RouteEntry{.next_hop = from,
                                            .updated = router.now,
                                            .sequence = entry.sequence,
                                            .card_version = entry.card_version,
                                            .metric = metric};
  router.announce.insert(entry.peer_id);
  request_card(router, from, entry.peer_id, entry.card_version);
  return true;
}

// An offer from a link other than the current next hop: a shorter route always wins; an equally
// long or longer one wins only with a newer sequence over a route not refreshed for a while, so
// two equal paths do not keep taking turns.
bool consider_other_route(RouterState& router, const LinkKey& from, const RouteUpdateEntry& entry, std::uint8_t metric,
                          RouteEntry& route, std::size_t& routes_through_link) {
  if (metric > kMaxUsableMetric) return false;
  const bool shorter = metric < route.metric;
  if (!shorter &&
      (!is_newer_u16(entry.sequence, route.sequence) || !older_than(router, route.updated, kRouteReplaceAgeMs)))
    return false;
  if (!room_for_route(router, routes_through_link, RouteSlot::kExistingEntry)) return false;
  routes_through_link += 1;
  // Reachable again: neighbours should hear so soon.
  if (route.metric == kUnreachableMetric) router.announce.insert(entry.peer_id);
  route = RouteEntry{.next_hop = from,
                     .updated = router.now,
                     .sequence = entry.sequence,
                     .card_version = entry.card_version,
                     .metric = metric};
  request_card(router, from, entry.peer_id, entry.card_version);
  return true;
}

// News from the current next hop is always believed. When it can no longer reach the peer, the
// best other neighbour that advertised it takes over, else the route becomes unreachable.
// Answers whether the route changed in a way the nearby list shows.
bool follow_next_hop(RouterState& router, const LinkKey& from, const RouteUpdateEntry& entry, std::uint8_t metric,
                     RouteEntry& route) {
  LinkKey next_hop = from;
  std::uint8_t next_metric = metric;
  if (metric > kMaxUsableMetric) {
    if (auto alternative = best_alternative_link(router, entry.peer_id, from)) {
      next_hop = alternative->link;
      next_metric = alternative->metric;
    } else {
      next_metric = kUnreachableMetric;
    }
  }
  bool changed = next_metric != route.metric;
  const bool reachability_flips = (route.metric == kUnreachableMetric) != (next_metric == kUnreachableMetric);
  if (reachability_flips || entry.card_version != route.card_version) {
    router.announce.insert(entry.peer_id);  // neighbours must hear of it, not only wait for the next tick
    changed = true;
  }
  route = RouteEntry{.next_hop = std::move(next_hop),
                     .updated = router.now,
                     .sequence = entry.sequence,
                     .card_version = entry.card_version,
                     .metric = next_metric};
  if (next_metric != kUnreachableMetric) request_card(router, from, entry.peer_id, entry.card_version);
  return changed;
}

// One entry of a neighbour's route update. Answers whether the route table changed.
bool apply_route_entry(RouterState& router, RouterLink& neighbour, const RouteUpdateEntry& entry,
                       std::size_t& routes_through_link) {
  const LinkKey& from = neighbour.link;
  const std::uint64_t id = entry.peer_id;
  note_neighbour_facts(router, neighbour, entry);
  // This node and the neighbour itself are never reached through the neighbour.
  if (id == router.own_id || neighbour.peer == id) return false;
  const std::uint8_t metric = metric_through_neighbour(entry.metric);
  if (!remember_advertised(router, neighbour, id, metric)) return false;
  // A direct neighbour's route comes from its own hello, never from hearsay.
  if (is_direct_neighbour(router, id)) return false;

  auto found = router.routes.find(id);
  if (found == router.routes.end()) return adopt_new_route(router, from, entry, metric, routes_through_link);
  RouteEntry& route = found->second;
  if (metric == kUnreachableMetric && route.metric <= kMaxUsableMetric && route.next_hop != from) {
    // The neighbour lost a peer this node still reaches: tell it soon rather than at the next tick.
    router.tell[from].insert(id);
    schedule_announce(router);
    return false;
  }
  if (route.next_hop != from) return consider_other_route(router, from, entry, metric, route, routes_through_link);
  return follow_next_hop(router, from, entry, metric, route);
}

void receive_route_update(RouterState& router, const LinkKey& from, ByteView payload) {
  RouterLink* neighbour = find_link(router, from);
  assert(neighbour != nullptr);
  // Routes are taken only from a neighbour that said who it is: a link that never sends a hello
  // cannot fill the table.
  if (!neighbour->peer) return;
  auto update = decode_route_update(payload);
  if (!update) return;
  if (update->full_table) {
    // A full table says everything the neighbour reaches: what it said before no longer counts.
    neighbour->direct.clear();
    neighbour->advertised.clear();
  }
  std::size_t routes_through_link =
      static_cast<std::size_t>(std::count_if(router.routes.begin(), router.routes.end(),
                                             [&from](const auto& entry) { return entry.second.next_hop == from; }));
  bool changed = false;
  for (const RouteUpdateEntry& entry : update->entries)
    changed |= apply_route_entry(router, *neighbour, entry, routes_through_link);
  if (changed) note_route_change(router);
  send_card_requests(router, from);
}

// ---------------------------------------------------------------------------------------------
// Timed actions

void run_route_tick(RouterState& router) {
  router.own_sequence = static_cast<std::uint16_t>(router.own_sequence + 1);
  for (auto& [id, route] : router.routes) {
    if (route.metric == kUnreachableMetric || !older_than(router, route.updated, kRouteLifetimeMs)) continue;
    if (is_direct_neighbour(router, id)) continue;
    route.metric = kUnreachableMetric;
    router.announce.insert(id);
  }
  // Expired routes go out in the next announcement, in batches, rather than waiting for some
  // later change while more pile up.
  if (!router.announce.empty()) schedule_announce(router);
  prune_unreachable(router);
  prune_card_asked(router);
  for (RouterLink& l : router.links) {
    std::erase_if(l.cards_answered,
                  [&router](const auto& entry) { return router.now >= entry.second + kCardAnswerIntervalMs; });
  }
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
  // At most one frame's worth per link at a time; the rest follows in the next announcement.
  std::set<std::uint64_t> due;
  while (!router.announce.empty() && due.size() < kMaxAnnouncePerBatch)
    due.insert(router.announce.extract(router.announce.begin()));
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
  if (!router.announce.empty()) schedule_announce(router);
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
  std::optional<PeerCard> card = decode_link_card(router, text);
  if (!card) return std::nullopt;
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

void keep_peers(RouterState& router, std::span<const std::uint64_t> ids) { router.kept.insert(ids.begin(), ids.end()); }

void let_go_of_peers(RouterState& router, std::span<const std::uint64_t> ids) {
  for (std::uint64_t id : ids) router.kept.erase(id);
}

void request_card(RouterState& router, const LinkKey& link, std::uint64_t id, std::uint16_t version) {
  promote_held_card(router, id);  // reachable now: a card set aside for it is worth keeping
  auto held = router.cards.find(id);
  if (held != router.cards.end() && !is_newer_u16(version, held->second.version)) return;
  auto asked = router.card_asked.find(id);
  if (asked != router.card_asked.end() && asked_recently(router, asked->second)) return;
  router.card_wants[link].insert(id);
}

// ---------------------------------------------------------------------------------------------
// Sizes

namespace {

// Rough cost of one entry of a node-based container: the element plus the node's links.
template <class T>
constexpr std::size_t node_bytes() {
  return sizeof(T) + 4 * sizeof(void*);
}

template <class Map>
std::size_t total_of(const Map& map) {
  std::size_t n = 0;
  for (const auto& entry : map) n += entry.second.size();
  return n;
}

std::size_t frame_bytes(const RouterOutput& output) {
  if (const auto* send = std::get_if<SendOnLink>(&output)) return send->frame.capacity() + send->link.capacity();
  if (const auto* delivered = std::get_if<Delivered>(&output)) return delivered->payload.capacity();
  if (const auto* learned = std::get_if<CardLearned>(&output)) return 2 * learned->raw.capacity();
  return 0;
}

}  // namespace

RouterSizes router_sizes(const RouterState& router) {
  RouterSizes sizes{
      .links = router.links.size(),
      .routes = router.routes.size(),
      .cards = router.cards.size(),
      .held_cards = router.held.cards.size(),
      .kept = router.kept.size(),
      .seen = router.seen.size(),
      .duplicates = router.duplicates.size(),
      .announce = router.announce.size(),
      .tell = total_of(router.tell),
      .card_wants = total_of(router.card_wants),
      .card_asked = router.card_asked.size(),
      .timed = router.timed.size(),
      .outputs = router.outputs.size(),
  };
  std::size_t bytes = sizeof(RouterState);
  for (const RouterLink& l : router.links) {
    sizes.cards_answered += l.cards_answered.size();
    sizes.advertised += l.advertised.size();
    sizes.direct += l.direct.size();
    sizes.told += l.told.size();
    bytes += sizeof(RouterLink) + l.link.capacity();
  }
  for (const auto& [id, route] : router.routes)
    bytes += node_bytes<std::pair<std::uint64_t, RouteEntry>>() + route.next_hop.capacity();
  for (const auto& [id, card] : router.cards)
    bytes += node_bytes<std::pair<std::uint64_t, StoredCard>>() + card.text.capacity();
  bytes += sizes.held_cards * (node_bytes<std::pair<std::uint64_t, HeldCard>>() +
                               node_bytes<std::pair<std::uint64_t, std::uint64_t>>()) +
           router.held.bytes;
  const std::size_t id_node = node_bytes<std::uint64_t>();
  const std::size_t pair_node = node_bytes<std::pair<std::uint64_t, std::uint64_t>>();
  bytes +=
      (sizes.kept + router.ghosts.size() + sizes.announce + sizes.tell + sizes.card_wants + sizes.direct) * id_node;
  bytes += (sizes.card_asked + sizes.cards_answered + sizes.advertised) * pair_node;
  bytes += (router.tell.size() + router.card_wants.size()) * node_bytes<std::pair<LinkKey, std::set<std::uint64_t>>>();
  bytes += sizes.told * sizeof(std::uint64_t) + router.seen_order.size() * sizeof(std::uint32_t);
  bytes += (sizes.seen + sizes.duplicates) * pair_node;
  for (const TimedAction& t : router.timed) {
    bytes += sizeof(TimedAction);
    if (const auto* reflood = std::get_if<Reflood>(&t.action)) bytes += reflood->frame.capacity();
  }
  for (const RouterOutput& o : router.outputs) bytes += sizeof(RouterOutput) + frame_bytes(o);
  sizes.bytes = bytes;
  return sizes;
}

std::string describe_router_sizes(const RouterState& router) {
  const RouterSizes sizes = router_sizes(router);
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"links", sizes.links},
      {"routes", sizes.routes},
      {"cards", sizes.cards},
      {"held_cards", sizes.held_cards},
      {"kept", sizes.kept},
      {"seen", sizes.seen},
      {"duplicates", sizes.duplicates},
      {"announce", sizes.announce},
      {"tell", sizes.tell},
      {"card_wants", sizes.card_wants},
      {"card_asked", sizes.card_asked},
      {"cards_answered", sizes.cards_answered},
      {"advertised", sizes.advertised},
      {"direct", sizes.direct},
      {"told", sizes.told},
      {"timed", sizes.timed},
      {"outputs", sizes.outputs},
      {"bytes", sizes.bytes},
      {"dropped_route_entries", router.drops.route_entries},
      {"dropped_card_requests", router.drops.card_requests},
      {"dropped_card_answers", router.drops.card_answers},
      {"held_unasked_cards", router.drops.held_cards},
      {"closed_duplicate_links", router.drops.duplicate_links},
  };
  std::string out = "router sizes:";
  for (const auto& [name, value] : fields) {
    out.append(1, ' ').append(name).append(1, '=').append(std::to_string(value));
  }
  return out;
}

}  // namespace korvane::core
