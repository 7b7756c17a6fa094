/*
 * Tests the dialling logic. It covers decoding an advert's service data into a day tag and a load,
 * deriving per-contact day tags from UTC days, and deciding whether to dial a seen device and
 * which existing link to drop to make room. It also covers when a link counts as stale and how
 * long to wait after a link goes down. The fixtures build a router whose link c:i leads to peer
 * 0x100 + i, routed at metric 1. `should_dial` writes `router.last_replacement` when it picks a
 * victim, so calls within one test depend on their order.
 */
#include "korvane/core/dial.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::core {
namespace {

constexpr std::uint64_t kDialOwn = 0x0A;

// ---------------------------------------------------------------------------------------------
// Service data and day tags

TEST(DecodeServiceData, NeedsSixBytesOfFormat2) {
  // Format byte 2, then a four-byte tag read most significant first, then the load byte. A seventh
  // trailing byte is still accepted.
  auto data = decode_service_data(Bytes{2, 0x9E, 0x91, 0x75, 0xFD, 3, 0xFF});
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->tag, 0x9E9175FDu);
  EXPECT_EQ(data->load, 3);
  // Rejected: five bytes, a format byte other than 2, and empty input.
  EXPECT_FALSE(decode_service_data(Bytes{2, 1, 2, 3, 4}).has_value());
  EXPECT_FALSE(decode_service_data(Bytes{1, 1, 2, 3, 4, 0}).has_value());
  EXPECT_FALSE(decode_service_data(Bytes{}).has_value());
}

TEST(DayTag, MatchesTheReferenceValue) {
  // 1728000000000 ms / 86400000 ms per day = 20000.
  EXPECT_EQ(utc_day(1728000000000), 20000);
  EXPECT_EQ(day_tag(0x0123456789abcdefull, 20000), 0x9e9175fdu);
  // The same contact gets a different tag the next day.
  EXPECT_NE(day_tag(0x0123456789abcdefull, 20001), 0x9e9175fdu);
}

TEST(UtcDay, RoundsDownAndStopsAtZero) {
  // Division rounds down, and negative times give day 0 rather than a negative day: -86400001
  // still maps to 0.
  EXPECT_EQ(utc_day(0), 0);
  EXPECT_EQ(utc_day(86399999), 0);
  EXPECT_EQ(utc_day(86400000), 1);
  EXPECT_EQ(utc_day(-1), 0);
  EXPECT_EQ(utc_day(-86400001), 0);
}

