/*
 * Tests the JSON helpers: the compact writer json_text, field readers that turn a member into
 * text, i64 or i32, two base64 decoders, text list clipping, and the writers that build file
 * objects. Most cases are parameterized tables of input JSON and expected results, each named by
 * its first column. The last test checks both string escapers against the library's own dump() for
 * every byte that needs escaping, at every offset.
 */
#include "korvane/core/json_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "korvane/core/hex.hpp"

namespace korvane::core {
namespace {

// These limits are the values that out-of-range readings clamp to.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

const std::string kSmile = "\xF0\x9F\x99\x82";  // U+1F642, two UTF-16 units

// A parse failure is recorded as a test failure, but an empty object is returned so the test keeps
// running.
Json object_from(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json::object();
}

struct TextRow {
  std::string name;
  std::string json;
  std::string want;
};
class JsonText : public testing::TestWithParam<TextRow> {};
// Parses the row's JSON and writes it back through json_text.
TEST_P(JsonText, WritesTheCompactForm) { EXPECT_EQ(json_text(object_from(GetParam().json)), GetParam().want); }
// The compact form escapes "/" in both keys and values. It writes whole floats as integers and
// other numbers without an exponent, keeps 64-bit integers exact, and leaves DEL (0x7f) and
// non-ASCII text as raw UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonText,
    testing::Values(
        TextRow{"SlashEscaped", R"({"a":"x/y"})", R"({"a":"x\/y"})"},
        TextRow{"WholeFloatAsInteger", R"({"a":2.0,"b":-3.0})", R"({"a":2,"b":-3})"},
        TextRow{"FractionShortest", R"({"a":0.1,"b":-2.5})", R"({"a":0.1,"b":-2.5})"},
        TextRow{"LargeFloatWithoutExponent", R"({"a":1e19})", R"({"a":10000000000000000000})"},
        TextRow{"SmallFloatWithoutExponent", R"({"a":1.5e-7})", R"({"a":0.00000015})"},
        TextRow{"IntegersExact", R"({"a":18446744073709551615,"b":-9223372036854775808})",
                R"({"a":18446744073709551615,"b":-9223372036854775808})"},
        TextRow{"InsertionOrderKept", R"({"z":1,"a":[true,false,null],"m":{}})",
                R"({"z":1,"a":[true,false,null],"m":{}})"},
        TextRow{"Controls", R"({"a":"\b\t\n\f\r\u0001\u001f\u007f"})", "{\"a\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"}"},
        TextRow{"QuoteAndBackslash", R"({"a":"\"\\"})", R"({"a":"\"\\"})"},
        TextRow{"NonAsciiAsBytes", "{\"a\":\"\\u00e9\\ud83d\\ude42\"}", "{\"a\":\"\xC3\xA9" + kSmile + "\"}"},
        TextRow{"KeyEscaped", R"({"a/b":1})", R"({"a\/b":1})"}),
    [](const auto& info) { return info.param.name; });

