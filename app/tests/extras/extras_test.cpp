// The extras as the messenger drives them: carried packets taken in, handed to their author's
// handler or delivered when their destination is in range, crossed paths logged, find answers,
// and the encounter transaction when its COMMIT fails.
#include "korvane/app/extras/extras.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>

#include "../messenger/messenger_fixture.hpp"
#include "korvane/app/extras/extras_payload.hpp"
#include "korvane/core/base64.hpp"

namespace korvane::app {
namespace {

using testing_support::Desk;
using testing_support::MessengerFixture;
using testing_support::Route;

// Tests build peer ids from small numbers through this; the carry refusal cases below depend on
// the exact text core::peer_id_text gives for 0xd1.
std::string peer_text(std::uint64_t n) { return core::peer_id_text(n); }

// Fixture with a single desk A. Its helpers hand "carry" payloads to A as though a neighbour had
// sent them, and they read back A's carry table, so every test here looks at A's own state.
class Extras : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("A");
  }
  AppState& app() { return *a_->app; }

  // Puts id into A's nearby map. hops 1 means a direct link. An id that parse_peer_id rejects is
  // stored with numeric id 0, so a test can still make a string that is not a peer id look near.
  void near(const std::string& id, std::uint8_t hops = 1, bool visible = true) {
    lock_state(app())->nearby[id] =
        NearbyEntry{.id = core::parse_peer_id(id).value_or(0), .visible = visible, .hops = hops};
  }
  // Builds the body of a carry payload: "d" is the destination, "p" is the packet in base64, and
  // "x" is added only when the caller passes a non-null value. CarryExpiryIsClamped shows that "x"
  // sets the stored expiry.
  Json carry_body(const std::string& destination, ByteView packet, Json x = Json(nullptr)) {
    Json body{{"d", destination}, {"p", encode_base64(packet)}};
    if (!x.is_null()) body["x"] = x;
    return body;
  }
  // The body is dumped to a string under "b", next to kind "carry" and a fresh message id. It is
  // handled as coming from unknown_peer(sender), so the sender needs no stored contact row.
  void carry_from(const std::string& sender, const Json& body) {
    Payload payload{{"k", "carry"}, {"i", new_message_id()}, {"b", body.dump()}};
    run(handle_extras_kind(app(), unknown_peer(sender), payload));
  }
  // Raw-text overload, so a case can hand over bodies that are not JSON objects or are not valid
  // JSON at all.
  void carry_from(const std::string& sender, const std::string& raw_body) {
    Payload payload{{"k", "carry"}, {"i", new_message_id()}, {"b", raw_body}};
    run(handle_extras_kind(app(), unknown_peer(sender), payload));
  }
  // Creates the extras tables first, so a count taken before any carry was accepted reads 0 and
  // does not fail on a missing table.
  std::int64_t count(const char* sql, std::vector<std::string> parameters = {}) {
    ensure_extras_tables(app());
    auto db = lock_db(app());
    return count_rows(db.db(), sql, parameters);
  }
  std::int64_t carried() { return count("SELECT COUNT(*) FROM carry"); }
  // Finds the row by carry_id(packet), so the id depends on the packet's bytes, and -1 means no
  // row was stored. Because of this, each case that wants its own row needs a packet with
  // different bytes.
  std::int64_t stored_expiry(const Bytes& packet) {
    auto db = lock_db(app());
    auto stmt = prepare(db.db(), "SELECT expires FROM carry WHERE id=?1");
    (void)bind_text(stmt->get(), 1, carry_id(packet));
    if (step(stmt->get()).value_or(Step::kDone) != Step::kRow) return -1;
    return sqlite3_column_int64(stmt->get(), 0);
  }
  // Writes rows straight into the tables and skips every refusal rule of the carry handler. The
  // ASSERT inside only ends this helper, not the calling test.
  void exec(const std::string& sql) {
    ensure_extras_tables(app());
    auto db = lock_db(app());
    ASSERT_TRUE(exec_batch(db.db(), sql.c_str()).has_value()) << sql;
  }

  std::unique_ptr<Desk> a_;
  const std::string sender_ = peer_text(0x51);
  const std::string destination_ = peer_text(0xd1);
};

// Every byte of the packet equals fill, so packets of the same size but different fill get
// different carry ids.
Bytes packet_of(std::size_t size, std::uint8_t fill = 7) { return Bytes(size, fill); }

