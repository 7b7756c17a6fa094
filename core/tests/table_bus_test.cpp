// Whole matches over a lossy bus: members converge on the host's record, each sees one start and
// one result line, and no state message ever shows a member another member's dice.
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvane/core/games/table_games.hpp"
#include "sim_bus.hpp"
#include "table_fixtures.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

struct Node {
  TableGames state{};
  std::vector<GameNotice> notices{};
};

class TableMatch {
 public:
  TableMatch(std::uint64_t seed, std::string kind, std::vector<std::string> members, std::string group)
      : bus_(seed, BusFaults{}), kind_(std::move(kind)), group_(std::move(group)) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      nodes_.push_back(Node{.state = state_for(members[i], {static_cast<std::uint8_t>(seed % 6), 3, 1, 5, 0, 2, 4})});
    }
    TableOutputs out = open_outputs();
    EXPECT_TRUE(
        table_save_and_notify(host().state, new_table_lobby(kGameId, kind_, group_, members[0], members, "app"), out));
    take(host(), out);
  }

  Node& host() { return nodes_.front(); }
  std::vector<Node>& nodes() { return nodes_; }

  // Runs until the match is over and everybody has confirmed the final state.
  bool run(int max_steps) {
    for (int step = 0; step < max_steps; ++step) {
      const int what = bus_.percent();
      if (what < 55) {
        deliver_one();
      } else if (what < 75) {
        Node& node = nodes_[bus_.rng()() % nodes_.size()];
        TableOutputs out = open_outputs();
        table_outbox(node.state, out);
        take(node, out);
      } else {
        act(nodes_[bus_.rng()() % nodes_.size()]);
      }
      if (step % 50 == 0 && settled()) return true;
    }
    return settled();
  }

  const SimBus& bus() const { return bus_; }

 private:
  Node& node_of(const std::string& id) {
    for (Node& node : nodes_) {
      if (node.state.own_id == id) return node;
    }
    ADD_FAILURE() << "no node " << id;
    return nodes_.front();
  }

  void take(Node& node, TableOutputs& out) {
    for (const auto& item : out.items) {
      if (const auto* message = std::get_if<GameMessageOut>(&item)) {
        check_secrecy(node, *message);
        bus_.post(node.state.own_id, *message);
      } else if (const auto* notice = std::get_if<GameNotice>(&item)) {
        node.notices.push_back(*notice);
      }
    }
    out.items.clear();
  }

  // Checked when the host hands the message over, against the record it came from.
  void check_secrecy(const Node& from, const GameMessageOut& message) {
    auto body = parse_json(message.body);
    ASSERT_TRUE(body.has_value());
    if ((*body)["a"] != "state") return;
    EXPECT_EQ(from.state.own_id, host().state.own_id) << "only the host sends states";
    const Json& view = (*body)["view"];
    EXPECT_FALSE(view.contains("rolls"));
    const TableGame& record = from.state.records.front();
    std::vector<std::int32_t> allowed;
    if (record.phase == "play") {
      for (const auto& [member, dice] : record.rolls) {
        if (member == message.to) allowed = dice;
      }
    }
    EXPECT_EQ(view["mine"], Json(allowed)) << "a state to " << message.to << " shows foreign dice";
    if (view["phase"] == "play" || view["phase"] == "lobby") {
      EXPECT_TRUE(view["revealed"].empty());
    }
  }

  void deliver_one() {
    auto envelope = bus_.take();
    if (!envelope) return;
    Node& to = node_of(envelope->to);
    TableOutputs out = open_outputs();
    table_receive(to.state, out, envelope->from, envelope->group, envelope->body);
    take(to, out);
  }

  void act(Node& node) {
    if (node.state.records.empty()) return;
    const TableGame& game = node.state.records.front();
    const Json view = table_view(game, node.state.own_id);
    std::string action;
    std::string value;
    if (view["pending"]) return;
    if (view["canJoin"]) {
      action = "join";
    } else if (view["canStart"]) {
      action = "start";
    } else if (kind_ == "dice" && view["canRoll"]) {
      action = "roll";
    } else if (view["myTurn"]) {
      if (kind_ == "dice") {
        const bool bid = view["canBid"] && !(view["canChallenge"] && bus_.percent() < 40);
        action = bid ? "bid" : "challenge";
        if (bid) {
          value = std::to_string(view["minBid"]["quantity"].get<int>()) + ":" +
                  std::to_string(view["minBid"]["face"].get<int>());
        }
      } else {
        const Json& legal = view["legal"];
        if (legal.empty()) return;
        action = "move";
        value = std::to_string(legal[bus_.rng()() % legal.size()].get<int>());
      }
    } else {
      return;
    }
    TableOutputs out = open_outputs();
    table_own_command(node.state, out, kGameId, action, value);  // may be refused on a stale copy
    take(node, out);
  }

  bool settled() {
    const TableGame& game = host().state.records.front();
    if (game.phase != "done") return false;
    for (const Node& node : nodes_) {
      if (node.state.own_id == game.host) continue;
      if (node.state.records.empty() || !node.state.records.front().pending.empty()) return false;
      bool acked = false;
      for (const auto& [member, revision] : game.acknowledgements) {
        acked = acked || (member == node.state.own_id && revision == game.revision);
      }
      if (!acked) return false;
    }
    return true;
  }

  SimBus bus_;
  std::string kind_;
  std::string group_;
  std::vector<Node> nodes_{};
};

