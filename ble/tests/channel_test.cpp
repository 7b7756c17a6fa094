#include "korvane/ble/channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "korvane/ble/clock.hpp"

namespace korvane::ble {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

void settle(asio::io_context& context) {
  context.restart();
  context.poll();
}

TEST(Channel, KeepsOrderAndDrainsAfterEverySenderIsGone) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<int>(context.get_executor());
  std::vector<int> got;
  bool finished = false;
  asio::co_spawn(
      context,
      [&, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
        while (auto item = co_await r.receive()) got.push_back(*item);
        finished = true;
      },
      asio::detached);
  Sender<int> copy = sender;
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(copy.send(2));
  settle(context);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(sender.send(3));
  sender.reset();
  settle(context);
  EXPECT_FALSE(finished) << "one sender is still alive";
  copy.reset();
  settle(context);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(finished);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<std::string>(context.get_executor());
  EXPECT_TRUE(sender.send("queued"));
  EXPECT_FALSE(sender.is_closed());
  receiver.close();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send("late"));
  EXPECT_FALSE(Sender<int>().send(1)) << "an empty sender sends nothing";
}

TEST(OneShot, DroppedSenderFinishesTheReceiverWithoutAValue) {
  asio::io_context context;
  auto [reply, waiter] = make_one_shot<bool>(context.get_executor());
  std::optional<std::optional<bool>> got;
  asio::co_spawn(
      context, [&, w = std::move(waiter)]() mutable -> asio::awaitable<void> { got = co_await w.receive(); },
      asio::detached);
  settle(context);
  EXPECT_FALSE(got.has_value());
  { OneShotSender<bool> dropped = std::move(reply); }
  settle(context);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(OneShot, SendsOnce) {
  asio::io_context context;
  auto [reply, waiter] = make_one_shot<bool>(context.get_executor());
  EXPECT_TRUE(reply.send(true));
  EXPECT_FALSE(reply.send(false));
  EXPECT_EQ(waiter.try_receive(), std::optional<bool>(true));
  EXPECT_TRUE(waiter.is_finished());
}

TEST(Channel, WaitReadyCanBeAbandonedWithoutLosingItems) {
  asio::io_context context;
  auto clock = std::make_shared<ManualClock>();
  auto [sender, receiver] = make_channel<int>(context.get_executor());
  int outcome = -1;
  asio::co_spawn(
      context,
      [&, &receiver = receiver]() -> asio::awaitable<void> {
        auto which = co_await (receiver.wait_ready() || clock->sleep_until(clock->now() + 1s));
        outcome = static_cast<int>(which.index());
      },
      asio::detached);
  settle(context);
  clock->advance(1s);
  settle(context);
  EXPECT_EQ(outcome, 1) << "the sleep won";
  EXPECT_TRUE(sender.send(7));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(7));
}

TEST(ManualClock, WakesSleepersOnlyWhenTheirDeadlineComes) {
  asio::io_context context;
  ManualClock clock;
  const Instant start = clock.now();
  std::vector<int> woke;
  for (int seconds : {5, 1, 3}) {
    asio::co_spawn(
        context,
        [&, seconds]() -> asio::awaitable<void> {
          co_await clock.sleep_until(start + std::chrono::seconds(seconds));
          woke.push_back(seconds);
        },
        asio::detached);
  }
  settle(context);
  EXPECT_EQ(clock.next_deadline(), start + 1s);
  clock.advance(2s);
  settle(context);
  EXPECT_EQ(woke, (std::vector<int>{1}));
  clock.advance(3s);
  settle(context);
  EXPECT_EQ(woke.size(), 3u);
  EXPECT_EQ(clock.utc_ms(), ManualClock::kDefaultUtcMs + 5000);
}

TEST(Channel, ManySendersOnOtherThreadsLoseNothing) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_channel<int>(pool.get_executor());
  auto total = asio::co_spawn(
      pool,
      [r = std::move(receiver)]() mutable -> asio::awaitable<long> {
        long sum = 0;
        while (auto item = co_await r.receive()) sum += *item;
        co_return sum;
      },
      asio::use_future);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([s = sender] {
      for (int i = 1; i <= 1000; ++i) s.send(i);
    });
  sender.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total.get(), 4L * 500500);
  pool.join();
}

