// The chat list read by index seeks against the store's conversation list, on random histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "../store/store_test_util.hpp"
#include "korvane/app/messenger/messenger_store.hpp"

namespace korvane::app {
namespace {

// The store's list with equal times put in id order: its statement leaves that order open.
std::vector<ConversationEntry> reference(sqlite3* db) {
  std::vector<ConversationEntry> entries = conversation_list(db);
  // Newest time first, and equal times by conversation id ascending: (c3, 5), (c1, 5), (c2, 9)
  // sorts to c2, c1, c3.
  std::stable_sort(entries.begin(), entries.end(), [](const ConversationEntry& a, const ConversationEntry& b) {
    if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
    return a.convo < b.convo;
  });
  return entries;
}

// Compares entry by entry, tagging each failure with seed and round so that the failing history
// can be replayed from the same seed.
void expect_same(const std::vector<ConversationEntry>& got, const std::vector<ConversationEntry>& want,
                 std::uint32_t seed, int round) {
  // ASSERT_EQ returns from this helper on a size mismatch, so the loop below never indexes past
  // the shorter list.
  ASSERT_EQ(got.size(), want.size()) << "seed " << seed << " round " << round;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].convo, want[i].convo) << "seed " << seed << " round " << round << " at " << i;
    EXPECT_EQ(got[i].last_ts, want[i].last_ts) << got[i].convo;
    EXPECT_EQ(got[i].unread, want[i].unread) << got[i].convo;
    EXPECT_EQ(got[i].last_message, want[i].last_message) << got[i].convo;
  }
}

TEST(ChatList, ReturnsExactlyWhatTheConversationListReturnsOnRandomHistories) {
  // Twelve seeds, each making 30 rounds of 40 random actions on its own fresh database.
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    testing_support::TempFolder folder;
    Db opened = *open_database(folder.database());
    sqlite3* db = opened.get();
    prepare_chat_list(db);
    std::mt19937 random(seed);
    // Returns a value in [0, n), drawn from the seeded generator, so each seed always replays the
    // same history.
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
    // "text" appears twice, so two of the seven draws give a text.
    const std::vector<std::string> kinds = {"text", "text", "sys", "image", "deleted", "sticker", "room"};
    std::vector<std::string> ids;
    for (int round = 0; round < 30; ++round) {
      for (int n = 0; n < 40; ++n) {
        // 0 to 5 inserts (60%), 6 and 7 raise a status (20%), 8 marks a message deleted and 9
        // deletes one (10% each); an empty id list forces an insert, since the other branches pick
        // from it.
        const int action = pick(10);
        if (action < 6 || ids.empty()) {
          // Few times and few conversations, so equal times and mixed rows are common.
          const bool mine = pick(2) == 0;
          // The id joins the seed with the count so far, so ids never repeat within a seed; ids is
          // never shrunk, so later picks may name a message already deleted.
          MessageRow row{.id = "m" + std::to_string(seed) + "-" + std::to_string(ids.size()),
                         .convo = "c" + std::to_string(pick(12)),
                         .sender = mine ? "me" : "them",
                         .kind = kinds[static_cast<std::size_t>(pick(static_cast<int>(kinds.size())))],
                         .body = "b",
                         .ts = pick(60),
                         .status = mine ? pick(4) : 10 + pick(2),
                         .mine = mine};
          EXPECT_TRUE(insert_message(db, row));
          ids.push_back(row.id);
        } else if (action < 8) {
          const std::string& id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
          // The status call takes a list of ids, so this is a one-element one.
          const std::array<std::string, 1> one = {id};
          EXPECT_TRUE(raise_message_status(db, one, pick(2) == 0 ? kStatusDelivered : kStatusRead));
          if (pick(2) == 0) {
            EXPECT_TRUE(mark_inbound_read(db, "c" + std::to_string(pick(12))));
          }
        } else if (action < 9) {
          EXPECT_TRUE(mark_message_deleted(db, ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))]));
        } else {
          EXPECT_TRUE(delete_message(db, ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))], 0));
        }
      }
      // Checked after every round, not only at the end, so a mismatch is tied to the 40 actions
      // that caused it.
      expect_same(chat_list(db), reference(db), seed, round);
      // Stops at the first failure, so one bad history does not bury the output in repeats.
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(ChatList, AConversationOfOnlyInboundSystemLinesIsLeftOut) {
  testing_support::TempFolder folder;
  Db opened = *open_database(folder.database());
  sqlite3* db = opened.get();
  // c1 holds only an inbound system line and is expected to be absent from the list.
  EXPECT_TRUE(
      insert_message(db, MessageRow{.id = "s1", .convo = "c1", .sender = "x", .kind = "sys", .ts = 5, .status = 10}));
  EXPECT_TRUE(
      insert_message(db, MessageRow{.id = "t1", .convo = "c2", .sender = "x", .kind = "text", .ts = 1, .status = 10}));
  EXPECT_TRUE(
      insert_message(db, MessageRow{.id = "s2", .convo = "c2", .sender = "x", .kind = "sys", .ts = 9, .status = 10}));
  const auto list = chat_list(db);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].convo, "c2");
  // The later system line s2 is c2's last message, yet the time stays 1 from the text and only one
  // unread is counted.
  EXPECT_EQ(list[0].last_ts, 1);
  EXPECT_EQ(list[0].last_message->id, "s2");
  EXPECT_EQ(list[0].unread, 1);
  expect_same(list, reference(db), 0, 0);
}

}  // namespace
}  // namespace korvane::app
