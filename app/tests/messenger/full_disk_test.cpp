// A full disk on the receiving desk: what the store could not keep is never acknowledged, and the
// sender's own retry brings it once the disk has room again.
#include "../store/full_disk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr std::int64_t kPastRetryPauseMs = 61'000;

class FullDiskInbound : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    FullDisk::install();
    std::tie(a_, b_) = open_ada_and_bo();
  }
  void TearDown() override {
    FullDisk::free(b_->folder->path());
    MessengerFixture::TearDown();
  }

  // Runs an awaitable to its end and gives its result.
  template <class T>
  std::optional<T> run_for(asio::awaitable<T> awaitable) {
    auto out = std::make_shared<std::optional<T>>();
    run([](asio::awaitable<T> a, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
      *o = co_await std::move(a);
    }(std::move(awaitable), out));
    return std::move(*out);
  }

  // The acks Bo sent Ada, by the message they name.
  std::map<std::string, int> acks_to_ada() {
    std::map<std::string, int> out;
    for (const Json& ack : payloads_of_kind(*b_, *a_, "ack")) ++out[json_str(ack, "r")];
    return out;
  }

  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
};

TEST_F(FullDiskInbound, TextsAreAcknowledgedOnlyOnceStoredAndStoredOnceAfterTheSendersRetry) {
  FullDisk::fill(b_->folder->path());
  for (int i = 0; i < 8; ++i) run(send_message(*a_, b_->id(), "text", fmt::format("text {}", i), std::nullopt));
  const std::vector<MessageRow> sent = messages(*a_, b_->id());
  ASSERT_EQ(sent.size(), 8u);

  EXPECT_TRUE(acks_to_ada().empty());
  EXPECT_TRUE(messages(*b_, a_->id()).empty());
  EXPECT_TRUE(b_->notifier->notices().empty());
  for (const MessageRow& row : sent) EXPECT_EQ(message(*a_, row.id)->status, kStatusSent) << row.body;
  EXPECT_GT(FullDisk::refused(), 0);

  // Room again: Ada's sweep sends what was never acknowledged.
  FullDisk::free(b_->folder->path());
  advance_ms(kPastRetryPauseMs);
  run(sweep(*a_));
  const std::vector<MessageRow> stored = messages(*b_, a_->id());
  ASSERT_EQ(stored.size(), 8u);
  std::map<std::string, int> once;
  for (const MessageRow& row : sent) once[row.id] = 1;
  EXPECT_EQ(acks_to_ada(), once);
  for (const MessageRow& row : sent) {
    EXPECT_EQ(message(*a_, row.id)->status, kStatusDelivered) << row.body;
    EXPECT_EQ(message(*b_, row.id)->body, row.body);
  }
  EXPECT_EQ(b_->notifier->notices().size(), 8u);

  // A copy that comes again is acknowledged again (the sender may have missed the first ack) but
  // stored and shown once.
  run(deliver_message(*a_, b_->id(), sent[0], 0));
  EXPECT_EQ(messages(*b_, a_->id()).size(), 8u);
  EXPECT_EQ(acks_to_ada()[sent[0].id], 2);
  EXPECT_EQ(b_->notifier->notices().size(), 8u);
}

// A group record is acknowledged only once stored; the admin's own re-sending brings it.
TEST_F(FullDiskInbound, AGroupRecordIsAcknowledgedOnlyOnceStored) {
  FullDisk::fill(b_->folder->path());
  auto created = run_for(create_group(*a_, "Club", "c", {b_->id()}));
  ASSERT_TRUE(created && *created);
  const std::string group = **created;
  const std::string key = group_record_ack_key(group, 1);
  auto acked_by = [&] {
    auto db = lock_db(*a_);
    return group_ack_members(db.db(), key);
  };
  EXPECT_FALSE(payloads_of_kind(*a_, *b_, "gu").empty());
  EXPECT_TRUE(payloads_of_kind(*b_, *a_, "gua").empty());
  EXPECT_TRUE(acked_by().empty());
  {
    auto db = lock_db(*b_);
    EXPECT_EQ(get_group(db.db(), group), std::nullopt);
  }

  FullDisk::free(b_->folder->path());
  advance_ms(kPastRetryPauseMs);
  run(sweep(*a_));
  EXPECT_EQ(payloads_of_kind(*b_, *a_, "gua").size(), 1u);
  EXPECT_EQ(acked_by(), std::vector<std::string>{b_->id()});
  auto db = lock_db(*b_);
  auto stored = get_group(db.db(), group);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->members, (std::vector<std::string>{a_->id(), b_->id()}));
}

// Payloads that change a message or a chat without one of their own are noted once applied; a
// note is never kept without its change, so a copy that comes again (relayed, carried) applies.
struct ChangeCase {
  std::string kind{};
  std::function<asio::awaitable<Result<void>>()> make{};
  std::function<bool()> applied{};
};

