// The kinds a peer's payload changes in its sender's order (timers, edits, reactions, leaves with
// and without the record version, grants, finds), in one table of clocks, each row for a sender
// that counts its payloads (a desktop) and one that only dates them (a phone, an older build): the
// receiver's right, behind from the start, 10 minutes slow, set back an hour or a day after it
// stored the sender's changes, ahead and then right, a day ahead; the sender's right, behind, ahead
// for one change or two then right (changing again from the first seconds after to the minutes
// before its old time), put back from two hours ahead to one, and drifting ahead change by change
// then put right. In every row each change of a sender that counts applies in turn; one of a sender
// that only dates them applies when dated after every one before it (its wrong clock pays until it
// passes its old time, as each row's last step does); and no copy of any of them, relayed again
// after the sender's own traffic trimmed its notes and after a restart, at once and a day later,
// changes anything. Beside it, changes that come late or out of order with every clock right, and
// after a change without a count; leaves at a member that is not the admin, and a leave that names
// a record older than the admin's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>

#include "../badges/badge_vectors.hpp"
#include "korvane/app/badges/badges.hpp"
#include "korvane/app/extras/extras.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/leaves.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kYearMs = 365 * kDayMs;

// The first column of the first row `sql` reads, as text.
std::string first_column(sqlite3* db, const std::string& sql) {
  auto stmt = prepare(db, sql.c_str());
  if (!stmt || step(stmt->get()).value_or(Step::kDone) != Step::kRow) return "unreadable";
  const unsigned char* text = sqlite3_column_text(stmt->get(), 0);
  return text ? reinterpret_cast<const char*>(text) : "null";
}

// What Cy changes at Ada, one change a step:
//   Timer: Cy's chat timer, an hour, then off, and so on.
//   Edit: Cy's text, "v2", "v3", ...
//   Reaction: Cy's thumbs-up on Ada's text, then taken back, and so on.
//   Leave: Cy leaves Ada's group, naming the version of the record it holds, as a desktop does;
//     Ada adds Cy back after each.
//   LeaveWithoutVersion: the same in another group, the leave naming none, as a phone's does.
//   Grant: Cy grants Ada a badge; Ada takes another badge before each next one.
//   Find: Cy asks to find Ada, then ends it, and so on.
enum class Kind { kTimer, kEdit, kReaction, kLeave, kLeaveWithoutVersion, kGrant, kFind };
constexpr Kind kKinds[] = {Kind::kTimer, Kind::kEdit, Kind::kReaction, Kind::kLeave, Kind::kLeaveWithoutVersion,
                           Kind::kGrant, Kind::kFind};
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kTimer:
      return "timer";
    case Kind::kEdit:
      return "edit";
    case Kind::kReaction:
      return "reaction";
    case Kind::kLeave:
      return "leave";
    case Kind::kLeaveWithoutVersion:
      return "leave without a version";
    case Kind::kGrant:
      return "grant";
    case Kind::kFind:
      return "find";
  }
  return "";
}

// One change of every kind: after `after_ms` more of the right time, with Ada's clock and Cy's
// reading `receiver_ms` and `sender_ms` off it.
struct Step {
  std::int64_t after_ms = 0;
  std::int64_t receiver_ms = 0;
  std::int64_t sender_ms = 0;
};
struct ClockRow {
  std::string name{};
  std::vector<Step> steps{};
};
void PrintTo(const ClockRow& row, std::ostream* out) { *out << row.name; }

// Whether Cy's device puts its count on what it sends, as this build does, or only its time.
enum class Sender { kWithCount, kTimesOnly };

// Ada and Cy hold the badge vectors' desks 0 and 2 (Cy's appointment lets it grant Ada's account a
// badge), accept each other, share two groups of Ada's and a text each way.
class TwoDesks : public MessengerFixture {
 protected:
  void open(std::int64_t receiver_ms, std::int64_t sender_ms) {
    ASSERT_TRUE(badge_vectors().is_object()) << "badge vectors missing: " << KOR_BADGE_VECTORS;
    // Two days on from the vectors' time: their credentials hold from a day before to a month after.
    clock_->set_utc_ms(badge_vectors_ms() + 2 * kDayMs);
    auto badges = [&](AppState& app) { ports_.push_back(install_badges(app, test_root())); };
    ada_ = open_desk("Ada", nullptr, desk_identity(0), badges);
    cy_ = open_desk("Cy", nullptr, desk_identity(2), badges);
    set_clock_offset(*ada_, receiver_ms);
    set_clock_offset(*cy_, sender_ms);
    exchange_cards(*ada_, *cy_);
    see(*ada_, {cy_.get()});
    see(*cy_, {ada_.get()});
    set_field(*ada_, cy_->id(), "accepted", 1);
    set_field(*cy_, ada_->id(), "accepted", 1);
    const std::vector<std::string> with_cy = {cy_->id()};
    run([&]() -> asio::awaitable<void> {
      group_ = (co_await create_group(*ada_, "Trip", std::string(), with_cy)).value_or("");
      phone_group_ = (co_await create_group(*ada_, "Walk", std::string(), with_cy)).value_or("");
      (void)co_await send_message(*ada_, cy_->id(), "text", "react to me", std::nullopt);
      (void)co_await send_message(*cy_, ada_->id(), "text", "v1", std::nullopt);
    }());
    ASSERT_EQ(members(group_), both());
    ASSERT_EQ(members(phone_group_), both());
    for (const MessageRow& row : messages(*ada_, cy_->id())) (row.mine ? adas_text_ : cys_text_) = row.id;
    ASSERT_TRUE(message(*ada_, cys_text_).has_value());
  }

