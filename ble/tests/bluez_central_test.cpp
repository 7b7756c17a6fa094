// The BlueZ backend against a mocked bluetoothd on a private bus: the Central layer's contract
// (adapters, events, scanning, a link's operations, cancellation) and BlueZ's outside input
// (mistyped properties, devices and adapters that go away, the bus going away).
#include "korvane/ble/bluez_central.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "bluez_mock.hpp"

namespace korvane::ble {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::kAdapterAddress;
using testing::MockBluez;

// Address of the phone most tests use; its peripheral id is derived from kAdapterAddress and this
// address.
constexpr const char* kPhone = "AA:BB:CC:DD:EE:01";

// Each test gets its own mock bus and io_context. The Central is made on first use and kept for
// the rest of the test.
class BluezCentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Machines without the mock's tools skip the test instead of failing it; any other setup
    // problem is a failure.
    if (mock_.missing_tools()) GTEST_SKIP() << mock_.why();
    ASSERT_TRUE(mock_.ok()) << mock_.why();
  }

  // Starts the mocked bluetoothd. Until this is called the bus runs without org.bluez, which
  // NoBluezOnTheBusListingFails relies on.
  bool start_mock() {
    if (mock_.start_mock()) return true;
    ADD_FAILURE() << mock_.why();
    return false;
  }

  // Runs `work` on the test's io_context until it finishes. The bound only keeps a broken backend
  // from hanging the suite.
  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    // An exception from the coroutine is rethrown inside run_for, so it surfaces in the test body.
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      out.emplace(std::move(value));
    });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!out && std::chrono::steady_clock::now() < give_up) {
      // run_for returns early and leaves the context stopped once it runs out of work, so restart
      // is needed before each slice. The 5 ms slices let the loop recheck the result and the
      // deadline often.
      io_.restart();
      io_.run_for(5ms);
    }
    if (!out) throw std::runtime_error("the backend never answered");
    return std::move(*out);
  }

  // Waits until `done` holds, letting the backend's answers arrive; false if it never does.
  bool eventually(const std::function<bool()>& done) {
    // A shorter bound than run's, for conditions polled while the mock catches up.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }

  // Made lazily so a test can change the bus first, for example stop it, before the backend
  // connects.
  std::shared_ptr<Central> central() {
    if (!central_) central_ = make_bluez_central(io_.get_executor());
    return central_;
  }

  // Returns nullptr both when listing fails and when there is no adapter; callers assert on it.
  std::shared_ptr<Adapter> first_adapter() {
    auto adapters = run(central()->adapters());
    if (!adapters || adapters->empty()) return nullptr;
    return adapters->front();
  }

  // Empty once the stream has ended; the drain loops use this to wait until an adapter removal or
  // bus loss has been processed.
  std::optional<AdapterEvent> next_event(Receiver<AdapterEvent>& events) { return run(events.receive()); }

  // The next event of kind E, skipping others; none when the stream ends first.
  template <class E>
  std::optional<E> next_of(Receiver<AdapterEvent>& events) {
    // Loops until a match or the end of the stream. If an event of kind E never comes, only run's
    // 60 s bound ends the wait, by throwing.
    for (;;) {
      auto event = next_event(events);
      if (!event) return std::nullopt;
      if (auto* e = std::get_if<E>(&*event)) return *e;
    }
  }

  // Looks the device up by the id derived from the mock adapter's address; nullptr when the
  // adapter does not know it.
  std::shared_ptr<Peripheral> peripheral(Adapter& adapter, const std::string& address) {
    auto found = run(adapter.peripheral(bluez_peripheral_id(kAdapterAddress, address)));
    return found ? *found : nullptr;
  }

  MockBluez mock_;
  asio::io_context io_;
  std::shared_ptr<Central> central_;
};