// Destroying a context while tasks wait on channels: Asio abandons the waits, then destroys the
// tasks, and whatever they held (or whatever outlives the context) may still send or drop the
// last sender. None of that may touch a wait that is gone or a service that is gone.
struct TeardownCase {
  const char* name;
  bool strand;              // the channel on a strand, as the simulated central makes its channels
  bool sender_in_the_task;  // the waiting task owns the last sender (the transport's central task)
};

class ChannelTeardown : public ::testing::TestWithParam<TeardownCase> {};

TEST_P(ChannelTeardown, DestroyingTheContextWithAWaitPendingIsSafe) {
  const TeardownCase& param = GetParam();
  std::optional<asio::io_context> context(std::in_place);
  asio::any_io_executor executor = context->get_executor();
  if (param.strand) executor = asio::make_strand(*context);
  auto [sender, receiver] = make_channel<int>(executor);
  auto [other_sender, other_receiver] = make_channel<int>(executor);
  std::vector<int> got;
  // What the task owns: dropping it during teardown drops the senders it holds.
  auto held = std::make_shared<std::vector<Sender<int>>>();
  held->push_back(other_sender);
  if (param.sender_in_the_task) held->push_back(std::move(sender));
  asio::co_spawn(
      executor,
      [&got, held, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
        while (auto item = co_await r.receive()) got.push_back(*item);
      },
      asio::detached);
  // A second task waits on the channel whose sender the first task holds.
  asio::co_spawn(
      executor,
      [r = std::move(other_receiver)]() mutable -> asio::awaitable<void> {
        while (co_await r.receive()) {
        }
      },
      asio::detached);
  held.reset();
  EXPECT_TRUE(other_sender.send(1));
  settle(*context);
  executor = {};  // a strand must not outlive its context
  context.reset();
  EXPECT_TRUE(got.empty());
  // Senders that outlive the context: sends fail (the receivers went with their tasks) and the
  // last one to go rings nothing.
  EXPECT_FALSE(other_sender.send(2));
  other_sender.reset();
  if (!param.sender_in_the_task) {
    EXPECT_FALSE(sender.send(3));
    sender.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelTeardown,
                         ::testing::Values(TeardownCase{"SenderInTheTask", false, true},
                                           TeardownCase{"SenderInTheTaskOnAStrand", true, true},
                                           TeardownCase{"SenderOutlivesTheContext", false, false},
                                           TeardownCase{"SenderOutlivesTheContextOnAStrand", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A channel made and kept entirely outside the context's life still works as a queue.
TEST(ChannelTeardown, AChannelOutlivingItsContextStillQueues) {
  std::optional<asio::io_context> context(std::in_place);
  auto [sender, receiver] = make_channel<int>(context->get_executor());
  context.reset();
  EXPECT_TRUE(sender.send(4));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(4));
  sender.reset();
  EXPECT_TRUE(receiver.is_finished());
}

// A thread outside the runtime keeps sending while the context goes away under a waiting task.
TEST(ChannelTeardown, SendsFromAnotherThreadDuringTeardown) {
  std::optional<asio::thread_pool> pool(std::in_place, 1);
  auto [sender, receiver] = make_channel<int>(pool->get_executor());
  std::atomic<int> received = 0;
  asio::co_spawn(
      *pool,
      [&received, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
        while (co_await r.receive()) {
          ++received;
          // Back to the pool between items, or a steady stream would keep the task from stopping.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      },
      asio::detached);
  std::atomic<bool> stop = false;
  std::thread sending([&, s = std::move(sender)] {
    while (!stop) {
      s.send(1);
      std::this_thread::yield();
    }
  });
  // The task is receiving (and so waits now and then) when the context goes.
  while (received < 10) std::this_thread::yield();
  pool->stop();
  pool->join();
  pool.reset();
  stop = true;
  sending.join();
}

}  // namespace
}  // namespace korvane::ble
