// The store on a realistic history: 100,000 messages in 500 conversations (200 each, written
// interleaved in time as they would arrive), in WAL mode on a real file in $TMPDIR (run it with
// TMPDIR=/dev/shm for tmpfs, and with TMPDIR on a disk folder for the disk figure).
//   BM_ConversationList_100k     the chat list (goal: under 30 ms)
//   BM_LastMessages_200          the newest 200 rows of one conversation, oldest first (under 1 ms)
//   BM_InsertMessage_Wal         one message per transaction (over 20,000 a second)
//   BM_OpenDatabase_Sealed       opening and closing a file this build closed last, with the notes
//                                of applied payloads at their budget (100,000)
//   BM_OpenDatabase_FillsAgain   the same file opened as one another build (or a crash) closed last:
//                                every fill of the order from the notes runs
// The *_Floor variants measure what bounds those: the grouping statement of the chat list alone,
// and the same insert through one statement prepared once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "korvane/app/store/store.hpp"
#include "korvane/core/random.hpp"

namespace korvane::app {
namespace {

constexpr int kConversations = 500;
constexpr int kPerConversation = 200;
constexpr char kConversationPage[] =
    "SELECT * FROM (SELECT * FROM messages WHERE convo=?1 ORDER BY ts DESC LIMIT ?2) ORDER BY ts";

std::string conversation_id(int n) {
  char id[17];
  std::snprintf(id, sizeof id, "%016x", 0xa000 + n);
  return id;
}

MessageRow sample_message(std::int64_t n, const std::string& convo) {
  const bool mine = n % 2 == 0;
  return MessageRow{.id = "msg-" + std::to_string(n),
                    .convo = convo,
                    .sender = mine ? "00000000000000aa" : convo,
                    .kind = n % 50 == 0 ? "sys" : "text",
                    .body = "a message of ordinary length, about as long as people type " + std::to_string(n),
                    .ts = 1'700'000'000'000 + n,
                    .status = mine ? kStatusDelivered : (n % 7 == 0 ? kStatusUnread : kStatusSeen),
                    .mine = mine};
}

struct BenchDatabase {
  std::filesystem::path folder{};
  Store store{};
  std::int64_t next_id = 0;

