/*
 * Tests reading and writing table-game records. make_bases replays commands through
 * table_apply_command to get valid records, and each parameterised row changes one key of one
 * record's JSON, places it between two valid neighbours and checks that load_table_games drops
 * just that record and that read_table_game agrees. Other tests cover whole-file limits,
 * first-of-an-id wins, the caps of 32 active and 64 archived records, the fixed key order of
 * table_game_json with a lossless round trip, fresh lobbies and has_open_table_game.
 */
#include <gtest/gtest.h>

#include <functional>

#include "exchange_fixtures.hpp"
#include "korvane/core/games/table.hpp"
#include "korvane/core/games/table_games.hpp"

namespace korvane::games {
namespace {

using namespace testing_support;

// Writes the decimal digits of n over the tail of kGameId, keeping 32 lowercase hex characters,
// e.g. 2 gives ...ccddeef2 and 106 gives ...ccdde106.
std::string id_number(int n) {
  std::string id = kGameId;
  const std::string tail = std::to_string(n);
  id.replace(id.size() - tail.size(), tail.size(), tail);
  return id;
}

// Marks the test failed when a command was refused, yet returns an empty record so setup can go
// on.
TableGame must(std::optional<TableGame> game) {
  EXPECT_TRUE(game.has_value());
  return game.value_or(TableGame{});
}

// Valid records to mutate, all seen from A (the host) unless named otherwise.
struct Bases {
  TableGame four_play;
  TableGame dice_play;
  TableGame dice_reveal;
  TableGame dice_member;  // B's copy of dice_play
};

Bases make_bases() {
  TableGames host = state_for(kA);
  TableGame four = new_table_lobby(kGameId, TableKind::kFour, "", kA, {kA, kB}, TableMode::kApp);
  four = must(table_apply_command(host, four, kB, "join", ""));
  four = must(table_apply_command(host, four, kA, "start", ""));
  four = must(table_apply_command(host, four, kA, "move", "3"));
  // Revision and the per-peer maps are set by hand; an acknowledgement of 3 stays under revision
  // 4, while the row AckAboveRevision shows that 5 is refused and ProcessedOverCap that a count of
  // 8193 is.
  four.revision = 4;
  four.processed = {{kB, 1}};
  four.acknowledgements = {{kB, 3}};

  // Dice runs in a group with three members in spoken mode; the rows show the reader needs a
  // group, refuses two members and allows at most five dice each, so the quantity 16 in
  // DiceBidBeyondTotal is over the 15 possible.
  TableGame dice = new_table_lobby(kGameId, TableKind::kDice, kGroup, kA, {kA, kB, kC}, TableMode::kSpoken);
  dice = must(table_apply_command(host, dice, kB, "join", ""));
  dice = must(table_apply_command(host, dice, kC, "join", ""));
  dice = must(table_apply_command(host, dice, kA, "start", ""));
  dice = must(table_apply_command(host, dice, kA, "bid", "3:2"));
  dice.revision = 5;
  // B's challenge moves the dice record into the reveal phase, which gets revision 6.
  TableGame reveal = must(table_apply_command(host, dice, kB, "challenge", ""));
  reveal.revision = 6;

  // B's copy keeps dice_play's fields but none of the host-only rolls, and mine holds the dice of
  // the second rolls entry; the Member rows show that extra rolls, processed, acknowledgements or
  // a wrong-sized mine are refused.
  TableGame member = dice;
  member.rolls.clear();
  member.mine = dice.rolls[1].second;
  return {four, dice, reveal, member};
}

// A fresh id per copy lets one base appear several times in a file, since the loader keeps only
// the first record of an id.
Json json_with_id(const TableGame& game, int n) {
  Json value = table_game_json(game);
  value["id"] = id_number(n);
  return value;
}

// One reader case: which base to start from, how to change its JSON and whether the changed record
// should survive.
struct ReaderRow {
  std::string name;
  std::string base;  // four, dice, reveal, member
  std::function<void(Json&)> change;
  bool kept = false;
};

class ReadTableGame : public testing::TestWithParam<ReaderRow> {};

TEST_P(ReadTableGame, OneChangedRecordAmongGoodOnes) {
  const Bases bases = make_bases();
  const ReaderRow& row = GetParam();
  const bool member = row.base == "member";
  const TableGame& base = row.base == "four"     ? bases.four_play
                          : row.base == "dice"   ? bases.dice_play
                          : row.base == "reveal" ? bases.dice_reveal
                                                 : bases.dice_member;
  // Member records are read as B, whose dice they hold; all others as A, the host.
  const std::string own = member ? kB : kA;
  Json changed = json_with_id(base, 2);
  row.change(changed);
  // The neighbours are valid records of the same reader.
  Json file = Json::array({json_with_id(member ? bases.dice_member : bases.four_play, 1), changed,
                           json_with_id(member ? bases.dice_member : bases.dice_reveal, 3)});
  // Neighbours come from the same reader's bases, so a missing id can only be the changed record;
  // all three are active, well under the cap of 32, so file order is kept.
  const TableGames state = load_table_games(own, write_canonical_json(file));
  std::vector<std::string> ids;
  for (const auto& game : state.records) ids.push_back(game.id);
  if (row.kept) {
    EXPECT_EQ(ids, (std::vector<std::string>{id_number(1), id_number(2), id_number(3)}));
  } else {
    EXPECT_EQ(ids, (std::vector<std::string>{id_number(1), id_number(3)}));
  }
  // Reading the record alone must give the same verdict as the whole-file load.
  EXPECT_EQ(read_table_game(changed, own).has_value(), row.kept);
}

// Row helpers: table_field sets one key to a value and drop removes a key; both capture by value
// so the returned mutators stay valid after the call.
const auto table_field = [](const char* key, Json value) { return [key, value](Json& j) { j[key] = value; }; };
const auto drop = [](const char* key) { return [key](Json& j) { j.erase(key); }; };

// Limits the rows pin down: revision 0 and 32769 are refused but 32768 kept, a whole-valued float
// passes while 2.5 or text does not, sent may reach 8192, a pending of 513 characters is refused,
// and an archived record must not be playing.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadTableGame,
    testing::Values(
        ReaderRow{"Unchanged", "four", [](Json&) {}, true},
        ReaderRow{"UnchangedDice", "dice", [](Json&) {}, true},
        ReaderRow{"UnchangedMember", "member", [](Json&) {}, true},
        ReaderRow{"RevisionAtCap", "four", table_field("revision", 32768), true},
        ReaderRow{"RevisionOverCap", "four", table_field("revision", 32769), false},
        ReaderRow{"RevisionZero", "four", table_field("revision", 0), false},
        ReaderRow{"RevisionAsWholeFloat", "four", table_field("revision", 4.0), true},
        ReaderRow{"RevisionFraction", "four", table_field("revision", 2.5), false},
        ReaderRow{"RevisionText", "four", table_field("revision", "4"), false},
        ReaderRow{"SentAtCap", "four", table_field("sent", 8192), true},
        ReaderRow{"SentOverCap", "four", table_field("sent", 8193), false},
        ReaderRow{"SentPendingArchivedAbsent", "four",
                  [](Json& j) {
                    // Sent, pending and archived may all be absent and the record still loads.
                    j.erase("sent");
                    j.erase("pending");
                    j.erase("archived");
                  },
                  true},
        ReaderRow{"ArchivedNotBool", "four", table_field("archived", 1), false},
        ReaderRow{"ArchivedWhilePlaying", "four", table_field("archived", true), false},
        ReaderRow{"PendingNotText", "four", table_field("pending", 1), false},
        ReaderRow{"IdUppercase", "four", table_field("id", "00112233445566778899AABBCCDDEE02"), false},
        ReaderRow{"IdShort", "four", table_field("id", "00112233445566778899aabbccddee2"), false},
        ReaderRow{"KindUnknown", "four", table_field("kind", "chess"), false},
        ReaderRow{"GroupShort", "four", table_field("group", "0123456789abcde"), false},
        ReaderRow{"TurnMissing", "four", drop("turn"), false},
        ReaderRow{"MovesMissing", "four", drop("moves"), false},
        ReaderRow{"DuplicateMember", "four", table_field("members", Json::array({kA, kA})), false},
        ReaderRow{"HostNotFirst", "four", table_field("host", kB), false},
        ReaderRow{"OwnIdNotMember", "four", table_field("members", Json::array({kA, kC})), false},
        ReaderRow{"MemberNotHex", "four", table_field("members", Json::array({kA, "B2B2B2B2B2B2B2B2"})), false},
        ReaderRow{"FourSpoken", "four", table_field("mode", "spoken"), false},
        ReaderRow{"PhaseUnknown", "four", table_field("phase", "paused"), false},
        ReaderRow{"RevealOnABoard", "four", table_field("phase", "reveal"), false},
        ReaderRow{"AcceptedStranger", "four", table_field("accepted", Json::array({kA, kB, kC})), false},
        ReaderRow{"AcceptedWithoutHost", "four", table_field("accepted", Json::array({kB})), false},
        ReaderRow{"PlayingBeforeAllJoined", "four", table_field("accepted", Json::array({kA})), false},
        ReaderRow{"TurnNotTheSideToMove", "four", table_field("turn", kA), false},
        ReaderRow{"MovesDoNotReplay", "four", table_field("moves", Json::array({3, 7})), false},
        ReaderRow{"WinnerWhilePlaying", "four", table_field("winner", kA), false},
        ReaderRow{"DiceFieldOnABoard", "four", table_field("round", 1), false},
        ReaderRow{"ProcessedOverCap", "four", table_field("processed", Json{{kB, 8193}}), false},
        ReaderRow{"ProcessedStranger", "four", table_field("processed", Json{{kC, 1}}), false},
        ReaderRow{"AckAboveRevision", "four", table_field("acknowledgements", Json{{kB, 5}}), false},
        ReaderRow{"MapNotObject", "four", table_field("sizes", Json::array()), false},
        ReaderRow{"PendingOfThisGame", "four",
                  [](Json& j) {
                    // A pending command is kept only when its g matches the record's id, its r the
                    // revision 4 and its s the sent count 2; each of the next three rows breaks
                    // one of these.
                    j["sent"] = 2;
                    j["pending"] = R"({"v":1,"g":")" + id_number(2) + R"(","a":"move","r":4,"s":2,"x":"4"})";
                  },
                  true},
        ReaderRow{"PendingSequenceNotSent", "four",
                  [](Json& j) {
                    j["sent"] = 3;
                    j["pending"] = R"({"v":1,"g":")" + id_number(2) + R"(","a":"move","r":4,"s":2,"x":"4"})";
                  },
                  false},
        ReaderRow{"PendingOtherGame", "four",
                  [](Json& j) {
                    j["sent"] = 2;
                    // Here g names another game.
                    j["pending"] = R"({"v":1,"g":")" + id_number(9) + R"(","a":"move","r":4,"s":2,"x":"4"})";
                  },
                  false},
        ReaderRow{"PendingRevisionAhead", "four",
                  [](Json& j) {
                    j["sent"] = 2;
                    // Here r 5 is ahead of the record's revision 4.
                    j["pending"] = R"({"v":1,"g":")" + id_number(2) + R"(","a":"move","r":5,"s":2,"x":"4"})";
                  },
                  false},
        ReaderRow{"PendingTooLong", "four", table_field("pending", std::string(513, 'x')), false},
        ReaderRow{"DiceTwoMembers", "dice", table_field("members", Json::array({kA, kB})), false},
        ReaderRow{"DiceWithoutGroup", "dice", table_field("group", ""), false},
        ReaderRow{"DiceSumOff", "dice", table_field("round", 2), false},
        ReaderRow{"DiceSizeOverFive", "dice", table_field("sizes", Json{{kA, 6}, {kB, 5}, {kC, 4}}), false},
        ReaderRow{"DiceMineNotTheHostsRoll", "dice", table_field("mine", Json::array({6, 6, 6, 6, 6})), false},
        ReaderRow{"DiceTurnNotAfterBidder", "dice", table_field("turn", kC), false},
        ReaderRow{"DiceBidBeyondTotal", "dice", table_field("quantity", 16), false},
        ReaderRow{"DiceFaceSeven", "dice", table_field("face", 7), false},
        ReaderRow{"DiceRollMissing", "dice", [](Json& j) { j["rolls"].erase(kC); }, false},
        ReaderRow{"DiceMovesPresent", "dice", table_field("moves", Json::array({1})), false},
        ReaderRow{"RevealUnchanged", "reveal", [](Json&) {}, true},
        ReaderRow{"RevealLoserWrong", "reveal", table_field("loser", kA), false},
        ReaderRow{"RevealActualWrong", "reveal", table_field("actual", 2), false},
        ReaderRow{"RevealChallengerIsBidder", "reveal", table_field("challenger", kA), false},
        ReaderRow{"RevealWithTurn", "reveal", table_field("turn", kB), false},
        ReaderRow{"RevealDieSeven", "reveal", [](Json& j) { j["revealed"][kA][0] = 7; }, false},
        ReaderRow{"RevealWinnerWhileRunning", "reveal", table_field("winner", kA), false},
        ReaderRow{"MemberHoldsRolls", "member", table_field("rolls", Json{{kB, {1}}}), false},
        ReaderRow{"MemberHoldsProcessed", "member", table_field("processed", Json{{kB, 1}}), false},
        ReaderRow{"MemberHoldsAcks", "member", table_field("acknowledgements", Json{{kB, 1}}), false},
        ReaderRow{"MemberMineWrongSize", "member", table_field("mine", Json::array({1, 2})), false}),
    [](const auto& info) { return info.param.name; });

TEST(LoadTableGames, WholeFileRules) {
  const Bases bases = make_bases();
  // No file reads as an empty list, and a non-array or malformed text yields no records.
  EXPECT_EQ(load_table_games(kA, std::nullopt).file_text, "[]");
  EXPECT_TRUE(load_table_games(kA, "{}").records.empty());
  EXPECT_TRUE(load_table_games(kA, "[").records.empty());
  // A non-object among the first 96 elements drops the whole file; after them it is never read.
  Json file = Json::array();
  // Four valid records followed by the number 5 at index 4: one non-object early on drops every
  // record.
  for (int i = 0; i < 4; ++i) file.push_back(json_with_id(bases.four_play, i + 1));
  file.push_back(5);
  EXPECT_TRUE(load_table_games(kA, write_canonical_json(file)).records.empty());
  // One hundred canceled, archived records with a non-object at index 97; of the 96 read, the last
  // 64 are kept, so 96 - 64 = 32 are dropped and the first kept is the 33rd.
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) {
    // Canceled with no turn so the record passes the rule against an archived game that is still
    // playing.
    TableGame done = bases.four_play;
    done.phase = TablePhase::kCanceled;
    done.turn.clear();
    done.archived = true;
    hundred.push_back(json_with_id(done, i + 1));
  }
  hundred[97] = 5;
  const TableGames read = load_table_games(kA, write_canonical_json(hundred));
  EXPECT_EQ(read.records.size(), 64u) << "96 read, the last 64 archived kept";
  EXPECT_EQ(read.records.front().id, id_number(33));
  // Over 1 MiB is not read at all.
  std::string big = write_canonical_json(Json::array({json_with_id(bases.four_play, 1)}));
  EXPECT_EQ(load_table_games(kA, big).records.size(), 1u);
  // Padding with whitespace keeps the JSON valid, so only the length, one byte over kTableFileCap,
  // refuses it.
  big.append(kTableFileCap - big.size() + 1, ' ');
  EXPECT_TRUE(load_table_games(kA, big).records.empty());
}

