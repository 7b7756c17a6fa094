// Search, the people list and clearing a chat.
#include "korvane/app/appcore/search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "appcore_fixture.hpp"
#include "korvane/app/media/media.hpp"
#include "korvane/app/messenger/upkeep.hpp"

namespace korvane::app::testing_support {
namespace {

// kCy is blocked.
constexpr char kAsa[] = "00000000000000a5";   // "Åsa"
// Messages are filed under this id in HitsAreNamedAfterTheirConversation, and because no peer row
// is ever added for it, that test can check that such hits are left out of the answer.
constexpr char kGone[] = "00000000000000d1";  // messages without a peers row

// Ada's desk is registered, so call() dispatches to her, and three peers are set up with chosen
// last_seen values and one of them blocked, so each test can check blocked filtering and ordering
// by last_seen.
class Search : public AppCoreFixture {
 protected:
  void SetUp() override {
    AppCoreFixture::SetUp();
    a_ = open_desk("Ada");
    register_desk(*a_);
    // Bo and Åsa both get last_seen 300, a tie that PeopleListOrderAndFilter relies on to show
    // that equal times keep the store's order.
    add_person(kBo, "Bo", 300);
    add_person(kCy, "Cyan", 200);
    add_person(kAsa, "\xC3\x85sa", 300);  // Åsa
    set_field(*a_, kCy, "blocked", 1);
  }
  // Inserts a peer stub whose key is key_size bytes long; 31 gives a peer that the people list
  // leaves out. It then sets last_seen with its own UPDATE, binding id as ?1 and last_seen as ?2.
  void add_person(std::string_view id, std::string_view name, std::int64_t last_seen, std::size_t key_size = 32) {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_peer_stub(db.db(), id, name, "b", 2, Bytes(key_size, 1), Bytes(), 1));
    auto stmt = prepare(db.db(), "UPDATE peers SET last_seen=?2 WHERE id=?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(bind_text(stmt->get(), 1, id));
    ASSERT_TRUE(bind_int(stmt->get(), 2, last_seen));
    ASSERT_TRUE(app::run(stmt->get()));
  }
  // Every row is sent by kBo with status 10, so the convo, not the sender, decides which
  // conversation a hit belongs to; the "blocked" row below is Bo's words filed under Cy's chat.
  void message(std::string id, std::string convo, std::string body, std::int64_t ts, std::string kind = "text") {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = std::move(id),
                                                   .convo = std::move(convo),
                                                   .sender = kBo,
                                                   .kind = std::move(kind),
                                                   .body = std::move(body),
                                                   .ts = ts,
                                                   .status = 10}));
  }
  // Runs "search" through the dispatcher and keeps the message ids in the order given, so a test
  // checks both which hits come back and their order.
  std::vector<std::string> hits(std::string_view q) {
    Call answer = call("search", Json{{"q", q}}.dump());
    std::vector<std::string> out;
    const Json found = answer.json();
    for (const Json& hit : found["messages"]) out.push_back(hit["id"]);
    return out;
  }
  std::vector<std::string> people_found(std::string_view q) {
    Call answer = call("search", Json{{"q", q}}.dump());
    std::vector<std::string> out;
    const Json found = answer.json();
    for (const Json& person : found["people"]) out.push_back(person["name"]);
    return out;
  }

  std::unique_ptr<Desk> a_{};
};

// Query characters that SQL LIKE treats as special only match themselves: "100%" finds pct but not
// digits, and "a_b" does not find axb. The sticker and sys rows contain "hello" but never match,
// because only text kinds are searched here.
TEST_F(Search, MessageMatchingIsLiteralAndAsciiCaseBlind) {
  message("pct", kBo, "we are 100% sure", 10);
  message("digits", kBo, "we are 100 sure", 11);
  message("under", kBo, "a_b", 12);
  message("nounder", kBo, "axb", 13);
  message("slash", kBo, "c:\\dir", 14);
  message("upper", kBo, "HELLO there", 15);
  message("nordic", kBo, "\xC3\x85sa came", 16);  // Åsa
  message("sticker", kBo, "hello sticker", 17, "sticker");
  message("sys", kBo, "hello system", 18, "sys");
  struct Case {
    std::string q;
    std::vector<std::string> ids;
  };
  // Queries shorter than two characters once Unicode white space is trimmed return no hits at all.
  const std::vector<Case> cases = {
      {"100%", {"pct"}},
      {"a_b", {"under"}},
      {"c:\\", {"slash"}},
      {"hello", {"upper"}},
      {"\xC3\xA5sa", {}},                 // åsa does not find Åsa in bodies
      {"\xC3\x85sa", {"nordic"}},         // Åsa does
      {"a", {}},                          // one character
      {"  a \n", {}},                     // one character after trimming
      {"\xE2\x80\x83h\xE2\x80\x83", {}},  // em spaces are white space too
  };
  for (const Case& c : cases) EXPECT_EQ(hits(c.q), c.ids) << c.q;
}

