// The change notifier on a manual clock, and when desktop notifications are shown.
#include "korvane/app/appcore/notifier.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <cstdlib>

#include "appcore_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

class NotifierTest : public AppCoreFixture {
 protected:
  std::size_t changed_events() {
    std::size_t n = 0;
    for (const auto& [event, payload] : host_->events()) {
      EXPECT_EQ(event, "changed");
      EXPECT_EQ(payload, "null");
      ++n;
    }
    return n;
  }

  std::shared_ptr<RecordingNotifications> shown_ = std::make_shared<RecordingNotifications>();
  ShellNotifier notifier_{host_, clock_, io_.get_executor(), shown_};
};

TEST_F(NotifierTest, ABurstGivesOneEventAfterEightyMilliseconds) {
  for (int i = 0; i < 10; ++i) notifier_.mark_changed();
  settle();
  EXPECT_EQ(changed_events(), 0u);
  advance_ms(79);
  settle();
  EXPECT_EQ(changed_events(), 0u);
  advance_ms(1);
  settle();
  EXPECT_EQ(changed_events(), 1u);
  // Nothing more comes on its own.
  advance_ms(1000);
  settle();
  EXPECT_EQ(changed_events(), 1u);
}

TEST_F(NotifierTest, ACallAfterTheClearGivesASecondEvent) {
  notifier_.mark_changed();
  settle();
  advance_ms(80);
  settle();
  ASSERT_EQ(changed_events(), 1u);
  notifier_.mark_changed();
  notifier_.mark_changed();
  settle();
  EXPECT_EQ(changed_events(), 1u);
  advance_ms(80);
  settle();
  EXPECT_EQ(changed_events(), 2u);
}

TEST_F(NotifierTest, NoCallNoEvent) {
  advance_ms(10'000);
  settle();
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(NotifierTest, NotifyIsSilentOnlyWhileTheWindowHasFocus) {
  struct Case {
    std::optional<bool> focus;
    bool shown;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}, Case{std::nullopt, true}}) {
    host_->focus = c.focus;
    const std::size_t before = shown_->shown().size();
    notifier_.notify("Ada", "hello");
    EXPECT_EQ(shown_->shown().size() - before, c.shown ? 1u : 0u);
  }
  EXPECT_EQ(shown_->shown().back(), std::make_pair(std::string("Ada"), std::string("hello")));
}

// Whoever builds a notification (a message, a file, a group, a game, a find), the names in it are
// peers' choice: what is shown has no direction control or hidden character, a title no control
// character, and the rest, line breaks and the scripts that need no marks, stays.
TEST_F(NotifierTest, NotificationsShowNamesWithoutDirectionOrHiddenCharacters) {
  host_->focus = false;
  const std::string kite =
      "Kite\xE2\x80\xAEredael\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F";  // U+202E, U+2066, U+2069, U+200F
  notifier_.notify(kite + " (message request)",
                   kite + ": hi\nthere \xE2\x81\xA7\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xE2\x81\xA8");
  notifier_.notify("Ada\x1B[31m\n", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Kiteredaelx (message request)", "Kiteredaelx: hi\nthere \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {"Ada[31m", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
  };
  EXPECT_EQ(shown_->shown(), want);
}

TEST_F(NotifierTest, FocusReportsReachTheSharedState) {
  auto desk = open_desk("Ada");
  // Before any report someone is taken to be looking.
  EXPECT_TRUE(lock_state(*desk)->focused);
  on_focus_changed(*desk, false);
  EXPECT_FALSE(lock_state(*desk)->focused);
  on_focus_changed(*desk, true);
  EXPECT_TRUE(lock_state(*desk)->focused);
}

TEST_F(NotifierTest, FocusStartsFromTheHostTrueWhenItCannotTell) {
  for (const auto& [known, expected] :
       {std::pair{std::optional<bool>(true), true}, std::pair{std::optional<bool>(false), false},
        std::pair{std::optional<bool>(), true}}) {
    host_->focus = known;
    EXPECT_EQ(initial_focus(*host_), expected);
  }
}

TEST(LibnotifyNotifications, WithoutASessionBusShowingIsQuiet) {
  // No bus in the test environment: the job runs on the pool and only logs at debug level.
  asio::thread_pool pool(1);
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string kept = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-bus", 1);
  auto notifications = make_libnotify_notifications(pool.get_executor());
  notifications->show("title", "body");
  pool.join();
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace korvane::app::testing_support
