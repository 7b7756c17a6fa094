// Profile, preference, flag and block commands through the dispatcher.
#include "korvane/app/appcore/settings.hpp"

#include <gtest/gtest.h>

#include "appcore_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

// Ada's desk is registered and Bo's stub is inserted, so set_flag and block have a peer row to act
// on.
class Settings : public AppCoreFixture {
 protected:
  void SetUp() override {
    AppCoreFixture::SetUp();
    a_ = open_desk("Ada");
    register_desk(*a_);
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_peer_stub(db.db(), kBo, "Bo", "b", 2, Bytes(32, 1), Bytes(), 1));
  }
  // Builds the set_profile arguments. interests is pasted raw between the brackets, so a caller
  // passes quoted, comma-separated JSON strings.
  std::string profile(std::string_view name, std::int64_t color, std::string_view interests, bool visible) {
    return fmt::format(
        R"({{"me":{{"name":"{}","emoji":"e","color":{},"status":"","gender":"","interests":[{}],"visible":{}}}}})",
        name, color, interests, visible ? "true" : "false");
  }
  // Reads straight from the prefs table, so a test sees what is on disk rather than what is held
  // in memory.
  std::optional<std::string> pref(std::string_view key) {
    auto db = lock_db(*a_);
    return get_pref(db.db(), key);
  }

  std::unique_ptr<Desk> a_{};
};

TEST_F(Settings, ProfileIsTrimmedCutAndRenewsTheCard) {
  struct Case {
    std::string name;
    std::int64_t color;
    std::string interests;
    bool visible;
    std::string stored_name;
    std::int64_t stored_color;
    std::size_t stored_interests;
  };
  const std::string forty(40, 'n');
  // The expected values show the rules. Names are trimmed and 40 characters keep 32, and six
  // interests keep five. The stored colours match reducing modulo 8 into 0..7: 12 gives 4 and -1
  // gives 7. Invisible sets ghost on the card.
  const std::vector<Case> cases = {
      {"  Ada  ", 1, "", true, "Ada", 1, 0},
      {forty, 12, "", true, std::string(32, 'n'), 4, 0},
      {"Ada", -1, R"("a","b","c","d","e","f")", true, "Ada", 7, 5},
      {"Ghost", 2, "", false, "Ghost", 2, 0},
  };
  for (const Case& c : cases) {
    // Each accepted profile must bump the notifier exactly once and hand the transport a new card.
    const int changes = a_->notifier->changes();
    ASSERT_TRUE(call("set_profile", profile(c.name, c.color, c.interests, c.visible)).ok());
    const Json me = build_snapshot(*a_)["me"];
    EXPECT_EQ(me["name"], c.stored_name);
    EXPECT_EQ(me["color"], c.stored_color);
    EXPECT_EQ(me["interests"].size(), c.stored_interests);
    EXPECT_EQ(a_->notifier->changes(), changes + 1);
    auto card = mesh_->last_card(a_->app->own_id);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->ghost, !c.visible) << c.name;  // the SetCard the transport got
    auto stored = read_profile(*pref("me"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, c.stored_name);
  }
}

// A name that trims to nothing is answered ok but leaves the snapshot, the notifier count and
// card_version all unchanged.
TEST_F(Settings, ABlankNameChangesNothing) {
  const Json before = build_snapshot(*a_)["me"];
  const int changes = a_->notifier->changes();
  const std::uint16_t version = lock_state(*a_)->card_version;
  ASSERT_TRUE(call("set_profile", profile("   ", 5, "", false)).ok());
  EXPECT_EQ(build_snapshot(*a_)["me"], before);
  EXPECT_EQ(a_->notifier->changes(), changes);
  EXPECT_EQ(lock_state(*a_)->card_version, version);
}

TEST_F(Settings, PreferencesAndFlags) {
  struct Case {
    std::string command;
    std::string args;
    std::function<bool()> changed;
    bool announced;  // and answered null; a call that changes nothing is refused
  };
  // Keys are case-sensitive, so "Theme" is refused while "theme" is accepted. "me" cannot be
  // written through set_pref, and values are stored untrimmed. Only pinned and verified are
  // accepted by set_flag, not blocked or accepted. An unknown peer id is still answered null and
  // announced.
  const std::vector<Case> cases = {
      {"set_pref", R"({"key":"theme","value":"dark"})", [&] { return pref("theme") == "dark"; }, true},
      {"set_pref", R"({"key":"stickerTint","value":" any text "})", [&] { return pref("stickerTint") == " any text "; },
       true},
      {"set_pref", R"({"key":"Theme","value":"light"})", [&] { return pref("Theme").has_value(); }, false},
      {"set_pref", R"({"key":"me","value":"{}"})", [&] { return pref("me") == "{}"; }, false},
      {"set_flag", R"({"id":"00000000000000b1","flag":"pinned","value":true})", [&] { return peer(*a_, kBo)->pinned; },
       true},
      {"set_flag", R"({"id":"00000000000000b1","flag":"verified","value":true})",
       [&] { return peer(*a_, kBo)->verified; }, true},
      {"set_flag", R"({"id":"00000000000000b1","flag":"blocked","value":true})",
       [&] { return peer(*a_, kBo)->blocked; }, false},
      {"set_flag", R"({"id":"00000000000000b1","flag":"accepted","value":true})",
       [&] { return peer(*a_, kBo)->accepted; }, false},
      {"set_flag", R"({"id":"ffffffffffffffff","flag":"archived","value":true})", [] { return true; }, true},
  };
  for (const Case& c : cases) {
    const int changes = a_->notifier->changes();
    Call answer = call(c.command, c.args);
    if (c.announced) {
      EXPECT_EQ(answer.text(), "null") << c.args;
    } else {
      EXPECT_EQ(answer.error(), "That setting doesn't exist.") << c.args;
    }
    // A refused call must leave storage untouched, and an accepted one must have stored its value.
    EXPECT_EQ(c.changed(), c.announced) << c.args;
    EXPECT_EQ(a_->notifier->changes(), changes + (c.announced ? 1 : 0)) << c.args;
  }
}

// Blocking removes the nearby entry but leaves the outbox queue alone. Unblocking neither restores
// nor removes a nearby entry. Each call announces once.
TEST_F(Settings, BlockingDropsTheLiveEntryAndUnblockingTouchesNoMemory) {
  lock_state(*a_)->nearby[kBo] = NearbyEntry{.id = 0xb1, .hops = 1};
  lock_state(*a_)->outbox[kBo].push_back(Json::object());
  int changes = a_->notifier->changes();
  EXPECT_EQ(call("block", R"({"id":"00000000000000b1","blocked":true})").text(), "null");
  EXPECT_TRUE(peer(*a_, kBo)->blocked);
  EXPECT_FALSE(lock_state(*a_)->nearby.contains(kBo));
  EXPECT_EQ(lock_state(*a_)->outbox[kBo].size(), 1u);  // the rest of the state keeps what it held
  EXPECT_EQ(a_->notifier->changes(), ++changes);

  // The entry is put back by hand so the check after unblocking shows that unblock leaves nearby
  // as it finds it.
  lock_state(*a_)->nearby[kBo] = NearbyEntry{.id = 0xb1, .hops = 1};
  EXPECT_EQ(call("block", R"({"id":"00000000000000b1","blocked":false})").text(), "null");
  EXPECT_FALSE(peer(*a_, kBo)->blocked);
  EXPECT_TRUE(lock_state(*a_)->nearby.contains(kBo));
  EXPECT_EQ(a_->notifier->changes(), ++changes);
}

}  // namespace
}  // namespace korvane::app::testing_support
