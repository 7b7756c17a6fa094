// Whole imposter matches over a lossy bus, from the lobby to the end: every member converges on
// its own copy of the host's record, sees one line per event, and no message on the bus ever
// brings the secret word to the imposter or carries anybody's ballots.
#include <gtest/gtest.h>

#include "exchange_fixtures.hpp"
#include "sim_bus.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

using Node = BusNode<ImposterGames>;

// A match of A, B, C and D hosted by A, which the BusMatch base drives over the lossy bus from the
// seed it is given.
class ImposterMatch : public BusMatch<ImposterMatch, ImposterGames> {
 public:
  ImposterMatch(std::uint64_t seed, ImposterMode mode) : BusMatch(seed) {
    for (const std::string& id : {kA, kB, kC, kD}) nodes_.push_back(Node{.state = ImposterGames{.own_id = id}});
    // The first draw picks the imposter: never the host here, so that states travel to it.
    host().state.random_source = [this, first = true](std::uint64_t n) mutable {
      // The existing comment's rule comes from the range: with n = 4 the first draw is 1 + r % 3,
      // so 1, 2 or 3, never index 0. Later draws cover 0 to n - 1. Both come from the bus
      // generator, so one seed replays the whole match.
      const std::uint64_t draw = first ? 1 + bus_.rng()() % (n - 1) : bus_.rng()() % n;
      first = false;
      return draw;
    };
    // A version 2 lobby in the Food category. The host commits it, and take puts whatever the
    // commit emits on the bus.
    ImposterGame lobby = new_imposter_lobby(kGameId, kGroup, kA, {kA, kB, kC, kD});
    lobby.category = "Food";
    lobby.mode = mode;
    lobby.version = 2;
    GameStepResult opened = imposter_save_and_notify(host().state, open_callbacks(), lobby);
    EXPECT_TRUE(opened.accepted);
    take(host(), opened.outputs);
  }

  // The number of state messages checked on their way to the imposter. expect_converged needs at
  // least one, so the word check below is known to have run.
  int checked_to_spy() const { return checked_to_spy_; }

  GameOutputs receive(ImposterGames& state, const Envelope& envelope) {
    return imposter_receive(state, open_callbacks(), envelope.from, envelope.group, envelope.body);
  }
  GameOutputs outbox(ImposterGames& state) { return imposter_outbox(state, open_callbacks()); }
  static bool finished(const ImposterGame& game) { return game.phase == ImposterPhase::kDone; }
  static const std::vector<ImposterGame>& records(const ImposterGames& state) { return state.games; }

  // Every message, checked against the host's record when it goes on the bus.
  void check_secrecy(const Node&, const GameMessageOut& message) {
    // Host-only record fields must never appear as keys in any body, whoever sends it.
    for (const char* key : {"\"ballots\"", "\"secret\"", "\"spy\"", "\"processed\""}) {
      EXPECT_EQ(message.body.find(key), std::string::npos) << key << " in " << message.body;
    }
    const ImposterGame& game = only_game(host().state);
    // The word check covers only messages addressed to the imposter before the end. spy is empty
    // until the start draw, and once the match is done the word is revealed to all.
    if (game.spy.empty() || message.to != game.spy || game.phase == ImposterPhase::kDone) return;
    EXPECT_EQ(message.body.find(game.secret), std::string::npos) << "the word went to the imposter: " << message.body;
    auto body = parse_json(message.body);
    ASSERT_TRUE(body.has_value());
    // Only state messages carry a view. In the imposter's copy both the word and the revealed
    // imposter must be blank.
    if ((*body)["a"] == "state") {
      ++checked_to_spy_;
      EXPECT_EQ((*body)["view"]["word"], "");
      EXPECT_EQ((*body)["view"]["revealedSpy"], "");
    }
  }

  // One random move for a node. It picks among the actions its own view offers, leaving out leave,
  // cancel and remove so that the match runs to a result. It then fills in the value that action
  // needs.
  void act(Node& node) {
    if (node.state.games.empty()) return;
    const ImposterGame& game = only_game(node.state);
    const Json view = imposter_view(game, node.state.own_id);
    std::vector<std::string> actions;
    for (const auto& action : view["actions"]) {
      if (action != "leave" && action != "cancel" && action != "remove") actions.push_back(action);
    }
    if (actions.empty()) return;
    const std::string action = actions[bus_.rng()() % actions.size()];
    std::string value;
    // A single word from hint0 to hint99, which passes the clue word rules.
    if (action == "clue") value = "hint" + std::to_string(bus_.rng()() % 100);
    if (action == "vote") {
      std::vector<std::string> others;
      for (const auto& member : game.members) {
        if (member != node.state.own_id) others.push_back(member);
      }
      // The ballot always goes to another member, because a ballot for oneself is refused.
      value = others[bus_.rng()() % others.size()];
    }
    // One of the category's first eight words, so a guess is sometimes the secret.
    if (action == "guess") value = std::string(category_words(game.category)->at(bus_.rng()() % 8));
    // The judging host rules correct or wrong about half the time each.
    if (action == "judge") value = bus_.percent() < 50 ? "correct" : "wrong";
    // May be refused on a stale copy.
    take(node, imposter_own_command(node.state, open_callbacks(), kGameId, action, value).outputs);
  }

 private:
  int checked_to_spy_ = 0;
};

// Checks the end of a match. The host must be done with a winner, and every other member's copy
// must equal what the host's state message for it rebuilds.
void expect_converged(ImposterMatch& match) {
  // A copy, because view_for drains the queued outputs of the state it is given, and the match's
  // own host must stay untouched.
  ImposterGames host = match.host().state;
  const ImposterGame& final_game = only_game(host);
  EXPECT_EQ(final_game.phase, ImposterPhase::kDone);
  EXPECT_TRUE(final_game.winner == ImposterRole::kCrew || final_game.winner == ImposterRole::kImposter);
  EXPECT_GT(match.checked_to_spy(), 0);
  for (Node& node : match.nodes()) {
    const std::string& id = node.state.own_id;
    ASSERT_EQ(node.state.games.size(), 1u) << id;
    if (id != final_game.host) {
      auto expected = read_imposter_game(view_for(host, id), id);
      ASSERT_TRUE(expected.has_value());
      ImposterGame copy = only_game(node.state);
      // sent counts the member's own commands and is not among the view's keys, so it is cleared
      // before comparing.
      copy.sent = 0;
      EXPECT_TRUE(imposter_games_equal(copy, *expected)) << id;
      EXPECT_EQ(copy.role, id == final_game.spy ? ImposterRole::kImposter : ImposterRole::kCrew);
    }
    // Each event must have produced exactly one chat line on this node.
    expect_one_line_per_event(node);
  }
}

// Parameterized by bus seed, so each seed gives a different order of loss and moves.
class ImposterOverALossyBus : public testing::TestWithParam<std::uint64_t> {};

TEST_P(ImposterOverALossyBus, TypedMatchOfFourRunsToTheEnd) {
  ImposterMatch match(GetParam(), ImposterMode::kTyped);
  ASSERT_TRUE(match.run(100000));
  expect_converged(match);
}

TEST_P(ImposterOverALossyBus, SpokenMatchOfFourRunsToTheEnd) {
  ImposterMatch match(GetParam(), ImposterMode::kSpoken);
  ASSERT_TRUE(match.run(100000));
  expect_converged(match);
}

// Three seeds from bus_seeds, each run in both the typed and spoken modes.
INSTANTIATE_TEST_SUITE_P(Seeds, ImposterOverALossyBus, testing::ValuesIn(bus_seeds(3)));

}  // namespace
}  // namespace korvane::games
