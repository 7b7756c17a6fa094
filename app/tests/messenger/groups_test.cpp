// Groups over a FakeMesh: records, acknowledgements, commands, inbound records and re-sending.
#include "korvane/app/messenger/groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "korvane/app/messenger/group_record.hpp"
#include "korvane/app/messenger/leaves.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/utf8.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

std::vector<std::string> bodies(const std::vector<MessageRow>& rows, std::string_view kind = "sys") {
  std::vector<std::string> out;
  for (const MessageRow& row : rows) {
    if (row.kind == kind) out.push_back(row.body);
  }
  return out;
}

class Groups : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    auto desks = open_around_first({"Ada", "Bo", "Cy"});
    a_ = std::move(desks[0]);
    b_ = std::move(desks[1]);
    c_ = std::move(desks[2]);
  }

  std::optional<GroupRow> group(Desk& desk, std::string_view id) {
    auto db = lock_db(*desk);
    return get_group(db.db(), id);
  }
  std::vector<std::string> acks(Desk& desk, std::string_view key) {
    auto db = lock_db(*desk);
    return group_ack_members(db.db(), key);
  }
  std::string create(Desk& desk, std::vector<std::string> members, std::string name = "Trip", std::string emoji = "x") {
    std::string id;
    run([&]() -> asio::awaitable<void> { id = (co_await create_group(*desk, name, emoji, members)).value_or(""); }());
    return id;
  }
  std::string abc() { return create(*a_, {b_->id(), c_->id()}); }
  std::vector<std::string> ids(std::initializer_list<const Desk*> desks) {
    std::vector<std::string> out;
    for (const Desk* desk : desks) out.push_back(desk->id());
    return out;
  }
  // A record as `from` would write it for `group`, with `edit` applied before it is sent to `to`.
  void send_record(Desk& from, Desk& to, const GroupRecord& record) {
    run(send_to_peer(*from, to.id(), new_payload("gu", group_record_to_json(record), "", std::nullopt, 0), true));
  }
  GroupRecord record_of(Desk& desk, std::string_view group_id) { return *current_group_record(*desk, group_id); }
  // The desk stopped and started again on its folder: what it kept only in memory is gone.
  void restart(std::unique_ptr<Desk>& desk) {
    const std::string name = desk->name;
    auto folder = std::move(desk->folder);
    desk.reset();
    desk = open_desk(name, std::move(folder));
  }
  void reach(const Desk& a, const Desk& b, bool reachable) {
    mesh_->script_both(a.app->own_id, b.app->own_id,
                       PairScript{.route = reachable ? Route::kRouted : Route::kUnreachable});
  }
  Result<void> run_result(asio::awaitable<Result<void>> work) {
    Result<void> out = fail(Errc::kIo, "never ran");
    run([&]() -> asio::awaitable<void> { out = co_await std::move(work); }());
    return out;
  }
  bool run_ok(asio::awaitable<Result<void>> work) { return run_result(std::move(work)).has_value(); }
  std::vector<GroupLeave> pending_leaves(Desk& desk) {
    auto db = lock_db(*desk);
    return group_leaves(db.db());
  }
  // The system lines written after the last one equal to `line`.
  std::vector<std::string> lines_after(Desk& desk, std::string_view group_id, std::string_view line) {
    std::vector<std::string> all = bodies(messages(desk, group_id));
    auto at = std::find(all.rbegin(), all.rend(), line);
    return at == all.rend() ? all : std::vector<std::string>(at.base(), all.end());
  }
  std::size_t gu_count(const Desk& from, const Desk& to) { return payloads_of_kind(from, to, "gu").size(); }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
  std::unique_ptr<Desk> c_;
};

// ---- The commands end to end ----

TEST_F(Groups, CreateReachesEveryMemberAndTheirAcksReachTheAdmin) {
  const std::string id = abc();
  ASSERT_TRUE(id.starts_with("g:"));
  EXPECT_EQ(id.size(), 18u);
  for (Desk* desk : {a_.get(), b_.get(), c_.get()}) {
    auto row = group(*desk, id);
    ASSERT_TRUE(row.has_value()) << desk->name;
    EXPECT_EQ(row->ver, 1);
    EXPECT_EQ(row->admin, a_->id());
    EXPECT_EQ(row->members, ids({a_.get(), b_.get(), c_.get()}));
    EXPECT_TRUE(row->active);
    EXPECT_EQ(peer(*desk, id)->name, "Trip");
  }
  EXPECT_EQ(bodies(messages(*a_, id)), std::vector<std::string>{"You created the group"});
  EXPECT_EQ(bodies(messages(*b_, id)), std::vector<std::string>{"Ada added you"});
  EXPECT_EQ(b_->notifier->notices().back(), (Notice{.title = "Trip", .body = "Ada added you to the group"}));
  auto got = acks(*a_, "card:" + id + ":1");
  std::sort(got.begin(), got.end());
  auto want = ids({b_.get(), c_.get()});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // B learned C's keys from the record: the stub row can seal for C.
  EXPECT_EQ(peer(*b_, c_->id())->name, "Cy");
  EXPECT_TRUE(peer_keys(*b_, c_->id()).has_value());
  // Colours are the signed ARGB values of the table.
  const std::int64_t color = peer(*a_, id)->color;
  EXPECT_TRUE(std::find(std::begin(kGroupColors), std::end(kGroupColors), color) != std::end(kGroupColors));
}

// B meets C first in the group's record: C's row is stored then, and C becomes a contact of B's
// transport, once (the next version changes nothing). C meets B the same way; A was known to both.
TEST_F(Groups, AMemberFirstMetInARecordBecomesAContactOnce) {
  (void)contacts_sent(*b_);
  (void)contacts_sent(*c_);
  const std::string id = abc();
  run(rename_group(*a_, id, "Trip two", "y"));
  EXPECT_EQ(group(*b_, id)->ver, 2);
  EXPECT_EQ(contacts_sent(*b_), (std::vector<std::vector<std::uint64_t>>{{c_->app->own_id}}));
  EXPECT_EQ(contacts_sent(*c_), (std::vector<std::vector<std::uint64_t>>{{b_->app->own_id}}));
}

TEST_F(Groups, AddRaisesTheVersionAndTellsOldAndNewMembers) {
  const std::string id = create(*a_, {b_->id()});
  EXPECT_FALSE(group(*c_, id).has_value());
  run(add_to_group(*a_, id, {c_->id()}));
  EXPECT_EQ(group(*a_, id)->ver, 2);
  EXPECT_EQ(group(*b_, id)->ver, 2);
  EXPECT_EQ(group(*c_, id)->members, ids({a_.get(), b_.get(), c_.get()}));
  EXPECT_EQ(bodies(messages(*a_, id)).back(), "You added Cy");
  EXPECT_EQ(bodies(messages(*b_, id)).back(), "Cy joined");
  EXPECT_EQ(bodies(messages(*c_, id)), std::vector<std::string>{"Ada added you"});
}

TEST_F(Groups, TheRemovedMemberIsToldAndLeftInactive) {
  const std::string id = abc();
  run(remove_from_group(*a_, id, c_->id()));
  EXPECT_EQ(group(*a_, id)->ver, 2);
  EXPECT_EQ(bodies(messages(*a_, id)).back(), "You removed Cy");
  EXPECT_EQ(bodies(messages(*b_, id)).back(), "Cy left");
  auto removed = group(*c_, id);
  EXPECT_FALSE(removed->active);
  EXPECT_EQ(removed->ver, 2);
  EXPECT_EQ(bodies(messages(*c_, id)).back(), "You were removed from the group");
  EXPECT_TRUE(convo_recipients(*c_, id).empty());
  EXPECT_FALSE(is_group_member(*c_, id, c_->id()));
  // The removed device acknowledges the record that removed it, but the admin only counts the
  // acknowledgements of members.
  EXPECT_EQ(payloads_of_kind(*c_, *a_, "gua").back()["v"], 2);
  EXPECT_TRUE(acks(*a_, "card:" + id + ":2") == std::vector<std::string>{b_->id()});
}

TEST_F(Groups, RenameReachesTheMembers) {
  const std::string id = abc();
  run(rename_group(*a_, id, "  Climbing  ", "\U0001F9D7"));
  EXPECT_EQ(group(*b_, id)->ver, 2);
  EXPECT_EQ(peer(*b_, id)->name, "Climbing");
  EXPECT_EQ(peer(*c_, id)->emoji, "\U0001F9D7");
  EXPECT_EQ(bodies(messages(*a_, id)).back(), "You renamed the group");
}

TEST_F(Groups, AMembersLeaveMakesTheAdminSendTheNextVersion) {
  const std::string id = abc();
  run(leave_group(*b_, id));
  auto left = group(*b_, id);
  EXPECT_FALSE(left->active);
  EXPECT_EQ(left->members, ids({a_.get(), c_.get()}));
  EXPECT_EQ(bodies(messages(*b_, id)).back(), "You left the group");
  EXPECT_EQ(group(*a_, id)->ver, 2);
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get(), c_.get()}));
  EXPECT_EQ(bodies(messages(*a_, id)).back(), "Bo left");
  EXPECT_EQ(group(*c_, id)->ver, 2);
  EXPECT_EQ(group(*c_, id)->members, ids({a_.get(), c_.get()}));
  // C hears of it twice (B's own notice and A's record) and writes the line once: whichever
  // comes second no longer finds B in the list.
  EXPECT_EQ(std::ranges::count(bodies(messages(*c_, id)), "Bo left"), 1);
}

// Out of a group, whether the user left it or the admin removed them, there is nothing to leave:
// a leave is refused with a sentence, sends nothing and writes no line. The views say the user is
// out of it, and which way.
TEST_F(Groups, OutOfAGroupALeaveIsRefusedAndSendsNothing) {
  struct Row {
    const char* label;
    bool removed;
  };
  for (const Row row : {Row{"left", false}, Row{"removed", true}}) {
    SCOPED_TRACE(row.label);
    const std::string id = abc();
    if (row.removed) {
      ASSERT_TRUE(run_ok(remove_from_group(*a_, id, b_->id())));
    } else {
      ASSERT_TRUE(run_ok(leave_group(*b_, id)));
    }
    ASSERT_FALSE(group(*b_, id)->active);
    const std::vector<std::string> lines = bodies(messages(*b_, id));
    EXPECT_EQ(lines.back(), row.removed ? "You were removed from the group" : "You left the group");
    const std::size_t to_a = payloads_of_kind(*b_, *a_, "gl").size();
    const std::size_t to_c = payloads_of_kind(*b_, *c_, "gl").size();
    const std::size_t pending = pending_leaves(*b_).size();

    const Result<void> again = run_result(leave_group(*b_, id));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().detail, kNotInGroupText);
    EXPECT_EQ(payloads_of_kind(*b_, *a_, "gl").size(), to_a);
    EXPECT_EQ(payloads_of_kind(*b_, *c_, "gl").size(), to_c);
    EXPECT_EQ(bodies(messages(*b_, id)), lines);
    EXPECT_EQ(pending_leaves(*b_).size(), pending);

    const Json view = chat_view(*b_, id)["group"];
    EXPECT_EQ(view["active"], false);
    EXPECT_EQ(view["removed"], row.removed);
    bool listed = false;
    const Json snapshot = build_snapshot(*b_);
    for (const Json& chat : snapshot["chats"]) {
      if (chat["id"] != id) continue;
      listed = true;
      EXPECT_EQ(chat["active"], false);
    }
    EXPECT_TRUE(listed);
    // Still in it, the others' views say so.
    EXPECT_EQ(chat_view(*c_, id)["group"]["removed"], false);
    EXPECT_EQ(chat_view(*c_, id)["group"]["active"], true);
  }
}

TEST_F(Groups, TheAdminsLeaveHandsTheGroupToTheFirstOtherMember) {
  const std::string id = abc();
  run(leave_group(*a_, id));
  auto own = group(*a_, id);
  EXPECT_FALSE(own->active);
  EXPECT_EQ(own->admin, b_->id());
  EXPECT_EQ(own->ver, 2);
  EXPECT_TRUE(payloads_of_kind(*a_, *b_, "gl").empty());
  EXPECT_EQ(group(*b_, id)->admin, b_->id());
  EXPECT_EQ(bodies(messages(*b_, id)).back(), "You're now the group admin");
  EXPECT_EQ(group(*c_, id)->admin, b_->id());
  EXPECT_EQ(group(*c_, id)->members, ids({b_.get(), c_.get()}));
  // The new admin's next change is accepted by the others.
  run(rename_group(*b_, id, "New", ""));
  EXPECT_EQ(peer(*c_, id)->name, "New");
  EXPECT_EQ(peer(*c_, id)->emoji, kDefaultGroupEmoji);
}

