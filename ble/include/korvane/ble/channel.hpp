// Unbounded channels between tasks on the runtime and threads outside it. A send never waits; the
// one receiver waits on an awaitable. Items arrive in the order they were sent (per sender, and in
// the order the sends took the channel's lock across senders).
//
// Closing, from either end:
// - When every Sender is gone, the Receiver still takes the items already sent, then reads the
//   channel as finished (`receive` yields none).
// - When the Receiver is gone, every later send fails and its item is destroyed at once; items
//   still queued are destroyed with the Receiver.
//
// A one-shot is a channel whose sender sends once and is consumed (OneShotSender).
//
// Thread-safety: Sender is safe to copy, send and drop from any thread. A Receiver is used by one
// task at a time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::ble {

namespace detail {

// What a bell rings: a one-slot Asio channel its receiver waits on, with the count of rings in
// flight on other threads. Shared by the bell and its context's list, so that the context can
// retire it without holding anything a ring in flight might need.
struct BellState {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  std::mutex mutex{};
  std::condition_variable idle{};
  unsigned ringing = 0;
  bool retired = false;
  std::unique_ptr<Channel> channel{};
};

// The bells made on one execution context, shared by the context's registry and every bell on it
// (a bell can outlive the context).
struct BellList {
  std::mutex mutex{};
  std::list<std::shared_ptr<BellState>> bells{};
  bool shut_down = false;
};

// Retires every bell on a context when the context shuts down, before Asio's channel service does.
// That service abandons the waits pending on its channels but leaves each channel marked as having
// a waiter, so a later send there would complete a wait that no longer exists. Destroying the
// pending tasks rings bells (their senders go with them), so every bell must be retired first: its
// wait cancelled through the channel's own sound path and later rings made no-ops.
//
// Ending a wait may end its task there and then, on whichever thread ends it (a ring from another
// thread, once the task's strand has shut down), and with it every bell the task owned. So no lock
// is held while a ring in flight is waited for or a channel is destroyed.
class BellRegistry final : public asio::execution_context::service {
 public:
  using key_type = BellRegistry;
  inline static asio::execution_context::id id{};

  explicit BellRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), list_(std::make_shared<BellList>()) {}

  const std::shared_ptr<BellList>& list() const { return list_; }

 private:
  void shutdown() override {
    std::list<std::shared_ptr<BellState>> bells;
    {
      std::lock_guard lock(list_->mutex);
      list_->shut_down = true;
      bells.swap(list_->bells);
    }
    for (const auto& bell : bells) {
      std::unique_ptr<BellState::Channel> channel;
      {
        std::unique_lock lock(bell->mutex);
        bell->retired = true;
        bell->idle.wait(lock, [&] { return bell->ringing == 0; });
        channel = std::move(bell->channel);
      }
      // Cancels the pending wait; a task that ends now finds the list shut down.
    }
  }

  std::shared_ptr<BellList> list_;
};

// Wakes the one receiver of a channel. It holds one pending ring, so a ring that falls between the
// receiver's look at the items and its wait is not lost.
class Bell {
 public:
  explicit Bell(const asio::any_io_executor& executor) : state_(std::make_shared<BellState>()) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    // The channel first: its service must be registered before the registry, because services shut
    // down newest first and the registry has to go before the channel service.
    state_->channel = std::make_unique<BellState::Channel>(executor, 1);
    list_ = asio::use_service<BellRegistry>(context).list();
    std::unique_ptr<BellState::Channel> unused;
    std::lock_guard lock(list_->mutex);
    if (list_->shut_down) {
      // Made while the context shuts down: nothing will ever wait on it.
      state_->retired = true;
      unused = std::move(state_->channel);
    } else {
      place_ = list_->bells.insert(list_->bells.end(), state_);
    }
  }
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;
  ~Bell() {
    // Off the list while it is held, so the context cannot shut down in between; the channel goes
    // after the list is let go, as its end may end other tasks and their bells. Once the context
    // has shut down, the registry holds the state and destroys the channel itself.
    std::unique_ptr<BellState::Channel> channel;
    std::lock_guard lock(list_->mutex);
    if (!list_->shut_down) {
      list_->bells.erase(place_);
      channel = std::move(state_->channel);
    }
  }

  // Safe from any thread; a no-op once the context has shut down.
  void ring() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->retired) return;
      ++state_->ringing;
    }
    state_->channel->try_send(asio::error_code{}, true);
    std::lock_guard lock(state_->mutex);
    if (--state_->ringing == 0 && state_->retired) state_->idle.notify_all();
  }

  // True once rung; false when the awaiting operation was cancelled or the context shut down.
  asio::awaitable<bool> wait() {
    BellState::Channel* channel = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->retired) co_return false;
      channel = state_->channel.get();
    }
    auto [ec, ignored] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

 private:
  std::shared_ptr<BellState> state_;
  std::shared_ptr<BellList> list_{};
  std::list<std::shared_ptr<BellState>>::iterator place_{};  // in the list, under its mutex
};

