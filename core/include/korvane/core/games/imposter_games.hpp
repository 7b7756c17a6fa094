// Imposter rules, exchange, messages and view.
//
// The exchange is the one the table games use: members send numbered commands to the host; the
// host applies them in order, raises the revision and sends each member its own copy of the
// match, in which role and word are that member's: the imposter's copy never holds the word, and
// no copy holds the secret, the imposter, the ballots or the host's bookkeeping. Members confirm
// each copy with "seen".
//
// Messages (compact JSON, kind "imposter", the first six keys always in this order):
//   command  {"v":<version>,"g":<game id>,"a":<action>,"r":<revision seen>,"s":<sequence>,"x":<value>}
//   state    {..six keys with "a":"state","s":0,"x":"", "to":<member>,"last":<seq>,"view":{..}}
//   seen     {..six keys with "a":"seen","s":0,"x":""}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/games/engine.hpp"
#include "korvane/core/games/imposter.hpp"
#include "korvane/core/json.hpp"

namespace korvane::games {

// A finished match's final state is pushed at most this many times to a member that never
// confirms it (say one that lost the match); a command from that member still brings it. Pushes
// to a member out of reach do not count, and the count starts again when the member is seen.
inline constexpr std::int32_t kImposterFinalStatePushes = 30;

// ---- rules ---------------------------------------------------------------------------------

// Applies one member command on the host's copy and commits it. Accepted when committed or when
// a repeat was answered with the current state.
GameStepResult imposter_apply_command(ImposterGames& state, const GameCallbacks& callbacks, const ImposterGame& game,
                                      std::string_view sender, const Json& command);

// Commits a changed record (moving it last in its part), writes the file through the state's
// `save_file_callback` and returns its chat lines. Refused, with `save_error` set and nothing changed, over the caps or
// when the write fails.
GameStepResult imposter_save_and_notify(ImposterGames& state, const GameCallbacks& callbacks, ImposterGame game);

// A uniform number below n (n >= 1): the state's source when set, else rejection sampling over
// 8-byte little-endian draws from the OS random source.
std::uint64_t random_below(const ImposterRandom& source, std::uint64_t n);

// The member whose typed clue is due; nobody outside a typed clue round.
std::optional<std::string> clue_turn(const ImposterGame& game);

// Every suspect whose count is the highest, in count order.
std::vector<std::string> top_suspects(const MemberMap<std::int32_t>& counts);

ImposterGame finish_imposter_game(ImposterGame game, ImposterRole winner);
ImposterGame cancel_imposter_game(ImposterGame game);

// ---- messages ------------------------------------------------------------------------------

Json imposter_command_message(const ImposterGame& game, std::string_view action, std::int32_t sequence,
                              std::string_view value);

// The state message for `member` (nothing for the own id or a member the check refuses).
GameOutputs imposter_state_message(const ImposterGames& state, const GameCallbacks& callbacks, const ImposterGame& game,
                                   std::string_view member);

// ---- exchange ------------------------------------------------------------------------------

// One received message; anything malformed, misaddressed or out of order is dropped silently.
GameOutputs imposter_receive(ImposterGames& state, const GameCallbacks& callbacks, std::string_view sender,
                             std::string_view group, std::string_view payload);

// What must travel now: pending own commands, and on the host the current state for every
// member that has not confirmed it.
GameOutputs imposter_outbox(ImposterGames& state, const GameCallbacks& callbacks);

// `member` was seen again: the final states it has not confirmed may go out the full number of
// times once more.
void imposter_member_seen(ImposterGames& state, std::string_view member);

// The user's own command: applied at once on the host, kept as `pending` on a member. Refused,
// with nothing changed, when the match, the checks or the rules do not allow it.
GameStepResult imposter_own_command(ImposterGames& state, const GameCallbacks& callbacks, std::string_view game_id,
                                    std::string_view action, std::string_view value);

// ---- view ----------------------------------------------------------------------------------

Json imposter_view(const ImposterGame& game, std::string_view own_id);
Json imposter_clue_list(const ImposterGame& game);

}  // namespace korvane::games
