// Deletes and edits for everyone stay owed and go again, with a backoff, over the roads that lose
// them; a reaction goes once, since a second copy would take it back at a receiver that toggles.
#include <gtest/gtest.h>

#include <ostream>

#include "korvane/app/messenger/upkeep.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr std::int64_t kResendSweepMs = 30'000;

class OwedResend : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(a_, b_) = open_ada_and_bo();
  }

  // A command's result, run to its end.
  Result<void> run_result(asio::awaitable<Result<void>> command) {
    Result<void> out = fail(Errc::kInvalidInput, "not run");
    run([&]() -> asio::awaitable<void> { out = co_await std::move(command); }());
    return out;
  }

  std::string send_text(std::string text) {
    run(send_message(*a_, b_->id(), "text", std::move(text), std::nullopt));
    return messages(*a_, b_->id()).back().id;
  }

  void route(Route how) { mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = how}); }
  // Bo out of Ada's reach and out of sight, then back.
  void part() {
    route(Route::kUnreachable);
    see(*a_, {});
    see(*b_, {});
  }
  void meet() {
    route(Route::kRouted);
    see(*b_, {a_.get()});
    see(*a_, {b_.get()});
  }
  // The clock moved on by one sweep's period, and Ada's sweep run.
  void next_sweep() {
    advance_ms(kResendSweepMs);
    run(sweep(*a_->app));
  }
  std::size_t copies(std::string_view kind) { return payloads_of_kind(*a_, *b_, kind).size(); }
  std::size_t owed() {
    auto db = lock_db(*a_);
    return owed_changes_for(db.db(), b_->id()).value().size();
  }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

enum class ResendChange { kDelete, kEdit };
enum class ResendRoad { kLostOnTheWay, kBlockedThenUnblocked, kAwayForSixDays };

struct ResendCase {
  ResendChange change = ResendChange::kDelete;
  ResendRoad road = ResendRoad::kLostOnTheWay;
};

std::string resend_name(const ResendCase& c) {
  const char* change[] = {"Delete", "Edit"};
  const char* road[] = {"LostOnTheWay", "BlockedThenUnblocked", "AwayForSixDays"};
  return std::string(change[static_cast<int>(c.change)]) + road[static_cast<int>(c.road)];
}
void PrintTo(const ResendCase& c, std::ostream* out) { *out << resend_name(c); }

class OwedRoads : public OwedResend, public testing::WithParamInterface<ResendCase> {};

// The change and a text made at the same moment are both lost; the text comes by its own retry,
// and the change by the sweep's, once, and stays owed after it arrived (nothing says it did).
TEST_P(OwedRoads, ALostDeleteOrEditArrivesOnceLikeTheTextMadeWithIt) {
  const ResendCase& c = GetParam();
  const std::string id = send_text("v1");
  ASSERT_EQ(message(*b_, id)->body, "v1");

  switch (c.road) {
    case ResendRoad::kLostOnTheWay:
      route(Route::kDropped);  // handed to a route, lost after it
      break;
    case ResendRoad::kBlockedThenUnblocked:
      set_field(*b_, a_->id(), "blocked", 1);
      break;
    case ResendRoad::kAwayForSixDays:
      part();
      break;
  }
  if (c.change == ResendChange::kDelete) {
    ASSERT_TRUE(run_result(delete_message(*a_, id, true)));
  } else {
    ASSERT_TRUE(run_result(edit(*a_, id, "v2")));
  }
  const std::string text = send_text("made with the change");
  ASSERT_FALSE(message(*b_, text));
  EXPECT_EQ(message(*b_, id)->body, "v1");
  ASSERT_EQ(owed(), 1U);

  switch (c.road) {
    case ResendRoad::kLostOnTheWay:
      route(Route::kRouted);
      break;
    case ResendRoad::kBlockedThenUnblocked:
      next_sweep();  // still blocked: the retries are lost too
      set_field(*b_, a_->id(), "blocked", 0);
      break;
    case ResendRoad::kAwayForSixDays:
      advance_ms(6 * 86'400'000LL);
      run(sweep(*a_->app));
      meet();
      break;
  }
  for (int i = 0; i < 6 && !message(*b_, text); ++i) next_sweep();
  ASSERT_TRUE(message(*b_, text)) << "the text made with the change arrives";
  for (int i = 0; i < 6 && message(*b_, id)->body == "v1"; ++i) next_sweep();
  const std::optional<MessageRow> there = message(*b_, id);
  ASSERT_TRUE(there);
  if (c.change == ResendChange::kDelete) {
    EXPECT_EQ(there->kind, "deleted");
  } else {
    EXPECT_EQ(there->body, "v2");
    EXPECT_TRUE(there->edited);
  }
  const std::size_t rows = messages(*b_, a_->id()).size();
  const std::size_t notices = b_->notifier->notices().size();
  // Copies that come later change nothing more.
  for (int i = 0; i < 10; ++i) next_sweep();
  EXPECT_EQ(message(*b_, id), there);
  EXPECT_EQ(messages(*b_, a_->id()).size(), rows);
  EXPECT_EQ(b_->notifier->notices().size(), notices);
  EXPECT_EQ(owed(), 1U);
}

