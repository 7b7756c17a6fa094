#include <benchmark/benchmark.h>

#include <cstdint>

#include "korvane/core/games/chess.hpp"

namespace korvane::games {
namespace {

std::uint64_t perft(const ChessPosition& p, int depth) {
  const auto moves = chess_legal_moves(p);
  if (depth == 1) return moves.size();
  std::uint64_t nodes = 0;
  for (const ChessMove& m : moves) nodes += perft(chess_make_move(p, m), depth - 1);
  return nodes;
}

// Goal: at least 10 million nodes a second on one core (4,865,609 nodes).
void BM_Perft_Start5(benchmark::State& state) {
  const ChessPosition start = chess_start_position();
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    nodes = perft(start, 5);
    benchmark::DoNotOptimize(nodes);
  }
  if (nodes != 4865609) state.SkipWithError("wrong node count");
  state.counters["nodes_per_second"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Perft_Start5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::games
