// The 2-second loop and the 30-second sweep on a manual clock, and the dispatch of the feature
// modules' inbound kinds.
#include "korvane/app/messenger/upkeep.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvane/app/messenger/messenger_kinds.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app {
namespace {

using testing_support::Desk;
using testing_support::MessengerFixture;
using testing_support::Route;

// Whole milliseconds from `from` to `to` on the manual clock; since that clock only moves by
// whole-millisecond steps in these tests, the values recorded below come out exact, such as 0,
// 2000 or 7000.
std::int64_t ms_between(ble::Instant from, ble::Instant to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Runs the periodic tasks of one desk on the manual clock; each test spawns a task itself and
// records the times its hooks are reached, measured from start_.
class Tasks : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("A");
    // Taken after the desk is opened and before any task is spawned, so a run that happens at
    // spawn time reads as 0.
    start_ = clock_->now();
  }
  void TearDown() override {
    // The tasks never end; dropping the context drops them.
    MessengerFixture::TearDown();
  }

  // Moves the clock one step at a time and settles after each step, so a timer due inside the span
  // fires near the step that reaches it. The loop overshoots when step_ms does not divide
  // total_ms: 1000 in steps of 300 makes four steps, 1200 ms.
  void advance_in_steps(std::int64_t total_ms, std::int64_t step_ms) {
    for (std::int64_t done = 0; done < total_ms; done += step_ms) {
      advance_ms(step_ms);
      settle();
    }
  }
  std::int64_t since_start() const { return ms_between(start_, clock_->now()); }

  std::unique_ptr<Desk> a_;
  ble::Instant start_{};
};

// A run happens at spawn, then one each time 2000 ms have passed. After 1999 + 1 ms and then 4000
// ms in 500 ms steps, the clock reads 6000, giving runs at 0, 2000, 4000 and 6000.
TEST_F(Tasks, TheLoopRunsAtOnceThenEveryTwoSeconds) {
  std::vector<std::int64_t> runs;
  a_->app->upkeep.board_upkeep = [&](AppState&, std::int64_t) { runs.push_back(since_start()); };
  asio::co_spawn(io_, tick_task(*a_->app), asio::detached);
  settle();
  EXPECT_THAT(runs, testing::ElementsAre(0));
  // One millisecond short of the period: the count must still be 1, and the next 1 ms reaches 2000
  // exactly.
  advance_in_steps(1999, 1999);
  EXPECT_EQ(runs.size(), 1u);
  advance_in_steps(1, 1);
  advance_in_steps(4000, 500);
  EXPECT_THAT(runs, testing::ElementsAre(0, 2000, 4000, 6000));
}

// `active` counts handoffs in progress. Both hooks check it, so a board run or a second handoff
// starting while the first handoff sleeps would set `overlapped`.
TEST_F(Tasks, ALongRunIsFollowedByTheMissedRunsInABurstNeverOverlapping) {
  std::vector<std::int64_t> starts;
  int active = 0;
  bool overlapped = false;
  a_->app->upkeep.board_upkeep = [&](AppState&, std::int64_t) {
    overlapped = overlapped || active > 0;
    starts.push_back(since_start());
  };
  a_->app->upkeep.carry_handoff = [&](AppState& app, std::int64_t) -> asio::awaitable<void> {
    overlapped = overlapped || active > 0;
    ++active;
    // starts holds one entry only until the next run records its start, so only the run that began
    // at 0 sleeps, for 7 s.
    if (starts.size() == 1) co_await app.clock->sleep_until(app.clock->now() + std::chrono::seconds(7));
    --active;
  };
  asio::co_spawn(io_, tick_task(*a_->app), asio::detached);
  settle();
  // Forty steps of 250 ms. The due times stay on the 2 s grid rather than restarting from 7000,
  // which is why the next runs fall at 8000 and 10000.
  advance_in_steps(10000, 250);
  // Runs 1 to 3 fell due at 2, 4 and 6 s while run 0 lasted 7 s: they follow at once.
  EXPECT_THAT(starts, testing::ElementsAre(0, 7000, 7000, 7000, 8000, 10000));
  EXPECT_FALSE(overlapped);
}

