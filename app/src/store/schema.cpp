// Opening korvane.db: its pragmas, its schema, and what brings a file an older build made up to
// date.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/app/store/store.hpp"
#include "store_detail.hpp"

namespace korvane::app {
namespace {

constexpr char kPragmas[] = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// Every statement is conditional, so running the batch on a current file changes nothing. peers
// is created without spki: the migration adds it, so new and old files end with the same shape.
// messages_convo_cover holds every column the chat list groups and counts, so that list is read
// from the index alone; on an older file the batch adds it (SQLite fills it from the rows).
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS peers(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  emoji TEXT NOT NULL,
  color INTEGER NOT NULL,
  status TEXT NOT NULL,
  gender TEXT NOT NULL DEFAULT '',
  interests TEXT NOT NULL DEFAULT '',
  pub BLOB NOT NULL,
  card BLOB NOT NULL,
  accepted INTEGER NOT NULL DEFAULT 0,
  blocked INTEGER NOT NULL DEFAULT 0,
  verified INTEGER NOT NULL DEFAULT 0,
  timer INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages(
  id TEXT PRIMARY KEY,
  convo TEXT NOT NULL,
  sender TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  ts INTEGER NOT NULL,
  status INTEGER NOT NULL,
  mine INTEGER NOT NULL,
  expires INTEGER NOT NULL DEFAULT 0,
  reactions TEXT NOT NULL DEFAULT '{}',
  reply_to TEXT,
  quote TEXT,
  quote_author TEXT,
  edited INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS messages_convo ON messages(convo, ts);
CREATE INDEX IF NOT EXISTS messages_convo_cover ON messages(convo, ts, kind, mine, status);
CREATE TABLE IF NOT EXISTS prefs(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS groups(
  id TEXT PRIMARY KEY,
  admin TEXT NOT NULL,
  members TEXT NOT NULL,
  ver INTEGER NOT NULL,
  active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS group_acks(msg TEXT NOT NULL, member TEXT NOT NULL, PRIMARY KEY(msg, member));
CREATE TABLE IF NOT EXISTS group_leaves(id TEXT PRIMARY KEY, handover INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS applied_payloads(
  sender TEXT NOT NULL,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  sent INTEGER NOT NULL,
  applied INTEGER NOT NULL,
  PRIMARY KEY(sender, id)
);
CREATE INDEX IF NOT EXISTS applied_payloads_target ON applied_payloads(kind, target, sent);
CREATE INDEX IF NOT EXISTS applied_payloads_age ON applied_payloads(applied);
CREATE INDEX IF NOT EXISTS applied_payloads_sender ON applied_payloads(sender, applied);
CREATE TABLE IF NOT EXISTS early_changes(
  sender TEXT NOT NULL,
  key TEXT NOT NULL,
  target TEXT NOT NULL,
  payload TEXT NOT NULL,
  noted INTEGER NOT NULL,
  PRIMARY KEY(sender, key)
);
CREATE INDEX IF NOT EXISTS early_changes_target ON early_changes(target);
CREATE INDEX IF NOT EXISTS early_changes_sender ON early_changes(sender, noted);
CREATE INDEX IF NOT EXISTS early_changes_age ON early_changes(noted);
CREATE TABLE IF NOT EXISTS owed_changes(
  key INTEGER PRIMARY KEY,
  recipient TEXT NOT NULL,
  payload TEXT NOT NULL,
  made INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS owed_changes_recipient ON owed_changes(recipient, key);
CREATE INDEX IF NOT EXISTS owed_changes_age ON owed_changes(made);
CREATE TABLE IF NOT EXISTS newest_counts(
  sender TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  count INTEGER NOT NULL,
  id TEXT NOT NULL,
  noted INTEGER NOT NULL,
  PRIMARY KEY(sender, kind, target)
);
CREATE TABLE IF NOT EXISTS sent_count(only INTEGER PRIMARY KEY CHECK(only = 1), count INTEGER NOT NULL);
)sql";

// The statements below that read leave marks take their kind (kLeaveMarkKind) as ?3 (and
// kSeenOutMark as ?4), from the program.
//
// The notes of applied payloads as the order reads them (comes_before): each at its own time, never
// measured against this device's clock. Every fill from the notes reads them through this.
#define KOR_ORDERED_NOTES "(SELECT sender, id, kind, target, sent FROM applied_payloads)"

// The build before marked a note of a payload it took to be dated ahead, and trimmed those apart.
// This build writes the default (0) and trims them with the others; the build before reads such a
// note as one dated within reach.
constexpr char kAppliedAheadDefinition[] = "ahead INTEGER NOT NULL DEFAULT 0";

// Per sender, kind and target the newest timer, leave, grant and find applied. Files made before it
// kept their order in the notes of applied payloads alone: the table starts from the notes still
// there (kFillNewestApplied), in the transaction that makes it.
constexpr char kNewestAppliedTable[] = R"sql(
CREATE TABLE newest_applied(
  sender TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  sent INTEGER NOT NULL,
  id TEXT NOT NULL,
  ahead INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(sender, kind, target)
);
)sql";
// The time the build before kept apart as dated ahead; this build reads it (comes_before: every
// change dated up to it comes before) and writes 0.
constexpr char kNewestAheadDefinition[] = "ahead INTEGER NOT NULL DEFAULT 0";

// The groups whose members count as contacts for the notes' budgets: those the user made
// (added_by empty), and those someone added the user to (added_by: who), which count while the user
// has accepted that person. Writing in a group or adding people to it accepts nobody, and no one
// else's step makes a contact. The view that reads it replaces the one of files made before it,
// which read every active group, in the transaction that makes the table.
constexpr char kOwnGroupsTable[] = R"sql(
CREATE TABLE own_groups(id TEXT PRIMARY KEY, added_by TEXT NOT NULL);
DROP VIEW IF EXISTS note_contacts;
CREATE VIEW note_contacts(id) AS
  WITH RECURSIVE member(rest, id) AS (
    SELECT members || ',', '' FROM groups WHERE active=1 AND id IN
      (SELECT id FROM own_groups WHERE )sql" KOR_CONTACTS_GROUP("own_groups") R"sql()
    UNION ALL SELECT substr(rest, instr(rest, ',') + 1), substr(rest, 1, instr(rest, ',') - 1) FROM member WHERE rest != ''
  )
  SELECT id FROM peers WHERE accepted=1 AND id IS NOT NULL UNION SELECT id FROM member WHERE id != '';
)sql";

// What a build that did not keep them (one from before them, or one from before the version was
// kept that opened the file since) left out of the order this build keeps beside the notes. Each
// fill takes the newer of what the notes say and what the table or column says already, reads the
// column as this build's reader of it does, and writes only the rows it changes, so a file that is
// up to date is left as it is.
//
// Per sender, kind and target, the newest timer, leave, grant and find of the notes.
constexpr char kFillNewestApplied[] = R"sql(
INSERT INTO newest_applied(sender,kind,target,sent,id)
  SELECT * FROM (SELECT sender, kind, target, max(sent), id FROM )sql" KOR_ORDERED_NOTES R"sql(
                 WHERE kind IN ('timer',?3,'grant','find') GROUP BY sender, kind, target) WHERE true
  ON CONFLICT(sender,kind,target) DO UPDATE SET sent=excluded.sent, id=excluded.id
  WHERE excluded.sent > newest_applied.sent
)sql";
// A build without counts applies a sender's payloads without moving the count held of them: where
// the notes hold a payload of the same sender, kind and target applied after the count was noted
// (a later rowid, another payload), the count no longer tells what is newest, and goes; the times
// filled from the notes order that sender's next payloads until one with a count applies.
constexpr char kForgetOvertakenCounts[] = R"sql(
DELETE FROM newest_counts WHERE EXISTS (SELECT 1 FROM applied_payloads AS noted
  WHERE noted.sender=newest_counts.sender AND noted.kind=newest_counts.kind AND noted.target=newest_counts.target
    AND noted.rowid > newest_counts.noted AND noted.id != newest_counts.id)
)sql";
// The build before set leave marks from the records that list a member, at the time of the admin's
// clock, and so compared a member's leave with another device's clock: at the admin when it added
// a member back (kept under the record's key, "card:..."), and at a member for everyone a record
// listed but the user, all under the one id of that record. This build orders a leave by the record
// version the leaver held, or by the member's own times; those marks go, and what the notes say of
// the members' own leaves is filled again (kFillNewestApplied, after this). A member's marks from
// a record are told by their id, which one record gave several people: a leave, an
// acknowledgement or the user's own leave is one person's payload, under an id of its own (one
// without an id is keyed by its digest, "#...", which two people's leaves made in the same
// millisecond could share, and stays); the marks of people a record left out share the identity
// kSeenOutMark (?4), and stay. Should two people's payloads share an id all the same, what their
// notes still hold is filled again. A mark of a record that the same record gave no one else here
// (the admin's, in a group of two, or that of someone a later record dropped) cannot be told from a
// leave whose note was trimmed, and stays. This runs only on a file not sealed as this build
// closed it (another build wrote in it since, or this one crashed; kNotesNow).
constexpr char kForgetRecordLeaveMarks[] = R"sql(
DELETE FROM newest_applied WHERE kind=?3 AND (id LIKE 'card:%' OR rowid IN (
  SELECT rowid FROM newest_applied WHERE kind=?3 AND id != ?4 AND substr(id, 1, 1) != '#'
    AND (target, id) IN (SELECT target, id FROM newest_applied WHERE kind=?3 GROUP BY target, id HAVING count(*) > 1)))
)sql";
// own_groups as the groups a file holds say it: a group whose admin is the user (the sender of the
// user's own rows; the one admin without a peers row, since every other one sent a record) is one
// the user made, any other one its admin added the user to (only the admin sends records). A row
// an older build made the user's own step for a group someone else runs (the user wrote in it or
// added people to it) becomes that admin's; a row naming who added the user stays as it is. On a
// file only this build wrote it changes nothing, but for a group the user made and handed over,
// whose new admin added the user back: that one counts as the new admin's add.
constexpr char kDeriveOwnGroups[] = R"sql(
UPDATE own_groups SET added_by=(SELECT admin FROM groups WHERE groups.id=own_groups.id)
  WHERE added_by='' AND id IN (SELECT id FROM groups WHERE admin NOT IN (SELECT sender FROM messages WHERE mine=1 LIMIT 1)
                                                     AND admin IN (SELECT id FROM peers));
INSERT OR IGNORE INTO own_groups(id, added_by)
  SELECT id, CASE WHEN admin IN (SELECT sender FROM messages WHERE mine=1 LIMIT 1) OR admin NOT IN (SELECT id FROM peers)
                  THEN '' ELSE admin END
  FROM groups;
)sql";

// The removal records, apart from the batch above: the rebuild of an older file makes the table
// first and its indexes once the rows are in (one pass each, where indexes kept up row by row
// would write their pages again and again).
constexpr char kRemovedTable[] = R"sql(
CREATE TABLE IF NOT EXISTS removed_messages(
  sender TEXT NOT NULL,
  convo TEXT NOT NULL,
  id TEXT NOT NULL,
  deleted_by_sender INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL,
  PRIMARY KEY(sender, convo, id)
);
)sql";
constexpr char kRemovedIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS removed_messages_age ON removed_messages(deleted_by_sender, removed);
CREATE INDEX IF NOT EXISTS removed_messages_sender ON removed_messages(sender, deleted_by_sender, removed);
)sql";

