/*
 * Checks that a random game id passes is_game_id, while one character fewer, one character more,
 * or an uppercase first letter fails.
 */
#include <gtest/gtest.h>

#include "korvane/core/games/engine.hpp"

namespace korvane::games {
namespace {

TEST(GameIds, RandomIdsHaveThePeerForm) {
  const std::string id = random_game_id();
  EXPECT_TRUE(is_game_id(id));
  EXPECT_FALSE(is_game_id(id.substr(1)));
  EXPECT_FALSE(is_game_id(id + "0"));
  std::string upper = id;
  upper[0] = 'A';
  EXPECT_FALSE(is_game_id(upper));
}

}  // namespace
}  // namespace korvane::games
