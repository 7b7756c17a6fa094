// The nearby board in the application: the board behind its lock, board.json, the four board
// payload kinds, the digest ids, the snapshot part, the upkeep and the `boardnet` module actions.
//
//   bp  b = a post wrapper                     kept posts pass on to direct neighbours
//   bx  b = removal signature, r = post id     a valid removal passes on once
//   bd  ids = up to 400 live record ids        sent to a direct neighbour when it comes into view
//   bq  ids = the ids of a digest not held     answered with one bp per stored record
//
// The board lock ranks after every other lock: callers read the nearby map, the profile and the
// blocked peers first, and nothing is sent while it is held. Board sends allow flooding and are
// never retried or queued.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/ext_ports.hpp"
#include "korvane/core/board.hpp"

namespace korvane::app {

inline constexpr std::string_view kBoardLogTarget = "korvane_desktop::boardnet";
inline constexpr std::int64_t kBoardUpkeepSpacingMs = 59999;  // an upkeep this soon after the last does nothing
inline constexpr std::size_t kMaxPictureBytes = 6000;

struct BoardState {
  std::optional<core::Board> board{};  // none until first read from board.json
  std::int64_t last_upkeep = 0;        // ms
  bool unread = false;                 // the last read of board.json failed (said once in the log)
};

// Runs `work` on the board under the board lock, reading board.json first when it is not loaded
// (a missing file or one whose text is refused gives an empty board, silently). A file that cannot
// be read (a failure other than its absence) is no board: `work` does not run, false is returned,
// and the next call reads the file again; nothing is written over it meanwhile.
bool with_board(AppState& app, const std::function<void(core::Board&)>& work);

// Writes board.json through board.json.tmp and a rename. Failures are dropped: the board in
// memory stays the truth until the next save.
void save_board(const AppState& app, const core::Board& board);

// Drops expired records at most once a minute; saves and tells the page only when some went. While
// board.json cannot be read, each tick tries again.
void board_upkeep(AppState& app, std::int64_t now);

// The live nearby peers on a direct link, in map order.
std::vector<std::uint64_t> linked_peer_ids(AppState& app);

// Sends each item in order, awaiting each; outcomes are ignored.
asio::awaitable<void> send_board_items(AppState& app, std::vector<core::BoardItem> items);

// An opened "bp", "bd", "bq" or "bx" payload from `sender`.
asio::awaitable<void> handle_board_kind(AppState& app, const PeerRow& sender, const Payload& payload);

// The ids of the first 400 live records, newest first (the digest).
std::vector<std::string> board_live_ids(AppState& app, std::int64_t now);

// The snapshot's "boardnet" value: {"posts":[...]} without posts by blocked authors.
Json board_snapshot(AppState& app);

// The module's actions: publish, respond, delete, image, message.
asio::awaitable<Result<Json>> board_command(AppState& app, std::string action, Json args);

// Makes the author of a stored post a known, accepted person; answers the author's id, nothing
// when the post or its author cannot be found, not_saved when the store refuses.
Result<std::optional<std::string>> author_to_peer(AppState& app, std::string_view post_id);

// The wipe step: an empty board (the last upkeep kept) and board.json removed.
void wipe_board(AppState& app);

// Fills the board's callbacks in `app` (kinds, digest ids, snapshot, upkeep).
void install_boardnet(AppState& app);
// The handler to register as the `boardnet` module of `ext`.
ExtHandler boardnet_ext_handler();

}  // namespace korvane::app
