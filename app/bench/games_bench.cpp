// The games page's reads on a full desktop: 64 chess games of 1024 plies each against 64 people
// with signed cards, 8 groups, and 500 conversations holding 100,000 messages.
//   ext games state through games_ext_command (goal: under 20 ms; the 64 chess views alone
//   replay every game). Argument 0: the games did not change since the last read (the views are
//   kept); 1: every game changed (every view is made again).
//   the snapshot's games part on the same state (goal: under 0.5 ms)
//   KORVANE_BENCH_DIR=/dev/shm ./korvane_games_bench
#include <benchmark/benchmark.h>

#include <optional>

#include "../../core/tests/chess_games_fixture.hpp"
#include "bench_app.hpp"
#include "bench_check.hpp"
#include "korvane/app/games/games.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/card.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;

constexpr int kOpponents = 64;
constexpr int kGroups = 8;
constexpr int kConversations = 500;
constexpr int kMessages = 100'000;

// A person with real keys and a card signed by them that speaks every game.
core::Identity opponent_identity(int n) {
  Bytes x25519(32, 0);
  Bytes scalar(32, 0);
  x25519[0] = static_cast<std::uint8_t>(n + 1);
  scalar[31] = static_cast<std::uint8_t>(n + 1);
  return std::move(*core::identity_from_secrets(x25519, scalar));
}

std::string signed_card(const core::Identity& identity, int n) {
  Json entries = Json::object();
  add_game_features(entries);
  const Json body =
      core::own_card_body(identity, core::CardProfile{.name = fmt::format("Player {}", n), .emoji = "e"}, entries, 1);
  return core::sign_card(identity, write_canonical_json(body));
}

struct GamesFixture {
  bench::BenchApp bench{};
  std::vector<std::string> opponents{};

  GamesFixture() {
    AppState& app = *bench.app;
    const std::int64_t now = now_ms(app);
    auto db = lock_db(app);
    (void)exec_batch(db.db(), "BEGIN");
    for (int n = 0; n < kOpponents; ++n) {
      const core::Identity identity = opponent_identity(n);
      const std::string text = signed_card(identity, n);
      const auto card = core::decode_card(as_bytes(text));
      must(upsert_peer_card(db.db(), *card, text, now));
      const std::string id = core::peer_id_text(card->id);
      must(set_peer_field(db.db(), id, "accepted", 1));
      opponents.push_back(id);
    }
    std::vector<std::string> conversations = opponents;
    for (int g = 0; g < kGroups; ++g) {
      const std::string id = fmt::format("g:{:016x}", 0x5000 + g);
      std::vector<std::string> members{app.own_id_text};
      for (int m = 0; m < 4; ++m) members.push_back(opponents[static_cast<std::size_t>((g * 4 + m) % kOpponents)]);
      must(save_group(db.db(),
                      GroupRow{.id = id, .admin = app.own_id_text, .members = members, .ver = 1, .active = true},
                      fmt::format("Group {}", g), "g", g, now));
      conversations.push_back(id);
    }
    const Bytes pub(32, 1);
    for (int n = static_cast<int>(conversations.size()); n < kConversations; ++n) {
      const std::string id = fmt::format("{:016x}", 0x20000 + n);
      must(insert_peer_stub(db.db(), id, fmt::format("Person {}", n), "b", n % 8, pub, Bytes(), now));
      conversations.push_back(id);
    }
    for (int i = 0; i < kMessages; ++i) {
      const std::string& convo = conversations[static_cast<std::size_t>(i % kConversations)];
      must(insert_message(db.db(), MessageRow{.id = fmt::format("m{:06}", i),
                                              .convo = convo,
                                              .sender = convo.starts_with("g:") ? opponents[0] : convo,
                                              .kind = "text",
                                              .body = fmt::format("message number {} of the day", i),
                                              .ts = now - kMessages + i,
                                              .status = i % 7 == 0 ? kStatusUnread : kStatusSeen}));
    }
    (void)exec_batch(db.db(), "COMMIT");
  }

  // 64 running games of 1024 plies, the user white against each opponent.
  void add_chess_games() {
    AppState& app = *bench.app;
    std::vector<games::ChessGame> list;
    for (std::uint64_t seed = 1; list.size() < static_cast<std::size_t>(kOpponents); ++seed) {
      std::vector<std::string> moves = games::testing_chess::long_game(games::kChessMaxMoves, seed);
      if (moves.size() != games::kChessMaxMoves) continue;
      games::ChessGame game = games::testing_chess::make_game(games::ChessPhase::kPlay, std::move(moves));
      game.id = fmt::format("{:032x}", seed);
      game.white = app.own_id_text;
      game.black = opponents[list.size()];
      list.push_back(std::move(game));
    }
    auto guard = games_state(app);
    loaded_games(app, guard).chess.games = std::move(list);
  }
};

// Kept until the program ends, when it removes its folder (about 50 MB of database).
GamesFixture& fixture() {
  static GamesFixture instance;
  static const bool games_added = (instance.add_chess_games(), true);
  (void)games_added;
  return instance;
}

void BM_GamesState_64Games1024Plies_500Chats100k(benchmark::State& state) {
  GamesFixture& f = fixture();
  AppState& app = *f.bench.app;
  std::size_t chess = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      auto guard = games_state(app);
      loaded_games(app, guard).chess_views.clear();
    }
    std::optional<Result<Json>> answer;
    f.bench.run([&]() -> asio::awaitable<void> { answer = co_await games_ext_command(app, "state", Json::object()); });
    if (!answer || !*answer) {
      state.SkipWithError("no games view");
      break;
    }
    chess = (**answer)["chess"].size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["chess"] = static_cast<double>(chess);
  if (chess != static_cast<std::size_t>(kOpponents)) state.SkipWithError("not every game is in the view");
}
BENCHMARK(BM_GamesState_64Games1024Plies_500Chats100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GamesSnapshotPart_64Games1024Plies(benchmark::State& state) {
  GamesFixture& f = fixture();
  AppState& app = *f.bench.app;
  for (auto _ : state) {
    Json part = games_snapshot_part(app);
    benchmark::DoNotOptimize(part);
  }
}
BENCHMARK(BM_GamesSnapshotPart_64Games1024Plies)->Unit(benchmark::kMicrosecond);

}  // namespace
