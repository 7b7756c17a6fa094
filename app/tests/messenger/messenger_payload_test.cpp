// The messenger's pure readers and texts: profile JSON, payload construction, previews, timer
// lines, stickers, polls, reply fields, receipts and the chat record read from a payload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/app/messenger/payload.hpp"

namespace korvane::app {
namespace {

// Passed as "now" to every reader and writer here. Expiries come out as it plus the timer's
// seconds times 1000, so "x":60 gives kNow + 60000.
constexpr std::int64_t kNow = 1728000000000;

// Lists the keys in the order the object yields them. The tests compare this list to an exact
// sequence, so they rely on the object keeping keys in insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// On a parse failure this records a failing expectation that names the text, then returns an empty
// object. The test then fails on its own checks instead of stopping at value().
Payload payload_from(const char* text) {
  auto object = read_json_object(std::string_view(text));
  EXPECT_TRUE(object.has_value()) << text;
  return object.value_or(Json::object());
}

// ---- Profile ----

const char kFullProfile[] =
    R"({"name":"Ada","emoji":"x","color":3,"status":"hi","gender":"f","interests":["a","b"],"visible":true})";

// The expected text fixes the key order and the JSON types: color as a number, interests as an
// array, and visible as false rather than being left out.
TEST(ProfileJson, WritesTheKeysInTheirFixedOrderAndTypes) {
  const Profile profile{.name = "Ada",
                        .emoji = "x",
                        .color = 3,
                        .status = "hi",
                        .gender = "f",
                        .interests = {"a", "b"},
                        .visible = false};
  EXPECT_EQ(profile_to_json(profile),
            R"({"name":"Ada","emoji":"x","color":3,"status":"hi","gender":"f","interests":["a","b"],"visible":false})");
}

// Keys come in reverse order and include an unknown "extra", and the profile is still accepted.
// The reader keeps color -1 as given; only normalize_profile changes it.
TEST(ProfileJson, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  auto profile = read_profile(
      R"({"visible":false,"extra":1,"interests":[],"gender":"","status":"","color":-1,"emoji":"e","name":"N"})");
  // gtest only evaluates the streamed message when the assertion fails, so error() is only read
  // when there is no profile.
  ASSERT_TRUE(profile.has_value()) << profile.error().detail;
  EXPECT_EQ(profile->name, "N");
  EXPECT_EQ(profile->color, -1);
  EXPECT_FALSE(profile->visible);
}

// One refused input. `name` becomes the test's suffix (see the lambda below), `text` is the input
// and `sentence` is the exact error detail expected.
struct BadProfile {
  std::string name;
  std::string text;
  std::string sentence;
};
class ReadProfileRefuses : public testing::TestWithParam<BadProfile> {};
// Every refusal must carry kInvalidInput and the sentence word for word, so changing a message
// text means changing this table.
TEST_P(ReadProfileRefuses, WithASentenceNamingTheFault) {
  auto profile = read_profile(GetParam().text);
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error().code, Errc::kInvalidInput);
  EXPECT_EQ(profile.error().detail, GetParam().sentence);
}
// Text after a complete valid object counts as invalid JSON, not as the object. A key given twice
// is refused, not resolved to one value. Color must be a whole number, so both "3" and 3.5 fail.
// The names must stay unique and made only of letters, digits and underscores, since gtest builds
// test names from them.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadProfileRefuses,
    testing::Values(
        BadProfile{"NotJson", "{", "The profile is not valid JSON."},
        BadProfile{"Array", "[]", "The profile must be a JSON object."},
        BadProfile{"TrailingText", std::string(kFullProfile) + " x", "The profile is not valid JSON."},
        BadProfile{"MissingVisible", R"({"name":"A","emoji":"","color":0,"status":"","gender":"","interests":[]})",
                   "The profile is missing \"visible\"."},
        BadProfile{"ColorAsText",
                   R"({"name":"A","emoji":"","color":"3","status":"","gender":"","interests":[],"visible":true})",
                   "The profile's \"color\" must be a whole number."},
        BadProfile{"ColorAsFloat",
                   R"({"name":"A","emoji":"","color":3.5,"status":"","gender":"","interests":[],"visible":true})",
                   "The profile's \"color\" must be a whole number."},
        BadProfile{"InterestNotText",
                   R"({"name":"A","emoji":"","color":0,"status":"","gender":"","interests":[1],"visible":true})",
                   "The profile's \"interests\" must be a list of texts."},
        BadProfile{"VisibleAsNumber",
                   R"({"name":"A","emoji":"","color":0,"status":"","gender":"","interests":[],"visible":1})",
                   "The profile's \"visible\" must be true or false."},
        BadProfile{
            "NameTwice",
            R"({"name":"A","name":"B","emoji":"","color":0,"status":"","gender":"","interests":[],"visible":true})",
            "The profile gives \"name\" more than once."}),
    [](const auto& info) { return info.param.name; });

