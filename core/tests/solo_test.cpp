/*
 * Unit tests for the single-player games: the match file's writer and loader, replacing matches by
 * kind, applying moves, and the computer's choice of move with its candidate list, evaluation and
 * budgeted minimax. Each test builds matches through `match`, which turns kind and level names
 * into a SoloMatch. The load tests separate two kinds of input. Some make the whole file load as
 * nothing: absent, not JSON, not an array, five entries, or over kSoloFileCap bytes. Others drop
 * only the bad entry and keep the rest. The move-choice vectors pin exact moves, so a change to
 * weights or tie-breaking shows up here first.
 */
#include "korvane/core/games/solo.hpp"

#include <gtest/gtest.h>

namespace korvane::games {
namespace {

using Moves = std::vector<std::int32_t>;

// A match named as the file names its kind and level.
SoloMatch match(std::string_view kind, Moves moves, std::string_view level = "friendly") {
  // The EXPECT reports an unknown name. value_or still yields a usable match, so the test goes on
  // and fails on its own assertions instead of throwing from value().
  EXPECT_TRUE(parse_board_kind(kind) && parse_solo_level(level)) << kind << " " << level;
  return SoloMatch{.kind = parse_board_kind(kind).value_or(BoardKind::kFour),
                   .moves = std::move(moves),
                   .level = parse_solo_level(level).value_or(SoloLevel::kFriendly)};
}

// Compares field by field over the three fields that the round trip and the vectors care about.
bool same(const SoloMatch& a, const SoloMatch& b) {
  return a.kind == b.kind && a.moves == b.moves && a.level == b.level;
}

// Round trip: the writer emits compact JSON with keys in the order kind, level, moves. The reader
// gives back the same list in the same order.
TEST(LoadSoloGames, ReadsWhatItWrites) {
  const std::vector<SoloMatch> matches{match("dots", {}, "thoughtful"), match("four", {3, 3, 4}),
                                       match("reversi", {19, 18}), match("gomoku", {40, 41}, "thoughtful")};
  const std::string text = solo_games_json(matches);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"([{"kind":"dots","level":"thoughtful","moves":[]},{"kind":"four","level":"friendly",)"
                               R"("moves":[3,3,4]},)"))
      << text;
  // The loader reads back the writer's exact text, so any change to the writer's format must stay
  // readable here.
  const auto back = load_solo_games(text);
  ASSERT_EQ(back.size(), matches.size());
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_TRUE(same(back[i], matches[i])) << i;
  // An empty list writes as the bare array.
  EXPECT_EQ(solo_games_json({}), "[]");
}

// Inputs that make the whole load empty, unlike the per-entry skips tested further down.
TEST(LoadSoloGames, WholeFileRefusals) {
  EXPECT_TRUE(load_solo_games(std::nullopt).empty());
  EXPECT_TRUE(load_solo_games("not json").empty());
  EXPECT_TRUE(load_solo_games(R"({"kind":"four"})").empty());
  // Five entries: none is used, not even the valid ones.
  const std::string entry = R"({"kind":"four","level":"friendly","moves":[]})";
  // Four entries load, though all are the same kind and collapse into one match, since a later
  // entry of a kind replaces the earlier. A fifth entry refuses the whole file.
  EXPECT_EQ(load_solo_games("[" + entry + "," + entry + "," + entry + "," + entry + "]").size(), 1u);
  EXPECT_TRUE(load_solo_games("[" + entry + "," + entry + "," + entry + "," + entry + "," + entry + "]").empty());
  // Over 8192 bytes by one, padded with white space around a valid array.
  std::string padded = "[" + entry + "]";
  // Spaces fill the one-entry array up to exactly kSoloFileCap bytes, and that still loads. The
  // single extra byte on the next line is what tips it.
  padded += std::string(kSoloFileCap - padded.size(), ' ');
  EXPECT_EQ(load_solo_games(padded).size(), 1u);
  EXPECT_TRUE(load_solo_games(padded + " ").empty());
}