// The letter case of the address does not change the id, but a different adapter or device address
// does. The last two checks test the version nibble in byte 6 and the variant bits in byte 8.
TEST(BluezPeripheralId, IsANameBasedUuidOfAdapterAndAddress) {
  const auto id = bluez_peripheral_id("00:01:02:03:04:05", "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(id, bluez_peripheral_id("00:01:02:03:04:05", "aa:bb:cc:dd:ee:01"));
  EXPECT_NE(id, bluez_peripheral_id("00:01:02:03:04:06", "AA:BB:CC:DD:EE:01"));
  EXPECT_NE(id, bluez_peripheral_id("00:01:02:03:04:05", "AA:BB:CC:DD:EE:02"));
  EXPECT_EQ(id.bytes[6] >> 4, 5);       // version 5
  EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);  // RFC 4122 variant
}

// The bus is up but start_mock is never called, so nobody owns org.bluez; the error detail must
// name the missing service.
TEST_F(BluezCentralTest, NoBluezOnTheBusListingFails) {
  auto adapters = run(central()->adapters());
  ASSERT_FALSE(adapters);
  EXPECT_EQ(adapters.error().code, Errc::kUnavailable);
  EXPECT_NE(adapters.error().detail.find("org.bluez"), std::string::npos) << adapters.error().detail;
}

// With no bus at all, the listing fails with the same code as when BlueZ is absent.
TEST_F(BluezCentralTest, NoBusListingFails) {
  mock_.stop_bus();
  auto adapters = run(central()->adapters());
  ASSERT_FALSE(adapters);
  EXPECT_EQ(adapters.error().code, Errc::kUnavailable);
}

// BlueZ with no adapters is not an error: the listing succeeds and is empty.
TEST_F(BluezCentralTest, NoAdapterListsNone) {
  ASSERT_TRUE(start_mock());
  auto adapters = run(central()->adapters());
  ASSERT_TRUE(adapters) << adapters.error().detail;
  EXPECT_TRUE(adapters->empty());
}

// hci1 is added second but is powered, so it comes first; index 0 is what first_adapter picks.
TEST_F(BluezCentralTest, ThePoweredAdapterComesFirst) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter("hci0", false);
  mock_.add_adapter("hci1", true);
  auto adapters = run(central()->adapters());
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 2u);
  EXPECT_EQ(run((*adapters)[0]->power_state()).value(), PowerState::kPoweredOn);
  EXPECT_EQ(run((*adapters)[1]->power_state()).value(), PowerState::kPoweredOff);
}

// Error details carry BlueZ's error name and message as they came, joined as "name: message".
TEST_F(BluezCentralTest, ScanStartsAndIsRefusedWithBluezText) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(run(adapter->start_scan(kMeshServiceUuid)));
  EXPECT_TRUE(mock_.ask<bool>("Discovering", std::string("hci0")));
  // Starting again while scanning is fine (the transport restarts its scan every 10 s).
  EXPECT_TRUE(run(adapter->start_scan(kMeshServiceUuid)));
  ASSERT_TRUE(run(adapter->stop_scan()));
  EXPECT_FALSE(mock_.ask<bool>("Discovering", std::string("hci0")));

  // Makes the mock refuse the next scan starts until it is called again with false.
  mock_.call("RefuseDiscovery", std::string("hci0"), true);
  auto refused = run(adapter->start_scan(kMeshServiceUuid));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "org.bluez.Error.Failed: Operation failed");

  mock_.call("RefuseDiscovery", std::string("hci0"), false);
  // A powered-off adapter refuses with a different BlueZ error, which shows the text is passed
  // through, not fixed by the backend.
  mock_.call("SetPowered", std::string("hci0"), false);
  auto off = run(adapter->start_scan(kMeshServiceUuid));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().detail, "org.bluez.Error.NotReady: Resource Not Ready");
}

