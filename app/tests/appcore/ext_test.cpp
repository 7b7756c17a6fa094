// The module command dispatcher: routing, the badges actions over a fake badges module, and the
// extras find actions with the payloads they send, captured on the fake mesh.
#include "korvane/app/appcore/ext.hpp"

#include <gtest/gtest.h>

#include "appcore_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

// Badges port for tests: it builds texts from the profile name, always refuses imports with a
// fixed message, and counts clear, republish and reset calls.
class FakeBadges final : public BadgesPort {
 public:
  std::string own_code_text(AppState&, const Profile& profile) override { return "korvane-id:" + profile.name; }
  std::string own_key_text(AppState&) override { return "korvane-key:k"; }
  // Records every text it receives, including "" when the import action gets no usable text.
  asio::awaitable<std::pair<bool, std::string>> import_badge(AppState&, std::string text) override {
    imported.push_back(text);
    co_return std::make_pair(false, std::string("Credential is too long"));
  }
  Result<void> clear_own_badge(AppState&) override {
    ++cleared;
    return {};
  }
  Result<void> republish_profile(AppState&) override {
    ++republished;
    return {};
  }
  void reset(AppState&) override { ++resets; }

  std::vector<std::string> imported{};
  int cleared = 0;
  int republished = 0;
  int resets = 0;
};

// Extras port that keeps find sessions in a map keyed by peer id; find_until returns nullopt for a
// peer with no session.
class FakeExtras final : public ExtrasPort {
 public:
  std::optional<std::int64_t> find_until(AppState&, const std::string& peer_id) override {
    auto it = finds.find(peer_id);
    if (it == finds.end()) return std::nullopt;
    return it->second.until;
  }
  void put_find(AppState&, const std::string& peer_id, FindSession session) override { finds[peer_id] = session; }
  // Returns whether a session existed, which find-stop uses to decide whether to send.
  bool remove_find(AppState&, const std::string& peer_id) override { return finds.erase(peer_id) > 0; }
  // Only counts calls; expiry here never removes sessions.
  void expire_finds(AppState&) override { ++expired; }
  void reset(AppState&) override { finds.clear(); }

  std::map<std::string, FindSession> finds{};
  int expired = 0;
};

// Ada and Bo exchange cards, Ada sees Bo and marks him accepted, and only Ada is registered. The
// fake ports are installed after registration.
class Ext : public AppCoreFixture {
 protected:
  void SetUp() override {
    AppCoreFixture::SetUp();
    a_ = open_desk("Ada");
    b_ = open_desk("Bo");
    exchange_cards(*a_, *b_);
    see(*a_, {b_.get()});
    set_field(*a_, b_->id(), "accepted", 1);
    register_desk(*a_);
    core_.modules.badges = badges_;
    core_.modules.extras = extras_;
  }
  // Builds the ext argument object. An empty Json here becomes null under "args", which the media
  // handler below records as "badnull".
  Call ext(std::string_view module, std::string_view action, const Json& args) {
    Json call_args = Json::object();
    call_args["module"] = module;
    call_args["action"] = action;
    call_args["args"] = args;
    return call("ext", call_args.dump());
  }
  // Adds Bo's id to the given args so the find actions target him.
  Json with_id(Json more = Json::object()) {
    more["id"] = b_->id();
    return more;
  }
  // Collects the payloads of the given kind that Ada sent to Bo over the fake mesh.
  std::vector<Json> sent(std::string_view kind) { return payloads_of_kind(*a_, *b_, kind); }

  std::unique_ptr<Desk> a_{}, b_{};
  std::shared_ptr<FakeBadges> badges_ = std::make_shared<FakeBadges>();
  std::shared_ptr<FakeExtras> extras_ = std::make_shared<FakeExtras>();
};

