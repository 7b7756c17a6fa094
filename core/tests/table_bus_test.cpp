// Whole matches over a lossy bus: members converge on the host's record, each sees one start and
// one result line, and no state message ever shows a member another member's dice.
#include <gtest/gtest.h>

#include "exchange_fixtures.hpp"
#include "korvane/core/games/table_games.hpp"
#include "sim_bus.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

using Node = BusNode<TableGames>;

// The hook class that BusMatch casts itself to: it supplies receive, outbox, act, the secrecy
// check, the finish test and the records accessor. Each one calls the table_* functions with
// open_callbacks().
class TableMatch : public BusMatch<TableMatch, TableGames> {
 public:
  TableMatch(std::uint64_t seed, TableKind kind, std::vector<std::string> members, std::string group)
      : BusMatch(seed), kind_(kind), group_(std::move(group)) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      nodes_.push_back(Node{.state = state_for(members[i], {static_cast<std::uint8_t>(seed % 6), 3, 1, 5, 0, 2, 4})});
    }
    // The first member is the host. Its invitations go out through take, so they meet the same
    // drops, duplicates and reordering as every later message.
    GameStepResult opened = table_save_and_notify(
        host().state, open_callbacks(), new_table_lobby(kGameId, kind_, group_, members[0], members, TableMode::kApp));
    EXPECT_TRUE(opened.accepted);
    take(host(), opened.outputs);
  }

  GameOutputs receive(TableGames& state, const Envelope& envelope) {
    return table_receive(state, open_callbacks(), envelope.from, envelope.group, envelope.body);
  }
  GameOutputs outbox(TableGames& state) { return table_outbox(state, open_callbacks()); }
  // settled() looks at the host's first record through these two hooks. The match counts as over
  // only in phase kDone, not when the game is canceled.
  static bool finished(const TableGame& game) { return game.phase == TablePhase::kDone; }
  static const std::vector<TableGame>& records(const TableGames& state) { return state.records; }

  // Checked when the host hands the message over, against the record it came from.
  void check_secrecy(const Node& from, const GameMessageOut& message) {
    // Only state messages are checked. The view's mine may hold the dice that the record's rolls
    // list for the addressee, and only in phase kPlay; in any other phase it must be empty. In
    // play or lobby, revealed must be empty too.
    auto body = parse_json(message.body);
    ASSERT_TRUE(body.has_value());
    if ((*body)["a"] != "state") return;
    EXPECT_EQ(from.state.own_id, host().state.own_id) << "only the host sends states";
    const Json& view = (*body)["view"];
    EXPECT_FALSE(view.contains("rolls"));
    const TableGame& record = from.state.records.front();
    std::vector<std::int32_t> allowed;
    if (record.phase == TablePhase::kPlay) {
      for (const auto& [member, dice] : record.rolls) {
        if (member == message.to) allowed = dice;
      }
    }
    EXPECT_EQ(view["mine"], Json(allowed)) << "a state to " << message.to << " shows foreign dice";
    if (view["phase"] == "play" || view["phase"] == "lobby") {
      EXPECT_TRUE(view["revealed"].empty());
    }
  }

  // Acts only on a node that has a record and no command pending. It picks from what the view
  // offers, in the order join, start, roll, then a move on its own turn, and does nothing
  // otherwise.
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
    } else if (kind_ == TableKind::kDice && view["canRoll"]) {
      action = "roll";
    } else if (view["myTurn"]) {
      if (kind_ == TableKind::kDice) {
        // It challenges when bidding is not offered, or when a challenge is also offered and the
        // 40% draw hits. A bid is always the view's minimum bid, sent as quantity:face.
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
        // A random legal cell from the view. A stale view can make the command fail, which the bus
        // loop tolerates.
        value = std::to_string(legal[bus_.rng()() % legal.size()].get<int>());
      }
    } else {
      return;
    }
    // May be refused on a stale copy.
    take(node, table_own_command(node.state, open_callbacks(), kGameId, action, value).outputs);
  }

 private:
  TableKind kind_;
  std::string group_;
};

// Every node must hold exactly one record. A member's copy must equal the host's once processed,
// acknowledgements and rolls are cleared and sent is taken from the member. It must also survive a
// write and read back as that member. Every node, host included, must show one line per event.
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
    expect_one_line_per_event(node);
  }
}

class TableOverALossyBus : public testing::TestWithParam<std::uint64_t> {};

// Three members at the dice table; the match must settle within 200000 random steps.
TEST_P(TableOverALossyBus, BluffDiceWithThreeMembersConverges) {
  TableMatch match(GetParam(), TableKind::kDice, {kA, kB, kC}, kGroup);
  ASSERT_TRUE(match.run(200000));
  EXPECT_EQ(match.host().state.records.front().phase, TablePhase::kDone);
  expect_converged(match);
}

TEST_P(TableOverALossyBus, FourInARowWithTwoMembersConverges) {
  // A direct match between two devices, with an empty group.
  TableMatch match(GetParam(), TableKind::kFour, {kA, kB}, "");
  ASSERT_TRUE(match.run(100000));
  expect_converged(match);
}

// Two seeds by default.
INSTANTIATE_TEST_SUITE_P(Seeds, TableOverALossyBus, testing::ValuesIn(bus_seeds(2)));

}  // namespace
}  // namespace korvane::games
