// Reactions where two senders' messages share a wire id, in a group of four over a FakeMesh: Ada
// writes the real message, Bo sends Cy and Dee a forged copy under its id, Cy is the user and Dee a
// third member. Every payload is carried by hand, so each row sets the order in which the copies
// and the reaction reach each side.
#include <gtest/gtest.h>

#include "korvane/app/messenger/groups.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

enum class Reactor { kAuthor, kThird, kUser, kUserOnTheCopy };

struct TargetCase {
  const char* name;
  bool forged_first;  // the forged copy reaches Cy and Dee before the real message
  Reactor reactor;
  bool early;  // the reaction reaches the sides still without either message before them
  bool keyed;  // the payload names the author (without: as from a peer that names none)
  // Where the reaction lands at Ada, Cy and Dee: R on the real message, F on the forged copy, -
  // on neither.
  const char* lands;
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class SharedIdReactions : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    auto desks = open_around_first({"Ada", "Bo", "Cy", "Dee"});
    ada_ = std::move(desks[0]);
    bo_ = std::move(desks[1]);
    cy_ = std::move(desks[2]);
    dee_ = std::move(desks[3]);
    const std::vector<Desk*> all = {ada_.get(), bo_.get(), cy_.get(), dee_.get()};
    std::vector<std::string> members = {bo_->id(), cy_->id(), dee_->id()};
    run([&]() -> asio::awaitable<void> {
      group_ = (co_await create_group(*ada_, std::string("Trip"), std::string("t"), members)).value_or("");
    }());
    ASSERT_FALSE(group_.empty());
    // From here on nothing arrives by itself: every copy is handed over below.
    for (Desk* a : all) {
      for (Desk* b : all) {
        if (a != b) mesh_->script(a->app->own_id, b->app->own_id, PairScript{.route = Route::kDropped});
      }
    }
  }

  // Hands `payload` from one desk to another, as the mesh would.
  void hand(const Desk& from, const Desk& to, const Payload& payload) {
    deliver_raw(from, to, envelope(from, to, payload));
  }
  // The two copies to `to`, in the row's order.
  void copies_to(const Desk& to, bool forged_first) {
    const Json real = payloads_of_kind(*ada_, to, "text").back();
    const Payload forged = add_group_tag(new_payload("text", "the forged one", "", wire_, now_ms(*bo_)), group_);
    if (forged_first) hand(*bo_, to, forged);
    hand(*ada_, to, real);
    if (!forged_first) hand(*bo_, to, forged);
  }
  std::optional<MessageRow> held(Desk& desk, const Desk& author, std::string_view convo = {}) {
    auto db = lock_db(*desk);
    return read_held_message(db.db(), author.id(), convo.empty() ? group_ : convo, wire_).value_or(std::nullopt);
  }
  // Where `reactor`'s reaction sits at `desk`.
  char landed(Desk& desk, const Desk& reactor) {
    auto on = [&](const std::optional<MessageRow>& m) { return m && m->reactions.contains(reactor.id()); };
    const bool real = on(held(desk, *ada_));
    const bool forged = on(held(desk, *bo_));
    return real && forged ? '2' : real ? 'R' : forged ? 'F' : '-';
  }

  std::unique_ptr<Desk> ada_, bo_, cy_, dee_;
  std::string group_{};
  std::string wire_{};
};

class ReactionTargets : public SharedIdReactions, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(ReactionTargets, LandOnTheMessageTheyNameOnEverySide) {
  const TargetCase& c = GetParam();
  run(send_message(*ada_, group_, "text", "the real one", std::nullopt));
  wire_ = messages(*ada_, group_).back().id;

  Desk& reactor = c.reactor == Reactor::kAuthor ? *ada_ : c.reactor == Reactor::kThird ? *dee_ : *cy_;
  const bool on_copy = c.reactor == Reactor::kUserOnTheCopy;
  const Desk& author = on_copy ? *bo_ : *ada_;
  // The reactor holds what it reacts on.
  if (&reactor != ada_.get()) copies_to(reactor, c.forged_first);
  const std::optional<MessageRow> target = held(reactor, author);
  ASSERT_TRUE(target.has_value());
  run(react(reactor, target->id, std::string(kThumbsUp)));

