// The desktop transport on the BlueZ backend against a mocked bluetoothd: every way the mock can
// make a link or the adapter fail, with the transport's reason text, its status texts and how long
// it leaves a peripheral alone afterwards. The transport runs on a manual clock, so 10 s timers and
// 60 s cool-downs pass without waiting; the mock answers in real time, so each step of the clock
// also gives the bus a moment.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "bluez_mock.hpp"
#include "capture_sink.hpp"
#include "korvane/ble/bluez_central.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/dial.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/wire.hpp"
#include "watchdog.hpp"

namespace korvane::ble {
namespace {

using namespace std::chrono_literals;
using testing::kAdapter;
using testing::kAdapterAddress;
using testing::MockBluez;

constexpr const char* kPhoneAddress = "AA:BB:CC:DD:EE:01";
// Small steps while a link is being set up: the 10 s connect timer then spans seconds of real time,
// however slowly the mock answers on a busy machine.
constexpr auto kStep = 20ms;
constexpr auto kWaitStep = 250ms;  // while a cool-down runs

using ble::testing::CaptureSink;

std::string link_key() { return "c:" + format_uuid(bluez_peripheral_id(kAdapterAddress, kPhoneAddress)); }

class BluezTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mock_.missing_tools()) GTEST_SKIP() << mock_.why();
    ASSERT_TRUE(mock_.ok()) << mock_.why();
    ASSERT_TRUE(mock_.start_mock()) << mock_.why();
    sink_ = std::make_shared<CaptureSink>();
    logger_for("korvane_ble")->sinks().push_back(sink_);
    logger_for("korvane_ble")->set_level(spdlog::level::debug);
    // A test here takes seconds of real time; three minutes means a wait that will never end.
    watchdog_.emplace(std::chrono::seconds(180), [sink = sink_] {
      const auto lines = sink->lines();
      std::string out = "the transport's last lines:";
      for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
      return out;
    });
  }

  void TearDown() override {
    channels_.commands = CommandSender{};
    settle();
    channels_ = BleChannels{};
    central_.reset();
    settle();
    if (sink_) std::erase(logger_for("korvane_ble")->sinks(), sink_);
  }

  void start() {
    auto identity = core::identity_from_secrets(Bytes(32, 7), Bytes(32, 9));
    ASSERT_TRUE(identity);
    core::CardProfile profile{.name = "Desk"};
    const std::string card =
        core::sign_card(*identity, write_canonical_json(core::own_card_body(*identity, profile, Json::object(), 1)));
    central_ = make_bluez_central(io_.get_executor());
    channels_ = start_ble(io_.get_executor(), identity->peer_id, central_, clock_);
    channels_.commands.send(SetCard{.card = card, .version = 1, .ghost = false});
  }

  // Runs what is ready, giving the bus thread's answers a moment to come back.
  void settle() {
    for (int i = 0; i < 200; ++i) {
      io_.restart();
      if (io_.run_for(5ms) == 0 && i > 1) break;
    }
    while (auto event = channels_.events.try_receive()) {
      if (auto* status = std::get_if<Status>(&*event)) statuses_.push_back(status->text);
    }
  }

  void step(std::chrono::milliseconds size = kStep) {
    clock_->advance(size);
    settle();
  }

  bool step_until(const std::function<bool()>& done, std::chrono::seconds limit,
                  std::chrono::milliseconds size = kStep) {
    const Instant end = clock_->now() + limit;
    settle();
    while (!done()) {
      if (clock_->now() >= end) return false;
      step(size);
    }
    return true;
  }

  bool logged(const std::string& line) {
    for (const auto& l : sink_->lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::function<bool()> status_is(std::string_view text) {
    return [this, text] { return !statuses_.empty() && statuses_.back() == text; };
  }

  std::function<bool()> link_up(std::uint16_t mtu = 185) {
    return [this, mtu] { return logged("link up " + link_key() + " mtu " + std::to_string(mtu)); };
  }

  // Queues a flooded payload: it goes out on every link.
  void flood(std::size_t size) {
    asio::co_spawn(io_, ble_request(channels_.commands, Bytes(size, 0x5a), 0x1234, true), asio::detached);
  }

  // First, so that it is the last to go: it watches the tear-down too.
  std::optional<ble::testing::Watchdog> watchdog_;
  MockBluez mock_;
  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Central> central_;
  BleChannels channels_;
  std::vector<std::string> statuses_;
};

enum class AfterUp { kNothing, kEndNotifications, kFailWrite, kRemoveDevice };

struct FaultRow {
  const char* name = "";
  const char* connect = "ok";  // the mock's Connect behaviour
  bool characteristic = true;
  AfterUp after = AfterUp::kNothing;
  const char* reason = "";
  std::chrono::seconds cooldown{0};
  bool acquire = false;  // the device hands out a write socket
};

std::ostream& operator<<(std::ostream& out, const FaultRow& row) { return out << row.name; }

class BluezFaultTest : public BluezTransportTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(BluezFaultTest, ReasonAndCooldown) {
  const FaultRow& row = GetParam();
  mock_.add_adapter();
  start();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
  mock_.add_device(kPhoneAddress, row.connect, 185, row.characteristic, row.acquire);

  switch (row.after) {
    case AfterUp::kNothing:
      break;
    case AfterUp::kEndNotifications:
      ASSERT_TRUE(step_until(link_up(), 20s));
      mock_.call("EndNotify", std::string(kAdapter), std::string(kPhoneAddress));
      break;
    case AfterUp::kFailWrite:
      ASSERT_TRUE(step_until(link_up(), 20s));
      mock_.call("FailWrites", std::string(kAdapter), std::string(kPhoneAddress), std::string("link lost"));
      flood(100);
      break;
    case AfterUp::kRemoveDevice:
      ASSERT_TRUE(step_until([&] { return mock_.connects(kPhoneAddress) > 0; }, 20s));
      mock_.call("RemoveMeshDevice", std::string(kAdapter), std::string(kPhoneAddress));
      break;
  }
  const std::string down = "link down " + link_key() + ": " + row.reason;
  ASSERT_TRUE(step_until([&] { return logged(down); }, 30s)) << "no \"" << down << "\"";
  if (row.after == AfterUp::kRemoveDevice) return;  // nothing left to dial
  const Instant went_down = clock_->now();
  const std::uint32_t attempts = mock_.connects(kPhoneAddress);

  // The dialler looks again every 3 s once the cool-down is over.
  ASSERT_TRUE(step_until([&] { return mock_.connects(kPhoneAddress) > attempts; }, row.cooldown + 10s, kWaitStep))
      << "no new dial within " << (row.cooldown + 10s).count() << " s";
  const auto waited = clock_->now() - went_down;
  EXPECT_GE(waited, row.cooldown - kWaitStep);
  EXPECT_LE(waited, row.cooldown + 3s + 2 * kWaitStep);
  EXPECT_EQ(core::link_down_cooldown_ms(row.after != AfterUp::kNothing, row.reason),
            static_cast<std::uint64_t>(std::chrono::milliseconds(row.cooldown).count()));
}

INSTANTIATE_TEST_SUITE_P(
    EveryLinkFailure, BluezFaultTest,
    ::testing::Values(
        FaultRow{"ConnectFailed", "error", true, AfterUp::kNothing, "connect failed", 5s},
        FaultRow{"ServicesNeverResolved", "unresolved", true, AfterUp::kNothing, "connect timed out", 30s},
        FaultRow{"CharacteristicMissing", "ok", false, AfterUp::kNothing, "no Korvane service", 60s},
        FaultRow{"DeviceRemovedMidConnect", "unresolved", true, AfterUp::kRemoveDevice, "connect failed", 5s},
        FaultRow{"NotificationsEnded", "ok", true, AfterUp::kEndNotifications, "notifications ended", 10s},
        FaultRow{"WriteFailed", "ok", true, AfterUp::kFailWrite, "write failed", 10s},
        FaultRow{"AcquiredWriteSocketShut", "ok", true, AfterUp::kFailWrite, "write failed", 10s, true}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

struct MtuRow {
  std::uint16_t mtu = 0;
  std::size_t write_size = 0;
  bool acquire = false;  // the MTU then comes with the write socket
};

class BluezMtuTest : public BluezTransportTest, public ::testing::WithParamInterface<MtuRow> {};

// The characteristic's MTU sets the size of every write: MTU - 3, at most 512.
TEST_P(BluezMtuTest, MtuSetsTheWriteSize) {
  const auto [mtu, write_size, acquire] = GetParam();
  mock_.add_adapter();
  start();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
  mock_.add_device(kPhoneAddress, "ok", mtu, true, acquire);
  ASSERT_TRUE(step_until(link_up(mtu), 20s));
  flood(1500);
  std::size_t largest = 0;
  ASSERT_TRUE(step_until(
      [&] {
        std::size_t total = 0;
        largest = 0;
        for (const auto& write : mock_.writes(kPhoneAddress)) {
          total += write.size();
          largest = std::max(largest, write.size());
        }
        return total > 1500;
      },
      60s));
  EXPECT_EQ(largest, write_size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BluezMtuTest,
                         ::testing::Values(MtuRow{23, 20}, MtuRow{185, 182}, MtuRow{517, 512}, MtuRow{23, 20, true},
                                           MtuRow{185, 182, true}, MtuRow{517, 512, true}),
                         [](const ::testing::TestParamInfo<MtuRow>& info) {
                           return std::to_string(info.param.mtu) + (info.param.acquire ? "Acquired" : "");
                         });

// A phone that advertises its tag as service data and lists no services is heard through the
// scan's filter and dialled.
TEST_F(BluezTransportTest, ServiceDataOnlyPhoneIsDialled) {
  mock_.add_adapter();
  start();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
  ASSERT_TRUE(mock_.advertise(kPhoneAddress, -50, {}, {2, 1, 2, 3, 4, 0})) << "bluetoothd dropped the advertisement";
  ASSERT_TRUE(step_until(link_up(), 20s));
}

// bluetoothd takes writes at once and queues them without a bound, so the link paces its writes to
// the air (20 kB/s counting 7 bytes of headers a write, 8 KiB ahead at most): what the air cannot
// have carried stays in the transport's queue, whose cap then refuses frames. The count is on the
// transport's manual clock, so it is exact however slowly the machine runs.
TEST_F(BluezTransportTest, WritesArePacedToTheAirSoTheQueueCapSeesACongestedLink) {
  constexpr std::uint64_t kRate = 20000;
  constexpr std::uint64_t kWindow = 8192;
  constexpr std::uint64_t kWrite = 182;  // MTU 185
  mock_.add_adapter();
  start();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
  mock_.add_device(kPhoneAddress, "ok", 185, true, /*acquire=*/true);
  ASSERT_TRUE(step_until(link_up(), 20s));
  const Instant up = clock_->now();
  auto written = [&] {
    std::uint64_t total = 0;
    for (const auto& write : mock_.writes(kPhoneAddress)) total += write.size();
    return total;
  };
  // What the pace allows by now: the window and one write ahead of the air's count.
  auto allowed = [&] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - up).count();
    return kWindow + kWrite + kRate * static_cast<std::uint64_t>(elapsed) / 1000;
  };

  // Twelve frames of 31 kB, one after the other with real time for the bus between them but none
  // for the pace: more than the 256 KiB queue takes unless bluetoothd swallows them.
  for (int i = 0; i < 12; ++i) {
    flood(30000);
    for (int j = 0; j < 5; ++j) settle();
  }
  EXPECT_LE(written(), allowed()) << "bluetoothd was handed more than the air can have carried";
  const auto lines = sink_->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("link " + link_key() + ": write queue full");
  })) << "the queue cap never saw the congestion";

  // Two seconds of air: about 40 kB more go out, never more than the pace allows.
  const std::uint64_t before = written();
  ASSERT_TRUE(step_until([&] { return written() >= before + 30000; }, 5s, 100ms)) << "the paced writes stalled";
  EXPECT_LE(written(), allowed());
}

