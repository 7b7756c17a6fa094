// Links end to end: dialling, the link task's set-up and running, link events in the central
// task, cool-downs, stale links and the nearby list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/core/dial.hpp"
#include "task.hpp"
#include "transport_fixture.hpp"

namespace korvane::ble {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;

class LinkTest : public TransportTest {
 protected:
  void start_scanning() {
    start();
    set_card(own_.card);
    take_statuses();
  }

  // Advances to sleeper deadlines one by one until `line` is logged; false after `limit`.
  bool advance_until_logged(const std::string& line, Duration limit) {
    const Instant end = clock_->now() + limit;
    settle();
    while (!logged(line)) {
      if (clock_->now() >= end) return false;
      auto next = clock_->next_deadline();
      const Instant target = (!next || *next > end) ? end : *next;
      clock_->advance(target - clock_->now());
      settle();
    }
    return true;
  }

  // A linked neighbour that has said hello: returns its peripheral id.
  PeripheralId link_neighbour(std::uint32_t n, const TestPeer& peer, FakePeripheralScript script) {
    const PeripheralId id = fake_peripheral_id(n);
    advertise(id, std::move(script));
    EXPECT_TRUE(central_->record(id).notifications_open);
    peer_hello(id, peer);
    central_->take_writes(id);
    return id;
  }

  TestPeer own_ = make_peer(1);
};

TEST_F(LinkTest, DialSaysHelloAndReportsTheNeighbourNearby) {
  start_scanning();
  const TestPeer peer = make_peer(2);
  const PeripheralId id = fake_peripheral_id(1);
  auto script = mesh_peripheral(-55);
  script.rssi = -61;
  advertise(id, script);

  const FakePeripheralRecord record = central_->record(id);
  EXPECT_EQ(record.connects, 1);
  EXPECT_EQ(record.discoveries, 1);
  EXPECT_THAT(record.subscriptions, ElementsAre(kMeshCharacteristicUuid));
  EXPECT_TRUE(logged("link up " + key_of(id) + " mtu 185"));
  EXPECT_TRUE(logged("dialling " + key_of(id) + ": tag Some(01020304) is None"));

  auto frames = frames_from_writes(central_->take_writes(id));
  ASSERT_FALSE(frames.empty()) << "our hello goes out as soon as the link is up";
  EXPECT_EQ(frames[0].header.kind, core::FrameKind::kHello);
  EXPECT_EQ(frames[0].header.source, kOwnId);
  EXPECT_EQ(to_string(frames[0].payload), own_.card);

  peer_hello(id, peer);
  advance(300ms);
  auto cards = take_events<Card>();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].card.id, peer.id());
  EXPECT_EQ(cards[0].raw, peer.card);
  auto nearby = take_nearby();
  ASSERT_FALSE(nearby.empty());
  ASSERT_EQ(nearby.back().entries.size(), 1u);
  const NearbyReport& report = nearby.back().entries[0];
  EXPECT_EQ(report.id, peer.id());
  EXPECT_EQ(report.hops, 1);
  EXPECT_EQ(report.rssi, std::optional<std::int32_t>(-61)) << "the link's first RSSI reading";
  EXPECT_TRUE(report.visible);
}

TEST_F(LinkTest, RoutedSendAndDeliveryOverTheLink) {
  start_scanning();
  const TestPeer peer = make_peer(2);
  const PeripheralId id = link_neighbour(1, peer, mesh_peripheral());

  auto answer = request(Bytes{7, 7, 7}, peer.id(), false);
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE(**answer);
  auto frames = frames_from_writes(central_->take_writes(id));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.kind, core::FrameKind::kRouted);
  EXPECT_EQ(frames[0].header.destination, peer.id());
  EXPECT_EQ(frames[0].header.ttl, 3) << "metric 1 + 2";
  EXPECT_EQ(frames[0].payload, (Bytes{7, 7, 7}));

  peer_sends(id, core::encode_frame(core::FrameKind::kRouted, 3, 0, kOwnId, peer.id(), 1234, Bytes{9, 8}));
  auto delivered = take_events<Delivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, (Bytes{9, 8}));
  EXPECT_EQ(delivered[0].source, peer.id());
  EXPECT_EQ(delivered[0].hops, 1);
}