// The games service keeps the flush's throttle; the tick flushes exactly when it says so.
TEST_F(Tasks, TheGameOutboxIsFlushedWhenTheGamesServiceSaysItIsDue) {
  std::vector<std::int64_t> flushes;
  int asked = 0;
  // The tick's flush goes out with no peer; each call is recorded with its time.
  a_->app->games.flush_game_outbox = [&](AppState&, std::optional<std::string> peer) -> asio::awaitable<void> {
    EXPECT_FALSE(peer.has_value());
    flushes.push_back(since_start());
    co_return;
  };
  // Answers yes on the 1st, 3rd and 5th call. Ticks at 0, 2000, 4000, 6000 and 8000 ask five
  // times, so flushes fall at 0, 4000 and 8000.
  a_->app->games.claim_tick_flush = [&](AppState&) { return asked++ % 2 == 0; };
  asio::co_spawn(io_, tick_task(*a_->app), asio::detached);
  settle();
  advance_in_steps(8000, 500);
  EXPECT_EQ(asked, 5);
  EXPECT_THAT(flushes, testing::ElementsAre(0, 4000, 8000));
}

TEST_F(Tasks, TheSweepRunsAtOnceThenEveryThirtySeconds) {
  // An expired message is gone at the first run, before any time passes.
  const std::int64_t now = now_ms(*a_);
  {
    auto db = lock_db(*a_);
    // Expired one millisecond before now, so the sweep's run at spawn must delete it.
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "old",
                                                   .convo = "00000000000000bb",
                                                   .sender = a_->id(),
                                                   .kind = "text",
                                                   .ts = now - 10,
                                                   .mine = true,
                                                   .expires = now - 1}));
  }
  asio::co_spawn(io_, cleanup_task(*a_->app), asio::detached);
  settle();
  EXPECT_FALSE(message(*a_, "old"));
  {
    auto db = lock_db(*a_);
    // Due to expire 1 s in, but removed only when the sweep next runs at 30 s. At 29 s it is still
    // there, although it expired 28 s earlier.
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "soon",
                                                   .convo = "00000000000000bb",
                                                   .sender = a_->id(),
                                                   .kind = "text",
                                                   .ts = now,
                                                   .mine = true,
                                                   .expires = now + 1000}));
  }
  advance_in_steps(29000, 1000);
  EXPECT_TRUE(message(*a_, "soon"));
  advance_in_steps(1000, 1000);
  EXPECT_FALSE(message(*a_, "soon"));
}

// Expected ids, key by key: "00000000000000aa" gives 0xaa and the uppercase "...AB" gives 0xab.
// "+00000000000000c" gives 0xc and "+000000000000000" gives 0x0. The 18-character "+...d", "abc",
// the non-hex "...zzz", the 17-character "...aaa" and the empty key are all left out. The result
// comes in ascending order.
TEST_F(Tasks, NearbyKeysCountWhenTheyReadAsPeerIds) {
  {
    auto state = lock_state(*a_);
    for (const char* key : {"00000000000000aa", "00000000000000AB", "+00000000000000c", "+0000000000000000d", "abc",
                            "0000000000000zzz", "00000000000000aaa", "+000000000000000", ""}) {
      // Default entries: only the key's spelling is tested.
      state->nearby[key] = NearbyEntry{};
    }
  }
  // "+" and 15 digits counts; a 17-character key does not, whatever it starts with.
  EXPECT_THAT(nearby_id_set(*a_), testing::ElementsAre(0x0, 0xc, 0xaa, 0xab));
}

// ---- The sweep ----

