/*
 * Tests the imposter word game's command rules. Each test drives one game state hosted by kA with
 * commands from the members kA to kD, then reads back the single game record. The helpers joined,
 * started and to_vote each build on the one before, taking the game from lobby to clues to voting.
 * command reports whether a command was consumed. A refused command from another member is still
 * consumed and advances the revision, while a refused command from the host returns false. The
 * final test checks that random_below redraws a value from the top zone.
 */
#include <gtest/gtest.h>

#include "exchange_fixtures.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

class ImposterRules : public testing::Test {
 protected:
  // Shared state with kA as host; each test builds on it from an empty start.
  ImposterGames host_ = imposter_state(kA);

  // ASSERT inside a void helper only returns from the helper, so a failed join surfaces as a
  // failed assertion here and the test continues from an incomplete lobby.
  void joined(ImposterMode mode = ImposterMode::kTyped, std::int32_t version = 2) {
    open_lobby(host_, mode, "Animals", version);
    ASSERT_TRUE(command(host_, kB, "join"));
    ASSERT_TRUE(command(host_, kC, "join"));
    ASSERT_TRUE(command(host_, kD, "join"));
  }

  // Start needs every member to have joined, so the lobby must be filled first.
  void started(ImposterMode mode = ImposterMode::kTyped, std::int32_t version = 2) {
    joined(mode, version);
    ASSERT_TRUE(command(host_, kA, "start"));
  }

  // Every member gives a clue in turn (typed) or the host moves on (spoken), then voting opens.
  void to_vote() {
    if (game().mode == ImposterMode::kTyped) {
      // Copied by value, because a reference into game() would point into a record the next clue
      // replaces.
      const std::vector<std::string> order = game().members;  // commands replace the record
      for (const auto& member : order) ASSERT_TRUE(command(host_, member, "clue", "hint" + member.substr(0, 1)));
    } else {
      ASSERT_TRUE(command(host_, kA, "discuss"));
    }
    // A typed round moves to discussion on its last clue, and a spoken round moves when the host
    // says so; both paths must land here before voting opens.
    ASSERT_EQ(game().phase, ImposterPhase::kDiscussion);
    ASSERT_TRUE(command(host_, kA, "voting"));
  }

  // Read afresh after each command, because every accepted command replaces the record.
  const ImposterGame& game() { return only_game(host_); }
};

TEST_F(ImposterRules, StartWaitsForEveryoneAndDraws) {
  open_lobby(host_);
  EXPECT_FALSE(command(host_, kA, "start")) << "nobody has joined";
  ASSERT_TRUE(command(host_, kB, "join"));
  // Captured after B's first join so the duplicate join's effect can be measured.
  const std::int32_t revision = game().revision;
  EXPECT_TRUE(command(host_, kB, "join")) << "consumed";
  EXPECT_EQ(game().accepted.size(), 2u) << "a second join changes nothing";
  // The repeat still advances the revision by exactly one even though the member list is
  // unchanged.
  EXPECT_EQ(game().revision, revision + 1);
  ASSERT_TRUE(command(host_, kC, "join"));
  // With three of the four members in, start is still refused.
  EXPECT_FALSE(command(host_, kA, "start"));
  ASSERT_TRUE(command(host_, kD, "join"));
  ASSERT_TRUE(command(host_, kA, "start"));
  // Draws 1, 5, 2: B is the imposter, the sixth word, and the clue order starts at C.
  EXPECT_EQ(game().phase, ImposterPhase::kClues);
  EXPECT_EQ(game().spy, kB);
  EXPECT_EQ(game().secret, "rabbit");
  // The member list is rotated so the clue order begins at C and ends with the imposter B.
  EXPECT_EQ(game().members, (std::vector<std::string>{kC, kD, kA, kB}));
  // role and word give the host's own view: A is crew and sees the word.
  EXPECT_EQ(game().role, ImposterRole::kCrew);
  EXPECT_EQ(game().word, "rabbit");
  EXPECT_EQ(clue_turn(game()), kC);
}

TEST_F(ImposterRules, StartByAnotherMemberIsConsumedWithoutEffect) {
  joined();
  // Consumed because B is not the host, but the lobby stays open.
  ASSERT_TRUE(command(host_, kB, "start"));
  EXPECT_EQ(game().phase, ImposterPhase::kLobby);
}

