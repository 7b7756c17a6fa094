// Solo matches against the built-in opponent: one stored match per board kind, the text of
// "solo-games.json", and the computer's move choice (two direct rules, then a shallow minimax with
// a shared node budget over a static evaluation). The user is player 1 and moves first; the
// computer is player 2. Deterministic: the same match always gives the same move.
//
// File form: a compact JSON array, one object per match, keys in this order:
//   {"kind":"four","level":"friendly","moves":[3,3,4]}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/games/cell_board.hpp"

namespace korvane::games {

// How hard the computer plays: "friendly" takes the first good move, "thoughtful" searches.
enum class SoloLevel { kFriendly, kThoughtful };

std::string_view solo_level_text(SoloLevel level);
std::optional<SoloLevel> parse_solo_level(std::string_view text);

struct SoloMatch {
  BoardKind kind = BoardKind::kFour;
  std::vector<std::int32_t> moves{};  // both players' moves, user first; always replays
  SoloLevel level = SoloLevel::kFriendly;
};

inline constexpr std::size_t kSoloFileCap = 8192;
inline constexpr std::size_t kMaxSoloMatches = 4;
inline constexpr std::int32_t kSoloNodeBudget = 1800;

// The shared context of one computer move.
struct SoloSearch {
  std::int32_t player = 2;  // the maximising side the evaluation favours
  std::int32_t budget = kSoloNodeBudget;
};

// Matches read from the file's text. Never fails: a damaged, oversized or foreign text costs
// only what it held (see the reading rules in solo.cpp).
std::vector<SoloMatch> load_solo_games(std::optional<std::string_view> text);

// The file text: compact, keys kind, level, moves.
std::string solo_games_json(const std::vector<SoloMatch>& matches);

// Replaces the match of the same kind in place, or appends.
void put_solo_match(std::vector<SoloMatch>& matches, SoloMatch match);

// Adds `move` by `player` to the stored match of `expected`'s kind, only when the stored match
// still equals `expected` (moves and level), it is `player`'s turn and the move is legal.
bool solo_apply_move(std::vector<SoloMatch>& matches, const SoloMatch& expected, std::int32_t move,
                     std::int32_t player);

// The computer's move for a stored match; nothing when the game has ended, it is not the
// computer's turn, or no move is legal.
std::optional<std::int32_t> choose_solo_move(const SoloMatch& match);

// The search's own steps.
std::vector<std::int32_t> solo_candidates(const CellBoard& board);
std::int32_t solo_minimax(SoloSearch& search, const CellBoard& board, int depth);
std::int32_t solo_evaluate(std::int32_t player, const CellBoard& board);
std::int32_t solo_mobility(const CellBoard& board, std::int32_t player);

}  // namespace korvane::games
