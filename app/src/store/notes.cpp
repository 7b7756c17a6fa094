// The notes peers' traffic leaves (applied payloads, early deletes among the removal records,
// early changes) and the budgets that bound them.
#include <algorithm>

#include "korvane/app/store/store.hpp"
#include "store_detail.hpp"

namespace korvane::app {

using detail::bind_id_and_text;
using detail::remove_rows;
using detail::requote_by_sender;
using detail::run_write;
using detail::stored_by_last_statement;

namespace {

// The column `ahead` keeps its default (0): this build dates no note ahead, and the build before
// reads a note so made as one dated within reach, trimmed with its sender's others.
constexpr char kNoteApplied[] =
    "INSERT OR IGNORE INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES(?1,?2,?3,?4,?5,?6)";
constexpr char kIsApplied[] = "SELECT 1 FROM applied_payloads WHERE sender=?1 AND id=?2";
constexpr char kSelectNewestApplied[] =
    "SELECT sent, id, ahead FROM newest_applied WHERE sender=?1 AND kind=?2 AND target=?3";
constexpr char kNoteNewestApplied[] =
    "INSERT OR REPLACE INTO newest_applied(sender,kind,target,sent,id,ahead) VALUES(?1,?2,?3,?4,?5,?6)";
// A sender's notes are trimmed together, those the builds before marked as dated ahead among them:
// a copy of an ordered kind comes before by its time and identity alone (comes_before), the note
// only turns it away sooner.
constexpr char kTrimApplied[] =
    "DELETE FROM applied_payloads WHERE rowid IN (SELECT rowid FROM applied_payloads WHERE sender=?1 "
    "ORDER BY applied DESC, rowid DESC LIMIT -1 OFFSET ?2)";
constexpr char kPruneAppliedByAge[] = "DELETE FROM applied_payloads WHERE applied < ?1";
constexpr char kSelectNewestCount[] = "SELECT count FROM newest_counts WHERE sender=?1 AND kind=?2 AND target=?3";
// With the latest note there is then, so that a build without counts that applies a payload of the
// same sender, kind and target after it is seen to have (kForgetOvertakenCounts).
constexpr char kNoteNewestCount[] =
    "INSERT INTO newest_counts(sender,kind,target,count,id,noted) VALUES(?1,?2,?3,?4,?5,"
    "(SELECT coalesce(max(rowid), 0) FROM applied_payloads)) ON CONFLICT(sender,kind,target) "
    "DO UPDATE SET count=excluded.count, id=excluded.id, noted=excluded.noted WHERE excluded.count > "
    "newest_counts.count";
// A payload without a count applied past the count held (note_newest_count).
constexpr char kForgetNewestCount[] = "DELETE FROM newest_counts WHERE sender=?1 AND kind=?2 AND target=?3";
constexpr char kCountsOfSender[] = "SELECT count(*) AS n FROM newest_counts WHERE sender=?1";
constexpr char kTrimCounts[] =
    "DELETE FROM newest_counts WHERE sender=?1 AND (kind, target) IN (SELECT kind, target FROM newest_counts "
    "WHERE sender=?1 ORDER BY count DESC LIMIT -1 OFFSET ?2)";
constexpr char kSelectSentCount[] = "SELECT count FROM sent_count WHERE only=1";
constexpr char kNoteSentCount[] =
    "INSERT INTO sent_count(only,count) VALUES(1,?1) ON CONFLICT(only) DO UPDATE SET count=excluded.count";
constexpr char kCountApplied[] = "SELECT count(*) AS n FROM applied_payloads";
constexpr char kCountContactsApplied[] =
    "SELECT count(*) AS n FROM applied_payloads WHERE sender IN (SELECT id FROM note_contacts)";
// Strangers' notes beyond their budget, their oldest first; then, beyond the cap, strangers' notes
// before any contact's, the oldest first.
constexpr char kPruneAppliedStrangers[] =
    "DELETE FROM applied_payloads WHERE rowid IN (SELECT rowid FROM applied_payloads WHERE sender NOT IN "
    "(SELECT id FROM note_contacts) ORDER BY applied DESC, rowid DESC LIMIT -1 OFFSET ?1)";
constexpr char kPruneAppliedByCount[] =
    "DELETE FROM applied_payloads WHERE rowid IN (SELECT rowid FROM applied_payloads ORDER BY sender IN "
    "(SELECT id FROM note_contacts) DESC, applied DESC, rowid DESC LIMIT -1 OFFSET ?1)";

// A removal replaces the note of a delete that came before the message.
// Records are kept by the id on the wire, which a later copy brings.
constexpr char kRememberRemovedMessage[] =
    "INSERT OR REPLACE INTO removed_messages(id,sender,convo,deleted_by_sender,removed) "
    "SELECT coalesce(origin,id),sender,convo,0,?2 FROM messages WHERE id=?1 AND mine=0";
constexpr char kRememberRemovedConvo[] =
    "INSERT OR REPLACE INTO removed_messages(id,sender,convo,deleted_by_sender,removed) "
    "SELECT coalesce(origin,id),sender,convo,0,?2 FROM messages WHERE convo=?1 AND mine=0";
// Served by the partial index of expiring rows, which repeats "expires > 0".
constexpr char kRememberExpired[] =
    "INSERT OR REPLACE INTO removed_messages(id,sender,convo,deleted_by_sender,removed) "
    "SELECT coalesce(origin,id),sender,convo,0,?1 FROM messages WHERE expires > 0 AND expires < ?1 AND mine=0";
constexpr char kNoteEarlyDelete[] =
    "INSERT OR IGNORE INTO removed_messages(sender,convo,id,deleted_by_sender,removed) VALUES(?1,?2,?3,1,?4)";
// A sender's notes of early deletes beyond the cap go, its oldest first; nobody else's records.
constexpr char kTrimEarlyDeletes[] =
    "DELETE FROM removed_messages WHERE rowid IN (SELECT rowid FROM removed_messages WHERE sender=?1 AND "
    "deleted_by_sender=1 ORDER BY removed DESC, rowid DESC LIMIT -1 OFFSET ?2)";
constexpr char kSelectRemoved[] = "SELECT * FROM removed_messages WHERE sender=?1 AND convo=?2 AND id=?3";
constexpr char kPruneRemovedByAge[] = "DELETE FROM removed_messages WHERE deleted_by_sender IN (0,1) AND removed < ?1";
// Only the notes of early deletes are capped in number, so that no traffic from peers displaces
// a removal the user made.
constexpr char kCountEarlyDeletes[] = "SELECT count(*) AS n FROM removed_messages WHERE deleted_by_sender=1";
constexpr char kCountContactsEarlyDeletes[] =
    "SELECT count(*) AS n FROM removed_messages WHERE deleted_by_sender=1 AND sender IN (SELECT id FROM note_contacts)";
constexpr char kPruneRemovedStrangers[] =
    "DELETE FROM removed_messages WHERE rowid IN (SELECT rowid FROM removed_messages WHERE deleted_by_sender=1 "
    "AND sender NOT IN (SELECT id FROM note_contacts) ORDER BY removed DESC, rowid DESC LIMIT -1 OFFSET ?1)";
constexpr char kPruneRemovedByCount[] =
    "DELETE FROM removed_messages WHERE rowid IN (SELECT rowid FROM removed_messages WHERE deleted_by_sender=1 "
    "ORDER BY sender IN (SELECT id FROM note_contacts) DESC, removed DESC, rowid DESC LIMIT -1 OFFSET ?1)";
constexpr char kNoteEarlyChange[] =
    "INSERT OR IGNORE INTO early_changes(sender,key,target,payload,noted) VALUES(?1,?2,?3,?4,?5)";
constexpr char kTrimEarlyChanges[] =
    "DELETE FROM early_changes WHERE rowid IN (SELECT rowid FROM early_changes WHERE sender=?1 "
    "ORDER BY noted DESC, rowid DESC LIMIT -1 OFFSET ?2)";
constexpr char kEarlyChangesFor[] = "SELECT * FROM early_changes WHERE target=?1 ORDER BY noted, rowid";
// Each change's target is looked up through the messages' key and their origin index.
constexpr char kHeldEarlyChanges[] =
    "SELECT * FROM early_changes WHERE EXISTS (SELECT 1 FROM messages WHERE id=early_changes.target AND origin IS "
    "NULL) "
    "OR EXISTS (SELECT 1 FROM messages WHERE origin=early_changes.target) ORDER BY noted, rowid";
constexpr char kDropEarlyChange[] = "DELETE FROM early_changes WHERE sender=?1 AND key=?2";
constexpr char kPruneEarlyByAge[] = "DELETE FROM early_changes WHERE noted < ?1";
constexpr char kCountEarly[] = "SELECT count(*) AS n FROM early_changes";
constexpr char kCountContactsEarly[] =
    "SELECT count(*) AS n FROM early_changes WHERE sender IN (SELECT id FROM note_contacts)";
constexpr char kPruneEarlyStrangers[] =
    "DELETE FROM early_changes WHERE rowid IN (SELECT rowid FROM early_changes WHERE sender NOT IN "
    "(SELECT id FROM note_contacts) ORDER BY noted DESC, rowid DESC LIMIT -1 OFFSET ?1)";
constexpr char kPruneEarlyByCount[] =
    "DELETE FROM early_changes WHERE rowid IN (SELECT rowid FROM early_changes ORDER BY sender IN "
    "(SELECT id FROM note_contacts) DESC, noted DESC, rowid DESC LIMIT -1 OFFSET ?1)";

Result<RemovedMessage> removed_from_row(sqlite3_stmt* stmt) {
  RemovedMessage removed;
  removed.sender = KOR_TRY(column_text(stmt, "sender", 0));
  removed.convo = KOR_TRY(column_text(stmt, "convo", 1));
  removed.id = KOR_TRY(column_text(stmt, "id", 2));
  removed.deleted_by_sender = KOR_TRY(column_flag(stmt, "deleted_by_sender", 3));
  removed.removed = KOR_TRY(column_int(stmt, "removed", 4));
  return removed;
}

Result<EarlyChange> early_from_row(sqlite3_stmt* stmt) {
  EarlyChange early;
  early.sender = KOR_TRY(column_text(stmt, "sender", 0));
  early.key = KOR_TRY(column_text(stmt, "key", 1));
  early.target = KOR_TRY(column_text(stmt, "target", 2));
  early.payload = KOR_TRY(column_text(stmt, "payload", 3));
  early.noted = KOR_TRY(column_int(stmt, "noted", 4));
  return early;
}

// Keeps the newest `keep` rows of `sender` that `trim` selects; the rest go.
Result<void> trim_for_sender(sqlite3* db, const char* trim, std::string_view sender, std::int64_t keep) {
  return run_write(db, trim, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, sender));
    return bind_int(s, 2, keep);
  });
}