template <class T>
struct ChannelCore {
  explicit ChannelCore(const asio::any_io_executor& executor) : bell(executor) {}

  std::mutex mutex{};
  std::deque<T> items{};
  std::size_t senders = 1;
  bool receiver_open = true;
  // Rung after every change a waiting receiver cares about.
  Bell bell;

  void ring() { bell.ring(); }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;  // an empty sender: every send fails
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `item`. False, with the item destroyed, when the receiver is gone or this sender is
  // empty.
  bool send(T item) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_open) return false;
      core_->items.push_back(std::move(item));
    }
    core_->ring();
    return true;
  }

  // True when the receiver is gone (or the sender is empty).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_open;
  }

  bool is_empty() const { return core_ == nullptr; }

  // Drops this sender; the last one to go finishes the channel for the receiver.
  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ring();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_{};
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // an empty receiver: finished from the start
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item when one is queued; never waits.
  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(core_->items.front()));
    core_->items.pop_front();
    return item;
  }

  // True when no item is queued and every sender is gone: nothing more will arrive.
  bool is_finished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->items.empty() && core_->senders == 0;
  }

  // True when try_receive would yield an item or the channel is finished.
  bool is_ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->items.empty() || core_->senders == 0;
  }

  // Completes once is_ready(), or early when the awaiting operation is cancelled; the caller
  // looks again either way. Takes nothing from the channel, so abandoning it loses no item.
  asio::awaitable<void> wait_ready() {
    auto core = core_;
    if (!core) co_return;
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (!core->items.empty() || core->senders == 0) co_return;
      }
      if (!co_await core->bell.wait()) co_return;
    }
  }

  // The next item, waiting for one; none once the channel is finished (or when cancelled).
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (is_finished()) co_return std::nullopt;
      auto core = core_;
      if (!co_await core->bell.wait()) co_return try_receive();
    }
  }

  // Gives up the channel: later sends fail, queued items are destroyed.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_open = false;
      dropped.swap(core_->items);
    }
    core_.reset();
  }

  bool is_empty() const { return core_ == nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_{};
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const asio::any_io_executor& executor) {
  auto core = std::make_shared<detail::ChannelCore<T>>(executor);
  return {Sender<T>(core), Receiver<T>(core)};
}

// The sending side of a one-shot: sends at most one value and is consumed by it. Dropping it
// unsent finishes the receiver without a value.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(Sender<T> sender) : sender_(std::move(sender)) {}
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;

  // False when the receiver is gone or the value was already sent.
  bool send(T value) {
    Sender<T> sender = std::move(sender_);
    return sender.send(std::move(value));
  }
  bool is_closed() const { return sender_.is_closed(); }

 private:
  Sender<T> sender_{};
};

template <class T>
std::pair<OneShotSender<T>, Receiver<T>> make_one_shot(const asio::any_io_executor& executor) {
  auto [sender, receiver] = make_channel<T>(executor);
  return {OneShotSender<T>(std::move(sender)), std::move(receiver)};
}

}  // namespace korvane::ble
