/*
 * Tests the router state machine by driving one RouterState at a time. Each fixture creates the
 * state with new_router_state, adds links, feeds encoded frames through receive_frame, and reads
 * two things: the outputs queued since the last take_router_outputs, and the router's public
 * tables (routes, seen, duplicates, timed, announce, tell, told). Refloods, announcements and
 * route ticks are only queued in router.timed and run when the `at` helper moves the clock and
 * calls run_due_actions. Tests can therefore check what is scheduled before anything goes out.
 * Parameterised tables pin drop rules, reflood suppression, fan-out and delay, send rules, route
 * replacement and full-table limits.
 */
#include "korvane/core/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "korvane/core/random.hpp"
#include "router_test_util.hpp"

namespace korvane::core {
namespace {

using namespace testing_peers;

// Every RouterTest router uses this as its own id. Frames addressed to it are delivered, and an
// update entry naming it never becomes a route.
constexpr std::uint64_t kOwn = 0x0A0A0A0A0A0A0A0Aull;
// A peer that is never a direct neighbour in these tests. It serves as the destination of relayed,
// flooded and sent frames and as the peer named in route updates.
constexpr std::uint64_t kFar = 0x0F0F0F0F0F0F0F0Full;

class RouterTest : public testing::Test {
 protected:
  // The fixed seed makes reflood delays and fan-out draws repeat from run to run.
  RouterState router = new_router_state(kOwn, 42);

  // The defaults give a medium-strength signal and 512-byte writes. RSSI sets the reflood delay
  // range (see RefloodDelay), and write size bounds the largest frame the link can carry (see the
  // send-size test).
  void link(const LinkKey& key, std::int32_t rssi = -50, std::uint64_t write_size = 512) {
    add_link(router, key, rssi, write_size);
  }
  void route(std::uint64_t peer, const LinkKey& via, std::uint8_t metric) {
    // Writes the entry directly, stamped with the current time. No update handling runs, so there
    // is no announcement, no card request and no RoutesChanged output.
    router.routes[peer] = RouteEntry{.next_hop = via, .updated = router.now, .metric = metric};
  }
  // A card in `cards` without decoding (the route table only looks at presence and version).
  void hold_card(std::uint64_t peer, std::uint16_t version = 1) {
    router.cards[peer] = StoredCard{.version = version, .text = "card"};
  }
  // Outputs accumulate until taken. Tests drain after setup so that later assertions see only what
  // the step under test queued.
  std::vector<RouterOutput> drain() { return take_router_outputs(router); }
  // The clock never moves backwards, so calling at() with an earlier time only runs actions that
  // are already due.
  void at(std::uint64_t now) {
    advance_router_clock(router, now);
    run_due_actions(router);
  }
};

// The source is fixed at 0x5005 so tests can check it survives relaying. As the send-size tests
// count, the encoded frame is the payload plus 24 header bytes.
Bytes data_frame(FrameKind kind, std::uint64_t destination, std::uint8_t ttl, std::uint8_t hops, std::uint32_t id,
                 Bytes payload = {1, 2, 3}) {
  return encode_frame(kind, ttl, hops, destination, 0x5005, id, payload);
}

// ---------------------------------------------------------------------------------------------
// State and generator

TEST(NewRouterState, StartsWithTheDocumentedValues) {
  const RouterState r = new_router_state(7, 0x10);
  EXPECT_EQ(r.own_id, 7u);
  // Because the seed is mixed first, even a small seed such as 0x10 fills the whole 64-bit state.
  EXPECT_EQ(r.rng, 0x5DE186DCBA779207u);  // the seed mixed (splitmix64)
  EXPECT_EQ(r.route_interval, 15000u);
  // Starting with `changed` set keeps the first route interval at 15 s instead of doubling it (see
  // RouteIntervalHalvesAfterChangesAndDoublesWhenQuiet).
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.announce_scheduled);
  // The only queued action at start is the first route tick, due one route interval after time
  // zero.
  ASSERT_EQ(r.timed.size(), 1u);
  EXPECT_EQ(r.timed[0].due, 15000u);
  EXPECT_TRUE(std::holds_alternative<RouteTick>(r.timed[0].action));
  EXPECT_EQ(next_due_time(r), 15000u);
}

TEST(NewRouterState, SeedsItsGeneratorFromTheRandomSource) {
  // The stub writes 0x10, 0x12, … 0x1E into the eight bytes. Read big-endian, that gives
  // 0x10121416181A1C1E, and setting the lowest bit yields the ...1F below. A xorshift state of
  // zero would stay zero forever, so the set bit keeps it live.
  set_random_source_for_testing([](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x10 + 2 * i);
  });
  const RouterState r = new_router_state(7);
  // The default source is restored straight after the one call, so no other test draws from the
  // stub.
  set_random_source_for_testing({});
  EXPECT_EQ(r.rng, 0x10121416181A1C1Full);  // big-endian, lowest bit set
}

// Neighbouring seeds (the mesh harness gives node i the seed base + i) must not share a stream,
// or two nodes draw the same message ids.
TEST(NewRouterState, DistinctSeedsGiveDistinctStreams) {
  // Seed 0 is included because a zero seed must still give a nonzero state.
  for (std::uint64_t seed : {0ull, 2ull, 0x5EED0000ull}) {
    RouterState a = new_router_state(7, seed);
    RouterState b = new_router_state(7, seed + 1);
    EXPECT_NE(a.rng, 0u);
    EXPECT_NE(b.rng, 0u);
    // Four successive ids are compared. A collision here would mean neighbouring mesh nodes reuse
    // message ids.
    for (int i = 0; i < 4; ++i) EXPECT_NE(draw_message_id(a), draw_message_id(b)) << "seed " << seed << ", draw " << i;
  }
}

TEST(NextRandom, IsXorshift64Star) {
  RouterState r = new_router_state(7, 1);
  // Forcing the state to 1 makes the outputs fixed values independent of seeding.
  r.rng = 1;
  EXPECT_EQ(next_random(r), 0x47E4CE4B896CDD1Dull);
  EXPECT_EQ(next_random(r), 0xABCFA6A8E079651Dull);
  // The copy advances in step with r, so each call on the copy predicts the next draw from r.
  RouterState copy = r;
  // A message id is the low 32 bits of the next 64-bit draw.
  EXPECT_EQ(draw_message_id(r), static_cast<std::uint32_t>(next_random(copy)));
  // An index below n is the next draw taken modulo n. Here n is 7.
  EXPECT_EQ(random_index(r, 7), next_random(copy) % 7);
}

TEST(AdvanceRouterClock, NeverGoesBackwards) {
  RouterState r = new_router_state(7, 1);
  advance_router_clock(r, 500);
  // The earlier time is ignored, so the clock stays at 500.
  advance_router_clock(r, 200);
  EXPECT_EQ(r.now, 500u);
}

// ---------------------------------------------------------------------------------------------
// Receiving: what is dropped