// Blanks around the name, status and gender are trimmed, gender is reduced to one letter, and
// interests are cut to five. The expected colors fit a wrap into 0 to 7: 13 gives 5 and -1 gives
// 7.
TEST(NormalizeProfile, TrimsCutsAndMasksAsSaved) {
  Profile in{.name = "   Ada   ",
             .emoji = "  abcdefghij",
             .color = 13,
             .status = "  s  ",
             .gender = " Female ",
             .interests = {"1", "2", "3", "4", "5", "6"}};
  const Profile out = normalize_profile(in);
  EXPECT_EQ(out.name, "Ada");
  EXPECT_EQ(out.emoji, "  abcdef");  // leading blanks kept, eight characters
  EXPECT_EQ(out.color, 5);
  EXPECT_EQ(out.status, "s");
  EXPECT_EQ(out.gender, "f");
  EXPECT_EQ(out.interests.size(), 5u);
  // The same input is reused with an out-of-range color and an unknown gender to reach the other
  // branches: "robot" becomes empty.
  in.color = -1;
  in.gender = "robot";
  EXPECT_EQ(normalize_profile(in).color, 7);
  EXPECT_EQ(normalize_profile(in).gender, "");
  // A name of blanks alone is trimmed to empty rather than refused.
  in.name = "     ";
  EXPECT_EQ(normalize_profile(in).name, "");
}

// ---- Helpers ----

TEST(TruncateChars, CountsCharactersNotBytes) {
  // The literal is split so that "cde" is not read as more hex digits of the \xA9 escape. With a
  // limit of 2 the result keeps "a" and both bytes of the next character: three bytes.
  EXPECT_EQ(truncate_chars("a\xC3\xA9"
                           "cde",
                           2),
            "a\xC3\xA9");
  // A limit equal to or above the length returns the text unchanged.
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
}

// Numbers, null, arrays, objects, booleans and missing keys all give "", so callers cannot tell an
// empty string from a missing or mistyped key.
TEST(JsonStr, ReadsOnlyStrings) {
  const Json object = payload_from(R"({"s":"x","n":5,"z":null,"a":[],"o":{},"b":true})");
  EXPECT_EQ(json_str(object, "s"), "x");
  for (const char* key : {"n", "z", "a", "o", "b", "missing"}) EXPECT_EQ(json_str(object, key), "") << key;
}

// The "Name: " prefix is added only when the first argument is true. unknown_peer supplies the
// fallback name and emoji for a sender with no row.
TEST(SenderLine, NamesTheSenderOnlyInAGroup) {
  PeerRow sender{.id = "00000000000000aa", .name = "Bo"};
  EXPECT_EQ(sender_line(true, sender, "hi"), "Bo: hi");
  EXPECT_EQ(sender_line(false, sender, "hi"), "hi");
  EXPECT_EQ(unknown_peer("x").name, "Someone");
  EXPECT_EQ(unknown_peer("x").emoji, kDefaultEmoji);
}

// ---- Payloads ----

