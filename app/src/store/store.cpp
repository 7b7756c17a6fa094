#include "korvane/app/store/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "korvane/core/hex.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"

namespace korvane::app {
namespace {

constexpr char kLogTarget[] = "korvane_desktop::store";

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
CREATE VIEW IF NOT EXISTS note_contacts(id) AS
  WITH RECURSIVE member(rest, id) AS (
    SELECT members || ',', '' FROM groups WHERE active=1
    UNION ALL SELECT substr(rest, instr(rest, ',') + 1), substr(rest, 1, instr(rest, ',') - 1) FROM member WHERE rest != ''
  )
  SELECT id FROM peers WHERE accepted=1 AND id IS NOT NULL UNION SELECT id FROM member WHERE id != '';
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
// Ids made here for inbound messages whose wire id is taken: as long as the ids peers make.
constexpr std::size_t kLocalIdBytes = 10;
constexpr char kOwedOutOfSightDefinition[] = "out_of_sight INTEGER NOT NULL DEFAULT 0";
// The time (the sender's ts) of the newest edit applied to a message, and per reactor the time and
// key of the newest reaction applied, as {"<reactor>":[ts,"<key>"],...}; rows of an older file
// read as never edited nor reacted to by a peer.
constexpr char kEditSentDefinition[] = "edit_sent INTEGER NOT NULL DEFAULT 0";
constexpr char kReactionSentDefinition[] = "reaction_sent TEXT NOT NULL DEFAULT '{}'";

// The only columns `set_peer_field` may write; the statement text takes its column name from
// here, never from the caller's text.
constexpr std::array<std::string_view, 6> kPeerFields = {"timer",    "pinned",   "blocked",
                                                         "accepted", "verified", "archived"};

constexpr char kSelectPeer[] = "SELECT * FROM peers WHERE id=?1";
constexpr char kSelectAllPeers[] = "SELECT * FROM peers";
constexpr char kInsertPeerStub[] =
    "INSERT OR IGNORE INTO peers(id,name,emoji,color,status,pub,card,spki,first_seen,last_seen) "
    "VALUES(?1,?2,?3,?4,'',?5,x'',?6,?7,0)";
constexpr char kSelectPref[] = "SELECT value FROM prefs WHERE key=?1";
constexpr char kUpsertPref[] =
    "INSERT INTO prefs(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

constexpr char kInsertMessage[] =
    "INSERT OR IGNORE INTO messages(id,convo,sender,kind,body,ts,status,mine,expires,reactions,reply_to,quote,"
    "quote_author,edited,origin)\n"
    "      VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";
constexpr char kSelectMessage[] = "SELECT * FROM messages WHERE id=?1";
// kHeldMessagesStatement and kIdTakenStatement are in the header.
constexpr char kOwnMessagesSince[] =
    "SELECT * FROM messages WHERE convo=?1 AND mine=1 AND ts>?2 AND kind IN "
    "('text','sticker','poll','image','file','voice') ORDER BY ts";
constexpr char kUnsentMessages[] =
    "SELECT * FROM messages WHERE convo=?1 AND mine=1 AND status<?2 AND kind IN ('text','sticker','poll','wave') "
    "ORDER BY ts";
constexpr char kRaiseStatus[] = "UPDATE messages SET status=?2 WHERE id=?1 AND mine=1 AND status<?2";
constexpr char kRaiseStatusInConvo[] =
    "UPDATE messages SET status=?2 WHERE id=?1 AND mine=1 AND status<?2 AND convo=?3";
constexpr char kEditBody[] = "UPDATE messages SET body=?2, edited=1 WHERE id=?1 AND kind IN ('text','room')";
constexpr char kEditBodyInOrder[] =
    "UPDATE messages SET body=?2, edited=1, edit_sent=?3 WHERE id=?1 AND kind IN ('text','room') AND edit_sent<=?3";
constexpr char kSelectReactionSent[] = "SELECT reaction_sent FROM messages WHERE id=?1";
constexpr char kSetReactionSent[] = "UPDATE messages SET reaction_sent=?2 WHERE id=?1";
constexpr char kMarkDeleted[] = "UPDATE messages SET kind='deleted', body='', reactions='{}' WHERE id=?1";
// A reply's quote is a copy of the quoted message's preview: these rewrite the copies a
// conversation holds of the message with wire id ?1 (the convo index finds the conversation's
// rows). Of a message held here the replies naming its sender as the quoted author, or no author;
// of one not held, only replies naming its sender.
constexpr char kRequoteHeld[] =
    "UPDATE messages SET quote=?2 WHERE convo=?3 AND reply_to=?1 AND (quote_author IS NULL OR quote_author IN ('',?4)) "
    "AND quote IS NOT NULL";
constexpr char kRequoteBySender[] =
    "UPDATE messages SET quote=?2 WHERE convo=?3 AND reply_to=?1 AND quote_author=?4 AND quote IS NOT NULL";
constexpr char kSetReactions[] = "UPDATE messages SET reactions=?2 WHERE id=?1";
constexpr char kConversations[] =
    "SELECT convo, MAX(ts) AS last, SUM(CASE WHEN mine=0 AND status=?1 THEN 1 ELSE 0 END) AS unread\n"
    "      FROM messages WHERE kind != 'sys' OR mine=1 GROUP BY convo ORDER BY last DESC";
constexpr char kLastMessage[] = "SELECT * FROM messages WHERE convo=?1 ORDER BY ts DESC LIMIT 1";
constexpr char kReplaceGroup[] = "INSERT OR REPLACE INTO groups(id,admin,members,ver,active) VALUES(?1,?2,?3,?4,?5)";
constexpr char kUpsertGroupPeer[] =
    "INSERT INTO peers(id,name,emoji,color,status,pub,card,accepted,first_seen,last_seen) "
    "VALUES(?1,?2,?3,?4,'',x'',x'',1,?5,?5)\n"
    "      ON CONFLICT(id) DO UPDATE SET name=excluded.name, emoji=excluded.emoji, color=excluded.color";
constexpr char kSelectGroup[] = "SELECT * FROM groups WHERE id=?1";
constexpr char kActiveGroups[] = "SELECT id FROM groups WHERE active=1";
constexpr char kAddGroupAck[] = "INSERT OR IGNORE INTO group_acks(msg,member) VALUES(?1,?2)";
constexpr char kGroupAckMembers[] = "SELECT member FROM group_acks WHERE msg=?1";
// Whether `member` acknowledged any record of the group: ?1 is "card:<group id>:".
constexpr char kAckedAnyRecord[] = "SELECT 1 FROM group_acks WHERE member=?2 AND substr(msg,1,length(?1))=?1 LIMIT 1";
constexpr char kPutGroupLeave[] = "INSERT OR REPLACE INTO group_leaves(id,handover) VALUES(?1,?2)";
constexpr char kSelectGroupLeave[] = "SELECT * FROM group_leaves WHERE id=?1";
constexpr char kSelectGroupLeaves[] = "SELECT * FROM group_leaves";
constexpr char kDeleteGroupLeave[] = "DELETE FROM group_leaves WHERE id=?1";
constexpr char kNoteApplied[] =
    "INSERT OR IGNORE INTO applied_payloads(sender,id,kind,target,sent,applied) VALUES(?1,?2,?3,?4,?5,?6)";
constexpr char kIsApplied[] = "SELECT 1 FROM applied_payloads WHERE sender=?1 AND id=?2";
constexpr char kNewestApplied[] = "SELECT MAX(sent) AS newest FROM applied_payloads WHERE kind=?1 AND target=?2";
constexpr char kTrimApplied[] =
    "DELETE FROM applied_payloads WHERE rowid IN (SELECT rowid FROM applied_payloads WHERE sender=?1 "
    "ORDER BY applied DESC, rowid DESC LIMIT -1 OFFSET ?2)";
constexpr char kPruneAppliedByAge[] = "DELETE FROM applied_payloads WHERE applied < ?1";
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
constexpr char kDropEarlyChanges[] = "DELETE FROM early_changes WHERE target=?1";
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
constexpr char kOweChange[] = "INSERT INTO owed_changes(recipient,payload,made) VALUES(?1,?2,?3)";
constexpr char kOwedChangesFor[] =
    "SELECT key, recipient, payload, made, sends, due, out_of_sight FROM owed_changes WHERE recipient=?1 ORDER BY key";
constexpr char kOwedChangesSince[] =
    "SELECT key, recipient, payload, made, sends, due, out_of_sight FROM owed_changes WHERE made >= ?1 ORDER BY key";
constexpr char kDropOwedChange[] = "DELETE FROM owed_changes WHERE key=?1";
constexpr char kNoteOwedSent[] = "UPDATE owed_changes SET sends=?2, due=?3, out_of_sight=?4 WHERE key=?1";
// The edits of one message still owed to one recipient: a later edit or delete of that message
// makes them pointless, and an older text arriving after the newer one would show it again.
constexpr char kDropOwedEdits[] =
    "DELETE FROM owed_changes WHERE recipient=?1 AND CASE WHEN json_valid(payload) THEN "
    "json_extract(payload, '$.k')='edit' AND json_extract(payload, '$.r')=?2 ELSE 0 END";
constexpr char kPruneOwedByAge[] = "DELETE FROM owed_changes WHERE made < ?1";
constexpr char kPruneOwedByCount[] =
    "DELETE FROM owed_changes WHERE key IN (SELECT key FROM owed_changes ORDER BY key DESC LIMIT -1 OFFSET ?1)";

// The fixed list statements cannot fail to prepare or bind on a sound database: if they do, the
// file is not what this program made, and carrying on would show the user silently empty lists.
[[noreturn]] void fixed_statement_failed(const Error& error) {
  logger_for(kLogTarget)->error("fixed statement failed: {}", error.detail);
  fatal("the database cannot run a fixed statement");
}

template <class T>
T value_or_fatal(Result<T> result) {
  if (!result) fixed_statement_failed(result.error());
  return std::move(*result);
}

template <class T>
std::optional<T> fold(Result<std::optional<T>> result, std::string_view what) {
  if (!result) {
    logger_for(kLogTarget)->warn("{} failed: {}", what, result.error().detail);
    return std::nullopt;
  }
  return std::move(*result);
}

std::vector<std::string> split_list(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const std::size_t comma = std::min(joined.find(',', start), joined.size());
    if (comma > start) out.emplace_back(joined.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

std::map<std::string, std::string> parse_reactions(std::string_view text) {
  if (text == "{}") return {};  // most messages: spare the parser
  std::optional<Json> object = read_json_object(text);
  if (!object) return {};
  std::map<std::string, std::string> out;
  for (const auto& [reactor, emoji] : object->items()) {
    if (!emoji.is_string()) return {};
    out[reactor] = emoji.get<std::string>();
  }
  return out;
}

std::string write_reactions(const std::map<std::string, std::string>& reactions) {
  Json object = Json::object();
  for (const auto& [reactor, emoji] : reactions) object[reactor] = emoji;
  return write_canonical_json(object);
}

Result<GroupRow> group_from_row(sqlite3_stmt* stmt) {
  GroupRow group;
  group.id = KOR_TRY(column_text(stmt, "id", 0));
  group.admin = KOR_TRY(column_text(stmt, "admin", 1));
  group.members = split_list(KOR_TRY(column_text(stmt, "members", 2)));
  group.ver = KOR_TRY(column_int(stmt, "ver", 3));
  group.active = KOR_TRY(column_flag(stmt, "active", 4));
  return group;
}

Result<GroupLeave> group_leave_from_row(sqlite3_stmt* stmt) {
  GroupLeave leave;
  leave.id = KOR_TRY(column_text(stmt, "id", 0));
  leave.handover = KOR_TRY(column_flag(stmt, "handover", 1));
  return leave;
}

// Reads the single row a keyed SELECT yields, if any.
template <class T, class ReadRow>
Result<std::optional<T>> read_one(sqlite3* db, const char* sql, std::string_view key, ReadRow read_row) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, key));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::optional<T>();
  return std::optional<T>(KOR_TRY(read_row(stmt.get())));
}

// Every readable row of a prepared and bound statement. A row that fails to read is skipped; a
// failing step ends the list with what was read so far.
template <class T, class ReadRow>
std::vector<T> collect_rows(sqlite3_stmt* stmt, ReadRow read_row) {
  std::vector<T> out;
  for (;;) {
    Result<Step> stepped = step(stmt);
    if (!stepped) {
      logger_for(kLogTarget)->warn("list read ended early: {}", stepped.error().detail);
      break;
    }
    if (*stepped == Step::kDone) break;
    Result<T> row = read_row(stmt);
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

Result<CachedStmt> prepare_message_list(sqlite3* db, const char* sql, std::string_view convo, std::int64_t bound) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, convo));
  KOR_TRY(bind_int(stmt.get(), 2, bound));
  return stmt;
}

