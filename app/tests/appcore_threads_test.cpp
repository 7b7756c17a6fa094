// The application as a host runs it: the runtime's workers run the 2-second tick, the 30-second
// sweep, spawned commands and the notifier's wait, while the host's own thread calls the inline
// commands. Under ThreadSanitizer (the "tsan" label) this finds state shared between them without
// a lock; in every build it checks that each call is answered and the host is told of changes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "appcore_fixture.hpp"
#include "korvane/app/runtime.hpp"
#include "korvane/app/setup.hpp"
#include "korvane/app/upkeep.hpp"

namespace korvane::app::testing_support {
namespace {

using namespace std::chrono_literals;

// Waits up to 20 s of real time for `done`.
template <class Done>
bool wait_for(Done done) {
  for (int i = 0; i < 20'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(Threads, HostCallsWhileTheTasksRunOnTheWorkers) {
  TempDir folder;
  auto clock = std::make_shared<ble::ManualClock>();
  auto host = std::make_shared<RecordingHost>();
  // Declared before the runtime, so that it outlives what the runtime's queues still hold.
  std::shared_ptr<FakeMesh> mesh;
  std::shared_ptr<AppState> app;
  AppCore core;
  Runtime runtime(3, 2);
  mesh = std::make_shared<FakeMesh>(runtime.executor());
  core.executor = runtime.executor();
  core.host = host;

  SetupOptions options;
  options.places.resolve_data_dir = [&folder]() -> Result<DataDir> {
    return DataDir{.path = folder.path(), .use_credential_store = false};
  };
  options.places.open_credentials = nullptr;
  options.clock = clock;
  options.start_transport = [mesh](const asio::any_io_executor&, std::uint64_t own_id) {
    auto node = mesh->join(own_id);
    return TransportStart{.port = node.port, .events = std::move(node.events)};
  };
  options.notifications = std::make_shared<RecordingNotifications>();
  // The tick and the sweep as set-up's own starters run them, except that they hold the record
  // by reference, so that this test can end it before the runtime's queues go.
  for (auto task : {tick_task, cleanup_task}) {
    options.periodic_tasks.push_back(
        [task](std::shared_ptr<AppState> record) { asio::co_spawn(record->executor, task(*record), asio::detached); });
  }
  auto made = setup(core, std::move(options));
  ASSERT_TRUE(made) << made.error().detail;
  app = *made;

  // A person in range with keys, so that sends are sealed and go out, and the sweep retries them.
  const core::Identity bo = *core::identity_from_secrets(Bytes(32, 3), Bytes(32, 4));
  const std::string bo_id = core::peer_id_text(bo.peer_id);
  auto bo_node = mesh->join(bo.peer_id);
  {
    auto db = lock_db(*app);
    insert_peer_stub(db.db(), bo_id, "Bo", "b", 2, ByteView(bo.x25519_public), bo.spki, 1);
    set_peer_field(db.db(), bo_id, "accepted", 1);
  }
  lock_state(*app)->nearby[bo_id] = NearbyEntry{.rssi = -50, .id = bo.peer_id, .hops = 1};

  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  auto ask = [&](std::string_view name, std::string args) {
    ++asked;
    const bool handled = invoke_handler(core, name, args, [&answered](Result<std::string>) { ++answered; });
    EXPECT_TRUE(handled) << name;
  };

  // The clock moves on another thread: every step wakes the tick, every 30th the sweep too.
  std::atomic<bool> stop_clock{false};
  std::thread clock_thread([&] {
    for (int step = 0; step < 200 && !stop_clock.load(); ++step) {
      clock->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string chat = Json{{"id", bo_id}}.dump();
  for (int round = 0; round < 40; ++round) {
    ask("send", Json{{"convo", bo_id}, {"kind", "text"}, {"body", fmt::format("hello {}", round)}}.dump());
    ask("snapshot", "{}");
    ask("chat", chat);
    ask("search", R"({"q":"hello"})");
    ask("typing", Json{{"convo", bo_id}}.dump());
    ask("set_profile", R"({"me":{"name":"Ada","emoji":"e","color":1,"status":"","gender":"","interests":[],)"
                       R"("visible":true}})");
  }
  stop_clock = true;
  clock_thread.join();
  EXPECT_TRUE(wait_for([&] { return answered.load() == asked.load(); }))
      << answered.load() << " of " << asked.load() << " answered";
  // The notifier's 80 ms wait runs on the same clock.
  clock->advance(100ms);
  EXPECT_TRUE(wait_for([&] {
    for (const auto& [event, payload] : host->events()) {
      if (event == "changed") return true;
    }
    return false;
  }));
  std::size_t stored = 0;
  {
    auto db = lock_db(*app);
    stored = own_messages_since(db.db(), bo_id, 0).size();
  }
  EXPECT_EQ(stored, 40u);

  runtime.stop();
  {
    std::lock_guard lock(core.registry_mutex);
    core.registered.reset();
  }
  // The record, the mesh's channels and the clock's sleepers live on the runtime's context: they
  // go before it does.
  app.reset();
  bo_node = FakeMesh::Node{};
  mesh.reset();
  clock.reset();
}

}  // namespace
}  // namespace korvane::app::testing_support
