// The page's heaviest reads through the dispatcher, and the cost of the dispatcher itself:
//   snapshot with 500 chats, 100,000 messages and 40 people nearby
//   chat of a conversation of 400 messages
//   search over 100,000 messages
//   about through invoke_handler, from the name and argument text to the answer text
//   KORVANE_BENCH_DIR=/dev/shm ./korvane_appcore_bench   (tmpfs; the default is the temp folder)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "../tests/messenger/fake_mesh.hpp"
#include "bench_check.hpp"
#include "korvane/app/appcore/dispatch.hpp"
#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/messenger.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;

// Accepts and drops every change mark and notice that the app state sends to it.
class QuietNotifier final : public Notifier {
 public:
  void mark_changed() override {}
  void notify(const std::string&, const std::string&) override {}
};

// A host whose emit and restart do nothing and which reports the window focus as unknown
// (nullopt).
class QuietHost final : public Host {
 public:
  void emit(std::string_view, const std::string&) override {}
  std::optional<bool> main_window_focused() override { return std::nullopt; }
  void restart() override {}
};

// Picks KORVANE_BENCH_DIR when it is set and not empty, otherwise the system temp folder. mkdtemp
// then swaps the six X's for unique characters and creates that directory.
std::filesystem::path bench_folder() {
  const char* base = std::getenv("KORVANE_BENCH_DIR");
  const std::filesystem::path folder =
      base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::string pattern = (folder / "korvane-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Sizes of the fixture. kNearby must not exceed kChats, because nearby entries reuse the first
// peers' ids.
constexpr int kChats = 500;
constexpr int kMessages = 100'000;
constexpr int kNearby = 40;

// One desktop with 500 people, 100,000 messages spread over their chats (the first chat has 400
// of them; one message in 50 mentions "harbour"), and 40 of the people nearby.
struct Fixture {
  asio::io_context io{};
  std::shared_ptr<ble::ManualClock> clock = std::make_shared<ble::ManualClock>();
  std::shared_ptr<testing_support::FakeMesh> mesh = std::make_shared<testing_support::FakeMesh>(io.get_executor());
  std::filesystem::path folder = bench_folder();
  std::shared_ptr<AppState> app{};
  AppCore core{};

  // Steps run in order: load or create the identity in the folder, join the fake mesh under its
  // peer id to get a port and an event stream, then build the app state. The database is attached
  // before the messenger starts and the profile is saved.
  Fixture() {
    core::Identity identity = std::move(*load_or_create_identity(folder, nullptr));
    auto node = mesh->join(identity.peer_id);
    app = make_app_state(std::move(identity), folder, node.port, std::make_shared<QuietNotifier>(), clock,
                         io.get_executor());
    app->store.connection = std::move(*open_database(folder / kDatabaseFileName));
    start_messenger(*app, std::move(node.events));
    must(save_profile(*app, Profile{.name = "Ada", .emoji = "e"}));
    {
      auto db = lock_db(*app);
      (void)exec_batch(db.db(), "BEGIN");
      for (int p = 0; p < kChats; ++p) {
        // Every peer is inserted and then marked accepted. The value p % 8 cycles 0 to 7 across
        // the 500 people.
        must(insert_peer_stub(db.db(), peer(p), fmt::format("Person {}", p), "b", p % 8, Bytes(32, 1), Bytes(), 1));
        must(set_peer_field(db.db(), peer(p), "accepted", 1));
      }
      for (int i = 0; i < kMessages; ++i) {
        // The first 400 go to chat 0, the rest round the others.
        const int chat = i < 400 ? 0 : 1 + i % (kChats - 1);
        // Ids are zero-padded to six digits (m000000 to m099999). Timestamps rise by 1 ms per
        // message, so i also fixes the order. Since i % 50 == 0 picks the harbour body, 2,000
        // messages hold that word.
        must(insert_message(db.db(), MessageRow{.id = fmt::format("m{:06}", i),
                                                .convo = peer(chat),
                                                .sender = peer(chat),
                                                .kind = "text",
                                                .body = i % 50 == 0 ? fmt::format("meet at the harbour {}", i)
                                                                    : fmt::format("message number {} of the day", i),
                                                .ts = 1'700'000'000'000 + i,
                                                .status = kStatusUnread}));
      }
      (void)exec_batch(db.db(), "COMMIT");
    }
    {
      // Peers 0 to 39 become nearby. Each id is p + 1, the same number that peer(p) prints in hex.
      auto state = lock_state(*app);
      for (int p = 0; p < kNearby; ++p) {
        state->nearby[peer(p)] = NearbyEntry{.rssi = -60, .id = static_cast<std::uint64_t>(p + 1), .hops = 1};
      }
    }
    // The core is wired only after the store and state are filled, so the handlers registered here
    // see the full data set.
    core.executor = io.get_executor();
    core.host = std::make_shared<QuietHost>();
    register_app(core, app);
  }
  // Removes the whole folder and its database. Any error is ignored, so cleanup never throws.
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // Sixteen lowercase hex digits of p + 1, for example peer(0) = "0000000000000001" and peer(26) =
  // "000000000000001b".
  static std::string peer(int p) { return fmt::format("{:016x}", p + 1); }

  // out holds the answer only if invoke_handler calls back before it returns. An error answer, or
  // no callback, leaves the result empty.
  std::string call(std::string_view name, std::string_view args) {
    std::string out;
    invoke_handler(core, name, args, [&out](Result<std::string> answer) {
      if (answer) out = std::move(*answer);
    });
    return out;
  }
};

// Built on first use and shared by every benchmark in the program, so the costly set-up runs once.
// It is destroyed at exit.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_Dispatch_Snapshot_500Chats100kMessages40Nearby(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.call("snapshot", "{}"));
}
BENCHMARK(BM_Dispatch_Snapshot_500Chats100kMessages40Nearby)->Unit(benchmark::kMillisecond);

void BM_Dispatch_Chat_400Messages(benchmark::State& state) {
  Fixture& f = fixture();
  // The doubled braces escape fmt, so args is {"id":"0000000000000001"}, the 400-message chat.
  const std::string args = fmt::format(R"({{"id":"{}"}})", Fixture::peer(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.call("chat", args));
}
BENCHMARK(BM_Dispatch_Chat_400Messages)->Unit(benchmark::kMillisecond);

// Argument 0: "harbour", in one message of 50; 1: a word in none (every row is looked at); 2: a
// word in every message.
void BM_Dispatch_Search_100kMessages(benchmark::State& state) {
  Fixture& f = fixture();
  // state.range(0) indexes this array, so only the arguments 0, 1 and 2 are valid.
  static constexpr const char* kQueries[] = {R"({"q":"harbour"})", R"({"q":"zebra"})", R"({"q":"number"})"};
  const char* query = kQueries[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(f.call("search", query));
}
BENCHMARK(BM_Dispatch_Search_100kMessages)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_InvokeHandler_About(benchmark::State& state) {
  // A bare AppCore with a host and nothing registered, separate from the fixture and its database.
  AppCore core;
  core.host = std::make_shared<QuietHost>();
  std::string out;
  for (auto _ : state) {
    invoke_handler(core, "about", "{}", [&out](Result<std::string> answer) {
      if (answer) out = std::move(*answer);
    });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InvokeHandler_About);

}  // namespace
