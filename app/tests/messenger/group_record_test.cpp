// The group record reader and writer, without a database.
#include "korvane/app/messenger/group_record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "korvane/core/base64.hpp"
#include "korvane/core/crypto.hpp"

namespace korvane::app {
namespace {

// Passed to the reader as the own id; the tests expect the own entry kept although it carries only
// an id and no keys.
constexpr char kOwn[] = "00000000000000aa";

// A member with real keys, so its id follows from them.
GroupMember member(std::uint8_t seed, std::string name = "m") {
  // One seed fills one secret and the last byte of an otherwise zero scalar, so members with
  // different seeds get different keys and, through them, different ids.
  Bytes scalar(32, 0);
  scalar.back() = seed;
  auto identity = core::identity_from_secrets(Bytes(32, seed), scalar);
  EXPECT_TRUE(identity.has_value());
  // The id comes from the keys, so the reader can check the two against each other;
  // BadEntriesAreLeftOutAndTheRestKept breaks just that link.
  return GroupMember{.id = core::peer_id_text(identity->peer_id),
                     .x25519 = Bytes(identity->x25519_public.begin(), identity->x25519_public.end()),
                     .spki = identity->spki,
                     .name = std::move(name),
                     .emoji = "e",
                     .color = 3};
}

GroupRecord record() {
  // The own entry has only an id; members 1 and 2 carry full keys.
  return GroupRecord{.group = "0123456789abcdef",
                     .name = "Trip",
                     .emoji = "t",
                     .color = -16743684,
                     .admin = kOwn,
                     .version = 4,
                     .members = {GroupMember{.id = kOwn}, member(1), member(2)}};
}

// The writer puts keys in a fixed order: g, n, e, c, a, v, m for the record, and i, x, s, n, e, c
// for each member. The same record therefore always gives the same text.
TEST(GroupRecordText, KeysInTheirFixedOrder) {
  GroupRecord one = record();
  // With one member, its text sits at known places at the start and end of the output.
  one.members = {member(1)};
  const std::string text = group_record_to_json(one);
  EXPECT_TRUE(text.starts_with(R"({"g":"0123456789abcdef","n":"Trip","e":"t","c":-16743684,"a":"00000000000000aa",)"
                               R"("v":4,"m":[{"i":")"))
      << text;
  // The x25519 key is written as padded base64 of its bytes.
  EXPECT_NE(text.find(R"(","x":")" + encode_base64(one.members[0].x25519) + R"(","s":")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(","n":"m","e":"e","c":3}]})")) << text;
}

TEST(GroupRecordText, ReadsBackWhatWasWritten) {
  const GroupRecord sent = record();
  auto got = read_group_record(group_record_to_json(sent), kOwn);
  ASSERT_TRUE(got.has_value());
  // The own entry is compared only by id, the others as whole members.
  EXPECT_EQ(got->members[0].id, kOwn);
  EXPECT_EQ(got->members[1], sent.members[1]);
  EXPECT_EQ(got->members[2], sent.members[2]);
  EXPECT_EQ(got->version, 4);
  EXPECT_EQ(got->color, -16743684);
}

struct FieldCase {
  std::string name;
  std::string edit;  // a JSON fragment that replaces the "v" and "n" members
  std::int64_t version;
  std::string group_name;
};
class RecordFields : public testing::TestWithParam<FieldCase> {};
TEST_P(RecordFields, VersionAndName) {
  // Only the group, the edited fields, an admin and an empty member list; the read must still
  // succeed with admin "x" and no members.
  const std::string text = R"({"g":"0123456789abcdef",)" + GetParam().edit + R"(,"a":"x","m":[]})";
  auto got = read_group_record(text, kOwn);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->version, GetParam().version);
  EXPECT_EQ(got->name, GetParam().group_name);
}
// A version outside int64, a float or a text reads as 0, while a negative one is kept. The name is
// trimmed of white space, the no-break space included, and cut to 40 characters; a name that is
// not text reads as empty.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordFields,
    testing::Values(FieldCase{"Largest", R"("v":9223372036854775807,"n":"a")", INT64_MAX, "a"},
                    FieldCase{"AboveRange", R"("v":9223372036854775808,"n":"a")", 0, "a"},
                    FieldCase{"Negative", R"("v":-3,"n":"a")", -3, "a"},
                    FieldCase{"Float", R"("v":2.0,"n":"a")", 0, "a"}, FieldCase{"Text", R"("v":"7","n":"a")", 0, "a"},
                    FieldCase{"Trimmed", R"("v":1,"n":"  \u00a0Trip\t")", 1, "Trip"},
                    FieldCase{"FortyChars", R"("v":1,"n":")" + std::string(41, 'x') + "\"", 1, std::string(40, 'x')},
                    FieldCase{"NameNotText", R"("v":1,"n":5)", 1, ""}),
    [](const auto& info) { return info.param.name; });