TEST(RefreshDayTags, RebuildsAtUtcMidnightAndWhenInvalidated) {
  constexpr std::uint64_t kContact = 0x0123456789abcdefull;
  // 20000 * kDayMs, the first millisecond of day 20000.
  const std::int64_t day_start = 20000 * kDayMs;
  std::set<std::uint64_t> contacts{kContact};
  TagTable table;
  // The first call fills the empty table for day 20000 and returns the contact whose tag matches
  // the seen one.
  EXPECT_EQ(refresh_day_tags(table, contacts, 0x9e9175fd, day_start + 5), kContact);
  EXPECT_EQ(table.day, 20000);
  // The last millisecond of the day still matches; at midnight yesterday's tag no longer does.
  EXPECT_EQ(refresh_day_tags(table, contacts, 0x9e9175fd, day_start + kDayMs - 1), kContact);
  // At day_start + kDayMs the table is rebuilt for day 20001, so the day-20000 tag no longer finds
  // anyone.
  EXPECT_EQ(refresh_day_tags(table, contacts, 0x9e9175fd, day_start + kDayMs), std::nullopt);
  EXPECT_EQ(table.day, 20001);
  EXPECT_EQ(refresh_day_tags(table, contacts, day_tag(kContact, 20001), day_start + kDayMs), kContact);

  // A new contact is found only after the table is marked for rebuilding.
  contacts.insert(0x42);
  const std::uint32_t new_tag = day_tag(0x42, 20001);
  // The table for day 20001 was built before 0x42 was added, so its tag is not in it yet.
  EXPECT_EQ(refresh_day_tags(table, contacts, new_tag, day_start + kDayMs + 1), std::nullopt);
  // A day that matches no time forces the next call to rebuild from the current contacts.
  table.day = -1;
  EXPECT_EQ(refresh_day_tags(table, contacts, new_tag, day_start + kDayMs + 1), 0x42u);
  EXPECT_EQ(table.peers.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Dialling

// A router whose links are given as (peer, created) pairs; routes by metric.
class ShouldDialTest : public testing::Test {
 protected:
  // Own id 0x0A, which no link peer uses.
  RouterState router = new_router_state(kDialOwn, 3);

  // Each link c:i gets peer 0x100 + i and a metric-1 route through itself, so every linked peer
  // counts as a direct neighbour.
  void links(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      add_link(router, "c:" + std::to_string(i), -50, 512);
      router.links.back().peer = 0x100 + i;
      router.routes[0x100 + i] = RouteEntry{.next_hop = "c:" + std::to_string(i), .metric = 1};
    }
  }
  // Routes a peer through c:0 at the given metric.
  void route(std::uint64_t peer, std::uint8_t metric) {
    router.routes[peer] = RouteEntry{.next_hop = "c:0", .metric = metric};
  }
};

// One case of the dialling decision. The contact is the matched peer if any, the rssi and load
// come from the advert, and dial is the expected outcome.
struct DialRow {
  std::string name;
  std::size_t links;
  std::optional<std::uint64_t> contact;
  std::optional<std::uint8_t> metric;  // of the route to the contact
  std::int32_t rssi;
  std::uint8_t load;
  bool dial;
};
class ShouldDialTable : public ShouldDialTest, public testing::WithParamInterface<DialRow> {};
TEST_P(ShouldDialTable, Decides) {
  const DialRow& row = GetParam();
  links(row.links);
  if (row.contact && row.metric) route(*row.contact, *row.metric);
  const auto decision = should_dial(router, row.contact, row.rssi, row.load);
  EXPECT_EQ(decision.has_value(), row.dial);
  // No link in these rows is replaced, so any dial must come without a victim.
  if (decision) {
    EXPECT_TRUE(decision->victim.empty());
  }
}
// Differs from the own id and from every link peer 0x100 to 0x104.
constexpr std::uint64_t kContact = 0xC0;
// Cut-offs shown by the rows: rssi -88 dials and -89 does not; load 4 dials and 5 does not. The
// own id and already-linked peers are never dialled. From three links up, a contact already at
// metric 1 is skipped, while metric 2, metric 255 or no route still dials. With no links, metric 1
// dials. Five links need a victim.
INSTANTIATE_TEST_SUITE_P(
    Table, ShouldDialTable,
    testing::Values(DialRow{"Rssi88Dials", 2, std::nullopt, std::nullopt, -88, 0, true},
                    DialRow{"Rssi89DoesNot", 2, std::nullopt, std::nullopt, -89, 0, false},
                    DialRow{"Load4Dials", 2, std::nullopt, std::nullopt, -50, 4, true},
                    DialRow{"Load5DoesNot", 2, std::nullopt, std::nullopt, -50, 5, false},
                    DialRow{"NoLinksContactAtMetric1Dials", 0, kContact, 1, -50, 0, true},
                    DialRow{"OwnIdNever", 0, kDialOwn, std::nullopt, -50, 0, false},
                    DialRow{"AlreadyLinkedPeerNever", 1, 0x100, std::nullopt, -50, 0, false},
                    DialRow{"ThreeLinksUnknownDials", 3, std::nullopt, std::nullopt, -50, 0, true},
                    DialRow{"ThreeLinksContactAtMetric2Dials", 3, kContact, 2, -50, 0, true},
                    DialRow{"ThreeLinksContactWithoutRouteDials", 3, kContact, std::nullopt, -50, 0, true},
                    DialRow{"ThreeLinksContactAtMetric1DoesNot", 3, kContact, 1, -50, 0, false},
                    DialRow{"FourLinksUnknownDials", 4, std::nullopt, std::nullopt, -50, 0, true},
                    DialRow{"FourLinksContactAtMetric2Dials", 4, kContact, 2, -50, 0, true},
                    DialRow{"FourLinksContactAtMetric1DoesNot", 4, kContact, 1, -50, 0, false},
                    DialRow{"FourLinksUnreachableContactDials", 4, kContact, 255, -50, 0, true},
                    DialRow{"FiveLinksWithoutVictimDoesNot", 5, std::nullopt, std::nullopt, -50, 0, false}),
    [](const auto& i) { return i.param.name; });

// Five links, all older than a minute; link c:4's peer is also a direct neighbour of two others.
class ReplacementTest : public ShouldDialTest {
 protected:
  // Five links fill every slot and now is 100000 ms. Peer 0x104 (on c:4) is listed as direct by
  // c:1 and c:2, and 0x103 (on c:3) by c:0, giving c:4 a score of 2 and c:3 a score of 1.
  void SetUp() override {
    links(5);
    router.now = 100000;
    router.links[1].direct.insert(0x104);
    router.links[2].direct.insert(0x104);
    router.links[0].direct.insert(0x103);
  }
};

TEST_F(ReplacementTest, ReplacesTheMostRedundantLinkAtMostEvery30s) {
  EXPECT_EQ(redundancy_score(router, router.links[4]), 2u);
  EXPECT_EQ(redundancy_score(router, router.links[3]), 1u);
  EXPECT_EQ(redundancy_score(router, router.links[0]), 0u);
  // Full slots and an unknown peripheral: c:4, the highest score, is chosen, and the time is kept
  // in last_replacement.
  auto decision = should_dial(router, std::nullopt, -70, 1);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->victim, "c:4");
  EXPECT_EQ(router.last_replacement, 100000u);
  // 29999 ms after the last replacement is refused; 30000 ms is allowed again.
  router.now = 129999;
  EXPECT_FALSE(should_dial(router, std::nullopt, -70, 1).has_value());
  router.now = 130000;
  decision = should_dial(router, std::nullopt, -70, 1);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->victim, "c:4");
}