// kNew when the last statement on the connection wrote its row; an INSERT OR IGNORE that found
// its key taken changes nothing.
Stored stored_by_last_statement(sqlite3* db) { return sqlite3_changes(db) == 1 ? Stored::kNew : Stored::kAlreadyThere; }

Result<Stored> store_message(sqlite3* db, const MessageRow& m) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kInsertMessage));
  sqlite3_stmt* s = stmt.get();
  KOR_TRY(bind_text(s, 1, m.id));
  KOR_TRY(bind_text(s, 2, m.convo));
  KOR_TRY(bind_text(s, 3, m.sender));
  KOR_TRY(bind_text(s, 4, m.kind));
  KOR_TRY(bind_text(s, 5, m.body));
  KOR_TRY(bind_int(s, 6, m.ts));
  KOR_TRY(bind_int(s, 7, m.status));
  KOR_TRY(bind_int(s, 8, m.mine ? 1 : 0));
  KOR_TRY(bind_int(s, 9, m.expires));
  KOR_TRY(bind_text(s, 10, write_reactions(m.reactions)));
  KOR_TRY(bind_optional_text(s, 11, m.reply_to));
  KOR_TRY(bind_optional_text(s, 12, m.quote));
  KOR_TRY(bind_optional_text(s, 13, m.quote_author));
  KOR_TRY(bind_int(s, 14, m.edited ? 1 : 0));
  KOR_TRY(bind_optional_text(s, 15, m.origin));
  KOR_TRY(run(s));
  return stored_by_last_statement(db);
}