struct DroppedFrame {
  // Used as the generated test-name suffix.
  std::string name;
  Bytes frame;
  LinkKey link;
  // Frames that pass the header check but fail later still set last_heard. Frames failing the
  // version or length check leave it at 0.
  bool heard;  // a well-formed header still counts as hearing the link
};
class ReceiveFrameDrops : public RouterTest, public testing::WithParamInterface<DroppedFrame> {};
// Each row reaches a router with the single link c:a at time 777. It must produce no output and no
// seen id. last_heard tells whether the link counted as heard.
TEST_P(ReceiveFrameDrops, WithoutAnyEffect) {
  link("c:a");
  drain();
  router.now = 777;
  receive_frame(router, GetParam().link, GetParam().frame);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(router.seen.empty());
  EXPECT_EQ(find_router_link(router, "c:a")->last_heard, GetParam().heard ? 777u : 0u);
}
// The table uses offset 0 for the version byte and offset 1 for the kind byte. Versions 1 and 3
// are refused before the link counts as heard, while an unknown kind still marks it heard.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}
// Cutting an empty-payload frame to 23 bytes leaves it one byte short of a full header.
Bytes cut_to(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveFrameDrops,
    testing::Values(
        DroppedFrame{"TwentyThreeBytes", cut_to(data_frame(FrameKind::kRouted, kOwn, 5, 0, 1, {}), 23), "c:a", false},
        DroppedFrame{"Version1", with_byte(data_frame(FrameKind::kRouted, kOwn, 5, 0, 1), 0, 1), "c:a", false},
        DroppedFrame{"Version3", with_byte(data_frame(FrameKind::kRouted, kOwn, 5, 0, 1), 0, 3), "c:a", false},
        DroppedFrame{"Kind0", with_byte(data_frame(FrameKind::kRouted, kOwn, 5, 0, 1), 1, 0), "c:a", true},
        DroppedFrame{"Kind7", with_byte(data_frame(FrameKind::kRouted, kOwn, 5, 0, 1), 1, 7), "c:a", true},
        DroppedFrame{"UnknownLink", data_frame(FrameKind::kRouted, kOwn, 5, 0, 1), "c:zz", false}),
    [](const auto& i) { return i.param.name; });

TEST_F(RouterTest, ValidFrameMarksItsLinkHeard) {
  link("c:a");
  router.now = 321;
  // Even a TTL-1 flood for another node counts as hearing the link.
  receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kFar, 1, 0, 9));
  EXPECT_EQ(find_router_link(router, "c:a")->last_heard, 321u);
}

// ---------------------------------------------------------------------------------------------
// Routed frames

TEST_F(RouterTest, RoutedFrameForThisNodeIsDeliveredOnce) {
  link("c:a");
  drain();
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kOwn, 5, 2, 77));
  // The same id 77 arriving twice is caught by the seen table, so only the first copy is
  // delivered.
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kOwn, 5, 2, 77));
  const auto delivered = only<Delivered>(drain());
  ASSERT_EQ(delivered.size(), 1u);
  // The reported hops are the header hops plus this last hop: 2 + 1 = 3.
  EXPECT_EQ(delivered[0].hops, 3);
  EXPECT_EQ(delivered[0].source, 0x5005u);
  EXPECT_EQ(delivered[0].payload, (Bytes{1, 2, 3}));
}

TEST_F(RouterTest, DeliveredHopsStopAt255) {
  link("c:a");
  // 254 + 1 reaches 255. 255 + 1 stays 255 for both routed and flooded kinds, unlike the relayed
  // header, which wraps (see the next test).
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kOwn, 5, 254, 1));
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kOwn, 5, 255, 2));
  receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kOwn, 5, 255, 3));
  const auto delivered = only<Delivered>(drain());
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].hops, 255);
  EXPECT_EQ(delivered[1].hops, 255);
  EXPECT_EQ(delivered[2].hops, 255);
}

TEST_F(RouterTest, RoutedFrameFollowsTheRouteWithTtlDownAndHopsUp) {
  link("c:a");
  link("c:b");
  route(kFar, "c:b", 3);
  drain();
  // The frame arrives on c:a and leaves on the route's next hop, c:b, immediately with no timed
  // delay. The ID and source are carried over unchanged.
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kFar, 6, 255, 5));
  const auto routed = sent_of_kind(drain(), FrameKind::kRouted);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].link, "c:b");
  EXPECT_EQ(routed[0].frame.header.ttl, 5);
  EXPECT_EQ(routed[0].frame.header.hops, 0);  // one byte: 255 wraps
  EXPECT_EQ(routed[0].frame.header.id, 5u);
  EXPECT_EQ(routed[0].frame.header.source, 0x5005u);
}

TEST_F(RouterTest, RoutedFrameWithTtl1IsNotRelayed) {
  link("c:a");
  link("c:b");
  route(kFar, "c:b", 3);
  drain();
  // TTL 1 has no hop left. It is neither relayed on the route nor queued for reflooding.
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kFar, 1, 0, 5));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(router.timed.size(), 1u);  // no re-flood either
}

TEST_F(RouterTest, RoutedFrameWhoseRoutePointsBackIsFloodedWithTtlCutTo4) {
  link("c:a");
  link("c:b");
  // The route's next hop is the link the frame came in on, so relaying it would bounce it straight
  // back.
  route(kFar, "c:a", 2);
  drain();
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kFar, 9, 1, 5));
  EXPECT_TRUE(drain().empty());  // the flood waits for its delay
  // The entry at index 0 is the initial route tick. The reflood is appended after it.
  ASSERT_EQ(router.timed.size(), 2u);
  const auto& reflood = std::get<Reflood>(router.timed[1].action);
  // The reflood excludes the incoming link, so it goes out on c:b only.
  EXPECT_EQ(reflood.exclude, "c:a");
  auto frame = decode_frame(reflood.frame);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.kind, FrameKind::kFlooded);
  EXPECT_EQ(frame->header.ttl, 3);  // min(9, 4) - 1
  // The hop count goes from 1 to 2, the same as for a normal relay.
  EXPECT_EQ(frame->header.hops, 2);
  // Running the action exactly at its due time sends it.
  at(router.timed[1].due);
  const auto flooded = sent_of_kind(drain(), FrameKind::kFlooded);
  ASSERT_EQ(flooded.size(), 1u);
  EXPECT_EQ(flooded[0].link, "c:b");
}

TEST_F(RouterTest, RoutedFrameWithoutUsableRouteIsFlooded) {
  link("c:a");
  link("c:b");
  // Metric 9 is above the highest metric the router forwards on, so this route is ignored and the
  // frame is flooded.
  route(kFar, "c:b", 9);  // unusable metric
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kFar, 3, 0, 5));
  // `duplicates` counts copies of a pending reflood. Here it holds id 5 once.
  EXPECT_EQ(router.duplicates.count(5), 1u);
  // The id was marked once, by the flood, not twice.
  EXPECT_EQ(std::count(router.seen_order.begin(), router.seen_order.end(), 5u), 1);
}

// ---------------------------------------------------------------------------------------------
// Flooded frames

TEST_F(RouterTest, FloodWithTtl1IsNotRepeatedButTtl2IsWithTtl1) {
  link("c:a");
  link("c:b");
  // A TTL-1 flood is dropped rather than queued, so only the route tick remains in `timed`.
  receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kFar, 1, 0, 5));
  EXPECT_EQ(router.timed.size(), 1u);
  receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kFar, 2, 0, 6));
  ASSERT_EQ(router.timed.size(), 2u);
  at(router.timed[1].due);
  const auto flooded = sent_of_kind(drain(), FrameKind::kFlooded);
  ASSERT_EQ(flooded.size(), 1u);
  // The TTL drops from 2 to 1 and the hop count rises from 0 to 1.
  EXPECT_EQ(flooded[0].frame.header.ttl, 1);
  EXPECT_EQ(flooded[0].frame.header.hops, 1);
}