TEST_F(Groups, ALeaveOutlivesARestartBeforeTheAdminHearsOfIt) {
  const std::string id = abc();
  // B leaves while A is out of reach: its notice to A waits in B's outbox...
  reach(*a_, *b_, false);
  see(*b_, {c_.get()});
  run(leave_group(*b_, id));
  EXPECT_EQ(lock_state(*b_)->outbox[a_->id()].size(), 1u);
  EXPECT_EQ(pending_leaves(*b_), (std::vector<GroupLeave>{{.id = id}}));
  // ...and is lost when B restarts. The pending leave is kept in the store.
  restart(b_);
  EXPECT_EQ(pending_leaves(*b_), (std::vector<GroupLeave>{{.id = id}}));
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get(), b_.get(), c_.get()}));

  // A, never told, renames: its record still lists B. B does not become a member again and
  // answers with its leave (queued: A is not in B's nearby list yet).
  reach(*a_, *b_, true);
  ASSERT_TRUE(run_ok(rename_group(*a_, id, "Later", "")));
  auto row = group(*b_, id);
  EXPECT_FALSE(row->active);
  EXPECT_EQ(row->ver, 1);
  EXPECT_FALSE(is_group_member(*b_, id, b_->id()));
  EXPECT_EQ(lines_after(*b_, id, "You left the group"), std::vector<std::string>{});
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "gua").size() == 1u);  // only the first record's
  ASSERT_EQ(lock_state(*b_)->outbox[a_->id()].size(), 1u);
  EXPECT_EQ(json_str(lock_state(*b_)->outbox[a_->id()][0], "k"), "gl");

  // B sees A: the leave reaches A, whose next version leaves B out, and A answers B's second
  // leave with that record, which settles B's pending leave without a line.
  see(*b_, {a_.get(), c_.get()});
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get(), c_.get()}));
  EXPECT_EQ(group(*a_, id)->ver, 3);
  EXPECT_EQ(group(*c_, id)->members, ids({a_.get(), c_.get()}));
  EXPECT_EQ(bodies(messages(*a_, id)).back(), "Bo left");
  EXPECT_EQ(group(*b_, id)->ver, 3);
  EXPECT_FALSE(group(*b_, id)->active);
  EXPECT_TRUE(pending_leaves(*b_).empty());
  EXPECT_EQ(lines_after(*b_, id, "You left the group"), std::vector<std::string>{});
  // Settled: the sweep says nothing more.
  const std::size_t leaves = payloads_of_kind(*b_, *a_, "gl").size();
  advance_ms(30'000);
  run(sweep(*b_->app));
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "gl").size(), leaves);

  // A deliberate re-add afterwards works as before, told as a first add.
  ASSERT_TRUE(run_ok(add_to_group(*a_, id, {b_->id()})));
  EXPECT_TRUE(group(*b_, id)->active);
  EXPECT_EQ(bodies(messages(*b_, id)).back(), "Ada added you");
  EXPECT_EQ(b_->notifier->notices().back(), (Notice{.title = "Later", .body = "Ada added you to the group"}));
}

TEST_F(Groups, APendingLeaveIsSaidAgainFromTheSweepUntilSettled) {
  const std::string id = abc();
  reach(*a_, *b_, false);
  see(*b_, {c_.get()});
  run(leave_group(*b_, id));
  const std::size_t to_c = payloads_of_kind(*b_, *c_, "gl").size();
  restart(b_);
  // A is in range of B but the mesh loses B's notices: the sweep says it again every 30 s.
  see(*b_, {a_.get(), c_.get()});
  const std::size_t first = payloads_of_kind(*b_, *a_, "gl").size();
  advance_ms(29'999);
  run(sweep(*b_->app));
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "gl").size(), first);
  advance_ms(1);
  run(sweep(*b_->app));
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "gl").size(), first + 1);
  EXPECT_EQ(pending_leaves(*b_).size(), 1u);
  // Only the admin is told again; C got B's notice when B left.
  EXPECT_EQ(payloads_of_kind(*b_, *c_, "gl").size(), to_c);
  // The mesh works again: the next sweep settles it.
  reach(*a_, *b_, true);
  advance_ms(30'000);
  run(sweep(*b_->app));
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get(), c_.get()}));
  advance_ms(30'000);
  run(sweep(*b_->app));
  EXPECT_TRUE(pending_leaves(*b_).empty());
  EXPECT_FALSE(group(*b_, id)->active);
}

TEST_F(Groups, AnAdminsHandOverOutlivesARestartUntilEveryMemberHasIt) {
  const std::string id = abc();
  reach(*a_, *b_, false);
  reach(*a_, *c_, false);
  see(*a_, {});
  run(leave_group(*a_, id));
  EXPECT_EQ(pending_leaves(*a_), (std::vector<GroupLeave>{{.id = id, .handover = true}}));
  restart(a_);
  EXPECT_EQ(group(*b_, id)->admin, a_->id());
  // A meets B first: B gets the hand-over and takes the group; A still owes it to C.
  reach(*a_, *b_, true);
  see(*a_, {b_.get()});
  EXPECT_EQ(group(*b_, id)->admin, b_->id());
  EXPECT_EQ(bodies(messages(*b_, id)).back(), "You're now the group admin");
  EXPECT_EQ(pending_leaves(*a_).size(), 1u);
  reach(*a_, *c_, true);
  see(*a_, {b_.get(), c_.get()});
  EXPECT_EQ(group(*c_, id)->admin, b_->id());
  EXPECT_EQ(group(*c_, id)->members, ids({b_.get(), c_.get()}));
  EXPECT_TRUE(pending_leaves(*a_).empty());
  EXPECT_FALSE(group(*a_, id)->active);
  // The new admin's change is accepted by C.
  ASSERT_TRUE(run_ok(rename_group(*b_, id, "Ours", "")));
  EXPECT_EQ(peer(*c_, id)->name, "Ours");
}

TEST_F(Groups, AHandOverWhoseAckWasLostIsAcknowledgedWhenSaidAgain) {
  const std::string id = abc();
  // C takes the hand-over, but its acknowledgement never reaches A.
  mesh_->script(c_->app->own_id, a_->app->own_id, PairScript{.route = Route::kDropped});
  run(leave_group(*a_, id));
  ASSERT_EQ(group(*c_, id)->admin, b_->id());
  EXPECT_EQ(pending_leaves(*a_).size(), 1u);
  // A says it again; C, already holding that version from its new admin's predecessor, acknowledges
  // it again, which settles A's hand-over and stops the re-sending.
  mesh_->script(c_->app->own_id, a_->app->own_id, PairScript{.route = Route::kRouted});
  advance_ms(30'000);
  run(sweep(*a_->app));
  EXPECT_TRUE(pending_leaves(*a_).empty());
  const std::size_t sent = gu_count(*a_, *c_);
  advance_ms(30'000);
  run(sweep(*a_->app));
  EXPECT_EQ(gu_count(*a_, *c_), sent);
  EXPECT_EQ(group(*c_, id)->admin, b_->id());
}

TEST_F(Groups, AHandOverIsSettledByAMemberThatAlreadyHoldsTheNewAdminsNextVersion) {
  const std::string id = abc();
  // C takes the hand-over (version 2), but its acknowledgement never reaches A.
  mesh_->script(c_->app->own_id, a_->app->own_id, PairScript{.route = Route::kDropped});
  run(leave_group(*a_, id));
  ASSERT_EQ(group(*c_, id)->admin, b_->id());
  ASSERT_EQ(group(*a_, id)->ver, 2);
  // The new admin moves on before A says its hand-over again.
  ASSERT_TRUE(run_ok(rename_group(*b_, id, "Ours", "")));
  ASSERT_EQ(group(*c_, id)->ver, 3);
  EXPECT_EQ(pending_leaves(*a_).size(), 1u);
  mesh_->script(c_->app->own_id, a_->app->own_id, PairScript{.route = Route::kRouted});
  advance_ms(30'000);
  run(sweep(*a_->app));
  EXPECT_TRUE(pending_leaves(*a_).empty());
  std::vector<std::string> acked = acks(*a_, group_record_ack_key(id, 2));
  std::sort(acked.begin(), acked.end());
  std::vector<std::string> members = ids({b_.get(), c_.get()});
  std::sort(members.begin(), members.end());
  EXPECT_EQ(acked, members);
  // Nothing more to say, and C keeps the newer version.
  const std::size_t sent = gu_count(*a_, *c_);
  for (int i = 0; i < 3; ++i) {
    advance_ms(30'000);
    run(sweep(*a_->app));
    see(*a_, {});
    see(*a_, {b_.get(), c_.get()});
  }
  EXPECT_EQ(gu_count(*a_, *c_), sent);
  EXPECT_EQ(group(*c_, id)->ver, 3);
  EXPECT_EQ(peer(*c_, id)->name, "Ours");
}

TEST_F(Groups, AReAddedMemberIsToldAsAtAFirstAdd) {
  const std::string id = abc();
  run(remove_from_group(*a_, id, c_->id()));
  ASSERT_FALSE(group(*c_, id)->active);
  const std::size_t notices = c_->notifier->notices().size();
  ASSERT_TRUE(run_ok(add_to_group(*a_, id, {c_->id()})));
  EXPECT_TRUE(group(*c_, id)->active);
  EXPECT_EQ(lines_after(*c_, id, "You were removed from the group"), std::vector<std::string>{"Ada added you"});
  ASSERT_EQ(c_->notifier->notices().size(), notices + 1);
  EXPECT_EQ(c_->notifier->notices().back(), (Notice{.title = "Trip", .body = "Ada added you to the group"}));
  EXPECT_EQ(bodies(messages(*b_, id)).back(), "Cy joined");
}

TEST_F(Groups, AGroupTextIsSealedPerMemberAndTheirAcksMakeItDelivered) {
  const std::string id = abc();
  run(send_message(*a_, id, "text", "hi all", std::nullopt));
  const MessageRow sent = messages(*a_, id).back();
  EXPECT_EQ(sent.status, kStatusDelivered);
  for (Desk* desk : {b_.get(), c_.get()}) {
    auto got = message(*desk, sent.id);
    ASSERT_TRUE(got.has_value()) << desk->name;
    EXPECT_EQ(got->convo, id);
    EXPECT_EQ(got->body, "hi all");
  }
  auto members = acks(*a_, sent.id);
  std::sort(members.begin(), members.end());
  auto want = ids({b_.get(), c_.get()});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(members, want);
  // B answers in the group: C has B only as a stub learned from the record, and opens it.
  run(send_message(*b_, id, "text", "from bo", std::nullopt));
  EXPECT_EQ(bodies(messages(*c_, id), "text").back(), "from bo");
}

// ---- Inbound records ----

TEST_F(Groups, RecordVersionsAndSendersDecideWhatIsKept) {
  const std::string id = abc();
  GroupRecord record = record_of(*a_, id);
  const auto acks_of = [&](int v) {
    return std::ranges::count(acks(*a_, "card:" + id + ":" + std::to_string(v)), b_->id());
  };
  const std::size_t before = gu_count(*b_, *a_);
  (void)before;

  // The same version again: acknowledged again, nothing changes. (The same version with other
  // contents is the table of RestoredFolders.)
  const std::size_t gua_before = payloads_of_kind(*b_, *a_, "gua").size();
  send_record(*a_, *b_, record);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "gua").size(), gua_before + 1);
  EXPECT_EQ(peer(*b_, id)->name, "Trip");
  EXPECT_EQ(acks_of(1), 1);

  // The versions below are sent as A's though A's folder never made them: B's answers are kept
  // from A, which would otherwise send its own record again above them.
  mesh_->script(b_->app->own_id, a_->app->own_id, PairScript{.route = Route::kDropped});
  // A lower version: silent.
  record.name = "Changed";
  record.version = 0;
  send_record(*a_, *b_, record);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "gua").size(), gua_before + 1);

  // A higher version from a member who is not the admin: ignored.
  record.version = 5;
  send_record(*c_, *b_, record);
  EXPECT_EQ(group(*b_, id)->ver, 1);
  EXPECT_EQ(peer(*b_, id)->name, "Trip");

  // A higher version from the admin: kept.
  send_record(*a_, *b_, record);
  EXPECT_EQ(group(*b_, id)->ver, 5);
  EXPECT_EQ(peer(*b_, id)->name, "Changed");
}

TEST_F(Groups, BadMemberEntriesAreLeftOutAndTheRestApplies) {
  const std::string id = abc();
  GroupRecord record = record_of(*a_, id);
  record.version = 2;
  GroupMember short_key = record.members[2];  // C with a 31-byte key
  short_key.x25519.pop_back();
  GroupMember wrong_id = record.members[2];
  wrong_id.id = "00000000000000ff";
  record.members = {record.members[0], record.members[1], short_key, wrong_id};
  // A's folder never made these versions: B's answers are kept from A, which would otherwise send
  // its own record again above them.
  mesh_->script(b_->app->own_id, a_->app->own_id, PairScript{.route = Route::kDropped});
  send_record(*a_, *b_, record);
  EXPECT_EQ(group(*b_, id)->members, ids({a_.get(), b_.get()}));
  EXPECT_EQ(group(*b_, id)->ver, 2);
  EXPECT_EQ(bodies(messages(*b_, id)).back(), "Cy left");
  EXPECT_FALSE(peer(*b_, "00000000000000ff").has_value());

  // Bad Base64 in "s" leaves that entry out too.
  Json object = *read_json_object(group_record_to_json(record_of(*a_, id)));
  object["v"] = 3;
  object["m"][2]["s"] = "not base64!";
  run(send_to_peer(*a_, b_->id(), new_payload("gu", write_canonical_json(object), "", std::nullopt, 0), true));
  EXPECT_EQ(group(*b_, id)->ver, 3);
  EXPECT_EQ(group(*b_, id)->members, ids({a_.get(), b_.get()}));
}