// Names are lower-cased with full Unicode rules, unlike message bodies, so the lower-case query
// finds the capitalised name. Blocked Cyan is never returned.
TEST_F(Search, PeopleAreMatchedWithUnicodeLowerCasing) {
  EXPECT_EQ(people_found("\xC3\xA5sa"), std::vector<std::string>{"\xC3\x85sa"});
  EXPECT_EQ(people_found("BO"), std::vector<std::string>{"Bo"});
  EXPECT_EQ(people_found("cyan"), std::vector<std::string>{});  // blocked
  // 50 characters: the first 40 are searched.
  add_person("00000000000000e1", std::string(40, 'z'), 1);
  // The 50-character query is cut to 40 z's, which match the 40-z name.
  EXPECT_EQ(people_found(std::string(50, 'z')).size(), 1u);
  // 41 z's then y are cut to 40 z's, so the trailing y is never compared and the name still
  // matches.
  EXPECT_EQ(people_found(std::string(41, 'z') + "y").size(), 1u);
}

TEST_F(Search, HitsAreNamedAfterTheirConversation) {
  message("room", "#here", "hello room", 30, "room");
  message("bo", kBo, "hello\nbo\nline", 20);
  message("blocked", kCy, "hello cy", 25);
  message("rowless", kGone, "hello gone", 26);
  message("long", kBo, std::string(100, 'x') + "hello" + std::string(100, 'y'), 10);
  Call answer = call("search", R"({"q":"hello"})");
  const Json all = answer.json();
  const Json& found = all["messages"];
  // Of the five rows, the one in blocked Cy's chat and the one under kGone are dropped. The other
  // three come newest first: room (ts 30), bo (ts 20), long (ts 10).
  ASSERT_EQ(found.size(), 3u);
  // A room hit takes the room's name, emoji and colour 0 rather than a peer's, and its keys come
  // in a fixed order.
  EXPECT_EQ(found[0].dump(),
            R"({"convo":"#here","name":"Here","emoji":"📍","color":0,"id":"room","body":"hello room","ts":30})");
  // Line breaks in a hit's body are replaced with spaces.
  EXPECT_EQ(found[1]["body"], "hello bo line");
  EXPECT_EQ(found[1]["name"], "Bo");
  // Long bodies are cut to 160 characters.
  EXPECT_EQ(found[2]["body"], truncate_chars(std::string(100, 'x') + "hello" + std::string(100, 'y'), 160));
}

// The 60 newest matches whatever order they were written in, newest first; a left-out hit (here,
// a blocked person's) still takes one of the 60 places.
TEST_F(Search, TheSixtyNewestMatchesNewestFirst) {
  std::vector<int> times;
  for (int t = 1; t <= 70; ++t) times.push_back(t * 10);
  // The fixed seed 7 makes the insertion order unsorted but the same on every run.
  std::mt19937 shuffle(7);
  std::shuffle(times.begin(), times.end(), shuffle);
  for (int t : times) {
    // The hit at t=650 lands in blocked Cy's chat. Each non-matching "other words" row sits 1 ms
    // after a hit, so the hits are interleaved with rows that do not match.
    message(fmt::format("t{:03}", t), t == 650 ? kCy : kBo, "find me", t);
    message(fmt::format("o{:03}", t), kBo, "other words", t + 1);
  }
  // This row is the newest of all but is a sticker, so it never counts as a hit.
  message("newest-sticker", kBo, "find me", 10'000, "sticker");
  std::vector<std::string> want;
  // The times 700 down to 110 are the 60 places. Dropping 650 leaves 59 expected ids, and times of
  // 100 and below fall outside.
  for (int t = 700; t > 100; t -= 10) {
    if (t != 650) want.push_back(fmt::format("t{:03}", t));
  }
  EXPECT_EQ(hits("find me"), want);
}

// The short-key peer and the "g:" group stub are left out even though the short key's last_seen of
// 900 would rank it second. Unlike search, the list includes blocked Cyan.
TEST_F(Search, PeopleListOrderAndFilter) {
  add_person("00000000000000f1", "Short key", 900, 31);
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_peer_stub(db.db(), "g:0000000000000001", "Group", "g", 0, Bytes(32, 1), Bytes(), 1));
  }
  add_person("00000000000000f2", "Newest", 1000);
  Call answer = call("people");
  std::vector<std::string> names;
  const Json list = answer.json();
  for (const Json& person : list) names.push_back(person["name"]);
  // Bo and Åsa share last_seen 300 and keep the store's order; blocked Cyan is listed.
  EXPECT_EQ(names, (std::vector<std::string>{"Newest", "Bo", "\xC3\x85sa", "Cyan"}));
  for (const std::string& name : names) {
    EXPECT_NE(name, "Short key");
    EXPECT_NE(name, "Group");
  }
}