// A rebuild on open copies a table, its key and its indexes in one transaction: the new pages go
// to the write-ahead log, and at the commit's checkpoint into the file while the log still holds
// them; the old table's pages are only freed inside the file. Measured, that peaks at about 3.4
// times the old table's pages (with its indexes) beyond what the folder held; four times is asked.
constexpr std::uint64_t kRebuildRoomFactor = 4;
constexpr std::uint64_t kMegabyte = 1'000'000;

constexpr char kSpkiTable[] = "peers";
constexpr char kSpkiDefinition[] = "spki BLOB NOT NULL DEFAULT x''";
// An owed change's sends so far and when (wall-clock ms) it is next due; rows of an older file
// read as never sent, so they go at the next chance.
constexpr char kOwedTable[] = "owed_changes";
constexpr char kOwedSendsDefinition[] = "sends INTEGER NOT NULL DEFAULT 0";
constexpr char kOwedDueDefinition[] = "due INTEGER NOT NULL DEFAULT 0";
// A message's id on the wire where it differs from its id here; NULL (the default, so older rows
// need no rewrite and adding it copies nothing) where they are the same. The index holds only the
// rows that have one.
constexpr char kMessagesTable[] = "messages";
constexpr char kOriginDefinition[] = "origin TEXT";
constexpr char kOriginIndex[] =
    "CREATE INDEX IF NOT EXISTS messages_origin ON messages(origin) WHERE origin IS NOT NULL;";
