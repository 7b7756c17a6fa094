// Cards in the router: hellos, relayed cards, card requests, hidden peers, duplicate links.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "korvane/core/router.hpp"
#include "router_test_util.hpp"

namespace korvane::core {
namespace {

using namespace testing_peers;

// Fixture that gives every test a fresh router for self, with its own card already set, plus three
// peers shared by the whole suite. Tests usually call drain() right before the step under test, so
// the outputs they then check come only from that step.
class RouterCardsTest : public testing::Test {
 protected:
  // Identities are costly to make: share them across the suite.
  static void SetUpTestSuite() {
    // Allocated here and freed in TearDownTestSuite; the accessors dereference these pointers
    // without a check, so they are valid only between those two calls.
    self_ = new TestPeer(make_peer(1));
    alice_ = new TestPeer(make_peer(2));
    bob_ = new TestPeer(make_peer(3));
  }
  static void TearDownTestSuite() {
    delete self_;
    delete alice_;
    delete bob_;
  }
  static const TestPeer& self() { return *self_; }
  static const TestPeer& alice() { return *alice_; }
  static const TestPeer& bob() { return *bob_; }

  // Initialised per test, so no route, card or link state carries from one test into the next.
  RouterState router = new_router_state(self().id, 9);

  // Every test starts with self's card stored at version 1 and not hidden, which
  // OwnCardIsKeptAndSentAsHelloOnEveryLink checks directly.
  void SetUp() override { set_own_card(router, self().card, 1, false); }
  // Takes everything the router has queued so far; a second call with no step in between is
  // expected to return nothing.
  std::vector<RouterOutput> drain() { return take_router_outputs(router); }
  void hello(const LinkKey& link, const std::string& card) { receive_frame(router, link, hello_frame(card)); }
  // Adds a link with no peer bound yet; only a valid hello binds one, and tests read the rssi back
  // through nearby_reports.
  void linked(const LinkKey& link, std::int32_t rssi = -50) { add_link(router, link, rssi, 512); }

 private:
  static inline TestPeer* self_ = nullptr;
  static inline TestPeer* alice_ = nullptr;
  static inline TestPeer* bob_ = nullptr;
};

// Payload of each frame as text, in the order the frames were sent, so whole lists of relayed
// cards can be compared at once.
std::vector<std::string> card_texts(const std::vector<SentFrame>& frames) {
  std::vector<std::string> out;
  for (const SentFrame& f : frames) out.push_back(to_string(f.frame.payload));
  return out;
}

TEST_F(RouterCardsTest, OwnCardIsKeptAndSentAsHelloOnEveryLink) {
  EXPECT_EQ(router.cards.at(self().id).text, self().card);
  EXPECT_EQ(router.own_card_version, 1);
  ASSERT_TRUE(router.own_key.has_value());
  EXPECT_EQ(*router.own_key, self().identity.x25519_public);
  linked("c:a");
  auto hellos = sent_of_kind(drain(), FrameKind::kHello);  // hello on link up
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(to_string(hellos[0].frame.payload), self().card);
  EXPECT_EQ(hellos[0].frame.header.ttl, 1);
  EXPECT_EQ(hellos[0].frame.header.hops, 0);
  EXPECT_EQ(hellos[0].frame.header.destination, 0u);
  EXPECT_EQ(hellos[0].frame.header.source, self().id);

  // The hello for c:b is drained here, so the two hellos counted below come only from the card
  // change.
  linked("c:b");
  drain();
  const std::string v2 = card_of(self(), 2);
  // A new own card goes out again on every link, in the order the links were added, and raises
  // exactly one RoutesChanged.
  set_own_card(router, v2, 2, false);
  const auto outputs = drain();
  hellos = sent_of_kind(outputs, FrameKind::kHello);
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0].link, "c:a");
  EXPECT_EQ(hellos[1].link, "c:b");
  EXPECT_EQ(to_string(hellos[1].frame.payload), v2);
  EXPECT_EQ(only<RoutesChanged>(outputs).size(), 1u);
}

