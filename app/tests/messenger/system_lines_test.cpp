// The lines the program writes into chats around a name a peer chose (a timer, a leave, a join, an
// add, a removal): whatever the name holds, the line is kept without direction controls, hidden or
// control characters, so it reads as the program wrote it wherever it is drawn.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/utf8.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app::testing_support {
namespace {

// U+202E, U+2066 ... U+2069 around "x", U+200F and a tab: drawn raw, "Kite left" would read
// "Kitetfel xleader".
const std::string kHostile = "Kite\xE2\x80\xAEredael\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\tz";
constexpr std::string_view kShown = "Kiteredaelxz";

// A peer's name, how a line names them at its start and within it.
struct NameCase {
  const char* label = "";
  std::string name{};
  std::string leading{};
  std::string within{};
};

const NameCase kNameCases[] = {
    {"direction and hidden characters", kHostile, std::string(kShown), std::string(kShown)},
    {"a zero-width space", "\xE2\x80\x8B", "Someone", "someone"},
    // U+2800 (the Braille blank), U+3164 (the Hangul filler), U+2060 between them.
    {"blank-looking fillers", "\xE2\xA0\x80\xE2\x81\xA0\xE3\x85\xA4", "Someone", "someone"},
    // U+115F, U+1160, U+FFA0 and a zero-width joiner.
    {"Hangul fillers and a joiner", "\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0\xE2\x80\x8D", "Someone", "someone"},
};

void PrintTo(const NameCase& name, std::ostream* out) { *out << name.label; }

class SystemLines : public MessengerFixture, public ::testing::WithParamInterface<NameCase> {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("Ada");
    b_ = open_desk("Bo");
    k_ = open_desk(GetParam().name);
    exchange_cards(*a_, *b_);
    exchange_cards(*a_, *k_);
    exchange_cards(*b_, *k_);
    see(*a_, {b_.get(), k_.get()});
    see(*b_, {a_.get(), k_.get()});
    see(*k_, {a_.get(), b_.get()});
    for (Desk* desk : {a_.get(), b_.get()}) set_field(*desk, k_->id(), "accepted", 1);
  }

  std::string create(Desk& desk, std::vector<std::string> members) {
    std::string id;
    run([&]() -> asio::awaitable<void> { id = (co_await create_group(*desk, "Trip", "x", members)).value_or(""); }());
    return id;
  }
  std::unique_ptr<Desk> a_;
  std::unique_ptr<Desk> b_;
  std::unique_ptr<Desk> k_;
};

// Every line, answer and notification the program writes around the peer's name names them the
// same way: the name without direction, hidden or control characters, and "Someone" ("someone"
// within a sentence) when nothing of it shows.
TEST_P(SystemLines, ANameIsWrittenPlainAndANameThatShowsNothingIsSomeone) {
  const NameCase& name = GetParam();
  ASSERT_EQ(peer(*a_, k_->id())->name, name.name);  // the name as the peer chose it

  // Joined, then left (a leave the admin hears), at the admin and at a member.
  const std::string trip = create(*a_, {b_->id()});
  run(add_to_group(*a_, trip, {k_->id()}));
  run(leave_group(*k_, trip));
  // Removed by the admin.
  const std::string walk = create(*a_, {b_->id(), k_->id()});
  run(remove_from_group(*a_, walk, k_->id()));
  // The peer's own group, and the peer's timer in its chat.
  const std::string own = create(*k_, {a_->id()});
  run(set_timer(*k_, a_->id(), 300));

  using Lines = std::vector<std::string>;
  EXPECT_EQ(system_lines(*a_, trip),
            (Lines{"You created the group", "You added " + name.within, name.leading + " left"}));
  EXPECT_EQ(system_lines(*b_, trip), (Lines{"Ada added you", name.leading + " joined", name.leading + " left"}));
  EXPECT_EQ(system_lines(*a_, walk), (Lines{"You created the group", "You removed " + name.within}));
  EXPECT_EQ(system_lines(*b_, walk), (Lines{"Ada added you", name.leading + " left"}));
  EXPECT_EQ(system_lines(*a_, own), Lines{name.leading + " added you"});
  EXPECT_EQ(system_lines(*a_, k_->id()), Lines{name.leading + " set messages to disappear after 5 minutes"});

  // The notifications: a group text, a wave, and a message from someone not yet accepted.
  run(send_message(*k_, own, "text", "hello", std::nullopt));
  ASSERT_FALSE(a_->notifier->notices().empty());
  EXPECT_EQ(a_->notifier->notices().back(), (Notice{.title = "Trip", .body = name.leading + ": hello"}));
  run(wave(*k_, a_->id()));
  EXPECT_EQ(a_->notifier->notices().back().title, name.leading);
  set_field(*a_, k_->id(), "accepted", 0);
  run(send_message(*k_, a_->id(), "text", "hi", std::nullopt));
  EXPECT_EQ(a_->notifier->notices().back(), (Notice{.title = name.leading + " (message request)", .body = "hi"}));

  // The chat list's line and the conversation's labels name the sender as the lines do.
  const Json snapshot = build_snapshot(*a_);
  bool listed = false;
  for (const Json& chat : snapshot["chats"]) {
    if (chat["id"] != own) continue;
    listed = true;
    EXPECT_EQ(chat["snippet"], name.leading + ": hello");
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(chat_view(*a_, own)["names"][k_->id()], peer(*a_, k_->id())->emoji + " " + name.leading);
}

// A group with no room left refuses to add the peer with a sentence that names them as the lines
// do: the page shows it as it comes.
TEST_P(SystemLines, ARefusalNamesThePeerAsTheLinesDo) {
  const NameCase& name = GetParam();
  std::vector<std::string> people = {b_->id()};
  {
    auto db = lock_db(*a_);
    for (int i = 0; i < 30; ++i) {
      people.push_back(fmt::format("00000000000000{:02x}", i + 0x40));
      ASSERT_TRUE(insert_peer_stub(db.db(), people.back(), fmt::format("p{}", i), "e", 0, {}, {}, 1));
    }
  }
  const std::string full = create(*a_, people);
  {
    auto db = lock_db(*a_);
    ASSERT_EQ(get_group(db.db(), full)->members.size(), 32u);
  }
  Result<void> answer{};
  // The lists are made outside the coroutines: g++ 12 cannot take a braced list inside one ("array
  // used as initializer").
  std::vector<std::string> twice = {k_->id(), k_->id()};
  run([&]() -> asio::awaitable<void> { answer = co_await add_to_group(*a_, full, std::move(twice)); }());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().detail, name.leading + " wasn't added: a group can have up to 32 people.");
  const std::string two_more = "00000000000000ff";
  {
    auto db = lock_db(*a_);
    ASSERT_TRUE(insert_peer_stub(db.db(), two_more, "Cy", "e", 0, {}, {}, 1));
  }
  std::vector<std::string> both = {two_more, k_->id()};
  run([&]() -> asio::awaitable<void> { answer = co_await add_to_group(*a_, full, std::move(both)); }());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().detail, "Cy and " + name.within + " weren't added: a group can have up to 32 people.");
}

INSTANTIATE_TEST_SUITE_P(Names, SystemLines, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           std::string label;
                           for (const char c : std::string(info.param.label))
                             label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return label;
                         });

}  // namespace
}  // namespace korvane::app::testing_support