// Known modules with no handler give the not-available sentence, and an unknown action of a known
// module is named in the error.
TEST_F(Ext, RoutingByModuleName) {
  EXPECT_EQ(ext("Media", "Code", {}).error(), "unknown module Media");
  EXPECT_EQ(ext("badge", "code", {}).error(), "unknown module badge");
  EXPECT_EQ(ext("", "code", {}).error(), "unknown module ");
  for (const char* module : {"media", "games", "boardnet"}) {
    EXPECT_EQ(ext(module, "anything", {}).error(), "This feature isn't available yet.") << module;
  }
  EXPECT_EQ(ext("badges", "Code", {}).error(), "unknown action Code");
  // The bare "find" is not an extras action, so nothing is stored.
  EXPECT_EQ(ext("extras", "find", with_id()).error(), "unknown action find");
  EXPECT_TRUE(extras_->finds.empty());

  // A registered handler gets the action and args, and its answer passes unchanged.
  std::vector<std::string> seen;
  // The handler's Result passes through unchanged, both the success Json and the failure sentence.
  core_.modules.media = [&](AppState&, std::string action, Json args) -> asio::awaitable<Result<Json>> {
    seen.push_back(action + args.dump());
    if (action == "bad") co_return fail(Errc::kInvalidInput, "Files can be up to 4 MB over Bluetooth");
    co_return Json{{"ok", true}};
  };
  EXPECT_EQ(ext("media", "open", Json{{"id", "x"}}).text(), R"({"ok":true})");
  EXPECT_EQ(ext("media", "bad", {}).error(), "Files can be up to 4 MB over Bluetooth");
  EXPECT_EQ(seen, (std::vector<std::string>{R"(open{"id":"x"})", "badnull"}));
  // With the badges port cleared, that module answers as not available.
  core_.modules.badges = nullptr;
  EXPECT_EQ(ext("badges", "code", {}).error(), "This feature isn't available yet.");
}

// "code" ignores its args and announces no change. "import" passes "" when text is missing or not
// a text. "remove" clears the badge, republishes the profile and empties the "official" pref.
TEST_F(Ext, BadgesActions) {
  const int changes = a_->notifier->changes();
  EXPECT_EQ(ext("badges", "code", Json{{"ignored", 1}}).text(), R"({"code":"korvane-id:Ada","key":"korvane-key:k"})");
  EXPECT_EQ(a_->notifier->changes(), changes);
  EXPECT_EQ(ext("badges", "import", Json::object()).text(), R"({"ok":false,"msg":"Credential is too long"})");
  EXPECT_EQ(ext("badges", "import", Json{{"text", 5}}).text(), R"({"ok":false,"msg":"Credential is too long"})");
  EXPECT_EQ(ext("badges", "import", Json{{"text", "t"}}).ok(), true);
  EXPECT_EQ(badges_->imported, (std::vector<std::string>{"", "", "t"}));
  set_pref(*a_, "official", "token");
  EXPECT_EQ(ext("badges", "remove", {}).text(), "null");
  EXPECT_EQ(badges_->cleared, 1);
  EXPECT_EQ(badges_->republished, 1);
  auto db = lock_db(*a_);
  // The "official" pref set to "token" above is empty after remove.
  EXPECT_EQ(get_pref(db.db(), "official"), "");
}

// find-ask is refused for a missing id, an unaccepted peer, a group, an unknown id, a non-text id
// and a blocked accepted peer. In each case no payload is sent and no session is stored.
TEST_F(Ext, FindAskOnlyForAcceptedPeople) {
  const std::string group = "g:0000000000000001";
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_peer_stub(db.db(), group, "Club", "g", 0, Bytes(), Bytes(), 1));
    EXPECT_TRUE(set_peer_field(db.db(), group, "accepted", 1));
    EXPECT_TRUE(insert_peer_stub(db.db(), "00000000000000c1", "Cy", "c", 0, Bytes(32, 1), Bytes(), 1));
  }
  for (const Json& args : {Json::object(), Json{{"id", "00000000000000c1"}}, Json{{"id", group}},
                           Json{{"id", "ffffffffffffffff"}}, Json{{"id", 7}}}) {
    EXPECT_EQ(ext("extras", "find-ask", args).error(), "Only people you've accepted can be found") << args.dump();
  }
  set_field(*a_, b_->id(), "blocked", 1);
  EXPECT_EQ(ext("extras", "find-ask", with_id()).error(), "Only people you've accepted can be found");
  EXPECT_TRUE(sent("find").empty());
  EXPECT_TRUE(extras_->finds.empty());
}