constexpr char kOwedOutOfSightDefinition[] = "out_of_sight INTEGER NOT NULL DEFAULT 0";
// The time (the sender's ts) of the newest edit applied to a message, and per reactor the time and
// key of the newest reaction applied, as {"<reactor>":[ts,"<key>"],...}; rows of an older file
// read as never edited nor reacted to by a peer.
constexpr char kEditSentDefinition[] = "edit_sent INTEGER NOT NULL DEFAULT 0";
constexpr char kReactionSentDefinition[] = "reaction_sent TEXT NOT NULL DEFAULT '{}'";
// Each reactor's reaction payloads a message holds (apply_reaction_in_order). The builds before
// leave it as it is; what they applied shows in reaction_sent, which this build starts again from.
constexpr char kReactionHeldDefinition[] = "reaction_held TEXT NOT NULL DEFAULT '{}'";
// The latest ts of an edit the build before kept apart as dated ahead (see NewestApplied's `ahead`);
// this build reads it and writes 0.
constexpr char kEditAheadDefinition[] = "edit_ahead INTEGER NOT NULL DEFAULT 0";
// An older file kept that order in the notes of applied payloads, whose target is the message's id
// here (fill_edit_sent, fill_reaction_sent), read as the order reads them.
constexpr char kFillEditSent[] =
    "UPDATE messages SET edit_sent=noted.sent FROM (SELECT target, max(sent) AS sent FROM " KOR_ORDERED_NOTES
    " WHERE kind='edit' GROUP BY target) AS noted WHERE messages.id=noted.target AND messages.edit_sent < noted.sent";
