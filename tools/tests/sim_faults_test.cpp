// Every way a link can fail, provoked through the simulated radio's switches: the desktop
// transport on the simulated-radio backend dials a simulated peripheral over a real UNIX socket,
// on a manual clock, so long timers and cool-downs pass without waiting. Each case checks the
// link-down reason the transport logs and how long it leaves the peripheral alone afterwards.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <map>

#include "korvane/ble/sim/peripheral.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/dial.hpp"
#include "sim_desktop_fixture.hpp"

namespace korvane::tools {
namespace {

using namespace std::chrono_literals;
namespace sim = ble::sim;

// The peripheral's advertised id; the transport logs its link as "c:" followed by this id.
constexpr const char* kUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr auto kStep = 100ms;      // while a link is being set up
constexpr auto kWaitStep = 250ms;  // while a cool-down runs

// What the test does once the link is up; kNothing means the fault must strike while the link is
// still being set up.
enum class AfterUp { kNothing, kEndNotifications, kFailWrite };

// reason is the text after "link down <key>: ". cooldown is both the expected wait before the next
// dial and what core::link_down_cooldown_ms must return.
struct FaultRow {
  const char* name = "";
  sim::LinkFaults faults{};
  AfterUp after_up = AfterUp::kNothing;
  const char* reason = "";
  std::chrono::seconds cooldown{0};
};

// Lets GoogleTest print a parameter by its name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const FaultRow& row) { return out << row.name; }

// A rate of 0 is unlimited (see the topology test), so no transfer waits on the simulated radio's
// speed.
sim::LinkFaults fast(sim::LinkFaults faults) {
  faults.rate_down = 0;
  faults.rate_up = 0;
  return faults;
}

class SimTransportTest : public testing::SimDesktopTest {
 protected:
  SimTransportTest() : SimDesktopTest(kStep) {}

  // The fixture's TearDown calls this after it has closed the desktop's commands.
  void stop_neighbours() override {
    if (peripheral_) peripheral_->stop();
  }

  // One peripheral at x = 1 advertises the mesh service with one notify and write-without-response
  // characteristic. hidden_characteristic names the characteristic the hide_characteristic switch
  // acts on.
  void start(sim::LinkFaults faults) {
    const std::string service = ble::format_uuid(ble::kMeshServiceUuid);
    const std::string characteristic = ble::format_uuid(ble::kMeshCharacteristicUuid);
    sim::PeripheralConfig config{
        .world = world_.path,
        .advert = sim::Advert{.uuid = kUuid,
                              .position = {.x = 1, .y = 0},
                              .services = {service},
                              .service_data = {{service, Bytes{2, 1, 2, 3, 4, 0}}},
                              .name = "P"},
        .gatt = {sim::SimService{
            .uuid = service,
            .characteristics = {{.uuid = characteristic, .props = {"notify", "write-without-response"}}}}},
        .hidden_characteristic = characteristic,
        .faults = std::move(faults),
        .seed = 11};
    // Each connect attempt is stamped with manual-clock time so the test can measure cool-downs.
    // The last connected link id is the one end_notifications and fail_next_write act on.
    sim::PeripheralHandlers handlers{
        .connect_requested = [this](sim::LinkId, const std::string&) { connects_.push_back(clock_->now()); },
        .connected = [this](sim::LinkId id, const std::string&) { link_ = id; },
    };
    auto peripheral = sim::SimPeripheral::start(io_.get_executor(), std::move(config), std::move(handlers));
    ASSERT_TRUE(peripheral) << peripheral.error().detail;
    peripheral_ = std::move(*peripheral);

    start_desktop();
  }