TEST_F(LinkTest, NotificationsOfOtherCharacteristicsAreIgnored) {
  start_scanning();
  const PeripheralId id = fake_peripheral_id(1);
  advertise(id, mesh_peripheral());
  const TestPeer peer = make_peer(2);
  Bytes hello = core::encode_frame(core::FrameKind::kHello, 1, 0, 0, peer.id(), 99, as_bytes(peer.card));
  for (Bytes& fragment : core::cut_frame(hello, 182, 5)) central_->notify(id, kMeshServiceUuid, std::move(fragment));
  advance(300ms);
  EXPECT_TRUE(take_events<Card>().empty());
}

// The characteristic may show up late; the link looks 12 times, 250 ms apart.
TEST_F(LinkTest, CharacteristicFoundOnTheFifthDiscovery) {
  start_scanning();
  const PeripheralId id = fake_peripheral_id(1);
  auto script = mesh_peripheral();
  script.characteristic_from_attempt = 5;
  advertise(id, script);
  EXPECT_EQ(central_->record(id).discoveries, 1);
  ASSERT_TRUE(advance_until_logged("link up " + key_of(id) + " mtu 185", 2s));
  EXPECT_EQ(central_->record(id).discoveries, 5);
  EXPECT_EQ(clock_->now() - Instant{} - 1h, Duration(1s)) << "four pauses of 250 ms";
}

struct MtuRow {
  std::uint16_t mtu = 0;
  std::size_t write_size = 0;
};
void PrintTo(const MtuRow& row, std::ostream* out) { *out << "mtu " << row.mtu; }
class LinkWriteSize : public LinkTest, public ::testing::WithParamInterface<MtuRow> {};

TEST_P(LinkWriteSize, FollowsTheReportedMtu) {
  start_scanning();
  const PeripheralId id = fake_peripheral_id(1);
  auto script = mesh_peripheral();
  script.mtu = GetParam().mtu;
  advertise(id, script);
  central_->take_writes(id);
  auto answer = request(Bytes(1000, 0x5a), 42, true);
  ASSERT_TRUE(answer->has_value());
  EXPECT_FALSE(**answer) << "a flood answers false";
  auto writes = central_->take_writes(id);
  ASSERT_GT(writes.size(), 1u);
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].size(), GetParam().write_size);
  auto frames = frames_from_writes(writes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.kind, core::FrameKind::kFlooded);
}

INSTANTIATE_TEST_SUITE_P(Mtus, LinkWriteSize,
                         ::testing::Values(MtuRow{0, 20}, MtuRow{23, 20}, MtuRow{185, 182}, MtuRow{600, 512}),
                         [](const auto& info) { return "mtu" + std::to_string(info.param.mtu); });

// ---------------------------------------------------------------------------------------------
// Link down: each reason and its cool-down

struct DownRow {
  std::string name{};
  FakePeripheralScript script{};
  std::string reason{};
  Duration cooldown{};
  bool end_notifications_when_up = false;
};

void PrintTo(const DownRow& row, std::ostream* out) { *out << row.name; }

FakePeripheralScript scripted(void (*change)(FakePeripheralScript&)) {
  FakePeripheralScript script{.properties = mesh_advert(-50, 0x01020304, 0)};
  change(script);
  return script;
}

class LinkDownCooldown : public LinkTest, public ::testing::WithParamInterface<DownRow> {};

