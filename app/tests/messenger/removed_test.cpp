// What the user removed stays removed when a copy comes again (a relay's replay, a carrier, the
// sender's own retry), and changes for everyone made while the other side is away reach it later.
#include <gtest/gtest.h>

#include <ostream>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

class Removed : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(a_, b_) = open_ada_and_bo();
  }

  // The sealed envelopes of one kind that `from` handed the mesh for `to`, oldest first.
  std::vector<std::string> envelopes(const Desk& from, const Desk& to, std::string_view kind) {
    std::vector<std::string> out;
    for (auto& [request, payload] : opened_requests(from, to)) {
      if (json_str(payload, "k") == kind) out.emplace_back(as_text(request.payload));
    }
    return out;
  }

  std::string group_with_bo() {
    std::string group;
    const std::vector<std::string> members = {b_->id()};
    run([&]() -> asio::awaitable<void> {
      group = (co_await create_group(*a_, "Trip", std::string(), members)).value_or("");
    }());
    EXPECT_FALSE(group.empty());
    return group;
  }

  // Ada's text in `convo`, and its id.
  std::string send_text(std::string convo, std::string text) {
    run(send_message(*a_, convo, convo == kRoomConvo ? "room" : "text", std::move(text), std::nullopt));
    return messages(*a_, convo).back().id;
  }

  // Ada out of Bo's reach and out of sight, then back.
  void part() {
    mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kUnreachable});
    see(*a_, {});
    see(*b_, {});
  }
  void meet() {
    mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kRouted});
    see(*b_, {a_.get()});
    see(*a_, {b_.get()});
  }

  void restart(std::unique_ptr<Desk>& desk) {
    const std::string name = desk->name;
    auto folder = std::move(desk->folder);
    desk.reset();
    desk = open_desk(name, std::move(folder));
  }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

enum class Removal { kDeletedHere, kChatCleared, kExpired, kDeletedRowRemoved };
enum class Chat { kOneToOne, kGroup, kRoom };

struct RemovedCase {
  Removal removal = Removal::kDeletedHere;
  Chat chat = Chat::kOneToOne;
};

std::string case_name(const RemovedCase& c) {
  const char* removal[] = {"DeletedHere", "ChatCleared", "Expired", "DeletedRowRemoved"};
  const char* chat[] = {"OneToOne", "Group", "Room"};
  return std::string(removal[static_cast<int>(c.removal)]) + "In" + chat[static_cast<int>(c.chat)];
}

void PrintTo(const RemovedCase& c, std::ostream* out) { *out << case_name(c); }

class RemovedStaysRemoved : public Removed, public testing::WithParamInterface<RemovedCase> {};

