// Shared pieces of the chess match tests: two fixed peers, a device that keeps its games.json in
// memory, and builders of games and long legal move lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "game_test_support.hpp"
#include "korvane/core/games/chess.hpp"
#include "korvane/core/games/chess_games.hpp"

namespace korvane::games::testing_chess {

using testing_support::collect;
using testing_support::items_of;

inline const std::string kAnn = "00000000000000a1";  // white in most tests
inline const std::string kBob = "00000000000000b2";
inline const std::string kCid = "00000000000000c3";
inline const std::string kChessGameId = "0123456789abcdef0123456789abcdef";

// One device: its chess state, its games.json in memory and the answers its service would give.
struct Device {
  ChessState state{};
  std::string file{};  // the last text written
  int saves = 0;
  bool fail_saves = false;
  std::set<std::string> accepted{};
  std::map<std::string, std::string> names{{kAnn, "Ann"}, {kBob, "Bob"}, {kCid, "Cid"}};

  GameCallbacks callbacks() {
    return GameCallbacks{
        .accepted_callback = [this](std::string_view peer) { return accepted.count(std::string(peer)) > 0; },
        .name_callback =
            [this](std::string_view peer) {
              auto it = names.find(std::string(peer));
              return it == names.end() ? std::string("Friend") : it->second;
            },
        .save_file_callback =
            [this](std::string_view text) {
              if (fail_saves) return false;
              file = std::string(text);
              ++saves;
              return true;
            }};
  }
};

inline Device make_device(const std::string& own, const std::string& peer) {
  Device device;
  device.state.own_id = own;
  device.accepted.insert(peer);
  return device;
}

// A game between Ann (white) and Bob (black) in `phase` with `moves` played.
inline ChessGame make_game(ChessPhase phase, std::vector<std::string> moves = {}) {
  return ChessGame{.id = kChessGameId,
                   .white = kAnn,
                   .black = kBob,
                   .phase = phase,
                   .moves = std::move(moves),
                   .resigned = {},
                   .draw_by = {},
                   .draw_ply = -1,
                   .agreed_draw = false,
                   .claimed_draw = false,
                   .received = 1,
                   .sent = 1,
                   .pending = {},
                   .created = 1000};
}

inline std::vector<std::string> fools_mate() { return {"f2f3", "e7e5", "g2g4", "d8h4"}; }

inline std::vector<std::string> knight_dance(int times) {
  std::vector<std::string> moves;
  for (int i = 0; i < times; ++i) {
    for (const char* uci : {"g1f3", "g8f6", "f3g1", "f6g8"}) moves.emplace_back(uci);
  }
  return moves;
}

// A legal game of `plies` moves in which no position occurs twice and the game never ends on its
// own: after `opening`, pieces wander at random (fixed seed), and a pawn moves whenever the
// halfmove clock nears the 75-move rule. Empty when the walk gets stuck.
inline std::vector<std::string> long_game(std::size_t plies, std::uint64_t seed = 1,
                                          const std::vector<std::string>& opening = {}) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next_random = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> moves;
  std::set<std::string> seen{position_key(chess_start_position())};
  ChessPosition position = chess_start_position();
  for (const std::string& uci : opening) {
    auto next = chess_play_uci(position, uci);
    if (!next) return {};
    position = *next;
    moves.push_back(uci);
    seen.insert(position_key(position));
  }
  while (moves.size() < plies) {
    const bool want_pawn = position.halfmove_clock >= 100;
    std::vector<std::pair<ChessMove, ChessPosition>> quiet, pawn, any;
    for (const ChessMove& move : chess_legal_moves(position)) {
      ChessPosition after = chess_make_move(position, move);
      if (seen.count(position_key(after)) > 0 || chess_outcome(after, 1)) continue;
      const bool is_pawn = (position.board[move.from] | 0x20) == 'p';
      const bool capture = position.board[move.to] != ' ';
      if (is_pawn && !capture && move.promotion == ' ') pawn.emplace_back(move, after);
      if (!is_pawn && !capture) quiet.emplace_back(move, after);
      any.emplace_back(move, after);
    }
    auto& pool = want_pawn && !pawn.empty() ? pawn : !quiet.empty() ? quiet : any;
    if (pool.empty()) return {};  // stuck: the caller tries another seed
    auto& [move, after] = pool[next_random() % pool.size()];
    moves.push_back(uci_text(move));
    seen.insert(position_key(after));
    position = after;
  }
  return moves;
}

// ---- games to start from ----

inline ChessGame with(ChessGame game, const std::function<void(ChessGame&)>& change) {
  change(game);
  return game;
}

inline ChessGame offer() { return make_game(ChessPhase::kOffer); }

inline ChessGame play() { return make_game(ChessPhase::kPlay); }

inline ChessGame play_e4() { return make_game(ChessPhase::kPlay, {"e2e4"}); }

inline ChessGame canceled() { return make_game(ChessPhase::kCanceled); }

inline ChessGame declined() { return make_game(ChessPhase::kDeclined); }

inline ChessGame ann_offered_draw() {
  return with(play(), [](ChessGame& g) {
    g.draw_by = kAnn;
    g.draw_ply = 0;
  });
}

inline ChessGame bob_resigned() {
  return with(play_e4(), [](ChessGame& g) { g.resigned = {kBob}; });
}

inline ChessGame mated() { return make_game(ChessPhase::kPlay, fools_mate()); }

// ---- what the steps return ----

inline std::string message(std::string_view action, int seq, int ply, std::string_view move = "",
                           std::string_view game_id = kChessGameId) {
  return chess_message_text(new_chess_command(*parse_chess_action(action), move, seq, ply), game_id);
}

inline std::vector<GameMessageOut> messages(const GameOutputs& outputs) { return items_of<GameMessageOut>(outputs); }

inline std::vector<GameNotice> notices(const GameOutputs& outputs) { return items_of<GameNotice>(outputs); }

inline std::vector<std::string> alerts(const GameOutputs& outputs) {
  std::vector<std::string> out;
  for (const GameOutput& o : outputs) {
    if (auto* a = std::get_if<GameAlert>(&o)) out.push_back(a->text);
  }
  return out;
}

// Output kinds in order: 'n' notice, 'm' message, 'a' alert.
inline std::string shape(const GameOutputs& outputs) {
  std::string s;
  for (const GameOutput& o : outputs) {
    s.push_back(std::holds_alternative<GameNotice>(o) ? 'n' : std::holds_alternative<GameMessageOut>(o) ? 'm' : 'a');
  }
  return s;
}

inline std::vector<std::string> texts_of(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array) out.push_back(item.get<std::string>());
  return out;
}

// Four pawn moves that free the bishops and queens, then `quiet` moves without a pawn move, a
// capture or a repeated position: the halfmove clock ends at `quiet`.
inline std::vector<std::string> quiet_game(std::size_t quiet) {
  const std::vector<std::string> opening{"e2e3", "e7e6", "d2d3", "d7d6"};
  for (std::uint64_t seed = 1; seed < 50; ++seed) {
    auto moves = long_game(opening.size() + quiet, seed, opening);
    auto counted = chess_replay_counted(moves);
    if (counted && counted->position.halfmove_clock == static_cast<int>(quiet)) return moves;
  }
  ADD_FAILURE() << "no quiet game found";
  return {};
}

}  // namespace korvane::games::testing_chess