TEST(NewPayload, InsertsCommonKeysInOrderAndLeavesEmptyOnesOut) {
  // Empty body and reply are left out, but "id" and "ts" are still written, so an id is made up
  // when none is given.
  EXPECT_EQ(keys_of(new_payload("typing", "", "", std::nullopt, kNow)), (std::vector<std::string>{"k", "id", "ts"}));
  // A given id is used as is. Body and reply follow the common keys, in that order.
  const Payload full = new_payload("ack", "b", "r", std::string("given"), kNow);
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"k", "id", "ts", "b", "r"}));
  EXPECT_EQ(full["id"], "given");
  EXPECT_EQ(full["ts"], kNow);
  // Message ids are 20 lowercase hex characters.
  const std::string id = new_message_id();
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// `want` is canonical JSON without "ts", because ts comes from the now argument and is checked on
// its own.
struct PayloadCase {
  std::string name;
  MessageRow row;
  std::int64_t timer;
  std::string want;  // the payload without "ts"
};
class MessagePayloadWrites : public testing::TestWithParam<PayloadCase> {};
// Checks "ts" against now, then erases it so the rest compares as one fixed string.
TEST_P(MessagePayloadWrites, TheKeysOfTheStoredMessage) {
  Payload payload = message_payload(GetParam().row, GetParam().timer, kNow);
  EXPECT_EQ(payload["ts"], kNow);
  payload.erase("ts");
  EXPECT_EQ(write_canonical_json(payload), GetParam().want);
}
// A timer of 0 leaves out "x". Stickers and polls go out as kind "text". A sticker sends the part
// before the tab as "sk" and the part after as "b"; with no tab it sends a fixed body. A poll
// sends "Poll: " plus its question as "b" and the poll JSON as the string "pl". A reply writes
// "rq" even when it is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, MessagePayloadWrites,
    testing::Values(
        PayloadCase{
            "Text", {.id = "m1", .convo = "p", .kind = "text", .body = "hi"}, 0, R"({"k":"text","id":"m1","b":"hi"})"},
        PayloadCase{"TextWithTimer",
                    {.id = "m1", .convo = "p", .kind = "text", .body = "hi"},
                    3600,
                    R"({"k":"text","id":"m1","b":"hi","x":3600})"},
        PayloadCase{"Room",
                    {.id = "m1", .convo = "#here", .kind = "room", .body = "hi"},
                    0,
                    R"({"k":"room","id":"m1","b":"hi"})"},
        PayloadCase{"Sticker",
                    {.id = "m1", .convo = "p", .kind = "sticker", .body = "kor:cat\tE"},
                    0,
                    R"({"k":"text","id":"m1","b":"E","sk":"kor:cat"})"},
        PayloadCase{"StickerWithoutTab",
                    {.id = "m1", .convo = "p", .kind = "sticker", .body = "kor:cat"},
                    0,
                    R"({"k":"text","id":"m1","b":")"
                    "\xF0\x9F\x99\x82"
                    R"(","sk":"kor:cat"})"},
        PayloadCase{"Poll",
                    {.id = "m1", .convo = "p", .kind = "poll", .body = R"({"q":"Tea?","o":["y","n"]})"},
                    0,
                    R"({"k":"text","id":"m1","b":"Poll: Tea?","pl":"{\"q\":\"Tea?\",\"o\":[\"y\",\"n\"]}"})"},
        PayloadCase{"Reply",
                    {.id = "m1", .convo = "p", .kind = "text", .body = "hi", .reply_to = "m0", .quote_author = "a"},
                    0,
                    R"({"k":"text","id":"m1","b":"hi","rp":"m0","rq":"","ra":"a"})"}),
    [](const auto& info) { return info.param.name; });

// Without "rp" there are no reply fields. If "rp" is present but mistyped, the fields still come
// back, with empty texts. Fields are capped at 64, 120 and 64 characters (reply id, quote,
// author).
TEST(ReadReplyFields, NeedsRpAndCutsEachField) {
  EXPECT_FALSE(read_reply_fields(payload_from(R"({"rq":"q","ra":"a"})")).has_value());
  // "rp":5 and "rq":1 still produce fields: the presence of "rp" decides, not its type.
  auto mistyped = read_reply_fields(payload_from(R"({"rp":5,"rq":1})"));
  ASSERT_TRUE(mistyped.has_value());
  EXPECT_EQ(mistyped->reply_to, "");
  EXPECT_EQ(mistyped->quote, "");
  // Each field is longer than its cap, to check the cut on all three.
  Payload long_fields = Json::object();
  long_fields["rp"] = std::string(70, 'r');
  long_fields["rq"] = std::string(130, 'q');
  long_fields["ra"] = std::string(70, 'a');
  auto cut = read_reply_fields(long_fields);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->reply_to.size(), 64u);
  EXPECT_EQ(cut->quote.size(), 120u);
  EXPECT_EQ(cut->quote_author.size(), 64u);
}