TEST_F(ImposterRules, TypedCluesInTurn) {
  started();
  // Taken before the two refused clues below bump the revision, so the third clue carries a stale
  // revision.
  const std::int32_t revision = game().revision;
  EXPECT_TRUE(command(host_, kD, "clue", "icy"));  // not D's turn: consumed
  EXPECT_TRUE(game().clues.empty());
  // Matched to the secret regardless of letter case and refused.
  EXPECT_TRUE(command(host_, kC, "clue", "RaBBit"));  // the word itself
  EXPECT_TRUE(game().clues.empty());
  EXPECT_TRUE(command(host_, kC, "clue", "ears", revision));  // an older revision
  EXPECT_TRUE(game().clues.empty());
  EXPECT_TRUE(command(host_, kC, "clue", "two words"));
  EXPECT_TRUE(game().clues.empty());
  ASSERT_TRUE(command(host_, kC, "clue", "ears"));
  EXPECT_EQ(game().clues, (MemberMap<std::string>{{kC, "ears"}}));
  EXPECT_EQ(clue_turn(game()), kD);
  ASSERT_TRUE(command(host_, kD, "clue", "hop"));
  // An apostrophe and a hyphen still count as a single word; only the space in "two words" was
  // refused.
  ASSERT_TRUE(command(host_, kA, "clue", "carrot's"));
  EXPECT_EQ(game().phase, ImposterPhase::kClues);
  ASSERT_TRUE(command(host_, kB, "clue", "fluffy-ish"));
  // The fourth clue closes the round without any host action.
  EXPECT_EQ(game().phase, ImposterPhase::kDiscussion);
  EXPECT_EQ(clue_turn(game()), std::nullopt);
  EXPECT_FALSE(command(host_, kA, "discuss")) << "typed rounds end by themselves";
}

TEST_F(ImposterRules, SpokenRoundsHaveNoTypedClues) {
  started(ImposterMode::kSpoken);
  EXPECT_EQ(clue_turn(game()), std::nullopt);
  // Spoken rounds take no clue text, so this is consumed and ignored.
  EXPECT_TRUE(command(host_, kC, "clue", "ears"));
  EXPECT_TRUE(game().clues.empty());
  EXPECT_TRUE(command(host_, kB, "discuss"));
  EXPECT_EQ(game().phase, ImposterPhase::kClues) << "only the host moves the round on";
  ASSERT_TRUE(command(host_, kA, "discuss"));
  EXPECT_EQ(game().phase, ImposterPhase::kDiscussion);
}

TEST_F(ImposterRules, TieLetsTheImposterWinWithoutSuspect) {
  started();
  to_vote();
  // A->B, B->C, C->B, D->C: B and C tie.
  ASSERT_TRUE(command(host_, kA, "vote", kB));
  // With version 2, counts is updated as each ballot arrives.
  EXPECT_EQ(game().counts, (MemberMap<std::int32_t>{{kB, 1}}));
  ASSERT_TRUE(command(host_, kB, "vote", kC));
  ASSERT_TRUE(command(host_, kC, "vote", kB));
  // Voting stays open until all four members have cast a ballot.
  EXPECT_EQ(game().phase, ImposterPhase::kVote);
  ASSERT_TRUE(command(host_, kD, "vote", kC));
  EXPECT_EQ(game().phase, ImposterPhase::kDone);
  EXPECT_EQ(game().winner, ImposterRole::kImposter);
  // A tie names no suspect, and that alone hands the imposter the win.
  EXPECT_EQ(game().suspect, "");
  EXPECT_EQ(game().revealed_spy, kB);
  EXPECT_EQ(game().revealed_word, "rabbit");
  // Both tied members are listed, B before C.
  EXPECT_EQ(top_suspects(game().counts), (std::vector<std::string>{kB, kC}));
}

