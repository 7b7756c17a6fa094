// Two devices playing over a channel that drops, duplicates and reorders messages, driven the way
// the games service drives the engine: outputs of every step are sent at once, and every round
// each device flushes its outbox again.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chess_games_fixture.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

using namespace testing_chess;

constexpr std::int64_t kNow = 1000;

struct ChessEnvelope {
  std::string from{};
  std::string to{};
  std::string body{};
};

struct Sim {
  std::map<std::string, Device> devices;
  std::map<std::string, std::map<std::string, std::string>> lines;  // device -> notice id -> text
  std::map<std::string, std::vector<std::string>> alerts;           // device -> alert texts
  std::vector<ChessEnvelope> in_flight;
  std::mt19937_64 rng;
  double drop = 0;
  double duplicate = 0;

  Sim(std::uint64_t seed, double drop_rate, double duplicate_rate)
      : rng(seed), drop(drop_rate), duplicate(duplicate_rate) {
    devices.emplace(kAnn, make_device(kAnn, kBob));
    devices.emplace(kBob, make_device(kBob, kAnn));
  }

  Device& device(const std::string& id) { return devices.at(id); }
  ChessState& state(const std::string& id) { return device(id).state; }

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  void send(const std::string& from, const GameMessageOut& message) {
    EXPECT_EQ(message.kind, "chess");
    EXPECT_EQ(message.group, "");
    EXPECT_LE(message.body.size(), kChessMessageCap);
    if (chance(drop)) return;
    in_flight.push_back(ChessEnvelope{.from = from, .to = message.to, .body = message.body});
    if (chance(duplicate)) in_flight.push_back(in_flight.back());
  }

  // What the service does with a step's outputs: lines first, then messages and alerts, in order.
  void apply(const std::string& on, const GameOutputs& outputs) {
    for (const GameOutput& output : outputs) {
      if (auto* m = std::get_if<GameMessageOut>(&output)) send(on, *m);
      if (auto* a = std::get_if<GameAlert>(&output)) alerts[on].push_back(a->text);
      if (auto* n = std::get_if<GameNotice>(&output)) lines[on][n->id] = n->text;
    }
  }

  std::optional<std::string> invite(const std::string& from, const std::string& to) {
    ChessInviteResult result = chess_invite(state(from), device(from).callbacks(), to, kNow);
    apply(from, result.outputs);
    return result.game_id;
  }

  bool act(const std::string& who, const std::string& game_id, const std::string& action,
           const std::string& move = "") {
    GameStepResult result = chess_local_action(state(who), device(who).callbacks(), game_id, action, move);
    apply(who, result.outputs);
    return result.accepted;
  }

  void flush() {
    for (auto& [id, d] : devices) {
      for (const GameMessageOut& m : items_of<GameMessageOut>(chess_outbox(d.state, d.callbacks()))) send(id, m);
    }
  }

  // Delivers what is in flight in random order; replies join the flight.
  void deliver_all() {
    int budget = 1000;
    while (!in_flight.empty() && budget-- > 0) {
      const std::size_t i = std::uniform_int_distribution<std::size_t>(0, in_flight.size() - 1)(rng);
      const ChessEnvelope e = in_flight[i];
      in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
      Device& d = device(e.to);
      apply(e.to, chess_receive(d.state, d.callbacks(), e.from, e.body, kNow));
    }
  }

  bool quiet() const {
    if (!in_flight.empty()) return false;
    for (const auto& [id, d] : devices) {
      for (const ChessGame& g : d.state.games) {
        if (!g.pending.empty()) return false;
      }
    }
    return true;
  }

  // One round: deliver what is on its way, then every device re-sends its pending commands.
  void round() {
    deliver_all();
    flush();
  }

  void run_until_quiet() {
    for (int i = 0; i < 500 && !quiet(); ++i) round();
    ASSERT_TRUE(quiet()) << "the exchange never settled";
  }

