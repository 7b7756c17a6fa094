// The messenger's upkeep when there is nothing to do, which is nearly every run:
//   a tick with 50 peers near, 200 transfers in progress and 200 carried packets for absent peers;
//   a sweep with 100 peers in range, 50 active groups and 100,000 delivered messages, and the same
//   with every table of notes peers leave as full as its budget lets it be;
//   a hand-off run with 2 neighbours over 500 chats and 100,000 delivered messages.
//   KORVANE_BENCH_DIR=/dev/shm ./korvane_upkeep_bench   (tmpfs; the default is the temp folder)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "../tests/messenger/fake_mesh.hpp"
#include "bench_app.hpp"
#include "bench_check.hpp"
#include "korvane/app/extras/extras.hpp"
#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/upkeep.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;
using bench::bench_folder;
using bench::settle;

// A transfer state in memory: every transfer was active a moment ago.
class QuietMedia final : public MediaUpkeepPort {
 public:
  struct Session final : MediaSession {
    explicit Session(QuietMedia& media) : media_(media), lock_(media.mutex) {}
    std::int64_t clock_offset() override { return 0; }
    std::int64_t last_sweep() override { return media_.last_sweep; }
    void set_last_sweep(std::int64_t ms) override { media_.last_sweep = ms; }
    void clear_folder_cache() override {}
    bool load_transfers() override { return true; }
    std::filesystem::path transfer_folder() override { return media_.folder; }
    std::vector<OutgoingTransfer> outgoing() override {
      std::vector<OutgoingTransfer> out;
      out.reserve(media_.outgoing.size());
      for (const auto& entry : media_.outgoing) out.push_back(entry.second);
      return out;
    }
    std::vector<std::string> incoming_ids() override { return {}; }
    void set_last(const std::string& key, std::int64_t ms) override { media_.outgoing[key].last = ms; }
    void retain_announced(const std::set<std::string>&) override {}
    void retain_mine(const std::set<std::string>&) override {}
    void forget_file(const std::string&) override {}
    bool dirty() override { return false; }
    void mark_dirty() override {}
    void save_transfers() override {}

   private:
    QuietMedia& media_;
    std::unique_lock<std::mutex> lock_;
  };
  std::unique_ptr<MediaSession> lock_media() override { return std::make_unique<Session>(*this); }
  void remove_media(AppState&, std::string_view) override {}
  asio::awaitable<void> run_transfer_step(AppState&, std::vector<AnnounceAction>) override { co_return; }

  std::mutex mutex{};
  std::int64_t last_sweep = 0;
  std::filesystem::path folder{};
  std::map<std::string, OutgoingTransfer> outgoing{};
};

struct Bench : bench::BenchApp {
  void near(int count) {
    auto state = lock_state(*app);
    for (int n = 0; n < count; ++n) {
      const std::uint64_t id = 0x1000 + static_cast<std::uint64_t>(n);
      state->nearby[core::peer_id_text(id)] = NearbyEntry{.id = id, .hops = 1};
    }
  }
};

void BM_Tick_Quiet(benchmark::State& state) {
  Bench bench;
  AppState& app = *bench.app;
  bench.near(50);
  auto media = std::make_shared<QuietMedia>();
  media->folder = bench.folder / "media";
  media->last_sweep = now_ms(app);
  const std::int64_t now = now_ms(app);
  bench.exec("BEGIN");
  for (int n = 0; n < 200; ++n) {
    const std::string fid = fmt::format("file{}", n);
    const std::uint64_t peer = 0x1000 + static_cast<std::uint64_t>(n % 50);
    const std::string key = fmt::format("{}|{}", core::peer_id_text(peer), fid);
    media->outgoing[key] = OutgoingTransfer{.key = key, .peer = peer, .fid = fid, .last = now};
    auto db = lock_db(app);
    must(insert_message(db.db(), MessageRow{.id = fid,
                                            .convo = core::peer_id_text(peer),
                                            .sender = app.own_id_text,
                                            .kind = "file",
                                            .ts = now,
                                            .mine = true}));
  }
  bench.exec("COMMIT");
  app.upkeep.media = media;
  ensure_extras_tables(app);
  bench.exec("BEGIN");
  for (int n = 0; n < 200; ++n) {
    bench.exec(fmt::format("INSERT INTO carry(id,dst,origin,packet,expires) VALUES('c{}','{}','x',zeroblob(1500),{})",
                           n, core::peer_id_text(0x9000 + static_cast<std::uint64_t>(n)), now + 3'600'000));
  }
  bench.exec("COMMIT");
  bench.run(tick(app));  // the first run does the throttled jobs; the measured ones are quiet
  for (auto _ : state) {
    asio::co_spawn(bench.io, tick(app), asio::detached);
    settle(bench.io);
  }
}
BENCHMARK(BM_Tick_Quiet)->Unit(benchmark::kMicrosecond);

