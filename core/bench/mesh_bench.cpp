// Whole meshes on the in-memory harness (virtual clock, nothing sleeps): 40, 100 and 200 nodes
// scattered at random in a square, each linked to at most five near neighbours (about four on
// average at every size). For each size:
//   convergence_cpu_ms_per_node  process CPU time from the first links until every pair within
//                                8 hops holds a route, divided by the node count
//   converged_s                  virtual seconds that took (-1: not within 120 s)
//   fragments_per_node_s_converging / _idle
//                                link fragments written per node per virtual second while
//                                converging, and during the following 60 quiet seconds
//   delivery                     share of payloads delivered exactly once: every node sends to
//                                five random peers within 8 hops, then 10 s pass
// One iteration per size; the iteration time is the convergence CPU time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "mesh_harness.hpp"

namespace korvane::core::testing_peers {
namespace {

constexpr std::uint64_t kMaxConvergeMs = 120000;
constexpr std::uint64_t kCheckEveryMs = 500;
constexpr std::uint64_t kIdleMs = 60000;
constexpr int kMaxHops = 8;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Layout {
  std::vector<std::set<std::size_t>> graph{};
  std::vector<std::vector<int>> distance{};  // hops, -1 when not connected
};

// Random geometric graph: the link radius shrinks with the node count so the degree stays level.
Layout scatter(MeshSim& sim, std::size_t nodes, std::mt19937_64& random) {
  Layout layout{.graph = std::vector<std::set<std::size_t>>(nodes)};
  std::uniform_real_distribution<double> coordinate(0.0, 1.0);
  std::vector<std::pair<double, double>> where;
  for (std::size_t i = 0; i < nodes; ++i) {
    sim.add_node();
    where.emplace_back(coordinate(random), coordinate(random));
  }
  const double radius_squared = 6.0 / (3.14159265358979 * static_cast<double>(nodes));
  const std::uint64_t sizes[] = {20, 64, 185, 247, 512};
  for (std::size_t a = 0; a < nodes; ++a) {
    for (std::size_t b = a + 1; b < nodes; ++b) {
      const double dx = where[a].first - where[b].first;
      const double dy = where[a].second - where[b].second;
      if (dx * dx + dy * dy > radius_squared || layout.graph[a].size() >= 5 || layout.graph[b].size() >= 5) continue;
      layout.graph[a].insert(b);
      layout.graph[b].insert(a);
      sim.connect(a, b, sizes[random() % 5], sizes[random() % 5]);
    }
  }
  layout.distance.assign(nodes, std::vector<int>(nodes, -1));
  for (std::size_t s = 0; s < nodes; ++s) {
    std::queue<std::size_t> queue;
    layout.distance[s][s] = 0;
    queue.push(s);
    while (!queue.empty()) {
      const std::size_t n = queue.front();
      queue.pop();
      for (std::size_t m : layout.graph[n]) {
        if (layout.distance[s][m] < 0) {
          layout.distance[s][m] = layout.distance[s][n] + 1;
          queue.push(m);
        }
      }
    }
  }
  return layout;
}

bool converged(MeshSim& sim, const Layout& layout) {
  for (std::size_t a = 0; a < sim.node_count(); ++a) {
    const auto reachable = reachable_peers(sim.node(a).router);
    for (std::size_t b = 0; b < sim.node_count(); ++b) {
      const int d = layout.distance[a][b];
      if (a != b && d > 0 && d <= kMaxHops && !reachable.contains(sim.id(b))) return false;
    }
  }
  return true;
}

void BM_Mesh(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::mt19937_64 random(20240607 + nodes);
    MeshSim sim;
    const Layout layout = scatter(sim, nodes, random);

    // Converging: CPU counted only while the mesh runs, not while it is checked.
    double cpu = 0;
    std::int64_t converged_at = -1;
    const std::size_t fragments_before = sim.fragments_written();
    while (sim.now() < kMaxConvergeMs) {
      const double start = cpu_seconds();
      sim.run_for(kCheckEveryMs);
      cpu += cpu_seconds() - start;
      if (converged(sim, layout)) {
        converged_at = static_cast<std::int64_t>(sim.now());
        break;
      }
    }
    const double converging_s = static_cast<double>(sim.now()) / 1000.0;
    const double converging_fragments = static_cast<double>(sim.fragments_written() - fragments_before);

    const std::size_t idle_before = sim.fragments_written();
    sim.run_for(kIdleMs);
    const double idle_fragments = static_cast<double>(sim.fragments_written() - idle_before);

    std::vector<std::pair<Bytes, std::size_t>> expected;  // payload, destination
    for (std::size_t a = 0; a < nodes; ++a) {
      for (int k = 0; k < 5; ++k) {
        const std::size_t b = (a + 1 + random() % (nodes - 1)) % nodes;
        const int d = layout.distance[a][b];
        if (d <= 0 || d > kMaxHops) continue;
        const Bytes payload{static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a),
                            static_cast<std::uint8_t>(k), 0xAB};
        expected.emplace_back(payload, b);
        sim.send(a, sim.id(b), payload, true);
      }
    }
    sim.run_for(10000);
    std::size_t delivered_once = 0;
    for (const auto& [payload, to] : expected) {
      std::size_t copies = 0;
      for (const Delivered& d : sim.node(to).delivered) copies += d.payload == payload ? 1 : 0;
      delivered_once += copies == 1 ? 1 : 0;
    }

    const auto n = static_cast<double>(nodes);
    state.SetIterationTime(cpu);
    state.counters["convergence_cpu_ms_per_node"] = 1000.0 * cpu / n;
    state.counters["converged_s"] = converged_at < 0 ? -1.0 : static_cast<double>(converged_at) / 1000.0;
    state.counters["fragments_per_node_s_converging"] = converging_fragments / n / converging_s;
    state.counters["fragments_per_node_s_idle"] = idle_fragments / n / (static_cast<double>(kIdleMs) / 1000.0);
    state.counters["delivery"] =
        expected.empty() ? 0.0 : static_cast<double>(delivered_once) / static_cast<double>(expected.size());
    state.counters["payloads"] = static_cast<double>(expected.size());
  }
}

BENCHMARK(BM_Mesh)->Arg(40)->Arg(100)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::core::testing_peers
