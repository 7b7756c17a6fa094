/*
 * Carries out the commands of the table games and plugs them into the shared host/member exchange.
 * table_apply_command is the single rule gate: it checks phase, membership and turn, then hands a
 * move, bid, challenge or roll to its helper, which returns a changed copy or nothing. TableRules
 * adapts records, views, notices and validation to the generic detail templates, and the exported
 * exchange functions instantiate those templates with it. table_view builds the screen-facing
 * JSON, including what the own player may do next.
 */
#include "korvane/core/games/table_games.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "game_exchange.hpp"
#include "korvane/core/games/cell_board.hpp"
#include "korvane/core/games/game_json.hpp"

namespace korvane::games {
namespace {

using detail::contains_text;
using detail::is_peer_id;
using detail::map_find;
using detail::map_set;

// Given to the exchange as kHiddenKeys: the host's rolls and per-member bookkeeping, plus the own
// queue fields sent, pending and archived.
constexpr std::string_view kHostOnlyKeys[] = {"rolls", "processed", "acknowledgements", "sent", "pending", "archived"};

// A signed 32-bit number written exactly as it prints: "7" and "-3", never "07", "+7" or "-0".
std::optional<std::int32_t> parse_printed_int(std::string_view text) {
  // Eleven characters fit the longest int32 text, -2147483648. Parsing into 64 bits lets an
  // out-of-range value be refused here instead of failing inside from_chars.
  if (text.empty() || text.size() > 11) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  // Printing the value back and comparing rejects leading zeros and -0, so each number has exactly
  // one accepted spelling; from_chars already refuses a leading plus.
  if (std::to_string(value) != text) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The dice still in play across all members, which is the upper bound for a bid quantity.
std::int32_t total_dice(const TableGame& game) {
  std::int32_t total = 0;
  for (const auto& [member, size] : game.sizes) total += size;
  return total;
}

// Eliminated players keep a size entry of 0, so they are not counted.
std::size_t players_left(const MemberMap<std::int32_t>& sizes) {
  return static_cast<std::size_t>(
      std::count_if(sizes.begin(), sizes.end(), [](const auto& entry) { return entry.second > 0; }));
}

// The value must be a printed integer, and apply_move decides whether it is legal. The resulting
// board's turn and winner then set the phase, just as board_fits reads them: a winner of 0 is a
// draw, and any other winner is a seat number.
std::optional<TableGame> apply_board_move(TableGame game, std::string_view value) {
  auto move = parse_printed_int(value);
  if (!move) return std::nullopt;
  auto board = table_board(game);
  if (!board) return std::nullopt;
  auto next = apply_move(*board, *move);
  if (!next) return std::nullopt;
  game.moves.push_back(*move);
  if (next->winner == -1) {
    game.phase = TablePhase::kPlay;
    game.turn = game.members[static_cast<std::size_t>(next->turn - 1)];
    game.winner.clear();
  } else {
    game.phase = TablePhase::kDone;
    game.turn.clear();
    game.winner = next->winner == 0 ? std::string("draw") : game.members[static_cast<std::size_t>(next->winner - 1)];
  }
  return game;
}

// Parses a bid written as quantity:face, for example 4:3.
std::optional<TableGame> apply_bid(TableGame game, std::string_view actor, std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Each part may carry a sign in general, but only the printed form of the pair is a bid.
  auto quantity = parse_printed_int(value.substr(0, colon));
  auto face = parse_printed_int(value.substr(colon + 1));
  if (!quantity || !face) return std::nullopt;
  const std::int32_t q = *quantity;
  const std::int32_t f = *face;
  // A bid must name 1 to all dice in play and a face from 1 to 6, and it must beat the standing
  // bid with a higher quantity or the same quantity and a higher face. Example: against a standing
  // 3:5, the bids 3:6 and 4:1 pass, while 3:4 and 2:6 fail. The turn then passes to the next
  // player with dice after the bidder.
  if (q < 1 || q > total_dice(game) || f < 1 || f > 6) return std::nullopt;
  if (!(q > game.quantity || (q == game.quantity && f > game.face))) return std::nullopt;
  auto next = next_player_with_dice(game.members, game.sizes, actor);
  if (!next) return std::nullopt;
  game.turn = std::move(*next);
  game.bidder = std::string(actor);
  game.quantity = q;
  game.face = f;
  return game;
}

std::optional<TableGame> apply_challenge(const TableGames& state, TableGame game, std::string_view actor) {
  // Only the host holds every roll; a member's device just lets the command be queued.
  if (state.own_id != game.host) return game;
  // The host counts the bid face over every roll. The bidder loses when fewer dice show than were
  // bid; otherwise the challenger loses, and the loser gives up one die.
  std::int32_t count = 0;
  for (const auto& [member, dice] : game.rolls) {
    for (std::int32_t die : dice) count += die == game.face ? 1 : 0;
  }
  const std::string loser = count < game.quantity ? game.bidder : std::string(actor);
  bool lowered = false;
  for (auto& [member, size] : game.sizes) {
    if (member == loser) {
      --size;
      lowered = true;
      break;
    }
  }
  // A loser with no size entry refuses the command.
  if (!lowered) return std::nullopt;
  // When only one player keeps dice, the game ends with that player as winner; otherwise it moves
  // to reveal and waits for the host's roll.
  if (players_left(game.sizes) == 1) {
    game.phase = TablePhase::kDone;
    for (const auto& [member, size] : game.sizes) {
      if (size > 0) game.winner = member;
    }
  } else {
    game.phase = TablePhase::kReveal;
    game.winner.clear();
  }
  game.challenger = std::string(actor);
  game.loser = loser;
  game.actual = count;
  // The secret rolls become the public revealed hands, and the own dice and the turn are cleared,
  // which is the reveal shape dice_fit expects.
  game.revealed = std::move(game.rolls);
  game.rolls.clear();
  game.mine.clear();
  game.turn.clear();
  return game;
}

// Notices go to the group chat when there is one, otherwise to the first member other than the own
// device, or to an empty chat if there is none.
std::string notice_chat(const TableGames& state, const TableGame& game) {
  if (!game.group.empty()) return "g:" + game.group;
  for (const auto& member : game.members) {
    if (member != state.own_id) return member;
  }
  return {};
}

// Compares the new record with the old one, or with nothing for a new record, and emits one notice
// for each event it sees: invite, start, close and result. Each notice id joins the kind text, the
// game id and the event name, so one event of one game always gets the same id.
GameOutputs table_notices(const TableGames& state, const GameCallbacks& callbacks, const TableGame& game,
                          const TableGame* old) {
  GameOutputs outputs;
  const std::string title(table_kind_title(game.kind));
  const auto notice = [&](std::string_view event, std::string line) {
    outputs.emplace_back(
        GameNotice{.id = "game:" + std::string(table_kind_text(game.kind)) + ":" + game.id + ":" + std::string(event),
                   .chat = notice_chat(state, game),
                   .text = title + " · " + line});
  };
  // Falls back to the raw id when no name callback is set.
  const auto name = [&](const std::string& id) { return callbacks.name_callback ? callbacks.name_callback(id) : id; };
  if (old == nullptr && game.phase == TablePhase::kLobby) notice("invite", name(game.host) + " invited players");
  // A start is seen when the game leaves the lobby other than by a cancel, or first arrives
  // already past it; a record that first arrives finished gets both a start and a result notice.
  if ((old == nullptr || old->phase == TablePhase::kLobby) && game.phase != TablePhase::kLobby &&
      game.phase != TablePhase::kCanceled) {
    std::string names;
    for (const auto& member : game.members) {
      if (!names.empty()) names += " vs ";
      names += name(member);
    }
    notice("start", "Game started · " + names);
  }
  if (game.phase == TablePhase::kCanceled && old != nullptr && old->phase != TablePhase::kCanceled) {
    notice("close", "Game closed · a player left or the host canceled");
  }
  if (game.phase == TablePhase::kDone && (old == nullptr || old->phase != TablePhase::kDone)) {
    const std::string verdict = game.winner == "draw" ? std::string("It's a draw") : name(game.winner) + " won";
    notice("result", verdict + " · game ended");
  }
  return outputs;
}

// A number of the envelope: only a JSON integer counts.
std::optional<std::int32_t> read_whole_number(const Json& message, std::string_view key) {
  // A number such as 1.0 fails is_number_integer and is refused even though its value is whole.
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  return detail::json_int32(*it);
}

// How the table games plug into the shared host/member exchange.
struct TableRules {
  using Game = TableGame;
  using State = TableGames;
  // A refused command does not raise the revision: a peer sending refused commands must not push
  // the game to the revision cap, past which not even leave or cancel could apply.
  static constexpr detail::ExchangeLimits kLimits{.kind = "table",
                                                  .max_revision = kTableMaxRevision,
                                                  .max_sequence = kTableMaxSequence,
                                                  .final_state_pushes = kTableFinalStatePushes,
                                                  .max_active = kTableMaxActive,
                                                  .max_archived = kTableMaxArchived,
                                                  .file_cap = kTableFileCap,
                                                  .max_value_units = kTableMaxValueUnits,
                                                  .save_error = kTableSaveError,
                                                  .refused_command_raises_revision = false,
                                                  .answer_refused_command_with_state = true};
  static constexpr auto& kHiddenKeys = kHostOnlyKeys;

  static std::vector<TableGame>& records(TableGames& state) { return state.records; }
  static const std::vector<TableGame>& records(const TableGames& state) { return state.records; }
  // Table records carry no version of their own, so every record counts as version 1.
  static std::int32_t version(const TableGame&) { return 1; }
  static bool final(const TableGame& game) { return table_phase_final(game.phase); }
  static bool lobby(const TableGame& game) { return game.phase == TablePhase::kLobby; }
  static bool canceled(const TableGame& game) { return game.phase == TablePhase::kCanceled; }
  static TableGame cancel(TableGame game) { return cancel_table_game(std::move(game)); }
  static bool same_record(const TableGame& a, const TableGame& b) { return a == b; }
  // A view from the host matches a known record only if it has the same seats in the same order,
  // the same kind and the same mode.
  static bool same_match(const TableGame& view, const TableGame& known) {
    return view.members == known.members && view.kind == known.kind && view.mode == known.mode;
  }
  // Alerts only when the phase or the player to move changes, not on every revision.
  static bool worth_alert(const TableGame& before, const TableGame& after, std::string_view) {
    return after.phase != before.phase || after.turn != before.turn;
  }
  // Only envelope version 1 is accepted.
  static std::optional<std::int32_t> read_version(const Json& message) {
    auto version = read_whole_number(message, "v");
    if (version != 1) return std::nullopt;
    return version;
  }
  static std::optional<std::int32_t> read_number(const Json& message, std::string_view key) {
    return read_whole_number(message, key);
  }
  static std::optional<TableGame> read_game(const Json& view, std::string_view own_id) {
    return read_table_game(view, own_id);
  }
  static Json game_json(const TableGame& game) { return table_game_json(game); }
  static std::string file_text(const std::vector<TableGame>& games) { return table_games_json(games); }
  // The service writes the committed text; the state keeps it.
  static bool write_file(TableGames& state, const GameCallbacks&, const std::string& text) {
    state.file_text = text;
    return true;
  }
  static GameOutputs notices(const TableGames& state, const GameCallbacks& callbacks, const TableGame& game,
                             const TableGame* before) {
    return table_notices(state, callbacks, game, before);
  }
  // Nobody sees another member's dice before the reveal.
  static void tailor_view(Json& view, const TableGame& game, std::string_view member) {
    // Sets mine for every recipient: that member's own roll during dice play while the host still
    // holds rolls, and an empty list otherwise, including for board games.
    std::vector<std::int32_t> mine;
    if (game.kind == TableKind::kDice && game.phase == TablePhase::kPlay && !game.rolls.empty()) {
      if (const auto* roll = map_find(game.rolls, member)) mine = *roll;
    }
    view["mine"] = mine;
  }
  static std::optional<TableGame> apply(TableGames& state, const GameCallbacks&, const TableGame& game,
                                        std::string_view sender, const Json& command, std::int32_t seen_revision) {
    // A missing action or value reads as an empty string, which table_apply_command then refuses
    // as an action or treats as no value.
    const std::string action = json_string(command, "a").value_or("");
    const std::string value = json_string(command, "x").value_or("");
    // A command made on an older revision is stale, but joining and leaving mean the same on any.
    if (seen_revision != game.revision && action != "leave" && action != "join") return std::nullopt;
    return table_apply_command(state, game, sender, action, value);
  }
  static bool is_action(std::string_view action) { return is_table_command(action); }
  static bool own_value_fits(const TableGame&, std::string_view, std::string_view value) {
    return detail::utf16_length(value) <= kTableMaxValueUnits;
  }
  // A member's copy lacks the rolls, but the rules it knows must allow the command.
  static bool member_may_send(const TableGames& state, const TableGame& game, std::string_view action,
                              std::string_view value) {
    // Runs the rules against the own copy. On a non-host device apply_challenge returns the game
    // unchanged, so for a challenge only the turn and standing-bid checks apply.
    return table_apply_command(state, game, state.own_id, action, value).has_value();
  }
  static std::string invitation_alert(const TableGame& game) {
    return std::string(table_kind_title(game.kind)) + " invitation · open Games to join";
  }
  static std::string updated_alert(const TableGame& game) {
    return std::string(table_kind_title(game.kind)) + " · game updated";
  }
};

}  // namespace

// ---- rules ---------------------------------------------------------------------------------

TableGame cancel_table_game(TableGame game) {
  // Clears every dice field and the own queued command but keeps members, accepted, moves and
  // revision, which is the canceled shape that dice_fit and board_fits accept.
  game.phase = TablePhase::kCanceled;
  game.sizes.clear();
  game.mine.clear();
  game.revealed.clear();
  game.rolls.clear();
  game.turn.clear();
  game.bidder.clear();
  game.challenger.clear();
  game.loser.clear();
  game.winner.clear();
  game.pending.clear();
  game.round = 0;
  game.quantity = 0;
  game.face = 0;
  game.actual = 0;
  return game;
}

// Starts the first round from start, or the next one from roll. In round 0 every member gets 5
// dice and the host opens. In later rounds the loser of the last challenge opens if still holding
// dice; otherwise the next player with dice after the loser opens. Example: with members A, B, C,
// loser B eliminated and C holding dice, C opens.
std::optional<TableGame> dice_new_round(const TableGames& state, const TableGame& game) {
  TableGame next = game;
  if (game.round == 0) {
    next.sizes.clear();
    for (const auto& member : game.members) next.sizes.emplace_back(member, 5);
  }
  std::string starter;
  if (game.round == 0) {
    starter = game.host;
  } else {
    const std::int32_t* loser_size = map_find(next.sizes, game.loser);
    if (loser_size == nullptr) return std::nullopt;
    if (*loser_size > 0) {
      starter = game.loser;
    } else {
      auto following = next_player_with_dice(next.members, next.sizes, game.loser);
      if (!following) return std::nullopt;
      starter = std::move(*following);
    }
  }
  next.rolls.clear();
  for (const auto& [member, size] : next.sizes) {
    if (size < 1) continue;
    std::vector<std::int32_t> dice;
    // Each die is one more than state.dice_random(6), and eliminated players get no roll entry.
    for (std::int32_t i = 0; i < size; ++i) dice.push_back(static_cast<std::int32_t>(state.dice_random(6)) + 1);
    next.rolls.emplace_back(member, std::move(dice));
  }
  next.phase = TablePhase::kPlay;
  next.round = game.round + 1;
  next.turn = std::move(starter);
  // mine gets the own device's roll, or an empty list if it has none.
  const std::vector<std::int32_t>* own = map_find(next.rolls, state.own_id);
  next.mine = own != nullptr ? *own : std::vector<std::int32_t>{};
  next.revealed.clear();
  next.bidder.clear();
  next.challenger.clear();
  next.loser.clear();
  next.quantity = 0;
  next.face = 0;
  next.actual = 0;
  return next;
}

std::optional<TableGame> table_apply_command(const TableGames& state, const TableGame& game, std::string_view actor,
                                             std::string_view action, std::string_view value) {
  // Any command on a finished or canceled game, or from a non-member, is refused, and only move
  // and bid may carry a value.
  if (table_phase_final(game.phase) || !contains_text(game.members, actor)) return std::nullopt;
  if (!value.empty() && action != "move" && action != "bid") return std::nullopt;
  const bool dice = game.kind == TableKind::kDice;
  const bool is_host = actor == game.host;
  const bool on_turn = game.phase == TablePhase::kPlay && actor == game.turn;

  // Joining is allowed only in the lobby, and only once per member.
  if (action == "join") {
    if (game.phase != TablePhase::kLobby || contains_text(game.accepted, actor)) return std::nullopt;
    TableGame next = game;
    next.accepted.emplace_back(actor);
    return next;
  }
  // Starting needs the host and every member joined; in a board game the host moves first.
  if (action == "start") {
    if (!is_host || game.phase != TablePhase::kLobby || game.accepted.size() != game.members.size())
      return std::nullopt;
    if (dice) return dice_new_round(state, game);
    TableGame next = game;
    next.phase = TablePhase::kPlay;
    next.turn = game.host;
    return next;
  }
  // Any member may leave at any unfinished phase, and leaving cancels the whole game for everyone.
  if (action == "leave") return cancel_table_game(game);
  if (action == "cancel") {
    if (!is_host) return std::nullopt;
    return cancel_table_game(game);
  }
  if (action == "move") {
    if (dice || !on_turn) return std::nullopt;
    return apply_board_move(game, value);
  }
  if (action == "bid") {
    if (!dice || !on_turn) return std::nullopt;
    return apply_bid(game, actor, value);
  }
  if (action == "challenge") {
    if (!dice || !on_turn || game.quantity <= 0) return std::nullopt;
    return apply_challenge(state, game, actor);
  }
  // Only the host starts the next round, and only from reveal.
  if (action == "roll") {
    if (!dice || game.phase != TablePhase::kReveal || !is_host) return std::nullopt;
    return dice_new_round(state, game);
  }
  return std::nullopt;
}

GameStepResult table_handle_command(TableGames& state, const GameCallbacks& callbacks, const TableGame& game,
                                    std::string_view member, const Json& command) {
  return detail::handle_command<TableRules>(state, callbacks, game, member, command);
}

// ---- exchange ------------------------------------------------------------------------------

Json table_command_message(const TableGame& game, std::string_view action, std::int32_t sequence,
                           std::string_view value) {
  return detail::command_message<TableRules>(game, action, sequence, value);
}

GameOutputs table_state_push(const TableGames& state, const GameCallbacks& callbacks, const TableGame& game,
                             std::string_view member) {
  return detail::state_message<TableRules>(state, callbacks, game, member);
}

GameOutputs table_outbox(TableGames& state, const GameCallbacks& callbacks) {
  return detail::outbox<TableRules>(state, callbacks);
}

void table_member_seen(TableGames& state, std::string_view member) {
  detail::forget_final_pushes<TableRules>(state, member);
}

GameOutputs table_receive(TableGames& state, const GameCallbacks& callbacks, std::string_view sender,
                          std::string_view group, std::string_view payload) {
  return detail::receive<TableRules>(state, callbacks, sender, group, payload);
}

GameStepResult table_save_and_notify(TableGames& state, const GameCallbacks& callbacks, TableGame game) {
  return detail::save_record<TableRules>(state, callbacks, std::move(game));
}

GameStepResult table_own_command(TableGames& state, const GameCallbacks& callbacks, std::string_view game_id,
                                 std::string_view action, std::string_view value) {
  return detail::own_command<TableRules>(state, callbacks, game_id, action, value);
}

// ---- view ----------------------------------------------------------------------------------

namespace {

std::string_view rules_text(TableKind kind) {
  if (kind == TableKind::kFour) {
    return "Drop a counter into a column. Connect four across, down or diagonally to win. Blue moves first.";
  }
  if (kind == TableKind::kReversi) {
    return "Place a disc to trap cream or blue discs between your own. All trapped lines flip. Turns pass "
           "automatically if there is no legal move. Most discs wins when neither player can move.";
  }
  if (kind == TableKind::kDice) {
    return "Each player starts with five private dice. Bid how many dice of a face exist across all players. "
           "Raise the quantity, or keep it and raise the face. On your turn, call a bluff instead. If at least "
           "that many exist, the challenger loses one die; otherwise the bidder loses one. No wild faces. The "
           "loser starts next, or the next player if eliminated. Last player with dice wins.";
  }
  if (kind == TableKind::kDots) {
    return "Join two neighboring dots. Close the fourth side of a box to claim it and take another turn. One "
           "line can claim two boxes. Most boxes wins after all 16 are claimed. Blue starts.";
  }
  if (kind == TableKind::kGomoku) {
    return "Take turns placing a stone on an empty square. Make five or more in a row across, down or "
           "diagonally. This compact freestyle game uses a 9 × 9 board, with no forbidden moves or opening "
           "restrictions. Blue starts.";
  }
  return "";
}

std::pair<int, int> board_size(TableKind kind) {
  if (kind == TableKind::kFour) return {7, 6};
  if (kind == TableKind::kReversi) return {8, 8};
  if (kind == TableKind::kDots) return {4, 4};
  if (kind == TableKind::kGomoku) return {9, 9};
  return {0, 0};
}

}  // namespace

// Builds the screen model for the own device: shared fields first, then a dice block or a board
// block. The can flags follow the checks of table_apply_command. A queued own command in pending
// blocks bids, moves and challenges until it clears.
Json table_view(const TableGame& game, std::string_view own_id) {
  const bool final = table_phase_final(game.phase);
  const bool waiting = !game.pending.empty();
  const bool my_turn = game.phase == TablePhase::kPlay && game.turn == own_id;
  Json view = Json::object();
  view["id"] = game.id;
  view["kind"] = table_kind_text(game.kind);
  view["title"] = table_kind_title(game.kind);
  view["rules"] = rules_text(game.kind);
  view["mode"] = table_mode_text(game.mode);
  view["group"] = game.group;
  view["phase"] = table_phase_text(game.phase);
  view["revision"] = game.revision;
  view["host"] = game.host;
  view["isHost"] = own_id == game.host;
  view["members"] = game.members;
  view["accepted"] = game.accepted;
  view["turn"] = game.turn;
  view["myTurn"] = my_turn;
  view["winner"] = game.winner;
  view["iWon"] = game.winner == own_id;
  view["pending"] = waiting;
  view["archived"] = game.archived;
  view["canJoin"] = game.phase == TablePhase::kLobby && !contains_text(game.accepted, own_id);
  view["canStart"] =
      game.phase == TablePhase::kLobby && own_id == game.host && game.accepted.size() == game.members.size();
  view["canLeave"] = !final;
  view["canCancel"] = own_id == game.host && !final;
  // A finished record can be removed only after its own queued command is gone.
  view["canRemove"] = final && !waiting;

  if (game.kind == TableKind::kDice) {
    view["round"] = game.round;
    Json sizes = Json::object();
    for (const auto& [member, size] : game.sizes) sizes[member] = size;
    view["sizes"] = std::move(sizes);
    const std::int32_t total = total_dice(game);
    view["totalDice"] = total;
    view["dice"] = game.mine;
    if (game.quantity >= 1) {
      view["bid"] = Json{{"quantity", game.quantity}, {"face", game.face}, {"bidder", game.bidder}};
    } else {
      view["bid"] = nullptr;
    }
    // minBid is the smallest bid that beats the standing one. Example: with 10 dice in play, a
    // standing 3:4 gives 3:5 and a standing 3:6 gives 4:1. A standing 10:6 leaves no higher bid,
    // so canBid is false and only a challenge remains.
    Json min_bid = nullptr;
    if (my_turn && !waiting) {
      if (game.quantity == 0) {
        min_bid = Json{{"quantity", 1}, {"face", 1}};
      } else if (game.face < 6) {
        min_bid = Json{{"quantity", game.quantity}, {"face", game.face + 1}};
      } else if (game.quantity < total) {
        min_bid = Json{{"quantity", game.quantity + 1}, {"face", 1}};
      }
    }
    view["canBid"] = !min_bid.is_null();
    view["minBid"] = std::move(min_bid);
    view["canChallenge"] = !waiting && game.quantity >= 1 && my_turn;
    view["canRoll"] = own_id == game.host && game.phase == TablePhase::kReveal;
    view["challenger"] = game.challenger;
    view["loser"] = game.loser;
    view["actual"] = game.actual;
    Json revealed = Json::object();
    for (const auto& [member, dice] : game.revealed) revealed[member] = dice;
    view["revealed"] = std::move(revealed);
    return view;
  }

  auto board = table_board(game);
  if (!board) return view;
  const auto [width, height] = board_size(game.kind);
  view["width"] = width;
  view["height"] = height;
  view["cells"] = board->cells;
  // seat stays 0 for a device that is not in the first two seats, and such a device gets no color.
  int seat = 0;
  for (std::size_t i = 0; i < game.members.size() && i < 2; ++i) {
    if (game.members[i] == own_id) seat = static_cast<int>(i) + 1;
  }
  view["player"] = seat;
  view["color"] = seat == 1 ? "blue" : seat == 2 ? "cream" : "";
  view["legal"] = my_turn && !waiting ? legal_moves(*board) : std::vector<std::int32_t>{};
  Json scores = Json::object();
  // A member's score is the number of cells holding that member's seat number; for dots the first
  // 40 cells are skipped.
  const std::size_t first_counted = game.kind == TableKind::kDots ? 40 : 0;
  for (std::size_t i = 0; i < game.members.size(); ++i) {
    int count = 0;
    for (std::size_t c = first_counted; c < board->cells.size(); ++c) {
      count += board->cells[c] == static_cast<std::int32_t>(i + 1) ? 1 : 0;
    }
    scores[game.members[i]] = count;
  }
  view["scores"] = std::move(scores);
  view["moves"] = game.moves.size();
  // lastMove is null before the first move.
  view["lastMove"] = game.moves.empty() ? Json(nullptr) : Json(game.moves.back());
  return view;
}

}  // namespace korvane::games
