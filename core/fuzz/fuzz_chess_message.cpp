// A "chess" payload body from a peer, taken by a device that holds one game with that peer in
// play. Whatever arrives, the records stay loadable and every message read back writes the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/core/games/chess_games.hpp"

namespace {

using namespace korvane;
using namespace korvane::games;

const std::string kOwn = "00000000000000a1";
const std::string kPeer = "00000000000000b2";

ChessState state_with_one_game() {
  ChessGame game{.id = "0123456789abcdef0123456789abcdef",
                 .white = kPeer,
                 .black = kOwn,
                 .phase = ChessPhase::kPlay,
                 .moves = {"e2e4"},
                 .resigned = {},
                 .draw_by = {},
                 .draw_ply = -1,
                 .agreed_draw = false,
                 .claimed_draw = false,
                 .received = 2,
                 .sent = 1,
                 .pending = {new_chess_command(ChessAction::kAccept, "", 1, 0)},
                 .created = 1};
  return ChessState{.own_id = kOwn, .games = {game}, .save_error = {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  if (auto object = read_json_object(payload)) {
    if (auto command = read_chess_message(*object)) {
      // Reading what we write gives the same command.
      auto again = read_json_object(chess_message_text(*command, "0123456789abcdef0123456789abcdef"));
      if (!again || read_chess_message(*again) != command) __builtin_trap();
    }
  }

  ChessState state = state_with_one_game();
  std::string file;
  const GameCallbacks callbacks{.accepted_callback = [](std::string_view peer) { return peer == kPeer; },
                                .name_callback = [](std::string_view peer) { return std::string(peer); },
                                .save_file_callback =
                                    [&](std::string_view text) {
                                      file = std::string(text);
                                      return true;
                                    }};
  const GameOutputs outputs = chess_receive(state, callbacks, kPeer, payload, 5);
  for (const GameOutput& output : outputs) {
    if (const auto* message = std::get_if<GameMessageOut>(&output)) {
      if (message->to != kPeer || message->body.size() > kChessMessageCap) __builtin_trap();
    }
  }
  // What was saved loads back as the state now holds it.
  if (!file.empty() && load_chess_games(file, kOwn) != state.games) __builtin_trap();
  for (const ChessGame* game : visible_chess_games(state)) (void)chess_view(*game, kOwn);
  return 0;
}