TEST_F(Groups, AnAdminOutsideTheKeptMembersDropsTheWholeRecord) {
  const std::string id = abc();
  GroupRecord record = record_of(*a_, id);
  record.version = 2;
  record.members.erase(record.members.begin());  // the admin's own entry
  // Someone B has never heard of: the dropped record leaves no row of theirs either.
  const core::Identity unheard_of = core::identity_from_secrets(os_random_bytes(32), os_random_bytes(32)).value();
  record.members.push_back(
      GroupMember{.id = core::peer_id_text(unheard_of.peer_id),
                  .x25519 = Bytes(unheard_of.x25519_public.begin(), unheard_of.x25519_public.end()),
                  .spki = unheard_of.spki,
                  .name = "New"});
  const std::size_t gua_before = payloads_of_kind(*b_, *a_, "gua").size();
  send_record(*a_, *b_, record);
  EXPECT_EQ(group(*b_, id)->ver, 1);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "gua").size(), gua_before);
  EXPECT_FALSE(peer(*b_, record.members.back().id));
}

TEST_F(Groups, AnUnknownGroupNotListingMeIsStoredInactiveAndAcked) {
  GroupRecord record{.group = "00112233445566ff", .name = "", .emoji = "", .admin = a_->id(), .version = 7};
  record.members.push_back(record_of(*a_, abc()).members[0]);  // A's own entry
  const std::size_t before = messages(*b_, "g:00112233445566ff").size();
  send_record(*a_, *b_, record);
  auto row = group(*b_, "g:00112233445566ff");
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->active);
  EXPECT_EQ(row->ver, 7);
  EXPECT_EQ(peer(*b_, "g:00112233445566ff")->name, "Group");
  EXPECT_EQ(peer(*b_, "g:00112233445566ff")->emoji, kDefaultGroupEmoji);
  EXPECT_EQ(messages(*b_, "g:00112233445566ff").size(), before);
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "gua").back()["b"], "00112233445566ff");
}

TEST_F(Groups, ARepeatedMemberIsKeptOnce) {
  const std::string id = abc();
  GroupRecord record = record_of(*a_, id);
  record.version = 2;
  record.members.push_back(record.members[2]);
  record.members.push_back(record.members[1]);
  send_record(*a_, *b_, record);
  EXPECT_EQ(group(*b_, id)->members, ids({a_.get(), b_.get(), c_.get()}));
}

TEST_F(Groups, LeaveAndAckFromOutsidersAreDropped) {
  const std::string id = create(*a_, {b_->id()});
  const std::string hex = id.substr(2);
  // C is no member: its leave and its ack change nothing.
  run(send_to_peer(*c_, a_->id(), new_payload("gl", hex, "", std::nullopt, 0), true));
  Payload ack = new_payload("gua", hex, "", std::nullopt, 0);
  ack["v"] = 1;
  run(send_to_peer(*c_, a_->id(), ack, true));
  EXPECT_EQ(group(*a_, id)->ver, 1);
  EXPECT_TRUE(std::ranges::count(acks(*a_, "card:" + id + ":1"), c_->id()) == 0);
  // An unknown group: nothing.
  run(send_to_peer(*b_, a_->id(), new_payload("gl", "ffffffffffffffff", "", std::nullopt, 0), true));
  EXPECT_FALSE(group(*a_, "g:ffffffffffffffff").has_value());
}

// ---- Groups from people the user has not accepted ----

class GroupsFromStrangers : public Groups {
 protected:
  // Someone Cy has not accepted: a key pair and the row its card left at Cy.
  core::Identity stranger(const char* name) {
    core::Identity made = core::identity_from_secrets(os_random_bytes(32), os_random_bytes(32)).value();
    auto db = lock_db(*c_);
    EXPECT_TRUE(insert_peer_stub(db.db(), core::peer_id_text(made.peer_id), name, "s", 1,
                                 Bytes(made.x25519_public.begin(), made.x25519_public.end()), made.spki, 1));
    return made;
  }
  static GroupMember entry(const core::Identity& who) {
    return GroupMember{.id = core::peer_id_text(who.peer_id),
                       .x25519 = Bytes(who.x25519_public.begin(), who.x25519_public.end()),
                       .spki = who.spki,
                       .name = "Them",
                       .emoji = "s"};
  }
  static std::string group_id(int n) { return fmt::format("g:5e{:014x}", n); }
  // An SQL condition that holds for the ids of groups `first` to `first + count - 1` and no other
  // (a group made by a command has a random id, which may share their prefix).
  static std::string among_groups(int first, int count) {
    std::string listed;
    for (int n = first; n < first + count; ++n) listed += (listed.empty() ? "'" : ",'") + group_id(n) + "'";
    return "id IN (" + listed + ")";
  }
  // Runs one payload from `sender` through Cy's inbound road, as if it had come sealed.
  void arrive(const core::Identity& sender, Payload payload) { arrive(core::peer_id_text(sender.peer_id), payload); }
  void arrive(const std::string& sender, Payload payload) {
    std::optional<PeerRow> row = peer(*c_, sender);
    ASSERT_TRUE(row);
    run(handle_app_message(*c_, std::move(*row), std::move(payload)));
  }
  // Someone made up for a record: keys that give its id, with no device behind them.
  static GroupMember made_up(std::string name) {
    GroupMember member{
        .x25519 = os_random_bytes(32), .spki = os_random_bytes(91), .name = std::move(name), .emoji = "m"};
    member.id = core::peer_id_text(core::peer_id_from_keys(member.x25519, member.spki));
    return member;
  }
  // Version `version` of group `n` from `admin`, listing the admin, Cy (unless `with_cy` is false)
  // and `others`.
  void send_version(const core::Identity& admin, int n, std::int64_t version,
                    const std::vector<GroupMember>& others = {}, bool with_cy = true) {
    GroupRecord record{.group = group_id(n).substr(2),
                       .name = "Ours",
                       .admin = core::peer_id_text(admin.peer_id),
                       .version = version,
                       .members = {entry(admin)}};
    if (with_cy) record.members.push_back(GroupMember{.id = c_->id()});
    record.members.insert(record.members.end(), others.begin(), others.end());
    arrive(admin, new_payload("gu", group_record_to_json(record), "", std::nullopt, now_ms(*c_)));
  }
  // What Cy's database takes up, its write-ahead log included.
  std::int64_t file_bytes() { return count("PRAGMA page_count") * count("PRAGMA page_size"); }
  // The peers Cy's transport was told to let go of since the last call.
  std::vector<std::uint64_t> let_go() {
    std::vector<std::uint64_t> out;
    for (auto& command : mesh_->take_commands(c_->app->own_id)) {
      if (auto* contacts = std::get_if<ble::Contacts>(&command)) {
        out.insert(out.end(), contacts->gone.begin(), contacts->gone.end());
      }
    }
    return out;
  }
  // The first record of group `n`, from its admin, listing the admin, Cy, `member` and someone Cy
  // has never heard of.
  void make_group(const core::Identity& admin, int n, const core::Identity& member) {
    const core::Identity unheard_of = core::identity_from_secrets(os_random_bytes(32), os_random_bytes(32)).value();
    GroupRecord record{.group = group_id(n).substr(2),
                       .name = "Ours",
                       .admin = core::peer_id_text(admin.peer_id),
                       .version = 1,
                       .members = {entry(admin), GroupMember{.id = c_->id()}, entry(member), entry(unheard_of)}};
    arrive(admin, new_payload("gu", group_record_to_json(record), "", std::nullopt, now_ms(*c_)));
  }
  // Each of `count` new groups from `admin`, then `member`'s leave of it.
  void make_groups(const core::Identity& admin, int first, int count, const core::Identity& member) {
    for (int n = first; n < first + count; ++n) {
      make_group(admin, n, member);
      advance_ms(1);
      arrive(member, new_payload("gl", group_id(n).substr(2), "", std::nullopt, now_ms(*c_)));
    }
  }
  std::int64_t count(const std::string& sql) {
    auto db = lock_db(*c_);
    auto stmt = prepare(db.db(), sql);
    return stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow ? sqlite3_column_int64(stmt->get(), 0) : -1;
  }
  std::int64_t groups_run_by(const core::Identity& admin) {
    return count("SELECT count(*) FROM groups WHERE admin='" + core::peer_id_text(admin.peer_id) + "'");
  }
  // The rows of every table Cy's file holds, and its pages.
  std::vector<std::string> held() {
    std::vector<std::string> tables;
    {
      auto db = lock_db(*c_);
      auto stmt = prepare(db.db(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
      while (stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)));
      }
    }
    std::vector<std::string> out;
    for (const std::string& table : tables) {
      out.push_back(table + ":" + std::to_string(count("SELECT count(*) FROM \"" + table + "\"")));
    }
    out.push_back("pages:" + std::to_string(count("PRAGMA page_count")));
    return out;
  }
  std::size_t acks_for(const core::Identity& admin) {
    auto state = lock_state(*c_);
    const std::vector<Payload>& queued = state->outbox[core::peer_id_text(admin.peer_id)];
    return std::ranges::count_if(queued, [](const Payload& p) { return json_str(p, "k") == "gua"; });
  }
};

// Three people Cy has not accepted make groups with Cy in them, one after another, and a member
// leaves each: with the cap lowered to 8 groups in all and 5 run by one person, Cy holds the first
// 5 of the first one's, 3 of the second's and none of the third's, with what they brought (one
// line each and a row for a member Cy had not heard of; the member's leave brings nothing at Cy,
// a member, which follows the admin's record). Past the cap, a stranger's
// further records change nothing in the file, get no acknowledgement and show nowhere. A group Ada (accepted) makes
// still comes in, and so does the third one's record, said again once Cy accepts that person.
TEST_F(GroupsFromStrangers, AreHeldUpToTheirCapWhileAContactsGroupStillComesIn) {
  c_->app->strangers_groups = StrangersGroupCaps{.in_all = 8, .per_stranger = 5};
  const core::Identity first = stranger("First");
  const core::Identity second = stranger("Second");
  const core::Identity third = stranger("Third");
  const core::Identity member = stranger("Member");
  make_groups(first, 0, 12, member);
  EXPECT_EQ(groups_run_by(first), 5);
  EXPECT_EQ(acks_for(first), 5u);
  make_groups(second, 100, 12, member);
  EXPECT_EQ(groups_run_by(second), 3);
  make_groups(third, 200, 12, member);
  EXPECT_EQ(groups_run_by(third), 0);
  EXPECT_EQ(count("SELECT count(*) FROM groups"), 8);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE convo LIKE 'g:5e%'"), 8) << "an add each";
  EXPECT_EQ(count("SELECT count(*) FROM newest_applied"), 0) << "no mark of a leave a member does not decide";
  EXPECT_EQ(count("SELECT count(*) FROM peers WHERE name='Them'"), 8);

  const std::vector<std::string> at_cap = held();
  make_groups(first, 300, 24, member);
  make_groups(third, 400, 12, member);
  EXPECT_EQ(held(), at_cap);
  EXPECT_EQ(acks_for(first), 5u);
  EXPECT_EQ(acks_for(third), 0u);
  const std::string shown = build_snapshot(*c_).dump();
  EXPECT_NE(shown.find(group_id(0)), std::string::npos);
  for (int n : {5, 100 + 3, 200, 300, 400}) EXPECT_EQ(shown.find(group_id(n)), std::string::npos) << n;

  set_field(*c_, a_->id(), "accepted", 1);
  const std::string adas = create(*a_, {c_->id()});
  ASSERT_TRUE(group(*c_, adas));
  EXPECT_TRUE(group(*c_, adas)->active);
  EXPECT_EQ(bodies(messages(*c_, adas)), std::vector<std::string>{"Ada added you"});

  set_field(*c_, core::peer_id_text(third.peer_id), "accepted", 1);
  make_group(third, 200, member);
  ASSERT_TRUE(group(*c_, group_id(200)));
  EXPECT_TRUE(group(*c_, group_id(200))->active);
  EXPECT_EQ(acks_for(third), 1u);
}