// The scan's filter lets bluetoothd report what the mesh needs: a phone that carries its tag as
// service data alone (no service list), and every reading of its signal, not only moves of 8 dB.
// Other advertisers pass bluetoothd's filter too but raise no events.
TEST_F(BluezCentralTest, TheScanReportsServiceDataPhonesAndEveryReading) {
  // Advertises only the standard battery service UUID and serves as the non-mesh advertiser.
  constexpr const char* kBattery = "AA:BB:CC:DD:EE:02";
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  auto events = run(adapter->events());
  ASSERT_TRUE(events);
  ASSERT_TRUE(run(adapter->start_scan(kMeshServiceUuid)));
  const auto id = bluez_peripheral_id(kAdapterAddress, kPhone);

  // Checked with EXPECT only, so a failed battery advert does not stop the test.
  EXPECT_TRUE(mock_.advertise(kBattery, -40, {"0000180f-0000-1000-8000-00805f9b34fb"}, {}));
  // The bytes sent here come back unchanged under kMeshServiceUuid in the ServiceDataAdvertised
  // event below.
  ASSERT_TRUE(mock_.advertise(kPhone, -60, {}, {2, 1, 2, 3, 4, 0})) << "bluetoothd dropped the service-data phone";
  auto discovered = next_of<PeripheralDiscovered>(*events);
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->id, id);
  auto data = next_of<ServiceDataAdvertised>(*events);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->id, id);
  EXPECT_EQ(data->service_data.at(kMeshServiceUuid), (Bytes{2, 1, 2, 3, 4, 0}));

  // The readings go -60 to -63 to -61 to -66, steps of 3, 2 and 5 dB, all under 8 dB. Each
  // PeripheralUpdated therefore shows that bluetoothd reported every reading, and properties()
  // must then hold that exact value.
  for (std::int16_t rssi : {-63, -61, -66}) {
    // The battery advert between readings checks that next_of's match really is the phone's, by
    // comparing ids.
    ASSERT_TRUE(mock_.advertise(kBattery, rssi, {"0000180f-0000-1000-8000-00805f9b34fb"}, {}));
    ASSERT_TRUE(mock_.advertise(kPhone, rssi, {}, {2, 1, 2, 3, 4, 0}));
    auto updated = next_of<PeripheralUpdated>(*events);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->id, id);
    auto properties = run(run(adapter->peripheral(id)).value()->properties());
    ASSERT_TRUE(properties && *properties);
    EXPECT_EQ((*properties)->rssi, std::optional<std::int16_t>(rssi));
    EXPECT_TRUE((*properties)->services.empty());
  }
}

// The phone from add_device advertises the mesh service and service data and reports RSSI -50,
// which the later checks read back.
TEST_F(BluezCentralTest, EventsFollowDevicesPowerAndAdapterRemoval) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  auto events = run(adapter->events());
  ASSERT_TRUE(events);
  mock_.add_device(kPhone);
  const auto id = bluez_peripheral_id(kAdapterAddress, kPhone);

  auto discovered = next_of<PeripheralDiscovered>(*events);
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->id, id);
  auto data = next_of<ServiceDataAdvertised>(*events);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->service_data.at(kMeshServiceUuid), (Bytes{2, 1, 2, 3, 4, 0}));
  auto services = next_of<ServicesAdvertised>(*events);
  ASSERT_TRUE(services);
  EXPECT_EQ(services->services, std::vector<Uuid>{kMeshServiceUuid});

  // Power changes arrive as AdapterStateChanged on the same stream as device events.
  mock_.call("SetPowered", std::string("hci0"), false);
  auto off = next_of<AdapterStateChanged>(*events);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, PowerState::kPoweredOff);
  mock_.call("SetPowered", std::string("hci0"), true);
  auto on = next_of<AdapterStateChanged>(*events);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->state, PowerState::kPoweredOn);

  auto properties = run(run(adapter->peripheral(id)).value()->properties());
  ASSERT_TRUE(properties && *properties);
  EXPECT_EQ((*properties)->rssi, std::optional<std::int16_t>(-50));

  // bluez5's RemoveAdapter leaves the adapter's devices behind, as a crashing bluetoothd may.
  mock_.call_bluez5("RemoveAdapter", std::string("hci0"));
  // Draining to the end makes sure the removal has been processed. After that, the adapter and the
  // devices left behind can no longer be reached through it.
  while (next_event(*events)) {
  }
  EXPECT_FALSE(run(adapter->power_state()));
  EXPECT_FALSE(run(adapter->peripheral(id)));
}

