/*
 * Checks encode_base64 and decode_base64 against the standard vectors in both directions. It also
 * runs a table of texts the decoder must refuse because none of them is the single canonical
 * encoding of any bytes, tests the URL-safe alphabet with optional padding, and round-trips every
 * length from 0 to 299.
 */
#include "korvane/core/base64.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct Vector {
  std::string plain;
  std::string encoded;
};

class Base64RoundTrip : public testing::TestWithParam<Vector> {};

// Each vector is checked in both directions, so an encoder and decoder that agree with each other
// but not with the vectors still fail.
TEST_P(Base64RoundTrip, EncodesAndDecodesRfc4648Vectors) {
  const auto& [plain, encoded] = GetParam();
  EXPECT_EQ(encode_base64(as_bytes(plain)), encoded);
  auto decoded = decode_base64(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(to_string(*decoded), plain);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64RoundTrip,
                         testing::Values(Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="},
                                         Vector{"foo", "Zm9v"}, Vector{"foob", "Zm9vYg=="}, Vector{"fooba", "Zm9vYmE="},
                                         Vector{"foobar", "Zm9vYmFy"}));

struct Bad {
  std::string name;
  std::string text;
};

class Base64Rejects : public testing::TestWithParam<Bad> {};

TEST_P(Base64Rejects, NonCanonicalText) { EXPECT_FALSE(decode_base64(GetParam().text).has_value()); }

// Two characters carry 12 bits but one byte uses only 8, so the last 4 must be zero: 'g' leaves
// them zero, while 'h' sets the lowest one. Likewise, in "Zm9=" the '9' sets one of the two unused
// bits. The name lambda labels each row with its name.
INSTANTIATE_TEST_SUITE_P(Table, Base64Rejects,
                         testing::Values(Bad{"missing_padding", "Zg"}, Bad{"unused_bits_set", "Zh=="},
                                         Bad{"unused_bits_set_one_pad", "Zm9="}, Bad{"three_pads", "Z==="},
                                         Bad{"pad_inside", "Zg==Zg=="}, Bad{"white_space", "Zm9v\n"},
                                         Bad{"url_alphabet_in_standard", "-_-_"}, Bad{"lone_char", "Z"},
                                         Bad{"five_chars", "Zm9vY"}, Bad{"only_padding", "===="}),
                         [](const auto& info) { return info.param.name; });

TEST(Base64UrlSafe, UsesItsOwnAlphabetAndOptionalPadding) {
  // These bytes split into 6-bit groups 62, 63, 62, 63, exactly the two values where the two
  // alphabets differ.
  const Bytes bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode_base64(bytes), "+/+/");
  EXPECT_EQ(encode_base64(bytes, Base64Alphabet::kUrlSafe), "-_-_");
  // '+' and '/' are not in the URL-safe alphabet, so the standard encoding of the same bytes is
  // refused.
  EXPECT_FALSE(decode_base64("+/+/", Base64Alphabet::kUrlSafe).has_value());
  EXPECT_EQ(encode_base64(as_bytes("f"), Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded), "Zg");
  EXPECT_TRUE(decode_base64("Zg", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded).has_value());
  // Unpadded mode refuses padding rather than tolerating it, and "Zh" shows it still checks the
  // unused bits.
  EXPECT_FALSE(decode_base64("Zg==", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded).has_value());
  EXPECT_FALSE(decode_base64("Zh", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded).has_value());
}

TEST(Base64RoundTrip, EveryByteValueAndLength) {
  Bytes bytes;
  for (int n = 0; n < 300; ++n) {
    auto decoded = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, bytes);
    // 37 is odd, so n * 37 runs through all 256 byte values. Appending after the check makes the
    // tested lengths 0 to 299.
    bytes.push_back(static_cast<std::uint8_t>(n * 37));
  }
}

}  // namespace
}  // namespace korvane