TEST(LoadTableGames, KeepsTheFirstOfAnIdAndCapsEachPart) {
  const Bases bases = make_bases();
  TableGame archived = bases.four_play;
  archived.phase = TablePhase::kCanceled;
  archived.turn.clear();
  archived.archived = true;
  Json file = Json::array();
  // Seventy archived ids 100 to 169 come first, then 24 active ids 200 to 223, then a dice record
  // reusing id 200.
  for (int i = 0; i < 70; ++i) file.push_back(json_with_id(archived, 100 + i));  // archived first in the file
  for (int i = 0; i < 24; ++i) file.push_back(json_with_id(bases.four_play, 200 + i));
  Json duplicate = json_with_id(bases.dice_play, 200);
  file.push_back(duplicate);
  const TableGames state = load_table_games(kA, write_canonical_json(file));
  // The duplicate id 200 is dropped, all 24 active records come before the archived ones, and of
  // 70 archived the last 64 remain, so 6 are dropped and the first kept is id 106.
  ASSERT_EQ(state.records.size(), 24u + 64u);
  EXPECT_EQ(state.records.front().id, id_number(200));
  EXPECT_EQ(state.records.front().kind, TableKind::kFour) << "the first record of an id wins";
  EXPECT_FALSE(state.records[23].archived);
  EXPECT_TRUE(state.records[24].archived);
  EXPECT_EQ(state.records[24].id, id_number(106)) << "the last 64 archived";
  // file_text is the loaded records written back, not the input text.
  EXPECT_EQ(state.file_text, table_games_json(state.records));

  Json active = Json::array();
  // Forty active records exceed the cap of 32; the last 32 are kept, so 40 - 32 = 8 are dropped
  // and the first is id 308.
  for (int i = 0; i < 40; ++i) active.push_back(json_with_id(bases.four_play, 300 + i));
  const TableGames capped = load_table_games(kA, write_canonical_json(active));
  ASSERT_EQ(capped.records.size(), 32u);
  EXPECT_EQ(capped.records.front().id, id_number(308));
}