// Three entries share the kind "four": the kept match stays at the position of the first but takes
// its content from a later one. The trailing [9] entry is not the one kept.
TEST(LoadSoloGames, LaterEntryOfAKindReplacesTheEarlierInPlace) {
  const auto matches = load_solo_games(
      R"([{"kind":"four","level":"friendly","moves":[1]},{"kind":"dots","level":"friendly","moves":[]},)"
      R"({"kind":"four","level":"thoughtful","moves":[2,2]},{"kind":"four","level":"friendly","moves":[9]}])");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_TRUE(same(matches[0], match("four", {2, 2}, "thoughtful")));  // the last valid one, first place
  EXPECT_EQ(matches[1].kind, BoardKind::kDots);
}

// One row of the skip table: a test name and an entry that must be dropped on its own.
struct BadEntry {
  std::string name;
  std::string entry;
};

class LoadSoloGamesSkips : public testing::TestWithParam<BadEntry> {};

// Each bad entry is followed by a good dots entry. Exactly the good one must load, which shows a
// bad entry neither refuses the file nor stops the entries after it.
TEST_P(LoadSoloGamesSkips, OnlyTheBadEntry) {
  const std::string good = R"({"kind":"dots","level":"friendly","moves":[0,1.0]})";
  const auto matches = load_solo_games("[" + GetParam().entry + "," + good + "]");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_TRUE(same(matches[0], match("dots", {0, 1})));  // 1.0 reads as 1
}

// The rows cover the entry's shape, exact spelling of kind and level (case matters), move types, a
// value beyond 32 bits, and length: the long row holds 43 moves, one more than the 7 by 6 cells
// the board view reports. The last row is seven counters in one column of six rows.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadSoloGamesSkips,
    testing::Values(BadEntry{"NotAnObject", "[]"},
                    BadEntry{"CapitalLevel", R"({"kind":"four","level":"Friendly","moves":[]})"},
                    BadEntry{"UnknownKind", R"({"kind":"chess","level":"friendly","moves":[]})"},
                    BadEntry{"KindNotText", R"({"kind":4,"level":"friendly","moves":[]})"},
                    BadEntry{"MovesAbsent", R"({"kind":"four","level":"friendly"})"},
                    BadEntry{"TooManyMoves",
                             R"({"kind":"four","level":"friendly","moves":[)" +
                                 std::string("0,1,0,1,0,1,1,0,1,0,1,0,2,3,2,3,2,3,3,2,3,2,3,2,4,5,4,5,4,5,"
                                             "5,4,5,4,5,4,6,6,6,6,6,6,6") +
                                 "]}"},
                    BadEntry{"FractionalMove", R"({"kind":"four","level":"friendly","moves":[2.5]})"},
                    BadEntry{"TextMove", R"({"kind":"four","level":"friendly","moves":["3"]})"},
                    BadEntry{"OutOfRangeMove", R"({"kind":"four","level":"friendly","moves":[4294967299]})"},
                    BadEntry{"DoesNotReplay", R"({"kind":"four","level":"friendly","moves":[0,0,0,0,0,0,0]})"}),
    [](const auto& info) { return info.param.name; });

// The four match is replaced where it stands and keeps index 0; a kind not yet in the list is
// appended at the end.
TEST(PutSoloMatch, ReplacesInPlaceOrAppends) {
  std::vector<SoloMatch> list{match("four", {}), match("dots", {})};
  put_solo_match(list, match("four", {3}));
  put_solo_match(list, match("gomoku", {}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].moves, (Moves{3}));
  EXPECT_EQ(list[2].kind, BoardKind::kGomoku);
}

