// A peripheral and a link client in one process, over real UNIX sockets in a temporary world.
#include <gtest/gtest.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "korvane/ble/sim/link_client.hpp"
#include "korvane/ble/sim/peripheral.hpp"
#include "sim_test_support.hpp"

namespace korvane::ble::sim {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The first two are the service and the characteristic the client writes to, subscribes to and
// sees in discovery. kUuid names the peripheral, and its socket is "sockets/<kUuid>.sock" in the
// world.
constexpr const char* kService = "6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e";
constexpr const char* kChar = "6f1b1002-9c3a-4d4e-b1b1-6b6f7276616e";
constexpr const char* kUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Drives a SimPeripheral directly through SimLinkClient requests, with no Central layer, so
// wire-level rules, faults and timing can be checked. Peripheral-side observations land in seen_,
// client-side ones in the fields after it.
class SimLinkTest : public ::testing::Test {
 protected:
  // written_at is recorded next to each write so delay tests can measure when a write reached the
  // peripheral.
  struct Seen {
    std::vector<std::string> connected{};
    std::vector<std::string> subscribed{};
    std::vector<Bytes> written{};
    std::vector<Clock::time_point> written_at{};
    int closed = 0;
  };

  // The peripheral sits at x = 10, so a client connecting from (0, 0) is 10 m away. Its GATT has a
  // read-only characteristic besides kChar, which gives a notify to an unsubscribed characteristic
  // something to target.
  void start_peripheral(LinkFaults faults = {}) {
    PeripheralConfig config{
        .world = world_.path,
        .advert = Advert{.uuid = kUuid,
                         .position = Position{.x = 10, .y = 0},
                         .tx_power = -45,
                         .services = {kService},
                         .name = "A"},
        .gatt = {SimService{.uuid = kService,
                            .characteristics = {{.uuid = "00002a00-0000-1000-8000-00805f9b34fb", .props = {"read"}},
                                                {.uuid = kChar, .props = {"notify", "write-without-response"}}}}},
        .hidden_characteristic = kChar,
        .faults = std::move(faults),
        .seed = 7};
    // last_link_ holds the most recent connection's id, for the peripheral-side calls. subscribed
    // records the characteristic text the peripheral reports, which is lowercase even when the
    // request was uppercase.
    PeripheralHandlers handlers{
        .connected =
            [this](LinkId id, const std::string& central) {
              last_link_ = id;
              seen_.connected.push_back(central);
            },
        .subscribed = [this](LinkId, const std::string& c, std::uint16_t) { seen_.subscribed.push_back(c); },
        .written =
            [this](LinkId, const std::string&, Bytes data) {
              seen_.written.push_back(std::move(data));
              seen_.written_at.push_back(Clock::now());
            },
        .closed = [this](LinkId) { ++seen_.closed; },
    };
    auto peripheral = SimPeripheral::start(io_.get_executor(), std::move(config), std::move(handlers));
    ASSERT_TRUE(peripheral) << peripheral.error().detail;
    peripheral_ = std::move(*peripheral);
  }

  // Returns nullptr if the open did not finish or failed. Each notification's data and arrival
  // time are recorded so pacing tests can check order and duration.
  std::shared_ptr<SimLinkClient> open_client() {
    LinkClientHandlers handlers{
        .notified =
            [this](NotifyMessage m) {
              notified_.push_back(std::move(m.data));
              notify_times_.push_back(Clock::now());
            },
        .notifications_ended = [this] { ++ended_; },
        .closed = [this] { ++client_closed_; },
    };
    auto client =
        run_coroutine(io_, SimLinkClient::open(io_.get_executor(), socket_path(world_.path, kUuid), handlers));
    if (!client || !*client) return nullptr;
    return **client;
  }

