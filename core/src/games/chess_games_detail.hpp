// Helpers the chess match code and its games.json code share.
#pragma once

#include <string>
#include <string_view>

#include "korvane/core/games/chess_games.hpp"

namespace korvane::games::detail {

// The peer's stored name, or its id when the service lends no names.
std::string name_of(const GameCallbacks& callbacks, std::string_view peer);

// The result of `game` as chess_result_text gives it, replaying its moves when it is in play.
std::string result_text_replaying(const ChessGame& game);

// The wire message of `command` for `game_id` as a JSON object (also an entry of "pending").
Json message_json(const ChessCommand& command, std::string_view game_id);

}  // namespace korvane::games::detail