// A phone linked through bluetoothd that says hello and then nothing more: a hidden one with no
// other routes has nothing to say. BlueZ reads no connection's signal, so the phone's own
// advertisements, which bluetoothd keeps reporting while the transport scans, are what shows its
// link alive.
class BluezQuietPhoneTest : public BluezTransportTest {
 protected:
  static constexpr std::uint32_t kPhoneFragment = 5;

  // Links the phone, which then says hello with a card that shows it `visible` or not.
  void link_quiet_phone(bool visible) {
    mock_.add_adapter();
    start();
    ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
    advertise();
    ASSERT_TRUE(step_until(link_up(), 20s));

    auto identity = core::identity_from_secrets(Bytes(32, 3), Bytes(32, 5));
    ASSERT_TRUE(identity);
    phone_id_ = identity->peer_id;
    core::CardProfile profile{.name = "Phone", .visible = visible};
    const std::string card =
        core::sign_card(*identity, write_canonical_json(core::own_card_body(*identity, profile, Json::object(), 1)));
    const Bytes hello =
        core::encode_frame(core::FrameKind::kHello, 1, 0, 0, phone_id_, 99, Bytes(card.begin(), card.end()));
    hello_sent_ = clock_->now();
    for (const Bytes& fragment : core::cut_frame(hello, 182, kPhoneFragment)) {
      mock_.call("Notify", std::string(kAdapter), std::string(kPhoneAddress), std::vector<std::uint8_t>(fragment));
    }
    ASSERT_TRUE(step_until([&] { return routed_to_phone(); }, 10s)) << "the phone's hello never made a route";
    hello_at_ = clock_->now();
  }