// The id written out is Bo's. Clearing it removes only Bo's message and leaves both the room
// message and Bo's peer row. Each call, even on the unknown id "nothing", answers null and bumps
// the notifier exactly once.
TEST_F(Search, ClearingAChatDeletesOnlyItsMessages) {
  message("m1", kBo, "one", 1);
  message("m2", "#here", "two", 2, "room");
  int changes = a_->notifier->changes();
  EXPECT_EQ(call("clear_chat", R"({"id":"00000000000000b1"})").text(), "null");
  // The name is qualified because the fixture's own message() helper hides the base class's row
  // lookup.
  EXPECT_FALSE(this->MessengerFixture::message(*a_, "m1"));
  EXPECT_TRUE(this->MessengerFixture::message(*a_, "m2"));
  EXPECT_TRUE(peer(*a_, kBo));
  EXPECT_EQ(a_->notifier->changes(), ++changes);
  EXPECT_EQ(call("clear_chat", R"({"id":"nothing"})").text(), "null");
  EXPECT_EQ(a_->notifier->changes(), ++changes);
}

// Received files go with their messages at once, as a deleted message's does, not at the media
// folder's hourly sweep: when their chat is cleared, and when they expire.
TEST_F(Search, ClearingAChatOrExpiryRemovesItsReceivedFilesAtOnce) {
  // These callbacks tie each message's file to its deletion, so clearing a chat or expiry removes
  // files without waiting for the sweep.
  install_media_callbacks(*a_->app);
  const std::filesystem::path media = media_folder(a_->folder->path());
  std::filesystem::create_directories(media);
  for (const char* name : {"photo00001", "photo00002", "photo00003"}) std::ofstream(media / name) << "pixels";
  message("photo00001", kBo, "{}", 1, "image");
  message("photo00002", kAsa, "{}", 2, "image");
  {
    auto db = lock_db(*a_);
    // Inserted directly because the message() helper always uses kBo as sender and sets no expiry.
    // This row expires 1000 ms from the clock's now.
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "photo00003",
                                                   .convo = kAsa,
                                                   .sender = kAsa,
                                                   .kind = "image",
                                                   .body = "{}",
                                                   .ts = 3,
                                                   .status = 10,
                                                   .expires = now_ms(*a_) + 1000}));
  }
  EXPECT_EQ(call("clear_chat", R"({"id":"00000000000000b1"})").text(), "null");
  EXPECT_FALSE(std::filesystem::exists(media / "photo00001"));
  EXPECT_TRUE(std::filesystem::exists(media / "photo00002"));

  // 1001 ms takes the clock just past the expiry, and the tick's upkeep deletes the row and its
  // file. photo00002 in Åsa's chat survives both steps.
  advance_ms(1001);
  run(tick(*a_->app));
  EXPECT_FALSE(this->MessengerFixture::message(*a_, "photo00003"));
  EXPECT_FALSE(std::filesystem::exists(media / "photo00003"));
  EXPECT_TRUE(std::filesystem::exists(media / "photo00002"));
}

TEST(SearchText, LowerCasingAndTrimming) {
  EXPECT_EQ(lower_case_text("\xC3\x85SA"), "\xC3\xA5sa");
  EXPECT_EQ(lower_case_text("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two characters in the root locale
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x83 a b\t\n"), "a b");
  // like_pattern escapes each backslash, % and _ with a backslash and wraps the result in %. So a,
  // \, %, _ becomes %a\\\%\_%.
  EXPECT_EQ(like_pattern("a\\%_"), "%a\\\\\\%\\_%");
}

}  // namespace
}  // namespace korvane::app::testing_support
