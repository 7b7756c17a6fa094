// The kinds applied in their sender's order (timers, leaves, edits, reactions): an older one, or a
// copy of one applied, changes nothing however much of the sender's traffic came after it, and a
// sender whose clock was once ahead has its later changes applied once the clock is right, beyond
// a margin of minutes. (Grants and finds, which the feature modules apply, are in their suites.)
#include <gtest/gtest.h>

#include <ostream>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr std::int64_t kOneDayMs = 86'400'000;

// The first column of the first row `sql` reads, as text.
std::string first_column(sqlite3* db, const std::string& sql) {
  auto stmt = prepare(db, sql.c_str());
  if (!stmt || step(stmt->get()).value_or(Step::kDone) != Step::kRow) return "unreadable";
  const unsigned char* text = sqlite3_column_text(stmt->get(), 0);
  return text ? reinterpret_cast<const char*>(text) : "null";
}

// Each kind whose order rests on the sender's time, and how far ahead the sender's clock was when
// it sent the older payload (0: it was right).
//   Timer: Cy set the chat's timer to an hour, then turned it off.
//   Leave: Cy left Ada's group, Ada added Cy back, then Cy left again.
//   LeaveAfterAck: Cy acknowledged Ada's record of the group, then left it.
//   LeaveSaidAgain: Cy left, said it again while out; Ada added Cy back.
//   LeaveLostBeforeAddBack: Cy's leave was lost on its way while Ada removed Cy and added Cy back.
//   Edit: Cy edited its text twice.
//   Reaction: Cy reacted to Ada's text, then took the reaction back.
enum class Ordered { kTimer, kLeave, kLeaveAfterAck, kLeaveSaidAgain, kLeaveLostBeforeAddBack, kEdit, kReaction };
struct OrderCase {
  std::string name{};
  Ordered kind = Ordered::kTimer;
  std::int64_t ahead_ms = 0;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class OrderedKinds : public MessengerFixture, public testing::WithParamInterface<OrderCase> {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    std::tie(ada_, cy_) = open_ada_and_bo();
    set_field(*ada_, cy_->id(), "accepted", 1);
    ada_->app->note_budgets.applied = kBudget;
    const std::vector<std::string> with_cy = {cy_->id()};
    run([&]() -> asio::awaitable<void> {
      group_ = (co_await create_group(*ada_, "Trip", std::string(), with_cy)).value_or("");
      (void)co_await send_message(*ada_, cy_->id(), "text", "react to me", std::nullopt);
      (void)co_await send_message(*cy_, ada_->id(), "text", "v1", std::nullopt);
    }());
    ASSERT_FALSE(group_.empty());
    ASSERT_EQ(members(), (std::vector<std::string>{ada_->id(), cy_->id()}));
    for (const MessageRow& row : messages(*ada_, cy_->id())) {
      (row.mine ? adas_text_ : cys_text_) = row.id;
    }
    ASSERT_TRUE(message(*ada_, cys_text_).has_value());
  }

  // Cy's payload, sealed for Ada as Cy's device seals it, arriving at Ada; its packet.
  std::string from_cy(const Payload& payload) {
    std::string sealed = envelope(*cy_, *ada_, payload);
    deliver_raw(*cy_, *ada_, sealed);
    return sealed;
  }
  // A payload of Cy's, its clock `ahead_ms` ahead of the right time.
  Payload cy_payload(std::string_view kind, std::string_view body, std::string_view reference = "",
                     std::int64_t ahead_ms = 0) {
    advance_ms(1000);
    return new_payload(kind, body, reference, std::nullopt, now_ms(*ada_) + ahead_ms);
  }
  Payload timer(std::int64_t seconds, std::int64_t ahead_ms = 0) {
    Payload payload = cy_payload("timer", "", "", ahead_ms);
    payload["x"] = seconds;
    return payload;
  }
  Payload leave(std::int64_t ahead_ms = 0) { return cy_payload("gl", group_.substr(2), "", ahead_ms); }
  void add_cy_back() {
    run(add_to_group(*ada_, group_, std::vector<std::string>{cy_->id()}));
    ASSERT_EQ(members(), (std::vector<std::string>{ada_->id(), cy_->id()}));
  }

