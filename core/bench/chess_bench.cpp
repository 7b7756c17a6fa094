/*
 * Two timing benches for chess. The first runs perft from the start position, counting the leaves
 * of the legal-move tree to a fixed depth, which also checks move generation. The second renders
 * the games view over a full set of maximum-length fixture games. Each bench skips with an error
 * when its result shows the input or the code differs from what the goal was set for.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>

#include "../tests/chess_games_fixture.hpp"
#include "korvane/core/games/chess.hpp"
#include "korvane/core/games/chess_games.hpp"

namespace korvane::games {
namespace {

std::uint64_t perft(const ChessPosition& p, int depth) {
  const auto moves = chess_legal_moves(p);
  // At depth 1 the leaves are counted from the move list directly, without making each last-ply
  // move.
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
  // 4,865,609 is the well-known perft(5) count from the standard start position.
  if (nodes != 4865609) state.SkipWithError("wrong node count");
  state.counters["nodes_per_second"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Perft_Start5)->Unit(benchmark::kMillisecond);

// The games view replays every game: 64 matches of 1024 plies each. Goal: under 20 ms.
void BM_ChessView_64Games1024Plies(benchmark::State& state) {
  using namespace testing_chess;
  ChessState chess{.own_id = kAnn, .games = {}, .save_error = {}};
  // Seeds are tried in turn, keeping only games that reach kChessMaxMoves plies, until
  // kChessMaxLiveGames are held; each id is its seed as 32 hex digits.
  for (std::uint64_t seed = 1; chess.games.size() < kChessMaxLiveGames; ++seed) {
    std::vector<std::string> moves = long_game(kChessMaxMoves, seed);
    if (moves.size() != kChessMaxMoves) continue;
    ChessGame game = make_game(ChessPhase::kPlay, std::move(moves));
    game.id = fmt::format("{:032x}", seed);
    chess.games.push_back(std::move(game));
  }
  for (auto _ : state) {
    Json list = Json::array();
    for (const ChessGame* game : visible_chess_games(chess)) list.push_back(chess_view(*game, chess.own_id));
    benchmark::DoNotOptimize(list);
  }
  const Json sample = chess_view(chess.games.front(), chess.own_id);
  // Checks that the fixture games are draws by the length limit with all kChessMaxMoves moves,
  // which is the case the timing goal describes.
  if (sample["result"] != "Draw · game length limit" || sample["moves"].size() != kChessMaxMoves) {
    state.SkipWithError("fixture games are not full length");
  }
}
BENCHMARK(BM_ChessView_64Games1024Plies)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::games
