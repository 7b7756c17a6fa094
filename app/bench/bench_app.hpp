// One running messenger for the feature benchmarks: a real database in a folder of its own, a
// manual clock, and FakeMesh as its transport. The folder goes below KORVANE_BENCH_DIR (use
// /dev/shm so that disk speed stays out of the figures; the default is the temp folder).
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../tests/messenger/fake_mesh.hpp"
#include "bench_check.hpp"
#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/messenger.hpp"

namespace korvane::app::bench {

class QuietNotifier final : public Notifier {
 public:
  void mark_changed() override {}
  void notify(const std::string&, const std::string&) override {}
};

inline std::filesystem::path bench_folder() {
  const char* base = std::getenv("KORVANE_BENCH_DIR");
  const std::filesystem::path folder =
      base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::string pattern = (folder / "korvane-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

inline void settle(asio::io_context& io) {
  for (;;) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

struct BenchApp {
  asio::io_context io{};
  std::shared_ptr<ble::ManualClock> clock = std::make_shared<ble::ManualClock>();
  std::shared_ptr<testing_support::FakeMesh> mesh = std::make_shared<testing_support::FakeMesh>(io.get_executor());
  std::filesystem::path folder = bench_folder();
  std::unique_ptr<AppState> app{};

  BenchApp() {
    core::Identity identity = std::move(*load_or_create_identity(folder, nullptr));
    auto node = mesh->join(identity.peer_id);
    app = make_app_state(std::move(identity), folder, node.port, std::make_shared<QuietNotifier>(), clock,
                         io.get_executor());
    app->store.connection = std::move(*open_database(folder / kDatabaseFileName));
    start_messenger(*app, std::move(node.events));
    must(save_profile(*app, Profile{.name = "Ada", .emoji = "e"}));
    settle(io);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;
  ~BenchApp() {
    io.stop();
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void exec(const std::string& sql) { (void)exec_batch(lock_db(*app).db(), sql.c_str()); }
  // Runs a coroutine to its end (nothing in these benchmarks waits on the clock).
  template <class Awaitable>
  void run(Awaitable awaitable) {
    asio::co_spawn(io, std::move(awaitable), asio::detached);
    settle(io);
  }
};

}  // namespace korvane::app::bench