// The notes of reactions, a message's in a row (the index on kind and target gives that order).
constexpr char kReactionNotes[] =
    "SELECT target, sender, sent, id FROM " KOR_ORDERED_NOTES " WHERE kind='react' ORDER BY target";
constexpr char kReactionSentOf[] = "SELECT reaction_sent FROM messages WHERE id=?1";
constexpr char kFilledReactionSent[] = "UPDATE messages SET reaction_sent=?2 WHERE id=?1";

// Who is out of a group and since when (see the messenger's leaves.hpp). At every device the groups
// the user left and is still out of (groups_left); the marks an earlier build kept at a member of the
// people a record left out (seen_out, read no more). At a group's admin, every time one the member
// dated: per member and group, `out_time` what the member dated out of the group or before the admin
// removed it, `out_acked` its earliest acknowledgement, since then, of a record that did not list it,
// `left_at` the time of the leave that last took it out, `in_time` its earliest acknowledgement of the
// record of version `added` (or a later one) that made it a member; the identities of each member's
// leaves the admin applied or heard while the member was out; per group, the version this build last
// stored as its admin (marks_version: a group another build moved since is placed anew); and the
// leaves an earlier build held (held_leaves, and early changes whose target is a group, taken in at
// every opening and left where they are for the build before), which this build decides once, at
// its next tick, and drops. Builds before them ignore these tables.
constexpr char kLeaveTables[] = R"sql(
CREATE TABLE IF NOT EXISTS seen_out(
  member TEXT NOT NULL,
  group_id TEXT NOT NULL,
  PRIMARY KEY(member, group_id)
);
CREATE TABLE IF NOT EXISTS groups_left(group_id TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS member_marks(
  member TEXT NOT NULL,
  group_id TEXT NOT NULL,
  out_time INTEGER,
  out_acked INTEGER,
  left_at INTEGER,
  in_time INTEGER,
  added INTEGER,
  PRIMARY KEY(member, group_id)
);
CREATE TABLE IF NOT EXISTS member_leaves(
  member TEXT NOT NULL,
  group_id TEXT NOT NULL,
  key TEXT NOT NULL,
  PRIMARY KEY(member, group_id, key)
);
CREATE TABLE IF NOT EXISTS marks_version(group_id TEXT PRIMARY KEY, ver INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS held_leaves(
  member TEXT NOT NULL,
  group_id TEXT NOT NULL,
  key TEXT NOT NULL,
  payload TEXT NOT NULL,
  sent INTEGER NOT NULL,
  held_at INTEGER NOT NULL,
  hold_ms INTEGER NOT NULL,
  PRIMARY KEY(member, group_id)
);
)sql";
// Served by early_changes_target: the targets that are group ids. held_at and hold_ms only fill
// the columns an earlier build of this table reads.
constexpr char kTakeInHeldLeaves[] = R"sql(
INSERT OR IGNORE INTO held_leaves(member,group_id,key,payload,sent,held_at,hold_ms)
  SELECT early.sender, early.target, early.key, early.payload, coalesce(json_extract(early.payload, '$.ts'), 0),
         early.noted, max(0, coalesce((SELECT max(sent, ahead) FROM newest_applied WHERE sender=early.sender
           AND kind=?1 AND target=early.target), 0) - coalesce(json_extract(early.payload, '$.ts'), 0))
  FROM early_changes AS early WHERE early.target >= 'g:' AND early.target < 'g;' AND json_valid(early.payload)
    AND json_extract(early.payload, '$.k') = ?1
)sql";

// The setting in force of each chat's disappearing timer, its writer and its place in the chat's
// order (ChatTimerOrder). Builds before it ordered a peer's timers against that peer's own alone:
// the table starts from, and after such a build wrote in the file takes in, each peer's newest
// timer the order holds, at its count or its time, where that comes later than what the table
// says (kFillChatTimers). A setting the user made under such a build is not known there, and so
// the user's next one goes past that peer's.
constexpr char kChatTimersTable[] =
    "CREATE TABLE chat_timers(convo TEXT PRIMARY KEY, writer TEXT NOT NULL, count INTEGER NOT NULL);";
