/*
 * Plays single-player board matches against the computer for four board kinds, with at most one
 * stored match per kind. Each match stores only its level and its move list and is rebuilt by
 * replaying the moves through board_from_moves. solo_apply_move appends the user's move after
 * checking that the caller's copy is current. choose_solo_move gives the computer, as player 2, an
 * immediate win, then for connect-style boards a block, and otherwise the best result of a shallow
 * minimax over solo_candidates scored by solo_evaluate. Matches load from and save to a JSON
 * array.
 */
#include "korvane/core/games/solo.hpp"

#include <array>

#include "cell_board_detail.hpp"
#include "korvane/core/games/game_json.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

constexpr std::int32_t kWinScore = 100000;

// Every straight run of `length` cells on a width x height board in the four directions right,
// down, down-right and up-right, listed once so the evaluation only sums.
template <int Width, int Height, int Length>
struct Windows {
  // Example for 7x6 with length 4: 6*4 across, 7*3 down, and 2*4*3 diagonal give 69 windows. For
  // 9x9 with length 5 the count is 45 + 45 + 50 = 140.
  static constexpr int kCount =
      Height * (Width - Length + 1) + Width * (Height - Length + 1) + 2 * (Width - Length + 1) * (Height - Length + 1);
  std::array<std::array<std::uint8_t, Length>, kCount> cells{};

  constexpr Windows() {
    constexpr int kSteps[4][2] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}};  // (row, column)
    int n = 0;
    for (const auto& step : kSteps) {
      for (int row = 0; row < Height; ++row) {
        for (int column = 0; column < Width; ++column) {
          const int last_row = row + step[0] * (Length - 1);
          const int last_column = column + step[1] * (Length - 1);
          // Columns never decrease, so only the right edge needs checking there; the up-right step
          // can pass above row 0.
          if (last_row < 0 || last_row >= Height || last_column >= Width) continue;
          for (int k = 0; k < Length; ++k) {
            // Cells are numbered column + Width * row; the largest index is 80 on 9x9, which fits
            // in uint8_t.
            cells[n][k] = static_cast<std::uint8_t>((column + step[1] * k) + Width * (row + step[0] * k));
          }
          ++n;
        }
      }
    }
  }
};

constexpr Windows<7, 6, 4> kFourWindows{};
constexpr Windows<9, 9, 5> kGomokuWindows{};

template <class W>
std::int32_t window_score(const W& windows, const std::vector<std::int32_t>& cells, std::int32_t player) {
  std::int32_t score = 0;
  for (const auto& window : windows.cells) {
    std::int32_t own = 0;
    std::int32_t opp = 0;
    for (std::uint8_t cell : window) {
      const std::int32_t v = cells[cell];
      if (v == player) {
        ++own;
      } else if (v != 0) {
        ++opp;
      }
    }
    // A window holding only one side's stones scores the cube of their count. Example: three own
    // stones and one empty cell give +27. Mixed windows add nothing, and empty windows add 0 to
    // both sides.
    if (opp == 0) score += own * own * own;
    if (own == 0) score -= opp * opp * opp;
  }
  return score;
}

constexpr detail::EnumTexts<SoloLevel, 2> kLevelTexts{
    {{SoloLevel::kFriendly, "friendly"}, {SoloLevel::kThoughtful, "thoughtful"}}};

// One file entry, or nothing when any rule refuses it.
std::optional<SoloMatch> read_solo_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // Kind and level are read at this edge only; an unknown text refuses the entry.
  SoloMatch match;
  if (!detail::read_enum_member(entry, "kind", parse_board_kind, match.kind) ||
      !detail::read_enum_member(entry, "level", parse_solo_level, match.level)) {
    return std::nullopt;
  }
  auto moves_it = entry.find("moves");
  if (moves_it == entry.end() || !moves_it->is_array()) return std::nullopt;
  // The move count is capped before any move is read.
  if (moves_it->size() > static_cast<std::size_t>(max_moves(match.kind))) return std::nullopt;
  for (const Json& move : *moves_it) {
    auto value = detail::json_int32(move);
    if (!value) return std::nullopt;
    match.moves.push_back(*value);
  }
  // An entry whose moves do not replay into a board is refused.
  if (!board_from_moves(match.kind, match.moves)) return std::nullopt;
  return match;
}

}  // namespace

