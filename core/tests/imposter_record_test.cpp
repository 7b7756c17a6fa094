/*
 * Checks the stored imposter record format and the commit step. Base records come from one
 * scripted match played straight into the host's rules step. Each table row changes one field and
 * checks whether load_imposter_games keeps that record among good neighbours. Further tests cover
 * whole-file limits, the writer's key order and round trip, word lists and text validators, chat
 * lines, the active and archived caps, and failed saves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "exchange_fixtures.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

// Overwrites the tail of kGameId with the decimal digits of n, keeping the length. For example, n
// = 164 replaces the last three characters with 164.
std::string id_number(int n) {
  std::string id = kGameId;
  const std::string tail = std::to_string(n);
  id.replace(id.size() - tail.size(), tail.size(), tail);
  return id;
}

// Valid records to mutate. Draws 1, 5, 2: B is the imposter, the word "rabbit", order C D A B.
struct Bases {
  ImposterGame lobby;  // A's, version 2 typed
  ImposterGame vote;   // A's, one ballot A -> B
  ImposterGame crew;   // C's copy in the clue round
  ImposterGame done;   // A's, finished
};

// Plays a whole match on A's state, feeding each member's command straight to
// imposter_apply_command, and snapshots records along the way.
Bases make_bases() {
  ImposterGames host = imposter_state(kA);
  Bases bases;
  bases.lobby = open_lobby(host);
  for (const auto& member : {kB, kC, kD}) EXPECT_TRUE(command(host, member, "join"));
  EXPECT_TRUE(command(host, kA, "start"));
  EXPECT_TRUE(command(host, kC, "clue", "ears"));
  // The crew base is C's copy, rebuilt from the state the host would send C just after C's clue.
  auto crew = read_imposter_game(view_for(host, kC), kC);
  EXPECT_TRUE(crew.has_value());
  bases.crew = crew.value_or(ImposterGame{});
  for (const auto& member : {kD, kA, kB}) EXPECT_TRUE(command(host, member, "clue", "hint"));
  EXPECT_TRUE(command(host, kA, "voting"));
  EXPECT_TRUE(command(host, kA, "vote", kB));
  bases.vote = only_game(host);
  // The four ballots fall on four different members, and the fourth ends the match.
  EXPECT_TRUE(command(host, kC, "vote", kD));
  EXPECT_TRUE(command(host, kD, "vote", kC));
  EXPECT_TRUE(command(host, kB, "vote", kA));
  bases.done = only_game(host);
  EXPECT_EQ(bases.done.phase, ImposterPhase::kDone);
  return bases;
}

// Gives the record a numbered id, so copies of one base can sit in the same file.
Json json_with_id(const ImposterGame& game, int n) {
  Json value = imposter_game_json(game);
  value["id"] = id_number(n);
  return value;
}

// name becomes the test name, base picks the starting record, change edits its JSON, and kept says
// whether the loader keeps it.
struct ReaderRow {
  std::string name;
  std::string base;  // lobby, vote, crew, done
  std::function<void(Json&)> change;
  bool kept = false;
};

class ReadImposterGame : public testing::TestWithParam<ReaderRow> {};

// The changed record sits between two unchanged good ones. A rejected row therefore shows as only
// its own id missing, not as an empty file.
TEST_P(ReadImposterGame, OneChangedRecordAmongGoodOnes) {
  const Bases bases = make_bases();
  const ReaderRow& row = GetParam();
  const bool crew = row.base == "crew";
  const ImposterGame& base = row.base == "lobby"  ? bases.lobby
                             : row.base == "vote" ? bases.vote
                             : row.base == "crew" ? bases.crew
                                                  : bases.done;
  // The crew copy is valid only for C, so crew rows load as C with crew neighbours. All other rows
  // load as A with the lobby and done records as neighbours.
  const std::string own = crew ? kC : kA;
  Json changed = json_with_id(base, 2);
  row.change(changed);
  Json file = Json::array(
      {json_with_id(crew ? bases.crew : bases.lobby, 1), changed, json_with_id(crew ? bases.crew : bases.done, 3)});
  std::vector<std::string> ids;
  for (const auto& game : load_imposter_games(own, write_canonical_json(file))) ids.push_back(game.id);
  std::sort(ids.begin(), ids.end());  // archived records move behind the others
  if (row.kept) {
    EXPECT_EQ(ids, (std::vector<std::string>{id_number(1), id_number(2), id_number(3)}));
  } else {
    EXPECT_EQ(ids, (std::vector<std::string>{id_number(1), id_number(3)}));
  }
}

// Builders for the table's change functions: one sets a key to a value, the other erases a key.
const auto imposter_field = [](const char* key, Json value) { return [key, value](Json& j) { j[key] = value; }; };
const auto drop = [](const char* key) { return [key](Json& j) { j.erase(key); }; };

INSTANTIATE_TEST_SUITE_P(
    Table, ReadImposterGame,
    testing::Values(
        ReaderRow{"Lobby", "lobby", [](Json&) {}, true}, ReaderRow{"Vote", "vote", [](Json&) {}, true},
        ReaderRow{"Crew", "crew", [](Json&) {}, true}, ReaderRow{"Done", "done", [](Json&) {}, true},
        ReaderRow{"TwoMembers", "lobby", imposter_field("members", Json::array({kA, kB})), false},
        ReaderRow{"NineMembers", "lobby",
                  imposter_field("members", Json::array({kA, kB, kC, kD, "e5e5e5e5e5e5e5e5", "f6f6f6f6f6f6f6f6",
                                              "0707070707070707", "0808080808080808", "0909090909090909"})),
                  false},
        ReaderRow{"DuplicateMember", "lobby", imposter_field("members", Json::array({kA, kB, kC, kC})), false},
        ReaderRow{"OwnIdNotMember", "crew", imposter_field("members", Json::array({kA, kB, kD})), false},
        ReaderRow{"RevisionZero", "lobby", imposter_field("revision", 0), false},
        ReaderRow{"RevisionAtCap", "lobby", imposter_field("revision", 4096), true},
        ReaderRow{"RevisionOverCap", "lobby", imposter_field("revision", 4097), false},
        ReaderRow{"RevisionWholeFloat", "lobby", imposter_field("revision", 1.0), true},
        ReaderRow{"RevisionFraction", "lobby", imposter_field("revision", 1.5), false},
        ReaderRow{"VersionAbsentReadsOne", "lobby", drop("version"), true},
        ReaderRow{"VersionAbsentWithCounts", "vote", drop("version"), false},
        ReaderRow{"VersionOneSpoken", "lobby",
                  [](Json& j) {
                    // Spoken mode needs version 2, so a version 1 spoken record is rejected.
                    j["version"] = 1;
                    j["mode"] = "spoken";
                  },
                  false},
        ReaderRow{"VersionThree", "lobby", imposter_field("version", 3), false},
        ReaderRow{"ModeAbsentReadsTyped", "lobby", drop("mode"), true},
        ReaderRow{"ModeUnknown", "lobby", imposter_field("mode", "sung"), false},
        ReaderRow{"SpokenWithClues", "crew", imposter_field("mode", "spoken"), false},
        ReaderRow{"MemberHoldsSecret", "crew", imposter_field("secret", "rabbit"), false},
        ReaderRow{"MemberHoldsSpy", "crew", imposter_field("spy", kB), false},
        ReaderRow{"MemberHoldsProcessed", "crew", imposter_field("processed", Json{{kC, 1}}), false},
        ReaderRow{"MemberHoldsBallots", "crew", imposter_field("ballots", Json{{kC, kB}}), false},
        ReaderRow{"HostCountsDoNotMatchBallots", "vote", imposter_field("counts", Json{{kC, 1}}), false},
        ReaderRow{"CountsDoNotAddUp", "vote", imposter_field("counts", Json{{kB, 2}}), false},
        ReaderRow{"CrewWordOfAnotherCategory", "crew", imposter_field("category", "Food"), false},
        ReaderRow{"CategoryUnknown", "lobby", imposter_field("category", "Sports"), false},
        ReaderRow{"CrewWithoutWord", "crew", imposter_field("word", ""), false},
        ReaderRow{"ImposterWithWord", "crew", imposter_field("role", "imposter"), false},
        ReaderRow{"ClueWithSpace", "crew", imposter_field("clues", Json{{kC, "two words"}}), false},
        ReaderRow{"ClueOutOfOrder", "crew", imposter_field("clues", Json{{kD, "ears"}}), false},
        ReaderRow{"CluesNotObjectReadEmpty", "lobby", imposter_field("clues", Json::array()), true},
        ReaderRow{"ClueNotText", "crew", imposter_field("clues", Json{{kC, 5}}), false},
        ReaderRow{"ArchivedNotBool", "done", imposter_field("archived", "yes"), false},
        ReaderRow{"ArchivedWhileRunning", "vote", imposter_field("archived", true), false},
        ReaderRow{"ArchivedDone", "done", imposter_field("archived", true), true},
        ReaderRow{"SentNotNumberReadsZero", "lobby", imposter_field("sent", "x"), true},
        ReaderRow{"SentOverCap", "lobby", imposter_field("sent", 257), false},
        ReaderRow{"PendingTooLong", "lobby", imposter_field("pending", std::string(513, 'x')), false},
        ReaderRow{"SecretNotText", "vote", imposter_field("secret", 5), false},
        ReaderRow{"SecretOfAnotherCategory", "vote", imposter_field("secret", "pizza"), false},
        ReaderRow{"WinnerBeforeDone", "vote", imposter_field("winner", "crew"), false},
        ReaderRow{"DoneWithoutRevealedSpy", "done", imposter_field("revealedSpy", ""), false},
        ReaderRow{"ProcessedOverCap", "vote", imposter_field("processed", Json{{kB, 257}}), false},
        ReaderRow{"AckAboveRevision", "vote", imposter_field("acknowledgements", Json{{kB, 99}}), false},
        ReaderRow{"BallotForSelf", "vote",
                  [](Json& j) {
                    // The counts agree with the ballot, so only the self-vote makes the record
                    // fail.
                    j["ballots"] = Json{{kA, kA}};
                    j["counts"] = Json{{kA, 1}};
                  },
                  false},
        ReaderRow{"VotersWithoutBallots", "vote", imposter_field("ballots", Json::object()), false},
        ReaderRow{"VotesInDiscussion", "vote", imposter_field("phase", "discussion"), false},
        ReaderRow{"WordMissing", "crew", drop("word"), false},
        ReaderRow{"SuspectStranger", "vote", imposter_field("suspect", "e5e5e5e5e5e5e5e5"), false}),
    [](const auto& info) { return info.param.name; });

TEST(LoadImposterGames, WholeFileRules) {
  const Bases bases = make_bases();
  // No file and a JSON object instead of an array both load as empty.
  EXPECT_TRUE(load_imposter_games(kA, std::nullopt).empty());
  EXPECT_TRUE(load_imposter_games(kA, "{}").empty());
  Json file = Json::array();
  for (int i = 0; i < 4; ++i) file.push_back(json_with_id(bases.done, i + 1));
  file.push_back(json_with_id(bases.done, 1));  // a repeated id: the first stays
  EXPECT_EQ(load_imposter_games(kA, write_canonical_json(file)).size(), 4u);
  // One element that is not a record makes the whole file unreadable.
  file[2] = "text";
  EXPECT_TRUE(load_imposter_games(kA, write_canonical_json(file)).empty());

  Json many = Json::array();
  // 97 lobbies with ids 100 to 196. Only the first 96 are read, ids 100 to 195, and the last 32 of
  // those are kept, ids 164 to 195.
  for (int i = 0; i < 97; ++i) many.push_back(json_with_id(bases.lobby, 100 + i));
  const auto capped = load_imposter_games(kA, write_canonical_json(many));
  ASSERT_EQ(capped.size(), 32u);
  EXPECT_EQ(capped.front().id, id_number(164)) << "96 considered, the last 32 kept";
  // The extra element lies beyond the 96 read, so it spoils nothing.
  many.push_back(5);  // the 98th element is never looked at
  EXPECT_EQ(load_imposter_games(kA, write_canonical_json(many)).size(), 32u);
}

TEST(ImposterGameJson, WritesTwentySevenKeysInOrderAndReadsBack) {
  const Bases bases = make_bases();
  std::vector<std::string> keys;
  // Written records have 27 keys in a fixed order. The list writer adds no spaces, and loading its
  // text gives back equal records.
  const Json written = imposter_game_json(bases.vote);
  for (const auto& [key, v] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",           "group",       "host",     "members", "accepted", "phase",     "revision",
                      "category",     "clues",       "voters",   "role",    "word",     "suspect",   "winner",
                      "revealedWord", "revealedSpy", "secret",   "spy",     "ballots",  "processed", "acknowledgements",
                      "sent",         "pending",     "archived", "version", "mode",     "counts"}));
  std::vector<ImposterGame> list{bases.lobby, bases.vote, bases.done};
  for (std::size_t i = 0; i < list.size(); ++i) list[i].id = id_number(static_cast<int>(i) + 1);
  const std::string text = imposter_games_json(list);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(load_imposter_games(kA, text), list);
  // A new lobby is version 1, typed, in Animals, with only the host accepted.
  const ImposterGame lobby = new_imposter_lobby(kGameId, kGroup, kA, {kA, kB, kC});
  EXPECT_EQ(lobby.version, 1);
  EXPECT_EQ(lobby.mode, ImposterMode::kTyped);
  EXPECT_EQ(lobby.category, "Animals");
  EXPECT_EQ(lobby.accepted, std::vector<std::string>{kA});
}

TEST(ImposterWords, CategoriesAndValidators) {
  EXPECT_EQ(category_words("Animals")->at(5), "rabbit");
  EXPECT_EQ(category_words("Food")->at(7), "watermelon");
  EXPECT_EQ(category_words("Places")->at(0), "beach");
  EXPECT_EQ(category_words("Objects")->at(7), "guitar");
  // Category names are matched with case.
  EXPECT_FALSE(category_words("animals").has_value());
  EXPECT_FALSE(category_words("Sports").has_value());

  // Clue words accept letters, digits, apostrophes and hyphens up to 32 characters. Empty text,
  // spaces, non-ASCII bytes, dots and 33 characters are refused.
  for (std::string good : {"o'clock", "x-ray", "r2d2", "abcdefghijklmnopqrstuvwxyzabcdef"}) {
    EXPECT_TRUE(valid_clue_word(good)) << good;
  }
  for (std::string bad : {"", "two words", "caf\xC3\xA9", "a.b", "abcdefghijklmnopqrstuvwxyzabcdefg"}) {
    EXPECT_FALSE(valid_clue_word(bad)) << bad;
  }
  // Guesses may hold spaces, including around the word, but not only blanks or tabs, and at most
  // 48 characters.
  EXPECT_TRUE(valid_guess_text("ice cream"));
  EXPECT_TRUE(valid_guess_text(" penguin "));
  EXPECT_FALSE(valid_guess_text("   "));
  EXPECT_FALSE(valid_guess_text(""));
  EXPECT_FALSE(valid_guess_text("pen\tguin"));
  EXPECT_FALSE(valid_guess_text(std::string(49, 'a')));
  EXPECT_TRUE(valid_guess_text(std::string(48, 'a')));
  // Matching ignores case but does not trim spaces or forgive other characters.
  EXPECT_TRUE(words_match("PenGuin", "penguin"));
  EXPECT_FALSE(words_match("penguin ", "penguin"));
  EXPECT_FALSE(words_match("pengu1n", "penguin"));
}

class ImposterCommit : public testing::Test {
 protected:
  ImposterGames state_ = imposter_state(kA);
  GameCallbacks callbacks_ = open_callbacks();

  // The chat lines of one committed change.
  std::vector<GameNotice> lines_of(ImposterGames& state, ImposterGame game) {
    GameStepResult saved = imposter_save_and_notify(state, callbacks_, std::move(game));
    EXPECT_TRUE(saved.accepted);
    return items_of<GameNotice>(saved.outputs);
  }

  // A version 2 lobby of A, B and C, with its id numbered by n.
  ImposterGame lobby(int n) {
    ImposterGame game = new_imposter_lobby(id_number(n), kGroup, kA, {kA, kB, kC});
    game.version = 2;
    return game;
  }
};

TEST_F(ImposterCommit, LinesForInviteStartCloseAndResult) {
  auto notices = lines_of(state_, lobby(1));
  ASSERT_EQ(notices.size(), 1u);
  // Line ids join game:imposter, the game id and the event, and the chat is the group's id
  // prefixed by g:.
  EXPECT_EQ(notices[0].id, "game:imposter:" + id_number(1) + ":invite");
  EXPECT_EQ(notices[0].chat, "g:" + kGroup);
  EXPECT_EQ(notices[0].text, "Imposter · Ann invited players");
  EXPECT_TRUE(lines_of(state_, lobby(1)).empty()) << "unchanged: no line";
  // Canceling the stored lobby gives the close line.
  notices = lines_of(state_, cancel_imposter_game(lobby(1)));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "Imposter · Game closed · a player left or the host canceled");

  const Bases bases = make_bases();
  ImposterGames other = imposter_state(kA);
  ImposterGame vote = bases.vote;
  // A fresh state that first stores a running match gets the start line. The finished base gives
  // the result line.
  notices = lines_of(other, vote);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "Imposter · Game started");
  notices = lines_of(other, bases.done);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "game:imposter:" + kGameId + ":result");
  EXPECT_EQ(notices[0].text, "Imposter · The imposter won · game ended");
}

TEST_F(ImposterCommit, CapsAndFailedWrites) {
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(imposter_save_and_notify(state_, callbacks_, lobby(100 + i)).accepted);
  // A 33rd active match is refused with the save error, and nothing is stored or emitted.
  const GameStepResult refused = imposter_save_and_notify(state_, callbacks_, lobby(200));
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(state_.save_error, std::string(kImposterSaveError));
  EXPECT_EQ(state_.games.size(), 32u);
  EXPECT_TRUE(refused.outputs.empty());
  // Archiving never fails on the active limit, and a success clears the error.
  ImposterGame archived = cancel_imposter_game(lobby(100));
  archived.archived = true;
  ASSERT_TRUE(imposter_save_and_notify(state_, callbacks_, archived).accepted);
  EXPECT_FALSE(state_.save_error.has_value());
  EXPECT_TRUE(state_.games.back().archived);

  std::string written;
  // When the file write fails, the commit is refused and the stored list stays unchanged, though
  // the text was still produced.
  state_.save_file_callback = [&](std::string_view text) {
    written = text;
    return false;
  };
  const auto before = state_.games;
  EXPECT_FALSE(imposter_save_and_notify(state_, callbacks_, cancel_imposter_game(lobby(101))).accepted);
  EXPECT_EQ(state_.games, before);
  EXPECT_FALSE(written.empty());
  state_.save_file_callback = [&](std::string_view text) {
    written = text;
    return true;
  };
  // On success, the text written is exactly the serialized list now stored.
  ASSERT_TRUE(imposter_save_and_notify(state_, callbacks_, cancel_imposter_game(lobby(101))).accepted);
  EXPECT_EQ(written, imposter_games_json(state_.games));
}

TEST_F(ImposterCommit, KeepsTheSixtyFourLatestArchived) {
  // 70 archived matches leave the 64 latest, so ids 100 to 105 are dropped and 106 is first.
  for (int i = 0; i < 70; ++i) {
    ImposterGame game = cancel_imposter_game(lobby(100 + i));
    game.archived = true;
    ASSERT_TRUE(imposter_save_and_notify(state_, callbacks_, game).accepted);
  }
  ASSERT_EQ(state_.games.size(), 64u);
  EXPECT_EQ(state_.games.front().id, id_number(106));
  // A group has an open match only if a record in it is neither finished nor archived. Archived
  // records never count.
  EXPECT_TRUE(has_open_imposter_game({lobby(1)}, kGroup));
  EXPECT_FALSE(has_open_imposter_game({lobby(1)}, "fedcba9876543210"));
  EXPECT_FALSE(has_open_imposter_game(state_.games, kGroup));
}

}  // namespace
}  // namespace korvane::games