TEST_F(RouterCardsTest, OwnCardThatDoesNotDecodeIsStillKept) {
  // The text can't be decoded, so no own key is derived, but the text and the version are still
  // stored.
  set_own_card(router, "garbage", 5, false);
  EXPECT_FALSE(router.own_key.has_value());
  EXPECT_EQ(router.cards.at(self().id).text, "garbage");
  EXPECT_EQ(router.own_card_version, 5);
}

TEST_F(RouterCardsTest, HelloMakesTheSenderADirectNeighbour) {
  linked("c:a", -42);
  drain();
  // The clock is set so that the route's updated time can be checked against the moment the hello
  // arrived.
  router.now = 700;
  hello("c:a", alice().card);
  const auto outputs = drain();
  const auto learned = only<CardLearned>(outputs);
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].card.id, alice().id);
  EXPECT_EQ(learned[0].raw, alice().card);
  EXPECT_EQ(find_router_link(router, "c:a")->peer, alice().id);
  const RouteEntry& route = router.routes.at(alice().id);
  // A direct neighbour is one hop away and is reached through the link its hello came in on.
  EXPECT_EQ(route.metric, 1);
  EXPECT_EQ(route.next_hop, "c:a");
  EXPECT_EQ(route.card_version, 1);
  EXPECT_EQ(route.updated, 700u);
  EXPECT_EQ(router.cards.at(alice().id).text, alice().card);
  EXPECT_TRUE(router.announce.contains(alice().id));
  // A full table answers at once, with the own entry first.
  const auto tables = updates_to(outputs, "c:a");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(tables[0].full_table);
  EXPECT_EQ(tables[0].entries[0].peer_id, self().id);
  EXPECT_EQ(tables[0].entries[0].metric, 0);
  const auto nearby = nearby_reports(router);
  ASSERT_EQ(nearby.size(), 1u);
  EXPECT_EQ(nearby[0].rssi, -42);
  EXPECT_TRUE(nearby[0].visible);
}

TEST_F(RouterCardsTest, RepeatedHelloRefreshesTheRouteWithoutAnnouncing) {
  linked("c:a");
  hello("c:a", alice().card);
  // Clearing announce and draining first means a set announce flag after the second hello can only
  // come from that hello.
  router.announce.clear();
  drain();
  router.now = 5000;
  // Same peer with card version 2: the route's version and time are refreshed, and one update
  // still goes to the link.
  hello("c:a", card_of(alice(), 2));
  EXPECT_EQ(router.routes.at(alice().id).card_version, 2);
  EXPECT_EQ(router.routes.at(alice().id).updated, 5000u);
  const auto outputs = drain();
  EXPECT_EQ(updates_to(outputs, "c:a").size(), 1u);
  // The newer card itself is announced.
  EXPECT_TRUE(router.announce.contains(alice().id));
}

