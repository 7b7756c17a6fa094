// Table games: Four in a Row, Reversi, Bluff Dice, Dots and Boxes and Gomoku played over the mesh
// with one device hosting. This header holds the match record, the engine state of this device,
// and the file "table-games.json" (a compact JSON array of records, 28 keys each in the order of
// the fields below). The rules, the exchange and the view are in table_games.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/games/cell_board.hpp"
#include "korvane/core/games/engine.hpp"
#include "korvane/core/games/game_json.hpp"
#include "korvane/core/json.hpp"

namespace korvane::games {

inline constexpr std::int32_t kTableMaxRevision = 32768;
inline constexpr std::int32_t kTableMaxSequence = 8192;
inline constexpr std::size_t kTableMaxActive = 32;
inline constexpr std::size_t kTableMaxArchived = 64;
inline constexpr std::size_t kTableFileCap = 1048576;
inline constexpr std::size_t kTableMaxPending = 512;
inline constexpr std::size_t kTableMaxValueUnits = 16;  // UTF-16 code units of a command value
inline constexpr std::string_view kTableSaveError = "Could not save game. Free storage and try again.";

enum class TableKind { kFour, kReversi, kDice, kDots, kGomoku };
// How Bluff Dice bids travel: through the app, or said aloud at the table. Board kinds are "app".
enum class TableMode { kApp, kSpoken };
enum class TablePhase { kLobby, kPlay, kReveal, kDone, kCanceled };

// The texts files and messages use: "four", "reversi", "dice", "dots", "gomoku"; "app",
// "spoken"; "lobby", "play", "reveal", "done", "canceled". Parsing takes exactly these.
std::string_view table_kind_text(TableKind kind);
std::optional<TableKind> parse_table_kind(std::string_view text);
std::string_view table_mode_text(TableMode mode);
std::optional<TableMode> parse_table_mode(std::string_view text);
std::string_view table_phase_text(TablePhase phase);
std::optional<TablePhase> parse_table_phase(std::string_view text);

struct TableGame {
  std::string id{};  // 32 lowercase hex
  TableKind kind = TableKind::kFour;
  std::string group{};                  // 16 lowercase hex, or empty outside a group (dice always has one)
  std::string host{};                   // the creator, always the first member
  std::vector<std::string> members{};   // seat order, seat 1 is the host
  TableMode mode = TableMode::kApp;     // kSpoken for dice only
  std::vector<std::string> accepted{};  // the host first, then in joining order
  TablePhase phase = TablePhase::kLobby;
  std::int32_t revision = 1;          // raised by every command the host applies
  std::vector<std::int32_t> moves{};  // board kinds: the moves played
  MemberMap<std::int32_t> sizes{};    // dice: dice left per member
  std::int32_t round = 0;
  std::string turn{};
  std::int32_t quantity = 0;  // the standing bid, 0 when none
  std::int32_t face = 0;
  std::string bidder{};
  std::string challenger{};
  std::string loser{};
  std::int32_t actual = 0;                          // dice showing the bid face at the last challenge
  std::string winner{};                             // a member, "draw", or empty
  std::vector<std::int32_t> mine{};                 // dice: the own roll of this round
  MemberMap<std::vector<std::int32_t>> revealed{};  // dice: every roll of the challenged round
  MemberMap<std::vector<std::int32_t>> rolls{};     // dice, host only: every roll of this round
  MemberMap<std::int32_t> processed{};              // host only: last command applied per member
  MemberMap<std::int32_t> acknowledgements{};       // host only: last revision each member confirmed
  std::int32_t sent = 0;                            // sequence of the own last command
  std::string pending{};                            // the own command waiting for the host
  bool archived = false;

  bool operator==(const TableGame&) const = default;
};

// Draws a uniform number below n (1..255). The product path is random_below_u8.
using DiceRandom = std::function<std::uint8_t(std::uint8_t n)>;

// One byte from the OS random source per try; bytes at or above n * (256 / n) are drawn again.
std::uint8_t random_below_u8(std::uint8_t n);

struct TableGames {
  std::string own_id{};
  std::vector<TableGame> records{};  // non-archived first, then archived, each by last change
  std::string file_text = "[]";      // the text of `records` as last committed
  std::optional<std::string> save_error{};
  DiceRandom dice_random = random_below_u8;
  // How often the outbox re-sent a finished game's final state to a member that never confirmed
  // it, keyed "game id/member/revision". Kept in memory only.
  MemberMap<std::int32_t> final_state_pushes{};
};

// The commands a member may send: "join", "leave", "cancel", "start", "move", "bid", "challenge",
// "roll".
bool is_table_command(std::string_view action);

// The cell board a kind plays on; nothing for Bluff Dice.
std::optional<BoardKind> table_board_kind(TableKind kind);

// The board position of a board game's moves; nothing for Bluff Dice or moves that do not replay.
std::optional<CellBoard> table_board(const TableGame& game);

// "Four in a Row", "Reversi", "Bluff Dice", "Dots and Boxes", "Gomoku".
std::string_view table_kind_title(TableKind kind);

// The state read from the stored file text (or an empty state for none). Never fails: a bad file
// yields no records, a bad record is skipped, and the caps keep the last 32 active and 64
// archived records.
TableGames load_table_games(std::string own_id, std::optional<std::string_view> text);

// Reads and checks one record (also the view inside a host's state message).
std::optional<TableGame> read_table_game(const Json& value, std::string_view own_id);

Json table_game_json(const TableGame& game);
std::string table_games_json(const std::vector<TableGame>& records);

TableGame new_table_lobby(std::string id, TableKind kind, std::string group, std::string host,
                          std::vector<std::string> members, TableMode mode);

// Every member is a peer id that the member check accepts for the group.
bool all_members_ok(const std::vector<std::string>& members, std::string_view group,
                    const MemberCallback& member_callback);

// An open game of the same kind and group with the same set of members exists.
bool has_open_table_game(const std::vector<TableGame>& records, TableKind kind, std::string_view group,
                         const std::vector<std::string>& members);

// The next member after `player` in seat order with dice left; nothing when a member has no
// sizes entry on the way or nobody has dice. A non-member starts before the first seat.
std::optional<std::string> next_player_with_dice(const std::vector<std::string>& members,
                                                 const MemberMap<std::int32_t>& sizes, std::string_view player);

// True for done and canceled.
bool table_phase_final(TablePhase phase);

}  // namespace korvane::games