  // Cy's payload, sealed for Ada as Cy's device seals it, arriving at Ada; its packet.
  std::string from_cy(const Payload& payload) {
    std::string sealed = envelope(*cy_, *ada_, payload);
    deliver_raw(*cy_, *ada_, sealed);
    return sealed;
  }
  // A payload of Cy's, dated by Cy's clock, a second after the last, and counted as Cy's device
  // counts it unless Cy only dates its payloads.
  Payload cy_payload(std::string_view kind, std::string_view body, std::string_view reference = "") {
    advance_ms(kSecondMs);
    Payload payload = new_payload(kind, body, reference, std::nullopt, now_ms(*cy_));
    if (sender_ == Sender::kWithCount) add_sent_count(*cy_->app, payload);
    return payload;
  }
  // Cy's leave of `group`: naming the version of the record Cy holds, as Cy's device does, or none.
  Payload leave(const std::string& group, bool with_version) {
    Payload payload = cy_payload("gl", group.substr(2));
    if (with_version) {
      auto db = lock_db(*cy_);
      payload[kLeaveVersionKey] = get_group(db.db(), group)->ver;
    }
    return payload;
  }
  // Cy's acknowledgement of the record of Ada's group that Ada holds, dated with Cy's clock
  // `ahead_ms` ahead; Cy's clock is right again after it.
  Payload ack_ahead(std::int64_t ahead_ms) {
    set_clock_offset(*cy_, ahead_ms);
    Payload ack = cy_payload("gua", group_.substr(2));
    set_clock_offset(*cy_, 0);
    auto db = lock_db(*ada_);
    ack["v"] = get_group(db.db(), group_)->ver;
    return ack;
  }
  void add_cy_back(const std::string& group) {
    run(add_to_group(*ada_, group, std::vector<std::string>{cy_->id()}));
    ASSERT_EQ(members(group), both());
  }
  std::vector<std::string> members(const std::string& group) {
    auto db = lock_db(*ada_);
    const std::optional<GroupRow> row = get_group(db.db(), group);
    return row ? row->members : std::vector<std::string>{};
  }
  std::vector<std::string> both() const { return {ada_->id(), cy_->id()}; }

  std::string badge() {
    auto badges = lock_badge_state(*ada_);
    return badges->mine ? "badge " + badges->mine->serial : "no badge";
  }
  // Whether a note of Cy's payloads of `kind` on `target` (any, when empty) dated within reach when
  // it came is left at Ada (those dated ahead are kept apart from Cy's everyday traffic, until Ada's
  // clock passes them).
  bool cys_notes_of(std::string_view kind, std::string_view target = "") {
    auto db = lock_db(*ada_);
    return first_column(db.db(), "SELECT count(*) FROM applied_payloads WHERE sender='" + cy_->id() +
                                     "' AND ahead=0 AND kind='" + std::string(kind) + "'" +
                                     (target.empty() ? "" : " AND target='" + std::string(target) + "'")) != "0";
  }

  // Cy reacts to another text of Ada's more often than Ada keeps notes of one sender (the budget
  // lowered for it): none of Cy's notes before is left.
  void trim_cys_notes() {
    ada_->app->note_budgets.applied = kBudget;
    run([&]() -> asio::awaitable<void> {
      (void)co_await send_message(*ada_, cy_->id(), "text", "react to this instead", std::nullopt);
    }());
    const std::string other = messages(*ada_, cy_->id()).back().id;
    for (int n = 0; n <= kBudget.per_sender; ++n) from_cy(cy_payload("react", n % 2 == 0 ? kThumbsUp : "", other));
  }

  void take_another_badge() {
    bool imported = false;
    run([&]() -> asio::awaitable<void> { imported = (co_await import_badge(*ada_, desk_text(0, "bundle"))).first; }());
    ASSERT_TRUE(imported);
    ASSERT_EQ(badge(), "badge D0-1");
  }

  // Ada closes and opens again as the program does: its file sealed and opened anew, the badges'
  // and the finds' state forgotten.
  void restart_ada() {
    {
      auto db = lock_db(*ada_);
      ASSERT_TRUE(seal_database(db.db()));
    }
    {
      std::lock_guard lock(ada_->app->store.mutex);
      ada_->app->store.connection.reset();
      Result<Db> reopened = open_database(ada_->folder->path() / kDatabaseFileName);
      ASSERT_TRUE(reopened) << reopened.error().detail;
      ada_->app->store.connection = std::move(*reopened);
    }
    lock_badges(*ada_).value()->clear();
    auto extras = lock_extras(*ada_);
    extras->finds.clear();
    extras->find_marks.clear();
  }

  static constexpr NoteBudget kBudget{.per_sender = 3, .strangers = 8, .in_all = 16};
  std::vector<std::shared_ptr<BadgesPort>> ports_{};
  Sender sender_ = Sender::kWithCount;
  std::unique_ptr<Desk> ada_{};
  std::unique_ptr<Desk> cy_{};
  std::string group_{};
  std::string phone_group_{};
  std::string adas_text_{};
  std::string cys_text_{};
};

class OrderedKinds : public TwoDesks, public testing::WithParamInterface<std::tuple<ClockRow, Sender>> {
 protected:
  void SetUp() override {
    TwoDesks::SetUp();
    sender_ = std::get<1>(GetParam());
    const Step& first = std::get<0>(GetParam()).steps.front();
    open(first.receiver_ms, first.sender_ms);
  }

  // What the kind's changes change at Ada, as text.
  std::string observed(Kind kind) {
    switch (kind) {
      case Kind::kTimer:
        return "timer " + std::to_string(peer(*ada_, cy_->id())->timer);
      case Kind::kEdit:
        return "text " + message(*ada_, cys_text_)->body;
      case Kind::kReaction: {
        auto db = lock_db(*ada_);
        return "reactions " + first_column(db.db(), "SELECT reactions FROM messages WHERE id='" + adas_text_ + "'");
      }
      case Kind::kLeave:
      case Kind::kLeaveWithoutVersion: {
        std::string out = "members";
        for (const std::string& id : members(group_of(kind))) out += " " + std::string(id == cy_->id() ? "Cy" : "Ada");
        return out;
      }
      case Kind::kGrant:
        return badge();
      case Kind::kFind:
        return lock_extras(*ada_)->finds.contains(cy_->id()) ? "finding" : "not finding";
    }
    return {};
  }
  const std::string& group_of(Kind kind) const { return kind == Kind::kLeave ? group_ : phone_group_; }