TEST_P(LinkDownCooldown, KeepsThePeripheralAwayForItsTime) {
  const DownRow& row = GetParam();
  start_scanning();
  const PeripheralId id = fake_peripheral_id(1);
  advertise(id, row.script);
  if (row.end_notifications_when_up) {
    ASSERT_TRUE(logged("link up " + key_of(id) + " mtu 185"));
    central_->end_notifications(id);
  }
  const std::string down = "link down " + key_of(id) + ": " + row.reason;
  ASSERT_TRUE(advance_until_logged(down, 11s));
  EXPECT_EQ(count_logged(down), 1u);
  EXPECT_EQ(central_->record(id).connects, 1);

  advance(row.cooldown - 1ms);
  central_->emit(PeripheralUpdated{.id = id});
  settle();
  EXPECT_EQ(central_->record(id).connects, 1) << "still cooling down";
  advance(2ms);
  central_->emit(PeripheralUpdated{.id = id});
  settle();
  EXPECT_EQ(central_->record(id).connects, 2) << "dialled again once the cool-down passed";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LinkDownCooldown,
    ::testing::Values(
        DownRow{"ConnectFailed", scripted([](auto& s) { s.connect_error = "refused"; }), "connect failed", 5s},
        DownRow{"ConnectTimedOut", scripted([](auto& s) { s.connect_never_finishes = true; }), "connect timed out",
                30s},
        DownRow{"DiscoveryFailed", scripted([](auto& s) { s.discover_error = "gatt"; }), "discovery failed", 30s},
        DownRow{"NoService", scripted([](auto& s) { s.characteristic_from_attempt = 0; }), "no Korvane service", 60s},
        DownRow{"NotificationsUnavailable", scripted([](auto& s) { s.notifications_error = "x"; }),
                "notifications unavailable", 30s},
        DownRow{"SubscribeFailed", scripted([](auto& s) { s.subscribe_error = "x"; }), "subscribe failed", 30s},
        DownRow{"WriteFailedWhileUp", scripted([](auto& s) { s.write_error = "x"; }), "write failed", 10s},
        DownRow{"NotificationsEndedWhileUp", scripted([](auto&) {}), "notifications ended", 10s, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkTest, NoServiceAfterTwelveDiscoveries) {
  start_scanning();
  const PeripheralId id = fake_peripheral_id(1);
  auto script = mesh_peripheral();
  script.characteristic_from_attempt = 0;
  advertise(id, script);
  ASSERT_TRUE(advance_until_logged("link down " + key_of(id) + ": no Korvane service", 5s));
  EXPECT_EQ(central_->record(id).discoveries, 12);
  EXPECT_EQ(central_->record(id).disconnects, 1);
}

// ---------------------------------------------------------------------------------------------
// Closing links: radio, empty card, disconnects

TEST_F(LinkTest, RadioOffPausesAndClosesEveryLink) {
  start_scanning();
  const PeripheralId a = link_neighbour(1, make_peer(2), mesh_peripheral(-50, 1));
  const PeripheralId b = link_neighbour(2, make_peer(3), mesh_peripheral(-50, 2));
  command(Radio{.on = false});
  EXPECT_THAT(take_statuses(), ElementsAre(kStatusPaused));
  EXPECT_EQ(central_->record(a).disconnects, 1);
  EXPECT_EQ(central_->record(b).disconnects, 1);
  EXPECT_FALSE(central_->scanning());
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 1) << "no dialling while paused";

  command(Radio{.on = true});
  EXPECT_THAT(take_statuses(), ElementsAre(kStatusScanning));
  EXPECT_TRUE(central_->scanning());
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 2) << "closing a link sets no cool-down";
}

TEST_F(LinkTest, EmptyCardClosesLinksAndStopsScanningUntilACardReturns) {
  start_scanning();
  const PeripheralId a = link_neighbour(1, make_peer(2), mesh_peripheral());
  command(SetCard{.card = "", .version = 0, .ghost = true});
  EXPECT_EQ(central_->record(a).disconnects, 1);
  EXPECT_FALSE(central_->scanning());
  central_->emit(PeripheralUpdated{.id = a});
  advance(4s);
  EXPECT_EQ(central_->record(a).connects, 1) << "no dialling without an own card";

  set_card(own_.card);
  EXPECT_TRUE(central_->scanning());
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 2);
}

// A phone that closes its link is left alone for the 10 s of a link that was up, whether the
// adapter's report or the link's own end of notifications comes first.
TEST_F(LinkTest, PeerClosingItsLinkGetsTheUpLinkCooldown) {
  start_scanning();
  const PeripheralId a = link_neighbour(1, make_peer(2), mesh_peripheral());
  central_->peer_disconnects(a);
  settle();
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 1) << "cooling down";
  advance(10s - 1ms);
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 1) << "cooling down";
  advance(1ms);
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 2);
}

// The adapter's report of an earlier connection that arrives once the peripheral is linked again
// leaves the new link alone.
TEST_F(LinkTest, LateDisconnectReportKeepsTheNewLink) {
  start_scanning();
  const PeripheralId a = link_neighbour(1, make_peer(2), mesh_peripheral());
  command(Radio{.on = false});
  command(Radio{.on = true});
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  ASSERT_EQ(central_->record(a).connects, 2);
  ASSERT_TRUE(central_->record(a).notifications_open);
  central_->emit(PeripheralDisconnected{.id = a});
  advance(1s);
  EXPECT_EQ(central_->record(a).disconnects, 1) << "only the first connection's";
  EXPECT_TRUE(central_->record(a).notifications_open);
}

TEST_F(LinkTest, PoweredOffClosesEveryLink) {
  start_scanning();
  const PeripheralId a = link_neighbour(1, make_peer(2), mesh_peripheral());
  central_->emit(AdapterStateChanged{.state = PowerState::kPoweredOff});
  settle();
  EXPECT_EQ(central_->record(a).disconnects, 1);
  EXPECT_THAT(take_statuses(), ElementsAre(kStatusPoweredOff));
}