// Side 1 is the user and 2 the computer. A move is taken only when the caller's copy equals the
// stored match, the game is not over, the given side is to move and the move is legal. With five
// counters in column 0 it is the computer's turn.
TEST(SoloApplyMove, AddsOnlyCurrentLegalMovesOfTheSideToMove) {
  std::vector<SoloMatch> list{match("four", {0, 0, 0, 0, 0}), match("dots", {}, "thoughtful")};
  const SoloMatch four = list[0];
  EXPECT_FALSE(solo_apply_move(list, four, 1, 1)) << "the computer's turn";
  EXPECT_TRUE(solo_apply_move(list, four, 0, 2));  // fills column 0
  EXPECT_FALSE(solo_apply_move(list, four, 1, 1)) << "the caller's copy is older than the stored match";
  const SoloMatch filled = list[0];
  EXPECT_EQ(filled.moves.size(), 6u);
  EXPECT_FALSE(solo_apply_move(list, filled, 1, 2)) << "the user's turn";
  EXPECT_FALSE(solo_apply_move(list, filled, 0, 1)) << "a full column";
  EXPECT_TRUE(solo_apply_move(list, filled, 1, 1));
  EXPECT_FALSE(solo_apply_move(list, match("reversi", {}), 19, 1)) << "no match of the kind";
  // This copy differs from the stored match only in level, yet it is refused and the stored dots
  // match is untouched, so the level is part of the equality check.
  SoloMatch relevel = list[1];
  relevel.level = SoloLevel::kFriendly;
  EXPECT_FALSE(solo_apply_move(list, relevel, 0, 1));
  EXPECT_EQ(list[1].moves, Moves{});

  // Player 1 has four in column 0 after seven alternating moves, so the game is over.
  std::vector<SoloMatch> won{match("four", {0, 1, 0, 1, 0, 1, 0})};
  EXPECT_FALSE(solo_apply_move(won, won[0], 2, 2)) << "after the end";
}

// A vector: a match and the move choose_solo_move must return, or nullopt when it must return
// none.
struct Choice {
  std::string name;
  SoloMatch match;
  std::optional<std::int32_t> want;
};

class ChooseSoloMove : public testing::TestWithParam<Choice> {};

TEST_P(ChooseSoloMove, PicksTheExpectedMove) { EXPECT_EQ(choose_solo_move(GetParam().match), GetParam().want); }

// Gomoku cells are numbered row by row on a 9 by 9 board (cell 40 is the centre). In the gomoku
// vectors the user builds 0, 1, 2, 3 along the top row and the computer 80, 79, 78 (plus 77) along
// the bottom. The computer blocks at 4 unless it can complete its own five at 76 first.
INSTANTIATE_TEST_SUITE_P(Vectors, ChooseSoloMove,
                         testing::Values(
                             // Stacking on the user's counter scores +3 (10 own windows, 7 of the user's, one shared);
                             // every other column scores below zero.
                             Choice{"FourFriendlyStacks", match("four", {3}), 3},
                             // Win at once (column 6) takes precedence over blocking the user's row (column 3).
                             Choice{"FourWinsAtOnce", match("four", {0, 6, 0, 6, 1, 6, 2}), 6},
                             Choice{"FourWinsAtOnceThoughtful", match("four", {0, 6, 0, 6, 1, 6, 2}, "thoughtful"), 6},
                             Choice{"FourBlocksEvenWhenFriendly", match("four", {0, 6, 1, 6, 2}), 3},
                             Choice{"FourBlocksThoughtful", match("four", {0, 6, 1, 6, 2}, "thoughtful"), 3},
                             Choice{"GomokuBlocksFour", match("gomoku", {0, 80, 1, 79, 2, 78, 3}), 4},
                             Choice{"GomokuWinsBeforeBlocking", match("gomoku", {0, 80, 1, 79, 2, 78, 3, 77, 10}), 76},
                             // Every line evaluates 0: the lowest-numbered candidate wins the tie.
                             Choice{"DotsFriendlyLowestAmongEquals", match("dots", {0}), 1},
                             Choice{"DotsTakesTheBox", match("dots", {0, 4, 20}), 21},
                             Choice{"EndedGameHasNoMove", match("four", {0, 1, 0, 1, 0, 1, 0}), std::nullopt},
                             Choice{"UserToMoveHasNoMove", match("reversi", {}), std::nullopt},
                             Choice{"ReversiOnlyLegalMoves", match("reversi", {19}), 18}),
                         [](const auto& info) { return info.param.name; });

