#include "korvane/core/random.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(OsRandomBytes, DrawsFromTheOsAndCanBeReplaced) {
  EXPECT_NE(os_random_bytes(32), os_random_bytes(32));
  EXPECT_EQ(os_random_bytes(1000).size(), 1000u);  // more than one getentropy call
  set_random_source_for_testing(seeded_random_source(7));
  const Bytes first = os_random_bytes(16);
  set_random_source_for_testing(seeded_random_source(7));
  EXPECT_EQ(os_random_bytes(16), first);
  set_random_source_for_testing({});
}

}  // namespace
}  // namespace korvane
