// The hand-off of own undelivered messages to direct neighbours, who carry them sealed to an
// absent recipient: which messages, to whom, how often, and what the carried packet holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../messenger/messenger_fixture.hpp"
#include "korvane/app/extras/extras.hpp"
#include "korvane/app/extras/extras_payload.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/seal.hpp"

namespace korvane::app {
namespace {

using testing_support::Desk;
using testing_support::MessengerFixture;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;

class CarryHandoff : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("A");
    c_ = open_desk("C");
    b_ = open_desk("B");
    exchange_cards(*a_, *c_);
    exchange_cards(*a_, *b_);
    set_random_source_for_testing(seeded_random_source(5));
    now_ = now_ms(*a_) + kDay;
  }
  void TearDown() override {
    set_random_source_for_testing({});
    MessengerFixture::TearDown();
  }
  AppState& a() { return *a_->app; }

  // Neighbours one hop away that are no desks: their sends fail, yet they count as holders.
  static std::vector<std::string> fake_ids(int n, std::uint64_t base = 0xb00) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(core::peer_id_text(base + static_cast<std::uint64_t>(i)));
    return ids;
  }
  void set_nearby(const std::vector<std::string>& one_hop, const std::vector<std::string>& further = {}) {
    auto state = lock_state(a());
    state->nearby.clear();
    for (const std::string& id : one_hop) state->nearby[id] = NearbyEntry{.hops = 1};
    for (const std::string& id : further) state->nearby[id] = NearbyEntry{.hops = 3};
  }
  std::string own_message(const std::string& convo, std::int64_t age, std::string body = "hi",
                          std::string kind = "text") {
    MessageRow row{.id = new_message_id(),
                   .convo = convo,
                   .sender = a_->id(),
                   .kind = std::move(kind),
                   .body = std::move(body),
                   .ts = now_ - age,
                   .status = 0,
                   .mine = true};
    auto db = lock_db(a());
    EXPECT_TRUE(insert_message(db.db(), row));
    return row.id;
  }
  // One run at `now_`, then the clock of the runs moves past the throttle.
  void handoff() {
    run(carry_handoff(a(), now_));
    now_ += 30'000;
  }
  std::set<std::string> holders(const std::string& message, const std::string& destination) {
    auto extras = lock_extras(a());
    auto entry = extras->handoffs.find(message + destination);
    return entry == extras->handoffs.end() ? std::set<std::string>() : entry->second;
  }

  std::unique_ptr<Desk> a_, c_, b_;
  std::int64_t now_ = 0;
};

TEST_F(CarryHandoff, AgeWindowIncludesBothEnds) {
  set_nearby(fake_ids(3));
  struct Case {
    std::int64_t age;
    std::size_t holders;
  };
  for (const Case& c : {Case{30'000, 0}, Case{59'999, 0}, Case{kMinute, 2}, Case{kDay, 2}, Case{kDay + 1, 0}}) {
    const std::string id = own_message(c_->id(), c.age);
    run(carry_handoff(a(), now_));
    EXPECT_EQ(holders(id, c_->id()).size(), c.holders) << "age " << c.age;
    // Nothing else changes between cases: the next case runs a whole pause later with the same ages.
    lock_extras(a())->last_handoff = 0;
  }
}

// Which own rows are handed: a chat is first checked through the partial index of undelivered own
// messages (waves included), then read whole; both with that index and without it (the covering
// index answers then), a row is handed exactly when the unsent read gives it and its kind is carried.
TEST_F(CarryHandoff, WhichRowsAreHandedWithAndWithoutTheUnsentIndex) {
  set_nearby(fake_ids(3));
  struct Case {
    const char* kind;
    std::int64_t status;
    bool mine;
    bool handed;
  };
  const std::vector<Case> cases = {
      {"text", kStatusPending, true, true},    {"text", kStatusSent, true, true},
      {"text", kStatusDelivered, true, false}, {"text", kStatusRead, true, false},
      {"poll", kStatusSent, true, true},       {"sticker", kStatusPending, true, true},
      {"wave", kStatusPending, true, false},   {"image", kStatusPending, true, false},
      {"file", kStatusSent, true, false},      {"room", kStatusPending, true, false},
      {"sys", kStatusPending, true, false},    {"deleted", kStatusPending, true, false},
      {"text", kStatusPending, false, false},  {"text", kStatusUnread, false, false},
  };
  for (bool with_index : {true, false}) {
    if (!with_index) {
      auto db = lock_db(a());
      ASSERT_TRUE(exec_batch(db.db(), "DROP INDEX messages_unsent"));
    }
    for (const Case& c : cases) {
      MessageRow row{.id = new_message_id(),
                     .convo = c_->id(),
                     .sender = c.mine ? a_->id() : c_->id(),
                     .kind = c.kind,
                     .body = "hi",
                     .ts = now_ - kMinute,
                     .status = c.status,
                     .mine = c.mine};
      {
        auto db = lock_db(a());
        ASSERT_TRUE(insert_message(db.db(), row));
      }
      handoff();
      EXPECT_EQ(holders(row.id, c_->id()).size(), c.handed ? 2u : 0u)
          << c.kind << " status " << c.status << " mine " << c.mine << " index " << with_index;
    }
  }
}

