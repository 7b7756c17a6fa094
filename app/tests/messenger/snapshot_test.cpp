// The snapshot and conversation views, and what a nearby list changes around them.
#include <gtest/gtest.h>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

// Bo's 16-hex-digit peer id; the nearby entries later keyed by it carry .id = 0xb1, its last byte.
constexpr char kBo[] = "00000000000000b1";

// Only Ada runs as a desk; every other person, message, group and nearby entry is written straight
// into her database or state, and then her snapshot or chat view is built and checked.
class Snapshot : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("Ada");
  }

  // A stored person with a 32-byte key (so it counts as met).
  void person(std::string_view id, std::string_view name, bool accepted = true) {
    auto db = lock_db(*a_);
    // A 32-byte key marks the person as met; the PeopleMet test shows that an empty key, a 16-byte
    // key or a group's row does not count.
    EXPECT_TRUE(insert_peer_stub(db.db(), id, name, "b", 2, Bytes(32, 1), Bytes(), 1));
    // An unaccepted person's chat shows as a request, as the golden document's "request":true and
    // "requests":1 show.
    EXPECT_TRUE(set_peer_field(db.db(), id, "accepted", accepted ? 1 : 0));
  }
  void store(MessageRow row) {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_message(db.db(), row));
  }
  void nearby(std::initializer_list<std::pair<std::string, NearbyEntry>> entries) {
    auto state = lock_state(*a_);
    // The map is cleared first, so each call replaces the whole nearby list instead of adding to
    // it.
    state->nearby.clear();
    for (const auto& [id, entry] : entries) state->nearby[id] = entry;
  }
  Json snap() { return build_snapshot(*a_); }
  // Keeps the items' order, which several tests compare exactly.
  std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item["id"]);
    return out;
  }

  std::unique_ptr<Desk> a_;
};

// Any new field, renamed key or change in key order in the snapshot breaks this string, so it must
// be updated together with the snapshot builder.
TEST_F(Snapshot, GoldenDocumentInThePagesKeyOrder) {
  person(kBo, "Bo", false);
  store(MessageRow{
      .id = "m1", .convo = kBo, .sender = kBo, .kind = "text", .body = "hey", .ts = 5, .status = kStatusUnread});
  // One hop at -60 dBm gives "Very close" and a mesh_count of 1.
  nearby({{kBo, NearbyEntry{.rssi = -60, .id = 0xb1, .visible = true, .hops = 1}}});
  // Computed rather than written in, because the desk's identity key is made fresh when the desk
  // opens.
  const auto key = own_key_pictures(a_->app->identity);
  const std::string bo =
      R"({"id":"00000000000000b1","name":"Bo","emoji":"b","color":2,"status":"","gender":"","interests":[],)"
      R"("accepted":false,"blocked":false,"verified":false,"timer":0,"pinned":false,"archived":false,)"
      R"("first_seen":1,"last_seen":0)";
  const std::string want =
      R"({"id":")" + a_->id() +
      R"(","me":{"name":"Ada","emoji":"e","color":1,"status":"","gender":"","interests":[],"visible":true},)"
      R"("onboarded":true,"radio":"","nearby":[)" +
      bo +
      R"(,"hops":1,"rssi":-60,"proximity":"Very close"}],"mesh_count":1,)"
      R"("chats":[{"id":"00000000000000b1","name":"Bo","emoji":"b","color":2,"reachable":true,"request":true,)"
      R"("pinned":false,"archived":false,"group":false,"snippet":"hey","ts":5,"unread":1,"mine":false,)"
      R"("status":10,"kind":"text"}],"requests":1,"typing":[],"read_receipts":true,"typing_indicator":true,)"
      R"("notifications":true,"theme":"system","sticker_tint":false,"carry":true,"crossings":true,"key":[")" +
      key[0] + R"(",")" + key[1] + R"(",")" + key[2] + R"(",")" + key[3] + R"(",")" + key[4] + R"(",")" + key[5] +
      R"("],"ext":{"media":null,"games":{"waiting":0,"error":null},"boardnet":{"posts":[]},)"
      R"("badges":{"mine":null,"officials":{},"lists":[],"canVerify":false},"extras":{"finds":{},"crossed":{},"met":1,"carrying":0}}})";
  // Canonical JSON fixes the key order, so the comparison is exact text.
  EXPECT_EQ(write_canonical_json(snap()), want);
}

