#include "korvane/app/messenger/messenger_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korvane/core/card.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kLogTarget = "korvane_desktop::messenger";

constexpr char kUpsertPeerCard[] =
    "INSERT INTO peers(id,name,emoji,color,status,gender,interests,pub,card,spki,first_seen,last_seen)\n"
    "             VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?11)\n"
    "             ON CONFLICT(id) DO UPDATE SET name=excluded.name, emoji=excluded.emoji, color=excluded.color,\n"
    "               status=excluded.status, gender=excluded.gender, interests=excluded.interests, pub=excluded.pub,\n"
    "               card=excluded.card, spki=excluded.spki, last_seen=excluded.last_seen";
constexpr char kTouchLastSeen[] = "UPDATE peers SET last_seen=?2 WHERE id=?1";
constexpr char kUnreadInbound[] = "SELECT id FROM messages WHERE convo=?1 AND mine=0 AND status=?2";
constexpr char kReadInbound[] =
    "SELECT id FROM messages WHERE convo=?1 AND mine=0 AND status=?2 AND kind!='sys' ORDER BY ts, rowid";
constexpr char kMarkInboundRead[] = "UPDATE messages SET status=?3 WHERE convo=?1 AND mine=0 AND status=?2";
constexpr char kPendingMedia[] =
    "SELECT id FROM messages WHERE convo=?1 AND mine=1 AND status<?2 AND kind IN ('image','file','voice') ORDER BY ts";
constexpr char kDeleteMessage[] = "DELETE FROM messages WHERE id=?1";
constexpr char kDeleteConvo[] = "DELETE FROM messages WHERE convo=?1";
// Served by the partial index of expiring rows, which repeats "expires > 0".
constexpr char kDeleteExpired[] = "DELETE FROM messages WHERE expires > 0 AND expires < ?1";
constexpr char kConvoMedia[] = "SELECT * FROM messages WHERE convo=?1 AND kind IN ('image','file','voice')";
constexpr char kExpiredMedia[] =
    "SELECT * FROM messages WHERE expires > 0 AND expires < ?1 AND kind IN ('image','file','voice')";
// Inbound "sys" rows neither order nor count a conversation. The unread test is written with
// literals so that the partial index serves it; the index holds the tested columns, so counting
// reads nothing else.
constexpr char kUnreadIndex[] =
    "CREATE INDEX IF NOT EXISTS messages_unread ON messages(convo, mine, status, kind) "
    "WHERE mine=0 AND status=10 AND kind!='sys'";
// The newest row of the last conversation, then of the one before a given id: one seek each
// through messages_convo, which also gives the store's newest row (equal times: the last written).
constexpr char kLastConvoNewest[] = "SELECT * FROM messages ORDER BY convo DESC, ts DESC LIMIT 1";
constexpr char kPreviousConvoNewest[] = "SELECT * FROM messages WHERE convo<?1 ORDER BY convo DESC, ts DESC LIMIT 1";
constexpr char kNewestActivity[] =
    "SELECT ts FROM messages WHERE convo=?1 AND (kind!='sys' OR mine=1) ORDER BY ts DESC LIMIT 1";
// Without statistics the planner would rather walk the conversation's whole range of the covering
// index; the statement names the partial index, and falls back when the index is missing.
constexpr char kUnreadCount[] =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_unread WHERE convo=?1 AND mine=0 AND status=10 AND kind!='sys'";
constexpr char kUnreadCountScan[] =
    "SELECT COUNT(*) FROM messages WHERE convo=?1 AND mine=0 AND status=10 AND kind!='sys'";
static_assert(kStatusUnread == 10);
// Partial indexes, each serving only statements whose conditions repeat its own literally. The
// sweep's two hold only the rows it acts on, so on a quiet history they stay empty.
constexpr char kUnsentIndex[] =
    "CREATE INDEX IF NOT EXISTS messages_unsent ON messages(convo, ts) "
    "WHERE mine=1 AND status<2 AND kind IN ('text','sticker','poll','wave')";
