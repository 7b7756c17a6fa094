/*
 * Exercises the game file helpers: write_game_file replaces a file whole through a ".tmp" sibling,
 * and a failed write leaves the previous content. read_capped_file returns nothing for a missing
 * path, a folder, a file over the cap or text that is not valid UTF-8. Each test gets its own
 * empty folder under the system temp directory, named by process id and test name and removed in
 * TearDown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "korvane/core/games/game_files.hpp"

namespace korvane::games {
namespace {

namespace fs = std::filesystem;

class GameFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-game-files-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run with the same process id and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Sets the folder's mode to full owner rights first so removal is not blocked if a test
    // changed it; errors are ignored.
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(GameFiles, WritesWholeThroughATemporaryBeside) {
  const fs::path target = dir_ / "table-games.json";
  EXPECT_EQ(game_file_temp_path(target), dir_ / "table-games.json.tmp");
  ASSERT_TRUE(write_game_file(target, "[1]"));
  ASSERT_TRUE(write_game_file(target, "[]"));
  EXPECT_EQ(read_capped_file(target, kGameFileCap), "[]");
  EXPECT_FALSE(fs::exists(game_file_temp_path(target)));
}

TEST_F(GameFiles, FailedWriteKeepsThePreviousFile) {
  const fs::path target = dir_ / "imposter.json";
  ASSERT_TRUE(write_game_file(target, "[\"old\"]"));
  // A folder in the temporary's place makes the open fail.
  fs::create_directory(game_file_temp_path(target));
  EXPECT_FALSE(write_game_file(target, "[\"new\"]"));
  EXPECT_EQ(read_capped_file(target, kGameFileCap), "[\"old\"]");
  fs::remove(game_file_temp_path(target));
  // A missing parent folder also fails the write.
  EXPECT_FALSE(write_game_file(dir_ / "missing" / "games.json", "[]"));
}

TEST_F(GameFiles, ReadRefusesOverTheCapMissingAndNotUtf8) {
  const fs::path target = dir_ / "solo-games.json";
  EXPECT_FALSE(read_capped_file(target, 8192).has_value());
  // The cap is inclusive: exactly 8192 bytes read, 8193 do not.
  ASSERT_TRUE(write_game_file(target, std::string(8192, ' ')));
  EXPECT_TRUE(read_capped_file(target, 8192).has_value());
  ASSERT_TRUE(write_game_file(target, std::string(8193, ' ')));
  EXPECT_FALSE(read_capped_file(target, 8192).has_value());
  ASSERT_TRUE(write_game_file(target, "[\"\xC3\xA9\"]"));
  EXPECT_TRUE(read_capped_file(target, 8192).has_value());
  for (std::string bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xFF"}) {
    ASSERT_TRUE(write_game_file(target, "[\"" + bad + "\"]"));
    EXPECT_FALSE(read_capped_file(target, 8192).has_value());
  }
  EXPECT_FALSE(read_capped_file(dir_, 8192).has_value());  // a folder
}

}  // namespace
}  // namespace korvane::games