  // One advertisement of the phone, heard at the transport's present moment.
  void advertise() {
    ASSERT_TRUE(mock_.advertise(kPhoneAddress, -50, {}, {2, 1, 2, 3, 4, 1})) << "bluetoothd dropped the advertisement";
    settle();
  }

  // Whether a payload for the phone leaves as a routed frame: the phone is linked.
  bool routed_to_phone() {
    auto answer = std::make_shared<std::optional<bool>>();
    const CommandSender commands = channels_.commands;
    const std::uint64_t id = phone_id_;
    const Bytes payload{1, 2, 3};
    asio::co_spawn(
        io_, [=]() -> asio::awaitable<void> { *answer = co_await ble_request(commands, payload, id, false); },
        asio::detached);
    for (int i = 0; i < 50 && !answer->has_value(); ++i) settle();
    return answer->value_or(false);
  }

  std::string timed_out() const { return "link " + link_key() + " timed out"; }

  std::uint64_t phone_id_ = 0;
  // The hello is heard at some step between these two: when the phone sent it and when it showed
  // as a route.
  Instant hello_sent_{};
  Instant hello_at_{};
};

TEST_F(BluezQuietPhoneTest, AHiddenPhoneIsKeptByItsAdvertisementsAndGoesStaleWithoutThem) {
  link_quiet_phone(/*visible=*/false);
  // Ten minutes of the transport's clock, an advertisement every 5 s and not a frame.
  while (clock_->now() - hello_at_ < 10min) {
    advertise();
    step(5s);
    const auto linked = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - hello_at_);
    ASSERT_FALSE(logged(timed_out())) << "dropped after " << linked.count() << " s";
  }
  EXPECT_TRUE(routed_to_phone());
  EXPECT_EQ(mock_.connects(kPhoneAddress), 1u);

  // It stops advertising too: its link goes stale, never before 150 s of silence and within the
  // 200 s the wait allows (how many steps the last advertisement takes to come in depends on the
  // machine, so no closer bound is asserted).
  advertise();
  const Instant last_advert = clock_->now();
  ASSERT_TRUE(step_until([&] { return logged(timed_out()); }, 200s, 1s)) << "never went stale";
  const auto waited = clock_->now() - last_advert;
  EXPECT_GT(waited, std::chrono::milliseconds(core::kStaleUpLinkMs));
  EXPECT_FALSE(routed_to_phone());
}