  // Cy's change `n` of the kind: its payload, and what it makes of Ada's state.
  struct Change {
    Payload payload{};
    std::string makes{};
  };
  // Timers, reactions and finds turn what Ada shows over (on when it is off, and off when on), so
  // that each change, applied, shows.
  Change change(Kind kind, std::size_t n) {
    const bool even = observed(kind) == (kind == Kind::kTimer      ? "timer 0"
                                         : kind == Kind::kReaction ? "reactions {}"
                                                                   : "not finding");
    switch (kind) {
      case Kind::kTimer: {
        Payload payload = cy_payload("timer", "");
        payload["x"] = even ? 3600 : 0;
        return {payload, even ? "timer 3600" : "timer 0"};
      }
      case Kind::kEdit: {
        const std::string text = "v" + std::to_string(n + 2);
        return {cy_payload("edit", text, cys_text_), "text " + text};
      }
      case Kind::kReaction:
        return {cy_payload("react", even ? kThumbsUp : "", adas_text_),
                even ? "reactions {\"" + cy_->id() + "\":\"" + kThumbsUp + "\"}" : "reactions {}"};
      case Kind::kLeave:
      case Kind::kLeaveWithoutVersion:
        return {leave(group_of(kind), kind == Kind::kLeave), "members Ada"};
      case Kind::kGrant:
        return {cy_payload("grant", desk_text(0, "granted_by_2")), "badge G-1"};
      case Kind::kFind:
        return {cy_payload(even ? "find" : "findend", ""), even ? "finding" : "not finding"};
    }
    return {};
  }
  // Whether Cy's leave without its version takes Cy out at Ada, by what Ada knows of Cy then: at
  // once when Cy was never taken out or it is dated after Cy's acknowledgement of its add; otherwise
  // (Cy's clock read ahead when it acknowledged, or when it went out) Ada answers it with the record
  // and nothing applies later. Cy, whose clock was wrong, pays.
  bool ada_places_after_the_add(const Payload& leave) {
    auto db = lock_db(*ada_);
    const MemberMarks marks = read_member_marks(db.db(), cy_->id(), phone_group_).value();
    return decide_leave(marks, read_payload_time(leave)) == LeaveStep::kApply;
  }
  // Cy added back after a leave, before its next change or the copies: at the clocks of that step,
  // so that what Cy dates of the record that took it out and of the add is dated as its next leave.
  void add_back_if_out(Kind kind) {
    if (kind != Kind::kLeave && kind != Kind::kLeaveWithoutVersion) return;
    const std::vector<std::string> now = members(group_of(kind));
    if (std::ranges::count(now, cy_->id()) == 0) add_cy_back(group_of(kind));
  }
  // What comes before the kind's change `n`: Ada takes another badge, so the next grant shows.
  void before_change(Kind kind, std::size_t n) {
    if (kind == Kind::kGrant && n > 0) take_another_badge();
  }
};

// Cy changes each kind at every step of the row. Each change Cy counts applies at once; one Cy only
// dates applies when it is dated after every change of its kind Cy sent before (a leave that names
// its version, by the version), and otherwise changes nothing: Cy's clock was wrong, and Cy pays,
// until its clock passes its old time, as every row's last step does. Then Cy's own traffic
// (reactions to another text) takes every note of Cy's at Ada, Ada restarts, and every packet of the
// row, relayed again at once and a day later, changes nothing.
TEST_P(OrderedKinds, EachChangeAppliesInItsSendersOrderAndNoCopyAppliesAgain) {
  const ClockRow& row = std::get<0>(GetParam());
  std::map<Kind, std::vector<std::string>> sent;
  std::map<Kind, std::int64_t> newest_dated;  // the latest time Cy dated a change of the kind
  std::int64_t latest_receiver_ms = 0;
  for (std::size_t n = 0; n < row.steps.size(); ++n) {
    const Step& step = row.steps[n];
    SCOPED_TRACE("step " + std::to_string(n));
    advance_ms(step.after_ms);
    set_clock_offset(*ada_, step.receiver_ms);
    set_clock_offset(*cy_, step.sender_ms);
    latest_receiver_ms = std::max(latest_receiver_ms, step.receiver_ms);
    for (Kind kind : kKinds) {
      SCOPED_TRACE(kind_name(kind));
      add_back_if_out(kind);
      before_change(kind, n);
      const std::string before = observed(kind);
      Change next = change(kind, n);
      const std::int64_t dated = read_payload_time(next.payload);
      bool applies = sender_ == Sender::kWithCount || kind == Kind::kLeave || dated > newest_dated[kind];
      // A leave without its version is Ada's to decide by Cy's own times, at once.
      if (kind == Kind::kLeaveWithoutVersion && sender_ == Sender::kTimesOnly) {
        applies = ada_places_after_the_add(next.payload);
      }
      newest_dated[kind] = std::max(newest_dated[kind], dated);
      sent[kind].push_back(from_cy(next.payload));
      EXPECT_EQ(observed(kind), applies ? next.makes : before) << "from " << before;
    }
  }
  // Ends as a copy could change it: another badge taken, the last find ended, Cy added back.
  take_another_badge();
  for (Kind kind : {Kind::kLeave, Kind::kLeaveWithoutVersion}) add_back_if_out(kind);
  if (observed(Kind::kFind) == "finding") sent[Kind::kFind].push_back(from_cy(cy_payload("findend", "")));
  std::map<Kind, std::string> before;
  for (Kind kind : kKinds) before[kind] = observed(kind);

  // Ada's clock at the latest it read, so that Cy's traffic is the newest of Cy's notes.
  set_clock_offset(*ada_, latest_receiver_ms);
  trim_cys_notes();
  for (const char* kind : {"timer", "gl", "edit", "grant", "find"}) ASSERT_FALSE(cys_notes_of(kind)) << kind;
  ASSERT_FALSE(cys_notes_of("react", adas_text_));
  // The user removes the lines that told of the timers, whose ids would turn a copy of a timer away.
  for (const MessageRow& row : messages(*ada_, cy_->id())) {
    if (row.kind != "sys") continue;
    auto db = lock_db(*ada_);
    ASSERT_TRUE(delete_message(db.db(), row.id, now_ms(*ada_)));
  }
  set_clock_offset(*ada_, row.steps.back().receiver_ms);

  for (bool day_later : {false, true}) {
    SCOPED_TRACE(day_later ? "a day later" : "at once");
    if (day_later) advance_ms(kDayMs + kClockMarginMs);
    restart_ada();
    for (Kind kind : kKinds) {
      SCOPED_TRACE(kind_name(kind));
      for (std::size_t n = 0; n < sent[kind].size(); ++n) {
        deliver_raw(*cy_, *ada_, sent[kind][n]);
        EXPECT_EQ(observed(kind), before[kind]) << "packet " << n;
      }
    }
  }
}