// Runs a write whose parameters `bind` sets.
template <class Bind>
Result<void> run_write(sqlite3* db, const char* sql, Bind bind) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind(stmt.get()));
  return run(stmt.get());
}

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

Result<void> bind_id_and_text(sqlite3_stmt* stmt, std::string_view id, std::string_view text) {
  KOR_TRY(bind_text(stmt, 1, id));
  return bind_text(stmt, 2, text);
}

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

Result<OwedChange> owed_from_row(sqlite3_stmt* stmt) {
  OwedChange owed;
  owed.key = KOR_TRY(column_int(stmt, "key", 0));
  owed.recipient = KOR_TRY(column_text(stmt, "recipient", 1));
  owed.payload = KOR_TRY(column_text(stmt, "payload", 2));
  owed.made = KOR_TRY(column_int(stmt, "made", 3));
  owed.sends = KOR_TRY(column_int(stmt, "sends", 4));
  owed.due = KOR_TRY(column_int(stmt, "due", 5));
  owed.out_of_sight = KOR_TRY(column_flag(stmt, "out_of_sight", 6));
  return owed;
}

// Runs `sql` with `value` as ?1; the number of rows it removed.
Result<std::int64_t> remove_rows(sqlite3* db, const char* sql, std::int64_t value) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind_int(stmt.get(), 1, value));
  KOR_TRY(run(stmt.get()));
  return sqlite3_changes(db);
}

