/*
 * Tests the table-game rules through table_apply_command and the host-side table_handle_command.
 * table_apply_command returns the next game, or nothing when a command is refused.
 * table_handle_command also checks each member's sequence number and the revision that member last
 * saw. Board tests use seven columns of six cells, where four stacked pieces win and a full board
 * draws; dice tests cover quantity:face bids, challenges, lost dice and new rounds, with scripted
 * rolls. Two free tests check the seat order of next_player_with_dice and the byte rejection in
 * random_below_u8.
 */
#include <gtest/gtest.h>

#include "exchange_fixtures.hpp"
#include "korvane/core/games/table_games.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

// Returns the next game when the command is accepted; on refusal it records a non-fatal failure
// and hands back the input unchanged, so later steps still run against a valid game.
TableGame apply(const TableGames& state, const TableGame& game, const std::string& actor, std::string_view action,
                std::string_view value = "") {
  auto next = table_apply_command(state, game, actor, action, value);
  EXPECT_TRUE(next.has_value()) << actor << " " << action << " " << value;
  return next.value_or(game);
}

bool refused(const TableGames& state, const TableGame& game, const std::string& actor, std::string_view action,
             std::string_view value = "") {
  return !table_apply_command(state, game, actor, action, value).has_value();
}

// kA creates the lobby and counts as joined already, so only kB has to join before kA may start.
class BoardRules : public testing::Test {
 protected:
  TableGames host_ = state_for(kA);
  TableGame lobby_ = new_table_lobby(kGameId, TableKind::kFour, "", kA, {kA, kB}, TableMode::kApp);

  // After B joins and A starts, the board is in play with A to move.
  TableGame started() { return apply(host_, apply(host_, lobby_, kB, "join"), kA, "start"); }
};

TEST_F(BoardRules, LobbyJoinAndStart) {
  EXPECT_TRUE(refused(host_, lobby_, kA, "join")) << "the host is already in";
  EXPECT_TRUE(refused(host_, lobby_, kA, "start")) << "not everybody joined";
  const TableGame joined = apply(host_, lobby_, kB, "join");
  EXPECT_EQ(joined.accepted, (std::vector<std::string>{kA, kB}));
  EXPECT_TRUE(refused(host_, joined, kB, "join"));
  EXPECT_TRUE(refused(host_, joined, kB, "start")) << "only the host starts";
  EXPECT_TRUE(refused(host_, joined, kC, "join")) << "not a member";
  EXPECT_TRUE(refused(host_, joined, kA, "start", "1")) << "start takes no value";
  const TableGame play = apply(host_, joined, kA, "start");
  EXPECT_EQ(play.phase, TablePhase::kPlay);
  EXPECT_EQ(play.turn, kA);
  EXPECT_TRUE(refused(host_, play, kB, "join"));
}

// Columns run 0 to 6 and the value must be the plain decimal text of one; "4294967299" lies past
// the 32-bit range, so an overflowing parse must not turn it into a playable column.
TEST_F(BoardRules, MoveValueMustBeThePrintedNumber) {
  const TableGame play = started();
  const TableGame moved = apply(host_, play, kA, "move", "3");
  EXPECT_EQ(moved.moves, std::vector<std::int32_t>{3});
  EXPECT_EQ(moved.turn, kB);
  for (std::string_view bad : {"03", "+3", " 3", "3 ", "", "-0", "3.0", "x", "4294967299"}) {
    EXPECT_TRUE(refused(host_, play, kA, "move", bad)) << "'" << bad << "'";
  }
  EXPECT_TRUE(refused(host_, play, kB, "move", "3")) << "not B's turn";
  EXPECT_TRUE(refused(host_, play, kA, "move", "7"));
  EXPECT_TRUE(refused(host_, play, kA, "bid", "1:1")) << "no bids on a board";
}

// Six alternating moves fill column 0, so the board is six cells high and a seventh piece there is
// refused.
TEST_F(BoardRules, FullColumnIsRefused) {
  TableGame game = started();
  for (int i = 0; i < 6; ++i) game = apply(host_, game, i % 2 == 0 ? kA : kB, "move", "0");
  EXPECT_TRUE(refused(host_, game, kA, "move", "0"));
}