TEST_F(CarryHandoff, TwoNewNeighboursAtATimeAndNeverASeventh) {
  const std::vector<std::string> first = fake_ids(3);
  set_nearby(first);
  const std::string id = own_message(c_->id(), kMinute);
  handoff();
  const std::set<std::string> given = holders(id, c_->id());
  ASSERT_EQ(given.size(), 2u);
  for (const std::string& holder : given) EXPECT_THAT(first, testing::Contains(holder));

  // Both holders still near: nobody new.
  handoff();
  EXPECT_EQ(holders(id, c_->id()), given);

  // One holder left: one new neighbour only.
  std::vector<std::string> next = fake_ids(4, 0xc00);
  next.push_back(*given.begin());
  set_nearby(next);
  handoff();
  EXPECT_EQ(holders(id, c_->id()).size(), 3u);

  // Only new neighbours around: two at a time, then the sixth holder ends it.
  set_nearby(fake_ids(10, 0xd00));
  handoff();
  EXPECT_EQ(holders(id, c_->id()).size(), 5u);
  set_nearby(fake_ids(10, 0xe00));
  handoff();
  EXPECT_EQ(holders(id, c_->id()).size(), 6u);
  set_nearby(fake_ids(10, 0xf00));
  handoff();
  EXPECT_EQ(holders(id, c_->id()).size(), 6u);
}

TEST_F(CarryHandoff, WhoIsNeverChosen) {
  struct Case {
    const char* what;
    bool destination_near;
    bool destination_two_hops;
    bool block_b;
  };
  for (const Case& c : {Case{"a present recipient (one hop)", true, false, false},
                        Case{"a present recipient (three hops)", false, true, false},
                        Case{"a blocked neighbour", false, false, true}}) {
    SCOPED_TRACE(c.what);
    lock_extras(a())->handoffs.clear();
    lock_extras(a())->last_handoff = 0;
    set_field(*a_, b_->id(), "blocked", c.block_b ? 1 : 0);
    std::vector<std::string> one_hop = {b_->id()};
    if (c.destination_near) one_hop.push_back(c_->id());
    set_nearby(one_hop, c.destination_two_hops ? std::vector<std::string>{c_->id()} : std::vector<std::string>{});
    const std::string id = own_message(c_->id(), kMinute);
    run(carry_handoff(a(), now_));
    EXPECT_THAT(holders(id, c_->id()), testing::IsEmpty());
    EXPECT_THAT(payloads_of_kind(*a_, *b_, "carry"), testing::IsEmpty());
  }
}

