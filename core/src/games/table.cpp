/*
 * Validates, reads and writes the stored records of the two-player board games and the
 * multi-player Bluff Dice game, and supplies small helpers the rule code shares. read_table_game
 * turns one JSON object into a TableGame, then runs record_fits, which checks seats, bookkeeping,
 * the queued command and the position. A board game's position is checked by replaying its moves
 * through board_from_moves; a dice game's by cross-checking sizes, rolls, bid and reveal.
 * load_table_games applies this to a whole saved file, drops bad or repeated records, trims to the
 * active and archived caps and re-renders the file text with table_games_json.
 * next_player_with_dice gives the seat order used both here and by the dice rules.
 */
#include "korvane/core/games/table.hpp"

#include <algorithm>
#include <array>

#include "korvane/core/games/cell_board.hpp"
#include "korvane/core/games/game_json.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

using detail::contains_text;
using detail::is_peer_id;
using detail::json_int32;
using detail::map_find;
using detail::member_map_json;
using detail::read_id_list;
using detail::read_number_map;

// Each pair links an enum value to its stored text, and parse_table_kind and table_kind_text both
// read this one table, so a kind written by table_game_json reads back as the same kind.
constexpr detail::EnumTexts<TableKind, 5> kTableKindTexts{{{TableKind::kFour, "four"},
                                                           {TableKind::kReversi, "reversi"},
                                                           {TableKind::kDice, "dice"},
                                                           {TableKind::kDots, "dots"},
                                                           {TableKind::kGomoku, "gomoku"}}};
// Display titles for notices, alerts and the view; nothing parses them back.
constexpr detail::EnumTexts<TableKind, 5> kKindTitles{{{TableKind::kFour, "Four in a Row"},
                                                       {TableKind::kReversi, "Reversi"},
                                                       {TableKind::kDice, "Bluff Dice"},
                                                       {TableKind::kDots, "Dots and Boxes"},
                                                       {TableKind::kGomoku, "Gomoku"}}};
// Spoken mode is accepted only for Bluff Dice; record_fits refuses it for board games.
constexpr detail::EnumTexts<TableMode, 2> kModeTexts{{{TableMode::kApp, "app"}, {TableMode::kSpoken, "spoken"}}};
// Only dice games may be in reveal; board_fits refuses that phase.
constexpr detail::EnumTexts<TablePhase, 5> kTablePhaseTexts{{{TablePhase::kLobby, "lobby"},
                                                             {TablePhase::kPlay, "play"},
                                                             {TablePhase::kReveal, "reveal"},
                                                             {TablePhase::kDone, "done"},
                                                             {TablePhase::kCanceled, "canceled"}}};

// Only this many leading elements of a saved file are looked at; later ones are ignored, not
// rejected.
constexpr std::size_t kMaxFileElements = 96;
// Caps members, accepted and every per-member map read from a record; record_fits narrows the seat
// count further.
constexpr std::size_t kMaxMembers = 8;
// The only action names a command may carry; is_table_command, and through it pending_fits, test
// against this list.
constexpr std::array<std::string_view, 8> kCommands{"join", "leave", "cancel",    "start",
                                                    "move", "bid",   "challenge", "roll"};

// ---- reading -------------------------------------------------------------------------------

