// The inbound road on one thread: a sealed text envelope from a known peer, opened, stored as a
// new row, and its acknowledgement queued (a one-to-one text, its sender out of sight) or sealed
// and handed to the transport (a group text, its sender in sight).
//   KORVANE_BENCH_DIR=/dev/shm ./korvane_messenger_bench   (tmpfs; the default is the temp folder)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../tests/messenger/fake_mesh.hpp"
#include "bench_check.hpp"
#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/seal.hpp"

namespace {

using namespace korvane;
using namespace korvane::app;

class QuietNotifier final : public Notifier {
 public:
  void mark_changed() override {}
  void notify(const std::string&, const std::string&) override {}
};

std::filesystem::path bench_folder() {
  const char* base = std::getenv("KORVANE_BENCH_DIR");
  const std::filesystem::path folder =
      base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::string pattern = (folder / "korvane-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

struct BenchDesk {
  std::filesystem::path folder{};
  std::unique_ptr<AppState> app{};
};

BenchDesk open_bench_desk(asio::io_context& io, testing_support::FakeMesh& mesh, std::shared_ptr<ble::Clock> clock,
                          std::string name) {
  BenchDesk desk{.folder = bench_folder()};
  core::Identity identity = load_or_create_identity(desk.folder, nullptr).value();
  auto node = mesh.join(identity.peer_id);
  desk.app = make_app_state(std::move(identity), desk.folder, node.port, std::make_shared<QuietNotifier>(), clock,
                            io.get_executor());
  desk.app->store.connection = std::move(*open_database(desk.folder / kDatabaseFileName));
  start_messenger(*desk.app, std::move(node.events));
  must(save_profile(*desk.app, Profile{.name = std::move(name), .emoji = "e"}));
  return desk;
}

void settle(asio::io_context& io) {
  for (;;) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

// The pages a desk's connection has written to the write-ahead log since it opened.
int pages_written(AppState& app) {
  auto db = lock_db(app);
  int written = 0;
  int highest = 0;
  sqlite3_db_status(db.db(), SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 0);
  return written;
}

// Hands `to` one of `envelopes` from `from` per iteration, each on the inbound road to its end;
// how many it handed. Counts the texts, and the pages each wrote to the receiver's write-ahead log.
std::size_t hand_over(benchmark::State& state, asio::io_context& io, BenchDesk& from, BenchDesk& to,
                      std::vector<Bytes>& envelopes) {
  std::size_t next = 0;
  const int written_before = pages_written(*to.app);
  for (auto _ : state) {
    asio::co_spawn(
        io,
        handle_packet(*to.app,
                      ble::Delivered{.payload = std::move(envelopes[next++]), .source = from.app->own_id, .hops = 1}),
        asio::detached);
    settle(io);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(next));
  state.counters["pages_per_text"] = static_cast<double>(pages_written(*to.app) - written_before) /
                                     static_cast<double>(std::max<std::size_t>(next, 1));
  return next;
}

// Each desk takes in the other's card.
void exchange_cards(asio::io_context& io, testing_support::FakeMesh& mesh, BenchDesk& a, BenchDesk& b) {
  for (BenchDesk* from : {&a, &b}) {
    BenchDesk* to = from == &a ? &b : &a;
    auto card = mesh.last_card(from->app->own_id);
    auto decoded = core::decode_card(as_bytes(card->card));
    mesh.push(to->app->own_id, ble::Card{.card = *decoded, .raw = card->card});
  }
  settle(io);
}

void close_desks(asio::io_context& io, BenchDesk& a, BenchDesk& b) {
  io.stop();
  a.app.reset();
  b.app.reset();
  std::filesystem::remove_all(a.folder);
  std::filesystem::remove_all(b.folder);
}

// A set-up that did not come out as the benchmark needs: timing it would time another road.
void must_hold(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
  std::abort();
}

// Ada and Bo, each holding the other's card. Ada is not in Bo's sight: what Bo answers waits in
// Bo's outbox and is never sealed here. (Were Ada in sight, it would be handed over, answered true,
// and not delivered back.)
struct AdaToBo {
  asio::io_context io{};
  std::shared_ptr<ble::ManualClock> clock = std::make_shared<ble::ManualClock>();
  std::shared_ptr<testing_support::FakeMesh> mesh = std::make_shared<testing_support::FakeMesh>(io.get_executor());
  BenchDesk a = open_bench_desk(io, *mesh, clock, "Ada");
  BenchDesk b = open_bench_desk(io, *mesh, clock, "Bo");
  core::PeerCard b_card{};

  AdaToBo() {
    mesh->script(b.app->own_id, a.app->own_id, testing_support::PairScript{.route = testing_support::Route::kDropped});
    exchange_cards(io, *mesh, a, b);
    b_card = *core::decode_card(as_bytes(mesh->last_card(b.app->own_id)->card));
  }
  ~AdaToBo() { close_desks(io, a, b); }
  AdaToBo(const AdaToBo&) = delete;
  AdaToBo& operator=(const AdaToBo&) = delete;

  // `payload` as Ada's device seals it for Bo.
  Bytes sealed(const Payload& payload) const {
    return to_bytes(core::seal_to_peer(a.app->identity, b_card, as_bytes(write_canonical_json(payload))));
  }
};

void BM_HandlePacket_InboundText(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.max_iterations);
  AdaToBo desks;
  std::vector<Bytes> envelopes;
  for (std::size_t i = 0; i < count; ++i)
    envelopes.push_back(desks.sealed(new_payload("text", "hello there " + std::to_string(i), "", std::nullopt, 0)));
  hand_over(state, desks.io, desks.a, desks.b, envelopes);
  const std::size_t acks = desks.mesh->requests().size();
  benchmark::DoNotOptimize(acks);
}
BENCHMARK(BM_HandlePacket_InboundText)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// The texts of `convo` from `sender` that a desk holds.
std::int64_t texts_in(AppState& app, std::string_view convo, std::string_view sender) {
  auto db = lock_db(app);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.db(), "SELECT count(*) FROM messages WHERE convo=?1 AND sender=?2 AND kind='text'", -1, &stmt,
                     nullptr);
  sqlite3_bind_text(stmt, 1, convo.data(), static_cast<int>(convo.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, sender.data(), static_cast<int>(sender.size()), SQLITE_TRANSIENT);
  const std::int64_t count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return count;
}

// Makes a group of the desk's user and `member` through the app's command; its id lands in
// `group_id` (left empty when refused).
asio::awaitable<void> make_group(AppState& app, std::string member, std::string& group_id) {
  std::vector<std::string> members = {std::move(member)};
  Result<std::string> made = co_await create_group(app, "Trip", "x", std::move(members));
  if (made) group_id = std::move(*made);
}

// A peer's reactions to one text of its, as a phone sends them (toggles dated by its clock, no
// count): each on the inbound road to its end, the reactor's reaction on the text decided again
// from the payloads the text holds of it, which stay at their bound from the eighth on.
void BM_HandlePacket_InboundReaction(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.max_iterations);
  AdaToBo desks;
  AppState& bo = *desks.b.app;
  const std::string id = "text-to-react-to";
  asio::co_spawn(desks.io,
                 handle_packet(bo, ble::Delivered{.payload = desks.sealed(new_payload("text", "react", "", id, 1)),
                                                  .source = desks.a.app->own_id,
                                                  .hops = 1}),
                 asio::detached);
  settle(desks.io);
  const std::string& ada = desks.a.app->own_id_text;
  must_hold(texts_in(bo, ada, ada) == 1, "Bo does not hold Ada's text");

  std::vector<Bytes> envelopes;
  for (std::size_t i = 0; i < count; ++i) {
    Payload reaction =
        new_payload("react", i % 3 == 0 ? "\u2764" : "\U0001F44D", id, std::nullopt, static_cast<std::int64_t>(i) + 2);
    reaction["ra"] = ada;
    envelopes.push_back(desks.sealed(reaction));
  }
  const std::size_t handed = hand_over(state, desks.io, desks.a, desks.b, envelopes);
  const std::optional<MessageRow> text = [&] {
    auto db = lock_db(bo);
    return get_message(db.db(), id);
  }();
  must_hold(handed == count && text && text->reactions.contains(ada) == (count % 3 != 0) && count >= 3,
            "Bo did not take Ada's reactions in turn");
}
BENCHMARK(BM_HandlePacket_InboundReaction)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// The same road for a group text at a member: Ada made the group with Bo in it and Bo holds its
// record. Each text is an envelope Ada's send command sealed to Bo, stored as a new row in the
// group's conversation; Bo's acknowledgement is sealed and handed to the transport (answered true,
// not delivered back).
void BM_HandlePacket_InboundGroupText(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.max_iterations);
  asio::io_context io;
  auto clock = std::make_shared<ble::ManualClock>();
  auto mesh = std::make_shared<testing_support::FakeMesh>(io.get_executor());
  BenchDesk a = open_bench_desk(io, *mesh, clock, "Ada");
  BenchDesk b = open_bench_desk(io, *mesh, clock, "Bo");
  exchange_cards(io, *mesh, a, b);
  // In sight of each other: the record goes out at once and its acknowledgement comes back.
  for (BenchDesk* who : {&a, &b}) {
    BenchDesk* other = who == &a ? &b : &a;
    mesh->push(who->app->own_id, ble::Nearby{.entries = {ble::NearbyReport{.id = other->app->own_id, .hops = 1}}});
  }
  settle(io);
  std::string group_id;
  asio::co_spawn(io, make_group(*a.app, b.app->own_id_text, group_id), asio::detached);
  settle(io);
  must_hold(!group_id.empty(), "the group was not made");
  {
    auto db = lock_db(*b.app);
    const std::optional<GroupRow> held = get_group(db.db(), group_id);
    must_hold(held && held->active && held->admin == a.app->own_id_text &&
                  held->members == std::vector<std::string>{a.app->own_id_text, b.app->own_id_text},
              "Bo does not hold the group's record");
  }
  {
    auto db = lock_db(*a.app);
    must_hold(
        group_ack_members(db.db(), group_record_ack_key(group_id, 1)) == std::vector<std::string>{b.app->own_id_text},
        "Bo's acknowledgement of the record did not reach Ada");
  }

  // Only now are both ways lost: Ada's texts are kept as sealed for Bo, and Bo's acknowledgements
  // are handed over but not delivered back.
  mesh->script_both(a.app->own_id, b.app->own_id,
                    testing_support::PairScript{.route = testing_support::Route::kDropped});
  const std::size_t sent_before = mesh->requests().size();
  for (std::size_t i = 0; i < count; ++i) {
    asio::co_spawn(io, send_message(*a.app, group_id, "text", "hello there " + std::to_string(i), std::nullopt),
                   asio::detached);
    settle(io);
  }
  std::vector<Bytes> envelopes;
  {
    const std::vector<testing_support::MeshRequest> sent = mesh->requests();
    for (std::size_t n = sent_before; n < sent.size(); ++n) {
      must_hold(sent[n].from == a.app->own_id && sent[n].to == b.app->own_id, "Ada sent something else");
      envelopes.push_back(sent[n].payload);
    }
  }
  must_hold(envelopes.size() == count, "Ada did not seal one envelope per text");
  must_hold(texts_in(*b.app, group_id, a.app->own_id_text) == 0, "Bo holds texts before the run");

  const std::size_t acks_before = mesh->requests().size();
  const std::size_t next = hand_over(state, io, a, b, envelopes);
  must_hold(texts_in(*b.app, group_id, a.app->own_id_text) == static_cast<std::int64_t>(next),
            "Bo did not store every text in the group's conversation");
  const std::vector<testing_support::MeshRequest> handed = mesh->requests();
  const auto acks = std::count_if(handed.begin() + static_cast<std::ptrdiff_t>(acks_before), handed.end(),
                                  [&](const testing_support::MeshRequest& request) {
                                    return request.from == b.app->own_id && request.to == a.app->own_id &&
                                           request.answer && !request.delivered;
                                  });
  must_hold(static_cast<std::size_t>(acks) == next && handed.size() - acks_before == next,
            "Bo did not hand over one acknowledgement per text");
  close_desks(io, a, b);
}
BENCHMARK(BM_HandlePacket_InboundGroupText)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// A peer's text that came before, again (its sender did not get the acknowledgement): a repeat
// takes up the changes still kept for its id, and here as many as a sender may leave are meant
// for another author's message under that id (reactions naming an author whose message has not
// come), so none of them is for this text.
void BM_RepeatedText_KeptChangesForAnotherAuthor(benchmark::State& state) {
  asio::io_context io;
  auto clock = std::make_shared<ble::ManualClock>();
  auto mesh = std::make_shared<testing_support::FakeMesh>(io.get_executor());
  BenchDesk a = open_bench_desk(io, *mesh, clock, "Ada");
  BenchDesk b = open_bench_desk(io, *mesh, clock, "Bo");
  mesh->script(b.app->own_id, a.app->own_id, testing_support::PairScript{.route = testing_support::Route::kDropped});
  auto card = mesh->last_card(a.app->own_id);
  mesh->push(b.app->own_id, ble::Card{.card = *core::decode_card(as_bytes(card->card)), .raw = card->card});
  settle(io);
  const PeerRow ada = [&] {
    auto db = lock_db(*b.app);
    return *get_peer(db.db(), a.app->own_id_text);
  }();
  const auto arrive = [&](Payload payload) {
    asio::co_spawn(io, handle_app_message(*b.app, ada, std::move(payload)), asio::detached);
    settle(io);
  };
  const std::string id = "text-with-kept-changes";
  for (std::int64_t i = 0; i < kEarlyNotesPerSender; ++i) {
    Payload reaction = new_payload("react", "\u2764", id, std::nullopt, i + 1);
    reaction["ra"] = "00000000000000ee";
    arrive(std::move(reaction));
  }
  const Payload text = new_payload("text", "hello", "", id, kEarlyNotesPerSender + 1);
  arrive(text);
  {
    auto db = lock_db(*b.app);
    const Result<std::vector<EarlyChange>> kept = early_changes_for(db.db(), id);
    if (!kept || kept->size() != static_cast<std::size_t>(kEarlyNotesPerSender)) {
      std::fprintf(stderr, "benchmark set-up failed: the reactions are not kept\n");
      std::abort();
    }
  }
  for (auto _ : state) arrive(text);
  state.SetItemsProcessed(state.iterations());
  close_desks(io, a, b);
}
BENCHMARK(BM_RepeatedText_KeptChangesForAnotherAuthor)->Unit(benchmark::kMicrosecond);

// A well-used desktop: 500 people, 500 conversations of 200 messages each (100k rows), 100 of the
// people in reach.
struct SnapshotWorld {
  asio::io_context io{};
  std::shared_ptr<ble::ManualClock> clock = std::make_shared<ble::ManualClock>();
  std::shared_ptr<testing_support::FakeMesh> mesh = std::make_shared<testing_support::FakeMesh>(io.get_executor());
  BenchDesk desk{};
  std::int64_t next_ts = 0;

