// The statement cache: one prepared statement per text and connection, handed back clean after
// every lease however it ended, and finalized when the connection closes.
#include "korvane/app/store/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "korvane/app/store/store.hpp"
#include "store_test_util.hpp"

namespace korvane::app {
namespace {

using testing_support::TempFolder;

// Notes refuse a = 'refused', so a step can be made to fail on demand.
constexpr char kCreateNotes[] = "CREATE TABLE notes(a TEXT NOT NULL CHECK(a != 'refused'), b TEXT)";
constexpr char kInsertNote[] = "INSERT INTO notes(a, b) VALUES(?1, ?2) RETURNING a, ifnull(b, '<null>') AS b";

Db open_memory() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  return Db(raw);
}

// Every statement prepared on the connection, kept or not.
std::vector<sqlite3_stmt*> statements_of(sqlite3* db) {
  std::vector<sqlite3_stmt*> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) out.push_back(s);
  return out;
}

// What a statement would run with its current bindings.
std::string expanded(sqlite3_stmt* stmt) {
  char* text = sqlite3_expanded_sql(stmt);
  std::string out = text != nullptr ? text : "<none>";
  sqlite3_free(text);
  return out;
}

// Statements still running (a row left unread) or still holding a value that contains `needle`.
std::vector<std::string> unclean_statements(sqlite3* db, const std::string& needle) {
  std::vector<std::string> out;
  for (sqlite3_stmt* s : statements_of(db)) {
    const std::string sql = expanded(s);
    if (sqlite3_stmt_busy(s) || sql.find(needle) != std::string::npos) out.push_back(sql);
  }
  return out;
}

TEST(CachedStatement, IsPreparedOncePerTextAndConnection) {
  Db first = open_memory();
  Db second = open_memory();
  sqlite3_stmt* kept = nullptr;
  {
    Result<CachedStmt> lease = cached_statement(first.get(), "SELECT 1");
    ASSERT_TRUE(lease) << lease.error().detail;
    kept = lease->get();
  }
  {
    Result<CachedStmt> again = cached_statement(first.get(), "SELECT 1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), kept);
  }
  Result<CachedStmt> other = cached_statement(second.get(), "SELECT 1");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), kept);
  EXPECT_EQ(sqlite3_db_handle(other->get()), second.get());
  EXPECT_EQ(statements_of(first.get()).size(), 1u);
}

TEST(CachedStatement, ATextThatFailsToPrepareIsNotKept) {
  Db db = open_memory();
  Result<CachedStmt> missing = cached_statement(db.get(), "SELECT a FROM notes");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::kIo);
  EXPECT_EQ(cached_statement(db.get(), "SELECT 1; SELECT 2").error().code, Errc::kInvalidInput);
  ASSERT_TRUE(exec_batch(db.get(), kCreateNotes));
  EXPECT_TRUE(cached_statement(db.get(), "SELECT a FROM notes").has_value());
}

// The inner lease must not reset the outer one in the middle of its rows.
TEST(CachedStatement, TheSameTextInsideALeaseGetsItsOwnStatement) {
  Db db = open_memory();
  ASSERT_TRUE(exec_batch(db.get(), "CREATE TABLE n(x); INSERT INTO n VALUES(1),(2),(3);"));
  constexpr char kAll[] = "SELECT x FROM n ORDER BY x";
  Result<CachedStmt> outer = cached_statement(db.get(), kAll);
  ASSERT_TRUE(outer);
  std::vector<std::int64_t> seen;
  while (*step(outer->get()) == Step::kRow) {
    seen.push_back(*column_int(outer->get(), "x"));
    Result<CachedStmt> inner = cached_statement(db.get(), kAll);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->get(), outer->get());
    EXPECT_EQ(*step(inner->get()), Step::kRow);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(statements_of(db.get()).size(), 1u);  // the inner one-offs are gone
}

// How a lease can end; the next lease binds only ?1 and must find ?2 unbound.
struct LeaseEnd {
  std::string name{};
  std::function<void(sqlite3* db, sqlite3_stmt* stmt)> use{};
};
void PrintTo(const LeaseEnd& end, std::ostream* out) { *out << end.name; }

class CachedStatementAfter : public ::testing::TestWithParam<LeaseEnd> {};

TEST_P(CachedStatementAfter, TheNextLeaseStartsResetWithNothingBound) {
  Db db = open_memory();
  ASSERT_TRUE(exec_batch(db.get(), kCreateNotes));
  {
    Result<CachedStmt> lease = cached_statement(db.get(), kInsertNote);
    ASSERT_TRUE(lease);
    GetParam().use(db.get(), lease->get());
  }
  EXPECT_EQ(unclean_statements(db.get(), "secret"), std::vector<std::string>{});

  Result<CachedStmt> next = cached_statement(db.get(), kInsertNote);
  ASSERT_TRUE(next);
  ASSERT_TRUE(bind_text(next->get(), 1, "next"));  // MISUSE here if the last step was not reset
  Result<Step> stepped = step(next->get());
  ASSERT_TRUE(stepped) << stepped.error().detail;
  ASSERT_EQ(*stepped, Step::kRow);
  EXPECT_EQ(*column_text(next->get(), "b"), "<null>");
}

