// Imposter: a party word game for 3 to 8 members of a group. Every member but one (the crew)
// learns the same secret word of a category; the imposter learns only the category. The host's
// record alone knows the word and the imposter; every other member holds a reduced copy.
//
// This header holds the record, the categories, the engine state of this device, the file
// "imposter.json" (a compact JSON array of records, 27 keys each in the order of the fields
// below). Rules, the commit step with its chat lines, exchange, messages and the view are in
// imposter_games.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/games/engine.hpp"
#include "korvane/core/games/game_json.hpp"
#include "korvane/core/json.hpp"

namespace korvane::games {

inline constexpr std::int32_t kImposterMaxRevision = 4096;
inline constexpr std::int32_t kImposterMaxSequence = 256;
inline constexpr std::size_t kImposterMaxActive = 32;
inline constexpr std::size_t kImposterMaxArchived = 64;
inline constexpr std::size_t kImposterFileCap = 1048576;
inline constexpr std::size_t kImposterFileElements = 96;
inline constexpr std::size_t kImposterMaxPending = 512;
inline constexpr std::string_view kImposterSaveError = "Could not save game. Free storage and try again.";

enum class ImposterPhase { kLobby, kClues, kDiscussion, kVote, kGuess, kDone, kCanceled };
// A member's side; kNone before the start and after a cancel. Also the side that won.
enum class ImposterRole { kNone, kCrew, kImposter };
// Spoken: clues are said aloud and the host judges the guess; typed: both are typed in the app.
enum class ImposterMode { kSpoken, kTyped };

// The texts files and messages use: "lobby", "clues", "discussion", "vote", "guess", "done",
// "canceled"; "", "crew", "imposter"; "spoken", "typed". Parsing takes exactly these.
std::string_view imposter_phase_text(ImposterPhase phase);
std::optional<ImposterPhase> parse_imposter_phase(std::string_view text);
std::string_view imposter_role_text(ImposterRole role);
std::optional<ImposterRole> parse_imposter_role(std::string_view text);
std::string_view imposter_mode_text(ImposterMode mode);
std::optional<ImposterMode> parse_imposter_mode(std::string_view text);

struct ImposterGame {
  std::string id{};                     // 32 lowercase hex
  std::string group{};                  // 16 lowercase hex, no "g:"
  std::string host{};                   // always a member
  std::vector<std::string> members{};   // invitation order; from the start on, the clue order
  std::vector<std::string> accepted{};  // the host first, then in joining order
  ImposterPhase phase = ImposterPhase::kLobby;
  std::int32_t revision = 1;
  std::string category{};
  MemberMap<std::string> clues{};  // typed mode: each member's clue, in the order given
  std::vector<std::string> voters{};
  ImposterRole role = ImposterRole::kNone;  // this device's user
  std::string word{};                       // the word as this user knows it: empty for the imposter
  std::string suspect{};
  ImposterRole winner = ImposterRole::kNone;  // the winning side once done
  std::string revealed_word{};
  std::string revealed_spy{};
  std::string secret{};                        // host only: the secret word
  std::string spy{};                           // host only: the imposter
  MemberMap<std::string> ballots{};            // host only: voter -> suspect, in voting order
  MemberMap<std::int32_t> processed{};         // host only: last command applied per member
  MemberMap<std::int32_t> acknowledgements{};  // host only: last revision each member confirmed
  std::int32_t sent = 0;
  std::string pending{};
  bool archived = false;
  std::int32_t version = 1;  // rules version: 1 (older peers) or 2
  ImposterMode mode = ImposterMode::kTyped;
  MemberMap<std::int32_t> counts{};  // version 2: votes per suspect, by first vote

  bool operator==(const ImposterGame&) const = default;  // exact, maps in order
};

// A uniform number below n, replacing the OS source in tests.
using ImposterRandom = std::function<std::uint64_t(std::uint64_t n)>;

struct ImposterGames {
  std::string own_id{};
  std::vector<ImposterGame> games{};  // non-archived first, then archived, each by last change
  std::optional<std::string> save_error{};
  SaveFileCallback save_file_callback{};  // writes "imposter.json"; none: nothing is written
  ImposterRandom random_source{};         // none: the OS random source
  // How often the outbox re-sent a finished match's final state to a member that never
  // confirmed it, keyed "game id/member/revision". Kept in memory only.
  MemberMap<std::int32_t> final_state_pushes{};
};

// The eight words of "Animals", "Food", "Places" or "Objects" in their fixed order; nothing for
// any other text.
std::optional<std::array<std::string_view, 8>> category_words(std::string_view name);

// 1 to 32 bytes of ASCII letters, digits, '-' and apostrophes.
bool valid_clue_word(std::string_view text);
// 1 to 48 bytes of ASCII letters, digits, spaces, '-' and apostrophes, not only blanks.
bool valid_guess_text(std::string_view text);
// Same bytes, ASCII letters compared without case.
bool words_match(std::string_view a, std::string_view b);

ImposterGame new_imposter_lobby(std::string id, std::string group, std::string host, std::vector<std::string> members);

Json imposter_game_json(const ImposterGame& game);
std::string imposter_games_json(const std::vector<ImposterGame>& games);

// Reads and checks one record: a stored one, or the view in a host's state message.
std::optional<ImposterGame> read_imposter_game(const Json& value, std::string_view own_id);

// The records of imposter.json: the first 96 elements, all objects or none taken; refused and
// repeated ids skipped; the last 32 active and 64 archived kept. Never fails.
std::vector<ImposterGame> load_imposter_games(std::string_view own_id, std::optional<std::string_view> text);

// The last `active_limit` non-archived records (all when none) followed by the last 64 archived.
std::vector<ImposterGame> cap_imposter_games(std::vector<ImposterGame> games, std::optional<std::size_t> active_limit);

// Every field equal; the maps compared as sets of pairs.
bool imposter_games_equal(const ImposterGame& a, const ImposterGame& b);

bool has_open_imposter_game(const std::vector<ImposterGame>& games, std::string_view group);

bool imposter_phase_final(ImposterPhase phase);

// Votes per suspect: each suspect enters with its first vote, later votes count up in place.
MemberMap<std::int32_t> tally_ballots(const MemberMap<std::string>& ballots);

}  // namespace korvane::games