TEST_F(RouterTest, FloodMeetingAUsableRouteContinuesRouted) {
  link("c:a");
  link("c:b");
  route(kFar, "c:b", 2);
  drain();
  // A flooded frame that meets a usable route switches to the routed kind and leaves at once on
  // the next hop, with TTL 8→7 and hops 0→1.
  receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kFar, 8, 0, 5));
  const auto routed = sent_of_kind(drain(), FrameKind::kRouted);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].link, "c:b");
  EXPECT_EQ(routed[0].frame.header.ttl, 7);
  EXPECT_EQ(routed[0].frame.header.hops, 1);
}

struct SuppressRow {
  std::string name;
  // Every copy of id 99 arrives on c:a before the delay runs out. The first copy queues the
  // reflood and later copies raise the duplicate count.
  int copies;  // heard before the delay is over, the first included
  bool resent;
};
class RefloodSuppression : public RouterTest, public testing::WithParamInterface<SuppressRow> {};
TEST_P(RefloodSuppression, CountsCopiesHeardMeanwhile) {
  for (const char* key : {"c:a", "c:b", "c:c", "c:d"}) link(key);
  drain();
  for (int i = 0; i < GetParam().copies; ++i) {
    receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kFar, 5, 0, 99));
  }
  // 1000 ms is past the longest possible delay, 199 ms, so the reflood has run or been cancelled
  // by then.
  at(1000);
  EXPECT_EQ(sent_of_kind(drain(), FrameKind::kFlooded).empty(), !GetParam().resent);
  // The duplicate count is removed once the reflood runs or is suppressed, whichever happens.
  EXPECT_FALSE(router.duplicates.contains(99));
}
INSTANTIATE_TEST_SUITE_P(Table, RefloodSuppression,
                         testing::Values(SuppressRow{"HeardOnce", 1, true}, SuppressRow{"HeardThreeTimes", 3, true},
                                         SuppressRow{"HeardFourTimes", 4, false}),
                         [](const auto& i) { return i.param.name; });

struct FanOutRow {
  std::string name;
  int other_links;
  std::size_t repeats;
};
class RefloodFanOut : public RouterTest, public testing::WithParamInterface<FanOutRow> {};
TEST_P(RefloodFanOut, RepeatsOnALogarithmicShare) {
  link("c:in");
  // c:in is always the incoming link. The rows vary only the count of other links.
  for (int i = 0; i < GetParam().other_links; ++i) link("c:out" + std::to_string(i));
  drain();
  std::set<LinkKey> used;
  for (std::uint32_t id = 1; id <= 40; ++id) {
    receive_frame(router, "c:in", data_frame(FrameKind::kFlooded, kFar, 5, 0, id));
    // Each flood is flushed before the next arrives, so each drain shows the copies of exactly one
    // flood.
    at(router.now + 1000);
    const auto flooded = sent_of_kind(drain(), FrameKind::kFlooded);
    ASSERT_EQ(flooded.size(), GetParam().repeats);
    std::set<LinkKey> links;
    for (const SentFrame& f : flooded) {
      EXPECT_NE(f.link, "c:in");
      links.insert(f.link);
    }
    EXPECT_EQ(links.size(), flooded.size()) << "a link repeated twice";
    used.insert(links.begin(), links.end());
  }
  // The share is drawn at random: over 40 floods every other link gets its turn.
  EXPECT_EQ(used.size(), static_cast<std::size_t>(GetParam().other_links));
}
INSTANTIATE_TEST_SUITE_P(Table, RefloodFanOut,
                         testing::Values(FanOutRow{"Three", 3, 3}, FanOutRow{"Four", 4, 3}, FanOutRow{"Five", 5, 4},
                                         FanOutRow{"Eight", 8, 4}, FanOutRow{"Nine", 9, 5}),
                         [](const auto& i) { return i.param.name; });

struct DelayRow {
  std::string name;
  std::int32_t rssi;
  std::uint64_t max_wait;  // 10 + floor(factor * 189)
};
class RefloodDelay : public RouterTest, public testing::WithParamInterface<DelayRow> {};
TEST_P(RefloodDelay, DependsOnTheSignalOfTheIncomingLink) {
  link("c:a", GetParam().rssi);
  link("c:b");
  // The clock stays at 1000 during the loop, so each wait is measured from the same base.
  router.now = 1000;
  std::uint64_t longest = 0;
  std::uint64_t shortest = ~0ull;
  for (std::uint32_t id = 1; id <= 400; ++id) {
    receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kFar, 5, 0, id));
    // Each accepted flood appends its reflood at the back of `timed`, so back() is the one just
    // queued.
    const std::uint64_t wait = router.timed.back().due - router.now;
    longest = std::max(longest, wait);
    shortest = std::min(shortest, wait);
  }
  EXPECT_GE(shortest, 10u);
  EXPECT_LE(longest, GetParam().max_wait);
  EXPECT_GE(longest, GetParam().max_wait - 3);  // 400 draws come close to the top
}
INSTANTIATE_TEST_SUITE_P(Table, RefloodDelay,
                         testing::Values(DelayRow{"Strong", -59, 199}, DelayRow{"MediumTop", -60, 123},
                                         DelayRow{"MediumBottom", -74, 123}, DelayRow{"Weak", -75, 66}),
                         [](const auto& i) { return i.param.name; });

TEST_F(RouterTest, RefloodGoesOutAfterItsSourceLinkIsGone) {
  link("c:a");
  link("c:b");
  receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kFar, 5, 0, 1));
  // The reflood stores the excluded link by key. Dropping that link before the delay ends does not
  // stop the frame from going out on the others.
  drop_link(router, "c:a");
  at(router.now + 1000);
  const auto flooded = sent_of_kind(drain(), FrameKind::kFlooded);
  ASSERT_EQ(flooded.size(), 1u);
  EXPECT_EQ(flooded[0].link, "c:b");
}

TEST_F(RouterTest, SeenTableForgetsTheOldestBeyond4000) {
  link("c:a");
  // Marking 4001 ids evicts the oldest, id 1, so both tables hold 4000.
  for (std::uint32_t id = 1; id <= 4001; ++id) mark_seen(router, id);
  EXPECT_EQ(router.seen.size(), 4000u);
  EXPECT_EQ(router.seen_order.size(), 4000u);
  // Id 2 is still in the seen table, so it is dropped as a duplicate.
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kOwn, 5, 0, 2));
  // Id 1 was evicted, so it counts as new and is delivered. That makes one delivery in total.
  receive_frame(router, "c:a", data_frame(FrameKind::kRouted, kOwn, 5, 0, 1));
  const auto delivered = only<Delivered>(drain());
  EXPECT_EQ(delivered.size(), 1u);  // id 2 is still known, id 1 was forgotten
}

