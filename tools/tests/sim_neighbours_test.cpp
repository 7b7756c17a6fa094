// Neighbours that misbehave after their link came up, played by simulated phones (the phone
// simulator's own code, in this process) against the desktop transport on the simulated radio. The
// transport runs on a manual clock, so 150 s of silence and 60 s of redialling pass without
// waiting; the phones and the radio answer in real time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "korvane/ble/transport.hpp"
#include "korvane/core/dial.hpp"
#include "phone.hpp"
#include "sim_desktop_fixture.hpp"
#include "sim_test_support.hpp"

namespace korvane::tools {
namespace {

using namespace std::chrono_literals;
namespace sim = ble::sim;

class NeighbourTest : public testing::SimDesktopTest {
 protected:
  NeighbourTest() : SimDesktopTest(250ms) {}

  void stop_neighbours() override {
    if (phone_) phone_->stop();
  }

  // Phone A next to the desktop, then the desktop; returns once A is a direct neighbour.
  void start(bool visible) {
    PhoneSpec spec{.name = "A", .position = {.x = 1, .y = 0}};
    spec.profile.name = "Ann";
    spec.profile.visible = visible;
    spec.faults.rate_down = 0;
    spec.faults.rate_up = 0;
    auto phone = Phone::start(io_.get_executor(), world_.path, std::move(spec), nullptr);
    ASSERT_TRUE(phone) << phone.error().detail;
    phone_ = std::move(*phone);

    start_desktop();
    ASSERT_TRUE(step_until([&] { return routed_to_phone(); }, 30s)) << "A never became a neighbour";
  }

  std::string phone_key() const { return "c:" + phone_->uuid(); }

  // Whether a payload for A leaves as a routed frame: A is reachable through a link.
  bool routed_to_phone() {
    auto answer = sim::run_coroutine(io_, ble::ble_request(channels_.commands, Bytes{1, 2, 3}, phone_->id(), false));
    return answer && *answer;
  }

  std::shared_ptr<Phone> phone_;
};

// A neighbour that said hello and then fell silent still answers the link's signal readings. For a
// visible one that is no sign of life: it would speak at least every route tick, so it goes stale
// 150 s after its last frame, sends to it are no longer taken as routed, and once it speaks again a
// fresh link replaces the dead one. A hidden neighbour with nothing else to say is kept by the
// readings alone.
TEST_F(NeighbourTest, ASilentVisibleNeighbourGoesStaleAndIsReplaced) {
  start(true);
  phone_->set_silent(true);
  const ble::Instant silenced = clock_->now();
  const std::string timed_out = "link " + phone_key() + " timed out";
  ASSERT_TRUE(step_until([&] { return logged(timed_out); }, 185s, 1s)) << "still a neighbour 185 s into the silence";
  EXPECT_GE(clock_->now() - silenced, std::chrono::milliseconds(core::kStaleUpLinkMs));
  EXPECT_FALSE(routed_to_phone()) << "a send into the dead link was taken as routed";

  phone_->set_silent(false);
  ASSERT_TRUE(step_until([&] { return routed_to_phone(); }, 60s)) << "no fresh link after the cool-down";
  EXPECT_EQ(count_lines([&](const std::string& l) { return l.starts_with("link up " + phone_key()); }), 2u);
}

TEST_F(NeighbourTest, ASilentHiddenNeighbourIsKeptByItsSignalReadings) {
  start(false);
  phone_->set_silent(true);
  for (int i = 0; i < 185; ++i) step(1s);
  EXPECT_FALSE(logged("link " + phone_key() + " timed out"));
  EXPECT_TRUE(routed_to_phone());
}

// The same phone under a second peripheral id that advertises no tag: its link is closed as a
// duplicate, and the peripheral is left alone while the phone stays linked, rather than being
// dialled, linked and closed again every round.
TEST_F(NeighbourTest, ATwinWithoutTagIsDialledOnceWhileThePhoneStaysLinked) {
  start(true);
  ASSERT_TRUE(phone_->start_twin(false));
  const std::string dialling = "dialling c:";
  auto twin_dials = [&] {
    return count_lines(
        [&](const std::string& l) { return l.starts_with(dialling) && !l.starts_with("dialling " + phone_key()); });
  };
  ASSERT_TRUE(step_until([&] { return twin_dials() > 0; }, 10s)) << "the twin was never heard";
  for (int i = 0; i < 90; ++i) step(1s);
  EXPECT_EQ(twin_dials(), 1u);
  EXPECT_EQ(count_lines([](const std::string& l) { return l.starts_with("closing duplicate link"); }), 1u);
  EXPECT_TRUE(routed_to_phone());
}

}  // namespace
}  // namespace korvane::tools
