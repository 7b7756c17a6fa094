// The lock rules of the application record.
#include "korvane/app/messenger/app_state.hpp"

#include <cstdlib>
#include <exception>

#include "korvane/core/log.hpp"

namespace korvane::app {

namespace {

// The latest-ranked lock this thread holds now.
thread_local LockRank t_held = LockRank::kNone;

}  // namespace

LockRankToken::LockRankToken(LockRank rank, std::string_view name)
    : rank_(rank), previous_(t_held), name_(name), unwinding_at_entry_(std::uncaught_exceptions()) {
#ifndef NDEBUG
  // Equal ranks are allowed (two module states; the same lock of two records in tests): taking
  // one's own lock twice deadlocks anyway. Anything earlier than what is held is not.
  if (previous_ > rank_) {
    logger_for(kMessengerLogTarget)->critical("lock {} taken against the lock order", name_);
    std::abort();
  }
#endif
  if (rank_ > t_held) t_held = rank_;
}

LockRankToken::~LockRankToken() noexcept {
  if (std::uncaught_exceptions() > unwinding_at_entry_) {
    // The holder is failing half-way through a change; nobody may see that state again.
    logger_for(kMessengerLogTarget)->critical("fatal error while holding the {} lock", name_);
    std::abort();
  }
  t_held = previous_;
}

}  // namespace korvane::app
