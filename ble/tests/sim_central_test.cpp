// The simulated-radio Central backend against an in-process peripheral, over real UNIX sockets.
#include "korvane/ble/sim/sim_central.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "korvane/ble/sim/peripheral.hpp"
#include "sim_test_support.hpp"

namespace korvane::ble::sim {
namespace {

using std::chrono::milliseconds;
using namespace asio::experimental::awaitable_operators;

// UUID of the simulated peripheral. Lookups parse this text, and discovered ids are formatted back
// to text to compare with it.
constexpr const char* kUuidText = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// The peripheral config, GATT table and service-data map are keyed by UUID text, while the Central
// API works in Uuid values, so both forms of the mesh UUIDs are kept.
const std::string kServiceText = format_uuid(kMeshServiceUuid);
const std::string kCharText = format_uuid(kMeshCharacteristicUuid);

// Each test gets a fresh temporary world plus one SimPeripheral and one sim Central on the same
// io_context. The peripheral's handlers write into the fields below, so tests poll those fields
// with run_until instead of awaiting callbacks.
class SimCentralTest : public ::testing::Test {
 protected:
  // The ASSERT in SetUp ends the test before any peripheral or central starts if the world
  // directory cannot be made.
  void SetUp() override { ASSERT_TRUE(make_world(world_.path)); }

  // By default the peripheral sits 1 m from the central's origin, which is where the -45 dBm RSSI
  // bounds in the first test come from. Tests that need range or fault behaviour pass their own
  // position and faults.
  void start_peripheral(Position position = {.x = 1, .y = 0}, LinkFaults faults = {.rate_down = 0, .rate_up = 0}) {
    // The six service-data bytes given here are the ones the first test expects back from
    // properties(). hidden_characteristic names the characteristic that the hide faults act on.
    PeripheralConfig config{
        .world = world_.path,
        .advert = Advert{.uuid = kUuidText,
                         .position = position,
                         .tx_power = -45,
                         .services = {kServiceText},
                         .service_data = {{kServiceText, Bytes{2, 0, 0, 0, 7, 1}}},
                         .name = "A"},
        .gatt = {SimService{.uuid = kServiceText,
                            .characteristics = {{.uuid = kCharText, .props = {"notify", "write-without-response"}}}}},
        .hidden_characteristic = kCharText,
        .faults = std::move(faults),
        .seed = 3};
    // link_ is overwritten on each connect, so notify, fail_next_write, end_notifications and
    // close_link always target the most recent link. centrals_ records the name each central gave
    // when it connected.
    PeripheralHandlers handlers{
        .connected =
            [this](LinkId id, const std::string& central) {
              link_ = id;
              centrals_.push_back(central);
            },
        .written = [this](LinkId, const std::string&, Bytes data) { written_.push_back(std::move(data)); },
        .closed = [this](LinkId) { ++closed_; },
    };
    auto peripheral = SimPeripheral::start(io_.get_executor(), std::move(config), std::move(handlers));
    // On failure the start error's detail is printed with the assertion, and peripheral_ stays
    // empty.
    ASSERT_TRUE(peripheral) << peripheral.error().detail;
    peripheral_ = std::move(*peripheral);
  }

  // The name "desk" must match the name given to publish_central_file, because tests steer this
  // central's power, scan mode and position through the file of that name.
  void start_central() {
    central_ = make_sim_central(
        io_.get_executor(),
        SimCentralOptions{.world = world_.path, .name = "desk", .poll_interval = milliseconds(20), .seed = 5});
  }

  // Returns nullptr when the coroutine did not finish, when adapters() returned an error, or when
  // the adapter list is empty; otherwise it returns the first adapter. The absent-adapter test
  // relies on the empty case.
  std::shared_ptr<Adapter> adapter() {
    auto adapters = run_coroutine(io_, central_->adapters());
    if (!adapters || !*adapters || (*adapters)->empty()) return nullptr;
    return (*adapters)->front();
  }