  // Runs rounds until `step` succeeds (it is retried every round, as a user would).
  void eventually(const std::function<bool()>& step, const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      if (step()) return;
      round();
    }
    ADD_FAILURE() << "never allowed: " << what;
  }

  const ChessGame* game(const std::string& on, const std::string& id) {
    for (const ChessGame& g : state(on).games) {
      if (g.id == id) return &g;
    }
    return nullptr;
  }
};

// The two copies of one game agree when everything but the mirrored counters is equal.
void expect_same_record(const ChessGame& a, const ChessGame& b) {
  ChessGame mirrored = b;
  std::swap(mirrored.received, mirrored.sent);
  EXPECT_EQ(a, mirrored);
}

class ChessTwoDevices : public testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override { set_random_source_for_testing(seeded_random_source(GetParam())); }
  void TearDown() override { set_random_source_for_testing({}); }

  Sim sim{GetParam(), 0.3, 0.2};

  // Ann invites, Bob accepts and both play `moves` (Ann white); the exchange settles.
  std::string start_game(const std::vector<std::string>& moves) {
    const auto id = sim.invite(kAnn, kBob);
    EXPECT_TRUE(id.has_value());
    sim.eventually([&] { return sim.act(kBob, *id, "accept"); }, "accept");
    for (std::size_t i = 0; i < moves.size(); ++i) {
      const std::string& player = i % 2 == 0 ? kAnn : kBob;
      sim.eventually([&] { return sim.act(player, *id, "move", moves[i]); }, moves[i]);
    }
    sim.run_until_quiet();
    return *id;
  }
};

TEST_P(ChessTwoDevices, FoolsMateEndsEqualWithThreeLines) {
  const std::string id = start_game(fools_mate());
  const ChessGame* ann = sim.game(kAnn, id);
  const ChessGame* bob = sim.game(kBob, id);
  ASSERT_TRUE(ann && bob);
  expect_same_record(*ann, *bob);
  EXPECT_EQ(ann->moves, fools_mate());
  EXPECT_EQ(chess_result_text(*ann), "Black wins by checkmate");
  const std::map<std::string, std::string> expected{
      {"game:chess:" + id + ":invite", "Chess · Ann invited Bob to play"},
      {"game:chess:" + id + ":start", "Chess · Game started · Ann vs Bob"},
      {"game:chess:" + id + ":result", "Chess · Bob won by checkmate · game ended"}};
  EXPECT_EQ(sim.lines[kAnn], expected);
  EXPECT_EQ(sim.lines[kBob], expected);
  // Every command reached its receiver exactly once, whatever the channel did.
  EXPECT_EQ(ann->sent, 3);  // invite and two moves
  EXPECT_EQ(bob->sent, 3);  // accept and two moves
  EXPECT_EQ(std::count(sim.alerts[kAnn].begin(), sim.alerts[kAnn].end(), "Chess · Black wins by checkmate"), 1);
  EXPECT_EQ(std::count(sim.alerts[kBob].begin(), sim.alerts[kBob].end(), "Chess invitation · open Games to respond"),
            1);
}

TEST_P(ChessTwoDevices, CrossedInvitationsKeepTheSmallerId) {
  const auto ann_id = sim.invite(kAnn, kBob);
  const auto bob_id = sim.invite(kBob, kAnn);
  ASSERT_TRUE(ann_id && bob_id);
  sim.run_until_quiet();
  const std::string& kept = std::min(*ann_id, *bob_id);
  const std::string& dropped = std::max(*ann_id, *bob_id);
  for (const std::string& on : {kAnn, kBob}) {
    ASSERT_EQ(sim.state(on).games.size(), 2u) << on;
    EXPECT_EQ(sim.game(on, kept)->phase, ChessPhase::kOffer) << on;
    EXPECT_EQ(sim.game(on, dropped)->phase, ChessPhase::kCanceled) << on;
  }
  expect_same_record(*sim.game(kAnn, kept), *sim.game(kBob, kept));
  expect_same_record(*sim.game(kAnn, dropped), *sim.game(kBob, dropped));
  // The surviving invitation can be accepted by the invited side.
  const std::string& invited = kept == *ann_id ? kBob : kAnn;
  sim.eventually([&] { return sim.act(invited, kept, "accept"); }, "accept");
  sim.run_until_quiet();
  EXPECT_EQ(sim.game(kAnn, kept)->phase, ChessPhase::kPlay);
  EXPECT_EQ(sim.game(kBob, kept)->phase, ChessPhase::kPlay);
}

