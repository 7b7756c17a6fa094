#include "korvane/app/store/store.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "full_disk.hpp"
#include "store_test_util.hpp"

namespace korvane::app {
namespace {

using testing_support::FullDisk;
using testing_support::TempFolder;
using testing_support::text_message;

// First column of the first row of `sql`, as text ("" when there is no row).
std::string query_text(sqlite3* db, const char* sql) {
  Result<Stmt> stmt = prepare(db, sql);
  if (!stmt) return "prepare failed: " + stmt.error().detail;
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return "";
  const auto* text = sqlite3_column_text(stmt->get(), 0);
  return text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
}

std::vector<std::string> query_column(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  Result<Stmt> stmt = prepare(db, sql);
  if (!stmt) return {"prepare failed"};
  while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt->get(), 0);
    out.emplace_back(text == nullptr ? "<null>" : reinterpret_cast<const char*>(text));
  }
  return out;
}

// The plan SQLite picks for `sql`, one detail line per step.
std::vector<std::string> query_plan(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  Result<Stmt> stmt = prepare(db, "EXPLAIN QUERY PLAN " + sql);
  if (!stmt) return {"prepare failed"};
  while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 3)));
  }
  return out;
}

template <class T>
std::optional<Errc> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().code;
}

// The value, or nothing (and a failure) when the call failed.
template <class T>
std::optional<T> ok(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().detail;
    return std::nullopt;
  }
  return std::move(*result);
}

// True when the read succeeded and found nothing.
template <class T>
bool found_nothing(const Result<std::optional<T>>& result) {
  return result.has_value() && !result->has_value();
}

void exec_or_fail(sqlite3* db, const char* sql) {
  Result<void> done = exec_batch(db, sql);
  ASSERT_TRUE(done) << done.error().detail;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Db> opened = open_database(folder_.database());
    ASSERT_TRUE(opened) << opened.error().detail;
    db_ = std::move(*opened);
  }
  sqlite3* db() { return db_.get(); }

  PeerRow full_peer(std::string id) {
    exec_or_fail(db(), ("INSERT INTO peers(id,name,emoji,color,status,gender,interests,pub,card,accepted,blocked,"
                        "verified,timer,pinned,archived,first_seen,last_seen,spki) VALUES('" +
                        id + "','Ada','🦊',3,'hi','f','music,chess',x'0102',x'7b7d',0,0,0,0,0,0,100,200,x'30')")
                           .c_str());
    std::optional<PeerRow> peer = get_peer(db(), id);
    EXPECT_TRUE(peer.has_value());
    return peer.value_or(PeerRow{});
  }

  TempFolder folder_;
  Db db_;
};

// A budget for notes with no contact among their senders: at most `kept` in all.
NoteBudget everyone(std::int64_t kept) { return NoteBudget{.strangers = kept, .in_all = kept}; }

// --- Opening -------------------------------------------------------------------------------

TEST_F(StoreTest, FreshFolderGetsItsTablesTheIndexesAndSpkiLast) {
  EXPECT_EQ(query_column(db(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{
                "applied_payloads", "chat_timers",   "early_changes", "group_acks",   "group_leaves", "groups",
                "groups_left",      "held_leaves",   "marks_version", "member_leaves", "member_marks", "messages",
                "newest_applied",   "newest_counts", "notes_at_close", "owed_changes", "own_groups",   "peers", "prefs",
                "removed_messages", "seen_out",       "sent_count"}));
  EXPECT_EQ(query_text(db(), "SELECT tbl_name FROM sqlite_master WHERE type='index' AND name='messages_convo'"),
            "messages");
  EXPECT_EQ(query_column(db(), "SELECT name FROM pragma_index_info('messages_convo')"),
            (std::vector<std::string>{"convo", "ts"}));
  EXPECT_EQ(query_column(db(), "SELECT name FROM pragma_index_info('messages_convo_cover')"),
            (std::vector<std::string>{"convo", "ts", "kind", "mine", "status"}));
  EXPECT_EQ(query_text(db(), "SELECT name FROM pragma_table_info('peers') ORDER BY cid DESC LIMIT 1"), "spki");
  EXPECT_EQ(query_text(db(),
                       "SELECT type || ' ' || \"notnull\" || ' ' || dflt_value FROM pragma_table_info('peers') "
                       "WHERE name='spki'"),
            "BLOB 1 x''");
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM pragma_table_info('peers')"), "18");
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM pragma_table_info('messages')"), "19");
  EXPECT_EQ(query_text(db(),
                       "SELECT type || ' ' || \"notnull\" || ' ' || dflt_value FROM pragma_table_info('messages') "
                       "WHERE name='reaction_held'"),
            "TEXT 1 '{}'");
  EXPECT_EQ(query_text(db(),
                       "SELECT name || ' ' || type || ' ' || \"notnull\" FROM pragma_table_info('messages') "
                       "WHERE name='origin'"),
            "origin TEXT 0");
  EXPECT_EQ(query_text(db(), "SELECT sql FROM sqlite_master WHERE name='messages_origin'"),
            "CREATE INDEX messages_origin ON messages(origin) WHERE origin IS NOT NULL");
}

TEST_F(StoreTest, RunsInWalModeWithItsCompanionFiles) {
  EXPECT_EQ(query_text(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(db(), "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_TRUE(put_pref(db(), "theme", "dark"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "korvane.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "korvane.db-shm"));
}

TEST_F(StoreTest, OpeningACurrentFileAgainChangesNothing) {
  const std::string version = query_text(db(), "PRAGMA schema_version");
  const std::vector<std::string> schema = query_column(db(), "SELECT sql FROM sqlite_master ORDER BY name");
  Result<Db> again = open_database(folder_.database());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(query_text(again->get(), "PRAGMA schema_version"), version);
  EXPECT_EQ(query_column(again->get(), "SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(query_text(again->get(), "PRAGMA user_version"), std::to_string(kSchemaVersion));
}

// A file from before the spki column, with one peer in it.
TEST(OpenDatabase, MigratesAFileWithoutSpkiOnceAndKeepsItsRows) {
  TempFolder folder;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(folder.database().c_str(), &raw), SQLITE_OK);
    Db old(raw);
    exec_or_fail(old.get(),
                 "CREATE TABLE peers(id TEXT PRIMARY KEY, name TEXT NOT NULL, emoji TEXT NOT NULL, color INTEGER NOT "
                 "NULL, status TEXT NOT NULL, gender TEXT NOT NULL DEFAULT '', interests TEXT NOT NULL DEFAULT '', pub "
                 "BLOB NOT NULL, card BLOB NOT NULL, accepted INTEGER NOT NULL DEFAULT 0, blocked INTEGER NOT NULL "
                 "DEFAULT 0, verified INTEGER NOT NULL DEFAULT 0, timer INTEGER NOT NULL DEFAULT 0, pinned INTEGER NOT "
                 "NULL DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0, first_seen INTEGER NOT NULL, last_seen INTEGER "
                 "NOT NULL);"
                 "INSERT INTO peers(id,name,emoji,color,status,pub,card,accepted,first_seen,last_seen) "
                 "VALUES('0123456789abcdef','Old','🙂',2,'',x'aa',x'',1,5,6);");
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  EXPECT_EQ(query_text(opened->get(), "SELECT typeof(spki) || ':' || length(spki) FROM peers"), "blob:0");
  std::optional<PeerRow> peer = get_peer(opened->get(), "0123456789abcdef");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->name, "Old");
  EXPECT_TRUE(peer->accepted);
  EXPECT_EQ(peer->pub, Bytes{0xaa});
  EXPECT_TRUE(peer->spki.empty());
  // Tables an older file lacks are made on opening.
  EXPECT_EQ(query_text(opened->get(), "SELECT count(*) FROM sqlite_master WHERE name='group_leaves'"), "1");
  EXPECT_EQ(query_text(opened->get(), "SELECT count(*) FROM sqlite_master WHERE name='applied_payloads'"), "1");
  EXPECT_EQ(query_text(opened->get(), "SELECT count(*) FROM sqlite_master WHERE name='removed_messages'"), "1");
  EXPECT_EQ(query_text(opened->get(), "SELECT count(*) FROM sqlite_master WHERE name='owed_changes'"), "1");

  const std::string version = query_text(opened->get(), "PRAGMA schema_version");
  opened->reset();
  Result<Db> again = open_database(folder.database());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(query_text(again->get(), "PRAGMA schema_version"), version);
  EXPECT_EQ(query_text(again->get(), "SELECT count(*) FROM pragma_table_info('peers') WHERE name='spki'"), "1");
}

// A file from before messages kept the times of peers' edits and reactions, and owed changes
// where their last copy went: the columns are added in place (the tables are not copied), every
// row is kept and reads as never edited, reacted to nor flooded.
TEST(OpenDatabase, AddsTheOrderingColumnsInPlaceAndKeepsTheRows) {
  TempFolder folder;
  std::string roots;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    ASSERT_TRUE(insert_message(made->get(), text_message("m1", "0000000000000001", 5)));
    ASSERT_TRUE(owe_change(made->get(), "0000000000000001", "{}", 5));
    // A timer the build before kept as the newest, sent with a clock ahead to the year 2100.
    exec_or_fail(made->get(),
                 "INSERT INTO newest_applied(sender,kind,target,sent,id) "
                 "VALUES('aa','timer','aa',4102444800000,'t1')");
    exec_or_fail(made->get(),
                 "ALTER TABLE messages DROP COLUMN edit_sent;"
                 "ALTER TABLE messages DROP COLUMN reaction_sent;"
                 "ALTER TABLE messages DROP COLUMN edit_ahead;"
                 "ALTER TABLE newest_applied DROP COLUMN ahead;"
                 "ALTER TABLE owed_changes DROP COLUMN out_of_sight;");
    roots = query_text(made->get(),
                       "SELECT group_concat(rootpage) FROM sqlite_master WHERE name IN ('messages','owed_changes')");
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  sqlite3* db = opened->get();
  EXPECT_EQ(
      query_text(db, "SELECT group_concat(rootpage) FROM sqlite_master WHERE name IN ('messages','owed_changes')"),
      roots);
  EXPECT_EQ(query_text(db, "SELECT edit_sent || ' ' || reaction_sent || ' ' || edit_ahead FROM messages WHERE id='m1'"),
            "0 {} 0");
  // It stays the contact's newest timer, at its own time: no clock moves it.
  EXPECT_EQ(ok(read_newest_applied(db, "aa", "timer", "aa")), (NewestApplied{.sent = 4102444800000, .id = "t1"}));
  EXPECT_EQ(get_message(db, "m1")->body, text_message("m1", "0000000000000001", 5).body);
  std::optional<std::vector<OwedChange>> owed = ok(owed_changes_for(db, "0000000000000001"));
  ASSERT_TRUE(owed);
  ASSERT_EQ(owed->size(), 1U);
  EXPECT_FALSE((*owed)[0].out_of_sight);
  EXPECT_EQ(ok(apply_edit_in_order(db, "m1", "v2", 7)), true);
  EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "b", "👍", 7, "k")), true);
}

// A file the build before the margin wrote, which kept a peer's edit, reaction and timer at the
// times its clock said, a year ahead; and one the build before wrote, which kept such times apart
// (`ahead`). Those times stay the peer's newest, whatever this device's clock: a copy of the old
// change, or one the peer's clock dated before that time once put right, comes before it (the
// peer's wrong clock pays), and one dated after it applies.
TEST(OpenDatabase, TimesTheBuildsBeforeKeptAheadStayTheSendersNewest) {
  constexpr std::int64_t kNow = 1'728'000'000'000;
  constexpr std::int64_t kYear = 365LL * 86'400'000;
  constexpr std::int64_t kKept = kNow + kYear;
  struct Row {
    const char* what;
    const char* writes;
  };
  const Row rows[] = {
      {"the build before the margin",
       "UPDATE messages SET body='the old edit', edit_sent={0}, reaction_sent='{{\"bb\":[{0},\"r1\"]}}';"
       "INSERT INTO newest_applied(sender,kind,target,sent,id) VALUES('bb','timer','bb',{0},'t1');"
       "ALTER TABLE messages DROP COLUMN edit_ahead;"
       "ALTER TABLE newest_applied DROP COLUMN ahead;"},
      {"the build before, its times apart",
       "UPDATE messages SET body='the old edit', edit_sent={1}, edit_ahead={0}, "
       "reaction_sent='{{\"bb\":[{1},\"r1\",{0}]}}';"
       "INSERT INTO newest_applied(sender,kind,target,sent,id,ahead) VALUES('bb','timer','bb',{1},'t1',{0});"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder folder;
    {
      Result<Db> made = open_database(folder.database());
      ASSERT_TRUE(made) << made.error().detail;
      ASSERT_TRUE(insert_message(made->get(), text_message("m1", "00000000000000bb", 5)));
      exec_or_fail(made->get(), fmt::format(fmt::runtime(row.writes), kKept, kNow - kClockMarginMs).c_str());
    }
    Result<Db> opened = open_database(folder.database());
    ASSERT_TRUE(opened) << opened.error().detail;
    sqlite3* db = opened->get();
    const auto timer = ok(read_newest_applied(db, "bb", "timer", "bb"));
    ASSERT_TRUE(timer && *timer);
    const HeldOrder held{.newest = **timer};
    const std::int64_t right = kNow + 2'000;  // the peer's clock put right, seconds on
    EXPECT_EQ(ok(apply_edit_in_order(db, "m1", "the old edit", kKept)), false);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "bb", "😀", kKept, "r1")), false);
    EXPECT_TRUE(comes_before(OrderedChange{.sent = kKept, .id = "t1"}, held));
    EXPECT_EQ(ok(apply_edit_in_order(db, "m1", "v2", right)), false);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "bb", "👍", right, "r2")), false);
    EXPECT_TRUE(comes_before(OrderedChange{.sent = right, .id = "t2"}, held));

    const std::int64_t past = kKept + 1'000;  // the peer's clock past its old time
    EXPECT_EQ(ok(apply_edit_in_order(db, "m1", "v2", past)), true);
    EXPECT_EQ(get_message(db, "m1")->body, "v2");
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "bb", "👍", past, "r2")), true);
    EXPECT_EQ(get_message(db, "m1")->reactions, (std::map<std::string, std::string>{{"bb", "👍"}}));
    EXPECT_FALSE(comes_before(OrderedChange{.sent = past, .id = "t2"}, held));
    // Written as the build before reads a newest within reach.
    EXPECT_EQ(query_text(db, "SELECT edit_sent || ' ' || edit_ahead || ' ' || reaction_sent FROM messages"),
              fmt::format("{} 0 {{\"bb\":[{},\"r2\"]}}", past, past));
  }
}

// What the build before wrote in a file this build had closed, as it writes it: its rows, and its
// seal, which reads only the notes of applied payloads (a build that keeps no leave marks of its own
// leaves them out of it).
void write_as_the_build_before(sqlite3* db, const std::string& sql) {
  exec_or_fail(db, (sql + "DELETE FROM notes_at_close; INSERT INTO notes_at_close(notes) SELECT "
                          "(SELECT count(*) FROM applied_payloads) || ' ' || (SELECT coalesce(max(rowid), 0) FROM "
                          "applied_payloads) || ' ' || (SELECT coalesce(max(applied), 0) FROM applied_payloads);")
                       .c_str());
}

// The build before set leave marks from group records, by the admin's clock: at the admin under the
// record's key when it added a member back, and at a member, for everyone a record listed, under the
// record's own id. Those marks go when this build opens the file (the build before sealed it, and
// records leave no note it could tell by), whoever the device is now: a member that becomes the
// admin orders its members' leaves by their own times only, so Mo's leave, Mo's clock 10 minutes
// behind the admin's, applies. Every mark a leave or an acknowledgement set stays, its note kept or
// trimmed, and so do the marks of people a record left out.
TEST(OpenDatabase, ForgetsTheLeaveMarksTheBuildBeforeSetFromRecords) {
  constexpr std::int64_t kNow = 1'728'000'000'000;
  constexpr std::int64_t kHour = 3'600'000;
  struct Mark {
    const char* what;
    const char* sender;
    const char* id;
    std::int64_t sent;
    bool noted;  // the notes still hold the payload that set it
    bool kept;
  };
  const Mark marks[] = {
      {"the admin's record, adding a member back", "dd", "card:g:1:3", kNow, false, false},
      {"a record at a member, of its admin", "aa", "rec1", kNow, false, false},
      {"a record at a member, of Mo", "mm", "rec1", kNow, false, false},
      {"a record at a member, of Bo", "bb", "rec1", kNow, false, false},
      {"a leave, its note kept", "cc", "l1", kNow - kHour, true, true},
      {"a leave, its note trimmed", "ll", "l2", kNow - kHour, false, true},
      {"an acknowledgement at the admin", "kk", "a1", kNow - kHour, false, true},
      {"a leave whose id another's leave took up, its note kept", "ee", "l3", kNow - kHour, true, true},
      {"another's leave under that id, its note kept", "ff", "l3", kNow - kHour, true, true},
      {"a leave without an id, keyed by its digest, its note trimmed", "p1", "#d1", kNow - kHour, false, true},
      {"another's of the same digest, its note trimmed", "p2", "#d1", kNow - kHour, false, true},
      {"seen out by a record", "o1", "out", 0, false, true},
      {"seen out by the same record", "o2", "out", 0, false, true},
  };
  TempFolder folder;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    ASSERT_TRUE(seal_database(made->get()));
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(folder.database().c_str(), &raw), SQLITE_OK);
    Db before(raw);
    std::string sql;
    for (const Mark& mark : marks) {
      sql += fmt::format("INSERT INTO newest_applied(sender,kind,target,sent,id) VALUES('{}','gl','g:1',{},'{}');",
                         mark.sender, mark.sent, mark.id);
      if (mark.noted) {
        sql += fmt::format(
            "INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES('{}','{}','gl','g:1',{},{});",
            mark.sender, mark.id, mark.sent, mark.sent);
      }
    }
    write_as_the_build_before(before.get(), sql);
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  for (const Mark& mark : marks) {
    SCOPED_TRACE(mark.what);
    const auto held = ok(read_newest_applied(opened->get(), mark.sender, "gl", "g:1"));
    ASSERT_TRUE(held);
    ASSERT_EQ(held->has_value(), mark.kept);
    if (!mark.kept) continue;
    EXPECT_EQ(**held, (NewestApplied{.sent = mark.sent, .id = mark.id}));
    EXPECT_TRUE(comes_before(OrderedChange{.sent = mark.sent, .id = mark.id}, HeldOrder{.newest = **held}))
        << "its copy";
  }
  EXPECT_TRUE(found_nothing(read_newest_applied(opened->get(), "mm", "gl", "g:1")))
      << "Mo's leave dated 10 minutes before the record, ordered against nothing of another device's clock";
}

// The build before kept its seen-out marks among the leave marks, under a made-up identity and no
// time. No member decides a leave any more, so nothing takes them in: a file that build closed, or
// wrote in again, opens with them where they were, and no seen-out mark is made of them.
TEST(OpenDatabase, LeavesTheSeenOutMarksTheBuildBeforeKeptWhereTheyAre) {
  TempFolder folder;
  auto seen_out = [](sqlite3* db) {
    return query_column(db, "SELECT member || ' ' || group_id FROM seen_out ORDER BY member");
  };
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    // As that build closed it: without this build's tables of marks.
    exec_or_fail(made->get(),
                 "DROP TABLE seen_out; DROP TABLE groups_left; "
                 "INSERT INTO newest_applied(sender,kind,target,sent,id) VALUES('o1','gl','g:1',0,'out');");
    ASSERT_TRUE(seal_database(made->get()));
  }
  {
    Result<Db> opened = open_database(folder.database());
    ASSERT_TRUE(opened) << opened.error().detail;
    EXPECT_EQ(seen_out(opened->get()), (std::vector<std::string>{}));
    ASSERT_TRUE(seal_database(opened->get()));
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(folder.database().c_str(), &raw), SQLITE_OK);
    Db before(raw);
    exec_or_fail(before.get(),
                 "INSERT INTO newest_applied(sender,kind,target,sent,id) VALUES('o2','gl','g:2',0,'out');");
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  EXPECT_EQ(seen_out(opened->get()), (std::vector<std::string>{}));
  EXPECT_EQ(query_column(opened->get(), "SELECT count(*) FROM newest_applied WHERE id='out'"),
            (std::vector<std::string>{"2"}));
}