// Removes the rows older than `before` by `by_age`, then the oldest beyond `keep_at_most` by
// `by_count`; the number removed.
Result<std::int64_t> prune_by_age_and_count(sqlite3* db, const char* by_age, const char* by_count, std::int64_t before,
                                            std::int64_t keep_at_most) {
  const std::int64_t old = KOR_TRY(remove_rows(db, by_age, before));
  return old + KOR_TRY(remove_rows(db, by_count, keep_at_most));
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
// sorts nothing.
Result<std::int64_t> prune_notes_within(sqlite3* db, const NotePruning& pruning, std::int64_t before,
                                        const NoteBudget& budget) {
  std::int64_t removed = KOR_TRY(remove_rows(db, pruning.by_age, before));
  std::int64_t left = KOR_TRY(count_rows(db, pruning.count));
  if (left - KOR_TRY(count_rows(db, pruning.count_contacts)) > budget.strangers) {
    const std::int64_t strangers = KOR_TRY(remove_rows(db, pruning.strangers, budget.strangers));
    removed += strangers;
    left -= strangers;
  }
  if (left > budget.in_all) removed += KOR_TRY(remove_rows(db, pruning.by_count, budget.in_all));
  return removed;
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
  KOR_TRY(ensure_column(db.get(), kMessagesTable, kEditSentDefinition));
  KOR_TRY(ensure_column(db.get(), kMessagesTable, kReactionSentDefinition));
  return db;
}

void set_free_room_probe_for_testing(FreeRoomProbe probe) {
  std::lock_guard lock(free_room_mutex());
  free_room_probe() = std::move(probe);
}

Result<void> ensure_column(sqlite3* db, std::string_view table, std::string_view definition) {
  const auto blank = std::find_if(definition.begin(), definition.end(),
                                  [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  const std::string_view column = definition.substr(0, static_cast<std::size_t>(blank - definition.begin()));
  Stmt probe = KOR_TRY(prepare(db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name=?1", table)));
  KOR_TRY(bind_text(probe.get(), 1, column));
  if (KOR_TRY(step(probe.get())) == Step::kRow) return {};
  probe.reset();
  Stmt alter = KOR_TRY(prepare(db, fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition)));
  return run(alter.get());
}

// ---------------------------------------------------------------------------------------------
// Peers and preferences

Result<PeerRow> peer_from_row(sqlite3_stmt* stmt) {
  PeerRow peer;
  peer.interests = split_list(KOR_TRY(column_text(stmt, "interests", 6)));
  peer.id = KOR_TRY(column_text(stmt, "id", 0));
  peer.name = KOR_TRY(column_text(stmt, "name", 1));
  peer.emoji = KOR_TRY(column_text(stmt, "emoji", 2));
  peer.color = KOR_TRY(column_int(stmt, "color", 3));
  peer.status = KOR_TRY(column_text(stmt, "status", 4));
  peer.gender = KOR_TRY(column_text(stmt, "gender", 5));
  peer.pub = KOR_TRY(column_blob(stmt, "pub", 7));
  peer.card = KOR_TRY(column_blob(stmt, "card", 8));
  peer.spki = KOR_TRY(column_blob(stmt, "spki", 17));
  peer.accepted = KOR_TRY(column_flag(stmt, "accepted", 9));
  peer.blocked = KOR_TRY(column_flag(stmt, "blocked", 10));
  peer.verified = KOR_TRY(column_flag(stmt, "verified", 11));
  peer.timer = KOR_TRY(column_int(stmt, "timer", 12));
  peer.pinned = KOR_TRY(column_flag(stmt, "pinned", 13));
  peer.archived = KOR_TRY(column_flag(stmt, "archived", 14));
  peer.first_seen = KOR_TRY(column_int(stmt, "first_seen", 15));
  peer.last_seen = KOR_TRY(column_int(stmt, "last_seen", 16));
  return peer;
}

Json peer_to_json(const PeerRow& peer) {
  Json interests = Json::array();
  for (const std::string& interest : peer.interests) interests.push_back(interest);
  Json out = Json::object();
  out["id"] = peer.id;
  out["name"] = peer.name;
  out["emoji"] = peer.emoji;
  out["color"] = peer.color;
  out["status"] = peer.status;
  out["gender"] = peer.gender;
  out["interests"] = std::move(interests);
  out["accepted"] = peer.accepted;
  out["blocked"] = peer.blocked;
  out["verified"] = peer.verified;
  out["timer"] = peer.timer;
  out["pinned"] = peer.pinned;
  out["archived"] = peer.archived;
  out["first_seen"] = peer.first_seen;
  out["last_seen"] = peer.last_seen;
  return out;
}

Result<std::optional<PeerRow>> read_peer(sqlite3* db, std::string_view id) {
  return read_one<PeerRow>(db, kSelectPeer, id, peer_from_row);
}

std::optional<PeerRow> get_peer(sqlite3* db, std::string_view id) { return fold(read_peer(db, id), "get_peer"); }

std::vector<PeerRow> all_peers(sqlite3* db) {
  CachedStmt stmt = value_or_fatal(cached_statement(db, kSelectAllPeers));
  return collect_rows<PeerRow>(stmt.get(), peer_from_row);
}

Result<Stored> insert_peer_stub(sqlite3* db, std::string_view id, std::string_view name, std::string_view emoji,
                                std::int64_t color, ByteView pub, ByteView spki, std::int64_t first_seen) {
  KOR_TRY(run_write(db, kInsertPeerStub, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, id));
    KOR_TRY(bind_text(s, 2, name));
    KOR_TRY(bind_text(s, 3, emoji));
    KOR_TRY(bind_int(s, 4, color));
    KOR_TRY(bind_blob(s, 5, pub));
    KOR_TRY(bind_blob(s, 6, spki));
    return bind_int(s, 7, first_seen);
  }));
  return stored_by_last_statement(db);
}

Result<void> set_peer_field(sqlite3* db, std::string_view id, std::string_view column, std::int64_t value) {
  const auto* field = std::find(kPeerFields.begin(), kPeerFields.end(), column);
  if (field == kPeerFields.end()) return fail(Errc::kInvalidInput, fmt::format("no settable peer column {}", column));
  const std::string sql = fmt::format("UPDATE peers SET {}=?2 WHERE id=?1", *field);
  return run_write(db, sql.c_str(), [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, id));
    return bind_int(s, 2, value);
  });
}