// Steps at the right clock, `ahead_ms` ahead, and so on.
Step right(std::int64_t after_ms = kSecondMs) { return Step{.after_ms = after_ms}; }
Step receiver(std::int64_t receiver_ms, std::int64_t after_ms = kSecondMs) {
  return Step{.after_ms = after_ms, .receiver_ms = receiver_ms};
}
Step sender(std::int64_t sender_ms, std::int64_t after_ms = kSecondMs) {
  return Step{.after_ms = after_ms, .sender_ms = sender_ms};
}
// The sender `ahead_ms` ahead for `changes` changes, then right: the first seconds after, 6 and 7
// minutes on, and (when `until_old_time`) half-way to its old time and the 5 minutes before it.
std::vector<Step> ahead_then_right(std::int64_t ahead_ms, int changes, bool until_old_time) {
  std::vector<Step> steps = {sender(ahead_ms, 0)};
  for (int n = 1; n < changes; ++n) steps.push_back(sender(ahead_ms));
  for (Step step : {right(2 * kSecondMs), right(6 * kMinuteMs), right(kMinuteMs)}) steps.push_back(step);
  if (until_old_time) {
    steps.push_back(right(ahead_ms / 2 - 7 * kMinuteMs));
    steps.push_back(right(ahead_ms / 2 - 5 * kMinuteMs - 2 * kSecondMs));
  }
  return steps;
}
// A sender's clock gaining 4 minutes at each of 30 changes 4 minutes apart, then put right.
std::vector<Step> drifting_then_right() {
  std::vector<Step> steps;
  for (std::int64_t n = 1; n <= 30; ++n) steps.push_back(sender(n * 4 * kMinuteMs, n == 1 ? 0 : 4 * kMinuteMs));
  steps.push_back(right(5 * kMinuteMs));
  steps.push_back(right(kMinuteMs));
  return steps;
}
// The receiver's clock `receiver_ms` off when the sender's change, dated `ahead_ms` ahead, comes (or
// only after it); the sender's right from then on, its changes 6 and 7 minutes later.
std::vector<Step> far_ahead_before(std::int64_t receiver_ms, std::int64_t ahead_ms, bool off_from_the_start = true) {
  return {Step{.receiver_ms = off_from_the_start ? receiver_ms : 0, .sender_ms = ahead_ms},
          receiver(receiver_ms, 6 * kMinuteMs), receiver(receiver_ms, kMinuteMs)};
}

// `steps`, then the sender's clock past every time it dated before, however wrong: its change then
// applies, whether it counts or only dates its payloads, and the row ends at its newest change.
ClockRow ending_past(std::string name, std::vector<Step> steps) {
  std::int64_t elapsed = 0;
  std::int64_t latest = 0;  // the latest time the sender dated, from the row's start
  for (const Step& step : steps) {
    elapsed += step.after_ms;
    latest = std::max(latest, elapsed + step.sender_ms);
  }
  const Step& last = steps.back();
  elapsed += kSecondMs;
  steps.push_back(Step{.after_ms = kSecondMs,
                       .receiver_ms = last.receiver_ms,
                       .sender_ms = std::max<std::int64_t>(0, latest - elapsed + kMinuteMs)});
  return ClockRow{std::move(name), std::move(steps)};
}

std::string row_name(const testing::TestParamInfo<std::tuple<ClockRow, Sender>>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) == Sender::kWithCount ? "_WithCount" : "_TimesOnly");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OrderedKinds,
    testing::Combine(
        testing::Values(
            ClockRow{"BothClocksRight", {right(0), right(), right()}},
            ClockRow{"ReceiverAnHourBehindFromTheStart", {receiver(-kHourMs, 0), receiver(-kHourMs)}},
            ClockRow{"ReceiverSetBackAnHourAfterStoring",
                     {right(0), receiver(-kHourMs), receiver(-kHourMs, 10 * kMinuteMs)}},
            ClockRow{"ReceiverSetBackADayAfterStoring",
                     {right(0), receiver(-kDayMs), receiver(-kDayMs, 10 * kMinuteMs)}},
            ClockRow{"ReceiverADayAheadThenRight", {receiver(kDayMs, 0), right(), right(10 * kMinuteMs)}},
            ClockRow{"SenderAnHourBehind", {sender(-kHourMs, 0), sender(-kHourMs)}},
            ending_past("SenderAnHourAheadThenRight", ahead_then_right(kHourMs, 1, true)),
            ending_past("SenderADayAheadThenRight", ahead_then_right(kDayMs, 1, true)),
            ending_past("SenderAYearAheadThenRight", ahead_then_right(kYearMs, 1, false)),
            // Cy's clock put back from two hours ahead to one, and from a year ahead to
            // an hour: dated before its last time ahead, Cy's change applies only if
            // Cy counts.
            ending_past("SenderTwoHoursAheadThenOneHourAhead", {sender(2 * kHourMs, 0), sender(kHourMs)}),
            ending_past("SenderAYearAheadThenAnHourAhead", {sender(kYearMs, 0), sender(kHourMs)}),
            ending_past("SenderAnHourAheadForTwoChangesThenRight", ahead_then_right(kHourMs, 2, false)),
            ending_past("SenderADayAheadForTwoChangesThenRight", ahead_then_right(kDayMs, 2, false)),
            ending_past("SenderDriftingFourMinutesAChangeThenRight", drifting_then_right()),
            // This clock 10 minutes slow, set back an hour or a day ahead after the
            // sender's change dated a year or an hour ahead.
            ending_past("ReceiverTenMinutesSlowAfterAYearAhead", far_ahead_before(-10 * kMinuteMs, kYearMs)),
            ending_past("ReceiverSetBackAnHourAfterAYearAhead", far_ahead_before(-kHourMs, kYearMs, false)),
            ending_past("ReceiverADayAheadAfterAYearAhead", far_ahead_before(kDayMs, kYearMs)),
            ending_past("ReceiverADayAheadAfterAnHourAhead",
                        {receiver(kDayMs, 0), Step{.after_ms = kSecondMs, .receiver_ms = kDayMs, .sender_ms = kHourMs},
                         receiver(kDayMs, 6 * kMinuteMs), receiver(kDayMs, kMinuteMs)})),
        testing::Values(Sender::kWithCount, Sender::kTimesOnly)),
    row_name);

// Every clock right, Cy's changes of a timer, an edit, a reaction and a leave, each row for a
// sender that counts and one that only dates its payloads:
//   kSixHoursLate: one of Cy's payloads (a reaction to another text) reaches Ada 6 hours late, a
//     carrier's copy; then Cy's two changes 20 minutes apart come in reverse order (a timer an
//     hour then 10 minutes, "v2" then "v3", a reaction then taken back); for the leave, Cy's leave
//     comes only after Ada took Cy out and added it back 20 minutes later.
//   kUncountedBetween: Cy counts; its second change, counted, is held back by a relay while Cy's
//     folder goes through a build without counts, which makes a third change (no count); the
//     second one then comes.
// Each ends at Cy's newest change.
enum class Late { kSixHoursLate, kUncountedBetween };
struct LateCase {
  Kind kind = Kind::kTimer;
  Late late = Late::kSixHoursLate;
  Sender sender = Sender::kWithCount;
};
void PrintTo(const LateCase& c, std::ostream* out) { *out << kind_name(c.kind); }

