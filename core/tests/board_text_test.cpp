/*
 * Tests the id and text-set helpers: formatting an id from fixed bytes and from fresh randomness,
 * the sixteen-digit lowercase hex check, and an ordered set that refuses duplicates.
 */
#include "korvane/core/board_text.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "korvane/core/hex.hpp"

namespace korvane::core {
namespace {

TEST(RandomId, SetsTheUuidVersionAndVariantBits) {
  // All ones and all zeros show which bits are forced. The digit at index 12 is always 4, and the
  // digit at index 16 keeps its top two bits at 10, so an 0xFF byte gives b and 0x00 gives 8.
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(0xFF);
  EXPECT_EQ(random_id_from_bytes(bytes), "ffffffffffff4fffbfff");
  bytes.fill(0x00);
  EXPECT_EQ(random_id_from_bytes(bytes), "00000000000040008000");
}

TEST(NewRandomId, DiffersBetweenCallsWithVersionDigitFour) {
  const std::string a = new_random_id();
  const std::string b = new_random_id();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 20u);
    EXPECT_TRUE(is_lower_hex(id, 20));
    EXPECT_EQ(id[12], '4');
    // Because its top two bits are fixed, the variant digit can only be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  }
}

struct IdRow {
  std::string name;
  std::string text;
  bool want;
};
class IsId16 : public testing::TestWithParam<IdRow> {};
TEST_P(IsId16, AcceptsSixteenLowercaseHexDigitsOnly) { EXPECT_EQ(is_id16(GetParam().text), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Table, IsId16,
                         testing::Values(IdRow{"Lower", "0123456789abcdef", true},
                                         IdRow{"Upper", "0123456789ABCDEF", false},
                                         IdRow{"Seventeen", "0123456789abcdef0", false},
                                         IdRow{"Fifteen", "0123456789abcde", false},
                                         IdRow{"NotHex", "0123456789abcdeg", false},
                                         IdRow{"Plus", "+123456789abcdef", false}, IdRow{"Empty", "", false}),
                         [](const auto& info) { return info.param.name; });

TEST(OrderedTextSet, KeepsByteOrderWithoutDuplicates) {
  OrderedTextSet set;
  EXPECT_TRUE(set_insert(set, "b"));
  EXPECT_TRUE(set_insert(set, "ab"));
  EXPECT_TRUE(set_insert(set, "a"));
  EXPECT_TRUE(set_insert(set, "\xC3\xA9"));  // a byte above 0x7F sorts after ASCII
  EXPECT_TRUE(set_insert(set, "B"));
  EXPECT_FALSE(set_insert(set, "ab"));
  // Byte order puts uppercase B before lowercase a, and puts a prefix such as a before ab.
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()),
            (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
}

}  // namespace
}  // namespace korvane::core
