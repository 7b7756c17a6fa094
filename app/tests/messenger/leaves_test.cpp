// A member's leave that names no record version and carries no count (a phone's), at the group's
// admin: the rule over what is known of the member as a table, then the same leaves over the mesh,
// at the admin and at every member, through removals and adds, hand-overs, losses, replays,
// crashes, a folder through the build before, and a phone's clock ahead.
#include "korvane/app/messenger/leaves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;

// ---- The rule, over what is known of the member ----

struct RuleRow {
  std::string name{};
  MemberMarks marks{};
  std::int64_t sent = 0;
  LeaveStep expected = LeaveStep::kSettled;
};
void PrintTo(const RuleRow& row, std::ostream* out) { *out << row.name; }

class LeaveRule : public testing::TestWithParam<RuleRow> {};

TEST_P(LeaveRule, DecidesByTheMembersOwnTimesAlone) {
  const RuleRow& row = GetParam();
  EXPECT_EQ(decide_leave(row.marks, row.sent), row.expected);
}

constexpr LeaveStep kApplies = LeaveStep::kApply;
constexpr LeaveStep kSettled = LeaveStep::kSettled;
constexpr LeaveStep kAnswered = LeaveStep::kAnswer;

INSTANTIATE_TEST_SUITE_P(
    Table, LeaveRule,
    testing::Values(
        RuleRow{"NothingKnownOfTheMember", {}, 1'000, kApplies},
        RuleRow{"NeverTakenOutBeforeItsAcknowledgement", {.in = 241'000, .added = 1}, 12'000, kApplies},
        RuleRow{"NeverTakenOutItsAcknowledgementLost", {.added = 1}, 12'000, kApplies},
        RuleRow{"AddedBackAfterItsAcknowledgement", {.out = 100, .in = 2'000, .added = 3}, 3'000, kApplies},
        RuleRow{"AddedBackBeforeItsAcknowledgement", {.out = 100, .in = 2'000, .added = 3}, 1'500, kAnswered},
        RuleRow{"AddedBackAtItsAcknowledgement", {.out = 100, .in = 2'000, .added = 3}, 2'000, kAnswered},
        RuleRow{"AddedBackNoAcknowledgementYet", {.out = 100, .added = 3}, 3'000, kAnswered},
        RuleRow{"AcknowledgedWithItsClockAhead", {.out = 100, .in = 241'000, .added = 3}, 12'000, kAnswered},
        RuleRow{"HandedOverNotYetAcknowledged", {.out = 0, .added = 7}, 5'000, kAnswered},
        RuleRow{"HandedOverAfterItsAcknowledgement", {.out = 0, .in = 4'000, .added = 7}, 5'000, kApplies},
        RuleRow{"DatedWhenItWentOut", {.out = 12'000, .in = 241'000, .added = 3}, 12'000, kSettled},
        RuleRow{"DatedBeforeItWentOut", {.out = 12'000}, 11'000, kSettled},
        RuleRow{
            "AsTheLeaveThatTookItOut", {.out = 100, .in = 3'000, .added = 3, .left = 3'600'000}, 3'600'000, kSettled},
        RuleRow{"AfterItWentOutNotAddedBack", {.out = 12'000}, 13'000, kAnswered}),
    [](const auto& info) { return info.param.name; });

// ---- Over the mesh ----

// What happens to Cy, a phone in Ada's group with Bo, before its leaves reach the admin:
enum class Scene {
  kNeverOut,               // nothing: Cy is a member since the group began
  kNeverOutAckLost,        // the same, Cy's acknowledgement of the group's first record lost
  kNeverOutClockAhead,     // the same, Cy's clock a year ahead when it acknowledged, then put right
  kAddedBack,              // Cy left (a leave that reaches no one yet), Ada removed it and added it back
  kAddedBackAckLost,       // ... Cy's acknowledgement of the add lost, the record sent again
  kOutOfReach,             // ... Cy out of Ada's reach during the removal and the add
  kOutOfReachLeaveFirst,   // ... and the old leave reaches Ada before Cy hears of the add
  kMemberSkipped,          // ... Bo out of Ada's reach then: it takes in the latest record only
  kReplayedAck,            // ... a copy of Cy's first acknowledgement replayed to Ada after the add
  kCrash,                  // ... Ada's desk killed and started again
  kThroughTheBuildBefore,  // ... the removal and the add made by the build before on Ada's folder
  kHandOver,               // ... then Ada hands the group to Bo, which decides
  kHandOverBeforeAck,      // ... the old leave reaches Bo before Cy acknowledged Bo's record
  kClockAheadAtTheAdd,     // ... Cy's clock 4 minutes ahead when it acknowledged the add, then put right
};
struct SceneRow {
  std::string name{};
  Scene scene = Scene::kNeverOut;
};
void PrintTo(const SceneRow& row, std::ostream* out) { *out << row.name; }

class LeaveScenes : public AdaBoCyGroup, public testing::WithParamInterface<SceneRow> {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    make_group(0, scene() == Scene::kNeverOutClockAhead ? 365 * 24 * kHourMs : 0);
    set_clock_offset(*cy_, 0);
    ASSERT_EQ(members(*ada_), everyone());
    ASSERT_EQ(members(*bo_), everyone());
  }
  Scene scene() const { return GetParam().scene; }
  bool run_ok(asio::awaitable<Result<void>> work) {
    bool ok = false;
    run([&]() -> asio::awaitable<void> { ok = (co_await std::move(work)).has_value(); }());
    return ok;
  }
  static bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::ranges::count(ids, id) > 0;
  }
  static std::vector<std::string> without(std::vector<std::string> ids, const std::string& id) {
    std::erase(ids, id);
    return ids;
  }
  bool added_back() const {
    return scene() != Scene::kNeverOut && scene() != Scene::kNeverOutAckLost && scene() != Scene::kNeverOutClockAhead;
  }

  // A payload of Cy's as a phone makes it: dated by Cy's clock, no count.
  Payload phone_payload(std::string_view kind) {
    return new_payload(kind, group_.substr(2), "", std::nullopt, now_ms(*cy_));
  }
  void reach(const Desk& a, const Desk& b, bool reachable) {
    mesh_->script_both(a.app->own_id, b.app->own_id,
                       PairScript{.route = reachable ? Route::kRouted : Route::kUnreachable});
  }
  // Ada's desk killed and started again on its folder.
  void restart_ada() {
    auto folder = std::move(ada_->folder);
    ada_.reset();
    ada_ = open_desk("Ada", std::move(folder));
    see(*ada_, {bo_.get(), cy_.get()});
  }
  // What the build before leaves on Ada's folder once it removed and added Cy: the group, its
  // acknowledgements and the leave marks of Cy's acknowledgements as this build would, and no mark
  // of this build's moved.
  void as_the_build_before(const MemberMarks& before, std::int64_t version_before) {
    auto db = lock_db(*ada_);
    auto value = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    const std::string sql = "UPDATE member_marks SET out_time=" + value(before.out) +
                            ", out_acked=NULL, left_at=" + value(before.left) + ", in_time=" + value(before.in) +
                            ", added=" + value(before.added) + " WHERE member='" + cy_->id() +
                            "'; UPDATE marks_version SET ver=" + std::to_string(version_before) + ";";
    ASSERT_EQ(sqlite3_exec(db.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::size_t group_texts_to_cy(Desk& from) {
    std::size_t n = 0;
    for (const Json& payload : payloads_of_kind(from, *cy_, "text")) n += json_str(payload, "g") == group_.substr(2);
    return n;
  }
  void send_group_text(Desk& from, std::string_view text) {
    run([&]() -> asio::awaitable<void> {
      (void)co_await send_message(from, group_, "text", std::string(text), std::nullopt);
    }());
  }
  // Cy's leave, as a phone sends it, to the admin and every other member.
  void cy_leaves(Desk& admin) {
    const Payload leave = phone_payload("gl");
    for (Desk* desk : {ada_.get(), bo_.get()}) {
      if (desk == &admin || contains(members(*desk), cy_->id())) deliver_raw(*cy_, *desk, envelope(*cy_, *desk, leave));
    }
  }
  // The desks that run or follow the group: Bo (and Ada unless it handed the group over).
  std::vector<Desk*> listing(Desk& admin) {
    return &admin == ada_.get() ? std::vector<Desk*>{ada_.get(), bo_.get()} : std::vector<Desk*>{bo_.get()};
  }
};

// With every clock right, the phone added back stays in whatever reaches the admin of its old leave
// (and the admin's next text goes to it), and its new leave takes it out at once, at the admin and
// at every member; with its clock ahead when it acknowledged, its leave before its clock passes
// that time is answered at every desk alike, and its next one takes it out.
TEST_P(LeaveScenes, TheAdminsRecordDecidesAndANewLeaveTakesThePhoneOutAtOnce) {
  Desk* admin = ada_.get();
  if (scene() == Scene::kNeverOutAckLost) {
    // As if Cy's acknowledgement had never come: nothing of it at Ada.
    auto db = lock_db(*ada_);
    const std::string sql = "UPDATE member_marks SET in_time=NULL WHERE member='" + cy_->id() +
                            "'; DELETE FROM group_acks WHERE member='" + cy_->id() +
                            "'; DELETE FROM newest_applied WHERE sender='" + cy_->id() + "';";
    ASSERT_EQ(sqlite3_exec(db.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  if (added_back()) {
    MemberMarks before;
    {
      auto db = lock_db(*ada_);
      before = read_member_marks(db.db(), cy_->id(), group_).value();
    }
    const Json first_ack = payloads_of_kind(*cy_, *ada_, "gua").front();
    advance_ms(kSecondMs);
    const Payload old_leave = phone_payload("gl");
    const std::string old_to_bo = envelope(*cy_, *bo_, old_leave);
    if (scene() == Scene::kOutOfReach || scene() == Scene::kOutOfReachLeaveFirst) reach(*ada_, *cy_, false);
    if (scene() == Scene::kMemberSkipped) reach(*ada_, *bo_, false);
    advance_ms(kSecondMs);
    ASSERT_TRUE(run_ok(remove_from_group(*ada_, group_, cy_->id())));
    advance_ms(kMinuteMs);
    if (scene() == Scene::kAddedBackAckLost)
      mesh_->script(cy_->app->own_id, ada_->app->own_id, PairScript{.route = Route::kDropped});
    if (scene() == Scene::kClockAheadAtTheAdd) set_clock_offset(*cy_, 4 * kMinuteMs);
    ASSERT_TRUE(run_ok(add_to_group(*ada_, group_, {cy_->id()})));
    set_clock_offset(*cy_, 0);
    if (scene() == Scene::kOutOfReachLeaveFirst) {
      deliver_raw(*cy_, *ada_, envelope(*cy_, *ada_, old_leave));
      EXPECT_EQ(members(*ada_), everyone()) << "the old leave before Cy heard of the add";
    }
    // Every desk back in reach; the admin's sweep says again what was not acknowledged.
    reach(*ada_, *cy_, true);
    reach(*ada_, *bo_, true);
    advance_ms(30 * kSecondMs);
    run(sweep(*ada_->app));
    ASSERT_EQ(members(*cy_), everyone());
    if (scene() == Scene::kReplayedAck) deliver_raw(*cy_, *ada_, envelope(*cy_, *ada_, first_ack));
    if (scene() == Scene::kCrash) restart_ada();
    if (scene() == Scene::kThroughTheBuildBefore) {
      as_the_build_before(before, 1);
      restart_ada();
    }
    admin = ada_.get();
    if (scene() == Scene::kHandOver || scene() == Scene::kHandOverBeforeAck) {
      ASSERT_TRUE(run_ok(leave_group(*ada_, group_)));
      admin = bo_.get();
      ASSERT_EQ(members(*bo_), (std::vector<std::string>{bo_->id(), cy_->id()}));
      if (scene() == Scene::kHandOver) {
        // Bo, the new admin, says its record again to those that have not acknowledged it to it.
        advance_ms(30 * kSecondMs);
        run(sweep(*bo_->app));
      }
    }
    const std::vector<std::string> listed = members(*admin);
    ASSERT_TRUE(contains(listed, cy_->id()));
    // The old leave, late, at the admin and at Bo; then time passes.
    if (admin == ada_.get()) deliver_raw(*cy_, *ada_, envelope(*cy_, *ada_, old_leave));
    deliver_raw(*cy_, *bo_, old_to_bo);
    if (scene() != Scene::kClockAheadAtTheAdd) {
      advance_ms(kHourMs);
      run(tick(*ada_->app));
      run(tick(*bo_->app));
    }
    for (Desk* desk : listing(*admin)) EXPECT_EQ(members(*desk), listed) << "the old leave at " << desk->name;
    for (Desk* desk : listing(*admin)) {
      const std::size_t before_text = group_texts_to_cy(*desk);
      send_group_text(*desk, "still with us");
      EXPECT_EQ(group_texts_to_cy(*desk), before_text + 1) << desk->name << "'s next text";
    }
    if (scene() == Scene::kHandOverBeforeAck) {
      // Answered with Bo's record, which Cy acknowledges to Bo.
      advance_ms(30 * kSecondMs);
      run(sweep(*bo_->app));
    }
  }
  std::vector<std::ptrdiff_t> left_lines;
  for (Desk* desk : listing(*admin)) left_lines.push_back(std::ranges::count(system_lines(*desk, group_), "Cy left"));
  advance_ms(12 * kSecondMs);
  cy_leaves(*admin);
  if (scene() == Scene::kClockAheadAtTheAdd) {
    // Before Cy's clock passes its acknowledgement: answered at every desk alike.
    for (Desk* desk : listing(*admin)) EXPECT_TRUE(contains(members(*desk), cy_->id())) << desk->name;
    advance_ms(4 * kMinuteMs);
    cy_leaves(*admin);
  }
  const std::vector<std::string> rest = admin == ada_.get() ? without_cy() : std::vector<std::string>{bo_->id()};
  for (std::size_t n = 0; Desk * desk : listing(*admin)) {
    EXPECT_EQ(members(*desk), rest) << desk->name;
    EXPECT_EQ(std::ranges::count(system_lines(*desk, group_), "Cy left"), left_lines[n++] + 1) << desk->name;
    const std::size_t before_text = group_texts_to_cy(*desk);
    send_group_text(*desk, "without Cy");
    EXPECT_EQ(group_texts_to_cy(*desk), before_text) << desk->name << "'s next text";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeaveScenes,
    testing::Values(SceneRow{"NeverOut", Scene::kNeverOut}, SceneRow{"NeverOutAckLost", Scene::kNeverOutAckLost},
                    SceneRow{"NeverOutClockAYearAhead", Scene::kNeverOutClockAhead},
                    SceneRow{"AddedBack", Scene::kAddedBack}, SceneRow{"AddedBackAckLost", Scene::kAddedBackAckLost},
                    SceneRow{"OutOfReach", Scene::kOutOfReach},
                    SceneRow{"OutOfReachLeaveFirst", Scene::kOutOfReachLeaveFirst},
                    SceneRow{"MemberSkippedTheRecords", Scene::kMemberSkipped},
                    SceneRow{"ReplayedAck", Scene::kReplayedAck}, SceneRow{"Crash", Scene::kCrash},
                    SceneRow{"ThroughTheBuildBefore", Scene::kThroughTheBuildBefore},
                    SceneRow{"HandOver", Scene::kHandOver}, SceneRow{"HandOverBeforeAck", Scene::kHandOverBeforeAck},
                    SceneRow{"ClockAheadAtTheAdd", Scene::kClockAheadAtTheAdd}),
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
// does not make its later leave settled. Its acknowledgement of the add places it: the earliest of
// that record or a later one, whatever their order; one of an older record never does. Going out
// again keeps the latest time it dated out.
TEST_F(MemberFolderThroughAnOlderBuild, AMemberIsPlacedByItsAcknowledgementsOfItsAddAlone) {
  const std::string cy = cy_->id();
  auto db = lock_db(*ada_);
  ASSERT_TRUE(mark_went_out(db.db(), cy, group_, 1'000));
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 5, 2'000, false));
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 5, 2'000 + 4 * kMinuteMs, false));
  EXPECT_EQ(read_member_marks(db.db(), cy, group_).value().out, 2'000);
  ASSERT_TRUE(mark_added(db.db(), cy, group_, 6));
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 5, 2'500, true));
  EXPECT_EQ(read_member_marks(db.db(), cy, group_).value().in, std::nullopt) << "a copy of an older acknowledgement";
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 7, 9'000, true));
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 6, 8'000, true));
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 6, 8'000, true));
  const MemberMarks marks = read_member_marks(db.db(), cy, group_).value();
  EXPECT_EQ(marks.in, 8'000) << "the earliest of the add or later";
  EXPECT_EQ(marks.out, 2'000);
  EXPECT_EQ(decide_leave(marks, 7'000), LeaveStep::kAnswer);
  EXPECT_EQ(decide_leave(marks, 8'001), LeaveStep::kApply);
  ASSERT_TRUE(mark_went_out(db.db(), cy, group_, 2'600, 8'001));
  EXPECT_EQ(read_member_marks(db.db(), cy, group_).value().out, 2'600);
  ASSERT_TRUE(mark_acknowledged(db.db(), cy, group_, 7, 9'000, false));
  EXPECT_EQ(read_member_marks(db.db(), cy, group_).value().out, 9'000);
}

// The build before held a leave among the early changes (its target the group), dated before Cy's
// acknowledgement: opened by this build, Ada decides it once, at its next tick, by the rule as it
// stands: answered with the record (Cy stays in), the rows dropped, and nothing applies later.
TEST_F(MemberFolderThroughAnOlderBuild, TheLeaveTheBuildBeforeHeldIsDecidedOnceAndNeverHeld) {
  advance_ms(kSecondMs);
  const Payload leave = new_payload("gl", group_.substr(2), "", std::nullopt, now_ms(*cy_));
  {
    auto db = lock_db(*ada_);
    ASSERT_TRUE(mark_went_out(db.db(), cy_->id(), group_, 0));
    ASSERT_TRUE(mark_added(db.db(), cy_->id(), group_, 1));
    ASSERT_TRUE(mark_acknowledged(db.db(), cy_->id(), group_, 1, now_ms(*cy_) + 4 * kMinuteMs, true));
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
    ASSERT_EQ(held_leaves(db.db()).value().size(), 1U);
  }
  const std::size_t records = payloads_of_kind(*ada_, *cy_, "gu").size();
  run(tick(*ada_));
  EXPECT_EQ(payloads_of_kind(*ada_, *cy_, "gu").size(), records + 1) << "answered with the record";
  {
    auto db = lock_db(*ada_);
    EXPECT_TRUE(held_leaves(db.db()).value().empty());
    EXPECT_TRUE(early_changes_for(db.db(), group_).value().empty());
  }
  advance_ms(kHourMs);
  run(tick(*ada_));
  EXPECT_EQ(group_at(*ada_)->members, (std::vector<std::string>{ada_->id(), bo_->id(), cy_->id()}));
  EXPECT_EQ(std::ranges::count(system_lines(*ada_, group_), "Cy left"), 0);
}

}  // namespace
}  // namespace korvane::app::testing_support
