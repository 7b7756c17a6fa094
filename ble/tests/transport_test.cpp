/*
 * Drives the BLE transport's central task through TransportTest, whose fake central adapter
 * (central_) and manual clock let each test stage adapter state, start the task, move time with
 * advance() and read what the task reported with take_statuses() and take_nearby(). The tests pin
 * the start-up chain's retry periods, the point at which the scanning status first appears, and
 * how commands are answered when there is no route or the task has ended. take_statuses() drains
 * its queue, so each expectation sees only the texts reported since the previous call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport_fixture.hpp"

namespace korvane::ble {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;

// std::string copies of the status texts, for use as ElementsAre matchers against what
// take_statuses() returns.
const std::string kNoAdapter(kStatusNoAdapter);
const std::string kPoweredOff(kStatusPoweredOff);
const std::string kLooking(kStatusScanning);
const std::string kRefused(kStatusScanRefused);
const std::string kPaused(kStatusPaused);

// ---------------------------------------------------------------------------------------------
// Start-up chain and status texts

TEST_F(TransportTest, NoAdapterIsReportedEveryFiveSeconds) {
  central_->set_adapter_present(false);
  start();
  EXPECT_THAT(take_statuses(), ElementsAre(kNoAdapter));
  // 4900 ms is 100 ms short of the five-second retry, so nothing is reported yet; the next 100 ms
  // lands exactly on it.
  advance(4900ms);
  EXPECT_TRUE(take_statuses().empty());
  advance(100ms);
  EXPECT_THAT(take_statuses(), ElementsAre(kNoAdapter));
  advance(5s);
  EXPECT_THAT(take_statuses(), ElementsAre(kNoAdapter));
}

TEST_F(TransportTest, SendIsAnsweredFalseDuringTheNoAdapterWait) {
  central_->set_adapter_present(false);
  start();
  // The last flag is the flood switch (SendWithoutRouteOrFloodSendsNothing passes false there);
  // even with flood asked for, no adapter means an immediate false, not a wait.
  auto answer = request(Bytes{1, 2, 3}, 42, true);
  ASSERT_TRUE(answer->has_value()) << "answered at once, not after the wait";
  EXPECT_FALSE(**answer);
}

TEST_F(TransportTest, PoweredOffRetriesEveryThreeSecondsThenScans) {
  central_->set_power(PowerState::kPoweredOff);
  start();
  set_card(make_peer(1).card);
  advance(3s);
  // Two texts: one at start and one at the first three-second retry, both still powered off.
  EXPECT_THAT(take_statuses(), ElementsAre(kPoweredOff, kPoweredOff));
  central_->set_power(PowerState::kPoweredOn);
  // Power is on before the second retry, so this time the chain goes on to scan and reports
  // looking instead.
  advance(3s);
  EXPECT_THAT(take_statuses(), ElementsAre(kLooking));
  EXPECT_TRUE(central_->scanning());
  EXPECT_TRUE(logged("scanning"));
}

TEST_F(TransportTest, RefusedScanIsRetriedAfterFiveSecondsWithAFreshEventStream) {
  central_->set_scan_refused(true);
  start();
  set_card(make_peer(1).card);
  EXPECT_THAT(take_statuses(), ElementsAre(kRefused));
  advance(4900ms);
  // Still one stream at 4.9 s because the refused scan has not been retried; the retry at 5 s
  // opens a second stream before scanning again.
  EXPECT_EQ(central_->event_streams_opened(), 1);
  central_->set_scan_refused(false);
  advance(100ms);
  EXPECT_THAT(take_statuses(), ElementsAre(kLooking));
  EXPECT_EQ(central_->event_streams_opened(), 2);
  EXPECT_TRUE(central_->scanning());
}

TEST_F(TransportTest, UnreadablePowerStateDoesNotStopTheChain) {
  central_->set_power_read_fails(true);
  start();
  set_card(make_peer(1).card);
  EXPECT_TRUE(central_->scanning());
  EXPECT_THAT(take_statuses(), ElementsAre(kLooking));
}

// The adapter's event stream failing to open is retried after a short pause, not in a tight loop.
TEST_F(TransportTest, EventStreamFailureBacksOffBeforeRetrying) {
  // The first three opens fail; by three seconds of manual time an open has succeeded and the scan
  // has started, while at 999 ms it has not.
  central_->fail_next_event_streams(3);
  start();
  EXPECT_EQ(central_->event_streams_opened(), 0);
  EXPECT_EQ(central_->scan_starts(), 0);
  advance(999ms);
  EXPECT_EQ(central_->scan_starts(), 0) << "the second attempt waits its pause";
  advance(2001ms);
  EXPECT_EQ(central_->event_streams_opened(), 1);
  EXPECT_EQ(central_->scan_starts(), 1);
}

// Without an own card the task does not scan, so it does not claim to be looking; the text comes
// when the card arrives and the scan really starts.
TEST_F(TransportTest, LookingIsShownOnlyOnceScanningFollowsTheOwnCard) {
  start();
  EXPECT_TRUE(take_statuses().empty());
  EXPECT_FALSE(central_->scanning());
  // Two seconds pass with no card and no text appears, so no timer reports looking on its own.
  advance(2s);
  EXPECT_TRUE(take_statuses().empty());
  set_card(make_peer(1).card);
  EXPECT_THAT(take_statuses(), ElementsAre(kLooking));
  EXPECT_TRUE(central_->scanning());
}

TEST_F(TransportTest, PowerStateEventsReportAndResumeScanning) {
  start();
  set_card(make_peer(1).card);
  take_statuses();
  central_->emit(AdapterStateChanged{.state = PowerState::kPoweredOff});
  settle();
  EXPECT_THAT(take_statuses(), ElementsAre(kPoweredOff));
  const int starts = central_->scan_starts();
  // Powered-on followed by unknown must yield one looking text and exactly one new scan start, so
  // the unknown state neither reports nor rescans.
  central_->emit(AdapterStateChanged{.state = PowerState::kPoweredOn});
  central_->emit(AdapterStateChanged{.state = PowerState::kUnknown});
  settle();
  EXPECT_THAT(take_statuses(), ElementsAre(kLooking));
  EXPECT_EQ(central_->scan_starts(), starts + 1);
}

TEST_F(TransportTest, EndOfTheAdapterStreamRestartsTheChain) {
  start();
  set_card(make_peer(1).card);
  take_statuses();
  // The adapter is gone when the stream ends, so the restarted chain reports no adapter; its
  // five-second retry then opens the second stream.
  central_->set_adapter_present(false);
  central_->end_event_stream();
  settle();
  EXPECT_THAT(take_statuses(), ElementsAre(kNoAdapter));
  central_->set_adapter_present(true);
  advance(5s);
  EXPECT_THAT(take_statuses(), ElementsAre(kLooking));
  EXPECT_EQ(central_->event_streams_opened(), 2);
}

// ---------------------------------------------------------------------------------------------
// Commands and the end of the task

TEST_F(TransportTest, RequestsAfterTheTaskEndedAnswerFalseAtOnce) {
  start();
  // Each copy of the command sender keeps the task alive; the event stream finishes only after the
  // last copy is reset.
  CommandSender kept = ble_->commands;
  ble_->commands.reset();
  settle();
  EXPECT_FALSE(ble_->events.is_finished()) << "a sender is still alive";
  auto extra = kept;
  kept.reset();
  extra.reset();
  settle();
  EXPECT_TRUE(ble_->events.is_finished());

  // A channel whose receiver is already closed behaves like a task that has ended, and the request
  // through it must still be answered.
  auto [sender, receiver] = make_channel<BleCommand>(context_.get_executor());
  receiver.close();
  auto answer = request(Bytes{1}, 42, true, sender);
  ASSERT_TRUE(answer->has_value());
  EXPECT_FALSE(**answer);
  ble_.reset();
}

TEST_F(TransportTest, SendWithoutRouteOrFloodSendsNothing) {
  start();
  set_card(make_peer(1).card);
  // Only the own card is known, so there is no route to 42, and flood is off.
  auto answer = request(Bytes{1, 2, 3}, 42, false);
  ASSERT_TRUE(answer->has_value());
  EXPECT_FALSE(**answer);
}

TEST_F(TransportTest, NoNearbyWhenNothingChanged) {
  start();
  set_card(make_peer(1).card);
  // Setting the own card changes the routes once, which shows up within 300 ms; 20 further seconds
  // with nothing new must yield no further nearby report.
  advance(300ms);
  EXPECT_EQ(take_nearby().size(), 1u) << "the own card changes the routes once";
  advance(20s);
  EXPECT_TRUE(take_nearby().empty());
}

}  // namespace
}  // namespace korvane::ble