std::string_view solo_level_text(SoloLevel level) { return detail::enum_text(kLevelTexts, level); }

std::optional<SoloLevel> parse_solo_level(std::string_view text) { return detail::parse_enum(kLevelTexts, text); }

std::vector<SoloMatch> load_solo_games(std::optional<std::string_view> text) {
  std::vector<SoloMatch> matches;
  // Missing or oversized text, or a bad top-level array, gives an empty list instead of an error.
  if (!text || text->size() > kSoloFileCap) return matches;
  auto value = parse_json(*text);
  if (!value || !value->is_array() || value->size() > kMaxSoloMatches) return matches;
  for (const Json& entry : *value) {
    // A later entry of the same kind replaces an earlier one.
    if (auto match = read_solo_entry(entry)) put_solo_match(matches, std::move(*match));
  }
  return matches;
}

std::string solo_games_json(const std::vector<SoloMatch>& matches) {
  Json array = Json::array();
  for (const SoloMatch& match : matches) {
    Json object = Json::object();
    object["kind"] = board_kind_text(match.kind);
    object["level"] = solo_level_text(match.level);
    object["moves"] = match.moves;
    array.push_back(std::move(object));
  }
  return write_canonical_json(array);
}

// Keeps at most one match per kind; a replacement keeps the old position in the list.
void put_solo_match(std::vector<SoloMatch>& matches, SoloMatch match) {
  for (SoloMatch& stored : matches) {
    if (stored.kind == match.kind) {
      stored = std::move(match);
      return;
    }
  }
  matches.push_back(std::move(match));
}

bool solo_apply_move(std::vector<SoloMatch>& matches, const SoloMatch& expected, std::int32_t move,
                     std::int32_t player) {
  for (const SoloMatch& stored : matches) {
    if (stored.kind != expected.kind) continue;
    // The caller's copy must still be current: a match changed meanwhile is not touched.
    if (stored.moves != expected.moves || stored.level != expected.level) return false;
    auto board = board_from_moves(stored.kind, stored.moves);
    // The move must be made by the player on turn and must be legal on the replayed board.
    if (!board || board->turn != player || !apply_move(*board, move)) return false;
    SoloMatch next = stored;
    next.moves.push_back(move);
    put_solo_match(matches, std::move(next));
    return true;
  }
  return false;
}

std::vector<std::int32_t> solo_candidates(const CellBoard& board) {
  std::vector<std::int32_t> legal = legal_moves(board);
  if (board.kind != BoardKind::kGomoku) return legal;
  bool any_stone = false;
  for (std::int32_t v : board.cells) any_stone = any_stone || v != 0;
  // The first stone on an empty Gomoku board goes only to cell 40, the centre of the 9x9 grid (row
  // 4, column 4).
  if (!any_stone) return legal.empty() ? legal : std::vector<std::int32_t>{40};
  std::vector<std::int32_t> near;
  // On a board that already holds stones, only legal cells touching a stone in any of the eight
  // directions are tried, which keeps the search small.
  for (std::int32_t cell : legal) {
    const int row = cell / 9;
    const int column = cell % 9;
    bool found = false;
    for (int r = row - 1; r <= row + 1 && !found; ++r) {
      for (int c = column - 1; c <= column + 1 && !found; ++c) {
        if (r < 0 || r >= 9 || c < 0 || c >= 9 || (r == row && c == column)) continue;
        found = board.cells[static_cast<std::size_t>(c + 9 * r)] != 0;
      }
    }
    if (found) near.push_back(cell);
  }
  return near;
}

std::int32_t solo_minimax(SoloSearch& search, const CellBoard& board, int depth) {
  // Scores are always from search.player's side, which maximises when on turn.
  if (depth == 0 || board.winner != -1) return solo_evaluate(search.player, board);
  // Each position expanded here uses up one unit of the budget; when the budget runs out, the
  // search stops and the position is scored as it stands.
  if (--search.budget < 1) return solo_evaluate(search.player, board);
  const std::vector<std::int32_t> candidates = solo_candidates(board);
  if (candidates.empty()) return solo_evaluate(search.player, board);
  const bool maximising = board.turn == search.player;
  std::optional<std::int32_t> best;
  for (std::int32_t move : candidates) {
    auto next = apply_move(board, move);
    if (!next) fatal("candidate is legal");
    const std::int32_t value = solo_minimax(search, *next, depth - 1);
    if (!best || (maximising ? value > *best : value < *best)) best = value;
  }
  return *best;
}