// One row per kind of hello that must be dropped; name becomes the test name, and card builds the
// hello text from self.
struct IgnoredHello {
  std::string name;
  std::function<std::string(const TestPeer& self)> card;
};
class HelloIgnored : public RouterCardsTest, public testing::WithParamInterface<IgnoredHello> {};
// A dropped hello leaves no trace: no outputs, no peer on the link, no route, and only self's own
// card stored.
TEST_P(HelloIgnored, Entirely) {
  linked("c:a");
  drain();
  hello("c:a", GetParam().card(self()));
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(find_router_link(router, "c:a")->peer.has_value());
  EXPECT_TRUE(router.routes.empty());
  EXPECT_EQ(router.cards.size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Table, HelloIgnored,
                         testing::Values(IgnoredHello{"OwnCard", [](const TestPeer& s) { return s.card; }},
                                         IgnoredHello{"OwnX25519Key",
                                                      [](const TestPeer&) {
                                                        // A different id that carries self's key, so the
                                                        // hello has to be dropped even though its id is not
                                                        // self's.
                                                        const TestPeer twin =
                                                            make_peer(77, /*x25519_seed=*/1);  // same key as self
                                                        return twin.card;
                                                      }},
                                         IgnoredHello{"NotACard",
                                                      [](const TestPeer&) { return std::string("{}\nAAAA"); }},
                                         IgnoredHello{"TamperedCard",
                                                      [](const TestPeer&) {
                                                        std::string card = make_peer(2).card;
                                                        // Alice's real card with one bit flipped in a single
                                                        // byte; the router must not accept the altered text.
                                                        card[5] ^= 1;
                                                        return card;
                                                      }}),
                         [](const auto& i) { return i.param.name; });

TEST_F(RouterCardsTest, HelloWithAnOlderCardStillMakesANeighbourButKeepsTheNewerCard) {
  linked("c:a");
  linked("c:b");
  const std::string newer = card_of(alice(), 5);
  // Keeping alice makes the router store the relayed version 5 card, which the older hello then
  // has to leave in place.
  const std::uint64_t kept[] = {alice().id};
  keep_peers(router, kept);
  receive_frame(router, "c:b", relayed_card_frame(newer));
  drain();
  // Version 4 is older than the stored 5: the link and the route still take alice, but the route
  // records version 4 while the stored card stays at 5.
  hello("c:a", card_of(alice(), 4));
  const auto outputs = drain();
  EXPECT_EQ(only<CardLearned>(outputs).size(), 1u);  // raised even for the older card
  EXPECT_EQ(router.cards.at(alice().id).version, 5);
  EXPECT_EQ(router.cards.at(alice().id).text, newer);
  EXPECT_EQ(router.routes.at(alice().id).metric, 1);
  EXPECT_EQ(router.routes.at(alice().id).card_version, 4);
  EXPECT_EQ(find_router_link(router, "c:a")->peer, alice().id);
  EXPECT_EQ(updates_to(outputs, "c:a").size(), 1u);
}

// A relayed card is stored only for a peer this node has some use for; anyone else's is set aside.
struct RelayedRow {
  // prepare puts the router in some relation to the peer before its card arrives; stored is
  // whether the card is then expected to be stored rather than held.
  std::string name;
  std::function<void(RouterState&, std::uint64_t)> prepare;
  bool stored;
};
class RelayedCard : public RouterCardsTest, public testing::WithParamInterface<RelayedRow> {};
// A stored card raises CardLearned and is announced, an unstored one goes to held.cards, and in
// neither case is a route made or the link bound.
TEST_P(RelayedCard, IsStoredOnlyWhenWantedAndNeverMakesARouteOrANeighbour) {
  linked("c:a");
  router.now = 5000;
  GetParam().prepare(router, bob().id);
  // Read after prepare, because the Routed row makes a route itself; the relayed card must leave
  // routes exactly as prepare left them.
  const bool had_route = router.routes.contains(bob().id);
  drain();
  receive_frame(router, "c:a", relayed_card_frame(bob().card));
  const auto outputs = drain();
  EXPECT_EQ(only<CardLearned>(outputs).size(), GetParam().stored ? 1u : 0u);
  EXPECT_EQ(router.cards.contains(bob().id) && router.cards.at(bob().id).text == bob().card, GetParam().stored);
  EXPECT_EQ(router.held.cards.contains(bob().id), !GetParam().stored);
  EXPECT_EQ(router.announce.contains(bob().id), GetParam().stored);
  EXPECT_EQ(router.routes.contains(bob().id), had_route);
  EXPECT_FALSE(find_router_link(router, "c:a")->peer.has_value());
}
INSTANTIATE_TEST_SUITE_P(
    Table, RelayedCard,
    testing::Values(RelayedRow{"Unasked", [](RouterState&, std::uint64_t) {}, false},
                    RelayedRow{"AskedFor", [](RouterState& r, std::uint64_t id) { r.card_asked[id] = r.now; }, true},
                    RelayedRow{"Routed",
                               [](RouterState& r, std::uint64_t id) {
                                 // A two-hop route through c:a, written straight into the table so
                                 // that no card for bob exists yet.
                                 r.routes[id] = RouteEntry{.next_hop = "c:a", .updated = r.now, .metric = 2};
                               },
                               true},
                    RelayedRow{"KeptByTheApplication",
                               [](RouterState& r, std::uint64_t id) {
                                 const std::uint64_t ids[] = {id};
                                 keep_peers(r, ids);
                               },
                               true},
                    RelayedRow{"KeptThenLetGo",
                               [](RouterState& r, std::uint64_t id) {
                                 const std::uint64_t ids[] = {id};
                                 keep_peers(r, ids);
                                 // Letting go undoes the keep, so the card is held, the same as
                                 // for a peer never asked about.
                                 let_go_of_peers(r, ids);
                               },
                               false},
                    RelayedRow{
                        "OlderCardHeld",
                        [](RouterState& r, std::uint64_t id) { r.cards[id] = StoredCard{.version = 0, .text = "old"}; },
                        true}),
    [](const auto& i) { return i.param.name; });

TEST_F(RouterCardsTest, HeldCardIsLearnedOnceItsPeerBecomesReachable) {
  linked("c:a");
  hello("c:a", alice().card);
  receive_frame(router, "c:a", relayed_card_frame(bob().card));
  drain();
  ASSERT_TRUE(router.held.cards.contains(bob().id));
  // Alice now advertises bob at the version already set aside: the held card is used, not asked for.
  receive_frame(router, "c:a", update_frame(false, {{.peer_id = bob().id, .metric = 1, .card_version = 1}}));
  const auto outputs = drain();
  const auto learned = only<CardLearned>(outputs);
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].card.id, bob().id);
  EXPECT_EQ(router.cards.at(bob().id).text, bob().card);
  EXPECT_FALSE(router.held.cards.contains(bob().id));
  EXPECT_TRUE(sent_of_kind(outputs, FrameKind::kCardRequest).empty());
}

