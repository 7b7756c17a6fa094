#include "korvane/app/store/sqlite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvane::app {
namespace {

tl::unexpected<Error> statement_error(sqlite3_stmt* stmt, std::string_view what) {
  return sqlite_error(sqlite3_db_handle(stmt), what);
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

bool is_column(sqlite3_stmt* stmt, int index, std::string_view name) {
  const char* column = sqlite3_column_name(stmt, index);
  return column != nullptr && std::strncmp(column, name.data(), name.size()) == 0 && column[name.size()] == '\0';
}

// Row readers call this for every field of every row, so the usual position is tried first.
std::optional<int> column_index(sqlite3_stmt* stmt, std::string_view name, int position) {
  const int count = sqlite3_column_count(stmt);
  if (position >= 0 && position < count && is_column(stmt, position, name)) return position;
  for (int i = 0; i < count; ++i) {
    if (is_column(stmt, i, name)) return i;
  }
  return std::nullopt;
}

// The column's index once it holds `type`; the error names the column otherwise.
Result<int> typed_column(sqlite3_stmt* stmt, std::string_view name, int type, int position) {
  const std::optional<int> index = column_index(stmt, name, position);
  if (!index) return fail(Errc::kMalformed, fmt::format("no column {}", name));
  if (sqlite3_column_type(stmt, *index) != type) {
    return fail(Errc::kMalformed, fmt::format("column {} holds the wrong type", name));
  }
  return *index;
}

std::string text_at(sqlite3_stmt* stmt, int index) {
  const auto* text = sqlite3_column_text(stmt, index);
  const int size = sqlite3_column_bytes(stmt, index);
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// ---- The statement cache ----

struct CachedEntry {
  Stmt stmt{};
  bool lent = false;
};

struct TextHash {
  using is_transparent = void;  // look up by string_view without building a string
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using ConnectionCache = std::unordered_map<std::string, CachedEntry, TextHash, std::equal_to<>>;

// The caches of every open connection. SQLite 3.40 has no per-connection slot for our own data,
// so they are found by the connection's address; an entry leaves before its connection closes,
// so a later connection at the same address starts with an empty cache.
struct CacheRegistry {
  std::mutex mutex{};
  std::unordered_map<sqlite3*, std::unique_ptr<ConnectionCache>> caches{};
};

CacheRegistry& registry() {
  // Never destroyed: a connection held in a static may close after this function's statics
  // would have been destroyed at exit.
  static CacheRegistry* const caches = new CacheRegistry();
  return *caches;
}

// The registry lock guards the map of connections only; a connection's own cache is used by
// whoever uses the connection, one thread at a time.
ConnectionCache& cache_of(sqlite3* db) {
  CacheRegistry& caches = registry();
  std::lock_guard lock(caches.mutex);
  std::unique_ptr<ConnectionCache>& cache = caches.caches[db];
  if (!cache) cache = std::make_unique<ConnectionCache>();
  return *cache;
}

}  // namespace

void DbClose::operator()(sqlite3* db) const {
  finalize_cached_statements(db);
  sqlite3_close_v2(db);
}

CachedStmt::CachedStmt(CachedStmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)),
      one_off_(std::move(other.one_off_)) {}

CachedStmt::~CachedStmt() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);  // returns the last step's error, already reported to the holder
  sqlite3_clear_bindings(stmt_);
  if (lent_ != nullptr) *lent_ = false;
}

Result<CachedStmt> cached_statement(sqlite3* db, std::string_view sql) {
  ConnectionCache& cache = cache_of(db);
  auto found = cache.find(sql);
  if (found == cache.end()) {
    Stmt stmt = KOR_TRY(prepare(db, sql));
    found = cache.emplace(std::string(sql), CachedEntry{.stmt = std::move(stmt)}).first;
  }
  CachedEntry& entry = found->second;
  if (entry.lent) return CachedStmt(KOR_TRY(prepare(db, sql)));
  entry.lent = true;
  return CachedStmt(entry.stmt.get(), &entry.lent);
}

void finalize_cached_statements(sqlite3* db) {
  std::unique_ptr<ConnectionCache> cache;
  {
    CacheRegistry& caches = registry();
    std::lock_guard lock(caches.mutex);
    auto found = caches.caches.find(db);
    if (found == caches.caches.end()) return;
    cache = std::move(found->second);
    caches.caches.erase(found);
  }
  for ([[maybe_unused]] const auto& [text, entry] : *cache) assert(!entry.lent && "a lease outlived its connection");
  // The statements finalize as the cache goes.
}

Result<Transaction> Transaction::begin(sqlite3* db) {
  KOR_TRY(exec_batch(db, "BEGIN"));
  return Transaction(db);
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return fail(Errc::kIo, "commit: no transaction");
  auto committed = exec_batch(db_, "COMMIT");
  if (committed) {
    db_ = nullptr;
    return {};
  }
  rollback();
  return committed;
}