class Sweep : public MessengerFixture {
 protected:
  // Two desks with each other's cards, both accepted, so nothing here waits as a message request.
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("A");
    b_ = open_desk("B");
    exchange_cards(*a_, *b_);
    accept_each_other();
  }
  void accept_each_other() {
    set_field(*a_, b_->id(), "accepted", 1);
    set_field(*b_, a_->id(), "accepted", 1);
  }
  // A text from A to B with the given status and no expiry, stamped now.
  void own_text(std::string id, std::int64_t status) {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = std::move(id),
                                                   .convo = b_->id(),
                                                   .sender = a_->id(),
                                                   .kind = "text",
                                                   .body = "hi",
                                                   .ts = now_ms(*a_),
                                                   .status = status,
                                                   .mine = true}));
  }
  // Counts text payloads A has put on the mesh for B, which is how a send or a resend shows up.
  std::size_t texts_sent() { return payloads_of_kind(*a_, *b_, "text").size(); }
  // One sweep, awaited directly, without the 30 s task.
  void sweep_once() { run(sweep(*a_->app)); }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

// expires == now is kept, and 0 never expires. Two deletions in one run raise the change count by
// 1, and a run that deletes nothing raises it by 0.
TEST_F(Sweep, ExpiryIsStrictAndThePageIsToldOncePerRun) {
  const std::int64_t now = now_ms(*a_);
  {
    auto db = lock_db(*a_);
    for (auto [id, expires] : std::vector<std::pair<const char*, std::int64_t>>{
             {"at-now", now}, {"just-before", now - 1}, {"long-before", now - 60000}, {"never", 0}}) {
      EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = id,
                                                     .convo = b_->id(),
                                                     .sender = b_->id(),
                                                     .kind = "text",
                                                     .ts = now,
                                                     .status = kStatusUnread,
                                                     .expires = expires}));
    }
  }
  const int before = a_->notifier->changes();
  sweep_once();
  EXPECT_TRUE(message(*a_, "at-now"));
  EXPECT_TRUE(message(*a_, "never"));
  EXPECT_FALSE(message(*a_, "just-before"));
  EXPECT_FALSE(message(*a_, "long-before"));
  EXPECT_EQ(a_->notifier->changes() - before, 1);
  sweep_once();
  EXPECT_EQ(a_->notifier->changes() - before, 1);
}

// The boundary is 6000 ms: a mark 5999 ms old survives, and one exactly 6000 ms old is dropped.
TEST_F(Sweep, TypingMarksLastUnderSixSeconds) {
  const std::int64_t now = now_ms(*a_);
  {
    auto state = lock_state(*a_);
    state->typing_marks["fresh"] = now - 5999;
    state->typing_marks["stale"] = now - 6000;
  }
  sweep_once();
  auto state = lock_state(*a_);
  EXPECT_TRUE(state->typing_marks.contains("fresh"));
  EXPECT_FALSE(state->typing_marks.contains("stale"));
}

// B is in range throughout. With the last attempt 59 s ago nothing is resent; at 60 s exactly the
// text goes, and the status becomes sent.
TEST_F(Sweep, AMessageIsRetriedSixtySecondsAfterItsLastAttempt) {
  see(*a_, {b_.get()});
  own_text("m1", kStatusPending);
  lock_state(*a_)->send_attempts["m1"] = clock_->now() - std::chrono::seconds(59);
  const std::size_t before = texts_sent();
  sweep_once();
  EXPECT_EQ(texts_sent(), before);
  lock_state(*a_)->send_attempts["m1"] = clock_->now() - std::chrono::seconds(60);
  sweep_once();
  EXPECT_EQ(texts_sent(), before + 1);
  EXPECT_EQ(message(*a_, "m1")->status, kStatusSent);
}

// No send_attempts entry counts as due at once; only being out of range holds it back.
TEST_F(Sweep, AMessageNeverAttemptedGoesAtTheFirstRunWithItsPeerInRange) {
  own_text("m1", kStatusPending);
  sweep_once();
  EXPECT_EQ(texts_sent(), 0u);  // B is not in range
  // B comes into the live nearby map without the peer-seen catch-up, which would send it itself.
  lock_state(*a_)->nearby[b_->id()] = NearbyEntry{.id = b_->app->own_id, .hops = 1};
  sweep_once();
  EXPECT_EQ(texts_sent(), 1u);
  EXPECT_EQ(message(*a_, "m1")->status, kStatusSent);
}