// All cases run in turn on the same desk and each must leave the table empty. A case that changes
// hops or a pref puts it back before the next one. The final 2048-byte packet is accepted, which
// shows the 2049-byte refusal is exactly one byte over the limit.
TEST_F(Extras, CarryRefusals) {
  near(sender_);
  const Bytes packet = packet_of(100);
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"two hops away",
       [&] {
         // A sender two hops away is refused: only a direct neighbour may hand over a packet to
         // carry.
         near(sender_, 2);
         carry_from(sender_, carry_body(destination_, packet));
         near(sender_);
       }},
      {"not in range", [&] { carry_from(peer_text(0x99), carry_body(destination_, packet)); }},
      {"carry switched off",
       [&] {
         // With the "carry" pref at "0" nothing is taken in. It is set back to "1" so that later
         // cases test only their own condition.
         set_pref(*a_, "carry", "0");
         carry_from(sender_, carry_body(destination_, packet));
         set_pref(*a_, "carry", "1");
       }},
      {"2049 bytes", [&] { carry_from(sender_, carry_body(destination_, packet_of(2049))); }},
      {"upper-case destination", [&] { carry_from(sender_, carry_body("00000000000000D1", packet)); }},
      {"destination is the sender", [&] { carry_from(sender_, carry_body(sender_, packet)); }},
      {"plus-form destination", [&] { carry_from(sender_, carry_body("+0000000000000d1", packet)); }},
      {"loose base64",
       [&] {
         carry_from(sender_, Json{{"d", destination_}, {"p", "AAEC"}}.dump() + "x");
       }},
      {"unpadded base64",
       [&] {
         // The packet text here has no trailing padding, and the case expects it to be refused.
         carry_from(sender_, Json{{"d", destination_}, {"p", "AAECAw"}});
       }},
      {"body not an object", [&] { carry_from(sender_, std::string("[1,2]")); }},
      {"no packet",
       [&] {
         carry_from(sender_, Json{{"d", destination_}});
       }},
  };
  // Every case is checked against the same table, so one wrongly accepted packet would also make
  // each later count fail.
  for (const Case& c : cases) {
    c.act();
    EXPECT_EQ(carried(), 0) << c.what;
  }
  carry_from(sender_, carry_body(destination_, packet_of(2048)));
  EXPECT_EQ(carried(), 1);
}

TEST_F(Extras, CarryCapsAndDuplicates) {
  // 20 per origin, then refused; the same packet twice is stored once.
  near(sender_);
  // 21 different packets from one origin: only 20 are kept, because the 21st is over the
  // per-origin cap.
  for (int n = 0; n < 21; ++n)
    carry_from(sender_, carry_body(destination_, packet_of(10, static_cast<std::uint8_t>(n))));
  EXPECT_EQ(carried(), 20);
  // Fill 0 repeats the first packet. It is both a duplicate and over the cap, so the count must
  // stay at 20 either way.
  carry_from(sender_, carry_body(destination_, packet_of(10, 0)));
  EXPECT_EQ(carried(), 20);
  // 200 in all: the 201st is refused whoever brings it.
  for (std::uint64_t origin = 1; origin < 11; ++origin) {
    near(peer_text(0x1000 + origin));
    for (int n = 0; n < 20; ++n) {
      Bytes packet = packet_of(11, static_cast<std::uint8_t>(n));
      // The appended origin byte keeps packets from different origins apart, so none of them
      // collapses into a duplicate of another origin's packet.
      packet.push_back(static_cast<std::uint8_t>(origin));
      carry_from(peer_text(0x1000 + origin), carry_body(destination_, packet));
    }
  }
  EXPECT_EQ(carried(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM carry WHERE origin=?1", {peer_text(0x1001)}), 20);
  // The carried set holds destinations, not rows. All 200 rows share destination_, so the set has
  // one entry.
  EXPECT_THAT(lock_extras(app())->carried, testing::ElementsAre(destination_));
}

// Cases for "x": a time in the past becomes now; a time within a day is kept; now+86,400,001 is
// cut to now+86,400,000. A string, a floating value and an unsigned value too large for int64 all
// fall back to now.
TEST_F(Extras, CarryExpiryIsClamped) {
  near(sender_);
  const std::int64_t now = now_ms(app());
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {Json(now - 5), now},
      {Json(now + 1000), now + 1000},
      {Json(now + 86'400'001), now + 86'400'000},
      {Json("soon"), now},
      {Json(1.5e12), now},
      {Json(18446744073709551615u), now},
  };
  std::uint8_t fill = 0;
  for (const auto& [x, expected] : cases) {
    // Incrementing fill first gives each case a packet of its own, so stored_expiry reads that
    // case's row.
    const Bytes packet = packet_of(10, ++fill);
    carry_from(sender_, carry_body(destination_, packet, x));
    EXPECT_EQ(stored_expiry(packet), expected) << x.dump();
  }
}

// Packets whose destination is A's own id never reach the carry table. They wait in deferred, 20
// at most. The last one kept has fill 19, so the 21st is the one dropped, not the oldest.
TEST_F(Extras, PacketsForThisDeviceWaitTwentyDeep) {
  near(sender_);
  for (int n = 0; n < 21; ++n) carry_from(sender_, carry_body(a_->id(), packet_of(10, static_cast<std::uint8_t>(n))));
  EXPECT_EQ(carried(), 0);
  auto extras = lock_extras(app());
  ASSERT_EQ(extras->deferred.size(), 20u);
  // carrier holds the sender's numeric id, the same 0x51 that sender_ was made from.
  EXPECT_EQ(extras->deferred.front().carrier, 0x51u);
  EXPECT_EQ(extras->deferred.back().packet, packet_of(10, 19));
}

// The author seals a text for A, and an unrelated neighbour carries it. The row that appears names
// the author as sender, not the carrier. The second upkeep shows the deferred packet is handled
// only once.
TEST_F(Extras, ACarriedPacketIsHandledOnceAsFromItsAuthor) {
  auto author = open_desk("Author");
  exchange_cards(*a_, *author);
  // A accepts the author, so the text coming out of the sealed packet is taken in.
  set_field(*a_, author->id(), "accepted", 1);
  near(sender_);
  MessageRow text{.id = "carried-1", .kind = "text", .body = "hello from afar"};
  const std::string sealed = envelope(*author, *a_, message_payload(text, 0, now_ms(*author)));
  carry_from(sender_, carry_body(a_->id(), as_bytes(sealed)));
  run(extras_upkeep(app()));
  run(extras_upkeep(app()));
  const auto rows = messages(*a_, author->id());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sender, author->id());
  EXPECT_EQ(rows[0].body, "hello from afar");
  EXPECT_TRUE(lock_extras(app())->deferred.empty());
}

