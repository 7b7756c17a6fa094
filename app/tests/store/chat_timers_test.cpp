// The order of a chat's disappearing timer: the count the user's next setting takes, and what a
// file that builds without the order wrote in brings to it.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "korvane/app/store/store.hpp"
#include "store_test_util.hpp"

namespace korvane::app {
namespace {

using testing_support::TempFolder;

constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();

void exec(sqlite3* db, const std::string& sql) {
  Result<void> done = exec_batch(db, sql.c_str());
  ASSERT_TRUE(done) << done.error().detail;
}

std::optional<ChatTimerOrder> held(sqlite3* db, std::string_view convo) {
  Result<std::optional<ChatTimerOrder>> read = read_chat_timer_order(db, convo);
  EXPECT_TRUE(read) << read.error().detail;
  return read ? *read : std::nullopt;
}

TEST(ChatTimers, TheUsersSettingGoesPastThePlaceHeldInItsChatOnly) {
  TempFolder folder;
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  sqlite3* db = opened->get();
  struct Row {
    const char* convo;
    std::optional<std::int64_t> place;  // the peer's setting in force there
    std::int64_t takes;
  };
  // At 1000 each time: the device's own count climbs by one a setting.
  const Row rows[] = {
      {"a", std::nullopt, 1000}, {"b", 500, 1001}, {"c", 5000, 5001},
      {"d", kEnd, kEnd},          // a place at the end of the range: a tie, which the writers' ids decide
      {"a", std::nullopt, 1004},  // the peers' places raised none of the user's other counts
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.convo);
    if (row.place) {
      ASSERT_TRUE(note_chat_timer_order(db, row.convo, ChatTimerOrder{.writer = "p", .count = *row.place}));
    }
    Result<std::int64_t> count = take_chat_timer_count(db, row.convo, 1000);
    ASSERT_TRUE(count) << count.error().detail;
    EXPECT_EQ(*count, row.takes);
  }
  // The place held never goes back, whoever writes last.
  ASSERT_TRUE(note_chat_timer_order(db, "c", ChatTimerOrder{.writer = "me", .count = 10}));
  EXPECT_EQ(held(db, "c"), (ChatTimerOrder{.writer = "me", .count = 5000}));
  // At one place the higher writer id comes after, so both sides decide a tie alike.
  EXPECT_TRUE(timer_comes_after({.writer = "q", .count = 7}, {.writer = "p", .count = 7}));
  EXPECT_FALSE(timer_comes_after({.writer = "p", .count = 7}, {.writer = "q", .count = 7}));
  EXPECT_FALSE(timer_comes_after({.writer = "q", .count = 6}, {.writer = "p", .count = 7}));
}

// A file a build without the order wrote in: the order takes in each peer's newest timer where it
// comes later than what it holds (at the count it carried, else at its time); a setting of the
// user's that the notes do not pass stays.
TEST(ChatTimers, OpeningTakesInThePeersTimersABuildWithoutTheOrderApplied) {
  struct Row {
    const char* label;
    bool table_there;  // the file held the order before that build wrote in it
    std::optional<ChatTimerOrder> p_then, q_then;
  };
  const Row rows[] = {
      {"a file from before the order", false, ChatTimerOrder{.writer = "p", .count = 70},
       ChatTimerOrder{.writer = "q", .count = 40}},
      {"a round trip through such a build", true, ChatTimerOrder{.writer = "p", .count = 70},
       ChatTimerOrder{.writer = "me", .count = 60}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempFolder folder;
    {
      Result<Db> made = open_database(folder.database());
      ASSERT_TRUE(made) << made.error().detail;
      sqlite3* db = made->get();
      if (row.table_there) {
        ASSERT_TRUE(note_chat_timer_order(db, "p", ChatTimerOrder{.writer = "me", .count = 60}));
        ASSERT_TRUE(note_chat_timer_order(db, "q", ChatTimerOrder{.writer = "me", .count = 60}));
      } else {
        exec(db, "DROP TABLE chat_timers;");
      }
      ASSERT_TRUE(seal_database(db));
      // What that build applied: p's timer at 50 carrying the count 70, q's at 40 without one.
      exec(db,
           "INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES('p','t1','timer','p',50,1),"
           "('q','t2','timer','q',40,1);"
           "INSERT INTO newest_counts(sender,kind,target,count,id,noted) VALUES('p','timer','p',70,'t1',1);");
    }
    Result<Db> opened = open_database(folder.database());
    ASSERT_TRUE(opened) << opened.error().detail;
    EXPECT_EQ(held(opened->get(), "p"), row.p_then);
    EXPECT_EQ(held(opened->get(), "q"), row.q_then);
  }
}

}  // namespace
}  // namespace korvane::app