  for (Desk* side : {ada_.get(), cy_.get(), dee_.get()}) {
    if (side == &reactor) continue;
    const std::vector<Json> sent = payloads_of_kind(reactor, *side, "react");
    ASSERT_EQ(sent.size(), 1u) << side->name;
    Json reaction = sent.back();
    EXPECT_EQ(json_str(reaction, "r"), wire_) << side->name;
    EXPECT_EQ(json_str(reaction, "ra"), author.id()) << side->name;
    if (!c.keyed) reaction.erase("ra");
    // Ada holds her own message from the start, and never gets the copy.
    if (side == ada_.get()) {
      hand(reactor, *side, reaction);
    } else if (c.early) {
      hand(reactor, *side, reaction);
      copies_to(*side, c.forged_first);
    } else {
      copies_to(*side, c.forged_first);
      hand(reactor, *side, reaction);
    }
  }
  for (Desk* side : {cy_.get(), dee_.get()}) {
    ASSERT_TRUE(held(*side, *ada_) && held(*side, *bo_)) << side->name << " holds both";
  }
  const std::string lands = {landed(*ada_, reactor), landed(*cy_, reactor), landed(*dee_, reactor)};
  EXPECT_EQ(lands, c.lands) << "at Ada, Cy and Dee";
}

// In the room anyone nearby learns every post's id: Bo's copy of Ada's poll reaches Cy first. Dee's
// vote (a reaction) without the author lands on neither; with it, on Ada's poll.
TEST_F(SharedIdReactions, InTheRoomAVoteGoesToTheNamedAuthorsPoll) {
  const MessageRow poll{.id = new_message_id(),
                        .convo = kRoomConvo,
                        .sender = ada_->id(),
                        .kind = "poll",
                        .body = R"({"q":"Lunch?","o":["Soup","Pie"]})"};
  wire_ = poll.id;
  const Payload real = message_payload(poll, 0, now_ms(*ada_));
  hand(*bo_, *cy_, new_payload("room", "the copy", "", wire_, now_ms(*bo_)));
  hand(*ada_, *cy_, real);
  hand(*ada_, *dee_, real);
  ASSERT_EQ(message(*dee_, wire_)->kind, "poll");
  run(react(*dee_, wire_, std::string("v:1")));
  const Json vote = payloads_of_kind(*dee_, *cy_, "react").back();
  EXPECT_EQ(json_str(vote, "ra"), ada_->id());
  Json without = vote;
  without.erase("ra");
  hand(*dee_, *cy_, without);
  auto voted = [&](const Desk& author) {
    auto post = held(*cy_, author, kRoomConvo);
    return post && post->reactions.contains(dee_->id()) ? post->kind + ":" + post->reactions.at(dee_->id()) : "";
  };
  EXPECT_EQ(voted(*ada_), "");
  EXPECT_EQ(voted(*bo_), "");
  hand(*dee_, *cy_, vote);
  EXPECT_EQ(voted(*ada_), "poll:v:1");
  EXPECT_EQ(voted(*bo_), "");
}