// A plays column 0 and B column 1 three times each; A's fourth piece in column 0 makes a vertical
// line of four, so the game ends with turn cleared and winner set to A's id.
TEST_F(BoardRules, WinningMoveEndsWithTheWinnersId) {
  TableGame game = started();
  for (const char* column : {"0", "1", "0", "1", "0", "1"}) game = apply(host_, game, game.turn, "move", column);
  game = apply(host_, game, kA, "move", "0");
  EXPECT_EQ(game.phase, TablePhase::kDone);
  EXPECT_EQ(game.turn, "");
  EXPECT_EQ(game.winner, kA);
  EXPECT_TRUE(refused(host_, game, kB, "move", "2"));
  EXPECT_TRUE(refused(host_, game, kB, "leave")) << "a finished game cannot be left";
}

// These 42 moves fill all seven columns of six without four in a line; the game then ends with the
// literal winner "draw".
TEST_F(BoardRules, FullBoardWithoutLineIsADraw) {
  TableGame game = started();
  for (int column : {1, 1, 1, 4, 2, 1, 0, 2, 0, 3, 0, 3, 5, 3, 4, 6, 2, 2, 1, 4, 3,
                     0, 5, 5, 3, 5, 1, 3, 5, 0, 6, 4, 0, 4, 2, 2, 4, 5, 6, 6, 6, 6}) {
    game = apply(host_, game, game.turn, "move", std::to_string(column));
  }
  EXPECT_EQ(game.phase, TablePhase::kDone);
  EXPECT_EQ(game.winner, "draw");
}

// processed is set by hand to show that leave keeps the host's per-member sequence record along
// with the moves, while cancelling the game for everyone.
TEST_F(BoardRules, LeaveCancelsForEverybodyAndKeepsTheMoves) {
  TableGame game = apply(host_, started(), kA, "move", "3");
  game.processed = {{kB, 2}};
  const TableGame left = apply(host_, game, kB, "leave");
  EXPECT_EQ(left.phase, TablePhase::kCanceled);
  EXPECT_EQ(left.moves, std::vector<std::int32_t>{3});
  EXPECT_EQ(left.turn, "");
  EXPECT_EQ(left.processed, game.processed);
  EXPECT_TRUE(refused(host_, game, kB, "cancel")) << "only the host cancels";
  EXPECT_EQ(apply(host_, game, kA, "cancel").phase, TablePhase::kCanceled);
}

class DiceRules : public testing::Test {
 protected:
  // Faces cycle 1..6: A rolls 1 2 3 4 5, B 6 1 2 3 4, C 5 6 1 2 3.
  TableGames host_ = state_for(kA);
  // Three members in kGroup, with kA as host and kB and kC still to join.
  TableGame lobby_ = new_table_lobby(kGameId, TableKind::kDice, kGroup, kA, {kA, kB, kC}, TableMode::kApp);

  TableGame started() {
    // Set before the joins so that start rolls from this script: members draw in seat order, five
    // dice each, continuing one cycle across members.
    host_.dice_random = scripted_dice({0, 1, 2, 3, 4, 5});
    TableGame game = apply(host_, lobby_, kB, "join");
    game = apply(host_, game, kC, "join");
    return apply(host_, game, kA, "start");
  }
};

