// The contract between the game engines and the games service. Engines own their match records and
// rules and never touch the network, the database, the page or files themselves: every step returns
// a list of outputs that the service applies afterwards, strictly in order.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::games {

// A game message for one peer. `body` is the complete JSON text of the engine's message.
struct GameMessageOut {
  std::string to{};     // recipient peer id, 16 lowercase hex characters
  std::string group{};  // the game's group id (16 hex, no "g:"), or empty
  std::string body{};
  std::string kind{};  // "chess", "table" or "imposter": becomes the payload kind
};

// A desktop notification about `peer`; the service titles it with the peer's stored name.
struct GameAlert {
  std::string peer{};
  std::string text{};
};

// A chat line. A later notice with the same id replaces the line; ids begin "game:".
struct GameNotice {
  std::string id{};
  std::string chat{};  // a peer id, or "g:" + group id
  std::string text{};  // already prefixed with the game's title and " · "
};

using GameOutput = std::variant<GameMessageOut, GameAlert, GameNotice>;
using GameOutputs = std::vector<GameOutput>;

// Callbacks the service lends to an engine for one step (the imposter state keeps its save
// callback for its lifetime).
using SaveFileCallback = std::function<bool(std::string_view text)>;
using AcceptedCallback = std::function<bool(std::string_view peer_id)>;
using NameCallback = std::function<std::string(std::string_view peer_id)>;
using MemberCallback = std::function<bool(std::string_view group_id, std::string_view peer_id)>;
using ReachableCallback = std::function<bool(std::string_view peer_id)>;

// Everything a step may ask the service; each engine uses the ones it needs (chess: accepted,
// name, save_file; the table games and imposter: member, name). A missing check refuses and a
// missing name shows the peer id; without save_file chess refuses to change its games. Imposter
// writes its file through the save callback its state keeps for its lifetime. Without reachable
// every peer counts as reachable.
struct GameCallbacks {
  AcceptedCallback accepted_callback{};    // may this peer play with us at all
  MemberCallback member_callback{};        // is this peer a member of the group
  NameCallback name_callback{};            // the peer's stored name, for chat lines
  SaveFileCallback save_file_callback{};   // writes games.json whole; false when it could not
  ReachableCallback reachable_callback{};  // can a message reach this peer now
};

// Every step has one shape: (State&, const GameCallbacks&, input) -> outputs. A step that the
// user asked for, or that may be refused, also says whether it was taken; a refused step changes
// nothing and has no outputs.
struct GameStepResult {
  bool accepted = false;
  GameOutputs outputs{};
};

inline constexpr std::size_t kGameIdLength = 32;

// 16 bytes from the OS random source as 32 lowercase hex characters.
std::string random_game_id();

// Exactly 32 characters of 0-9 and a-f: the only form accepted from a peer.
bool is_game_id(std::string_view text);

}  // namespace korvane::games