  ~BenchDatabase() {
    store.connection.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

BenchDatabase& bench_database() {
  static std::unique_ptr<BenchDatabase> bench = [] {
    auto b = std::make_unique<BenchDatabase>();
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fatal("no temporary folder for the benchmark");
    b->folder = pattern;
    Result<Db> db = open_database(b->folder / kDatabaseFileName);
    if (!db) fatal("cannot open the benchmark database");
    b->store.connection = std::move(*db);
    sqlite3* raw = b->store.connection.get();
    if (!exec_batch(raw, "BEGIN")) fatal("BEGIN");
    // Round robin over the conversations, so each one's rows are spread through the table.
    for (std::int64_t n = 0; n < kConversations * kPerConversation; ++n) {
      if (!insert_message(raw, sample_message(n, conversation_id(static_cast<int>(n % kConversations))))) {
        fatal("insert");
      }
    }
    if (!exec_batch(raw, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);")) fatal("COMMIT");
    b->next_id = kConversations * kPerConversation;
    return b;
  }();
  return *bench;
}

void BM_ConversationList_100k(benchmark::State& state) {
  BenchDatabase& bench = bench_database();
  for (auto _ : state) {
    DbGuard guard = lock_db(bench.store);
    std::vector<ConversationEntry> list = conversation_list(guard.db());
    if (list.size() != kConversations) state.SkipWithError("wrong conversation count");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ConversationList_100k)->Unit(benchmark::kMillisecond);

void BM_ConversationList_GroupingOnly_Floor(benchmark::State& state) {
  BenchDatabase& bench = bench_database();
  for (auto _ : state) {
    DbGuard guard = lock_db(bench.store);
    Result<Stmt> stmt =
        prepare(guard.db(),
                "SELECT convo, MAX(ts) AS last, SUM(CASE WHEN mine=0 AND status=?1 THEN 1 ELSE 0 END) "
                "AS unread FROM messages WHERE kind != 'sys' OR mine=1 GROUP BY convo ORDER BY last DESC");
    if (!stmt || !bind_int(stmt->get(), 1, kStatusUnread)) {
      state.SkipWithError("prepare");
      break;
    }
    int rows = 0;
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ConversationList_GroupingOnly_Floor)->Unit(benchmark::kMillisecond);

void BM_LastMessages_200(benchmark::State& state) {
  BenchDatabase& bench = bench_database();
  const std::string convo = conversation_id(kConversations / 2);
  for (auto _ : state) {
    DbGuard guard = lock_db(bench.store);
    Result<CachedStmt> stmt = cached_statement(guard.db(), kConversationPage);
    if (!stmt || !bind_text(stmt->get(), 1, convo) || !bind_int(stmt->get(), 2, kPerConversation)) {
      state.SkipWithError("prepare");
      break;
    }
    std::vector<MessageRow> rows;
    rows.reserve(kPerConversation);
    while (true) {
      Result<Step> stepped = step(stmt->get());
      if (!stepped || *stepped == Step::kDone) break;
      if (Result<MessageRow> row = message_from_row(stmt->get())) rows.push_back(std::move(*row));
    }
    if (rows.size() != kPerConversation) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kPerConversation);
}
BENCHMARK(BM_LastMessages_200)->Unit(benchmark::kMicrosecond);

void BM_InsertMessage_Wal(benchmark::State& state) {
  BenchDatabase& bench = bench_database();
  const std::string convo = conversation_id(7);
  for (auto _ : state) {
    const MessageRow message = sample_message(bench.next_id++, convo);
    DbGuard guard = lock_db(bench.store);
    if (!insert_message(guard.db(), message)) state.SkipWithError("insert");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMessage_Wal)->Unit(benchmark::kMicrosecond)->UseRealTime();  // I/O: wall time counts

void BM_InsertMessage_Wal_Floor(benchmark::State& state) {
  BenchDatabase& bench = bench_database();
  const std::string convo = conversation_id(8);
  DbGuard guard = lock_db(bench.store);
  Result<Stmt> stmt = prepare(guard.db(),
                              "INSERT OR IGNORE INTO messages(id,convo,sender,kind,body,ts,status,mine) "
                              "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  if (!stmt) {
    state.SkipWithError("prepare");
    return;
  }
  sqlite3_stmt* s = stmt->get();
  for (auto _ : state) {
    const MessageRow m = sample_message(bench.next_id++, convo);
    rewind(s);
    const bool bound = bind_text(s, 1, m.id) && bind_text(s, 2, m.convo) && bind_text(s, 3, m.sender) &&
                       bind_text(s, 4, m.kind) && bind_text(s, 5, m.body) && bind_int(s, 6, m.ts) &&
                       bind_int(s, 7, m.status) && bind_int(s, 8, 1);
    if (!bound || !run(s)) state.SkipWithError("insert");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMessage_Wal_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A file of 100,000 messages whose notes of applied payloads are at their budget: 80,000
// reactions from two reactors on each of 40,000 messages, 15,000 edits of as many messages, 5,000
// timers and leaves from 1,000 senders; closed without a seal.
const std::filesystem::path& noted_database() {
  static std::unique_ptr<BenchDatabase> bench = [] {
    auto b = std::make_unique<BenchDatabase>();
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-open-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fatal("no temporary folder for the benchmark");
    b->folder = pattern;
    Result<Db> db = open_database(b->folder / kDatabaseFileName);
    if (!db) fatal("cannot open the benchmark database");
    sqlite3* raw = db->get();
    if (!exec_batch(raw, "BEGIN")) fatal("BEGIN");
    for (std::int64_t n = 0; n < kConversations * kPerConversation; ++n) {
      if (!insert_message(raw, sample_message(n, conversation_id(static_cast<int>(n % kConversations))))) {
        fatal("insert");
      }
    }
    const char* notes =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 79999) "
        "INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) SELECT printf('%016x', 4096 + i % 2), "
        "'r' || i, 'react', 'msg-' || (i / 2 * 2 + 1), 1700000000000 + i, 1700000000000 + i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 14999) "
        "INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) SELECT 'sender', 'e' || i, 'edit', "
        "'msg-' || (i * 2 + 1), 1700000000000 + i, 1700000100000 + i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
        "INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) SELECT printf('%016x', 8192 + i % 1000), "
        "'t' || i, CASE WHEN i % 2 = 0 THEN 'timer' ELSE 'gl' END, printf('%016x', 8192 + i % 1000), "
        "1700000000000 + i, 1700000200000 + i FROM n;"
        "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
    if (!exec_batch(raw, notes)) fatal("notes");
    return b;
  }();
  return bench->folder;
}

void open_and_close(benchmark::State& state, bool sealed) {
  const std::filesystem::path file = noted_database() / kDatabaseFileName;
  {
    Result<Db> first = open_database(file);  // the first fill writes; the measured ones read
    if (!first || !seal_database(first->get())) state.SkipWithError("first open");
  }
  for (auto _ : state) {
    Result<Db> db = open_database(file);
    if (!db) {
      state.SkipWithError("open");
      break;
    }
    if (sealed && !seal_database(db->get())) state.SkipWithError("seal");
  }
}

void BM_OpenDatabase_Sealed(benchmark::State& state) { open_and_close(state, true); }
BENCHMARK(BM_OpenDatabase_Sealed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenDatabase_FillsAgain(benchmark::State& state) { open_and_close(state, false); }
BENCHMARK(BM_OpenDatabase_FillsAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvane::app