// A group a stranger made and then handed to Cy (the first after it in the list) stays the
// stranger's: Cy adding Ada to it makes no member the stranger chose a contact of Cy's.
TEST_F(GroupsFromStrangers, AddingPeopleToAGroupHandedToTheUserMakesNoContact) {
  const core::Identity maker = stranger("Maker");
  const core::Identity member = stranger("Member");
  make_group(maker, 1, member);
  GroupRecord handed = record_of(*c_, group_id(1));
  handed.admin = c_->id();
  handed.version = 2;
  handed.members.erase(handed.members.begin());
  arrive(maker, new_payload("gu", group_record_to_json(handed), "", std::nullopt, now_ms(*c_)));
  ASSERT_EQ(group(*c_, group_id(1))->admin, c_->id());
  ASSERT_TRUE(run_ok(add_to_group(*c_, group_id(1), {a_->id()})));
  ASSERT_EQ(group(*c_, group_id(1))->members.size(), 4u);
  EXPECT_EQ(count("SELECT count(*) FROM note_contacts WHERE id NOT LIKE 'g:%'"), 0);
}

// How the user clears what a flood of strangers' groups brought.
enum class Clearing { kLeave, kBlock };

class StrangersPool : public GroupsFromStrangers, public ::testing::WithParamInterface<Clearing> {};

// At the real caps, sixteen strangers fill the pool with sixteen groups each, and a newcomer's group
// is refused, unacknowledged. Once the user has cleared what the flood brought (left every one of
// its groups, or blocked the sixteen), the newcomer's record, said again, is held and acknowledged.
// A group Ada (accepted) made is held throughout and loses nothing, her texts keep arriving, and the
// flood notified the user of only a few of its groups.
TEST_P(StrangersPool, ANewcomersGroupComesInOnceTheUserClearedAFlood) {
  const StrangersGroupCaps caps = c_->app->strangers_groups;
  ASSERT_EQ(caps.in_all, 256);
  ASSERT_EQ(caps.per_stranger, 16);
  set_field(*c_, a_->id(), "accepted", 1);
  const std::string adas = create(*a_, {c_->id()});
  run(send_message(*a_, adas, "text", "before", std::nullopt));
  const std::size_t notices = c_->notifier->notices().size();

  std::vector<core::Identity> flood;
  for (int s = 0; s < 16; ++s) flood.push_back(stranger("Flood"));
  for (int n = 0; n < 256; ++n) send_version(flood[n / 16], n, 1);
  EXPECT_EQ(count("SELECT count(*) FROM groups WHERE active=1 AND " + among_groups(0, 256)), 256);
  EXPECT_EQ(c_->notifier->notices().size() - notices, static_cast<std::size_t>(caps.notices));

  const core::Identity newcomer = stranger("Newcomer");
  send_version(newcomer, 1000, 1);
  EXPECT_FALSE(group(*c_, group_id(1000)));
  EXPECT_EQ(acks_for(newcomer), 0u);

  for (int n = 0; n < 256; ++n) {
    if (GetParam() == Clearing::kLeave) {
      ASSERT_TRUE(run_ok(leave_group(*c_, group_id(n))));
    } else if (n % 16 == 0) {
      set_field(*c_, core::peer_id_text(flood[n / 16].peer_id), "blocked", 1);
    }
  }
  // Said again once the flood's notifications are past their window: this one is told.
  advance_ms(caps.notice_window_ms);
  send_version(newcomer, 1000, 1);
  ASSERT_TRUE(group(*c_, group_id(1000)));
  EXPECT_TRUE(group(*c_, group_id(1000))->active);
  EXPECT_EQ(acks_for(newcomer), 1u);
  EXPECT_EQ(bodies(messages(*c_, group_id(1000))), std::vector<std::string>{"Newcomer added you"});
  EXPECT_EQ(c_->notifier->notices().back(), (Notice{.title = "Ours", .body = "Newcomer added you to the group"}));

  EXPECT_TRUE(group(*c_, adas)->active);
  EXPECT_EQ(group(*c_, adas)->members, ids({a_.get(), c_.get()}));
  EXPECT_TRUE(peer(*c_, a_->id())->accepted);
  run(send_message(*a_, adas, "text", "after", std::nullopt));
  EXPECT_EQ(bodies(messages(*c_, adas), "text"), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(bodies(messages(*c_, adas)), std::vector<std::string>{"Ada added you"});
}

INSTANTIATE_TEST_SUITE_P(Clearing, StrangersPool, ::testing::Values(Clearing::kLeave, Clearing::kBlock),
                         [](const auto& info) {
                           return info.param == Clearing::kLeave ? "TheUserLeavesThem" : "TheUserBlocksTheSixteen";
                         });

// A group the user left no longer counts, so it is judged as a new one when its admin adds the
// user back: refused (and not acknowledged) while the pool is full, held once there is room.
TEST_F(GroupsFromStrangers, AGroupTheUserLeftComesBackOnlyWhenThereIsRoomForIt) {
  c_->app->strangers_groups = StrangersGroupCaps{.in_all = 2, .per_stranger = 2};
  const core::Identity maker = stranger("Maker");
  send_version(maker, 1, 1);
  send_version(maker, 2, 1);
  ASSERT_TRUE(run_ok(leave_group(*c_, group_id(1))));
  send_version(maker, 1, 2, {}, false);  // the leave confirmed
  send_version(maker, 3, 1);
  ASSERT_TRUE(group(*c_, group_id(3)));
  const std::size_t acked = acks_for(maker);

  send_version(maker, 1, 3);
  EXPECT_EQ(group(*c_, group_id(1))->ver, 2);
  EXPECT_FALSE(group(*c_, group_id(1))->active);
  EXPECT_EQ(acks_for(maker), acked);

  ASSERT_TRUE(run_ok(leave_group(*c_, group_id(3))));
  send_version(maker, 1, 3);
  EXPECT_EQ(group(*c_, group_id(1))->ver, 3);
  EXPECT_TRUE(group(*c_, group_id(1))->active);
  EXPECT_EQ(acks_for(maker), acked + 1);

  // Back in, the group counts as any other the maker brought, also once the maker takes Cy out.
  send_version(maker, 1, 4, {}, false);
  ASSERT_FALSE(group(*c_, group_id(1))->active);
  send_version(maker, 4, 1);
  EXPECT_FALSE(group(*c_, group_id(4)));
}

// A group the user left while the build before kept no mark of it stops counting once Cy starts
// again; one the user was removed from still counts.
TEST_F(GroupsFromStrangers, AGroupLeftUnderTheBuildBeforeFreesItsPlaceAtTheNextStart) {
  const StrangersGroupCaps caps{.in_all = 3, .per_stranger = 3};
  c_->app->strangers_groups = caps;
  const core::Identity maker = stranger("Maker");
  send_version(maker, 1, 1);
  send_version(maker, 2, 1);
  ASSERT_TRUE(run_ok(leave_group(*c_, group_id(1))));
  send_version(maker, 1, 2, {}, false);  // the leave confirmed
  send_version(maker, 2, 2, {}, false);  // Cy removed
  {
    auto db = lock_db(*c_);
    ASSERT_TRUE(exec_batch(db.db(), "DELETE FROM groups_left;"));
  }
  send_version(maker, 3, 1);
  ASSERT_TRUE(group(*c_, group_id(3)));
  send_version(maker, 4, 1);
  ASSERT_FALSE(group(*c_, group_id(4)));

  restart(c_);
  c_->app->strangers_groups = caps;
  send_version(maker, 4, 1);
  EXPECT_TRUE(group(*c_, group_id(4)));
  send_version(maker, 5, 1);
  EXPECT_FALSE(group(*c_, group_id(5)));
}

// The build before kept the user's own leave among the leave marks (the user as the person). The
// next start takes it in (the group stops counting and shows as left) and moves it: once the maker
// adds Cy back and then removes Cy, the group counts again and shows Cy removed, also after
// another start.
TEST_F(GroupsFromStrangers, TheUsersOwnLeaveTheBuildBeforeKeptEndsWhenTheUserIsAddedBack) {
  const StrangersGroupCaps caps{.in_all = 3, .per_stranger = 3};
  c_->app->strangers_groups = caps;
  const core::Identity maker = stranger("Maker");
  send_version(maker, 1, 1);
  send_version(maker, 2, 1);
  ASSERT_TRUE(run_ok(leave_group(*c_, group_id(1))));
  send_version(maker, 1, 2, {}, false);  // the leave confirmed
  {
    auto db = lock_db(*c_);
    ASSERT_TRUE(exec_batch(db.db(), fmt::format("DELETE FROM groups_left; INSERT INTO newest_applied(sender,kind,"
                                                "target,sent,id) VALUES('{}','{}','{}',5,'m1');",
                                                c_->id(), kLeaveMarkKind, group_id(1))
                                        .c_str()));
  }
  auto start_again = [&] {
    restart(c_);
    c_->app->strangers_groups = caps;
  };
  start_again();
  EXPECT_EQ(chat_view(*c_, group_id(1))["group"]["removed"], false);
  EXPECT_EQ(count("SELECT count(*) FROM newest_applied WHERE sender='" + c_->id() + "'"), 0);

  send_version(maker, 1, 3);  // back in
  ASSERT_TRUE(group(*c_, group_id(1))->active);
  send_version(maker, 1, 4, {}, false);  // removed
  ASSERT_FALSE(group(*c_, group_id(1))->active);
  start_again();
  EXPECT_EQ(chat_view(*c_, group_id(1))["group"]["removed"], true);
  send_version(maker, 3, 1);
  EXPECT_TRUE(group(*c_, group_id(3)));
  send_version(maker, 4, 1);
  EXPECT_FALSE(group(*c_, group_id(4))) << "the group Cy was removed from counts";
}

// One stranger's group in 300 versions, each listing 31 people made up for it (30 of them kept
// beside the admin and Cy): what Cy holds of it stays within a fixed size, its members' rows, leave
// marks and lines included, and Ada's texts keep arriving meanwhile. One thread stores every
// version, so ThreadSanitizer has nothing to look at here while its run would add some 18 s to the
// suite: the test is built in the other builds only.
// g++ says it builds with ThreadSanitizer through __SANITIZE_THREAD__, clang through __has_feature.
#if defined(__has_feature)
#define KOR_CLANG_THREAD_SANITIZER __has_feature(thread_sanitizer)
#else
#define KOR_CLANG_THREAD_SANITIZER 0
#endif
#if !defined(__SANITIZE_THREAD__) && !KOR_CLANG_THREAD_SANITIZER
TEST_F(GroupsFromStrangers, OneGroupInThreeHundredVersionsStaysWithinAFixedSize) {
  constexpr std::int64_t kGrowthBound = 128 * 1024;  // bytes of Cy's file, whatever the number of versions
  set_field(*c_, a_->id(), "accepted", 1);
  const core::Identity maker = stranger("Maker");
  const std::int64_t before = file_bytes();
  std::vector<std::string> texts;
  for (int version = 1; version <= 300; ++version) {
    std::vector<GroupMember> made;
    for (int i = 0; i < 31; ++i) made.push_back(made_up("made up"));
    send_version(maker, 1, version, made);
    if (version % 30 == 0) {
      texts.push_back("text " + std::to_string(version));
      run(send_message(*a_, c_->id(), "text", texts.back(), std::nullopt));
    }
  }
  ASSERT_EQ(group(*c_, group_id(1))->ver, 300);
  EXPECT_LE(file_bytes() - before, kGrowthBound);
  EXPECT_EQ(count("SELECT count(*) FROM peers WHERE name='made up'"), 30);
  // A member keeps no mark of those the records left out: the admin's record decides.
  EXPECT_EQ(count("SELECT count(*) FROM seen_out WHERE group_id='" + group_id(1) + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM newest_applied WHERE target='" + group_id(1) + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE convo='" + group_id(1) + "'"),
            c_->app->strangers_groups.lines_per_group);
  EXPECT_EQ(bodies(messages(*c_, a_->id()), "text"), texts);
}
#endif

// A stranger's record that drops people takes the rows of those who hold nothing else here, and
// Cy's transport lets them go; anyone the user or a contact relies on stays.
TEST_F(GroupsFromStrangers, ARecordThatDropsPeopleTakesOnlyTheRowsNothingElseHolds) {
  set_field(*c_, a_->id(), "accepted", 1);
  const core::Identity maker = stranger("Maker");
  // Cy knows Bo only from the record of a group Ada made.
  const std::string adas = create(*a_, {b_->id(), c_->id()});
  ASSERT_EQ(peer(*c_, b_->id())->last_seen, 0);
  auto write = [&](MessageRow row) {
    auto db = lock_db(*c_);
    EXPECT_TRUE(insert_message(db.db(), row));
  };
  struct Tie {
    const char* name;
    std::function<void(const std::string& id)> make;
    bool kept;
  };
  const std::vector<Tie> ties = {
      {"nothing else", [](const std::string&) {}, false},
      {"left by its own leave first",
       [&](const std::string& id) {
         arrive(id, new_payload("gl", group_id(1).substr(2), "", std::nullopt, now_ms(*c_)));
       },
       false},
      {"wrote in the group",
       [&](const std::string& id) {
         arrive(id, add_group_tag(new_payload("text", "hi", "", std::nullopt, now_ms(*c_)), group_id(1)));
       },
       true},
      {"quoted in Ada's chat",
       [&](const std::string& id) {
         write(MessageRow{.id = "quote" + id,
                          .convo = a_->id(),
                          .sender = a_->id(),
                          .kind = "text",
                          .body = "re",
                          .status = kStatusUnread,
                          .quote = "theirs",
                          .quote_author = id});
       },
       true},
      {"has a chat of its own",
       [&](const std::string& id) {
         write(MessageRow{
             .id = "chat" + id, .convo = id, .sender = c_->id(), .kind = "text", .body = "hi", .mine = true});
       },
       true},
      {"accepted", [&](const std::string& id) { set_field(*c_, id, "accepted", 1); }, true},
      {"blocked", [&](const std::string& id) { set_field(*c_, id, "blocked", 1); }, true},
      {"pinned", [&](const std::string& id) { set_field(*c_, id, "pinned", 1); }, true},
      {"verified", [&](const std::string& id) { set_field(*c_, id, "verified", 1); }, true},
      {"archived", [&](const std::string& id) { set_field(*c_, id, "archived", 1); }, true},
      // A card comes with the moment it was heard; here the card alone.
      {"carded",
       [&](const std::string& id) {
         auto db = lock_db(*c_);
         EXPECT_TRUE(exec_batch(db.db(), ("UPDATE peers SET card=x'01' WHERE id='" + id + "'").c_str()));
       },
       true},
      {"a timer", [&](const std::string& id) { set_field(*c_, id, "timer", 30); }, true},
      {"heard directly",
       [&](const std::string& id) {
         auto db = lock_db(*c_);
         EXPECT_TRUE(touch_peer_last_seen(db.db(), id, now_ms(*c_)));
       },
       true},
  };
  std::vector<GroupMember> listed;
  for (const Tie& tie : ties) listed.push_back(made_up(tie.name));
  listed.push_back(record_of(*a_, adas).members[1]);  // Bo, in Ada's group
  send_version(maker, 1, 1, listed);
  ASSERT_EQ(group(*c_, group_id(1))->members.size(), listed.size() + 2);
  for (std::size_t i = 0; i < ties.size(); ++i) ties[i].make(listed[i].id);
  (void)let_go();

  send_version(maker, 1, 2);
  std::vector<std::uint64_t> want_gone;
  for (std::size_t i = 0; i < ties.size(); ++i) {
    EXPECT_EQ(peer(*c_, listed[i].id).has_value(), ties[i].kept) << ties[i].name;
    if (!ties[i].kept) want_gone.push_back(*core::parse_peer_id(listed[i].id));
  }
  EXPECT_TRUE(peer(*c_, b_->id())) << "in a contact's group";
  std::vector<std::uint64_t> gone = let_go();
  std::sort(gone.begin(), gone.end());
  std::sort(want_gone.begin(), want_gone.end());
  EXPECT_EQ(gone, want_gone);
}

// In a stranger's group Mo leaves as a phone does (naming no record version): Cy, a member, leaves
// it to the maker and keeps Mo listed until the maker's next record leaves Mo out (which takes Mo's
// row here, since it holds nothing else); a later one lists Mo again. With the notes of Mo's
// payloads trimmed meanwhile, a late copy of that old leave still leaves Mo in.
TEST_F(GroupsFromStrangers, AMemberFollowsTheMakersRecordWhateverMosLeavesSay) {
  const core::Identity maker = stranger("Maker");
  const GroupMember mo = made_up("Mo");
  auto listed = [&] { return std::ranges::count(group(*c_, group_id(1))->members, mo.id) == 1; };
  auto left_lines = [&] { return std::ranges::count(bodies(messages(*c_, group_id(1))), std::string("Mo left")); };
  send_version(maker, 1, 1, {mo});
  advance_ms(1'000);
  const Payload old_leave = new_payload("gl", group_id(1).substr(2), "", std::nullopt, now_ms(*c_));
  arrive(mo.id, old_leave);
  ASSERT_TRUE(listed()) << "until the maker's record says";
  ASSERT_EQ(left_lines(), 0);
  send_version(maker, 1, 2);
  ASSERT_FALSE(listed());
  ASSERT_FALSE(peer(*c_, mo.id)) << "Mo's row went with the record that dropped Mo";
  advance_ms(1'000);
  send_version(maker, 1, 3, {mo});
  ASSERT_TRUE(listed());
  {
    auto db = lock_db(*c_);
    ASSERT_TRUE(exec_batch(db.db(), "DELETE FROM applied_payloads"));
  }
  arrive(mo.id, old_leave);
  EXPECT_TRUE(listed());
  EXPECT_EQ(left_lines(), 1);
}

// ---- Command filters and limits ----

class GroupCommands : public Groups {
 protected:
  // Stored people known only by id, as a long contact list would give.
  std::vector<std::string> stubs(Desk& desk, int count, int first = 1) {
    std::vector<std::string> out;
    auto db = lock_db(*desk);
    for (int i = first; i < first + count; ++i) {
      out.push_back(fmt::format("{:016x}", 0x1000 + i));
      EXPECT_TRUE(insert_peer_stub(db.db(), out.back(), "p" + std::to_string(i), "e", 0, {}, {}, 1));
    }
    return out;
  }
};

TEST_F(GroupCommands, CreateKeepsEachKnownUnblockedPersonOnce) {
  set_field(*a_, c_->id(), "blocked", 1);
  const std::string other = create(*a_, {});
  const std::string id =
      create(*a_, {a_->id(), b_->id(), b_->id(), "00000000000000ee", c_->id(), other, "g:0000000000000000"});
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get(), b_.get()}));
}

TEST_F(GroupCommands, CreateWithFortyPeopleKeepsSelfAndThirtyOne) {
  const auto people = stubs(*a_, 40);
  const std::string id = create(*a_, people);
  const auto members = group(*a_, id)->members;
  ASSERT_EQ(members.size(), 32u);
  EXPECT_EQ(members[0], a_->id());
  EXPECT_EQ(members[31], people[30]);
}

TEST_F(GroupCommands, CreateAloneSendsNothing) {
  const std::size_t before = mesh_->requests().size();
  const std::string id = create(*a_, {});
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get()}));
  EXPECT_EQ(mesh_->requests().size(), before);
}