// ---------------------------------------------------------------------------------------------
// Stale links (150 s quiet, 15 s dial), with the injected clock

TEST_F(LinkTest, QuietUpLinkTimesOutAfterOneHundredFiftySeconds) {
  start_scanning();
  auto script = mesh_peripheral();
  script.rssi.reset();  // signal readings fail: nothing shows the link alive
  const PeripheralId a = link_neighbour(1, make_peer(2), script);
  const std::string timed_out = "link " + key_of(a) + " timed out";
  advance(150s);
  EXPECT_FALSE(logged(timed_out));
  advance(10s);
  EXPECT_TRUE(logged(timed_out));
  EXPECT_EQ(central_->record(a).disconnects, 1);
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 1) << "30 s cool-down";
  advance(30s);
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 2);
}

// A hidden neighbour with no other routes sends nothing after its hello (see the router test
// below), so its only sign of life is the connection's signal readings.
TEST_F(LinkTest, SignalReadingsKeepAQuietLinkAlive) {
  start_scanning();
  const PeripheralId a = link_neighbour(1, make_peer(2, /*visible=*/false), mesh_peripheral());
  advance(400s);
  EXPECT_FALSE(logged("link " + key_of(a) + " timed out"));
  EXPECT_EQ(central_->record(a).disconnects, 0);
  EXPECT_GE(central_->record(a).rssi_reads, 80);
}

// What the router of such a neighbour does: once its first announcement (1 s after the hello) is
// out, it sends nothing at all, so without the signal readings its link would be cut every 150 s.
TEST(HiddenNeighbour, FallsSilentAfterItsHelloWhenItHasNoOtherRoutes) {
  const TestPeer hidden = make_peer(5, /*visible=*/false);
  const TestPeer us = make_peer(6);
  core::RouterState router = core::new_router_state(hidden.id(), 1);
  core::set_own_card(router, hidden.card, 1, /*ghost=*/true);
  core::add_link(router, "c:link", -50, 182);
  core::receive_frame(router, "c:link",
                      core::encode_frame(core::FrameKind::kHello, 1, 0, 0, us.id(), 1, as_bytes(us.card)));
  std::vector<std::uint64_t> sent_at;
  for (std::uint64_t now = 0; now <= 400000; now += 500) {
    core::advance_router_clock(router, now);
    core::run_due_actions(router);
    for (auto& output : core::take_router_outputs(router))
      if (std::holds_alternative<core::SendOnLink>(output)) sent_at.push_back(now);
  }
  ASSERT_FALSE(sent_at.empty());
  EXPECT_LE(sent_at.back(), 1000u) << "nothing after the first announcement";
}

// On a platform that cannot read a connection's signal, the neighbour's advertisements are the
// link's readings: one heard just now keeps a hidden neighbour's quiet link, exactly as a
// connection reading would, also when the phone advertises its tag under another peripheral id.
// What the 3 s round reads again of the last advertisement is no news; a visible neighbour's
// silence still means a dead link; and where the connection's signal can be read, advertisements
// stand in for nothing.
enum class Adverts { kNone, kOwn, kUnderAnotherId };

struct AdvertReadingRow {
  const char* name = "";
  bool visible = false;
  bool reads_link_rssi = false;
  Adverts adverts = Adverts::kNone;
  bool kept = false;
};

std::ostream& operator<<(std::ostream& out, const AdvertReadingRow& row) { return out << row.name; }

class AdvertReadingTest : public LinkTest, public ::testing::WithParamInterface<AdvertReadingRow> {};

TEST_P(AdvertReadingTest, AQuietLinkIsKeptOnlyByAHiddenNeighboursFreshAdvertisements) {
  const AdvertReadingRow& row = GetParam();
  start_scanning();
  auto script = mesh_peripheral();
  script.reads_link_rssi = row.reads_link_rssi;
  script.rssi.reset();  // no connection reading ever succeeds
  const PeripheralId a = link_neighbour(1, make_peer(2, row.visible), script);
  const PeripheralId other = fake_peripheral_id(2);  // the same phone, advertising the same tag
  if (row.adverts == Adverts::kUnderAnotherId) central_->add_peripheral(other, mesh_peripheral(-70));
  const std::string timed_out = "link " + key_of(a) + " timed out";

  // One advertisement every 5 s; the link is checked every 10 s.
  auto run_for = [&](Duration total) {
    for (Duration passed{}; passed < total; passed += 5s) {
      if (row.adverts == Adverts::kOwn) central_->emit(PeripheralUpdated{.id = a});
      if (row.adverts == Adverts::kUnderAnotherId) central_->emit(PeripheralUpdated{.id = other});
      advance(5s);
    }
  };
  run_for(145s);
  EXPECT_FALSE(logged(timed_out)) << "timed out before 150 s of silence";
  run_for(25s);
  EXPECT_EQ(logged(timed_out), !row.kept);
  if (!row.kept) return;
  run_for(430s);  // ten minutes in all
  EXPECT_FALSE(logged(timed_out));
  EXPECT_EQ(central_->record(a).disconnects, 0);
  EXPECT_EQ(central_->record(a).connects, 1);
}

