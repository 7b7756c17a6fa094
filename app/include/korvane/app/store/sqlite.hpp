// A thin RAII wrapper over the SQLite C API: owned connections and statements, binders that
// copy what they bind, one step at a time, and strict column readers that name what is wrong.
//
// Nothing here locks: a connection opened without SQLite's own mutex (as the store opens its
// one) must be used by one thread at a time, which the caller arranges.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/core/bytes.hpp"
#include "korvane/core/result.hpp"

namespace korvane::app {

// Finalizes the statements the connection keeps (below), then closes it.
struct DbClose {
  void operator()(sqlite3* db) const;
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Prepares exactly one statement. Errc::kIo with SQLite's message when it cannot be prepared;
// Errc::kInvalidInput when `sql` holds no statement or more than one.
Result<Stmt> prepare(sqlite3* db, std::string_view sql);

// The name of a SQLite file system over the default one (the default at each opening) that keeps
// the WAL index free of holes. SQLite maps the index ("-shm") into memory and grows it by writing
// one byte per 4 KiB page; on a file system with smaller blocks the rest of each page stays
// unallocated, and a write through the mapping into such a hole when the disk is full kills the
// process with SIGBUS. This one has every block of each region made as SQLite maps it (a write
// fault on each page of SQLite's own mapping, asked of the kernel with MADV_POPULATE_WRITE), so a
// full disk is reported (SQLITE_FULL) before anything is written there; it never opens the index
// itself, which would drop SQLite's locks on it. Kernels before Linux 5.14 cannot do that: there
// the index grows as SQLite's default grows it. Bound to the default file system of the first
// call. Registered on first use; nothing (SQLite's default) if that failed.
const char* allocating_vfs_name();

// Runs a batch of statements one after another, discarding their results (pragmas, schemas,
// BEGIN/COMMIT). Stops at the first failing statement (Errc::kFull or Errc::kIo).
Result<void> exec_batch(sqlite3* db, const char* sql);

// Parameters are numbered from 1 (`?1`). Texts bind as TEXT (an empty text stays an empty TEXT,
// never NULL), integers as INTEGER, byte strings as BLOB (an empty one is the empty blob x''),
// an absent optional text as NULL. The bound values are copied.
Result<void> bind_text(sqlite3_stmt* stmt, int index, std::string_view text);
Result<void> bind_int(sqlite3_stmt* stmt, int index, std::int64_t value);
Result<void> bind_blob(sqlite3_stmt* stmt, int index, ByteView bytes);
Result<void> bind_optional_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text);

enum class Step { kRow, kDone };
// One step of a statement: a row is ready, or the statement has finished. Errc::kFull or
// Errc::kIo otherwise (sqlite_error).
Result<Step> step(sqlite3_stmt* stmt);
// Steps a statement that yields no rows (or whose rows are not wanted) to its end.
Result<void> run(sqlite3_stmt* stmt);
// Makes a stepped statement ready to run again; bindings are kept unless rebound.
void rewind(sqlite3_stmt* stmt);

// Strict column readers for the current row, the column named `name` (exactly). They fail with
// Errc::kMalformed when the statement has no such column or the value has another storage class
// (NULL included), so a damaged row never passes for a plausible one. `position` is where the
// column usually is: it is checked first and only spares the search, so a wrong one is harmless.
Result<std::string> column_text(sqlite3_stmt* stmt, std::string_view name, int position = -1);
Result<std::int64_t> column_int(sqlite3_stmt* stmt, std::string_view name, int position = -1);
Result<Bytes> column_blob(sqlite3_stmt* stmt, std::string_view name, int position = -1);
// NULL reads as absent; TEXT as the text; anything else fails.
Result<std::optional<std::string>> column_optional_text(sqlite3_stmt* stmt, std::string_view name, int position = -1);
// INTEGER 1 reads as true and any other integer as false; anything else fails.
Result<bool> column_flag(sqlite3_stmt* stmt, std::string_view name, int position = -1);

// ---------------------------------------------------------------------------------------------
// Statements a connection keeps.
//
// A frequent read or write should not parse its text again on every call: `cached_statement`
// keeps each text's statement prepared on its connection, prepared once on first use and
// finalized when the connection closes through `Db`. Only the program's constant texts (or a
// text picked from a fixed set) belong here: every distinct text stays prepared until the close.
// The cache is used under the same rule as the connection: one thread at a time.

// One lease on a kept statement. When the lease ends, whatever happened meanwhile (rows left
// unread, a failed step, binding stopped halfway), the statement is reset and its bindings
// cleared: the next user starts clean, and no bound text stays in memory between calls.
// Requires: the lease ends before its connection closes.
class [[nodiscard]] CachedStmt {
 public:
  CachedStmt(CachedStmt&& other) noexcept;
  CachedStmt& operator=(CachedStmt&&) = delete;
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  ~CachedStmt();

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend Result<CachedStmt> cached_statement(sqlite3* db, std::string_view sql);
  CachedStmt(sqlite3_stmt* stmt, bool* lent) : stmt_(stmt), lent_(lent) {}
  explicit CachedStmt(Stmt one_off) : stmt_(one_off.get()), one_off_(std::move(one_off)) {}

  sqlite3_stmt* stmt_ = nullptr;  // null once moved from
  bool* lent_ = nullptr;          // the cache's mark for a statement lent out; null for a one-off
  Stmt one_off_{};
};

// Lends the connection's statement for `sql`, preparing it on first use (with prepare's errors;
// a text that fails to prepare is not kept). While that statement is lent out (the same text
// used again inside a lease), a fresh statement serves the inner lease and is finalized with it.
Result<CachedStmt> cached_statement(sqlite3* db, std::string_view sql);

// Finalizes every statement the connection keeps. `DbClose` calls it; a connection closed any
// other way must call it first, or the close leaves the connection half open.
// Requires: no lease on the connection is live.
void finalize_cached_statements(sqlite3* db);

// One transaction on a connection. Every BEGIN on the shared connection goes through it: when
// the transaction is not committed (an early return, a failed statement, a failed COMMIT) it is
// rolled back, so the connection never stays inside a transaction that every later write would
// silently join.
class [[nodiscard]] Transaction {
 public:
  // Runs "BEGIN"; Errc::kIo when the connection cannot start one (it may already be inside one).
  static Result<Transaction> begin(sqlite3* db);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // Runs "COMMIT". When it fails the transaction is rolled back before the error is returned.
  Result<void> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  void rollback();

  sqlite3* db_ = nullptr;  // null once committed, rolled back or moved from
};

// Runs `writes` under a savepoint: every write it made stays when it succeeds and the savepoint
// is released; otherwise (its error, or a failed release) all of them are rolled back and the
// error returned. Outside a transaction the release is the commit; inside one (a Transaction, or
// an outer all_or_nothing) the writes join it, so they nest.
Result<void> all_or_nothing(sqlite3* db, const std::function<Result<void>()>& writes);

// Errc::kFull when the disk or the database has no room for a write, Errc::kIo otherwise; the
// detail names `what`, with the connection's last message and extended result code. Every
// function here that reports a SQLite failure reports it this way.
tl::unexpected<Error> sqlite_error(sqlite3* db, std::string_view what);
// The Errc of a SQLite result code (primary or extended) that is an error.
Errc error_code_of(int sqlite_code);

}  // namespace korvane::app