TEST_F(GroupCommands, AddToAGroupOfThirtyTakesTheFirstTwoCandidates) {
  const auto people = stubs(*a_, 29);
  const std::string id = create(*a_, people);
  ASSERT_EQ(group(*a_, id)->members.size(), 30u);
  const auto more = stubs(*a_, 5, 100);
  run(add_to_group(*a_, id, more));
  const auto members = group(*a_, id)->members;
  ASSERT_EQ(members.size(), 32u);
  EXPECT_EQ(members[30], more[0]);
  EXPECT_EQ(members[31], more[1]);
  EXPECT_EQ(bodies(messages(*a_, id)).back(), "You added p100, p101");
}

// Past 32 people, the commands add exactly those who fit and name the rest in a sentence: a full
// group takes no one and is left as it was (no new version, no line, nothing sent), the answer of
// adding says who was not added, and a new group says it in its chat. No line names nobody.
TEST_F(GroupCommands, PastThirtyTwoPeopleTheRestAreNamedAndNoLineNamesNobody) {
  constexpr char kReason[] = "a group can have up to 32 people.";
  struct Row {
    const char* name;
    int others_before;  // members beside Ada and Bo; -1 makes a new group instead
    int picked;         // stubs picked, named p100... (for a new group, Bo and p1...)
    std::size_t size_after;
    std::string refusal;  // the answer's sentence; empty for ok
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"three to a full group", 30, 3, 32, std::string("p100, p101 and p102 weren't added: ") + kReason, {}},
      {"one to a full group", 30, 1, 32, std::string("p100 wasn't added: ") + kReason, {}},
      {"five to a group of thirty",
       28,
       5,
       32,
       std::string("p102, p103 and p104 weren't added: ") + kReason,
       {"You added p100, p101"}},
      {"one to a group of thirty-one", 29, 1, 32, "", {"You added p100"}},
      {"a new group of thirty-four others",
       -1,
       33,
       32,
       "",
       {"You created the group", std::string("p31, p32 and p33 weren't added: ") + kReason}},
      {"a new group of forty others",
       -1,
       39,
       32,
       "",
       {"You created the group", std::string("p31, p32, p33, p34, p35 and 4 others weren't added: ") + kReason}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.others_before < 0) {
      std::vector<std::string> people = {b_->id()};
      for (const std::string& id : stubs(*a_, row.picked)) people.push_back(id);
      Result<std::string> made = fail(Errc::kIo, "never ran");
      run([&]() -> asio::awaitable<void> { made = co_await create_group(*a_, "Big", "b", people); }());
      ASSERT_TRUE(made.has_value());
      EXPECT_EQ(group(*a_, *made)->members.size(), row.size_after);
      EXPECT_EQ(bodies(messages(*a_, *made)), row.lines);
      continue;
    }
    std::vector<std::string> people = {b_->id()};
    for (const std::string& id : stubs(*a_, row.others_before)) people.push_back(id);
    const std::string id = create(*a_, people);
    const std::size_t sent = gu_count(*a_, *b_);
    const Result<void> answer = run_result(add_to_group(*a_, id, stubs(*a_, row.picked, 100)));
    if (row.refusal.empty()) {
      EXPECT_TRUE(answer.has_value());
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, Errc::kTooLarge);
      EXPECT_EQ(answer.error().detail, row.refusal);
    }
    const bool changed = !row.lines.empty();
    EXPECT_EQ(group(*a_, id)->members.size(), row.size_after);
    EXPECT_EQ(group(*a_, id)->ver, changed ? 2 : 1);
    EXPECT_EQ(gu_count(*a_, *b_), sent + (changed ? 1 : 0));
    EXPECT_EQ(lines_after(*a_, id, "You created the group"), row.lines);
  }
}

// A person whose name shows nothing (empty, blank, or only characters a line leaves out) is still named
// in the line: "someone".
TEST_F(GroupCommands, APersonWithoutANameIsAddedAsSomeone) {
  const std::string id = create(*a_, {b_->id()});
  const std::vector<std::string> blank = {"", "\t", " ", "\xE2\x80\xAE\xE2\x81\xA6"};  // U+202E, U+2066
  std::vector<std::string> people;
  {
    auto db = lock_db(*a_);
    for (std::size_t i = 0; i < blank.size(); ++i) {
      people.push_back(fmt::format("00000000000000e{}", i));
      ASSERT_TRUE(insert_peer_stub(db.db(), people.back(), blank[i], "e", 0, {}, {}, 1));
    }
  }
  ASSERT_TRUE(run_ok(add_to_group(*a_, id, people)));
  EXPECT_EQ(bodies(messages(*a_, id)).back(), "You added someone, someone, someone, someone");
}

TEST_F(GroupCommands, NamesAndEmojiFollowTheLimits) {
  const std::string blank = create(*a_, {}, "   ", "");
  EXPECT_EQ(peer(*a_, blank)->name, "Group");
  EXPECT_EQ(peer(*a_, blank)->emoji, kDefaultGroupEmoji);
  const std::string long_name = create(*a_, {}, std::string(50, 'n'), "0123456789");
  EXPECT_EQ(peer(*a_, long_name)->name, std::string(40, 'n'));
  EXPECT_EQ(peer(*a_, long_name)->emoji, "0123456789");  // create keeps the emoji whole
  run(rename_group(*a_, long_name, "x", "0123456789"));
  EXPECT_EQ(peer(*a_, long_name)->emoji, "01234567");
}

TEST_F(GroupCommands, ANameOfNothingButControlCharactersIsTakenAsEmpty) {
  struct Case {
    const char* name;
    const char* stored;
  };
  for (const Case& c :
       {Case{"\x01\x02\x1b", "Group"}, Case{" \x7f\t\x01 ", "Group"}, Case{"\xc2\x80\xc2\x9f", "Group"},  // C1 controls
        Case{"\x01"
             "a",
             "\x01"
             "a"},
        Case{"\xff", "\xff"}}) {
    const std::string id = create(*a_, {}, c.name, "");
    EXPECT_EQ(peer(*a_, id)->name, c.stored) << testing::PrintToString(c.name);
    run(rename_group(*a_, id, "x", ""));
    run(rename_group(*a_, id, c.name, ""));
    EXPECT_EQ(peer(*a_, id)->name, c.stored) << testing::PrintToString(c.name);
  }
}