INSTANTIATE_TEST_SUITE_P(
    PlatformWithoutConnectionReadings, AdvertReadingTest,
    ::testing::Values(AdvertReadingRow{"HiddenAndAdvertising", false, false, Adverts::kOwn, true},
                      AdvertReadingRow{"HiddenUnderAnotherId", false, false, Adverts::kUnderAnotherId, true},
                      AdvertReadingRow{"HiddenAndNoLongerAdvertising", false, false, Adverts::kNone, false},
                      AdvertReadingRow{"VisibleAndAdvertising", true, false, Adverts::kOwn, false},
                      AdvertReadingRow{"ConnectionReadableButUnread", false, true, Adverts::kOwn, false}),
    [](const ::testing::TestParamInfo<AdvertReadingRow>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, DialNotUpAfterFifteenSecondsIsStale) {
  start_scanning();
  const PeripheralId a = fake_peripheral_id(1);
  auto script = mesh_peripheral();
  script.discover_never_finishes = true;
  advertise(a, script);
  const std::string timed_out = "link " + key_of(a) + " timed out";
  advance(15s);
  EXPECT_FALSE(logged(timed_out));
  ASSERT_TRUE(advance_until_logged(timed_out, 10s));
  EXPECT_EQ(central_->record(a).disconnects, 1);
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(), [](const auto& l) { return l.starts_with("link down"); }), 0);
}

TEST_F(LinkTest, EndOfTheAdapterStreamRemovesEveryLink) {
  start_scanning();
  const PeripheralId a = link_neighbour(1, make_peer(2), mesh_peripheral());
  central_->end_event_stream();
  settle();
  EXPECT_EQ(central_->record(a).disconnects, 1);
  EXPECT_THAT(take_statuses(), ElementsAre(kStatusScanning)) << "the chain ran again";
  EXPECT_EQ(central_->event_streams_opened(), 2);
}

// ---------------------------------------------------------------------------------------------
// Which advertisements are dialled

TEST_F(LinkTest, AdvertWithoutSignalIsDialledOnlyWhenConnected) {
  start_scanning();
  const PeripheralId id = fake_peripheral_id(1);
  FakePeripheralScript script{.properties = mesh_advert(std::nullopt, 1, 0)};
  advertise(id, script);
  EXPECT_EQ(central_->record(id).connects, 0);
  script.connected = true;
  central_->update_script(id, script);
  central_->emit(PeripheralUpdated{.id = id});
  settle();
  EXPECT_EQ(central_->record(id).connects, 1);
  EXPECT_TRUE(logged("heard " + key_of(id) + " tag Some(00000001) links 0 rssi -60"));
}

TEST_F(LinkTest, OnlyOneDialAtATime) {
  start_scanning();
  const PeripheralId slow = fake_peripheral_id(1);
  auto script = mesh_peripheral(-50, 1);
  script.connect_never_finishes = true;
  advertise(slow, script);
  const PeripheralId other = fake_peripheral_id(2);
  advertise(other, mesh_peripheral(-50, 2));
  advance(3s);
  EXPECT_EQ(central_->record(other).connects, 0) << "a dial is pending";
  ASSERT_TRUE(advance_until_logged("link down " + key_of(slow) + ": connect timed out", 10s));
  advance(3s);
  EXPECT_EQ(central_->record(other).connects, 1) << "the 3 s re-evaluation dials it";
}

