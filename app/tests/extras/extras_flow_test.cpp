// The extras between several messengers: a message carried by a neighbour to an absent
// recipient, and the find actions of the "extras" module on the real extras state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../messenger/messenger_fixture.hpp"
#include "korvane/app/appcore/ext.hpp"
#include "korvane/app/appcore/settings.hpp"
#include "korvane/app/extras/extras.hpp"
#include "korvane/core/random.hpp"

namespace korvane::app {
namespace {

using testing_support::Desk;
using testing_support::MessengerFixture;

class ExtrasFlow : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("A");
    b_ = open_desk("B");
    c_ = open_desk("C");
    exchange_cards(*a_, *b_);
    exchange_cards(*a_, *c_);
    exchange_cards(*b_, *c_);
    set_random_source_for_testing(seeded_random_source(3));
  }
  void TearDown() override {
    set_random_source_for_testing({});
    MessengerFixture::TearDown();
  }
  static void link(Desk& x, Desk& y) {
    lock_state(*x)->nearby[y.id()] = NearbyEntry{.id = y.app->own_id, .hops = 1};
    lock_state(*y)->nearby[x.id()] = NearbyEntry{.id = x.app->own_id, .hops = 1};
  }
  static void cut(Desk& x, Desk& y) {
    lock_state(*x)->nearby.erase(y.id());
    lock_state(*y)->nearby.erase(x.id());
  }
  std::int64_t carrying(Desk& desk) {
    ensure_extras_tables(*desk);
    auto db = lock_db(*desk);
    return count_rows(db.db(), "SELECT COUNT(*) FROM carry", {});
  }
  Result<Json> ext(Desk& desk, std::string action, Json args) {
    ExtModules modules;
    modules.extras = make_extras_port();
    Result<Json> out = fail(Errc::kInvalidInput, "not run");
    run([&]() -> asio::awaitable<void> {
      out = co_await ext_command(*desk, modules, "extras", std::move(action), std::move(args));
    }());
    return out;
  }
  FindEntry find_of(Desk& desk, const std::string& id) {
    auto extras = lock_extras(*desk);
    auto entry = extras->finds.find(id);
    return entry == extras->finds.end() ? FindEntry{} : entry->second;
  }

  std::unique_ptr<Desk> a_, b_, c_;
};

TEST_F(ExtrasFlow, NeighbourCarriesATextToAnAbsentRecipient) {
  link(*a_, *b_);
  const std::int64_t sent_at = now_ms(*a_);
  MessageRow row{.id = new_message_id(),
                 .convo = c_->id(),
                 .sender = a_->id(),
                 .kind = "text",
                 .body = "carried",
                 .ts = sent_at,
                 .status = 0,
                 .mine = true};
  {
    auto db = lock_db(*a_);
    ASSERT_TRUE(insert_message(db.db(), row));
  }
  run(carry_handoff(*a_, sent_at + 59'999));
  EXPECT_EQ(carrying(*b_), 0);
  lock_extras(*a_)->last_handoff = 0;
  advance_ms(60'000);
  run(carry_handoff(*a_, now_ms(*a_)));
  settle();
  EXPECT_EQ(carrying(*b_), 1);

  // C comes near B, not A: B's next tick sends the packet by route and forgets it.
  cut(*a_, *b_);
  link(*b_, *c_);
  run(deliver_carried(*b_));
  settle();
  EXPECT_EQ(carrying(*b_), 0);
  auto shown = messages(*c_, a_->id());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, row.id);
  EXPECT_EQ(shown[0].body, "carried");
  EXPECT_FALSE(shown[0].mine);
  // C's acknowledgement waits for A. Once they meet, A's catch-up sends the message again and C's
  // queue lets the acknowledgement out: A reaches delivered, C still shows the text once.
  EXPECT_LT(message(*a_, row.id)->status, kStatusDelivered);
  see(*a_, {c_.get()});
  see(*c_, {a_.get()});
  settle();
  EXPECT_EQ(message(*a_, row.id)->status, kStatusDelivered);
  EXPECT_EQ(messages(*c_, a_->id()).size(), 1u);
  EXPECT_GE(payloads_of_kind(*a_, *c_, "text").size(), 1u);
}

// A's deletes and edits for everyone, owed to absent C, travel as the texts did: a neighbour
// carries them to C. A reaction is never carried (a second copy would take it back).
TEST_F(ExtrasFlow, NeighbourCarriesOwedDeletesAndEditsButNoReaction) {
  link(*a_, *b_);
  link(*a_, *c_);
  std::vector<std::string> ids;
  for (const char* body : {"to delete", "to edit", "to react to"}) {
    run(send_message(*a_, c_->id(), "text", body, std::nullopt));
    ids.push_back(messages(*a_, c_->id()).back().id);
    ASSERT_EQ(message(*c_, ids.back())->body, body);
  }
  cut(*a_, *c_);
  mesh_->script_both(a_->app->own_id, c_->app->own_id,
                     testing_support::PairScript{.route = testing_support::Route::kUnreachable});
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await delete_message(*a_, ids[0], true));
    EXPECT_TRUE(co_await edit(*a_, ids[1], "edited"));
    EXPECT_TRUE(co_await react(*a_, ids[2], testing_support::kThumbsUp));
  }());
  EXPECT_EQ(message(*c_, ids[1])->body, "to edit");

  advance_ms(60'000);
  run(carry_handoff(*a_, now_ms(*a_)));
  settle();
  EXPECT_EQ(carrying(*b_), 2);

  cut(*a_, *b_);
  link(*b_, *c_);
  run(deliver_carried(*b_));
  settle();
  EXPECT_EQ(carrying(*b_), 0);
  EXPECT_EQ(message(*c_, ids[0])->kind, "deleted");
  EXPECT_EQ(message(*c_, ids[1])->body, "edited");
  EXPECT_TRUE(message(*c_, ids[2])->reactions.empty());
}