// A visible phone speaks at least at every route tick: silence means a dead link, however well the
// adapter still hears it advertise.
TEST_F(BluezQuietPhoneTest, AVisiblePhoneThatOnlyAdvertisesGoesStale) {
  link_quiet_phone(/*visible=*/true);
  while (!logged(timed_out()) && clock_->now() - hello_at_ < 200s) {
    advertise();
    step(5s);
  }
  ASSERT_TRUE(logged(timed_out())) << "still linked 200 s into the silence";
  // Never before 150 s of silence after the hello went out; within 200 s by the loop's limit.
  EXPECT_GT(clock_->now() - hello_sent_, std::chrono::milliseconds(core::kStaleUpLinkMs));
}

TEST_F(BluezTransportTest, AdapterAbsentThenAdded) {
  start();
  ASSERT_TRUE(step_until(status_is(kStatusNoAdapter), 10s));
  mock_.add_adapter();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s)) << "retried within 5 s";
  mock_.add_device(kPhoneAddress);
  ASSERT_TRUE(step_until(link_up(), 20s));
}

TEST_F(BluezTransportTest, DiscoveryRefusedThenAllowed) {
  mock_.add_adapter();
  mock_.call("RefuseDiscovery", std::string(kAdapter), true);
  start();
  ASSERT_TRUE(step_until(status_is(kStatusScanRefused), 10s));
  mock_.call("RefuseDiscovery", std::string(kAdapter), false);
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s)) << "retried within 5 s";
  EXPECT_TRUE(mock_.ask<bool>("Discovering", std::string(kAdapter)));
}

