// Chess games between two devices: the match record and its phase machine, the numbered commands
// and their wire message, the page's view of a game, and games.json with the chat lines that its
// changes make.
//
// Each device keeps its own copy of a game and applies its own commands and the opponent's through
// the same `chess_apply_command`, so both copies stay equal while both see the same commands in
// the same order. Own commands are numbered (`seq` 1, 2, ...), kept in `pending` until the
// opponent acknowledges them and re-sent by every outbox flush; the receiver applies each one once
// and in order and acknowledges every command it has taken.
//
// Wire message (compact JSON, keys in this order; the entries of "pending" in games.json too):
//   {"v":1,"g":<game id, 32 lowercase hex>,"s":<seq>,"a":<action>,"p":<ply>,"m":<UCI text or "">}
// games.json: one compact JSON array, at most kChessFileCap bytes, of objects with the keys
//   id white black phase moves resigned drawBy drawPly agreedDraw claimedDraw received sent
//   pending created, in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/games/engine.hpp"
#include "korvane/core/json.hpp"

namespace korvane::games {

inline constexpr std::size_t kChessMessageCap = 512;       // longer payloads are dropped unread
inline constexpr std::size_t kChessFileCap = 1048576;      // games.json is never written longer
inline constexpr std::size_t kChessMaxMoves = 1024;        // per game
inline constexpr std::int32_t kChessMaxCommands = 8192;    // per side and game
inline constexpr std::size_t kChessMaxPending = 8;         // own commands awaiting acknowledgement
inline constexpr std::size_t kChessMaxLiveGames = 64;      // games not archived
inline constexpr std::size_t kChessMaxArchived = 64;       // archived games kept in the file
inline constexpr std::size_t kChessFileEntriesRead = 128;  // array elements looked at when loading

inline constexpr std::string_view kChessSaveError = "Could not save chess game. Please free storage and try again.";

enum class ChessPhase { kOffer, kPlay, kDeclined, kCanceled, kArchived };

// "ack" exists on the wire only; no game ever applies it.
enum class ChessAction { kInvite, kAccept, kDecline, kCancel, kResign, kDraw, kDrawYes, kDrawNo, kClaim, kMove, kAck };

std::string_view chess_phase_text(ChessPhase phase);
std::optional<ChessPhase> parse_chess_phase(std::string_view text);
std::string_view chess_action_text(ChessAction action);
std::optional<ChessAction> parse_chess_action(std::string_view text);

struct ChessCommand {
  ChessAction action = ChessAction::kInvite;
  std::string move{};    // the UCI text of a move, empty for every other action
  std::int32_t seq = 0;  // the sender's number for this command: its `sent` + 1 when made
  std::int32_t ply = 0;  // moves in the game when the command was made

  bool operator==(const ChessCommand&) const = default;
};

struct ChessGame {
  std::string id{};     // 32 lowercase hex, chosen by the inviter
  std::string white{};  // peer id of the inviter
  std::string black{};  // peer id of the invited peer
  ChessPhase phase = ChessPhase::kOffer;
  std::vector<std::string> moves{};     // UCI texts in order
  std::vector<std::string> resigned{};  // peer ids, at most one entry per player
  std::string draw_by{};                // whose draw offer is pending, empty when none
  std::int32_t draw_ply = -1;           // moves when the last offer was made, kept after the answer
  bool agreed_draw = false;
  bool claimed_draw = false;
  std::int32_t received = 0;            // seq of the last command taken from the opponent
  std::int32_t sent = 0;                // seq of the last own command
  std::vector<ChessCommand> pending{};  // own commands not yet acknowledged, in sending order
  std::int64_t created = 0;             // ms since the epoch; for an archived game, its removal