class ChangesComingLate : public TwoDesks, public testing::WithParamInterface<LateCase> {
 protected:
  void SetUp() override {
    TwoDesks::SetUp();
    sender_ = GetParam().sender;
    open(0, 0);
  }
  Payload timer(std::int64_t seconds) {
    Payload payload = cy_payload("timer", "");
    payload["x"] = seconds;
    return payload;
  }
  // Cy's change of the kind: `n` picks which (0, 1, 2: an hour, 10 minutes, off; "v2", "v3", "v4";
  // thumbs-up, taken back, laughing), and what Ada shows once it applied.
  std::pair<Payload, std::string> made(Kind kind, int n) {
    switch (kind) {
      case Kind::kTimer: {
        const std::int64_t seconds[] = {3600, 600, 0};
        return {timer(seconds[n]), "timer " + std::to_string(seconds[n])};
      }
      case Kind::kEdit: {
        const std::string text = "v" + std::to_string(n + 2);
        return {cy_payload("edit", text, cys_text_), "text " + text};
      }
      default: {
        const std::string emoji[] = {kThumbsUp, "", "\xf0\x9f\x98\x82"};
        return {cy_payload("react", emoji[n], adas_text_),
                emoji[n].empty() ? "reactions {}" : "reactions {\"" + cy_->id() + "\":\"" + emoji[n] + "\"}"};
      }
    }
  }
  std::string shown(Kind kind) {
    switch (kind) {
      case Kind::kTimer:
        return "timer " + std::to_string(peer(*ada_, cy_->id())->timer);
      case Kind::kEdit:
        return "text " + message(*ada_, cys_text_)->body;
      default: {
        auto db = lock_db(*ada_);
        return "reactions " + first_column(db.db(), "SELECT reactions FROM messages WHERE id='" + adas_text_ + "'");
      }
    }
  }
};

TEST_P(ChangesComingLate, EndAtTheSendersNewestChange) {
  const LateCase& c = GetParam();
  if (c.late == Late::kUncountedBetween) {
    const auto [first, shows_first] = made(c.kind, 0);
    from_cy(first);
    ASSERT_EQ(shown(c.kind), shows_first);
    const std::string held_back = envelope(*cy_, *ada_, made(c.kind, 1).first);
    sender_ = Sender::kTimesOnly;  // the build without counts
    const auto [third, shows_third] = made(c.kind, 2);
    from_cy(third);
    ASSERT_EQ(shown(c.kind), shows_third);
    deliver_raw(*cy_, *ada_, held_back);
    EXPECT_EQ(shown(c.kind), shows_third);
    return;
  }
  // Cy's payload noted at Ada, made now and delivered 6 hours on.
  run([&]() -> asio::awaitable<void> {
    (void)co_await send_message(*ada_, cy_->id(), "text", "another one", std::nullopt);
  }());
  const std::string late = envelope(*cy_, *ada_, cy_payload("react", kThumbsUp, messages(*ada_, cy_->id()).back().id));
  advance_ms(6 * kHourMs);
  deliver_raw(*cy_, *ada_, late);
  if (c.kind == Kind::kLeaveWithoutVersion) {
    const std::string leaving = envelope(*cy_, *ada_, leave(group_, c.sender == Sender::kWithCount));
    run(remove_from_group(*ada_, group_, cy_->id()));
    advance_ms(20 * kMinuteMs);
    add_cy_back(group_);
    deliver_raw(*cy_, *ada_, leaving);
    EXPECT_EQ(members(group_), both());
    advance_ms(kClockMarginMs);
    run(tick(*ada_));
    EXPECT_EQ(members(group_), both()) << "after Ada's tick";
    return;
  }
  const std::string earlier = envelope(*cy_, *ada_, made(c.kind, 0).first);
  advance_ms(20 * kMinuteMs);
  const auto [later, shows_later] = made(c.kind, 1);
  from_cy(later);
  ASSERT_EQ(shown(c.kind), shows_later);
  deliver_raw(*cy_, *ada_, earlier);
  EXPECT_EQ(shown(c.kind), shows_later);
}

std::vector<LateCase> late_cases() {
  std::vector<LateCase> cases;
  for (Sender sender : {Sender::kWithCount, Sender::kTimesOnly}) {
    for (Kind kind : {Kind::kTimer, Kind::kEdit, Kind::kReaction, Kind::kLeaveWithoutVersion}) {
      cases.push_back(LateCase{kind, Late::kSixHoursLate, sender});
    }
  }
  for (Kind kind : {Kind::kTimer, Kind::kEdit, Kind::kReaction})
    cases.push_back(LateCase{kind, Late::kUncountedBetween});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ChangesComingLate, testing::ValuesIn(late_cases()), [](const auto& info) {
  const LateCase& c = info.param;
  std::string name = c.kind == Kind::kLeaveWithoutVersion ? "Leave" : kind_name(c.kind);
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  if (c.late == Late::kUncountedBetween) return name + "_CountedThenWithoutACountThenALateCountedOne";
  return name + "_OnePayloadSixHoursLateThenTwoInReverse" +
         (c.sender == Sender::kWithCount ? "_WithCount" : "_TimesOnly");
});

class CysDevice : public TwoDesks {
 protected:
  void SetUp() override {
    TwoDesks::SetUp();
    open(0, 0);
  }
};

// What Cy's device sends of the ordered kinds (a timer, a reaction, an edit, an acknowledgement of a
// group record, a leave) carries its count: each above every one before, however Cy's clock is
// set (an hour ahead, right, then an hour behind), and none below that clock; Ada applies each.
TEST_F(CysDevice, EachOrderedPayloadItSendsCarriesACountAboveEveryOneBefore) {
  std::string own_text;
  std::string adas_text;
  for (const MessageRow& row : messages(*cy_, ada_->id())) (row.mine ? own_text : adas_text) = row.id;
  const std::size_t sent_before = payloads(*cy_, *ada_).size();
  std::vector<std::int64_t> clocks;
  auto at = [&](std::int64_t offset_ms) {
    advance_ms(kSecondMs);
    set_clock_offset(*cy_, offset_ms);
    clocks.push_back(now_ms(*cy_));
  };
  at(kHourMs);
  run(set_timer(*cy_, ada_->id(), 3600));
  at(kHourMs);
  run(react(*cy_, adas_text, kThumbsUp));
  at(0);
  run(edit(*cy_, own_text, "v2"));
  at(-kHourMs);
  run(rename_group(*ada_, group_, "Trip two", std::string()));
  at(-kHourMs);
  run(leave_group(*cy_, group_));

  std::vector<std::int64_t> counts;
  const std::vector<Json> sent = payloads(*cy_, *ada_);
  for (std::size_t n = sent_before; n < sent.size(); ++n) {
    const Json& payload = sent[n];
    const std::string kind = json_str(payload, "k");
    if (kind != "timer" && kind != "edit" && kind != "react" && kind != "gua" && kind != "gl") {
      EXPECT_EQ(payload.find(kOrderCountKey), payload.end()) << kind;
      continue;
    }
    ASSERT_GT(read_payload_count(payload), 0) << kind;
    counts.push_back(read_payload_count(payload));
  }
  ASSERT_GE(counts.size(), clocks.size());
  for (std::size_t n = 0; n < counts.size(); ++n) {
    EXPECT_GE(counts[n], clocks[std::min(n, clocks.size() - 1)]) << "payload " << n;
    if (n > 0) {
      EXPECT_GT(counts[n], counts[n - 1]) << "payload " << n;
    }
  }
  EXPECT_EQ(peer(*ada_, cy_->id())->timer, 3600);
  EXPECT_EQ(message(*ada_, cys_text_)->body, "v2");
  EXPECT_EQ(members(group_), std::vector<std::string>{ada_->id()});
}

