// games.json: the chess games as stored, and the chat lines that their changes make.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "chess_games_detail.hpp"
#include "korvane/core/games/chess.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/game_json.hpp"
#include "korvane/core/hex.hpp"

namespace korvane::games {
namespace {

using detail::contains_text;
using detail::message_json;
using detail::name_of;
using detail::result_text_replaying;
using detail::same_set;

// ---- games.json ----

Json pending_json(const ChessGame& game) {
  // Each queued command is stored in the same object shape it is sent in, game id included, so
  // read_chess_game can read it back with read_chess_message.
  Json list = Json::array();
  for (const ChessCommand& command : game.pending) list.push_back(message_json(command, game.id));
  return list;
}

// All fourteen members are written every time, even when empty; read_chess_game treats "drawBy",
// "drawPly", "agreedDraw" and "claimedDraw" as optional and needs the rest.
Json game_json(const ChessGame& game) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(14);  // growing would copy the move list
  object["id"] = game.id;
  object["white"] = game.white;
  object["black"] = game.black;
  // The phase is stored as its text so that parse_chess_phase can read it back.
  object["phase"] = std::string(chess_phase_text(game.phase));
  object["moves"] = game.moves;
  object["resigned"] = game.resigned;
  object["drawBy"] = game.draw_by;
  object["drawPly"] = game.draw_ply;
  object["agreedDraw"] = game.agreed_draw;
  object["claimedDraw"] = game.claimed_draw;
  object["received"] = game.received;
  object["sent"] = game.sent;
  object["pending"] = pending_json(game);
  object["created"] = game.created;
  return object;
}

// Cuts toward zero, so 3.9 gives 3 and -3.9 gives -3; NaN, the infinities and anything outside the
// int64 range give no value.
std::optional<std::int64_t> truncated(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  // 2^63 is exactly representable; everything in [-2^63, 2^63) fits.
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

// Accepts text with surrounding whitespace and one leading '+', neither of which std::from_chars
// takes on its own. Example: " +42 " is trimmed to "42" and read as 42; "7.8" fails as an integer,
// is read as a double and is cut to 7.
std::optional<std::int64_t> number_from_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // The '+' is dropped only when something other than '-' follows it, so "+-5" keeps it and fails;
  // a lone "+" is kept and fails too.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  std::int64_t integer = 0;
  // The integer parse comes first so that values beyond a double's precision come back exact; it
  // must use up the whole text, otherwise "1.5" would be read as just the "1".
  if (auto [ptr, ec] = std::from_chars(begin, end, integer); ec == std::errc() && ptr == end) return integer;
  double decimal = 0;
  auto [ptr, ec] = std::from_chars(begin, end, decimal);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return truncated(decimal);
}

// A number as the stored games may hold it: an integer, a number with a fraction (cut toward
// zero) or a text holding one of these.
std::optional<std::int64_t> stored_number(const Json& value) {
  // This test comes before is_number_integer because nlohmann's is_number_integer is also true for
  // unsigned values; values above INT64_MAX are refused, not wrapped.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return truncated(value.get<double>());
  if (value.is_string()) return number_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// A missing key and a present but unreadable value both give no value; a caller that must tell
// them apart checks for the key first, as read_chess_game does for "drawPly".
std::optional<std::int64_t> stored_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return stored_number(*it);
}

// Fails as a whole if the key is missing, the value is not an array, it holds more than max_size
// items or any item is not a string, so a partly read list is never returned.
std::optional<std::vector<std::string>> string_array(const Json& object, std::string_view key, std::size_t max_size) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->size() > max_size) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const Json& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// True only when this change makes a counter reach the command limit: before it both counters were
// below kChessMaxCommands, and after it at least one is not. From that moment result_text reports
// "Draw · game command limit" even though nothing else changed.
bool command_limit_crossed(const ChessGame& old_game, const ChessGame& game) {
  const bool old_at_limit = std::max(old_game.received, old_game.sent) >= kChessMaxCommands;
  const bool new_below = game.received < kChessMaxCommands && game.sent < kChessMaxCommands;
  return !old_at_limit && !new_below;
}

std::optional<std::string> result_notice_text(const ChessGame& game, const ChessGame* old_game,
                                              const GameCallbacks& callbacks) {
  // Quick exit: if no member that feeds the result changed and no counter reached the limit, the
  // result cannot differ, so both replays are skipped.
  if (old_game != nullptr && old_game->moves == game.moves && same_set(old_game->resigned, game.resigned) &&
      old_game->agreed_draw == game.agreed_draw && old_game->claimed_draw == game.claimed_draw &&
      old_game->phase == game.phase && !command_limit_crossed(*old_game, game)) {
    return std::nullopt;
  }
  const std::string result = result_text_replaying(game);
  const std::string old_result = old_game != nullptr ? result_text_replaying(*old_game) : std::string();
  // A line is made only for a result that is new and not empty: a game first seen already decided
  // gets one, and an unchanged result gets none.
  if (result.empty() || result == old_result) return std::nullopt;
  constexpr std::size_t kWinsLength = 10;  // "White wins" and "Black wins"
  // Example: "White wins by resignation" keeps " by resignation" after its first ten characters
  // and becomes "<white's name> won by resignation · game ended"; a draw keeps its text, as in
  // "Draw · agreed · game ended".
  if (result.starts_with("White wins") || result.starts_with("Black wins")) {
    const std::string& winner = result.starts_with("White") ? game.white : game.black;
    return fmt::format("{} won{} · game ended", name_of(callbacks, winner), result.substr(kWinsLength));
  }
  return fmt::format("{} · game ended", result);
}