TEST_F(Snapshot, KeyPicturesOfAFixedKeyMatchAnIndependentDigest) {
  // Indexes from sha256("korvane-self" || key) computed outside this code base (python3 hashlib):
  // key 00 01 .. 1f -> digest 4f ce 62 cb 6a 84 -> 15 14 34 11 42 4;
  // key ff x 32    -> digest 7f c7 2e af 3a d4 -> 63 7 46 47 58 20.
  core::Identity identity;
  // First fixed key: bytes 0, 1, ..., 31.
  for (std::size_t i = 0; i < 32; ++i) identity.x25519_public[i] = static_cast<std::uint8_t>(i);
  // The expected pictures are taken as given from the digest worked out outside this code; if the
  // key-to-picture mapping changes, both arrays must be recomputed the same way.
  EXPECT_EQ(own_key_pictures(identity), (std::array<std::string, 6>{"\U0001F984", "\U0001F426", "\U0001F34E",
                                                                    "\U0001F435", "\U0001F355", "\U0001F43C"}));
  // Second fixed key: every byte 0xff.
  identity.x25519_public.fill(0xff);
  EXPECT_EQ(own_key_pictures(identity), (std::array<std::string, 6>{"\U0001FA90", "\U0001F981", "\u26BD", "\U0001F3C0",
                                                                    "\U0001F511", "\U0001F980"}));
  // The desk's own pictures stay the same from call to call.
  EXPECT_EQ(snap()["key"], snap()["key"]);
}

TEST_F(Snapshot, NearbyOrderLabelsAndWhoCounts) {
  const std::string p1 = "00000000000000a1", p2 = "00000000000000a2", p3 = "00000000000000a3", p4 = "00000000000000a4",
                    hidden = "00000000000000a5", blocked = "00000000000000a6", rowless = "00000000000000a7";
  // Names come out as "na1" through "na6".
  for (const std::string& id : {p1, p2, p3, p4, hidden, blocked}) person(id, "n" + id.substr(14));
  set_field(*a_, blocked, "blocked", 1);
  for (const std::string& id : {hidden, blocked}) {
    store(MessageRow{
        .id = "m" + id, .convo = id, .sender = id, .kind = "text", .body = "x", .ts = 1, .status = kStatusUnread});
  }
  // p2 has no rssi, p4 is two hops away, hidden is not visible, and rowless has no stored person.
  nearby({{p1, {.rssi = -50, .id = 1, .hops = 1}},
          {p2, {.id = 2, .hops = 1}},
          {p3, {.rssi = -80, .id = 3, .hops = 1}},
          {p4, {.rssi = -40, .id = 4, .hops = 2}},
          {hidden, {.rssi = -30, .id = 5, .visible = false, .hops = 1}},
          {blocked, {.rssi = -70, .id = 6, .hops = 1}},
          {rowless, {.rssi = -20, .id = 7, .hops = 1}}});
  const Json doc = snap();
  // Entries one hop away with an rssi come first, strongest first (-50, -70, -80); then p2, one
  // hop away with no rssi; then the two-hop p4. Hidden and rowless are left out, while blocked
  // stays.
  EXPECT_EQ(ids_of(doc["nearby"]), (std::vector<std::string>{p1, blocked, p3, p2, p4}));
  std::vector<std::string> labels;
  for (const Json& item : doc["nearby"]) labels.push_back(item["proximity"]);
  // Going by the entries: -50 reads "Right here", -70 "Nearby", -80 "A bit further", no rssi
  // "Nearby", and two hops "2 hops away".
  EXPECT_EQ(labels, (std::vector<std::string>{"Right here", "Nearby", "A bit further", "Nearby", "2 hops away"}));
  EXPECT_TRUE(doc["nearby"][3]["rssi"].is_null());
  EXPECT_EQ(doc["nearby"][1]["blocked"], true);
  // Seven entries minus the hidden one gives 6.
  EXPECT_EQ(doc["mesh_count"], 6);  // the row-less entry counts, the hidden one does not
  // The hidden peer's chat is reachable; the blocked person has no chat.
  EXPECT_EQ(ids_of(doc["chats"]), std::vector<std::string>{hidden});
  EXPECT_EQ(doc["chats"][0]["reachable"], true);
}