// Leaves in the orders that only leaves know, with the version of the record the leaver held and
// without (as a phone's), from a sender that counts its payloads (as this build) or not:
//   AfterAck: Cy acknowledged Ada's record with its clock ahead, then, its clock right, left.
//   HeldAfterAck: the same with Cy's clock ahead by less than the margin, and Cy leaving 12 s
//     after: dated after Cy's first acknowledgement of the record that made it a member, the leave
//     takes Cy out at once, once, across a restart; with `texts_after`, Cy's group text written
//     after the leave changes nothing of that.
//   SaidAgain: Cy left, said it again while out; Ada added Cy back (with Cy's clock `ahead_ms`
//     ahead for the leaves, 4 minutes ahead when Cy acknowledged the add).
//   SaidAgainLate: the same, the leave said again reaching Ada only after Ada added Cy back.
//   LostBeforeAddBack: Cy's leave was lost on its way while Ada removed Cy and added Cy back.
//   LeftAheadAckedAhead: Cy left with its clock `ahead_ms` ahead; Ada added Cy back at once, and
//     Cy acknowledged that with its clock 4 minutes ahead.
//   LostAheadBeforeAddBack: Cy acknowledged Ada's record with its clock 4 minutes ahead; its leave,
//     dated `ahead_ms` ahead, was lost on its way while Ada removed Cy and added Cy back.
enum class Leaving {
  kAfterAck,
  kHeldAfterAck,
  kSaidAgain,
  kSaidAgainLate,
  kLostBeforeAddBack,
  kLeftAheadAckedAhead,
  kLostAheadBeforeAddBack
};
struct LeaveCase {
  std::string name{};
  Leaving order = Leaving::kSaidAgain;
  bool with_version = false;
  std::int64_t ahead_ms = 0;
  Sender sender = Sender::kTimesOnly;  // what a leave without its version comes from: a phone
  bool texts_after = false;
};
void PrintTo(const LeaveCase& c, std::ostream* out) { *out << c.name; }

class LeaveOrders : public TwoDesks, public testing::WithParamInterface<LeaveCase> {
 protected:
  void SetUp() override {
    TwoDesks::SetUp();
    sender_ = GetParam().sender;
    open(0, 0);
  }
};

