// The transport on a multi-threaded runtime: the central task, link tasks, callers of ble_request
// on other threads, a thread moving the clock and a thread playing the peers all at once. Meant
// for ThreadSanitizer (the "tsan" label); under other builds it still checks that nothing is lost
// or stuck.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "transport_fixture.hpp"

namespace korvane::ble {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr std::uint64_t kOwnId = 0x0a0b0c0d0e0f1011;

// Waits in real time, moving the manual clock along, until `done` holds; false after 20 s.
template <class Done>
bool wait_for(ManualClock& clock, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    clock.advance(50ms);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Stops the runtime and joins its threads when the test leaves early (a failed ASSERT), so a
// failure ends this test only instead of destroying live threads and aborting the binary.
class JoinOnExit {
 public:
  JoinOnExit(asio::io_context& context, std::vector<std::thread>& threads) : context_(context), threads_(threads) {}
  ~JoinOnExit() {
    context_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;

 private:
  asio::io_context& context_;
  std::vector<std::thread>& threads_;
};

TEST(TransportThreads, RequestsFromManyThreadsWhileLinksCarryFrames) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  auto clock = std::make_shared<ManualClock>();
  auto central = std::make_shared<FakeCentral>();
  const TestPeer own = make_peer(1);
  std::vector<TestPeer> peers = {make_peer(2), make_peer(3), make_peer(4)};

  BleChannels ble = start_ble(context.get_executor(), kOwnId, central, clock);
  std::atomic<int> cards{0};
  std::atomic<int> delivered{0};
  std::vector<std::thread> runners;
  const JoinOnExit join_runners(context, runners);
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { context.run(); });

  auto consumer = asio::co_spawn(
      context,
      [&, events = std::move(ble.events)]() mutable -> asio::awaitable<void> {
        while (auto event = co_await events.receive()) {
          if (std::holds_alternative<Card>(*event)) ++cards;
          if (std::holds_alternative<Delivered>(*event)) ++delivered;
        }
      },
      asio::use_future);

  ble.commands.send(SetCard{.card = own.card, .version = 1});
  ble.commands.send(Contacts{.ids = {peers[0].id()}});
  std::vector<PeripheralId> ids;
  for (std::uint32_t n = 1; n <= peers.size(); ++n) {
    ids.push_back(fake_peripheral_id(n));
    central->add_peripheral(ids.back(), FakePeripheralScript{.properties = mesh_advert(-50, n, 0), .mtu = 100});
  }
  // One dial at a time: each advertisement is repeated until its link is up.
  for (const PeripheralId& id : ids) {
    ASSERT_TRUE(wait_for(*clock, [&] {
      central->emit(PeripheralUpdated{.id = id});
      return central->record(id).notifications_open;
    }));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Bytes hello = core::encode_frame(core::FrameKind::kHello, 1, 0, 0, peers[i].id(), 99, as_bytes(peers[i].card));
    for (Bytes& fragment : core::cut_frame(hello, 97, 1)) central->notify(ids[i], kMeshCharacteristicUuid, fragment);
  }
  ASSERT_TRUE(wait_for(*clock, [&] { return cards.load() == 3; }));

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock->advance(20ms);
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread peer_traffic([&] {
    for (std::uint32_t m = 0; m < 60; ++m) {
      const std::size_t i = m % ids.size();
      Bytes frame = core::encode_frame(core::FrameKind::kRouted, 3, 0, kOwnId, peers[i].id(), 1000 + m, Bytes(300, 1));
      for (Bytes& fragment : core::cut_frame(frame, 97, m)) central->notify(ids[i], kMeshCharacteristicUuid, fragment);
      std::this_thread::sleep_for(100us);
    }
  });

  std::atomic<int> routed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t, commands = ble.commands] {
      for (int k = 0; k < 40; ++k) {
        const std::uint64_t destination = peers[(t + k) % peers.size()].id();
        auto answer = asio::co_spawn(context, ble_request(commands, Bytes(64, std::uint8_t(k)), destination, false),
                                     asio::use_future);
        if (answer.get()) ++routed;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  peer_traffic.join();
  EXPECT_EQ(routed.load(), 160) << "every peer is one hop away";
  EXPECT_TRUE(wait_for(*clock, [&] { return delivered.load() == 60; }));

  // Dropping the last command sender ends the task, which ends the links and the event stream.
  ble.commands.reset();
  EXPECT_EQ(consumer.wait_for(20s), std::future_status::ready);
  stop = true;
  ticker.join();
  work.reset();
  for (auto& runner : runners) runner.join();
  for (const PeripheralId& id : ids) EXPECT_EQ(central->record(id).disconnects, 1);

  // A request after the end answers false at once.
  asio::io_context after;
  auto late = asio::co_spawn(after, ble_request(ble.commands, Bytes{1}, peers[0].id(), true), asio::use_future);
  after.run();
  EXPECT_FALSE(late.get());
}

}  // namespace
}  // namespace korvane::ble