// The room "#here" is never pinned here, yet it shows as pinned and first among the pinned chats
// by time.
TEST_F(Snapshot, ChatEntriesSnippetsAndOrder) {
  person(kBo, "Bo");
  const std::string quiet = "00000000000000c1";
  person(quiet, "Quiet");
  set_field(*a_, quiet, "pinned", 1);
  {
    auto db = lock_db(*a_);
    // Trip holds Ada and Bo, so it is reachable while Bo is nearby; Solo holds only Ada.
    EXPECT_TRUE(save_group(db.db(), GroupRow{.id = "g:00000000000000f1", .admin = a_->id(), .members = {a_->id(), kBo}},
                           "Trip", "t", 5, 1));
    EXPECT_TRUE(save_group(db.db(), GroupRow{.id = "g:00000000000000f2", .admin = a_->id(), .members = {a_->id()}},
                           "Solo", "s", 5, 1));
  }
  store(MessageRow{
      .id = "r1", .convo = "#here", .sender = kBo, .kind = "room", .body = "hi room", .ts = 10, .status = kStatusSeen});
  store(MessageRow{.id = "q1",
                   .convo = quiet,
                   .sender = a_->id(),
                   .kind = "text",
                   .body = "mine",
                   .ts = 20,
                   .status = kStatusSent,
                   .mine = true});
  store(MessageRow{.id = "b1",
                   .convo = kBo,
                   .sender = a_->id(),
                   .kind = "text",
                   .body = "yo",
                   .ts = 30,
                   .status = kStatusDelivered,
                   .mine = true});
  store(MessageRow{.id = "g1",
                   .convo = "g:00000000000000f1",
                   .sender = "00000000000000dd",
                   .kind = "text",
                   .body = "from a stranger",
                   .ts = 40,
                   .status = kStatusUnread});
  store(MessageRow{.id = "g2",
                   .convo = "g:00000000000000f2",
                   .sender = a_->id(),
                   .kind = "sys",
                   .body = "You created the group",
                   .ts = 50,
                   .status = kStatusSeen,
                   .mine = true});
  // No rssi is needed: reachability only asks who is nearby.
  nearby({{kBo, {.id = 0xb1, .hops = 1}}});
  const Json chats = snap()["chats"];
  // Pinned first (the room and Quiet, newest first), then the rest newest first.
  EXPECT_EQ(ids_of(chats), (std::vector<std::string>{quiet, "#here", "g:00000000000000f2", "g:00000000000000f1", kBo}));
  // Snippet prefixes, as checked below: own messages get "You: ", a room message gets its sender's
  // name, a "sys" message gets none, and a sender with no stored row gets "Someone: ".
  EXPECT_EQ(chats[0]["snippet"], "You: mine");
  EXPECT_EQ(chats[1]["name"], "Here");
  EXPECT_EQ(chats[1]["pinned"], true);
  EXPECT_EQ(chats[1]["reachable"], true);
  EXPECT_EQ(chats[1]["snippet"], "Bo: hi room");
  EXPECT_EQ(chats[2]["snippet"], "You created the group");
  EXPECT_EQ(chats[2]["reachable"], false);  // nobody of it nearby
  EXPECT_EQ(chats[3]["snippet"], "Someone: from a stranger");
  EXPECT_EQ(chats[3]["reachable"], true);  // Bo is nearby
  EXPECT_EQ(chats[3]["group"], true);
  EXPECT_EQ(chats[3]["unread"], 1);
  EXPECT_EQ(chats[4]["snippet"], "You: yo");
}

// The switches are not read as plain booleans. readReceipts "false" still gives true, typing "0"
// gives false, and stickerTint "true" gives false while "1" gives true. The theme is passed
// through even when it is an unlisted value.
TEST_F(Snapshot, SwitchesAndOnboarding) {
  set_pref(*a_, "readReceipts", "false");
  set_pref(*a_, "typing", "0");
  set_pref(*a_, "stickerTint", "true");
  set_pref(*a_, "theme", "sepia");
  Json doc = snap();
  EXPECT_EQ(doc["read_receipts"], true);
  EXPECT_EQ(doc["typing_indicator"], false);
  EXPECT_EQ(doc["sticker_tint"], false);
  EXPECT_EQ(doc["theme"], "sepia");
  set_pref(*a_, "stickerTint", "1");
  // A name of only spaces counts as not onboarded.
  lock_state(*a_)->profile.name = "   ";
  doc = snap();
  EXPECT_EQ(doc["sticker_tint"], true);
  EXPECT_EQ(doc["onboarded"], false);
}