// The mesh drops A's traffic to B, so no acknowledgement ever comes back. Of the three statuses
// only "sent" is retried, and it stays "sent".
TEST_F(Sweep, SentButUnacknowledgedIsRetriedDeliveredAndReadAreNot) {
  see(*a_, {b_.get()});
  mesh_->script(a_->app->own_id, b_->app->own_id, {.route = Route::kDropped});
  own_text("sent", kStatusSent);
  own_text("delivered", kStatusDelivered);
  own_text("read", kStatusRead);
  sweep_once();
  std::vector<std::string> ids;
  for (const Json& payload : payloads_of_kind(*a_, *b_, "text")) ids.push_back(read_payload_id(payload));
  EXPECT_THAT(ids, testing::ElementsAre("sent"));
  EXPECT_EQ(message(*a_, "sent")->status, kStatusSent);
  // Still unacknowledged: the next try comes 60 s after this one, not at the next run.
  advance_ms(30000);
  sweep_once();
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "text").size(), 1u);
  // Now 60 s after the resend recorded at the first sweep, so a second payload goes out.
  advance_ms(30000);
  sweep_once();
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "text").size(), 2u);
}

TEST_F(Sweep, WithNobodyInRangeOnlyExpiryAndMarksAreHandled) {
  own_text("m1", kStatusPending);
  sweep_once();
  // Either the mesh was asked for nothing at all, or no text reached it.
  EXPECT_TRUE(mesh_->requests().empty() || texts_sent() == 0u);
  EXPECT_EQ(message(*a_, "m1")->status, kStatusPending);
}

// An hour of marks written every second by the messenger's own writers' rules: after each sweep
// every map holds only marks that still hold their writer back.
TEST_F(Sweep, AnHourOfTrafficLeavesOnlyMarksInsideTheirWindows) {
  // Each second writes one key into six maps, with a sweep every 30 s and a last one at 3600 s.
  // typing_sent and send_attempts hold monotonic instants; the other maps hold wall-clock
  // milliseconds.
  for (int second = 0; second < 3600; ++second) {
    {
      const std::int64_t now = now_ms(*a_);
      const ble::Instant mono = clock_->now();
      const std::string key = std::to_string(second);
      auto state = lock_state(*a_);
      state->typing_sent[key] = mono;
      state->send_attempts[key] = mono;
      state->resend_marks[key] = now;
      state->room_marks[key] = now;
      state->last_seen_marks[key] = now;
      state->typing_marks[key] = now;
    }
    if (second % 30 == 0) sweep_once();
    advance_ms(1000);
  }
  sweep_once();
  const std::int64_t now = now_ms(*a_);
  const ble::Instant mono = clock_->now();
  auto state = lock_state(*a_);
  for (const auto& [key, at] : state->typing_sent) EXPECT_LT(mono - at, std::chrono::seconds(3)) << key;
  for (const auto& [key, at] : state->send_attempts) EXPECT_LT(mono - at, std::chrono::seconds(60)) << key;
  for (const auto& [key, at] : state->resend_marks) EXPECT_LT(now - at, 30000) << key;
  for (const auto& [key, at] : state->room_marks) EXPECT_LT(now - at, 1500) << key;
  for (const auto& [key, at] : state->last_seen_marks) EXPECT_LT(now - at, 60000) << key;
  for (const auto& [key, at] : state->typing_marks) EXPECT_LT(now - at, 6000) << key;
  // One key is written per second, so a map bounded by a 60 s window can hold at most 60.
  EXPECT_LE(state->send_attempts.size(), 60u);
  EXPECT_LE(state->last_seen_marks.size(), 60u);
}

// A dropped mark lets its writer go ahead exactly when the mark would have expired.
TEST_F(Sweep, ADroppedMarkBehavesAsAnExpiredOne) {
  // B must be in range for a typing payload to go out at all.
  see(*a_, {b_.get()});
  run(typing(*a_->app, b_->id()));
  const std::size_t first = payloads_of_kind(*a_, *b_, "typing").size();
  // At 2999 ms the 3 s mark must survive the sweep, so the second typing call sends nothing.
  advance_ms(2999);
  sweep_once();
  run(typing(*a_->app, b_->id()));
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "typing").size(), first);  // the mark still holds
  advance_ms(1);
  // At exactly 3000 ms the sweep drops the mark, and the next call sends.
  sweep_once();
  EXPECT_FALSE(lock_state(*a_)->typing_sent.contains(b_->id()));
  run(typing(*a_->app, b_->id()));
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "typing").size(), first + 1);
}