class GroupSize : public GroupCommands {
 protected:
  // Stored people with keys (so each has an entry in the record) and emoji of eight four-byte
  // characters.
  std::vector<std::string> keyed(int count, int first) {
    std::vector<std::string> out;
    auto db = lock_db(*a_);
    for (int i = first; i < first + count; ++i) {
      out.push_back(fmt::format("{:016x}", 0x2000 + i));
      EXPECT_TRUE(insert_peer_stub(db.db(), out.back(), "p", repeat(kFace, 8), 0, Bytes(32, 1), Bytes(91, 2), 1));
    }
    return out;
  }
  static std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  }
  void set_name(const std::string& id, const std::string& name) {
    auto db = lock_db(*a_);
    auto stmt = prepare(db.db(), "UPDATE peers SET name=?1 WHERE id=?2");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(bind_text(stmt->get(), 1, name));
    ASSERT_TRUE(bind_text(stmt->get(), 2, id));
    ASSERT_TRUE(run_statement(stmt->get()));
  }
  static Result<void> run_statement(sqlite3_stmt* stmt) { return ::korvane::app::run(stmt); }
  std::size_t record_size(const std::string& id) { return group_record_payload_size(record_of(*a_, id)); }
  // Longer stored names for `people` (as their cards would bring: four-byte characters, then
  // letters, at most 32 characters) until the group's record is `short_by` bytes below the limit.
  std::string name_of(const std::string& id) { return peer(*a_, id)->name; }
  static std::size_t chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) i += core::decode_utf8_char(text, i).width;
    return n;
  }
  // Longer stored names for `people` (as their cards would bring: four-byte characters, then
  // letters, at most 32 characters) until the group's record is `short_by` bytes below the limit.
  void grow_names(const std::string& id, const std::vector<std::string>& people, std::size_t short_by) {
    ASSERT_LE(record_size(id) + short_by, core::kMaxSealedPlaintext);
    std::size_t missing = core::kMaxSealedPlaintext - short_by - record_size(id);
    for (const std::string& person : people) {
      const std::string name = name_of(person);
      const std::size_t room = kGroupMemberNameChars - chars(name);
      const std::size_t faces = std::min<std::size_t>(room, missing / 4);
      const std::size_t letters = std::min<std::size_t>(room - faces, missing - 4 * faces);
      set_name(person, name + repeat(kFace, faces) + std::string(letters, 'a'));
      missing -= 4 * faces + letters;
    }
    ASSERT_EQ(missing, 0u);
    ASSERT_EQ(record_size(id), core::kMaxSealedPlaintext - short_by);
  }
  // One of `people` gets a name one character longer.
  void one_name_longer(const std::vector<std::string>& people) {
    for (const std::string& person : people) {
      const std::string name = name_of(person);
      if (chars(name) >= kGroupMemberNameChars) continue;
      set_name(person, name + "a");
      return;
    }
    FAIL() << "every name is at its limit";
  }
  std::int64_t group_rows() {
    auto db = lock_db(*a_);
    auto stmt = prepare(db.db(), "SELECT COUNT(*) FROM groups");
    return stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow ? sqlite3_column_int64(stmt->get(), 0) : -1;
  }
  static void expect_refused(const Result<void>& done) {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, Errc::kTooLarge);
    EXPECT_EQ(done.error().detail, kGroupTooBigText);
  }
  static constexpr std::string_view kFace = "\U0001F600";
};

TEST_F(GroupSize, AChangeOneCharacterOverTheLimitIsRefusedBeforeAnythingIsStored) {
  std::vector<std::string> people = keyed(29, 0);
  people.push_back(b_->id());
  const std::string id = create(*a_, people, "G");
  ASSERT_EQ(group(*a_, id)->members.size(), 31u);
  grow_names(id, people, 10);

  // A name ten characters longer makes the record exactly as large as can be sent: stored.
  ASSERT_TRUE(run_ok(rename_group(*a_, id, std::string(11, 'n'), "x")));
  EXPECT_EQ(group(*a_, id)->ver, 2);
  EXPECT_EQ(record_size(id), core::kMaxSealedPlaintext);
  EXPECT_EQ(peer(*b_, id)->name, std::string(11, 'n'));

  // One character more: refused with the sentence; nothing stored, written or sent.
  const std::size_t lines = messages(*a_, id).size();
  const std::size_t sent = mesh_->requests().size();
  expect_refused(run_result(rename_group(*a_, id, std::string(12, 'n'), "x")));
  // So is a new member, and a longer own name.
  const std::vector<std::string> extra = keyed(1, 100);
  expect_refused(run_result(add_to_group(*a_, id, extra)));
  Profile longer = lock_state(*a_)->profile;
  longer.name += "x";
  EXPECT_EQ(check_own_profile_fits(*a_, longer).error().detail, kGroupTooBigText);
  Profile same = lock_state(*a_)->profile;
  same.name = "Bob";
  EXPECT_TRUE(check_own_profile_fits(*a_, same).has_value());
  EXPECT_EQ(group(*a_, id)->ver, 2);
  EXPECT_EQ(group(*a_, id)->members.size(), 31u);
  EXPECT_EQ(peer(*a_, id)->name, std::string(11, 'n'));
  EXPECT_EQ(messages(*a_, id).size(), lines);
  EXPECT_EQ(mesh_->requests().size(), sent);

  // A new group that would not fit is not made at all.
  const std::int64_t rows = group_rows();
  std::vector<std::string> more = people;
  more.push_back(extra[0]);
  Result<std::string> created = fail(Errc::kIo, "never ran");
  run([&]() -> asio::awaitable<void> { created = co_await create_group(*a_, std::string(40, 'n'), "", more); }());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().detail, kGroupTooBigText);
  EXPECT_EQ(group_rows(), rows);
  EXPECT_EQ(mesh_->requests().size(), sent);
}

TEST_F(GroupSize, ARecordAMembersNewNamePushedPastTheLimitIsStillSentWithShorterNames) {
  std::vector<std::string> people = keyed(29, 0);
  people.push_back(b_->id());
  const std::string id = create(*a_, people, "G");
  grow_names(id, people, 0);
  // A member's card brings a longer name: the record no longer fits as it is.
  one_name_longer(people);
  ASSERT_FALSE(group_record_fits(record_of(*a_, id)));
  // A smaller change is still allowed, and every copy goes out with the names cut to fit.
  ASSERT_TRUE(run_ok(rename_group(*a_, id, "H", "x")));
  EXPECT_EQ(group(*b_, id)->ver, 2);
  EXPECT_EQ(peer(*b_, id)->name, "H");
  auto sent = payloads_of_kind(*a_, *b_, "gu");
  ASSERT_FALSE(sent.empty());
  EXPECT_LE(write_canonical_json(sent.back()).size(), core::kMaxSealedPlaintext);
  EXPECT_TRUE(warn_lines().empty());
}

TEST_F(GroupCommands, OnlyTheAdminChangesTheGroup) {
  const std::string id = abc();
  const std::size_t before = mesh_->requests().size();
  run(add_to_group(*b_, id, {"00000000000000ee"}));
  run(remove_from_group(*b_, id, c_->id()));
  run(rename_group(*b_, id, "Mine", ""));
  EXPECT_EQ(group(*b_, id)->ver, 1);
  EXPECT_EQ(peer(*b_, id)->name, "Trip");
  EXPECT_EQ(mesh_->requests().size(), before);
}

TEST_F(GroupCommands, RemovingSomeoneWhoIsNoMemberStillSendsTheNextVersion) {
  const std::string id = create(*a_, {b_->id()});
  run(remove_from_group(*a_, id, c_->id()));
  EXPECT_EQ(group(*a_, id)->ver, 2);
  EXPECT_EQ(bodies(messages(*a_, id)).back(), "You removed Cy");
  // C, never a member, gets the record as an unknown group that does not list it.
  EXPECT_FALSE(group(*c_, id)->active);
}

TEST_F(GroupCommands, RemovingOneselfIsRefused) {
  const std::string id = abc();
  const std::size_t before = mesh_->requests().size();
  const int changes = a_->notifier->changes();
  run(remove_from_group(*a_, id, a_->id()));
  EXPECT_EQ(group(*a_, id)->ver, 1);
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get(), b_.get(), c_.get()}));
  EXPECT_EQ(mesh_->requests().size(), before);
  EXPECT_EQ(a_->notifier->changes(), changes + 1);
}

TEST_F(GroupCommands, AddingAGroupIdIsSkipped) {
  const std::string id = create(*a_, {b_->id()});
  const std::string other = create(*a_, {});
  run(add_to_group(*a_, id, {other}));
  EXPECT_EQ(group(*a_, id)->ver, 1);
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get(), b_.get()}));
}

TEST_F(GroupCommands, TheOnlyMemberLeavesSilently) {
  const std::string id = create(*a_, {});
  const std::size_t before = mesh_->requests().size();
  run(leave_group(*a_, id));
  EXPECT_FALSE(group(*a_, id)->active);
  EXPECT_EQ(mesh_->requests().size(), before);
}

TEST_F(GroupCommands, ALeaveAtTheAdminFromTheLastOtherMemberLeavesAGroupOfOne) {
  const std::string id = create(*a_, {b_->id()});
  const std::size_t before = gu_count(*a_, *b_);
  run(leave_group(*b_, id));
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get()}));
  EXPECT_EQ(group(*a_, id)->ver, 2);
  EXPECT_EQ(gu_count(*a_, *b_), before);
}

// ---- Re-sending ----

TEST_F(Groups, ARecordIsResentAfterThirtySecondsOrWhenForced) {
  // B is away while the group is made: its copy waits in the outbox.
  see(*a_, {c_.get()});
  const std::string id = abc();
  ASSERT_FALSE(group(*b_, id).has_value());
  lock_state(*a_)->outbox.clear();
  mesh_->script_both(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kUnreachable});
  run(resync_groups(*a_, b_->id(), false));
  const std::size_t first = gu_count(*a_, *b_);
  advance_ms(29999);
  run(resync_groups(*a_, b_->id(), false));
  EXPECT_EQ(gu_count(*a_, *b_), first);
  run(resync_groups(*a_, b_->id(), true));  // forced: sent regardless, and the mark is set again
  EXPECT_EQ(gu_count(*a_, *b_), first);     // not live: queued, never handed to the mesh
  EXPECT_EQ(lock_state(*a_)->outbox[b_->id()].size(), 2u);
  advance_ms(29999);
  run(resync_groups(*a_, b_->id(), false));
  EXPECT_EQ(lock_state(*a_)->outbox[b_->id()].size(), 2u);
  advance_ms(1);
  run(resync_groups(*a_, b_->id(), false));
  EXPECT_EQ(lock_state(*a_)->outbox[b_->id()].size(), 3u);

  // Once B is back and acknowledges, nothing more is sent to it.
  mesh_->script_both(a_->app->own_id, b_->app->own_id, PairScript{});
  lock_state(*a_)->outbox.clear();
  see(*a_, {b_.get(), c_.get()});
  EXPECT_EQ(group(*b_, id)->ver, 1);
  const std::size_t after = gu_count(*a_, *b_);
  run(resync_groups(*a_, b_->id(), true));
  EXPECT_EQ(gu_count(*a_, *b_), after);
}

TEST_F(Groups, MessagesOfTheLastDayAreRedeliveredToMembersWhoDidNotAck) {
  const std::string id = abc();
  const std::int64_t now = now_ms(*a_);
  {
    auto db = lock_db(*a_);
    for (auto [mid, age] : {std::pair{"old", 86400000}, std::pair{"young", 86399999}}) {
      EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = mid,
                                                     .convo = id,
                                                     .sender = a_->id(),
                                                     .kind = "text",
                                                     .body = mid,
                                                     .ts = now - age,
                                                     .status = kStatusSent,
                                                     .mine = true}));
    }
  }
  run(redeliver_group_messages(*a_, b_->id(), false));
  EXPECT_FALSE(message(*b_, "old").has_value());
  ASSERT_TRUE(message(*b_, "young").has_value());
  EXPECT_EQ(message(*b_, "young")->convo, id);
  // B acknowledged it: no copy again, even forced.
  const std::size_t texts = payloads_of_kind(*a_, *b_, "text").size();
  run(redeliver_group_messages(*a_, b_->id(), true));
  EXPECT_EQ(payloads_of_kind(*a_, *b_, "text").size(), texts);
  // C's acks are lost on the way: a second copy only after 20 s unless forced.
  mesh_->script(c_->app->own_id, a_->app->own_id, PairScript{.route = Route::kDropped});
  {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "fresh",
                                                   .convo = id,
                                                   .sender = a_->id(),
                                                   .kind = "text",
                                                   .body = "fresh",
                                                   .ts = now,
                                                   .status = kStatusSent,
                                                   .mine = true}));
  }
  advance_ms(1);  // "young" is now a day old
  run(redeliver_group_messages(*a_, c_->id(), false));
  const std::size_t to_c = payloads_of_kind(*a_, *c_, "text").size();
  EXPECT_EQ(json_str(payloads_of_kind(*a_, *c_, "text").back(), "id"), "fresh");
  advance_ms(19999);
  run(redeliver_group_messages(*a_, c_->id(), false));
  EXPECT_EQ(payloads_of_kind(*a_, *c_, "text").size(), to_c);
  run(redeliver_group_messages(*a_, c_->id(), true));
  EXPECT_EQ(payloads_of_kind(*a_, *c_, "text").size(), to_c + 1);
  advance_ms(20000);
  run(redeliver_group_messages(*a_, c_->id(), false));
  EXPECT_EQ(payloads_of_kind(*a_, *c_, "text").size(), to_c + 2);
}