// A vote that comes before the poll it names, alone or after Bo's copy under the poll's id, waits
// for Ada's poll and lands on it when it comes, not on the copy.
TEST_F(SharedIdReactions, InTheRoomAVoteThatCameFirstLandsOnThePollWhenItComes) {
  for (const bool copy_first : {false, true}) {
    SCOPED_TRACE(copy_first ? "Bo's copy, the vote, then the poll" : "the vote, then the poll");
    // A minute apart: each round's posts come well after the room's pause for their senders.
    advance_ms(60'000);
    const MessageRow poll{.id = new_message_id(),
                          .convo = kRoomConvo,
                          .sender = ada_->id(),
                          .kind = "poll",
                          .body = R"({"q":"Lunch?","o":["Soup","Pie"]})"};
    wire_ = poll.id;
    const Payload real = message_payload(poll, 0, now_ms(*ada_));
    hand(*ada_, *dee_, real);
    run(react(*dee_, wire_, std::string("v:0")));
    const Json vote = payloads_of_kind(*dee_, *cy_, "react").back();
    ASSERT_EQ(json_str(vote, "ra"), ada_->id());
    if (copy_first) hand(*bo_, *cy_, new_payload("room", "the copy", "", wire_, now_ms(*bo_)));
    hand(*dee_, *cy_, vote);
    auto voted = [&](const Desk& author) {
      auto post = held(*cy_, author, kRoomConvo);
      return post && post->reactions.contains(dee_->id()) ? post->kind + ":" + post->reactions.at(dee_->id()) : "";
    };
    EXPECT_EQ(voted(*bo_), "");
    hand(*ada_, *cy_, real);
    EXPECT_EQ(voted(*ada_), "poll:v:0");
    EXPECT_EQ(voted(*bo_), "");
  }
}

// With the author named, a reaction lands on that author's message on every side, and waits for it
// when it comes first; without, the older rule holds: the one message held, else the receiver's
// own, then the reactor's own, else none.
const TargetCase kCases[] = {
    // Forged copy first.
    {"AuthorEarlyForgedFirst", true, Reactor::kAuthor, true, true, "RRR"},
    {"AuthorAfterForgedFirst", true, Reactor::kAuthor, false, true, "RRR"},
    {"ThirdEarlyForgedFirst", true, Reactor::kThird, true, true, "RRR"},
    {"ThirdAfterForgedFirst", true, Reactor::kThird, false, true, "RRR"},
    {"UserEarlyForgedFirst", true, Reactor::kUser, true, true, "RRR"},
    {"UserAfterForgedFirst", true, Reactor::kUser, false, true, "RRR"},
    {"UserOnTheCopyEarlyForgedFirst", true, Reactor::kUserOnTheCopy, true, true, "-FF"},
    {"UserOnTheCopyAfterForgedFirst", true, Reactor::kUserOnTheCopy, false, true, "-FF"},
    {"AuthorEarlyForgedFirstNoKey", true, Reactor::kAuthor, true, false, "RFF"},
    {"AuthorAfterForgedFirstNoKey", true, Reactor::kAuthor, false, false, "RRR"},
    {"ThirdEarlyForgedFirstNoKey", true, Reactor::kThird, true, false, "RFR"},
    {"ThirdAfterForgedFirstNoKey", true, Reactor::kThird, false, false, "R-R"},
    {"UserEarlyForgedFirstNoKey", true, Reactor::kUser, true, false, "RRF"},
    {"UserAfterForgedFirstNoKey", true, Reactor::kUser, false, false, "RR-"},
    {"UserOnTheCopyEarlyForgedFirstNoKey", true, Reactor::kUserOnTheCopy, true, false, "RFF"},
    {"UserOnTheCopyAfterForgedFirstNoKey", true, Reactor::kUserOnTheCopy, false, false, "RF-"},
    // Real message first.
    {"AuthorEarlyRealFirst", false, Reactor::kAuthor, true, true, "RRR"},
    {"AuthorAfterRealFirst", false, Reactor::kAuthor, false, true, "RRR"},
    {"ThirdEarlyRealFirst", false, Reactor::kThird, true, true, "RRR"},
    {"ThirdAfterRealFirst", false, Reactor::kThird, false, true, "RRR"},
    {"UserEarlyRealFirst", false, Reactor::kUser, true, true, "RRR"},
    {"UserAfterRealFirst", false, Reactor::kUser, false, true, "RRR"},
    {"UserOnTheCopyEarlyRealFirst", false, Reactor::kUserOnTheCopy, true, true, "-FF"},
    {"UserOnTheCopyAfterRealFirst", false, Reactor::kUserOnTheCopy, false, true, "-FF"},
    {"AuthorEarlyRealFirstNoKey", false, Reactor::kAuthor, true, false, "RRR"},
    {"AuthorAfterRealFirstNoKey", false, Reactor::kAuthor, false, false, "RRR"},
    {"ThirdEarlyRealFirstNoKey", false, Reactor::kThird, true, false, "RRR"},
    {"ThirdAfterRealFirstNoKey", false, Reactor::kThird, false, false, "R-R"},
    {"UserEarlyRealFirstNoKey", false, Reactor::kUser, true, false, "RRR"},
    {"UserAfterRealFirstNoKey", false, Reactor::kUser, false, false, "RR-"},
    {"UserOnTheCopyEarlyRealFirstNoKey", false, Reactor::kUserOnTheCopy, true, false, "RFR"},
    {"UserOnTheCopyAfterRealFirstNoKey", false, Reactor::kUserOnTheCopy, false, false, "RF-"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReactionTargets, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::app::testing_support