TEST_F(DiceRules, StartRollsFiveDiceEachAndTheHostBidsFirst) {
  const TableGame game = started();
  EXPECT_EQ(game.phase, TablePhase::kPlay);
  EXPECT_EQ(game.round, 1);
  EXPECT_EQ(game.turn, kA);
  EXPECT_EQ(game.sizes, (MemberMap<std::int32_t>{{kA, 5}, {kB, 5}, {kC, 5}}));
  EXPECT_EQ(game.rolls, (MemberMap<std::vector<std::int32_t>>{
                            {kA, {1, 2, 3, 4, 5}}, {kB, {6, 1, 2, 3, 4}}, {kC, {5, 6, 1, 2, 3}}}));
  EXPECT_EQ(game.mine, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  // Three players with five dice each hold 15 dice, so a quantity of 16 can never be bid.
  EXPECT_TRUE(refused(host_, game, kA, "bid", "16:2")) << "only 15 dice exist";
  const TableGame top = apply(host_, game, kA, "bid", "15:6");
  EXPECT_EQ(top.turn, kB);
  EXPECT_EQ(top.bidder, kA);
  // 15:6 is the highest possible bid: repeating it is no raise and 16 exceeds the dice in play, so
  // B can only challenge.
  EXPECT_TRUE(refused(host_, top, kB, "bid", "15:6"));
  EXPECT_TRUE(refused(host_, top, kB, "bid", "16:1"));
  EXPECT_EQ(apply(host_, top, kB, "challenge").phase, TablePhase::kReveal);
}

// A raise is a higher quantity with any face 1 to 6, or the same quantity with a higher face. Both
// numbers must be canonical decimals, separated by exactly one colon.
TEST_F(DiceRules, BidsMustRaiseAndBePrintedExactly) {
  const TableGame game = apply(host_, started(), kA, "bid", "3:4");
  for (std::string_view raise : {"3:5", "4:1", "3:6", "15:1"}) {
    EXPECT_FALSE(refused(host_, game, kB, "bid", raise)) << raise;
  }
  for (std::string_view low : {"3:4", "2:6", "3:3", "0:6", "4:0", "4:7", "-1:5"}) {
    EXPECT_TRUE(refused(host_, game, kB, "bid", low)) << low;
  }
  for (std::string_view bad : {"03:5", "+3:5", "3:5:1", "3:", ":5", "3 :5", "3", "3:05"}) {
    EXPECT_TRUE(refused(host_, game, kB, "bid", bad)) << bad;
  }
  EXPECT_TRUE(refused(host_, game, kC, "bid", "4:4")) << "not C's turn";
  EXPECT_TRUE(refused(host_, started(), kA, "challenge")) << "no standing bid";
}

TEST_F(DiceRules, ChallengeBoundary) {
  // Exactly three twos exist: the bid holds and the challenger loses a die.
  const TableGame holds = apply(host_, apply(host_, started(), kA, "bid", "3:2"), kB, "challenge");
  EXPECT_EQ(holds.phase, TablePhase::kReveal);
  EXPECT_EQ(holds.actual, 3);
  EXPECT_EQ(holds.loser, kB);
  EXPECT_EQ(holds.challenger, kB);
  EXPECT_EQ(holds.sizes, (MemberMap<std::int32_t>{{kA, 5}, {kB, 4}, {kC, 5}}));
  // Once the challenge is resolved, the hidden rolls and the host's own dice are cleared, and the
  // dice move into revealed.
  EXPECT_TRUE(holds.rolls.empty());
  EXPECT_TRUE(holds.mine.empty());
  EXPECT_EQ(holds.revealed.size(), 3u);
  EXPECT_EQ(holds.quantity, 3);  // the challenged bid stays on show
  // Four twos do not exist: the bidder loses.
  const TableGame fails = apply(host_, apply(host_, started(), kA, "bid", "4:2"), kB, "challenge");
  EXPECT_EQ(fails.loser, kA);
  EXPECT_EQ(fails.actual, 3);
}

TEST_F(DiceRules, ChallengeOnAMembersDeviceOnlyQueues) {
  TableGames member = state_for(kB);
  TableGame game = apply(host_, started(), kA, "bid", "3:2");
  game.rolls.clear();
  // On B's own device the challenge is accepted but returns the game unchanged, leaving resolution
  // to the host.
  auto same = table_apply_command(member, game, kB, "challenge", "");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, game);
}

TEST_F(DiceRules, EliminatedLoserIsSkippedAtTheNextRound) {
  TableGame game = started();
  game.sizes = {{kA, 5}, {kB, 1}, {kC, 5}};
  game.rolls = {{kA, {1, 1, 1, 1, 1}}, {kB, {2}}, {kC, {3, 3, 3, 3, 3}}};
  game.turn = kB;
  game = apply(host_, game, kB, "bid", "2:2");
  // B's only die is a two, so 2:2 fails and B goes from 1 die to 0.
  game = apply(host_, game, kC, "challenge");  // a single two: B loses its last die
  EXPECT_EQ(game.phase, TablePhase::kReveal);
  EXPECT_EQ(game.loser, kB);
  EXPECT_TRUE(refused(host_, game, kB, "roll")) << "only the host rolls";
  // The new round starts after the loser B; B has no dice, so C starts. Only A and C roll, in seat
  // order, which puts C second.
  game = apply(host_, game, kA, "roll");
  EXPECT_EQ(game.turn, kC) << "the next player with dice starts";
  EXPECT_EQ(game.round, 2);
  ASSERT_EQ(game.rolls.size(), 2u);
  EXPECT_EQ(game.rolls[1].first, kC);
  EXPECT_TRUE(game.revealed.empty());
  EXPECT_EQ(game.loser, "");
}