struct DistanceRow {
  std::string name;
  std::optional<std::uint8_t> metric;  // of the contact's route; none: unknown peripheral
  bool replaces;
};
class ReplacementByDistance : public ReplacementTest, public testing::WithParamInterface<DistanceRow> {};
// With full slots, a replacement happens only for an unknown device or a contact more than two
// hops away (metric 3 or 255). last_replacement staying 0 shows it is written only when a victim
// is taken.
TEST_P(ReplacementByDistance, OnlyForPeersBeyondTwoHops) {
  std::optional<std::uint64_t> contact;
  if (GetParam().metric) {
    contact = kContact;
    route(kContact, *GetParam().metric);
  }
  EXPECT_EQ(should_dial(router, contact, -70, 1).has_value(), GetParam().replaces);
  EXPECT_EQ(router.last_replacement, GetParam().replaces ? 100000u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, ReplacementByDistance,
                         testing::Values(DistanceRow{"UnknownPeripheral", std::nullopt, true},
                                         DistanceRow{"ContactAtMetric3", 3, true},
                                         DistanceRow{"UnreachableContact", 255, true},
                                         DistanceRow{"ContactAtMetric2", 2, false},
                                         DistanceRow{"ContactAtMetric1", 1, false}),
                         [](const auto& i) { return i.param.name; });

TEST_F(ReplacementTest, VictimMustBeOlderThanAMinuteKnownAndRedundant) {
  // 100000 - 40000 = 60000 ms, and a victim must be strictly older than that, so the next best,
  // c:3 (score 1), is picked.
  router.links[4].created = 40000;  // exactly 60 s old: too young
  EXPECT_EQ(choose_victim(router), "c:3");
  router.links[0].direct.clear();                  // c:3 now scores 0
  // A link scoring 0 is never chosen, even when old enough.
  EXPECT_EQ(choose_victim(router), std::nullopt);  // the rest score 0
  router.links[4].created = 39999;
  EXPECT_EQ(choose_victim(router), "c:4");
}

// A link whose neighbour never said hello goes first, once it had 15 s for it, whatever the
// redundancy of the others: it carries nothing.
TEST_F(ReplacementTest, LinkWithoutHelloIsTheFirstVictim) {
  // A link with no peer has had no hello. At creation 85000 it is exactly 15000 ms old, which is
  // not yet enough.
  router.links[1].peer.reset();
  router.links[1].created = 85000;  // exactly 15 s ago
  router.links[3].peer.reset();
  router.links[3].created = 85000;
  EXPECT_EQ(choose_victim(router), "c:4") << "too early: the redundancy rule";
  // One millisecond more makes c:3 eligible, beating c:4 despite c:4's higher redundancy.
  router.links[3].created = 84999;
  EXPECT_EQ(choose_victim(router), "c:3");
  router.links[1].created = 84999;
  // With two hello-less links both eligible, the one earlier in the list goes first, and
  // `should_dial` picks the same link.
  EXPECT_EQ(choose_victim(router), "c:1") << "the earlier in the list";
  auto decision = should_dial(router, std::nullopt, -70, 1);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->victim, "c:1");
}

