// The read-only views through the dispatcher, over a fixture database: the room, an inactive group
// with members nearby, a conversation of 401 messages, a sender without a row, a peer two hops
// away, a stub without a key.
#include "korvane/app/appcore/views.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "appcore_fixture.hpp"
#include "korvane/app/messenger/groups.hpp"

namespace korvane::app::testing_support {
namespace {

// kBo is two hops away, with 401 messages.
constexpr char kStub[] = "00000000000000c1";   // a row without a key
constexpr char kNoRow[] = "00000000000000d1";  // sends in the room, has no row
constexpr char kGroup[] = "g:00000000000000f1";
// A fixed identity, so that the own id and key pictures in the golden snapshot stay the same.
constexpr char kAdaKey[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

class Views : public AppCoreFixture {
 protected:
  void SetUp() override {
    AppCoreFixture::SetUp();
    auto folder = std::make_unique<TempDir>();
    std::ofstream(folder->path() / kIdentityFileName) << kAdaKey;
    a_ = open_desk("Ada", std::move(folder));
    register_desk(*a_);
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_peer_stub(db.db(), kBo, "Bo", "b", 2, Bytes(32, 1), Bytes(), 1));
    EXPECT_TRUE(insert_peer_stub(db.db(), kStub, "Cy", "c", 3, Bytes(), Bytes(), 2));
    for (int i = 0; i < 401; ++i) {
      EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = fmt::format("b{:03}", i),
                                                     .convo = kBo,
                                                     .sender = kBo,
                                                     .kind = "text",
                                                     .body = fmt::format("m{}", i),
                                                     .ts = 1000 + i,
                                                     .status = kStatusUnread}));
    }
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "r1",
                                                   .convo = "#here",
                                                   .sender = kNoRow,
                                                   .kind = "room",
                                                   .body = "hi all",
                                                   .ts = 5000,
                                                   .status = kStatusUnread}));
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "r2",
                                                   .convo = "#here",
                                                   .sender = kBo,
                                                   .kind = "room",
                                                   .body = "hey",
                                                   .ts = 5001,
                                                   .status = kStatusUnread}));
    EXPECT_TRUE(save_group(db.db(), GroupRow{.id = kGroup, .admin = kBo, .members = {kBo, kStub}, .active = false},
                           "Trip", "t", 5, 1));
  }
  void near() {
    auto state = lock_state(*a_);
    state->nearby[kBo] = NearbyEntry{.id = 0xb1, .hops = 2};
    state->nearby[kStub] = NearbyEntry{.rssi = -50, .id = 0xc1, .hops = 1};
  }

  std::unique_ptr<Desk> a_{};
};

