// The extras' share of every tick: 200 packets carried for others, 50 peers near, 10 of them
// destinations of carried packets whose sends all answer false (so their rows stay and are tried
// again at every tick), and the hand-off and crossed-paths throttles closed. Goal: under 200 µs.
//   KORVANE_BENCH_DIR=/dev/shm ./korvane_extras_bench
#include <benchmark/benchmark.h>

#include "bench_app.hpp"
#include "korvane/app/extras/extras.hpp"
#include "korvane/app/messenger/upkeep.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;

// A transport on which no packet finds a route.
class NoRoute final : public TransportPort {
 public:
  asio::awaitable<bool> request(Bytes, std::uint64_t, bool) override { co_return false; }
  void command(ble::BleCommand) override {}
};

void BM_ExtrasUpkeep_200Carried50Near10Failing(benchmark::State& state) {
  bench::BenchApp bench;
  AppState& app = *bench.app;
  app.transport = std::make_shared<NoRoute>();
  app.upkeep.carry_handoff = carry_handoff;
  const std::int64_t now = now_ms(app);
  {
    auto stored = lock_state(app);
    for (int n = 0; n < 50; ++n) {
      const std::uint64_t id = 0x1000 + static_cast<std::uint64_t>(n);
      stored->nearby[core::peer_id_text(id)] = NearbyEntry{.id = id, .visible = true, .hops = 1};
    }
  }
  ensure_extras_tables(app);
  bench.exec("BEGIN");
  for (int n = 0; n < 200; ++n) {
    // The first 10 destinations are among the peers near; the others are away.
    const std::uint64_t destination = n < 10 ? 0x1000 + static_cast<std::uint64_t>(n) : 0x9000 + n;
    bench.exec(fmt::format("INSERT INTO carry(id,dst,origin,packet,expires) VALUES('c{}','{}','x',zeroblob(1500),{})",
                           n, core::peer_id_text(destination), now + 3'600'000));
  }
  bench.exec("COMMIT");
  bench.run(extras_upkeep(app));  // the first run opens every throttle once
  for (auto _ : state) {
    asio::co_spawn(bench.io, extras_upkeep(app), asio::detached);
    bench::settle(bench.io);
  }
  auto extras = lock_extras(app);
  state.counters["carried"] = static_cast<double>(extras->carried.size());
  if (extras->last_handoff != now || extras->last_encounter_update != now) state.SkipWithError("a throttle opened");
}
BENCHMARK(BM_ExtrasUpkeep_200Carried50Near10Failing)->Unit(benchmark::kMicrosecond);

}  // namespace