constexpr char kExpiringIndex[] = "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(expires) WHERE expires>0";
// Search reads text and room messages newest first and wants 60: walking this index it stops at
// the 60th hit instead of matching and sorting the whole table, and it matches the bodies in the
// index's own entries, so only hits read their row (a word found nowhere walks it all, which
// costs less than a pass over the table).
constexpr char kSearchIndex[] =
    "CREATE INDEX IF NOT EXISTS messages_search ON messages(ts, body) WHERE kind IN ('text','room')";
// The people and quoted authors of inbound messages, for pruning people rows: a person whose row
// goes must have written nothing here, nor be named by a quote (the partial conditions are
// repeated by the statements that use them). What a person wrote in their own chat is found by
// its convo, so only what they wrote elsewhere (a group, the room) takes an entry: a text in a
// chat, the most common write there is, adds no page to the index. The first spelling of the
// index took every inbound message; a file that has it loses it.
constexpr char kInboundSenderIndex[] =
    "CREATE INDEX IF NOT EXISTS messages_sender_elsewhere ON messages(sender) WHERE mine=0 AND convo!=sender";
constexpr char kDropEveryInboundSenderIndex[] = "DROP INDEX IF EXISTS messages_inbound_sender";
constexpr char kQuotedIndex[] =
    "CREATE INDEX IF NOT EXISTS messages_quoted ON messages(quote_author) WHERE quote_author IS NOT NULL";
// People met: every stored person (not a group's row) with a 32-byte key.
constexpr char kPeopleMet[] =
    "SELECT COUNT(*) AS n FROM peers WHERE substr(id,1,2)!='g:' AND typeof(pub)='blob' AND length(pub)=32";
// A person's row that holds nothing the user or a contact relies on: someone known only from a
// group's record (never heard directly, no card), with none of the user's marks, whom no group
// held lists or has as admin, with no chat of their own (which holds what they wrote there),
// nothing they wrote elsewhere and no quote naming them.
constexpr char kPruneUnheldPerson[] =
    "DELETE FROM peers WHERE id=?1 AND substr(id,1,2)!='g:' AND accepted=0 AND blocked=0 AND verified=0 AND "
    "pinned=0 AND archived=0 AND timer=0 AND last_seen=0 AND length(card)=0 "
    "AND NOT EXISTS (SELECT 1 FROM groups WHERE admin=?1 OR instr(','||members||',', ','||?1||',')>0) "
    "AND NOT EXISTS (SELECT 1 FROM messages WHERE convo=?1) "
    "AND NOT EXISTS (SELECT 1 FROM messages WHERE sender=?1 AND mine=0 AND convo!=sender) "
    "AND NOT EXISTS (SELECT 1 FROM messages WHERE quote_author=?1)";
// The system lines of ?1 beyond its newest ?2.
constexpr char kTrimSystemLines[] =
    "DELETE FROM messages WHERE rowid IN (SELECT rowid FROM messages WHERE convo=?1 AND kind='sys' AND mine=1 "
    "ORDER BY ts DESC, rowid DESC LIMIT -1 OFFSET ?2)";
constexpr char kHasUnsent[] =
    "SELECT 1 FROM messages INDEXED BY messages_unsent WHERE convo=?1 AND mine=1 AND status<2 AND kind IN "
    "('text','sticker','poll','wave') LIMIT 1";
// Without the index, the covering index answers from its own entries without reading a row.
constexpr char kHasUnsentScan[] =
    "SELECT 1 FROM messages INDEXED BY messages_convo_cover WHERE convo=?1 AND mine=1 AND status<2 AND kind IN "
    "('text','sticker','poll','wave') LIMIT 1";
static_assert(kStatusDelivered == 2);

std::string join_interests(const std::vector<std::string>& interests) {
  std::string out;
  for (std::size_t i = 0; i < interests.size(); ++i) {
    if (i > 0) out += ',';
    out += interests[i];
  }
  return out;
}