  // Collapses the two failure layers into ErrorAnswer so tests can compare with error_text:
  // "(timed out)" when `limit` passes, and "(closed) " plus the detail when the request itself
  // failed.
  PeripheralMessage ask(SimLinkClient& client, CentralMessage message, milliseconds limit = milliseconds(3000)) {
    auto answer = run_coroutine(io_, client.request(std::move(message)), limit);
    if (!answer) return ErrorAnswer{.text = "(timed out)"};
    if (!*answer) return ErrorAnswer{.text = "(closed) " + answer->error().detail};
    return **answer;
  }

  // Any answer that is not an ErrorAnswer gives the empty string.
  std::string error_text(const PeripheralMessage& message) {
    auto* error = std::get_if<ErrorAnswer>(&message);
    return error ? error->text : "";
  }

  // Connect, discover, open notifications, subscribe.
  std::shared_ptr<SimLinkClient> link_up() {
    auto client = open_client();
    if (!client) return nullptr;
    auto connected = ask(*client, ConnectRequest{.central = "desk", .x = 0, .y = 0});
    EXPECT_TRUE(std::holds_alternative<ConnectedAnswer>(connected)) << error_text(connected);
    EXPECT_TRUE(std::holds_alternative<ServicesAnswer>(ask(*client, DiscoverRequest{})));
    EXPECT_TRUE(std::holds_alternative<OkAnswer>(ask(*client, OpenNotificationsRequest{})));
    EXPECT_TRUE(std::holds_alternative<OkAnswer>(ask(*client, SubscribeRequest{.characteristic = kChar})));
    return client;
  }

  // True only for a ServicesAnswer whose services list kChar somewhere.
  static bool lists_char(const PeripheralMessage& message) {
    auto* services = std::get_if<ServicesAnswer>(&message);
    if (!services) return false;
    for (const auto& s : services->services) {
      for (const auto& c : s.characteristics) {
        if (c.uuid == kChar) return true;
      }
    }
    return false;
  }