  std::unique_ptr<sim::SimPeripheral> peripheral_;
  std::vector<ble::Instant> connects_;
  sim::LinkId link_ = 0;
};

class SimFaultTest : public SimTransportTest, public ::testing::WithParamInterface<FaultRow> {};

// Provokes the row's fault, waits for the matching link-down line, then measures how long the
// transport waits before dialling again.
TEST_P(SimFaultTest, ReasonAndCooldown) {
  const FaultRow& row = GetParam();
  const std::string key = std::string("c:") + kUuid;
  start(row.faults);

  // Faults that strike after setup need the link up first; 185 is the MTU logged when the row sets
  // none.
  if (row.after_up != AfterUp::kNothing) {
    ASSERT_TRUE(step_until([&] { return logged("link up " + key + " mtu 185"); }, 20s));
    if (row.after_up == AfterUp::kEndNotifications) {
      peripheral_->end_notifications(link_);
    } else {
      // settle lets the switch take effect before the request, so the write the flooded request
      // causes is the one that fails.
      peripheral_->fail_next_write(link_, "simulated write error");
      settle();
      // Anything the transport writes now fails: a flooded payload goes out on every link.
      asio::co_spawn(io_, ble::ble_request(channels_.commands, Bytes{1, 2, 3}, 0x1234, true), asio::detached);
    }
  }
  const std::string down = "link down " + key + ": " + row.reason;
  ASSERT_TRUE(step_until([&] { return logged(down); }, 30s)) << "no \"" << down << "\"";
  // The cool-down is measured from the manual-clock moment the link-down line was seen.
  const ble::Instant went_down = clock_->now();
  const std::size_t attempts = connects_.size();

  // The dialler looks again every 3 s once the cool-down is over.
  ASSERT_TRUE(step_until([&] { return connects_.size() > attempts; }, row.cooldown + 10s, kWaitStep))
      << "no new dial within " << (row.cooldown + 10s).count() << " s";
  // Manual time from the link going down to the first connect attempt after it.
  const auto waited = connects_[attempts] - went_down;
  // The lower bound allows one wait step of lateness in noticing the drop. The upper bound allows
  // the 3 s dial round plus two steps; for a 5 s cool-down the dial must come between 4.75 s and
  // 8.5 s.
  EXPECT_GE(waited, row.cooldown - kWaitStep) << row.name;
  EXPECT_LE(waited, row.cooldown + 3s + 2 * kWaitStep) << row.name;
  // The core rule agrees with the measured row. Its first argument says whether the link had come
  // up; for example, (false, "connect failed") must give 5000.
  EXPECT_EQ(core::link_down_cooldown_ms(row.after_up != AfterUp::kNothing, row.reason),
            static_cast<std::uint64_t>(std::chrono::milliseconds(row.cooldown).count()));
}

// One row per link-down reason; a link with no service found is left alone longest, 60 s.
INSTANTIATE_TEST_SUITE_P(
    EveryLinkFailure, SimFaultTest,
    ::testing::Values(
        FaultRow{"ConnectTimedOut", fast({.connect_silent = true}), AfterUp::kNothing, "connect timed out", 30s},
        FaultRow{"ConnectFailed", fast({.errors = {{"connect", "busy"}}}), AfterUp::kNothing, "connect failed", 5s},
        FaultRow{"DiscoveryFailed", fast({.errors = {{"discover", "gatt error"}}}), AfterUp::kNothing,
                 "discovery failed", 30s},
        FaultRow{"NoService", fast({.hide_characteristic = sim::kHideAlways}), AfterUp::kNothing, "no Korvane service",
                 60s},
        FaultRow{"NotificationsUnavailable", fast({.errors = {{"open-notifications", "no"}}}), AfterUp::kNothing,
                 "notifications unavailable", 30s},
        FaultRow{"SubscribeFailed", fast({.errors = {{"subscribe", "cccd write failed"}}}), AfterUp::kNothing,
                 "subscribe failed", 30s},
        FaultRow{"NotificationsEnded", fast({}), AfterUp::kEndNotifications, "notifications ended", 10s},
        FaultRow{"WriteFailed", fast({}), AfterUp::kFailWrite, "write failed", 10s}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

using SimLinkQualityTest = SimTransportTest;

// With the switch at 11 the characteristic is hidden from enough discoveries that the link comes
// up only after 12 of them.
TEST_F(SimLinkQualityTest, CharacteristicShownWithinTwelveDiscoveriesIsFound) {
  start(fast({.hide_characteristic = 11}));
  ASSERT_TRUE(step_until([&] { return logged(std::string("link up c:") + kUuid + " mtu 185"); }, 20s));
  EXPECT_EQ(peripheral_->stats().discoveries, 12u);
}

// The central file switches the adapter: the transport's status texts follow, with their retries.
TEST_F(SimLinkQualityTest, AdapterFileDrivesTheStatusTexts) {
  // Published before start so that the desktop's first look already finds no adapter.
  ASSERT_TRUE(sim::publish_central_file(world_.path, "desk", sim::CentralFile{.adapter = sim::AdapterMode::kAbsent}));
  start(fast({}));
  std::vector<std::string> statuses;
  // The returned predicate drains all pending events and keeps every status text; it holds once
  // the latest one equals text. text is captured by value because the predicate outlives this
  // call.
  auto saw = [&](std::string_view text) {
    return [&, text] {
      while (auto event = channels_.events.try_receive()) {
        if (auto* status = std::get_if<ble::Status>(&*event)) statuses.push_back(status->text);
      }
      return !statuses.empty() && statuses.back() == text;
    };
  };
  // The ASSERT inside this lambda returns only from the lambda, not from the test.
  auto central = [&](sim::CentralFile file) { ASSERT_TRUE(sim::publish_central_file(world_.path, "desk", file)); };

  ASSERT_TRUE(step_until(saw(ble::kStatusNoAdapter), 10s));
  central({.adapter = sim::AdapterMode::kOff});
  ASSERT_TRUE(step_until(saw(ble::kStatusPoweredOff), 10s)) << "retried within 5 s";
  central({.scan = sim::ScanMode::kRefused});
  ASSERT_TRUE(step_until(saw(ble::kStatusScanRefused), 10s)) << "retried within 3 s";
  central({});
  ASSERT_TRUE(step_until(saw(ble::kStatusScanning), 10s)) << "retried within 5 s";
  ASSERT_TRUE(step_until([&] { return logged(std::string("link up c:") + kUuid + " mtu 185"); }, 10s));

  // Powered off while running: the links close; powered on again: scanning resumes.
  central({.adapter = sim::AdapterMode::kOff});
  ASSERT_TRUE(step_until(saw(ble::kStatusPoweredOff), 10s));
  // The peripheral's own view confirms that the link was closed, not just that a status was
  // reported.
  ASSERT_TRUE(step_until([&] { return peripheral_->links().empty(); }, 5s));
  central({});
  ASSERT_TRUE(step_until(saw(ble::kStatusScanning), 10s));
  // The wider wait step lets the dial rounds after power-on pass within the limit.
  ASSERT_TRUE(step_until([&] { return peripheral_->links().size() == 1; }, 20s, kWaitStep)) << "dialled again";
}

// Two peripherals that refuse every connect sort before a healthy one: each 3 s round starts after
// the peripheral dialled last, so the healthy one is dialled by the third round rather than never
// (the refusers' 5 s cool-downs would otherwise end on alternate rounds and take every one).
TEST_F(SimTransportTest, RefusingPeripheralsDoNotStarveAHealthyOne) {
  const std::string service = ble::format_uuid(ble::kMeshServiceUuid);
  const std::string characteristic = ble::format_uuid(ble::kMeshCharacteristicUuid);
  struct Phone {
    const char* uuid;
    double x;
    bool refuses;
  };
  // The two refusers are nearer, at x = 1, than the healthy phone at x = 3.
  const Phone phones[] = {{"00000000-0000-4000-8000-00000000000a", 1, true},
                          {"00000000-0000-4000-8000-00000000000b", 1, true},
                          {"00000000-0000-4000-8000-00000000000c", 3, false}};
  std::map<std::string, int> connects;
  std::vector<std::string> order;
  std::vector<std::unique_ptr<sim::SimPeripheral>> peripherals;
  // Incremented once per phone, giving each peripheral its own service-data byte and seed: 1, 2,
  // 3.
  std::uint8_t tag = 0;
  for (const Phone& phone : phones) {
    sim::PeripheralConfig config{
        .world = world_.path,
        .advert = sim::Advert{.uuid = phone.uuid,
                              .position = {.x = phone.x, .y = 0},
                              .services = {service},
                              .service_data = {{service, Bytes{2, 1, 2, 3, ++tag, 0}}},
                              .name = phone.uuid},
        .gatt = {sim::SimService{
            .uuid = service,
            .characteristics = {{.uuid = characteristic, .props = {"notify", "write-without-response"}}}}},
        .faults = phone.refuses ? fast({.errors = {{"connect", "busy"}}}) : fast({}),
        .seed = tag};
    // The handler keeps its own copy of the id. connects and order are captured by reference,
    // which holds because the peripherals are stopped before this test returns.
    const std::string uuid = phone.uuid;
    sim::PeripheralHandlers handlers{.connect_requested = [&, uuid](sim::LinkId, const std::string&) {
      ++connects[uuid];
      order.push_back(uuid);
    }};
    auto peripheral = sim::SimPeripheral::start(io_.get_executor(), std::move(config), std::move(handlers));
    ASSERT_TRUE(peripheral) << peripheral.error().detail;
    peripherals.push_back(std::move(*peripheral));
  }

  start_desktop();

  const std::string healthy = phones[2].uuid;
  // On failure, the message lists every dial in order.
  ASSERT_TRUE(step_until([&] { return logged("link up c:" + healthy + " mtu 185"); }, 30s, kWaitStep))
      << "dials: " << fmt::format("{}", fmt::join(order, ", "));
  // Each refuser is dialled at most twice before the healthy phone comes up.
  EXPECT_LE(connects[phones[0].uuid], 2) << fmt::format("{}", fmt::join(order, ", "));
  EXPECT_LE(connects[phones[1].uuid], 2) << fmt::format("{}", fmt::join(order, ", "));
  EXPECT_EQ(connects[healthy], 1);

  // The same order as TearDown: close the commands first, then stop the peripherals, which live in
  // this test rather than in peripheral_.
  channels_.commands = ble::CommandSender{};
  for (auto& peripheral : peripherals) peripheral->stop();
}

class SimMtuTest : public SimTransportTest, public ::testing::WithParamInterface<std::uint16_t> {};

// The logged MTU must equal the switch value, and more than 200 payload bytes must reach the
// peripheral.
TEST_P(SimMtuTest, AnyMtuStillCarriesTheHello) {
  const std::uint16_t mtu = GetParam();
  start(fast({.mtu = mtu}));
  ASSERT_TRUE(
      step_until([&] { return logged(std::string("link up c:") + kUuid + " mtu " + std::to_string(mtu)); }, 20s));
  // The hello is cut to the link's write size (20 bytes up to MTU 23, 512 from 515) and arrives.
  EXPECT_TRUE(step_until([&] { return peripheral_->stats().payload_bytes_in > 200; }, 5s));
}

// 23 and 600 lie either side of the write-size limits named above; 185 is the usual value.
INSTANTIATE_TEST_SUITE_P(Mtus, SimMtuTest, ::testing::Values<std::uint16_t>(0, 23, 185, 600));

}  // namespace
}  // namespace korvane::tools