std::vector<ResendCase> resend_cases() {
  std::vector<ResendCase> out;
  for (ResendChange change : {ResendChange::kDelete, ResendChange::kEdit}) {
    for (ResendRoad road : {ResendRoad::kLostOnTheWay, ResendRoad::kBlockedThenUnblocked, ResendRoad::kAwayForSixDays})
      out.push_back({change, road});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, OwedRoads, testing::ValuesIn(resend_cases()),
                         [](const auto& info) { return resend_name(info.param); });

// Every copy of an edit is lost while Bo stays in sight: over two hours of sweeps the copies
// follow the backoff, and once old, at most three go in an hour.
TEST_F(OwedResend, CopiesOfAnOldChangeKeepToTheBackoff) {
  const std::string id = send_text("v1");
  route(Route::kDropped);
  ASSERT_TRUE(run_result(edit(*a_, id, "v2")));
  std::vector<std::int64_t> sent_at = {0};
  for (std::int64_t t = kResendSweepMs; t <= 2 * 3'600'000; t += kResendSweepMs) {
    next_sweep();
    if (copies("edit") > sent_at.size()) sent_at.push_back(t);
    ASSERT_EQ(copies("edit"), sent_at.size()) << "at most one copy a sweep";
  }
  std::int64_t last_gap = 0;
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    const std::int64_t gap = sent_at[i] - sent_at[i - 1];
    EXPECT_GE(gap, std::max(kOwedFirstPauseMs, last_gap)) << "copy " << i;
    EXPECT_LE(gap, kOwedLongestPauseMs + kResendSweepMs) << "copy " << i;
    last_gap = gap;
  }
  const auto in_hour = [&](std::int64_t hour) {
    return std::count_if(sent_at.begin(), sent_at.end(),
                         [&](std::int64_t t) { return t >= hour * 3'600'000 && t < (hour + 1) * 3'600'000; });
  };
  EXPECT_LE(in_hour(0), 7);
  EXPECT_EQ(in_hour(1), 3) << "the second hour, as every later one";
  EXPECT_EQ(owed(), 1U);
}

enum class OwedReactionRoad { kMadeWhileAway, kLostOnTheWay };

std::string reaction_road_name(OwedReactionRoad road) {
  return road == OwedReactionRoad::kMadeWhileAway ? "MadeWhileAway" : "LostOnTheWay";
}
void PrintTo(OwedReactionRoad road, std::ostream* out) { *out << reaction_road_name(road); }

class OwedReaction : public OwedResend, public testing::WithParamInterface<OwedReactionRoad> {};