TEST_F(LinkTest, SameTagUnderAnotherPeripheralOnlyRefreshesTheLinkedPeer) {
  start_scanning();
  command(Proximity{.on = true});
  auto script = mesh_peripheral(-50, 0xabcdef01);
  script.rssi.reset();
  const PeripheralId linked = link_neighbour(1, make_peer(2), script);
  advance(1s);
  take_nearby();
  const PeripheralId rotated = fake_peripheral_id(2);
  advertise(rotated, mesh_peripheral(-42, 0xabcdef01));
  EXPECT_EQ(central_->record(rotated).connects, 0);
  advance(300ms);
  auto nearby = take_nearby();
  ASSERT_EQ(nearby.size(), 1u);
  ASSERT_EQ(nearby[0].entries.size(), 1u);
  EXPECT_EQ(nearby[0].entries[0].rssi, std::optional<std::int32_t>(-42));
  EXPECT_EQ(central_->record(linked).connects, 1);
}

TEST_F(LinkTest, UnusableServiceDataIsHeardButNotDialled) {
  start_scanning();
  const PeripheralId id = fake_peripheral_id(1);
  PeripheralProperties properties = mesh_advert(-50, 1, 0);
  properties.service_data[kMeshServiceUuid] = Bytes{3, 0, 0, 0, 1, 0};  // unknown format
  advertise(id, FakePeripheralScript{.properties = properties});
  EXPECT_EQ(central_->record(id).connects, 0);
  properties.service_data[kMeshServiceUuid] = Bytes{2, 0, 0, 0, 1};  // 5 bytes
  central_->update_script(id, FakePeripheralScript{.properties = properties});
  advance(3s);
  EXPECT_EQ(central_->record(id).connects, 0);
  central_->update_script(id, mesh_peripheral());
  advance(3s);
  EXPECT_EQ(central_->record(id).connects, 1) << "it joined the heard set, so the 3 s timer found it";
}

// ---------------------------------------------------------------------------------------------
// Dialling with a full link table

TEST_F(LinkTest, FullTableReplacesTheMostRedundantLinkAtMostEveryThirtySeconds) {
  start_scanning();
  std::vector<TestPeer> peers;
  std::vector<PeripheralId> ids;
  for (std::uint8_t n = 1; n <= 5; ++n) {
    peers.push_back(make_peer(static_cast<std::uint8_t>(10 + n)));
    ids.push_back(link_neighbour(n, peers.back(), mesh_peripheral(-50, n)));
  }
  // The second neighbour reaches the first directly: the first link is the redundant one.
  core::RouteUpdate update{.full_table = true,
                           .entries = {{.peer_id = peers[1].id(), .sequence = 1, .metric = 0, .card_version = 1},
                                       {.peer_id = peers[0].id(), .sequence = 1, .metric = 1, .card_version = 1}}};
  peer_sends(ids[1], core::encode_frame(core::FrameKind::kRouteUpdate, 1, 0, 0, peers[1].id(), 500,
                                        core::encode_route_update(update)));

  const PeripheralId newcomer = fake_peripheral_id(6);
  advertise(newcomer, mesh_peripheral(-50, 6));
  EXPECT_EQ(central_->record(newcomer).connects, 0) << "no victim is older than 60 s yet";

  advance(61s);
  central_->emit(PeripheralUpdated{.id = newcomer});
  settle();
  EXPECT_EQ(central_->record(ids[0]).disconnects, 1) << "the redundant link gave way";
  EXPECT_EQ(central_->record(newcomer).connects, 1);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(central_->record(ids[i]).disconnects, 0);

  const PeripheralId another = fake_peripheral_id(7);
  advertise(another, mesh_peripheral(-50, 7));
  EXPECT_EQ(central_->record(another).connects, 0) << "one replacement per 30 s";
}

// ---------------------------------------------------------------------------------------------
// Hostile or broken neighbours

