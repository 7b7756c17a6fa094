// Imposter rules, exchange, messages and view.
//
// Members send numbered commands to the host; the host applies them in order, raises the
// revision and sends each member its own copy of the match, in which role and word are that
// member's: the imposter's copy never holds the word, and no copy holds the secret, the
// imposter, the ballots or the host's bookkeeping. Members confirm each copy with "seen".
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

struct ImposterCallbacks {
  MemberCallback member_callback{};
  NameCallback name_callback{};
};

// A finished match's final state is pushed at most this many times to a member that never
// confirms it (say one that lost the match); a command from that member still brings it.
inline constexpr std::int32_t kImposterFinalStatePushes = 30;

// ---- rules ---------------------------------------------------------------------------------

// Applies one member command on the host's copy and commits it. True when committed or when a
// repeat was answered with the current state.
bool imposter_apply_command(ImposterGames& state, const ImposterCallbacks& callbacks, const ImposterGame& game,
                            std::string_view sender, const Json& command);

// A uniform number below n (n >= 1): the state's source when set, else rejection sampling over
// 8-byte little-endian draws from the OS random source.
std::uint64_t random_below(const ImposterRandom& source, std::uint64_t n);

// The member whose typed clue is due; nobody outside a typed clue round.
std::optional<std::string> clue_turn(const ImposterGame& game);

// Every suspect whose count is the highest, in count order.
std::vector<std::string> top_suspects(const MemberMap<std::int32_t>& counts);

ImposterGame finish_imposter_game(ImposterGame game, std::string_view winner);
ImposterGame cancel_imposter_game(ImposterGame game);

// ---- messages ------------------------------------------------------------------------------

Json imposter_command_message(const ImposterGame& game, std::string_view action, std::int32_t sequence,
                              std::string_view value);

// Queues the state message for `member` (nothing for the own id or a member the check refuses).
void imposter_state_message(ImposterGames& state, const MemberCallback& member_callback, const ImposterGame& game,
                            std::string_view member);

void queue_imposter_message(ImposterGames& state, std::string_view peer, std::string_view group, std::string text);
void queue_imposter_alert(ImposterGames& state, std::string_view peer, std::string text);

// ---- exchange ------------------------------------------------------------------------------

// Handles one received message and returns everything queued so far (the queue is emptied).
GameOutputs imposter_receive(ImposterGames& state, const ImposterCallbacks& callbacks, std::string_view sender,
                             std::string_view group, std::string_view payload);

// Queues what must travel now: pending own commands, and on the host the current state for every
// member that has not confirmed it.
void imposter_outbox(ImposterGames& state, const ImposterCallbacks& callbacks);

// The user's own command: applied at once on the host, kept as `pending` on a member. False when
// refused; nothing changes then. The outputs stay queued in the state.
bool imposter_own_command(ImposterGames& state, const ImposterCallbacks& callbacks, std::string_view game_id,
                          std::string_view action, std::string_view value);

// Takes the queued outputs out of the state.
GameOutputs take_imposter_outputs(ImposterGames& state);

// ---- view ----------------------------------------------------------------------------------

Json imposter_view(const ImposterGame& game, std::string_view own_id);
Json imposter_clue_list(const ImposterGame& game);

}  // namespace korvane::games
