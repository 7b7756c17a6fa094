// Cell-board internals shared with the computer opponent, which needs them without building
// move lists for every searched node.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "korvane/core/games/cell_board.hpp"

namespace korvane::games::detail {

// Discs `player` would turn by placing on `cell` (64-cell board). With `out` null it stops at
// the first direction that flips and answers 1.
int reversi_flip_cells(const std::vector<std::int32_t>& cells, int cell, int player, std::array<int, 64>* out);

bool reversi_can_move(const std::vector<std::int32_t>& cells, int player);
int reversi_move_count(const std::vector<std::int32_t>& cells, int player);

}  // namespace korvane::games::detail