std::optional<std::vector<std::int32_t>> read_numbers(const Json& value, std::size_t max) {
  // A non-array, an array longer than max, or any single element json_int32 rejects refuses the
  // whole list; there is no partial result.
  if (!value.is_array() || value.size() > max) return std::nullopt;
  std::vector<std::int32_t> numbers;
  for (const Json& item : value) {
    auto number = json_int32(item);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  return numbers;
}

// Reads an optional object mapping member ids to at most five dice each. A missing key yields an
// empty map, but a present key that is not an object, has more than kMaxMembers entries, or holds
// any bad list refuses the record. Member names and die values are checked later, in dice_fit.
std::optional<MemberMap<std::vector<std::int32_t>>> read_dice_map(const Json& object, const char* key) {
  MemberMap<std::vector<std::int32_t>> map;
  auto it = object.find(key);
  if (it == object.end()) return map;
  if (!it->is_object() || it->size() > kMaxMembers) return std::nullopt;
  for (const auto& [member, value] : it->items()) {
    auto dice = read_numbers(value, 5);
    if (!dice) return std::nullopt;
    map.emplace_back(member, std::move(*dice));
  }
  return map;
}

// A queued own command must be a command of this very game with the own sequence number.
bool pending_fits(const TableGame& game) {
  if (game.pending.empty()) return true;
  // The queued text must parse as an object with version 1, this game's id, the sequence number in
  // sent, a known action, a value of at most kTableMaxValueUnits UTF-16 units, and a revision from
  // 1 to this record's revision. Example: with sent 4 and revision 7, a pending command with s 3
  // or r 8 fails.
  auto command = read_json_object(game.pending);
  if (!command) return false;
  auto v = detail::json_int32_member(*command, "v");
  auto g = json_string(*command, "g");
  auto s = detail::json_int32_member(*command, "s");
  auto a = json_string(*command, "a");
  auto x = json_string(*command, "x");
  auto r = detail::json_int32_member(*command, "r");
  // An empty optional compares unequal to any value, so a missing v, g or s fails these
  // comparisons.
  return v == 1 && g == game.id && s == game.sent && a && is_table_command(*a) && x &&
         detail::utf16_length(*x) <= kTableMaxValueUnits && r && *r >= 1 && *r <= game.revision;
}

// Callers run this only after each size is checked to lie in 0 to 5, with at most kMaxMembers
// entries, so the total stays small.
std::int32_t sum_sizes(const MemberMap<std::int32_t>& sizes) {
  std::int32_t total = 0;
  for (const auto& [member, size] : sizes) total += size;
  return total;
}

// Keeps the order of the map; a size of 0 means the player is out.
std::vector<std::string> players_with_dice(const MemberMap<std::int32_t>& sizes) {
  std::vector<std::string> players;
  for (const auto& [member, size] : sizes) {
    if (size > 0) players.push_back(member);
  }
  return players;
}

bool empty_or_member(const TableGame& game, const std::string& id) {
  return id.empty() || contains_text(game.members, id);
}

// The keys of `map` are exactly `players`, each once, and each holds as many dice as its size.
bool dice_match_sizes(const MemberMap<std::vector<std::int32_t>>& map, const std::vector<std::string>& players,
                      const MemberMap<std::int32_t>& sizes) {
  // Comparing counts, then each key against players, then each player against the keys, rules out
  // extra and missing entries. A repeated key passes the first two checks but leaves some player
  // without an entry, which the last loop catches.
  if (map.size() != players.size()) return false;
  for (const auto& [member, dice] : map) {
    if (!contains_text(players, member)) return false;
    const std::int32_t* size = map_find(sizes, member);
    if (size == nullptr || static_cast<std::size_t>(*size) != dice.size()) return false;
  }
  for (const auto& player : players) {
    if (map_find(map, player) == nullptr) return false;
  }
  return true;
}

// Replays the stored moves to rebuild the position. A move list board_from_moves rejects makes the
// record unfit, and every dice field must hold its zero or empty value for a board game.
bool board_fits(const TableGame& game) {
  auto board = table_board(game);
  if (!board) return false;
  if (!game.sizes.empty() || !game.rolls.empty() || !game.mine.empty() || !game.revealed.empty() || game.round != 0 ||
      game.quantity != 0 || game.face != 0 || game.actual != 0 || !game.bidder.empty() || !game.challenger.empty() ||
      !game.loser.empty()) {
    return false;
  }
  // A lobby has no moves yet; a canceled game may keep the moves made before the cancel.
  if (game.phase == TablePhase::kLobby) return game.moves.empty() && game.turn.empty() && game.winner.empty();
  if (game.phase == TablePhase::kCanceled) return game.turn.empty() && game.winner.empty();
  // board->turn and board->winner are seat numbers starting at 1, so seat 1 is members[0], the
  // host. In play the board must show no result, and the stored turn must name the seat to move.
  if (game.phase == TablePhase::kPlay) {
    return board->winner == -1 && game.turn == game.members[static_cast<std::size_t>(board->turn - 1)] &&
           game.winner.empty();
  }
  // A board winner of 0 means a draw, stored as the text draw; any other value must match the
  // member in that seat.
  if (game.phase == TablePhase::kDone) {
    if (board->winner == -1 || !game.turn.empty()) return false;
    return game.winner ==
           (board->winner == 0 ? std::string("draw") : game.members[static_cast<std::size_t>(board->winner - 1)]);
  }
  return false;  // "reveal" belongs to Bluff Dice
}

// Checks a Bluff Dice record in two layers: ranges and membership that hold in every phase, then
// the arithmetic of the current phase. The die count follows a fixed ledger. Every member starts
// with 5 and each challenge removes exactly one, so with n members the play phase of round r holds
// 5n minus r plus 1 dice, and the reveal after it holds one fewer.
bool dice_fit(const TableGame& game, std::string_view own_id) {
  const auto n = static_cast<std::int32_t>(game.members.size());
  if (!game.moves.empty() || game.round < 0 || game.round > 39 || game.quantity < 0 || game.quantity > 40 ||
      game.face < 0 || game.face > 6 || game.actual < 0 || game.actual > 40) {
    return false;
  }
  // Any role may be empty, but a non-empty one must name a seat at the table.
  for (const std::string* id : {&game.turn, &game.bidder, &game.challenger, &game.loser, &game.winner}) {
    if (!empty_or_member(game, *id)) return false;
  }
  for (const auto& [member, size] : game.sizes) {
    if (!contains_text(game.members, member) || size < 0 || size > 5) return false;
  }
  for (const auto* map : {&game.rolls, &game.revealed}) {
    for (const auto& [member, dice] : *map) {
      if (!contains_text(game.members, member) || dice.empty() || dice.size() > 5) return false;
      for (std::int32_t die : dice) {
        if (die < 1 || die > 6) return false;
      }
    }
  }
  for (std::int32_t die : game.mine) {
    if (die < 1 || die > 6) return false;
  }

  // Before start and after a cancel the record carries no dice state at all, which is the shape
  // cancel_table_game leaves behind.
  if (game.phase == TablePhase::kLobby || game.phase == TablePhase::kCanceled) {
    return game.round == 0 && game.quantity == 0 && game.face == 0 && game.actual == 0 && game.sizes.empty() &&
           game.rolls.empty() && game.mine.empty() && game.revealed.empty() && game.turn.empty() &&
           game.bidder.empty() && game.challenger.empty() && game.loser.empty() && game.winner.empty();
  }

  // From here the game has started, so every member has a size entry, with 0 for an eliminated
  // player.
  if (game.round < 1 || game.sizes.size() != game.members.size()) return false;
  for (const auto& member : game.members) {
    if (map_find(game.sizes, member) == nullptr) return false;
  }
  const std::int32_t total = sum_sizes(game.sizes);
  const std::vector<std::string> players = players_with_dice(game.sizes);

  if (game.phase == TablePhase::kPlay) {
    // Example: three members hold 15 dice in round 1 and 13 in round 3, after two challenges. At
    // least two players must still hold dice, and the turn must be one of them.
    if (total != 5 * n - game.round + 1 || players.size() < 2 || !contains_text(players, game.turn)) return false;
    // The own dice in mine must be exactly as many as the own size, so an eliminated own player
    // has none.
    const std::int32_t* own = map_find(game.sizes, own_id);
    if (own == nullptr || static_cast<std::size_t>(*own) != game.mine.size()) return false;
    if (!game.challenger.empty() || !game.loser.empty() || !game.winner.empty() || !game.revealed.empty() ||
        game.actual != 0) {
      return false;
    }
    // While a bid stands, its bidder still holds dice, its quantity cannot exceed the dice in
    // play, and the turn is the next player with dice after the bidder. With no bid, face and
    // bidder are empty.
    if (game.quantity > 0) {
      if (game.face <= 0 || !contains_text(players, game.bidder) || total < game.quantity) return false;
      if (next_player_with_dice(game.members, game.sizes, game.bidder) != game.turn) return false;
    } else if (game.face != 0 || !game.bidder.empty()) {
      return false;
    }
    // Only the host's copy keeps every roll: one roll per player with dice, each the size of that
    // player's dice, with the host's own roll equal to mine.
    if (own_id == game.host) {
      if (!dice_match_sizes(game.rolls, players, game.sizes)) return false;
      const std::vector<std::int32_t>* host_roll = map_find(game.rolls, game.host);
      if (game.mine != (host_roll != nullptr ? *host_roll : std::vector<std::int32_t>{})) return false;
    }
    return true;
  }

  // "reveal" and "done": the challenged round is on show.
  if (total != 5 * n - game.round) return false;
  // After a challenge no roll stays secret, so mine, rolls and turn are empty, while the
  // challenged bid stays on show.
  if (!game.mine.empty() || !game.rolls.empty() || !game.turn.empty() || game.quantity <= 0 || game.face <= 0) {
    return false;
  }
  // The bidder and challenger are distinct members; the loser must be one of them, as checked
  // below.
  if (!contains_text(game.members, game.bidder) || !contains_text(game.members, game.challenger) ||
      !contains_text(game.members, game.loser) || game.bidder == game.challenger) {
    return false;
  }
  // Gives the loser back the die just lost, to rebuild the sizes the challenged round was played
  // with, and the revealed hands must fit those sizes. Example: a loser left with 0 is restored to
  // 1 and must still appear in revealed with one die.
  MemberMap<std::int32_t> restored = game.sizes;
  bool found_loser = false;
  for (auto& [member, size] : restored) {
    if (member == game.loser && !found_loser) {
      ++size;
      found_loser = true;
    }
    if (size > 5) return false;
  }
  if (!found_loser) return false;
  if (!dice_match_sizes(game.revealed, players_with_dice(restored), restored)) return false;
  // Counts the dice showing the bid face across every revealed hand, with no wild faces.
  std::int32_t showing = 0;
  for (const auto& [member, dice] : game.revealed) {
    for (std::int32_t die : dice) showing += die == game.face ? 1 : 0;
  }
  if (game.actual != showing || sum_sizes(restored) < game.quantity) return false;
  // The challenger must be the player who came right after the bidder in that round.
  if (next_player_with_dice(game.members, restored, game.bidder) != game.challenger) return false;
  // The bid fails when fewer dice show than were bid. Example: a bid of 4 threes with 3 showing
  // makes the bidder the loser; 4 or more showing makes the challenger the loser.
  if (game.loser != (game.actual < game.quantity ? game.bidder : game.challenger)) return false;
  // Reveal continues while two or more players hold dice; in done exactly one does, and that
  // player must be the winner.
  if (game.phase == TablePhase::kReveal) return players.size() > 1 && game.winner.empty();
  return players.size() == 1 && game.winner == players.front();
}

// Runs every check on a freshly read record for the device whose id is own_id, from the ids up to
// the position; any failing step refuses the record.
bool record_fits(const TableGame& game, std::string_view own_id) {
  // 1. ids and kind
  if (!is_game_id(game.id) || !(game.group.empty() || is_peer_id(game.group))) {
    return false;
  }
  // 2. seats
  const bool dice = game.kind == TableKind::kDice;
  const std::size_t n = game.members.size();
  // Board games seat exactly two members; Bluff Dice seats three to eight.
  if (dice ? (n < 3 || n > 8) : n != 2) return false;
  for (const auto& member : game.members) {
    if (!is_peer_id(member)) return false;
  }
  // The host sits in the first seat, and a record is kept only on a device whose id is a member.
  if (game.host != game.members.front() || !contains_text(game.members, own_id)) return false;
  // 3. group and mode
  if (dice && game.group.empty()) return false;
  // Dice games need a group, and spoken mode exists only for dice.
  if (!(game.mode == TableMode::kApp || (dice && game.mode == TableMode::kSpoken))) return false;
  // 4. revision
  if (game.revision < 1 || game.revision > kTableMaxRevision) return false;
  // 5. who has joined
  if (!contains_text(game.accepted, game.host)) return false;
  for (const auto& member : game.accepted) {
    if (!contains_text(game.members, member)) return false;
  }
  // Once play has begun, every member must have joined.
  if ((game.phase == TablePhase::kPlay || game.phase == TablePhase::kReveal || game.phase == TablePhase::kDone) &&
      game.accepted.size() != n) {
    return false;
  }
  // 6. own bookkeeping
  if (game.sent < 0 || game.sent > kTableMaxSequence || game.pending.size() > kTableMaxPending) return false;
  // Only a finished or canceled game may be archived.
  if (game.archived && !table_phase_final(game.phase)) return false;
  // 7. host bookkeeping
  for (const auto& [member, value] : game.processed) {
    if (!contains_text(game.members, member) || value < 0 || value > kTableMaxSequence) return false;
  }
  for (const auto& [member, value] : game.acknowledgements) {
    if (!contains_text(game.members, member) || value < 0 || value > game.revision) return false;
  }
  // 8. a member's copy never holds what only the host knows
  if (own_id != game.host && (!game.rolls.empty() || !game.processed.empty() || !game.acknowledgements.empty())) {
    return false;
  }
  // 9. the queued command
  if (!pending_fits(game)) return false;
  // 10. the position
  return dice ? dice_fit(game, own_id) : board_fits(game);
}

}  // namespace