  // Applies the row's older payload (dated as the row says), then, its clock right and the margin
  // past, Cy's later one, which applies; the packets of every payload of Cy's in the row.
  std::vector<std::string> older_then_newer() {
    const std::int64_t ahead = GetParam().ahead_ms;
    std::vector<std::string> sent;
    // Once the margin is past, a change with the right clock orders after one dated ahead.
    auto clock_right = [&] { advance_ms(kClockMarginMs); };
    switch (GetParam().kind) {
      case Ordered::kTimer:
        sent.push_back(from_cy(timer(3600, ahead)));
        EXPECT_EQ(observed(), "timer 3600");
        clock_right();
        sent.push_back(from_cy(timer(0)));
        EXPECT_EQ(observed(), "timer 0");
        break;
      case Ordered::kLeave:
        sent.push_back(from_cy(leave(ahead)));
        EXPECT_EQ(members(), std::vector<std::string>{ada_->id()});
        add_cy_back();
        clock_right();
        sent.push_back(from_cy(leave()));
        EXPECT_EQ(members(), std::vector<std::string>{ada_->id()});
        add_cy_back();
        break;
      case Ordered::kLeaveAfterAck: {
        Payload ack = cy_payload("gua", group_.substr(2), "", ahead);
        ack["v"] = current_version();
        sent.push_back(from_cy(ack));
        clock_right();
        sent.push_back(from_cy(leave()));
        EXPECT_EQ(members(), std::vector<std::string>{ada_->id()});
        add_cy_back();
        break;
      }
      case Ordered::kLeaveSaidAgain:
        sent.push_back(from_cy(leave()));
        sent.push_back(from_cy(leave()));
        EXPECT_EQ(members(), std::vector<std::string>{ada_->id()});
        add_cy_back();
        break;
      case Ordered::kLeaveLostBeforeAddBack:
        sent.push_back(envelope(*cy_, *ada_, leave()));
        run(remove_from_group(*ada_, group_, cy_->id()));
        EXPECT_EQ(members(), std::vector<std::string>{ada_->id()});
        advance_ms(1000);
        add_cy_back();
        break;
      case Ordered::kEdit:
        sent.push_back(from_cy(cy_payload("edit", "v2", cys_text_, ahead)));
        EXPECT_EQ(observed(), "text v2");
        clock_right();
        sent.push_back(from_cy(cy_payload("edit", "v3", cys_text_)));
        EXPECT_EQ(observed(), "text v3");
        break;
      case Ordered::kReaction:
        sent.push_back(from_cy(cy_payload("react", kThumbsUp, adas_text_, ahead)));
        EXPECT_EQ(observed(), std::string("reactions {\"") + cy_->id() + "\":\"" + kThumbsUp + "\"}");
        clock_right();
        sent.push_back(from_cy(cy_payload("react", "", adas_text_)));
        EXPECT_EQ(observed(), "reactions {}");
        break;
    }
    return sent;
  }

  // What the row's payloads change at Ada, as text.
  std::string observed() {
    switch (GetParam().kind) {
      case Ordered::kTimer:
        return "timer " + std::to_string(peer(*ada_, cy_->id())->timer);
      case Ordered::kEdit:
        return "text " + message(*ada_, cys_text_)->body;
      case Ordered::kReaction: {
        auto db = lock_db(*ada_);
        return "reactions " + first_column(db.db(), "SELECT reactions FROM messages WHERE id='" + adas_text_ + "'");
      }
      default: {
        auto db = lock_db(*ada_);
        const std::optional<GroupRow> row = get_group(db.db(), group_);
        std::string out = row ? "version " + std::to_string(row->ver) + ":" : "no group";
        for (const std::string& id : row ? row->members : std::vector<std::string>{}) out += " " + id;
        return out;
      }
    }
  }

  std::vector<std::string> members() {
    auto db = lock_db(*ada_);
    const std::optional<GroupRow> row = get_group(db.db(), group_);
    return row ? row->members : std::vector<std::string>{};
  }
  std::int64_t current_version() {
    auto db = lock_db(*ada_);
    const std::optional<GroupRow> row = get_group(db.db(), group_);
    return row ? row->ver : 0;
  }