TEST_F(RouterTest, MarkingAgainRefreshesTheTimeButNotThePlace) {
  mark_seen(router, 1);
  mark_seen(router, 2);
  router.now = 50;
  // Re-marking updates the time in `seen` but keeps the id's original place in seen_order. A
  // refreshed id is still first in line for eviction.
  mark_seen(router, 1);
  EXPECT_EQ(router.seen.at(1), 50u);
  EXPECT_EQ(router.seen_order.front(), 1u);
  EXPECT_EQ(router.seen_order.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The application's Send

struct SendRow {
  std::string name;
  // Left empty when no route to kFar exists.
  std::optional<std::uint8_t> metric;  // route to the destination through c:b
  bool flood;
  bool answer;
  std::size_t routed;   // kind-5 frames queued
  std::size_t flooded;  // kind-6 frames queued
  std::uint8_t ttl;     // of the first frame
};
class SendPayload : public RouterTest, public testing::WithParamInterface<SendRow> {};
TEST_P(SendPayload, FollowsTheRoutingRules) {
  const SendRow& row = GetParam();
  link("c:a");
  link("c:b");
  if (row.metric) route(kFar, "c:b", *row.metric);
  drain();
  // send_payload returns true only when the frame left on a route. A flood, even a successful one,
  // returns false.
  EXPECT_EQ(send_payload(router, Bytes{7}, kFar, row.flood), row.answer);
  const auto outputs = drain();
  const auto routed = sent_of_kind(outputs, FrameKind::kRouted);
  const auto flooded = sent_of_kind(outputs, FrameKind::kFlooded);
  EXPECT_EQ(routed.size(), row.routed);
  EXPECT_EQ(flooded.size(), row.flooded);
  if (!routed.empty()) {
    EXPECT_EQ(routed[0].link, "c:b");
    EXPECT_EQ(routed[0].frame.header.ttl, row.ttl);
    EXPECT_EQ(routed[0].frame.header.hops, 0);
    EXPECT_EQ(routed[0].frame.header.source, kOwn);
    EXPECT_EQ(routed[0].frame.header.destination, kFar);
    // Routed sends are not marked seen, while flooded sends are (see below).
    EXPECT_FALSE(router.seen.contains(routed[0].frame.header.id));  // a routed send is not marked
  }
  if (!flooded.empty()) {
    EXPECT_EQ(flooded[0].frame.header.ttl, row.ttl);
    EXPECT_TRUE(router.seen.contains(flooded[0].frame.header.id));
    EXPECT_TRUE(router.duplicates.empty());
    // Both links receive a copy of the flood carrying the same message id.
    EXPECT_EQ(flooded[0].frame.header.id, flooded[1].frame.header.id);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, SendPayload,
                         testing::Values(SendRow{"Metric8GivesTtl10", 8, false, true, 1, 0, 10},
                                         SendRow{"Metric3GivesTtl5", 3, false, true, 1, 0, 5},
                                         SendRow{"Metric1GivesTtl3", 1, true, true, 1, 0, 3},
                                         SendRow{"NoRouteNoFloodSendsNothing", std::nullopt, false, false, 0, 0, 0},
                                         SendRow{"NoRouteFloodsEverywhereWithTtl8", std::nullopt, true, false, 0, 2, 8},
                                         SendRow{"UnusableMetricFloods", 9, true, false, 0, 2, 8},
                                         SendRow{"UnreachableNoFlood", 255, false, false, 0, 0, 0}),
                         [](const auto& i) { return i.param.name; });

TEST_F(RouterTest, SendWithARouteThroughAGoneLinkIsNotRouted) {
  link("c:a");
  // The route names a link that does not exist, so the route is not used and nothing is queued.
  route(kFar, "c:gone", 2);
  EXPECT_FALSE(send_payload(router, Bytes{7}, kFar, false));
  EXPECT_TRUE(only<SendOnLink>(drain()).empty());
}

// A routed answer promises the frame reached a link: a frame the next hop's cutter would refuse
// must not be answered true.
TEST_F(RouterTest, SendAnswersRoutedOnlyForFramesTheNextHopCanCarry) {
  link("c:small", -50, 20);  // 255 pieces of 13 bytes: frames of at most 3315 bytes
  link("c:big", -50, 512);
  route(kFar, "c:small", 2);
  drain();
  // The payload of 3291 bytes plus the 24-byte header makes exactly 3315 bytes, the most c:small
  // can carry.
  EXPECT_TRUE(send_payload(router, Bytes(3315 - 24), kFar, false));
  EXPECT_EQ(sent_of_kind(drain(), FrameKind::kRouted).size(), 1u);

  // One byte more cannot leave on c:small: not routed; flooded when allowed.
  EXPECT_FALSE(send_payload(router, Bytes(3316 - 24), kFar, false));
  EXPECT_TRUE(drain().empty());
  // Flood copies go to both links even though only c:big can cut the frame. The answer stays false
  // because nothing was routed.
  EXPECT_FALSE(send_payload(router, Bytes(3316 - 24), kFar, true));
  const auto flooded = sent_of_kind(drain(), FrameKind::kFlooded);
  EXPECT_EQ(flooded.size(), 2u);
  for (const SentFrame& f : flooded) {
    EXPECT_EQ(can_cut_frame(encode_frame(f.frame).size(), f.link == "c:big" ? 512 : 20), f.link == "c:big");
  }

  // Over 32768 bytes nothing can carry it: nothing is queued at all.
  route(kFar, "c:big", 2);
  // With the route moved to c:big, a 32768-byte frame is still routed.
  EXPECT_TRUE(send_payload(router, Bytes(32768 - 24), kFar, false));
  drain();
  // At 32769 bytes, no link can cut the frame, so even the flood is skipped.
  EXPECT_FALSE(send_payload(router, Bytes(32768 - 23), kFar, true));
  EXPECT_TRUE(drain().empty());
}

// ---------------------------------------------------------------------------------------------
// Links

TEST_F(RouterTest, SecondLinkUpForTheSameKeyKeepsOneRouterLink) {
  link("c:a", -70, 100);
  // Setting the peer stands in for a hello. Updates are taken only from a link whose neighbour is
  // known.
  router.links[0].peer = 0xA1;  // said hello
  receive_frame(router, "c:a", update_frame(false, {{.peer_id = kFar, .metric = 1}}));
  router.now = 5000;
  // A second link-up for the same key updates the signal, write size and last_heard in place. It
  // keeps the creation time and what the neighbour advertised.
  add_link(router, "c:a", -40, 200);
  ASSERT_EQ(router.links.size(), 1u);
  const RouterLink* l = find_router_link(router, "c:a");
  EXPECT_EQ(l->rssi, -40);
  EXPECT_EQ(l->write_size, 200u);
  EXPECT_EQ(l->last_heard, 5000u);
  EXPECT_EQ(l->created, 0u);
  EXPECT_TRUE(l->advertised.contains(kFar));  // what the neighbour said still stands
  // Dropping the link removes the single entry.
  drop_link(router, "c:a");
  EXPECT_TRUE(router.links.empty());
}

TEST_F(RouterTest, SetLinkRssiUpdatesOnlyThatLink) {
  link("c:a", -70);
  link("c:b", -70);
  set_link_rssi(router, "c:b", -41);
  // An unknown key is ignored and no link is created.
  set_link_rssi(router, "c:none", -1);
  EXPECT_EQ(find_router_link(router, "c:a")->rssi, -70);
  EXPECT_EQ(find_router_link(router, "c:b")->rssi, -41);
}

// ---------------------------------------------------------------------------------------------
// Timed queue

TEST_F(RouterTest, DueActionsRunInAnyOrderUntilNoneIsDue) {
  link("c:a");
  link("c:b");
  // Three re-floods and the first route tick, all due by 20 s.
  for (std::uint32_t id = 1; id <= 3; ++id)
    receive_frame(router, "c:a", data_frame(FrameKind::kFlooded, kFar, 5, 0, id));
  EXPECT_EQ(router.timed.size(), 4u);
  // The three refloods are each due within 199 ms, well before the route tick at 15000.
  EXPECT_LE(*next_due_time(router), 199u);
  // At 20 s all four actions are due. The route tick queues its successor, which is the one action
  // left afterwards.
  at(20000);
  // What is left: the next route tick only.
  ASSERT_EQ(router.timed.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RouteTick>(router.timed[0].action));
  EXPECT_EQ(sent_of_kind(drain(), FrameKind::kFlooded).size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Route updates

// A router with links c:a and c:b whose neighbours are known (peers kA and kB).
class RouteTableTest : public RouterTest {
 protected:
  // These are the neighbour ids on c:a and c:b. The router learns them here through the peer
  // field, not through hellos.
  static constexpr std::uint64_t kA = 0xA1;
  static constexpr std::uint64_t kB = 0xB1;
  void SetUp() override {
    link("c:a");
    link("c:b");
    router.links[0].peer = kA;
    router.links[1].peer = kB;
    route(kA, "c:a", 1);
    // Direct routes at metric 1 match what a hello would give.
    route(kB, "c:b", 1);
    hold_card(kA);
    // Cards are held because syncs and reachable_peers skip peers that have no card.
    hold_card(kB);
    drain();
  }
  void update(const LinkKey& from, bool full, std::vector<RouteUpdateEntry> entries) {
    receive_frame(router, from, update_frame(full, std::move(entries)));
  }
};

TEST_F(RouteTableTest, EntryForOwnIdOrForTheSenderNeverMakesARoute) {
  // The route is erased first, so the test shows the update does not recreate it.
  router.routes.erase(kA);
  // An entry for our own id and the sender's own metric-0 entry are both filtered out of route
  // creation.
  update("c:a", false, {{.peer_id = kOwn, .sequence = 3, .metric = 1}, {.peer_id = kA, .sequence = 3, .metric = 0}});
  EXPECT_FALSE(router.routes.contains(kOwn));
  EXPECT_FALSE(router.routes.contains(kA));
  EXPECT_FALSE(router.links[0].advertised.contains(kOwn));
  // Metric 1 means the sender reaches our id directly, so it is still recorded in the link's
  // direct set.
  EXPECT_TRUE(router.links[0].direct.contains(kOwn));  // still the neighbour's direct peer
}

TEST_F(RouteTableTest, SendersOwnEntrySetsItsRouteSequence) {
  // The sender's own entry updates only its route sequence. The metric and next hop still come
  // from the hello.
  update("c:a", false, {{.peer_id = kA, .sequence = 77, .metric = 0}});
  EXPECT_EQ(router.routes.at(kA).sequence, 77);
}

TEST_F(RouteTableTest, NewPeerGetsARouteAnAnnouncementAndACardRequest) {
  router.now = 100;
  // The advertised metric 2 plus one hop gives a route metric of 3. No card is held for kFar, so
  // the router also asks for it.
  update("c:a", false, {{.peer_id = kFar, .sequence = 4, .metric = 2, .card_version = 9}});
  const RouteEntry& r = router.routes.at(kFar);
  EXPECT_EQ(r.next_hop, "c:a");
  EXPECT_EQ(r.metric, 3);
  EXPECT_EQ(r.sequence, 4);
  EXPECT_EQ(r.card_version, 9);
  EXPECT_EQ(r.updated, 100u);
  EXPECT_TRUE(router.announce.contains(kFar));
  EXPECT_TRUE(router.announce_scheduled);
  const auto outputs = drain();
  EXPECT_EQ(only<RoutesChanged>(outputs).size(), 1u);
  const auto requests = sent_of_kind(outputs, FrameKind::kCardRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].link, "c:a");
  EXPECT_EQ(decode_card_request(requests[0].frame.payload), (std::vector<std::uint64_t>{kFar}));
  // card_asked records when the request went out. Requests stay in memory for 10 s (see the flood
  // tests).
  EXPECT_EQ(router.card_asked.at(kFar), 100u);
}

TEST_F(RouteTableTest, AdvertisedMetricAbove7MakesNoRoute) {
  // An advertised 8 would make a route metric of 9, which is unusable. It is kept in `advertised`
  // as 9, but no route is made.
  update("c:a", false, {{.peer_id = kFar, .metric = 8}});
  EXPECT_FALSE(router.routes.contains(kFar));
  EXPECT_EQ(router.links[0].advertised.at(kFar), 9);
  // An advertised 7 gives route metric 8, the highest metric that still makes a route.
  update("c:a", false, {{.peer_id = kFar, .metric = 7}});
  EXPECT_EQ(router.routes.at(kFar).metric, 8);
}

TEST_F(RouteTableTest, DirectNeighbourRouteComesOnlyFromItsHello) {
  // A neighbour reaching kB at metric 0 + 1 is recorded for c:a, but the direct route via c:b is
  // not replaced.
  update("c:a", false, {{.peer_id = kB, .sequence = 9, .metric = 0}});
  EXPECT_EQ(router.routes.at(kB).next_hop, "c:b");
  EXPECT_EQ(router.routes.at(kB).metric, 1);
  EXPECT_EQ(router.links[0].advertised.at(kB), 1);
}

struct ReplaceRow {
  std::string name;
  std::uint8_t advertised;  // by c:b, metric as sent
  std::uint16_t sequence;   // current route has sequence 10
  std::uint64_t age;        // of the current route (metric 3 via c:a)
  bool replaced;
};
class RouteReplacement : public RouteTableTest, public testing::WithParamInterface<ReplaceRow> {};
TEST_P(RouteReplacement, FromAnotherLink) {
  // The clock is set far ahead so that now − age never goes below zero.
  router.now = 1000000;
  router.routes[kFar] =
      RouteEntry{.next_hop = "c:a", .updated = router.now - GetParam().age, .sequence = 10, .metric = 3};
  hold_card(kFar);
  // The advertised value plus one hop is compared with the current metric of 3.
  update("c:b", false, {{.peer_id = kFar, .sequence = GetParam().sequence, .metric = GetParam().advertised}});
  EXPECT_EQ(router.routes.at(kFar).next_hop, GetParam().replaced ? "c:b" : "c:a");
}
INSTANTIATE_TEST_SUITE_P(Table, RouteReplacement,
                         testing::Values(ReplaceRow{"LowerMetricAlways", 1, 0, 0, true},
                                         ReplaceRow{"EqualNewerOld", 2, 11, 120001, true},
                                         ReplaceRow{"EqualNewerExactly120s", 2, 11, 120000, false},
                                         ReplaceRow{"EqualNewerYoung", 2, 11, 5000, false},
                                         ReplaceRow{"EqualSameSequenceOld", 2, 10, 500000, false},
                                         ReplaceRow{"EqualOlderSequenceOld", 2, 9, 500000, false},
                                         ReplaceRow{"HigherNewerOld", 3, 11, 500000, true},
                                         ReplaceRow{"UnusableNeverMoves", 8, 11, 500000, false}),
                         [](const auto& i) { return i.param.name; });

TEST_F(RouteTableTest, NextHopLosingAPeerSwitchesToTheBestOtherLink) {
  // This only records c:b's advertisement. The route is then set by hand to go via c:a.
  update("c:b", false, {{.peer_id = kFar, .metric = 1}});  // c:b advertises it at 2
  router.routes[kFar] = RouteEntry{.next_hop = "c:a", .updated = 0, .metric = 2};
  hold_card(kFar);
  router.announce.clear();
  drain();
  // Metric 255 from the next hop withdraws the peer. The router falls back to the lowest
  // advertisement from another link: 1 + 1 = 2 via c:b.
  update("c:a", false, {{.peer_id = kFar, .metric = 255}});
  EXPECT_EQ(router.routes.at(kFar).next_hop, "c:b");
  EXPECT_EQ(router.routes.at(kFar).metric, 2);
  EXPECT_FALSE(router.announce.contains(kFar));        // still reachable: nothing to announce
  EXPECT_EQ(only<RoutesChanged>(drain()).size(), 0u);  // the metric stayed 2
}

TEST_F(RouteTableTest, NextHopLosingAPeerSwitchesToMetric3ThroughTheOtherLink) {
  // The alternative is taken even though its metric 3 is worse than the lost metric 2.
  update("c:b", false, {{.peer_id = kFar, .metric = 2}});
  router.routes[kFar] = RouteEntry{.next_hop = "c:a", .updated = 0, .metric = 2};
  update("c:a", false, {{.peer_id = kFar, .metric = 255}});
  EXPECT_EQ(router.routes.at(kFar).next_hop, "c:b");
  EXPECT_EQ(router.routes.at(kFar).metric, 3);
}

TEST_F(RouteTableTest, NextHopLosingAPeerWithoutAlternativeMakesItUnreachable) {
  router.routes[kFar] = RouteEntry{.next_hop = "c:a", .updated = 0, .metric = 2};
  router.now = 50;
  // With no other link advertising kFar, the route keeps its next hop but becomes 255. It is
  // stamped with the current time, which later pruning ages from, and it is queued for
  // announcement.
  update("c:a", false, {{.peer_id = kFar, .metric = 255}});
  const RouteEntry& r = router.routes.at(kFar);
  EXPECT_EQ(r.metric, 255);
  EXPECT_EQ(r.next_hop, "c:a");
  EXPECT_EQ(r.updated, 50u);
  EXPECT_TRUE(router.announce.contains(kFar));
  // The neighbour telling it again later brings it back.
  update("c:a", false, {{.peer_id = kFar, .metric = 3}});
  EXPECT_EQ(router.routes.at(kFar).metric, 4);
}

TEST_F(RouteTableTest, NeighbourLosingAPeerWeStillReachIsToldSoon) {
  router.routes[kFar] = RouteEntry{.next_hop = "c:a", .updated = 0, .metric = 2};
  hold_card(kFar);
  drain();
  // c:b withdraws a peer that we route via c:a. The route is kept, and kFar is noted in `tell` for
  // c:b so that c:b learns we still reach it.
  update("c:b", false, {{.peer_id = kFar, .metric = 255}});
  EXPECT_EQ(router.routes.at(kFar).next_hop, "c:a");
  EXPECT_TRUE(router.tell["c:b"].contains(kFar));
  at(router.now + 1000);
  // The next announcement, within a second, carries our metric 2 to c:b. After it is sent, `tell`
  // is emptied.
  const auto to_b = updates_to(drain(), "c:b");
  const RouteUpdateEntry* told = entry_for(to_b, kFar);
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(told->metric, 2);
  EXPECT_TRUE(router.tell.empty());
}

TEST_F(RouteTableTest, FullTableClearsWhatTheNeighbourSaidBefore) {
  update("c:a", false, {{.peer_id = kFar, .metric = 1}, {.peer_id = 0xC1, .metric = 2}});
  EXPECT_TRUE(router.links[0].direct.contains(kFar));
  // A full table replaces the link's advertised and direct sets entirely. Peers left out of it are
  // forgotten for that link.
  update("c:a", true, {{.peer_id = 0xC1, .metric = 2}});
  EXPECT_FALSE(router.links[0].direct.contains(kFar));
  EXPECT_FALSE(router.links[0].advertised.contains(kFar));
  // The route itself stays: it expires by age.
  EXPECT_TRUE(router.routes.contains(kFar));
}

TEST_F(RouteTableTest, MalformedUpdateChangesNothing) {
  Bytes payload =
      encode_route_update(RouteUpdate{.entries = {{.peer_id = kFar, .metric = 1}, {.peer_id = 5, .metric = 1}}});
  // 28 bytes ends inside the second entry. The first, complete entry is not applied either.
  payload.resize(28);
  receive_frame(router, "c:a", link_frame(FrameKind::kRouteUpdate, payload));
  EXPECT_FALSE(router.routes.contains(kFar));
  EXPECT_TRUE(router.links[0].direct.empty());
}

TEST_F(RouteTableTest, PeerRoutedThroughALinkIsPoisonedBackToItAndLeftOutOfItsFullTable) {
  router.routes[kFar] = RouteEntry{.next_hop = "c:a", .metric = 2};
  hold_card(kFar);
  const std::vector<std::uint64_t> ids{kFar};
  // Partial syncs carry our own metric for the listed ids. To the route's next hop, c:a, the
  // metric goes as 255.
  sync_link(router, "c:a", ids, TableScope::kPartial, OwnEntry::kLeaveOut);
  sync_link(router, "c:b", ids, TableScope::kPartial, OwnEntry::kLeaveOut);
  auto outputs = drain();
  EXPECT_EQ(entry_for(updates_to(outputs, "c:a"), kFar)->metric, 255);
  EXPECT_EQ(entry_for(updates_to(outputs, "c:b"), kFar)->metric, 2);
  // Only c:b was told the peer is reachable.
  EXPECT_TRUE(std::find(router.links[1].told.begin(), router.links[1].told.end(), kFar) != router.links[1].told.end());
  EXPECT_TRUE(std::find(router.links[0].told.begin(), router.links[0].told.end(), kFar) == router.links[0].told.end());

  // In full tables the peer is left out for its next hop rather than poisoned.
  send_full_table(router, "c:a");
  send_full_table(router, "c:b");
  outputs = drain();
  EXPECT_EQ(entry_for(updates_to(outputs, "c:a"), kFar), nullptr);
  EXPECT_NE(entry_for(updates_to(outputs, "c:b"), kFar), nullptr);
}

TEST_F(RouteTableTest, SyncSkipsHiddenPeersAndPeersWithoutCardUnlessUnreachable) {
  router.routes[0xC1] = RouteEntry{.next_hop = "c:a", .metric = 2};                       // no card
  // An unreachable route is still announced without a card, so neighbours can drop it. Its card
  // version comes from the route.
  router.routes[0xC2] = RouteEntry{.next_hop = "c:a", .card_version = 6, .metric = 255};  // no card, unreachable
  router.routes[0xC3] = RouteEntry{.next_hop = "c:a", .metric = 2};
  hold_card(0xC3);
  // Ghost peers are never synced, even with a card and a usable metric.
  router.ghosts.insert(0xC3);
  // 0xC4 has no route at all and produces no entry.
  const std::vector<std::uint64_t> ids{0xC1, 0xC2, 0xC3, 0xC4};
  sync_link(router, "c:b", ids, TableScope::kPartial, OwnEntry::kLeaveOut);
  const auto updates = updates_to(drain(), "c:b");
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].entries.size(), 1u);
  EXPECT_EQ(updates[0].entries[0].peer_id, 0xC2u);
  EXPECT_EQ(updates[0].entries[0].metric, 255);
  EXPECT_EQ(updates[0].entries[0].card_version, 6);  // the route's version without a card
  EXPECT_FALSE(updates[0].full_table);
}

TEST_F(RouteTableTest, ToldRingKeepsTheNewest400) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1000; id < 1450; ++id) {
    router.routes[id] = RouteEntry{.next_hop = "c:a", .metric = 2};
    hold_card(id);
    ids.push_back(id);
  }
  // This sync sends 450 entries. `told` keeps the last 400, from 1050 to 1449.
  sync_link(router, "c:b", ids, TableScope::kPartial, OwnEntry::kLeaveOut);
  // Telling 1000 again moves it to the newest end.
  const std::vector<std::uint64_t> again{1449, 1000};
  // Re-telling 1449 keeps it newest. Telling 1000 again appends it and evicts 1050, so the ring
  // runs 1051…1449 and then 1000.
  sync_link(router, "c:b", again, TableScope::kPartial, OwnEntry::kLeaveOut);
  const auto& told = router.links[1].told;
  ASSERT_EQ(told.size(), 400u);
  EXPECT_EQ(told.front(), 1051u);
  EXPECT_EQ(told[398], 1449u);
  EXPECT_EQ(told.back(), 1000u);
  // 450 entries went out as frames of 200, 200 and 50.
  const auto updates = updates_to(drain(), "c:b");
  // The first sync sends three frames (200, 200 and 50 entries) and the second sends one frame of
  // 2, for four updates in all.
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[0].entries.size(), 200u);
  EXPECT_EQ(updates[2].entries.size(), 50u);
}

