// Ends a test binary whose test has run far longer than it can on any machine, after saying which
// test it was and where it stood. A wait that never ends (a task that stops yielding, a peer that
// never answers) then names itself at once, rather than running the whole binary into CTest's
// time limit with nothing said.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::ble::testing {

class Watchdog {
 public:
  // `report` runs on the watchdog's own thread just before the end: what it reads must be safe to
  // read from there.
  Watchdog(std::chrono::seconds limit, std::function<std::string()> report)
      : thread_([this, limit, report = std::move(report)] {
          std::unique_lock lock(mutex_);
          if (done_cv_.wait_for(lock, limit, [this] { return done_; })) return;
          const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
          const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "?";
          std::fprintf(stderr, "watchdog: %s still running after %lld s; %s\n", name.c_str(),
                       static_cast<long long>(limit.count()), report ? report().c_str() : "");
          // Where every thread stands, when a debugger is at hand.
          const std::string stacks = "command -v gdb >/dev/null && gdb -p " + std::to_string(::getpid()) +
                                     " -batch -ex 'thread apply all bt' 1>&2";
          [[maybe_unused]] const int ignored = std::system(stacks.c_str());
          std::fflush(stderr);
          std::abort();
        }) {}

  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_{};
  std::condition_variable done_cv_{};
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace korvane::ble::testing