INSTANTIATE_TEST_SUITE_P(Table, CachedStatementAfter,
                         ::testing::Values(LeaseEnd{"RunToTheEnd",
                                                    [](sqlite3*, sqlite3_stmt* s) {
                                                      ASSERT_TRUE(bind_text(s, 1, "a") && bind_text(s, 2, "secret"));
                                                      ASSERT_TRUE(run(s));
                                                    }},
                                           LeaseEnd{"ARowLeftUnread",
                                                    [](sqlite3*, sqlite3_stmt* s) {
                                                      ASSERT_TRUE(bind_text(s, 1, "a") && bind_text(s, 2, "secret"));
                                                      ASSERT_EQ(*step(s), Step::kRow);
                                                    }},
                                           LeaseEnd{"AFailedStep",
                                                    [](sqlite3*, sqlite3_stmt* s) {
                                                      ASSERT_TRUE(bind_text(s, 1, "refused") &&
                                                                  bind_text(s, 2, "secret"));
                                                      Result<Step> stepped = step(s);
                                                      ASSERT_FALSE(stepped);
                                                      EXPECT_EQ(stepped.error().code, Errc::kIo);
                                                    }},
                                           LeaseEnd{"ABindStoppedHalfway",
                                                    [](sqlite3* db, sqlite3_stmt* s) {
                                                      ASSERT_TRUE(bind_text(s, 2, "secret"));
                                                      const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 16);
                                                      EXPECT_FALSE(bind_text(s, 1, std::string(64, 'x')));  // too big
                                                      sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit);
                                                    }}),
                         [](const auto& info) { return info.param.name; });

TEST(CachedStatement, FinalizingLeavesNothingPreparedSoTheCloseCompletes) {
  Db db = open_memory();
  ASSERT_TRUE(exec_batch(db.get(), kCreateNotes));
  for (const char* sql : {"SELECT 1", "SELECT 2", kInsertNote}) ASSERT_TRUE(cached_statement(db.get(), sql));
  EXPECT_EQ(statements_of(db.get()).size(), 3u);
  sqlite3* raw = db.release();
  finalize_cached_statements(raw);
  EXPECT_EQ(statements_of(raw).size(), 0u);
  EXPECT_EQ(sqlite3_close(raw), SQLITE_OK);  // SQLITE_BUSY while any statement is left
}

// Through the store: a connection closed with statements still prepared stays open as a zombie,
// and its WAL outlives it (and LeakSanitizer reports the connection at exit).
TEST(CachedStatement, ClosingTheStoreFinalizesItsStatementsAndEndsTheWal) {
  TempFolder folder;
  {
    Result<Db> opened = open_database(folder.database());
    ASSERT_TRUE(opened) << opened.error().detail;
    ASSERT_TRUE(insert_message(opened->get(), testing_support::text_message("m1", "0000000000000001", 1)));
    EXPECT_TRUE(put_pref(opened->get(), "theme", "dark"));
    EXPECT_EQ(conversation_list(opened->get()).size(), 1u);
    EXPECT_FALSE(statements_of(opened->get()).empty());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "korvane.db-wal"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "korvane.db-wal"));
}

// The notes' a values, in order.
std::vector<std::string> notes(sqlite3* db) {
  std::vector<std::string> out;
  Result<Stmt> stmt = prepare(db, "SELECT a FROM notes ORDER BY rowid");
  if (!stmt) return {"prepare failed"};
  while (step(stmt->get()).value_or(Step::kDone) == Step::kRow) out.push_back(*column_text(stmt->get(), "a", 0));
  return out;
}

Result<void> add_note(sqlite3* db, std::string_view a) {
  Stmt stmt = KOR_TRY(prepare(db, "INSERT INTO notes(a) VALUES(?1)"));
  KOR_TRY(bind_text(stmt.get(), 1, a));
  return run(stmt.get());
}

// A failing part takes back only its own writes, whether it stands alone, inside a transaction,
// or inside another part; a part that succeeds keeps them.
TEST(AllOrNothing, TakesBackOnlyItsOwnWritesWhereverItRuns) {
  Db db = open_memory();
  ASSERT_TRUE(exec_batch(db.get(), kCreateNotes));
  auto failing = [&](std::string_view a) {
    return all_or_nothing(db.get(), [&]() -> Result<void> {
      KOR_TRY(add_note(db.get(), a));
      return add_note(db.get(), "refused");
    });
  };
  EXPECT_FALSE(failing("alone"));
  EXPECT_TRUE(all_or_nothing(db.get(), [&] { return add_note(db.get(), "kept"); }));
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);  // committed: no transaction left open

  {
    auto transaction = Transaction::begin(db.get());
    ASSERT_TRUE(transaction);
    EXPECT_TRUE(add_note(db.get(), "before"));
    EXPECT_FALSE(failing("inside"));
    EXPECT_TRUE(add_note(db.get(), "after"));
    ASSERT_TRUE(transaction->commit());
  }
  const Result<void> outer = all_or_nothing(db.get(), [&]() -> Result<void> {
    KOR_TRY(add_note(db.get(), "outer"));
    EXPECT_FALSE(failing("nested"));
    return {};
  });
  EXPECT_TRUE(outer);
  EXPECT_EQ(notes(db.get()), (std::vector<std::string>{"kept", "before", "after", "outer"}));
}

}  // namespace
}  // namespace korvane::app
