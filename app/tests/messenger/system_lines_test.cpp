// The lines the program writes into chats around a name a peer chose (a timer, a leave, a join, an
// add, a removal): whatever the name holds, the line is kept without direction controls, hidden or
// control characters, so it reads as the program wrote it wherever it is drawn.
#include <gtest/gtest.h>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/core/utf8.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

// U+202E, U+2066 ... U+2069 around "x", U+200F and a tab: drawn raw, "Kite left" would read
// "Kitetfel xleader".
const std::string kHostile = "Kite\xE2\x80\xAEredael\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\tz";
constexpr std::string_view kShown = "Kiteredaelxz";

class SystemLines : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("Ada");
    b_ = open_desk("Bo");
    k_ = open_desk(kHostile);
    exchange_cards(*a_, *b_);
    exchange_cards(*a_, *k_);
    exchange_cards(*b_, *k_);
    see(*a_, {b_.get(), k_.get()});
    see(*b_, {a_.get(), k_.get()});
    see(*k_, {a_.get(), b_.get()});
    for (Desk* desk : {a_.get(), b_.get()}) set_field(*desk, k_->id(), "accepted", 1);
  }

  std::string create(Desk& desk, std::vector<std::string> members) {
    std::string id;
    run([&]() -> asio::awaitable<void> { id = (co_await create_group(*desk, "Trip", "x", members)).value_or(""); }());
    return id;
  }
  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
  std::unique_ptr<Desk> k_;
};

TEST_F(SystemLines, ANameIsKeptWithoutDirectionHiddenOrControlCharacters) {
  ASSERT_EQ(peer(*a_, k_->id())->name, kHostile);  // the name as the peer chose it
  const std::string shown(kShown);

  // Joined, then left (a leave the admin hears), at the admin and at a member.
  const std::string trip = create(*a_, {b_->id()});
  run(add_to_group(*a_, trip, {k_->id()}));
  run(leave_group(*k_, trip));
  // Removed by the admin.
  const std::string walk = create(*a_, {b_->id(), k_->id()});
  run(remove_from_group(*a_, walk, k_->id()));
  // The peer's own group, and the peer's timer in its chat.
  const std::string own = create(*k_, {a_->id()});
  run(set_timer(*k_, a_->id(), 300));

  using Lines = std::vector<std::string>;
  EXPECT_EQ(system_lines(*a_, trip), (Lines{"You created the group", "You added " + shown, shown + " left"}));
  EXPECT_EQ(system_lines(*b_, trip), (Lines{"Ada added you", shown + " joined", shown + " left"}));
  EXPECT_EQ(system_lines(*a_, walk), (Lines{"You created the group", "You removed " + shown}));
  EXPECT_EQ(system_lines(*b_, walk), (Lines{"Ada added you", shown + " left"}));
  EXPECT_EQ(system_lines(*a_, own), Lines{shown + " added you"});
  EXPECT_EQ(system_lines(*a_, k_->id()), Lines{shown + " set messages to disappear after 5 minutes"});
  // A text of the peer's in its group: the notification names the sender the same way.
  run(send_message(*k_, own, "text", "hello", std::nullopt));
  ASSERT_FALSE(a_->notifier->notices().empty());
  EXPECT_EQ(a_->notifier->notices().back(), (Notice{.title = "Trip", .body = shown + ": hello"}));
}

}  // namespace
}  // namespace korvane::app::testing_support