std::uint8_t random_below_u8(std::uint8_t n) {
  // Requires: n >= 1. One byte a draw.
  return static_cast<std::uint8_t>(korvane::random_below(n, 1));
}

bool table_phase_final(TablePhase phase) { return phase == TablePhase::kDone || phase == TablePhase::kCanceled; }

std::string_view table_kind_text(TableKind kind) { return detail::enum_text(kTableKindTexts, kind); }
std::optional<TableKind> parse_table_kind(std::string_view text) { return detail::parse_enum(kTableKindTexts, text); }
std::string_view table_mode_text(TableMode mode) { return detail::enum_text(kModeTexts, mode); }
std::optional<TableMode> parse_table_mode(std::string_view text) { return detail::parse_enum(kModeTexts, text); }
std::string_view table_phase_text(TablePhase phase) { return detail::enum_text(kTablePhaseTexts, phase); }
std::optional<TablePhase> parse_table_phase(std::string_view text) {
  return detail::parse_enum(kTablePhaseTexts, text);
}

bool is_table_command(std::string_view action) {
  return std::find(kCommands.begin(), kCommands.end(), action) != kCommands.end();
}

std::string_view table_kind_title(TableKind kind) { return detail::enum_text(kKindTitles, kind); }

// Dice has no board. The trailing return covers a kind value outside the listed enumerators.
std::optional<BoardKind> table_board_kind(TableKind kind) {
  switch (kind) {
    case TableKind::kFour:
      return BoardKind::kFour;
    case TableKind::kReversi:
      return BoardKind::kReversi;
    case TableKind::kDots:
      return BoardKind::kDots;
    case TableKind::kGomoku:
      return BoardKind::kGomoku;
    case TableKind::kDice:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<CellBoard> table_board(const TableGame& game) {
  const std::optional<BoardKind> kind = table_board_kind(game.kind);
  if (!kind) return std::nullopt;
  return board_from_moves(*kind, game.moves);
}

std::optional<TableGame> read_table_game(const Json& value, std::string_view own_id) {
  // Every field is read before any cross-field check, so record_fits always sees a complete
  // record.
  if (!value.is_object()) return std::nullopt;
  TableGame game;
  // Kind, mode and phase are read at this edge only; an unknown text refuses the record.
  const bool texts_read = detail::read_text_members(value, {{"id", &game.id},
                                                            {"group", &game.group},
                                                            {"host", &game.host},
                                                            {"turn", &game.turn},
                                                            {"bidder", &game.bidder},
                                                            {"challenger", &game.challenger},
                                                            {"loser", &game.loser},
                                                            {"winner", &game.winner}});
  if (!texts_read || !detail::read_enum_member(value, "kind", parse_table_kind, game.kind) ||
      !detail::read_enum_member(value, "mode", parse_table_mode, game.mode) ||
      !detail::read_enum_member(value, "phase", parse_table_phase, game.phase)) {
    return std::nullopt;
  }
  // read_id_list caps both lists at kMaxMembers; record_fits narrows the seat counts later.
  auto members = read_id_list(value, "members", kMaxMembers);
  auto accepted = read_id_list(value, "accepted", kMaxMembers);
  if (!members || !accepted) return std::nullopt;
  game.members = std::move(*members);
  game.accepted = std::move(*accepted);

  // All five numbers are required, and a missing or non-int32 one refuses the record.
  const std::pair<const char*, std::int32_t*> numbers[] = {{"revision", &game.revision},
                                                           {"round", &game.round},
                                                           {"quantity", &game.quantity},
                                                           {"face", &game.face},
                                                           {"actual", &game.actual}};
  for (const auto& [key, field] : numbers) {
    auto number = detail::json_int32_member(value, key);
    if (!number) return std::nullopt;
    *field = *number;
  }
  // moves and mine must be present even when empty; moves may hold at most 81 entries and mine at
  // most 5.
  auto moves_it = value.find("moves");
  auto mine_it = value.find("mine");
  if (moves_it == value.end() || mine_it == value.end()) return std::nullopt;
  auto moves = read_numbers(*moves_it, 81);
  auto mine = read_numbers(*mine_it, 5);
  if (!moves || !mine) return std::nullopt;
  game.moves = std::move(*moves);
  game.mine = std::move(*mine);

  auto sizes = read_number_map(value, "sizes", kMaxMembers);
  auto processed = read_number_map(value, "processed", kMaxMembers);
  auto acknowledgements = read_number_map(value, "acknowledgements", kMaxMembers);
  auto revealed = read_dice_map(value, "revealed");
  auto rolls = read_dice_map(value, "rolls");
  if (!sizes || !processed || !acknowledgements || !revealed || !rolls) return std::nullopt;
  game.sizes = std::move(*sizes);
  game.processed = std::move(*processed);
  game.acknowledgements = std::move(*acknowledgements);
  game.revealed = std::move(*revealed);
  game.rolls = std::move(*rolls);

  // sent, pending and archived may be absent and then keep their defaults, but a present value of
  // the wrong type refuses the record.
  if (auto it = value.find("sent"); it != value.end()) {
    auto sent = json_int32(*it);
    if (!sent) return std::nullopt;
    game.sent = *sent;
  }
  if (auto it = value.find("pending"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    game.pending = it->get<std::string>();
  }
  if (auto it = value.find("archived"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    game.archived = it->get<bool>();
  }
  // Only a record that passes every consistency check is returned.
  if (!record_fits(game, own_id)) return std::nullopt;
  return game;
}

// Writes every field, host-only ones included, under the keys read_table_game expects, so a saved
// record can be read back.
Json table_game_json(const TableGame& game) {
  Json object = Json::object();
  object["id"] = game.id;
  object["kind"] = table_kind_text(game.kind);
  object["group"] = game.group;
  object["host"] = game.host;
  object["members"] = game.members;
  object["mode"] = table_mode_text(game.mode);
  object["accepted"] = game.accepted;
  object["phase"] = table_phase_text(game.phase);
  object["revision"] = game.revision;
  object["moves"] = game.moves;
  object["sizes"] = member_map_json(game.sizes);
  object["round"] = game.round;
  object["turn"] = game.turn;
  object["quantity"] = game.quantity;
  object["face"] = game.face;
  object["bidder"] = game.bidder;
  object["challenger"] = game.challenger;
  object["loser"] = game.loser;
  object["actual"] = game.actual;
  object["winner"] = game.winner;
  object["mine"] = game.mine;
  object["revealed"] = member_map_json(game.revealed);
  object["rolls"] = member_map_json(game.rolls);
  object["processed"] = member_map_json(game.processed);
  object["acknowledgements"] = member_map_json(game.acknowledgements);
  object["sent"] = game.sent;
  object["pending"] = game.pending;
  object["archived"] = game.archived;
  return object;
}

// load_table_games uses this same function to rebuild file_text from the records it keeps.
std::string table_games_json(const std::vector<TableGame>& records) {
  Json array = Json::array();
  for (const TableGame& game : records) array.push_back(table_game_json(game));
  return write_canonical_json(array);
}

// Builds the in-memory state from saved text. Missing text, text over kTableFileCap, text that is
// not a JSON array, or a non-object among the first kMaxFileElements entries leaves an empty state
// with only own_id set.
TableGames load_table_games(std::string own_id, std::optional<std::string_view> text) {
  TableGames state{.own_id = std::move(own_id)};
  if (!text || text->size() > kTableFileCap) return state;
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return state;
  std::vector<TableGame> taken;
  const std::size_t considered = std::min(value->size(), kMaxFileElements);
  for (std::size_t i = 0; i < considered; ++i) {
    if (!(*value)[i].is_object()) return state;  // one foreign element drops the whole file
  }
  // Records that fail to read are skipped one by one, and when an id repeats, the first readable
  // copy wins.
  for (std::size_t i = 0; i < considered; ++i) {
    auto game = read_table_game((*value)[i], state.own_id);
    if (!game) continue;
    const bool seen = std::any_of(taken.begin(), taken.end(), [&](const TableGame& g) { return g.id == game->id; });
    if (!seen) taken.push_back(std::move(*game));
  }
  std::vector<TableGame> active;
  std::vector<TableGame> archived;
  // Splits the records by their archived flag while keeping file order, then keeps the last
  // kTableMaxActive active and the last kTableMaxArchived archived records, with active ones
  // first. Example: with a cap of N and N plus 3 active records, the first three active records
  // are dropped.
  for (auto& game : taken) (game.archived ? archived : active).push_back(std::move(game));
  const std::size_t skip_active = active.size() > kTableMaxActive ? active.size() - kTableMaxActive : 0;
  const std::size_t skip_archived = archived.size() > kTableMaxArchived ? archived.size() - kTableMaxArchived : 0;
  state.records.assign(std::make_move_iterator(active.begin() + static_cast<std::ptrdiff_t>(skip_active)),
                       std::make_move_iterator(active.end()));
  state.records.insert(state.records.end(),
                       std::make_move_iterator(archived.begin() + static_cast<std::ptrdiff_t>(skip_archived)),
                       std::make_move_iterator(archived.end()));
  // file_text is re-rendered from what was kept, so it can differ from the input text.
  state.file_text = table_games_json(state.records);
  return state;
}

TableGame new_table_lobby(std::string id, TableKind kind, std::string group, std::string host,
                          std::vector<std::string> members, TableMode mode) {
  // host is copied rather than moved because it also seeds accepted; the host counts as joined
  // from the start, and the record starts at revision 1.
  TableGame game{.id = std::move(id),
                 .kind = kind,
                 .group = std::move(group),
                 .host = host,
                 .members = std::move(members),
                 .mode = mode,
                 .accepted = {host},
                 .phase = TablePhase::kLobby,
                 .revision = 1};
  return game;
}

// Stops at the first member that is not a peer id or that member_callback refuses for the group.
bool all_members_ok(const std::vector<std::string>& members, std::string_view group,
                    const MemberCallback& member_callback) {
  for (const auto& member : members) {
    if (!is_peer_id(member) || !member_callback(group, member)) return false;
  }
  return true;
}

bool has_open_table_game(const std::vector<TableGame>& records, TableKind kind, std::string_view group,
                         const std::vector<std::string>& members) {
  // Compares seats as sets, ignoring order: the lists are the same size and each is contained in
  // the other.
  const auto same_set = [&](const std::vector<std::string>& other) {
    if (other.size() != members.size()) return false;
    for (const auto& m : members) {
      if (!contains_text(other, m)) return false;
    }
    for (const auto& m : other) {
      if (!contains_text(members, m)) return false;
    }
    return true;
  };
  // Only unfinished games count, so a finished or canceled game with the same kind, group and
  // members does not block a new one.
  return std::any_of(records.begin(), records.end(), [&](const TableGame& game) {
    return game.kind == kind && game.group == group && !table_phase_final(game.phase) && same_set(game.members);
  });
}

// Returns the first seat after player, going round the table, whose size is above 0; player itself
// is tried last, at k equal to n. Example: with members A, B, C and sizes A 2, B 0, C 1, player A
// gives C and player C gives A. A seat with no entry in sizes ends the search with no result.
std::optional<std::string> next_player_with_dice(const std::vector<std::string>& members,
                                                 const MemberMap<std::int32_t>& sizes, std::string_view player) {
  const std::size_t n = members.size();
  if (n == 0) return std::nullopt;
  std::size_t start = n - 1;  // a non-member starts before the first seat, so the first seat comes first
  for (std::size_t i = 0; i < n; ++i) {
    if (members[i] == player) {
      start = i;
      break;
    }
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const std::string& candidate = members[(start + k) % n];
    const std::int32_t* size = map_find(sizes, candidate);
    if (size == nullptr) return std::nullopt;
    if (*size > 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace korvane::games
