// The table games' rules step, host/member exchange and view. The exchange is the one imposter
// uses too (src/games/game_exchange.hpp): members send numbered commands, the host applies
// them, raises the revision and sends each member a state message with what that member may see
// (its own dice only); members confirm each state with "seen".
//
// Messages (compact JSON, kind "table", keys in this order):
//   command  {"v":1,"g":<game id>,"a":<action>,"r":<revision seen>,"s":<sequence 1..8192>,"x":<value>}
//   state    {"v":1,"g":..,"a":"state","r":<revision>,"s":0,"x":"","to":<member>,"last":<seq>,"view":{..}}
//   seen     {"v":1,"g":..,"a":"seen","r":<revision of the view>,"s":0,"x":""}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/games/engine.hpp"
#include "korvane/core/games/table.hpp"
#include "korvane/core/json.hpp"

namespace korvane::games {

// A finished game's final state is pushed at most this many times to a member that never
// confirms it (say one that lost the game); a command from that member still brings it. Pushes
// to a member out of reach do not count, and the count starts again when the member is seen.
inline constexpr std::int32_t kTableFinalStatePushes = 30;

// ---- rules ---------------------------------------------------------------------------------

// The record after `actor` gives `action` with `value`; nothing when the rules refuse it.
// Reads the own id and the dice source of `state`; changes nothing.
std::optional<TableGame> table_apply_command(const TableGames& state, const TableGame& game, std::string_view actor,
                                             std::string_view action, std::string_view value);

// Applies a numbered member command on the host (sequence, stale revision, caps, commit).
// Accepted when the game was changed and stored, or a repeat was answered with the current state.
GameStepResult table_handle_command(TableGames& state, const GameCallbacks& callbacks, const TableGame& game,
                                    std::string_view member, const Json& command);

// Phase "canceled" with every dice and turn field cleared; the moves and bookkeeping stay.
TableGame cancel_table_game(TableGame game);

// The game with a new Bluff Dice round rolled, or nothing when no starting player exists.
std::optional<TableGame> dice_new_round(const TableGames& state, const TableGame& game);

// ---- exchange ------------------------------------------------------------------------------

Json table_command_message(const TableGame& game, std::string_view action, std::int32_t sequence,
                           std::string_view value);

// The state message for `member` (nothing for the own id or a member the check refuses).
GameOutputs table_state_push(const TableGames& state, const GameCallbacks& callbacks, const TableGame& game,
                             std::string_view member);

// Everything still unconfirmed: pending own commands for their hosts, and on the host the current
// state for every member that has not confirmed it.
GameOutputs table_outbox(TableGames& state, const GameCallbacks& callbacks);

// `member` was seen again: the final states it has not confirmed may go out the full number of
// times once more.
void table_member_seen(TableGames& state, std::string_view member);

// One received table message; anything malformed, misaddressed or out of order is dropped
// silently.
GameOutputs table_receive(TableGames& state, const GameCallbacks& callbacks, std::string_view sender,
                          std::string_view group, std::string_view payload);

// Commits `game` (moving it to the end of its part of the list) with its chat notices. Refused,
// with `save_error` set and nothing changed, over the caps.
GameStepResult table_save_and_notify(TableGames& state, const GameCallbacks& callbacks, TableGame game);

// The own player's command: applied at once on the host, queued as `pending` on a member.
// Refused, with nothing changed, when the rules or checks do not allow it.
GameStepResult table_own_command(TableGames& state, const GameCallbacks& callbacks, std::string_view game_id,
                                 std::string_view action, std::string_view value);

// ---- view ----------------------------------------------------------------------------------

// The object the page draws for one game, computed for `own_id`.
Json table_view(const TableGame& game, std::string_view own_id);

}  // namespace korvane::games