TEST_F(DiceRules, SecondToLastLosingItsLastDieEndsTheMatch) {
  TableGame duel = started();
  duel.sizes = {{kA, 0}, {kB, 1}, {kC, 2}};
  duel.rolls = {{kB, {4}}, {kC, {5, 5}}};
  duel.mine.clear();
  duel.turn = kB;
  duel = apply(host_, duel, kB, "bid", "1:4");
  EXPECT_EQ(duel.turn, kC);
  duel = apply(host_, duel, kC, "bid", "2:4");
  EXPECT_EQ(duel.turn, kB) << "A, without dice, is skipped";
  // B's single four is the only four, so C's bid of 2:4 fails and C drops from 2 dice to 1.
  duel = apply(host_, duel, kB, "challenge");  // one four: the bidder C loses one of two
  EXPECT_EQ(duel.phase, TablePhase::kReveal);
  duel = apply(host_, duel, kA, "roll");
  EXPECT_EQ(duel.turn, kC) << "the loser starts while it has dice";
  // Fixed dice for the next round keep the outcome independent of the scripted roll source.
  duel.rolls = {{kB, {1}}, {kC, {2}}};
  duel = apply(host_, duel, kC, "bid", "2:6");
  // No sixes exist, so C loses its last die; B is the only player left with dice and wins, and the
  // match is done.
  duel = apply(host_, duel, kB, "challenge");
  EXPECT_EQ(duel.phase, TablePhase::kDone);
  EXPECT_EQ(duel.loser, kC);
  EXPECT_EQ(duel.winner, kB);
  EXPECT_EQ(duel.turn, "");
  EXPECT_TRUE(refused(host_, duel, kA, "roll"));
}

// The search walks the seats after the given member in member order, wrapping round, and skips
// seats whose size is 0. A member found nowhere in the list starts the search at the first seat.
TEST(NextPlayerWithDice, SkipsEmptySeatsAndWraps) {
  const std::vector<std::string> members{kA, kB, kC, kD};
  const MemberMap<std::int32_t> sizes{{kA, 2}, {kB, 0}, {kC, 0}, {kD, 1}};
  EXPECT_EQ(next_player_with_dice(members, sizes, kA), kD);
  EXPECT_EQ(next_player_with_dice(members, sizes, kD), kA);
  EXPECT_EQ(next_player_with_dice(members, sizes, kB), kD);
  EXPECT_EQ(next_player_with_dice(members, sizes, "ffffffffffffffff"), kA) << "a stranger starts before seat 1";
  EXPECT_EQ(next_player_with_dice(members, {{kA, 1}, {kB, 0}, {kC, 0}, {kD, 0}}, kA), kA) << "itself comes last";
  EXPECT_EQ(next_player_with_dice(members, {{kA, 0}, {kB, 0}, {kC, 0}, {kD, 0}}, kA), std::nullopt);
  // The search reaches C, which has no size entry, before it comes back to A, so it returns
  // nullopt even though A holds a die.
  EXPECT_EQ(next_player_with_dice(members, {{kA, 1}, {kB, 0}}, kA), std::nullopt) << "C has no entry";
}

// 256 % 6 is 4, so bytes from 252 upward are redrawn; below 252 each of the six results comes from
// exactly 42 byte values. Here 255 and 252 are skipped and 251 gives 251 % 6 = 5.
TEST(RandomBelowU8, RejectsTheBiasedTopBytes) {
  std::vector<std::uint8_t> bytes{255, 252, 251, 7};
  std::size_t next = 0;
  set_random_source_for_testing([&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = bytes[next++];
  });
  EXPECT_EQ(random_below_u8(6), 251 % 6);  // 255 and 252 are drawn again
  EXPECT_EQ(random_below_u8(6), 7 % 6);
  // An empty function restores the default source; the loop then checks only that results stay
  // below 6.
  set_random_source_for_testing({});
  for (int i = 0; i < 200; ++i) EXPECT_LT(random_below_u8(6), 6);
}

// ---- numbered commands on the host -----------------------------------------------------------

class HandleCommand : public testing::Test {
 protected:
  TableGames host_ = state_for(kA);
  // Collects the messages and callbacks each host step produces; add reports whether that step
  // succeeded.
  StepLog out_;

  void SetUp() override {
    TableGame lobby = new_table_lobby(kGameId, TableKind::kDice, kGroup, kA, {kA, kB, kC}, TableMode::kApp);
    // The lobby is stored at revision 1, and each of the three accepted commands below raises it
    // by one, so play starts at revision 4.
    ASSERT_TRUE(out_.add(table_save_and_notify(host_, out_.callbacks, lobby)));
    ASSERT_TRUE(send(kB, 1, 1, "join"));
    ASSERT_TRUE(send(kC, 1, 2, "join"));
    ASSERT_TRUE(out_.add(table_own_command(host_, out_.callbacks, kGameId, "start", "")));
    // Clears the setup's output so each test inspects only its own messages.
    out_.items.clear();
  }