TEST_P(ChessTwoDevices, ResignCrossingAMove) {
  const std::string id = start_game({"e2e4", "e7e5"});
  ASSERT_TRUE(sim.act(kAnn, id, "move", "g1f3"));
  ASSERT_TRUE(sim.act(kBob, id, "resign"));  // before Ann's move reached him
  sim.run_until_quiet();
  const ChessGame* ann = sim.game(kAnn, id);
  const ChessGame* bob = sim.game(kBob, id);
  expect_same_record(*ann, *bob);
  EXPECT_EQ(ann->moves.back(), "g1f3");
  EXPECT_EQ(chess_result_text(*ann), "White wins by resignation");
  EXPECT_EQ(sim.lines[kAnn], sim.lines[kBob]);
  EXPECT_EQ(sim.lines[kAnn]["game:chess:" + id + ":result"], "Chess · Ann won by resignation · game ended");
}

TEST_P(ChessTwoDevices, DrawAcceptanceCrossingAResign) {
  const std::string id = start_game({"e2e4", "e7e5"});
  sim.eventually([&] { return sim.act(kAnn, id, "draw"); }, "draw offer");
  sim.run_until_quiet();
  ASSERT_EQ(sim.game(kBob, id)->draw_by, kAnn);
  ASSERT_TRUE(sim.act(kBob, id, "drawyes"));
  ASSERT_TRUE(sim.act(kAnn, id, "resign"));  // before the acceptance reached her
  sim.run_until_quiet();
  const ChessGame* ann = sim.game(kAnn, id);
  const ChessGame* bob = sim.game(kBob, id);
  // The resignation wins on both devices. Bob's copy remembers that he accepted the offer; Ann's
  // took the acceptance after her resignation as a no-op. Nothing shown differs.
  EXPECT_EQ(chess_result_text(*ann), "Black wins by resignation");
  EXPECT_EQ(chess_result_text(*bob), "Black wins by resignation");
  EXPECT_EQ(ann->resigned, bob->resigned);
  EXPECT_EQ(ann->draw_by, "");
  EXPECT_EQ(bob->draw_by, "");
  EXPECT_EQ(sim.lines[kAnn], sim.lines[kBob]);
  EXPECT_EQ(sim.lines[kBob]["game:chess:" + id + ":result"], "Chess · Bob won by resignation · game ended");
  Json ann_view = chess_view(*ann, kAnn);
  Json bob_view = chess_view(*bob, kBob);
  EXPECT_EQ(ann_view["result"], bob_view["result"]);
  EXPECT_TRUE(ann_view["actions"].empty());
  EXPECT_TRUE(bob_view["actions"].empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChessTwoDevices, testing::Range<std::uint64_t>(1, 13));

TEST(ChessTwoDevicesLateCancel, AcknowledgedForAnArchivedGame) {
  set_random_source_for_testing(seeded_random_source(99));
  Sim sim(1, 0, 0);
  const auto id = sim.invite(kAnn, kBob);
  set_random_source_for_testing({});
  ASSERT_TRUE(id.has_value());
  sim.run_until_quiet();
  // Bob declines while Ann cancels; Ann's cancel is held up on its way.
  ASSERT_TRUE(sim.act(kBob, *id, "decline"));
  ASSERT_TRUE(sim.act(kAnn, *id, "cancel"));
  std::vector<ChessEnvelope> held;
  std::erase_if(sim.in_flight, [&](const ChessEnvelope& e) {
    if (e.from != kAnn) return false;
    held.push_back(e);
    return true;
  });
  ASSERT_EQ(held.size(), 1u);
  sim.deliver_all();  // Ann takes the decline as a no-op on her canceled game and acknowledges it
  ASSERT_TRUE(sim.game(kBob, *id)->pending.empty());
  ASSERT_TRUE(chess_game_removable(*sim.game(kBob, *id)));
  GameOutputs ignored;
  ASSERT_TRUE(collect(
      chess_store_game(sim.state(kBob), sim.device(kBob).callbacks(), archived_chess_game(*sim.game(kBob, *id), 2000)),
      ignored));
  EXPECT_TRUE(ignored.empty());
  EXPECT_FALSE(chess_game_removable(*sim.game(kAnn, *id)));  // the cancel still waits for its ack

  sim.in_flight = held;  // the late cancel arrives at last, then Ann's outbox keeps repeating it
  sim.run_until_quiet();
  EXPECT_EQ(sim.game(kBob, *id)->phase, ChessPhase::kArchived);
  EXPECT_TRUE(sim.game(kAnn, *id)->pending.empty());
  EXPECT_TRUE(chess_game_removable(*sim.game(kAnn, *id)));
  EXPECT_TRUE(visible_chess_games(sim.state(kBob)).empty());
}

// Ann invites Bob while Bob already plays an open game with her: Bob declines at once, and
// Ann's copy closes with its line and can be removed.
TEST(ChessSim, RefusedInvitationClosesTheInvitersCopy) {
  Sim sim(7, 0, 0);  // the decline goes out once: a lossy link could lose it
  ChessGame running = make_game(ChessPhase::kPlay, {"e2e4"});
  running.id = std::string(32, 'e');
  sim.state(kAnn).games = {running};
  ChessGame bob_copy = running;
  sim.state(kBob).games = {bob_copy};
  // Ann's own copy already finished (she sees a result Bob has not taken yet), so she may invite.
  sim.state(kAnn).games[0].resigned = {kAnn};
  const auto id = sim.invite(kAnn, kBob);
  ASSERT_TRUE(id.has_value());
  sim.run_until_quiet();
  EXPECT_EQ(sim.game(kAnn, *id)->phase, ChessPhase::kDeclined);
  EXPECT_EQ(sim.lines[kAnn]["game:chess:" + *id + ":close"], "Chess · Bob declined the invitation · game closed");
  EXPECT_TRUE(chess_game_removable(*sim.game(kAnn, *id)));
  EXPECT_EQ(sim.game(kBob, *id)->phase, ChessPhase::kArchived);
  EXPECT_EQ(visible_chess_games(sim.state(kBob)).size(), 1u);
  EXPECT_TRUE(sim.alerts[kBob].empty());
}

// A peer that still drops refused invitations never answers: once canceled, the invitation can
// be removed with its commands still pending.
TEST(ChessSim, CanceledInvitationToASilentPeerIsRemovable) {
  Sim sim(8, 0, 0);
  const auto id = sim.invite(kAnn, kBob);
  ASSERT_TRUE(id.has_value());
  sim.in_flight.clear();  // the silent peer takes nothing
  EXPECT_FALSE(chess_game_removable(*sim.game(kAnn, *id)));
  ASSERT_TRUE(sim.act(kAnn, *id, "cancel"));
  sim.in_flight.clear();
  const ChessGame& game = *sim.game(kAnn, *id);
  EXPECT_EQ(game.pending.size(), 2u);
  EXPECT_TRUE(chess_game_removable(game));
  // Once the peer took anything, the usual rule holds.
  ChessGame taken = game;
  taken.received = 1;
  EXPECT_FALSE(chess_game_removable(taken));
}

}  // namespace
}  // namespace korvane::games