void Transaction::rollback() {
  if (db_ == nullptr) return;
  // A failed COMMIT may already have ended the transaction (SQLite rolls back on some errors);
  // a second ROLLBACK would only fail.
  if (sqlite3_get_autocommit(db_) == 0) (void)exec_batch(db_, "ROLLBACK");
  db_ = nullptr;
}

Result<void> all_or_nothing(sqlite3* db, const std::function<Result<void>()>& writes) {
  KOR_TRY(exec_batch(db, "SAVEPOINT all_or_nothing"));
  Result<void> done = writes();
  if (done) done = exec_batch(db, "RELEASE all_or_nothing");
  if (!done) {
    // A failed write may already have ended the whole transaction (SQLite may roll back on a full
    // disk); then there is no savepoint left and these fail harmlessly.
    if (sqlite3_get_autocommit(db) == 0) {
      (void)exec_batch(db, "ROLLBACK TO all_or_nothing");
      (void)exec_batch(db, "RELEASE all_or_nothing");
    }
  }
  return done;
}

tl::unexpected<Error> sqlite_error(sqlite3* db, std::string_view what) {
  const int code = sqlite3_extended_errcode(db);
  return fail(error_code_of(code), fmt::format("{}: {} ({})", what, sqlite3_errmsg(db), code));
}

Errc error_code_of(int sqlite_code) {
  // A file system without room (ENOSPC) and a database at its max_page_count both give SQLITE_FULL.
  return (sqlite_code & 0xff) == SQLITE_FULL ? Errc::kFull : Errc::kIo;
}

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return sqlite_error(db, "prepare");
  if (!stmt) return fail(Errc::kInvalidInput, "no statement in the text");
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (!is_blank(sql.substr(used))) return fail(Errc::kInvalidInput, "more than one statement in the text");
  return stmt;
}

Result<void> exec_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(error_code_of(rc), fmt::format("batch: {} ({})", detail, rc));
}

Result<void> bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // A null pointer would bind NULL, and a default string_view has one.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return statement_error(stmt, fmt::format("bind ?{}", index));
  }
  return {};
}

Result<void> bind_int(sqlite3_stmt* stmt, int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) return statement_error(stmt, fmt::format("bind ?{}", index));
  return {};
}

Result<void> bind_blob(sqlite3_stmt* stmt, int index, ByteView bytes) {
  // An empty vector's data() may be null, which would bind NULL instead of the empty blob.
  const int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                               : sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return statement_error(stmt, fmt::format("bind ?{}", index));
  return {};
}

Result<void> bind_optional_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  if (text) return bind_text(stmt, index, *text);
  if (sqlite3_bind_null(stmt, index) != SQLITE_OK) return statement_error(stmt, fmt::format("bind ?{}", index));
  return {};
}

Result<Step> step(sqlite3_stmt* stmt) {
  switch (sqlite3_step(stmt)) {
    case SQLITE_ROW:
      return Step::kRow;
    case SQLITE_DONE:
      return Step::kDone;
    default:
      return statement_error(stmt, "step");
  }
}

Result<void> run(sqlite3_stmt* stmt) {
  while (KOR_TRY(step(stmt)) == Step::kRow) {
  }
  return {};
}

void rewind(sqlite3_stmt* stmt) { sqlite3_reset(stmt); }

Result<std::string> column_text(sqlite3_stmt* stmt, std::string_view name, int position) {
  const int index = KOR_TRY(typed_column(stmt, name, SQLITE_TEXT, position));
  return text_at(stmt, index);
}

Result<std::int64_t> column_int(sqlite3_stmt* stmt, std::string_view name, int position) {
  const int index = KOR_TRY(typed_column(stmt, name, SQLITE_INTEGER, position));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
}

Result<Bytes> column_blob(sqlite3_stmt* stmt, std::string_view name, int position) {
  const int index = KOR_TRY(typed_column(stmt, name, SQLITE_BLOB, position));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
  const int size = sqlite3_column_bytes(stmt, index);
  if (data == nullptr || size <= 0) return Bytes{};
  return Bytes(data, data + size);
}

Result<std::optional<std::string>> column_optional_text(sqlite3_stmt* stmt, std::string_view name, int position) {
  const std::optional<int> index = column_index(stmt, name, position);
  if (!index) return fail(Errc::kMalformed, fmt::format("no column {}", name));
  switch (sqlite3_column_type(stmt, *index)) {
    case SQLITE_NULL:
      return std::optional<std::string>();
    case SQLITE_TEXT:
      return std::optional<std::string>(text_at(stmt, *index));
    default:
      return fail(Errc::kMalformed, fmt::format("column {} holds the wrong type", name));
  }
}

Result<bool> column_flag(sqlite3_stmt* stmt, std::string_view name, int position) {
  return KOR_TRY(column_int(stmt, name, position)) == 1;
}

}  // namespace korvane::app