// A reaction names its message by the wire id and its author, and says the reaction it leaves; a
// reader takes the author only as a text that is not empty, so a payload without one is read as from
// a peer that names none, and the state only as a text, so one without is read as a toggle.
TEST(ReactionPayload, NamesTheWireIdAndTheAuthor) {
  // The row has an origin, so "r" carries "wire1" rather than the local id. The sender goes into
  // "ra".
  MessageRow kept{.id = "local1", .sender = "00000000000000a1", .origin = "wire1"};
  // The second text becomes "b" (left out when empty, as shown below) and the third becomes "rs".
  const Payload payload = reaction_payload(kept, "ok", "ok", 7);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  // The keys follow the common order k, id, ts, then b, r, ra, rs.
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "id", "ts", "b", "r", "ra", "rs"}));
  EXPECT_EQ(read_reaction_state(payload), "ok");
  EXPECT_EQ(payload["r"], "wire1");
  EXPECT_EQ(payload["ra"], "00000000000000a1");
  EXPECT_EQ(read_reaction_author(payload), "00000000000000a1");
  // Cleared reactions carry no body; the keys stay.
  EXPECT_FALSE(reaction_payload(MessageRow{.id = "own1", .sender = "s"}, "", "", 7).contains("b"));
  // With no origin, "r" falls back to the row's own id.
  EXPECT_EQ(reaction_payload(MessageRow{.id = "own1", .sender = "s"}, "", "", 7)["r"], "own1");
  // An empty third argument still writes "rs" as "", which reads back as an empty state rather
  // than as nothing.
  EXPECT_EQ(read_reaction_state(reaction_payload(MessageRow{.id = "own1", .sender = "s"}, "ok", "", 7)), "");
  // A missing, numeric or null "rs" reads as nothing (a toggle). A long one is cut to eight
  // characters.
  for (const char* text : {R"({"k":"react","b":"ok"})", R"({"rs":5})", R"({"rs":null})"})
    EXPECT_EQ(read_reaction_state(payload_from(text)), std::nullopt) << text;
  EXPECT_EQ(read_reaction_state(payload_from(R"({"rs":"123456789"})")), "12345678");
  // A missing, empty, numeric or null "ra" reads as nothing. A long one is cut to 64 characters.
  for (const char* text : {R"({"k":"react"})", R"({"ra":""})", R"({"ra":5})", R"({"ra":null})"}) {
    EXPECT_EQ(read_reaction_author(payload_from(text)), std::nullopt) << text;
  }
  Payload long_author = Json::object();
  long_author["ra"] = std::string(70, 'a');
  EXPECT_EQ(read_reaction_author(long_author), std::string(64, 'a'));
}