  // Whether a note of Cy's payloads of `kind` is left.
  bool cys_notes_of(std::string_view kind) {
    auto db = lock_db(*ada_);
    return first_column(db.db(), "SELECT count(*) FROM applied_payloads WHERE sender='" + cy_->id() + "' AND kind='" +
                                     std::string(kind) + "'") != "0";
  }

  static constexpr NoteBudget kBudget{.per_sender = 3, .strangers = 8, .in_all = 16};
  std::unique_ptr<Desk> ada_{};
  std::unique_ptr<Desk> cy_{};
  std::string group_{};
  std::string adas_text_{};
  std::string cys_text_{};
};

// Ada applies Cy's older payload of the row's kind and Cy's later one. Cy then sends Ada more
// reactions to another text than its budget of notes keeps, so none of Cy's notes of the row is
// left. Each payload of the row, its very packet relayed again, changes nothing.
TEST_P(OrderedKinds, LaterChangesApplyAndNoneAppliesAgainWhateverTheSendersTrafficTrims) {
  const std::vector<std::string> sent = older_then_newer();
  const std::string before = observed();
  run([&]() -> asio::awaitable<void> {
    (void)co_await send_message(*ada_, cy_->id(), "text", "react to this instead", std::nullopt);
  }());
  const std::string other = messages(*ada_, cy_->id()).back().id;
  for (int n = 0; n <= kBudget.per_sender; ++n) from_cy(cy_payload("react", n % 2 == 0 ? kThumbsUp : "", other));
  for (const char* kind : {"timer", "gl", "edit"}) ASSERT_FALSE(cys_notes_of(kind)) << kind;
  if (GetParam().kind == Ordered::kTimer) {
    // The user clears the chat: the lines that told of the timers, whose ids would turn a copy of
    // a timer away, go too.
    auto db = lock_db(*ada_);
    ASSERT_TRUE(delete_conversation(db.db(), cy_->id(), now_ms(*ada_)));
  }

  for (bool day_later : {false, true}) {
    SCOPED_TRACE(day_later ? "a day later, when a time a day ahead is no longer ahead" : "at once");
    if (day_later) advance_ms(kOneDayMs + kClockMarginMs);
    for (std::size_t n = 0; n < sent.size(); ++n) {
      deliver_raw(*cy_, *ada_, sent[n]);
      EXPECT_EQ(observed(), before) << "payload " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OrderedKinds,
    testing::Values(OrderCase{"Timer", Ordered::kTimer}, OrderCase{"TimerDayAhead", Ordered::kTimer, kOneDayMs},
                    OrderCase{"TimerYearAhead", Ordered::kTimer, 365 * kOneDayMs}, OrderCase{"Leave", Ordered::kLeave},
                    OrderCase{"LeaveDayAhead", Ordered::kLeave, kOneDayMs},
                    OrderCase{"LeaveYearAhead", Ordered::kLeave, 365 * kOneDayMs},
                    OrderCase{"LeaveAfterAckDayAhead", Ordered::kLeaveAfterAck, kOneDayMs},
                    OrderCase{"LeaveAfterAckYearAhead", Ordered::kLeaveAfterAck, 365 * kOneDayMs},
                    OrderCase{"LeaveSaidAgain", Ordered::kLeaveSaidAgain},
                    OrderCase{"LeaveLostBeforeAddBack", Ordered::kLeaveLostBeforeAddBack},
                    OrderCase{"Edit", Ordered::kEdit}, OrderCase{"EditDayAhead", Ordered::kEdit, kOneDayMs},
                    OrderCase{"EditYearAhead", Ordered::kEdit, 365 * kOneDayMs},
                    OrderCase{"Reaction", Ordered::kReaction},
                    OrderCase{"ReactionDayAhead", Ordered::kReaction, kOneDayMs},
                    OrderCase{"ReactionYearAhead", Ordered::kReaction, 365 * kOneDayMs}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::app::testing_support