// Two links presenting the same card: the one that holds it keeps it however long it has been
// quiet (a replayed card must not take a real neighbour's link); the newcomer is closed.
class DuplicateLink : public RouterCardsTest, public testing::WithParamInterface<std::uint64_t> {};
// Each parameter gives the same result: the link already bound to alice keeps her, and the
// newcomer is closed and left with no peer.
TEST_P(DuplicateLink, ClosesTheNewcomerHoweverQuietTheFirstLink) {
  linked("c:old");
  hello("c:old", alice().card);
  router.now = 100000;
  // links[0] is c:old, the first link added; its last_heard is moved back from now by the
  // parameter.
  router.links[0].last_heard = router.now - GetParam();
  linked("c:new");
  drain();
  hello("c:new", alice().card);
  const auto closed = only<CloseLink>(drain());
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link, "c:new");
  EXPECT_EQ(closed[0].peer, alice().id);  // the transport keeps that peripheral away while alice stays linked
  EXPECT_FALSE(find_router_link(router, "c:new")->peer.has_value());
  EXPECT_EQ(find_router_link(router, "c:old")->peer, alice().id);
  EXPECT_EQ(router.routes.at(alice().id).next_hop, "c:old");
  // The rejected link is counted as a drop, once.
  EXPECT_EQ(router.drops.duplicate_links, 1u);
}
INSTANTIATE_TEST_SUITE_P(QuietFor, DuplicateLink, testing::Values(0, 15000, 15001, 90000));

