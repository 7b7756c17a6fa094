// Whom the transport dials: the advertisement's service data, daily rotating tags by which a node
// recognises its contacts, the dialling policy over the router's links and routes, and the link
// upkeep rules (staleness and retry cool-downs). Pure functions; the caller supplies the clock.
//
// Service data of the mesh service UUID in an advertisement (bytes after the load are ignored):
//   data := format:u8(=2) day_tag:u32be load:u8
//
// Day tag of a peer for a UTC day: the first 4 bytes, big-endian, of
//   SHA-256(peer_id:u64be || day:u64be),  day = floor(unix_ms / 86400000), 0 before the epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "korvane/core/bytes.hpp"
#include "korvane/core/router.hpp"

namespace korvane::core {

inline constexpr std::uint8_t kServiceDataFormat = 2;
inline constexpr std::size_t kServiceDataSize = 6;
inline constexpr std::int32_t kRssiWhenAbsent = -60;  // an advertisement without a reading counts as this
inline constexpr std::int64_t kDayMs = 86400000;

inline constexpr std::int32_t kMinDialRssi = -88;
inline constexpr std::uint8_t kMaxDialLoad = 4;
inline constexpr std::size_t kMaxLinks = 5;  // entries of the transport's link table
inline constexpr std::uint64_t kReplacementIntervalMs = 30000;
inline constexpr std::uint64_t kMinVictimAgeMs = 60000;

inline constexpr std::uint64_t kStaleUpLinkMs = 150000;   // up, nothing received
inline constexpr std::uint64_t kStaleDialMs = 15000;      // dialled, not up
inline constexpr std::uint64_t kHelloDeadlineMs = 15000;  // up, the neighbour has not said hello
inline constexpr std::uint64_t kStaleLinkCooldownMs = 30000;
inline constexpr std::uint64_t kUpLinkCooldownMs = 10000;     // a link that had come up went down
inline constexpr std::uint64_t kFullQueueCooldownMs = 60000;  // closed for keeping its write queue full
// Closed as a second link to a peer already linked (the same phone under another peripheral id):
// at least this long, and for as long as the peer stays linked.
inline constexpr std::uint64_t kDuplicateLinkCooldownMs = 60000;

// ---------------------------------------------------------------------------------------------
// Advertisements and day tags

struct ServiceData {
  std::uint32_t tag = 0;
  std::uint8_t load = 0;  // the advertiser's number of links
};
// Nothing when shorter than 6 bytes or of another format: such an advertisement is not dialled.
std::optional<ServiceData> decode_service_data(ByteView data);

// UTC day number of a wall-clock time in milliseconds since the epoch; 0 before the epoch.
std::int64_t utc_day(std::int64_t unix_ms);
// Requires: day >= 0.
std::uint32_t day_tag(std::uint64_t peer_id, std::int64_t day);

// Day tag -> contact, for the day it was built. Setting `day` to -1 forces a rebuild at the next
// lookup (after the contact set changed). When two contacts share a tag, either may be kept.
struct TagTable {
  std::map<std::uint32_t, std::uint64_t> peers{};
  std::int64_t day = -1;
};
// Rebuilds the table from `contacts` when `unix_ms` falls on another UTC day than the table's,
// then looks `tag` up.
std::optional<std::uint64_t> refresh_day_tags(TagTable& table, const std::set<std::uint64_t>& contacts,
                                              std::uint32_t tag, std::int64_t unix_ms);
// A contact joined: its tag for the table's day goes in, so the table stays current without a
// rebuild. A table waiting for its rebuild (day -1) is left to it.
void add_day_tag(TagTable& table, std::uint64_t peer_id);

// ---------------------------------------------------------------------------------------------
// Dialling policy

// Dial, after closing `victim` when it is not empty.
struct DialDecision {
  LinkKey victim{};
};
// Whether to dial a peripheral heard at `rssi` dBm advertising `load` links, which is `contact`
// when its day tag named one. Never below -88 dBm or above load 4, never this node or a peer
// already linked. Under 3 router links: dial. With 3 or 4: only peers not already one hop away.
// With 5 or more: only peers not within two hops, and only by replacing the most redundant link
// (choose_victim), at most once every 30 s of router time; the replacement time is then recorded.
// The caller still dials only while its link table has room for another entry (kMaxLinks).
std::optional<DialDecision> should_dial(RouterState& router, std::optional<std::uint64_t> contact, std::int32_t rssi,
                                        std::uint8_t load);
// First a link whose neighbour has not said hello 15 s after it came up (the earliest such): it
// holds a slot for nothing. Otherwise, among links with a known peer that came up more than 60 s
// ago, the one with the highest redundancy_score (the later link wins a tie); a score of 0 is
// never chosen.
std::optional<LinkKey> choose_victim(const RouterState& router);
// How many other links' neighbours report this link's peer as their own direct neighbour: how
// many other ways there are to reach it in two hops.
std::size_t redundancy_score(const RouterState& router, const RouterLink& link);

// ---------------------------------------------------------------------------------------------
// Link upkeep (times in milliseconds of one monotonic clock)

// What the staleness rule needs of one link-table entry.
struct LinkTimes {
  bool up = false;
  bool said_hello = false;          // the neighbour's hello arrived
  std::uint64_t created = 0;        // when the dial began
  std::uint64_t last_activity = 0;  // link up, the last fragment received, signal readings after the hello
  std::uint64_t up_at = 0;          // when the link came up
};
// Up, said hello and nothing received for more than 150 s; up without a hello more than 15 s
// after it came up (a neighbour that connects but never speaks must not hold a link slot); or
// dialled more than 15 s ago and still not up. A start time later than now is never stale.
bool is_stale_link(const LinkTimes& link, std::uint64_t now_ms);

// How long a peripheral is left alone after its link went down: 10 s when the link had come up,
// else by the reason: "connect failed" 5 s, "no Korvane service" 60 s, anything else 30 s.
std::uint64_t link_down_cooldown_ms(bool was_up, std::string_view reason);

}  // namespace korvane::core
