// A hostile neighbour in radio range, scripted frame by frame against one router: repeated card
// requests, route updates naming made-up peers by the hundred thousand, a link that never says
// hello. Each test asserts the exact bound the router keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "korvane/core/card.hpp"
#include "korvane/core/router.hpp"
#include "router_test_util.hpp"

namespace korvane::core {
namespace {

using namespace testing_peers;

constexpr std::uint64_t kMadeUpBase = 0x7700000000000000ull;

class RouterFloodTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    self_ = new TestPeer(make_peer(11));
    honest_ = new TestPeer(make_peer(12));
    attacker_ = new TestPeer(make_peer(13));
    friend_ = new TestPeer(make_peer(14));
    big_card_ = new std::string(padded_card_of(*friend_, kMaxCardSize));
  }
  static void TearDownTestSuite() {
    delete self_;
    delete honest_;
    delete attacker_;
    delete friend_;
    delete big_card_;
  }
  static const TestPeer& self() { return *self_; }
  static const TestPeer& honest() { return *honest_; }
  static const TestPeer& attacker() { return *attacker_; }
  static const TestPeer& buddy() { return *friend_; }  // a peer whose card this node holds
  static const std::string& big_card() { return *big_card_; }

  RouterState router = new_router_state(self().id, 5);

  // The node with its own card, the honest neighbour on c:h and the attacker on c:m, both having
  // said hello.
  void SetUp() override {
    set_own_card(router, self().card, 1, false);
    add_link(router, "c:h", -50, 512);
    add_link(router, "c:m", -50, 512);
    receive_frame(router, "c:h", hello_frame(honest().card));
    receive_frame(router, "c:m", hello_frame(attacker().card));
    take_router_outputs(router);
  }
  void at(std::uint64_t now) {
    advance_router_clock(router, now);
    run_due_actions(router);
  }
  // What the node queued for one link, in frames of one kind and in bytes.
  struct Queued {
    std::size_t frames = 0;
    std::size_t bytes = 0;
  };
  Queued queued(const LinkKey& link, FrameKind kind) {
    Queued q;
    for (const SentFrame& s : sent_of_kind(take_router_outputs(router), kind)) {
      if (s.link != link) continue;
      q.frames += 1;
      q.bytes += kFrameHeaderSize + s.frame.payload.size();
    }
    return q;
  }
  std::size_t routes_through(const LinkKey& link) const {
    return static_cast<std::size_t>(std::count_if(router.routes.begin(), router.routes.end(),
                                                  [&](const auto& e) { return e.second.next_hop == link; }));
  }

 private:
  static inline TestPeer* self_ = nullptr;
  static inline TestPeer* honest_ = nullptr;
  static inline TestPeer* attacker_ = nullptr;
  static inline TestPeer* friend_ = nullptr;
  static inline std::string* big_card_ = nullptr;
};

Bytes card_request(const std::vector<std::uint64_t>& ids) {
  return link_frame(FrameKind::kCardRequest, encode_card_request(ids));
}

// ---------------------------------------------------------------------------------------------
// Card requests

// One 536-byte request naming the same peer 64 times, whose card is as large as a card may be.
TEST_F(RouterFloodTest, RepeatedCardRequestIsAnsweredOncePerLinkAndPeerPer10s) {
  router.cards[buddy().id] = StoredCard{.version = 1, .text = big_card()};
  const Bytes request = card_request(std::vector<std::uint64_t>(kMaxCardRequestIds, buddy().id));
  ASSERT_EQ(request.size(), 536u);
  const std::size_t one_answer = kFrameHeaderSize + big_card().size();

  router.now = 1000;
  receive_frame(router, "c:m", request);
  Queued q = queued("c:m", FrameKind::kRelayedCard);
  EXPECT_EQ(q.frames, 1u);
  EXPECT_EQ(q.bytes, one_answer);  // not 64 of them

  // 100 more such requests within the same 10 s: nothing more.
  for (int i = 0; i < 100; ++i) receive_frame(router, "c:m", request);
  q = queued("c:m", FrameKind::kRelayedCard);
  EXPECT_EQ(q.frames, 0u);
  EXPECT_EQ(q.bytes, 0u);
  EXPECT_EQ(router.drops.card_answers, 63u + 100u * 64u);

  // Another link asking is answered for itself; the asker is answered again 10 s later.
  receive_frame(router, "c:h", request);
  EXPECT_EQ(queued("c:h", FrameKind::kRelayedCard).frames, 1u);
  router.now = 10999;
  receive_frame(router, "c:m", request);
  EXPECT_EQ(queued("c:m", FrameKind::kRelayedCard).frames, 0u);
  router.now = 11000;
  receive_frame(router, "c:m", request);
  EXPECT_EQ(queued("c:m", FrameKind::kRelayedCard).bytes, one_answer);
}