constexpr char kFillChatTimers[] = R"sql(
INSERT INTO chat_timers(convo,writer,count)
  SELECT newest.sender, newest.sender, max(newest.sent, coalesce((SELECT count FROM newest_counts AS counted
           WHERE counted.sender=newest.sender AND counted.kind='timer' AND counted.target=newest.sender), 0))
  FROM newest_applied AS newest WHERE newest.kind='timer' AND newest.target=newest.sender
  ON CONFLICT(convo) DO UPDATE SET writer=excluded.writer, count=excluded.count WHERE excluded.count > chat_timers.count
)sql";

// How this build knows that a build which does not keep that order wrote in the file since this
// one closed it. Every payload such a build applies leaves a new note of applied payloads: a new
// row, whose rowid is beyond the last (or, where rows were taken away first, whose applied time is
// beyond the latest), so what kNotesNow reads changes; nothing this build does at opening changes
// it. A group record such a build takes in leaves no note, but the build before set leave marks
// from it (kForgetRecordLeaveMarks): the reading holds the rows of newest_applied too, their number
// and last rowid, which every mark written anew moves past. The builds that do not keep this
// reading seal one without those two (if they seal at all), which never reads as this one, so a
// file such a build closed is filled once at the next opening. And a build stores the records it
// takes in: the reading holds the sum of the groups' versions, which every record stored moves on. Closing, this build
// keeps that reading (seal_database); opening, it takes it away, so a file it crashed with is not sealed. A file not
// sealed, or whose notes read otherwise, is filled again. (The groups such a build stores are derived again at every
// opening: kDeriveOwnGroups.)
constexpr char kSealTable[] = "CREATE TABLE IF NOT EXISTS notes_at_close(notes TEXT NOT NULL);";
constexpr char kNotesNow[] =
    "SELECT (SELECT count(*) FROM applied_payloads) || ' ' || (SELECT coalesce(max(rowid), 0) FROM applied_payloads) "
    "|| ' ' || (SELECT coalesce(max(applied), 0) FROM applied_payloads) || ' ' || (SELECT count(*) FROM "
    "newest_applied) || ' ' || (SELECT coalesce(max(rowid), 0) FROM newest_applied) || ' ' || (SELECT "
    "coalesce(sum(ver), 0) FROM groups) AS notes";
constexpr char kNotesAtClose[] = "SELECT notes FROM notes_at_close";
constexpr char kUnseal[] = "DELETE FROM notes_at_close;";
constexpr char kSeal[] = "INSERT INTO notes_at_close(notes) VALUES(?1)";

// The database holds every message, so a new one is made 0600 before SQLite opens it (SQLite
// would make it 0644 less the umask); SQLite gives its -wal and -shm the database's mode. An
// existing file is left as it is.
Result<void> create_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return fail(Errc::kIo, fmt::format("open: cannot create {}: {}", file.string(), std::strerror(errno)));
}

std::mutex& free_room_mutex() {
  static std::mutex mutex;
  return mutex;
}
FreeRoomProbe& free_room_probe() {
  static FreeRoomProbe probe;
  return probe;
}

Result<std::uint64_t> statvfs_free_room(const std::filesystem::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) {
    return fail(Errc::kIo, fmt::format("statvfs {}: {}", folder.string(), std::strerror(errno)));
  }
  return static_cast<std::uint64_t>(disk.f_bavail) * static_cast<std::uint64_t>(disk.f_frsize);
}

Result<std::uint64_t> free_room(const std::filesystem::path& folder) {
  FreeRoomProbe probe;
  {
    std::lock_guard lock(free_room_mutex());
    probe = free_room_probe();
  }
  return probe ? probe(folder) : statvfs_free_room(folder);
}

// The bytes of `table`'s pages with its key's and indexes' (dbstat); where this SQLite has no
// dbstat, the whole file's, which holds them.
Result<std::uint64_t> table_bytes(sqlite3* db, std::string_view table) {
  Result<Stmt> stat = prepare(db,
                              "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name IN "
                              "(SELECT name FROM sqlite_master WHERE tbl_name=?1)");
  if (!stat) stat = prepare(db, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  if (!stat) return tl::unexpected(stat.error());
  if (sqlite3_bind_parameter_count(stat->get()) == 1) KOR_TRY(bind_text(stat->get(), 1, table));
  if (KOR_TRY(step(stat->get())) != Step::kRow) return fail(Errc::kIo, "no size for " + std::string(table));
  return static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(stat->get(), 0)));
}

tl::unexpected<Error> no_room_for_rebuild(const std::filesystem::path& folder, std::uint64_t needed,
                                          std::uint64_t free) {
  return fail(Errc::kFull, fmt::format("Korvane needs {} MB free on {} to update its database; {} MB are free.",
                                       (needed + kMegabyte - 1) / kMegabyte, folder.string(), free / kMegabyte));
}