TEST_F(ReplacementTest, LaterLinkWinsATie) {
  // 0x104 is now direct on c:0, c:1 and c:2, and 0x102 on c:1, c:3 and c:4, so both c:4 and c:2
  // score 3.
  router.links[0].direct.insert(0x104);  // c:4 now scores 3
  router.links[1].direct.insert(0x102);
  router.links[3].direct.insert(0x102);
  router.links[4].direct.insert(0x102);  // c:2 scores 3 as well
  EXPECT_EQ(redundancy_score(router, router.links[2]), 3u);
  EXPECT_EQ(choose_victim(router), "c:4");
  // After the swap c:2 sits at the later position and wins, so the tie is broken by list position,
  // not by name.
  std::swap(router.links[2], router.links[4]);
  EXPECT_EQ(choose_victim(router), "c:2");
}

// ---------------------------------------------------------------------------------------------
// Link upkeep

struct StaleRow {
  std::string name;
  LinkTimes link;
  std::uint64_t now;
  bool stale;
};
class IsStaleLink : public testing::TestWithParam<StaleRow> {};
// An up link that has said hello goes stale after more than 150000 ms without activity (1000 +
// 150000 = 151000 is still fresh). An up link with no hello gets 15000 ms from up_at whatever its
// activity. A link still dialling gets 15000 ms from created. A created time after now is not
// stale.
TEST_P(IsStaleLink, ByItsState) { EXPECT_EQ(is_stale_link(GetParam().link, GetParam().now), GetParam().stale); }
INSTANTIATE_TEST_SUITE_P(
    Table, IsStaleLink,
    testing::Values(
        StaleRow{"UpQuiet150s", {.up = true, .said_hello = true, .created = 0, .last_activity = 1000}, 151000, false},
        StaleRow{"UpQuietLonger", {.up = true, .said_hello = true, .created = 0, .last_activity = 1000}, 151001, true},
        StaleRow{"UpButRecentlyActive",
                 {.up = true, .said_hello = true, .created = 0, .last_activity = 200000},
                 300000,
                 false},
        // A neighbour that never says hello holds its slot 15 s, however busy its link.
        StaleRow{"NoHello15s", {.up = true, .created = 0, .last_activity = 15000, .up_at = 1000}, 16000, false},
        StaleRow{"NoHelloLonger", {.up = true, .created = 0, .last_activity = 15000, .up_at = 1000}, 16001, true},
        StaleRow{"Dialling15s", {.up = false, .created = 1000, .last_activity = 0}, 16000, false},
        StaleRow{"DiallingLonger", {.up = false, .created = 1000, .last_activity = 0}, 16001, true},
        StaleRow{"StartAfterNow", {.up = false, .created = 90000, .last_activity = 0}, 1000, false}),
    [](const auto& i) { return i.param.name; });

TEST(LinkDownCooldown, ByReasonUnlessTheLinkWasUp) {
  // A link that was up waits 10 s whatever the reason. Otherwise the reason sets the wait: 5 s for
  // a failed connect, 30 s for a timeout or failed discovery, and 60 s for a missing service.
  EXPECT_EQ(link_down_cooldown_ms(true, "connect failed"), 10000u);
  EXPECT_EQ(link_down_cooldown_ms(true, "write failed"), 10000u);
  EXPECT_EQ(link_down_cooldown_ms(false, "connect failed"), 5000u);
  EXPECT_EQ(link_down_cooldown_ms(false, "no Korvane service"), 60000u);
  EXPECT_EQ(link_down_cooldown_ms(false, "connect timed out"), 30000u);
  EXPECT_EQ(link_down_cooldown_ms(false, "discovery failed"), 30000u);
}

}  // namespace
}  // namespace korvane::core