// Cy ends in Ada's group after the row's leaves; once Cy's own traffic has taken its notes at Ada,
// each of its packets, relayed again at once and a day later, changes nothing, nor does Ada's tick
// after them.
TEST_P(LeaveOrders, ALeaveAppliesOnceAndNoCopyTakesTheMemberOutAgain) {
  const LeaveCase& c = GetParam();
  std::vector<std::string> sent;
  switch (c.order) {
    case Leaving::kAfterAck: {
      sent.push_back(from_cy(ack_ahead(c.ahead_ms)));
      sent.push_back(from_cy(leave(group_, c.with_version)));
      EXPECT_EQ(members(group_), std::vector<std::string>{ada_->id()});
      add_cy_back(group_);
      break;
    }
    case Leaving::kHeldAfterAck: {
      const Payload ack = ack_ahead(c.ahead_ms);
      const std::int64_t acked_at = read_payload_time(ack);
      sent.push_back(from_cy(ack));
      advance_ms(11 * kSecondMs);
      sent.push_back(from_cy(leave(group_, c.with_version)));
      if (c.texts_after) {
        advance_ms(kSecondMs);
        run([&]() -> asio::awaitable<void> {
          (void)co_await send_message(*cy_, group_, "text", "still here", std::nullopt);
        }());
      }
      advance_ms(acked_at - now_ms(*ada_));
      restart_ada();
      advance_ms(kSecondMs);
      run(tick(*ada_));
      EXPECT_EQ(members(group_), std::vector<std::string>{ada_->id()});
      EXPECT_EQ(std::ranges::count(system_lines(*ada_, group_), "Cy left"), 1);
      add_cy_back(group_);
      break;
    }
    case Leaving::kSaidAgain:
      set_clock_offset(*cy_, c.ahead_ms);
      sent.push_back(from_cy(leave(group_, c.with_version)));
      sent.push_back(from_cy(leave(group_, c.with_version)));
      EXPECT_EQ(members(group_), std::vector<std::string>{ada_->id()});
      if (c.ahead_ms > 0) set_clock_offset(*cy_, 4 * kMinuteMs);
      add_cy_back(group_);
      set_clock_offset(*cy_, 0);
      break;
    case Leaving::kSaidAgainLate:
      sent.push_back(from_cy(leave(group_, c.with_version)));
      EXPECT_EQ(members(group_), std::vector<std::string>{ada_->id()});
      sent.push_back(envelope(*cy_, *ada_, leave(group_, c.with_version)));
      advance_ms(kSecondMs);
      add_cy_back(group_);
      deliver_raw(*cy_, *ada_, sent.back());
      run(tick(*ada_));
      EXPECT_EQ(members(group_), both());
      break;
    case Leaving::kLostBeforeAddBack:
      sent.push_back(envelope(*cy_, *ada_, leave(group_, c.with_version)));
      run(remove_from_group(*ada_, group_, cy_->id()));
      EXPECT_EQ(members(group_), std::vector<std::string>{ada_->id()});
      advance_ms(kSecondMs);
      add_cy_back(group_);
      break;
    case Leaving::kLeftAheadAckedAhead:
      set_clock_offset(*cy_, c.ahead_ms);
      sent.push_back(from_cy(leave(group_, c.with_version)));
      EXPECT_EQ(members(group_), std::vector<std::string>{ada_->id()});
      set_clock_offset(*cy_, 4 * kMinuteMs);
      add_cy_back(group_);
      set_clock_offset(*cy_, 0);
      break;
    case Leaving::kLostAheadBeforeAddBack:
      sent.push_back(from_cy(ack_ahead(4 * kMinuteMs)));
      set_clock_offset(*cy_, c.ahead_ms);
      sent.push_back(envelope(*cy_, *ada_, leave(group_, c.with_version)));
      set_clock_offset(*cy_, 0);
      run(remove_from_group(*ada_, group_, cy_->id()));
      advance_ms(kSecondMs);
      add_cy_back(group_);
      break;
  }
  trim_cys_notes();
  ASSERT_FALSE(cys_notes_of("gl"));
  for (bool day_later : {false, true}) {
    SCOPED_TRACE(day_later ? "a day later" : "at once");
    if (day_later) advance_ms(kDayMs + kClockMarginMs);
    restart_ada();
    for (std::size_t n = 0; n < sent.size(); ++n) {
      deliver_raw(*cy_, *ada_, sent[n]);
      EXPECT_EQ(members(group_), both()) << "packet " << n;
    }
    advance_ms(kClockMarginMs);
    run(tick(*ada_));
    EXPECT_EQ(members(group_), both()) << "after Ada's tick";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeaveOrders,
    testing::Values(
        LeaveCase{"AfterAckADayAhead", Leaving::kAfterAck, false, kDayMs},
        LeaveCase{"AfterAckAYearAhead", Leaving::kAfterAck, false, kYearMs},
        LeaveCase{"AfterAckFourMinutesAheadWithCount", Leaving::kAfterAck, false, 4 * kMinuteMs, Sender::kWithCount},
        LeaveCase{"AfterAckADayAheadWithCount", Leaving::kAfterAck, false, kDayMs, Sender::kWithCount},
        LeaveCase{"AfterAckFourMinutesAheadLeavingTwelveSecondsLater", Leaving::kHeldAfterAck, false, 4 * kMinuteMs},
        LeaveCase{"AfterAckFourMinutesAheadLeavingThenWriting", Leaving::kHeldAfterAck, false, 4 * kMinuteMs,
                  Sender::kTimesOnly, true},
        LeaveCase{"SaidAgain", Leaving::kSaidAgain, false},
        LeaveCase{"SaidAgainNamingItsVersion", Leaving::kSaidAgain, true, 0, Sender::kWithCount},
        LeaveCase{"SaidAgainReachingAfterAddBack", Leaving::kSaidAgainLate, false},
        LeaveCase{"SaidAgainThreeMinutesAheadAckedFourAhead", Leaving::kSaidAgain, false, 3 * kMinuteMs},
        LeaveCase{"LostBeforeAddBack", Leaving::kLostBeforeAddBack, false},
        LeaveCase{"LostBeforeAddBackWithCount", Leaving::kLostBeforeAddBack, false, 0, Sender::kWithCount},
        LeaveCase{"LostBeforeAddBackNamingItsVersion", Leaving::kLostBeforeAddBack, true, 0, Sender::kWithCount},
        LeaveCase{"LeftThreeMinutesAheadAckedFourAhead", Leaving::kLeftAheadAckedAhead, false, 3 * kMinuteMs},
        LeaveCase{"LostTwoMinutesAheadAfterAnAckFourAhead", Leaving::kLostAheadBeforeAddBack, false, 2 * kMinuteMs}),
    [](const auto& info) { return info.param.name; });

// Cy as a phone in Ada's group: Ada removed Cy and added it back, Cy acknowledged the add with its
// clock 4 minutes ahead, and is right again.
class LeavesBeforeTheAck : public TwoDesks {
 protected:
  void SetUp() override {
    TwoDesks::SetUp();
    sender_ = Sender::kTimesOnly;
    open(0, 0);
    run(remove_from_group(*ada_, group_, cy_->id()));
    advance_ms(kSecondMs);
    set_clock_offset(*cy_, 4 * kMinuteMs);
    add_cy_back(group_);
    set_clock_offset(*cy_, 0);
  }
  std::size_t records_to_cy() { return payloads_of_kind(*ada_, *cy_, "gu").size(); }
};

// Of Cy's leaves 12, 13 and 14 s after the add, before Cy's clock passes its acknowledgement,
// coming out of order, none takes Cy out: Ada answers them with its record (once within the
// pause), holds none, and neither a restart, a one-to-one text whose id is the group's, a late
// copy reaching Ada after its own clock passed the acknowledgement, nor Ada's tick applies one
// later. Once Cy's clock passes that time, its next leave takes it out at once, with one line.
TEST_F(LeavesBeforeTheAck, AreAnsweredWithTheRecordAndNeverApplyLater) {
  advance_ms(10 * kSecondMs);
  std::vector<Payload> leaves;
  for (int n = 0; n < 3; ++n) leaves.push_back(leave(group_, false));
  const std::size_t records = records_to_cy();
  for (int n : {1, 2, 0}) from_cy(leaves[n]);
  EXPECT_EQ(members(group_), both());
  EXPECT_EQ(records_to_cy(), records + 1) << "answered with the record, once within the pause";
  Payload text = cy_payload("text", "named as the group is");
  text["id"] = group_;
  from_cy(text);
  ASSERT_TRUE(message(*ada_, group_).has_value());
  restart_ada();
  run(apply_kept_early_changes(*ada_));
  {
    auto db = lock_db(*ada_);
    EXPECT_TRUE(held_leaves(db.db()).value().empty());
  }
  advance_ms(5 * kMinuteMs);
  const std::string late = envelope(*cy_, *ada_, leaves[2]);
  deliver_raw(*cy_, *ada_, late);
  run(tick(*ada_));
  EXPECT_EQ(members(group_), both());
  EXPECT_EQ(std::ranges::count(system_lines(*ada_, group_), "Cy left"), 0);

  from_cy(leave(group_, false));
  EXPECT_EQ(members(group_), std::vector<std::string>{ada_->id()});
  EXPECT_EQ(std::ranges::count(system_lines(*ada_, group_), "Cy left"), 1);
}

// Ada's group holds Bo and Cy, whose clocks disagree: Cy's 4 minutes ahead, Ada's 10 minutes behind.
class LeavesAtAMember : public AdaBoCyGroup {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    make_group(-10 * kMinuteMs, 4 * kMinuteMs);
    ASSERT_EQ(members(*bo_), everyone());
    ASSERT_EQ(members(*cy_), everyone());
  }
};