  // Unwraps only the run_coroutine layer. The operation's own Result is returned untouched so the
  // test can check success or the error detail.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto out = run_coroutine(io_, std::move(op));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  // Waits for the next adapter event matching `pick`.
  template <class E>
  std::optional<E> next_event(Receiver<AdapterEvent>& events, milliseconds limit = milliseconds(2000)) {
    // Events of other types taken off the receiver while searching are discarded, not put back.
    // The result is nullopt if `limit` passes first.
    std::optional<E> found;
    run_until(
        io_,
        [&] {
          while (auto event = events.try_receive()) {
            if (auto* e = std::get_if<E>(&*event)) {
              found = *e;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Looks the peripheral up by its fixed UUID instead of scanning, then connects and discovers
  // services. Only a failed lookup yields nullptr; connect or discover failures are recorded by
  // EXPECT but the peripheral is still returned.
  std::shared_ptr<Peripheral> up_link(Adapter& a) {
    auto peripheral = run(a.peripheral(*parse_uuid(kUuidText)));
    if (!peripheral) return nullptr;
    auto p = *peripheral;
    EXPECT_TRUE(run(p->connect()));
    EXPECT_TRUE(run(p->discover_services()));
    return p;
  }

  // world_ is declared first and io_ second, so both are destroyed after central_ and peripheral_.
  // The links and coroutine state are therefore torn down before the executor and the directory go
  // away.
  TempWorld world_;
  asio::io_context io_;
  std::unique_ptr<SimPeripheral> peripheral_;
  std::shared_ptr<Central> central_;
  // Stays 0 until the peripheral's connected handler has fired.
  LinkId link_ = 0;
  std::vector<std::string> centrals_;
  std::vector<Bytes> written_;
  // Counts the peripheral's closed callbacks. Tests wait for it to reach exactly 1 after a link
  // ends.
  int closed_ = 0;
};

TEST_F(SimCentralTest, ScansPropertiesAndALinkThatCarriesBytes) {
  start_peripheral();
  start_central();
  auto a = adapter();
  ASSERT_TRUE(a);
  EXPECT_EQ(*run(a->power_state()), PowerState::kPoweredOn);
  auto events = run(a->events());
  ASSERT_TRUE(events);
  // The scan is filtered to the mesh service, which the advert lists, so the peripheral is
  // reported.
  ASSERT_TRUE(run(a->start_scan(kMeshServiceUuid)));
  auto discovered = next_event<PeripheralDiscovered>(*events);
  ASSERT_TRUE(discovered);
  EXPECT_EQ(format_uuid(discovered->id), kUuidText);

  auto p = run(a->peripheral(discovered->id));
  ASSERT_TRUE(p);
  auto properties = run((*p)->properties());
  ASSERT_TRUE(properties && properties->has_value());
  ASSERT_TRUE((*properties)->rssi);
  EXPECT_GE(*(*properties)->rssi, -47);  // 1 m at -45 dBm, noise within 2 dB
  EXPECT_LE(*(*properties)->rssi, -43);
  EXPECT_EQ((*properties)->service_data.at(kMeshServiceUuid), (Bytes{2, 0, 0, 0, 7, 1}));
  EXPECT_FALSE(*run((*p)->is_connected()));

  ASSERT_TRUE(run((*p)->connect()));
  // The central's configured name reaches the peripheral through the connect request.
  EXPECT_EQ(centrals_, std::vector<std::string>{"desk"});
  EXPECT_TRUE(*run((*p)->is_connected()));
  // No mtu fault is set here, so this is the peripheral's default MTU, the same 185 the per-link
  // fault test sees for an unfaulted central.
  EXPECT_EQ((*p)->mtu(), 185);
  ASSERT_TRUE(run((*p)->discover_services()));
  auto chars = run((*p)->characteristics());
  ASSERT_TRUE(chars);
  EXPECT_EQ(*chars, std::vector<Uuid>{kMeshCharacteristicUuid});
  // The notification stream is opened before subscribing so the notify sent below has somewhere to
  // land.
  auto notifications = run((*p)->notifications());
  ASSERT_TRUE(notifications);
  ASSERT_TRUE(run((*p)->subscribe(kMeshCharacteristicUuid)));

  ASSERT_TRUE(run((*p)->write_without_response(kMeshCharacteristicUuid, Bytes{1, 2, 3})));
  peripheral_->notify(link_, kCharText, Bytes{4, 5});
  // The write and the notification travel independently, so the test waits until both have arrived
  // rather than checking one after the other.
  ASSERT_TRUE(run_until(io_, [&] { return written_.size() == 1 && notifications->is_ready(); }));
  EXPECT_EQ(written_[0], (Bytes{1, 2, 3}));
  auto notification = notifications->try_receive();
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->characteristic, kMeshCharacteristicUuid);
  EXPECT_EQ(notification->value, (Bytes{4, 5}));
  auto rssi = run((*p)->read_rssi());
  ASSERT_TRUE(rssi);
  EXPECT_LE(*rssi, -43);

  // After disconnect, the adapter reports PeripheralDisconnected and the peripheral's closed
  // handler runs once. RSSI reads then fail because there is no link.
  ASSERT_TRUE(run((*p)->disconnect()));
  EXPECT_TRUE(next_event<PeripheralDisconnected>(*events));
  EXPECT_TRUE(run_until(io_, [&] { return closed_ == 1; }));
  EXPECT_FALSE(*run((*p)->is_connected()));
  EXPECT_FALSE(run((*p)->read_rssi()));
}

TEST_F(SimCentralTest, AdvertChangesGiveUpdatedAndServiceData) {
  start_peripheral();
  start_central();
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = run(a->events());
  ASSERT_TRUE(run(a->start_scan(kMeshServiceUuid)));
  ASSERT_TRUE(next_event<PeripheralDiscovered>(*events));
  Advert advert = peripheral_->advert();
  // Only the last service-data byte changes (1 to 2), and that is what the ServiceDataAdvertised
  // event is checked for.
  advert.service_data = {{kServiceText, Bytes{2, 0, 0, 0, 7, 2}}};
  ASSERT_TRUE(peripheral_->update_advert(advert));
  // A change to a known advert produces PeripheralUpdated, followed by a separate
  // ServiceDataAdvertised event.
  ASSERT_TRUE(next_event<PeripheralUpdated>(*events));
  auto data = next_event<ServiceDataAdvertised>(*events);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->service_data.at(kMeshServiceUuid).back(), 2);
}

TEST_F(SimCentralTest, ScanFilterAndRangeDecideWhatIsReported) {
  start_peripheral(Position{.x = 2000, .y = 0});  // -45 - 66 dBm: out of range
  start_central();
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = run(a->events());
  // This filter names a service the peripheral does not advertise, so nothing may be reported even
  // before range matters.
  ASSERT_TRUE(run(a->start_scan(*parse_uuid("0000180d-0000-1000-8000-00805f9b34fb"))));
  run_for(io_, milliseconds(100));
  EXPECT_FALSE(events->try_receive());
  // With the right filter the peripheral is still not reported, because it is out of range.
  ASSERT_TRUE(run(a->start_scan(kMeshServiceUuid)));
  run_for(io_, milliseconds(100));
  EXPECT_FALSE(events->try_receive());

  // Known, but out of range: no properties, and a connect fails.
  auto p = run(a->peripheral(*parse_uuid(kUuidText)));
  ASSERT_TRUE(p);
  EXPECT_FALSE(run((*p)->properties())->has_value());
  auto connected = run((*p)->connect());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().detail, "out of range");

  // The central walks up to it.
  ASSERT_TRUE(publish_central_file(world_.path, "desk", CentralFile{.position = {.x = 1990, .y = 0}}));
  EXPECT_TRUE(next_event<PeripheralDiscovered>(*events));
  EXPECT_TRUE(run((*p)->connect()));

  // A UUID with no advert in the world yields kNotFound rather than a peripheral object.
  auto unknown = run(a->peripheral(*parse_uuid("00000000-0000-0000-0000-000000000009")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, Errc::kNotFound);
}

TEST_F(SimCentralTest, AdapterFileSwitchesPowerAndPresence) {
  start_peripheral();
  // The file is published before the central starts, so the adapter comes up already powered off
  // and scanning is refused.
  ASSERT_TRUE(publish_central_file(world_.path, "desk", CentralFile{.adapter = AdapterMode::kOff}));
  start_central();
  auto a = adapter();
  ASSERT_TRUE(a);
  EXPECT_EQ(*run(a->power_state()), PowerState::kPoweredOff);
  EXPECT_FALSE(run(a->start_scan(kMeshServiceUuid)));
  auto events = run(a->events());

  // A default CentralFile turns the adapter on, and the change arrives as an AdapterStateChanged
  // event on the existing stream.
  ASSERT_TRUE(publish_central_file(world_.path, "desk", CentralFile{}));
  auto on = next_event<AdapterStateChanged>(*events);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->state, PowerState::kPoweredOn);

  // Powering off closes the links.
  auto p = up_link(*a);
  ASSERT_TRUE(p);
  // Powering off must end the open link on both sides: a disconnect event on the central and one
  // closed callback on the peripheral.
  ASSERT_TRUE(publish_central_file(world_.path, "desk", CentralFile{.adapter = AdapterMode::kOff}));
  auto off = next_event<AdapterStateChanged>(*events);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, PowerState::kPoweredOff);
  EXPECT_TRUE(next_event<PeripheralDisconnected>(*events));
  EXPECT_TRUE(run_until(io_, [&] { return closed_ == 1; }));

  // With the adapter absent, its event stream finishes and the adapter list comes back empty.
  ASSERT_TRUE(publish_central_file(world_.path, "desk", CentralFile{.adapter = AdapterMode::kAbsent}));
  EXPECT_TRUE(run_until(io_, [&] { return events->is_finished(); }));
  auto none = run(central_->adapters());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Publishing a file with a refused scan mode brings an adapter back. The adapter is fetched
  // anew, and only its start_scan fails, with detail "scan refused".
  ASSERT_TRUE(publish_central_file(world_.path, "desk", CentralFile{.scan = ScanMode::kRefused}));
  a = adapter();
  ASSERT_TRUE(a);
  auto refused = run(a->start_scan(kMeshServiceUuid));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "scan refused");
}

TEST_F(SimCentralTest, PeripheralFaultsSurfaceAsFailures) {
  // The injected subscribe error fails only subscribe; connect and discover still succeed. The 600
  // mtu override shows up as the peripheral's mtu().
  start_peripheral(Position{.x = 1, .y = 0}, LinkFaults{.errors = {{"subscribe", "no subscribing today"}}, .mtu = 600});
  start_central();
  auto a = adapter();
  ASSERT_TRUE(a);
  auto p = up_link(*a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mtu(), 600);
  ASSERT_TRUE(run(p->notifications()));
  auto subscribed = run(p->subscribe(kMeshCharacteristicUuid));
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().detail, "no subscribing today");

