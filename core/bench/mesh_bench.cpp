// Whole meshes on the in-memory harness (virtual clock, nothing sleeps): 40, 100 and 200 nodes
// scattered at random in a square, each linked to at most five near neighbours (about four on
// average at every size). For each size:
//   converged_s                  virtual seconds from the first links until every pair within 8
//                                hops (over the links still up) holds a route; when some never
//                                do (30 s without progress, or 120 s), until the last one that did
//   pairs_without_route          pairs within 8 hops still without a route then (0: converged),
//                                and farthest_missing_hops, the farthest of them in hops
//   convergence_cpu_ms_per_node  process CPU time of those converged_s, divided by the node count
//   fragments_per_node_s_converging / _idle
//                                link fragments written per node per virtual second while
//                                converging, and during the following 60 quiet seconds
//   delivery                     share of payloads delivered exactly once: every node sends to
//                                five random peers within 8 hops, then 10 s pass
// One iteration per size; the iteration time is the convergence CPU time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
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
constexpr std::uint64_t kGiveUpMs = 30000;
constexpr std::uint64_t kIdleMs = 60000;
constexpr int kMaxHops = 8;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Random geometric graph: the link radius shrinks with the node count so the degree stays level.
void scatter(MeshSim& sim, std::size_t nodes, std::mt19937_64& random) {
  std::vector<std::size_t> degree(nodes, 0);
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
      if (dx * dx + dy * dy > radius_squared || degree[a] >= 5 || degree[b] >= 5) continue;
      ++degree[a];
      ++degree[b];
      sim.connect(a, b, sizes[random() % 5], sizes[random() % 5]);
    }
  }
}

// Hop distances over the links that are up (-1: not connected). Computed again whenever asked,
// since routers may close links on their own.
std::vector<std::vector<int>> hop_distances(const MeshSim& sim) {
  const std::size_t nodes = sim.node_count();
  std::vector<std::set<std::size_t>> graph(nodes);
  for (std::size_t i = 0; i < sim.link_count(); ++i) {
    const SimLink& link = sim.link(i);
    if (!link.up) continue;
    graph[link.ends[0].node].insert(link.ends[1].node);
    graph[link.ends[1].node].insert(link.ends[0].node);
  }
  std::vector<std::vector<int>> distance(nodes, std::vector<int>(nodes, -1));
  for (std::size_t s = 0; s < nodes; ++s) {
    std::queue<std::size_t> queue;
    distance[s][s] = 0;
    queue.push(s);
    while (!queue.empty()) {
      const std::size_t n = queue.front();
      queue.pop();
      for (std::size_t m : graph[n]) {
        if (distance[s][m] < 0) {
          distance[s][m] = distance[s][n] + 1;
          queue.push(m);
        }
      }
    }
  }
  return distance;
}

// Pairs within kMaxHops of each other where the first holds no route to the second.
std::size_t pairs_without_route(MeshSim& sim, int* worst_hops = nullptr) {
  const auto distance = hop_distances(sim);
  std::size_t missing = 0;
  for (std::size_t a = 0; a < sim.node_count(); ++a) {
    const auto reachable = reachable_peers(sim.node(a).router);
    for (std::size_t b = 0; b < sim.node_count(); ++b) {
      const int d = distance[a][b];
      if (a != b && d > 0 && d <= kMaxHops && !reachable.contains(sim.id(b))) {
        ++missing;
        if (worst_hops) *worst_hops = std::max(*worst_hops, d);
      }
    }
  }
  return missing;
}

void BM_Mesh(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::mt19937_64 random(20240607 + nodes);
    MeshSim sim;
    scatter(sim, nodes, random);

    // Converging, until every pair within kMaxHops holds a route, or no further pair got one for
    // kGiveUpMs. CPU is counted only while the mesh runs, not while it is checked.
    double cpu = 0;
    double cpu_settled = 0;
    std::uint64_t settled_at = 0;
    std::size_t fragments_settled = 0;
    std::size_t missing = pairs_without_route(sim);
    while (missing > 0 && sim.now() < kMaxConvergeMs && sim.now() - settled_at < kGiveUpMs) {
      const double start = cpu_seconds();
      sim.run_for(kCheckEveryMs);
      cpu += cpu_seconds() - start;
      if (const std::size_t now_missing = pairs_without_route(sim); now_missing < missing) {
        missing = now_missing;
        settled_at = sim.now();
        cpu_settled = cpu;
        fragments_settled = sim.fragments_written();
      }
    }
    int missing_hops = 0;
    missing = pairs_without_route(sim, &missing_hops);
    const double converging_s = static_cast<double>(settled_at) / 1000.0;
    const double converging_fragments = static_cast<double>(fragments_settled);

    const std::size_t idle_before = sim.fragments_written();
    sim.run_for(kIdleMs);
    const double idle_fragments = static_cast<double>(sim.fragments_written() - idle_before);

    const auto distance = hop_distances(sim);
    std::vector<std::pair<Bytes, std::size_t>> expected;  // payload, destination
    for (std::size_t a = 0; a < nodes; ++a) {
      for (int k = 0; k < 5; ++k) {
        const std::size_t b = (a + 1 + random() % (nodes - 1)) % nodes;
        const int d = distance[a][b];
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
    state.SetIterationTime(cpu_settled);
    state.counters["convergence_cpu_ms_per_node"] = 1000.0 * cpu_settled / n;
    state.counters["converged_s"] = converging_s;
    state.counters["fragments_per_node_s_converging"] = converging_fragments / n / converging_s;
    state.counters["fragments_per_node_s_idle"] = idle_fragments / n / (static_cast<double>(kIdleMs) / 1000.0);
    state.counters["delivery"] =
        expected.empty() ? 0.0 : static_cast<double>(delivered_once) / static_cast<double>(expected.size());
    state.counters["payloads"] = static_cast<double>(expected.size());
    state.counters["pairs_without_route"] = static_cast<double>(missing);
    state.counters["farthest_missing_hops"] = missing_hops;
  }
}

BENCHMARK(BM_Mesh)->Arg(40)->Arg(100)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::core::testing_peers