// One copy of a reaction ever leaves: none is flooded toward someone out of sight, and one lost on
// the way is not sent again, when they meet or at the sweep.
TEST_P(OwedReaction, GoesOnceAndNeverAgain) {
  const std::string id = send_text("v1");
  if (GetParam() == OwedReactionRoad::kMadeWhileAway) {
    part();
  } else {
    route(Route::kDropped);
  }
  ASSERT_TRUE(run_result(react(*a_, id, kThumbsUp)));
  if (GetParam() == OwedReactionRoad::kMadeWhileAway) {
    for (auto& [request, payload] : opened_requests(*a_, *b_))
      EXPECT_FALSE(json_str(payload, "k") == "react" && request.flood) << "flooded while out of sight";
    EXPECT_EQ(owed(), 1U);
    meet();
    EXPECT_EQ(message(*b_, id)->reactions, (std::map<std::string, std::string>{{a_->id(), kThumbsUp}}));
  }
  const std::size_t left = copies("react");
  EXPECT_EQ(owed(), 0U);
  route(Route::kRouted);
  part();
  meet();
  for (int i = 0; i < 10; ++i) next_sweep();
  EXPECT_EQ(copies("react"), left);
  if (GetParam() == OwedReactionRoad::kMadeWhileAway) {
    EXPECT_EQ(message(*b_, id)->reactions, (std::map<std::string, std::string>{{a_->id(), kThumbsUp}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OwedReaction,
                         testing::Values(OwedReactionRoad::kMadeWhileAway, OwedReactionRoad::kLostOnTheWay),
                         [](const auto& info) { return reaction_road_name(info.param); });

// Two edits while Bo is away: only the later one is still owed, so an older copy can never arrive
// after the newer one; a delete replaces them both.
TEST_F(OwedResend, ALaterEditOrDeleteReplacesTheEditsStillOwed) {
  const std::string id = send_text("v1");
  part();
  ASSERT_TRUE(run_result(edit(*a_, id, "v2")));
  ASSERT_TRUE(run_result(edit(*a_, id, "v3")));
  EXPECT_EQ(owed(), 1U);
  const std::size_t before = copies("edit");
  meet();
  EXPECT_EQ(message(*b_, id)->body, "v3");
  const std::vector<Json> edits = payloads_of_kind(*a_, *b_, "edit");
  ASSERT_EQ(edits.size(), before + 1);
  EXPECT_EQ(json_str(edits.back(), "b"), "v3");

  const std::string other = send_text("w1");
  part();
  ASSERT_TRUE(run_result(edit(*a_, other, "w2")));
  ASSERT_TRUE(run_result(delete_message(*a_, other, true)));
  auto db = lock_db(*a_);
  std::vector<std::string> kinds;
  const std::vector<OwedChange> owed_now = owed_changes_for(db.db(), b_->id()).value();
  for (const OwedChange& change : owed_now) {
    const std::optional<Json> payload = read_json_object(change.payload);
    if (payload && json_str(*payload, "r") == other) kinds.push_back(json_str(*payload, "k"));
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"del"});
}

// Bo out of sight while Ada deletes six texts 2 s apart: each delete is flooded once, in its turn,
// and counts as sent. Once the pauses are over, the next change made sends each of them once more,
// with the next pause; when Bo comes in sight, each goes at once, and meeting again within the
// pause sends nothing.
TEST_F(OwedResend, ChangesOwedToSomeoneOutOfSightEachGoInTurnAndKeepToTheBackoff) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(send_text("t" + std::to_string(i)));
  part();
  auto copies_of = [&](const std::string& id) {
    std::size_t n = 0;
    for (const Json& payload : payloads_of_kind(*a_, *b_, "del")) n += json_str(payload, "r") == id ? 1 : 0;
    return n;
  };
  struct Expected {
    std::size_t copies = 0;
    std::int64_t sends = 0;
    std::int64_t due = 0;
    bool out_of_sight = false;
  };
  auto expect_rows = [&](const std::vector<Expected>& expected, const char* when) {
    std::vector<OwedChange> rows;
    {
      auto db = lock_db(*a_);
      rows = owed_changes_for(db.db(), b_->id()).value();
    }
    ASSERT_EQ(rows.size(), expected.size()) << when;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(json_str(read_json_object(rows[i].payload).value(), "r"), ids[i]) << when << ", change " << i;
      EXPECT_EQ(copies_of(ids[i]), expected[i].copies) << when << ", change " << i;
      EXPECT_EQ(rows[i].sends, expected[i].sends) << when << ", change " << i;
      EXPECT_EQ(rows[i].due, expected[i].due) << when << ", change " << i;
      EXPECT_EQ(rows[i].out_of_sight, expected[i].out_of_sight) << when << ", change " << i;
    }
  };

  const std::int64_t start = now_ms(*a_);
  std::vector<Expected> expected;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(run_result(delete_message(*a_, ids[i], true)));
    expected.push_back({.copies = 1, .sends = 1, .due = now_ms(*a_) + kOwedFirstPauseMs, .out_of_sight = true});
    advance_ms(2000);
  }
  expect_rows(expected, "six deletes 2 s apart");

  // Every pause is over: the seventh delete sends the six again, each with the second pause.
  advance_ms(start + 10'000 + kOwedFirstPauseMs - now_ms(*a_));
  ASSERT_TRUE(run_result(delete_message(*a_, ids[6], true)));
  const std::int64_t now = now_ms(*a_);
  for (Expected& row : expected)
    row = {.copies = 2, .sends = 2, .due = now + owed_change_pause_ms(2), .out_of_sight = true};
  expected.push_back({.copies = 1, .sends = 1, .due = now + kOwedFirstPauseMs, .out_of_sight = true});
  expect_rows(expected, "a seventh delete once the pauses are over");

  advance_ms(1000);
  meet();
  for (Expected& row : expected) {
    row = {.copies = row.copies + 1, .sends = row.sends + 1, .due = now_ms(*a_) + owed_change_pause_ms(row.sends + 1)};
  }
  expect_rows(expected, "Bo in sight");
  part();
  meet();
  expect_rows(expected, "Bo in sight again within the pause");
}

}  // namespace
}  // namespace korvane::app::testing_support