// The statements that prune one table of notes peers leave.
struct NotePruning {
  const char* by_age = nullptr;
  const char* count = nullptr;           // the notes peers left
  const char* count_contacts = nullptr;  // those of them that contacts left
  const char* strangers = nullptr;       // strangers' oldest beyond ?1
  const char* by_count = nullptr;        // the oldest beyond ?1, strangers' first
};

Result<std::int64_t> count_rows(sqlite3* db, const char* sql) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return 0;
  return column_int(stmt.get(), "n", 0);
}

// Removes the notes older than `before`, then strangers' beyond their budget, then any beyond
// the cap; the number removed. The counts come from the indexes, so a sweep within the budgets
// sorts nothing; the contacts' notes, whose count has to find who the contacts are, are counted
// only when all the notes together are more than strangers may leave.
Result<std::int64_t> prune_notes_within(sqlite3* db, const NotePruning& pruning, std::int64_t before,
                                        const NoteBudget& budget) {
  std::int64_t removed = KOR_TRY(remove_rows(db, pruning.by_age, before));
  std::int64_t left = KOR_TRY(count_rows(db, pruning.count));
  if (left > budget.strangers && left - KOR_TRY(count_rows(db, pruning.count_contacts)) > budget.strangers) {
    const std::int64_t strangers = KOR_TRY(remove_rows(db, pruning.strangers, budget.strangers));
    removed += strangers;
    left -= strangers;
  }
  if (left > budget.in_all) removed += KOR_TRY(remove_rows(db, pruning.by_count, budget.in_all));
  return removed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Applied payloads

bool comes_before(const OrderedChange& change, const HeldOrder& held) {
  if (change.count > 0 && held.count > 0) return change.count <= held.count;
  if (!held.newest) return false;
  const NewestApplied& newest = *held.newest;
  // Dated up to a time a build before kept apart as ahead: its sender's newest is that time.
  if (change.sent <= newest.ahead) return true;
  // At the same time, the identity decides, so neither a copy nor the order of coming does.
  return change.sent < newest.sent || (change.sent == newest.sent && change.id <= newest.id);
}

NewestApplied newest_after(const std::optional<NewestApplied>& newest, std::int64_t sent, std::string_view id) {
  if (comes_before(OrderedChange{.sent = sent, .id = id}, HeldOrder{.newest = newest})) return *newest;
  return NewestApplied{.sent = sent, .id = std::string(id)};
}

Result<std::int64_t> take_sent_count(sqlite3* db, std::int64_t now_ms) {
  std::int64_t next = std::max<std::int64_t>(now_ms, 1);
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    {
      CachedStmt stmt = KOR_TRY(cached_statement(db, kSelectSentCount));
      if (KOR_TRY(step(stmt.get())) == Step::kRow) {
        next = std::max(next, KOR_TRY(column_int(stmt.get(), "count", 0)) + 1);
      }
    }
    return run_write(db, kNoteSentCount, [&](sqlite3_stmt* s) { return bind_int(s, 1, next); });
  }));
  return next;
}