Result<std::optional<std::string>> read_pref(sqlite3* db, std::string_view key) {
  return read_one<std::string>(db, kSelectPref, key, [](sqlite3_stmt* s) { return column_text(s, "value"); });
}

std::optional<std::string> get_pref(sqlite3* db, std::string_view key) { return fold(read_pref(db, key), "get_pref"); }

Result<void> put_pref(sqlite3* db, std::string_view key, std::string_view value) {
  return run_write(db, kUpsertPref, [&](sqlite3_stmt* s) { return bind_id_and_text(s, key, value); });
}

// ---------------------------------------------------------------------------------------------
// Messages

Result<MessageRow> message_from_row(sqlite3_stmt* stmt) {
  MessageRow m;
  m.reactions = parse_reactions(KOR_TRY(column_text(stmt, "reactions", 9)));
  m.id = KOR_TRY(column_text(stmt, "id", 0));
  m.convo = KOR_TRY(column_text(stmt, "convo", 1));
  m.sender = KOR_TRY(column_text(stmt, "sender", 2));
  m.kind = KOR_TRY(column_text(stmt, "kind", 3));
  m.body = KOR_TRY(column_text(stmt, "body", 4));
  m.ts = KOR_TRY(column_int(stmt, "ts", 5));
  m.status = KOR_TRY(column_int(stmt, "status", 6));
  m.mine = KOR_TRY(column_flag(stmt, "mine", 7));
  m.expires = KOR_TRY(column_int(stmt, "expires", 8));
  m.reply_to = KOR_TRY(column_optional_text(stmt, "reply_to", 10));
  m.quote = KOR_TRY(column_optional_text(stmt, "quote", 11));
  m.quote_author = KOR_TRY(column_optional_text(stmt, "quote_author", 12));
  m.edited = KOR_TRY(column_flag(stmt, "edited", 13));
  m.origin = KOR_TRY(column_optional_text(stmt, "origin", 14));
  return m;
}

Result<Stored> insert_message(sqlite3* db, const MessageRow& message) { return store_message(db, message); }

Result<std::optional<MessageRow>> read_message(sqlite3* db, std::string_view id) {
  return read_one<MessageRow>(db, kSelectMessage, id, message_from_row);
}

std::optional<MessageRow> get_message(sqlite3* db, std::string_view id) {
  return fold(read_message(db, id), "get_message");
}

Result<std::vector<MessageRow>> held_messages(sqlite3* db, std::string_view convo, std::string_view wire) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kHeldMessagesStatement));
  KOR_TRY(bind_id_and_text(stmt.get(), convo, wire));
  std::vector<MessageRow> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(message_from_row(stmt.get())));
  return out;
}

Result<std::optional<MessageRow>> read_held_message(sqlite3* db, std::string_view sender, std::string_view convo,
                                                    std::string_view wire) {
  for (MessageRow& message : KOR_TRY(held_messages(db, convo, wire))) {
    if (message.sender == sender) return std::optional<MessageRow>(std::move(message));
  }
  return std::optional<MessageRow>();
}

Result<bool> message_id_taken(sqlite3* db, std::string_view id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kIdTakenStatement));
  KOR_TRY(bind_text(stmt.get(), 1, id));
  return KOR_TRY(step(stmt.get())) == Step::kRow;
}

Result<std::string> unused_message_id(sqlite3* db, const std::function<std::string()>& make) {
  for (;;) {
    std::string id = make();
    if (!KOR_TRY(message_id_taken(db, id))) return id;
  }
}

std::vector<MessageRow> own_messages_since(sqlite3* db, std::string_view convo, std::int64_t since_ms) {
  CachedStmt stmt = value_or_fatal(prepare_message_list(db, kOwnMessagesSince, convo, since_ms));
  return collect_rows<MessageRow>(stmt.get(), message_from_row);
}

std::vector<MessageRow> unsent_messages(sqlite3* db, std::string_view convo, std::int64_t below) {
  CachedStmt stmt = value_or_fatal(prepare_message_list(db, kUnsentMessages, convo, below));
  return collect_rows<MessageRow>(stmt.get(), message_from_row);
}

Result<void> raise_message_status(sqlite3* db, std::span<const std::string> ids, std::int64_t status,
                                  std::optional<std::string_view> convo) {
  if (ids.empty()) return {};
  CachedStmt stmt = KOR_TRY(cached_statement(db, convo ? kRaiseStatusInConvo : kRaiseStatus));
  Result<void> first{};
  for (const std::string& id : ids) {
    sqlite3_stmt* s = stmt.get();
    rewind(s);
    Result<void> done = [&]() -> Result<void> {
      KOR_TRY(bind_text(s, 1, id));
      KOR_TRY(bind_int(s, 2, status));
      if (convo) KOR_TRY(bind_text(s, 3, *convo));
      return run(s);
    }();
    if (!done && first) first = std::move(done);
  }
  return first;
}

