// What the page sees of the games: the snapshot's "games" member (how many games wait for the
// user, and the service's error text).
#include <algorithm>

#include "korvane/app/games.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/imposter_games.hpp"
#include "korvane/core/games/table_games.hpp"

namespace korvane::app {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

bool chess_waits(const games::ChessGame& game, const std::string& own) {
  if (game.phase == games::ChessPhase::kOffer) return game.black == own;
  if (game.phase != games::ChessPhase::kPlay || !games::chess_result_text(game).empty()) return false;
  if (!game.draw_by.empty()) return game.draw_by != own;
  // A stored game always replays, so the move count tells the side to move.
  const bool white_to_move = game.moves.size() % 2 == 0;
  return white_to_move == (game.white == own);
}

bool table_waits(const games::TableGame& game, const std::string& own) {
  const bool idle = game.pending.empty();
  switch (game.phase) {
    case games::TablePhase::kLobby:
      if (!contains(game.accepted, own)) return idle;
      return game.host == own && idle && game.accepted.size() == game.members.size();
    case games::TablePhase::kPlay:
      return game.turn == own && idle;
    case games::TablePhase::kReveal:
      return game.host == own && idle;
    case games::TablePhase::kDone:
    case games::TablePhase::kCanceled:
      break;
  }
  return false;
}

bool imposter_waits(const games::ImposterGame& game, const std::string& own) {
  if (games::imposter_phase_final(game.phase)) return false;
  const Json view = games::imposter_view(game, own);
  const auto actions = view.find("actions");
  if (actions == view.end() || !actions->is_array()) return false;
  return std::any_of(actions->begin(), actions->end(), [](const Json& action) {
    return action.is_string() && action != "cancel" && action != "leave" && action != "remove";
  });
}

}  // namespace

Json games_snapshot_part(AppState& app) {
  const std::string& own = app.own_id_text;
  auto guard = games_state(app);
  const GamesState& state = loaded_games(app, guard);
  std::int64_t waiting = 0;
  for (const games::ChessGame& game : state.chess.games) {
    if (game.phase != games::ChessPhase::kArchived && chess_waits(game, own)) ++waiting;
  }
  for (const games::TableGame& game : state.table.records) {
    if (!game.archived && table_waits(game, own)) ++waiting;
  }
  for (const games::ImposterGame& game : state.imposter.games) {
    if (!game.archived && imposter_waits(game, own)) ++waiting;
  }
  Json part = Json::object();
  part["waiting"] = waiting;
  part["error"] = state.error ? Json(*state.error) : Json(nullptr);
  return part;
}

}  // namespace korvane::app