// Files made before removal records were keyed by sender, conversation and id kept them by id
// alone. SQLite cannot change a table's key in place: the rows move to a table of the current
// shape, which then gets its indexes, all at once or not at all.
//
// Only when the data folder (`folder`) has the room the rebuild may take; otherwise nothing is
// written and the error says what is needed. A rebuild that fails all the same is rolled back and
// its pages, which stay in the write-ahead log, are given back by emptying the log, so the file
// and the disk are as they were found.
Result<void> rekey_removed_messages(sqlite3* db, const std::filesystem::path& folder) {
  Stmt probe = KOR_TRY(prepare(db, "SELECT pk FROM pragma_table_info('removed_messages') WHERE name='id'"));
  if (KOR_TRY(step(probe.get())) == Step::kDone) return {};  // no table yet: the batch makes it
  if (KOR_TRY(column_int(probe.get(), "pk", 0)) != 1) return {};
  probe.reset();
  const std::uint64_t needed = kRebuildRoomFactor * KOR_TRY(table_bytes(db, "removed_messages"));
  // A folder whose room cannot be read is not refused: the rebuild still fails cleanly.
  if (Result<std::uint64_t> room = free_room(folder); room && *room < needed) {
    return no_room_for_rebuild(folder, needed, *room);
  }
  Result<void> rebuilt = [&]() -> Result<void> {
    Transaction transaction = KOR_TRY(Transaction::begin(db));
    KOR_TRY(exec_batch(db, "ALTER TABLE removed_messages RENAME TO removed_messages_by_id;"));
    KOR_TRY(exec_batch(db, kRemovedTable));
    KOR_TRY(exec_batch(db,
                       "INSERT INTO removed_messages(sender,convo,id,deleted_by_sender,removed) "
                       "SELECT sender,convo,id,deleted_by_sender,removed FROM removed_messages_by_id;"
                       "DROP TABLE removed_messages_by_id;"));
    KOR_TRY(exec_batch(db, kRemovedIndexes));
    return transaction.commit();
  }();
  // Emptied either way: after a commit the pages are in the file too; after a rollback they are
  // of no use. (A rolled-back transaction leaves the log as long as it grew, until a later
  // checkpoint resets it.)
  (void)exec_batch(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!rebuilt && rebuilt.error().code == Errc::kFull) {
    return no_room_for_rebuild(folder, needed, free_room(folder).value_or(0));
  }
  return rebuilt;
}

// One of the statements that fill the order, prepared with the leave marks' kind as ?3 and the
// seen-out mark's identity as ?4 where it has them.
Result<Stmt> prepare_ordered(sqlite3* db, const char* sql) {
  Stmt stmt = KOR_TRY(prepare(db, sql));
  const int parameters = sqlite3_bind_parameter_count(stmt.get());
  if (parameters >= 3) KOR_TRY(bind_text(stmt.get(), 3, kLeaveMarkKind));
  if (parameters >= 4) KOR_TRY(bind_text(stmt.get(), 4, kSeenOutMark));
  return stmt;
}

