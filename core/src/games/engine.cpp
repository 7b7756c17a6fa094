/*
 * Makes game ids as lowercase hex of 16 random bytes, and recognizes lowercase hex of game-id
 * length.
 */
#include "korvane/core/games/engine.hpp"

#include "korvane/core/hex.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {

std::string random_game_id() { return hex_lower(os_random_bytes(16)); }

bool is_game_id(std::string_view text) { return is_lower_hex(text, kGameIdLength); }

}  // namespace korvane::games