TEST_F(CarryHandoff, ThrottleAndResetOfTheRecord) {
  set_nearby(fake_ids(3));
  run(carry_handoff(a(), now_));
  const std::string id = own_message(c_->id(), kMinute);
  struct Case {
    std::int64_t after;
    bool runs;
  };
  // The second run is measured from the first, the third from the first too (the second did not run).
  for (const Case& c : {Case{29'999, false}, Case{30'000, true}}) {
    run(carry_handoff(a(), now_ + c.after));
    EXPECT_EQ(holders(id, c_->id()).size(), c.runs ? 2u : 0u) << c.after;
  }

  // Past 2,000 entries the record starts over, so the message goes to two neighbours again.
  {
    auto extras = lock_extras(a());
    for (int i = 0; i < 2'000; ++i) extras->handoffs["x" + std::to_string(i)];
    EXPECT_EQ(extras->handoffs.size(), 2'001u);
  }
  set_nearby(fake_ids(3, 0xa00));
  run(carry_handoff(a(), now_ + 60'000));
  EXPECT_EQ(holders(id, c_->id()).size(), 2u);
  EXPECT_EQ(lock_extras(a())->handoffs.size(), 1u);
}

TEST_F(CarryHandoff, EveryNeighbourIsChosenAcrossSeeds) {
  const std::vector<std::string> neighbours = fake_ids(5);
  set_nearby(neighbours);
  const std::string id = own_message(c_->id(), kMinute);
  std::set<std::string> seen;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    set_random_source_for_testing(seeded_random_source(seed));
    lock_extras(a())->handoffs.clear();
    lock_extras(a())->last_handoff = 0;
    run(carry_handoff(a(), now_));
    const std::set<std::string> given = holders(id, c_->id());
    EXPECT_EQ(given.size(), 2u);
    seen.insert(given.begin(), given.end());
  }
  EXPECT_EQ(seen, std::set<std::string>(neighbours.begin(), neighbours.end()));
}

// A delete or an edit for everyone goes at once, whatever the throttle and however young, to the
// holders of its text for that recipient that are direct neighbours now and not blocked: not to a
// holder further off or gone, nor to a neighbour that never took the text. A reaction goes to none.
TEST_F(CarryHandoff, ChangeGoesAtOnceToTheHoldersOfItsTextInSight) {
  const std::vector<std::string> ids = fake_ids(5);
  const std::string& near_holder = ids[0];
  const std::string& far_holder = ids[1];
  const std::string& gone_holder = ids[2];
  const std::string& blocked_holder = ids[3];
  const std::string& near_stranger = ids[4];
  {
    auto db = lock_db(a());
    ASSERT_TRUE(insert_peer_stub(db.db(), blocked_holder, "Blocked", "b", 1, Bytes(32, 9), Bytes(), 1));
  }
  set_field(*a_, blocked_holder, "blocked", 1);
  set_nearby({b_->id(), near_holder, blocked_holder, near_stranger}, {far_holder});
  // The periodic hand-off has just run: only the change's own road can reach anyone now.
  lock_extras(a())->last_handoff = now_ms(a());

  struct Case {
    const char* kind;
    bool handed;
  };
  for (const Case& c : {Case{"del", true}, Case{"edit", true}, Case{"react", false}}) {
    SCOPED_TRACE(c.kind);
    const std::string text = own_message(c_->id(), 0);
    lock_extras(a())->handoffs[text + c_->id()] = {b_->id(), near_holder, far_holder, gone_holder, blocked_holder};
    const std::size_t carried_before = payloads_of_kind(*a_, *b_, "carry").size();
    const std::size_t records_before = lock_extras(a())->handoffs.size();
    run([&]() -> asio::awaitable<void> {
      const std::string kind = c.kind;
      Result<void> done{};
      if (kind == "del") done = co_await delete_message(a(), text, true);
      if (kind == "edit") done = co_await edit(a(), text, "changed");
      if (kind == "react") done = co_await react(a(), text, testing_support::kThumbsUp);
      EXPECT_TRUE(done);
    }());
    EXPECT_EQ(payloads_of_kind(*a_, *b_, "carry").size(), carried_before + (c.handed ? 1 : 0));
    EXPECT_EQ(lock_extras(a())->handoffs.size(), records_before + (c.handed ? 1 : 0));

    std::vector<OwedChange> owed;
    {
      auto db = lock_db(a());
      owed = owed_changes_for(db.db(), c_->id()).value_or(std::vector<OwedChange>());
    }
    std::string change_id;
    for (const OwedChange& row : owed) {
      const Json payload = read_json_object(row.payload).value_or(Json::object());
      if (json_str(payload, "r") == text && json_str(payload, "k") == c.kind) change_id = json_str(payload, "id");
    }
    if (!c.handed) continue;
    ASSERT_FALSE(change_id.empty());
    EXPECT_EQ(holders(change_id, c_->id()), (std::set<std::string>{b_->id(), near_holder}));
  }
}

// The carried packet as B receives it, and what C reads inside it.
struct Carried {
  Json body{};
  Json inner{};
};

TEST_F(CarryHandoff, PacketOpensAtTheDestination) {
  set_nearby({b_->id()});
  const std::string text_id = own_message(c_->id(), kMinute);
  const std::string big_id = own_message(c_->id(), kMinute, std::string(2'000, 'z'));
  const std::string wave_id = own_message(c_->id(), kMinute, "", "wave");
  run(carry_handoff(a(), now_));

  auto card_a = core::decode_card(as_bytes(mesh_->last_card(a().own_id)->card));
  ASSERT_TRUE(card_a.has_value());
  std::vector<Carried> carried;
  for (const Json& payload : payloads_of_kind(*a_, *b_, "carry")) {
    const std::string text = json_str(payload, "b");
    auto body = read_json_object(text);
    ASSERT_TRUE(body.has_value()) << text;
    // The keys in their fixed order, the packet in padded standard Base64.
    std::vector<std::string> keys;
    for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, testing::ElementsAre("d", "x", "p"));
    auto packet = decode_base64(json_str(*body, "p"));
    ASSERT_TRUE(packet.has_value());
    auto envelope = read_json_object(to_string(*packet));
    ASSERT_TRUE(envelope.has_value());
    auto plain = core::open_sealed_json(c_->app->identity, *card_a, *envelope);
    ASSERT_TRUE(plain.has_value());
    carried.push_back(Carried{.body = *body, .inner = *read_json_object(to_string(*plain))});
  }
  // The text only: the one too long to carry and the wave stay behind.
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(json_str(carried[0].body, "d"), c_->id());
  EXPECT_EQ(carried[0].body["x"], now_ - kMinute + kDay);
  EXPECT_EQ(json_str(carried[0].inner, "id"), text_id);
  EXPECT_EQ(json_str(carried[0].inner, "b"), "hi");
  EXPECT_THAT(holders(big_id, c_->id()), testing::IsEmpty());
  EXPECT_THAT(holders(wave_id, c_->id()), testing::IsEmpty());

  // C, handed the packet by B, shows it once as A's message.
  lock_state(*c_)->nearby[b_->id()] = NearbyEntry{.hops = 1};
  run(handle_extras_kind(*c_, PeerRow{.id = b_->id()}, payloads_of_kind(*a_, *b_, "carry")[0]));
  run(drain_deferred(*c_));
  auto shown = messages(*c_, a_->id());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, text_id);
  EXPECT_EQ(shown[0].sender, a_->id());
}

TEST_F(CarryHandoff, GroupMembersThatHaveNotAcknowledged) {
  auto d = open_desk("D");
  exchange_cards(*a_, *d);
  const std::string group = "g:00000000000000aa";
  {
    auto db = lock_db(a());
    EXPECT_TRUE(save_group(db.db(), GroupRow{.id = group, .admin = a_->id(), .members = {a_->id(), c_->id(), d->id()}},
                           "G", "e", 1, now_));
  }
  set_field(*a_, group, "timer", 30);
  set_nearby({b_->id()});
  const std::string id = own_message(group, kMinute);
  {
    auto db = lock_db(a());
    EXPECT_TRUE(add_group_ack(db.db(), id, d->id()));
  }
  run(carry_handoff(a(), now_));
  EXPECT_EQ(holders(id, c_->id()), std::set<std::string>{b_->id()});
  EXPECT_THAT(holders(id, d->id()), testing::IsEmpty());

  auto carry = payloads_of_kind(*a_, *b_, "carry");
  ASSERT_EQ(carry.size(), 1u);
  auto body = read_json_object(json_str(carry[0], "b"));
  ASSERT_TRUE(body.has_value());
  auto packet = decode_base64(json_str(*body, "p"));
  ASSERT_TRUE(packet.has_value());
  auto card_a = core::decode_card(as_bytes(mesh_->last_card(a().own_id)->card));
  auto plain = core::open_sealed_json(c_->app->identity, *card_a, *read_json_object(to_string(*packet)));
  ASSERT_TRUE(plain.has_value());
  const Json inner = *read_json_object(to_string(*plain));
  EXPECT_EQ("g:" + read_group_tag(inner), group);
  EXPECT_EQ(inner["x"], 30);
}

}  // namespace
}  // namespace korvane::app