// The people met: every stored person with a 32-byte key, not a group's row, counted by the
// database, by the extras' part and by the part of a desk without it alike; one more met shows.
TEST_F(Snapshot, PeopleMetAreThePeopleWithAKey) {
  person(kBo, "Bo");
  {
    auto db = lock_db(*a_);
    // Cy (empty key), Di (16-byte key) and the group's row are all left out, so only Bo counts and
    // met is 1.
    EXPECT_TRUE(insert_peer_stub(db.db(), "00000000000000c1", "Cy", "c", 3, Bytes(), Bytes(), 1));
    EXPECT_TRUE(insert_peer_stub(db.db(), "00000000000000c2", "Di", "d", 3, Bytes(16, 1), Bytes(), 1));
    EXPECT_TRUE(insert_peer_stub(db.db(), "g:00000000000000f1", "Trip", "t", 3, Bytes(32, 1), Bytes(), 1));
  }
  EXPECT_EQ(snap()["ext"]["extras"]["met"], 1);
  person("00000000000000c3", "Ed");
  EXPECT_EQ(snap()["ext"]["extras"]["met"], 2);
  // Without the extras' snapshot hook, the snapshot's own part must give the same count.
  a_->app->extras.snapshot = nullptr;
  EXPECT_EQ(snap()["ext"]["extras"]["met"], 2);
}

// An authorizer that refuses COMMIT, so the snapshot's read transaction cannot end normally.
int refuse_commit(void*, int action, const char* what, const char*, const char*, const char*) {
  // Denies only the COMMIT of a transaction, so the snapshot's reads succeed and only ending its
  // read transaction fails.
  return action == SQLITE_TRANSACTION && what != nullptr && std::string_view(what) == "COMMIT" ? SQLITE_DENY
                                                                                               : SQLITE_OK;
}

TEST_F(Snapshot, AFailedCommitLeavesTheConnectionOutsideTheReadTransaction) {
  person(kBo, "Bo");
  {
    auto db = lock_db(*a_);
    // Set under the desk's lock so the authorizer is in place before the snapshot takes the
    // connection.
    sqlite3_set_authorizer(db.db(), refuse_commit, nullptr);
  }
  const Json first = snap();
  {
    auto db = lock_db(*a_);
    // Rolled back rather than left open: every later write would silently join it.
    EXPECT_NE(sqlite3_get_autocommit(db.db()), 0);
    // Removed before the store below, whose insert must be able to commit.
    sqlite3_set_authorizer(db.db(), nullptr, nullptr);
  }
  store(MessageRow{.id = "m1", .convo = kBo, .sender = kBo, .kind = "text", .body = "hi", .ts = 5, .status = 10});
  EXPECT_EQ(ids_of(snap()["chats"]), std::vector<std::string>{kBo});
  EXPECT_EQ(first["id"], a_->id());
}

TEST_F(Snapshot, ModulesFillTheirOwnPart) {
  // Each hook replaces only its module's part under "ext"; games keeps its default, as checked
  // below.
  a_->app->media.snapshot = [](AppState&) { return Json{{"progress", Json::object()}}; };
  a_->app->extras.snapshot = [](AppState&) { return Json{{"finds", 1}}; };
  const Json ext = snap()["ext"];
  EXPECT_EQ(write_canonical_json(ext["media"]), R"({"progress":{}})");
  EXPECT_EQ(write_canonical_json(ext["extras"]), R"({"finds":1})");
  EXPECT_EQ(write_canonical_json(ext["games"]), R"({"waiting":0,"error":null})");
}

TEST_F(Snapshot, ChatViewOfAGroupNamesTheOwnMemberYou) {
  person(kBo, "Bo");
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(save_group(
        db.db(), GroupRow{.id = "g:00000000000000f1", .admin = kBo, .members = {kBo, a_->id(), "00000000000000dd"}},
        "Trip", "t", 5, 1));
  }
  nearby({{kBo, {.id = 0xb1, .hops = 1}}});
  Json view = chat_view(*a_, "g:00000000000000f1");
  // A group has no hop count and, unlike a peer's view (six entries), an empty safety list.
  EXPECT_EQ(view["hops"], nullptr);
  EXPECT_EQ(view["reachable"], true);
  EXPECT_EQ(view["safety"], Json::array());
  const Json& group = view["group"];
  EXPECT_EQ(group["admin"], kBo);
  // Counts the group's members that are nearby: Bo only.
  EXPECT_EQ(group["reachable"], 1);
  // The member whose id is Ada's own reads "You" with her profile emoji, and an id with no stored
  // person reads "Someone".
  EXPECT_EQ(group["members"][1]["name"], "You");
  EXPECT_EQ(group["members"][1]["emoji"], "e");
  EXPECT_EQ(group["members"][2]["name"], "Someone");
  // Inactive: not reachable even with members nearby.
  {
    auto db = lock_db(*a_);
    // Saved again as inactive, which must override Bo being nearby.
    EXPECT_TRUE(save_group(db.db(),
                           GroupRow{.id = "g:00000000000000f1", .admin = kBo, .members = {kBo}, .active = false},
                           "Trip", "t", 5, 1));
  }
  EXPECT_EQ(chat_view(*a_, "g:00000000000000f1")["reachable"], false);
  EXPECT_EQ(chat_view(*a_, kBo)["group"], nullptr);
  EXPECT_EQ(chat_view(*a_, kBo)["hops"], 1);
  EXPECT_EQ(chat_view(*a_, kBo)["safety"].size(), 6u);
}