// Refused: empty or broken text, a non-object, and a group id that is missing, not text,
// uppercase, or 15 or 17 characters long.
TEST(GroupRecordRead, RefusesWhatIsNoRecord) {
  for (const char* text : {"", "[]", "{", R"({"g":"0123456789ABCDEF"})", R"({"g":"0123456789abcde"})",
                           R"({"g":"0123456789abcdef0"})", R"({"g":5})", R"({})"}) {
    EXPECT_FALSE(read_group_record(text, kOwn).has_value()) << text;
  }
}

TEST(GroupRecordRead, BadEntriesAreLeftOutAndTheRestKept) {
  // Starts from written output, so the good entry passes every check.
  Json object = *read_json_object(group_record_to_json(record()));
  const Json good = object["m"][1];
  Json short_key = good;
  // A key one byte short of 32.
  short_key["x"] = encode_base64(Bytes(31, 1));
  Json unpadded = good;
  std::string x = good["x"];
  unpadded["x"] = x.substr(0, x.size() - 1);  // drops the "=" padding
  Json wrong_id = good;
  // The id no longer follows from the keys.
  wrong_id["i"] = "00000000000000ff";
  Json no_keys = Json{{"i", good["i"]}};
  // Own entry, four bad entries, a non-object, the good entry twice and member 2. Three are kept:
  // the bad ones and the second copy drop out, and order is kept.
  object["m"] = Json::array({object["m"][0], short_key, unpadded, wrong_id, no_keys, 5, good, good, object["m"][2]});
  auto got = read_group_record(write_canonical_json(object), kOwn);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->members.size(), 3u);  // own, the good entry once, the third member
  EXPECT_EQ(got->members[0].id, kOwn);
  EXPECT_EQ(got->members[1].id, good["i"]);
  EXPECT_EQ(got->members[2], record().members[2]);
}

// A group holds at most 32 people: a longer list keeps its first 32 entries that are kept at all
// (a repeat or a bad entry takes no place), whoever they are.
TEST(GroupRecordRead, ALongerListKeepsItsFirstThirtyTwo) {
  struct Row {
    const char* name;
    std::size_t listed;
    std::size_t kept;
  };
  for (const Row& row : {Row{"ThirtyTwo", 32, 32}, Row{"ThirtyThree", 33, 32}, Row{"FortySix", 46, 32}}) {
    GroupRecord sent = record();
    // The repeat and the bad entry take no place, so the list is built to listed + 2 entries. Seed
    // 20 adds the own entry, which counts among the kept.
    sent.members = {member(1), member(1), GroupMember{.id = "00000000000000ff"}};  // a repeat and a bad entry
    for (std::size_t seed = 2; sent.members.size() < row.listed + 2; ++seed) {
      sent.members.push_back(seed == 20 ? GroupMember{.id = kOwn} : member(static_cast<std::uint8_t>(seed)));
    }
    auto got = read_group_record(group_record_to_json(sent), kOwn);
    ASSERT_TRUE(got.has_value()) << row.name;
    ASSERT_EQ(got->members.size(), row.kept) << row.name;
    EXPECT_EQ(got->members[0], sent.members[0]) << row.name;
    // The two skipped entries at indexes 1 and 2 shift every later kept entry by two.
    for (std::size_t at = 1; at < row.kept; ++at) EXPECT_EQ(got->members[at], sent.members[at + 2]) << row.name;
  }
}

// ASCII texts are cut to 32 characters for a name and 8 for an emoji.
TEST(GroupRecordRead, MemberTextsAreCut) {
  GroupRecord long_texts = record();
  long_texts.members[1].name = std::string(40, 'n');
  long_texts.members[1].emoji = std::string(10, 'e');
  auto got = read_group_record(group_record_to_json(long_texts), kOwn);
  EXPECT_EQ(got->members[1].name, std::string(32, 'n'));
  EXPECT_EQ(got->members[1].emoji, std::string(8, 'e'));
}