int count_ending(const std::vector<GameNotice>& notices, std::string_view word) {
  int n = 0;
  for (const auto& notice : notices) n += notice.id.ends_with(word) ? 1 : 0;
  return n;
}

void expect_converged(TableMatch& match) {
  const TableGame& host = match.host().state.records.front();
  for (Node& node : match.nodes()) {
    ASSERT_EQ(node.state.records.size(), 1u);
    const TableGame& copy = node.state.records.front();
    if (node.state.own_id != host.host) {
      TableGame expected = host;
      expected.processed.clear();
      expected.acknowledgements.clear();
      expected.rolls.clear();
      expected.sent = copy.sent;
      EXPECT_EQ(copy, expected) << node.state.own_id;
      EXPECT_TRUE(read_table_game(table_game_json(copy), node.state.own_id).has_value());
    }
    EXPECT_EQ(count_ending(node.notices, ":invite"), 1) << node.state.own_id;
    EXPECT_EQ(count_ending(node.notices, ":start"), 1) << node.state.own_id;
    EXPECT_EQ(count_ending(node.notices, ":result"), 1) << node.state.own_id;
    EXPECT_EQ(count_ending(node.notices, ":close"), 0) << node.state.own_id;
  }
}

class TableOverALossyBus : public testing::TestWithParam<std::uint64_t> {};

TEST_P(TableOverALossyBus, BluffDiceWithThreeMembersConverges) {
  TableMatch match(GetParam(), "dice", {kA, kB, kC}, kGroup);
  ASSERT_TRUE(match.run(200000));
  EXPECT_EQ(match.host().state.records.front().phase, "done");
  expect_converged(match);
}

TEST_P(TableOverALossyBus, FourInARowWithTwoMembersConverges) {
  TableMatch match(GetParam(), "four", {kA, kB}, "");
  ASSERT_TRUE(match.run(100000));
  expect_converged(match);
}

// Two seeds by default; KOR_SLOW_TESTS=1 runs twenty.
std::vector<std::uint64_t> bus_seeds() {
  const char* slow = std::getenv("KOR_SLOW_TESTS");
  const std::uint64_t count = slow != nullptr && std::string_view(slow) == "1" ? 20 : 2;
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = 1; seed <= count; ++seed) seeds.push_back(seed);
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TableOverALossyBus, testing::ValuesIn(bus_seeds()));

}  // namespace
}  // namespace korvane::games