TEST_F(Groups, ASightingCatchesAMemberUpOnRecordsAndMessages) {
  // B is out of range while the group is made and written to; nothing waits in the outbox.
  see(*a_, {c_.get()});
  const std::string id = abc();
  run(send_message(*a_, id, "text", "while you were away", std::nullopt));
  lock_state(*a_)->outbox.clear();
  ASSERT_FALSE(group(*b_, id).has_value());
  // B's acknowledgements get lost, so A keeps seeing both items as unacknowledged.
  mesh_->script(b_->app->own_id, a_->app->own_id, PairScript{.route = Route::kDropped});
  see(*a_, {b_.get(), c_.get()});
  EXPECT_EQ(group(*b_, id)->ver, 1);
  EXPECT_EQ(bodies(messages(*b_, id), "text"), std::vector<std::string>{"while you were away"});
  // C stayed in range: it was not newly seen and got nothing again.
  EXPECT_EQ(payloads_of_kind(*a_, *c_, "text").size(), 1u);
  // The sighting's forced runs set the marks: the sweep within the pauses sends nothing more,
  // after them both items again.
  const std::size_t to_b = payloads(*a_, *b_).size();
  advance_ms(19999);
  run(resync_groups(*a_, b_->id(), false));
  run(redeliver_group_messages(*a_, b_->id(), false));
  EXPECT_EQ(payloads(*a_, *b_).size(), to_b);
  advance_ms(10001);
  run(resync_groups(*a_, b_->id(), false));
  run(redeliver_group_messages(*a_, b_->id(), false));
  EXPECT_EQ(payloads(*a_, *b_).size(), to_b + 2);
}

// ---- Folders that come back from a copy ----

class RestoredFolders : public Groups {
 protected:
  // A copy of the desk's folder as it is now, taken while the desk is stopped; the desk then starts
  // again on its own folder, in sight of `nearby`.
  std::unique_ptr<TempDir> copy_folder(std::unique_ptr<Desk>& desk, std::vector<const Desk*> nearby) {
    const std::string name = desk->name;
    auto folder = std::move(desk->folder);
    desk.reset();
    auto copy = std::make_unique<TempDir>();
    std::filesystem::copy(folder->path(), copy->path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    desk = open_desk(name, std::move(folder));
    see(*desk, std::move(nearby));
    return copy;
  }
  // The desk stopped and started on `copy` in place of its folder (nobody in sight yet).
  void restore_folder(std::unique_ptr<Desk>& desk, std::unique_ptr<TempDir> copy) {
    const std::string name = desk->name;
    desk.reset();
    desk = open_desk(name, std::move(copy));
  }
  // What a record says, but its members' names and keys (which follow their cards).
  static std::string contents(const Json& gu) {
    auto record = read_group_record(json_str(gu, "b"), "");
    std::string text = record->name + "|" + record->emoji + "|" + std::to_string(record->color) + "|" + record->admin;
    for (const GroupMember& member : record->members) text += "|" + member.id;
    return text;
  }
  // Every version `from` sent to the desks given, each with every contents it was sent with.
  std::map<std::int64_t, std::set<std::string>> versions_sent(const Desk& from, std::initializer_list<const Desk*> to) {
    std::map<std::int64_t, std::set<std::string>> out;
    for (const Desk* desk : to) {
      for (const Json& gu : payloads_of_kind(from, *desk, "gu")) {
        out[read_group_record(json_str(gu, "b"), "")->version].insert(contents(gu));
      }
    }
    return out;
  }
  void expect_each_version_once(const Desk& from, std::initializer_list<const Desk*> to) {
    for (const auto& [version, sent] : versions_sent(from, to)) {
      EXPECT_EQ(sent.size(), 1u) << "version " << version << " sent with " << sent.size() << " contents";
    }
  }
  // The desk holds the admin's latest record: its version, admin, members and name.
  void expect_holds_latest(Desk& desk, std::string_view id) {
    auto latest = group(*a_, id);
    auto held = group(desk, id);
    ASSERT_TRUE(held.has_value()) << desk.name;
    EXPECT_EQ(held->ver, latest->ver) << desk.name;
    EXPECT_EQ(held->admin, latest->admin) << desk.name;
    EXPECT_EQ(held->members, latest->members) << desk.name;
    EXPECT_EQ(peer(desk, id)->name, peer(*a_, id)->name) << desk.name;
  }
  static bool contains_id(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  }
  std::optional<Json> last_ack(const Desk& from, const Desk& to) {
    auto acks = payloads_of_kind(from, to, "gua");
    if (acks.empty()) return std::nullopt;
    return acks.back();
  }
};

// The admin's folder comes back from a copy taken before it removed Cy. Seeing Bo again, it names
// the version it holds; Bo answers with the newer one it holds, and the admin sends its record again
// above it (Cy listed, as the admin's own folder says). Its next change, a rename, goes above that:
// no version goes out with two contents, and every desk ends with the admin's latest record.
TEST_F(RestoredFolders, ARestoredAdminsNextRecordGoesAboveWhatItsMembersHold) {
  const std::string id = abc();
  auto copy = copy_folder(a_, {b_.get(), c_.get()});
  run(remove_from_group(*a_, id, c_->id()));
  ASSERT_EQ(group(*b_, id)->ver, 2);
  ASSERT_FALSE(group(*c_, id)->active);

  restore_folder(a_, std::move(copy));
  ASSERT_EQ(group(*a_, id)->ver, 1);
  see(*a_, {b_.get(), c_.get()});
  EXPECT_EQ(group(*a_, id)->ver, 3);
  EXPECT_EQ(group(*a_, id)->members, ids({a_.get(), b_.get(), c_.get()}));

  ASSERT_TRUE(run_ok(rename_group(*a_, id, "Camp", "c")));
  EXPECT_EQ(group(*a_, id)->ver, 4);
  for (Desk* desk : {b_.get(), c_.get()}) expect_holds_latest(*desk, id);
  EXPECT_TRUE(group(*c_, id)->active);
  expect_each_version_once(*a_, {b_.get(), c_.get()});
}

// A record at a version Bo holds: acknowledged as stored when it says what Bo holds, else answered
// with the version and "held other" (nothing stored), and the admin sends its record again above
// it, which Bo stores.
TEST_F(RestoredFolders, ARecordAtAHeldVersionWithOtherContentsIsNotAcknowledgedAsStored) {
  auto dee = open_desk("Dee");
  exchange_cards(*a_, *dee);
  struct Row {
    const char* what;
    std::function<void(GroupRecord&)> edit;
    bool other;
  };
  const GroupMember dees{
      .id = dee->id(),
      .x25519 = Bytes(dee->app->identity.x25519_public.begin(), dee->app->identity.x25519_public.end()),
      .spki = dee->app->identity.spki,
      .name = "Dee"};
  const std::vector<Row> rows = {
      {"the same record", [](GroupRecord&) {}, false},
      {"a member's name from a newer card", [](GroupRecord& r) { r.members.back().name = "Cyrus"; }, false},
      {"another name", [](GroupRecord& r) { r.name = "Camp"; }, true},
      {"another emoji", [](GroupRecord& r) { r.emoji = "c"; }, true},
      {"another colour", [](GroupRecord& r) { r.color += 1; }, true},
      {"a member left out", [](GroupRecord& r) { r.members.pop_back(); }, true},
      {"a member Bo does not list", [&](GroupRecord& r) { r.members.push_back(dees); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = abc();
    GroupRecord record = record_of(*a_, id);
    row.edit(record);
    send_record(*a_, *b_, record);
    auto ack = payloads_of_kind(*b_, *a_, "gua");
    auto answer = std::find_if(ack.rbegin(), ack.rend(), [&](const Json& gua) {
      return json_str(gua, "b") == id.substr(2) && gua.value("v", 0) == 1;
    });
    ASSERT_NE(answer, ack.rend());
    EXPECT_EQ(read_ack_held_other(*answer), row.other);
    // The admin raises only for other contents, and Bo ends with its record.
    EXPECT_EQ(group(*a_, id)->ver, row.other ? 2 : 1);
    expect_holds_latest(*b_, id);
    EXPECT_TRUE(contains_id(acks(*a_, "card:" + id + ":" + std::to_string(group(*a_, id)->ver)), b_->id()));
  }
}

// Cy's leave reaches Bo (as a phone sends it: no version, no count) before the admin's next record:
// Bo follows the admin and keeps Cy listed, so the admin's record at that version, still listing
// Cy, is what Bo holds, and Bo acknowledges it as stored.
TEST_F(RestoredFolders, ALeaveAtAMemberIsNoOtherContents) {
  const std::string id = abc();
  run(send_to_peer(*c_, b_->id(), new_payload("gl", id.substr(2), "", std::nullopt, now_ms(*c_)), true));
  ASSERT_EQ(group(*b_, id)->members, ids({a_.get(), b_.get(), c_.get()}));
  send_record(*a_, *b_, record_of(*a_, id));
  auto ack = last_ack(*b_, *a_);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)["v"], 1);
  EXPECT_FALSE(read_ack_held_other(*ack));
  EXPECT_EQ(group(*a_, id)->ver, 1);
}

// The admin's folder comes back while Bo and Cy are out of reach, and it renames the group at once:
// the rename goes out at the version they hold. Each answers it as "held other" when it comes, and
// the admin sends its record again above it: everyone ends with the new name, at one version.
TEST_F(RestoredFolders, AReusedVersionReachingAMemberLaterIsSentAgainAboveIt) {
  const std::string id = abc();
  auto copy = copy_folder(a_, {b_.get(), c_.get()});
  ASSERT_TRUE(run_ok(rename_group(*a_, id, "Camp", "c")));
  ASSERT_EQ(peer(*b_, id)->name, "Camp");
  restore_folder(a_, std::move(copy));
  ASSERT_TRUE(run_ok(rename_group(*a_, id, "Hike", "h")));  // version 2 again, waiting in the outbox
  ASSERT_EQ(group(*a_, id)->ver, 2);
  see(*a_, {b_.get()});
  EXPECT_EQ(group(*a_, id)->ver, 3);
  see(*a_, {b_.get(), c_.get()});
  for (Desk* desk : {b_.get(), c_.get()}) {
    expect_holds_latest(*desk, id);
    EXPECT_EQ(peer(*desk, id)->name, "Hike") << desk->name;
  }
  EXPECT_EQ(group(*a_, id)->ver, 3);
}

// Bo's folder comes back from a copy taken before the admin removed Cy. Seeing the admin, Bo names
// the version it holds, and the admin, which held Bo's acknowledgement of the newer one, sends its
// latest record again (also when that copy is lost: its resync sends it until Bo acknowledges it):
// Bo's next group text goes to the admin alone.
TEST_F(RestoredFolders, ARestoredMemberGetsTheLatestRecordAndTextsNoOneItLeavesOut) {
  const std::string id = abc();
  auto copy = copy_folder(b_, {a_.get(), c_.get()});
  run(remove_from_group(*a_, id, c_->id()));
  ASSERT_TRUE(contains_id(acks(*a_, "card:" + id + ":2"), b_->id()));

  restore_folder(b_, std::move(copy));
  ASSERT_EQ(group(*b_, id)->members, ids({a_.get(), b_.get(), c_.get()}));
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kDropped});
  see(*b_, {a_.get(), c_.get()});
  EXPECT_EQ(group(*b_, id)->ver, 1);  // the admin's answer was lost
  EXPECT_FALSE(contains_id(acks(*a_, "card:" + id + ":2"), b_->id()));
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{});
  advance_ms(30000);
  run(resync_groups(*a_, b_->id(), false));
  expect_holds_latest(*b_, id);
  EXPECT_TRUE(contains_id(acks(*a_, "card:" + id + ":2"), b_->id()));

  run(send_message(*b_, id, "text", "after the restore", std::nullopt));
  EXPECT_EQ(bodies(messages(*a_, id), "text"), std::vector<std::string>{"after the restore"});
  EXPECT_TRUE(payloads_of_kind(*b_, *c_, "text").empty());
}

// Cy's folder comes back from a copy taken before the admin removed Cy: Cy lists itself again, and
// names its version to the admin, whose latest record tells it it is out; its next text goes nowhere.
TEST_F(RestoredFolders, ARestoredFormerMemberLearnsItIsOut) {
  const std::string id = abc();
  auto copy = copy_folder(c_, {a_.get(), b_.get()});
  run(remove_from_group(*a_, id, c_->id()));
  restore_folder(c_, std::move(copy));
  ASSERT_TRUE(group(*c_, id)->active);
  see(*c_, {a_.get(), b_.get()});
  EXPECT_FALSE(group(*c_, id)->active);
  EXPECT_EQ(group(*c_, id)->ver, 2);
  EXPECT_EQ(bodies(messages(*c_, id)).back(), "You were removed from the group");
  EXPECT_TRUE(convo_recipients(*c_, id).empty());
  EXPECT_EQ(group(*a_, id)->ver, 2);
}

TEST_F(Groups, PeerNameOfAnUnknownIdIsLowercase) {
  EXPECT_EQ(peer_name(*a_, b_->id()), "Bo");
  EXPECT_EQ(peer_name(*a_, "00000000000000ee"), "someone");
}