std::int32_t solo_evaluate(std::int32_t player, const CellBoard& board) {
  // Players are 1 and 2; a winner of 0 is a draw and -1 means the game is still running.
  const std::int32_t opponent = 3 - player;
  if (board.winner == 0) return 0;
  if (board.winner == player) return kWinScore;
  if (board.winner == opponent) return -kWinScore;
  switch (board.kind) {
    case BoardKind::kReversi: {
      std::int32_t score = 0;
      // The four corners of the 8x8 board are worth 40 each. Every disc counts 1, and the
      // difference in move counts counts 3 per move.
      for (int corner : {0, 7, 56, 63}) {
        const std::int32_t v = board.cells[static_cast<std::size_t>(corner)];
        if (v == player) score += 40;
        if (v == opponent) score -= 40;
      }
      for (std::int32_t v : board.cells) score += v == player ? 1 : v == opponent ? -1 : 0;
      return score + 3 * (solo_mobility(board, player) - solo_mobility(board, opponent));
    }
    case BoardKind::kDots: {
      std::int32_t score = 0;
      // Cells 40 through 55, treated here as boxes, count 100 each for whoever holds them.
      for (std::size_t box = 40; box < 56; ++box) {
        score += board.cells[box] == player ? 100 : board.cells[box] == opponent ? -100 : 0;
      }
      return score;
    }
    case BoardKind::kFour:
      return window_score(kFourWindows, board.cells, player);
    case BoardKind::kGomoku:
      return window_score(kGomokuWindows, board.cells, player);
  }
  return 0;
}

std::int32_t solo_mobility(const CellBoard& board, std::int32_t player) {
  if (board.winner != -1) return 0;
  if (board.kind == BoardKind::kReversi) return detail::reversi_move_count(board.cells, player);
  CellBoard as_player = board;
  as_player.turn = player;
  return static_cast<std::int32_t>(legal_moves(as_player).size());
}

std::optional<std::int32_t> choose_solo_move(const SoloMatch& match) {
  auto replayed = board_from_moves(match.kind, match.moves);
  if (!replayed) fatal("a stored solo match always replays");
  const CellBoard& board = *replayed;
  // The computer plays as player 2 and moves only on a running board where it is on turn.
  if (board.winner != -1 || board.turn != 2) return std::nullopt;
  const std::vector<std::int32_t> legal = legal_moves(board);
  if (legal.empty()) return std::nullopt;

  // An immediate win is taken before anything else.
  for (std::int32_t move : legal) {
    auto next = apply_move(board, move);
    if (next && next->winner == 2) return move;
  }
  const BoardKind kind = match.kind;
  // On connect-style boards, a cell where the user would win next is taken at once to block it.
  if (kind == BoardKind::kFour || kind == BoardKind::kGomoku) {
    CellBoard as_user = board;
    as_user.turn = 1;
    for (std::int32_t move : legal) {
      auto next = apply_move(as_user, move);
      if (next && next->winner == 1) return move;
    }
  }

  // The friendly level scores each reply as it stands. The thoughtful level searches two more
  // plies on the connect-four board and one on the others.
  const int depth = match.level != SoloLevel::kThoughtful ? 0 : kind == BoardKind::kFour ? 2 : 1;
  SoloSearch search{};
  std::optional<std::int32_t> best_move;
  std::int32_t best_value = 0;
  for (std::int32_t move : solo_candidates(board)) {
    auto next = apply_move(board, move);
    if (!next) fatal("candidate is legal");
    const std::int32_t value = solo_minimax(search, *next, depth);
    // The strict comparison keeps the first of equally good candidates.
    if (!best_move || value > best_value) {
      best_move = move;
      best_value = value;
    }
  }
  return best_move;
}

}  // namespace korvane::games