TEST_F(ImposterRules, WrongSuspectLetsTheImposterWin) {
  started();
  to_vote();
  for (const auto& voter : {kA, kB, kD}) ASSERT_TRUE(command(host_, voter, "vote", kC));
  ASSERT_TRUE(command(host_, kC, "vote", kA));
  // C takes three of four votes, so C is the suspect; being crew, C's removal ends the match for
  // the imposter without a guess phase.
  EXPECT_EQ(game().suspect, kC);
  EXPECT_EQ(game().winner, ImposterRole::kImposter);
}

TEST_F(ImposterRules, VotesMustNameAnotherMemberOnce) {
  started();
  to_vote();
  const std::int32_t revision = game().revision;
  // A self-vote and an unknown member id are both refused but consumed, which accounts for the
  // revision rising by two.
  EXPECT_TRUE(command(host_, kC, "vote", kC));
  EXPECT_TRUE(command(host_, kC, "vote", "e5e5e5e5e5e5e5e5"));
  EXPECT_TRUE(game().ballots.empty());
  EXPECT_EQ(game().revision, revision + 2) << "another member's refused commands are consumed";
  EXPECT_FALSE(command(host_, kA, "vote", kA)) << "the host's own refused command is dropped";
  ASSERT_TRUE(command(host_, kC, "vote", kB));
  // A second ballot is consumed but does not replace C's first vote for B.
  EXPECT_TRUE(command(host_, kC, "vote", kD));
  EXPECT_EQ(game().ballots, (MemberMap<std::string>{{kC, kB}}));
}

TEST_F(ImposterRules, CaughtImposterGuessesTheWord) {
  started();
  to_vote();
  for (const auto& voter : {kA, kC, kD}) ASSERT_TRUE(command(host_, voter, "vote", kB));
  ASSERT_TRUE(command(host_, kB, "vote", kA));
  // The real imposter was named, so the imposter gets one chance to guess the word.
  EXPECT_EQ(game().phase, ImposterPhase::kGuess);
  EXPECT_EQ(game().suspect, kB);
  EXPECT_TRUE(command(host_, kC, "guess", "rabbit"));
  EXPECT_EQ(game().phase, ImposterPhase::kGuess) << "only the imposter guesses";
  // A blank guess is ignored and the phase holds.
  EXPECT_TRUE(command(host_, kB, "guess", "   "));
  EXPECT_EQ(game().phase, ImposterPhase::kGuess);
  // Surrounding spaces are trimmed and case is ignored, so this matches "rabbit".
  ASSERT_TRUE(command(host_, kB, "guess", "  RABBIT "));
  EXPECT_EQ(game().phase, ImposterPhase::kDone);
  EXPECT_EQ(game().winner, ImposterRole::kImposter);
}

TEST_F(ImposterRules, WrongGuessLetsTheCrewWin) {
  started();
  to_vote();
  for (const auto& voter : {kA, kC, kD}) ASSERT_TRUE(command(host_, voter, "vote", kB));
  ASSERT_TRUE(command(host_, kB, "vote", kA));
  ASSERT_TRUE(command(host_, kB, "guess", "hare"));
  EXPECT_EQ(game().winner, ImposterRole::kCrew);
}

TEST_F(ImposterRules, SpokenGuessIsJudgedByTheHost) {
  started(ImposterMode::kSpoken);
  to_vote();
  for (const auto& voter : {kA, kC, kD}) ASSERT_TRUE(command(host_, voter, "vote", kB));
  ASSERT_TRUE(command(host_, kB, "vote", kA));
  // In a spoken match only the host's verdict settles the guess.
  EXPECT_TRUE(command(host_, kB, "guess", "rabbit"));
  EXPECT_EQ(game().phase, ImposterPhase::kGuess) << "no typed guess in a spoken match";
  // Only the verdicts "right" and "wrong" are meaningful here; any other verdict text from the
  // host is refused and returns false.
  EXPECT_FALSE(command(host_, kA, "judge", "maybe"));
  ASSERT_TRUE(command(host_, kA, "judge", "wrong"));
  EXPECT_EQ(game().winner, ImposterRole::kCrew);
}

TEST_F(ImposterRules, VersionOneKeepsCountsEmpty) {
  started(ImposterMode::kTyped, 1);
  to_vote();
  ASSERT_TRUE(command(host_, kA, "vote", kB));
  EXPECT_EQ(game().ballots.size(), 1u);
  // Version 1 records ballots but leaves the tally empty.
  EXPECT_TRUE(game().counts.empty());
}