TEST_F(Extras, ACarriedPacketLeavesOnlyWhenItsSendTookARoute) {
  auto d = open_desk("D");
  const std::string dst = d->id();
  near(sender_);
  carry_from(sender_, carry_body(dst, packet_of(50)));
  // The route from A to D is scripted unreachable, so every send attempt fails.
  mesh_->script(a_->app->own_id, d->app->own_id, {.route = Route::kUnreachable});
  run(extras_upkeep(app()));  // D not in range yet
  EXPECT_TRUE(mesh_->requests().empty());
  near(dst);
  // Two upkeeps while D is near but unreachable make one request each, and the row stays in the
  // table for another try.
  run(extras_upkeep(app()));
  run(extras_upkeep(app()));
  EXPECT_EQ(mesh_->requests().size(), 2u);
  EXPECT_EQ(carried(), 1);
  EXPECT_EQ(lock_extras(app())->last_carry_upkeep, 0);  // a visit makes the next run refresh the set
  // Once the send takes a route the row is deleted. The request carries the stored packet
  // unchanged and is sent by route, not flooded.
  mesh_->script(a_->app->own_id, d->app->own_id, {.route = Route::kRouted});
  run(extras_upkeep(app()));
  EXPECT_EQ(carried(), 0);
  ASSERT_EQ(mesh_->requests().size(), 3u);
  EXPECT_EQ(mesh_->requests().back().payload, packet_of(50));
  EXPECT_FALSE(mesh_->requests().back().flood);
  // The refresh that follows the visit drops the emptied destination.
  run(extras_upkeep(app()));
  EXPECT_TRUE(lock_extras(app())->carried.empty());
}

// The rows of all near destinations are read in one pass: each destination still gets exactly its
// own rows, in the order they were stored, and a destination away gets none.
TEST_F(Extras, EachNearDestinationGetsItsOwnRowsInOrder) {
  const std::string near_one = peer_text(0xe1);
  const std::string near_two = peer_text(0xe2);
  const std::string away = peer_text(0xe3);
  // The expiry is set 100 s ahead so that upkeep does not drop the rows it is about to deliver.
  const std::int64_t expires = now_ms(app()) + 100000;
  int n = 0;
  // Rows r0 to r6 each hold one byte equal to their index. near_one owns rows 0, 3 and 6, near_two
  // owns 2 and 4, and away owns 1 and 5.
  for (const std::string& dst : {near_one, away, near_two, near_one, near_two, away, near_one}) {
    exec(fmt::format("INSERT INTO carry(id,dst,origin,packet,expires) VALUES('r{}','{}','x',x'{:02x}',{})", n, dst, n,
                     expires));
    ++n;
  }
  near(near_one);
  near(near_two);
  // Set by hand so that it matches the destinations of the rows inserted straight into the table.
  lock_extras(app())->carried = {near_one, near_two, away};
  run(extras_upkeep(app()));
  std::map<std::string, Bytes> sent;
  // Joins the payload bytes for each recipient in request order. Since each packet is its own row
  // number, {0,3,6} shows both which rows went where and in what order.
  for (const testing_support::MeshRequest& request : mesh_->requests()) {
    for (std::uint8_t byte : request.payload) sent[peer_text(request.to)].push_back(byte);
  }
  EXPECT_EQ(sent[near_one], (Bytes{0, 3, 6}));
  EXPECT_EQ(sent[near_two], (Bytes{2, 4}));
  EXPECT_FALSE(sent.contains(away));
  EXPECT_EQ(carried(), 2);  // the sent rows are gone, the away destination's stay
}