namespace {

// The replies that quote `message` quote `quote` instead.
Result<void> requote_held(sqlite3* db, const MessageRow& message, std::string_view quote) {
  return run_write(db, kRequoteHeld, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_id_and_text(s, wire_id(message), quote));
    KOR_TRY(bind_text(s, 3, message.convo));
    return bind_text(s, 4, message.sender);
  });
}

}  // namespace

Result<void> edit_message_body(sqlite3* db, std::string_view id, std::string_view body) {
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kEditBody, [&](sqlite3_stmt* s) { return bind_id_and_text(s, id, body); }));
    if (sqlite3_changes(db) != 1) return {};
    std::optional<MessageRow> message = KOR_TRY(read_message(db, id));
    if (!message) return {};
    return requote_held(db, *message, quoted_text(body));
  });
}

Result<bool> apply_edit_in_order(sqlite3* db, std::string_view id, std::string_view body, std::int64_t sent) {
  bool edited = false;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kEditBodyInOrder, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_id_and_text(s, id, body));
      return bind_int(s, 3, sent);
    }));
    edited = sqlite3_changes(db) == 1;
    if (!edited) return {};
    std::optional<MessageRow> message = KOR_TRY(read_message(db, id));
    if (!message) return {};
    return requote_held(db, *message, quoted_text(body));
  }));
  return edited;
}

Result<void> mark_message_deleted(sqlite3* db, std::string_view id) {
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kMarkDeleted, [&](sqlite3_stmt* s) { return bind_text(s, 1, id); }));
    if (sqlite3_changes(db) != 1) return {};
    std::optional<MessageRow> message = KOR_TRY(read_message(db, id));
    if (!message) return {};
    return requote_held(db, *message, kDeletedQuote);
  });
}

Result<void> toggle_reaction(sqlite3* db, std::string_view message_id, std::string_view reactor,
                             std::string_view emoji) {
  std::optional<MessageRow> message = KOR_TRY(read_message(db, message_id));
  if (!message || message->kind == "deleted") return {};
  std::map<std::string, std::string>& reactions = message->reactions;
  const auto current = reactions.find(std::string(reactor));
  if (!emoji.empty() && (current == reactions.end() || current->second != emoji)) {
    reactions[std::string(reactor)] = std::string(emoji);
  } else if (current != reactions.end()) {
    reactions.erase(current);
  }
  const std::string text = write_reactions(reactions);
  return run_write(db, kSetReactions, [&](sqlite3_stmt* s) { return bind_id_and_text(s, message_id, text); });
}

Result<bool> apply_reaction_in_order(sqlite3* db, std::string_view message_id, std::string_view reactor,
                                     std::string_view emoji, std::int64_t sent, std::string_view key) {
  bool applied = false;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    std::optional<MessageRow> message = KOR_TRY(read_message(db, message_id));
    if (!message || message->kind == "deleted") return {};
    std::string stored;
    {
      CachedStmt stmt = KOR_TRY(cached_statement(db, kSelectReactionSent));
      KOR_TRY(bind_text(stmt.get(), 1, message_id));
      if (KOR_TRY(step(stmt.get())) == Step::kDone) return {};
      stored = KOR_TRY(column_text(stmt.get(), "reaction_sent", 0));
    }
    // A text this program did not write reads as no reaction applied yet.
    Json times = read_json_object(stored).value_or(Json::object());
    const auto newest = times.find(std::string(reactor));
    if (newest != times.end() && newest->is_array() && newest->size() == 2 && (*newest)[0].is_number_integer() &&
        (*newest)[1].is_string()) {
      const std::int64_t newest_sent = (*newest)[0].get<std::int64_t>();
      if (sent < newest_sent) return {};
      if (sent == newest_sent && (*newest)[1].get<std::string>() == key) return {};
    }
    KOR_TRY(toggle_reaction(db, message_id, reactor, emoji));
    times[std::string(reactor)] = Json::array({sent, std::string(key)});
    const std::string text = write_canonical_json(times);
    KOR_TRY(run_write(db, kSetReactionSent, [&](sqlite3_stmt* s) { return bind_id_and_text(s, message_id, text); }));
    applied = true;
    return {};
  }));
  return applied;
}

std::vector<ConversationEntry> conversation_list(sqlite3* db) {
  std::vector<ConversationEntry> entries = [&] {
    CachedStmt list = value_or_fatal([&]() -> Result<CachedStmt> {
      CachedStmt stmt = KOR_TRY(cached_statement(db, kConversations));
      KOR_TRY(bind_int(stmt.get(), 1, kStatusUnread));
      return stmt;
    }());
    return collect_rows<ConversationEntry>(list.get(), [](sqlite3_stmt* s) -> Result<ConversationEntry> {
      ConversationEntry entry;
      entry.convo = KOR_TRY(column_text(s, "convo"));
      entry.unread = KOR_TRY(column_int(s, "unread"));
      // The time only informs; a damaged one must not hide the conversation.
      entry.last_ts = column_int(s, "last").value_or(0);
      return entry;
    });
  }();

  // One statement serves every conversation.
  CachedStmt last = value_or_fatal(cached_statement(db, kLastMessage));
  for (ConversationEntry& entry : entries) {
    rewind(last.get());
    if (!bind_text(last.get(), 1, entry.convo)) continue;
    Result<Step> stepped = step(last.get());
    if (!stepped || *stepped == Step::kDone) continue;
    Result<MessageRow> message = message_from_row(last.get());
    if (message) entry.last_message = std::move(*message);
  }
  return entries;
}