// Five peripherals that connect and answer signal reads but never say hello take every slot; 15 s
// after coming up they are stale, the next upkeep (at 20 s) closes them with the 30 s cool-down,
// and the next 3 s re-evaluation (at 21 s) dials the real peer, which keeps its link.
TEST_F(LinkTest, RealPeerIsDialledWhileFiveSilentPeripheralsSitInRange) {
  start_scanning();
  std::vector<PeripheralId> silent;
  for (std::uint32_t n = 1; n <= 5; ++n) {
    silent.push_back(fake_peripheral_id(n));
    advertise(silent.back(), mesh_peripheral(-70, n));
    ASSERT_TRUE(central_->record(silent.back()).notifications_open);
  }
  const PeripheralId real = fake_peripheral_id(6);
  advertise(real, mesh_peripheral(-40, 6));
  EXPECT_EQ(central_->record(real).connects, 0) << "every slot is taken";

  advance(20s);
  for (const PeripheralId& id : silent) {
    EXPECT_EQ(central_->record(id).disconnects, 1);
    EXPECT_GE(central_->record(id).rssi_reads, 4) << "signal readings alone keep no link";
    EXPECT_TRUE(logged("link " + key_of(id) + " timed out"));
  }
  advance(1s - 1ms);
  EXPECT_EQ(central_->record(real).connects, 0);
  advance(1ms);
  ASSERT_EQ(central_->record(real).connects, 1);
  const TestPeer peer = make_peer(7);
  peer_hello(real, peer);

  // The silent ones come back after their cool-down and go again; the real peer, which sends its
  // table at every route tick (a minute apart at most) as a visible neighbour does, stays.
  for (std::uint16_t tick = 1; tick <= 4; ++tick) {
    advance(50s);
    core::RouteUpdate table{.full_table = true,
                            .entries = {{.peer_id = peer.id(), .sequence = tick, .metric = 0, .card_version = 1}}};
    peer_sends(real,
               core::encode_frame(core::FrameKind::kRouteUpdate, 1, 0, 0, peer.id(), 600 + tick,
                                  core::encode_route_update(table)),
               100 + tick);
  }
  EXPECT_EQ(central_->record(real).connects, 1);
  EXPECT_EQ(central_->record(real).disconnects, 0);
  EXPECT_TRUE(central_->record(real).notifications_open);
  for (const PeripheralId& id : silent) EXPECT_GE(central_->record(id).connects, 2);
}

// A neighbour that takes nothing in (its writes never complete) while routed payloads pile up
// toward it: the queue takes what fits under the cap and refuses the rest, the sender hears false
// for each refused payload, and 30 s later the link is closed with its reason and a minute's
// cool-down.
TEST_F(LinkTest, FullWriteQueueRefusesFramesThenClosesTheNeighbour) {
  start_scanning();
  const TestPeer peer = make_peer(2);
  const PeripheralId id = link_neighbour(1, peer, mesh_peripheral());
  central_->hold_writes(id, true);

  const Bytes payload(30000, 0x33);
  std::uint64_t frame_bytes = 0;
  for (const Bytes& fragment : core::cut_frame(Bytes(30000 + 24), 182, 1)) frame_bytes += fragment.size();
  ASSERT_EQ(frame_bytes, 31228u);
  const std::size_t fit = detail::kWriteQueueCapBytes / frame_bytes;
  ASSERT_EQ(fit, 8u);
  std::size_t routed = 0;
  for (int i = 0; i < 20; ++i) {
    auto answer = request(payload, peer.id(), false);
    ASSERT_TRUE(answer->has_value());
    routed += **answer ? 1 : 0;
  }
  EXPECT_EQ(routed, fit);

  const std::string closed = "link down " + key_of(id) + ": write queue full";
  advance(30s - 1ms);
  EXPECT_FALSE(logged(closed));
  advance(1ms);
  EXPECT_TRUE(logged(closed));
  central_->hold_writes(id, false);
  settle();
  EXPECT_EQ(central_->record(id).disconnects, 1);
  std::uint64_t written = 0;
  for (const Bytes& fragment : central_->take_writes(id)) written += fragment.size();
  EXPECT_LE(written, detail::kWriteQueueCapBytes);

  advance(60s - 1ms);
  central_->emit(PeripheralUpdated{.id = id});
  settle();
  EXPECT_EQ(central_->record(id).connects, 1) << "cooling down";
  advance(1ms);
  central_->emit(PeripheralUpdated{.id = id});
  settle();
  EXPECT_EQ(central_->record(id).connects, 2);
}

// A platform whose writes complete once it has queued them is handed them at the air's pace: at
// every moment what it was given, headers counted, is what the air carried since the link came up
// plus the window (one write more at most, never less), so the backlog stays in the link's own
// queue. A link held back by the pace still stops at once.
TEST_F(LinkTest, APacedPlatformIsHandedWritesAsFastAsTheAirCarriesThem) {
  constexpr WritePace kPace{.bytes_per_second = 10000, .overhead = 7, .window = 2000};
  start_scanning();
  const TestPeer peer = make_peer(2);
  FakePeripheralScript script = mesh_peripheral();
  script.write_pace = kPace;
  const PeripheralId id = fake_peripheral_id(1);
  advertise(id, script);
  const Instant up = clock_->now();
  peer_hello(id, peer);
  auto routed = request(Bytes(30000, 0x33), peer.id(), false);
  ASSERT_TRUE(routed->has_value() && **routed);

  std::uint64_t aired = 0;
  for (const auto elapsed : {0ms, 10ms, 500ms, 1000ms, 2500ms}) {
    advance(up + elapsed - clock_->now());
    for (const Bytes& write : central_->take_writes(id)) aired += write.size() + kPace.overhead;
    const std::uint64_t carried = kPace.bytes_per_second * static_cast<std::uint64_t>(elapsed.count()) / 1000;
    EXPECT_LE(aired, carried + kPace.window + 182 + kPace.overhead) << elapsed.count() << " ms";
    EXPECT_GE(aired, carried + kPace.window) << elapsed.count() << " ms";
  }

  command(Radio{.on = false});
  EXPECT_EQ(central_->record(id).disconnects, 1);
  EXPECT_FALSE(logged("link down " + key_of(id) + ": closed"));
}

