// A member's leave that names no record version and carries no count (a phone's), at the group's
// admin: the rule over the member's own times as a table, then the held leave over the mesh with
// the admin's clock right, ahead and behind, and the phone's corrected clock behind the admin's.
#include "korvane/app/messenger/leaves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <tuple>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;

// ---- The rule, over what is held ----

struct RuleRow {
  std::string name{};
  MemberTimes times{};
  std::int64_t sent = 0;
  LeaveDecision expected{};
};
void PrintTo(const RuleRow& row, std::ostream* out) { *out << row.name; }

class LeaveRule : public testing::TestWithParam<RuleRow> {};

TEST_P(LeaveRule, DecidesByTheMembersOwnTimesAlone) {
  const RuleRow& row = GetParam();
  EXPECT_EQ(decide_leave(row.times, row.sent), row.expected);
}

constexpr LeaveDecision kApplies{.step = LeaveStep::kApply};
constexpr LeaveDecision kSettled{.step = LeaveStep::kSettled};
constexpr LeaveDecision held_for(std::int64_t ms) { return {.step = LeaveStep::kHold, .hold_ms = ms}; }

INSTANTIATE_TEST_SUITE_P(
    Table, LeaveRule,
    testing::Values(
        RuleRow{"NothingHeldOfTheMember", {}, 1'000, kApplies},
        RuleRow{"AfterEverythingTheMemberDated", {.newest = 900}, 1'000, kApplies},
        RuleRow{"AfterItsInButBeforeALaterAcknowledgement", {.in = 500, .newest = 2'000}, 1'000, kApplies},
        RuleRow{"BeforeItsInTheAcknowledgementOfItsAddDatedAhead",
                {.in = 241'000, .newest = 241'000},
                12'000,
                held_for(229'000)},
        RuleRow{"BeforeItsNewestAcknowledgementNoInKnown", {.newest = 241'000}, 12'000, held_for(229'000)},
        RuleRow{"AtItsNewestTimeNoInKnown", {.newest = 1'000}, 1'000, kApplies},
        RuleRow{"AfterItWentOutBeforeItsIn", {.out = 100, .in = 241'000, .newest = 241'000}, 12'000, held_for(229'000)},
        RuleRow{"DatedWhenItWentOut", {.out = 12'000, .in = 241'000, .newest = 241'000}, 12'000, kSettled},
        RuleRow{"DatedBeforeItWentOut", {.out = 12'000, .newest = 12'000}, 11'000, kSettled},
        RuleRow{"AsTheLeaveThatTookItOut",
                {.out = 100, .left = 3'600'000, .in = 3'602'000, .newest = 3'602'000},
                3'600'000,
                kSettled},
        RuleRow{"BeforeTheLeaveThatTookItOutDatedAhead",
                {.out = 100, .left = 3'600'000, .in = 3'602'000, .newest = 3'602'000},
                5'000,
                held_for(3'597'000)},
        RuleRow{"AfterItWentOutNoInYet", {.out = 12'000, .newest = 12'000}, 13'000, kApplies}),
    [](const auto& info) { return info.param.name; });

// ---- Held leaves over the mesh ----

// What happens around Cy's leave at Ada, beside the leave itself:
//   Plain: nothing.
//   TextCopy: Cy wrote in the group with its clock ahead, before leaving; a relay's second copy of
//     that text reaches Ada after the leave.
//   TextFirstLate: the same text reaches Ada for the first time only after the leave.
//   HandOver: Ada leaves the group while it holds Cy's leave; Bo takes over.
enum class Around { kPlain, kTextCopy, kTextFirstLate, kHandOver };
struct HeldRow {
  std::string name{};
  std::int64_t admin_ms = 0;  // Ada's clock off the right time
  std::int64_t phone_ms = 0;  // Cy's corrected clock off the right time
  Around around = Around::kPlain;
};
void PrintTo(const HeldRow& row, std::ostream* out) { *out << row.name; }

// Ada's group holds Bo and Cy. Cy, as a phone, acknowledges the record that added it with its clock
// 4 minutes ahead, is put right, and leaves 12 s later: a leave that names no version and carries
// no count, which reaches Ada alone (the copy to Bo is lost).
class HeldLeaveRows : public AdaBoCyGroup, public testing::WithParamInterface<HeldRow> {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    make_group(GetParam().admin_ms, 4 * kMinuteMs);
    ASSERT_EQ(members(*ada_), everyone());
    ASSERT_EQ(members(*bo_), everyone());
  }

  bool contains_cy(Desk& desk) { return std::ranges::count(members(desk), cy_->id()) > 0; }

  // A payload of Cy's as a phone makes it: dated by Cy's clock, no count.
  Payload phone_payload(std::string_view kind, std::string_view body) {
    return new_payload(kind, body, "", std::nullopt, now_ms(*cy_));
  }
  // The texts `from` sent Cy in the group.
  std::size_t group_texts_to_cy(Desk& from) {
    std::size_t n = 0;
    for (const Json& payload : payloads_of_kind(from, *cy_, "text")) {
      if (json_str(payload, "g") == group_.substr(2)) ++n;
    }
    return n;
  }
};

// Within the margin of Cy's own clock error on Ada's clock, Cy is out at the admin and at Bo, once,
// and neither the admin's next group text nor Bo's goes to Cy.
TEST_P(HeldLeaveRows, ThePhoneIsOutWithinItsOwnClockErrorAtTheAdminAndThenAtEveryMember) {
  const HeldRow& row = GetParam();
  std::string text_before;
  if (row.around != Around::kPlain && row.around != Around::kHandOver) {
    Payload text = phone_payload("text", "before I go");
    text["g"] = group_.substr(2);
    text_before = envelope(*cy_, *ada_, text);
    if (row.around == Around::kTextCopy) deliver_raw(*cy_, *ada_, text_before);
  }
  set_clock_offset(*cy_, row.phone_ms);
  advance_ms(12 * kSecondMs);
  deliver_raw(*cy_, *ada_, envelope(*cy_, *ada_, phone_payload("gl", group_.substr(2))));
  if (!text_before.empty()) deliver_raw(*cy_, *ada_, text_before);

  Desk* admin = ada_.get();
  if (row.around == Around::kHandOver) {
    run([&]() -> asio::awaitable<void> { (void)co_await leave_group(*ada_, group_); }());
    admin = bo_.get();
    ASSERT_EQ(members(*bo_).front(), bo_->id()) << "Bo the admin";
  }
  for (std::int64_t waited = 0; waited <= kClockMarginMs && contains_cy(*admin); waited += 10 * kSecondMs) {
    advance_ms(10 * kSecondMs);
    run(tick(*ada_));
    run(tick(*bo_));
  }
  const std::vector<std::string> rest =
      row.around == Around::kHandOver ? std::vector<std::string>{bo_->id()} : without_cy();
  EXPECT_EQ(members(*admin), rest) << "at the admin, within the margin";
  EXPECT_EQ(members(*bo_), rest) << "at Bo";
  for (Desk* desk : {ada_.get(), bo_.get()}) {
    EXPECT_EQ(std::ranges::count(system_lines(*desk, group_), "Cy left"), 1) << desk->name;
  }
  for (Desk* sender : {admin, bo_.get()}) {
    const std::size_t before = group_texts_to_cy(*sender);
    run([&]() -> asio::awaitable<void> {
      (void)co_await send_message(*sender, group_, "text", "without Cy", std::nullopt);
    }());
    EXPECT_EQ(group_texts_to_cy(*sender), before) << sender->name << "'s next group text";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HeldLeaveRows, testing::ValuesIn([] {
                           std::vector<HeldRow> rows;
                           // Ada's clock off the right time, and Cy's after it was put right.
                           const std::tuple<const char*, std::int64_t, std::int64_t> clocks[] = {
                               {"AdminRight", 0, 0},
                               {"AdminTwoMinutesAhead", 2 * kMinuteMs, 0},
                               {"AdminAnHourAhead", kHourMs, 0},
                               {"AdminTenMinutesBehind", -10 * kMinuteMs, 0},
                               {"AdminAnHourBehind", -kHourMs, 0},
                               {"PhoneAMinuteBehindTheAdmin", 0, -kMinuteMs}};
                           const std::pair<const char*, Around> arounds[] = {
                               {"", Around::kPlain},
                               {"TextCopyAfter", Around::kTextCopy},
                               {"TextFirstLateAfter", Around::kTextFirstLate},
                               {"HandOver", Around::kHandOver}};
                           for (const auto& [clock, admin_ms, phone_ms] : clocks) {
                             for (const auto& [around, which] : arounds)
                               rows.push_back(HeldRow{std::string(clock) + around, admin_ms, phone_ms, which});
                           }
                           return rows;
                         }()),
                         [](const auto& info) { return info.param.name; });

// ---- A member's folder through a build that kept no seen-out marks ----

// Ada's group holds Bo and Cy; Bo's folder is with the build of two rounds before (which took in
// records without marking who they left out) while Cy leaves as a phone and Ada takes Cy out and adds
// it back. Back on this build, a late copy of Cy's old leave reaches Bo: Cy stays in at Bo, as Ada's
// record says, and Bo's next group text goes to Cy.
class MemberFolderThroughAnOlderBuild : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    auto desks = open_around_first({"Ada", "Bo", "Cy"});
    ada_ = std::move(desks[0]);
    bo_ = std::move(desks[1]);
    cy_ = std::move(desks[2]);
    const std::vector<std::string> with = {bo_->id(), cy_->id()};
    run([&]() -> asio::awaitable<void> {
      group_ = (co_await create_group(*ada_, "Trip", std::string(), with)).value_or("");
    }());
  }
  std::optional<GroupRow> group_at(Desk& desk) {
    auto db = lock_db(*desk);
    return get_group(db.db(), group_);
  }
  // Bo's file as the older build leaves it once it took in `record` from Ada: the group as the
  // record says, its lines, no mark; then opened by this build again.
  void through_the_older_build(const GroupRow& record) {
    std::lock_guard lock(bo_->app->store.mutex);
    sqlite3* db = bo_->app->store.connection.get();
    std::string members;
    for (const std::string& id : record.members) members += (members.empty() ? "" : ",") + id;
    const std::string sql =
        "UPDATE groups SET ver=" + std::to_string(record.ver) + ", members='" + members + "' WHERE id='" + group_ + "'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    bo_->app->store.connection.reset();
    Result<Db> reopened = open_database(bo_->folder->path() / kDatabaseFileName);
    ASSERT_TRUE(reopened) << reopened.error().detail;
    bo_->app->store.connection = std::move(*reopened);
  }

  std::unique_ptr<Desk> ada_{};
  std::unique_ptr<Desk> bo_{};
  std::unique_ptr<Desk> cy_{};
  std::string group_{};
};

TEST_F(MemberFolderThroughAnOlderBuild, ALateCopyOfAnOldLeaveNeverUndoesTheAdminsRecordThere) {
  {
    auto db = lock_db(*bo_);
    ASSERT_TRUE(seal_database(db.db()));
  }
  mesh_->script(ada_->app->own_id, bo_->app->own_id, PairScript{.route = Route::kDropped});
  advance_ms(kSecondMs);
  const Payload old_leave = new_payload("gl", group_.substr(2), "", std::nullopt, now_ms(*cy_));
  const std::string to_bo = envelope(*cy_, *bo_, old_leave);
  deliver_raw(*cy_, *ada_, envelope(*cy_, *ada_, old_leave));
  ASSERT_EQ(group_at(*ada_)->members, (std::vector<std::string>{ada_->id(), bo_->id()}));
  advance_ms(kSecondMs);
  run(add_to_group(*ada_, group_, std::vector<std::string>{cy_->id()}));
  const GroupRow record = *group_at(*ada_);
  ASSERT_EQ(record.members, (std::vector<std::string>{ada_->id(), bo_->id(), cy_->id()}));
  through_the_older_build(record);
  mesh_->script(ada_->app->own_id, bo_->app->own_id, PairScript{.route = Route::kRouted});

  deliver_raw(*cy_, *bo_, to_bo);
  EXPECT_EQ(group_at(*bo_)->members, record.members) << "the late copy of Cy's old leave at Bo";
  std::size_t before = 0;
  for (const Json& payload : payloads_of_kind(*bo_, *cy_, "text")) before += json_str(payload, "g") == group_.substr(2);
  run([&]() -> asio::awaitable<void> {
    (void)co_await send_message(*bo_, group_, "text", "still with us", std::nullopt);
  }());
  std::size_t after = 0;
  for (const Json& payload : payloads_of_kind(*bo_, *cy_, "text")) after += json_str(payload, "g") == group_.substr(2);
  EXPECT_EQ(after, before + 1) << "Bo's next group text to Cy";
}

// A member learnt it was out when it first acknowledged a record that left it out: a copy of that
// record the admin sends again before adding it back, acknowledged with the member's clock ahead,
// does not make its later leave, dated before that copy's acknowledgement, one it sent before it
// knew. Going out again keeps the latest such time.
TEST_F(MemberFolderThroughAnOlderBuild, AMemberWentOutWhenItFirstAcknowledgedARecordWithoutIt) {
  const std::string cy = cy_->id();
  auto db = lock_db(*ada_);
  ASSERT_TRUE(mark_went_out(db.db(), cy, group_, 1'000));
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 5, 2'000, false));
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 5, 2'000 + 4 * kMinuteMs, false));
  EXPECT_EQ(read_member_marks(db.db(), cy, group_).value().out, 2'000);
  ASSERT_TRUE(mark_added(db.db(), cy, group_, 6));
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 6, 3'000 + 4 * kMinuteMs, true));
  const MemberMarks marks = read_member_marks(db.db(), cy, group_).value();
  EXPECT_EQ(marks.out, 2'000);
  const std::int64_t leave = 2'000 + 4 * kMinuteMs - 12 * kSecondMs;
  EXPECT_EQ(decide_leave(MemberTimes{.out = marks.out, .in = marks.in, .newest = marks.in}, leave),
            held_for(*marks.in - leave))
      << "the leave, Cy's clock put right";
  ASSERT_TRUE(mark_went_out(db.db(), cy, group_, 2'500, leave));
  EXPECT_EQ(read_member_marks(db.db(), cy, group_).value().out, 2'500);
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 7, 9'000, false));
  EXPECT_EQ(read_member_marks(db.db(), cy, group_).value().out, 9'000);
}

// The build before held a leave among the early changes (its target the group): opened by this
// build, Ada holds it as long as it was dated before Cy's leave mark, from when that build noted it,
// and then takes Cy out once; the row stays for that build until the leave applies.
TEST_F(MemberFolderThroughAnOlderBuild, TheLeaveTheBuildBeforeHeldIsHeldAndThenApplied) {
  advance_ms(kSecondMs);
  const std::int64_t acked = now_ms(*cy_) + 4 * kMinuteMs;
  const Payload leave = new_payload("gl", group_.substr(2), "", std::nullopt, now_ms(*cy_));
  {
    auto db = lock_db(*ada_);
    ASSERT_TRUE(note_newest_mark(db.db(), leave_mark(cy_->id(), "ack", group_, acked, now_ms(*ada_))));
    ASSERT_TRUE(note_early_change(db.db(),
                                  EarlyChange{.sender = cy_->id(),
                                              .key = applied_payload_key(leave),
                                              .target = group_,
                                              .payload = write_canonical_json(leave),
                                              .noted = now_ms(*ada_)},
                                  64));
    ASSERT_TRUE(seal_database(db.db()));
  }
  {
    std::lock_guard lock(ada_->app->store.mutex);
    ada_->app->store.connection.reset();
    Result<Db> reopened = open_database(ada_->folder->path() / kDatabaseFileName);
    ASSERT_TRUE(reopened) << reopened.error().detail;
    ada_->app->store.connection = std::move(*reopened);
  }
  {
    auto db = lock_db(*ada_);
    const std::vector<HeldLeave> held = held_leaves(db.db()).value();
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held.front().hold_ms, acked - read_payload_time(leave));
  }
  for (int n = 0; n < 30 && group_at(*ada_)->members.size() == 3; ++n) {
    advance_ms(10 * kSecondMs);
    run(tick(*ada_));
  }
  EXPECT_EQ(group_at(*ada_)->members, (std::vector<std::string>{ada_->id(), bo_->id()}));
  EXPECT_EQ(std::ranges::count(system_lines(*ada_, group_), "Cy left"), 1);
  auto db = lock_db(*ada_);
  EXPECT_TRUE(held_leaves(db.db()).value().empty());
  EXPECT_TRUE(early_changes_for(db.db(), group_).value().empty());
}

}  // namespace
}  // namespace korvane::app::testing_support