  const TableGame& game() { return host_.records.front(); }

  // Returns the last sequence number the host consumed from the member, or nullopt if that member
  // has no entry.
  std::optional<std::int32_t> processed_of(const std::string& member) {
    for (const auto& [k, v] : game().processed) {
      if (k == member) return v;
    }
    return std::nullopt;
  }

  // s is the member's sequence number and r the revision it claims to have seen; r overwrites
  // whatever table_command_message put in the message.
  bool send(const std::string& member, std::int32_t s, std::int32_t r, std::string_view a, std::string_view x = "") {
    Json command = table_command_message(game(), a, s, x);
    command["r"] = r;
    return out_.add(table_handle_command(host_, out_.callbacks, game(), member, command));
  }
};

TEST_F(HandleCommand, SequenceRevisionAndRepeats) {
  const std::int32_t revision = game().revision;
  EXPECT_EQ(revision, 4);
  EXPECT_EQ(game().sent, 1) << "the host's own start";
  // B's last consumed number is 1, so only 2 is next: 3 leaves a gap, and 0 and 8193 are refused.
  EXPECT_FALSE(send(kB, 3, revision, "leave")) << "a gap";
  EXPECT_FALSE(send(kB, 8193, revision, "leave"));
  EXPECT_FALSE(send(kB, 0, revision, "leave"));
  EXPECT_FALSE(send(kD, 1, revision, "join")) << "not a member";
  EXPECT_EQ(game().revision, revision);

  // A repeat answers with the current state and changes nothing.
  EXPECT_TRUE(send(kB, 1, revision, "join"));
  EXPECT_EQ(game().revision, revision);
  const auto repeats = items_of<GameMessageOut>(out_.items);
  ASSERT_EQ(repeats.size(), 1u);
  EXPECT_EQ(repeats[0].to, kB);
  EXPECT_NE(repeats[0].body.find("\"a\":\"state\""), std::string::npos);

  EXPECT_TRUE(out_.add(table_own_command(host_, out_.callbacks, kGameId, "bid", "2:3")));
  EXPECT_EQ(game().revision, revision + 1);
  EXPECT_EQ(game().turn, kB);
  EXPECT_TRUE(send(kB, 2, revision + 1, "bid", "3:3"));
  EXPECT_EQ(game().revision, revision + 2);
  EXPECT_EQ(processed_of(kB), 2);
}

TEST_F(HandleCommand, StaleCommandOfAnotherMemberIsConsumedWithoutRaisingTheRevision) {
  ASSERT_TRUE(out_.add(table_own_command(host_, out_.callbacks, kGameId, "bid", "2:3")));
  const std::int32_t revision = game().revision;
  out_.items.clear();
  // B saw an older revision: the bid is refused but consumed, and B is told so at once.
  EXPECT_TRUE(send(kB, 2, revision - 1, "bid", "3:3"));
  EXPECT_EQ(game().revision, revision);
  EXPECT_EQ(game().quantity, 2);
  EXPECT_EQ(processed_of(kB), 2);
  const auto told = items_of<GameMessageOut>(out_.items);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().to, kB);
  EXPECT_NE(told.back().body.find("\"last\":2"), std::string::npos);
  // The same from the own member is dropped.
  Json own = table_command_message(game(), "bid", game().sent + 1, "9:9");
  EXPECT_FALSE(out_.add(table_handle_command(host_, out_.callbacks, game(), kA, own)));
  // A leave carries an old revision and is still applied.
  EXPECT_TRUE(send(kC, 2, 1, "leave"));
  EXPECT_EQ(game().phase, TablePhase::kCanceled);
  EXPECT_EQ(game().revision, revision + 1);
}

TEST_F(HandleCommand, RefusedCommandsNeverBlockCancel) {
  const std::int32_t revision = game().revision;
  // C floods the host with commands that are refused at the current revision.
  for (std::int32_t s = 2; s <= 300; ++s) ASSERT_TRUE(send(kC, s, revision, "bid", "1:1"));
  EXPECT_EQ(game().revision, revision);
  EXPECT_EQ(processed_of(kC), 300);
  EXPECT_TRUE(out_.add(table_own_command(host_, out_.callbacks, kGameId, "cancel", "")));
  EXPECT_EQ(game().phase, TablePhase::kCanceled);
}

}  // namespace
}  // namespace korvane::games
