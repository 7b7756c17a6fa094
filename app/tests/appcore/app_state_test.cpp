// The record's lock rules: the order two locks may be held in, and a failure under a lock.
#include "korvane/app/messenger/app_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "appcore_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

using AppStateDeathTest = AppCoreFixture;

TEST_F(AppStateDeathTest, LocksInTheirOrderAreFine) {
  auto desk = open_desk("Ada");
  {
    auto badges = lock_badges(*desk);
    auto games = games_state(*desk);
    auto db = lock_db(*desk);
    auto state = lock_state(*desk);
  }
  {
    // Released locks leave nothing behind: the order starts over.
    auto state = lock_state(*desk);
  }
  auto db = lock_db(*desk);
  SUCCEED();
}

#ifndef NDEBUG
TEST_F(AppStateDeathTest, ALockTakenAgainstTheOrderStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto desk = open_desk("Ada");
  EXPECT_DEATH(
      {
        auto state = lock_state(*desk);
        auto db = lock_db(*desk);
      },
      "");
  EXPECT_DEATH(
      {
        auto db = lock_db(*desk);
        auto badges = lock_badges(*desk);
      },
      "");
  EXPECT_DEATH(
      {
        auto media = lock_media(*desk);
        auto state = lock_state(*desk);
      },
      "");
}
#endif

TEST_F(AppStateDeathTest, AFailureUnderALockStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto desk = open_desk("Ada");
  EXPECT_DEATH(
      {
        try {
          auto state = lock_state(*desk);
          throw std::runtime_error("half-way through a change");
        } catch (const std::runtime_error&) {
        }
      },
      "");
  // A failure caught before the lock is taken changes nothing.
  try {
    throw std::runtime_error("no lock held");
  } catch (const std::runtime_error&) {
  }
  auto state = lock_state(*desk);
  SUCCEED();
}

}  // namespace
}  // namespace korvane::app::testing_support