// Matches each saved game by id with the list from before the save and makes chat lines only for
// games that are new or changed and not archived. One game can yield several lines, in the order
// invite, start, close, result.
GameOutputs chess_notices(const ChessState& state, const std::vector<ChessGame>& old_games,
                          const GameCallbacks& callbacks) {
  GameOutputs outputs;
  for (const ChessGame& game : state.games) {
    const ChessGame* old_game = detail::find_record(old_games, game.id);
    if ((old_game != nullptr && *old_game == game) || game.phase == ChessPhase::kArchived) continue;
    const auto add = [&](std::string_view kind, std::string_view text) {
      outputs.emplace_back(chess_notice(state, game, kind, text));
    };
    // Only a game first seen in the offer phase counts as an invitation, and this holds for own
    // invitations as well as received ones.
    if (old_game == nullptr && game.phase == ChessPhase::kOffer) {
      add("invite",
          fmt::format("{} invited {} to play", name_of(callbacks, game.white), name_of(callbacks, game.black)));
    }
    if (game.phase == ChessPhase::kPlay && (old_game == nullptr || old_game->phase != ChessPhase::kPlay)) {
      add("start",
          fmt::format("Game started · {} vs {}", name_of(callbacks, game.white), name_of(callbacks, game.black)));
    }
    if (game.phase == ChessPhase::kDeclined && (old_game == nullptr || old_game->phase != ChessPhase::kDeclined)) {
      add("close", fmt::format("{} declined the invitation · game closed", name_of(callbacks, game.black)));
    } else if (game.phase == ChessPhase::kCanceled && old_game != nullptr && old_game->phase != ChessPhase::kCanceled) {
      add("close", "Invitation canceled · game closed");
    }
    if (auto text = result_notice_text(game, old_game, callbacks)) add("result", *text);
  }
  return outputs;
}

}  // namespace

// Removes any game with the same id and adds the changed one at the end of a fresh list, so
// state.games stays as it was if the save fails.
GameStepResult chess_store_game(ChessState& state, const GameCallbacks& callbacks, ChessGame changed) {
  std::vector<ChessGame> games;
  games.reserve(state.games.size() + 1);
  for (const ChessGame& game : state.games) {
    if (game.id != changed.id) games.push_back(game);
  }
  games.push_back(std::move(changed));
  return save_chess_games(state, callbacks, std::move(games));
}

// Live games keep their order and come first. Archived ones follow, newest created first, and the
// oldest ones beyond kChessMaxArchived are dropped; stable_sort keeps the given order among
// archived games with equal created times.
GameStepResult save_chess_games(ChessState& state, const GameCallbacks& callbacks, std::vector<ChessGame> games) {
  std::vector<ChessGame> ordered;
  std::vector<ChessGame> archived;
  ordered.reserve(games.size());
  for (ChessGame& game : games) {
    (game.phase == ChessPhase::kArchived ? archived : ordered).push_back(std::move(game));
  }
  std::stable_sort(archived.begin(), archived.end(),
                   [](const ChessGame& a, const ChessGame& b) { return a.created > b.created; });
  if (archived.size() > kChessMaxArchived) archived.resize(kChessMaxArchived);
  for (ChessGame& game : archived) ordered.push_back(std::move(game));

  const std::string text = chess_games_json(ordered);
  // A longer file would not load again, so it is never written.
  if (text.size() > kChessFileCap || !callbacks.save_file_callback || !callbacks.save_file_callback(text)) {
    // On any failure state.games keeps its old contents and only save_error is set; the empty
    // result tells callers that nothing was stored.
    state.save_error = std::string(kChessSaveError);
    return {};
  }
  state.save_error.reset();
  // The notices need the old list, so it is swapped out rather than overwritten and compared once
  // the new list is in place.
  std::vector<ChessGame> old_games = std::exchange(state.games, std::move(ordered));
  return {.accepted = true, .outputs = chess_notices(state, old_games, callbacks)};
}

// The id joins the game id and the kind, for example "game:chess:<id>:start", so each game has one
// id per kind of line; the chat is the opponent of own_id.
GameNotice chess_notice(const ChessState& state, const ChessGame& game, std::string_view kind, std::string_view text) {
  return GameNotice{.id = fmt::format("game:chess:{}:{}", game.id, kind),
                    .chat = chess_opponent(game, state.own_id),
                    .text = fmt::format("Chess · {}", text)};
}

