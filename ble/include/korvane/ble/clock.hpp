// The transport's sense of time: a monotonic clock for timers, cool-downs and link ages, the UTC
// wall clock for day tags, and an awaitable sleep. The transport reads time only through a Clock,
// so tests and simulations drive 150 s and 60 s timers with a ManualClock instead of sleeping.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::ble {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Milliseconds since the Unix epoch, UTC.
  virtual std::int64_t utc_ms() const = 0;
  // Completes once now() >= deadline. When the awaiting operation is cancelled (for example the
  // losing side of `||`) it completes early; callers that race it look at now() again.
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
};

// steady_clock, system_clock and asio::steady_timer.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told. Safe to advance from any thread while tasks sleep on it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t utc_ms = kDefaultUtcMs);

  Instant now() const override;
  std::int64_t utc_ms() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void advance(Duration step);
  void set_utc_ms(std::int64_t utc_ms);
  // Sleepers registered and not yet woken (some may have been abandoned).
  std::size_t sleepers() const;
  // The earliest deadline of a sleeper not yet woken, if any.
  std::optional<Instant> next_deadline() const;

  // 2024-10-04T00:00:00Z: day 20000.
  static constexpr std::int64_t kDefaultUtcMs = 1728000000000;

 private:
  using Bell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  struct Sleeper {
    Instant deadline{};
    std::shared_ptr<Bell> bell{};
  };

  mutable std::mutex mutex_{};
  Instant now_{};
  std::int64_t utc_ms_ = 0;
  std::vector<Sleeper> sleepers_{};
};

}  // namespace korvane::ble