// The quick check that lets the sweep pass a conversation by agrees with the read it stands for,
// row by row, both through its partial index and without it.
TEST_F(Sweep, TheUnsentCheckAgreesWithTheUnsentRead) {
  // Mixes kinds, statuses and ownership. Each case gets its own conversation, so each check
  // answers for exactly one row.
  struct Case {
    const char* kind;
    std::int64_t status;
    bool mine;
  };
  const std::vector<Case> cases = {
      {"text", kStatusPending, true}, {"text", kStatusSent, true},       {"text", kStatusDelivered, true},
      {"text", kStatusRead, true},    {"sticker", kStatusPending, true}, {"poll", kStatusSent, true},
      {"wave", kStatusPending, true}, {"room", kStatusPending, true},    {"file", kStatusPending, true},
      {"image", kStatusSent, true},   {"sys", kStatusPending, true},     {"text", kStatusPending, false},
      {"text", kStatusUnread, false}, {"deleted", kStatusPending, true},
  };
  // The second pass runs with the table's other rows still present, so every id it uses is kept
  // apart from the first pass's.
  for (bool with_index : {true, false}) {
    auto db = lock_db(*a_);
    if (!with_index) {
      // Dropping the partial index makes the same check answer from the table alone.
      ASSERT_TRUE(exec_batch(db.db(), "DROP INDEX messages_unsent"));
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[n];
      // Hex of 0xc000 + n, plus 100 in the pass without the index; for example, case 0 is ...c000,
      // then ...c064.
      const std::string convo = fmt::format("{:016x}", 0xc000 + n + (with_index ? 0 : 100));
      EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = convo + "m",
                                                     .convo = convo,
                                                     .sender = c.mine ? a_->id() : convo,
                                                     .kind = c.kind,
                                                     .ts = now_ms(*a_),
                                                     .status = c.status,
                                                     .mine = c.mine}));
      EXPECT_EQ(has_unsent(db.db(), convo), !unsent_messages(db.db(), convo).empty())
          << c.kind << " status " << c.status << " mine " << c.mine << " index " << with_index;
    }
    // A conversation with no rows at all has nothing unsent.
    EXPECT_FALSE(has_unsent(db.db(), "00000000000000ff"));
  }
}

// The sweep reads the active groups once for all peers while nothing is written; a write during
// the run (here: the group closed while the first peer is served) is seen by the next peer.
TEST_F(Sweep, AGroupClosedDuringTheRunIsNotCaughtUpForTheLaterPeers) {
  // An active group of A, c1 and c2, with c1 as admin. A sent a file in it 1 s ago with status
  // sent, so both peers in range are candidates for a media resend.
  const std::string group = "g:00000000000000a1";
  const std::vector<std::string> peers = {"00000000000000c1", "00000000000000c2"};
  {
    auto db = lock_db(*a_);
    ASSERT_TRUE(exec_batch(db.db(), fmt::format("INSERT INTO groups(id,admin,members,ver,active) "
                                                "VALUES('{}','{}','{},{},{}',1,1)",
                                                group, peers[0], a_->id(), peers[0], peers[1])
                                        .c_str()));
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "f1",
                                                   .convo = group,
                                                   .sender = a_->id(),
                                                   .kind = "file",
                                                   .ts = now_ms(*a_) - 1000,
                                                   .status = kStatusSent,
                                                   .mine = true}));
  }
  {
    auto state = lock_state(*a_);
    for (const std::string& peer : peers) {
      state->nearby[peer] = NearbyEntry{.id = *core::parse_peer_id(peer), .hops = 1};
    }
  }
  std::vector<std::string> served;
  // Records each target and closes every group during the first resend. With one read shared by
  // all peers, c2 would be served too; one served target shows the write was seen.
  a_->app->media.resend_media = [&](AppState& app, std::string target, MessageRow) -> asio::awaitable<void> {
    served.push_back(target);
    auto db = lock_db(app);
    (void)exec_batch(db.db(), "UPDATE groups SET active=0");
    co_return;
  };
  sweep_once();
  EXPECT_EQ(served.size(), 1u);
}