// Properties of the wrong type are left out; service data of any length is kept as it came.
TEST_F(BluezCentralTest, MistypedPropertiesAreIgnored) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  auto events = run(adapter->events());
  ASSERT_TRUE(events);
  (void)mock_.ask<sdbus::ObjectPath>("AddOddDevice", std::string("hci0"), std::string("AA:BB:CC:DD:EE:09"));
  auto discovered = next_of<PeripheralDiscovered>(*events);
  ASSERT_TRUE(discovered);
  // The address is mistyped: the id comes from the object path's address.
  EXPECT_EQ(discovered->id, bluez_peripheral_id(kAdapterAddress, "AA:BB:CC:DD:EE:09"));
  auto odd = run(adapter->peripheral(discovered->id));
  ASSERT_TRUE(odd);
  auto properties = run((*odd)->properties());
  ASSERT_TRUE(properties && *properties);
  // RSSI and services were mistyped, so they are absent rather than filled from bad data, while
  // the 300-byte service data survives whole.
  EXPECT_FALSE((*properties)->rssi);
  EXPECT_TRUE((*properties)->services.empty());
  ASSERT_EQ((*properties)->service_data.size(), 1u);
  EXPECT_EQ((*properties)->service_data.at(kMeshServiceUuid), Bytes(300, 7));
  // is_connected still answers false, while reading RSSI and connecting fail.
  EXPECT_FALSE(run((*odd)->is_connected()).value());
  EXPECT_FALSE(run((*odd)->read_rssi()));
  EXPECT_FALSE(run((*odd)->connect()));  // the mock gave it no Connect method
}

// Signals of the wrong shape change nothing; the ones after them are still heard.
TEST_F(BluezCentralTest, MalformedSignalsAreIgnored) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  mock_.add_device(kPhone);
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  auto events = run(adapter->events());
  auto phone = peripheral(*adapter, kPhone);
  ASSERT_TRUE(phone);
  // The odd signals go out before the power change. Seeing the power event afterwards shows the
  // stream survived them, and the phone's properties stay as add_device set them.
  mock_.call("EmitOddSignals", std::string("hci0"), std::string(kPhone));
  mock_.call("SetPowered", std::string("hci0"), false);
  auto off = next_of<AdapterStateChanged>(*events);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, PowerState::kPoweredOff);
  auto properties = run(phone->properties());
  ASSERT_TRUE(properties && *properties);
  EXPECT_EQ((*properties)->rssi, std::optional<std::int16_t>(-50));
  EXPECT_EQ((*properties)->service_data.at(kMeshServiceUuid), (Bytes{2, 1, 2, 3, 4, 0}));
  EXPECT_FALSE(run(phone->is_connected()).value());
}