// A find is sent unless the session's until is later than now; an until of 0 counts as unanswered,
// so asking again sends again.
TEST_F(Ext, FindAskSendsUnlessAFindIsLive) {
  int changes = a_->notifier->changes();
  EXPECT_EQ(ext("extras", "find-ask", with_id()).text(), "null");
  ASSERT_EQ(sent("find").size(), 1u);
  // The find payload carries no "b" member.
  EXPECT_FALSE(sent("find")[0].contains("b"));
  // The session is stored with asked set and until left at its default.
  EXPECT_EQ(extras_->finds[b_->id()], (FindSession{.asked = true}));
  // Each sent find announces exactly one change.
  EXPECT_EQ(a_->notifier->changes(), ++changes);
  // Unanswered (until 0): asks again.
  EXPECT_EQ(ext("extras", "find-ask", with_id()).text(), "null");
  EXPECT_EQ(sent("find").size(), 2u);
  // Live: nothing sent, nothing announced.
  extras_->finds[b_->id()].until = now_ms(*a_) + 1000;
  changes = a_->notifier->changes();
  EXPECT_EQ(ext("extras", "find-ask", with_id()).text(), "null");
  EXPECT_EQ(sent("find").size(), 2u);
  EXPECT_EQ(a_->notifier->changes(), changes);
}

// find-stop calls expire_finds each time and sends findend only when remove_find reports that a
// session was there.
TEST_F(Ext, FindStopSendsOnlyWhenAnEntryWentAway) {
  EXPECT_EQ(ext("extras", "find-stop", with_id()).text(), "null");
  EXPECT_TRUE(sent("findend").empty());
  EXPECT_EQ(extras_->expired, 1);
  extras_->finds[b_->id()] = FindSession{.until = 5};
  EXPECT_EQ(ext("extras", "find-stop", with_id()).text(), "null");
  EXPECT_EQ(sent("findend").size(), 1u);
  EXPECT_EQ(extras_->expired, 2);
  EXPECT_TRUE(extras_->finds.empty());
}

// Allowing sends findok with x = now + 600000 and stores that value as until with asked set; it
// also expires finds once.
TEST_F(Ext, FindAnswers) {
  const std::int64_t now = now_ms(*a_);
  EXPECT_EQ(ext("extras", "find-answer", with_id(Json{{"allow", true}, {"note", "ignored"}})).text(), "null");
  ASSERT_EQ(sent("findok").size(), 1u);
  EXPECT_EQ(sent("findok")[0]["x"], now + 600000);
  EXPECT_FALSE(sent("findok")[0].contains("b"));
  EXPECT_EQ(extras_->finds[b_->id()], (FindSession{.until = now + 600000, .asked = true}));
  EXPECT_EQ(extras_->expired, 1);

  struct Case {
    Json args;
    std::optional<std::string> body;  // nothing: no "b"
  };
  const std::string hundred(100, 'n');
  // Only boolean true allows; "true" and 1 refuse. The note is trimmed, a blank note omits "b", a
  // 100-character note is cut to 80, and a non-text note is dropped.
  const std::vector<Case> cases = {
      {Json{{"allow", "true"}, {"note", "  word  "}}, "word"},
      {Json{{"allow", 1}, {"note", " \t "}}, std::nullopt},
      {Json{{"note", hundred}}, std::string(80, 'n')},
      {Json{{"allow", false}, {"note", 3}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ext("extras", "find-answer", with_id(cases[i].args)).text(), "null");
    auto refusals = sent("findno");
    ASSERT_EQ(refusals.size(), i + 1);
    if (cases[i].body) {
      EXPECT_EQ(refusals.back()["b"], *cases[i].body);
    } else {
      EXPECT_FALSE(refusals.back().contains("b"));
    }
    // A refusal leaves no session for Bo.
    EXPECT_FALSE(extras_->finds.contains(b_->id()));
  }
  EXPECT_EQ(extras_->expired, 1);  // refusals do not expire finds
}

// A clock at -5000 ms counts as 0, so until becomes 0 + 600000 = 600000 rather than 595000.
TEST_F(Ext, AClockBeforeTheEpochCountsFromZero) {
  clock_->set_utc_ms(-5000);
  EXPECT_EQ(ext("extras", "find-answer", with_id(Json{{"allow", true}})).text(), "null");
  ASSERT_EQ(sent("findok").size(), 1u);
  EXPECT_EQ(sent("findok")[0]["x"], 600000);
  EXPECT_EQ(extras_->finds[b_->id()].until, 600000);
}

}  // namespace
}  // namespace korvane::app::testing_support