// ---------------------------------------------------------------------------------------------
// Groups and acknowledgements

Result<void> save_group(sqlite3* db, const GroupRow& group, std::string_view name, std::string_view emoji,
                        std::int64_t color, std::int64_t now_ms) {
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kReplaceGroup, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_text(s, 1, group.id));
      KOR_TRY(bind_text(s, 2, group.admin));
      KOR_TRY(bind_text(s, 3, join_list(group.members)));
      KOR_TRY(bind_int(s, 4, group.ver));
      return bind_int(s, 5, group.active ? 1 : 0);
    }));
    return run_write(db, kUpsertGroupPeer, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_text(s, 1, group.id));
      KOR_TRY(bind_text(s, 2, name));
      KOR_TRY(bind_text(s, 3, emoji));
      KOR_TRY(bind_int(s, 4, color));
      return bind_int(s, 5, std::max<std::int64_t>(now_ms, 0));
    });
  });
}

Result<std::optional<GroupRow>> read_group(sqlite3* db, std::string_view id) {
  return read_one<GroupRow>(db, kSelectGroup, id, group_from_row);
}

std::optional<GroupRow> get_group(sqlite3* db, std::string_view id) { return fold(read_group(db, id), "get_group"); }

std::vector<GroupRow> active_group_ids(sqlite3* db) {
  std::vector<std::string> ids = [&] {
    CachedStmt stmt = value_or_fatal(cached_statement(db, kActiveGroups));
    return collect_rows<std::string>(stmt.get(), [](sqlite3_stmt* s) { return column_text(s, "id"); });
  }();
  std::vector<GroupRow> out;
  for (const std::string& id : ids) {
    if (std::optional<GroupRow> group = get_group(db, id)) out.push_back(std::move(*group));
  }
  return out;
}

Result<Stored> add_group_ack(sqlite3* db, std::string_view message_id, std::string_view member) {
  KOR_TRY(run_write(db, kAddGroupAck, [&](sqlite3_stmt* s) { return bind_id_and_text(s, message_id, member); }));
  return stored_by_last_statement(db);
}

std::vector<std::string> group_ack_members(sqlite3* db, std::string_view message_id) {
  CachedStmt stmt = value_or_fatal([&]() -> Result<CachedStmt> {
    CachedStmt s = KOR_TRY(cached_statement(db, kGroupAckMembers));
    KOR_TRY(bind_text(s.get(), 1, message_id));
    return s;
  }());
  return collect_rows<std::string>(stmt.get(), [](sqlite3_stmt* s) { return column_text(s, "member"); });
}

bool acked_any_group_record(sqlite3* db, std::string_view group_id, std::string_view member) {
  auto found = [&]() -> Result<bool> {
    CachedStmt stmt = KOR_TRY(cached_statement(db, kAckedAnyRecord));
    KOR_TRY(bind_text(stmt.get(), 1, std::string("card:").append(group_id).append(":")));
    KOR_TRY(bind_text(stmt.get(), 2, member));
    return KOR_TRY(step(stmt.get())) == Step::kRow;
  }();
  if (!found) logger_for(kLogTarget)->warn("acked_any_group_record failed: {}", found.error().detail);
  return found.value_or(false);
}

Result<void> put_group_leave(sqlite3* db, std::string_view group_id, bool handover) {
  return run_write(db, kPutGroupLeave, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, group_id));
    return bind_int(s, 2, handover ? 1 : 0);
  });
}

Result<std::optional<GroupLeave>> read_group_leave(sqlite3* db, std::string_view group_id) {
  return read_one<GroupLeave>(db, kSelectGroupLeave, group_id, group_leave_from_row);
}

std::vector<GroupLeave> group_leaves(sqlite3* db) {
  CachedStmt stmt = value_or_fatal(cached_statement(db, kSelectGroupLeaves));
  return collect_rows<GroupLeave>(stmt.get(), group_leave_from_row);
}

Result<void> delete_group_leave(sqlite3* db, std::string_view group_id) {
  return run_write(db, kDeleteGroupLeave, [&](sqlite3_stmt* s) { return bind_text(s, 1, group_id); });
}

// ---------------------------------------------------------------------------------------------
// Applied payloads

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
    if (noted == Stored::kNew) KOR_TRY(trim_for_sender(db, kTrimApplied, payload.sender, per_sender));
    return {};
  }));
  return noted;
}

Result<bool> is_payload_applied(sqlite3* db, std::string_view sender, std::string_view id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kIsApplied));
  KOR_TRY(bind_id_and_text(stmt.get(), sender, id));
  return KOR_TRY(step(stmt.get())) == Step::kRow;
}

Result<std::optional<std::int64_t>> newest_applied_sent(sqlite3* db, std::string_view kind, std::string_view target) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kNewestApplied));
  KOR_TRY(bind_id_and_text(stmt.get(), kind, target));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::optional<std::int64_t>();
  if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) return std::optional<std::int64_t>();  // no row: MAX is NULL
  return std::optional<std::int64_t>(KOR_TRY(column_int(stmt.get(), "newest", 0)));
}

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

namespace {

// Replies of `convo` quoting message `id` of `sender`, a message this device does not hold (or
// holds only as deleted), show it as deleted.
Result<void> requote_by_sender(sqlite3* db, std::string_view id, std::string_view sender, std::string_view convo) {
  return run_write(db, kRequoteBySender, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_id_and_text(s, id, kDeletedQuote));
    KOR_TRY(bind_text(s, 3, convo));
    return bind_text(s, 4, sender);
  });
}