  // io_ is declared after world_ and before the peripheral and client state, so the peripheral is
  // destroyed before the executor and the world directory.
  TempWorld world_;
  asio::io_context io_;
  std::unique_ptr<SimPeripheral> peripheral_;
  LinkId last_link_ = 0;
  Seen seen_;
  std::vector<Bytes> notified_;
  std::vector<Clock::time_point> notify_times_;
  int ended_ = 0;
  int client_closed_ = 0;
};

TEST_F(SimLinkTest, HandshakeCarriesBytesBothWays) {
  start_peripheral(LinkFaults{.mtu = 247, .rate_down = 0, .rate_up = 0});
  // The advert written into the world names the socket by a path relative to the world.
  auto adverts = read_adverts(world_.path);
  ASSERT_EQ(adverts.size(), 1u);
  EXPECT_EQ(adverts[0].advert.socket, std::string("sockets/") + kUuid + ".sock");

  auto client = open_client();
  ASSERT_TRUE(client);
  auto connected = ask(*client, ConnectRequest{.central = "desk", .x = 0, .y = 0});
  ASSERT_TRUE(std::holds_alternative<ConnectedAnswer>(connected));
  // The mtu fault of 247 comes back in the connect answer.
  EXPECT_EQ(std::get<ConnectedAnswer>(connected).mtu, 247);
  EXPECT_EQ(seen_.connected, std::vector<std::string>{"desk"});
  EXPECT_TRUE(lists_char(ask(*client, DiscoverRequest{})));
  EXPECT_TRUE(std::holds_alternative<OkAnswer>(ask(*client, OpenNotificationsRequest{})));
  // An uppercase UUID is accepted for kChar, and the subscribed handler sees the lowercase form.
  EXPECT_TRUE(std::holds_alternative<OkAnswer>(
      ask(*client, SubscribeRequest{.characteristic = "6F1B1002-9C3A-4D4E-B1B1-6B6F7276616E"})));
  EXPECT_EQ(seen_.subscribed, std::vector<std::string>{kChar});

  // Distance 10 m at -45 dBm: -65 plus noise in [-2, 2].
  auto rssi = ask(*client, RssiRequest{});
  ASSERT_TRUE(std::holds_alternative<RssiAnswer>(rssi));
  EXPECT_GE(std::get<RssiAnswer>(rssi).value, -67);
  EXPECT_LE(std::get<RssiAnswer>(rssi).value, -63);

  // write() returns without waiting for an answer, so all five are sent before any arrives.
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(client->write(kChar, Bytes{i, 1}));
  peripheral_->notify(last_link_, kChar, Bytes{9, 9});
  peripheral_->notify(last_link_, "00002a00-0000-1000-8000-00805f9b34fb", Bytes{1});  // not subscribed: dropped
  ASSERT_TRUE(run_until(io_, [&] { return seen_.written.size() == 5 && notified_.size() == 1; }));
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(seen_.written[i], (Bytes{i, 1}));
  EXPECT_EQ(notified_[0], (Bytes{9, 9}));
  EXPECT_EQ(peripheral_->links().size(), 1u);

  // Closing from the client side reaches the peripheral's closed handler but does not run the
  // client's own closed handler.
  client->close();
  ASSERT_TRUE(run_until(io_, [&] { return seen_.closed == 1; }));
  EXPECT_TRUE(peripheral_->links().empty());
  EXPECT_EQ(client_closed_, 0);
}

TEST_F(SimLinkTest, ProtocolRulesBeforeAndAroundConnect) {
  start_peripheral();
  auto client = open_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write(kChar, Bytes{1}));  // before connect: dropped
  EXPECT_EQ(error_text(ask(*client, DiscoverRequest{})), "not connected");
  EXPECT_EQ(error_text(ask(*client, RssiRequest{})), "not connected");
  // A connect with version 2 is refused and leaves the link unconnected, so the next connect
  // succeeds.
  EXPECT_EQ(error_text(ask(*client, ConnectRequest{.version = 2, .central = "desk"})), "unsupported version");
  EXPECT_TRUE(std::holds_alternative<ConnectedAnswer>(ask(*client, ConnectRequest{.central = "desk"})));
  EXPECT_EQ(error_text(ask(*client, ConnectRequest{.central = "desk"})), "already connected");
  EXPECT_EQ(error_text(ask(*client, UnknownRequest{.op = "teleport"})), "unknown op teleport");
  EXPECT_EQ(error_text(ask(*client, SubscribeRequest{.characteristic = "0000"})), "no such characteristic");
  // Gives the dropped pre-connect write time to arrive, proving it never reaches the written
  // handler.
  run_for(io_, milliseconds(50));
  EXPECT_TRUE(seen_.written.empty());
}

TEST_F(SimLinkTest, MalformedLineClosesTheLink) {
  start_peripheral();
  auto client = link_up();
  ASSERT_TRUE(client);
  // Bypass the client's encoder: a write whose data is not strict Base64.
  asio::local::stream_protocol::socket raw(io_);
  raw.connect(asio::local::stream_protocol::endpoint(socket_path(world_.path, kUuid).string()));
  const std::string connect = encode_line(ConnectRequest{.central = "raw"});
  asio::write(raw, asio::buffer(connect));
  ASSERT_TRUE(run_until(io_, [&] { return seen_.connected.size() == 2; }));
  const std::string bad = "{\"op\":\"write\",\"char\":\"c\",\"data\":\"AQ\"}\n";
  asio::write(raw, asio::buffer(bad));
  // The malformed line closes only the raw link, and exactly one closed callback fires.
  ASSERT_TRUE(run_until(io_, [&] { return seen_.closed == 1; }));
  EXPECT_EQ(peripheral_->links().size(), 1u);  // the well-behaved link stays
}

// Pairs an op name, used as the key of LinkFaults::errors, with a request that triggers that op.
struct ErrorRow {
  const char* op;
  CentralMessage request;
};