// Non-finite values such as infinity and NaN have no JSON form, so they are written as null.
TEST(JsonText, WritesNonFiniteFloatsAsNull) {
  Json value = Json::array({std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(json_text(value), "[null,null]");
}

struct FieldRow {
  std::string name;
  std::string json;  // an object; the member read is "v"
  std::string text;
  std::int64_t i64;
  std::int32_t i32;  // with the fallback -9
};
class FieldReaders : public testing::TestWithParam<FieldRow> {};
// All three readers read the same member "v", so each row pins down how they agree and differ.
TEST_P(FieldReaders, ReadEachValueAsDocumented) {
  const Json object = object_from(GetParam().json);
  EXPECT_EQ(json_text_field(object, "v"), GetParam().text);
  EXPECT_EQ(json_i64_field(object, "v"), GetParam().i64);
  EXPECT_EQ(json_i32_field(object, "v", -9), GetParam().i32);
}
// A missing member gives "", 0 and the fallback, and null or true give 0 and the fallback, though
// their text is their compact JSON. Numeric text is trimmed, including Unicode spaces, and may
// carry one "+", a fraction or an exponent, with fractions cut toward zero (-2.9 gives -2). Hex,
// leading zeros, a bare or leading dot, inf and nan are refused. Integer numbers in i64 range keep
// their low 32 bits for i32 (4294967297 = 2^32 + 1 gives 1), while text and floats clamp.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldReaders,
    testing::Values(
        FieldRow{"Absent", R"({})", "", 0, -9}, FieldRow{"Number", R"({"v":12})", "12", 12, 12},
        FieldRow{"Null", R"({"v":null})", "null", 0, -9}, FieldRow{"True", R"({"v":true})", "true", 0, -9},
        FieldRow{"Array", R"({"v":[1,"/"]})", R"([1,"\/"])", 0, -9},
        FieldRow{"TextWithSpaces", R"({"v":" 42 "})", " 42 ", 42, 42},
        FieldRow{"TextPlus", R"({"v":"+7"})", "+7", 7, 7}, FieldRow{"TextTwoPlus", R"({"v":"++7"})", "++7", 0, -9},
        FieldRow{"TextPlusMinus", R"({"v":"+-7"})", "+-7", 0, -9},
        FieldRow{"TextFraction", R"({"v":"-2.9"})", "-2.9", -2, -2},
        FieldRow{"TextExponent", R"({"v":"1.5e3"})", "1.5e3", 1500, 1500},
        FieldRow{"TextInf", R"({"v":"inf"})", "inf", 0, -9}, FieldRow{"TextNan", R"({"v":"nan"})", "nan", 0, -9},
        FieldRow{"TextHex", R"({"v":"0x10"})", "0x10", 0, -9},
        FieldRow{"TextLeadingZero", R"({"v":"012"})", "012", 0, -9},
        FieldRow{"TextBareDot", R"({"v":"1."})", "1.", 0, -9}, FieldRow{"TextDotFirst", R"({"v":".5"})", ".5", 0, -9},
        FieldRow{"TextEmpty", R"({"v":""})", "", 0, -9},
        FieldRow{"TextUnicodeSpace", "{\"v\":\"\\u00a07\\u2003\"}",
                 "\xC2\xA0"
                 "7\xE2\x80\x83",
                 7, 7},
        FieldRow{"TextHugeInteger", R"({"v":"99999999999999999999"})", "99999999999999999999", kI64Max, kI32Max},
        FieldRow{"TextHugeNegative", R"({"v":"-99999999999999999999"})", "-99999999999999999999", kI64Min, kI32Min},
        FieldRow{"TextExactAbove2To53", R"({"v":"9007199254740993"})", "9007199254740993", 9007199254740993, kI32Max},
        FieldRow{"TextOverflowingDouble", R"({"v":"1e400"})", "1e400", kI64Max, kI32Max},
        FieldRow{"TextUnderflowingDouble", R"({"v":"-1e-400"})", "-1e-400", 0, 0},
        FieldRow{"Fraction", R"({"v":1.9})", "1.9", 1, 1},
        FieldRow{"NegativeFraction", R"({"v":-1.9})", "-1.9", -1, -1},
        // Fixed notation holds every digit of the double's exact value.
        FieldRow{"FloatBeyondI64", R"({"v":1e30})", "1000000000000000019884624838656", kI64Max, kI32Max},
        FieldRow{"FloatBeyondI32", R"({"v":3e9})", "3000000000", 3000000000, kI32Max},
        FieldRow{"IntegerLow32Bits", R"({"v":4294967297})", "4294967297", 4294967297, 1},
        FieldRow{"IntegerLow32BitsNegative", R"({"v":-4294967295})", "-4294967295", -4294967295, 1},
        // From 2^63 up an integer is clamped, as the float that 2^64 and beyond parse to is.
        FieldRow{"UnsignedAbove2To63", R"({"v":18446744073709551615})", "18446744073709551615", kI64Max, kI32Max},
        FieldRow{"UnsignedTwoTo63PlusFive", R"({"v":9223372036854775813})", "9223372036854775813", kI64Max, kI32Max}),
    [](const auto& info) { return info.param.name; });

// A non-object reads as if the member were missing, including the i32 fallback 4.
TEST(JsonFieldReaders, NonObjectsReadAsAbsent) {
  const Json array = Json::array({1});
  EXPECT_EQ(json_text_field(array, "v"), "");
  EXPECT_EQ(json_i64_field(array, "v"), 0);
  EXPECT_EQ(json_i32_field(array, "v", 4), 4);
  EXPECT_FALSE(json_b64_field(array, "v").has_value());
}

// An empty optional means the decoder refuses the text.
struct B64Row {
  std::string name;
  std::string text;
  std::optional<Bytes> lenient;
  std::optional<Bytes> strict;
};
class Base64Readings : public testing::TestWithParam<B64Row> {};
TEST_P(Base64Readings, LenientTakesEitherPaddingStrictOnlyCanonical) {
  EXPECT_EQ(decode_base64_opt(GetParam().text), GetParam().lenient);
  EXPECT_EQ(decode_base64_strict(GetParam().text), GetParam().strict);
}
// The lenient decoder also accepts missing padding, and only the strict decoder requires it. Both
// refuse nonzero leftover bits, the URL alphabet, spaces, extra padding and padding in the middle.
INSTANTIATE_TEST_SUITE_P(Table, Base64Readings,
                         testing::Values(B64Row{"Padded", "YWI=", Bytes{'a', 'b'}, Bytes{'a', 'b'}},
                                         B64Row{"Unpadded", "YWI", Bytes{'a', 'b'}, std::nullopt},
                                         B64Row{"Empty", "", Bytes{}, Bytes{}},
                                         B64Row{"LeftoverBits", "YWJ=", std::nullopt, std::nullopt},
                                         B64Row{"UrlAlphabet", "-_8=", std::nullopt, std::nullopt},
                                         B64Row{"WhiteSpace", "YW I=", std::nullopt, std::nullopt},
                                         B64Row{"TooMuchPadding", "YQ===", std::nullopt, std::nullopt},
                                         B64Row{"PaddingInside", "YQ==YQ==", std::nullopt, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// The field reader decodes leniently, accepting the unpadded "AQI", and reads a number through its
// text.
TEST(JsonB64Field, FailsOnlyWhenAbsentOrNotBase64) {
  const Json object = object_from(R"({"e":"","k":"AQI=","u":"AQI","bad":"*","n":12})");
  EXPECT_EQ(json_b64_field(object, "e"), Bytes{});
  EXPECT_EQ(json_b64_field(object, "k"), (Bytes{1, 2}));
  EXPECT_EQ(json_b64_field(object, "u"), (Bytes{1, 2}));
  EXPECT_FALSE(json_b64_field(object, "bad").has_value());
  EXPECT_FALSE(json_b64_field(object, "absent").has_value());
  EXPECT_FALSE(json_b64_field(object, "n").has_value());  // "12" has leftover bits
}

TEST(JsonTextList, TakesTheFirstElementsClipped) {
  const Json array = *parse_json(R"(["abcdef","",7,{"a":"/"},"x","y"])");
  // Takes the first four elements and clips each to three bytes; a non-string element is clipped
  // from its compact text, so 7 becomes "7" and the object becomes "{\"a".
  EXPECT_EQ(json_text_list(array, 4, 3), (std::vector<std::string>{"abc", "", "7", "{\"a"}));
  // Limits larger than the array simply take all six elements whole.
  EXPECT_EQ(json_text_list(array, 100, 40).size(), 6u);
  // Anything that is not an array yields an empty list.
  EXPECT_TRUE(json_text_list(Json("text"), 4, 40).empty());
  EXPECT_TRUE(json_text_list(Json::object(), 4, 40).empty());
}

TEST(FileWriters, WriteMembersInOrderWithPlainSlash) {
  FileObjectWriter writer;
  const std::set<std::string> set{"b/\"\x01", "a"};
  write_i64_field(writer, "n", -5);
  write_text_field(writer, "t", "x/y\\\n");
  write_text_list_field(writer, "s", set);
  write_text_list_field(writer, "e", std::set<std::string>{});
  write_raw_field(writer, "r", "[{}]");
  write_i64_field(writer, "min", kI64Min);
  EXPECT_EQ(finish_file_object(std::move(writer)),
            R"({"n":-5,"t":"x/y\\\n","s":["a","b/\"\u0001"],"e":[],"r":[{}],"min":-9223372036854775808})");
  // A writer with no members still yields an empty object.
  EXPECT_EQ(finish_file_object(FileObjectWriter{}), "{}");
}

TEST(FileWriters, TextReadsBackEqual) {
  std::string all_bytes;
  // Every ASCII byte except NUL, followed by two-byte and four-byte UTF-8 characters.
  for (int c = 1; c < 0x80; ++c) all_bytes += static_cast<char>(c);
  all_bytes += "\xC3\xA9" + kSmile;
  FileObjectWriter writer;
  write_text_field(writer, "t", all_bytes);
  const auto back = parse_json(finish_file_object(std::move(writer)));
  ASSERT_TRUE(back.has_value());
  // Reads back equal through the library parser.
  EXPECT_EQ((*back)["t"].get<std::string>(), all_bytes);
  // Also reads back equal through json_text and the field reader, whose escaped "/" must decode
  // back to a plain one.
  EXPECT_EQ(json_text_field(*parse_json(json_text(*back)), "t"), all_bytes);
}

// Both string escapings against the library's own writer (which escapes as the file writers do,
// and as the compact text does apart from "/"), with every byte that needs an escape at every
// place of texts long enough to be scanned eight bytes at a time, beside non-ASCII text.
TEST(StringEscaping, EveryEscapedByteAtEveryPlace) {
  std::vector<std::string> specials = {"\"", "\\", "/", "\x7f", "\xC3\xA9", kSmile};
  for (int c = 0; c < 0x20; ++c) specials.emplace_back(1, static_cast<char>(c));
  const std::string filler = "abcdefghijklmnopqrstu";  // 21 bytes: two whole words and a tail
  std::vector<std::string> texts = {"", "a", "ab/cd", filler};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      // Placing the special at each offset from 0 to 21 moves it through each byte position of
      // both eight-byte words and of the tail.
      texts.push_back(filler.substr(0, at) + special + filler.substr(at));
    }
    // Two specials side by side check escapes that directly follow each other.
    texts.push_back(special + special);
  }
  for (const std::string& text : texts) {
    const std::string reference = Json(text).dump();
    std::string in_file = "x";
    append_file_string(in_file, text);
    // append_file_string must keep the existing "x" and append the escaped, quoted text; on
    // failure the text is printed as hex.
    EXPECT_EQ(in_file, "x" + reference) << hex_lower(as_bytes(text));
    std::string compact;
    // The expected compact form is the reference with each "/" rewritten as "\/".
    for (char ch : reference) compact += ch == '/' ? std::string("\\/") : std::string(1, ch);
    EXPECT_EQ(json_text(Json(text)), compact) << hex_lower(as_bytes(text));
  }
}

}  // namespace
}  // namespace korvane::core