// A reply that comes after the message it quotes was edited or deleted for everyone quotes that
// message as this device holds it, not the sender's older copy.
Result<void> quote_as_held(sqlite3* db, MessageRow& reply) {
  if (!reply.reply_to || !reply.quote) return {};
  // The author the reply names picks the message; without one, only a message no other shares
  // its wire id with in the conversation.
  std::optional<MessageRow> quoted;
  if (reply.quote_author && !reply.quote_author->empty()) {
    quoted = KOR_TRY(read_held_message(db, *reply.quote_author, reply.convo, *reply.reply_to));
  } else if (std::vector<MessageRow> held = KOR_TRY(held_messages(db, reply.convo, *reply.reply_to));
             held.size() == 1) {
    quoted = std::move(held.front());
  }
  if (quoted) {
    if (quoted->kind == "deleted") {
      reply.quote = std::string(kDeletedQuote);
    } else if (quoted->edited) {
      reply.quote = quoted_text(quoted->body);
    }
    return {};
  }
  if (!reply.quote_author) return {};
  std::optional<RemovedMessage> removed =
      KOR_TRY(read_removed_message(db, *reply.quote_author, reply.convo, *reply.reply_to));
  if (removed && removed->deleted_by_sender) {
    reply.quote = std::string(kDeletedQuote);
  }
  return {};
}

}  // namespace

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

Result<Stored> insert_inbound_message(sqlite3* db, MessageRow message) {
  const std::string wire = wire_id(message);
  std::optional<RemovedMessage> removed = KOR_TRY(read_removed_message(db, message.sender, message.convo, wire));
  if (removed && !removed->deleted_by_sender) return Stored::kAlreadyThere;
  if (KOR_TRY(read_held_message(db, message.sender, message.convo, wire))) return Stored::kAlreadyThere;
  // Someone else's message holds this id here: this one gets an id of its own.
  if (KOR_TRY(read_message(db, message.id))) {
    message.origin = wire;
    message.id = KOR_TRY(unused_message_id(db, [] { return hex_lower(os_random_bytes(kLocalIdBytes)); }));
  }
  KOR_TRY(quote_as_held(db, message));
  if (!removed) return store_message(db, message);
  message.kind = "deleted";
  message.body.clear();
  message.reactions.clear();
  message.status = kStatusSeen;
  KOR_TRY(store_message(db, message));
  return Stored::kAlreadyThere;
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

Result<std::vector<EarlyChange>> take_early_changes(sqlite3* db, std::string_view target) {
  std::vector<EarlyChange> out;
  {
    CachedStmt stmt = KOR_TRY(cached_statement(db, kEarlyChangesFor));
    KOR_TRY(bind_text(stmt.get(), 1, target));
    while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(early_from_row(stmt.get())));
  }
  if (!out.empty()) KOR_TRY(run_write(db, kDropEarlyChanges, [&](sqlite3_stmt* s) { return bind_text(s, 1, target); }));
  return out;
}

Result<std::int64_t> prune_early_changes(sqlite3* db, std::int64_t noted_before, const NoteBudget& budget) {
  return prune_notes_within(
      db, {kPruneEarlyByAge, kCountEarly, kCountContactsEarly, kPruneEarlyStrangers, kPruneEarlyByCount}, noted_before,
      budget);
}

// ---------------------------------------------------------------------------------------------
// Owed changes

Result<void> owe_change(sqlite3* db, std::string_view recipient, std::string_view payload, std::int64_t made_ms) {
  return run_write(db, kOweChange, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, recipient));
    KOR_TRY(bind_text(s, 2, payload));
    return bind_int(s, 3, made_ms);
  });
}

Result<std::vector<OwedChange>> owed_changes_for(sqlite3* db, std::string_view recipient) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kOwedChangesFor));
  KOR_TRY(bind_text(stmt.get(), 1, recipient));
  std::vector<OwedChange> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(owed_from_row(stmt.get())));
  return out;
}

Result<std::vector<OwedChange>> owed_changes_since(sqlite3* db, std::int64_t made_since) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kOwedChangesSince));
  KOR_TRY(bind_int(stmt.get(), 1, made_since));
  std::vector<OwedChange> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(owed_from_row(stmt.get())));
  return out;
}

Result<void> drop_owed_change(sqlite3* db, std::int64_t key) {
  return run_write(db, kDropOwedChange, [&](sqlite3_stmt* s) { return bind_int(s, 1, key); });
}

Result<void> note_owed_change_sent(sqlite3* db, std::int64_t key, std::int64_t sends, std::int64_t due_ms,
                                   OwedCopy copy) {
  return run_write(db, kNoteOwedSent, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_int(s, 1, key));
    KOR_TRY(bind_int(s, 2, sends));
    KOR_TRY(bind_int(s, 3, due_ms));
    return bind_int(s, 4, copy == OwedCopy::kOutOfSight ? 1 : 0);
  });
}

Result<void> drop_owed_edits(sqlite3* db, std::string_view recipient, std::string_view message_id) {
  return run_write(db, kDropOwedEdits, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, recipient));
    return bind_text(s, 2, message_id);
  });
}

Result<std::int64_t> prune_owed_changes(sqlite3* db, std::int64_t made_before, std::int64_t keep_at_most) {
  return prune_by_age_and_count(db, kPruneOwedByAge, kPruneOwedByCount, made_before, keep_at_most);
}

}  // namespace korvane::app