TEST_F(RouterFloodTest, RequestOf64DistinctHeldCardsIsAnsweredInFullOnce) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < kMaxCardRequestIds; ++i) {
    ids.push_back(kMadeUpBase + i);
    router.cards[kMadeUpBase + i] = StoredCard{.version = 1, .text = "card " + std::to_string(i)};
  }
  receive_frame(router, "c:m", card_request(ids));
  EXPECT_EQ(queued("c:m", FrameKind::kRelayedCard).frames, 64u);
  for (int i = 0; i < 100; ++i) receive_frame(router, "c:m", card_request(ids));
  EXPECT_EQ(queued("c:m", FrameKind::kRelayedCard).frames, 0u);
  EXPECT_EQ(router_sizes(router).cards_answered, 64u);
  // The route tick forgets answers past the 10 s rule.
  at(kFirstRouteTickMs + 10000);
  EXPECT_EQ(router_sizes(router).cards_answered, 0u);
}

// ---------------------------------------------------------------------------------------------
// Route updates naming made-up peers

// The attacker's updates: `count` made-up ids from `first`, in frames of 2000 entries, every one
// claimed as a direct neighbour of the attacker with a fresh card version.
void spam_routes(RouterState& router, std::uint64_t first, std::size_t count, bool full) {
  constexpr std::size_t kPerFrame = 2000;
  for (std::size_t begin = 0; begin < count; begin += kPerFrame) {
    std::vector<RouteUpdateEntry> entries;
    for (std::size_t i = begin; i < std::min(count, begin + kPerFrame); ++i) {
      entries.push_back({.peer_id = first + i, .sequence = 1, .metric = 1, .card_version = 7});
    }
    receive_frame(router, "c:m", update_frame(full, std::move(entries)));
    take_router_outputs(router);  // what the transport does after every frame
  }
}