// The link is closed while its task is already tearing down (its disconnect slow to finish).
// Before, the peripheral was dialled again at once and the old task's late link-down then tore the
// new link down; now the new dial waits for the old task to end, its reason's cool-down applies,
// and the new link stays.
TEST_F(LinkTest, RedialWaitsForThePreviousLinkTaskAndSurvivesItsLateLinkDown) {
  start_scanning();
  const TestPeer peer = make_peer(2);
  const PeripheralId a = link_neighbour(1, peer, mesh_peripheral());
  central_->hold_disconnects(a, true);
  central_->end_notifications(a);
  settle();
  command(Radio{.on = false});
  command(Radio{.on = true});
  central_->emit(PeripheralUpdated{.id = a});
  advance(5s);
  EXPECT_EQ(central_->record(a).connects, 1) << "its previous link task has not ended";

  central_->hold_disconnects(a, false);
  settle();
  EXPECT_TRUE(logged("link down " + key_of(a) + ": notifications ended"));
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  EXPECT_EQ(central_->record(a).connects, 1) << "the cool-down of its reason";
  advance(10s - 1ms);
  EXPECT_EQ(central_->record(a).connects, 1);
  advance(1ms);
  central_->emit(PeripheralUpdated{.id = a});
  settle();
  ASSERT_EQ(central_->record(a).connects, 2);
  peer_hello(a, peer);
  advance(60s);
  EXPECT_EQ(central_->record(a).disconnects, 1) << "only the first connection's";
  EXPECT_TRUE(central_->record(a).notifications_open);
}

// ---------------------------------------------------------------------------------------------
// Day tags and contacts

TEST_F(LinkTest, ContactsRebuildTheTagTableWithinTheDay) {
  start_scanning();
  const TestPeer contact = make_peer(3);
  const std::int64_t day = core::utc_day(clock_->utc_ms());
  const std::uint32_t tag = core::day_tag(contact.id(), day);
  const PeripheralId id = fake_peripheral_id(1);
  // Too weak to dial, so each evaluation only logs what it recognised.
  advertise(id, FakePeripheralScript{.properties = mesh_advert(-89, tag, 0)});
  const std::string unknown = fmt::format("not dialling {}: tag Some({:08x}) is None", key_of(id), tag);
  const std::string known =
      fmt::format("not dialling {}: tag Some({:08x}) is Some({:016x})", key_of(id), tag, contact.id());
  EXPECT_TRUE(logged(unknown));

  command(Contacts{.ids = {contact.id()}});
  central_->emit(PeripheralUpdated{.id = id});
  settle();
  EXPECT_TRUE(logged(known));

  // The next UTC day has other tags.
  log_.clear();
  clock_->set_utc_ms((day + 1) * core::kDayMs);
  central_->emit(PeripheralUpdated{.id = id});
  settle();
  EXPECT_TRUE(logged(unknown));
}

TEST_F(LinkTest, ProximityMakesAdvertisedSignalRefreshTheNearbyList) {
  start_scanning();
  auto script = mesh_peripheral(-50);
  script.rssi.reset();
  const PeripheralId a = link_neighbour(1, make_peer(2), script);
  advance(1s);
  take_nearby();
  central_->emit(PeripheralUpdated{.id = a});
  advance(1s);
  EXPECT_TRUE(take_nearby().empty()) << "proximity off";
  command(Proximity{.on = true});
  script.properties = mesh_advert(-70, 0x01020304, 0);
  central_->update_script(a, script);
  central_->emit(PeripheralUpdated{.id = a});
  advance(300ms);
  auto nearby = take_nearby();
  ASSERT_EQ(nearby.size(), 1u);
  ASSERT_EQ(nearby[0].entries.size(), 1u);
  EXPECT_EQ(nearby[0].entries[0].rssi, std::optional<std::int32_t>(-70));
}

}  // namespace
}  // namespace korvane::ble