void log_failure(std::string_view what, const Error& error) {
  logger_for(kLogTarget)->warn("{} failed: {}", what, error.detail);
}

Result<void> run_upsert_peer_card(sqlite3* db, const core::PeerCard& card, std::string_view raw, std::int64_t now) {
  Stmt stmt = KOR_TRY(prepare(db, kUpsertPeerCard));
  KOR_TRY(bind_text(stmt.get(), 1, core::peer_id_text(card.id)));
  KOR_TRY(bind_text(stmt.get(), 2, card.name));
  KOR_TRY(bind_text(stmt.get(), 3, card.emoji));
  KOR_TRY(bind_int(stmt.get(), 4, card.color));
  KOR_TRY(bind_text(stmt.get(), 5, card.status));
  KOR_TRY(bind_text(stmt.get(), 6, card.gender));
  KOR_TRY(bind_text(stmt.get(), 7, join_interests(card.interests)));
  KOR_TRY(bind_blob(stmt.get(), 8, card.x25519));
  KOR_TRY(bind_blob(stmt.get(), 9, as_bytes(raw)));
  KOR_TRY(bind_blob(stmt.get(), 10, card.spki));
  KOR_TRY(bind_int(stmt.get(), 11, now));
  return run(stmt.get());
}

Result<void> run_with_text(sqlite3* db, const char* sql, std::string_view text) {
  Stmt stmt = KOR_TRY(prepare(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, text));
  return run(stmt.get());
}

Result<void> run_with_text_and_int(sqlite3* db, const char* sql, std::string_view text, std::int64_t value) {
  Stmt stmt = KOR_TRY(prepare(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, text));
  KOR_TRY(bind_int(stmt.get(), 2, value));
  return run(stmt.get());
}

Result<void> run_mark_inbound_read(sqlite3* db, std::string_view convo) {
  Stmt stmt = KOR_TRY(prepare(db, kMarkInboundRead));
  KOR_TRY(bind_text(stmt.get(), 1, convo));
  KOR_TRY(bind_int(stmt.get(), 2, kStatusUnread));
  KOR_TRY(bind_int(stmt.get(), 3, kStatusSeen));
  return run(stmt.get());
}

Result<void> run_delete_message(sqlite3* db, std::string_view id) { return run_with_text(db, kDeleteMessage, id); }

}  // namespace

Result<void> upsert_peer_card(sqlite3* db, const core::PeerCard& card, std::string_view raw_card, std::int64_t now_ms) {
  return run_upsert_peer_card(db, card, raw_card, now_ms);
}

Result<void> touch_peer_last_seen(sqlite3* db, std::string_view id, std::int64_t now_ms) {
  return run_with_text_and_int(db, kTouchLastSeen, id, now_ms);
}

namespace {

Result<std::vector<std::string>> inbound_ids(sqlite3* db, const char* sql, std::string_view convo,
                                             std::int64_t status) {
  Stmt stmt = KOR_TRY(prepare(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, convo));
  KOR_TRY(bind_int(stmt.get(), 2, status));
  std::vector<std::string> ids;
  for (;;) {
    Step next = KOR_TRY(step(stmt.get()));
    if (next == Step::kDone) break;
    ids.push_back(KOR_TRY(column_text(stmt.get(), "id", 0)));
  }
  return ids;
}

}  // namespace

Result<std::vector<std::string>> unread_inbound_ids(sqlite3* db, std::string_view convo) {
  return inbound_ids(db, kUnreadInbound, convo, kStatusUnread);
}

Result<std::vector<std::string>> read_inbound_ids(sqlite3* db, std::string_view convo) {
  return inbound_ids(db, kReadInbound, convo, kStatusSeen);
}

