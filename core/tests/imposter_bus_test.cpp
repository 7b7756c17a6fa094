// Whole imposter matches over a lossy bus, from the lobby to the end: every member converges on
// its own copy of the host's record, sees one line per event, and no message on the bus ever
// brings the secret word to the imposter or carries anybody's ballots.
#include <gtest/gtest.h>

#include <cstdlib>

#include "imposter_fixtures.hpp"
#include "sim_bus.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

struct Node {
  ImposterGames state{};
  std::vector<GameNotice> notices{};
};

class ImposterMatch {
 public:
  ImposterMatch(std::uint64_t seed, std::string mode) : bus_(seed, BusFaults{}) {
    for (const std::string& id : {kA, kB, kC, kD}) nodes_.push_back(Node{.state = ImposterGames{.own_id = id}});
    // The first draw picks the imposter: never the host here, so that states travel to it.
    host().state.random_source = [this, first = true](std::uint64_t n) mutable {
      const std::uint64_t draw = first ? 1 + bus_.rng()() % (n - 1) : bus_.rng()() % n;
      first = false;
      return draw;
    };
    ImposterGame lobby = new_imposter_lobby(kGameId, kGroup, kA, {kA, kB, kC, kD});
    lobby.category = "Food";
    lobby.mode = std::move(mode);
    lobby.version = 2;
    EXPECT_TRUE(imposter_save_and_notify(host().state, open_callbacks().name_callback, lobby));
    take(host());
  }

  Node& host() { return nodes_.front(); }
  std::vector<Node>& nodes() { return nodes_; }
  int checked_to_spy() const { return checked_to_spy_; }

  bool run(int max_steps) {
    for (int step = 0; step < max_steps; ++step) {
      const int what = bus_.percent();
      if (what < 55) {
        deliver_one();
      } else if (what < 75) {
        Node& node = nodes_[bus_.rng()() % nodes_.size()];
        imposter_outbox(node.state, open_callbacks());
        take(node);
      } else {
        act(nodes_[bus_.rng()() % nodes_.size()]);
      }
      if (step % 50 == 0 && settled()) return true;
    }
    return settled();
  }

 private:
  Node& node_of(const std::string& id) {
    for (Node& node : nodes_) {
      if (node.state.own_id == id) return node;
    }
    return nodes_.front();
  }

  void take(Node& node) {
    for (const auto& item : take_imposter_outputs(node.state)) {
      if (const auto* message = std::get_if<GameMessageOut>(&item)) {
        check_secrecy(*message);
        bus_.post(node.state.own_id, *message);
      } else if (const auto* notice = std::get_if<GameNotice>(&item)) {
        node.notices.push_back(*notice);
      }
    }
  }

  // Every message, checked against the host's record when it goes on the bus.
  void check_secrecy(const GameMessageOut& message) {
    for (const char* key : {"\"ballots\"", "\"secret\"", "\"spy\"", "\"processed\""}) {
      EXPECT_EQ(message.body.find(key), std::string::npos) << key << " in " << message.body;
    }
    const ImposterGame& game = only_game(host().state);
    if (game.spy.empty() || message.to != game.spy || game.phase == "done") return;
    EXPECT_EQ(message.body.find(game.secret), std::string::npos) << "the word went to the imposter: " << message.body;
    auto body = parse_json(message.body);
    ASSERT_TRUE(body.has_value());
    if ((*body)["a"] == "state") {
      ++checked_to_spy_;
      EXPECT_EQ((*body)["view"]["word"], "");
      EXPECT_EQ((*body)["view"]["revealedSpy"], "");
    }
  }

  void deliver_one() {
    auto envelope = bus_.take();
    if (!envelope) return;
    Node& to = node_of(envelope->to);
    for (auto& item : imposter_receive(to.state, open_callbacks(), envelope->from, envelope->group, envelope->body)) {
      to.state.outputs.push_back(std::move(item));
    }
    take(to);
  }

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
    if (action == "clue") value = "hint" + std::to_string(bus_.rng()() % 100);
    if (action == "vote") {
      std::vector<std::string> others;
      for (const auto& member : game.members) {
        if (member != node.state.own_id) others.push_back(member);
      }
      value = others[bus_.rng()() % others.size()];
    }
    if (action == "guess") value = std::string(category_words(game.category)->at(bus_.rng()() % 8));
    if (action == "judge") value = bus_.percent() < 50 ? "correct" : "wrong";
    imposter_own_command(node.state, open_callbacks(), kGameId, action, value);  // may be refused on a stale copy
    take(node);
  }

  bool settled() {
    const ImposterGame& game = only_game(host().state);
    if (game.phase != "done") return false;
    for (const Node& node : nodes_) {
      if (node.state.own_id == game.host) continue;
      if (node.state.games.empty() || !only_game(node.state).pending.empty()) return false;
      bool acked = false;
      for (const auto& [member, revision] : game.acknowledgements) {
        acked = acked || (member == node.state.own_id && revision == game.revision);
      }
      if (!acked) return false;
    }
    return true;
  }

  SimBus bus_;
  std::vector<Node> nodes_{};
  int checked_to_spy_ = 0;
};

int count_ending(const std::vector<GameNotice>& notices, std::string_view word) {
  int n = 0;
  for (const auto& notice : notices) n += notice.id.ends_with(word) ? 1 : 0;
  return n;
}

void expect_converged(ImposterMatch& match) {
  ImposterGames host = match.host().state;
  const ImposterGame& final_game = only_game(host);
  EXPECT_EQ(final_game.phase, "done");
  EXPECT_TRUE(final_game.winner == "crew" || final_game.winner == "imposter");
  EXPECT_GT(match.checked_to_spy(), 0);
  for (Node& node : match.nodes()) {
    const std::string& id = node.state.own_id;
    ASSERT_EQ(node.state.games.size(), 1u) << id;
    if (id != final_game.host) {
      auto expected = read_imposter_game(view_for(host, id), id);
      ASSERT_TRUE(expected.has_value());
      ImposterGame copy = only_game(node.state);
      copy.sent = 0;
      EXPECT_TRUE(imposter_games_equal(copy, *expected)) << id;
      EXPECT_EQ(copy.role, id == final_game.spy ? "imposter" : "crew");
    }
    EXPECT_EQ(count_ending(node.notices, ":invite"), 1) << id;
    EXPECT_EQ(count_ending(node.notices, ":start"), 1) << id;
    EXPECT_EQ(count_ending(node.notices, ":result"), 1) << id;
    EXPECT_EQ(count_ending(node.notices, ":close"), 0) << id;
  }
}

std::vector<std::uint64_t> bus_seeds() {
  const char* slow = std::getenv("KOR_SLOW_TESTS");
  const std::uint64_t count = slow != nullptr && std::string_view(slow) == "1" ? 20 : 3;
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = 1; seed <= count; ++seed) seeds.push_back(seed);
  return seeds;
}

class ImposterOverALossyBus : public testing::TestWithParam<std::uint64_t> {};

TEST_P(ImposterOverALossyBus, TypedMatchOfFourRunsToTheEnd) {
  ImposterMatch match(GetParam(), "typed");
  ASSERT_TRUE(match.run(100000));
  expect_converged(match);
}

TEST_P(ImposterOverALossyBus, SpokenMatchOfFourRunsToTheEnd) {
  ImposterMatch match(GetParam(), "spoken");
  ASSERT_TRUE(match.run(100000));
  expect_converged(match);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ImposterOverALossyBus, testing::ValuesIn(bus_seeds()));

}  // namespace
}  // namespace korvane::games