// Adds the column `definition` describes when `table` lacks it; whether it did.
Result<bool> add_missing_column(sqlite3* db, std::string_view table, std::string_view definition) {
  const auto blank = std::find_if(definition.begin(), definition.end(),
                                  [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  const std::string_view column = definition.substr(0, static_cast<std::size_t>(blank - definition.begin()));
  Stmt probe = KOR_TRY(prepare(db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name=?1", table)));
  KOR_TRY(bind_text(probe.get(), 1, column));
  if (KOR_TRY(step(probe.get())) == Step::kRow) return false;
  probe.reset();
  Stmt alter = KOR_TRY(prepare(db, fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition)));
  KOR_TRY(run(alter.get()));
  return true;
}

// Each reactor's newest reaction that the notes of one message (`target`) hold, and the
// statements that read and write the message's column.
struct NotedReactions {
  std::string target{};
  std::map<std::string, NewestApplied> newest{};  // per reactor
  Stmt read{};
  Stmt write{};
};

// Writes the notes' newest reactions where they are later than what the message's column says; a
// message not held is left alone.
Result<void> merge_noted_reactions(NotedReactions& noted) {
  if (noted.newest.empty()) return {};
  rewind(noted.read.get());
  KOR_TRY(bind_text(noted.read.get(), 1, noted.target));
  if (KOR_TRY(step(noted.read.get())) == Step::kDone) return {};
  Json times = detail::read_reaction_sent(noted.read.get(), 0);
  bool changed = false;
  for (const auto& [reactor, note] : noted.newest) {
    const std::optional<NewestApplied> held = detail::newest_reaction(times, reactor);
    if (held && held->sent >= note.sent) continue;
    const NewestApplied& newest = note;
    times[reactor] = detail::reaction_entry(newest);
    changed = true;
  }
  if (!changed) return {};
  rewind(noted.write.get());
  KOR_TRY(bind_text(noted.write.get(), 1, noted.target));
  KOR_TRY(bind_text(noted.write.get(), 2, write_canonical_json(times)));
  return run(noted.write.get());
}

// messages.reaction_sent from the notes of reactions: read as apply_reaction_in_order reads it, so
// a text it takes for "nothing applied yet" is filled, never refused. A note of another shape than
// this program writes is not one it made, and is passed over.
Result<void> fill_reaction_sent(sqlite3* db) {
  Stmt notes = KOR_TRY(prepare_ordered(db, kReactionNotes));
  NotedReactions noted;
  noted.read = KOR_TRY(prepare(db, kReactionSentOf));
  noted.write = KOR_TRY(prepare(db, kFilledReactionSent));
  while (KOR_TRY(step(notes.get())) == Step::kRow) {
    Result<std::string> target = column_text(notes.get(), "target", 0);
    Result<std::string> reactor = column_text(notes.get(), "sender", 1);
    Result<std::int64_t> sent = column_int(notes.get(), "sent", 2);
    Result<std::string> key = column_text(notes.get(), "id", 3);
    if (!target || !reactor || !sent || !key) continue;
    if (*target != noted.target) {
      KOR_TRY(merge_noted_reactions(noted));
      noted.target = std::move(*target);
      noted.newest.clear();
    }
    auto [newest, added] = noted.newest.try_emplace(std::move(*reactor), NewestApplied{.sent = *sent, .id = *key});
    if (!added && *sent > newest->second.sent) {
      newest->second.sent = *sent;
      newest->second.id = std::move(*key);
    }
  }
  return merge_noted_reactions(noted);
}

// Every fill of the order the notes keep, in the caller's transaction. No clock is read: each note
// orders at its sender's own time.
Result<void> fill_order_from_notes(sqlite3* db) {
  for (const char* sql : {kForgetRecordLeaveMarks, kFillNewestApplied, kFillEditSent}) {
    Stmt stmt = KOR_TRY(prepare_ordered(db, sql));
    KOR_TRY(run(stmt.get()));
  }
  return fill_reaction_sent(db);
}

Result<std::int64_t> schema_version(sqlite3* db) {
  Stmt stmt = KOR_TRY(prepare(db, "PRAGMA user_version"));
  if (KOR_TRY(step(stmt.get())) != Step::kRow) return fail(Errc::kIo, "no user_version");
  return sqlite3_column_int64(stmt.get(), 0);
}

Result<bool> table_exists(sqlite3* db, std::string_view table) {
  Stmt probe = KOR_TRY(prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1"));
  KOR_TRY(bind_text(probe.get(), 1, table));
  return KOR_TRY(step(probe.get())) == Step::kRow;
}

// Runs `batch`, which makes `table`, unless the table is there; whether it did.
Result<bool> make_table(sqlite3* db, std::string_view table, const char* batch) {
  if (KOR_TRY(table_exists(db, table))) return false;
  KOR_TRY(exec_batch(db, batch));
  return true;
}

// What kNotesNow reads.
Result<std::string> notes_now(sqlite3* db) {
  Stmt stmt = KOR_TRY(prepare(db, kNotesNow));
  if (KOR_TRY(step(stmt.get())) != Step::kRow) return fail(Errc::kIo, "no reading of the notes");
  return column_text(stmt.get(), "notes", 0);
}

// What seal_database kept when this build last closed the file, if it did and no one has opened it
// since.
Result<std::optional<std::string>> notes_at_close(sqlite3* db) {
  Stmt stmt = KOR_TRY(prepare(db, kNotesAtClose));
  if (KOR_TRY(step(stmt.get())) != Step::kRow) return std::optional<std::string>();
  Result<std::string> notes = column_text(stmt.get(), "notes", 0);
  if (!notes) return std::optional<std::string>();  // not what this build writes: not sealed
  return std::optional<std::string>(std::move(*notes));
}

// Brings the order and the contacts this build keeps beside the notes up to date, all of it or
// nothing, and takes the seal away: the columns and tables a file lacks are made and filled from
// its notes, and so is a file of an older version, or one another build (or this one, crashing) had
// last; the groups without a row in own_groups get one. The file then reads as kSchemaVersion.
Result<void> fill_what_older_builds_left(sqlite3* db, bool older) {
  const std::optional<std::string> sealed = KOR_TRY(notes_at_close(db));
  // A file sealed without newest_applied is not one this build closed.
  const bool written_since =
      older || !sealed || !KOR_TRY(table_exists(db, "newest_applied")) || *sealed != KOR_TRY(notes_now(db));
  Transaction transaction = KOR_TRY(Transaction::begin(db));
  bool made = KOR_TRY(add_missing_column(db, kMessagesTable, kEditSentDefinition));
  made = KOR_TRY(add_missing_column(db, kMessagesTable, kReactionSentDefinition)) || made;
  KOR_TRY(add_missing_column(db, kMessagesTable, kReactionHeldDefinition));
  made = KOR_TRY(add_missing_column(db, kMessagesTable, kEditAheadDefinition)) || made;
  made = KOR_TRY(make_table(db, "newest_applied", kNewestAppliedTable)) || made;
  made = KOR_TRY(add_missing_column(db, "newest_applied", kNewestAheadDefinition)) || made;
  KOR_TRY(make_table(db, "own_groups", kOwnGroupsTable));
  const bool timers_made = KOR_TRY(make_table(db, "chat_timers", kChatTimersTable));
  if (made || written_since) {
    KOR_TRY(exec_batch(db, kForgetOvertakenCounts));
    KOR_TRY(fill_order_from_notes(db));
  }
  if (made || written_since || timers_made) KOR_TRY(exec_batch(db, kFillChatTimers));
  KOR_TRY(exec_batch(db, kDeriveOwnGroups));
  if (sealed) KOR_TRY(exec_batch(db, kUnseal));
  if (older) KOR_TRY(exec_batch(db, fmt::format("PRAGMA user_version={};", kSchemaVersion).c_str()));
  return transaction.commit();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

Result<Db> open_database(const std::filesystem::path& file) {
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  KOR_TRY(create_private_file(file));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, kFlags, allocating_vfs_name());
  Db db(raw);  // closed on every early return, so a failed open leaves no connection behind
  if (rc != SQLITE_OK) {
    if (!db) return fail(Errc::kIo, fmt::format("open: {}", sqlite3_errstr(rc)));
    return sqlite_error(db.get(), "open");
  }
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) return sqlite_error(db.get(), "busy timeout");
  // Before anything is written: a newer build's file is left as that build left it.
  const std::int64_t version = KOR_TRY(schema_version(db.get()));
  if (version > kSchemaVersion) {
    return fail(Errc::kStale,
                fmt::format("The data folder {} was last used by a newer version of Korvane; this version cannot "
                            "open it.",
                            file.parent_path().string()));
  }
  KOR_TRY(exec_batch(db.get(), kPragmas));
  KOR_TRY(rekey_removed_messages(db.get(), file.parent_path()));
  KOR_TRY(exec_batch(db.get(), kSchema));
  KOR_TRY(exec_batch(db.get(), kRemovedTable));
  KOR_TRY(exec_batch(db.get(), kRemovedIndexes));
  KOR_TRY(ensure_column(db.get(), kSpkiTable, kSpkiDefinition));
  KOR_TRY(ensure_column(db.get(), kOwedTable, kOwedSendsDefinition));
  KOR_TRY(ensure_column(db.get(), kOwedTable, kOwedDueDefinition));
  KOR_TRY(ensure_column(db.get(), kMessagesTable, kOriginDefinition));
  KOR_TRY(exec_batch(db.get(), kOriginIndex));
  KOR_TRY(ensure_column(db.get(), kOwedTable, kOwedOutOfSightDefinition));
  KOR_TRY(ensure_column(db.get(), "applied_payloads", kAppliedAheadDefinition));
  KOR_TRY(exec_batch(db.get(), kSealTable));
  KOR_TRY(exec_batch(db.get(), kLeaveTables));
  KOR_TRY(fill_what_older_builds_left(db.get(), version < kSchemaVersion));
  {
    Stmt take_in = KOR_TRY(prepare(db.get(), kTakeInHeldLeaves));
    KOR_TRY(bind_text(take_in.get(), 1, kLeaveMarkKind));
    KOR_TRY(run(take_in.get()));
  }
  return db;
}

void set_free_room_probe_for_testing(FreeRoomProbe probe) {
  std::lock_guard lock(free_room_mutex());
  free_room_probe() = std::move(probe);
}

Result<void> seal_database(sqlite3* db) {
  const std::string notes = KOR_TRY(notes_now(db));
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(exec_batch(db, kUnseal));
    Stmt seal = KOR_TRY(prepare(db, kSeal));
    KOR_TRY(bind_text(seal.get(), 1, notes));
    return run(seal.get());
  });
}

Result<void> ensure_column(sqlite3* db, std::string_view table, std::string_view definition) {
  return add_missing_column(db, table, definition).map([](bool) {});
}

}  // namespace korvane::app