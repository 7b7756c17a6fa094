// A chat's disappearing timer has two writers, the two people of the chat. Whatever the order their
// changes reach each other in, and however late, both sides end on one setting: with every clock
// right the later one, a tie decided alike at both; a device whose clock is wrong may see its own
// setting lose, never the two sides apart. No line claims a setting that did not win.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kFiveMinutes = 300;
constexpr std::int64_t kTenMinutesMs = 600'000;

// One step of a row: a desk (0 Ada, 1 Bo) sets the timer, the clock moves on, or the n-th timer
// payload sent so far reaches the other desk.
struct Step {
  enum What { kSet, kWait, kDeliver } what = kSet;
  int who = 0;
  std::int64_t value = 0;  // seconds to set, ms to wait, or the payload's index
};
Step set(int who, std::int64_t secs) { return {Step::kSet, who, secs}; }
Step wait(std::int64_t ms) { return {Step::kWait, 0, ms}; }
Step deliver(std::int64_t n) { return {Step::kDeliver, 0, n}; }

// Where both sides must end: a setting, or that of whichever desk has the higher id.
constexpr std::int64_t kHigherIds = -1;

struct RaceCase {
  const char* label = "";
  std::int64_t bo_clock_ms = 0;  // how far off Bo's clock reads
  std::vector<Step> steps{};
  std::int64_t ends_on = 0;
};

const RaceCase kRaces[] = {
    {"crossing, Ada's arrives first", 0, {set(0, kHour), wait(300), set(1, kDay), deliver(0), deliver(1)}, kDay},
    {"crossing, Bo's arrives first", 0, {set(0, kHour), wait(300), set(1, kDay), deliver(1), deliver(0)}, kDay},
    {"Bo had Ada's before his own", 0, {set(0, kHour), deliver(0), wait(300), set(1, kDay), deliver(1)}, kDay},
    {"Ada's second change comes after Bo's crossing one",
     0,
     {set(0, kHour), wait(300), set(1, kDay), wait(500), set(0, kFiveMinutes), deliver(1), deliver(2), deliver(0)},
     kFiveMinutes},
    {"Bo's held back past Ada's second change, which Bo had",
     0,
     {set(0, kHour), wait(300), set(1, kDay), wait(500), set(0, 0), deliver(2), deliver(0), deliver(1)},
     0},
    {"the same millisecond", 0, {set(0, kHour), set(1, kDay), deliver(1), deliver(0)}, kHigherIds},
    // Bo's count goes past Ada's, so his later change wins whatever his clock reads.
    {"Bo's clock ten minutes slow, Bo had Ada's",
     -kTenMinutesMs,
     {set(0, kHour), deliver(0), wait(300), set(1, kDay), deliver(1)},
     kDay},
    {"Bo's clock ten minutes fast, Ada had Bo's",
     kTenMinutesMs,
     {set(1, kDay), deliver(0), wait(300), set(0, kHour), deliver(1)},
     kHour},
    // Crossing with a clock ten minutes off, the device whose clock is wrong loses, at both sides.
    {"Bo's clock ten minutes slow, crossing",
     -kTenMinutesMs,
     {set(0, kHour), wait(300), set(1, kDay), deliver(1), deliver(0)},
     kHour},
};

// The rows run one after another on one pair of desks, an hour apart, so each starts past every
// count and time the rows before left.
class ChatTimerRace : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(ada_, bo_) = open_ada_and_bo();
    // Everything sent is held on the way; the row says when each timer payload arrives.
    mesh_->script_both(ada_->app->own_id, bo_->app->own_id, PairScript{.route = Route::kDropped});
  }

  Desk& desk(int who) { return who == 0 ? *ada_ : *bo_; }
  Desk& other(int who) { return who == 0 ? *bo_ : *ada_; }

  struct Sent {
    int from = 0;
    std::string envelope{};
  };

  void play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      switch (step.what) {
        case Step::kSet: {
          run(set_timer(desk(step.who), other(step.who).id(), step.value));
          const std::vector<std::string> timers = envelopes(desk(step.who), other(step.who), "timer");
          ASSERT_FALSE(timers.empty());
          sent_.push_back(Sent{.from = step.who, .envelope = timers.back()});
          break;
        }
        case Step::kWait:
          advance_ms(step.value);
          break;
        case Step::kDeliver: {
          const Sent& sent = sent_.at(static_cast<std::size_t>(step.value));
          deliver_raw(desk(sent.from), other(sent.from), sent.envelope);
          break;
        }
      }
    }
  }

  std::int64_t timer_at(int who) { return peer(desk(who), other(who).id())->timer; }
  // The last line of the chat that tells of its timer.
  std::string last_line(int who) {
    const std::vector<std::string> lines = system_lines(desk(who), other(who).id());
    return lines.empty() ? std::string() : lines.back();
  }

  std::unique_ptr<Desk> ada_{};
  std::unique_ptr<Desk> bo_{};
  std::vector<Sent> sent_{};
};