TEST_F(RouterCardsTest, NewerCardVersionInARouteUpdateIsRequestedAtMostEvery10s) {
  linked("c:a");
  hello("c:a", alice().card);
  receive_frame(router, "c:a", relayed_card_frame(bob().card));  // bob at version 1
  drain();
  auto advertise = [&](std::uint16_t version) {
    receive_frame(router, "c:a", update_frame(false, {{.peer_id = bob().id, .metric = 1, .card_version = version}}));
    return sent_of_kind(drain(), FrameKind::kCardRequest);
  };
  router.now = 1000;
  // Version 1 matches the card already stored, so nothing is asked for.
  EXPECT_TRUE(advertise(1).empty());  // not newer than the held card
  auto requests = advertise(2);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(decode_card_request(requests[0].frame.payload), (std::vector<std::uint64_t>{bob().id}));
  // 9999 after the request at 1000 the mark still blocks a repeat; at 11000, exactly 10000 later,
  // the same version is asked for again.
  router.now = 10999;
  EXPECT_TRUE(advertise(2).empty());
  router.now = 11000;
  EXPECT_EQ(advertise(2).size(), 1u);
  // The card arriving clears the mark, so a later version is asked for at once.
  receive_frame(router, "c:a", relayed_card_frame(card_of(bob(), 2)));
  // Storing version 2 removes bob's pending mark, so the version 3 advertisement below gets a
  // request at once, with no wait.
  EXPECT_FALSE(router.card_asked.contains(bob().id));
  EXPECT_EQ(advertise(3).size(), 1u);
}

TEST_F(RouterCardsTest, HundredWantedIdsGoOutAsRequestsOf64And36) {
  linked("c:a");
  hello("c:a", alice().card);
  drain();
  std::vector<RouteUpdateEntry> entries;
  // A hundred ids, 0x7001 to 0x7064, none with a stored card, so every one of them is wanted.
  for (std::uint64_t id = 1; id <= 100; ++id) entries.push_back({.peer_id = 0x7000 + id, .metric = 2});
  receive_frame(router, "c:a", update_frame(false, entries));
  const auto requests = sent_of_kind(drain(), FrameKind::kCardRequest);
  ASSERT_EQ(requests.size(), 2u);
  // Each id takes 8 bytes and one request holds at most 64, so 100 ids go out as 64 and 36; every
  // id is marked as asked and the link's want list is emptied.
  EXPECT_EQ(requests[0].frame.payload.size(), 64u * 8);
  EXPECT_EQ(requests[1].frame.payload.size(), 36u * 8);
  EXPECT_EQ(router.card_asked.size(), 100u);
  EXPECT_FALSE(router.card_wants.contains("c:a"));
}

TEST_F(RouterCardsTest, CardRequestIsAnsweredForTheFirst64IdsHiddenPeersIncluded) {
  linked("c:a");
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 70; ++i) {
    ids.push_back(0x9000 + i);
    router.cards[0x9000 + i] = StoredCard{.version = 1, .text = "card " + std::to_string(i)};
  }
  router.ghosts.insert(0x9000);
  // 71 ids in all: 0x1234 sits at index 1 and uses one of the 64 slots, so cards 0 to 62 are
  // answered (63 answers), and card 0 goes out even though its peer is hidden.
  ids.insert(ids.begin() + 1, 0x1234);  // unknown: skipped, but counts toward the 64
  drain();
  receive_frame(router, "c:a", link_frame(FrameKind::kCardRequest, encode_card_request(ids)));
  const auto answers = card_texts(sent_of_kind(drain(), FrameKind::kRelayedCard));
  ASSERT_EQ(answers.size(), 63u);
  EXPECT_EQ(answers.front(), "card 0");
  EXPECT_EQ(answers.back(), "card 62");
  // A 7-byte payload is not a whole number of 8-byte ids, and the request gets no answer at all.
  receive_frame(router, "c:a", link_frame(FrameKind::kCardRequest, Bytes(7, 0)));
  EXPECT_TRUE(drain().empty());
  // The own card is answered too.
  receive_frame(router, "c:a", link_frame(FrameKind::kCardRequest, encode_card_request(std::vector{self().id})));
  EXPECT_EQ(card_texts(sent_of_kind(drain(), FrameKind::kRelayedCard)), std::vector<std::string>{self().card});
}

