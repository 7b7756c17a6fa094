/*
 * Decodes advertised service data, maps contacts to per-day tags, and decides whether to dial an
 * advertiser and which link to drop to make room. refresh_day_tags rebuilds the tag table whenever
 * the UTC day changes, so a scanned tag resolves to a contact id only for the current day;
 * add_day_tag extends the current table. should_dial filters by signal and load, then by link
 * count, and on a full router asks choose_victim. choose_victim prefers links that never named a
 * peer and otherwise picks the most redundant one by redundancy_score. is_stale_link and
 * link_down_cooldown_ms give the timing rules for link upkeep.
 */
#include "korvane/core/dial.hpp"

#include <algorithm>
#include <cassert>

#include "korvane/core/crypto.hpp"

namespace korvane::core {

// ---------------------------------------------------------------------------------------------
// Advertisements and day tags

std::optional<ServiceData> decode_service_data(ByteView data) {
  // Rejects short input or a different leading format byte; the reads below dereference their
  // results without checking, so they rely on this size test.
  if (data.size() < kServiceDataSize || data[0] != kServiceDataFormat) return std::nullopt;
  // After the format byte come a big-endian 32-bit tag and then a one-byte load.
  ByteReader r{data.subspan(1)};
  ServiceData out{.tag = *read_u32_be(r)};
  out.load = *read_u8(r);
  return out;
}

// Whole days since the Unix epoch by integer division; negative times clamp to day 0, so the
// result is never negative.
std::int64_t utc_day(std::int64_t unix_ms) { return unix_ms < 0 ? 0 : unix_ms / kDayMs; }

// The tag is the first four bytes, read big-endian, of the digest sha256_parts makes over the id
// and the day, each as 8 big-endian bytes, so one peer gets a different tag each day.
std::uint32_t day_tag(std::uint64_t peer_id, std::int64_t day) {
  // Callers must pass a non-negative day; utc_day never returns less than zero.
  assert(day >= 0);
  Bytes id;
  append_u64_be(id, peer_id);
  Bytes day_bytes;
  append_u64_be(day_bytes, static_cast<std::uint64_t>(day));
  const auto digest = sha256_parts({id, day_bytes});
  ByteReader r{digest};
  return *read_u32_be(r);
}

std::optional<std::uint64_t> refresh_day_tags(TagTable& table, const std::set<std::uint64_t>& contacts,
                                              std::uint32_t tag, std::int64_t unix_ms) {
  const std::int64_t today = utc_day(unix_ms);
  // The whole table is rebuilt on each day change, so tags that add_day_tag put in for
  // non-contacts vanish at the next day. If two contacts share a tag, the later id in set order
  // wins.
  if (today != table.day) {
    std::map<std::uint32_t, std::uint64_t> peers;
    for (std::uint64_t id : contacts) peers[day_tag(id, today)] = id;
    table = TagTable{.peers = std::move(peers), .day = today};
  }
  auto it = table.peers.find(tag);
  if (it == table.peers.end()) return std::nullopt;
  return it->second;
}

void add_day_tag(TagTable& table, std::uint64_t peer_id) {
  // Skips tables whose day is negative, such as one refresh_day_tags has not yet filled; such an
  // entry would be dropped at the first refresh anyway, since today is never negative.
  if (table.day < 0) return;
  table.peers[day_tag(peer_id, table.day)] = peer_id;
}

// ---------------------------------------------------------------------------------------------
// Dialling policy

namespace {

// True only when now is after since by more than age; a since in the future, which would wrap the
// unsigned subtraction, counts as not older.
bool older_than(std::uint64_t now, std::uint64_t since, std::uint64_t age) { return now > since && now - since > age; }

}  // namespace

std::optional<DialDecision> should_dial(RouterState& router, std::optional<std::uint64_t> contact, std::int32_t rssi,
                                        std::uint8_t load) {
  // Weak or busy advertisers are never dialled, whether or not they are known contacts.
  if (rssi < kMinDialRssi || load > kMaxDialLoad) return std::nullopt;
  bool close = false;
  bool far = true;
  // Unknown advertisers keep close false and far true, so they are treated like contacts with no
  // route.
  if (contact) {
    if (*contact == router.own_id) return std::nullopt;
    const std::uint64_t peer = *contact;
    if (std::any_of(router.links.begin(), router.links.end(), [peer](const RouterLink& l) { return l.peer == peer; })) {
      return std::nullopt;
    }
    auto route = router.routes.find(peer);
    // close means a route with metric 0 to 2, far means no route or a metric above 1. Example:
    // metric 2 is both close and far, and metric 1 is close but not far.
    close = route != router.routes.end() && route->second.metric < 3;
    far = route == router.routes.end() || route->second.metric > 1;
  }
  const std::size_t n = router.links.size();
  // With fewer than three links any remaining candidate is dialled.
  if (n < 3) return DialDecision{};
  // Below kMaxLinks only peers that are not already one hop away are dialled.
  if (n < kMaxLinks) return far ? std::optional<DialDecision>(DialDecision{}) : std::nullopt;
  // At the limit a new link must replace one: close peers are skipped, and replacements are spaced
  // at least kReplacementIntervalMs apart.
  if (close || router.now < router.last_replacement + kReplacementIntervalMs) return std::nullopt;
  std::optional<LinkKey> victim = choose_victim(router);
  if (!victim) return std::nullopt;
  // The interval restarts only when a victim is actually chosen.
  router.last_replacement = router.now;
  return DialDecision{.victim = std::move(*victim)};
}

std::optional<LinkKey> choose_victim(const RouterState& router) {
  for (const RouterLink& l : router.links) {
    // First pass: a link still without a peer after kHelloDeadlineMs is dropped before any
    // scoring.
    if (!l.peer && older_than(router.now, l.created, kHelloDeadlineMs)) return l.link;
  }
  const RouterLink* best = nullptr;
  std::size_t best_score = 0;
  for (const RouterLink& l : router.links) {
    if (!l.peer || !older_than(router.now, l.created, kMinVictimAgeMs)) continue;
    const std::size_t score = redundancy_score(router, l);
    // score > 0 spares links whose peer no other link reaches directly; >= lets ties go to the
    // later link in the list.
    if (score > 0 && score >= best_score) {
      best = &l;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->link;
}

// Counts the other links whose direct set holds this link's peer. Links are compared by address,
// so the link itself is excluded; a link without a peer scores 0.
std::size_t redundancy_score(const RouterState& router, const RouterLink& link) {
  if (!link.peer) return 0;
  const std::uint64_t peer = *link.peer;
  return static_cast<std::size_t>(std::count_if(router.links.begin(), router.links.end(), [&](const RouterLink& other) {
    return &other != &link && other.direct.contains(peer);
  }));
}

// ---------------------------------------------------------------------------------------------
// Link upkeep

bool is_stale_link(const LinkTimes& link, std::uint64_t now_ms) {
  // Each stage has its own deadline: a link not yet up is timed from creation, an up link without
  // a hello from up_at, and a fully up link from its last activity.
  if (!link.up) return older_than(now_ms, link.created, kStaleDialMs);
  if (!link.said_hello) return older_than(now_ms, link.up_at, kHelloDeadlineMs);
  return older_than(now_ms, link.last_activity, kStaleUpLinkMs);
}

// Any link that had been up gets kUpLinkCooldownMs whatever the reason; failed dials back off by
// reason, and unrecognised reasons get the 30000 ms middle value.
std::uint64_t link_down_cooldown_ms(bool was_up, std::string_view reason) {
  if (was_up) return kUpLinkCooldownMs;
  if (reason == "connect failed") return 5000;
  if (reason == "no Korvane service") return 60000;
  return 30000;
}

}  // namespace korvane::core