struct FullTableRow {
  std::string name;
  bool own_card;
  bool own_hidden;
  std::size_t entries;
};
class FullTableLimit : public RouteTableTest, public testing::WithParamInterface<FullTableRow> {};
TEST_P(FullTableLimit, HoldsTheOwnEntryAndThe199LowestMetrics) {
  router.routes.clear();
  for (std::uint64_t i = 0; i < 250; ++i) {
    const std::uint64_t id = 5000 + i;
    // Metric = 7 − i mod 7. Residue 6 gives metric 1 and residue 0 gives metric 7.
    router.routes[id] = RouteEntry{.next_hop = "c:a", .metric = static_cast<std::uint8_t>(7 - i % 7)};
    hold_card(id);
  }
  // The version-3 own entry goes into the full table only when a card is set and not hidden. The
  // text is not parsed.
  if (GetParam().own_card) set_own_card(router, "not a card", 3, GetParam().own_hidden);
  drain();
  send_full_table(router, "c:b");
  const auto updates = updates_to(drain(), "c:b");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].full_table);
  // There are at most 200 entries: the own entry, if any, plus the lowest-metric routes. Without
  // an own entry the total stays 199 rather than filling the freed slot.
  ASSERT_EQ(updates[0].entries.size(), GetParam().entries);
  std::size_t at = 0;
  // When present, the own entry comes first with metric 0.
  if (GetParam().entries == 200) {
    EXPECT_EQ(updates[0].entries[0].peer_id, kOwn);
    EXPECT_EQ(updates[0].entries[0].metric, 0);
    EXPECT_EQ(updates[0].entries[0].card_version, 3);
    at = 1;
  }
  // 250 routes over metrics 1..7 (35 each of 1 and 2, 36 each of 3..7): the 199 kept are all
  // of metrics 1..5 (178) and 21 of metric 6.
  std::map<int, int> by_metric;
  for (; at < updates[0].entries.size(); ++at) by_metric[updates[0].entries[at].metric]++;
  EXPECT_EQ(by_metric[1], 35);
  EXPECT_EQ(by_metric[5], 36);
  EXPECT_EQ(by_metric[6], 21);
  EXPECT_EQ(by_metric.count(7), 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, FullTableLimit,
                         testing::Values(FullTableRow{"WithOwnCard", true, false, 200},
                                         FullTableRow{"WithoutOwnCard", false, false, 199},
                                         FullTableRow{"OwnCardHidden", true, true, 199}),
                         [](const auto& i) { return i.param.name; });