struct StickerCase {
  std::string name;
  std::string text;
  bool want;
};
class IsStickerBody : public testing::TestWithParam<StickerCase> {};
// As tested, the form is "kor:", then a lowercase name of one to twelve letters, then optionally
// "@" and exactly six lowercase hex digits.
TEST_P(IsStickerBody, AcceptsOnlyTheStickerIdForm) { EXPECT_EQ(is_sticker_body(GetParam().text), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    Table, IsStickerBody,
    testing::Values(StickerCase{"OneLetter", "kor:a", true}, StickerCase{"TwelveLetters", "kor:abcdefghijkl", true},
                    StickerCase{"Tinted", "kor:cat@0a1b2c", true}, StickerCase{"CapitalTint", "kor:cat@0A1B2C", false},
                    StickerCase{"FiveTint", "kor:cat@0a1b2", false}, StickerCase{"EmptyTint", "kor:cat@", false},
                    StickerCase{"PrefixAlone", "kor:", false},
                    StickerCase{"ThirteenLetters", "kor:abcdefghijklm", false},
                    StickerCase{"CapitalName", "kor:Cat", false}, StickerCase{"NoPrefix", "cat", false}),
    [](const auto& info) { return info.param.name; });

struct PreviewCase {
  std::string name;
  std::string kind;
  std::string body;
  std::string want;
};
class MessagePreview : public testing::TestWithParam<PreviewCase> {};
// Only kind and body are set, so the preview depends on nothing else in the row.
TEST_P(MessagePreview, ShowsTheKindsLine) {
  EXPECT_EQ(message_preview(MessageRow{.kind = GetParam().kind, .body = GetParam().body}), GetParam().want);
}
// A voice body's "dur" is in milliseconds and shown as minutes:seconds: 65000 gives 65 s, shown as
// 1:05. An unreadable body falls back to the kind's plain word, except a poll, which keeps its
// "Poll: " prefix with an empty question. Text has newlines turned to spaces and is cut to 100
// characters.
INSTANTIATE_TEST_SUITE_P(
    Table, MessagePreview,
    testing::Values(PreviewCase{"Deleted", "deleted", "", "Deleted message"},
                    PreviewCase{"Sticker", "sticker", "kor:cat\t:)", "Sticker :)"},
                    PreviewCase{"StickerWithoutTab", "sticker", "kor:cat", "Sticker \xF0\x9F\x99\x82"},
                    PreviewCase{"Image", "image", "{}", "Photo"},
                    PreviewCase{"VoiceOneMinute", "voice", R"({"fid":"abcdefgh","name":"v","dur":65000})",
                                "Voice message (1:05)"},
                    PreviewCase{"VoiceTenMinutes", "voice", R"({"fid":"abcdefgh","name":"v","dur":600000})",
                                "Voice message (10:00)"},
                    PreviewCase{"VoiceUnreadable", "voice", "x", "Voice message"},
                    PreviewCase{"Wave", "wave", "\xF0\x9F\x91\x8B", "Wave"},
                    PreviewCase{"Poll", "poll", R"({"q":"Tea?","o":["y","n"]})", "Poll: Tea?"},
                    PreviewCase{"PollUnreadable", "poll", "nope", "Poll: "},
                    PreviewCase{"File", "file", R"({"fid":"abcdefgh","name":"a.pdf"})", "a.pdf"},
                    PreviewCase{"FileUnreadable", "file", "{}", "File"},
                    PreviewCase{"TwoLines", "text", "one\ntwo", "one two"},
                    PreviewCase{"LongText", "text", std::string(150, 'a'), std::string(100, 'a')}),
    [](const auto& info) { return info.param.name; });

struct TimerCase {
  std::string name;
  std::int64_t seconds;
  std::string want;
};
class TimerNoticeText : public testing::TestWithParam<TimerCase> {};
// The largest unit that fits is used, and the count is the whole quotient, so 90 seconds comes out
// as 1 in minutes. Below 60 it counts seconds.
TEST_P(TimerNoticeText, PicksTheUnit) { EXPECT_EQ(timer_notice_text(GetParam().seconds), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Table, TimerNoticeText,
                         testing::Values(TimerCase{"Off", 0, "turned off disappearing messages"},
                                         TimerCase{"OneDay", 86400, "set messages to disappear after 1 day"},
                                         TimerCase{"SevenDays", 604800, "set messages to disappear after 7 days"},
                                         TimerCase{"OneHour", 3600, "set messages to disappear after 1 hour"},
                                         TimerCase{"TwoHours", 7200, "set messages to disappear after 2 hours"},
                                         TimerCase{"FiveMinutes", 300, "set messages to disappear after 5 minutes"},
                                         TimerCase{"NinetySeconds", 90, "set messages to disappear after 1 minutes"},
                                         TimerCase{"OneMinute", 60, "set messages to disappear after 1 minutes"},
                                         TimerCase{"OneSecond", 1, "set messages to disappear after 1 second"},
                                         TimerCase{"FiftyNineSeconds", 59,
                                                   "set messages to disappear after 59 seconds"}),
                         [](const auto& info) { return info.param.name; });

struct TimerReadCase {
  std::string name;
  std::string payload;
  std::int64_t want;
};
class ReadTimerSeconds : public testing::TestWithParam<TimerReadCase> {};
// Only a JSON integer is taken. Zero, negative, fractional, text and missing values all give 0.
TEST_P(ReadTimerSeconds, TakesOnlyAJsonInteger) {
  EXPECT_EQ(read_timer_seconds(payload_from(GetParam().payload.c_str())), GetParam().want);
}
// Values above seven days (604800 s) are capped. An unsigned value too large for int64 is also
// capped rather than wrapping to a negative.
INSTANTIATE_TEST_SUITE_P(Table, ReadTimerSeconds,
                         testing::Values(TimerReadCase{"Zero", R"({"x":0})", 0},
                                         TimerReadCase{"Negative", R"({"x":-5})", 0},
                                         TimerReadCase{"Float", R"({"x":3.5})", 0},
                                         TimerReadCase{"Text", R"({"x":"60"})", 0}, TimerReadCase{"Absent", R"({})", 0},
                                         TimerReadCase{"Hour", R"({"x":3600})", 3600},
                                         TimerReadCase{"Capped", R"({"x":10000000})", 604800},
                                         TimerReadCase{"Huge", R"({"x":18446744073709551615})", 604800}),
                         [](const auto& info) { return info.param.name; });

// The question is trimmed. Of the seven options, only the first six are looked at, so "c" is never
// reached. Empty, blank and non-text entries are skipped, which leaves "a" and "b". Fewer than two
// options, a blank question or a non-object gives nothing.
TEST(ReadPoll, ExaminesOnlySixOptionsAndNeedsTwo) {
  EXPECT_EQ(read_poll(R"({"q":"  Tea?  ","o":["", 5, "a", " ", "b", null, "c"]})"),
            std::optional<std::string>(R"({"q":"Tea?","o":["a","b"]})"));
  EXPECT_EQ(read_poll(R"({"q":"Tea?","o":["a"]})"), std::nullopt);
  EXPECT_EQ(read_poll(R"({"q":"  ","o":["a","b"]})"), std::nullopt);
  EXPECT_EQ(read_poll("[1]"), std::nullopt);
}

// Element 0 is the number 7, which is skipped. Only elements 0 to 499 are looked at, so the
// strings kept are id0 to id498: 499 ids.
TEST(ReadReceiptIds, TakesStringsAmongTheFirst500Elements) {
  Payload receipt = Json::object();
  receipt["r"] = Json::array();
  receipt["r"].push_back(7);
  for (int i = 0; i < 599; ++i) receipt["r"].push_back("id" + std::to_string(i));
  const auto ids = read_receipt_ids(receipt);
  ASSERT_EQ(ids.size(), 499u);
  EXPECT_EQ(ids.back(), "id498");
  // An "r" that is not an array gives no ids.
  EXPECT_TRUE(read_receipt_ids(payload_from(R"({"r":"x"})")).empty());
}

struct ChatCase {
  std::string name;
  std::string payload;
  // Nothing here means the reader must drop the payload.
  std::optional<std::string> kind;  // nothing: dropped
  std::string body;
  std::int64_t expires;
};
class ReadChatMessage : public testing::TestWithParam<ChatCase> {};
// Every row read from a payload is unread and not marked as the user's own.
TEST_P(ReadChatMessage, StoresTheRightKindBodyAndExpiry) {
  auto row = read_chat_message(payload_from(GetParam().payload.c_str()), "00000000000000bb", "00000000000000bb", kNow);
  ASSERT_EQ(row.has_value(), GetParam().kind.has_value());
  if (!row) return;
  EXPECT_EQ(row->kind, *GetParam().kind);
  EXPECT_EQ(row->body, GetParam().body);
  EXPECT_EQ(row->expires, GetParam().expires);
  EXPECT_EQ(row->status, kStatusUnread);
  EXPECT_FALSE(row->mine);
}
// An empty id or a body of blanks drops the message. Text with "x":60 expires at kNow + 60000, but
// a room message with the same "x" expires an hour after now. A valid "sk" makes a sticker whose
// body is the id, a tab, then "b" cut to eight characters. A bad "sk" leaves plain text. A poll
// needs a "pl" that reads as a poll; with one option it stays text.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadChatMessage,
    testing::Values(ChatCase{"Text", R"({"k":"text","id":"m","b":"hi"})", "text", "hi", 0},
                    ChatCase{"EmptyId", R"({"k":"text","id":"","b":"hi"})", std::nullopt, "", 0},
                    ChatCase{"BlankBody", R"({"k":"text","id":"m","b":"  \n "})", std::nullopt, "", 0},
                    ChatCase{"Timer", R"({"k":"text","id":"m","b":"hi","x":60})", "text", "hi", kNow + 60000},
                    ChatCase{"Room", R"({"k":"room","id":"m","b":"hi","x":60})", "room", "hi", kNow + 3600000},
                    ChatCase{"Sticker", R"({"k":"text","id":"m","b":"0123456789","sk":"kor:cat"})", "sticker",
                             "kor:cat\t01234567", 0},
                    ChatCase{"BadSticker", R"({"k":"text","id":"m","b":"hi","sk":"cat"})", "text", "hi", 0},
                    ChatCase{"Poll", R"({"k":"text","id":"m","b":"Poll: Q","pl":"{\"q\":\"Q\",\"o\":[\"a\",\"b\"]}"})",
                             "poll", R"({"q":"Q","o":["a","b"]})", 0},
                    ChatCase{"PollWithOneOption",
                             R"({"k":"text","id":"m","b":"Poll: Q","pl":"{\"q\":\"Q\",\"o\":[\"a\"]}"})", "text",
                             "Poll: Q", 0}),
    [](const auto& info) { return info.param.name; });