TEST_F(SimLinkTest, InjectedErrorsPerOperation) {
  const ErrorRow rows[] = {
      {"discover", DiscoverRequest{}},
      {"open-notifications", OpenNotificationsRequest{}},
      {"subscribe", SubscribeRequest{.characteristic = kChar}},
      {"rssi", RssiRequest{}},
  };
  start_peripheral();
  for (const ErrorRow& row : rows) {
    // Only the row's op carries an error, so connect on a fresh client still succeeds and the
    // row's request gets its text back.
    peripheral_->set_faults(LinkFaults{.errors = {{row.op, std::string("boom ") + row.op}}});
    auto client = open_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(std::holds_alternative<ConnectedAnswer>(ask(*client, ConnectRequest{.central = "desk"})));
    EXPECT_EQ(error_text(ask(*client, row.request)), std::string("boom ") + row.op);
    client->close();
  }
  // An empty error text makes connect answer with "simulated connect error" instead.
  peripheral_->set_faults(LinkFaults{.errors = {{"connect", ""}}});
  auto client = open_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(error_text(ask(*client, ConnectRequest{.central = "desk"})), "simulated connect error");
}

TEST_F(SimLinkTest, PerLinkFaultsFollowTheCentralsName) {
  start_peripheral();
  // Per-link faults are chosen by the central name in the connect request, so "desk" gets mtu 23
  // and "phone" keeps the default 185.
  peripheral_->set_link_faults("desk", LinkFaults{.mtu = 23});
  auto desk = open_client();
  auto phone = open_client();
  ASSERT_TRUE(desk && phone);
  EXPECT_EQ(std::get<ConnectedAnswer>(ask(*desk, ConnectRequest{.central = "desk"})).mtu, 23);
  EXPECT_EQ(std::get<ConnectedAnswer>(ask(*phone, ConnectRequest{.central = "phone"})).mtu, 185);
}

TEST_F(SimLinkTest, CharacteristicAppearsAfterKDiscoveries) {
  // With a count of 2, the first two discover answers leave kChar out and the third lists it.
  start_peripheral(LinkFaults{.hide_characteristic = 2});
  auto client = open_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(std::holds_alternative<ConnectedAnswer>(ask(*client, ConnectRequest{.central = "desk"})));
  EXPECT_FALSE(lists_char(ask(*client, DiscoverRequest{})));
  EXPECT_FALSE(lists_char(ask(*client, DiscoverRequest{})));
  EXPECT_TRUE(lists_char(ask(*client, DiscoverRequest{})));
  client->close();

  // Counted per connection: a new link starts hidden again; "always" never shows it.
  peripheral_->set_faults(LinkFaults{.hide_characteristic = kHideAlways});
  client = open_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(std::holds_alternative<ConnectedAnswer>(ask(*client, ConnectRequest{.central = "desk"})));
  for (int i = 0; i < 13; ++i) EXPECT_FALSE(lists_char(ask(*client, DiscoverRequest{})));
}

TEST_F(SimLinkTest, ConnectSilentAndDelayed) {
  start_peripheral(LinkFaults{.connect_silent = true});
  auto silent = open_client();
  ASSERT_TRUE(silent);
  // The silent peripheral never answers, so ask's 300 ms limit turns the wait into "(timed out)"
  // and no connection is recorded.
  EXPECT_EQ(error_text(ask(*silent, ConnectRequest{.central = "desk"}, milliseconds(300))), "(timed out)");
  EXPECT_TRUE(seen_.connected.empty());

  peripheral_->set_faults(LinkFaults{.connect_delay_ms = 200});
  auto delayed = open_client();
  ASSERT_TRUE(delayed);
  const auto start = Clock::now();
  EXPECT_TRUE(std::holds_alternative<ConnectedAnswer>(ask(*delayed, ConnectRequest{.central = "desk"})));
  // A 200 ms connect delay is checked against 190 ms to allow timer slack.
  EXPECT_GE(Clock::now() - start, milliseconds(190));
}

