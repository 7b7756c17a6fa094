// The games state and its files: loading each of the four files under its caps (never writing),
// and the service's own writes of table-games.json and solo-games.json with their roll-back.
#include "korvane/app/games/games.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../store/failing_opens_doors.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/game_files.hpp"
#include "korvane/core/games/imposter.hpp"
#include "korvane/core/games/solo.hpp"
#include "korvane/core/games/table.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

const std::string kOwn = "00000000000000a1";
const std::string kPeer = "00000000000000b2";
const std::string kThird = "00000000000000c3";
const std::string kGroup = "0123456789abcdef";
const std::string kGameId = "00112233445566778899aabbccddeeff";

class GamesFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder, named by process id and test name, so runs in parallel
    // processes do not share files; the remove_all clears anything left by an earlier run with the
    // same pid and name.
    dir_ = fs::temp_directory_path() / ("korvane-games-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner permissions are restored first because EngineSaveCallbacksWriteTheirFiles leaves the
    // folder read-only, and remove_all could not delete its entries otherwise. The error_code
    // overloads keep teardown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  void write(std::string_view name, const std::string& text) const {
    // Binary mode writes the bytes unchanged, including the invalid UTF-8 byte of the not_utf8
    // row. The temporary stream closes at the end of the statement, so the text is flushed before
    // any load reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string read(std::string_view name) const {
    return games::read_capped_file(dir_ / name, 1 << 24).value_or("<none>");
  }
  // Every file of the folder with its text, to show that loading wrote nothing.
  std::vector<std::pair<std::string, std::string>> folder() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.emplace_back(entry.path().filename().string(), read(entry.path().filename().string()));
    }
    // Sorting by name makes the snapshot independent of directory order. Two snapshots are then
    // equal exactly when the same files hold the same text.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// Every field is set, so a game that went through a save and load can be compared by value with a
// freshly built one.
games::ChessGame chess_game(std::string id) {
  games::ChessGame game;
  game.id = std::move(id);
  game.white = kOwn;
  game.black = kPeer;
  game.phase = games::ChessPhase::kPlay;
  game.moves = {"e2e4"};
  game.received = 1;
  game.sent = 2;
  game.created = 1000;
  return game;
}

// Built through new_table_lobby, so the loaded record is compared with what the service's own
// constructor produces.
games::TableGame table_lobby() {
  return games::new_table_lobby(kGameId, games::TableKind::kFour, kGroup, kOwn, {kOwn, kPeer}, games::TableMode::kApp);
}

TEST_F(GamesFiles, LoadsEachFileWithoutWriting) {
  write(kChessFileName, games::chess_games_json({chess_game(kGameId)}));
  write(kTableFileName, games::table_games_json({table_lobby()}));
  write(kImposterFileName,
        games::imposter_games_json({games::new_imposter_lobby(kGameId, kGroup, kOwn, {kOwn, kPeer, kThird})}));
  // Spaced out: the saved text is the canonical one, so an unchanged list is not rewritten.
  write(kSoloFileName, "[ {\"kind\":\"four\",\"level\":\"friendly\",\"moves\":[3]} ]");
  // The snapshot is taken before loading, so the next check proves that loading left every file
  // byte for byte, the spaced solo file included.
  const auto before = folder();

  GamesState state = load_games_state(dir_, kOwn);
  ASSERT_EQ(state.chess.games.size(), 1u);
  EXPECT_EQ(state.chess.games[0], chess_game(kGameId));
  EXPECT_EQ(state.chess.own_id, kOwn);
  ASSERT_EQ(state.table.records.size(), 1u);
  EXPECT_EQ(state.table.records[0], table_lobby());
  EXPECT_EQ(state.table_saved_text, state.table.file_text);
  ASSERT_EQ(state.imposter.games.size(), 1u);
  EXPECT_EQ(state.imposter.own_id, kOwn);
  ASSERT_EQ(state.solo.size(), 1u);
  EXPECT_EQ(state.solo[0].moves, std::vector<std::int32_t>{3});
  EXPECT_EQ(state.solo_saved_text, games::solo_games_json(state.solo));
  EXPECT_FALSE(state.error);
  EXPECT_EQ(folder(), before);

  EXPECT_TRUE(commit_solo_games(state, state.solo));
  EXPECT_EQ(folder(), before);  // same list: nothing written
}