// The record version a leave names: an integer from 0 to 2^63 - 1; anything else names none, and
// the leave is ordered as one from a peer that does not know the key.
TEST(LeaveVersion, IsAnIntegerFromZeroOrNone) {
  const struct {
    const char* leave;
    std::optional<std::int64_t> version;
  } rows[] = {
      {R"({"k":"gl","b":"0123456789abcdef"})", std::nullopt},
      {R"({"k":"gl","v":0})", 0},
      {R"({"k":"gl","v":7})", 7},
      {R"({"k":"gl","v":9223372036854775807})", 9223372036854775807},
      {R"({"k":"gl","v":9223372036854775808})", std::nullopt},
      {R"({"k":"gl","v":-1})", std::nullopt},
      {R"({"k":"gl","v":7.5})", std::nullopt},
      {R"({"k":"gl","v":"7"})", std::nullopt},
      {R"({"k":"gl","v":null})", std::nullopt},
  };
  for (const auto& row : rows) {
    auto leave = read_json_object(row.leave);
    ASSERT_TRUE(leave) << row.leave;
    EXPECT_EQ(read_leave_version(*leave), row.version) << row.leave;
  }
}

// What the admin does with a version a member names, by the version it holds as its latest.
TEST(NamedVersions, RaiseAboveWhatAMemberHoldsAndSendTheLatestToOneBehind) {
  using enum NamedVersionStep;
  struct Row {
    const char* what;
    std::int64_t latest;
    std::int64_t named;
    bool held_other;
    bool acked_latest;
    NamedVersionStep step;
  };
  // Named equal to latest raises only with held_other. Named above latest always raises. Named
  // below latest sends the latest only once it is acknowledged. A negative named version does
  // nothing, and so does one at kHighestNamedVersion or above.
  const Row rows[] = {
      {"the latest, acknowledged", 4, 4, false, true, kNothing},
      {"the latest, first acknowledged", 4, 4, false, false, kNothing},
      {"the latest with other contents: this folder came back from a copy", 4, 4, true, true, kRaise},
      {"above the latest: this folder came back from a copy", 2, 5, false, false, kRaise},
      {"above the latest, with other contents", 2, 5, true, false, kRaise},
      {"older after acknowledging the latest: the member's folder came back", 4, 2, false, true, kSendLatest},
      {"older with other contents after acknowledging the latest", 4, 2, true, true, kSendLatest},
      {"older, the latest not acknowledged yet (the resync sends it)", 4, 3, false, false, kNothing},
      {"negative", 4, -1, false, true, kNothing},
      {"at the highest taken", 4, kHighestNamedVersion - 1, false, false, kRaise},
      {"past the highest taken", 4, kHighestNamedVersion, false, false, kNothing},
      {"far past it", 4, std::numeric_limits<std::int64_t>::max(), true, false, kNothing},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(step_for_named_version(row.latest, row.named, row.held_other, row.acked_latest), row.step) << row.what;
  }
  // Gives one above the larger of the two: max(2, 5) + 1 = 6, max(4, 4) + 1 = 5, max(7, 3) + 1 =
  // 8. So kHighestNamedVersion - 1 is the highest named version whose raise stays within
  // kHighestNamedVersion, as the rows above expect.
  EXPECT_EQ(raised_version(2, 5), 6);
  EXPECT_EQ(raised_version(4, 4), 5);
  EXPECT_EQ(raised_version(7, 3), 8);
  EXPECT_EQ(raised_version(4, kHighestNamedVersion - 1), kHighestNamedVersion);
}

// Only a JSON true counts; a missing key, false, 1 and "true" all read as false.
TEST(NamedVersions, OnlyATrueHeldOtherKeyCounts) {
  EXPECT_TRUE(read_ack_held_other(Json{{"k", "gua"}, {"v", 2}, {kAckHeldOtherKey, true}}));
  for (const Json& ack : {Json{{"k", "gua"}, {"v", 2}}, Json{{"k", "gua"}, {kAckHeldOtherKey, false}},
                          Json{{"k", "gua"}, {kAckHeldOtherKey, 1}}, Json{{"k", "gua"}, {kAckHeldOtherKey, "true"}}}) {
    EXPECT_FALSE(read_ack_held_other(ack)) << ack.dump();
  }
}

}  // namespace
}  // namespace korvane::app
