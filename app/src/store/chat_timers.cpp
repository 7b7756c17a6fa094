// The order of a chat's disappearing timer, which both people of the chat set.
#include <limits>

#include "korvane/app/store/store.hpp"
#include "store_detail.hpp"

namespace korvane::app {

using detail::run_write;

namespace {

constexpr char kSelectChatTimer[] = "SELECT writer, count FROM chat_timers WHERE convo=?1";
// A second note for the same chat always takes the new writer, but the count only rises. For
// example, a held count of 7 and a note of 5 keep 7 under the new writer.
constexpr char kNoteChatTimer[] =
    "INSERT INTO chat_timers(convo,writer,count) VALUES(?1,?2,?3) ON CONFLICT(convo) DO UPDATE SET "
    "writer=excluded.writer, count=max(chat_timers.count, excluded.count)";

}  // namespace

// The higher count comes after. On equal counts the greater writer id does, so both people,
// comparing the same two orders, reach the same answer.
bool timer_comes_after(const ChatTimerOrder& setting, const ChatTimerOrder& held) {
  if (setting.count != held.count) return setting.count > held.count;
  return setting.writer > held.writer;
}

Result<std::optional<ChatTimerOrder>> read_chat_timer_order(sqlite3* db, std::string_view convo) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kSelectChatTimer));
  KOR_TRY(bind_text(stmt.get(), 1, convo));
  // No row means the chat has no timer order yet, which is an empty optional and not an error.
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::optional<ChatTimerOrder>();
  ChatTimerOrder order;
  order.writer = KOR_TRY(column_text(stmt.get(), "writer", 0));
  order.count = KOR_TRY(column_int(stmt.get(), "count", 1));
  return std::optional<ChatTimerOrder>(std::move(order));
}

Result<void> note_chat_timer_order(sqlite3* db, std::string_view convo, const ChatTimerOrder& order) {
  return run_write(db, kNoteChatTimer, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, convo));
    KOR_TRY(bind_text(s, 2, order.writer));
    return bind_int(s, 3, order.count);
  });
}

Result<std::int64_t> take_chat_timer_count(sqlite3* db, std::string_view convo, std::int64_t now_ms) {
  // The count is at least max(now_ms, 1) and above any count handed out before.
  const std::int64_t next = KOR_TRY(take_sent_count(db, now_ms));
  const std::optional<ChatTimerOrder> held = KOR_TRY(read_chat_timer_order(db, convo));
  // A held count that is not below `next` is stepped past so that this setting comes after it. For
  // example, with next 12 and held 15 the count is 16, and with held 10 it is 12.
  if (!held || held->count < next) return next;
  // A place at the very end of the range stays there: a tie, which the writers' ids decide.
  return held->count == std::numeric_limits<std::int64_t>::max() ? held->count : held->count + 1;
}

}  // namespace korvane::app