// Text bodies are cut to 2000 characters and room bodies to 500.
TEST(ReadChatMessage, CutsRoomAndTextBodies) {
  Payload text = new_payload("text", std::string(2100, 'a'), "", std::string("m"), kNow);
  EXPECT_EQ(read_chat_message(text, "p", "p", kNow)->body.size(), 2000u);
  Payload room = new_payload("room", std::string(600, 'a'), "", std::string("m"), kNow);
  auto row = read_chat_message(room, "p", "p", kNow);
  EXPECT_EQ(row->body.size(), 500u);
  // A room message lands in "#here" whatever conversation is passed in.
  EXPECT_EQ(row->convo, "#here");
}

// The notification adds "Poll: " to a poll's question whether or not "b" already starts with it. A
// sticker reads as "Sent a sticker " plus its body text.
TEST(ChatNotificationText, WritesThePollPrefixOnce) {
  struct Row {
    const char* payload;
    const char* want;
  };
  // This program sends a poll's "b" as its preview; another sender may send the question alone.
  for (const Row& row :
       {Row{R"({"k":"text","id":"m","b":"Poll: Tea?","pl":"{\"q\":\"Tea?\",\"o\":[\"y\",\"n\"]}"})", "Poll: Tea?"},
        Row{R"({"k":"text","id":"m","b":"Tea?","pl":"{\"q\":\"Tea?\",\"o\":[\"y\",\"n\"]}"})", "Poll: Tea?"},
        Row{R"({"k":"text","id":"m","b":"hi","sk":"kor:cat"})", "Sent a sticker hi"},
        Row{R"({"k":"text","id":"m","b":"plain"})", "plain"}}) {
    const Payload payload = payload_from(row.payload);
    // The notification text needs both the stored row and the raw payload.
    auto message = read_chat_message(payload, "p", "p", kNow);
    ASSERT_TRUE(message.has_value()) << row.payload;
    EXPECT_EQ(chat_notification_text(*message, payload), row.want) << row.payload;
  }
}

}  // namespace
}  // namespace korvane::app