  bool operator==(const ChessGame&) const = default;
};

struct ChessState {
  std::string own_id{};                     // 16 lowercase hex
  std::vector<ChessGame> games{};           // always in file order
  std::optional<std::string> save_error{};  // the last failed save of games.json
};

// ---- Match record and phase machine ----

ChessCommand new_chess_command(ChessAction action, std::string_view move, std::int32_t seq, std::int32_t ply);

// The game after `actor` (a peer id) gives `command`, or nothing when the phase machine does not
// allow it. Some commands are taken without changing anything (an accept after a cancel), so that
// crossing commands are acknowledged; callers compare the result to see a change. Never touches
// `received`, `sent` or `pending`.
std::optional<ChessGame> chess_apply_command(const ChessGame& game, std::string_view actor,
                                             const ChessCommand& command);

// The result of the game, empty while it is undecided.
std::string chess_result_text(const ChessGame& game);

// The other player, seen from `own_id`.
const std::string& chess_opponent(const ChessGame& game, std::string_view own_id);

// Phase "offer", or "play" with no result yet.
bool chess_game_open(const ChessGame& game);

// Whether the games module may archive the game now: nothing pending, not an open invitation, and
// not a game still being played; or an own invitation canceled before the opponent took anything
// (a peer that drops invitations it refuses never acknowledges it), pending commands and all.
bool chess_game_removable(const ChessGame& game);

// The archived copy that replaces a removed game: ids and counters kept, everything else cleared,
// `created` set to the time of the removal.
ChessGame archived_chess_game(const ChessGame& game, std::int64_t now_ms);

// ---- Commands and messages ----

struct ChessInviteResult {
  std::optional<std::string> game_id{};
  GameOutputs outputs{};
};

// The user's command on one game ("move" with its UCI text, any other action with an empty text).
// Refused (no outputs, no change) when any check fails or the store fails.
GameStepResult chess_local_action(ChessState& state, const GameCallbacks& callbacks, std::string_view game_id,
                                  std::string_view action, std::string_view move);

// Opens a game with `peer_id` as black. Draws the game id from the OS random source.
ChessInviteResult chess_invite(ChessState& state, const GameCallbacks& callbacks, std::string_view peer_id,
                               std::int64_t now_ms);

// A "chess" payload body from `sender`. Anything invalid or unexpected is dropped silently; a
// command the phase machine refuses is not acknowledged, so the sender keeps re-sending it. An
// invitation this device cannot take (64 games, or one open with the sender) is kept as an
// archived record and answered once with a decline, then the ack.
GameOutputs chess_receive(ChessState& state, const GameCallbacks& callbacks, std::string_view sender,
                          std::string_view payload, std::int64_t now_ms);

// Every pending command of every game whose opponent passes `accepted`, in game and queue order.
GameOutputs chess_outbox(const ChessState& state, const GameCallbacks& callbacks);

// A command from its JSON object, or nothing when any rule of the wire message fails. The game id
// is not looked at here.
std::optional<ChessCommand> read_chess_message(const Json& object);

// The wire message of `command` for `game_id`.
std::string chess_message_text(const ChessCommand& command, std::string_view game_id);

// ---- View ----

// The games the page shows: every game that is not archived, in state order. Borrowed from
// `state` until it next changes.
std::vector<const ChessGame*> visible_chess_games(const ChessState& state);

// One game as the page draws it, seen from `own_id`.
Json chess_view(const ChessGame& game, std::string_view own_id);

// ---- games.json and notices ----

// Replaces the game with the same id (or adds it) and saves the list. See save_chess_games.
GameStepResult chess_store_game(ChessState& state, const GameCallbacks& callbacks, ChessGame changed);

// Orders the list (games in play first, then at most 64 archived games, newest first), writes it
// through `save_file` and only then installs it and returns the chat lines its changes make. A
// text over kChessFileCap or a failed (or missing) write sets `save_error`, keeps the old list and
// is refused.
GameStepResult save_chess_games(ChessState& state, const GameCallbacks& callbacks, std::vector<ChessGame> games);

// The chat line `kind` ("invite", "start", "close", "result") of a game, in the chat with its
// opponent: "Chess · " + text.
GameNotice chess_notice(const ChessState& state, const ChessGame& game, std::string_view kind, std::string_view text);

// The text of games.json for a list, as written.
std::string chess_games_json(const std::vector<ChessGame>& games);

// One stored game, or nothing when it fails a check (the object is skipped, the others load).
std::optional<ChessGame> read_chess_game(const Json& object, std::string_view own_id);

// The games of a games.json text: an array whose first kChessFileEntriesRead elements are all
// objects (else no game at all), each kept when it passes the checks and its id is new.
std::vector<ChessGame> load_chess_games(std::string_view text, std::string_view own_id);

}  // namespace korvane::games
