// The bus thread's own queue: work posted now and work posted for later, on a loop that otherwise
// sleeps without a limit (no bus here, so nothing else wakes it).
#include "bus_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace korvane::ble::bluez {
namespace {

using namespace std::chrono_literals;

class BusLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.start({.poll_fd =
                     [](int& fd, short&, int& timeout_ms) {
                       fd = -1;
                       timeout_ms = -1;
                     },
                 .dispatch = [] {},
                 .finish = {}});
  }

  // Records `value` from the loop's thread.
  std::function<void()> record(int value) {
    return [this, value] {
      std::lock_guard lock(mutex_);
      ran_.push_back(value);
      changed_.notify_all();
    };
  }

  // Waits (at most a minute: a busy machine) until `count` jobs ran; what ran by then.
  std::vector<int> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return ran_.size() >= count; });
    return ran_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> ran_;
  BusLoop loop_;
};

TEST_F(BusLoopTest, DelayedWorkRunsByItsTimeAfterWorkPostedNow) {
  loop_.post_after(300ms, record(3));
  loop_.post_after(100ms, record(2));
  loop_.post(record(1));
  EXPECT_EQ(wait_for(3), (std::vector<int>{1, 2, 3}));
}

TEST_F(BusLoopTest, DelayedWorkNeverRunsEarly) {
  const auto posted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran;
  loop_.post_after(150ms, [&, done = record(1)] {
    ran = std::chrono::steady_clock::now();
    done();
  });
  ASSERT_EQ(wait_for(1).size(), 1u);
  EXPECT_GE(ran - posted, 150ms);
}

TEST_F(BusLoopTest, StoppingDropsDelayedWorkWithoutRunningIt) {
  auto held = std::make_shared<int>(0);
  loop_.post_after(1h, [held, done = record(1)] { done(); });
  loop_.post(record(0));
  ASSERT_EQ(wait_for(1), (std::vector<int>{0}));
  loop_.stop();
  EXPECT_EQ(held.use_count(), 1) << "the dropped job still holds what it captured";
  std::lock_guard lock(mutex_);
  EXPECT_EQ(ran_, (std::vector<int>{0}));
  // Work posted after the stop is dropped at once.
  loop_.post_after(0ms, [held] {});
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace korvane::ble::bluez