TEST_F(GamesFiles, BadFilesLoadAsEmptyLists) {
  const std::string one_game = games::chess_games_json({chess_game(kGameId)});
  std::string over_cap = one_game;
  // The kChessFileCap spaces go just before the closing bracket. The text stays valid JSON holding
  // one game, yet its size is past the chess cap, so only the cap can reject it.
  over_cap.insert(over_cap.size() - 1, std::string(games::kChessFileCap, ' '));
  // This builds 128 empty objects followed by a number, which puts the non-object at index 128,
  // the 129th element.
  std::string object_after_128 = "[";
  for (int i = 0; i < 128; ++i) object_after_128 += "{},";
  object_after_128 += "1]";
  // With 127 objects the number sits at index 127. Both rows expect zero games, so a single
  // non-object rejects the whole file on either side of that boundary.
  std::string object_at_128 = "[";
  for (int i = 0; i < 127; ++i) object_at_128 += "{},";
  object_at_128 += "1]";
  struct Row {
    std::string name;
    std::string text;
    std::size_t games;
  };
  for (const Row& row :
       {Row{"good", one_game, 1}, Row{"over_cap", over_cap, 0},
        Row{"not_utf8", one_game.substr(0, one_game.size() - 1) + ",\"\xff\"]", 0},
        Row{"not_an_array", "{\"id\":1}", 0}, Row{"not_json", "[{", 0},
        Row{"non_object_first", "[1," + one_game.substr(1), 0}, Row{"non_object_among_128", object_at_128, 0},
        Row{"non_object_after_128", object_after_128, 0}}) {
    write(kChessFileName, row.text);
    // The same text goes into all four files. The other three lists are expected empty for every
    // row, the good chess text included.
    for (std::string_view name : {kTableFileName, kImposterFileName, kSoloFileName}) write(name, row.text);
    const auto before = folder();
    GamesState state = load_games_state(dir_, kOwn);
    EXPECT_EQ(state.chess.games.size(), row.games) << row.name;
    EXPECT_TRUE(state.table.records.empty()) << row.name;
    EXPECT_TRUE(state.imposter.games.empty()) << row.name;
    EXPECT_TRUE(state.solo.empty()) << row.name;
    EXPECT_EQ(folder(), before) << row.name;
  }
  // No files at all: empty lists, and still nothing written.
  fs::remove_all(dir_);
  // The folder is recreated empty, so every file is absent rather than bad.
  fs::create_directories(dir_);
  GamesState state = load_games_state(dir_, kOwn);
  EXPECT_TRUE(state.chess.games.empty());
  EXPECT_TRUE(folder().empty());
}

TEST_F(GamesFiles, FailedTableWriteGoesBackToTheLastWrittenText) {
  GamesState state = load_games_state(dir_, kOwn);
  state.table.records = {table_lobby()};
  state.table.file_text = games::table_games_json(state.table.records);
  // A directory at the temporary's path makes opening it for writing fail. This forces the failure
  // path without changing any permissions.
  fs::create_directory(dir_ / "table-games.json.tmp");  // the temporary cannot be opened

  EXPECT_FALSE(commit_table_file(state));
  // The roll-back restores the last written state. Here that is the empty list from the absent
  // file, hence no records and a file_text of "[]".
  EXPECT_TRUE(state.table.records.empty());
  EXPECT_EQ(state.table.file_text, "[]");
  EXPECT_EQ(state.error, std::string(kGameSaveError));
  EXPECT_FALSE(fs::exists(dir_ / kTableFileName));

  std::error_code ignored;
  fs::remove(dir_ / "table-games.json.tmp", ignored);
  state.table.records = {table_lobby()};
  state.table.file_text = games::table_games_json(state.table.records);
  // With the blocker removed, the same records commit and table_saved_text moves to the new text.
  // Reloading from disk gives back equal records.
  EXPECT_TRUE(commit_table_file(state));
  EXPECT_FALSE(state.error);
  EXPECT_EQ(read(kTableFileName), state.table.file_text);
  EXPECT_EQ(state.table_saved_text, state.table.file_text);
  EXPECT_EQ(load_games_state(dir_, kOwn).table.records, state.table.records);
}

TEST_F(GamesFiles, FailedSoloWriteKeepsTheStoredMatches) {
  GamesState state = load_games_state(dir_, kOwn);
  const std::vector<games::SoloMatch> one{games::SoloMatch{.kind = games::BoardKind::kFour, .moves = {3}, .level = {}}};
  // The same directory blocker is used for the solo temporary.
  fs::create_directory(dir_ / "solo-games.json.tmp");
  EXPECT_FALSE(commit_solo_games(state, one));
  // On failure state.solo keeps the stored empty list, not the rejected one.
  EXPECT_TRUE(state.solo.empty());
  EXPECT_EQ(state.error, std::string(kGameSaveError));
  std::error_code ignored;
  fs::remove(dir_ / "solo-games.json.tmp", ignored);
  EXPECT_TRUE(commit_solo_games(state, one));
  EXPECT_FALSE(state.error);
  EXPECT_EQ(load_games_state(dir_, kOwn).solo.size(), 1u);
}

// A table file that could not be written keeps its error text through solo steps that write
// nothing; the next solo step that does write clears it.
TEST_F(GamesFiles, OnlyASoloWriteClearsTheErrorText) {
  GamesState state = load_games_state(dir_, kOwn);
  state.table.records = {table_lobby()};
  state.table.file_text = games::table_games_json(state.table.records);
  fs::create_directory(dir_ / "table-games.json.tmp");
  ASSERT_FALSE(commit_table_file(state));
  ASSERT_EQ(state.error, std::string(kGameSaveError));

  EXPECT_TRUE(commit_solo_games(state, state.solo));  // the same list: nothing to write
  EXPECT_EQ(state.error, std::string(kGameSaveError));
  const std::vector<games::SoloMatch> one{games::SoloMatch{.kind = games::BoardKind::kFour, .moves = {3}, .level = {}}};
  EXPECT_TRUE(commit_solo_games(state, one));
  EXPECT_FALSE(state.error);
}