TEST_F(SimLinkTest, CutClosesAndRefusesThatCentral) {
  start_peripheral();
  auto client = link_up();
  ASSERT_TRUE(client);
  // The cut fault is set for "desk" before its links are closed, so the close reaches both ends
  // and later connects by "desk" are refused with "link cut", while "phone" still connects.
  peripheral_->set_link_faults("desk", LinkFaults{.cut = true});
  peripheral_->close_links_of("desk");
  ASSERT_TRUE(run_until(io_, [&] { return client_closed_ == 1 && seen_.closed == 1; }));
  EXPECT_FALSE(client->is_open());
  auto again = open_client();
  ASSERT_TRUE(again);
  EXPECT_EQ(error_text(ask(*again, ConnectRequest{.central = "desk"})), "link cut");
  auto other = open_client();
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<ConnectedAnswer>(ask(*other, ConnectRequest{.central = "phone"})));
}

TEST_F(SimLinkTest, EndNotificationsKeepsTheLinkAndFailHitsOneWrite) {
  start_peripheral(LinkFaults{.rate_down = 0, .rate_up = 0});
  auto client = link_up();
  ASSERT_TRUE(client);
  peripheral_->end_notifications(last_link_);
  // A notify after end_notifications is not sent, and the extra 30 ms wait gives a stray
  // notification time to show up.
  peripheral_->notify(last_link_, kChar, Bytes{1});  // after the end: not sent
  ASSERT_TRUE(run_until(io_, [&] { return ended_ == 1; }));
  run_for(io_, milliseconds(30));
  EXPECT_TRUE(notified_.empty());
  EXPECT_TRUE(client->is_open());

  peripheral_->fail_next_write(last_link_, "write refused");
  // The announcement travels in order with the answers: once this answer is in, so is it.
  EXPECT_TRUE(std::holds_alternative<RssiAnswer>(ask(*client, RssiRequest{})));
  // write() reports the injected failure immediately, with the announced text. The write carrying
  // 1 is never delivered, and only the next one, carrying 2, arrives.
  auto failed = client->write(kChar, Bytes{1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, "write refused");
  EXPECT_TRUE(client->write(kChar, Bytes{2}));
  ASSERT_TRUE(run_until(io_, [&] { return seen_.written.size() == 1; }));
  EXPECT_EQ(seen_.written[0], Bytes{2});
}

TEST_F(SimLinkTest, PeripheralClosingIsAClosedLink) {
  start_peripheral();
  auto client = link_up();
  ASSERT_TRUE(client);
  // A close from the peripheral runs the client's closed handler. A later request still completes,
  // but with an error result inside.
  peripheral_->close_link(last_link_);
  ASSERT_TRUE(run_until(io_, [&] { return client_closed_ == 1; }));
  auto after = run_coroutine(io_, client->request(RssiRequest{}));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST_F(SimLinkTest, StopRemovesAdvertAndSocket) {
  start_peripheral();
  auto client = link_up();
  ASSERT_TRUE(client);
  // stop() removes the advert and socket files before returning and closes open clients without
  // running the peripheral's closed handler. Opening the socket afterwards fails.
  peripheral_->stop();
  EXPECT_FALSE(std::filesystem::exists(advert_path(world_.path, kUuid)));
  EXPECT_FALSE(std::filesystem::exists(socket_path(world_.path, kUuid)));
  ASSERT_TRUE(run_until(io_, [&] { return client_closed_ == 1; }));
  EXPECT_EQ(seen_.closed, 0);  // stop() reports nothing
  auto refused = run_coroutine(io_, SimLinkClient::open(io_.get_executor(), socket_path(world_.path, kUuid), {}));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST_F(SimLinkTest, PacedNotificationsDoNotHoldAnswers) {
  // 40 notifications of 500 bytes at 25 kB/s take about 800 ms; an RSSI request sent right after
  // them is answered while they are still coming, not behind them.
  start_peripheral(LinkFaults{.rate_down = 25000, .rate_up = 0});
  auto client = link_up();
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  // Each payload's first byte is its index, so the final loop can check that the order was kept.
  for (int i = 0; i < 40; ++i) peripheral_->notify(last_link_, kChar, Bytes(500, static_cast<std::uint8_t>(i)));
  // Counted when the answer arrives, before anything else runs.
  auto notified_at_answer = std::make_shared<std::size_t>(0);
  // The count is passed by shared_ptr so the coroutine writes it at the moment the answer arrives
  // and the test reads it after the run.
  auto answered = [](SimLinkClient& c, std::vector<Bytes>& notified,
                     std::shared_ptr<std::size_t> count) -> asio::awaitable<Result<PeripheralMessage>> {
    auto answer = co_await c.request(RssiRequest{});
    *count = notified.size();
    co_return answer;
  };
  auto rssi = run_coroutine(io_, answered(*client, notified_, notified_at_answer));
  ASSERT_TRUE(rssi && *rssi);
  EXPECT_TRUE(std::holds_alternative<RssiAnswer>(**rssi));
  ASSERT_TRUE(run_until(io_, [&] { return notified_.size() == 40; }));
  EXPECT_LT(*notified_at_answer, 40u) << "the answer waited for every paced notification";
  // 40 × 500 = 20000 bytes at 25000 B/s is 800 ms, so the last notification arriving at 760 ms or
  // later shows the pacing held, with timer slack.
  EXPECT_GE(notify_times_.back() - start, milliseconds(760));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(notified_[i][0], i);
}

TEST_F(SimLinkTest, PacedWritesArriveAtTheRate) {
  start_peripheral(LinkFaults{.rate_down = 0, .rate_up = 100000});
  auto client = link_up();
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  // 40 × 500 = 20000 bytes at 100000 B/s is 200 ms of pacing, checked against 190 ms.
  // payload_bytes_in counts only payload bytes, so it is exactly 20000.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(client->write(kChar, Bytes(500, 1)));
  ASSERT_TRUE(run_until(io_, [&] { return seen_.written.size() == 40; }));
  EXPECT_GE(Clock::now() - start, milliseconds(190));
  EXPECT_EQ(peripheral_->stats().payload_bytes_in, 20000u);
}

TEST_F(SimLinkTest, LossDropsPayloadsAndDelayHoldsLines) {
  // With loss 1.0, every write and every notification is dropped, and 50 ms later neither side has
  // received any.
  start_peripheral(LinkFaults{.loss = 1.0, .rate_down = 0, .rate_up = 0});
  auto client = link_up();
  ASSERT_TRUE(client);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client->write(kChar, Bytes{1}));
    peripheral_->notify(last_link_, kChar, Bytes{2});
  }
  run_for(io_, milliseconds(50));
  EXPECT_TRUE(seen_.written.empty());
  EXPECT_TRUE(notified_.empty());

  // A 120 ms delay slows the RSSI answer and, below, a write, each checked against 115 ms to allow
  // slack.
  peripheral_->set_faults(LinkFaults{.delay_ms = 120, .rate_down = 0, .rate_up = 0});
  const auto start = Clock::now();
  EXPECT_TRUE(std::holds_alternative<RssiAnswer>(ask(*client, RssiRequest{})));
  EXPECT_GE(Clock::now() - start, milliseconds(115));
  // Timed from before the write, so a slow machine can only make the gap longer.
  const auto sent = Clock::now();
  ASSERT_TRUE(client->write(kChar, Bytes{3}));
  ASSERT_TRUE(run_until(io_, [&] { return seen_.written.size() == 1; }));
  EXPECT_GE(seen_.written_at.back() - sent, milliseconds(115));
}

}  // namespace
}  // namespace korvane::ble::sim