  SnapshotWorld() {
    desk = open_bench_desk(io, *mesh, clock, "Ada");
    settle(io);
    AppState& app = *desk.app;
    auto db = lock_db(app);
    sqlite3_exec(db.db(), "BEGIN", nullptr, nullptr, nullptr);
    for (int p = 0; p < 500; ++p) {
      const std::string id = fmt::format("{:016x}", 0x100000 + p);
      must(insert_peer_stub(db.db(), id, "person " + std::to_string(p), "e", p % 8, Bytes(32, 1), Bytes(), 1));
      must(set_peer_field(db.db(), id, "accepted", p % 5 == 0 ? 0 : 1));
      for (int m = 0; m < 200; ++m) {
        const bool mine = m % 3 == 0;
        must(insert_message(db.db(),
                            MessageRow{.id = fmt::format("m{}-{}", p, m),
                                       .convo = id,
                                       .sender = mine ? app.own_id_text : id,
                                       .kind = m % 50 == 7 ? "sys" : "text",
                                       .body = "message body number " + std::to_string(m),
                                       .ts = ++next_ts,
                                       .status = mine ? kStatusDelivered : (m > 190 ? kStatusUnread : kStatusSeen),
                                       .mine = mine}));
      }
    }
    sqlite3_exec(db.db(), "COMMIT", nullptr, nullptr, nullptr);
    auto state = lock_state(app);
    for (int p = 0; p < 100; ++p) {
      state->nearby[fmt::format("{:016x}", 0x100000 + p * 3)] =
          NearbyEntry{.rssi = -40 - p % 50, .id = 0, .visible = true, .hops = static_cast<std::uint8_t>(1 + p % 3)};
    }
  }
  ~SnapshotWorld() {
    io.stop();
    const std::filesystem::path folder = desk.folder;
    desk.app.reset();
    std::filesystem::remove_all(folder);
  }
};

SnapshotWorld& snapshot_world() {
  static SnapshotWorld world;
  return world;
}

void BM_BuildSnapshot_Unchanged(benchmark::State& state) {
  AppState& app = *snapshot_world().desk.app;
  for (auto _ : state) benchmark::DoNotOptimize(build_snapshot(app));
}
BENCHMARK(BM_BuildSnapshot_Unchanged)->Unit(benchmark::kMillisecond);

// The chat list alone, by the seeks the snapshot uses and by the store's statements.
void BM_ChatList_Seeks(benchmark::State& state) {
  AppState& app = *snapshot_world().desk.app;
  auto db = lock_db(app);
  for (auto _ : state) benchmark::DoNotOptimize(chat_list(db.db()));
}
BENCHMARK(BM_ChatList_Seeks)->Unit(benchmark::kMillisecond);

void BM_ChatList_StoreStatements(benchmark::State& state) {
  AppState& app = *snapshot_world().desk.app;
  auto db = lock_db(app);
  for (auto _ : state) benchmark::DoNotOptimize(conversation_list(db.db()));
}
BENCHMARK(BM_ChatList_StoreStatements)->Unit(benchmark::kMillisecond);

void BM_BuildSnapshot_AfterOneMessage(benchmark::State& state) {
  SnapshotWorld& world = snapshot_world();
  AppState& app = *world.desk.app;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = lock_db(app);
      const std::string convo = fmt::format("{:016x}", 0x100000 + (n % 500));
      must(insert_message(db.db(), MessageRow{.id = fmt::format("new{}", n++),
                                              .convo = convo,
                                              .sender = convo,
                                              .kind = "text",
                                              .body = "a new one",
                                              .ts = ++world.next_ts,
                                              .status = kStatusUnread}));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(build_snapshot(app));
  }
}
BENCHMARK(BM_BuildSnapshot_AfterOneMessage)->Unit(benchmark::kMillisecond);

}  // namespace