// A file from before the newest timer, leave, grant and find applied were kept apart from the
// notes: the newest of each that its notes still hold is kept, and nothing of other kinds.
TEST(OpenDatabase, KeepsTheNewestOfTheOrderedKindsAnOlderFilesNotesHold) {
  TempFolder folder;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    for (const AppliedPayload& note : {
             AppliedPayload{.sender = "aa", .id = "t1", .kind = "timer", .target = "aa", .sent = 10, .applied = 1},
             AppliedPayload{.sender = "aa", .id = "t2", .kind = "timer", .target = "aa", .sent = 30, .applied = 2},
             AppliedPayload{.sender = "aa", .id = "t3", .kind = "timer", .target = "aa", .sent = 20, .applied = 3},
             AppliedPayload{.sender = "aa", .id = "l1", .kind = "gl", .target = "g:1", .sent = 5, .applied = 4},
             AppliedPayload{.sender = "bb", .id = "l2", .kind = "gl", .target = "g:1", .sent = 6, .applied = 5},
             AppliedPayload{.sender = "bb", .id = "g1", .kind = "grant", .target = "", .sent = 7, .applied = 6},
             AppliedPayload{.sender = "bb", .id = "f1", .kind = "find", .target = "", .sent = 8, .applied = 7},
             AppliedPayload{.sender = "bb", .id = "r1", .kind = "react", .target = "m1", .sent = 9, .applied = 8},
             // Sent with a clock a year ahead: its time is its sender's newest, as any other.
             AppliedPayload{
                 .sender = "cc", .id = "y1", .kind = "timer", .target = "cc", .sent = 31'536'000'009, .applied = 9},
         }) {
      ASSERT_TRUE(note_applied_payload(made->get(), note));
    }
    exec_or_fail(made->get(), "DROP TABLE newest_applied;");
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  EXPECT_EQ(query_column(opened->get(),
                         "SELECT sender || ' ' || kind || ' ' || target || ' ' || sent || ' ' || id || ' ' || ahead "
                         "FROM newest_applied ORDER BY sender, kind, target"),
            (std::vector<std::string>{"aa gl g:1 5 l1 0", "aa timer aa 30 t2 0", "bb find  8 f1 0", "bb gl g:1 6 l2 0",
                                      "bb grant  7 g1 0", "cc timer cc 31536000009 y1 0"}));
  // Opened again, it is left as it is.
  ASSERT_TRUE(note_newest_applied(
      opened->get(),
      AppliedPayload{.sender = "aa", .id = "t4", .kind = "timer", .target = "aa", .sent = 40, .applied = 9}));
  opened->reset();
  Result<Db> again = open_database(folder.database());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(ok(read_newest_applied(again->get(), "aa", "timer", "aa")), (NewestApplied{.sent = 40, .id = "t4"}));
}

// A file from before messages kept the times of peers' edits and reactions held their order in the
// notes of applied payloads: a message edited v1 -> v3 and reacted to, with the notes of the newest
// edit and of each reactor's newest reaction. Opened by this build, the order is taken from the
// notes, so the lost v2 edit arriving now, an older reaction, or a copy of the newest, changes
// nothing; a later one applies. So too for a file the build before opened, which added the columns
// at their defaults and kept them from then on: what a column says already stays where it is newer
// than the notes (a reactor whose notes have aged away). Each column and its filling are one
// transaction.
TEST(OpenDatabase, AnOlderFilesNotesOrderTheEditsAndReactionsMadeBeforeTheUpdate) {
  struct Row {
    const char* what;
    const char* make_older;  // from a file this build made
    const char* stopped_query;
    const char* stopped_answer;
    bool keeps_a_later_reaction;
  };
  const Row rows[] = {
      {"a file from before the columns",
       "ALTER TABLE messages DROP COLUMN edit_sent; ALTER TABLE messages DROP COLUMN reaction_sent;"
       "PRAGMA user_version=0;",
       "SELECT count(*) FROM pragma_table_info('messages') WHERE name='edit_sent'", "0", false},
      {"a file the build before opened",
       "UPDATE messages SET edit_sent=0, reaction_sent='{}';"
       "UPDATE messages SET reaction_sent='{\"00000000000000dd\":[70,\"r9\"]}' WHERE id='m1';"
       "PRAGMA user_version=0;",
       "SELECT edit_sent FROM messages WHERE id='m1'", "0", true},
  };
  const std::string peer = "0000000000000001";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder folder;
    {
      Result<Db> made = open_database(folder.database());
      ASSERT_TRUE(made) << made.error().detail;
      sqlite3* db = made->get();
      MessageRow edited = text_message("m1", peer, 5, false, kStatusUnread);
      edited.body = "v3";
      edited.edited = true;
      edited.reactions = {{"00000000000000bb", "👍"}, {"00000000000000cc", "🎉"}};
      ASSERT_TRUE(insert_message(db, edited));
      ASSERT_TRUE(insert_message(db, text_message("m2", peer, 6, false, kStatusUnread)));
      for (const AppliedPayload& note : {
               AppliedPayload{.sender = peer, .id = "e1", .kind = "edit", .target = "m1", .sent = 10, .applied = 1},
               AppliedPayload{.sender = peer, .id = "e3", .kind = "edit", .target = "m1", .sent = 30, .applied = 2},
               AppliedPayload{
                   .sender = "00000000000000bb", .id = "r1", .kind = "react", .target = "m1", .sent = 40, .applied = 3},
               AppliedPayload{
                   .sender = "00000000000000bb", .id = "r2", .kind = "react", .target = "m1", .sent = 50, .applied = 4},
               AppliedPayload{
                   .sender = "00000000000000cc", .id = "r3", .kind = "react", .target = "m1", .sent = 45, .applied = 5},
           }) {
        ASSERT_TRUE(note_applied_payload(db, note));
      }
      exec_or_fail(db, row.make_older);
      exec_or_fail(db, "CREATE TRIGGER refuse BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    // An update stopped as it fills the column leaves the file as it was, so the next opening fills it.
    EXPECT_FALSE(open_database(folder.database()));
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(folder.database().c_str(), &raw), SQLITE_OK);
      Db stopped(raw);
      EXPECT_EQ(query_text(stopped.get(), row.stopped_query), row.stopped_answer);
      EXPECT_EQ(query_text(stopped.get(), "PRAGMA user_version"), "0");
      exec_or_fail(stopped.get(), "DROP TRIGGER refuse;");
    }
    Result<Db> opened = open_database(folder.database());
    ASSERT_TRUE(opened) << opened.error().detail;
    sqlite3* db = opened->get();
    EXPECT_EQ(query_text(db, "SELECT edit_sent FROM messages WHERE id='m2'"), "0");
    EXPECT_EQ(query_text(db, "SELECT reaction_sent FROM messages WHERE id='m2'"), "{}");

    EXPECT_EQ(ok(apply_edit_in_order(db, "m1", "v2", 20)), false);
    EXPECT_EQ(get_message(db, "m1")->body, "v3");
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "00000000000000bb", "", 45, "r0")), false);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "00000000000000bb", "👍", 50, "r2")), false);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "00000000000000cc", "🎉", 45, "r3")), false);
    EXPECT_EQ(get_message(db, "m1")->reactions,
              (std::map<std::string, std::string>{{"00000000000000bb", "👍"}, {"00000000000000cc", "🎉"}}));

    EXPECT_EQ(ok(apply_edit_in_order(db, "m1", "v4", 31)), true);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "00000000000000cc", "🎉", 46, "r4")), true);
    EXPECT_EQ(get_message(db, "m1")->body, "v4");
    EXPECT_EQ(get_message(db, "m1")->reactions, (std::map<std::string, std::string>{{"00000000000000bb", "👍"}}));
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "00000000000000dd", "😀", 60, "r8")), !row.keeps_a_later_reaction);
  }
}

// What an older build does, in SQL, when contact P (0000000000000001) turns its timer off (sent 20),
// edits m1 to "v3" (sent 40), reacts to it (sent 50) and, as someone the user accepted, adds the
// user to its group g:p: the changes with their notes, and neither newest_applied nor own_groups,
// which it does not know. The build before this version keeps the order of edits and reactions in
// their columns as it applies them; the build before that has no such columns.
constexpr char kBuildBeforeWrites[] = R"sql(
INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES
  ('0000000000000001','t2','timer','0000000000000001',20,1020),
  ('0000000000000001','e3','edit','m1',40,1040),
  ('0000000000000001','r5','react','m1',50,1050);
UPDATE peers SET timer=0 WHERE id='0000000000000001';
UPDATE messages SET body='v3', edited=1, edit_sent=40 WHERE id='m1' AND kind IN ('text','room') AND edit_sent<=40;
UPDATE messages SET reactions='{"0000000000000001":"👍"}', reaction_sent='{"0000000000000001":[50,"r5"]}'
  WHERE id='m1';
INSERT OR REPLACE INTO groups(id,admin,members,ver,active)
  VALUES('g:p','0000000000000001','0000000000000001,00000000000000a9,00000000000000aa',1,1);
)sql";
constexpr char kBuildBeforeTheEditOrderWrites[] = R"sql(
INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES
  ('0000000000000001','t2','timer','0000000000000001',20,1020),
  ('0000000000000001','e3','edit','m1',40,1040),
  ('0000000000000001','r5','react','m1',50,1050);
UPDATE peers SET timer=0 WHERE id='0000000000000001';
UPDATE messages SET body='v3', edited=1 WHERE id='m1' AND kind IN ('text','room');
UPDATE messages SET reactions='{"0000000000000001":"👍"}' WHERE id='m1';
INSERT OR REPLACE INTO groups(id,admin,members,ver,active)
  VALUES('g:p','0000000000000001','0000000000000001,00000000000000a9,00000000000000aa',1,1);
)sql";

// A file this build closed, then opened by an older build (which cannot refuse it: it does not know
// the version), then by this build again: what the older build left out is filled again from its
// notes, so a late older edit, reaction or timer changes nothing once the notes are trimmed, and the
// older build's group counts its members as its adder's step. So too when this build crashed
// before the older build came, and when the older build's trims took as many notes as it made.
TEST(OpenDatabase, FillsAgainWhatAnOlderBuildLeftOutSinceThisBuildClosedTheFile) {
  struct Row {
    const char* what;
    bool crashed;  // this build's last run ended without closing the file
    const char* older_writes;
    bool trims;  // the older build then trims as many notes as it made
  };
  const Row rows[] = {
      {"the build before this version", false, kBuildBeforeWrites, false},
      {"the build before the edit order", false, kBuildBeforeTheEditOrderWrites, false},
      {"the build before the edit order, after a crash", true, kBuildBeforeTheEditOrderWrites, false},
      {"the build before, which trimmed as many notes as it made", false, kBuildBeforeWrites, true},
  };
  const std::string peer = "0000000000000001";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder folder;
    {
      Result<Db> made = open_database(folder.database());
      ASSERT_TRUE(made) << made.error().detail;
      sqlite3* db = made->get();
      exec_or_fail(db,
                   "INSERT INTO peers(id,name,emoji,color,status,pub,card,accepted,timer,first_seen,last_seen) "
                   "VALUES('0000000000000001','P','p',1,'',x'',x'',1,300,1,1);");
      ASSERT_TRUE(insert_message(db, text_message("m1", peer, 5, false, kStatusUnread)));
      for (const char* id : {"x1", "x2", "x3"}) {
        ASSERT_TRUE(note_applied_payload(
            db, AppliedPayload{.sender = peer, .id = id, .kind = "wave", .target = id, .sent = 1, .applied = 1}));
      }
      const AppliedPayload timer{.sender = peer, .id = "t1", .kind = "timer", .target = peer, .sent = 10, .applied = 2};
      ASSERT_TRUE(note_applied_payload(db, timer));
      ASSERT_TRUE(note_newest_applied(db, timer));
      if (!row.crashed) {
        ASSERT_TRUE(seal_database(db));
      }
    }
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(folder.database().c_str(), &raw), SQLITE_OK);
      Db older(raw);
      exec_or_fail(older.get(), row.older_writes);
      if (row.trims) exec_or_fail(older.get(), "DELETE FROM applied_payloads WHERE id IN ('x1','x2','x3');");
    }
    Result<Db> opened = open_database(folder.database());
    ASSERT_TRUE(opened) << opened.error().detail;
    sqlite3* db = opened->get();
    // The contact's later traffic trims its notes.
    ASSERT_TRUE(note_applied_payload(
        db, AppliedPayload{.sender = peer, .id = "w9", .kind = "wave", .target = "w9", .sent = 60, .applied = 2000},
        1));
    ASSERT_EQ(query_text(db, "SELECT group_concat(id) FROM applied_payloads"), "w9");

    EXPECT_EQ(ok(read_newest_applied(db, peer, "timer", peer)), (NewestApplied{.sent = 20, .id = "t2"}));
    EXPECT_EQ(ok(apply_edit_in_order(db, "m1", "v2", 30)), false);
    EXPECT_EQ(get_message(db, "m1")->body, "v3");
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", peer, "❤", 45, "r4")), false);
    EXPECT_EQ(get_message(db, "m1")->reactions, (std::map<std::string, std::string>{{peer, "👍"}}));
    EXPECT_EQ(query_text(db, "SELECT added_by FROM own_groups WHERE id='g:p'"), peer);
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM note_contacts WHERE id='00000000000000a9'"), "1");
    // Later ones apply.
    EXPECT_EQ(ok(apply_edit_in_order(db, "m1", "v4", 41)), true);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", peer, "❤", 51, "r6")), true);
  }
}

// A file this build closed and nothing else opened is not filled again; one it opened (and so
// unsealed) and never closed is, whatever came after.
TEST(OpenDatabase, OpeningTakesTheSealAwaySoACrashLeavesTheFileToBeFilled) {
  TempFolder folder;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    ASSERT_TRUE(seal_database(made->get()));
    EXPECT_EQ(query_text(made->get(), "SELECT count(*) FROM notes_at_close"), "1");
    // Written past this build's own order: a fill would take it back to the notes.
    exec_or_fail(made->get(),
                 "INSERT INTO newest_applied(sender,kind,target,sent,id) VALUES('p','timer','p',5,'t0');"
                 "INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES('p','t1','timer','p',9,1);");
    ASSERT_TRUE(seal_database(made->get()));
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  EXPECT_EQ(ok(read_newest_applied(opened->get(), "p", "timer", "p")), (NewestApplied{.sent = 5, .id = "t0"}));
  EXPECT_EQ(query_text(opened->get(), "SELECT count(*) FROM notes_at_close"), "0");
  opened->reset();
  Result<Db> after_a_crash = open_database(folder.database());
  ASSERT_TRUE(after_a_crash) << after_a_crash.error().detail;
  EXPECT_EQ(ok(read_newest_applied(after_a_crash->get(), "p", "timer", "p")), (NewestApplied{.sent = 9, .id = "t1"}));
}

// What a reader of messages.reaction_sent takes for "no reaction applied yet" (text this program
// did not write) stays that to the fill: the file opens, a message's notes fill its column, and one
// without notes keeps its text, which still reads as nothing applied.
TEST(OpenDatabase, AReactionTimeThisProgramDidNotWriteReadsAsNothingAppliedYet) {
  struct Row {
    const char* what;
    const char* text;
  };
  const Row rows[] = {
      {"empty", "''"},
      {"not JSON", "'not json'"},
      {"cut short", "'{\"00000000000000bb\":[40,'"},
      {"JSON, not an object", "'[40,\"r1\"]'"},
      {"an entry of another shape", "'{\"00000000000000bb\":\"r1\",\"00000000000000cc\":[1]}'"},
      {"not text", "X'7B7D00'"},
  };
  const std::string peer = "0000000000000001";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder folder;
    {
      Result<Db> made = open_database(folder.database());
      ASSERT_TRUE(made) << made.error().detail;
      sqlite3* db = made->get();
      ASSERT_TRUE(insert_message(db, text_message("m1", peer, 5, false, kStatusUnread)));
      ASSERT_TRUE(insert_message(db, text_message("m2", peer, 6, false, kStatusUnread)));
      ASSERT_TRUE(note_applied_payload(
          db,
          AppliedPayload{
              .sender = "00000000000000bb", .id = "r1", .kind = "react", .target = "m1", .sent = 40, .applied = 1}));
      exec_or_fail(db, fmt::format("UPDATE messages SET reaction_sent={}; PRAGMA user_version=0;", row.text).c_str());
    }
    Result<Db> opened = open_database(folder.database());
    ASSERT_TRUE(opened) << opened.error().detail;
    sqlite3* db = opened->get();
    EXPECT_EQ(query_text(db, "SELECT quote(reaction_sent) FROM messages WHERE id='m2'"), row.text);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "00000000000000bb", "👍", 40, "r1")), false);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m1", "00000000000000cc", "👍", 1, "r2")), true);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m2", "00000000000000bb", "👍", 1, "r3")), true);
    EXPECT_EQ(ok(apply_reaction_in_order(db, "m2", "00000000000000cc", "👍", 1, "r4")), true);
  }
}

// Which groups' members count as contacts, in a file an older build kept: one from before
// own_groups, which counted every member of every active group, and one from the build before,
// which also counted a group the user wrote in (or added people to) as the user's own. Opened by
// this build, a group the user made keeps its members as contacts, and one an accepted person added
// the user to; one a stranger put the user into does not, nor does writing in it. Opening again
// changes nothing.
TEST(OpenDatabase, CountsTheMembersOfAnOlderFilesGroupsByWhoseStepTheyAre) {
  struct Row {
    const char* what;
    const char* make_older;
  };
  const Row rows[] = {
      {"a file from before own_groups",
       "DROP VIEW note_contacts; DROP TABLE own_groups;"
       "CREATE VIEW note_contacts(id) AS WITH RECURSIVE member(rest, id) AS ("
       "SELECT members || ',', '' FROM groups WHERE active=1 UNION ALL SELECT substr(rest, instr(rest, ',') "
       "+ 1), substr(rest, 1, instr(rest, ',') - 1) FROM member WHERE rest != '') SELECT id FROM peers WHERE "
       "accepted=1 AND id IS NOT NULL UNION SELECT id FROM member WHERE id != '';"},
      {"a file the build before wrote",
       "DELETE FROM own_groups; INSERT INTO own_groups(id, added_by) VALUES ('g:made', ''), ('g:written', ''), "
       "('g:friends', '00000000000000f1'), ('g:theirs', '00000000000000e1');"},
  };
  const std::string own = "00000000000000aa";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder folder;
    {
      Result<Db> made = open_database(folder.database());
      ASSERT_TRUE(made) << made.error().detail;
      sqlite3* db = made->get();
      exec_or_fail(db,
                   "INSERT INTO peers(id,name,emoji,color,status,pub,card,accepted,first_seen,last_seen) VALUES"
                   "('00000000000000f1','Friend','f',1,'',x'',x'',1,1,1),"
                   "('00000000000000e1','Stranger','s',1,'',x'',x'',0,1,1);");
      auto group = [&](const char* id, const std::string& admin, std::vector<std::string> members) {
        members.push_back(own);
        ASSERT_TRUE(save_group(db, GroupRow{.id = id, .admin = admin, .members = members, .ver = 1}, "G", "g", 0, 1));
      };
      group("g:made", own, {"00000000000000a1"});
      group("g:written", "00000000000000e1", {"00000000000000e1", "00000000000000a2"});
      group("g:friends", "00000000000000f1", {"00000000000000f1", "00000000000000a3"});
      group("g:theirs", "00000000000000e1", {"00000000000000e1", "00000000000000e2"});
      MessageRow line = text_message("l1", "g:made", 1, true, kStatusSeen, "sys");
      line.sender = own;
      ASSERT_TRUE(insert_message(db, line));
      MessageRow written = text_message("w1", "g:written", 2);
      written.sender = own;
      ASSERT_TRUE(insert_message(db, written));
      exec_or_fail(db, row.make_older);
    }
    for (const char* opening : {"first", "again"}) {
      Result<Db> opened = open_database(folder.database());
      ASSERT_TRUE(opened) << opening << ": " << opened.error().detail;
      EXPECT_EQ(query_column(opened->get(), "SELECT id || ':' || added_by FROM own_groups ORDER BY id"),
                (std::vector<std::string>{"g:friends:00000000000000f1", "g:made:", "g:theirs:00000000000000e1",
                                          "g:written:00000000000000e1"}))
          << opening;
      EXPECT_EQ(query_column(opened->get(), "SELECT id FROM note_contacts WHERE id NOT LIKE 'g:%' ORDER BY id"),
                (std::vector<std::string>{"00000000000000a1", "00000000000000a3", own, "00000000000000f1"}))
          << opening;
    }
  }
}