// A delete or an edit for everyone made while the neighbour that took the text for absent C is
// still near goes to that neighbour at once, beside the usual route: when the neighbour leaves and
// meets C, the text never reaches C without its change.
TEST_F(ExtrasFlow, ChangeMadeWhileTheCarrierIsNearTravelsWithTheText) {
  struct Case {
    const char* what;
    bool remove;
  };
  for (const Case& c : {Case{"delete", true}, Case{"edit", false}}) {
    SCOPED_TRACE(c.what);
    // Three desks of its own per case: nothing owed or carried from the case before.
    auto a = open_desk(std::string("A ") + c.what);
    auto b = open_desk(std::string("B ") + c.what);
    auto r = open_desk(std::string("C ") + c.what);
    exchange_cards(*a, *b);
    exchange_cards(*a, *r);
    exchange_cards(*b, *r);
    mesh_->script_both(a->app->own_id, r->app->own_id,
                       testing_support::PairScript{.route = testing_support::Route::kUnreachable});
    link(*a, *b);
    run(send_message(*a, r->id(), "text", "first words", std::nullopt));
    const std::string id = messages(*a, r->id()).back().id;
    advance_ms(60'000);
    run(carry_handoff(*a, now_ms(*a)));
    settle();
    ASSERT_EQ(carrying(*b), 1);

    // Within the minute before any owed change is handed on.
    run([&]() -> asio::awaitable<void> {
      if (c.remove) {
        EXPECT_TRUE(co_await delete_message(*a, id, true));
      } else {
        EXPECT_TRUE(co_await edit(*a, id, "second words"));
      }
    }());
    settle();
    EXPECT_EQ(carrying(*b), 2);

    cut(*a, *b);
    link(*b, *r);
    run(deliver_carried(*b));
    settle();
    EXPECT_EQ(carrying(*b), 0);
    const std::optional<MessageRow> shown = message(*r, id);
    if (c.remove) {
      EXPECT_TRUE(!shown || shown->kind == "deleted") << (shown ? shown->body : std::string());
    } else {
      ASSERT_TRUE(shown.has_value());
      EXPECT_EQ(shown->body, "second words");
    }
  }
}

TEST_F(ExtrasFlow, FindActionsOnTheRealState) {
  link(*a_, *c_);
  // Only someone accepted can be asked.
  auto refused = ext(*a_, "find-ask", Json{{"id", c_->id()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, kFindNotAcceptedText);

  set_field(*a_, c_->id(), "accepted", 1);
  set_field(*c_, a_->id(), "accepted", 1);
  ASSERT_TRUE(ext(*a_, "find-ask", Json{{"id", c_->id()}}).has_value());
  EXPECT_TRUE(find_of(*a_, c_->id()).asked);
  EXPECT_TRUE(find_of(*c_, a_->id()).incoming);

  ASSERT_TRUE(ext(*c_, "find-answer", Json{{"id", a_->id()}, {"allow", true}}).has_value());
  const std::int64_t now = now_ms(*a_);
  EXPECT_EQ(find_of(*c_, a_->id()).until, now + kFindAllowMs);
  EXPECT_EQ(find_of(*a_, c_->id()).until, now + kFindAllowMs);
  EXPECT_EQ(find_of(*a_, c_->id()).accepted_at, now);
  EXPECT_TRUE(lock_extras(*a_)->find_live);

  ASSERT_TRUE(ext(*a_, "find-stop", Json{{"id", c_->id()}}).has_value());
  EXPECT_FALSE(lock_extras(*a_)->finds.contains(c_->id()));
  EXPECT_FALSE(lock_extras(*c_)->finds.contains(a_->id()));
  EXPECT_FALSE(lock_extras(*a_)->find_live);
  EXPECT_FALSE(lock_extras(*c_)->find_live);

  // A decline reaches the asker with its note.
  ASSERT_TRUE(ext(*a_, "find-ask", Json{{"id", c_->id()}}).has_value());
  ASSERT_TRUE(ext(*c_, "find-answer", Json{{"id", a_->id()}, {"allow", false}, {"note", " busy "}}).has_value());
  EXPECT_TRUE(find_of(*a_, c_->id()).declined);
  EXPECT_EQ(find_of(*a_, c_->id()).note, "busy");
  EXPECT_FALSE(lock_extras(*c_)->finds.contains(a_->id()));
}

TEST_F(ExtrasFlow, BlockingDuringALiveFindEndsItOnBothSides) {
  link(*a_, *c_);
  set_field(*a_, c_->id(), "accepted", 1);
  set_field(*c_, a_->id(), "accepted", 1);
  ASSERT_TRUE(ext(*a_, "find-ask", Json{{"id", c_->id()}}).has_value());
  ASSERT_TRUE(ext(*c_, "find-answer", Json{{"id", a_->id()}, {"allow", true}}).has_value());
  ASSERT_TRUE(lock_extras(*a_)->find_live);
  ASSERT_TRUE(lock_extras(*c_)->find_live);

  ASSERT_TRUE(block_command(*a_, c_->id(), true));
  EXPECT_FALSE(lock_extras(*a_)->finds.contains(c_->id()));  // at once, before anything is sent
  settle();
  EXPECT_EQ(payloads_of_kind(*a_, *c_, "findend").size(), 1u);
  EXPECT_FALSE(lock_extras(*c_)->finds.contains(a_->id()));
  EXPECT_FALSE(lock_extras(*a_)->find_live);
  EXPECT_FALSE(lock_extras(*c_)->find_live);
  EXPECT_FALSE(extras_snapshot(*c_)["finds"].contains(a_->id()));

  // The blocked side asking again reaches nothing.
  ASSERT_TRUE(ext(*c_, "find-ask", Json{{"id", a_->id()}}).has_value());
  EXPECT_FALSE(lock_extras(*a_)->finds.contains(c_->id()));
  // Blocking someone without a session sends nothing.
  ASSERT_TRUE(block_command(*a_, b_->id(), true));
  settle();
  EXPECT_TRUE(payloads_of_kind(*a_, *b_, "findend").empty());
}

// Wipe's extras step: every find, hand-off record, carried destination and waiting packet goes,
// and the transport hears that no find is live any more.
TEST_F(ExtrasFlow, WipeStepEmptiesTheState) {
  const std::int64_t now = now_ms(*a_);
  {
    auto extras = lock_extras(*a_);
    extras->finds[c_->id()] = FindEntry{.asked = true, .until = now + kFindAllowMs};
    extras->handoffs["m1" + c_->id()] = {b_->id()};
    extras->carried.insert(c_->id());
    extras->deferred.push_back(DeferredPacket{.carrier = 1, .packet = Bytes(3, 1)});
  }
  auto port = make_extras_port();
  port->expire_finds(*a_);
  ASSERT_TRUE(lock_extras(*a_)->find_live);
  (void)mesh_->take_commands(a_->app->own_id);

  port->reset(*a_);
  port->expire_finds(*a_);
  {
    auto extras = lock_extras(*a_);
    EXPECT_TRUE(extras->finds.empty());
    EXPECT_TRUE(extras->handoffs.empty());
    EXPECT_TRUE(extras->carried.empty());
    EXPECT_TRUE(extras->deferred.empty());
    EXPECT_FALSE(extras->find_live);
  }
  std::vector<bool> proximity;
  for (const ble::BleCommand& command : mesh_->take_commands(a_->app->own_id)) {
    if (const auto* p = std::get_if<ble::Proximity>(&command)) proximity.push_back(p->on);
  }
  EXPECT_THAT(proximity, testing::ElementsAre(false));
}

}  // namespace
}  // namespace korvane::app
