// Whole meshes of routers on virtual links, driven by a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <set>

#include "mesh_harness.hpp"
#include "router_test_util.hpp"

namespace korvane::core {
namespace {

using namespace testing_peers;

std::size_t count_delivered(const SimNode& node, const Bytes& payload) {
  return static_cast<std::size_t>(std::count_if(node.delivered.begin(), node.delivered.end(),
                                                [&](const Delivered& d) { return d.payload == payload; }));
}

bool learned_card_of(const SimNode& node, std::uint64_t id) {
  return std::any_of(node.learned.begin(), node.learned.end(), [id](const CardLearned& c) { return c.card.id == id; });
}

// A line A - B - C - D; the links use different write sizes so frames are really cut.
class LineMesh : public testing::Test {
 protected:
  static constexpr std::size_t A = 0, B = 1, C = 2, D = 3;
  MeshSim sim;
  std::size_t ab = 0, bc = 0, cd = 0;

  void SetUp() override {
    for (int i = 0; i < 4; ++i) sim.add_node();
    ab = sim.connect(A, B, 20, 182);
    bc = sim.connect(B, C, 512, 20);
    cd = sim.connect(C, D, 101, 244);
  }
};

TEST_F(LineMesh, ConvergesWithinSecondsAndLearnsFarCardsThroughRequests) {
  sim.run_until(5000);
  for (std::size_t from = 0; from < 4; ++from) {
    for (std::size_t to = 0; to < 4; ++to) {
      if (from == to) continue;
      const RouteEntry* route = sim.route(from, to);
      ASSERT_NE(route, nullptr) << from << " -> " << to;
      EXPECT_EQ(route->metric, from > to ? from - to : to - from) << from << " -> " << to;
      EXPECT_TRUE(sim.node(from).router.cards.contains(sim.id(to)));
    }
  }
  EXPECT_EQ(sim.route(A, D)->next_hop, *sim.key_towards(A, B));
  // A learned D's card: it asked B for it, and B answered with a relayed card.
  EXPECT_TRUE(learned_card_of(sim.node(A), sim.id(D)));
  bool asked = false;
  bool answered = false;
  for (const SentRecord& r : sim.sent()) {
    if (r.from == A && r.header.kind == FrameKind::kCardRequest) {
      const auto ids = decode_card_request(r.payload);
      asked |= std::find(ids.begin(), ids.end(), sim.id(D)) != ids.end();
    }
    if (r.from == B && r.to == A && r.header.kind == FrameKind::kRelayedCard) {
      answered |= to_string(r.payload) == sim.node(D).peer.card;
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(answered);
  const auto nearby = nearby_reports(sim.node(A).router);
  ASSERT_EQ(nearby.size(), 3u);
  for (const NearbyReport& r : nearby) EXPECT_EQ(r.rssi.has_value(), r.id == sim.id(B));
}

TEST_F(LineMesh, RoutedDeliveryArrivesOnceWithItsHopCount) {
  sim.run_until(5000);
  const Bytes payload{'h', 'i'};
  EXPECT_TRUE(sim.send(A, sim.id(D), payload, false));
  sim.run_for(1000);
  ASSERT_EQ(count_delivered(sim.node(D), payload), 1u);
  EXPECT_EQ(sim.node(D).delivered.back().hops, 3);
  EXPECT_EQ(sim.node(D).delivered.back().source, sim.id(A));
  // Only routed frames carried it: no flood on the way.
  for (const SentRecord& r : sim.sent()) {
    if (r.payload == payload) {
      EXPECT_EQ(r.header.kind, FrameKind::kRouted);
    }
  }
  // A large payload is cut into 255 pieces at A's write size of 20 and still arrives.
  const Bytes large(3315 - kFrameHeaderSize, 0x5A);
  EXPECT_TRUE(sim.send(A, sim.id(C), large, false));
  sim.run_for(5000);
  EXPECT_EQ(count_delivered(sim.node(C), large), 1u);
  EXPECT_EQ(sim.node(C).delivered.back().hops, 2);
  // One byte more cannot leave A toward B: not answered as routed.
  EXPECT_FALSE(sim.send(A, sim.id(C), Bytes(3316 - kFrameHeaderSize, 1), false));
}

TEST_F(LineMesh, RouteIntervalHalvesWithChangesAndDoublesWhenQuiet) {
  std::vector<std::uint64_t> intervals;
  std::uint64_t last = sim.node(A).router.route_interval;
  auto watch = [&](std::uint64_t until) {
    while (sim.now() < until) {
      sim.run_for(500);
      if (sim.node(A).router.route_interval != last) {
        last = sim.node(A).router.route_interval;
        intervals.push_back(last);
      }
    }
  };
  watch(200000);
  EXPECT_EQ(intervals, (std::vector<std::uint64_t>{30000, 60000}));
  // A newcomer next to A in two periods running: 30 s, then 15 s; then quiet again.
  intervals.clear();
  sim.connect(A, sim.add_node());
  while (intervals.empty()) watch(sim.now() + 500);
  sim.connect(A, sim.add_node());
  watch(sim.now() + 200000);
  EXPECT_EQ(intervals, (std::vector<std::uint64_t>{30000, 15000, 30000, 60000}));
}

// A square A - B - D - C - A: two ways from A to D.
class SquareMesh : public testing::Test {
 protected:
  static constexpr std::size_t A = 0, B = 1, C = 2, D = 3;
  MeshSim sim;
  std::map<std::size_t, std::size_t> to_d;  // the link of B and of C to D

  void SetUp() override {
    for (int i = 0; i < 4; ++i) sim.add_node();
    sim.connect(A, B);
    to_d[B] = sim.connect(B, D, 64, 64);
    sim.connect(A, C, 100, 100);
    to_d[C] = sim.connect(C, D);
    sim.run_until(10000);
  }
  std::size_t via() const { return *sim.key_towards(A, B) == sim.route(A, D)->next_hop ? B : C; }
};

TEST_F(SquareMesh, BrokenLinkMovesTheRouteToTheOtherSideAndComesBack) {
  ASSERT_EQ(sim.route(A, D)->metric, 2);
  const std::size_t first = via();
  const std::size_t other = first == B ? C : B;
  sim.disconnect(to_d[first]);

  // The cut-off side announces D unreachable a second later, and A moves over at once.
  sim.run_for(2000);
  EXPECT_EQ(sim.route(A, D)->metric, 2);
  EXPECT_EQ(sim.route(A, D)->next_hop, *sim.key_towards(A, other));
  const Bytes later{'l'};
  EXPECT_TRUE(sim.send(A, sim.id(D), later, false));
  sim.run_for(1000);
  EXPECT_EQ(count_delivered(sim.node(D), later), 1u);
  EXPECT_EQ(sim.node(D).delivered.back().hops, 2);

  // The cut-off side learns the long way round from A's next full table.
  sim.run_for(60000);
  ASSERT_NE(sim.route(first, D), nullptr);
  EXPECT_EQ(sim.route(first, D)->metric, 3);
  // The link comes back: the shorter way returns for that side.
  sim.connect(first, D);
  sim.run_for(3000);
  EXPECT_EQ(sim.route(first, D)->metric, 1);
  EXPECT_EQ(sim.route(A, D)->metric, 2);
}

TEST_F(LineMesh, CutOffPeerIsFloodedWhenAllowedUntilItsLinkReturns) {
  sim.run_until(5000);
  sim.disconnect(cd);
  sim.run_for(3000);
  ASSERT_NE(sim.route(A, D), nullptr);
  EXPECT_EQ(sim.route(A, D)->metric, 255);
  EXPECT_EQ(sim.route(B, D)->metric, 255);
  const Bytes payload{'x'};
  EXPECT_FALSE(sim.send(A, sim.id(D), payload, false));
  sim.run_for(1000);
  EXPECT_TRUE(
      std::none_of(sim.sent().begin(), sim.sent().end(), [&](const SentRecord& r) { return r.payload == payload; }));
  EXPECT_FALSE(sim.send(A, sim.id(D), payload, true));
  sim.run_for(1000);
  // The flood went down the line with ttl falling, and died at C.
  std::map<std::size_t, std::vector<std::uint8_t>> ttl_by_sender;
  for (const SentRecord& r : sim.sent()) {
    if (r.payload == payload) {
      EXPECT_EQ(r.header.kind, FrameKind::kFlooded);
      ttl_by_sender[r.from].push_back(r.header.ttl);
    }
  }
  EXPECT_EQ(ttl_by_sender[A], (std::vector<std::uint8_t>{8}));
  EXPECT_EQ(ttl_by_sender[B], (std::vector<std::uint8_t>{7}));
  EXPECT_TRUE(ttl_by_sender[C].empty());  // its only other link is gone
  EXPECT_EQ(count_delivered(sim.node(D), payload), 0u);
  // A prunes the dead route after announcing it.
  sim.run_for(60000);
  EXPECT_EQ(sim.route(A, D), nullptr);

  // The link returns: routes come back within seconds and sends are routed again.
  sim.connect(C, D);
  sim.run_for(4000);
  ASSERT_NE(sim.route(A, D), nullptr);
  EXPECT_EQ(sim.route(A, D)->metric, 3);
  const Bytes again{'y'};
  EXPECT_TRUE(sim.send(A, sim.id(D), again, true));
  sim.run_for(1000);
  EXPECT_EQ(count_delivered(sim.node(D), again), 1u);
  EXPECT_EQ(sim.node(D).delivered.back().hops, 3);
}

// A star: one hub with several leaves. Floods from one leaf to a peer nobody knows.
struct FanRow {
  std::string name;
  std::size_t leaves;
  std::size_t repeats;  // by the hub
};
class StarFlood : public testing::TestWithParam<FanRow> {};
TEST_P(StarFlood, HubRepeatsOnALogarithmicShareAndEveryoneOnce) {
  MeshSim sim;
  const std::size_t hub = sim.add_node();
  for (std::size_t i = 0; i < GetParam().leaves; ++i) sim.connect(hub, sim.add_node());
  sim.run_until(5000);
  const Bytes payload{'f'};
  EXPECT_FALSE(sim.send(1, 0xDEADBEEF, payload, true));
  sim.run_for(2000);
  std::map<std::size_t, std::size_t> repeats;
  for (const SentRecord& r : sim.sent()) {
    if (r.payload == payload) repeats[r.from]++;
  }
  EXPECT_EQ(repeats[1], 1u);  // the sender's only link
  EXPECT_EQ(repeats[hub], GetParam().repeats);
  // A leaf has no link but the hub's, which is excluded: none repeats.
  EXPECT_EQ(repeats.size(), 2u);
}
INSTANTIATE_TEST_SUITE_P(Table, StarFlood,
                         testing::Values(FanRow{"ThreeOthers", 4, 3}, FanRow{"FourOthers", 5, 3},
                                         FanRow{"NineOthers", 10, 5}),
                         [](const auto& i) { return i.param.name; });

TEST(CliqueFlood, CopiesHeardMeanwhileThinTheRepeats) {
  // Six nodes all linked to each other: every node hears the flood from several sides before its
  // own delay is over, so far fewer than the 5 * 4 possible repeats go out.
  MeshSim sim;
  for (int i = 0; i < 6; ++i) sim.add_node();
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = a + 1; b < 6; ++b) sim.connect(a, b);
  }
  sim.run_until(5000);
  // Without thinning every round would cost 5 + 5 * 3 frames (four candidates keep three).
  std::size_t total = 0;
  std::size_t silent = 0;  // receivers that kept quiet
  for (int round = 0; round < 20; ++round) {
    const Bytes payload{'c', static_cast<std::uint8_t>(round)};
    sim.send(round % 6, 0xDEADBEEF, payload, true);
    sim.run_for(1000);
    std::set<std::size_t> repeaters;
    for (const SentRecord& r : sim.sent()) {
      if (r.payload != payload) continue;
      ++total;
      if (r.from != static_cast<std::size_t>(round % 6)) repeaters.insert(r.from);
    }
    silent += 5 - repeaters.size();
  }
  EXPECT_GT(silent, 0u);
  EXPECT_LT(total, 20u * 20);
}

TEST(GhostMesh, HiddenPeerIsRelayedHiddenAndStopsBeingAdvertised) {
  MeshSim sim;
  for (int i = 0; i < 3; ++i) sim.add_node();
  sim.connect(0, 1);
  sim.connect(1, 2);
  sim.run_until(5000);
  ASSERT_EQ(sim.route(0, 2)->metric, 2);

  const std::string hidden = card_of(sim.node(2).peer, 2, /*ghost=*/true);
  set_own_card(sim.node(2).router, hidden, 2, true);
  sim.run_for(3000);
  // B learned it in the hello and pushed it to A, which it had told about C.
  EXPECT_TRUE(sim.node(1).router.ghosts.contains(sim.id(2)));
  EXPECT_TRUE(sim.node(0).router.ghosts.contains(sim.id(2)));
  EXPECT_EQ(sim.node(0).router.cards.at(sim.id(2)).text, hidden);
  for (const NearbyReport& r : nearby_reports(sim.node(0).router)) EXPECT_EQ(r.visible, r.id != sim.id(2));
  // C's own entry and B's entry for C are gone from every later route update.
  const std::size_t mark = sim.sent().size();
  sim.run_for(120000);
  for (std::size_t i = mark; i < sim.sent().size(); ++i) {
    const SentRecord& r = sim.sent()[i];
    if (r.header.kind != FrameKind::kRouteUpdate) continue;
    auto update = decode_route_update(r.payload);
    ASSERT_TRUE(update.has_value());
    for (const RouteUpdateEntry& e : update->entries) EXPECT_NE(e.peer_id, sim.id(2));
  }
  // Messages to the hidden peer still get through.
  const Bytes payload{'g'};
  sim.send(0, sim.id(2), payload, true);
  sim.run_for(1000);
  EXPECT_EQ(count_delivered(sim.node(2), payload), 1u);

  // Unrefreshed, A's route to C becomes unreachable 200 s after its last refresh; B, linked
  // directly, keeps its own.
  const std::uint64_t refreshed = sim.route(0, 2)->updated;
  sim.run_until(refreshed + 200000);
  EXPECT_EQ(sim.route(0, 2)->metric, 2);
  // The route tick that finds it expired schedules its announcement, which prunes it a second
  // later: no later change is needed to clear it out.
  while (sim.now() < refreshed + 260001 && sim.route(0, 2) != nullptr && sim.route(0, 2)->metric == 2) sim.run_for(100);
  ASSERT_NE(sim.route(0, 2), nullptr);
  EXPECT_EQ(sim.route(0, 2)->metric, 255);
  EXPECT_TRUE(reachable_peers(sim.node(0).router).count(sim.id(2)) == 0);
  sim.run_for(1000);
  EXPECT_EQ(sim.route(0, 2), nullptr);
  EXPECT_EQ(sim.route(1, 2)->metric, 1);
}

// A second link to the same peer is closed however long the first has been quiet: the first retires
// by going stale or down, never because someone else presented the same card.
class DuplicateLinkMesh : public testing::TestWithParam<std::uint64_t> {};
TEST_P(DuplicateLinkMesh, TheFirstLinkKeepsThePeer) {
  MeshSim sim;
  sim.add_node();
  sim.add_node();
  const std::size_t first = sim.connect(0, 1);
  sim.run_until(5000);
  sim.set_muted(first, true);
  const std::uint64_t heard = std::max(sim.node(0).router.links[0].last_heard, sim.node(1).router.links[0].last_heard);
  sim.run_until(heard + GetParam());
  const std::size_t second = sim.connect(0, 1);
  sim.run_for(500);
  EXPECT_TRUE(sim.link(first).up);
  EXPECT_FALSE(sim.link(second).up);
  for (std::size_t n : {0u, 1u}) {
    ASSERT_EQ(sim.node(n).router.links.size(), 1u);
    EXPECT_EQ(sim.route(n, 1 - n)->metric, 1);
    EXPECT_EQ(sim.route(n, 1 - n)->next_hop, sim.node(n).router.links[0].link);
  }
}
INSTANTIATE_TEST_SUITE_P(QuietFor, DuplicateLinkMesh, testing::Values(10000, 20000));

// A neighbour replaying a real peer's card in its own hello: the real peer keeps its link, its
// route and its traffic; the replaying link is closed.
TEST(ReplayedCardMesh, RealNeighbourKeepsItsLinkAndTraffic) {
  constexpr std::size_t kNode = 0, kReal = 1, kReplayer = 2, kFar = 3;
  MeshSim sim;
  for (int i = 0; i < 4; ++i) sim.add_node();
  const std::size_t real_link = sim.connect(kNode, kReal);
  sim.connect(kReal, kFar);
  sim.run_until(5000);
  // The replayer presents the real peer's card as its own.
  set_own_card(sim.node(kReplayer).router, sim.node(kReal).peer.card, 1, false);
  const std::size_t replay_link = sim.connect(kNode, kReplayer);
  sim.run_for(2000);
  EXPECT_FALSE(sim.link(replay_link).up);
  EXPECT_TRUE(sim.link(real_link).up);
  EXPECT_EQ(sim.node(kNode).router.drops.duplicate_links, 1u);
  EXPECT_EQ(sim.route(kNode, kReal)->next_hop, *sim.key_towards(kNode, kReal));
  EXPECT_EQ(sim.route(kNode, kFar)->next_hop, *sim.key_towards(kNode, kReal));
  // Traffic both ways, direct and through the real peer, keeps arriving.
  for (std::uint8_t round = 0; round < 3; ++round) {
    const Bytes to_real{'r', round}, from_real{'b', round}, to_far{'f', round};
    EXPECT_TRUE(sim.send(kNode, sim.id(kReal), to_real, false));
    EXPECT_TRUE(sim.send(kReal, sim.id(kNode), from_real, false));
    EXPECT_TRUE(sim.send(kNode, sim.id(kFar), to_far, false));
    sim.run_for(20000);
    EXPECT_EQ(count_delivered(sim.node(kReal), to_real), 1u);
    EXPECT_EQ(count_delivered(sim.node(kNode), from_real), 1u);
    EXPECT_EQ(count_delivered(sim.node(kFar), to_far), 1u);
  }
  EXPECT_TRUE(sim.node(kReplayer).delivered.empty());
}

// A hostile neighbour M of hub H names half a million made-up peers in its route updates while
// A - H - B exchange messages. H keeps its tables at their bounds, never passes the made-up peers on
// as reachable, announces each of the few it took as unreachable once when it expires, and A and B
// keep hearing each other.
TEST(HostileMesh, RouteSpamStaysAtTheHubAndHonestTrafficFlows) {
  constexpr std::size_t kHub = 0, kA = 1, kB = 2, kSpammer = 3;
  constexpr std::uint64_t kMadeUp = 0x6600000000000000ull;
  constexpr std::size_t kIds = 500000, kPerFrame = 2000;
  MeshSim sim;
  for (int i = 0; i < 4; ++i) sim.add_node();
  sim.connect(kHub, kA);
  sim.connect(kHub, kB);
  const std::size_t hostile = sim.connect(kHub, kSpammer);
  sim.run_until(5000);
  const LinkKey from_spammer = *sim.key_towards(kHub, kSpammer);
  const std::size_t mark = sim.sent().size();

  RouterSizes midway{};
  std::uint32_t message = 0;
  for (std::size_t begin = 0; begin < kIds; begin += kPerFrame) {
    std::vector<RouteUpdateEntry> entries;
    for (std::size_t i = begin; i < begin + kPerFrame; ++i)
      entries.push_back({.peer_id = kMadeUp + i, .sequence = 1, .metric = 1, .card_version = 3});
    sim.inject(kSpammer, hostile, update_frame(false, std::move(entries)));
    sim.run_for(200);
    if (begin == kIds / 2) midway = router_sizes(sim.node(kHub).router);
    if (begin % (50 * kPerFrame) == 0) {
      const Bytes payload{'m', static_cast<std::uint8_t>(++message)};
      EXPECT_TRUE(sim.send(kA, sim.id(kB), payload, false));
      sim.run_for(500);
      EXPECT_EQ(count_delivered(sim.node(kB), payload), 1u);
    }
  }
  const RouterState& hub = sim.node(kHub).router;
  const RouterSizes flooded = router_sizes(hub);
  const auto through_spammer = std::count_if(hub.routes.begin(), hub.routes.end(),
                                             [&](const auto& e) { return e.second.next_hop == from_spammer; });
  EXPECT_EQ(static_cast<std::size_t>(through_spammer), kMaxRoutesPerLink);
  EXPECT_EQ(hub.routes.size(), 3 + kMaxRoutesPerLink - 1);
  EXPECT_EQ(find_router_link(hub, from_spammer)->advertised.size(), kMaxAdvertisedPerLink);
  EXPECT_EQ(flooded.routes, midway.routes);
  EXPECT_EQ(flooded.advertised, midway.advertised);
  EXPECT_EQ(flooded.card_asked, midway.card_asked);
  // Flat: the only growth between half-way and the end is a few seen ids of the honest messages.
  EXPECT_LE(flooded.bytes, midway.bytes + 1024);

  // Long after: every made-up route expired, was announced once and pruned; A and B still talk.
  sim.run_for(300000);
  EXPECT_EQ(sim.node(kHub).router.routes.size(), 3u);
  std::map<std::size_t, std::size_t> made_up_told;  // per honest neighbour
  for (std::size_t i = mark; i < sim.sent().size(); ++i) {
    const SentRecord& r = sim.sent()[i];
    if (r.from != kHub || r.to == kSpammer || r.header.kind != FrameKind::kRouteUpdate) continue;
    const auto update = decode_route_update(r.payload);
    ASSERT_TRUE(update.has_value());
    for (const RouteUpdateEntry& e : update->entries) {
      if (e.peer_id < kMadeUp || e.peer_id >= kMadeUp + kIds) continue;
      EXPECT_EQ(e.metric, kUnreachableMetric);
      made_up_told[r.to] += 1;
    }
  }
  EXPECT_EQ(made_up_told[kA], kMaxRoutesPerLink - 1);
  EXPECT_EQ(made_up_told[kB], kMaxRoutesPerLink - 1);
  EXPECT_FALSE(sim.node(kA).router.routes.contains(kMadeUp));
  const Bytes last{'l'};
  EXPECT_TRUE(sim.send(kB, sim.id(kA), last, false));
  sim.run_for(500);
  EXPECT_EQ(count_delivered(sim.node(kA), last), 1u);
}

// Forty nodes scattered at random, each linked to at most five near neighbours.
TEST(RandomMesh, EveryPairWithin8HopsGetsARouteAndNothingArrivesTwice) {
  std::mt19937_64 random(20240607);
  constexpr std::size_t kNodes = 40;
  MeshSim sim;
  std::vector<std::pair<double, double>> where;
  std::uniform_real_distribution<double> coordinate(0.0, 1.0);
  for (std::size_t i = 0; i < kNodes; ++i) {
    sim.add_node();
    where.emplace_back(coordinate(random), coordinate(random));
  }
  std::vector<std::set<std::size_t>> graph(kNodes);
  const std::uint64_t sizes[] = {20, 64, 185, 247, 512};
  for (std::size_t a = 0; a < kNodes; ++a) {
    for (std::size_t b = a + 1; b < kNodes; ++b) {
      const double dx = where[a].first - where[b].first;
      const double dy = where[a].second - where[b].second;
      if (dx * dx + dy * dy > 0.05 || graph[a].size() >= 5 || graph[b].size() >= 5) continue;
      graph[a].insert(b);
      graph[b].insert(a);
      sim.connect(a, b, sizes[random() % 5], sizes[random() % 5]);
    }
  }
  // Hop distances by breadth-first search.
  std::vector<std::vector<int>> distance(kNodes, std::vector<int>(kNodes, -1));
  for (std::size_t s = 0; s < kNodes; ++s) {
    std::queue<std::size_t> queue;
    distance[s][s] = 0;
    queue.push(s);
    while (!queue.empty()) {
      const std::size_t n = queue.front();
      queue.pop();
      for (std::size_t m : graph[n]) {
        if (distance[s][m] < 0) {
          distance[s][m] = distance[s][n] + 1;
          queue.push(m);
        }
      }
    }
  }
  sim.run_until(60000);

  std::size_t pairs = 0;
  std::size_t far_pairs = 0;
  for (std::size_t a = 0; a < kNodes; ++a) {
    const auto reachable = reachable_peers(sim.node(a).router);
    for (std::size_t b = 0; b < kNodes; ++b) {
      const int d = distance[a][b];
      if (a == b || d < 0 || d > 8) continue;
      ++pairs;
      far_pairs += d >= 4 ? 1 : 0;
      auto it = reachable.find(sim.id(b));
      ASSERT_NE(it, reachable.end()) << a << " -> " << b << " at " << d << " hops";
      EXPECT_GE(it->second.metric, d);
    }
  }
  EXPECT_GT(pairs, 300u);  // the layout really is a multi-hop mesh
  EXPECT_GT(far_pairs, 20u);

  // Every node sends to five others, routed when it can and flooded otherwise.
  std::map<Bytes, std::size_t> expected;  // payload -> destination node
  for (std::size_t a = 0; a < kNodes; ++a) {
    for (int k = 0; k < 5; ++k) {
      const std::size_t b = (a + 1 + random() % (kNodes - 1)) % kNodes;
      const Bytes payload{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(k), 0xAB};
      expected[payload] = b;
      sim.send(a, sim.id(b), payload, true);
    }
  }
  sim.run_for(5000);
  for (const auto& [payload, to] : expected) {
    const std::size_t from = payload[0];
    const bool connected = distance[from][to] >= 0 && distance[from][to] <= 8;
    EXPECT_EQ(count_delivered(sim.node(to), payload), connected ? 1u : 0u) << from << " -> " << to;
  }
  for (std::size_t n = 0; n < kNodes; ++n) {
    std::map<Bytes, int> seen;
    for (const Delivered& d : sim.node(n).delivered) EXPECT_EQ(++seen[d.payload], 1) << "delivered twice at " << n;
  }
}

}  // namespace
}  // namespace korvane::core
