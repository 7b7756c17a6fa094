/*
 * Runs chess games between this device and its peers as an exchange of numbered commands. Own
 * actions and invitations pass chess_apply_command, take the next seq after sent, wait in pending
 * and are stored through chess_store_game; chess_outbox then sends every pending command, and the
 * peer's acknowledgement of a seq removes it from pending. chess_receive parses incoming text and
 * passes a known game id to receive_for_game, which takes commands strictly in seq order through
 * the same chess_apply_command, and an unknown id to receive_invitation. Each change is a save of
 * state.games, and a failed save sends and acknowledges nothing. chess_view turns a game into the
 * JSON the view shows, probing chess_apply_command to list the actions that would change it.
 */
#include "korvane/core/games/chess_games.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "chess_games_detail.hpp"
#include "korvane/core/games/chess.hpp"
#include "korvane/core/games/game_json.hpp"
#include "korvane/core/hex.hpp"

namespace korvane::games {
namespace {

using detail::append_outputs;
using detail::contains_text;
using detail::message_json;
using detail::name_of;
using detail::result_text_replaying;
using detail::same_set;

constexpr std::size_t kPeerIdLength = 16;
constexpr std::string_view kChessKind = "chess";

constexpr detail::EnumTexts<ChessPhase, 5> kPhaseTexts{{
    {ChessPhase::kOffer, "offer"},
    {ChessPhase::kPlay, "play"},
    {ChessPhase::kDeclined, "declined"},
    {ChessPhase::kCanceled, "canceled"},
    {ChessPhase::kArchived, "archived"},
}};

constexpr detail::EnumTexts<ChessAction, 11> kActionTexts{{
    {ChessAction::kInvite, "invite"},
    {ChessAction::kAccept, "accept"},
    {ChessAction::kDecline, "decline"},
    {ChessAction::kCancel, "cancel"},
    {ChessAction::kResign, "resign"},
    {ChessAction::kDraw, "draw"},
    {ChessAction::kDrawYes, "drawyes"},
    {ChessAction::kDrawNo, "drawno"},
    {ChessAction::kClaim, "claim"},
    {ChessAction::kMove, "move"},
    {ChessAction::kAck, "ack"},
}};

// The order in which the view offers the commands other than "move".
constexpr std::array<ChessAction, 8> kViewActions{ChessAction::kAccept, ChessAction::kDecline, ChessAction::kCancel,
                                                  ChessAction::kResign, ChessAction::kDraw,    ChessAction::kDrawYes,
                                                  ChessAction::kDrawNo, ChessAction::kClaim};

// A missing callback refuses every peer.
bool passes(const AcceptedCallback& accepted, std::string_view peer) { return accepted && accepted(peer); }

// At most one own move can wait for its acknowledgement: chess_local_action refuses a second one,
// and chess_view offers no legal moves while one waits.
bool has_pending_move(const ChessGame& game) {
  return std::any_of(game.pending.begin(), game.pending.end(),
                     [](const ChessCommand& c) { return c.action == ChessAction::kMove; });
}

// Only games that are not archived count toward kChessMaxLiveGames.
std::size_t live_game_count(const ChessState& state) {
  return static_cast<std::size_t>(std::count_if(state.games.begin(), state.games.end(),
                                                [](const ChessGame& g) { return g.phase != ChessPhase::kArchived; }));
}

// A game between `white` (the inviter) and `black` with no move, offer or command yet.
ChessGame fresh_game(std::string id, std::string white, std::string black, ChessPhase phase, std::int64_t now_ms) {
  // A draw_ply of -1 marks a game in which no draw offer has been made.
  return ChessGame{.id = std::move(id),
                   .white = std::move(white),
                   .black = std::move(black),
                   .phase = phase,
                   .moves = {},
                   .resigned = {},
                   .draw_by = {},
                   .draw_ply = -1,
                   .agreed_draw = false,
                   .claimed_draw = false,
                   .received = 0,
                   .sent = 0,
                   .pending = {},
                   .created = now_ms};
}

// The pointer points into state.games, so it holds only until a save replaces that vector.
ChessGame* find_game(ChessState& state, std::string_view id) {
  for (ChessGame& game : state.games) {
    if (game.id == id) return &game;
  }
  return nullptr;
}

// ---- Replays and results ----

// The automatic outcome as the match sees it: the repetition count only counts when every stored
// move replayed.
std::optional<std::string> replay_outcome(const ChessGame& game, const ChessReplay& replay) {
  // A replay that stopped before the end of the list has only a partial history, so its repetition
  // count is passed as 0 and cannot decide a draw.
  const bool complete = replay.played == game.moves.size();
  return chess_outcome(replay.position, complete ? replay.repetitions : 0);
}

// `replay` is the replay of `game.moves`; only phase "play" looks at it.
std::string result_text(const ChessGame& game, const ChessReplay* replay) {
  // The board's own outcome comes first, and only in phase play; then resignations, then agreed
  // and claimed draws; the two limits apply last and only in play. Example: white alone resigned
  // gives "Black wins by resignation", and both resigned gives a draw.
  if (game.phase == ChessPhase::kPlay && replay != nullptr) {
    if (auto outcome = replay_outcome(game, *replay)) return *outcome;
  }
  if (game.resigned.size() >= 2) return "Draw · both players resigned";
  if (!game.resigned.empty()) {
    return contains_text(game.resigned, game.white) ? "Black wins by resignation" : "White wins by resignation";
  }
  if (game.agreed_draw) return "Draw · agreed";
  if (game.claimed_draw) return "Draw · claimed";
  if (game.phase != ChessPhase::kPlay) return "";
  if (game.moves.size() >= kChessMaxMoves) return "Draw · game length limit";
  if (std::max(game.received, game.sent) >= kChessMaxCommands) return "Draw · game command limit";
  return "";
}

// ---- Phase machine, one function per command ----

bool actor_to_move(const ChessReplay& replay, bool actor_white) { return replay.position.white_to_move == actor_white; }

// Returning the game unchanged, rather than no value, means the command is taken and acknowledged
// but changes nothing. A real offer must come from the player to move, at the current ply, with no
// other offer open and no result; it records who offered and at which ply.
std::optional<ChessGame> apply_draw_offer(const ChessGame& game, std::string_view actor, bool actor_white,
                                          const ChessCommand& command) {
  if (!game.resigned.empty()) return game;  // crossed a resignation: taken, changes nothing
  const auto moves = static_cast<std::int32_t>(game.moves.size());
  if (game.phase != ChessPhase::kPlay || !game.draw_by.empty() || command.ply != moves) return std::nullopt;
  const ChessReplay replay = chess_replay_traced(game.moves);
  if (!result_text(game, &replay).empty() || !actor_to_move(replay, actor_white)) return std::nullopt;
  ChessGame next = game;
  next.draw_by = std::string(actor);
  next.draw_ply = moves;
  return next;
}

// The answer must come from the player who did not offer and must name the offer's ply; either
// answer clears the offer, and only drawyes sets agreed_draw.
std::optional<ChessGame> apply_draw_answer(const ChessGame& game, std::string_view actor, const ChessCommand& command) {
  if (!game.resigned.empty()) return game;
  if (game.phase != ChessPhase::kPlay || game.draw_by.empty() || game.draw_by == actor ||
      command.ply != game.draw_ply) {
    return std::nullopt;
  }
  ChessGame next = game;
  next.draw_by.clear();
  next.agreed_draw = command.action == ChessAction::kDrawYes;
  return next;
}

// The claimant must be to move, with no offer open and no automatic result, and must then have
// either a third repetition counted over a complete replay or a halfmove clock of at least 100.
// Example: 2 repetitions with a clock of 99 is refused, while 3 repetitions or a clock of 100 is
// allowed.
std::optional<ChessGame> apply_claim(const ChessGame& game, bool actor_white, const ChessCommand& command) {
  const auto moves = static_cast<std::int32_t>(game.moves.size());
  if (game.phase != ChessPhase::kPlay || !game.draw_by.empty() || command.ply != moves) return std::nullopt;
  const ChessReplay replay = chess_replay_traced(game.moves);
  const bool complete = replay.played == game.moves.size();
  const int repetitions = complete ? replay.repetitions : 0;
  if (chess_outcome(replay.position, repetitions) || !actor_to_move(replay, actor_white)) return std::nullopt;
  if (repetitions < 3 && replay.position.halfmove_clock < 100) return std::nullopt;
  ChessGame next = game;
  next.claimed_draw = true;
  return next;
}

// Unlike a claim, a move needs the whole stored list to replay. The move text must then be
// accepted by chess_play_uci from the replayed position, and is appended to the moves as it came.
std::optional<ChessGame> apply_move(const ChessGame& game, std::string_view actor, bool actor_white,
                                    const ChessCommand& command) {
  const auto moves = static_cast<std::int32_t>(game.moves.size());
  if (contains_text(game.resigned, actor) || game.phase != ChessPhase::kPlay || game.agreed_draw || game.claimed_draw ||
      game.moves.size() >= kChessMaxMoves || command.ply != moves || !game.draw_by.empty()) {
    return std::nullopt;
  }
  const ChessReplay replay = chess_replay_traced(game.moves);
  if (replay.played != game.moves.size() || chess_outcome(replay.position, replay.repetitions) ||
      !actor_to_move(replay, actor_white) || !chess_play_uci(replay.position, command.move)) {
    return std::nullopt;
  }
  ChessGame next = game;
  next.moves.push_back(command.move);
  return next;
}

// ---- Wire messages ----

GameMessageOut message_to(std::string_view peer, const ChessCommand& command, std::string_view game_id) {
  return GameMessageOut{.to = std::string(peer),
                        .group = {},
                        .body = chess_message_text(command, game_id),
                        .kind = std::string(kChessKind)};
}

// Sent once, never queued: a lost acknowledgement is answered again when the command is repeated.
GameMessageOut ack_to(std::string_view peer, std::int32_t seq, std::string_view game_id) {
  // An ack carries the seq it answers, empty move text and ply 0, all of which read_chess_message
  // accepts.
  return message_to(peer, new_chess_command(ChessAction::kAck, "", seq, 0), game_id);
}

// The move alert is worked out from the game after the move, so a deciding move shows the result
// instead of "your opponent moved".
std::string alert_text(ChessAction action, const ChessGame& game) {
  switch (action) {
    case ChessAction::kMove: {
      const std::string result = result_text_replaying(game);
      return fmt::format("Chess · {}", result.empty() ? "your opponent moved" : result);
    }
    case ChessAction::kAccept:
      return "Chess invitation accepted";
    case ChessAction::kDecline:
      return "Chess invitation declined";
    case ChessAction::kCancel:
      return "Chess invitation canceled";
    case ChessAction::kDraw:
    case ChessAction::kResign:
    case ChessAction::kClaim:
    case ChessAction::kDrawYes:
    case ChessAction::kDrawNo:
    case ChessAction::kInvite:
    case ChessAction::kAck:
      break;
  }
  return "Chess · game updated";
}

// Commands from anyone other than this game's opponent are ignored, and no ack is sent.
GameOutputs receive_for_game(ChessState& state, ChessGame& game, std::string_view sender, const ChessCommand& command,
                             const GameCallbacks& callbacks) {
  GameOutputs outputs;
  if (sender != chess_opponent(game, state.own_id)) return outputs;
  if (command.action == ChessAction::kAck) {
    // Every pending command with the acknowledged seq is removed; an ack for a seq that is not
    // pending changes nothing and saves nothing.
    const auto acked = [&](const ChessCommand& c) { return c.seq == command.seq; };
    if (std::none_of(game.pending.begin(), game.pending.end(), acked)) return outputs;
    ChessGame next = game;
    std::erase_if(next.pending, acked);
    return chess_store_game(state, callbacks, std::move(next)).outputs;
  }
  // Copied before the store, which swaps state.games out and leaves `game` referring into the old
  // vector.
  const std::string game_id = game.id;
  // The archived copy no longer plays, but the opponent cannot retire its own copy while the
  // command waits for an answer: take it without applying it.
  if (game.phase == ChessPhase::kArchived || command.seq <= game.received) {
    outputs.emplace_back(ack_to(sender, command.seq, game_id));
    return outputs;
  }
  // Example: with received at 4, seq 3 or 4 is acknowledged again without change, seq 5 is
  // applied, and seq 6 is ignored unanswered until 5 has come.
  if (command.seq > game.received + 1) return outputs;  // a gap: the sender repeats in order
  std::optional<ChessGame> next = chess_apply_command(game, sender, command);
  // A command the phase machine refuses gets no ack either.
  if (!next) return outputs;
  next->received = command.seq;
  // Worked out from *next before it is moved into the store.
  const std::string alert = alert_text(command.action, *next);
  GameStepResult stored = chess_store_game(state, callbacks, std::move(*next));
  // A failed save drops even the ack, so the sender repeats the command and it can be applied
  // later.
  if (!stored.accepted) return {};
  append_outputs(outputs, std::move(stored.outputs));
  // The outputs come in this order: the save's chat lines, then the alert, then the ack.
  outputs.emplace_back(GameAlert{.peer = std::string(sender), .text = alert});
  outputs.emplace_back(ack_to(sender, command.seq, game_id));
  return outputs;
}

// An invitation this device cannot take (too many games, or one still open with the sender).
// Dropping it would leave the inviter re-sending it forever, unable to remove the game, with its
// cancel dropped too (an unknown id). So the invitation is kept as an archived record (its later
// commands are acknowledged by the archived-game rule) and answered once with a decline, then
// the ack; a lost decline is lost, and the inviter's copy may still be removed after a cancel.
GameOutputs refuse_invitation(ChessState& state, std::string_view sender, std::string_view game_id,
                              const GameCallbacks& callbacks, std::int64_t now_ms) {
  // The sender is white and this device black, as in an accepted invitation; received 1 counts the
  // invitation and sent 1 counts the decline below, which never enters pending.
  ChessGame record = fresh_game(std::string(game_id), std::string(sender), state.own_id, ChessPhase::kArchived, now_ms);
  record.received = 1;
  record.sent = 1;
  std::vector<ChessGame> games = state.games;
  games.push_back(std::move(record));
  // Archived records make no line; only the save's own outputs (none) pass.
  GameStepResult saved = save_chess_games(state, callbacks, std::move(games));
  if (!saved.accepted) return {};
  GameOutputs outputs = std::move(saved.outputs);
  outputs.emplace_back(message_to(sender, new_chess_command(ChessAction::kDecline, "", 1, 0), game_id));
  outputs.emplace_back(ack_to(sender, 1, game_id));
  return outputs;
}

GameOutputs receive_invitation(ChessState& state, std::string_view sender, std::string_view game_id,
                               const ChessCommand& command, const GameCallbacks& callbacks, std::int64_t now_ms) {
  GameOutputs outputs;
  // Only an invitation with seq 1 and ply 0 can open a game, and never one sent from this device's
  // own id.
  if (command.action != ChessAction::kInvite || command.seq != 1 || command.ply != 0 || sender == state.own_id) {
    return outputs;
  }
  // An open invitation from the sender, or a game in play with no result, blocks a new one. An own
  // invitation to the sender does not, because crossed invitations are settled below.
  const bool open_with_sender = std::any_of(state.games.begin(), state.games.end(), [&](const ChessGame& g) {
    if (chess_opponent(g, state.own_id) != sender) return false;
    return (g.phase == ChessPhase::kOffer && g.white == sender) ||
           (g.phase == ChessPhase::kPlay && result_text_replaying(g).empty());
  });
  if (live_game_count(state) >= kChessMaxLiveGames || open_with_sender) {
    return refuse_invitation(state, sender, game_id, callbacks, now_ms);
  }

  std::vector<ChessGame> games = state.games;
  ChessGame* own_invitation = nullptr;
  for (ChessGame& g : games) {
    if (chess_opponent(g, state.own_id) == sender && g.phase == ChessPhase::kOffer && g.white == state.own_id) {
      own_invitation = &g;
      break;
    }
  }
  // The invitation itself is the sender's command 1.
  ChessGame incoming = fresh_game(std::string(game_id), std::string(sender), state.own_id, ChessPhase::kOffer, now_ms);
  incoming.received = 1;
  // Two invitations that crossed: both devices keep the one with the smaller id.
  std::optional<GameMessageOut> cancel;
  if (own_invitation != nullptr) {
    // Ids are compared as strings. If the own id sorts first, the incoming game is stored
    // canceled, and the sender's device, running the same rule, cancels its own copy. Otherwise
    // the own invitation is canceled, with a cancel command under the next own seq.
    if (own_invitation->id < incoming.id) {
      incoming.phase = ChessPhase::kCanceled;
    } else {
      ChessCommand command_out = new_chess_command(ChessAction::kCancel, "", own_invitation->sent + 1, 0);
      own_invitation->phase = ChessPhase::kCanceled;
      // The cancel stays in pending as well as going out at once, so it is repeated until
      // acknowledged.
      own_invitation->pending.push_back(command_out);
      own_invitation->sent = command_out.seq;
      cancel = message_to(sender, command_out, own_invitation->id);
    }
  }
  // Read before incoming is moved into the list.
  const bool offered = incoming.phase == ChessPhase::kOffer;
  games.push_back(std::move(incoming));
  GameStepResult saved = save_chess_games(state, callbacks, std::move(games));
  if (!saved.accepted) return {};
  append_outputs(outputs, std::move(saved.outputs));
  if (cancel) outputs.emplace_back(std::move(*cancel));
  if (offered) {
    outputs.emplace_back(GameAlert{.peer = std::string(sender), .text = "Chess invitation · open Games to respond"});
  }
  // The invitation is acknowledged even when its game was stored canceled; the outputs come in the
  // order chat lines, cancel, alert, ack.
  outputs.emplace_back(ack_to(sender, 1, game_id));
  return outputs;
}

// ---- View ----

Json board_json(const ChessPosition& position) {
  // Ranks run from 8 down to 1 and files from a to h. The board index is file + 8 * rank, so a1 is
  // 0 and h8 is 63, and an empty square becomes "".
  Json ranks = Json::array();
  for (int rank = 7; rank >= 0; --rank) {
    Json row = Json::array();
    for (int file = 0; file < 8; ++file) {
      const char c = position.board[file + 8 * rank];
      row.push_back(c == kEmptySquare ? std::string() : std::string(1, c));
    }
    ranks.push_back(std::move(row));
  }
  return ranks;
}

}  // namespace

namespace detail {

std::string name_of(const GameCallbacks& callbacks, std::string_view peer) {
  // Without a name callback the peer id itself is shown.
  return callbacks.name_callback ? callbacks.name_callback(peer) : std::string(peer);
}

std::string result_text_replaying(const ChessGame& game) {
  // Only phase play needs the board, so other phases skip the replay.
  if (game.phase != ChessPhase::kPlay) return result_text(game, nullptr);
  const ChessReplay replay = chess_replay_traced(game.moves);
  return result_text(game, &replay);
}

Json message_json(const ChessCommand& command, std::string_view game_id) {
  // The wire form has "v" (version 1), "g" (game id), "s" (seq), "a" (action text), "p" (ply) and
  // "m" (move text); read_chess_message reads the same keys and needs version 1.
  Json object = Json::object();
  object["v"] = 1;
  object["g"] = std::string(game_id);
  object["s"] = command.seq;
  object["a"] = std::string(chess_action_text(command.action));
  object["p"] = command.ply;
  object["m"] = command.move;
  return object;
}

}  // namespace detail

std::string_view chess_phase_text(ChessPhase phase) { return detail::enum_text(kPhaseTexts, phase); }

std::optional<ChessPhase> parse_chess_phase(std::string_view text) { return detail::parse_enum(kPhaseTexts, text); }

std::string_view chess_action_text(ChessAction action) { return detail::enum_text(kActionTexts, action); }

std::optional<ChessAction> parse_chess_action(std::string_view text) { return detail::parse_enum(kActionTexts, text); }

ChessCommand new_chess_command(ChessAction action, std::string_view move, std::int32_t seq, std::int32_t ply) {
  return ChessCommand{.action = action, .move = std::string(move), .seq = seq, .ply = ply};
}

// Serves own commands from chess_local_action, received ones from receive_for_game and the probing
// in chess_view. It returns no value to refuse a command, the same game to take it without effect,
// or the changed game; the actor must be one of the two players.
std::optional<ChessGame> chess_apply_command(const ChessGame& game, std::string_view actor,
                                             const ChessCommand& command) {
  const bool actor_white = actor == game.white;
  const bool actor_black = actor == game.black;
  if (!actor_white && !actor_black) return std::nullopt;
  switch (command.action) {
    case ChessAction::kAccept:
    case ChessAction::kDecline: {
      // Only black, the invited side, may answer an invitation.
      if (!actor_black) return std::nullopt;
      if (game.phase == ChessPhase::kCanceled) return game;  // crossed the cancel: taken, no change
      if (game.phase != ChessPhase::kOffer) return std::nullopt;
      ChessGame next = game;
      next.phase = command.action == ChessAction::kAccept ? ChessPhase::kPlay : ChessPhase::kDeclined;
      return next;
    }
    case ChessAction::kCancel: {
      // The inviter may cancel in any phase except archived, as long as no move has been played.
      if (!actor_white || !game.moves.empty() || game.phase == ChessPhase::kArchived) return std::nullopt;
      ChessGame next = game;
      next.phase = ChessPhase::kCanceled;
      return next;
    }
    case ChessAction::kResign: {
      // Taken even after a result, so that a resignation crossing the deciding move ends the
      // game alike on both devices; only the local path refuses it.
      if (game.phase != ChessPhase::kPlay || contains_text(game.resigned, actor)) return std::nullopt;
      ChessGame next = game;
      next.resigned.emplace_back(actor);
      // A resignation also withdraws any open draw offer.
      next.draw_by.clear();
      return next;
    }
    case ChessAction::kDraw:
      return apply_draw_offer(game, actor, actor_white, command);
    case ChessAction::kDrawYes:
    case ChessAction::kDrawNo:
      return apply_draw_answer(game, actor, command);
    case ChessAction::kClaim:
      return apply_claim(game, actor_white, command);
    case ChessAction::kMove:
      return apply_move(game, actor, actor_white, command);
    case ChessAction::kInvite:
    // Invitations go through receive_invitation and acks through receive_for_game, never through
    // here.
    case ChessAction::kAck:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string chess_result_text(const ChessGame& game) { return result_text_replaying(game); }

const std::string& chess_opponent(const ChessGame& game, std::string_view own_id) {
  return own_id == game.white ? game.black : game.white;
}

bool chess_game_open(const ChessGame& game) {
  return game.phase == ChessPhase::kOffer || (game.phase == ChessPhase::kPlay && result_text_replaying(game).empty());
}

bool chess_game_removable(const ChessGame& game) {
  // A game with nothing pending may be removed once it is no longer open; one with pending
  // commands may be removed only in the case below.
  if (game.pending.empty()) return !chess_game_open(game);
  // An invitation canceled before the opponent took anything: a peer that drops refused
  // invitations never acknowledges it, so waiting for the acknowledgement would keep it forever.
  const bool invite_pending = std::any_of(game.pending.begin(), game.pending.end(),
                                          [](const ChessCommand& c) { return c.action == ChessAction::kInvite; });
  return game.phase == ChessPhase::kCanceled && game.received == 0 && invite_pending;
}

ChessGame archived_chess_game(const ChessGame& game, std::int64_t now_ms) {
  // Moves, offers and pending commands are dropped, created is set to now_ms, and both counters
  // are kept.
  ChessGame archived = fresh_game(game.id, game.white, game.black, ChessPhase::kArchived, now_ms);
  archived.received = game.received;
  archived.sent = game.sent;
  return archived;
}

GameStepResult chess_local_action(ChessState& state, const GameCallbacks& callbacks, std::string_view game_id,
                                  std::string_view action, std::string_view move) {
  const ChessGame* game = find_game(state, game_id);
  if (game == nullptr || !passes(callbacks.accepted_callback, chess_opponent(*game, state.own_id))) return {};
  // Refused when pending is full or the seq counter has reached its limit.
  if (game->pending.size() >= kChessMaxPending || game->sent >= kChessMaxCommands) return {};
  const auto parsed = parse_chess_action(action);
  if (!parsed) return {};
  if (*parsed == ChessAction::kMove && has_pending_move(*game)) return {};
  // A decided game takes no more own commands, though the opponent's may still arrive.
  if (!chess_result_text(*game).empty()) return {};
  // Only a move carries move text. Example: with sent at 6 and 10 moves played, a draw offer goes
  // out as seq 7 at ply 10.
  const ChessCommand command = new_chess_command(*parsed, *parsed == ChessAction::kMove ? move : "", game->sent + 1,
                                                 static_cast<std::int32_t>(game->moves.size()));
  std::optional<ChessGame> next = chess_apply_command(*game, state.own_id, command);
  if (!next) return {};
  next->sent = command.seq;
  next->pending.push_back(command);
  GameStepResult result = chess_store_game(state, callbacks, std::move(*next));
  if (!result.accepted) return {};
  // The outbox part holds every pending command of every game whose opponent passes the accepted
  // check, so earlier unacknowledged commands are sent again along with the new one.
  append_outputs(result.outputs, chess_outbox(state, callbacks));
  return result;
}

ChessInviteResult chess_invite(ChessState& state, const GameCallbacks& callbacks, std::string_view peer_id,
                               std::int64_t now_ms) {
  // Refused for an id that fails the lowercase hex check for kPeerIdLength characters, for the own
  // id, for a refused peer, when there are too many live games, or when any game with the peer is
  // open.
  if (!is_lower_hex(peer_id, kPeerIdLength) || peer_id == state.own_id) return {};
  if (!passes(callbacks.accepted_callback, peer_id)) return {};
  if (live_game_count(state) >= kChessMaxLiveGames) return {};
  const bool open_with_peer = std::any_of(state.games.begin(), state.games.end(), [&](const ChessGame& g) {
    return chess_opponent(g, state.own_id) == peer_id && chess_game_open(g);
  });
  if (open_with_peer) return {};
  // The inviter plays white; the invitation is its own command 1 and waits in pending until the
  // peer acknowledges it.
  ChessGame game = fresh_game(random_game_id(), state.own_id, std::string(peer_id), ChessPhase::kOffer, now_ms);
  game.sent = 1;
  game.pending = {new_chess_command(ChessAction::kInvite, "", 1, 0)};
  std::string game_id = game.id;
  GameStepResult stored = chess_store_game(state, callbacks, std::move(game));
  if (!stored.accepted) return {};
  ChessInviteResult result{.game_id = std::move(game_id), .outputs = std::move(stored.outputs)};
  append_outputs(result.outputs, chess_outbox(state, callbacks));
  return result;
}

GameOutputs chess_receive(ChessState& state, const GameCallbacks& callbacks, std::string_view sender,
                          std::string_view payload, std::int64_t now_ms) {
  // The size cap and the sender are checked before any JSON is parsed.
  if (payload.size() > kChessMessageCap || !passes(callbacks.accepted_callback, sender)) return {};
  const auto object = read_json_object(payload);
  if (!object) return {};
  const auto game_id = json_string(*object, "g");
  if (!game_id || !is_game_id(*game_id)) return {};
  const auto command = read_chess_message(*object);
  if (!command) return {};
  // A known id goes to its game whoever sent it; an unknown id can only start an invitation.
  if (ChessGame* game = find_game(state, *game_id)) return receive_for_game(state, *game, sender, *command, callbacks);
  return receive_invitation(state, sender, *game_id, *command, callbacks, now_ms);
}

// Sends nothing itself. It returns every pending command, in order, for each game whose opponent
// passes the accepted check, so each call repeats them until they are acknowledged.
GameOutputs chess_outbox(const ChessState& state, const GameCallbacks& callbacks) {
  GameOutputs out;
  for (const ChessGame& game : state.games) {
    if (game.pending.empty()) continue;
    const std::string& opponent = chess_opponent(game, state.own_id);
    if (!passes(callbacks.accepted_callback, opponent)) continue;
    for (const ChessCommand& command : game.pending) out.push_back(message_to(opponent, command, game.id));
  }
  return out;
}

// Reads a command from the wire or from the stored file. Each of "s", "p", "a", "m" and "v" must
// be present, while "g" is not read here; seq runs from 1 to kChessMaxCommands, ply from 0 to
// kChessMaxMoves, and the version must be 1.
std::optional<ChessCommand> read_chess_message(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto s = object.find("s");
  const auto p = object.find("p");
  const auto a = object.find("a");
  const auto m = object.find("m");
  const auto v = object.find("v");
  if (s == object.end() || p == object.end() || a == object.end() || m == object.end() || v == object.end()) {
    return std::nullopt;
  }
  const auto seq = detail::json_int32(*s);
  const auto ply = detail::json_int32(*p);
  const auto version = detail::json_int32(*v);
  if (!seq || !ply || !version || !a->is_string() || !m->is_string()) return std::nullopt;
  if (*version != 1 || *seq < 1 || *seq > kChessMaxCommands || *ply < 0 ||
      *ply > static_cast<std::int32_t>(kChessMaxMoves)) {
    return std::nullopt;
  }
  const auto action = parse_chess_action(a->get_ref<const std::string&>());
  if (!action) return std::nullopt;
  const std::string& move = m->get_ref<const std::string&>();
  // A move needs text that parse_uci_move accepts, and every other action needs empty move text.
  if (*action == ChessAction::kMove ? !parse_uci_move(move).has_value() : !move.empty()) return std::nullopt;
  return new_chess_command(*action, move, *seq, *ply);
}

std::string chess_message_text(const ChessCommand& command, std::string_view game_id) {
  return write_canonical_json(message_json(command, game_id));
}

// Archived games are left out; the pointers hold only until the next save replaces state.games.
std::vector<const ChessGame*> visible_chess_games(const ChessState& state) {
  std::vector<const ChessGame*> out;
  for (const ChessGame& game : state.games) {
    if (game.phase != ChessPhase::kArchived) out.push_back(&game);
  }
  return out;
}

Json chess_view(const ChessGame& game, std::string_view own_id) {
  // One replay serves the board, the captures, the counts and the result.
  const ChessReplay replay = chess_replay_traced(game.moves);
  const ChessPosition& position = replay.position;
  const bool own_white = own_id == game.white;
  const std::string result = result_text(game, &replay);
  // It is my turn only in phase play, with no result and the side to move matching own color.
  const bool my_turn = game.phase == ChessPhase::kPlay && result.empty() && position.white_to_move == own_white;
  // can_act gates both moves and actions: no result, room in pending and a seq still free.
  const bool can_act = result.empty() && game.pending.size() < kChessMaxPending && game.sent < kChessMaxCommands;

  Json legal = Json::array();
  if (!has_pending_move(game) && my_turn && can_act && game.draw_by.empty() && !contains_text(game.resigned, own_id) &&
      game.moves.size() < kChessMaxMoves) {
    for (const ChessMove& move : chess_legal_moves(position)) legal.push_back(uci_text(move));
  }
  Json actions = Json::array();
  if (can_act) {
    const auto ply = static_cast<std::int32_t>(game.moves.size());
    // Each action is probed as if it were sent next, and it is offered only if it would be taken
    // and would change the game, so one taken without effect, such as a draw offer after a
    // resignation, is left out.
    for (ChessAction action : kViewActions) {
      const auto next = chess_apply_command(game, own_id, new_chess_command(action, "", game.sent + 1, ply));
      if (next && *next != game) actions.push_back(std::string(chess_action_text(action)));
    }
  }
  // canClaim only mirrors whether "claim" made it into the actions.
  const bool can_claim = std::find(actions.begin(), actions.end(), Json("claim")) != actions.end();
  std::string draw_offer;
  // "me" for an own offer, "opponent" for the other player's, and an empty string when none is
  // open.
  if (!game.draw_by.empty()) draw_offer = game.draw_by == own_id ? "me" : "opponent";
  Json captured = Json::array();
  for (char piece : replay.captured) captured.push_back(std::string(1, piece));

  Json view = Json::object();
  // The object's members live in a vector whose keys are const, so growing it copies every member
  // (the whole move list included): make room first.
  view.get_ref<Json::object_t&>().reserve(24);
  view["id"] = game.id;
  view["opponent"] = chess_opponent(game, own_id);
  view["white"] = game.white;
  view["black"] = game.black;
  view["color"] = own_white ? "white" : "black";
  view["phase"] = std::string(chess_phase_text(game.phase));
  view["moves"] = game.moves;
  view["lastMove"] = game.moves.empty() ? Json(nullptr) : Json(game.moves.back());
  view["board"] = board_json(position);
  view["fen"] = chess_fen(position);
  view["turn"] = position.white_to_move ? "white" : "black";
  view["myTurn"] = my_turn;
  view["check"] = chess_in_check(position);
  view["legal"] = std::move(legal);
  view["actions"] = std::move(actions);
  view["result"] = result.empty() ? Json(nullptr) : Json(result);
  view["drawOffer"] = draw_offer;
  view["canClaim"] = can_claim;
  view["repetitions"] = replay.repetitions;
  view["halfMoves"] = position.halfmove_clock;
  view["captured"] = std::move(captured);
  // "waiting" is true only while a move is pending, while "pending" counts every queued command.
  view["waiting"] = has_pending_move(game);
  view["pending"] = game.pending.size();
  view["created"] = game.created;
  return view;
}

}  // namespace korvane::games