TEST_F(RouterFloodTest, HalfAMillionMadeUpIdsLeaveTheTablesAtTheirBounds) {
  // The honest neighbour brings 50 peers first.
  std::vector<RouteUpdateEntry> honest_peers;
  for (std::uint64_t i = 0; i < 50; ++i) honest_peers.push_back({.peer_id = 0x4400 + i, .metric = 1});
  receive_frame(router, "c:h", update_frame(true, honest_peers));
  take_router_outputs(router);
  const std::size_t honest_routes = router.routes.size();  // honest, attacker and the 50
  ASSERT_EQ(honest_routes, 52u);

  router.now = 1000;
  spam_routes(router, kMadeUpBase, 10000, false);
  const RouterSizes early = router_sizes(router);
  spam_routes(router, kMadeUpBase + 10000, 490000, false);
  const RouterSizes late = router_sizes(router);

  const RouterLink& m = *find_router_link(router, "c:m");
  EXPECT_EQ(routes_through("c:m"), kMaxRoutesPerLink);  // its own route and 399 made-up ones
  EXPECT_EQ(router.routes.size(), honest_routes - 1 + kMaxRoutesPerLink);
  EXPECT_EQ(m.advertised.size(), kMaxAdvertisedPerLink);
  EXPECT_EQ(m.direct.size(), kMaxDirectPerLink);
  EXPECT_EQ(router.card_asked.size(), 50u + kMaxRoutesPerLink - 1);
  EXPECT_EQ(router.drops.route_entries, 500000u - (kMaxRoutesPerLink - 1));
  // Made-up peers have no card, so none is ever advertised as reachable to the honest neighbour.
  const std::vector<std::uint64_t> ids{kMadeUpBase, kMadeUpBase + 1};
  sync_link(router, "c:h", ids, TableScope::kPartial, OwnEntry::kLeaveOut);
  EXPECT_EQ(queued("c:h", FrameKind::kRouteUpdate).frames, 0u);

  // Flat: nothing grew between 10,000 and 500,000 ids.
  EXPECT_EQ(late.routes, early.routes);
  EXPECT_EQ(late.advertised, early.advertised);
  EXPECT_EQ(late.direct, early.direct);
  EXPECT_EQ(late.card_asked, early.card_asked);
  EXPECT_EQ(late.announce, early.announce);
  EXPECT_EQ(late.card_wants, 0u);
  EXPECT_EQ(late.bytes, early.bytes);
  const std::string line = describe_router_sizes(router);
  EXPECT_NE(line.find(" routes=" + std::to_string(router.routes.size()) + " "), std::string::npos) << line;
  EXPECT_NE(line.find(" dropped_route_entries=" + std::to_string(router.drops.route_entries) + " "), std::string::npos);

  // The honest neighbour still finds room for new peers.
  receive_frame(router, "c:h", update_frame(false, {{.peer_id = 0x4500, .metric = 2}}));
  EXPECT_EQ(router.routes.at(0x4500).next_hop, "c:h");

  // Full tables from the attacker clear what it said before but add no routes either.
  spam_routes(router, kMadeUpBase + 500000, 10000, true);
  EXPECT_EQ(routes_through("c:m"), kMaxRoutesPerLink);
  EXPECT_LE(m.advertised.size(), kMaxAdvertisedPerLink);
}

TEST_F(RouterFloodTest, PruneAndExpiryEmptyTheAttackersShareInBoundedAnnouncements) {
  spam_routes(router, kMadeUpBase, 500000, false);
  ASSERT_EQ(router.card_asked.size(), kMaxRoutesPerLink - 1);
  const RouterSizes flooded = router_sizes(router);

  // The first tick, 15 s in: requests older than 10 s are forgotten.
  at(kFirstRouteTickMs);
  EXPECT_EQ(router.card_asked.size(), 0u);
  take_router_outputs(router);

  // The routes are never refreshed: after 200 s a tick finds them expired and announces them
  // within seconds, at most 200 entries per link per announcement, and prunes them.
  std::size_t most_per_frame = 0, announced = 0;
  for (std::uint64_t t = kFirstRouteTickMs; t <= 300000; t += 250) {
    at(t);
    for (const SentFrame& s : sent_of_kind(take_router_outputs(router), FrameKind::kRouteUpdate)) {
      if (s.link != "c:h") continue;
      const RouteUpdate update = *decode_route_update(s.frame.payload);
      if (update.full_table) continue;
      most_per_frame = std::max(most_per_frame, update.entries.size());
      for (const RouteUpdateEntry& e : update.entries) {
        const bool made_up = e.peer_id >= kMadeUpBase && e.peer_id < kMadeUpBase + 500000;
        if (made_up && e.metric == kUnreachableMetric) announced += 1;
      }
    }
  }
  EXPECT_EQ(announced, kMaxRoutesPerLink - 1);
  EXPECT_LE(most_per_frame, kMaxAnnouncePerBatch);
  // What is left: the two neighbours (direct, never expired).
  EXPECT_EQ(router.routes.size(), 2u);
  EXPECT_EQ(routes_through("c:m"), 1u);
  const RouterSizes pruned = router_sizes(router);
  EXPECT_EQ(pruned.card_asked, 0u);
  EXPECT_EQ(pruned.announce, 0u);
  EXPECT_LT(pruned.bytes, flooded.bytes);
}

