#include "bus_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

namespace korvane::ble::bluez {

BusLoop::BusLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BusLoop::~BusLoop() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void BusLoop::start(Hooks hooks) {
  hooks_ = std::move(hooks);
  thread_ = std::thread([this] { run(); });
}

void BusLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
  }
  wake();
}

void BusLoop::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    later_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
  }
  // The thread may be asleep with a longer timeout than this one's.
  wake();
}

void BusLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable() && !on_loop_thread()) thread_.join();
}

void BusLoop::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void BusLoop::run() {
  for (;;) {
    std::deque<std::function<void()>> work;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      work.swap(queue_);
      stopping = stopping_;
      const auto now = std::chrono::steady_clock::now();
      while (!later_.empty() && later_.begin()->first <= now) {
        work.push_back(std::move(later_.begin()->second));
        later_.erase(later_.begin());
      }
    }
    if (stopping) break;
    for (auto& item : work) {
      try {
        item();
      } catch (const std::exception&) {
        // A job's own failure answers its caller (its reply goes with it); the loop carries on.
      }
    }
    work.clear();

    int fd = -1;
    short events = 0;
    int timeout_ms = -1;
    hooks_.poll_fd(fd, events, timeout_ms);
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty() || stopping_) continue;
      if (!later_.empty()) {
        // Sleep no longer than until the first delayed job is due (rounded up: never wake early).
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(later_.begin()->first - std::chrono::steady_clock::now());
        const int due_ms = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        if (timeout_ms < 0 || due_ms < timeout_ms) timeout_ms = due_ms;
      }
    }
    pollfd fds[2] = {{.fd = wake_fd_, .events = POLLIN, .revents = 0}, {.fd = fd, .events = events, .revents = 0}};
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno != EINTR) timeout_ms = 10;  // should not happen; never spin hard
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wake_fd_, &count, sizeof count);
    }
    // The bus is given its turn on a timeout as well: sd-bus times out method calls there.
    hooks_.dispatch();
  }
  if (hooks_.finish) hooks_.finish();
  std::deque<std::function<void()>> dropped;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped_later;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    dropped_later.swap(later_);
  }
}

}  // namespace korvane::ble::bluez
