// The badge step of a received card when nothing changes, which is nearly every card: a holder
// already asked (within 30 s) shows a two-appointment bundle while 10,000 revoked texts are
// installed. The step's time is mostly the three signature checks of the verification; the
// second figure is that verification alone, so the difference is the step's own work.
//   KOR_BADGE_VECTORS=build/rel/core/badge_vectors.json ./korvane_badges_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../tests/messenger/fake_mesh.hpp"
#include "korvane/app/badges/badges.hpp"
#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/messenger.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;

class QuietNotifier final : public Notifier {
 public:
  void mark_changed() override {}
  void notify(const std::string&, const std::string&) override {}
};

Json read_vectors() {
  const char* path = std::getenv("KOR_BADGE_VECTORS");
  std::ifstream in(path ? path : KOR_BADGE_VECTORS);
  std::stringstream text;
  text << in.rdbuf();
  return parse_json(text.str()).value_or(Json());
}

std::string credential(const Json& vectors, std::string_view name) {
  for (const Json& entry : vectors["credentials"]) {
    if (entry["name"] == name) return entry["bundle"].get<std::string>();
  }
  return {};
}

struct World {
  asio::io_context io{};
  std::shared_ptr<ble::ManualClock> clock = std::make_shared<ble::ManualClock>();
  std::shared_ptr<testing_support::FakeMesh> mesh = std::make_shared<testing_support::FakeMesh>(io.get_executor());
  std::filesystem::path folder{};
  std::unique_ptr<AppState> app{};
  core::PeerCard card{};
  core::RootKeys roots{};
  core::TextSet revoked{};
  Bytes account{};
  std::int64_t now = 0;

  World() {
    const Json vectors = read_vectors();
    if (!vectors.is_object()) throw std::runtime_error("badge vectors missing: set KOR_BADGE_VECTORS");
    now = vectors["now"].get<std::int64_t>();
    clock->set_utc_ms(now * 1000);
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-badges-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    core::Identity identity = std::move(*load_or_create_identity(folder, nullptr));
    auto node = mesh->join(identity.peer_id);
    app = make_app_state(std::move(identity), folder, node.port, std::make_shared<QuietNotifier>(), clock,
                         io.get_executor());
    app->store.connection = std::move(*open_database(folder / kDatabaseFileName));
    roots = *core::root_keys_from_text(vectors["root_key"].get<std::string>());
    (void)install_badges(*app, roots);

    core::RevocationList list{.iss = std::string(core::kRootListLabel), .token = "bench.list", .ver = 1};
    for (int i = 0; i < 10'000; ++i) list.revoked.insert(fmt::format("S{:05d}", i));
    revoked = list.revoked;
    lock_badge_state(*app)->adopt(std::move(list));

    account = *core::b64url_decode(vectors["account"].get<std::string>());
    std::copy(account.begin(), account.end(), card.x25519.begin());
    card.credential = credential(vectors, "two_appointments");
    card.features["rh"] = lock_badge_state(*app)->digest();
    // The first card asks; every later one within 30 s only verifies and finds it asked.
    if (badge_card_step(*app, "0011223344556677", card).size() != 1) throw std::runtime_error("no challenge made");
  }
  ~World() {
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

void BM_CardStepAlreadyAsked(benchmark::State& state) {
  World world;
  for (auto _ : state) benchmark::DoNotOptimize(badge_card_step(*world.app, "0011223344556677", world.card));
}
BENCHMARK(BM_CardStepAlreadyAsked)->Unit(benchmark::kMicrosecond);

void BM_VerificationAlone(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        core::verify_credential(world.roots, world.card.credential, world.account, world.revoked, world.now));
  }
}
BENCHMARK(BM_VerificationAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