Result<std::vector<std::string>> pending_media_ids(sqlite3* db, std::string_view convo) {
  Stmt stmt = KOR_TRY(prepare(db, kPendingMedia));
  KOR_TRY(bind_text(stmt.get(), 1, convo));
  KOR_TRY(bind_int(stmt.get(), 2, kStatusDelivered));
  std::vector<std::string> ids;
  for (;;) {
    Step next = KOR_TRY(step(stmt.get()));
    if (next == Step::kDone) break;
    ids.push_back(KOR_TRY(column_text(stmt.get(), "id", 0)));
  }
  return ids;
}

Result<void> mark_inbound_read(sqlite3* db, std::string_view convo) { return run_mark_inbound_read(db, convo); }

Result<void> delete_message(sqlite3* db, std::string_view id, std::int64_t now_ms) {
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(remember_removed_message(db, id, now_ms));
    return run_delete_message(db, id);
  });
}

namespace {

Result<std::vector<MessageRow>> message_rows(sqlite3_stmt* stmt) {
  std::vector<MessageRow> rows;
  while (KOR_TRY(step(stmt)) == Step::kRow) rows.push_back(KOR_TRY(message_from_row(stmt)));
  return rows;
}

}  // namespace

Result<std::vector<MessageRow>> delete_conversation(sqlite3* db, std::string_view convo, std::int64_t now_ms) {
  std::vector<MessageRow> media;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    {
      Stmt stmt = KOR_TRY(prepare(db, kConvoMedia));
      KOR_TRY(bind_text(stmt.get(), 1, convo));
      media = KOR_TRY(message_rows(stmt.get()));
    }
    KOR_TRY(remember_removed_convo(db, convo, now_ms));
    Stmt stmt = KOR_TRY(prepare(db, kDeleteConvo));
    KOR_TRY(bind_text(stmt.get(), 1, convo));
    return run(stmt.get());
  }));
  return media;
}

Result<DeletedExpired> delete_expired_messages(sqlite3* db, std::int64_t now_ms) {
  DeletedExpired deleted;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    {
      CachedStmt stmt = KOR_TRY(cached_statement(db, kExpiredMedia));
      KOR_TRY(bind_int(stmt.get(), 1, now_ms));
      deleted.media = KOR_TRY(message_rows(stmt.get()));
    }
    KOR_TRY(remember_expired_messages(db, now_ms));
    CachedStmt stmt = KOR_TRY(cached_statement(db, kDeleteExpired));
    KOR_TRY(bind_int(stmt.get(), 1, now_ms));
    KOR_TRY(run(stmt.get()));
    deleted.rows = sqlite3_changes(db);
    return {};
  }));
  return deleted;
}

void prepare_chat_list(sqlite3* db) {
  constexpr char kPageCache[] = "PRAGMA cache_size=-8192";  // in KiB
  if (sqlite3_exec(db, kPageCache, nullptr, nullptr, nullptr) != SQLITE_OK) {
    log_failure("chat list page cache", sqlite_error(db, "cache_size").value());
  }
  auto made = [&]() -> Result<void> {
    Stmt stmt = KOR_TRY(prepare(db, kUnreadIndex));
    return run(stmt.get());
  }();
  if (!made) log_failure("chat list index", made.error());
}

void prepare_lookups(sqlite3* db) {
  for (const char* sql :
       {kUnsentIndex, kExpiringIndex, kSearchIndex, kDropEveryInboundSenderIndex, kInboundSenderIndex, kQuotedIndex}) {
    auto made = [&]() -> Result<void> {
      Stmt stmt = KOR_TRY(prepare(db, sql));
      return run(stmt.get());
    }();
    if (!made) log_failure("lookup index", made.error());
  }
}

bool has_unsent(sqlite3* db, std::string_view convo) {
  auto check = [&](const char* sql) -> Result<bool> {
    CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
    KOR_TRY(bind_text(stmt.get(), 1, convo));
    return KOR_TRY(step(stmt.get())) == Step::kRow;
  };
  auto found = check(kHasUnsent);
  if (!found) found = check(kHasUnsentScan);
  return found.value_or(true);
}