// 100 peers in range, 50 active groups and 100,000 delivered messages.
void fill_for_sweep(Bench& bench) {
  AppState& app = *bench.app;
  bench.near(100);
  const std::int64_t now = now_ms(app);
  bench.exec("BEGIN");
  for (int g = 0; g < 50; ++g) {
    std::vector<std::string> members;
    for (int m = 0; m < 8; ++m)
      members.push_back(core::peer_id_text(0x1000 + static_cast<std::uint64_t>((g + m * 13) % 100)));
    members.push_back(app.own_id_text);
    bench.exec(fmt::format("INSERT INTO groups(id,admin,members,ver,active) VALUES('g:{}','{}','{}',1,1)",
                           core::peer_id_text(0x5000 + static_cast<std::uint64_t>(g)), core::peer_id_text(0x1000),
                           fmt::join(members, ",")));
  }
  {
    auto db = lock_db(app);
    for (int n = 0; n < 100'000; ++n) {
      const std::string convo = core::peer_id_text(0x1000 + static_cast<std::uint64_t>(n % 100));
      must(insert_message(db.db(), MessageRow{.id = fmt::format("m{}", n),
                                              .convo = convo,
                                              .sender = app.own_id_text,
                                              .kind = "text",
                                              .body = "delivered long ago",
                                              .ts = now - 200'000'000 + n,
                                              .status = kStatusDelivered,
                                              .mine = true}));
    }
  }
  bench.exec("COMMIT");
}

void run_sweeps(Bench& bench, benchmark::State& state) {
  bench.run(sweep(*bench.app));
  for (auto _ : state) {
    asio::co_spawn(bench.io, sweep(*bench.app), asio::detached);
    settle(bench.io);
  }
}

void BM_Sweep_Quiet(benchmark::State& state) {
  Bench bench;
  fill_for_sweep(bench);
  run_sweeps(bench, state);
}
BENCHMARK(BM_Sweep_Quiet)->Unit(benchmark::kMillisecond);

// The same, with every table of notes peers leave as full as the default budgets let it be, from
// 1,000 senders, 40 of them contacts (people the user accepted): 100,000 notes of applied payloads
// (2,000 from each contact, 20,000 from the strangers), 20,000 early changes (250 from each
// contact, 10,000 from the strangers) and 100,000 early deletes from the strangers. Nothing is
// beyond a budget, so nothing goes: what each sweep pays is telling so.
// Ends the run when `sql`'s count is not `rows`: the fixture is not what the benchmark says.
void expect_count(Bench& bench, const char* sql, std::int64_t rows) {
  auto db = lock_db(*bench.app);
  Result<Stmt> stmt = prepare(db.db(), sql);
  if (stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow && sqlite3_column_int64(stmt->get(), 0) == rows) {
    return;
  }
  std::fprintf(stderr, "benchmark fixture: %s is not %lld\n", sql, static_cast<long long>(rows));
  std::abort();
}