// A file from before removal records were keyed by sender, conversation and id: its rows move to
// the new key, a user's removal and an early delete alike, and hold as before.
TEST(OpenDatabase, RekeysAnOlderRemovalTableAndKeepsItsRows) {
  TempFolder folder;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    exec_or_fail(made->get(),
                 "DROP TABLE removed_messages;"
                 "CREATE TABLE removed_messages(id TEXT PRIMARY KEY, sender TEXT NOT NULL, convo TEXT NOT NULL, "
                 "deleted_by_sender INTEGER NOT NULL DEFAULT 0, removed INTEGER NOT NULL);"
                 "CREATE INDEX removed_messages_age ON removed_messages(removed);"
                 "INSERT INTO removed_messages VALUES('gone1','0000000000000001','0000000000000001',0,7);"
                 "INSERT INTO removed_messages VALUES('early1','0000000000000002','g:00000000000000cc',1,8);");
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  sqlite3* db = opened->get();
  EXPECT_EQ(query_column(db, "SELECT name FROM pragma_table_info('removed_messages') WHERE pk>0 ORDER BY pk"),
            (std::vector<std::string>{"sender", "convo", "id"}));
  EXPECT_EQ(query_column(db,
                         "SELECT id || ' ' || sender || ' ' || convo || ' ' || deleted_by_sender || ' ' || "
                         "removed FROM removed_messages ORDER BY id"),
            (std::vector<std::string>{"early1 0000000000000002 g:00000000000000cc 1 8",
                                      "gone1 0000000000000001 0000000000000001 0 7"}));
  EXPECT_EQ(query_column(db, "SELECT name FROM pragma_index_info('removed_messages_age')"),
            (std::vector<std::string>{"deleted_by_sender", "removed"}));
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'removed_messages_%' AND type='table'"),
            "0");
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(ok(insert_inbound_message(db, text_message("gone1", "0000000000000001", 9, false))), Stored::kAlreadyThere);
  MessageRow early = text_message("early1", "g:00000000000000cc", 9, false);
  early.sender = "0000000000000002";
  EXPECT_EQ(ok(insert_inbound_message(db, early)), Stored::kAlreadyThere);
  EXPECT_EQ(get_message(db, "early1")->kind, "deleted");

  const std::string version = query_text(db, "PRAGMA schema_version");
  opened->reset();
  Result<Db> again = open_database(folder.database());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(query_text(again->get(), "PRAGMA schema_version"), version);
}

// The bytes of a file, or nothing when it is missing.
std::optional<std::string> file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names and lengths of the files in `folder`.
std::map<std::string, std::uintmax_t> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    out[entry.path().filename()] = entry.file_size();
  return out;
}

// What the removal records hold, summed up: rows, and their ids', senders', chats', flags' and
// times' totals.
constexpr char kRemovedDigest[] =
    "SELECT count(*) || ' ' || sum(length(id) + length(sender) + length(convo)) || ' ' || sum(unicode(id)) || ' ' || "
    "sum(deleted_by_sender) || ' ' || sum(removed) FROM removed_messages";

// An older file whose removal table, keyed by id alone, holds `rows` rows (half of them early
// deletes, half in groups), closed cleanly: no log beside it. The bytes of that table's pages with
// its key's and index's, and the digest of its rows.
std::pair<std::uintmax_t, std::string> make_older_removal_table(const TempFolder& folder, int rows) {
  Result<Db> made = open_database(folder.database());
  EXPECT_TRUE(made) << made.error().detail;
  exec_or_fail(made->get(),
               "DROP TABLE removed_messages;"
               "CREATE TABLE removed_messages(id TEXT PRIMARY KEY, sender TEXT NOT NULL, convo TEXT NOT NULL, "
               "deleted_by_sender INTEGER NOT NULL DEFAULT 0, removed INTEGER NOT NULL);"
               "CREATE INDEX removed_messages_age ON removed_messages(removed);");
  const std::string fill = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO removed_messages SELECT printf('%016x%016x', i * 2654435761, i), printf('%016x', i % 97), "
      "CASE WHEN i % 2 = 0 THEN printf('%016x', i % 97) ELSE printf('g:%016x', i % 13) END, i % 2, 1000 + i FROM n",
      rows);
  exec_or_fail(made->get(), fill.c_str());
  const std::string bytes = query_text(made->get(),
                                       "SELECT sum(pgsize) FROM dbstat WHERE name IN "
                                       "(SELECT name FROM sqlite_master WHERE tbl_name='removed_messages')");
  return {std::stoull(bytes), query_text(made->get(), kRemovedDigest)};
}

// An older removal table's rebuild on a disk of a given size. With less free room than four times
// the table's pages, the start fails with a sentence before anything is written; with the room
// overstated, the rebuild runs out of room midway and is undone. Either way the file, its log and
// the disk's free room are as they were, and once there is room the file opens with every row.
// With the room, the rebuild keeps every row and leaves its log empty.
TEST(OpenDatabase, RebuildOfAnOlderRemovalTableTakesOnlyTheRoomTheDiskHas) {
  constexpr int kRows = 5'000;
  constexpr std::uintmax_t kPlenty = std::uintmax_t{1} << 40;
  struct Case {
    const char* what;
    double room_in_tables;  // the disk's free room, in old tables' sizes
    bool overstated;        // the probe says there is plenty
    bool opens;
  };
  for (const Case& c : {Case{"too little room", 2.0, false, false}, Case{"room overstated", 1.0, true, false},
                        Case{"room enough", 4.5, false, true}}) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const auto [table, digest] = make_older_removal_table(folder, kRows);
    ASSERT_THAT(digest, testing::StartsWith(std::to_string(kRows) + " "));
    const std::map<std::string, std::uintmax_t> files_before = folder_files(folder.path());
    ASSERT_EQ(files_before.size(), 1u) << "a cleanly closed file has no log beside it";
    const std::optional<std::string> bytes_before = file_bytes(folder.database());

    const std::uintmax_t room = static_cast<std::uintmax_t>(c.room_in_tables * static_cast<double>(table));
    FullDisk::limit(folder.path(), FullDisk::bytes_under(folder.path()) + room);
    std::vector<std::uintmax_t> told;
    set_free_room_probe_for_testing([&](const std::filesystem::path& asked) -> Result<std::uint64_t> {
      EXPECT_EQ(asked, folder.path());
      told.push_back(c.overstated ? kPlenty : FullDisk::room(asked));
      return told.back();
    });
    const int refused_before = FullDisk::refused();
    Result<Db> opened = open_database(folder.database());
    if (!c.opens) {
      ASSERT_FALSE(opened);
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(opened.error().code, Errc::kFull);
      EXPECT_EQ(opened.error().detail,
                fmt::format("Korvane needs {} MB free on {} to update its database; {} MB are free.",
                            (4 * table + 999'999) / 1'000'000, folder.path().string(), told.back() / 1'000'000));
      // Refused before any write, or run out of room after some.
      if (c.overstated) {
        EXPECT_GT(FullDisk::refused(), refused_before);
      } else {
        EXPECT_EQ(FullDisk::refused(), refused_before);
      }
      EXPECT_EQ(folder_files(folder.path()), files_before);
      EXPECT_EQ(file_bytes(folder.database()), bytes_before);
      // Room made, the next start rebuilds.
      FullDisk::free(folder.path());
      set_free_room_probe_for_testing({});
      opened = open_database(folder.database());
    }
    ASSERT_TRUE(opened) << opened.error().detail;
    sqlite3* db = opened->get();
    EXPECT_EQ(query_column(db, "SELECT name FROM pragma_table_info('removed_messages') WHERE pk>0 ORDER BY pk"),
              (std::vector<std::string>{"sender", "convo", "id"}));
    EXPECT_EQ(query_text(db, kRemovedDigest), digest);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(folder_files(folder.path()).at("korvane.db-wal"), 0u) << "the rebuild's pages left in the log";
    FullDisk::free(folder.path());
    set_free_room_probe_for_testing({});
  }
}

// The file keeps the version of its shape: an older file (no version) and a current one open and
// end at this build's; one a newer build left is not opened, nor touched, and says why.
TEST(OpenDatabase, KeepsItsVersionAndLeavesANewerBuildsFileAsItIs) {
  TempFolder folder;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    EXPECT_EQ(query_text(made->get(), "PRAGMA user_version"), std::to_string(kSchemaVersion));
    ASSERT_TRUE(insert_message(made->get(), text_message("m1", "0000000000000001", 5)));
    exec_or_fail(made->get(), "PRAGMA user_version=0;");
  }
  {
    Result<Db> older = open_database(folder.database());
    ASSERT_TRUE(older) << older.error().detail;
    EXPECT_EQ(query_text(older->get(), "PRAGMA user_version"), std::to_string(kSchemaVersion));
    exec_or_fail(older->get(), ("PRAGMA user_version=" + std::to_string(kSchemaVersion + 1)).c_str());
  }
  const std::optional<std::string> bytes = file_bytes(folder.database());
  Result<Db> newer = open_database(folder.database());
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().code, Errc::kStale);
  EXPECT_EQ(newer.error().detail, "The data folder " + folder.path().string() +
                                      " was last used by a newer version of Korvane; this version cannot open it.");
  EXPECT_EQ(file_bytes(folder.database()), bytes);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "korvane.db-wal"));
}

// A file from before messages had an id on the wire of their own: it gains the column and its
// index without a copy of the table, keeps every row as it was (each row's wire id is its id),
// and then stores a text whose id another sender's row holds beside it.
TEST(OpenDatabase, GivesAnOlderMessagesTableItsWireIdsAndKeepsItsRows) {
  TempFolder folder;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    exec_or_fail(made->get(),
                 "DROP TABLE messages;"
                 "CREATE TABLE messages(id TEXT PRIMARY KEY, convo TEXT NOT NULL, sender TEXT NOT NULL, kind TEXT NOT "
                 "NULL, body TEXT NOT NULL, ts INTEGER NOT NULL, status INTEGER NOT NULL, mine INTEGER NOT NULL, "
                 "expires INTEGER NOT NULL DEFAULT 0, reactions TEXT NOT NULL DEFAULT '{}', reply_to TEXT, quote "
                 "TEXT, quote_author TEXT, edited INTEGER NOT NULL DEFAULT 0);"
                 "CREATE INDEX messages_convo ON messages(convo, ts);"
                 "INSERT INTO messages(id,convo,sender,kind,body,ts,status,mine) "
                 "VALUES('w1','0000000000000001','0000000000000001','text','first',5,10,0);"
                 "INSERT INTO messages(id,convo,sender,kind,body,ts,status,mine,reply_to,quote,quote_author) "
                 "VALUES('own1','0000000000000001','00000000000000aa','text','mine',6,1,1,'w1','first',"
                 "'0000000000000001');");
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  sqlite3* db = opened->get();
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM sqlite_master WHERE name='messages_origin'"), "1");
  EXPECT_EQ(query_column(db, "SELECT id || ' ' || body || ' ' || coalesce(origin,'-') FROM messages ORDER BY ts"),
            (std::vector<std::string>{"w1 first -", "own1 mine -"}));
  // Held as before: the same sender's copy is a repeat; the own message is found by its id.
  EXPECT_EQ(ok(insert_inbound_message(db, text_message("w1", "0000000000000001", 9, false))), Stored::kAlreadyThere);
  EXPECT_EQ(ok(read_held_message(db, "00000000000000aa", "0000000000000001", "own1"))->value().body, "mine");
  // Another sender's text under the same id is its own message.
  MessageRow other = text_message("w1", "0000000000000001", 9, false, kStatusUnread);
  other.sender = "0000000000000002";
  EXPECT_EQ(ok(insert_inbound_message(db, other)), Stored::kNew);
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM messages WHERE origin='w1' AND sender='0000000000000002'"), "1");
  // An edit of the first requotes the reply that names its author.
  ASSERT_TRUE(edit_message_body(db, "w1", "changed"));
  EXPECT_EQ(get_message(db, "own1")->quote, "changed");

  const std::string version = query_text(db, "PRAGMA schema_version");
  opened->reset();
  Result<Db> again = open_database(folder.database());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(query_text(again->get(), "PRAGMA schema_version"), version);
}

// A file from before the chat list's covering index, with messages in it.
TEST(OpenDatabase, AddsTheCoveringIndexToAnOlderFileAndTheChatListReadsIt) {
  TempFolder folder;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    ASSERT_TRUE(insert_message(made->get(), text_message("m1", "0000000000000001", 5)));
    ASSERT_TRUE(insert_message(made->get(), text_message("m2", "0000000000000002", 9, false, kStatusUnread)));
    exec_or_fail(made->get(), "DROP INDEX messages_convo_cover");
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  EXPECT_EQ(query_column(opened->get(), "SELECT name FROM pragma_index_info('messages_convo_cover')"),
            (std::vector<std::string>{"convo", "ts", "kind", "mine", "status"}));
  EXPECT_EQ(query_text(opened->get(), "PRAGMA integrity_check"), "ok");  // the index holds both rows
  // The chat list's grouping statement is answered from the index, never from the table rows.
  EXPECT_THAT(query_plan(opened->get(),
                         "SELECT convo, MAX(ts) AS last, SUM(CASE WHEN mine=0 AND status=?1 "
                         "THEN 1 ELSE 0 END) AS unread FROM messages WHERE kind != 'sys' OR mine=1 GROUP BY convo "
                         "ORDER BY last DESC"),
              ::testing::Contains("SCAN messages USING COVERING INDEX messages_convo_cover"));
  const std::vector<ConversationEntry> list = conversation_list(opened->get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].convo, "0000000000000002");
  EXPECT_EQ(list[0].unread, 1);
}