// Whatever the snapshot keeps between builds must notice every committed change: through the
// store's functions, through raw SQL on the same connection, or through another connection.
TEST_F(Snapshot, EveryWriteBetweenTwoSnapshotsReachesTheChatList) {
  person(kBo, "Bo");
  EXPECT_TRUE(snap()["chats"].empty());
  store(MessageRow{
      .id = "m1", .convo = kBo, .sender = kBo, .kind = "text", .body = "one", .ts = 5, .status = kStatusUnread});
  EXPECT_EQ(snap()["chats"][0]["unread"], 1);
  // A second build with nothing written in between must give the same count.
  EXPECT_EQ(snap()["chats"][0]["unread"], 1);  // nothing written in between
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(mark_inbound_read(db.db(), kBo));
  }
  EXPECT_EQ(snap()["chats"][0]["unread"], 0);
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(delete_message(db.db(), "m1", 0));
  }
  EXPECT_TRUE(snap()["chats"].empty());
  // A write through another statement than the store's (another module's) counts too.
  {
    auto db = lock_db(*a_);
    ASSERT_EQ(sqlite3_exec(db.db(),
                           "INSERT INTO messages(id,convo,sender,kind,body,ts,status,mine,expires) "
                           "VALUES('m2','00000000000000b1','00000000000000b1','text','two',9,10,0,0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(snap()["chats"][0]["snippet"], "two");
  // Another connection's commit counts as well.
  {
    // A separate connection on the same database file; its update commits when the statement
    // finishes, before the next snapshot.
    Db other = *open_database(a_->folder->path() / kDatabaseFileName);
    ASSERT_EQ(sqlite3_exec(other.get(), "UPDATE messages SET body='three' WHERE id='m2'", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(snap()["chats"][0]["snippet"], "three");
}

// ---- A nearby list ----

TEST_F(Snapshot, ABlockedPeerNeverEntersTheNearbyMapAndARowlessOneIsCaughtUp) {
  person(kBo, "Bo");
  set_field(*a_, kBo, "blocked", 1);
  // Records each peer for which the game outbox is flushed.
  std::vector<std::optional<std::string>> flushed;
  a_->app->games.flush_game_outbox = [&flushed](AppState&, std::optional<std::string> peer) -> asio::awaitable<void> {
    flushed.push_back(peer);
    co_return;
  };
  // Report ids are padded to 16 hex digits, so 0xb1 is Bo (blocked) and 0xee has no stored person.
  mesh_->push(a_->app->own_id,
              ble::Nearby{{ble::NearbyReport{.id = 0xb1, .hops = 1}, ble::NearbyReport{.id = 0xee, .hops = 1}}});
  // Lets the pushed report be handled before the state is read.
  settle();
  const auto state = lock_state(*a_);
  EXPECT_FALSE(state->nearby.contains(kBo));
  EXPECT_TRUE(state->nearby.contains("00000000000000ee"));
  // Only the newly admitted peer gets a flush; blocked Bo gets none.
  EXPECT_EQ(flushed, (std::vector<std::optional<std::string>>{std::string("00000000000000ee")}));
  ASSERT_EQ(state->proximity_summary.size(), 1u);
  EXPECT_EQ(state->proximity_summary[0].label, "Nearby");
}

TEST_F(Snapshot, AFindSessionMarksEveryNearbyList) {
  bool live = true;
  // The session's liveness is read through `live`, so the test can end it between reports.
  a_->app->extras.find_live = [&live](AppState&, std::int64_t) { return live; };
  // The first report sets the baseline count of changes.
  see(*a_, {});
  const int changes = a_->notifier->changes();
  see(*a_, {});
  // An identical empty report still counts as one change while a find session is live.
  EXPECT_EQ(a_->notifier->changes(), changes + 1);
  live = false;
  see(*a_, {});
  // With the session ended, the same report changes nothing.
  EXPECT_EQ(a_->notifier->changes(), changes + 1);
}

}  // namespace
}  // namespace korvane::app::testing_support