std::optional<std::int64_t> data_version(sqlite3* db) {
  auto stmt = cached_statement(db, "PRAGMA data_version");
  if (!stmt || step(stmt->get()).value_or(Step::kDone) != Step::kRow) return std::nullopt;
  return sqlite3_column_int64(stmt->get(), 0);
}

namespace {

// The conversation before `next` (the last one when there is none) with its newest row; the row
// is absent when it cannot be read.
struct NewestRow {
  std::string convo{};
  std::optional<MessageRow> row{};
};
Result<std::optional<NewestRow>> previous_convo(sqlite3* db, const std::optional<std::string>& next) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, next ? kPreviousConvoNewest : kLastConvoNewest));
  if (next) KOR_TRY(bind_text(stmt.get(), 1, *next));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::optional<NewestRow>();
  NewestRow newest{.convo = KOR_TRY(column_text(stmt.get(), "convo"))};
  if (auto row = message_from_row(stmt.get())) newest.row = std::move(*row);
  return std::optional<NewestRow>(std::move(newest));
}

Result<std::optional<std::int64_t>> first_int(sqlite3* db, const char* sql, std::string_view convo) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, convo));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::optional<std::int64_t>();
  if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

Result<std::optional<ConversationEntry>> conversation(sqlite3* db, NewestRow newest) {
  ConversationEntry entry{.convo = std::move(newest.convo), .last_message = std::move(newest.row)};
  const MessageRow* last = entry.last_message ? &*entry.last_message : nullptr;
  if (last && (last->kind != "sys" || last->mine)) {
    entry.last_ts = last->ts;
  } else {
    auto activity = KOR_TRY(first_int(db, kNewestActivity, entry.convo));
    if (!activity) return std::optional<ConversationEntry>();  // only inbound "sys" lines
    entry.last_ts = *activity;
  }
  auto unread = first_int(db, kUnreadCount, entry.convo);
  if (!unread) unread = first_int(db, kUnreadCountScan, entry.convo);
  entry.unread = KOR_TRY(std::move(unread)).value_or(0);
  return std::optional<ConversationEntry>(std::move(entry));
}

}  // namespace

std::vector<ConversationEntry> chat_list(sqlite3* db) {
  std::vector<ConversationEntry> entries;
  std::optional<std::string> convo;
  for (;;) {
    auto newest = previous_convo(db, convo);
    if (!newest) {
      log_failure("chat list", newest.error());
      break;
    }
    if (!*newest) break;
    convo = (*newest)->convo;
    auto entry = conversation(db, std::move(**newest));
    if (!entry) {
      log_failure("chat list", entry.error());
      continue;
    }
    if (*entry) entries.push_back(std::move(**entry));
  }
  // Walked from the last id back: turned round, equal times stay in id order.
  std::reverse(entries.begin(), entries.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ConversationEntry& a, const ConversationEntry& b) { return a.last_ts > b.last_ts; });
  return entries;
}

Result<std::int64_t> count_people_met(sqlite3* db) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kPeopleMet));
  if (KOR_TRY(step(stmt.get())) != Step::kRow) return fail(Errc::kIo, "no count of people met");
  return column_int(stmt.get(), "n", 0);
}

Result<std::vector<std::string>> prune_unheld_people(sqlite3* db, std::span<const std::string> ids) {
  std::vector<std::string> pruned;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    for (const std::string& id : ids) {
      CachedStmt stmt = KOR_TRY(cached_statement(db, kPruneUnheldPerson));
      KOR_TRY(bind_text(stmt.get(), 1, id));
      KOR_TRY(run(stmt.get()));
      if (sqlite3_changes(db) > 0) pruned.push_back(id);
    }
    return {};
  }));
  return pruned;
}

Result<void> trim_system_lines(sqlite3* db, std::string_view convo, std::int64_t keep) {
  return run_with_text_and_int(db, kTrimSystemLines, convo, keep);
}

}  // namespace korvane::app