Result<std::int64_t> read_newest_count(sqlite3* db, std::string_view sender, std::string_view kind,
                                       std::string_view target) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kSelectNewestCount));
  KOR_TRY(bind_id_and_text(stmt.get(), sender, kind));
  KOR_TRY(bind_text(stmt.get(), 3, target));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::int64_t{0};
  return column_int(stmt.get(), "count", 0);
}

Result<void> note_newest_count(sqlite3* db, const AppliedPayload& payload) {
  const std::string& sender = payload.sender;
  if (payload.count <= 0) {
    return run_write(db, kForgetNewestCount, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_id_and_text(s, sender, payload.kind));
      return bind_text(s, 3, payload.target);
    });
  }
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kNoteNewestCount, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_id_and_text(s, sender, payload.kind));
      KOR_TRY(bind_text(s, 3, payload.target));
      KOR_TRY(bind_int(s, 4, payload.count));
      return bind_text(s, 5, payload.id);
    }));
    std::int64_t held = 0;
    {
      CachedStmt stmt = KOR_TRY(cached_statement(db, kCountsOfSender));
      KOR_TRY(bind_text(stmt.get(), 1, sender));
      if (KOR_TRY(step(stmt.get())) == Step::kRow) held = KOR_TRY(column_int(stmt.get(), "n", 0));
    }
    if (held <= kCountsPerSender) return {};
    return trim_for_sender(db, kTrimCounts, sender, kCountsPerSender);
  });
}