  peripheral_->fail_next_write(link_, "queue full");
  // The announcement travels in order with the answers: once this answer is in, so is it.
  EXPECT_TRUE(run(p->read_rssi()));
  auto write = run(p->write_without_response(kMeshCharacteristicUuid, Bytes{1}));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().detail, "queue full");
  // fail_next_write affects a single write, so the next write succeeds.
  EXPECT_TRUE(run(p->write_without_response(kMeshCharacteristicUuid, Bytes{2})));

  // New faults apply to the next connect, so the existing link is dropped first and the reconnect
  // then meets the "busy" error.
  peripheral_->set_faults(LinkFaults{.errors = {{"connect", "busy"}}});
  ASSERT_TRUE(run(p->disconnect()));
  auto refused = run(p->connect());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "busy");
}

TEST_F(SimCentralTest, NotificationStreamEndsWithTheLinkOrOnRequest) {
  start_peripheral();
  start_central();
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = run(a->events());
  auto p = up_link(*a);
  ASSERT_TRUE(p);
  auto stream = run(p->notifications());
  ASSERT_TRUE(stream);
  // Ending notifications finishes this stream but leaves the link connected.
  peripheral_->end_notifications(link_);
  EXPECT_TRUE(run_until(io_, [&] { return stream->is_finished(); }));
  EXPECT_TRUE(*run(p->is_connected()));

  // A new stream can be opened on the same link. Closing the link from the peripheral side
  // finishes that stream and also reports a disconnect.
  auto again = run(p->notifications());
  ASSERT_TRUE(again);
  peripheral_->close_link(link_);
  EXPECT_TRUE(run_until(io_, [&] { return again->is_finished(); }));
  EXPECT_TRUE(next_event<PeripheralDisconnected>(*events));
  EXPECT_FALSE(*run(p->is_connected()));
}

TEST_F(SimCentralTest, ASilentConnectGivesWayToTheCallersTimer) {
  start_peripheral(Position{.x = 1, .y = 0}, LinkFaults{.connect_silent = true});
  start_central();
  auto a = adapter();
  ASSERT_TRUE(a);
  auto p = run(a->peripheral(*parse_uuid(kUuidText)));
  ASSERT_TRUE(p);
  // Races connect against a 150 ms timer with the awaitable || operator, which cancels whichever
  // side loses. The returned index is 0 if connect won and 1 if the timer won.
  auto timed = [](std::shared_ptr<Peripheral> peripheral) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(150));
    auto outcome = co_await (peripheral->connect() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(outcome.index());
  };
  // The silent peripheral never answers, so the timer wins.
  EXPECT_EQ(run(timed(*p)), 1);
  // disconnect after the abandoned connect still succeeds and leaves the peripheral disconnected.
  ASSERT_TRUE(run((*p)->disconnect()));
  EXPECT_FALSE(*run((*p)->is_connected()));

  // Once the faults are cleared, the same peripheral object connects normally.
  peripheral_->set_faults(LinkFaults{});
  EXPECT_TRUE(run((*p)->connect()));
}

}  // namespace
}  // namespace korvane::ble::sim