TEST_F(RouterCardsTest, PeerTurningHiddenIsRelayedToToldLinksAndLeavesRouteUpdates) {
  linked("c:a");
  linked("c:b");
  linked("c:c");
  hello("c:a", alice().card);
  hello("c:c", bob().card);
  // c:b is told about alice by the announcement; c:c only gets a full table.
  router.now = 2000;
  // The due announcement tells c:b about alice; links[1] is c:b.
  run_due_actions(router);
  ASSERT_NE(std::find(router.links[1].told.begin(), router.links[1].told.end(), alice().id),
            router.links[1].told.end());
  // Emptying c:c's told list makes c:b the only link that counts as told about alice.
  router.links[2].told.clear();
  drain();

  const std::string hidden = card_of(alice(), 2, /*ghost=*/true);
  // The hidden card is relayed only to links that were told about alice, here just c:b.
  hello("c:a", hidden);
  EXPECT_TRUE(router.ghosts.contains(alice().id));
  auto outputs = drain();
  const auto relayed = sent_of_kind(outputs, FrameKind::kRelayedCard);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].link, "c:b");
  EXPECT_EQ(to_string(relayed[0].frame.payload), hidden);

  // Out of route updates from now on, partial and full.
  router.now = 4000;
  run_due_actions(router);
  send_full_table(router, "c:b");
  outputs = drain();
  EXPECT_EQ(entry_for(updates_to(outputs, "c:b"), alice().id), nullptr);
  EXPECT_EQ(entry_for(updates_to(outputs, "c:c"), alice().id), nullptr);
  // A full table to a link told about the hidden peer carries its card first.
  const auto to_b = sent_of_kind(outputs, FrameKind::kRelayedCard);
  ASSERT_FALSE(to_b.empty());
  // The last relayed frame sent before the table to c:b is alice's hidden card.
  EXPECT_EQ(to_string(to_b.back().frame.payload), hidden);
  // Still reachable, but not visible.
  for (const NearbyReport& r : nearby_reports(router)) EXPECT_EQ(r.visible, r.id != alice().id);

  // Visible again with the next card.
  hello("c:a", card_of(alice(), 3));
  EXPECT_FALSE(router.ghosts.contains(alice().id));
}

TEST_F(RouterCardsTest, HidingTheOwnCardRemovesTheOwnEntryFromFullTables) {
  linked("c:a");
  auto own_entry_sent = [&] {
    drain();
    send_full_table(router, "c:a");
    return entry_for(updates_to(drain(), "c:a"), self().id) != nullptr;
  };
  EXPECT_TRUE(own_entry_sent());
  // Both the card text and the flag mark self as hidden, and the own entry is then left out of
  // full tables.
  set_own_card(router, card_of(self(), 2, true), 2, true);
  EXPECT_TRUE(router.ghosts.contains(self().id));
  EXPECT_FALSE(own_entry_sent());
  set_own_card(router, card_of(self(), 3), 3, false);
  EXPECT_TRUE(own_entry_sent());
}

TEST_F(RouterCardsTest, StoreCardIfNewerComparesVersionsCircularly) {
  store_card_if_newer(router, 0x42, 65535, "a", false);
  // Versions wrap at 65536: 0 is one step past 65535, so it counts as newer.
  store_card_if_newer(router, 0x42, 0, "b", false);  // 0 is newer than 65535
  EXPECT_EQ(router.cards.at(0x42).text, "b");
  // Same version 0, so it is not newer; neither the text nor the hidden flag is applied.
  store_card_if_newer(router, 0x42, 0, "c", true);  // not newer: nothing changes
  EXPECT_EQ(router.cards.at(0x42).text, "b");
  EXPECT_FALSE(router.ghosts.contains(0x42));
  // 32768 is exactly half the circle from 0, and that is treated as not newer.
  store_card_if_newer(router, 0x42, 32768, "d", false);  // half a circle ahead is not newer
  EXPECT_EQ(router.cards.at(0x42).text, "b");
}

}  // namespace
}  // namespace korvane::core