std::string chess_games_json(const std::vector<ChessGame>& games) {
  Json list = Json::array();
  for (const ChessGame& game : games) list.push_back(game_json(game));
  return write_canonical_json(list);
}

// Refuses the whole game if any member is bad: own_id must be one of two different valid peers,
// every list must fit its limit and every number must lie in its range.
std::optional<ChessGame> read_chess_game(const Json& object, std::string_view own_id) {
  if (!object.is_object()) return std::nullopt;
  ChessGame game;
  const auto id = json_string(object, "id");
  const auto white = json_string(object, "white");
  const auto black = json_string(object, "black");
  if (!id || !is_game_id(*id)) return std::nullopt;
  if (!white || !black || !detail::is_peer_id(*white) || !detail::is_peer_id(*black) || *white == *black ||
      (*white != own_id && *black != own_id)) {
    return std::nullopt;
  }
  game.id = *id;
  game.white = *white;
  game.black = *black;

  auto moves = string_array(object, "moves", kChessMaxMoves);
  // "resigned" holds at most two entries, each of which must name a player; a repeated name is
  // folded into one.
  auto resigned = string_array(object, "resigned", 2);
  const auto pending = object.find("pending");
  if (!moves || !resigned || pending == object.end() || !pending->is_array() || pending->size() > kChessMaxPending) {
    return std::nullopt;
  }
  game.moves = std::move(*moves);
  for (const std::string& peer : *resigned) {
    if (peer != game.white && peer != game.black) return std::nullopt;
    if (!contains_text(game.resigned, peer)) game.resigned.push_back(peer);
  }
  for (const Json& entry : *pending) {
    auto command = read_chess_message(entry);
    if (!command) return std::nullopt;
    game.pending.push_back(std::move(*command));
  }

  const auto phase_text = json_string(object, "phase");
  const auto phase = phase_text ? parse_chess_phase(*phase_text) : std::nullopt;
  if (!phase) return std::nullopt;
  game.phase = *phase;

  // An absent "drawBy" means no draw offer is open, and a present one must name one of the
  // players.
  game.draw_by = json_string(object, "drawBy").value_or("");
  if (!game.draw_by.empty() && game.draw_by != game.white && game.draw_by != game.black) return std::nullopt;
  // When "drawPly" is missing, the field keeps the value ChessGame starts with. When present it
  // must run from -1 to the number of moves: with 12 moves, 12 is kept and 13 refuses the game.
  if (object.contains("drawPly")) {
    const auto draw_ply = stored_member(object, "drawPly");
    if (!draw_ply || *draw_ply < -1 || *draw_ply > static_cast<std::int64_t>(game.moves.size())) return std::nullopt;
    game.draw_ply = static_cast<std::int32_t>(*draw_ply);
  }
  game.agreed_draw = json_bool(object, "agreedDraw").value_or(false);
  game.claimed_draw = json_bool(object, "claimedDraw").value_or(false);

  const auto received = stored_member(object, "received");
  const auto sent = stored_member(object, "sent");
  const auto created = stored_member(object, "created");
  // Both counters run from 0 to kChessMaxCommands inclusive; "created" only has to be a readable
  // number.
  const auto counter_ok = [](const std::optional<std::int64_t>& n) { return n && *n >= 0 && *n <= kChessMaxCommands; };
  if (!counter_ok(received) || !counter_ok(sent) || !created) return std::nullopt;
  game.received = static_cast<std::int32_t>(*received);
  game.sent = static_cast<std::int32_t>(*sent);
  game.created = *created;

  // Each pending command must carry a seq already counted in "sent", and no two may share a seq,
  // because an acknowledgement removes every command with its seq.
  for (std::size_t i = 0; i < game.pending.size(); ++i) {
    if (game.pending[i].seq > game.sent) return std::nullopt;
    for (std::size_t j = i + 1; j < game.pending.size(); ++j) {
      if (game.pending[i].seq == game.pending[j].seq) return std::nullopt;
    }
  }
  // The stored moves must pass chess_replay_counted, or the game is refused.
  if (!chess_replay_counted(game.moves)) return std::nullopt;
  return game;
}

// A file that is too long, cannot be parsed, is not an array, or has a non-object among the
// entries read gives no games at all. Beyond that, single bad games are skipped, a repeated id
// keeps its first copy, and only the first kChessFileEntriesRead entries are read.
std::vector<ChessGame> load_chess_games(std::string_view text, std::string_view own_id) {
  if (text.size() > kChessFileCap) return {};
  const auto value = parse_json(text);
  if (!value || !value->is_array()) return {};
  const std::size_t considered = std::min(value->size(), kChessFileEntriesRead);
  for (std::size_t i = 0; i < considered; ++i) {
    if (!(*value)[i].is_object()) return {};
  }
  std::vector<ChessGame> games;
  for (std::size_t i = 0; i < considered; ++i) {
    auto game = read_chess_game((*value)[i], own_id);
    if (game && detail::find_record(games, game->id) == nullptr) games.push_back(std::move(*game));
  }
  return games;
}

}  // namespace korvane::games