// A copy of a removed message arriving again (the same sealed bytes, as a relay, a carrier or the
// sender's retry hands them over) is neither stored, shown nor notified, before and after a
// restart, and a text is acknowledged again so that its sender stops.
TEST_P(RemovedStaysRemoved, ACopyArrivingAgainIsNotStoredShownOrNotified) {
  const RemovedCase& c = GetParam();
  std::string convo = c.chat == Chat::kRoom ? kRoomConvo : a_->id();
  if (c.chat == Chat::kGroup) convo = group_with_bo();
  if (c.removal == Removal::kExpired) {
    if (c.chat != Chat::kOneToOne) GTEST_SKIP() << "timers are set per person";
    run(set_timer(*a_, b_->id(), 300));
  }
  const std::string id = send_text(c.chat == Chat::kOneToOne ? b_->id() : convo, "hi");
  const std::vector<std::string> copies = envelopes(*a_, *b_, c.chat == Chat::kRoom ? "room" : "text");
  ASSERT_EQ(copies.size(), 1U);
  ASSERT_TRUE(message(*b_, id)) << "the first copy must arrive";

  switch (c.removal) {
    case Removal::kDeletedHere:
      run(delete_message(*b_, id, false));
      break;
    case Removal::kChatCleared: {
      auto db = lock_db(*b_);
      ASSERT_TRUE(delete_conversation(db.db(), convo, now_ms(*b_)));
      break;
    }
    case Removal::kExpired:
      ASSERT_EQ(message(*b_, id)->expires, now_ms(*b_) + 300'000);
      advance_ms(300'000);
      run(tick(*b_->app));
      ASSERT_TRUE(message(*b_, id));
      advance_ms(1);
      // Past its time, with the next tick: not at the next sweep.
      run(tick(*b_->app));
      break;
    case Removal::kDeletedRowRemoved:
      run(delete_message(*a_, id, true));
      ASSERT_EQ(message(*b_, id)->kind, "deleted");
      run(delete_message(*b_, id, false));
      break;
  }
  ASSERT_FALSE(message(*b_, id));

  for (int round = 0; round < 2; ++round) {
    advance_ms(2000);  // past the room's pause per sender, which would hold a copy back anyway
    const std::size_t notices = b_->notifier->notices().size();
    const std::size_t acks = payloads_of_kind(*b_, *a_, "ack").size();
    deliver_raw(*a_, *b_, copies[0]);
    EXPECT_FALSE(message(*b_, id)) << "round " << round;
    EXPECT_EQ(b_->notifier->notices().size(), notices) << "round " << round;
    if (c.chat != Chat::kRoom) {
      EXPECT_EQ(payloads_of_kind(*b_, *a_, "ack").size(), acks + 1) << "round " << round;
    }
    restart(b_);
    see(*b_, {a_.get()});
  }
}

std::vector<RemovedCase> removed_cases() {
  std::vector<RemovedCase> out;
  for (Removal removal :
       {Removal::kDeletedHere, Removal::kChatCleared, Removal::kExpired, Removal::kDeletedRowRemoved}) {
    for (Chat chat : {Chat::kOneToOne, Chat::kGroup, Chat::kRoom}) {
      if (removal == Removal::kExpired && chat != Chat::kOneToOne) continue;
      out.push_back({removal, chat});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, RemovedStaysRemoved, testing::ValuesIn(removed_cases()),
                         [](const auto& info) { return case_name(info.param); });

enum class Change { kDelete, kEdit, kReact };
struct OwedCase {
  Change change = Change::kDelete;
  bool group = false;
};
std::string owed_name(const OwedCase& c) {
  const char* change[] = {"Delete", "Edit", "React"};
  return std::string(change[static_cast<int>(c.change)]) + (c.group ? "InGroup" : "OneToOne");
}
void PrintTo(const OwedCase& c, std::ostream* out) { *out << owed_name(c); }

class OwedChanges : public Removed, public testing::WithParamInterface<OwedCase> {};

// A change for everyone made while the recipient is away reaches it once they meet, once, also
// when the maker restarted in between.
TEST_P(OwedChanges, AChangeMadeWhileTheRecipientIsAwayReachesItWhenTheyMeet) {
  const OwedCase& c = GetParam();
  const std::string convo = c.group ? group_with_bo() : b_->id();
  const std::string id = send_text(convo, "v1");
  ASSERT_EQ(message(*b_, id)->body, "v1");
  part();
  switch (c.change) {
    case Change::kDelete:
      run(delete_message(*a_, id, true));
      break;
    case Change::kEdit:
      run(edit(*a_, id, "v2"));
      break;
    case Change::kReact:
      run(react(*a_, id, kThumbsUp));
      break;
  }
  EXPECT_EQ(message(*b_, id)->body, "v1");
  restart(a_);
  advance_ms(60'000);
  meet();
  std::optional<MessageRow> there = message(*b_, id);
  ASSERT_TRUE(there);
  switch (c.change) {
    case Change::kDelete:
      EXPECT_EQ(there->kind, "deleted");
      break;
    case Change::kEdit:
      EXPECT_EQ(there->body, "v2");
      break;
    case Change::kReact:
      EXPECT_EQ(there->reactions, (std::map<std::string, std::string>{{a_->id(), kThumbsUp}}));
      break;
  }
  // Meeting again within the backoff sends nothing more, and the sweep neither. A delete or an
  // edit stays owed (nothing says it arrived); a reaction that left is owed no more.
  part();
  meet();
  run(sweep(*a_->app));
  std::size_t changes = 0;
  for (const char* kind : {"del", "edit", "react"}) changes += payloads_of_kind(*a_, *b_, kind).size();
  EXPECT_EQ(changes, 2U) << "one tried while away, one when they met";
  auto db = lock_db(*a_);
  EXPECT_EQ(owed_changes_for(db.db(), b_->id()).value().size(), c.change == Change::kReact ? 0U : 1U);
}

INSTANTIATE_TEST_SUITE_P(Table, OwedChanges,
                         testing::Values(OwedCase{Change::kDelete, false}, OwedCase{Change::kEdit, false},
                                         OwedCase{Change::kReact, false}, OwedCase{Change::kDelete, true},
                                         OwedCase{Change::kEdit, true}, OwedCase{Change::kReact, true}),
                         [](const auto& info) { return owed_name(info.param); });

// The text went with a carrier before its sender deleted it for everyone; the delete reaches the
// recipient first, and the carried text then shows as deleted, unnotified, and is acknowledged.
TEST_F(Removed, ADeleteThatComesBeforeItsTextLeavesTheTextDeleted) {
  part();
  const std::string id = send_text(b_->id(), "carried");
  const std::string carried = envelopes(*a_, *b_, "text").at(0);
  run(delete_message(*a_, id, true));
  meet();
  ASSERT_FALSE(message(*b_, id));
  ASSERT_EQ(payloads_of_kind(*a_, *b_, "del").size(), 2U) << "one while away, one when they met";
  const std::size_t notices = b_->notifier->notices().size();
  const std::size_t acks = payloads_of_kind(*b_, *a_, "ack").size();

  deliver_raw(*a_, *b_, carried);
  std::optional<MessageRow> stored = message(*b_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "deleted");
  EXPECT_EQ(stored->body, "");
  EXPECT_EQ(b_->notifier->notices().size(), notices);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "ack").size(), acks + 1);
}

TEST_F(Removed, TheSweepForgetsRemovalsAndOwedChangesAfterTheirTime) {
  const std::string id = send_text(b_->id(), "hi");
  run(delete_message(*b_, id, false));
  part();
  run(edit(*a_, id, "v2"));
  auto count = [](Desk& desk, const char* sql) {
    auto db = lock_db(*desk);
    auto stmt = prepare(db.db(), sql);
    return stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow ? sqlite3_column_int64(stmt->get(), 0) : -1;
  };
  EXPECT_EQ(count(*b_, "SELECT COUNT(*) FROM removed_messages"), 1);
  EXPECT_EQ(count(*a_, "SELECT COUNT(*) FROM owed_changes"), 1);
  advance_ms(kOwedChangeLifeMs + 1);
  run(sweep(*a_->app));
  EXPECT_EQ(count(*a_, "SELECT COUNT(*) FROM owed_changes"), 0);
  advance_ms(kRemovedMessageKeepMs - kOwedChangeLifeMs);
  run(sweep(*b_->app));
  EXPECT_EQ(count(*b_, "SELECT COUNT(*) FROM removed_messages"), 0);
}

}  // namespace
}  // namespace korvane::app::testing_support
