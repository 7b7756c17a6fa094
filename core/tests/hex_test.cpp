/*
 * Checks lowercase hex encoding and decoding that accepts either case. Decoding refuses odd
 * lengths and non-hex digits. is_lower_hex refuses uppercase and a wrong length.
 */
#include "korvane/core/hex.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Hex, RoundTripsAndRejects) {
  const Bytes bytes = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "00abff10");
  EXPECT_EQ(decode_hex("00ABff10"), bytes);
  EXPECT_FALSE(decode_hex("0").has_value());
  EXPECT_FALSE(decode_hex("0g").has_value());
  EXPECT_TRUE(is_lower_hex("00abff10", 8));
  EXPECT_FALSE(is_lower_hex("00ABff10", 8));
  EXPECT_FALSE(is_lower_hex("00abff1", 8));
}

}  // namespace
}  // namespace korvane