Result<Stored> note_applied_payload(sqlite3* db, const AppliedPayload& payload, std::int64_t per_sender) {
  Stored noted = Stored::kAlreadyThere;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kNoteApplied, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_text(s, 1, payload.sender));
      KOR_TRY(bind_text(s, 2, payload.id));
      KOR_TRY(bind_text(s, 3, payload.kind));
      KOR_TRY(bind_text(s, 4, payload.target));
      KOR_TRY(bind_int(s, 5, payload.sent));
      return bind_int(s, 6, payload.applied);
    }));
    noted = stored_by_last_statement(db);
    if (noted != Stored::kNew) return {};
    return trim_for_sender(db, kTrimApplied, payload.sender, per_sender);
  }));
  return noted;
}

Result<bool> is_payload_applied(sqlite3* db, std::string_view sender, std::string_view id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kIsApplied));
  KOR_TRY(bind_id_and_text(stmt.get(), sender, id));
  return KOR_TRY(step(stmt.get())) == Step::kRow;
}

Result<std::optional<NewestApplied>> read_newest_applied(sqlite3* db, std::string_view sender, std::string_view kind,
                                                         std::string_view target) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kSelectNewestApplied));
  KOR_TRY(bind_id_and_text(stmt.get(), sender, kind));
  KOR_TRY(bind_text(stmt.get(), 3, target));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::optional<NewestApplied>();
  return std::optional<NewestApplied>(NewestApplied{.sent = KOR_TRY(column_int(stmt.get(), "sent", 0)),
                                                    .id = KOR_TRY(column_text(stmt.get(), "id", 1)),
                                                    .ahead = KOR_TRY(column_int(stmt.get(), "ahead", 2))});
}

Result<HeldOrder> read_held_order(sqlite3* db, const AppliedPayload& change) {
  HeldOrder held;
  if (change.count > 0) held.count = KOR_TRY(read_newest_count(db, change.sender, change.kind, change.target));
  // Where the counts decide, the time is not read.
  if (held.count == 0) held.newest = KOR_TRY(read_newest_applied(db, change.sender, change.kind, change.target));
  return held;
}

// Written whole, `ahead` at 0: the build before reads the row as a newest within reach.
Result<void> note_newest_applied(sqlite3* db, const AppliedPayload& payload) {
  const std::optional<NewestApplied> newest =
      KOR_TRY(read_newest_applied(db, payload.sender, payload.kind, payload.target));
  const NewestApplied next = newest_after(newest, payload.sent, payload.id);
  if (next == newest) return {};
  return run_write(db, kNoteNewestApplied, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_id_and_text(s, payload.sender, payload.kind));
    KOR_TRY(bind_text(s, 3, payload.target));
    KOR_TRY(bind_int(s, 4, next.sent));
    KOR_TRY(bind_text(s, 5, next.id));
    return bind_int(s, 6, next.ahead);
  });
}