// The engines write games.json and imposter.json through the callbacks the service gives them.
TEST_F(GamesFiles, EngineSaveCallbacksWriteTheirFiles) {
  GamesState state = load_games_state(dir_, kOwn);
  // chess_save_callback is built from the folder alone and returns a callable, while the imposter
  // callback comes from the loaded state.
  ASSERT_TRUE(chess_save_callback(dir_)("[]"));
  EXPECT_EQ(read(kChessFileName), "[]");
  ASSERT_TRUE(state.imposter.save_file_callback);
  ASSERT_TRUE(state.imposter.save_file_callback("[]"));
  EXPECT_EQ(read(kImposterFileName), "[]");
  // In a read-only folder no temporary can be created, so saves there must fail.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permission bits, so the refusal is checked only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(chess_save_callback(dir_)("[1]"));
    // The failed write leaves the earlier "[]" in place.
    EXPECT_EQ(read(kChessFileName), "[]");
  }
}

// A game file that cannot be read (a failure other than its absence) loads no list, and is never
// written over while it cannot: every save of it fails, the error says why, and once it reads its
// games are back, the other files' lists untouched.
TEST_F(GamesFiles, AFileThatCannotBeReadIsNeverWrittenOverAndReadsOnceItCan) {
  // A shared_ptr holding null with a custom deleter works as a scope guard. release_all runs when
  // the test exits, even after a failed ASSERT, so later tests inherit no injected failures.
  const std::shared_ptr<void> release(nullptr, [](void*) { testing_support::FailingOpens::shared().release_all(); });
  write(kChessFileName, games::chess_games_json({chess_game(kGameId)}));
  write(kTableFileName, games::table_games_json({table_lobby()}));
  write(kImposterFileName,
        games::imposter_games_json({games::new_imposter_lobby(kGameId, kGroup, kOwn, {kOwn, kPeer, kThird})}));
  write(kSoloFileName, "[{\"kind\":\"four\",\"level\":\"friendly\",\"moves\":[3]}]");
  const auto before = folder();
  // The counts follow the same order as names: chess, table, imposter, solo.
  const auto counts = [](const GamesState& state) {
    return std::vector<std::size_t>{state.chess.games.size(), state.table.records.size(), state.imposter.games.size(),
                                    state.solo.size()};
  };
  const std::vector<std::string_view> names = {kChessFileName, kTableFileName, kImposterFileName, kSoloFileName};
  // Each pass makes one file unreadable and expects exactly that list at zero and the other three
  // at one.
  for (std::size_t unread = 0; unread < names.size(); ++unread) {
    const std::string name(names[unread]);
    SCOPED_TRACE(name);
    const std::string original = read(name);
    // EIO on opening that path gives a read failure other than absence.
    testing_support::FailingOpens::shared().fail(dir_ / name, EIO);
    GamesState state = load_games_state(dir_, kOwn);
    std::vector<std::size_t> expected(names.size(), 1);
    expected[unread] = 0;
    EXPECT_EQ(counts(state), expected);
    EXPECT_EQ(state.unread, std::set<std::string>{name});
    EXPECT_EQ(state.error, std::string(kGamesUnreadError));
    // Every door to the file refuses it; the other files' doors write.
    EXPECT_FALSE(save_game_file(dir_, name, "[]"));
    // The callbacks refuse only the unreadable file. The solo commit writes a one-match list,
    // which succeeds unless solo-games.json is the unreadable one.
    EXPECT_EQ(chess_save_callback(dir_)("[]"), name != kChessFileName);
    EXPECT_EQ(state.imposter.save_file_callback("[]"), name != kImposterFileName);
    EXPECT_EQ(commit_solo_games(state, {games::SoloMatch{}}), name != kSoloFileName);
    // Still failing: read again, still nothing.
    EXPECT_TRUE(read_unread_game_files(state));
    EXPECT_EQ(counts(state)[unread], 0u);

    testing_support::FailingOpens::shared().release_all();
    // After release the file still holds its original text, so none of the refused saves reached
    // it.
    EXPECT_EQ(read(name), original);
    EXPECT_TRUE(read_unread_game_files(state));
    EXPECT_TRUE(state.unread.empty());
    EXPECT_FALSE(state.error);
    // The retried file's list is back, and the other lists were not touched by the retry.
    EXPECT_EQ(counts(state)[unread], 1u);
    EXPECT_FALSE(read_unread_game_files(state));
    // All four files are rewritten from the snapshot, since the solo commit replaced
    // solo-games.json in passes where it was readable. Each pass then starts from the same texts.
    for (const auto& [file, text] : before) write(file, text);
  }
}

}  // namespace
}  // namespace korvane::app