// Gomoku candidates are the empty cells next to any stone, in ascending order, or the centre 40 on
// an empty board. Corner stones 0 and 80 have three neighbours each, six in all. Four in a row
// offers every column that is not full.
TEST(SoloCandidates, GomokuOnlyNextToStones) {
  EXPECT_EQ(solo_candidates(*board_from_moves(BoardKind::kGomoku, {})), (Moves{40}));
  EXPECT_EQ(solo_candidates(*board_from_moves(BoardKind::kGomoku, {40})), (Moves{30, 31, 32, 39, 41, 48, 49, 50}));
  EXPECT_EQ(solo_candidates(*board_from_moves(BoardKind::kGomoku, {0, 80})), (Moves{1, 9, 10, 70, 71, 79}));
  EXPECT_EQ(solo_candidates(*board_from_moves(BoardKind::kFour, {3})), (Moves{0, 1, 2, 3, 4, 5, 6}));
}

// Scores are from the named player's side, so the same board gives opposite values for players 1
// and 2. A won four-in-a-row board scores 100000, and in dots a closed box scores 100 for its
// owner.
TEST(SoloEvaluate, ScoresPerKind) {
  EXPECT_EQ(solo_evaluate(2, *board_from_moves(BoardKind::kFour, {3})), -7);  // seven windows hold the user's counter
  EXPECT_EQ(solo_evaluate(1, *board_from_moves(BoardKind::kFour, {3})), 7);
  EXPECT_EQ(solo_evaluate(1, *board_from_moves(BoardKind::kFour, {0, 1, 0, 1, 0, 1, 0})), 100000);
  EXPECT_EQ(solo_evaluate(2, *board_from_moves(BoardKind::kFour, {0, 1, 0, 1, 0, 1, 0})), -100000);
  EXPECT_EQ(solo_evaluate(2, *board_from_moves(BoardKind::kDots, {0, 4, 20, 21})), 100);  // the computer closed box 0
  EXPECT_EQ(solo_evaluate(1, *board_from_moves(BoardKind::kDots, {0, 4, 20, 21})), -100);
  // Reversi start: equal discs, four moves each, no corners.
  EXPECT_EQ(solo_evaluate(2, *board_from_moves(BoardKind::kReversi, {})), 0);
  EXPECT_EQ(solo_mobility(*board_from_moves(BoardKind::kReversi, {}), 2), 4);
  // After d3 the user has 4 discs to 1 and the computer 3 moves.
  const CellBoard after = *board_from_moves(BoardKind::kReversi, {19});
  EXPECT_EQ(solo_mobility(after, 2), 3);
  // Worked example: after d3 the disc term is 1 - 4 = -3 and the computer's mobility is 3. The
  // score is -3 plus three times the difference between the computer's mobility and the user's.
  EXPECT_EQ(solo_evaluate(2, after), -3 + 3 * (3 - solo_mobility(after, 1)));
}

// The budget in SoloSearch is shared by the whole search and counts down as nodes are expanded. A
// budget of 3 is used up by a depth-2 search on a four board. At depth 0 the search returns the
// static evaluation and leaves the default kSoloNodeBudget untouched.
TEST(SoloMinimax, SpendsTheSharedBudget) {
  SoloSearch search{.player = 2, .budget = 3};
  const CellBoard board = *board_from_moves(BoardKind::kFour, {3});
  solo_minimax(search, board, 2);
  EXPECT_LE(search.budget, 0);
  SoloSearch fresh{};
  EXPECT_EQ(solo_minimax(fresh, board, 0), solo_evaluate(2, board));
  EXPECT_EQ(fresh.budget, kSoloNodeBudget);  // depth 0 expands nothing
}

}  // namespace
}  // namespace korvane::games