TEST_F(RouterFloodTest, LinkThatNeverSaidHelloGetsNoRoutes) {
  add_link(router, "c:quiet", -40, 512);
  take_router_outputs(router);
  std::vector<RouteUpdateEntry> entries;
  for (std::uint64_t i = 0; i < 100; ++i) entries.push_back({.peer_id = kMadeUpBase + i, .metric = 1});
  receive_frame(router, "c:quiet", update_frame(true, entries));
  receive_frame(router, "c:quiet", update_frame(false, entries));
  const RouterLink& quiet = *find_router_link(router, "c:quiet");
  EXPECT_TRUE(quiet.advertised.empty());
  EXPECT_TRUE(quiet.direct.empty());
  EXPECT_EQ(routes_through("c:quiet"), 0u);
  EXPECT_EQ(router.routes.size(), 2u);
  EXPECT_TRUE(sent_of_kind(take_router_outputs(router), FrameKind::kCardRequest).empty());
}

// Several attacker links at once still cannot ask for more cards than the 10 s memory holds.
TEST_F(RouterFloodTest, CardRequestsStopAtTheirMemoryBound) {
  for (std::uint64_t i = 0; i < kMaxCardAsked; ++i) router.card_asked[kMadeUpBase + 1000000 + i] = router.now;
  receive_frame(router, "c:h", update_frame(false, {{.peer_id = 0x4400, .metric = 1}}));
  EXPECT_TRUE(sent_of_kind(take_router_outputs(router), FrameKind::kCardRequest).empty());
  EXPECT_EQ(router.drops.card_requests, 1u);
  EXPECT_EQ(router.card_asked.size(), kMaxCardAsked);
  // Once the old requests are past the 10 s rule there is room again.
  router.now = 10000;
  receive_frame(router, "c:h", update_frame(false, {{.peer_id = 0x4400, .metric = 1, .card_version = 2}}));
  EXPECT_EQ(sent_of_kind(take_router_outputs(router), FrameKind::kCardRequest).size(), 1u);
  EXPECT_EQ(router.card_asked.size(), 1u);
}

// Valid cards relayed unasked for peers nobody reaches: at most a few thousand set aside, never
// more than 1 MiB of text, none handed to the application.
TEST_F(RouterFloodTest, UnaskedCardsAreHeldInABoundedLeastRecentlyHeardSet) {
  std::vector<TestPeer> strangers;
  for (std::uint64_t seed = 100; seed < 180; ++seed) strangers.push_back(make_peer(seed));
  std::size_t learned = 0;
  for (const TestPeer& s : strangers) {
    receive_frame(router, "c:m", relayed_card_frame(padded_card_of(s, kMaxCardSize)));
    learned += only<CardLearned>(take_router_outputs(router)).size();
  }
  EXPECT_EQ(learned, 0u);
  const RouterSizes sizes = router_sizes(router);
  EXPECT_EQ(sizes.held_cards, kMaxHeldCardBytes / kMaxCardSize);
  EXPECT_LE(router.held.bytes, kMaxHeldCardBytes);
  EXPECT_EQ(sizes.cards, 3u);  // own, honest, attacker
  // The least recently heard went first: the newest are the ones held.
  EXPECT_FALSE(router.held.cards.contains(strangers.front().id));
  EXPECT_TRUE(router.held.cards.contains(strangers.back().id));
  // Small cards: the count bound.
  for (std::uint64_t seed = 1000; seed < 1000 + kMaxHeldCards + 20; ++seed) {
    receive_frame(router, "c:m", relayed_card_frame(make_peer(seed).card));
  }
  EXPECT_EQ(router.held.cards.size(), kMaxHeldCards);
  EXPECT_EQ(router.held.age.size(), kMaxHeldCards);
  EXPECT_LE(router.held.bytes, kMaxHeldCardBytes);
  EXPECT_TRUE(router.cards.size() == 3u && take_router_outputs(router).empty());
}

}  // namespace
}  // namespace korvane::core