Result<void> note_newest_mark(sqlite3* db, const AppliedPayload& mark) { return note_newest_applied(db, mark); }

Result<std::int64_t> prune_applied_payloads(sqlite3* db, std::int64_t applied_before, const NoteBudget& budget) {
  return prune_notes_within(
      db, {kPruneAppliedByAge, kCountApplied, kCountContactsApplied, kPruneAppliedStrangers, kPruneAppliedByCount},
      applied_before, budget);
}

// ---------------------------------------------------------------------------------------------
// Removed messages

Result<void> remember_removed_message(sqlite3* db, std::string_view id, std::int64_t now_ms) {
  return run_write(db, kRememberRemovedMessage, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, id));
    return bind_int(s, 2, now_ms);
  });
}

Result<void> remember_removed_convo(sqlite3* db, std::string_view convo, std::int64_t now_ms) {
  return run_write(db, kRememberRemovedConvo, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, convo));
    return bind_int(s, 2, now_ms);
  });
}

Result<void> remember_expired_messages(sqlite3* db, std::int64_t now_ms) {
  return run_write(db, kRememberExpired, [&](sqlite3_stmt* s) { return bind_int(s, 1, now_ms); });
}

Result<Stored> note_early_delete(sqlite3* db, std::string_view id, std::string_view sender, std::string_view convo,
                                 std::int64_t now_ms, std::int64_t per_sender) {
  Stored noted = Stored::kAlreadyThere;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kNoteEarlyDelete, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_text(s, 1, sender));
      KOR_TRY(bind_text(s, 2, convo));
      KOR_TRY(bind_text(s, 3, id));
      return bind_int(s, 4, now_ms);
    }));
    noted = stored_by_last_statement(db);
    if (noted == Stored::kNew) KOR_TRY(trim_for_sender(db, kTrimEarlyDeletes, sender, per_sender));
    return requote_by_sender(db, id, sender, convo);
  }));
  return noted;
}

Result<std::optional<RemovedMessage>> read_removed_message(sqlite3* db, std::string_view sender, std::string_view convo,
                                                           std::string_view id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kSelectRemoved));
  KOR_TRY(bind_id_and_text(stmt.get(), sender, convo));
  KOR_TRY(bind_text(stmt.get(), 3, id));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::optional<RemovedMessage>();
  return std::optional<RemovedMessage>(KOR_TRY(removed_from_row(stmt.get())));
}

Result<std::int64_t> prune_removed_messages(sqlite3* db, std::int64_t removed_before, const NoteBudget& budget) {
  return prune_notes_within(db,
                            {kPruneRemovedByAge, kCountEarlyDeletes, kCountContactsEarlyDeletes, kPruneRemovedStrangers,
                             kPruneRemovedByCount},
                            removed_before, budget);
}

// ---------------------------------------------------------------------------------------------
// Early changes

Result<Stored> note_early_change(sqlite3* db, const EarlyChange& change, std::int64_t per_sender) {
  KOR_TRY(run_write(db, kNoteEarlyChange, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_id_and_text(s, change.sender, change.key));
    KOR_TRY(bind_text(s, 3, change.target));
    KOR_TRY(bind_text(s, 4, change.payload));
    return bind_int(s, 5, change.noted);
  }));
  const Stored stored = stored_by_last_statement(db);
  if (stored == Stored::kNew) KOR_TRY(trim_for_sender(db, kTrimEarlyChanges, change.sender, per_sender));
  return stored;
}

Result<std::vector<EarlyChange>> early_changes_for(sqlite3* db, std::string_view target) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kEarlyChangesFor));
  KOR_TRY(bind_text(stmt.get(), 1, target));
  std::vector<EarlyChange> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(early_from_row(stmt.get())));
  return out;
}

Result<std::vector<EarlyChange>> held_early_changes(sqlite3* db) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kHeldEarlyChanges));
  std::vector<EarlyChange> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(early_from_row(stmt.get())));
  return out;
}

Result<void> drop_early_change(sqlite3* db, std::string_view sender, std::string_view key) {
  return run_write(db, kDropEarlyChange, [&](sqlite3_stmt* s) { return bind_id_and_text(s, sender, key); });
}

Result<std::int64_t> prune_early_changes(sqlite3* db, std::int64_t noted_before, const NoteBudget& budget) {
  return prune_notes_within(
      db, {kPruneEarlyByAge, kCountEarly, kCountContactsEarly, kPruneEarlyStrangers, kPruneEarlyByCount}, noted_before,
      budget);
}

}  // namespace korvane::app