TEST(TableGameJson, WritesTwentyEightKeysInOrderAndReadsBack) {
  const Bases bases = make_bases();
  const Json value = table_game_json(bases.dice_reveal);
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",     "kind",       "group",   "host",      "members",
                                            "mode",   "accepted",   "phase",   "revision",  "moves",
                                            "sizes",  "round",      "turn",    "quantity",  "face",
                                            "bidder", "challenger", "loser",   "actual",    "winner",
                                            "mine",   "revealed",   "rolls",   "processed", "acknowledgements",
                                            "sent",   "pending",    "archived"}));
  std::vector<TableGame> list{bases.four_play, bases.dice_play, bases.dice_reveal};
  for (std::size_t i = 0; i < list.size(); ++i) list[i].id = id_number(static_cast<int>(i) + 1);
  const std::string text = table_games_json(list);
  // Written text holds no spaces, and reading it back gives records equal to the ones written.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(load_table_games(kA, text).records, list);
}

TEST(NewTableLobby, StartsAtRevisionOneWithTheHostAccepted) {
  // A lobby starts at revision 1 with only the host accepted, and B can already read it as its own
  // copy.
  const TableGame lobby = new_table_lobby(kGameId, TableKind::kReversi, "", kA, {kA, kB}, TableMode::kApp);
  EXPECT_EQ(lobby.phase, TablePhase::kLobby);
  EXPECT_EQ(lobby.revision, 1);
  EXPECT_EQ(lobby.accepted, std::vector<std::string>{kA});
  EXPECT_TRUE(read_table_game(table_game_json(lobby), kB).has_value());
  // Kind names are matched case-sensitively.
  EXPECT_EQ(parse_table_kind("dots"), TableKind::kDots);
  EXPECT_EQ(table_kind_title(TableKind::kDots), "Dots and Boxes");
  EXPECT_EQ(parse_table_kind("Dots"), std::nullopt);
}