TEST_F(ChatTimerRace, BothSidesEndOnOneSettingWhateverTheOrder) {
  for (const RaceCase& row : kRaces) {
    SCOPED_TRACE(row.label);
    advance_ms(3'600'000);
    sent_.clear();
    set_clock_offset(*bo_, row.bo_clock_ms);
    play(row.steps);
    std::int64_t ends_on = row.ends_on;
    if (ends_on == kHigherIds) {
      // Each set its own in the same millisecond: the higher id's setting holds at both.
      ends_on = ada_->id() > bo_->id() ? kHour : kDay;
    }
    for (int who : {0, 1}) {
      SCOPED_TRACE(desk(who).name);
      EXPECT_EQ(timer_at(who), ends_on);
      // What the chat says last is the setting in force, whoever set it.
      EXPECT_TRUE(last_line(who).ends_with(timer_notice_text(ends_on))) << last_line(who);
    }
    // A copy of each, however late, changes nothing and writes no line.
    const std::size_t lines_at_ada = system_lines(*ada_, bo_->id()).size();
    const std::size_t lines_at_bo = system_lines(*bo_, ada_->id()).size();
    advance_ms(60'000);
    for (const Sent& sent : sent_) deliver_raw(desk(sent.from), other(sent.from), sent.envelope);
    EXPECT_EQ(timer_at(0), ends_on);
    EXPECT_EQ(timer_at(1), ends_on);
    EXPECT_EQ(system_lines(*ada_, bo_->id()).size(), lines_at_ada);
    EXPECT_EQ(system_lines(*bo_, ada_->id()).size(), lines_at_bo);
  }
}

// A peer that carries no count (a phone) is ordered by its own time against the setting in force;
// this desk's next change goes past every time it took in, so a phone whose clock runs ahead loses
// its own older changes only, never this desk's later ones.
class PhoneTimer : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(ada_, phone_) = open_ada_and_bo();
  }

  // A phone's timer payload: no count, dated by the phone's clock `offset_ms` off Ada's.
  void phone_sets(std::int64_t secs, std::int64_t offset_ms) {
    Payload payload = new_payload("timer", "", "", std::nullopt, now_ms(*ada_) + offset_ms);
    payload["x"] = secs;
    deliver_raw(*phone_, *ada_, envelope(*phone_, *ada_, payload));
  }
  std::int64_t timer_at_ada() { return peer(*ada_, phone_->id())->timer; }

  std::unique_ptr<Desk> ada_{};
  std::unique_ptr<Desk> phone_{};
};

TEST_F(PhoneTimer, OrderedByItsTimeAndOvertakenByTheNextChangeHere) {
  struct Row {
    const char* label;
    std::int64_t ada_sets;    // Ada's setting first
    std::int64_t phone_sets;  // then the phone's, dated this far from Ada's clock
    std::int64_t dated_ms;
    std::int64_t ends_on;
  };
  const Row rows[] = {
      {"dated after Ada's", kHour, kDay, 300, kDay},
      {"dated before Ada's, arriving after it", kHour, kDay, -300, kHour},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    run(set_timer(*ada_, phone_->id(), row.ada_sets));
    const std::size_t lines = system_lines(*ada_, phone_->id()).size();
    phone_sets(row.phone_sets, row.dated_ms);
    EXPECT_EQ(timer_at_ada(), row.ends_on);
    // A line only for a setting that took hold.
    EXPECT_EQ(system_lines(*ada_, phone_->id()).size(), lines + (row.ends_on == row.phone_sets ? 1 : 0));
    advance_ms(60'000);
  }

  // The phone's clock an hour ahead: its setting holds, Ada's next one goes past it, and the
  // phone's older change arriving late does not undo Ada's.
  phone_sets(kDay, 3'600'000);
  EXPECT_EQ(timer_at_ada(), kDay);
  advance_ms(60'000);
  run(set_timer(*ada_, phone_->id(), kFiveMinutes));
  phone_sets(kHour, 3'600'000 - 120'000);
  EXPECT_EQ(timer_at_ada(), kFiveMinutes);
  EXPECT_TRUE(system_lines(*ada_, phone_->id()).back().starts_with("You "));
  // Its next change, made after Ada's, holds.
  advance_ms(60'000);
  phone_sets(kHour, 3'600'000);
  EXPECT_EQ(timer_at_ada(), kHour);
}

}  // namespace
}  // namespace korvane::app::testing_support