// Powered off at start, then on; powered off while a link is up, then on; the radio switched off
// ("Paused") and on again.
TEST_F(BluezTransportTest, PowerAndRadioSwitches) {
  mock_.add_adapter(kAdapter, false);
  start();
  ASSERT_TRUE(step_until(status_is(kStatusPoweredOff), 10s));
  mock_.call("SetPowered", std::string(kAdapter), true);
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s)) << "retried within 3 s";
  mock_.add_device(kPhoneAddress);
  ASSERT_TRUE(step_until(link_up(), 20s));

  mock_.call("SetPowered", std::string(kAdapter), false);
  ASSERT_TRUE(step_until(status_is(kStatusPoweredOff), 10s));
  mock_.call("SetPowered", std::string(kAdapter), true);
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
  ASSERT_TRUE(step_until([&] { return mock_.ask<bool>("Discovering", std::string(kAdapter)); }, 10s));

  channels_.commands.send(Radio{.on = false});
  ASSERT_TRUE(step_until(status_is(kStatusPaused), 10s));
  ASSERT_TRUE(step_until([&] { return !mock_.ask<bool>("Discovering", std::string(kAdapter)); }, 10s));
  channels_.commands.send(Radio{.on = true});
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
  ASSERT_TRUE(step_until([&] { return mock_.ask<bool>("Discovering", std::string(kAdapter)); }, 10s));
}

// The adapter goes away with a link up: the transport falls back to looking for an adapter.
TEST_F(BluezTransportTest, AdapterRemovedWithALinkUp) {
  mock_.add_adapter();
  start();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
  mock_.add_device(kPhoneAddress);
  ASSERT_TRUE(step_until(link_up(), 20s));
  mock_.call_bluez5("RemoveAdapterWithDevices", std::string(kAdapter));
  ASSERT_TRUE(step_until(status_is(kStatusNoAdapter), 10s));
  mock_.add_adapter();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
}

// The system bus goes away under a running link, then comes back with BlueZ.
TEST_F(BluezTransportTest, BusGoesAwayAndComesBack) {
  mock_.add_adapter();
  start();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s));
  mock_.add_device(kPhoneAddress);
  ASSERT_TRUE(step_until(link_up(), 20s));
  mock_.stop_mock();
  mock_.stop_bus();
  ASSERT_TRUE(step_until(status_is(kStatusNoAdapter), 10s));
  ASSERT_TRUE(mock_.restart_bus()) << mock_.why();
  ASSERT_TRUE(mock_.start_mock()) << mock_.why();
  mock_.add_adapter();
  ASSERT_TRUE(step_until(status_is(kStatusScanning), 10s)) << "retried within 5 s";
}

}  // namespace
}  // namespace korvane::ble