TEST(HasOpenTableGame, SameKindGroupAndMemberSet) {
  std::vector<TableGame> records{new_table_lobby(kGameId, TableKind::kReversi, "", kA, {kA, kB}, TableMode::kApp)};
  // Members compare as a set, so order does not matter, while kind and group must match exactly.
  EXPECT_TRUE(has_open_table_game(records, TableKind::kReversi, "", {kB, kA}));
  EXPECT_FALSE(has_open_table_game(records, TableKind::kFour, "", {kA, kB}));
  EXPECT_FALSE(has_open_table_game(records, TableKind::kReversi, kGroup, {kA, kB}));
  EXPECT_FALSE(has_open_table_game(records, TableKind::kReversi, "", {kA, kC}));
  // A done game no longer counts as open.
  records[0].phase = TablePhase::kDone;
  EXPECT_FALSE(has_open_table_game(records, TableKind::kReversi, "", {kA, kB}));
  const MemberCallback only_a_b = [](std::string_view, std::string_view id) { return id == kA || id == kB; };
  EXPECT_TRUE(all_members_ok({kA, kB}, "", only_a_b));
  EXPECT_FALSE(all_members_ok({kA, kC}, "", only_a_b));
  // An uppercase id is refused even when the callback accepts everyone.
  EXPECT_FALSE(all_members_ok({kA, "A1A1A1A1A1A1A1A1"}, "", [](auto, auto) { return true; }));
}

}  // namespace
}  // namespace korvane::games