// The row's destination does not parse as a peer id, so near() stored it with id 0. It is near and
// in the carried set, yet nothing is sent and the row stays.
TEST_F(Extras, DestinationsThatAreNotPeerIdsAreNeverDeliveredTo) {
  exec("INSERT INTO carry(id,dst,origin,packet,expires) VALUES('r1','not-a-peer-id!!!','x',x'01'," +
       std::to_string(now_ms(app()) + 100000) + ")");
  near("not-a-peer-id!!!");
  lock_extras(app())->carried.insert("not-a-peer-id!!!");
  run(extras_upkeep(app()));
  EXPECT_TRUE(mesh_->requests().empty());
  EXPECT_EQ(carried(), 1);
}

// Rows expire only when expires is below now: 'old' (now-1) goes and 'due' (now) stays. The next
// run must come more than 60,000 ms after the last one: at now+60,000 nothing is dropped, and at
// now+60,001 the zeroed row goes.
TEST_F(Extras, UpkeepDropsExpiredRowsOncePerMinute) {
  const std::int64_t now = now_ms(app());
  exec("INSERT INTO carry(id,dst,origin,packet,expires) VALUES('old','" + destination_ + "','x',x'01'," +
       std::to_string(now - 1) + "),('due','" + destination_ + "','x',x'02'," + std::to_string(now) + ")");
  carry_upkeep(app(), now);
  EXPECT_EQ(carried(), 1);  // expires equal to now stays
  exec("UPDATE carry SET expires=0");
  carry_upkeep(app(), now + 60'000);
  EXPECT_EQ(carried(), 1);
  carry_upkeep(app(), now + 60'001);
  EXPECT_EQ(carried(), 0);
  // When the table empties, the destination also leaves the carried set.
  EXPECT_TRUE(lock_extras(app())->carried.empty());
}

// ---- Crossed paths ----

class Crossings : public Extras {
 protected:
  std::int64_t rows() { return count("SELECT COUNT(*) FROM encounters"); }
  // Raw insert into encounters that skips update_encounters, for setting up rows old enough to be
  // pruned or to be emptied by the switch.
  void add_row(const std::string& peer, std::int64_t start, std::int64_t end) {
    exec("INSERT INTO encounters(peer,start,end) VALUES('" + peer + "'," + std::to_string(start) + "," +
         std::to_string(end) + ")");
  }
  // Start time for the encounter calls. Each test steps it forward by whole minutes so every call
  // gets past the once-per-minute gate.
  std::int64_t t0_ = ble::ManualClock::kDefaultUtcMs;
};

// The first update after the switch goes off deletes the log. A row added while the switch stays
// off survives. Switching on and then off again deletes it, so the delete follows the change, not
// each update.
TEST_F(Crossings, TurningTheSwitchOffEmptiesTheLogOncePerChange) {
  set_pref(*a_, "crossings", "0");
  add_row(destination_, 1, 2);
  update_encounters(app(), t0_);
  EXPECT_EQ(rows(), 0);
  add_row(destination_, 1, 2);
  update_encounters(app(), t0_ + 60'000);
  EXPECT_EQ(rows(), 1);  // still off: no second delete
  set_pref(*a_, "crossings", "1");
  update_encounters(app(), t0_ + 120'000);
  set_pref(*a_, "crossings", "0");
  update_encounters(app(), t0_ + 180'000);
  EXPECT_EQ(rows(), 0);
}

// Only hops 1 counts as a crossing, whether or not the entry is visible. Seen again within 30
// minutes, the same row is extended. From t0+29 min to t0+60 min is a 31-minute gap, so a second
// row starts.
TEST_F(Crossings, VisitsExtendWithin30MinutesAndOnlyDirectLinksCount) {
  near(destination_);
  near(peer_text(0x22), 2);
  near(peer_text(0x33), 1, false);  // in reach but not visible: still a direct link
  update_encounters(app(), t0_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {peer_text(0x22)}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {destination_}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {peer_text(0x33)}), 1);
  // 0x33 leaves so that only destination_ is followed in the later updates.
  lock_state(app())->nearby.erase(peer_text(0x33));
  update_encounters(app(), t0_ + 29 * 60'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {destination_}), 1);
  update_encounters(app(), t0_ + 29 * 60'000 + 31 * 60'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {destination_}), 2);
}

// A newcomer seen 59,999 ms after the last update is not written until the next update at 60,000
// ms.
TEST_F(Crossings, UpdatesComeAtMostOncePerMinute) {
  near(destination_);
  update_encounters(app(), t0_);
  // 59,999 ms later nothing is written, even for a newcomer.
  near(peer_text(0x44));
  update_encounters(app(), t0_ + 59'999);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {peer_text(0x44)}), 0);
  update_encounters(app(), t0_ + 60'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {peer_text(0x44)}), 1);
}

TEST_F(Crossings, RowsOlderThan90DaysArePruned) {
  // 90 days of 86,400,000 ms each. A row whose end is exactly this old stays; one ms older is
  // pruned.
  const std::int64_t keep = 7'776'000'000;
  add_row(peer_text(0x1), 0, t0_ - keep - 1);
  add_row(peer_text(0x2), 0, t0_ - keep);
  near(destination_);
  update_encounters(app(), t0_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {peer_text(0x1)}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encounters WHERE peer=?1", {peer_text(0x2)}), 1);
}

// ---- Finds ----

TEST_F(Extras, FindAnswersAreClampedAndNeedAnAskedEntry) {
  const std::string friend_id = peer_text(0x77);
  const std::int64_t now = now_ms(app());
  auto answer = [&](Json payload) { run(handle_extras_kind(app(), unknown_peer(friend_id), payload)); };
  // A "findok" with no entry for the sender is ignored, so an answer creates nothing by itself.
  answer(Json{{"k", "findok"}, {"x", now + 5000}});
  EXPECT_FALSE(lock_extras(app())->finds.contains(friend_id));
  lock_extras(app())->finds[friend_id] = FindEntry{.asked = true};
  // A permission one hour ahead is cut to now+600,000, ten minutes.
  answer(Json{{"k", "findok"}, {"x", now + 3'600'000}});
  EXPECT_EQ(lock_extras(app())->finds[friend_id].until, now + 600'000);
  // A time in the past gives until = now, which has already ended.
  lock_extras(app())->finds[friend_id] = FindEntry{.asked = true};
  // x=12 is in the past, so until becomes now. The find has then already ended and its entry is
  // removed.
  answer(Json{{"k", "findok"}, {"x", 12}});
  EXPECT_FALSE(lock_extras(app())->finds.contains(friend_id));
  lock_extras(app())->finds[friend_id] = FindEntry{.asked = true};
  // A 100-character refusal note is kept as its first 80 characters, and the entry is marked
  // declined.
  answer(Json{{"k", "findno"}, {"b", std::string(100, 'n')}});
  EXPECT_EQ(lock_extras(app())->finds[friend_id].note, std::string(80, 'n'));
  EXPECT_TRUE(lock_extras(app())->finds[friend_id].declined);
  answer(Json{{"k", "findend"}});
  EXPECT_FALSE(lock_extras(app())->finds.contains(friend_id));
}

TEST_F(Extras, AFindSessionEndsAtItsUntilAndTheTransportIsTold) {
  const std::string friend_id = peer_text(0x77);
  const std::int64_t now = now_ms(app());
  lock_extras(app())->finds[friend_id] = FindEntry{.asked = true};
  // A granted find makes A send the transport Proximity on. The helper below takes the pending
  // commands, so each check sees only what came after the previous one.
  run(handle_extras_kind(app(), unknown_peer(friend_id), Json{{"k", "findok"}, {"x", now + 1000}}));
  auto proximity = [&] {
    std::vector<bool> flags;
    for (auto& command : mesh_->take_commands(a_->app->own_id)) {
      if (auto* p = std::get_if<ble::Proximity>(&command)) flags.push_back(p->on);
    }
    return flags;
  };
  EXPECT_THAT(proximity(), testing::ElementsAre(true));
  // At 999 ms of the 1000 ms allowed the find is still live. At exactly 1000 ms upkeep ends it,
  // notifies one change and sends Proximity off.
  advance_ms(999);
  run(extras_upkeep(app()));
  EXPECT_TRUE(lock_extras(app())->finds.contains(friend_id));
  const int changes = a_->notifier->changes();
  advance_ms(1);
  run(extras_upkeep(app()));
  EXPECT_FALSE(lock_extras(app())->finds.contains(friend_id));
  EXPECT_EQ(a_->notifier->changes(), changes + 1);
  EXPECT_THAT(proximity(), testing::ElementsAre(false));
}

// A relay sends find payloads again, later: each one it repeats, and each one older (by its
// sender's clock) than one already taken, is ignored whatever state the find is in by then.
TEST_F(Extras, ReplayedFindPayloadsAreIgnored) {
  auto b = open_desk("B");
  exchange_cards(*a_, *b);
  set_field(*a_, b->id(), "accepted", 1);
  const PeerRow sender = peer(*a_, b->id()).value();
  const auto from_b = [&](const Payload& payload) { run(handle_extras_kind(app(), sender, payload)); };
  const auto entry = [&]() -> std::optional<FindEntry> {
    auto extras = lock_extras(app());
    auto found = extras->finds.find(b->id());
    if (found == extras->finds.end()) return std::nullopt;
    return found->second;
  };
  // Builds a find payload stamped with ts on the sender's clock. A "findok" also gets an end ten
  // minutes past A's current time.
  const auto payload = [&](std::string_view kind, std::int64_t ts) {
    Payload p = new_payload(kind, "", "", std::nullopt, ts);
    if (kind == "findok") p["x"] = now_ms(app()) + 600'000;
    return p;
  };
  // With notifications on, the notice count can show that a repeated ask raises no second notice.
  set_pref(*a_, "notifications", "1");
  const std::int64_t t = now_ms(app());

  // Session 1: B asks, A allows; B's permission for A's own ask, then B stops.
  const Payload ask = payload("find", t);
  from_b(ask);
  ASSERT_TRUE(entry()->incoming);
  const std::size_t notices = a_->notifier->notices().size();
  // Writes the state that A's own permission would leave behind.
  lock_extras(app())->finds[b->id()] = FindEntry{.asked = true, .until = t + 600'000};  // A allowed it
  from_b(ask);
  EXPECT_EQ(entry()->until, t + 600'000) << "a repeated ask does not end the allowed find";
  EXPECT_EQ(a_->notifier->notices().size(), notices);
  // Replaces the state with A asking B, so B's "findok" has an asked entry to answer.
  lock_extras(app())->finds[b->id()] = FindEntry{.asked = true};  // A asks B
  const Payload ok = payload("findok", t + 1000);
  from_b(ok);
  ASSERT_GT(entry()->until, 0);
  const Payload end = payload("findend", t + 2000);
  from_b(end);
  ASSERT_FALSE(entry().has_value());

  // Session 2: A asks again. Nothing of session 1 answers it or ends it.
  advance_ms(60'000);
  lock_extras(app())->finds[b->id()] = FindEntry{.asked = true};
  const struct {
    const char* what;
    Payload payload;
  } replays[] = {
      {"the earlier permission", ok},
      {"the earlier end", end},
      {"an older refusal never seen", payload("findno", t + 1500)},
      {"an older ask never seen", payload("find", t + 1500)},
  };
  for (const auto& r : replays) {
    from_b(r.payload);
    // The entry must stay exactly as written: not answered, not ended, not declined.
    EXPECT_EQ(entry(), FindEntry{.asked = true}) << r.what;
  }
  // B's real answer is taken, and its repeat changes nothing either.
  const Payload fresh = payload("findok", t + 61'000);
  // Stamped t+61,000, newer than everything taken so far, so it answers the ask and sets
  // accepted_at to A's current time.
  from_b(fresh);
  const FindEntry live = entry().value();
  EXPECT_EQ(live.accepted_at, now_ms(app()));
  // Repeating the earlier end and this same permission leaves the live entry exactly as it was.
  from_b(end);
  from_b(fresh);
  EXPECT_EQ(entry(), live);
}

// The marks that turn repeats away live in memory; a restart loses them with the finds. An ask
// repeated after it must not open the sender's ask again.
TEST_F(Extras, AFindAskRepeatedAfterARestartIsIgnored) {
  auto b = open_desk("B");
  exchange_cards(*a_, *b);
  set_field(*a_, b->id(), "accepted", 1);
  const PeerRow sender = peer(*a_, b->id()).value();
  const Payload ask = new_payload("find", "", "", std::nullopt, now_ms(app()));
  run(handle_extras_kind(app(), sender, ask));
  ASSERT_TRUE(lock_extras(app())->finds.at(b->id()).incoming);
  // Erasing the entry stands for A declining the ask.
  lock_extras(app())->finds.erase(b->id());  // A declined it
  {
    // Clears what a restart forgets: the finds and the in-memory marks that turn repeats away.
    auto extras = lock_extras(app());  // what a restart forgets
    extras->finds.clear();
    extras->find_marks.clear();
  }
  const std::size_t notices = a_->notifier->notices().size();
  // The same ask, with the same stamp, opens nothing and raises no notice, even with the marks
  // gone.
  run(handle_extras_kind(app(), sender, ask));
  EXPECT_FALSE(lock_extras(app())->finds.contains(b->id()));
  EXPECT_EQ(a_->notifier->notices().size(), notices);
  // A new ask from B is taken.
  advance_ms(1);
  run(handle_extras_kind(app(), sender, new_payload("find", "", "", std::nullopt, now_ms(app()))));
  EXPECT_TRUE(lock_extras(app())->finds.contains(b->id()));
}

// A peer that answers "findok" again and again, each time with a fresh end, keeps no find past
// 10 minutes from its start: the first permission of this side's ask, or this side's own
// permission of the peer's ask (a "findok" crossing it, for an ask of this side the peer's
// request replaced, moves nothing either).
TEST_F(Extras, RepeatedPermissionsEndTheFindAtTenMinutes) {
  const std::string friend_id = peer_text(0x77);
  const struct {
    const char* what;
    bool allowed_here;
    int first_answer;  // the minute the peer's "findok" starts coming
  } cases[] = {{"this side asked", false, 0}, {"this side allowed the peer's ask", true, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t start = now_ms(app());
    lock_extras(app())->finds[friend_id] =
        c.allowed_here ? FindEntry{.asked = true, .until = start + 600'000} : FindEntry{.asked = true};
    for (int minute = 0; minute <= 10; ++minute) {
      if (minute >= c.first_answer) {
        Payload ok = new_payload("findok", "", "", std::nullopt, now_ms(app()));
        ok["x"] = now_ms(app()) + 600'000;
        // Each "findok" asks for ten more minutes from now. At minute 5 that would be
        // start+900,000, yet until must stay at start+600,000.
        run(handle_extras_kind(app(), unknown_peer(friend_id), ok));
      }
      run(extras_upkeep(app()));
      const bool live = lock_extras(app())->finds.contains(friend_id);
      // At minute 10 upkeep finds until reached and ends the find, no matter how many permissions
      // came before.
      EXPECT_EQ(live, minute < 10) << "minute " << minute;
      if (live) {
        EXPECT_EQ(lock_extras(app())->finds[friend_id].until, start + 600'000);
      }
      advance_ms(60'000);
    }
  }
}

// ---- A COMMIT that fails ----

// A VFS over the default one whose writes fail while `fail_writes` is set.
std::atomic<bool> fail_writes{false};
// Filled in by register_failing_vfs as a copy of the default VFS, with open and the path calls
// forwarding to the real one.
sqlite3_vfs failing_vfs{};

// base must come first, so the sqlite3_file pointer SQLite passes in can be cast to this struct.
// real is the default VFS's own file object, which failing_open allocates.
struct FailingFile {
  sqlite3_file base;
  sqlite3_file* real;
};
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<FailingFile*>(file)->real; }

// Closes the real file only if it was opened, then frees its memory, which failing_open allocated.
int failing_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  sqlite3_free(real);
  return rc;
}
int failing_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), buffer, amount, offset);
}
// While the flag is set every write fails with SQLITE_IOERR_WRITE; otherwise it forwards to the
// real file.
int failing_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (fail_writes) return SQLITE_IOERR_WRITE;
  return real_of(f)->pMethods->xWrite(real_of(f), buffer, amount, offset);
}
int failing_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int failing_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int failing_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int failing_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int failing_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int failing_check(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int failing_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int failing_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int failing_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int failing_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int failing_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void failing_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int failing_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }

// Version 2 includes the shared-memory calls that WAL mode needs. The last two slots belong to
// version 3, so SQLite does not use them and they stay null.
const sqlite3_io_methods failing_methods = {2,
                                            failing_close,
                                            failing_read,
                                            failing_write,
                                            failing_truncate,
                                            failing_sync,
                                            failing_size,
                                            failing_lock,
                                            failing_unlock,
                                            failing_check,
                                            failing_control,
                                            failing_sector,
                                            failing_device,
                                            failing_shm_map,
                                            failing_shm_lock,
                                            failing_shm_barrier,
                                            failing_shm_unmap,
                                            nullptr,
                                            nullptr};

// Allocates and zeroes a file object of the size the real VFS expects, then opens it. When the
// open fails, pMethods is left null so SQLite does not close it, and the memory is freed here
// instead.
int failing_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs->szOsFile));
  std::memset(real, 0, static_cast<std::size_t>(real_vfs->szOsFile));
  auto* wrapper = reinterpret_cast<FailingFile*>(file);
  wrapper->real = real;
  const int rc = real_vfs->xOpen(real_vfs, name, real, flags, out_flags);
  wrapper->base.pMethods = rc == SQLITE_OK ? &failing_methods : nullptr;
  if (rc != SQLITE_OK) sqlite3_free(real);
  return rc;
}

// Registers the VFS once per process. makeDflt 0 means only connections that name "kor_failing"
// use it.
void register_failing_vfs() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  failing_vfs = *real;
  // Version 1, so SQLite calls only the version-1 members of this copy.
  failing_vfs.iVersion = 1;
  failing_vfs.szOsFile = sizeof(FailingFile);
  failing_vfs.zName = "kor_failing";
  // Each forwarding call reads the real VFS back from pAppData.
  failing_vfs.pAppData = real;
  failing_vfs.xOpen = failing_open;
  // Lambdas with no captures convert to the plain function pointers the VFS fields need.
  failing_vfs.xDelete = [](sqlite3_vfs* v, const char* n, int s) {
    auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
    return r->xDelete(r, n, s);
  };
  failing_vfs.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) {
    auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
    return r->xAccess(r, n, f, o);
  };
  failing_vfs.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* o) {
    auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
    return r->xFullPathname(r, n, size, o);
  };
  sqlite3_vfs_register(&failing_vfs, 0);
}

TEST_F(Crossings, AFailedCommitLeavesTheConnectionOutsideATransaction) {
  register_failing_vfs();
  // The file lives in A's temporary folder, which is why the same path can be opened again at the
  // end.
  const std::filesystem::path file = a_->folder->path() / "failing.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              "kor_failing"),
              SQLITE_OK);
    Db db(raw);
    // WAL mode means the connection uses the xShm forwarding calls above.
    ASSERT_TRUE(exec_batch(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL").has_value());
    // The swap happens under A's database lock, so nothing else uses the old connection while it
    // is replaced.
    auto guard = lock_db(app());
    app().store.connection = std::move(db);
  }
  // tables_ready is reset so the extras tables are created on the new connection.
  lock_extras(app())->tables_ready = false;
  ensure_extras_tables(app());
  near(destination_);
  fail_writes = true;
  // Every write fails during this update, so its transaction cannot commit.
  update_encounters(app(), t0_);
  fail_writes = false;
  {
    auto db = lock_db(app());
    // A nonzero autocommit means the failed update left the connection outside a transaction.
    EXPECT_NE(sqlite3_get_autocommit(db.db()), 0);
  }
  // A later write is a write of its own, and it lasts.
  near(peer_text(0x45));
  // 60,000 ms later the once-per-minute gate lets the next update write.
  update_encounters(app(), t0_ + 60'000);
  // The connection is released before the file is opened again, so the count reads what reached
  // the file.
  app().store.connection.reset();
  auto reopened = open_database(file);
  ASSERT_TRUE(reopened.has_value());
  // The row written after the failure is there on the reopened file, so that write was not caught
  // up in the failed transaction.
  EXPECT_EQ(count_rows(reopened->get(), "SELECT COUNT(*) FROM encounters WHERE peer=?1", {peer_text(0x45)}), 1);
}

// A Transaction that goes out of scope without commit rolls back and leaves autocommit on. Once
// committed, its insert stays.
TEST(Transaction, RollsBackUnlessCommitted) {
  auto folder = std::make_unique<testing_support::TempDir>();
  auto db = open_database(folder->path() / "t.db");
  ASSERT_TRUE(db.has_value());
  sqlite3* c = db->get();
  ASSERT_TRUE(exec_batch(c, "CREATE TABLE t(x)").has_value());
  {
    auto transaction = Transaction::begin(c);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(exec_batch(c, "INSERT INTO t VALUES(1)").has_value());
  }
  EXPECT_NE(sqlite3_get_autocommit(c), 0);
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM t", {}), 0);
  {
    auto transaction = Transaction::begin(c);
    ASSERT_TRUE(exec_batch(c, "INSERT INTO t VALUES(2)").has_value());
    EXPECT_TRUE(transaction->commit().has_value());
  }
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM t", {}), 1);
}

}  // namespace
}  // namespace korvane::app