// The file holds every message: it must not be readable by others even under a permissive umask,
// and SQLite's companion files, made later, follow its mode.
TEST(OpenDatabase, CreatesTheFileAndItsWalAndShm0600) {
  TempFolder folder;
  const mode_t saved = ::umask(002);
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  EXPECT_TRUE(put_pref(opened->get(), "theme", "dark"));  // the first write makes the -wal and the -shm
  ::umask(saved);
  for (const char* name : {"korvane.db", "korvane.db-wal", "korvane.db-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
}

TEST(OpenDatabase, FailsWithTheDatabaseError) {
  TempFolder folder;
  EXPECT_FALSE(open_database(folder.path() / "missing" / "korvane.db").has_value());

  const std::filesystem::path garbage = folder.database();
  std::ofstream(garbage) << std::string(4096, 'x');
  Result<Db> opened = open_database(garbage);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, Errc::kIo);
}

TEST_F(StoreTest, EnsureColumnAddsOnlyAMissingColumn) {
  ASSERT_TRUE(ensure_column(db(), "prefs", "note TEXT NOT NULL DEFAULT 'n'"));
  ASSERT_TRUE(ensure_column(db(), "prefs", "note TEXT NOT NULL DEFAULT 'n'"));
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM pragma_table_info('prefs') WHERE name='note'"), "1");
}

// --- The wrapper ---------------------------------------------------------------------------

TEST_F(StoreTest, PrepareRefusesEmptyAndMultipleStatements) {
  EXPECT_EQ(error_of(prepare(db(), "  ")), Errc::kInvalidInput);
  EXPECT_EQ(error_of(prepare(db(), "SELECT 1; SELECT 2")), Errc::kInvalidInput);
  EXPECT_EQ(error_of(prepare(db(), "SELEC 1")), Errc::kIo);
  EXPECT_TRUE(prepare(db(), "SELECT 1;\n  ").has_value());
}

TEST_F(StoreTest, EmptyTextsAndBlobsBindAsEmptyValuesNotNull) {
  Result<Stmt> stmt = prepare(db(), "SELECT typeof(?1), typeof(?2), typeof(?3)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(bind_text(stmt->get(), 1, std::string_view{}));
  ASSERT_TRUE(bind_blob(stmt->get(), 2, Bytes{}));
  ASSERT_TRUE(bind_optional_text(stmt->get(), 3, std::nullopt));
  ASSERT_EQ(*step(stmt->get()), Step::kRow);
  EXPECT_EQ(*column_text(stmt->get(), "typeof(?1)"), "text");
  EXPECT_EQ(*column_text(stmt->get(), "typeof(?2)"), "blob");
  EXPECT_EQ(*column_text(stmt->get(), "typeof(?3)"), "null");
}

// The mend: a read that tells a failure from "no such row", beside the folding form.
TEST_F(StoreTest, ReadsReportFailuresWhileGetsFoldThem) {
  EXPECT_TRUE(found_nothing(read_peer(db(), "0000000000000001")));
  EXPECT_TRUE(found_nothing(read_message(db(), "m")));
  EXPECT_TRUE(found_nothing(read_pref(db(), "theme")));
  EXPECT_TRUE(found_nothing(read_group(db(), "g:0000000000000001")));

  exec_or_fail(db(), "DROP TABLE peers; DROP TABLE messages; DROP TABLE prefs; DROP TABLE groups;");
  EXPECT_EQ(error_of(read_peer(db(), "0000000000000001")), Errc::kIo);
  EXPECT_EQ(error_of(read_message(db(), "m")), Errc::kIo);
  EXPECT_EQ(error_of(read_pref(db(), "theme")), Errc::kIo);
  EXPECT_EQ(error_of(read_group(db(), "g:0000000000000001")), Errc::kIo);
  EXPECT_EQ(get_peer(db(), "0000000000000001"), std::nullopt);
  EXPECT_EQ(get_message(db(), "m"), std::nullopt);
  EXPECT_EQ(get_pref(db(), "theme"), std::nullopt);
  EXPECT_EQ(get_group(db(), "g:0000000000000001"), std::nullopt);
}

// --- Every write reports what it did ------------------------------------------------------

constexpr char kPeer[] = "0000000000000001";
constexpr char kGroup[] = "g:00000000000000cc";

template <class T>
Result<void> as_void(Result<T> result) {
  if (!result) return tl::unexpected(std::move(result).error());
  return {};
}

// Every write of the store, each changing something in the rows seed_rows stores.
struct WriteCase {
  std::string name;
  std::function<Result<void>(sqlite3*)> write;
};

// A peer, an own pending text "m1" to it, a group with a pending leave, a change kept as early.
void seed_rows(sqlite3* db) {
  exec_or_fail(db,
               "INSERT INTO peers(id,name,emoji,color,status,pub,card,first_seen,last_seen) "
               "VALUES('0000000000000001','Ada','a',1,'',x'01',x'',1,1)");
  ASSERT_TRUE(insert_message(db, text_message("m1", kPeer, 1)));
  ASSERT_TRUE(save_group(db, GroupRow{.id = kGroup, .admin = kPeer, .members = {kPeer}, .ver = 1}, "G", "g", 0, 1));
  ASSERT_TRUE(put_group_leave(db, kGroup, false));
  ASSERT_TRUE(insert_message(db, text_message("in1", kPeer, 3, false, kStatusUnread)));
  // A reply quoting m1: editing or deleting m1 rewrites its quote in the same transaction.
  MessageRow reply = text_message("re1", kPeer, 4, false, kStatusUnread);
  reply.reply_to = "m1";
  reply.quote = "hello";
  reply.quote_author = "00000000000000aa";
  ASSERT_TRUE(insert_message(db, reply));
  ASSERT_TRUE(
      note_early_change(db, EarlyChange{.sender = kPeer, .key = "p0", .target = "m8", .payload = "{}", .noted = 4}));
}

std::vector<WriteCase> every_write() {
  const std::vector<std::string> ids{"m1"};
  return {
      {"insert_message", [](sqlite3* db) { return as_void(insert_message(db, text_message("m2", kPeer, 2))); }},
      {"insert_peer_stub",
       [](sqlite3* db) {
         return as_void(insert_peer_stub(db, "0000000000000002", "Bo", "b", 2, Bytes(32, 1), Bytes{}, 1));
       }},
      {"set_peer_field", [](sqlite3* db) { return set_peer_field(db, kPeer, "timer", 5); }},
      {"put_pref", [](sqlite3* db) { return put_pref(db, "theme", "dark"); }},
      {"raise_message_status", [ids](sqlite3* db) { return raise_message_status(db, ids, kStatusSent); }},
      {"edit_message_body", [](sqlite3* db) { return edit_message_body(db, "m1", "changed"); }},
      {"mark_message_deleted", [](sqlite3* db) { return mark_message_deleted(db, "m1"); }},
      {"toggle_reaction", [](sqlite3* db) { return toggle_reaction(db, "m1", kPeer, "x"); }},
      {"save_group",
       [](sqlite3* db) {
         return save_group(db, GroupRow{.id = "g:00000000000000dd", .admin = kPeer, .members = {kPeer}, .ver = 1}, "H",
                           "h", 0, 1);
       }},
      {"add_group_ack", [](sqlite3* db) { return as_void(add_group_ack(db, "m1", kPeer)); }},
      {"put_group_leave", [](sqlite3* db) { return put_group_leave(db, kGroup, true); }},
      {"delete_group_leave", [](sqlite3* db) { return delete_group_leave(db, kGroup); }},
      {"note_applied_payload",
       [](sqlite3* db) {
         return as_void(note_applied_payload(
             db,
             AppliedPayload{.sender = kPeer, .id = "p1", .kind = "react", .target = "m1", .sent = 1, .applied = 1}));
       }},
      {"note_own_group", [](sqlite3* db) { return note_own_group(db, kGroup, ""); }},
      {"note_newest_applied",
       [](sqlite3* db) {
         return note_newest_applied(
             db,
             AppliedPayload{.sender = kPeer, .id = "p1", .kind = "timer", .target = kPeer, .sent = 1, .applied = 1});
       }},
      {"remember_removed_message", [](sqlite3* db) { return remember_removed_message(db, "in1", 5); }},
      {"remember_removed_convo", [](sqlite3* db) { return remember_removed_convo(db, kPeer, 5); }},
      {"note_early_delete", [](sqlite3* db) { return as_void(note_early_delete(db, "m9", kPeer, kPeer, 5)); }},
      {"insert_inbound_message",
       [](sqlite3* db) { return as_void(insert_inbound_message(db, text_message("in2", kPeer, 4, false))); }},
      {"owe_change", [](sqlite3* db) { return owe_change(db, kPeer, "{}", 5); }},
      {"drop_early_change", [](sqlite3* db) { return drop_early_change(db, kPeer, "p0"); }},
      {"note_early_change",
       [](sqlite3* db) {
         return as_void(note_early_change(
             db, EarlyChange{.sender = kPeer, .key = "p1", .target = "m9", .payload = "{}", .noted = 5}));
       }},
  };
}

// Every row of every table, as text.
std::string whole_store(sqlite3* db) {
  std::string out;
  for (const std::string& table : query_column(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    out += table + ":\n";
    Result<Stmt> stmt = prepare(db, "SELECT * FROM " + table + " ORDER BY rowid");
    if (!stmt) return "prepare failed: " + stmt.error().detail;
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i) {
        const auto* text = sqlite3_column_text(stmt->get(), i);
        out += text == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(text));
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

class StoreWrites : public StoreTest, public ::testing::WithParamInterface<WriteCase> {
 protected:
  // The disk that fills up must be in place before the connection opens.
  void SetUp() override {
    FullDisk::install();
    StoreTest::SetUp();
    seed_rows(db());
  }
  void TearDown() override { FullDisk::free(folder_.path()); }
};

// A full disk refuses the write: the writer hears so by name, and the store stays exactly as it
// was. Once there is room, the same write goes through, so the case above did ask for a change.
TEST_P(StoreWrites, ReportAFullDiskAndChangeNothing) {
  const std::string before = whole_store(db());
  FullDisk::fill(folder_.path());
  const Result<void> refused = GetParam().write(db());
  FullDisk::free(folder_.path());
  EXPECT_EQ(error_of(refused), Errc::kFull);
  EXPECT_EQ(whole_store(db()), before);

  const Result<void> written = GetParam().write(db());
  ASSERT_TRUE(written) << written.error().detail;
  EXPECT_NE(whole_store(db()), before);
}

TEST_P(StoreWrites, ReportABrokenFile) {
  exec_or_fail(db(),
               "DROP TABLE peers; DROP TABLE messages; DROP TABLE prefs; DROP TABLE groups; DROP TABLE group_acks; "
               "DROP TABLE group_leaves; DROP TABLE applied_payloads; DROP TABLE removed_messages; "
               "DROP TABLE owed_changes; DROP TABLE early_changes; DROP TABLE newest_applied; DROP VIEW note_contacts; "
               "DROP TABLE own_groups;");
  EXPECT_EQ(error_of(GetParam().write(db())), Errc::kIo);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreWrites, ::testing::ValuesIn(every_write()),
                         [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, ADatabaseAtItsPageLimitRefusesAWriteAsFull) {
  const std::string pages = query_text(db(), "PRAGMA page_count");
  exec_or_fail(db(), ("PRAGMA max_page_count=" + pages).c_str());
  MessageRow large = text_message("large", kPeer, 1);
  large.body = std::string(64 * 1024, 'x');
  EXPECT_EQ(error_of(insert_message(db(), large)), Errc::kFull);
  EXPECT_EQ(get_message(db(), "large"), std::nullopt);
}

TEST_F(StoreTest, SaveGroupKeepsBothRowsOrNeither) {
  exec_or_fail(db(), "CREATE TRIGGER refuse BEFORE INSERT ON peers BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(
      error_of(save_group(db(), GroupRow{.id = kGroup, .admin = kPeer, .members = {kPeer}, .ver = 1}, "G", "g", 0, 1)),
      Errc::kIo);
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM groups"), "0");
}

// A group counts as a stranger's, held or inactive, unless the user made it, someone the user
// accepted added the user to it, or someone the user accepted runs it; and counts against the one
// who runs it. Accepting that person takes it out of the count.
TEST_F(StoreTest, CountsTheGroupsNoAcceptedPersonBroughtOrRuns) {
  full_peer("a-accepted");
  full_peer("x-stranger");
  full_peer("y-stranger");
  exec_or_fail(db(), "UPDATE peers SET accepted=1 WHERE id='a-accepted';");
  struct Held {
    const char* id;
    const char* admin;
    std::optional<const char*> added_by;
    bool active;
  };
  for (const Held& held : {
           Held{"g:made", "self", "", true},
           Held{"g:added-by-accepted", "x-stranger", "a-accepted", true},  // handed to x since
           Held{"g:run-by-accepted", "a-accepted", std::nullopt, false},   // not listing the user
           Held{"g:x-added", "x-stranger", "x-stranger", true},
           Held{"g:x-not-listing", "x-stranger", std::nullopt, false},
           Held{"g:x-handed-to-user", "self", "x-stranger", true},
           Held{"g:y-added-then-left", "y-stranger", "y-stranger", false},
       }) {
    ASSERT_TRUE(save_group(
        db(), GroupRow{.id = held.id, .admin = held.admin, .members = {"self"}, .ver = 1, .active = held.active}, "",
        "", 0, 1));
    if (held.added_by) {
      ASSERT_TRUE(note_own_group(db(), held.id, *held.added_by));
    }
  }
  EXPECT_EQ(ok(count_strangers_groups(db(), "x-stranger")), (StrangersGroups{.in_all = 4, .of_admin = 2}));
  EXPECT_EQ(ok(count_strangers_groups(db(), "y-stranger")), (StrangersGroups{.in_all = 4, .of_admin = 1}));
  exec_or_fail(db(), "UPDATE peers SET accepted=1 WHERE id='x-stranger';");
  EXPECT_EQ(ok(count_strangers_groups(db(), "x-stranger")), (StrangersGroups{.in_all = 1, .of_admin = 0}));
}

// Statements stay prepared between calls: a call that fails, or stops after one row, must hand its
// statement back reset and without the values it bound (message texts included).
TEST_F(StoreTest, EveryCallLeavesItsStatementResetWithNothingBound) {
  exec_or_fail(db(),
               "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id='refused' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  MessageRow refused = text_message("refused", "0000000000000001", 1);
  refused.body = "private words";
  refused.quote = "quoted words";
  EXPECT_FALSE(insert_message(db(), refused));

  MessageRow next = text_message("m2", "0000000000000001", 2);
  next.body = "next words";
  ASSERT_TRUE(insert_message(db(), next));  // the failed step was reset, so binding works again
  std::optional<MessageRow> stored = get_message(db(), "m2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->quote, std::nullopt);  // nothing of the refused message bound in
  EXPECT_EQ(*stored, next);

  EXPECT_TRUE(put_pref(db(), "secret pref", "secret value"));
  EXPECT_TRUE(get_pref(db(), "secret pref"));
  EXPECT_EQ(conversation_list(db()).size(), 1u);
  EXPECT_EQ(unsent_messages(db(), "0000000000000001").size(), 1u);
  for (sqlite3_stmt* s = sqlite3_next_stmt(db(), nullptr); s != nullptr; s = sqlite3_next_stmt(db(), s)) {
    char* expanded = sqlite3_expanded_sql(s);
    const std::string text = expanded != nullptr ? expanded : "";
    sqlite3_free(expanded);
    EXPECT_FALSE(sqlite3_stmt_busy(s)) << text;
    for (const char* value : {"words", "secret", "0000000000000001", "m2"}) {
      EXPECT_EQ(text.find(value), std::string::npos) << text;
    }
  }
}

TEST_F(StoreTest, ReadsReportAnUnreadableRowAsMalformed) {
  ASSERT_TRUE(insert_message(db(), text_message("m1", "0000000000000001", 1)));
  exec_or_fail(db(), "UPDATE messages SET ts='soon' WHERE id='m1'");
  EXPECT_EQ(error_of(read_message(db(), "m1")), Errc::kMalformed);
  EXPECT_EQ(get_message(db(), "m1"), std::nullopt);
}

// --- Peers ---------------------------------------------------------------------------------

struct FieldCase {
  std::string name;
  std::string column;
  bool writes = false;
};

class SetPeerField : public StoreTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(SetPeerField, WritesOnlyTheWhitelistedColumns) {
  const PeerRow before = full_peer("0000000000000001");
  const Result<void> done = set_peer_field(db(), "0000000000000001", GetParam().column, 7);
  EXPECT_EQ(error_of(done), GetParam().writes ? std::nullopt : std::optional(Errc::kInvalidInput));
  const std::optional<PeerRow> after = get_peer(db(), "0000000000000001");
  ASSERT_TRUE(after);
  if (GetParam().writes) {
    const std::string sql = "SELECT " + GetParam().column + " FROM peers WHERE id='0000000000000001'";
    EXPECT_EQ(query_text(db(), sql.c_str()), "7");
  } else {
    EXPECT_EQ(*after, before);
    EXPECT_EQ(query_text(db(), "SELECT count(*) FROM peers"), "1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetPeerField,
    ::testing::Values(FieldCase{"timer", "timer", true}, FieldCase{"pinned", "pinned", true},
                      FieldCase{"blocked", "blocked", true}, FieldCase{"accepted", "accepted", true},
                      FieldCase{"verified", "verified", true}, FieldCase{"archived", "archived", true},
                      FieldCase{"name", "name", false}, FieldCase{"capitalised", "Timer", false},
                      FieldCase{"last_seen", "last_seen", false}, FieldCase{"padded", "timer ", false},
                      FieldCase{"injection", "timer=0, name='x'", false}, FieldCase{"empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, PeerRowsReadFlagsAndInterestsByTheirRules) {
  full_peer("0000000000000001");
  exec_or_fail(db(), "UPDATE peers SET interests=',a,,b,', accepted=2, blocked=1, pinned=-1");
  const std::optional<PeerRow> peer = get_peer(db(), "0000000000000001");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->interests, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(peer->accepted);
  EXPECT_TRUE(peer->blocked);
  EXPECT_FALSE(peer->pinned);
  EXPECT_EQ(peer->pub, (Bytes{1, 2}));
  EXPECT_EQ(peer->card, to_bytes("{}"));
  EXPECT_EQ(peer->spki, Bytes{0x30});
}

struct TamperCase {
  std::string name;
  std::string update;
};

class PeerFromRowRejects : public StoreTest, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(PeerFromRowRejects, AWrongStorageClass) {
  full_peer("0000000000000001");
  full_peer("0000000000000002");
  exec_or_fail(db(), ("UPDATE peers SET " + GetParam().update + " WHERE id='0000000000000001'").c_str());
  EXPECT_EQ(error_of(read_peer(db(), "0000000000000001")), Errc::kMalformed);
  const std::vector<PeerRow> all = all_peers(db());
  ASSERT_EQ(all.size(), 1u);  // the damaged row is skipped, the other one kept
  EXPECT_EQ(all[0].id, "0000000000000002");
}

INSTANTIATE_TEST_SUITE_P(Table, PeerFromRowRejects,
                         ::testing::Values(TamperCase{"name_blob", "name=x'41'"},
                                           TamperCase{"interests_blob", "interests=x'61'"},
                                           TamperCase{"color_text", "color='red'"}, TamperCase{"pub_text", "pub='key'"},
                                           TamperCase{"spki_int", "spki=5"},
                                           TamperCase{"accepted_real", "accepted=1.5"},
                                           TamperCase{"last_seen_text", "last_seen='later'"}),
                         [](const auto& info) { return info.param.name; });

// A fixed list statement that cannot be prepared means the file is not one this program made.
TEST_F(StoreTest, ListReadsStopTheProgramWhenTheirStatementCannotRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  exec_or_fail(db(), "DROP TABLE peers; DROP TABLE messages;");
  EXPECT_DEATH(all_peers(db()), "the database cannot run a fixed statement");
  EXPECT_DEATH(conversation_list(db()), "the database cannot run a fixed statement");
}

TEST_F(StoreTest, InsertPeerStubKeepsAnExistingRowWhole) {
  const PeerRow before = full_peer("0000000000000001");
  EXPECT_EQ(ok(insert_peer_stub(db(), "0000000000000001", "Stub", "🙂", 1, Bytes(32, 9), Bytes{}, 999)),
            Stored::kAlreadyThere);
  EXPECT_EQ(get_peer(db(), "0000000000000001"), before);
}

TEST_F(StoreTest, InsertPeerStubStoresKeysAsBlobsWithEmptyStatusAndCard) {
  EXPECT_EQ(ok(insert_peer_stub(db(), "0000000000000002", "Bo", "🐙", 4, Bytes(32, 9), Bytes{}, 1234)), Stored::kNew);
  EXPECT_EQ(query_text(db(), "SELECT typeof(pub) || typeof(spki) || typeof(card) FROM peers"), "blobblobblob");
  const std::optional<PeerRow> peer = get_peer(db(), "0000000000000002");
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, (PeerRow{.id = "0000000000000002",
                            .name = "Bo",
                            .emoji = "🐙",
                            .color = 4,
                            .pub = Bytes(32, 9),
                            .first_seen = 1234,
                            .last_seen = 0}));
}

TEST_F(StoreTest, PutPrefReplacesTheValueInOneRow) {
  EXPECT_EQ(get_pref(db(), "theme"), std::nullopt);
  EXPECT_TRUE(put_pref(db(), "theme", "dark"));
  EXPECT_TRUE(put_pref(db(), "theme", "light"));
  EXPECT_TRUE(put_pref(db(), "typing", ""));
  EXPECT_EQ(get_pref(db(), "theme"), "light");
  EXPECT_EQ(get_pref(db(), "typing"), "");
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM prefs WHERE key='theme'"), "1");
}

TEST(PeerToJson, WritesThePageFormWithoutKeyMaterial) {
  const PeerRow peer{.id = "0000000000000001",
                     .name = "Ada",
                     .emoji = "🦊",
                     .color = 3,
                     .status = "hi",
                     .gender = "f",
                     .interests = {"music", "chess"},
                     .pub = Bytes(32, 1),
                     .card = to_bytes("{\"c\":1}"),
                     .spki = Bytes{0x30},
                     .accepted = true,
                     .timer = 60,
                     .archived = true,
                     .first_seen = 100,
                     .last_seen = 200};
  EXPECT_EQ(write_canonical_json(peer_to_json(peer)),
            "{\"id\":\"0000000000000001\",\"name\":\"Ada\",\"emoji\":\"🦊\",\"color\":3,\"status\":\"hi\","
            "\"gender\":\"f\",\"interests\":[\"music\",\"chess\"],\"accepted\":true,\"blocked\":false,"
            "\"verified\":false,\"timer\":60,\"pinned\":false,\"archived\":true,\"first_seen\":100,"
            "\"last_seen\":200}");
  EXPECT_NE(write_canonical_json(peer_to_json(PeerRow{})).find("\"interests\":[]"), std::string::npos);
}

// --- Messages ------------------------------------------------------------------------------

TEST_F(StoreTest, InsertMessageStoresOnceAndKeepsTheFirstContent) {
  MessageRow first = text_message("m1", "0000000000000001", 10);
  first.reactions = {{"0000000000000002", "👍"}};
  first.reply_to = "m0";
  first.quote = "";
  first.edited = true;
  EXPECT_EQ(ok(insert_message(db(), first)), Stored::kNew);
  MessageRow second = first;
  second.body = "changed";
  EXPECT_EQ(ok(insert_message(db(), second)), Stored::kAlreadyThere);
  EXPECT_EQ(get_message(db(), "m1"), first);
  EXPECT_EQ(query_text(db(), "SELECT typeof(quote) || typeof(quote_author) FROM messages"), "textnull");
}

struct RaiseCase {
  std::string name;
  std::int64_t stored = 0;
  bool mine = true;
  std::string convo_filter;  // empty: none
  std::int64_t raise_to = 0;
  std::int64_t want = 0;
};

class RaiseMessageStatus : public StoreTest, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(RaiseMessageStatus, OnlyRaisesOwnMessages) {
  const RaiseCase& c = GetParam();
  ASSERT_TRUE(insert_message(db(), text_message("m1", "0000000000000001", 1, c.mine, c.stored)));
  const std::vector<std::string> ids{"missing", "m1"};
  std::optional<std::string_view> convo;
  if (!c.convo_filter.empty()) convo = c.convo_filter;
  EXPECT_TRUE(raise_message_status(db(), ids, c.raise_to, convo));
  EXPECT_EQ(get_message(db(), "m1")->status, c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, RaiseMessageStatus,
                         ::testing::Values(RaiseCase{"pending_to_sent", 0, true, "", 1, 1},
                                           RaiseCase{"delivered_stays", 2, true, "", 1, 2},
                                           RaiseCase{"equal_stays", 2, true, "", 2, 2},
                                           RaiseCase{"inbound_untouched", 10, false, "", 11, 10},
                                           RaiseCase{"matching_convo", 1, true, "0000000000000001", 3, 3},
                                           RaiseCase{"other_convo", 1, true, "0000000000000002", 3, 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, RaiseMessageStatusWithNoIdsRunsNothing) {
  ASSERT_TRUE(insert_message(db(), text_message("m1", "0000000000000001", 1)));
  EXPECT_TRUE(raise_message_status(db(), std::span<const std::string>{}, 3));
  EXPECT_EQ(get_message(db(), "m1")->status, kStatusPending);
}

TEST_F(StoreTest, EditMessageBodyOnlyEditsTextAndRoom) {
  ASSERT_TRUE(insert_message(db(), text_message("t", "0000000000000001", 1)));
  ASSERT_TRUE(insert_message(db(), text_message("r", "#here", 1, true, 1, "room")));
  ASSERT_TRUE(insert_message(db(), text_message("s", "0000000000000001", 2, true, 0, "sticker")));
  for (const char* id : {"t", "r", "s"}) EXPECT_TRUE(edit_message_body(db(), id, "new"));
  EXPECT_EQ(get_message(db(), "t")->body, "new");
  EXPECT_TRUE(get_message(db(), "t")->edited);
  EXPECT_EQ(get_message(db(), "r")->body, "new");
  EXPECT_EQ(get_message(db(), "s")->body, "hello");
  EXPECT_FALSE(get_message(db(), "s")->edited);
}

TEST_F(StoreTest, MarkMessageDeletedKeepsTheRowsPlace) {
  MessageRow message = text_message("m1", "0000000000000001", 42, false, kStatusUnread);
  message.reactions = {{"0000000000000003", "❤️"}};
  ASSERT_TRUE(insert_message(db(), message));
  EXPECT_TRUE(mark_message_deleted(db(), "m1"));
  MessageRow want = message;
  want.kind = "deleted";
  want.body = "";
  want.reactions = {};
  EXPECT_EQ(get_message(db(), "m1"), want);
  EXPECT_EQ(query_text(db(), "SELECT reactions FROM messages"), "{}");
}

// A reply keeps a copy of the preview of what it quotes. The copies in the quoted message's
// conversation follow it: the new text after an edit, "Deleted message" once it is deleted for
// everyone (held here, or noted before it came), and a reply that comes later quotes the message as
// it stands here whatever the replier's copy said.
struct QuoteCase {
  std::string name;
  bool held = true;  // the quoted message is stored here
  std::function<Result<void>(sqlite3*)> change;
  std::string want;
};

TEST_F(StoreTest, AReplysQuoteFollowsTheQuotedMessage) {
  constexpr char kOther[] = "0000000000000002";
  const std::string long_text(150, 'x');
  const std::vector<QuoteCase> cases = {
      {"deleted for everyone", true, [](sqlite3* db) { return mark_message_deleted(db, "q"); }, "Deleted message"},
      {"edited", true, [](sqlite3* db) { return edit_message_body(db, "q", "new\nwords"); }, "new words"},
      {"edited at length", true, [&](sqlite3* db) { return edit_message_body(db, "q", long_text); },
       std::string(100, 'x')},
      {"deleted before it came", false,
       [](sqlite3* db) { return as_void(note_early_delete(db, "q", kPeer, kPeer, 5)); }, "Deleted message"},
      {"a delete by someone else", false,
       [&](sqlite3* db) { return as_void(note_early_delete(db, "q", kOther, kPeer, 5)); }, "old words here"},
      {"removed here only", true, [](sqlite3* db) { return remember_removed_message(db, "q", 5); }, "old words here"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    exec_or_fail(db(), "DELETE FROM messages; DELETE FROM removed_messages;");
    MessageRow quoted = text_message("q", kPeer, 1, false, kStatusSeen);
    quoted.body = "old words\nhere";
    if (c.held) {
      ASSERT_TRUE(insert_message(db(), quoted));
    }
    auto reply = [&](std::string id, std::string convo) {
      MessageRow row = text_message(std::move(id), std::move(convo), 2, false, kStatusSeen);
      row.reply_to = "q";
      row.quote = "old words here";
      row.quote_author = kPeer;
      return row;
    };
    ASSERT_TRUE(insert_message(db(), reply("r", kPeer)));
    // The same id quoted in another conversation is another message.
    ASSERT_TRUE(insert_message(db(), reply("elsewhere", kOther)));
    ASSERT_TRUE(c.change(db()));
    ASSERT_TRUE(insert_inbound_message(db(), reply("late", kPeer)));
    EXPECT_EQ(get_message(db(), "r")->quote, c.want);
    EXPECT_EQ(get_message(db(), "late")->quote, c.want);
    EXPECT_EQ(get_message(db(), "elsewhere")->quote, "old words here");
  }
}

struct Toggle {
  std::string reactor;
  std::string emoji;
};
struct ReactionCase {
  std::string name;
  std::string stored;  // the reactions text before the toggles
  std::vector<Toggle> toggles;
  std::string want;  // the stored text afterwards
};

class ToggleReaction : public StoreTest, public ::testing::WithParamInterface<ReactionCase> {};

TEST_P(ToggleReaction, WritesTheSortedMap) {
  ASSERT_TRUE(insert_message(db(), text_message("m1", "0000000000000001", 1)));
  Result<Stmt> set = prepare(db(), "UPDATE messages SET reactions=?1");
  ASSERT_TRUE(set);
  ASSERT_TRUE(bind_text(set->get(), 1, GetParam().stored));
  ASSERT_TRUE(run(set->get()));
  for (const Toggle& t : GetParam().toggles) EXPECT_TRUE(toggle_reaction(db(), "m1", t.reactor, t.emoji));
  EXPECT_EQ(query_text(db(), "SELECT reactions FROM messages WHERE id='m1'"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToggleReaction,
    ::testing::Values(
        ReactionCase{"set", "{}", {{"b", "👍"}}, R"({"b":"👍"})"},
        ReactionCase{"same_twice_removes", "{}", {{"b", "👍"}, {"b", "👍"}}, "{}"},
        ReactionCase{"other_replaces", "{}", {{"b", "👍"}, {"b", "😂"}}, R"({"b":"😂"})"},
        ReactionCase{"empty_removes", R"({"a":"👍","b":"😂"})", {{"a", ""}}, R"({"b":"😂"})"},
        ReactionCase{"empty_without_entry", R"({"a":"👍"})", {{"b", ""}}, R"({"a":"👍"})"},
        ReactionCase{"sorted_by_reactor", "{}", {{"c", "1"}, {"a", "2"}, {"b", "3"}}, R"({"a":"2","b":"3","c":"1"})"},
        ReactionCase{"byte_order", "{}", {{"b", "1"}, {"B", "2"}, {"é", "3"}}, R"({"B":"2","b":"1","é":"3"})"},
        ReactionCase{"corrupt_text", "not json", {{"a", "👍"}}, R"({"a":"👍"})"},
        ReactionCase{"array_text", R"(["x"])", {{"a", "👍"}}, R"({"a":"👍"})"},
        ReactionCase{"non_text_value", R"({"z":1,"y":"👍"})", {{"a", "👍"}}, R"({"a":"👍"})"}),
    [](const auto& info) { return info.param.name; });

// A peer's reactions as they come: the reactor's reaction is what its payloads come to in its own
// order (its time here), whatever order they came in; a copy is refused, a toggle ordered before a
// payload that says the reaction it leaves changes nothing, and a message deleted for everyone
// takes none.
struct Reaction {
  std::string reactor;
  std::string emoji;
  std::int64_t sent = 0;
  std::string key;
  bool applied = true;                // what apply_reaction_in_order says
  std::optional<std::string> sets{};  // the reaction the payload says it leaves
};
struct InOrderCase {
  std::string name;
  std::string kind;  // the message's kind
  std::vector<Reaction> reactions;
  std::string want;  // the reactions text afterwards
};

void PrintTo(const InOrderCase& c, std::ostream* out) { *out << c.name; }

class ReactionInOrder : public StoreTest, public ::testing::WithParamInterface<InOrderCase> {};

TEST_P(ReactionInOrder, WhatTheReactorsPayloadsComeTo) {
  MessageRow message = text_message("m1", kPeer, 1);
  message.kind = GetParam().kind;
  ASSERT_TRUE(insert_message(db(), message));
  for (const Reaction& r : GetParam().reactions) {
    EXPECT_EQ(ok(apply_reaction_in_order(db(), "m1", r.reactor, r.emoji, r.sent, r.key, 0, r.sets)), r.applied)
        << r.reactor << " " << r.key;
  }
  EXPECT_EQ(query_text(db(), "SELECT reactions FROM messages WHERE id='m1'"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReactionInOrder,
    ::testing::Values(
        InOrderCase{"in_order_toggles", "text", {{"b", "👍", 10, "k1"}, {"b", "👍", 20, "k2"}}, "{}"},
        InOrderCase{"off_before_on", "text", {{"b", "👍", 20, "k2"}, {"b", "👍", 10, "k1"}}, "{}"},
        InOrderCase{"in_order_replaces", "text", {{"b", "👍", 10, "k1"}, {"b", "😂", 20, "k2"}}, R"({"b":"😂"})"},
        InOrderCase{"older_after_newer", "text", {{"b", "😂", 20, "k2"}, {"b", "👍", 10, "k1"}}, R"({"b":"😂"})"},
        InOrderCase{"copy_of_the_newest", "text", {{"b", "👍", 10, "k1"}, {"b", "👍", 10, "k1", false}}, R"({"b":"👍"})"},
        InOrderCase{"copy_of_an_older",
                    "text",
                    {{"b", "👍", 10, "k1"}, {"b", "😂", 20, "k2"}, {"b", "👍", 10, "k1", false}},
                    R"({"b":"😂"})"},
        InOrderCase{"same_time_other_key", "text", {{"b", "👍", 10, "k2"}, {"b", "👍", 10, "k1"}}, "{}"},
        InOrderCase{"per_reactor", "text", {{"b", "👍", 20, "k1"}, {"c", "😂", 10, "k1"}}, R"({"b":"👍","c":"😂"})"},
        InOrderCase{"a_state_then_an_older_toggle",
                    "text",
                    {{"b", "👍", 20, "k2", true, ""}, {"b", "👍", 10, "k1", false}},
                    "{}"},
        InOrderCase{
            "a_toggle_on_a_state", "text", {{"b", "😂", 10, "k1", true, "😂"}, {"b", "👍", 20, "k2"}}, R"({"b":"👍"})"},
        InOrderCase{
            "an_older_state_after_a_toggle", "text", {{"b", "👍", 20, "k2"}, {"b", "👍", 10, "k1", true, "👍"}}, "{}"},
        InOrderCase{"deleted_message", "deleted", {{"b", "👍", 10, "k1", false}}, "{}"}),
    [](const auto& info) { return info.param.name; });

// A reaction the build before applied keeps none of the reactor's payloads: what it shows, at the
// time it noted, is where the payloads start again, whether the file came from that build or went
// there and back.
TEST_F(StoreTest, ReactionsTheBuildBeforeAppliedStartThePayloadsAgain) {
  ASSERT_TRUE(insert_message(db(), text_message("m1", kPeer, 1)));
  const auto as_the_build_before = [&](const char* reactions, const char* sent) {
    exec_or_fail(db(), fmt::format("UPDATE messages SET reactions='{}', reaction_sent='{}'", reactions, sent).c_str());
  };
  const auto shown = [&] { return query_text(db(), "SELECT reactions FROM messages WHERE id='m1'"); };
  as_the_build_before(R"({"b":"👍"})", R"({"b":[10,"k1"]})");
  EXPECT_EQ(ok(apply_reaction_in_order(db(), "m1", "b", "👍", 5, "k0")), false) << "before what it shows";
  EXPECT_EQ(ok(apply_reaction_in_order(db(), "m1", "b", "👍", 20, "k2")), true);
  EXPECT_EQ(shown(), "{}");
  // Back at the build before, which toggles the thumbs-up on again at 30, and here once more.
  as_the_build_before(R"({"b":"👍"})", R"({"b":[30,"k3"]})");
  EXPECT_EQ(ok(apply_reaction_in_order(db(), "m1", "b", "😂", 25, "k25")), false);
  EXPECT_EQ(ok(apply_reaction_in_order(db(), "m1", "b", "👍", 30, "k3")), false) << "a copy";
  EXPECT_EQ(ok(apply_reaction_in_order(db(), "m1", "b", "😂", 40, "k4")), true);
  EXPECT_EQ(shown(), R"({"b":"😂"})");
  EXPECT_EQ(query_text(db(), "SELECT reaction_sent FROM messages WHERE id='m1'"), R"({"b":[40,"k4"]})");
  // A message deleted for everyone keeps none of them.
  ASSERT_TRUE(mark_message_deleted(db(), "m1"));
  EXPECT_EQ(query_text(db(), "SELECT reaction_held FROM messages WHERE id='m1'"), "{}");
}

// One reactor's payloads on one message, taken in every order: what they come to is the same in
// each, and what the reactor's own order says.
struct HeldCase {
  std::string name;
  std::vector<HeldReaction> payloads;  // in the reactor's order
  std::string want;
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class HeldReactions : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldReactions, EveryOrderComesToTheReactorsOwn) {
  const std::vector<HeldReaction>& payloads = GetParam().payloads;
  std::vector<std::size_t> order(payloads.size());
  std::iota(order.begin(), order.end(), 0);
  do {
    std::vector<HeldReaction> held;
    std::string taken;
    for (std::size_t n : order) {
      hold_reaction(held, payloads[n]);
      taken += std::to_string(n);
    }
    EXPECT_EQ(reactor_reaction(held), GetParam().want) << "taken " << taken;
    EXPECT_LE(held.size(), kReactionsHeldPerReactor);
    // A copy of any of them is turned down and changes nothing.
    for (const HeldReaction& payload : payloads) {
      const std::vector<HeldReaction> before = held;
      EXPECT_FALSE(hold_reaction(held, payload)) << payload.id;
      EXPECT_EQ(held, before);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

HeldReaction toggle(std::int64_t sent, std::string emoji) {
  return HeldReaction{.sent = sent, .id = "k" + std::to_string(sent), .emoji = std::move(emoji)};
}
HeldReaction counted(std::int64_t count, std::int64_t sent, std::string state) {
  return HeldReaction{
      .count = count, .sent = sent, .id = "c" + std::to_string(count), .emoji = std::move(state), .sets = true};
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldReactions,
    ::testing::Values(HeldCase{"nothing", {}, ""}, HeldCase{"on", {toggle(1, "👍")}, "👍"},
                      HeldCase{"on_off", {toggle(1, "👍"), toggle(2, "👍")}, ""},
                      HeldCase{"on_other_other_off", {toggle(1, "👍"), toggle(2, "😂"), toggle(3, "😂")}, ""},
                      HeldCase{"on_other", {toggle(1, "👍"), toggle(2, "😂")}, "😂"},
                      HeldCase{"on_cleared", {toggle(1, "👍"), toggle(2, "")}, ""},
                      HeldCase{"vote_back_again", {toggle(1, "v:0"), toggle(2, "v:0"), toggle(3, "v:1")}, "v:1"},
                      HeldCase{"same_time_by_identity",
                               {HeldReaction{.sent = 5, .id = "a", .emoji = "👍"},
                                HeldReaction{.sent = 5, .id = "b", .emoji = "😂"}},
                               "😂"},
                      HeldCase{"states", {counted(1, 9, "👍"), counted(2, 8, ""), counted(3, 7, "😂")}, "😂"},
                      HeldCase{"states_off_last", {counted(1, 1, "👍"), counted(2, 2, "😂"), counted(3, 3, "")}, ""},
                      HeldCase{"a_toggle_after_a_state",
                               {counted(1, 1, "😂"), HeldReaction{.count = 2, .sent = 2, .id = "t", .emoji = "😂"}},
                               ""}),
    [](const auto& info) { return info.param.name; });

// Beyond the payloads kept per reactor the oldest are folded into what they came to: in order, the
// result is that of every toggle, and one ordered before what was folded is turned down.
TEST(HeldReactionBound, TheOldestFoldIntoTheStateTheyCameTo) {
  std::vector<HeldReaction> held;
  const std::size_t toggles = 2 * kReactionsHeldPerReactor + 1;
  for (std::size_t n = 1; n <= toggles; ++n) {
    ASSERT_TRUE(hold_reaction(held, toggle(static_cast<std::int64_t>(n) * 10, "👍")));
    EXPECT_LE(held.size(), kReactionsHeldPerReactor);
    EXPECT_EQ(reactor_reaction(held), n % 2 == 1 ? "👍" : "") << n;
  }
  EXPECT_TRUE(held.front().sets);
  EXPECT_FALSE(hold_reaction(held, toggle(5, "👍")));
  EXPECT_EQ(reactor_reaction(held), "👍");
  EXPECT_TRUE(hold_reaction(held, toggle(static_cast<std::int64_t>(toggles) * 10 - 5, "😂")));
  EXPECT_EQ(reactor_reaction(held), "👍") << "😂 then 👍 over it";
}

// A peer's edits: the newest by its time wins, and the message keeps that time, so an older edit
// changes nothing whenever it comes.
TEST_F(StoreTest, EditsApplyInTheOrderTheyWereSent) {
  ASSERT_TRUE(insert_message(db(), text_message("m1", kPeer, 1)));
  EXPECT_EQ(ok(apply_edit_in_order(db(), "m1", "v3", 30)), true);
  EXPECT_EQ(ok(apply_edit_in_order(db(), "m1", "v2", 20)), false);
  EXPECT_EQ(get_message(db(), "m1")->body, "v3");
  EXPECT_EQ(ok(apply_edit_in_order(db(), "m1", "v3 again", 30)), true) << "at the same time, a later-sorting text";
  EXPECT_EQ(ok(apply_edit_in_order(db(), "m1", "v3", 30)), false) << "at the same time, an earlier-sorting text";
  EXPECT_EQ(ok(apply_edit_in_order(db(), "m1", "v4", 40)), true);
  EXPECT_EQ(get_message(db(), "m1")->body, "v4");
  EXPECT_TRUE(get_message(db(), "m1")->edited);
  EXPECT_EQ(query_text(db(), "SELECT edit_sent FROM messages WHERE id='m1'"), "40");
  ASSERT_TRUE(mark_message_deleted(db(), "m1"));
  EXPECT_EQ(ok(apply_edit_in_order(db(), "m1", "v5", 50)), false);
  EXPECT_EQ(ok(apply_edit_in_order(db(), "nope", "v5", 50)), false);
}

TEST_F(StoreTest, ToggleReactionOnAnUnknownMessageChangesNothing) {
  EXPECT_TRUE(toggle_reaction(db(), "nope", "a", "👍"));
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM messages"), "0");
}

TEST_F(StoreTest, CorruptReactionsReadAsNone) {
  ASSERT_TRUE(insert_message(db(), text_message("m1", "0000000000000001", 1)));
  exec_or_fail(db(), "UPDATE messages SET reactions='{\"a\":'");
  const std::optional<MessageRow> message = get_message(db(), "m1");
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->reactions.empty());
}

class MessageFromRowRejects : public StoreTest, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(MessageFromRowRejects, AWrongStorageClass) {
  ASSERT_TRUE(insert_message(db(), text_message("m1", "0000000000000001", 1)));
  exec_or_fail(db(), ("UPDATE messages SET " + GetParam().update).c_str());
  EXPECT_EQ(error_of(read_message(db(), "m1")), Errc::kMalformed);
}

INSTANTIATE_TEST_SUITE_P(Table, MessageFromRowRejects,
                         ::testing::Values(TamperCase{"reactions_blob", "reactions=x'7b7d'"},
                                           TamperCase{"body_blob", "body=x'41'"}, TamperCase{"ts_text", "ts='x'"},
                                           TamperCase{"mine_real", "mine=0.5"},
                                           TamperCase{"reply_to_blob", "reply_to=x'41'"},
                                           TamperCase{"quote_author_blob", "quote_author=x'00'"},
                                           TamperCase{"origin_blob", "origin=x'41'"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, RowReadersFindColumnsByNameInAnyOrder) {
  MessageRow message = text_message("m1", "0000000000000001", 7, false, kStatusUnread);
  message.reactions = {{"a", "1"}};
  message.quote_author = "0000000000000002";
  message.origin = "w1";
  ASSERT_TRUE(insert_message(db(), message));
  Result<Stmt> reversed =
      prepare(db(),
              "SELECT origin, edited, quote_author, quote, reply_to, reactions, expires, mine, status, ts, "
              "body, kind, sender, convo, id FROM messages");
  ASSERT_TRUE(reversed);
  ASSERT_EQ(*step(reversed->get()), Step::kRow);
  Result<MessageRow> read = message_from_row(reversed->get());
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*read, message);

  Result<Stmt> partial = prepare(db(), "SELECT id, convo FROM messages");
  ASSERT_TRUE(partial);
  ASSERT_EQ(*step(partial->get()), Step::kRow);
  EXPECT_EQ(error_of(message_from_row(partial->get())), Errc::kMalformed);
}

TEST_F(StoreTest, MessageFlagsAreTrueOnlyForOne) {
  ASSERT_TRUE(insert_message(db(), text_message("m1", "0000000000000001", 1)));
  exec_or_fail(db(), "UPDATE messages SET mine=2, edited=1");
  EXPECT_FALSE(get_message(db(), "m1")->mine);
  EXPECT_TRUE(get_message(db(), "m1")->edited);
}

TEST_F(StoreTest, UnsentAndOwnSinceSelectTheirKindsOldestFirst) {
  const std::string c = "0000000000000001";
  std::int64_t ts = 100;
  for (const char* kind : {"text", "sticker", "poll", "wave", "image", "file", "voice", "sys"}) {
    ts -= 10;  // inserted newest first (text at 90 ... voice at 30), so the ORDER BY is what sorts them
    ASSERT_TRUE(insert_message(db(), text_message(std::string("own-") + kind, c, ts, true, 0, kind)));
  }
  ASSERT_TRUE(insert_message(db(), text_message("sent", c, 5, true, kStatusSent)));
  ASSERT_TRUE(insert_message(db(), text_message("delivered", c, 6, true, kStatusDelivered)));
  ASSERT_TRUE(insert_message(db(), text_message("inbound", c, 7, false, kStatusUnread)));
  ASSERT_TRUE(insert_message(db(), text_message("elsewhere", "0000000000000002", 8)));

  auto ids = [](const std::vector<MessageRow>& rows) {
    std::vector<std::string> out;
    for (const MessageRow& row : rows) out.push_back(row.id);
    return out;
  };
  EXPECT_EQ(ids(unsent_messages(db(), c)),
            (std::vector<std::string>{"sent", "own-wave", "own-poll", "own-sticker", "own-text"}));
  EXPECT_EQ(ids(unsent_messages(db(), c, kStatusSent)),
            (std::vector<std::string>{"own-wave", "own-poll", "own-sticker", "own-text"}));
  EXPECT_EQ(ids(own_messages_since(db(), c, 29)),
            (std::vector<std::string>{"own-voice", "own-file", "own-image", "own-poll", "own-sticker", "own-text"}));
  EXPECT_EQ(ids(own_messages_since(db(), c, 30)),
            (std::vector<std::string>{"own-file", "own-image", "own-poll", "own-sticker", "own-text"}));
}

TEST_F(StoreTest, ConversationListIgnoresInboundSysRowsForOrderAndCount) {
  const std::string a = "000000000000000a";    // only inbound sys lines: not listed
  const std::string b = "000000000000000b";    // a text, then a newer inbound sys line
  const std::string g = "g:00000000000000cc";  // an own sys line (a game notice) moves it up
  ASSERT_TRUE(insert_message(db(), text_message("a1", a, 500, false, kStatusUnread, "sys")));
  ASSERT_TRUE(insert_message(db(), text_message("b1", b, 100, false, kStatusUnread)));
  ASSERT_TRUE(insert_message(db(), text_message("b2", b, 110, false, kStatusSeen)));
  ASSERT_TRUE(insert_message(db(), text_message("b3", b, 120, true, kStatusSent)));
  ASSERT_TRUE(insert_message(db(), text_message("b4", b, 900, false, kStatusUnread, "sys")));
  ASSERT_TRUE(insert_message(db(), text_message("g1", g, 50, false, kStatusUnread)));
  ASSERT_TRUE(insert_message(db(), text_message("g2", g, 300, true, kStatusSent, "sys")));
  ASSERT_TRUE(insert_message(db(), text_message("h1", "#here", 200, false, kStatusUnread, "room")));

  const std::vector<ConversationEntry> list = conversation_list(db());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].convo, g);
  EXPECT_EQ(list[0].last_ts, 300);
  EXPECT_EQ(list[0].unread, 1);
  EXPECT_EQ(list[0].last_message->id, "g2");
  EXPECT_EQ(list[1].convo, "#here");
  EXPECT_EQ(list[1].unread, 1);
  EXPECT_EQ(list[2].convo, b);
  EXPECT_EQ(list[2].last_ts, 120);
  EXPECT_EQ(list[2].unread, 1);  // the unread sys line is not counted
  ASSERT_TRUE(list[2].last_message);
  EXPECT_EQ(list[2].last_message->id, "b4");  // but it is shown as the last message
}

TEST_F(StoreTest, ConversationListKeepsAConversationWhoseLastRowIsUnreadable) {
  ASSERT_TRUE(insert_message(db(), text_message("b1", "000000000000000b", 100)));
  ASSERT_TRUE(insert_message(db(), text_message("b2", "000000000000000b", 200)));
  exec_or_fail(db(), "UPDATE messages SET body=x'00' WHERE id='b2'");
  const std::vector<ConversationEntry> list = conversation_list(db());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].last_message, std::nullopt);
}

// --- Groups --------------------------------------------------------------------------------

TEST_F(StoreTest, SaveGroupTwiceKeepsFirstSeenAndAcceptedAndUpdatesTheLook) {
  GroupRow group{.id = "g:00000000000000cc",
                 .admin = "0000000000000001",
                 .members = {"0000000000000001", "0000000000000002"},
                 .ver = 1,
                 .active = true};
  EXPECT_TRUE(save_group(db(), group, "Climbers", "🧗", 2, 1000));
  EXPECT_TRUE(set_peer_field(db(), group.id, "pinned", 1));
  group.ver = 2;
  group.members.push_back("0000000000000003");
  EXPECT_TRUE(save_group(db(), group, "Climbers Club", "⛰️", 5, 2000));

  EXPECT_EQ(get_group(db(), group.id), group);
  const std::optional<PeerRow> row = get_peer(db(), group.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "Climbers Club");
  EXPECT_EQ(row->emoji, "⛰️");
  EXPECT_EQ(row->color, 5);
  EXPECT_TRUE(row->accepted);
  EXPECT_TRUE(row->pinned);
  EXPECT_EQ(row->first_seen, 1000);
  EXPECT_EQ(row->last_seen, 1000);
  EXPECT_TRUE(row->pub.empty());
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM groups"), "1");
}

TEST_F(StoreTest, SaveGroupBeforeTheEpochStoresTimeZero) {
  EXPECT_TRUE(save_group(db(), GroupRow{.id = "g:00000000000000cc", .admin = "a", .members = {}, .ver = 1}, "G", "🙂",
                         0, -5));
  EXPECT_EQ(get_peer(db(), "g:00000000000000cc")->first_seen, 0);
  EXPECT_EQ(get_group(db(), "g:00000000000000cc")->members, std::vector<std::string>{});
}

TEST_F(StoreTest, ActiveGroupIdsGivesWholeActiveRows) {
  const GroupRow one{.id = "g:0000000000000001", .admin = "a", .members = {"a", "b"}, .ver = 3, .active = true};
  const GroupRow two{.id = "g:0000000000000002", .admin = "a", .members = {"a"}, .ver = 1, .active = false};
  const GroupRow three{.id = "g:0000000000000003", .admin = "c", .members = {"c"}, .ver = 1, .active = true};
  for (const GroupRow& g : {one, two, three}) EXPECT_TRUE(save_group(db(), g, "G", "🙂", 0, 1));
  exec_or_fail(db(),
               "UPDATE groups SET members=',a,,b,' WHERE id='g:0000000000000001';"
               "UPDATE groups SET ver='x' WHERE id='g:0000000000000003'");
  EXPECT_EQ(active_group_ids(db()), std::vector<GroupRow>{one});
}

TEST_F(StoreTest, GroupAcksKeepEachPairOnce) {
  EXPECT_EQ(ok(add_group_ack(db(), "m1", "0000000000000001")), Stored::kNew);
  EXPECT_EQ(ok(add_group_ack(db(), "m1", "0000000000000001")), Stored::kAlreadyThere);
  EXPECT_TRUE(add_group_ack(db(), "m1", "0000000000000002"));
  EXPECT_TRUE(add_group_ack(db(), "m2", "0000000000000003"));
  std::vector<std::string> members = group_ack_members(db(), "m1");
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
  EXPECT_TRUE(group_ack_members(db(), "m9").empty());
}

TEST_F(StoreTest, GroupLeavesAreKeptOncePerGroupUntilDeleted) {
  EXPECT_TRUE(put_group_leave(db(), "g:0000000000000001", false));
  EXPECT_TRUE(put_group_leave(db(), "g:0000000000000002", true));
  EXPECT_TRUE(put_group_leave(db(), "g:0000000000000001", true));  // replaces
  std::vector<GroupLeave> all = group_leaves(db());
  std::sort(all.begin(), all.end(), [](const GroupLeave& a, const GroupLeave& b) { return a.id < b.id; });
  EXPECT_EQ(all, (std::vector<GroupLeave>{{.id = "g:0000000000000001", .handover = true},
                                          {.id = "g:0000000000000002", .handover = true}}));
  EXPECT_TRUE(delete_group_leave(db(), "g:0000000000000001"));
  auto gone = read_group_leave(db(), "g:0000000000000001");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto kept = read_group_leave(db(), "g:0000000000000002");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_TRUE((*kept)->handover);
}

TEST_F(StoreTest, AckedAnyGroupRecordLooksOnlyAtThatGroupsRecords) {
  EXPECT_TRUE(add_group_ack(db(), "card:g:0000000000000001:3", "0000000000000001"));
  EXPECT_TRUE(add_group_ack(db(), "card:g:00000000000000012:1", "0000000000000002"));  // another id with the same start
  EXPECT_TRUE(add_group_ack(db(), "m1", "0000000000000003"));                          // a message, not a record
  EXPECT_TRUE(acked_any_group_record(db(), "g:0000000000000001", "0000000000000001"));
  EXPECT_FALSE(acked_any_group_record(db(), "g:0000000000000001", "0000000000000002"));
  EXPECT_FALSE(acked_any_group_record(db(), "g:0000000000000001", "0000000000000003"));
  EXPECT_FALSE(acked_any_group_record(db(), "g:0000000000000009", "0000000000000001"));
}

// --- The lock ------------------------------------------------------------------------------

// --- Applied payloads ------------------------------------------------------------------------

AppliedPayload applied(std::string sender, std::string id, std::string kind, std::string target, std::int64_t sent,
                       std::int64_t at) {
  return AppliedPayload{.sender = std::move(sender),
                        .id = std::move(id),
                        .kind = std::move(kind),
                        .target = std::move(target),
                        .sent = sent,
                        .applied = at};
}

TEST_F(StoreTest, AnAppliedPayloadIsNotedOncePerSenderAndId) {
  const AppliedPayload first = applied("aa", "p1", "react", "m1", 10, 100);
  EXPECT_EQ(ok(note_applied_payload(db(), first)), Stored::kNew);
  // The same id again, even with other contents, is a repeat; the note keeps its first contents.
  EXPECT_EQ(ok(note_applied_payload(db(), applied("aa", "p1", "edit", "m2", 99, 200))), Stored::kAlreadyThere);
  EXPECT_EQ(query_text(db(), "SELECT kind || ' ' || target || ' ' || sent || ' ' || applied FROM applied_payloads"),
            "react m1 10 100");
  // Another sender may use the same id.
  EXPECT_EQ(ok(note_applied_payload(db(), applied("bb", "p1", "react", "m1", 10, 100))), Stored::kNew);
  EXPECT_EQ(ok(is_payload_applied(db(), "aa", "p1")), true);
  EXPECT_EQ(ok(is_payload_applied(db(), "aa", "p2")), false);
  EXPECT_EQ(ok(is_payload_applied(db(), "cc", "p1")), false);
}

// The newest timer, leave, grant or find applied is kept per sender, kind and target: a later one
// replaces it, an earlier one does not, and no pruning of the notes, by age or by number, takes it.
TEST_F(StoreTest, TheNewestAppliedIsKeptPerSenderKindAndTargetWhateverThePruning) {
  EXPECT_TRUE(found_nothing(read_newest_applied(db(), "aa", "timer", "aa")));
  auto applied_now = [&](const AppliedPayload& payload) {  // as a payload is applied: noted, and kept as the newest
    return note_applied_payload(db(), payload) && note_newest_applied(db(), payload);
  };
  ASSERT_TRUE(applied_now(applied("aa", "p1", "timer", "aa", 30, 1)));
  ASSERT_TRUE(applied_now(applied("aa", "p2", "timer", "aa", 20, 2)));  // arrived later, sent earlier
  ASSERT_TRUE(applied_now(applied("aa", "p3", "gl", "g:1", 90, 3)));
  ASSERT_TRUE(applied_now(applied("aa", "p4", "gl", "g:2", 10, 4)));
  ASSERT_TRUE(applied_now(applied("bb", "p5", "timer", "bb", 5, 5)));
  ASSERT_TRUE(applied_now(applied("aa", "p6", "gl", "g:2", 11, 6)));
  // The same time, an earlier identity: p1 stays.
  ASSERT_TRUE(note_newest_applied(db(), applied("aa", "p0", "timer", "aa", 30, 7)));
  ASSERT_EQ(query_text(db(), "SELECT count(*) FROM applied_payloads"), "6");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(prune_applied_payloads(db(), i == 0 ? 4 : 1'000, everyone(i == 1 ? 1 : 0)));
    EXPECT_EQ(ok(read_newest_applied(db(), "aa", "timer", "aa")), (NewestApplied{.sent = 30, .id = "p1"}));
    EXPECT_EQ(ok(read_newest_applied(db(), "aa", "gl", "g:1")), (NewestApplied{.sent = 90, .id = "p3"}));
    EXPECT_EQ(ok(read_newest_applied(db(), "aa", "gl", "g:2")), (NewestApplied{.sent = 11, .id = "p6"}));
    EXPECT_EQ(ok(read_newest_applied(db(), "bb", "timer", "bb")), (NewestApplied{.sent = 5, .id = "p5"}));
    EXPECT_TRUE(found_nothing(read_newest_applied(db(), "bb", "timer", "aa")));
    EXPECT_TRUE(found_nothing(read_newest_applied(db(), "aa", "find", "aa")));
  }
}

// The one decision of the order, for every ordered kind: a table of cases. A sender sent "p" at T
// (count 50 when it counts), and what is held is that. Neither this device's clock nor when a
// change came is an input: only the change and what is held.
TEST(Order, AChangeComesBeforeWhatIsHeldByTheCountsElseByItsSendersTimeAndIdentity) {
  constexpr std::int64_t kT = 1'000'000'000;
  constexpr std::int64_t kYear = 365LL * 86'400'000;
  const NewestApplied p{.sent = kT, .id = "p"};
  struct Case {
    const char* what = "";
    OrderedChange change;
    HeldOrder held;
    bool before = false;
  };
  const Case cases[] = {
      {"nothing held", {.count = 0, .sent = kT, .id = "p"}, {}, false},
      {"a copy of p", {.sent = kT, .id = "p"}, {.newest = p}, true},
      {"dated before p", {.sent = kT - 1, .id = "z"}, {.newest = p}, true},
      {"dated after p", {.sent = kT + 1, .id = "a"}, {.newest = p}, false},
      {"at p's time, a later identity", {.sent = kT, .id = "q"}, {.newest = p}, false},
      {"at p's time, an earlier identity", {.sent = kT, .id = "o"}, {.newest = p}, true},
      // The sender's clock was a year ahead for p: its next change, its clock right, is dated
      // before p and comes before it, until its clock passes p's time.
      {"after one dated ahead, the right clock", {.sent = kT - kYear + 1'000, .id = "r"}, {.newest = p}, true},
      {"counted, a higher count", {.count = 51, .sent = kT - kYear, .id = "c"}, {.count = 50, .newest = p}, false},
      {"counted, a copy", {.count = 50, .sent = kT, .id = "p"}, {.count = 50, .newest = p}, true},
      {"counted, a lower count dated later",
       {.count = 49, .sent = kT + kYear, .id = "c"},
       {.count = 50, .newest = p},
       true},
      {"counted, none held: its time", {.count = 9, .sent = kT - 1, .id = "c"}, {.newest = p}, true},
      {"no count, one held: its time", {.count = 0, .sent = kT + 1, .id = "c"}, {.count = 50, .newest = p}, false},
      // A time the builds before kept apart as ahead is the sender's newest.
      {"up to a time kept ahead",
       {.sent = kT + kYear, .id = "y"},
       {.newest = NewestApplied{kT, "p", kT + kYear}},
       true},
      {"past a time kept ahead",
       {.sent = kT + kYear + 1, .id = "n"},
       {.newest = NewestApplied{kT, "p", kT + kYear}},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(comes_before(c.change, c.held), c.before) << c.what;

  EXPECT_EQ(newest_after(std::nullopt, kT, "p"), p);
  EXPECT_EQ(newest_after(p, kT - 1, "z"), p) << "one that comes before moves nothing";
  EXPECT_EQ(newest_after(p, kT, "q"), (NewestApplied{.sent = kT, .id = "q"}));
  EXPECT_EQ(newest_after(NewestApplied{kT, "p", kT + kYear}, kT + kYear + 1, "n"),
            (NewestApplied{.sent = kT + kYear + 1, .id = "n"}))
      << "past a time kept ahead, none is kept";
}

// Whatever order a sender's changes come in, the newest held is the same: every order of five
// changes, two of them at one time, ends at the latest by time and identity.
TEST(Order, TheNewestHeldDependsOnlyOnTheChangesNotOnTheirOrder) {
  std::vector<std::pair<std::int64_t, std::string>> changes = {{10, "a"}, {30, "c"}, {20, "b"}, {30, "d"}, {5, "e"}};
  std::sort(changes.begin(), changes.end());
  do {
    std::optional<NewestApplied> newest;
    for (const auto& [sent, id] : changes) newest = newest_after(newest, sent, id);
    EXPECT_EQ(newest, (NewestApplied{.sent = 30, .id = "d"}));
  } while (std::next_permutation(changes.begin(), changes.end()));
}

// Each sender's notes of applied payloads are trimmed to its newest as each one is made (the
// latest made first among those applied at the same time); no other sender's go, and a repeat,
// which makes no note, trims nothing.
TEST_F(StoreTest, AppliedNotesAreTrimmedPerSenderToItsNewest) {
  constexpr std::int64_t kPerSender = 3;
  ASSERT_TRUE(note_applied_payload(db(), applied("bb", "q1", "react", "m", 0, 1), kPerSender));
  ASSERT_TRUE(note_applied_payload(db(), applied("bb", "q2", "react", "m", 0, 2), kPerSender));
  for (int i = 1; i <= 7; ++i) {
    const std::int64_t at = std::min(i, 4);  // p5 to p7 applied at the same time as p4
    EXPECT_EQ(ok(note_applied_payload(db(), applied("aa", "p" + std::to_string(i), "react", "m", 0, at), kPerSender)),
              Stored::kNew);
    EXPECT_LE(std::stoll(query_text(db(), "SELECT count(*) FROM applied_payloads WHERE sender='aa'")), kPerSender);
  }
  auto notes = [&] { return query_column(db(), "SELECT sender || ':' || id FROM applied_payloads ORDER BY rowid"); };
  const std::vector<std::string> kept = {"bb:q1", "bb:q2", "aa:p5", "aa:p6", "aa:p7"};
  EXPECT_EQ(notes(), kept);
  EXPECT_EQ(ok(note_applied_payload(db(), applied("aa", "p7", "react", "m", 0, 9), 1)), Stored::kAlreadyThere);
  EXPECT_EQ(notes(), kept);
  // A note trimmed away no longer tells its payload apart: what guards the order must be elsewhere.
  EXPECT_EQ(ok(is_payload_applied(db(), "aa", "p1")), false);
}

// A sender's notes are trimmed together and go with age, those the builds before marked as dated
// ahead among them: a copy is told by its time and identity (comes_before), so no note needs to
// outlive the sender's traffic. Notes made here are never marked.
TEST_F(StoreTest, NotesTheBuildsBeforeMarkedAheadAreTrimmedAndPrunedWithTheOthers) {
  constexpr std::int64_t kYear = 365LL * 86'400'000;
  constexpr std::int64_t kPerSender = 3;
  auto ids = [&](const std::string& where) {
    return query_column(db(), ("SELECT id FROM applied_payloads WHERE " + where + " ORDER BY rowid").c_str());
  };
  exec_or_fail(db(), ("INSERT INTO applied_payloads(sender,id,kind,target,sent,applied,ahead) "
                      "VALUES('aa','y','timer','aa'," +
                      std::to_string(kYear) + ",10,1)")
                         .c_str());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(note_applied_payload(db(), applied("aa", "p" + std::to_string(i), "react", "m", kYear + i, 10 + i),
                                     kPerSender));
  }
  EXPECT_EQ(ids("sender='aa'"), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(ids("ahead=1"), std::vector<std::string>{});
  exec_or_fail(db(), ("INSERT INTO applied_payloads(sender,id,kind,target,sent,applied,ahead) "
                      "VALUES('bb','b','timer','bb'," +
                      std::to_string(kYear) + ",30,1)")
                         .c_str());
  EXPECT_EQ(ok(prune_applied_payloads(db(), 31, everyone(100'000))), 4);
}

// This device's own count: strictly above every one it sent before, kept across a restart, and
// never below its clock, whatever the clock did.
TEST_F(StoreTest, TheCountSentRisesAboveEveryOneBeforeAndNeverBelowTheClock) {
  EXPECT_EQ(ok(take_sent_count(db(), 5'000)), 5'000);
  EXPECT_EQ(ok(take_sent_count(db(), 5'000)), 5'001) << "the same millisecond";
  EXPECT_EQ(ok(take_sent_count(db(), 1'000)), 5'002) << "the clock set back";
  EXPECT_EQ(ok(take_sent_count(db(), 90'000)), 90'000) << "the clock ahead, or time gone by";
  db_ = Db();
  Result<Db> reopened = open_database(folder_.database());
  ASSERT_TRUE(reopened) << reopened.error().detail;
  db_ = std::move(*reopened);
  EXPECT_EQ(ok(take_sent_count(db(), 0)), 90'001) << "after a restart, the clock before the epoch";
}

AppliedPayload counted(std::string sender, std::string kind, std::string target, std::int64_t count) {
  return AppliedPayload{.sender = std::move(sender),
                        .id = "c" + std::to_string(count),
                        .kind = std::move(kind),
                        .target = std::move(target),
                        .count = count};
}

// The counts a sender's payloads carried, per sender, kind and target: only a higher one moves
// them, and they decide the order only where the payload carries one and one is held.
TEST_F(StoreTest, ASendersCountsAreKeptPerKindAndTargetAndOnlyAHigherOneMovesThem) {
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "timer", "aa")), 0);
  ASSERT_TRUE(note_newest_count(db(), counted("aa", "timer", "aa", 50)));
  ASSERT_TRUE(note_newest_count(db(), counted("aa", "timer", "aa", 40)));
  ASSERT_TRUE(note_newest_count(db(), counted("aa", "gl", "g:1", 10)));
  ASSERT_TRUE(note_newest_count(db(), counted("bb", "timer", "aa", 70)));
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "timer", "aa")), 50);
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "gl", "g:1")), 10);
  EXPECT_EQ(ok(read_newest_count(db(), "bb", "timer", "aa")), 70);
  ASSERT_TRUE(note_newest_count(db(), counted("aa", "timer", "aa", 51)));
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "timer", "aa")), 51);

  // A payload without a count, applied, forgets the count held of its sender, kind and target
  // alone: a counted one from before it is then ordered by its time.
  ASSERT_TRUE(note_newest_count(db(), counted("aa", "timer", "aa", 0)));
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "timer", "aa")), 0);
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "gl", "g:1")), 10);
  EXPECT_EQ(ok(read_newest_count(db(), "bb", "timer", "aa")), 70);
  ASSERT_TRUE(note_newest_count(db(), counted("aa", "timer", "aa", 51)));

  // Past the bound on one sender's targets, those of its lowest counts go; no one else's.
  for (std::int64_t n = 0; n < kCountsPerSender; ++n) {
    ASSERT_TRUE(note_newest_count(db(), counted("aa", "edit", "m" + std::to_string(n), 100 + n)));
  }
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM newest_counts WHERE sender='aa'"), std::to_string(kCountsPerSender));
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "gl", "g:1")), 0) << "the lowest went";
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "edit", "m0")), 100);
  EXPECT_EQ(ok(read_newest_count(db(), "bb", "timer", "aa")), 70);
}

// A build without counts applies a sender's payloads without moving the count held of them: at the
// next opening the counts it went past go (its times then order that sender), the others stay.
TEST_F(StoreTest, ACountABuildWithoutCountsWentPastGoesAtTheNextOpening) {
  for (const AppliedPayload& payload :
       {applied("aa", "c5", "timer", "aa", 10, 1), applied("bb", "c7", "timer", "bb", 10, 1)}) {
    ASSERT_TRUE(note_applied_payload(db(), payload));
    AppliedPayload with_count = payload;
    with_count.count = payload.id == "c5" ? 5 : 7;
    ASSERT_TRUE(note_newest_count(db(), with_count));
  }
  ASSERT_TRUE(note_newest_count(db(), counted("cc", "gl", "g:1", 9)));
  // What the older build applied since: aa's next timer, and a leave of cc's.
  exec_or_fail(db(),
               "INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES('aa','old','timer','aa',20,2),"
               "('cc','old','gl','g:1',20,2)");
  db_ = Db();
  Result<Db> reopened = open_database(folder_.database());
  ASSERT_TRUE(reopened) << reopened.error().detail;
  db_ = std::move(*reopened);
  EXPECT_EQ(ok(read_newest_count(db(), "aa", "timer", "aa")), 0);
  EXPECT_EQ(ok(read_newest_count(db(), "cc", "gl", "g:1")), 0);
  EXPECT_EQ(ok(read_newest_count(db(), "bb", "timer", "bb")), 7) << "its own note is no other payload";
}

TEST_F(StoreTest, PruningAppliedPayloadsDropsTheOldThenTheOldestBeyondTheCap) {
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(note_applied_payload(db(), applied("aa", "p" + std::to_string(i), "react", "m", 0, i * 10)));
  }
  // Applied before 20: only p1 (at 10); p2 at exactly 20 stays.
  EXPECT_EQ(ok(prune_applied_payloads(db(), 20, everyone(100))), 1);
  EXPECT_EQ(query_column(db(), "SELECT id FROM applied_payloads ORDER BY applied"),
            (std::vector<std::string>{"p2", "p3", "p4", "p5", "p6"}));
  EXPECT_EQ(ok(prune_applied_payloads(db(), 0, everyone(3))), 2);
  EXPECT_EQ(query_column(db(), "SELECT id FROM applied_payloads ORDER BY applied"),
            (std::vector<std::string>{"p4", "p5", "p6"}));
  EXPECT_EQ(ok(prune_applied_payloads(db(), 0, everyone(3))), 0);
}

// --- Removed messages and owed changes -----------------------------------------------------

// Which removal a copy of an inbound message meets when it comes again.
TEST_F(StoreTest, AnInboundMessageRemovedHereIsNotStoredAgain) {
  const MessageRow text = text_message("in1", kPeer, 10, false, kStatusUnread);
  MessageRow own = text_message("own1", kPeer, 11);
  ASSERT_TRUE(insert_inbound_message(db(), text));
  ASSERT_TRUE(insert_message(db(), own));
  ASSERT_TRUE(remember_removed_message(db(), "in1", 100));
  ASSERT_TRUE(remember_removed_message(db(), "own1", 100));  // own messages never come back from peers
  ASSERT_TRUE(remember_removed_message(db(), "unknown", 100));
  EXPECT_EQ(query_column(db(),
                         "SELECT id || ' ' || sender || ' ' || convo || ' ' || deleted_by_sender || ' ' || "
                         "removed FROM removed_messages"),
            (std::vector<std::string>{"in1 0000000000000001 0000000000000001 0 100"}));
  exec_or_fail(db(), "DELETE FROM messages");

  EXPECT_EQ(ok(insert_inbound_message(db(), text)), Stored::kAlreadyThere);
  EXPECT_EQ(get_message(db(), "in1"), std::nullopt);
  EXPECT_EQ(ok(insert_inbound_message(db(), text_message("in2", kPeer, 12, false))), Stored::kNew);
}

TEST_F(StoreTest, RemovingAChatOrExpiryRemembersEveryInboundMessageOfIt) {
  MessageRow expiring = text_message("x1", "0000000000000002", 1, false);
  expiring.expires = 50;
  MessageRow later = text_message("x2", "0000000000000002", 2, false);
  later.expires = 51;
  for (const MessageRow& row : {text_message("a1", kPeer, 1, false), text_message("a2", kPeer, 2, false),
                                text_message("a3", kPeer, 3), expiring, later}) {
    ASSERT_TRUE(insert_message(db(), row));
  }
  ASSERT_TRUE(remember_removed_convo(db(), kPeer, 7));
  ASSERT_TRUE(remember_expired_messages(db(), 51));  // expired before 51: x1 only
  EXPECT_EQ(query_column(db(), "SELECT id || ' ' || removed FROM removed_messages ORDER BY id"),
            (std::vector<std::string>{"a1 7", "a2 7", "x1 51"}));
}

// A delete for everyone that came before its message: the message, from that sender in that
// conversation, is stored as deleted and not to be notified; from anyone else it is stored as is.
TEST_F(StoreTest, AMessageDeletedBeforeItCameIsStoredAsDeleted) {
  EXPECT_EQ(ok(note_early_delete(db(), "in1", kPeer, kPeer, 5)), Stored::kNew);
  MessageRow text = text_message("in1", kPeer, 10, false, kStatusUnread);
  text.reactions = {{kPeer, "x"}};
  EXPECT_EQ(ok(insert_inbound_message(db(), text)), Stored::kAlreadyThere);
  std::optional<MessageRow> stored = get_message(db(), "in1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "deleted");
  EXPECT_EQ(stored->body, "");
  EXPECT_TRUE(stored->reactions.empty());
  EXPECT_EQ(stored->status, kStatusSeen);

  ASSERT_TRUE(note_early_delete(db(), "in2", "0000000000000002", kPeer, 5));
  EXPECT_EQ(ok(insert_inbound_message(db(), text_message("in2", kPeer, 11, false))), Stored::kNew);
  EXPECT_EQ(get_message(db(), "in2")->kind, "text");

  // Removing the "Deleted message" row afterwards makes it a removal like any other.
  ASSERT_TRUE(remember_removed_message(db(), "in1", 9));
  EXPECT_EQ(ok(read_removed_message(db(), kPeer, kPeer, "in1"))->value().deleted_by_sender, false);
  EXPECT_EQ(ok(note_early_delete(db(), "in1", kPeer, kPeer, 10)), Stored::kAlreadyThere);
}

// The user's removals go only with age; the notes peers leave go with age and beyond the cap.
TEST_F(StoreTest, PruningRemovedMessagesAndOwedChangesDropsTheOldThenTheOldestBeyondTheCap) {
  ASSERT_TRUE(insert_message(db(), text_message("mine1", kPeer, 1, false)));
  ASSERT_TRUE(remember_removed_message(db(), "mine1", 25));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(note_early_delete(db(), "m" + std::to_string(i), kPeer, kPeer, i * 10));
    ASSERT_TRUE(owe_change(db(), kPeer, "{\"n\":" + std::to_string(i) + "}", i * 10));
  }
  EXPECT_EQ(ok(prune_removed_messages(db(), 20, everyone(100))), 1);
  EXPECT_EQ(ok(prune_removed_messages(db(), 0, everyone(3))), 2);
  EXPECT_EQ(query_column(db(), "SELECT id FROM removed_messages ORDER BY removed"),
            (std::vector<std::string>{"mine1", "m4", "m5", "m6"}));
  EXPECT_EQ(ok(prune_removed_messages(db(), 0, everyone(0))), 3);
  EXPECT_EQ(ok(prune_removed_messages(db(), 26, everyone(0))), 1);
  EXPECT_EQ(ok(prune_owed_changes(db(), 20, 100)), 1);
  EXPECT_EQ(ok(prune_owed_changes(db(), 0, 3)), 2);
  EXPECT_EQ(query_column(db(), "SELECT payload FROM owed_changes ORDER BY key"),
            (std::vector<std::string>{"{\"n\":4}", "{\"n\":5}", "{\"n\":6}"}));
}

// A record stands for one sender's message in one conversation: which texts with a recorded id
// are stored, and how.
TEST_F(StoreTest, ARemovalRecordHoldsOnlyForItsSendersMessageInItsConversation) {
  constexpr char kOther[] = "0000000000000002";
  struct Case {
    const char* name;
    const char* sender;
    const char* convo;
    Stored stored;
    const char* kind;  // as stored, or "" for nothing stored
  };
  // in1: the user removed kPeer's text in kPeer's chat. in2: kOther's early delete for in2, then
  // kPeer's own. in3: only kOther's early delete.
  ASSERT_TRUE(insert_message(db(), text_message("in1", kPeer, 1, false)));
  ASSERT_TRUE(remember_removed_message(db(), "in1", 2));
  exec_or_fail(db(), "DELETE FROM messages");
  EXPECT_EQ(ok(note_early_delete(db(), "in2", kOther, kPeer, 3)), Stored::kNew);
  EXPECT_EQ(ok(note_early_delete(db(), "in2", kPeer, kPeer, 4)), Stored::kNew) << "the author's delete counts";
  EXPECT_EQ(ok(note_early_delete(db(), "in3", kOther, kPeer, 5)), Stored::kNew);

  const Case cases[] = {
      {"removed: the same sender's copy", kPeer, kPeer, Stored::kAlreadyThere, ""},
      {"removed id: another sender's text", kOther, kOther, Stored::kNew, "text"},
      {"removed id: the same sender elsewhere", kPeer, kGroup, Stored::kNew, "text"},
  };
  for (const Case& c : cases) {
    exec_or_fail(db(), "DELETE FROM messages");
    MessageRow text = text_message("in1", c.convo, 10, false, kStatusUnread);
    text.sender = c.sender;
    EXPECT_EQ(ok(insert_inbound_message(db(), text)), c.stored) << c.name;
    std::optional<MessageRow> stored = get_message(db(), "in1");
    EXPECT_EQ(stored ? stored->kind : "", c.kind) << c.name;
  }
  // Another sender's note for the same id leaves the user's record as it is.
  EXPECT_EQ(ok(note_early_delete(db(), "in1", kOther, kPeer, 6)), Stored::kNew);
  EXPECT_EQ(ok(read_removed_message(db(), kPeer, kPeer, "in1"))->value().deleted_by_sender, false);
  // in2 from its author: deleted; in3 from kPeer: kOther's note does not touch it.
  EXPECT_EQ(ok(insert_inbound_message(db(), text_message("in2", kPeer, 12, false))), Stored::kAlreadyThere);
  EXPECT_EQ(get_message(db(), "in2")->kind, "deleted");
  EXPECT_EQ(ok(insert_inbound_message(db(), text_message("in3", kPeer, 13, false))), Stored::kNew);
  EXPECT_EQ(get_message(db(), "in3")->kind, "text");
}

// A message is one sender's message in one conversation: an inbound text against what is held
// under its wire id "w". Stored, acknowledged (the sender's message is held, so the messenger's
// ack is true) and shown (the sender's text is there to read); whatever was held stays as it was.
TEST_F(StoreTest, AnInboundTextIsJudgedAgainstItsOwnSendersMessagesOnly) {
  constexpr char kOther[] = "0000000000000002";
  constexpr char kMe[] = "00000000000000aa";
  enum class Held { kNothing, kPeersText, kMyText, kPeersRemoved, kPeersEarlyDelete, kOthersEarlyDelete, kBoth };
  struct Case {
    const char* name;
    Held held;
    const char* sender;
    const char* convo;
    Stored stored;
    bool acknowledged;
    bool shown;
    bool own_id;  // stored under "w" itself rather than an id of its own
  };
  const Case cases[] = {
      {"nothing held", Held::kNothing, kOther, kGroup, Stored::kNew, true, true, true},
      {"the same sender's copy", Held::kPeersText, kPeer, kGroup, Stored::kAlreadyThere, true, true, true},
      {"another sender, same group", Held::kPeersText, kOther, kGroup, Stored::kNew, true, true, false},
      {"another sender, its own chat", Held::kPeersText, kOther, kOther, Stored::kNew, true, true, false},
      {"the same sender, its own chat", Held::kPeersText, kPeer, kPeer, Stored::kNew, true, true, false},
      {"another sender under my id", Held::kMyText, kOther, kGroup, Stored::kNew, true, true, false},
      {"a copy of a removed text", Held::kPeersRemoved, kPeer, kGroup, Stored::kAlreadyThere, true, false, false},
      {"another sender, removed id", Held::kPeersRemoved, kOther, kGroup, Stored::kNew, true, true, true},
      {"deleted before it came", Held::kPeersEarlyDelete, kPeer, kGroup, Stored::kAlreadyThere, true, false, true},
      {"another sender's early delete", Held::kOthersEarlyDelete, kPeer, kGroup, Stored::kNew, true, true, true},
      {"a second copy of the other's", Held::kBoth, kOther, kGroup, Stored::kAlreadyThere, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_or_fail(db(), "DELETE FROM messages; DELETE FROM removed_messages;");
    MessageRow held = text_message("w", kGroup, 1, false, kStatusSeen);
    held.sender = kPeer;
    held.body = "the real one";
    if (c.held == Held::kMyText) {
      held.sender = kMe;
      held.mine = true;
      held.status = kStatusSent;
    }
    switch (c.held) {
      case Held::kNothing:
        break;
      case Held::kPeersText:
      case Held::kMyText:
        ASSERT_TRUE(insert_message(db(), held));
        break;
      case Held::kBoth: {
        ASSERT_TRUE(insert_message(db(), held));
        MessageRow copy = text_message("w", kGroup, 2, false);
        copy.sender = kOther;
        copy.body = "another's";
        ASSERT_EQ(ok(insert_inbound_message(db(), copy)), Stored::kNew);
        break;
      }
      case Held::kPeersRemoved:
        ASSERT_TRUE(insert_message(db(), held));
        ASSERT_TRUE(remember_removed_message(db(), "w", 1));
        exec_or_fail(db(), "DELETE FROM messages");
        break;
      case Held::kPeersEarlyDelete:
        ASSERT_TRUE(note_early_delete(db(), "w", kPeer, kGroup, 1));
        break;
      case Held::kOthersEarlyDelete:
        ASSERT_TRUE(note_early_delete(db(), "w", kOther, kGroup, 1));
        break;
    }
    const std::vector<std::string> before = query_column(db(), "SELECT id || body || sender FROM messages");

    MessageRow text = text_message("w", c.convo, 5, false, kStatusUnread);
    text.sender = c.sender;
    text.body = "from " + std::string(c.sender);
    EXPECT_EQ(ok(insert_inbound_message(db(), text)), c.stored);

    std::optional<MessageRow> theirs = ok(read_held_message(db(), c.sender, c.convo, "w")).value_or(std::nullopt);
    std::optional<RemovedMessage> removed =
        ok(read_removed_message(db(), c.sender, c.convo, "w")).value_or(std::nullopt);
    // The messenger acknowledges what is its sender's here, or what the user removed of it.
    EXPECT_EQ(theirs.has_value() || (removed && !removed->deleted_by_sender), c.acknowledged);
    EXPECT_EQ(theirs && theirs->kind == "text", c.shown);
    if (theirs) {
      EXPECT_EQ(theirs->id == "w", c.own_id);
      EXPECT_EQ(wire_id(*theirs), "w");
      EXPECT_EQ(theirs->origin.has_value(), !c.own_id);
      if (c.stored == Stored::kNew) {
        EXPECT_EQ(theirs->body, text.body);
      }
    }
    // What was held is untouched, and found under its own sender.
    for (const std::string& row : before) {
      EXPECT_THAT(query_column(db(), "SELECT id || body || sender FROM messages"), ::testing::Contains(row));
    }
    if (c.held == Held::kPeersText) {
      EXPECT_EQ(ok(read_held_message(db(), kPeer, kGroup, "w"))->value().body, "the real one");
    }
  }
}

// Where two messages of a conversation share a wire id, a reply names the one its author made,
// an edit or a delete requotes only the replies naming its author, and a removal is recorded
// under the wire id and the right sender.
TEST_F(StoreTest, QuotesAndRemovalsFollowTheSenderOfASharedWireId) {
  constexpr char kOther[] = "0000000000000002";
  MessageRow real = text_message("w", kGroup, 1, false, kStatusSeen);
  real.sender = kPeer;
  real.body = "real";
  ASSERT_TRUE(insert_message(db(), real));
  MessageRow forged = real;
  forged.sender = kOther;
  forged.body = "forged";
  ASSERT_EQ(ok(insert_inbound_message(db(), forged)), Stored::kNew);
  const std::string forged_id = ok(read_held_message(db(), kOther, kGroup, "w"))->value().id;
  ASSERT_NE(forged_id, "w");

  auto reply = [&](std::string id, std::optional<std::string> author) {
    MessageRow row = text_message(std::move(id), kGroup, 3, false, kStatusSeen);
    row.sender = kOther;
    row.reply_to = "w";
    row.quote = "as sent";
    row.quote_author = std::move(author);
    return row;
  };
  ASSERT_TRUE(insert_message(db(), reply("to-real", kPeer)));
  ASSERT_TRUE(insert_message(db(), reply("to-forged", std::string(kOther))));
  ASSERT_TRUE(edit_message_body(db(), "w", "real, edited"));
  EXPECT_EQ(get_message(db(), "to-real")->quote, "real, edited");
  EXPECT_EQ(get_message(db(), "to-forged")->quote, "as sent");
  ASSERT_TRUE(mark_message_deleted(db(), forged_id));
  EXPECT_EQ(get_message(db(), "to-real")->quote, "real, edited");
  EXPECT_EQ(get_message(db(), "to-forged")->quote, "Deleted message");
  // A reply arriving now quotes what its named author's message is here; one naming no author
  // between two messages keeps the quote it came with.
  ASSERT_TRUE(insert_inbound_message(db(), reply("late-real", kPeer)));
  ASSERT_TRUE(insert_inbound_message(db(), reply("late-forged", std::string(kOther))));
  ASSERT_TRUE(insert_inbound_message(db(), reply("late-unnamed", std::nullopt)));
  EXPECT_EQ(get_message(db(), "late-real")->quote, "real, edited");
  EXPECT_EQ(get_message(db(), "late-forged")->quote, "Deleted message");
  EXPECT_EQ(get_message(db(), "late-unnamed")->quote, "as sent");

  ASSERT_TRUE(remember_removed_message(db(), forged_id, 9));
  EXPECT_TRUE(ok(read_removed_message(db(), kOther, kGroup, "w"))->has_value());
  EXPECT_FALSE(ok(read_removed_message(db(), kPeer, kGroup, "w"))->has_value());
  EXPECT_FALSE(ok(read_removed_message(db(), kOther, kGroup, forged_id))->has_value());
}

// Each inbound message is looked up by its wire id: through the key and the origin index, never
// by walking its conversation, however long that is. The statements planned are the store's own.
TEST_F(StoreTest, AWireIdIsFoundThroughTheKeyAndTheOriginIndex) {
  EXPECT_THAT(query_plan(db(), kHeldMessagesStatement),
              ::testing::IsSupersetOf({::testing::HasSubstr("USING INDEX sqlite_autoindex_messages_1 (id=?)"),
                                       ::testing::HasSubstr("USING INDEX messages_origin (origin=?)")}));
  EXPECT_THAT(query_plan(db(), kHeldMessagesStatement),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("messages_convo"))));
  EXPECT_THAT(query_plan(db(), kIdTakenStatement),
              ::testing::Contains(::testing::HasSubstr("USING INDEX messages_origin (origin=?)")));
}

// An own message's new id is never one held here, as an id here or on the wire.
TEST_F(StoreTest, AnOwnMessagesNewIdIsNotOneHeldHere) {
  MessageRow held = text_message("taken1", kPeer, 1, false);
  ASSERT_TRUE(insert_message(db(), held));
  held.id = "local2";
  held.origin = "taken2";
  ASSERT_TRUE(insert_message(db(), held));
  std::vector<std::string> offered = {"taken1", "taken2", "fresh3"};
  std::size_t next = 0;
  EXPECT_EQ(ok(unused_message_id(db(), [&] { return offered[next++]; })), "fresh3");
  EXPECT_EQ(next, 3u);
}

// A stranger's flood of early deletes for made-up ids, hundreds of times its cap of notes (lowered
// here, as the flood with it, from the 256 a sender keeps and the 200,100 a phone sends in a minute
// and a half), leaves the user's removal in place: its notes stay within the cap per sender, the
// newest kept, and the sweep's count cap, above the flood, at one or at none, only ever takes notes.
TEST_F(StoreTest, AFloodOfEarlyDeletesLeavesTheUsersRemovalInPlace) {
  constexpr char kStranger[] = "00000000000000ee";
  constexpr std::int64_t kPerSender = 16;
  constexpr std::int64_t kFlood = 4'010;
  ASSERT_TRUE(insert_message(db(), text_message("mine1", kPeer, 1, false)));
  ASSERT_TRUE(remember_removed_message(db(), "mine1", 1));
  exec_or_fail(db(), "DELETE FROM messages");
  std::int64_t max_notes = 0;
  for (std::int64_t i = 0; i < kFlood;) {
    exec_or_fail(db(), "BEGIN");  // in batches, to spare the test's time: each note is its own write
    for (const std::int64_t end = std::min(kFlood, i + 100); i < end; ++i) {
      ASSERT_TRUE(note_early_delete(db(), "fake" + std::to_string(i), kStranger, kStranger, 2 + i / 44, kPerSender));
    }
    exec_or_fail(db(), "COMMIT");
    max_notes = std::max<std::int64_t>(max_notes, std::stoll(query_text(db(),
                                                                        "SELECT count(*) FROM removed_messages "
                                                                        "WHERE sender='00000000000000ee'")));
  }
  EXPECT_EQ(max_notes, kPerSender);
  // The newest notes are the ones kept.
  EXPECT_EQ(
      query_text(db(), "SELECT min(CAST(substr(id,5) AS INTEGER)) FROM removed_messages WHERE deleted_by_sender=1"),
      std::to_string(kFlood - kPerSender));
  for (std::int64_t cap : {kFlood - 10, std::int64_t{1}, std::int64_t{0}}) {
    ASSERT_TRUE(prune_removed_messages(db(), 0, everyone(cap)));
    EXPECT_TRUE(ok(read_removed_message(db(), kPeer, kPeer, "mine1"))->has_value()) << cap;
  }
  EXPECT_EQ(ok(insert_inbound_message(db(), text_message("mine1", kPeer, 5, false))), Stored::kAlreadyThere);
  EXPECT_EQ(get_message(db(), "mine1"), std::nullopt);
}

// Reactions and edits that came before their message: kept once per (sender, key) with the time
// first noted, at most kEarlyNotesPerSender per sender (its newest), read oldest first for their
// target, dropped one by one, pruned by age then number.
TEST_F(StoreTest, EarlyChangesAreKeptPerSenderAndReadForTheirMessage) {
  auto change = [](std::string sender, std::string key, std::string target, std::int64_t noted) {
    return EarlyChange{.sender = std::move(sender),
                       .key = std::move(key),
                       .target = std::move(target),
                       .payload = "{\"n\":" + std::to_string(noted) + "}",
                       .noted = noted};
  };
  EXPECT_EQ(ok(note_early_change(db(), change(kPeer, "k1", "m1", 5))), Stored::kNew);
  EXPECT_EQ(ok(note_early_change(db(), change(kPeer, "k1", "m1", 6))), Stored::kAlreadyThere);
  EXPECT_EQ(ok(note_early_change(db(), change("0000000000000002", "k1", "m1", 4))), Stored::kNew);
  for (int i = 0; i < kEarlyNotesPerSender + 10; ++i) {
    ASSERT_TRUE(note_early_change(db(), change("00000000000000ee", "f" + std::to_string(i), "x", 100 + i)));
  }
  EXPECT_EQ(query_text(db(), "SELECT count(*) FROM early_changes WHERE sender='00000000000000ee'"),
            std::to_string(kEarlyNotesPerSender));
  EXPECT_EQ(query_text(db(), "SELECT min(noted) FROM early_changes WHERE sender='00000000000000ee'"), "110");

  // Read for their message, oldest first, and held where it is held (by its id here with no other
  // on the wire, or by its wire id); each goes alone.
  const std::vector<EarlyChange> for_m1 = {change("0000000000000002", "k1", "m1", 4), change(kPeer, "k1", "m1", 5)};
  EXPECT_EQ(ok(early_changes_for(db(), "m1")), for_m1);
  EXPECT_EQ(ok(held_early_changes(db())), std::vector<EarlyChange>{});
  MessageRow m1 = text_message("here1", kPeer, 1, false);
  m1.origin = "m1";
  ASSERT_TRUE(insert_message(db(), m1));
  ASSERT_TRUE(insert_message(db(), text_message("m1", "0000000000000002", 1, false)));  // m1 here is another's
  EXPECT_EQ(ok(held_early_changes(db())), for_m1);
  ASSERT_TRUE(drop_early_change(db(), kPeer, "k1"));
  EXPECT_EQ(ok(early_changes_for(db(), "m1")), std::vector<EarlyChange>{for_m1[0]});
  ASSERT_TRUE(drop_early_change(db(), "0000000000000002", "k1"));
  EXPECT_TRUE(ok(early_changes_for(db(), "m1"))->empty());

  EXPECT_EQ(ok(prune_early_changes(db(), 120, everyone(1000))), 10);
  EXPECT_EQ(ok(prune_early_changes(db(), 0, everyone(5))), kEarlyNotesPerSender - 15);
  EXPECT_EQ(query_text(db(), "SELECT min(noted) FROM early_changes"), std::to_string(100 + kEarlyNotesPerSender + 5));
}

// Each table of notes peers leave, as the sweep prunes it.
struct NoteTable {
  std::string name;
  std::string table;  // with the condition that picks peers' notes
  std::function<Result<void>(sqlite3*, const std::string& sender, const std::string& key, std::int64_t at)> note;
  std::function<Result<std::int64_t>(sqlite3*, const NoteBudget&)> prune;
};

void PrintTo(const NoteTable& t, std::ostream* out) { *out << t.name; }

class NoteBudgetsHold : public StoreTest, public ::testing::WithParamInterface<NoteTable> {
 protected:
  // "sender:count" for each sender with notes, in sender order.
  std::vector<std::string> notes_per_sender() {
    return query_column(
        db(),
        ("SELECT sender || ':' || count(*) FROM " + GetParam().table + " GROUP BY sender ORDER BY sender").c_str());
  }
};

// A contact (a person accepted, or a member of an active group the user made or someone the user
// accepted added the user to) keeps its notes whatever strangers leave. A member of a group the
// user has left, of a stranger's group the stranger put the user into, of a group someone the user
// has not accepted put the user into, or of a group the user only wrote in, is a stranger. Strangers share their
// budget, newest kept; beyond the cap, strangers' notes go before a contact's, and then the contacts' oldest.
TEST_P(NoteBudgetsHold, StrangersNeverDisplaceAContact) {
  full_peer("a-accepted");
  full_peer("x-stranger");
  exec_or_fail(db(), "UPDATE peers SET accepted=1 WHERE id='a-accepted';");
  ASSERT_TRUE(
      save_group(db(), GroupRow{.id = "g:1", .admin = "x", .members = {"self", "b-member"}, .ver = 1}, "", "", 0, 1));
  ASSERT_TRUE(insert_message(db(), text_message("own1", "g:1", 1)));  // the user wrote in it
  ASSERT_TRUE(save_group(db(),
                         GroupRow{.id = "g:2", .admin = "x", .members = {"c-left", "self"}, .ver = 1, .active = false},
                         "", "", 0, 1));
  ASSERT_TRUE(note_own_group(db(), "g:2", ""));
  ASSERT_TRUE(save_group(
      db(), GroupRow{.id = "g:3", .admin = "x-stranger", .members = {"x-stranger", "self", "d-theirs"}, .ver = 1}, "",
      "", 0, 1));
  ASSERT_TRUE(note_own_group(db(), "g:3", "x-stranger"));
  ASSERT_TRUE(save_group(
      db(), GroupRow{.id = "g:4", .admin = "a-accepted", .members = {"a-accepted", "self", "e-added"}, .ver = 1}, "",
      "", 0, 1));
  ASSERT_TRUE(note_own_group(db(), "g:4", "a-accepted"));
  std::int64_t at = 1;
  for (const char* sender : {"a-accepted", "b-member", "c-left", "d-theirs", "e-added", "s1", "s2", "s3"}) {
    for (const char* key : {"k1", "k2"}) ASSERT_TRUE(GetParam().note(db(), sender, key, at++));
  }
  ASSERT_TRUE(GetParam().prune(db(), NoteBudget{.strangers = 4, .in_all = 100}));
  EXPECT_EQ(notes_per_sender(), (std::vector<std::string>{"a-accepted:2", "e-added:2", "s2:2", "s3:2"}));
  ASSERT_TRUE(GetParam().prune(db(), NoteBudget{.strangers = 4, .in_all = 5}));
  EXPECT_EQ(notes_per_sender(), (std::vector<std::string>{"a-accepted:2", "e-added:2", "s3:1"}));
  ASSERT_TRUE(GetParam().prune(db(), NoteBudget{.strangers = 4, .in_all = 3}));
  EXPECT_EQ(notes_per_sender(), (std::vector<std::string>{"a-accepted:1", "e-added:2"}));
  // Once the user has accepted the one who added it, a stranger's group counts too.
  exec_or_fail(db(), "UPDATE peers SET accepted=1 WHERE id='x-stranger';");
  ASSERT_TRUE(GetParam().note(db(), "d-theirs", "k3", at++));
  ASSERT_TRUE(GetParam().prune(db(), NoteBudget{.strangers = 0, .in_all = 100}));
  EXPECT_EQ(notes_per_sender(), (std::vector<std::string>{"a-accepted:1", "d-theirs:1", "e-added:2"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoteBudgetsHold,
    ::testing::Values(
        NoteTable{"applied_payloads", "applied_payloads",
                  [](sqlite3* db, const std::string& sender, const std::string& key, std::int64_t at) {
                    return as_void(note_applied_payload(
                        db,
                        AppliedPayload{.sender = sender, .id = key, .kind = "react", .target = "m", .applied = at}));
                  },
                  [](sqlite3* db, const NoteBudget& budget) { return prune_applied_payloads(db, 0, budget); }},
        NoteTable{"early_changes", "early_changes",
                  [](sqlite3* db, const std::string& sender, const std::string& key, std::int64_t at) {
                    return as_void(note_early_change(
                        db, EarlyChange{.sender = sender, .key = key, .target = "m", .payload = "{}", .noted = at}));
                  },
                  [](sqlite3* db, const NoteBudget& budget) { return prune_early_changes(db, 0, budget); }},
        NoteTable{"early_deletes", "removed_messages WHERE deleted_by_sender=1",
                  [](sqlite3* db, const std::string& sender, const std::string& key, std::int64_t at) {
                    return as_void(note_early_delete(db, key, sender, sender, at));
                  },
                  [](sqlite3* db, const NoteBudget& budget) { return prune_removed_messages(db, 0, budget); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, OwedChangesAreReadPerRecipientOldestFirstUntilDropped) {
  ASSERT_TRUE(owe_change(db(), kPeer, "first", 1));
  ASSERT_TRUE(owe_change(db(), "0000000000000002", "other", 2));
  ASSERT_TRUE(owe_change(db(), kPeer, "second", 3));
  std::optional<std::vector<OwedChange>> owed = ok(owed_changes_for(db(), kPeer));
  ASSERT_TRUE(owed);
  ASSERT_EQ(owed->size(), 2U);
  EXPECT_EQ((*owed)[0].payload, "first");
  EXPECT_EQ((*owed)[1].payload, "second");
  EXPECT_EQ((*owed)[1].made, 3);
  ASSERT_TRUE(drop_owed_change(db(), (*owed)[0].key));
  owed = ok(owed_changes_for(db(), kPeer));
  ASSERT_TRUE(owed);
  ASSERT_EQ(owed->size(), 1U);
  EXPECT_EQ((*owed)[0].payload, "second");
}

TEST_F(StoreTest, OwedChangesKeepTheirBackoffAndOnlyTheEditsOfOneMessageAreReplaced) {
  ASSERT_TRUE(owe_change(db(), kPeer, R"({"id":"e1","k":"edit","r":"m1"})", 1));
  ASSERT_TRUE(owe_change(db(), kPeer, R"({"id":"e2","k":"edit","r":"m2"})", 2));
  ASSERT_TRUE(owe_change(db(), kPeer, R"({"id":"d1","k":"del","r":"m1"})", 3));
  ASSERT_TRUE(owe_change(db(), kPeer, R"({"id":"x1","k":"react","r":"m1"})", 4));
  ASSERT_TRUE(owe_change(db(), "0000000000000002", R"({"id":"e3","k":"edit","r":"m1"})", 5));
  ASSERT_TRUE(owe_change(db(), kPeer, "not json", 6));
  std::optional<std::vector<OwedChange>> owed = ok(owed_changes_for(db(), kPeer));
  ASSERT_TRUE(owed);
  ASSERT_EQ(owed->size(), 5U);
  EXPECT_EQ((*owed)[0].sends, 0);
  EXPECT_EQ((*owed)[0].due, 0);
  ASSERT_TRUE(note_owed_change_sent(db(), (*owed)[1].key, 3, 9000));

  ASSERT_TRUE(drop_owed_edits(db(), kPeer, "m1"));
  EXPECT_EQ(query_column(db(),
                         "SELECT payload FROM owed_changes WHERE recipient='0000000000000001' AND "
                         "payload!='not json' ORDER BY key"),
            (std::vector<std::string>{R"({"id":"e2","k":"edit","r":"m2"})", R"({"id":"d1","k":"del","r":"m1"})",
                                      R"({"id":"x1","k":"react","r":"m1"})"}));
  owed = ok(owed_changes_for(db(), kPeer));
  ASSERT_TRUE(owed);
  EXPECT_EQ((*owed)[0].sends, 3);
  EXPECT_EQ((*owed)[0].due, 9000);
  // Every recipient's, from a time on.
  owed = ok(owed_changes_since(db(), 4));
  ASSERT_TRUE(owed);
  ASSERT_EQ(owed->size(), 3U);
  EXPECT_EQ((*owed)[1].recipient, "0000000000000002");
}

// A file from before the owed changes' backoff: its rows stay, read as never sent.
TEST(OpenDatabase, AddsTheBackoffToAnOlderOwedChangesTableAndKeepsItsRows) {
  TempFolder folder;
  {
    Result<Db> made = open_database(folder.database());
    ASSERT_TRUE(made) << made.error().detail;
    exec_or_fail(made->get(),
                 "DROP TABLE owed_changes; CREATE TABLE owed_changes(key INTEGER PRIMARY KEY, recipient TEXT NOT "
                 "NULL, payload TEXT NOT NULL, made INTEGER NOT NULL);"
                 "INSERT INTO owed_changes(recipient,payload,made) VALUES('0123456789abcdef','{\"k\":\"del\"}',7);");
  }
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  std::optional<std::vector<OwedChange>> owed = ok(owed_changes_for(opened->get(), "0123456789abcdef"));
  ASSERT_TRUE(owed);
  ASSERT_EQ(owed->size(), 1U);
  EXPECT_EQ((*owed)[0].payload, R"({"k":"del"})");
  EXPECT_EQ((*owed)[0].made, 7);
  EXPECT_EQ((*owed)[0].sends, 0);
  EXPECT_EQ((*owed)[0].due, 0);
  ASSERT_TRUE(note_owed_change_sent(opened->get(), (*owed)[0].key, 1, 60'007));

  const std::string version = query_text(opened->get(), "PRAGMA schema_version");
  opened->reset();
  Result<Db> again = open_database(folder.database());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(query_text(again->get(), "PRAGMA schema_version"), version);
  EXPECT_EQ(query_text(again->get(), "SELECT sends || ':' || due FROM owed_changes"), "1:60007");
}

TEST(LockDb, SerialisesWritersOnTheOneConnection) {
  TempFolder folder;
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened);
  Store store{.connection = std::move(*opened)};
  ASSERT_TRUE(insert_message(store.connection.get(), text_message("seed", "#here", 0)));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 100; ++i) {
        DbGuard guard = lock_db(store);
        EXPECT_TRUE(insert_message(guard.db(), text_message(std::to_string(t) + "-" + std::to_string(i), "#here", i)));
        EXPECT_TRUE(toggle_reaction(guard.db(), "seed", std::to_string(t), std::to_string(i)));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  DbGuard guard = lock_db(store);
  EXPECT_EQ(query_text(guard.db(), "SELECT count(*) FROM messages"), "401");
  EXPECT_EQ(get_message(guard.db(), "seed")->reactions.size(), 4u);  // no reaction lost another
}

}  // namespace
}  // namespace korvane::app