// ---- Size ----

TEST_F(Groups, AWorstCaseRecordOfThirtyTwoMembersAgainstTheEnvelopeLimit) {
  // Every text at its limit and made of characters JSON escapes at six bytes each; the record is
  // escaped once more as the payload's body.
  const std::string escaped_name(32, '\x01');
  GroupRecord record{.group = "0123456789abcdef",
                     .name = std::string(40, '\x01'),
                     .emoji = std::string(8, '\x01'),
                     .color = -16743684,
                     .admin = a_->id(),
                     .version = std::numeric_limits<std::int64_t>::max()};
  for (int i = 0; i < 32; ++i) {
    record.members.push_back(GroupMember{.id = a_->id(),
                                         .x25519 = Bytes(32, 0xff),
                                         .spki = Bytes(91, 0xff),
                                         .name = escaped_name,
                                         .emoji = std::string(8, '\x01'),
                                         .color = -1});
  }
  Payload payload = new_payload("gu", group_record_to_json(record), "", std::string(20, 'f'), 1700000000000);
  const std::size_t plaintext = write_canonical_json(payload).size();
  const std::size_t envelope = core::sealed_envelope_size(plaintext);
  std::printf("worst-case 32-member record: payload %zu bytes, envelope %zu bytes (limit %zu)\n", plaintext, envelope,
              core::kMaxSealedEnvelopeSize);
  // Names and emoji of four-byte characters (written as they are), and of plain letters.
  for (const std::string& unit : {std::string("\U0001F600"), std::string("a")}) {
    GroupRecord plain = record;
    plain.name.clear();
    plain.emoji.clear();
    for (int i = 0; i < 40; ++i) plain.name += unit;
    for (int i = 0; i < 8; ++i) plain.emoji += unit;
    for (GroupMember& member : plain.members) {
      member.name = plain.name.substr(0, 32 * unit.size());
      member.emoji = plain.emoji;
    }
    const std::size_t size =
        write_canonical_json(new_payload("gu", group_record_to_json(plain), "", std::string(20, 'f'), 1)).size();
    std::printf("32-member record, texts of %zu-byte characters: payload %zu bytes, envelope %zu bytes\n", unit.size(),
                size, core::sealed_envelope_size(size));
  }
  // Too large: the sealing rule refuses it with its warn line rather than send what every
  // receiver would drop.
  EXPECT_GT(envelope, core::kMaxSealedEnvelopeSize);
  run(send_or_queue(*a_, b_->id(), payload));
  EXPECT_EQ(std::ranges::count_if(warn_lines(),
                                  [](const std::string& l) { return l.find("too large") != std::string::npos; }),
            1);
}

// ---- Ids shared between senders ----

// Every member receives every group text with its id, so a member can send its own text under
// another's id, to a third member first, in the group or in its own chat with that member. A
// message is one sender's message in one conversation: Cy keeps Ada's real text beside Bo's, and
// Ada sees Cy's acknowledgement only once Cy holds hers.
class SharedIds : public Groups, public ::testing::WithParamInterface<bool> {
 protected:
  // Ada's text in a new group, sent while Cy is out of reach; Bo then sends Cy its own text under the same
  // id (in the group, or in Bo's chat with Cy when `in_group` is false); then Ada's reaches Cy.
  // With `fourth` (a desk Ada knows) in the group too.
  void forge_before_the_real_one(bool in_group, const Desk* fourth = nullptr) {
    group_ = fourth ? create(*a_, {b_->id(), c_->id(), fourth->id()}) : abc();
    notices_before_ = c_->notifier->notices().size();
    reach(*a_, *c_, false);
    run(send_message(*a_, group_, "text", "the real one", std::nullopt));
    wire_ = messages(*a_, group_).back().id;
    ASSERT_TRUE(message(*b_, wire_).has_value());
    forged_convo_ = in_group ? group_ : b_->id();
    run(send_to_peer(*b_, c_->id(), tagged(new_payload("text", "the forged one", "", wire_, now_ms(*b_))), true));
    EXPECT_FALSE(acked_by_cy()) << "Cy's ack of Bo's text is not Ada's";
    reach(*a_, *c_, true);
    run(redeliver_group_messages(*a_, c_->id(), true));
  }
  Payload tagged(Payload payload) {
    return forged_convo_ == group_ ? add_group_tag(std::move(payload), group_) : payload;
  }
  std::optional<MessageRow> held(Desk& desk, std::string_view sender, std::string_view convo) {
    auto db = lock_db(*desk);
    return read_held_message(db.db(), sender, convo, wire_).value_or(std::nullopt);
  }
  bool acked_by_cy() {
    const std::vector<std::string> members = acks(*a_, wire_);
    return std::find(members.begin(), members.end(), c_->id()) != members.end();
  }
  std::optional<MessageRow> adas() { return held(*c_, a_->id(), group_); }
  std::optional<MessageRow> bos() { return held(*c_, b_->id(), forged_convo_); }

  std::string group_{};
  std::string wire_{};
  std::string forged_convo_{};
  std::size_t notices_before_ = 0;
};

TEST_P(SharedIds, TheRealTextIsKeptBesideTheForgedOneAndDeliveredOnlyOnceHeld) {
  forge_before_the_real_one(GetParam());
  ASSERT_TRUE(adas().has_value());
  ASSERT_TRUE(bos().has_value());
  EXPECT_EQ(adas()->body, "the real one");
  EXPECT_EQ(bos()->body, "the forged one");
  EXPECT_NE(adas()->id, bos()->id) << "each has an id of its own here";
  EXPECT_EQ(wire_id(*adas()), wire_);
  EXPECT_EQ(wire_id(*bos()), wire_);
  EXPECT_TRUE(acked_by_cy());
  EXPECT_EQ(message(*a_, wire_)->status, kStatusDelivered);
  // Both were shown: one notification each.
  EXPECT_EQ(c_->notifier->notices().size(), notices_before_ + 2);
  // A second copy of either is a repeat.
  run(redeliver_group_messages(*a_, c_->id(), true));
  run(send_to_peer(*b_, c_->id(), tagged(new_payload("text", "the forged one", "", wire_, now_ms(*b_))), true));
  EXPECT_EQ(c_->notifier->notices().size(), notices_before_ + 2);
}

// What Ada or Bo send about the shared id touches only what the rule says: an edit or a delete
// its sender's own message; a reaction the reactor's own message where two share the id.
TEST_P(SharedIds, ChangesFromEitherSenderTouchOnlyTheirOwnMessage) {
  struct Case {
    const char* name;
    bool from_ada;
    const char* kind;
    const char* body;
    std::string want_ada;  // Ada's message afterwards: kind:body:reactions
    std::string want_bo;
  };
  const std::string ada_reacts = std::string("text:the real one:") + "ok";
  const Case cases[] = {
      {"Bo edits", false, "edit", "changed by Bo", "text:the real one:", "text:changed by Bo:"},
      {"Bo deletes", false, "del", "", "text:the real one:", "deleted::"},
      {"Bo reacts", false, "react", "ok", "text:the real one:", "text:the forged one:ok"},
      {"Ada edits", true, "edit", "changed by Ada", "text:changed by Ada:", "text:the forged one:"},
      {"Ada deletes", true, "del", "", "deleted::", "text:the forged one:"},
      {"Ada reacts", true, "react", "ok", ada_reacts, "text:the forged one:"},
  };
  auto describe = [](const std::optional<MessageRow>& row) {
    if (!row) return std::string("none");
    std::string reactions;
    for (const auto& [who, emoji] : row->reactions) reactions += emoji;
    return row->kind + ":" + row->body + ":" + reactions;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forge_before_the_real_one(GetParam());
    Desk& from = c.from_ada ? *a_ : *b_;
    Payload change = new_payload(c.kind, c.body, wire_, std::nullopt, now_ms(from));
    change = c.from_ada || forged_convo_ == group_ ? add_group_tag(std::move(change), group_) : change;
    run(send_to_peer(from, c_->id(), change, true));
    EXPECT_EQ(describe(adas()), c.want_ada);
    EXPECT_EQ(describe(bos()), c.want_bo);
  }
}

// What Cy sends about a message kept under an id of its own (Ada's, which came second) names it
// by its wire id: reactions, replies and receipts; the page still points at it by its id here.
TEST_P(SharedIds, WhatTheUserSendsNamesTheMessageByItsWireId) {
  forge_before_the_real_one(GetParam());
  const std::string local = adas()->id;
  ASSERT_NE(local, wire_);
  run(react(*c_, local, "ok"));
  EXPECT_EQ(adas()->reactions.at(c_->id()), "ok");
  EXPECT_TRUE(bos()->reactions.empty());
  std::vector<Json> reactions = payloads_of_kind(*c_, *a_, "react");
  ASSERT_FALSE(reactions.empty());
  EXPECT_EQ(json_str(reactions.back(), "r"), wire_);
  EXPECT_EQ(message(*a_, wire_)->reactions.at(c_->id()), "ok");

  run(send_message(*c_, group_, "text", "about Ada's", local));
  const MessageRow reply = messages(*c_, group_).back();
  EXPECT_EQ(reply.reply_to, wire_);
  EXPECT_EQ(reply.quote_author, a_->id());
  EXPECT_EQ(json_str(payloads_of_kind(*c_, *a_, "text").back(), "rp"), wire_);
  const Json view = chat_view(*c_, group_);
  ASSERT_FALSE(view["messages"].empty());
  EXPECT_EQ(view["messages"].back()["id"], reply.id);
  EXPECT_EQ(view["messages"].back()["reply_to"], local);

  // Bo's text under the same id in its own chat, read there: the receipt names the wire id.
  if (forged_convo_ == group_) {
    run(send_to_peer(*b_, c_->id(), new_payload("text", "again", "", wire_, now_ms(*b_)), true));
    const std::optional<MessageRow> again = held(*c_, b_->id(), b_->id());
    ASSERT_TRUE(again.has_value());
    ASSERT_NE(again->id, wire_);
    set_pref(*c_, "readReceipts", "1");
    set_field(*c_, b_->id(), "accepted", 1);
    run([&]() -> asio::awaitable<void> { (void)co_await mark_chat_read(*c_, b_->id()); }());
    std::vector<Json> receipts = payloads_of_kind(*c_, *b_, "read");
    ASSERT_FALSE(receipts.empty());
    EXPECT_EQ(receipts.back()["r"], Json::array({wire_}));
  }
}

// A reaction naming a wire id two messages share: the user's own is meant, then the reactor's
// own; between two messages of others it lands on neither, so neither copy can draw it.
TEST_P(SharedIds, AReactionBetweenTwoOthersMessagesLandsOnNeither) {
  auto dee = open_desk("Dee");
  exchange_cards(*a_, *dee);
  see(*a_, {b_.get(), c_.get(), dee.get()});
  forge_before_the_real_one(GetParam(), dee.get());
  ASSERT_TRUE(adas() && bos());
  // Dee has Cy's card from the group record; Cy has Dee's.
  give_card(*dee, *c_);
  give_card(*c_, *dee);
  settle();
  Payload reaction = add_group_tag(new_payload("react", "ok", wire_, std::nullopt, now_ms(*dee)), group_);
  run(send_to_peer(*dee, c_->id(), reaction, true));
  if (forged_convo_ == group_) {
    EXPECT_TRUE(adas()->reactions.empty());
    EXPECT_TRUE(bos()->reactions.empty());
    EXPECT_EQ(std::ranges::count_if(warn_lines(),
                                    [](const std::string& l) { return l.find("not applied") != std::string::npos; }),
              1);
  } else {
    // Only Ada's is in the group: the reaction is hers.
    EXPECT_EQ(adas()->reactions.at(dee->id()), "ok");
    EXPECT_TRUE(bos()->reactions.empty());
  }

  // Cy's own group text, and Bo's copy of its id: Ada's and Bo's reactions are both Cy's.
  run(send_message(*c_, group_, "text", "Cy's own", std::nullopt));
  const std::string own = messages(*c_, group_).back().id;
  run(send_to_peer(*b_, c_->id(), add_group_tag(new_payload("text", "copy", "", own, now_ms(*b_)), group_), true));
  std::optional<MessageRow> copy;
  {
    auto db = lock_db(*c_);
    copy = read_held_message(db.db(), b_->id(), group_, own).value_or(std::nullopt);
  }
  ASSERT_TRUE(copy.has_value());
  for (Desk* reactor : {a_.get(), b_.get()}) {
    Payload react_to_own = add_group_tag(new_payload("react", "hi", own, std::nullopt, now_ms(*reactor)), group_);
    run(send_to_peer(*reactor, c_->id(), react_to_own, true));
  }
  EXPECT_EQ(message(*c_, own)->reactions.size(), 2u);
  EXPECT_TRUE(message(*c_, copy->id)->reactions.empty());
}

INSTANTIATE_TEST_SUITE_P(InTheGroupOrItsOwnChat, SharedIds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InTheGroup" : "InBosOwnChat"; });

}  // namespace
}  // namespace korvane::app::testing_support