void BM_Sweep_FullNotes(benchmark::State& state) {
  Bench bench;
  fill_for_sweep(bench);
  const std::int64_t now = now_ms(*bench.app);
  constexpr int kContacts = 40;
  constexpr int kStrangers = 960;
  constexpr std::uint64_t kFirstContact = 0x30000;
  constexpr std::uint64_t kFirstStranger = 0x40000;
  // The n-th of `count` notes: its sender among `senders` ids from `first`, `each` in a row.
  auto sender = [](std::uint64_t first, int each) { return fmt::format("printf('%016x', {} + i / {})", first, each); };
  auto stranger = [](std::uint64_t first, int senders) {
    return fmt::format("printf('%016x', {} + i % {})", first, senders);
  };
  auto rows = [](int count) {
    return fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ", count - 1);
  };
  auto exec = [&](const std::string& sql) { must(exec_batch(lock_db(*bench.app).db(), sql.c_str())); };
  exec("BEGIN");
  for (int c = 0; c < kContacts; ++c) {
    exec(
        fmt::format("INSERT INTO peers(id,name,emoji,color,status,pub,card,accepted,first_seen,last_seen) "
                    "VALUES('{}','Contact','c',1,'',x'',x'',1,{},{})",
                    core::peer_id_text(kFirstContact + static_cast<std::uint64_t>(c)), now, now));
  }
  exec(
      fmt::format("INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) {} SELECT {}, 'c' || i, "
                  "'react', 'm' || i, {}, {} FROM n",
                  rows(kContacts * 2'000), sender(kFirstContact, 2'000), now, now));
  exec(
      fmt::format("INSERT INTO applied_payloads(sender,id,kind,target,sent,applied) {} SELECT {}, 's' || i, "
                  "'react', 'm' || i, {}, {} FROM n",
                  rows(20'000), stranger(kFirstStranger, kStrangers), now, now));
  exec(
      fmt::format("INSERT INTO early_changes(sender,key,target,payload,noted) {} SELECT {}, 'c' || i, "
                  "'x' || i, '{{}}', {} FROM n",
                  rows(kContacts * 250), sender(kFirstContact, 250), now));
  exec(
      fmt::format("INSERT INTO early_changes(sender,key,target,payload,noted) {} SELECT {}, 's' || i, "
                  "'x' || i, '{{}}', {} FROM n",
                  rows(10'000), stranger(kFirstStranger, kStrangers), now));
  exec(
      fmt::format("INSERT INTO removed_messages(sender,convo,id,deleted_by_sender,removed) {} SELECT {}, {}, "
                  "'d' || i, 1, {} FROM n",
                  rows(100'000), stranger(kFirstStranger, kStrangers), stranger(kFirstStranger, kStrangers), now));
  exec("COMMIT");
  run_sweeps(bench, state);
  expect_count(bench, "SELECT count(*) FROM applied_payloads", 100'000);
  expect_count(bench, "SELECT count(*) FROM early_changes", 20'000);
  expect_count(bench, "SELECT count(*) FROM removed_messages", 100'000);
}
BENCHMARK(BM_Sweep_FullNotes)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Every run reads the chat list and asks each chat's covering index for own messages in the
// hand-off's age window (the last day). Argument 0: the 100,000 messages are all of the last hour,
// so each chat's window holds 200 entries to look at; 1: they spread over 100 days.
void BM_Handoff_NothingToHand(benchmark::State& state) {
  Bench bench;
  AppState& app = *bench.app;
  bench.near(2);
  const std::int64_t now = now_ms(app);
  {
    auto db = lock_db(app);
    (void)exec_batch(db.db(), "BEGIN");
    const std::array<std::uint8_t, 32> pub{};
    for (int p = 0; p < 500; ++p) {
      must(insert_peer_stub(db.db(), core::peer_id_text(0x20000 + static_cast<std::uint64_t>(p)), "P", "e", 1,
                            ByteView(pub), ByteView(pub), now));
    }
    for (int n = 0; n < 100'000; ++n) {
      const std::string convo = core::peer_id_text(0x20000 + static_cast<std::uint64_t>(n % 500));
      must(insert_message(db.db(),
                          MessageRow{.id = fmt::format("m{}", n),
                                     .convo = convo,
                                     .sender = app.own_id_text,
                                     .kind = "text",
                                     .body = "delivered",
                                     .ts = state.range(0) == 0 ? now - 3'600'000 + n : now - 8'640'000'000 + n * 86'400,
                                     .status = kStatusDelivered,
                                     .mine = true}));
    }
    (void)exec_batch(db.db(), "COMMIT");
  }
  for (auto _ : state) {
    lock_extras(app)->last_handoff = 0;
    asio::co_spawn(bench.io, carry_handoff(app, now), asio::detached);
    settle(bench.io);
  }
}
BENCHMARK(BM_Handoff_NothingToHand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 20 undelivered texts to one absent person with keys, two neighbours: each run seals all 20
// (two X25519 agreements and a signature each) and sends each to both neighbours, so the seals
// bound it, not the database.
void BM_Handoff_TwentyPairs(benchmark::State& state) {
  Bench bench;
  AppState& app = *bench.app;
  bench.near(2);
  const std::filesystem::path other_folder = bench_folder();
  const core::Identity other = std::move(*load_or_create_identity(other_folder, nullptr));
  const std::string destination = core::peer_id_text(other.peer_id);
  const std::int64_t now = now_ms(app);
  {
    auto db = lock_db(app);
    must(insert_peer_stub(db.db(), destination, "Bo", "e", 1, ByteView(other.x25519_public), other.spki, now));
    for (int n = 0; n < 20; ++n) {
      must(insert_message(db.db(), MessageRow{.id = fmt::format("p{}", n),
                                              .convo = destination,
                                              .sender = app.own_id_text,
                                              .kind = "text",
                                              .body = "waiting for you",
                                              .ts = now - 120'000,
                                              .mine = true}));
    }
  }
  for (auto _ : state) {
    {
      auto extras = lock_extras(app);
      extras->last_handoff = 0;
      extras->handoffs.clear();
    }
    asio::co_spawn(bench.io, carry_handoff(app, now), asio::detached);
    settle(bench.io);
  }
  state.counters["pairs"] = static_cast<double>(lock_extras(app)->handoffs.size());
  std::error_code ignored;
  std::filesystem::remove_all(other_folder, ignored);
}
BENCHMARK(BM_Handoff_TwentyPairs)->Unit(benchmark::kMillisecond);

}  // namespace
