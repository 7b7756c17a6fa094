// The computer opponent's move choice on crowded positions: the goal is under 5 ms a move on one
// core for every kind and level.
#include <benchmark/benchmark.h>

#include <random>

#include "korvane/core/games/solo.hpp"

namespace korvane::games {
namespace {

// True when neither side can end the game with one move, so the direct rules do not apply and the
// search runs in full.
bool quiet(const CellBoard& board) {
  CellBoard as_user = board;
  as_user.turn = 1;
  for (std::int32_t move : legal_moves(board)) {
    if (apply_move(board, move)->winner == 2) return false;
    if (auto user = apply_move(as_user, move); user && user->winner == 1) return false;
  }
  return true;
}

// A match `plies` moves deep, played by a seeded random player on both sides, that still runs,
// waits for the computer (player 2) and offers no immediate win or block.
SoloMatch crowded_match(const std::string& kind, const std::string& level, int plies) {
  for (std::uint32_t seed = 1;; ++seed) {
    std::mt19937 rng(seed);
    SoloMatch match{.kind = parse_board_kind(kind).value(), .level = parse_solo_level(level).value()};
    CellBoard board = *board_from_moves(match.kind, {});
    while (board.winner == -1 && static_cast<int>(match.moves.size()) < plies) {
      const auto legal = legal_moves(board);
      const std::int32_t move = legal[rng() % legal.size()];
      match.moves.push_back(move);
      board = *apply_move(board, move);
    }
    if (board.winner == -1 && board.turn == 2 && static_cast<int>(match.moves.size()) == plies && quiet(board)) {
      return match;
    }
  }
}

void BM_ChooseSoloMove(benchmark::State& state, const std::string& kind, const std::string& level, int plies) {
  const SoloMatch match = crowded_match(kind, level, plies);
  for (auto _ : state) benchmark::DoNotOptimize(choose_solo_move(match));
}

// Half-full boards, where the search is widest, and later ones.
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Four_Friendly, "four", "friendly", 21);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Four_Thoughtful, "four", "thoughtful", 21);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Four_Thoughtful_Late, "four", "thoughtful", 31);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Reversi_Friendly, "reversi", "friendly", 31);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Reversi_Thoughtful, "reversi", "thoughtful", 31);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Reversi_Thoughtful_Late, "reversi", "thoughtful", 45);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Gomoku_Friendly, "gomoku", "friendly", 31);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Gomoku_Thoughtful_Early, "gomoku", "thoughtful", 21);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Gomoku_Thoughtful, "gomoku", "thoughtful", 31);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Gomoku_Thoughtful_Mid, "gomoku", "thoughtful", 41);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Gomoku_Thoughtful_Late, "gomoku", "thoughtful", 51);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Dots_Friendly, "dots", "friendly", 15);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Dots_Thoughtful, "dots", "thoughtful", 15);
BENCHMARK_CAPTURE(BM_ChooseSoloMove, Dots_Thoughtful_Late, "dots", "thoughtful", 25);

}  // namespace
}  // namespace korvane::games