TEST_F(RouteTableTest, FullTableLeavesOutMetric8AndUnreachable) {
  // Metric 8 can be routed on but is not advertised in full tables. Metric 255 is left out as
  // well. Metric 7 and the direct neighbour kA are included.
  router.routes[0xC1] = RouteEntry{.next_hop = "c:a", .metric = 8};
  router.routes[0xC2] = RouteEntry{.next_hop = "c:a", .metric = 255};
  router.routes[0xC3] = RouteEntry{.next_hop = "c:a", .metric = 7};
  for (std::uint64_t id : {0xC1, 0xC2, 0xC3}) hold_card(id);
  send_full_table(router, "c:b");
  const auto updates = updates_to(drain(), "c:b");
  EXPECT_EQ(entry_for(updates, 0xC1), nullptr);
  EXPECT_EQ(entry_for(updates, 0xC2), nullptr);
  EXPECT_NE(entry_for(updates, 0xC3), nullptr);
  EXPECT_NE(entry_for(updates, kA), nullptr);
}

TEST_F(RouteTableTest, DropLinkMovesRoutesOrMakesThemUnreachable) {
  // c:b advertises 0xC1 at 1, so when c:a goes, 0xC1 moves to c:b at metric 2.
  update("c:b", false, {{.peer_id = 0xC1, .metric = 1}});
  router.routes[0xC1] = RouteEntry{.next_hop = "c:a", .metric = 2};
  router.routes[0xC2] = RouteEntry{.next_hop = "c:a", .metric = 2};
  router.now = 900;
  router.announce.clear();
  drain();
  // Dropping c:a reroutes each route that used it where another link advertises the peer. The
  // others, including the neighbour kA, become 255, stamped with the drop time and queued for
  // announcement.
  drop_link(router, "c:a");
  EXPECT_EQ(router.links.size(), 1u);
  EXPECT_EQ(router.routes.at(0xC1).next_hop, "c:b");
  EXPECT_EQ(router.routes.at(0xC1).metric, 2);
  EXPECT_FALSE(router.announce.contains(0xC1));
  EXPECT_EQ(router.routes.at(0xC2).metric, 255);
  EXPECT_EQ(router.routes.at(0xC2).updated, 900u);
  EXPECT_TRUE(router.announce.contains(0xC2));
  EXPECT_EQ(router.routes.at(kA).metric, 255);
  EXPECT_TRUE(router.announce.contains(kA));
  // All changes from one drop produce a single RoutesChanged output.
  EXPECT_EQ(only<RoutesChanged>(drain()).size(), 1u);
  EXPECT_TRUE(router.announce_scheduled);
  // Dropping an unknown key queues nothing.
  drop_link(router, "c:unknown");  // nothing happens
  EXPECT_TRUE(drain().empty());
}