// Cy's leave never reaches Bo on its way; Bo learns it from Ada's record, Ada adds Cy back, and Bo
// takes that record. Cy's old leave then reaches Bo: Cy stays. Cy leaves again: it is out at Bo and
// at Ada, whatever the clocks.
TEST_F(LeavesAtAMember, AnOldLeaveNeverTakesAReAddedMemberOutAndItsNextLeaveDoes) {
  mesh_->script(cy_->app->own_id, bo_->app->own_id, PairScript{.route = Route::kDropped});
  run(leave_group(*cy_, group_));
  ASSERT_EQ(members(*ada_), without_cy());
  ASSERT_EQ(members(*bo_), without_cy());
  // Cy says its leave again, and Ada's answer settles it.
  run(resend_group_leaves(*cy_, ada_->id(), true));
  {
    auto db = lock_db(*cy_);
    ASSERT_TRUE(group_leaves(db.db()).empty());
  }
  advance_ms(kSecondMs);
  run(add_to_group(*ada_, group_, std::vector<std::string>{cy_->id()}));
  ASSERT_EQ(members(*bo_), everyone());
  ASSERT_EQ(members(*cy_), everyone());

  const std::vector<std::string> leaves = envelopes(*cy_, *bo_, "gl");
  ASSERT_EQ(leaves.size(), 1U);
  deliver_raw(*cy_, *bo_, leaves.front());
  EXPECT_EQ(members(*bo_), everyone()) << "the leave from before the add-back";

  mesh_->script(cy_->app->own_id, bo_->app->own_id, PairScript{.route = Route::kRouted});
  advance_ms(kSecondMs);
  run(leave_group(*cy_, group_));
  EXPECT_EQ(members(*ada_), without_cy());
  EXPECT_EQ(members(*bo_), without_cy());
}

// Cy leaves while Ada's rename, a record Cy has not got, is on its way: the leave names the older
// record, so neither Ada nor Bo applies it. Ada's record then reaches Cy, which says its leave
// again for that record: out at both.
TEST_F(LeavesAtAMember, ALeaveNamingAnOlderRecordIsSaidAgainForTheAdminsRecord) {
  mesh_->script(ada_->app->own_id, cy_->app->own_id, PairScript{.route = Route::kDropped});
  run(rename_group(*ada_, group_, "Trip two", std::string()));
  run(leave_group(*cy_, group_));
  EXPECT_EQ(members(*ada_), everyone());
  EXPECT_EQ(members(*bo_), everyone());

  mesh_->script(ada_->app->own_id, cy_->app->own_id, PairScript{.route = Route::kRouted});
  run(resync_groups(*ada_, cy_->id(), true));
  EXPECT_EQ(members(*ada_), without_cy());
  EXPECT_EQ(members(*bo_), without_cy());
}

// Cy's clock an hour behind Ada's: its leave that names no version, as a phone's, changes nothing at
// Bo, a member, and takes Cy out at Ada, which never compares it with its own clock; Bo follows
// Ada's record.
TEST_F(LeavesAtAMember, ALeaveWithoutItsVersionIsNeverComparedWithTheAdminsClock) {
  set_clock_offset(*cy_, -kHourMs);
  const Payload leave = new_payload("gl", group_.substr(2), "", std::nullopt, now_ms(*cy_));
  deliver_raw(*cy_, *bo_, envelope(*cy_, *bo_, leave));
  EXPECT_EQ(members(*bo_), everyone()) << "until the admin's record";
  deliver_raw(*cy_, *ada_, envelope(*cy_, *ada_, leave));
  EXPECT_EQ(members(*ada_), without_cy());
  EXPECT_EQ(members(*bo_), without_cy());
}

// Once a member has seen Cy out of the group, a leave of Cy's that names no record version, as a
// phone's, cannot be told from one sent before the admin added Cy back: at the member it changes
// nothing, and the member follows the admin's record. Cy's phone leaves; Bo gets that leave only once Ada has added Cy
// back: Cy stays at Bo, and no line says it left again. Cy's next leave reaches Bo first, then Ada: Ada takes Cy out at
// once, and Bo with Ada's record, one line each time.
TEST_F(LeavesAtAMember, AtAMemberALeaveWithoutItsVersionFollowsTheAdminsRecord) {
  auto phone_leave = [&] {
    advance_ms(kSecondMs);
    return new_payload("gl", group_.substr(2), "", std::nullopt, now_ms(*cy_));
  };
  auto cy_left_lines = [&] { return std::ranges::count(system_lines(*bo_, group_), "Cy left"); };
  const Payload old_leave = phone_leave();
  deliver_raw(*cy_, *ada_, envelope(*cy_, *ada_, old_leave));
  ASSERT_EQ(members(*ada_), without_cy());
  ASSERT_EQ(members(*bo_), without_cy());
  advance_ms(kSecondMs);
  run(add_to_group(*ada_, group_, std::vector<std::string>{cy_->id()}));
  ASSERT_EQ(members(*bo_), everyone());
  ASSERT_EQ(cy_left_lines(), 1);

  deliver_raw(*cy_, *bo_, envelope(*cy_, *bo_, old_leave));
  EXPECT_EQ(members(*bo_), everyone()) << "the leave from before the add-back";
  EXPECT_EQ(cy_left_lines(), 1);

  const Payload new_leave = phone_leave();
  deliver_raw(*cy_, *bo_, envelope(*cy_, *bo_, new_leave));
  EXPECT_EQ(members(*bo_), everyone()) << "the admin decides";
  deliver_raw(*cy_, *ada_, envelope(*cy_, *ada_, new_leave));
  EXPECT_EQ(members(*ada_), without_cy());
  EXPECT_EQ(members(*bo_), without_cy());
  EXPECT_EQ(cy_left_lines(), 2);
}

// Ada adds Cy back two seconds after taking its leave: Cy is in at every desktop, told it was added,
// and no line anywhere says it left a second time.
TEST_F(LeavesAtAMember, AnAddBackSecondsAfterALeaveSticks) {
  run(leave_group(*cy_, group_));
  ASSERT_EQ(members(*ada_), without_cy());
  advance_ms(2 * kSecondMs);
  run(add_to_group(*ada_, group_, std::vector<std::string>{cy_->id()}));
  EXPECT_EQ(members(*ada_), everyone());
  EXPECT_EQ(members(*bo_), everyone());
  EXPECT_EQ(members(*cy_), everyone());
  {
    auto db = lock_db(*cy_);
    EXPECT_TRUE(get_group(db.db(), group_)->active);
    EXPECT_TRUE(group_leaves(db.db()).empty());
  }
  const std::vector<std::string> at_cy = system_lines(*cy_, group_);
  EXPECT_EQ(at_cy.back(), "Ada added you");
  for (Desk* desk : {ada_.get(), bo_.get()}) {
    EXPECT_EQ(std::ranges::count(system_lines(*desk, group_), "Cy left"), 1) << desk->app->own_id_text;
  }
}

}  // namespace
}  // namespace korvane::app::testing_support