TEST_F(FullDiskInbound, AChangeTheStoreRefusedAppliesWhenItComesAgain) {
  run(send_message(*a_, b_->id(), "text", "first words", std::nullopt));
  const std::string id = messages(*a_, b_->id()).back().id;
  const std::vector<ChangeCase> cases = {
      {"react", [&] { return react(*a_, id, "x"); }, [&] { return message(*b_, id)->reactions.contains(a_->id()); }},
      {"edit", [&] { return edit(*a_, id, "second words"); }, [&] { return message(*b_, id)->body == "second words"; }},
      {"timer", [&] { return set_timer(*a_, b_->id(), 60); }, [&] { return peer(*b_, a_->id())->timer == 60; }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.kind);
    FullDisk::fill(b_->folder->path());
    run(c.make());
    FullDisk::free(b_->folder->path());
    EXPECT_FALSE(c.applied());
    const std::vector<Json> sent = payloads_of_kind(*a_, *b_, c.kind);
    ASSERT_FALSE(sent.empty());
    run(send_to_peer(*a_, b_->id(), sent.back(), true));
    EXPECT_TRUE(c.applied());
  }
}

// A text whose edit and two reactions came before it, and a disk that fills as the text's ack goes
// out: the text is stored and acknowledged, its early changes are not applied. Once there is room,
// a repeat of the text (the sender's, or a relay's), or the next start, applies each of them once,
// and the other road after it changes nothing (a reaction applied twice would be taken back).
enum class Then { kTheTextAgain, kARestart };
std::string then_name(Then then) { return then == Then::kTheTextAgain ? "TheTextAgain" : "ARestart"; }
void PrintTo(Then then, std::ostream* out) { *out << then_name(then); }

class EarlyChangesWhenTheDiskFills : public FullDiskInbound, public testing::WithParamInterface<Then> {
 protected:
  void restart_bo() {
    const std::string name = b_->name;
    auto folder = std::move(b_->folder);
    b_.reset();
    b_ = open_desk(name, std::move(folder));
  }
  std::int64_t early_changes_at_bo() {
    auto db = lock_db(*b_);
    auto stmt = prepare(db.db(), "SELECT count(*) FROM early_changes");
    return stmt && step(stmt->get()).value_or(Step::kDone) == Step::kRow ? sqlite3_column_int64(stmt->get(), 0) : -1;
  }
};

TEST_P(EarlyChangesWhenTheDiskFills, ApplyOnceThereIsRoom) {
  auto cy = open_desk("Cy");
  exchange_cards(*a_, *cy);
  exchange_cards(*b_, *cy);
  see(*a_, {b_.get(), cy.get()});
  see(*b_, {a_.get(), cy.get()});
  see(*cy, {a_.get(), b_.get()});
  std::string group;
  const std::vector<std::string> members = {b_->id(), cy->id()};
  run([&]() -> asio::awaitable<void> {
    group = (co_await create_group(*a_, "Trip", std::string(), members)).value_or("");
  }());
  ASSERT_FALSE(group.empty());

  // Ada's text is lost on its way to Bo; her edit, her reaction and Cy's reach Bo first.
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kDropped});
  run(send_message(*a_, group, "text", "v1", std::nullopt));
  const std::string id = messages(*a_, group).back().id;
  const Payload text = payloads_of_kind(*a_, *b_, "text").back();
  mesh_->script(a_->app->own_id, b_->app->own_id, PairScript{.route = Route::kRouted});
  advance_ms(1);
  run(edit(*a_, id, "v2"));
  run(react(*a_, id, kThumbsUp));
  run(react(*cy, id, "x"));
  ASSERT_FALSE(message(*b_, id));
  ASSERT_EQ(early_changes_at_bo(), 3);

  // The disk fills between storing the text and applying what came before it.
  const std::uint64_t bo = b_->app->own_id;
  const std::uint64_t ada = a_->app->own_id;
  const std::filesystem::path bos_folder = b_->folder->path();
  bool filled = false;
  mesh_->set_loss([&](std::uint64_t from, std::uint64_t to, ByteView) {
    if (from == bo && to == ada && !filled) {
      FullDisk::fill(bos_folder);
      filled = true;
    }
    return false;
  });
  run(send_to_peer(*a_, b_->id(), text, true));
  mesh_->set_loss(nullptr);
  FullDisk::free(bos_folder);
  ASSERT_TRUE(filled);
  ASSERT_TRUE(message(*b_, id));
  ASSERT_EQ(message(*b_, id)->body, "v1");
  EXPECT_EQ(acks_to_ada()[id], 1);

  const std::map<std::string, std::string> reactions = {{a_->id(), kThumbsUp}, {cy->id(), "x"}};
  const std::vector<Then> roads = GetParam() == Then::kTheTextAgain
                                      ? std::vector<Then>{Then::kTheTextAgain, Then::kARestart}
                                      : std::vector<Then>{Then::kARestart, Then::kTheTextAgain};
  for (Then road : roads) {
    SCOPED_TRACE(then_name(road));
    if (road == Then::kTheTextAgain) {
      run(send_to_peer(*a_, b_->id(), text, true));
    } else {
      restart_bo();
      see(*b_, {a_.get(), cy.get()});
    }
    const std::optional<MessageRow> there = message(*b_, id);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->body, "v2");
    EXPECT_TRUE(there->edited);
    EXPECT_EQ(there->reactions, reactions);
    EXPECT_EQ(early_changes_at_bo(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyChangesWhenTheDiskFills, testing::Values(Then::kTheTextAgain, Then::kARestart),
                         [](const auto& info) { return then_name(info.param); });

}  // namespace
}  // namespace korvane::app::testing_support