TEST_F(ImposterRules, LeaveAndCancel) {
  started();
  // Consumed but ignored, because cancel belongs to the host.
  EXPECT_TRUE(command(host_, kC, "cancel"));
  EXPECT_EQ(game().phase, ImposterPhase::kClues) << "only the host cancels";
  // Any member leaving a started match cancels it.
  ASSERT_TRUE(command(host_, kC, "leave"));
  EXPECT_EQ(game().phase, ImposterPhase::kCanceled);
  // On cancel, the secret, spy, role and word are cleared rather than revealed.
  EXPECT_EQ(game().secret, "");
  EXPECT_EQ(game().spy, "");
  EXPECT_EQ(game().role, ImposterRole::kNone);
  EXPECT_EQ(game().word, "");
  // Once canceled, the host's leave is refused.
  EXPECT_FALSE(command(host_, kA, "leave"));

  // A fresh lobby that nobody else has joined, to show that the host leaving also cancels.
  ImposterGames other = imposter_state(kA);
  open_lobby(other);
  ASSERT_TRUE(command(other, kA, "leave"));
  EXPECT_EQ(only_game(other).phase, ImposterPhase::kCanceled) << "the host's leave cancels too";
}

TEST_F(ImposterRules, SequenceNumbers) {
  joined();
  const ImposterGame before = game();
  Json zero = imposter_command_message(before, "leave", 0, "");
  // B's join used sequence number 1, so only 2 is next; 0, 257 and the gap to 3 are all refused.
  EXPECT_FALSE(imposter_apply_command(host_, open_callbacks(), before, kB, zero).accepted);
  Json high = imposter_command_message(before, "leave", 257, "");
  EXPECT_FALSE(imposter_apply_command(host_, open_callbacks(), before, kB, high).accepted);
  Json gap = imposter_command_message(before, "leave", 3, "");
  EXPECT_FALSE(imposter_apply_command(host_, open_callbacks(), before, kB, gap).accepted);
  Json no_revision = imposter_command_message(before, "leave", 2, "");
  // A message without its revision field is refused even with the right sequence number.
  no_revision.erase("r");
  EXPECT_FALSE(imposter_apply_command(host_, open_callbacks(), before, kB, no_revision).accepted);
  Json repeat = imposter_command_message(before, "join", 1, "");
  // Resending B's join as number 1 is accepted as a repeat.
  const GameStepResult repeated = imposter_apply_command(host_, open_callbacks(), before, kB, repeat);
  EXPECT_TRUE(repeated.accepted);
  // The repeat leaves the state unchanged and only sends one message back to B.
  EXPECT_TRUE(imposter_games_equal(game(), before));
  const GameOutputs& out = repeated.outputs;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<GameMessageOut>(out[0]).to, kB);
  EXPECT_EQ(game().phase, ImposterPhase::kLobby);
}

TEST(RandomBelow, RejectsTheTopZone) {
  std::vector<std::uint8_t> bytes;
  // The eight 0xFF bytes are refused, so a second eight-byte draw follows.
  for (int i = 0; i < 8; ++i) bytes.push_back(0xFF);  // 2^64 - 1 lies beyond the zone for n = 3
  const std::uint8_t seven[8] = {7, 0, 0, 0, 0, 0, 0, 0};
  // These eight bytes are read low byte first as 7, so the result is 7 % 3 = 1.
  bytes.insert(bytes.end(), seven, seven + 8);
  std::size_t next = 0;
  set_random_source_for_testing([&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = bytes[next++];
  });
  EXPECT_EQ(random_below({}, 3), 7u % 3);
  // All 16 bytes are read, proving exactly one redraw.
  EXPECT_EQ(next, 16u);
  // An empty function puts the default source back for the remaining checks.
  set_random_source_for_testing({});
  // A supplied draw function returning 11 with n = 8 gives 11 % 8 = 3.
  EXPECT_EQ(random_below([](std::uint64_t) { return 11; }, 8), 3u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below({}, 5), 5u);
}

}  // namespace
}  // namespace korvane::games
