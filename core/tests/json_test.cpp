/*
 * Pins down the JSON helpers by example: the compact output of write_canonical_json, the strict
 * acceptance of one top-level object by read_json_object, the counting of clip_chars, and the
 * per-level duplicate-key check of parse_json_without_repeats. Several tests pass the reader's
 * result back through the writer, so one expected string checks both member order and values.
 */
#include "korvane/core/json.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Assigning to an existing key keeps the key where it first appeared: "k" stays second and takes
// the later value "b".
TEST(WriteCanonicalJson, KeepsInsertionOrderAndFirstPosition) {
  Json object = Json::object();
  object["v"] = 1;
  object["k"] = "a";
  object["cv"] = 2;
  object["k"] = "b";
  EXPECT_EQ(write_canonical_json(object), R"({"v":1,"k":"b","cv":2})");
}

TEST(WriteCanonicalJson, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(write_canonical_json(Json("\t\x01"
                                      "\xC3\xA9/\x7F\"\\\b\f\n\r")),
            "\"\\t\\u0001\xC3\xA9/\x7F\\\"\\\\\\b\\f\\n\\r\"");
}

// Each case pins one rule: a whole double keeps ".0", 0.1 prints in its shortest form, the largest
// uint64 stays exact, and infinity, which JSON cannot hold, is written as null.
TEST(WriteCanonicalJson, Numbers) {
  EXPECT_EQ(write_canonical_json(Json(-5)), "-5");
  EXPECT_EQ(write_canonical_json(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(write_canonical_json(Json(1.0)), "1.0");
  EXPECT_EQ(write_canonical_json(Json(0.1)), "0.1");
  EXPECT_EQ(write_canonical_json(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write_canonical_json(Json::array()), "[]");
  EXPECT_EQ(write_canonical_json(Json::object()), "{}");
}

TEST(WriteCanonicalJson, ReplacesInvalidUtf8InsteadOfFailing) {
  EXPECT_EQ(write_canonical_json(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

// The second "a" overwrites the value but keeps the first position, the same rule the writer
// follows on assignment.
TEST(ReadJsonObject, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto object = read_json_object(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(write_canonical_json(*object), R"({"a":3,"b":2})");
}

// name becomes the test's suffix through the lambda passed to INSTANTIATE_TEST_SUITE_P.
struct Case {
  std::string name;
  std::string text;
  bool accepted;
};

class ReadJsonObjectCases : public testing::TestWithParam<Case> {};

TEST_P(ReadJsonObjectCases, AcceptsOrRefuses) {
  EXPECT_EQ(read_json_object(GetParam().text).has_value(), GetParam().accepted);
}

// The depth rows count the object as one level, so 127 arrays inside it make 128 levels and are
// accepted, while 128 arrays are refused. Brackets inside a string do not count toward depth.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadJsonObjectCases,
    testing::Values(Case{"spaces_around", " \t\n{ \"a\" : 1 }\r\n ", true}, Case{"trailing_byte", "{}x", false},
                    Case{"trailing_comma", R"({"a":1,})", false}, Case{"array", "[1]", false},
                    Case{"unterminated", R"({"a":1)", false}, Case{"bom", "\xEF\xBB\xBF{}", false},
                    Case{"raw_control_char", "{\"a\":\"\x01\"}", false},
                    Case{"invalid_utf8", "{\"a\":\"\xFF\"}", false},
                    Case{"depth_128", std::string(127, '[').insert(0, "{\"a\":") + std::string(127, ']') + "}", true},
                    Case{"depth_129", std::string(128, '[').insert(0, "{\"a\":") + std::string(128, ']') + "}", false},
                    Case{"bracket_inside_string", "{\"a\":\"" + std::string(200, '[') + "\"}", true}),
    [](const auto& info) { return info.param.name; });

// Numbers keep their kind: the largest uint64 stays unsigned, -5 is a signed integer, and 1.5 is a
// float.
TEST(ReadJsonObject, KeepsNumberKinds) {
  auto object = read_json_object(R"({"u":18446744073709551615,"n":-5,"f":1.5})");
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE((*object)["u"].is_number_unsigned());
  EXPECT_TRUE((*object)["n"].is_number_integer());
  EXPECT_FALSE((*object)["n"].is_number_unsigned());
  EXPECT_TRUE((*object)["f"].is_number_float());
}

// Counts are characters, not bytes. A limit of 0 gives an empty string, and a limit past the end
// returns the input whole.
TEST(ClipChars, CountsUnicodeScalarValues) {
  // The second character takes two bytes, so clipping to two characters keeps three bytes.
  EXPECT_EQ(clip_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(clip_chars("abc", 0), "");
  EXPECT_EQ(clip_chars("abc", 5), "abc");
  // An emoji followed by a variation selector is two characters.
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";
  EXPECT_EQ(clip_chars(heart, 1), "\xE2\x9D\xA4");
  EXPECT_EQ(clip_chars(heart, 2), heart);
  // A four-byte sequence counts as one character.
  EXPECT_EQ(clip_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

// Level 1 is the top value. Objects at the given level and deeper are checked, shallower ones are
// not.
TEST(ParseJsonWithoutRepeats, RefusesAMemberGivenTwiceFromTheLevelAsked) {
  struct Row {
    const char* text;
    std::size_t from_level;
    bool parses;
  };
  const Row rows[] = {
      {R"({"a":1,"b":2})", 1, true},
      {R"({"a":1,"a":2})", 1, false},
      {R"({"a":1,"a":2})", 2, true},  // the top object is not checked from level 2
      {R"({"m":{"r":{"x":1,"x":2}}})", 3, false},
      {R"({"m":{"x":1,"x":2}})", 3, true},
      {R"([{"x":1},{"x":2}])", 1, true},  // the same key in two objects is fine
      {R"([{"x":1,"x":2}])", 2, false},   // an array counts as a level
      {R"({"a":1,"a":2)", 1, false},      // not JSON at all
      {"\xEF\xBB\xBF{}", 1, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_json_without_repeats(row.text, row.from_level).has_value(), row.parses)
        << row.text << " from level " << row.from_level;
  }
  // The third argument caps depth: this text nests three objects, one more than the cap of 2.
  EXPECT_FALSE(parse_json_without_repeats(R"({"a":{"b":{}}})", 1, 2).has_value());  // deeper than asked
}

}  // namespace
}  // namespace korvane
