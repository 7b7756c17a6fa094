// One dedicated thread that owns a D-Bus connection. sd-bus connections are not meant to be shared
// between threads, so every call, every signal handler and every reply runs on this thread; the
// runtime hands it work through `post` and gets answers back through channels. The thread sleeps
// in poll(2) on the bus socket and a wake-up descriptor: no polling loop, and no runtime thread
// ever waits on the bus.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace korvane::ble::bluez {

class BusLoop {
 public:
  // `poll_fd` names the descriptor to wait on besides the loop's own (a negative fd: none), its
  // poll events and how long the loop may sleep (milliseconds, -1: no limit). `dispatch` runs after
  // every wake-up (the descriptor ready, the time up, or work posted). `finish` runs on the thread
  // as it ends.
  struct Hooks {
    std::function<void(int& fd, short& events, int& timeout_ms)> poll_fd;
    std::function<void()> dispatch;
    std::function<void()> finish;
  };

  BusLoop();
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  void start(Hooks hooks);
  // Queues `work` for the thread. Dropped (destroyed on the caller's thread) once the loop stops.
  void post(std::function<void()> work);
  // Runs `work` on the thread once `delay` has passed (the steady clock), in the order of their
  // times. Dropped, never run, when the loop stops first.
  void post_after(std::chrono::milliseconds delay, std::function<void()> work);
  // Ends the thread after the work in hand and waits for it. Safe to call twice.
  void stop();
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  void wake();

  Hooks hooks_{};
  int wake_fd_ = -1;
  std::mutex mutex_{};
  std::deque<std::function<void()>> queue_{};                                            // under mutex_
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> later_{};  // under mutex_
  bool stopping_ = false;                                                                // under mutex_
  std::thread thread_{};
};

}  // namespace korvane::ble::bluez
