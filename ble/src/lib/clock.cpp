/*
 * Provides two clocks behind one interface: a system clock that reads the steady and system clocks
 * and sleeps on an asio timer, and a manual clock whose time moves only when advance is called.
 * ManualClock keeps its sleepers under one mutex. sleep_until registers a one-slot bell and waits
 * on it. advance moves both times forward and rings every sleeper whose deadline has been reached.
 * sleepers and next_deadline let a caller see what is still waiting before it steps.
 */
#include "korvane/ble/clock.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace korvane::ble {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  std::int64_t utc_ms() const override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A system time before the epoch reads as 0 rather than negative.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  }

  asio::awaitable<void> sleep_until(Instant deadline) override {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    // With as_tuple, a cancelled or failed wait completes without throwing.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

// Steady time starts one hour past the zero instant, and UTC starts at the given value.
ManualClock::ManualClock(std::int64_t utc_ms) : now_(Instant{} + std::chrono::hours(1)), utc_ms_(utc_ms) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::int64_t ManualClock::utc_ms() const {
  std::lock_guard lock(mutex_);
  return utc_ms_;
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(executor, 1);
  {
    std::lock_guard lock(mutex_);
    // A deadline already reached returns at once without registering the bell.
    if (now_ >= deadline) co_return;
    sleepers_.push_back(Sleeper{.deadline = deadline, .bell = bell});
  }
  // One ring comes, at the deadline; a cancellation ends the wait early and leaves the entry to
  // be rung into the void later.
  co_await bell->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

void ManualClock::advance(Duration step) {
  std::vector<std::shared_ptr<Bell>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += step;
    utc_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
    // Waiting sleepers go first and due ones after the split. For example, with deadlines of 5 s
    // and 12 s and now at 10 s, only the 5 s sleeper is due.
    auto split = std::partition(sleepers_.begin(), sleepers_.end(),
                                [&](const Sleeper& sleeper) { return sleeper.deadline > now_; });
    for (auto it = split; it != sleepers_.end(); ++it) due.push_back(std::move(it->bell));
    sleepers_.erase(split, sleepers_.end());
  }
  // Bells are rung after the mutex is released.
  for (auto& bell : due) bell->try_send(asio::error_code{}, true);
}

void ManualClock::set_utc_ms(std::int64_t utc_ms) {
  std::lock_guard lock(mutex_);
  utc_ms_ = utc_ms;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<Instant> earliest;
  for (const auto& sleeper : sleepers_)
    if (!earliest || sleeper.deadline < *earliest) earliest = sleeper.deadline;
  return earliest;
}

}  // namespace korvane::ble