TEST_F(BluezCentralTest, ALinkConnectsSubscribesWritesAndEnds) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  mock_.add_device(kPhone);
  auto adapter = first_adapter();
  ASSERT_TRUE(adapter);
  auto events = run(adapter->events());
  auto phone = peripheral(*adapter, kPhone);
  ASSERT_TRUE(phone);

  // After connect, is_connected must be true. discover_services then fills the characteristic
  // list, which must contain the mesh characteristic.
  ASSERT_TRUE(run(phone->connect()));
  EXPECT_TRUE(run(phone->is_connected()).value());
  ASSERT_TRUE(run(phone->discover_services()));
  auto characteristics = run(phone->characteristics());
  ASSERT_TRUE(characteristics);
  EXPECT_NE(std::find(characteristics->begin(), characteristics->end(), kMeshCharacteristicUuid),
            characteristics->end());
  auto notifications = run(phone->notifications());
  ASSERT_TRUE(notifications);
  ASSERT_TRUE(run(phone->subscribe(kMeshCharacteristicUuid)));
  // The link's MTU as the mock sets it; the writes below stay within MTU minus 3 bytes.
  EXPECT_EQ(phone->mtu(), 185);
  // Device1.RSSI is the last advertisement's, not the connection's: no reading is offered.
  auto rssi = run(phone->read_rssi());
  ASSERT_FALSE(rssi);
  EXPECT_EQ(rssi.error().code, Errc::kUnavailable);

  mock_.call("Notify", std::string("hci0"), std::string(kPhone), std::vector<std::uint8_t>{1, 2, 3});
  auto note = run(notifications->receive());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->characteristic, kMeshCharacteristicUuid);
  EXPECT_EQ(note->value, (Bytes{1, 2, 3}));

  ASSERT_TRUE(run(phone->write_without_response(kMeshCharacteristicUuid, Bytes{9, 8, 7})));
  // 182 bytes is 185 minus the 3-byte ATT header, the largest payload that fits in one write
  // without response.
  ASSERT_TRUE(run(phone->write_without_response(kMeshCharacteristicUuid, Bytes(182, 1))));
  EXPECT_EQ(mock_.writes(kPhone),
            (std::vector<std::vector<std::uint8_t>>{{9, 8, 7}, std::vector<std::uint8_t>(182, 1)}));
  // Both writes took the D-Bus write path, which the mock records as "command", unlike "acquired"
  // in the socket test.
  EXPECT_EQ(mock_.ask<std::vector<std::string>>("WriteTypes", std::string("hci0"), std::string(kPhone)),
            (std::vector<std::string>{"command", "command"}));

  // From here on every write fails with the given text, which comes back in BlueZ's "name:
  // message" form.
  mock_.call("FailWrites", std::string("hci0"), std::string(kPhone), std::string("link lost"));
  auto failed = run(phone->write_without_response(kMeshCharacteristicUuid, Bytes{1}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, "org.bluez.Error.Failed: link lost");

  // A characteristic the phone does not offer cannot be subscribed: the error is unavailable, not
  // I/O.
  auto missing = run(phone->subscribe(Uuid{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::kUnavailable);

  // The peripheral drops the link: the notification stream ends and the adapter reports it.
  mock_.call("DropLink", std::string("hci0"), std::string(kPhone));
  EXPECT_FALSE(run(notifications->receive()));
  auto gone = next_of<PeripheralDisconnected>(*events);
  ASSERT_TRUE(gone);
  // The disconnect event carries the same id the peripheral reports for itself.
  EXPECT_EQ(gone->id, phone->id());
  EXPECT_FALSE(run(phone->is_connected()).value());
}

// Where BlueZ hands out a write socket (AcquireWrite), writes go over it, in order, without a
// D-Bus call each; the socket's end fails the next write.
TEST_F(BluezCentralTest, AnAcquiredWriteSocketCarriesTheWrites) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  // The device's MTU here is 247, which the mtu() check below reads back.
  mock_.add_device(kPhone, "ok", 247, true, true);
  auto adapter = first_adapter();
  auto phone = peripheral(*adapter, kPhone);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(run(phone->connect()));
  auto notifications = run(phone->notifications());
  ASSERT_TRUE(run(phone->subscribe(kMeshCharacteristicUuid)));
  EXPECT_EQ(phone->mtu(), 247);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint8_t i = 0; i < 50; ++i) {
    // 244 is 247 minus 3, a full payload. Each of the 50 writes is filled with its own index, so
    // any reordering shows in the comparison.
    sent.emplace_back(244, i);
    ASSERT_TRUE(run(phone->write_without_response(kMeshCharacteristicUuid, Bytes(244, i))));
  }
  // A socket write can return before the mock has read it, so the comparison waits until all 50
  // writes have arrived.
  ASSERT_TRUE(eventually([&] { return mock_.writes(kPhone).size() == sent.size(); }));
  EXPECT_EQ(mock_.writes(kPhone), sent);
  EXPECT_EQ(mock_.ask<std::vector<std::string>>("WriteTypes", std::string("hci0"), std::string(kPhone)),
            std::vector<std::string>(sent.size(), "acquired"));

  mock_.call("FailWrites", std::string("hci0"), std::string(kPhone), std::string("gone"));
  Result<void> written;
  // The socket's end can be noticed a few writes late, so writing repeats until one fails. The
  // failure is kIo, not a BlueZ error text.
  ASSERT_TRUE(eventually([&] {
    written = run(phone->write_without_response(kMeshCharacteristicUuid, Bytes{1}));
    return !written;
  }));
  EXPECT_EQ(written.error().code, Errc::kIo);
}

