// The page's calls in flight, so that shutting down can refuse new ones and give the running
// ones (task commands: a send, an import) a moment to answer before the runtime stops.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

namespace korvane::shell {

class CallGate {
 public:
  // Held by a call's responder: the call counts as running until the ticket is gone, whether the
  // responder answered or was dropped unanswered.
  using Ticket = std::shared_ptr<void>;

  // A ticket, or none once closing has begun.
  Ticket enter() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return nullptr;
    ++state_->running;
    return Ticket(state_.get(), [state = state_](void*) {
      std::lock_guard held(state->mutex);
      --state->running;
      state->idle.notify_all();
    });
  }

  // Refuses every later call, then waits up to `grace` for the running ones; true when they all
  // ended in time.
  bool close(std::chrono::milliseconds grace) {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    return state_->idle.wait_for(lock, grace, [&] { return state_->running == 0; });
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  struct State {
    std::mutex mutex{};
    std::condition_variable idle{};
    long running = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline constexpr auto kShutdownGrace = std::chrono::seconds(2);
inline constexpr std::string_view kShuttingDownText = "Korvane is shutting down";

}  // namespace korvane::shell