TEST_F(Views, TheRoom) {
  near();
  const Json view = call("chat", R"({"id":"#here"})").json();
  // Labels in ascending byte order; the sender without a row has none.
  const std::map<std::string, std::string> labels = {{a_->id(), "You"}, {kBo, "b Bo"}};
  std::string names;
  for (const auto& [id, label] : labels)
    names += (names.empty() ? "" : ",") + Json(id).dump() + ":" + Json(label).dump();
  EXPECT_EQ(write_canonical_json(view),
            R"({"id":"#here","peer":null,"reachable":true,"hops":null,"request":false,"safety":[],"messages":[)"
            R"({"id":"r1","convo":"#here","sender":"00000000000000d1","kind":"room","body":"hi all","ts":5000,)"
            R"("status":10,"mine":false,"expires":0,"reactions":{},"reply_to":null,"quote":null,"quote_author":null,)"
            R"("edited":false},{"id":"r2","convo":"#here","sender":"00000000000000b1","kind":"room","body":"hey",)"
            R"("ts":5001,"status":10,"mine":false,"expires":0,"reactions":{},"reply_to":null,"quote":null,)"
            R"("quote_author":null,"edited":false}],"names":{)" +
                names + R"(},"typing":false,"group":null})");
  EXPECT_EQ(call("person", R"({"id":"#here"})").text(), "null");
}

TEST_F(Views, AConversationOf401MessagesTwoHopsAway) {
  near();
  const Json view = call("chat", R"({"id":"00000000000000b1"})").json();
  ASSERT_EQ(view["messages"].size(), 400u);
  EXPECT_EQ(view["messages"][0]["id"], "b001");
  EXPECT_EQ(view["messages"][399]["id"], "b400");
  EXPECT_EQ(view["reachable"], true);
  EXPECT_EQ(view["hops"], 2);
  EXPECT_EQ(view["request"], true);
  EXPECT_EQ(view["safety"].size(), 6u);
  EXPECT_EQ(view["peer"]["name"], "Bo");
  EXPECT_FALSE(view["peer"].contains("pub"));
  // Reading marks nothing read.
  EXPECT_EQ(message(*a_, "b400")->status, kStatusUnread);
  // The snapshot agrees.
  const Json snapshot = call("snapshot").json();
  const Json* bo = nullptr;
  for (const Json& chat : snapshot["chats"]) {
    if (chat["id"] == kBo) bo = &chat;
  }
  ASSERT_TRUE(bo);
  EXPECT_EQ((*bo)["unread"], 401);
  EXPECT_EQ((*bo)["snippet"], "m400");
}

// The page gets the newest 400 rows oldest first; rows of equal time in the order they were written.
TEST_F(Views, MessagesOfEqualTimeStayInTheOrderTheyWereWritten) {
  constexpr char kEve[] = "00000000000000e1";
  {
    auto db = lock_db(*a_);
    for (const char* id : {"z2", "a1", "m3"}) {
      EXPECT_TRUE(
          insert_message(db.db(), MessageRow{.id = id, .convo = kEve, .sender = kEve, .kind = "text", .ts = 7}));
    }
    for (int i = 0; i < 399; ++i) {
      EXPECT_TRUE(
          insert_message(db.db(), MessageRow{.id = fmt::format("n{:03}", i), .convo = kEve, .sender = kEve, .ts = 8}));
    }
  }
  const Json messages = call("chat", Json{{"id", kEve}}.dump()).json()["messages"];
  ASSERT_EQ(messages.size(), 400u);
  EXPECT_EQ(messages[0]["id"], "m3");
  EXPECT_EQ(messages[1]["id"], "n000");
  EXPECT_EQ(messages[399]["id"], "n398");
  {
    auto db = lock_db(*a_);
    ASSERT_TRUE(exec_batch(db.db(), "DELETE FROM messages WHERE id LIKE 'n%'"));
  }
  const Json view = call("chat", Json{{"id", kEve}}.dump()).json();
  std::vector<std::string> ids;
  for (const Json& message : view["messages"]) ids.push_back(message["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"z2", "a1", "m3"}));
}

// A reply names the message it quotes by its wire id and author, and the page jumps to a message
// by its id here. Cy's message was kept under an id of its own where Bo's copy held the wire id
// first (or the other way round); the reply's jump goes to Cy's, on the page or beyond its 400
// rows, and never to Bo's copy.
TEST_F(Views, AReplyJumpsToTheMessageItQuotesOnThePageOrBeyondIt) {
  struct Case {
    const char* name;
    bool real_under_own_id;  // else under the wire id, and Bo's copy under an id of its own
    bool real_on_page;
    bool copy;              // Bo's copy is held (on the page)
    bool real_held = true;  // else Cy's message never came here
  };
  const Case cases[] = {
      {"BeyondThePageUnderItsOwnId", true, false, true},
      {"BeyondThePageUnderTheWireId", false, false, true},
      {"OnThePageUnderItsOwnId", true, true, true},
      {"BeyondThePageWithoutACopy", true, false, false},
      // Bo's message holds the wire id here, Cy's never came: the quote points nowhere.
      {"NeverHeldWhileAnotherAuthorsMessageHoldsTheId", true, false, true, false},
      {"NeverHeldNorAnyOther", true, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = fmt::format("g:00000000000000a{}", ++n);
    const std::string wire = fmt::format("wire{}", n);
    const std::string real_id = c.real_under_own_id ? fmt::format("local{}", n) : wire;
    {
      auto db = lock_db(*a_);
      ASSERT_TRUE(save_group(db.db(), GroupRow{.id = group, .admin = kBo, .members = {kBo, kStub, a_->id()}}, "Walk",
                             "w", 5, 1));
      MessageRow real{.id = real_id,
                      .convo = group,
                      .sender = kStub,
                      .kind = "text",
                      .body = "the real one",
                      .ts = c.real_on_page ? 5000 : 1,
                      .status = kStatusSeen};
      if (real_id != wire) real.origin = wire;
      if (c.real_held) {
        ASSERT_TRUE(insert_message(db.db(), real));
      }
      if (c.copy) {
        MessageRow copy{.id = c.real_under_own_id ? wire : fmt::format("copy{}", n),
                        .convo = group,
                        .sender = kBo,
                        .kind = "text",
                        .body = "the copy",
                        .ts = 4000,
                        .status = kStatusSeen};
        if (copy.id != wire) copy.origin = wire;
        ASSERT_TRUE(insert_message(db.db(), copy));
      }
      ASSERT_TRUE(exec_batch(db.db(), "BEGIN"));
      for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(insert_message(db.db(), MessageRow{.id = fmt::format("fill{}-{}", n, i),
                                                       .convo = group,
                                                       .sender = kBo,
                                                       .kind = "text",
                                                       .body = "more",
                                                       .ts = 100 + i,
                                                       .status = kStatusSeen}));
      }
      ASSERT_TRUE(exec_batch(db.db(), "COMMIT"));
      ASSERT_TRUE(insert_message(db.db(), MessageRow{.id = fmt::format("reply{}", n),
                                                     .convo = group,
                                                     .sender = a_->id(),
                                                     .kind = "text",
                                                     .body = "about Cy's",
                                                     .ts = 6000,
                                                     .status = kStatusSent,
                                                     .mine = true,
                                                     .reply_to = wire,
                                                     .quote = "the real one",
                                                     .quote_author = kStub}));
    }
    const Json view = call("chat", Json{{"id", group}}.dump()).json();
    const Json& messages = view["messages"];
    ASSERT_EQ(messages.size(), 400u);
    bool on_page = false;
    for (const Json& message : messages) on_page = on_page || message["id"] == real_id;
    EXPECT_EQ(on_page, c.real_on_page);
    EXPECT_EQ(messages.back()["id"], fmt::format("reply{}", n));
    EXPECT_EQ(messages.back()["reply_to"], c.real_held ? Json(real_id) : Json(nullptr));
    EXPECT_EQ(messages.back()["quote"], "the real one");
    // Cy has nothing on the page, yet the quote names them.
    EXPECT_EQ(view["names"].value(kStub, ""), "c Cy");
  }
}

// A reply without an author (as older peers sent them) points at the message of its wire id only
// when no other message here shares that id.
TEST_F(Views, AReplyWithoutAnAuthorPointsOnlyAtTheOneMessageOfItsId) {
  const std::string group = "g:00000000000000b1";
  {
    auto db = lock_db(*a_);
    ASSERT_TRUE(
        save_group(db.db(), GroupRow{.id = group, .admin = kBo, .members = {kBo, kStub, a_->id()}}, "Walk", "w", 5, 1));
    const auto add = [&](std::string id, std::string sender, std::optional<std::string> origin,
                         std::optional<std::string> reply_to, std::int64_t ts) {
      ASSERT_TRUE(insert_message(db.db(), MessageRow{.id = std::move(id),
                                                     .convo = group,
                                                     .sender = std::move(sender),
                                                     .kind = "text",
                                                     .body = "x",
                                                     .ts = ts,
                                                     .status = kStatusSeen,
                                                     .reply_to = reply_to,
                                                     .quote = reply_to ? std::optional<std::string>("x") : std::nullopt,
                                                     .origin = std::move(origin)}));
    };
    add("alone", kBo, std::nullopt, std::nullopt, 1);
    add("shared", kBo, std::nullopt, std::nullopt, 2);
    add("sharedcy", kStub, "shared", std::nullopt, 3);
    add("replyalone", kStub, std::nullopt, "alone", 4);
    add("replyshared", kStub, std::nullopt, "shared", 5);
  }
  const Json messages = call("chat", Json{{"id", group}}.dump()).json()["messages"];
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3]["reply_to"], "alone");
  EXPECT_EQ(messages[4]["reply_to"], nullptr);
  EXPECT_EQ(messages[4]["quote"], "x");
}

TEST_F(Views, AStubAndAnInactiveGroup) {
  near();
  const Json stub = call("chat", R"({"id":"00000000000000c1"})").json();
  EXPECT_EQ(stub["safety"], Json::array());
  EXPECT_EQ(stub["hops"], 1);
  const Json group = call("chat", Json{{"id", kGroup}}.dump()).json();
  EXPECT_EQ(group["reachable"], false);  // inactive, though both members are nearby
  EXPECT_EQ(group["hops"], nullptr);
  EXPECT_EQ(group["request"], false);
  EXPECT_EQ(group["group"]["active"], false);
  EXPECT_EQ(group["group"]["reachable"], 2);
  EXPECT_EQ(group["group"]["members"].size(), 2u);
  EXPECT_EQ(call("person", Json{{"id", kGroup}}.dump()).json()["name"], "Trip");

  const Json nothing = call("chat", R"({"id":"ffffffffffffffff"})").json();
  EXPECT_EQ(nothing["peer"], nullptr);
  EXPECT_EQ(nothing["messages"], Json::array());
  EXPECT_EQ(nothing["names"].size(), 1u);
  EXPECT_EQ(nothing["reachable"], false);
}

TEST_F(Views, TheSnapshotListsThePeopleInReach) {
  near();
  const Json snapshot = call("snapshot").json();
  std::map<std::string, std::pair<int, std::string>> nearby;
  for (const Json& person : snapshot["nearby"]) nearby[person["id"]] = {person["hops"], person["proximity"]};
  EXPECT_EQ(nearby[kBo], std::make_pair(2, std::string("2 hops away")));
  EXPECT_EQ(nearby[kStub], std::make_pair(1, std::string("Right here")));
  EXPECT_EQ(snapshot["id"], a_->id());
}

TEST_F(Views, GoldenSnapshotParts) {
  near();
  const Json snapshot = call("snapshot").json();
  // The people in reach nearest first, the room first among the chats with its last sender's name,
  // the 401 unread messages counted whole, the inactive group without messages not listed.
  const std::string want =
      R"({"nearby":[{"id":"00000000000000c1","name":"Cy","emoji":"c","color":3,"status":"","gender":"",)"
      R"("interests":[],"accepted":false,"blocked":false,"verified":false,"timer":0,"pinned":false,"archived":false,)"
      R"("first_seen":2,"last_seen":0,"hops":1,"rssi":-50,"proximity":"Right here"},{"id":"00000000000000b1",)"
      R"("name":"Bo","emoji":"b","color":2,"status":"","gender":"","interests":[],"accepted":false,"blocked":false,)"
      R"("verified":false,"timer":0,"pinned":false,"archived":false,"first_seen":1,"last_seen":0,"hops":2,)"
      R"("rssi":null,"proximity":"2 hops away"}],"mesh_count":2,"chats":[{"id":"#here","name":"Here",)"
      R"("emoji":"📍","color":0,"reachable":true,"request":false,"pinned":true,"archived":false,"group":false,)"
      R"("snippet":"Bo: hey","ts":5001,"unread":2,"mine":false,"status":10,"kind":"room"},)"
      R"({"id":"00000000000000b1","name":"Bo","emoji":"b","color":2,"reachable":true,"request":true,"pinned":false,)"
      R"("archived":false,"group":false,"snippet":"m400","ts":1400,"unread":401,"mine":false,"status":10,)"
      R"("kind":"text"}],"requests":1})";
  EXPECT_EQ(write_canonical_json(Json{{"nearby", snapshot["nearby"]},
                                      {"mesh_count", snapshot["mesh_count"]},
                                      {"chats", snapshot["chats"]},
                                      {"requests", snapshot["requests"]}}),
            want);
}

// The whole snapshot of the fixture against a committed file, written out with two-space indents
// (the page gets the compact form of the same document). After an intended change of the
// document, write the file anew and review its diff:
//   KORVANE_UPDATE_GOLDEN=1 ./korvane_appcore_test --gtest_filter=Views.GoldenSnapshot
TEST_F(Views, GoldenSnapshot) {
  near();
  const std::string text = call("snapshot").text();
  const std::optional<Json> snapshot = parse_json(text);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(write_canonical_json(*snapshot), text);
  const std::string got = snapshot->dump(2, ' ', false) + "\n";
  const std::filesystem::path golden = std::filesystem::path(KOR_GOLDEN_DIR) / "views_snapshot.json";
  if (const char* update = std::getenv("KORVANE_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::ofstream(golden, std::ios::binary) << got;
    GTEST_SKIP() << "wrote " << golden;
  }
  std::ifstream file(golden, std::ios::binary);
  ASSERT_TRUE(file) << golden;
  std::stringstream want;
  want << file.rdbuf();
  EXPECT_EQ(got, want.str()) << "regenerate with KORVANE_UPDATE_GOLDEN=1 after an intended change";
}

}  // namespace
}  // namespace korvane::app::testing_support
