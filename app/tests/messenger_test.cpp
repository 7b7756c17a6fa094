// Two (and more) messengers over a FakeMesh: real keys, sealing and database files, a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

class Messenger : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("Ada");
    b_ = open_desk("Bo");
    exchange_cards(*a_, *b_);
    see(*a_, {b_.get()});
    see(*b_, {a_.get()});
  }

  // The newest message of a conversation.
  MessageRow last(Desk& desk, std::string_view convo) {
    auto rows = messages(desk, convo);
    EXPECT_FALSE(rows.empty());
    return rows.empty() ? MessageRow{} : rows.back();
  }

  std::string send_text(Desk& from, const Desk& to, std::string text) {
    run(send_message(*from, to.id(), "text", std::move(text), std::nullopt));
    return last(from, to.id()).id;
  }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

TEST_F(Messenger, TextArrivesUnreadAndItsAckMakesItDelivered) {
  const std::string id = send_text(*a_, *b_, "  hello  ");
  auto sent = message(*a_, id);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->body, "hello");
  EXPECT_EQ(sent->status, kStatusDelivered);
  auto received = message(*b_, id);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->convo, a_->id());
  EXPECT_EQ(received->status, kStatusUnread);
  EXPECT_FALSE(received->mine);
  // Sending accepted the person; the receiver has not accepted yet, so it is a request.
  EXPECT_TRUE(peer(*a_, b_->id())->accepted);
  ASSERT_EQ(b_->notifier->notices().size(), 1u);
  EXPECT_EQ(b_->notifier->notices()[0], (Notice{.title = "Ada (message request)", .body = "hello"}));
}

}  // namespace
}  // namespace korvane::app::testing_support
