#include "korvane/core/random.hpp"

#include <gtest/gtest.h>

#include "korvane/core/games/engine.hpp"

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

TEST(GameIds, RandomIdsHaveThePeerForm) {
  const std::string id = games::random_game_id();
  EXPECT_TRUE(games::is_game_id(id));
  EXPECT_FALSE(games::is_game_id(id.substr(1)));
  EXPECT_FALSE(games::is_game_id(id + "0"));
  std::string upper = id;
  upper[0] = 'A';
  EXPECT_FALSE(games::is_game_id(upper));
}

}  // namespace
}  // namespace korvane
