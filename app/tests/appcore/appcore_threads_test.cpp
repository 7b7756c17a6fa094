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
#include "korvane/app/appcore/runtime.hpp"
#include "korvane/app/appcore/setup.hpp"
#include "korvane/app/messenger/upkeep.hpp"

namespace korvane::app::testing_support {
namespace {

using namespace std::chrono_literals;

// Waits up to 20 s of real time for `done`.
template <class Done>
bool wait_for(Done done) {
  for (int i = 0; i < 20'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    mesh_ = std::make_shared<FakeMesh>(runtime_.executor());
    core_.executor = runtime_.executor();
    core_.host = host_;
    SetupOptions options;
    options.places.resolve_data_dir = [this]() -> Result<DataDir> {
      return DataDir{.path = folder_.path(), .use_credential_store = false};
    };
    options.places.open_credentials = nullptr;
    options.clock = clock_;
    options.start_transport = [mesh = mesh_](const asio::any_io_executor&, std::uint64_t own_id) {
      auto node = mesh->join(own_id);
      return TransportStart{.port = node.port, .events = std::move(node.events)};
    };
    options.notifications = std::make_shared<RecordingNotifications>();
    // The tick and the sweep as set-up's own starters run them, except that they hold the record
    // by reference, so that the test can end it before the runtime's queues go.
    for (auto task : {tick_task, cleanup_task}) {
      options.periodic_tasks.push_back([task](std::shared_ptr<AppState> record) {
        asio::co_spawn(record->executor, task(*record), asio::detached);
      });
    }
    auto made = setup(core_, std::move(options));
    ASSERT_TRUE(made) << made.error().detail;
    app_ = *made;

    // A person in range with keys, so that sends are sealed and go out, and the sweep retries them.
    bo_node_ = mesh_->join(bo_.peer_id);
    {
      auto db = lock_db(*app_);
      EXPECT_TRUE(insert_peer_stub(db.db(), bo_id_, "Bo", "b", 2, ByteView(bo_.x25519_public), bo_.spki, 1));
      EXPECT_TRUE(set_peer_field(db.db(), bo_id_, "accepted", 1));
    }
    lock_state(*app_)->nearby[bo_id_] = NearbyEntry{.rssi = -50, .id = bo_.peer_id, .hops = 1};
  }

  void TearDown() override {
    stop_clock();
    runtime_.stop();
    {
      std::lock_guard lock(core_.registry_mutex);
      core_.registered.reset();
    }
    // The record, the mesh's channels and the clock's sleepers live on the runtime's context:
    // they go before it does.
    app_.reset();
    bo_node_ = FakeMesh::Node{};
    mesh_.reset();
    clock_.reset();
  }

  // The clock moves on its own thread, a second per step: every step wakes the tick, every
  // 30th the sweep too.
  void start_clock(int steps) {
    clock_thread_ = std::thread([this, steps] {
      for (int step = 0; step < steps && !clock_stops_.load(); ++step) {
        clock_->advance(1s);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stop_clock() {
    clock_stops_ = true;
    if (clock_thread_.joinable()) clock_thread_.join();
  }

  void ask(std::string_view name, std::string args) {
    ++asked_;
    const bool handled = invoke_handler(core_, name, args, [this](Result<std::string>) { ++answered_; });
    EXPECT_TRUE(handled) << name;
  }
  std::string send_args(int n) const {
    return Json{{"convo", bo_id_}, {"kind", "text"}, {"body", fmt::format("hello {}", n)}}.dump();
  }
  std::size_t stored_texts() {
    auto db = lock_db(*app_);
    return own_messages_since(db.db(), bo_id_, 0).size();
  }

  TempDir folder_{};
  std::shared_ptr<ble::ManualClock> clock_ = std::make_shared<ble::ManualClock>();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  // Declared before the runtime, so that they outlive what the runtime's queues still hold.
  std::shared_ptr<FakeMesh> mesh_{};
  std::shared_ptr<AppState> app_{};
  AppCore core_{};
  Runtime runtime_{3, 2};
  const core::Identity bo_ = *core::identity_from_secrets(Bytes(32, 3), Bytes(32, 4));
  const std::string bo_id_ = core::peer_id_text(bo_.peer_id);
  FakeMesh::Node bo_node_{};
  std::thread clock_thread_{};
  std::atomic<bool> clock_stops_{false};
  std::atomic<int> asked_{0};
  std::atomic<int> answered_{0};
};

TEST_F(Threads, HostCallsWhileTheTasksRunOnTheWorkers) {
  start_clock(200);
  const std::string chat = Json{{"id", bo_id_}}.dump();
  for (int round = 0; round < 40; ++round) {
    ask("send", send_args(round));
    ask("snapshot", "{}");
    ask("chat", chat);
    ask("search", R"({"q":"hello"})");
    ask("typing", Json{{"convo", bo_id_}}.dump());
    ask("set_profile", R"({"me":{"name":"Ada","emoji":"e","color":1,"status":"","gender":"","interests":[],)"
                       R"("visible":true}})");
  }
  stop_clock();
  EXPECT_TRUE(wait_for([&] { return answered_.load() == asked_.load(); }))
      << answered_.load() << " of " << asked_.load() << " answered";
  // The notifier's 80 ms wait runs on the same clock.
  clock_->advance(100ms);
  EXPECT_TRUE(wait_for([&] {
    for (const auto& [event, payload] : host_->events()) {
      if (event == "changed") return true;
    }
    return false;
  }));
  EXPECT_EQ(stored_texts(), 40u);
}

// "Erase everything" from the host's thread while the tick and the sweep run on the workers, with
// undelivered texts the sweep would retry: the wipe's writes meet the tasks' reads (what
// ThreadSanitizer watches), and nothing stores a message again afterwards.
TEST_F(Threads, AWipeWhileTheTasksRunLeavesNothingStoredAgain) {
  mesh_->script(app_->own_id, bo_.peer_id, {.route = Route::kDropped});
  for (int round = 0; round < 20; ++round) ask("send", send_args(round));
  EXPECT_TRUE(wait_for([&] { return answered_.load() == asked_.load(); }))
      << answered_.load() << " of " << asked_.load() << " answered";
  start_clock(300);
  const bool handled = invoke_handler(core_, "wipe", "{}", [](Result<std::string>) {});
  EXPECT_TRUE(handled);
  EXPECT_EQ(host_->restarts.load(), 1);
  stop_clock();
  EXPECT_EQ(stored_texts(), 0u);
}

}  // namespace
}  // namespace korvane::app::testing_support
