/*
 * Checks the UTF-8 helpers against tables of byte strings. decode_utf8_char and is_valid_utf8 must
 * accept shortest-form scalar values and reject overlong forms, surrogates, values above U+10FFFF
 * and broken sequences. utf16_length and clip_utf16 count a supplementary character as two units
 * and each bad byte as one, trim_white_space strips only validly encoded white space, and
 * clip_chars counts each bad byte as one character. Each parameterised suite names its tests after
 * the row's name field.
 */
#include "korvane/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvane/core/json.hpp"

namespace korvane::core {
namespace {

// Used where a character must count as two UTF-16 units.
const std::string kAstralSmile = "\xF0\x9F\x99\x82";  // U+1F642, two UTF-16 units

// The defaults describe a rejected row, so a bad row gives only its name and bytes.
struct CharCase {
  std::string name;
  std::string bytes;
  bool valid = false;
  char32_t code_point = 0xFFFD;  // of the first character
  std::size_t width = 1;
};

class DecodeUtf8Char : public testing::TestWithParam<CharCase> {};

// Decodes at offset 0 only, so bytes after the first character matter only to is_valid_utf8.
TEST_P(DecodeUtf8Char, ReadsOnlyShortestFormsOfScalarValues) {
  const CharCase& c = GetParam();
  const Utf8Char got = decode_utf8_char(c.bytes, 0);
  EXPECT_EQ(got.valid, c.valid);
  EXPECT_EQ(static_cast<std::uint32_t>(got.code_point), static_cast<std::uint32_t>(c.code_point));
  EXPECT_EQ(got.width, c.width);
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);  // each row is one character, or one and ASCII
}

// Valid rows bracket each length at its smallest and largest value and at the surrogate gap; e.g.
// E0 9F BF would decode to 0x7FF, which fits in two bytes and so is overlong.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeUtf8Char,
    testing::Values(
        CharCase{"Ascii", "A", true, 0x41, 1}, CharCase{"Nul", std::string(1, '\0'), true, 0, 1},
        CharCase{"SmallestTwoByte", "\xC2\x80", true, 0x80, 2}, CharCase{"LargestTwoByte", "\xDF\xBF", true, 0x7FF, 2},
        CharCase{"SmallestThreeByte", "\xE0\xA0\x80", true, 0x800, 3},
        CharCase{"BelowSurrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
        CharCase{"AboveSurrogates", "\xEE\x80\x80", true, 0xE000, 3},
        CharCase{"SmallestFourByte", "\xF0\x90\x80\x80", true, 0x10000, 4},
        CharCase{"LargestScalar", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
        // Overlong forms: the same value in more bytes than it needs.
        CharCase{"OverlongSlashC0", "\xC0\xAF"}, CharCase{"OverlongSpaceC0", "\xC0\xA0"},
        CharCase{"OverlongC1", "\xC1\xBF"}, CharCase{"OverlongThreeByteNul", "\xE0\x80\x80"},
        CharCase{"OverlongThreeByteSpace", "\xE0\x80\xA0"}, CharCase{"OverlongThreeByteMax", "\xE0\x9F\xBF"},
        CharCase{"OverlongFourByteSpace", "\xF0\x80\x80\xA0"}, CharCase{"OverlongFourByteMax", "\xF0\x8F\xBF\xBF"},
        // Surrogates are not scalar values.
        CharCase{"FirstSurrogate", "\xED\xA0\x80"}, CharCase{"LastSurrogate", "\xED\xBF\xBF"},
        // Above U+10FFFF.
        CharCase{"JustAboveMax", "\xF4\x90\x80\x80"}, CharCase{"LeadF5", "\xF5\x80\x80\x80"},
        CharCase{"LeadFF", "\xFF"},
        // Broken sequences.
        CharCase{"StrayContinuation", "\x80"}, CharCase{"Truncated", "\xE2\x82"}, CharCase{"LeadThenAscii", "\xC3\x41"},
        CharCase{"FollowedByMore", "\xC3\xA9x", true, 0xE9, 2}),
    [](const auto& info) { return info.param.name; });

// "\xF0\x9F\x98\x80x" is one supplementary character (2 units) plus x (1), giving 3; the rejected
// "\xC0\xA0" counts each of its bytes alone, giving 2.
TEST(Utf16Length, CountsSupplementaryCharactersTwiceAndBadBytesOnce) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("h\xC3\xA9"), 2u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80x"), 3u);
  EXPECT_EQ(utf16_length("\xC0\xA0"), 2u);          // overlong: two bad bytes
  EXPECT_EQ(utf16_length("\xF4\x90\x80\x80"), 4u);  // above U+10FFFF: four bad bytes
}

struct ClipRow {
  std::string name;
  std::string text;
  // A limit counted in UTF-16 units, not bytes.
  std::size_t max;
  std::string want;
};

class ClipUtf16 : public testing::TestWithParam<ClipRow> {};
// With "ab" plus the smile and max 3, a and b use two units and the smile needs two more, so it is
// dropped whole rather than split; max 4 keeps it.
TEST_P(ClipUtf16, KeepsWholeCharactersWithinTheLimit) {
  EXPECT_EQ(clip_utf16(GetParam().text, GetParam().max), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ClipUtf16,
    testing::Values(ClipRow{"EmojiNeedingTwoWithOneLeft", "ab" + kAstralSmile, 3, "ab"},
                    ClipRow{"EmojiFitsExactly", "ab" + kAstralSmile, 4, "ab" + kAstralSmile},
                    ClipRow{"FitsUnchanged", "hello", 10, "hello"}, ClipRow{"ZeroMax", "hello", 0, ""},
                    ClipRow{"EmptyText", "", 5, ""},
                    ClipRow{"ThreeByteCharacterIsOneUnit", "\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
                    ClipRow{"TwoByteCharacterIsOneUnit", "\xC3\xA9\xC3\xA9x", 2, "\xC3\xA9\xC3\xA9"},
                    ClipRow{"StrayContinuationByteIsOneUnit", "\x80\x80z", 2, "\x80\x80"},
                    ClipRow{"CutLeadByteIsOneUnit", "a\xF0\x9F", 2, "a\xF0"}),
    [](const auto& info) { return info.param.name; });

// "\xC3\xA9\xE2\x82\xAC" is a two-byte and a three-byte character, one unit each, giving 2.
TEST(Utf16Length, CountsAstralCharactersTwice) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);
  EXPECT_EQ(utf16_length(kAstralSmile + kAstralSmile), 4u);
  EXPECT_EQ(utf16_length("\xF0\x9F"), 2u);  // a cut character: each byte alone
}

struct TrimCase {
  std::string name;
  std::string text;
  std::string want;
};

class TrimWhiteSpaceTable : public testing::TestWithParam<TrimCase> {};

// Spaces around a bad sequence are still trimmed; the sequence itself stays even when its bits
// spell a space, e.g. overlong C0 A0, or a lone A0 byte without its C2 lead.
TEST_P(TrimWhiteSpaceTable, TrimsOnlyValidWhiteSpace) { EXPECT_EQ(trim_white_space(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, TrimWhiteSpaceTable,
    testing::Values(TrimCase{"AsciiBothEnds", " \t\n a b \r", "a b"}, TrimCase{"Ideographic", "\u3000x\u3000", "x"},
                    TrimCase{"NextLine", "\u0085x\u0085", "x"}, TrimCase{"OnlySpace", "\u2028 \u2029", ""},
                    TrimCase{"OverlongSpaceKept", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
                    TrimCase{"OverlongThreeByteSpaceKept", "\xE0\x80\xA0x", "\xE0\x80\xA0x"},
                    TrimCase{"OverlongFourByteSpaceKept", "x\xF0\x80\x80\xA0", "x\xF0\x80\x80\xA0"},
                    TrimCase{"SurrogateKept", " \xED\xA0\x80 ", "\xED\xA0\x80"},
                    TrimCase{"AboveMaxKept", " \xF4\x90\x80\x80 ", "\xF4\x90\x80\x80"},
                    TrimCase{"LoneContinuationOfNbspKept", "x\xA0", "x\xA0"}),
    [](const auto& info) { return info.param.name; });

// C0 A0 is two bad bytes, so a limit of 1 keeps only C0; the surrogate ED A0 80 is three bad bytes
// and a limit of 3 keeps all three; F4 8F BF BF is valid U+10FFFF, so one character keeps four
// bytes.
TEST(ClipChars, CountsEachBadByteAsOneCharacter) {
  EXPECT_EQ(clip_chars("\xC0\xA0x", 1), "\xC0");
  EXPECT_EQ(clip_chars("\xED\xA0\x80y", 3), "\xED\xA0\x80");
  EXPECT_EQ(clip_chars("\xF4\x8F\xBF\xBFz", 1), "\xF4\x8F\xBF\xBF");
}

}  // namespace
}  // namespace korvane::core