TEST_F(RouteTableTest, BestAlternativeLinkPrefersLowestThenEarliest) {
  link("c:c");
  router.links[0].advertised[kFar] = 3;
  router.links[1].advertised[kFar] = 3;
  router.links[2].advertised[kFar] = 9;
  // c:a and c:b tie at 3. The earlier link in `links` wins. The excluded key c:none matches
  // nothing.
  auto best = best_alternative_link(router, kFar, "c:none");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->link, "c:a");
  // Excluding c:a leaves c:b, the next lowest.
  best = best_alternative_link(router, kFar, "c:a");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->link, "c:b");
  router.links[0].advertised.erase(kFar);
  // Only c:c's unusable 9 remains, so there is no alternative.
  EXPECT_FALSE(best_alternative_link(router, kFar, "c:b").has_value());
}

TEST_F(RouteTableTest, ReachablePeersAndNearbyReports) {
  router.routes[0xC1] = RouteEntry{.next_hop = "c:a", .metric = 8};
  router.routes[0xC2] = RouteEntry{.next_hop = "c:a", .metric = 255};
  router.routes[0xC3] = RouteEntry{.next_hop = "c:a", .metric = 2};  // no card
  hold_card(0xC1);
  hold_card(0xC2);
  router.ghosts.insert(kB);
  router.links[0].rssi = -61;
  // Reachable peers need a card and a metric of at most 8. 0xC2 at 255 and 0xC3 without a card are
  // excluded, while the ghost kB still counts.
  const auto reachable = reachable_peers(router);
  EXPECT_EQ(reachable.size(), 3u);  // kA, kB, 0xC1
  EXPECT_EQ(reachable.at(0xC1).metric, 8);
  // Reports take RSSI from the link for direct neighbours only, report hops equal to the route
  // metric, and mark ghosts as not visible.
  const auto reports = nearby_reports(router);
  ASSERT_EQ(reports.size(), 3u);
  for (const NearbyReport& r : reports) {
    if (r.id == kA) {
      EXPECT_EQ(r.rssi, -61);
      EXPECT_TRUE(r.visible);
      EXPECT_EQ(r.hops, 1);
    } else if (r.id == kB) {
      EXPECT_FALSE(r.visible);
    } else {
      EXPECT_EQ(r.id, 0xC1u);
      EXPECT_FALSE(r.rssi.has_value());
      EXPECT_EQ(r.hops, 8);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Route tick, expiry, pruning, announcements

TEST_F(RouteTableTest, FullTableSilenceExpiresARouteAfter200sUnlessLinkedDirectly) {
  update("c:a", false, {{.peer_id = kFar, .metric = 1}});
  hold_card(kFar);
  ASSERT_EQ(router.routes.at(kFar).metric, 2);
  // The neighbour's later full tables leave kFar out, so nothing refreshes it. Route ticks
  // check ages; the first tick more than 200 s after the last refresh makes the route unreachable.
  std::uint64_t previous_tick = 0;
  std::uint64_t tick = 0;
  while (router.routes.at(kFar).metric != 255) {
    previous_tick = tick;
    tick = *next_due_time(router);
    // This bounds the loop in case the route never expires.
    ASSERT_LT(tick, 300000u);
    at(tick);
    update("c:a", true, {{.peer_id = kA, .metric = 0}});
  }
  // The last tick at or before 200 s still leaves the route alive. The first tick after 200 s
  // marks it 255.
  EXPECT_LE(previous_tick, 200000u);
  EXPECT_GT(tick, 200000u);
  EXPECT_EQ(router.routes.at(kFar).updated, 0u);
  EXPECT_TRUE(router.announce.contains(kFar));
  // kA was never refreshed either, but it is linked directly.
  EXPECT_EQ(router.routes.at(kA).metric, 1);
  // The direct neighbour's route is also never refreshed, yet it stays at metric 1.
  EXPECT_EQ(router.routes.at(kA).updated, 0u);
  // The dead route waits for the next announcement, goes out poisoned, and is pruned with it.
  drain();
  // A new change is what schedules an announcement a second later. The expired kFar rides along in
  // it.
  update("c:a", false, {{.peer_id = 0xC1, .metric = 1}});
  at(router.now + 1000);
  EXPECT_EQ(entry_for(updates_to(drain(), "c:b"), kFar)->metric, 255);
  // Once announced, the dead route is pruned in the same run.
  EXPECT_FALSE(router.routes.contains(kFar));
}

TEST_F(RouteTableTest, PruneKeepsRoutesWaitingForAnnouncementOrYoung) {
  router.now = 10000;
  // At now = 10000, an unreachable route stamped 5999 is 4001 ms old and is pruned. One stamped
  // 6000 is exactly 4000 ms old and is kept.
  router.routes[0xC1] = RouteEntry{.next_hop = "c:a", .updated = 5999, .metric = 255};
  router.routes[0xC2] = RouteEntry{.next_hop = "c:a", .updated = 6000, .metric = 255};
  router.routes[0xC3] = RouteEntry{.next_hop = "c:a", .updated = 0, .metric = 255};
  router.routes[0xC4] = RouteEntry{.next_hop = "c:a", .updated = 0, .metric = 3};
  // A route still waiting to be announced survives pruning regardless of age. Reachable routes are
  // never pruned here.
  router.announce.insert(0xC3);
  prune_unreachable(router);
  EXPECT_FALSE(router.routes.contains(0xC1));
  EXPECT_TRUE(router.routes.contains(0xC2));
  EXPECT_TRUE(router.routes.contains(0xC3));
  EXPECT_TRUE(router.routes.contains(0xC4));
}

TEST_F(RouteTableTest, RouteTickSendsFullTablesAndAdvancesTheSequence) {
  at(15000);
  // The sequence advances once per route tick, from 0 to 1.
  EXPECT_EQ(router.own_sequence, 1);
  const auto outputs = drain();
  EXPECT_EQ(updates_to(outputs, "c:a").size(), 1u);
  EXPECT_EQ(updates_to(outputs, "c:b").size(), 1u);
  // c:a is sent kB, which is routed through the other link, at its route metric.
  EXPECT_EQ(entry_for(updates_to(outputs, "c:a"), kB)->metric, 1);
}

TEST_F(RouteTableTest, RouteIntervalHalvesAfterChangesAndDoublesWhenQuiet) {
  // Changed since start: the first tick keeps 15 s; then quiet ticks double it up to 60 s.
  std::vector<std::uint64_t> intervals;
  for (int i = 0; i < 5; ++i) {
    // Each tick runs at its due time. The interval is read after the tick has set the next one.
    at(*next_due_time(router));
    intervals.push_back(router.route_interval);
  }
  EXPECT_EQ(intervals, (std::vector<std::uint64_t>{15000, 30000, 60000, 60000, 60000}));
  // A period with a change halves it, down to 15 s and never below; quiet doubles it again.
  intervals.clear();
  for (std::uint64_t peer : {0xC1, 0xC2, 0xC3}) {
    // Each change first schedules an announcement, which runs a second later. The following action
    // is then the route tick.
    update("c:a", false, {{.peer_id = peer, .metric = 1}});
    at(*next_due_time(router));  // the announcement a second after the change
    ASSERT_TRUE(std::holds_alternative<RouteTick>(router.timed.front().action));
    at(*next_due_time(router));
    intervals.push_back(router.route_interval);
  }
  at(*next_due_time(router));
  intervals.push_back(router.route_interval);
  // The first period with a change halves 60 s to 30 s, then 15 s, and it stays at 15 s. A quiet
  // period doubles it back to 30 s.
  EXPECT_EQ(intervals, (std::vector<std::uint64_t>{30000, 15000, 15000, 30000}));
}

TEST_F(RouteTableTest, AnnounceCoalescesChangesWithinASecond) {
  router.now = 100;
  update("c:a", false, {{.peer_id = 0xC1, .metric = 1}});
  router.now = 600;
  // The second change, 500 ms later, joins the pending announcement. No second Announce action is
  // queued.
  update("c:a", false, {{.peer_id = 0xC2, .metric = 1}});
  // Cards are added only now. The announcement checks card presence when it runs, not when the
  // change arrived.
  hold_card(0xC1);
  hold_card(0xC2);
  EXPECT_EQ(std::count_if(router.timed.begin(), router.timed.end(),
                          [](const TimedAction& t) { return std::holds_alternative<Announce>(t.action); }),
            1);
  drain();
  // The announcement is due 1000 ms after the first change, at 1100. At 1099 nothing has gone out.
  at(1099);
  EXPECT_TRUE(updates_to(drain(), "c:b").empty());
  at(1100);
  const auto outputs = drain();
  const auto to_b = updates_to(outputs, "c:b");
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_FALSE(to_b[0].full_table);
  // One partial update to c:b carries both changed peers.
  EXPECT_EQ(to_b[0].entries.size(), 2u);
  EXPECT_EQ(entry_for(to_b, 0xC1)->metric, 2);
  // Back to c:a, where they came from, they go poisoned.
  EXPECT_EQ(entry_for(updates_to(outputs, "c:a"), 0xC1)->metric, 255);
  EXPECT_TRUE(router.announce.empty());
  EXPECT_FALSE(router.announce_scheduled);
}

}  // namespace
}  // namespace korvane::core