TEST_F(BluezCentralTest, NotifyingStoppedEndsTheStream) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  mock_.add_device(kPhone);
  auto adapter = first_adapter();
  auto phone = peripheral(*adapter, kPhone);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(run(phone->connect()));
  auto notifications = run(phone->notifications());
  ASSERT_TRUE(notifications);
  ASSERT_TRUE(run(phone->subscribe(kMeshCharacteristicUuid)));
  // Once the mock stops notifying, the next receive reports the end of the stream.
  mock_.call("EndNotify", std::string("hci0"), std::string(kPhone));
  EXPECT_FALSE(run(notifications->receive()));
}

// A connect whose services never resolve waits until cancelled, then disconnects the device.
TEST_F(BluezCentralTest, ACancelledConnectDisconnects) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  mock_.add_device(kPhone, "unresolved");
  auto adapter = first_adapter();
  auto phone = peripheral(*adapter, kPhone);
  ASSERT_TRUE(phone);
  // Races connect against a 300 ms timer. The awaitable || operator cancels whichever loses, so
  // index 1 means the timer won and connect was cancelled.
  auto timed = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto winner = co_await (phone->connect() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  ASSERT_TRUE(run(timed()));
  // Exactly one Connect reached the mock, and after the cancellation the device ends up
  // disconnected.
  EXPECT_TRUE(eventually([&] { return mock_.connects(kPhone) == 1 && !run(phone->is_connected()).value(); }));
}

TEST_F(BluezCentralTest, ADeviceRemovedMidConnectFailsTheConnect) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  mock_.add_device(kPhone, "unresolved");
  auto adapter = first_adapter();
  auto phone = peripheral(*adapter, kPhone);
  ASSERT_TRUE(phone);
  std::optional<Result<void>> connected;
  // Spawned directly instead of through run, so the test can act while connect is still waiting.
  asio::co_spawn(io_, phone->connect(), [&](std::exception_ptr, Result<void> r) { connected.emplace(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return mock_.connects(kPhone) == 1; }));
  // Removing the device while connect waits must end connect with a failure.
  mock_.call("RemoveMeshDevice", std::string("hci0"), std::string(kPhone));
  ASSERT_TRUE(eventually([&] { return connected.has_value(); }));
  ASSERT_FALSE(*connected);
  // properties() succeeds but is empty for a removed device, and writes to it fail.
  EXPECT_FALSE(run(phone->properties()).value());
  EXPECT_FALSE(run(phone->write_without_response(kMeshCharacteristicUuid, Bytes{1})));
}

TEST_F(BluezCentralTest, TheBusGoingAwayEndsStreamsAndFailsCalls) {
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  mock_.add_device(kPhone);
  auto adapter = first_adapter();
  auto events = run(adapter->events());
  auto phone = peripheral(*adapter, kPhone);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(run(phone->connect()));
  auto notifications = run(phone->notifications());
  ASSERT_TRUE(notifications);
  // The mock stops first, then the bus; draining the events waits until the backend has seen the
  // loss.
  mock_.stop_mock();
  mock_.stop_bus();
  while (next_event(*events)) {
  }
  EXPECT_FALSE(run(notifications->receive()));
  EXPECT_FALSE(run(phone->write_without_response(kMeshCharacteristicUuid, Bytes{1})));
  // Listing through the same central fails as well while the bus is down.
  EXPECT_FALSE(run(central()->adapters()));

  // The bus and BlueZ come back: the next listing opens a new connection.
  ASSERT_TRUE(mock_.restart_bus()) << mock_.why();
  ASSERT_TRUE(start_mock());
  mock_.add_adapter();
  auto again = run(central()->adapters());
  ASSERT_TRUE(again) << again.error().detail;
  ASSERT_EQ(again->size(), 1u);
  // Starting a scan on the new adapter shows that calls work over the new connection.
  EXPECT_TRUE(run(again->front()->start_scan(kMeshServiceUuid)));
}

}  // namespace
}  // namespace korvane::ble