// ---- Feature kinds ----

class FeatureKinds : public MessengerFixture {
 protected:
  // Replaces every module's handler with one that records "module:kind", so routing and filtering
  // can be read from seen_ alone.
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("A");
    auto count = [this](std::string module) -> KindHandler {
      return [this, module](AppState&, const PeerRow&, const Payload& payload) -> asio::awaitable<void> {
        seen_.push_back(module + ":" + json_str(payload, "k"));
        co_return;
      };
    };
    a_->app->media.handle_kind = count("media");
    a_->app->board.handle_kind = count("board");
    a_->app->games.handle_kind = count("games");
    a_->app->badges.handle_kind = count("badges");
  }
  // A minimal payload with kind, id and an empty body. An empty tag means no "g" field, and the
  // sender is a peer the desk does not know.
  void hand(std::string kind, std::string tag = "", std::string sender = "00000000000000bb") {
    Payload payload = Json{{"k", kind}, {"i", "x1"}, {"b", ""}};
    if (!tag.empty()) payload["g"] = tag;
    // Goes through the feature-kind dispatch directly, bypassing the inbound path.
    run(handle_feature_kind(*a_->app, unknown_peer(sender), payload));
  }

  std::unique_ptr<Desk> a_;
  std::vector<std::string> seen_;
};

// Every kind in the list is recorded once, in order, by the module named in the expected string.
TEST_F(FeatureKinds, EachKindReachesItsModuleOnce) {
  for (const char* kind :
       {"file", "fa", "fd", "bp", "bd", "bq", "bx", "chess", "table", "imposter", "prove", "proof", "grant", "crl"}) {
    hand(kind);
  }
  EXPECT_THAT(seen_, testing::ElementsAre("media:file", "media:fa", "media:fd", "board:bp", "board:bd", "board:bq",
                                          "board:bx", "games:chess", "games:table", "games:imposter", "badges:prove",
                                          "badges:proof", "badges:grant", "badges:crl"));
}

TEST_F(FeatureKinds, GroupTagRules) {
  hand("chess", "00000000000000cc");     // chess is between two people only
  hand("table", "00000000000000cc");     // table passes its tag on
  hand("imposter", "00000000000000cc");  // imposter runs with a group ...
  hand("imposter");                      // ... or without one
  hand("grant", "00000000000000cc");     // the badge module decides what to import
  // Chess with a group tag is the only one dropped; imposter is recorded both with a tag and
  // without one.
  EXPECT_THAT(seen_, testing::ElementsAre("games:table", "games:imposter", "games:imposter", "badges:grant"));
}

// A sender that is not a peer id stops file and bp from reaching their modules, while chess still
// reaches games.
TEST_F(FeatureKinds, MediaAndBoardNeedASenderThatReadsAsAPeerId) {
  for (const char* kind : {"file", "bp"}) hand(kind, "", "not-a-peer-id");
  hand("chess", "", "not-a-peer-id");
  EXPECT_THAT(seen_, testing::ElementsAre("games:chess"));
}

TEST_F(FeatureKinds, TheInboundRoadHandsFeatureKindsOn) {
  auto b = open_desk("B");
  exchange_cards(*a_, *b);
  // A raw envelope from B carrying "crl" travels the whole inbound path on A and ends up at the
  // badges handler.
  deliver_raw(*b, *a_, envelope(*b, *a_, Json{{"k", "crl"}, {"i", "x2"}, {"b", "token"}, {"t", now_ms(*b)}}));
  EXPECT_THAT(seen_, testing::ElementsAre("badges:crl"));
}

}  // namespace
}  // namespace korvane::app
