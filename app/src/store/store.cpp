/*
 * Keeps the app's local SQLite database of peers, preferences, messages, groups, group
 * acknowledgements and changes still owed to recipients, as free functions over a raw sqlite3
 * handle. Each operation takes a cached prepared statement for one of the fixed SQL texts below,
 * binds its numbered parameters and steps it. Writes go through run_write, and changes of several
 * steps go through all_or_nothing so they land together or not at all. The read_* functions return
 * failures in their Result, while the get_* and list functions log a failure and hand back an
 * empty value, and a fixed list statement that cannot run ends the program. Edits and reactions
 * from peers are applied in a per-sender order kept in columns of the message row, so a late
 * arrival cannot undo a newer change, and each edit or delete also rewrites the quote copies that
 * replies hold.
 */
#include "korvane/app/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "korvane/core/hex.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"
#include "store_detail.hpp"

namespace korvane::app {

using detail::bind_id_and_text;
using detail::remove_rows;
using detail::run_write;
using detail::stored_by_last_statement;

namespace {

// Logger name under which every warning and error from these functions is written.
constexpr char kLogTarget[] = "korvane_desktop::store";

// Ids made here for inbound messages whose wire id is taken: as long as the ids peers make.
constexpr std::size_t kLocalIdBytes = 10;

// The only columns `set_peer_field` may write; the statement text takes its column name from
// here, never from the caller's text.
constexpr std::array<std::string_view, 6> kPeerFields = {"timer",    "pinned",   "blocked",
                                                         "accepted", "verified", "archived"};

// SELECT * hands peer_from_row the columns in table order, so that function reads them by position
// (spki is position 17).
constexpr char kSelectPeer[] = "SELECT * FROM peers WHERE id=?1";
constexpr char kSelectAllPeers[] = "SELECT * FROM peers";
// OR IGNORE leaves an existing peer untouched, and insert_peer_stub then reports kAlreadyThere. A
// new stub starts with an empty status and card and with last_seen at 0.
constexpr char kInsertPeerStub[] =
    "INSERT OR IGNORE INTO peers(id,name,emoji,color,status,pub,card,spki,first_seen,last_seen) "
    "VALUES(?1,?2,?3,?4,'',?5,x'',?6,?7,0)";
// A missing key yields no row, which read_one turns into an empty optional.
constexpr char kSelectPref[] = "SELECT value FROM prefs WHERE key=?1";
// Writing a key that is already there replaces its value instead of failing on the key.
constexpr char kUpsertPref[] =
    "INSERT INTO prefs(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// OR IGNORE keeps a row already stored under the same id unchanged, so storing a message twice is
// not an error. stored_by_last_statement then tells the two cases apart.
constexpr char kInsertMessage[] =
    "INSERT OR IGNORE INTO messages(id,convo,sender,kind,body,ts,status,mine,expires,reactions,reply_to,quote,"
    "quote_author,edited,origin)\n"
    "      VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";
// Read positionally by message_from_row, so the table's column order must match the indexes that
// function uses.
constexpr char kSelectMessage[] = "SELECT * FROM messages WHERE id=?1";
// kHeldMessagesStatement and kIdTakenStatement are in the header.
constexpr char kOwnMessagesSince[] =
    "SELECT * FROM messages WHERE convo=?1 AND mine=1 AND ts>?2 AND kind IN "
    "('text','sticker','poll','image','file','voice') ORDER BY ts";
// Own messages whose status is still below ?2, oldest first, limited to the kinds this list names.
constexpr char kUnsentMessages[] =
    "SELECT * FROM messages WHERE convo=?1 AND mine=1 AND status<?2 AND kind IN ('text','sticker','poll','wave') "
    "ORDER BY ts";
// The status only ever rises: a row already at or above ?2 is left as it is, and only the user's
// own messages are touched.
constexpr char kRaiseStatus[] = "UPDATE messages SET status=?2 WHERE id=?1 AND mine=1 AND status<?2";
// The same raise, but only for a row in conversation ?3.
constexpr char kRaiseStatusInConvo[] =
    "UPDATE messages SET status=?2 WHERE id=?1 AND mine=1 AND status<?2 AND convo=?3";
// Only text and room messages can be edited. For any other kind, or an unknown id, no row changes
// and sqlite3_changes reports 0.
constexpr char kEditBody[] = "UPDATE messages SET body=?2, edited=1 WHERE id=?1 AND kind IN ('text','room')";
// Reads the order of the newest applied edit (edit_sent and edit_ahead), together with the author
// and current text that apply_edit_in_order needs.
constexpr char kSelectEditSent[] =
    "SELECT edit_sent, edit_ahead, sender, body FROM messages WHERE id=?1 AND kind IN ('text','room')";
// Stores the edit's text together with its send time, so a later, older edit can be recognised and
// refused.
constexpr char kEditBodyInOrder[] =
    "UPDATE messages SET body=?2, edited=1, edit_sent=?3, edit_ahead=?4 WHERE id=?1 AND kind IN ('text','room')";
// reaction_sent holds each reactor's newest applied payload; reaction_held holds the payloads
// still kept to order later arrivals. Both are JSON objects keyed by reactor.
constexpr char kSelectReactionOrder[] = "SELECT reaction_sent, reaction_held FROM messages WHERE id=?1";
// Writes both order columns back in one statement after a reaction is applied.
constexpr char kSetReactionOrder[] = "UPDATE messages SET reaction_sent=?2, reaction_held=?3 WHERE id=?1";
// Turns the row into a tombstone: its body, reactions and held reaction payloads are emptied, but
// the row and its id stay.
constexpr char kMarkDeleted[] =
    "UPDATE messages SET kind='deleted', body='', reactions='{}', reaction_held='{}' WHERE id=?1";
// A reply's quote is a copy of the quoted message's preview: these rewrite the copies a
// conversation holds of the message with wire id ?1 (the convo index finds the conversation's
// rows). Of a message held here the replies naming its sender as the quoted author, or no author;
// of one not held, only replies naming its sender.
constexpr char kRequoteHeld[] =
    "UPDATE messages SET quote=?2 WHERE convo=?3 AND reply_to=?1 AND (quote_author IS NULL OR quote_author IN ('',?4)) "
    "AND quote IS NOT NULL";
// Used when the quoted message is not held here, so only replies whose quote_author names the
// sender are rewritten.
constexpr char kRequoteBySender[] =
    "UPDATE messages SET quote=?2 WHERE convo=?3 AND reply_to=?1 AND quote_author=?4 AND quote IS NOT NULL";
// Replaces the whole reactions map of a message with the canonical JSON text given in ?2.
constexpr char kSetReactions[] = "UPDATE messages SET reactions=?2 WHERE id=?1";
// One row per conversation, newest activity first. unread counts others' messages whose status
// equals ?1. Others' 'sys' rows are left out entirely, so a conversation holding only those does
// not appear.
constexpr char kConversations[] =
    "SELECT convo, MAX(ts) AS last, SUM(CASE WHEN mine=0 AND status=?1 THEN 1 ELSE 0 END) AS unread\n"
    "      FROM messages WHERE kind != 'sys' OR mine=1 GROUP BY convo ORDER BY last DESC";
// Fetches only the newest message of a conversation; conversation_list runs it once for each
// conversation it lists.
constexpr char kLastMessage[] = "SELECT * FROM messages WHERE convo=?1 ORDER BY ts DESC LIMIT 1";
// OR REPLACE overwrites every column of an existing group row with the values given.
constexpr char kReplaceGroup[] = "INSERT OR REPLACE INTO groups(id,admin,members,ver,active) VALUES(?1,?2,?3,?4,?5)";
// Each group also has a peers row under its own id, created as accepted. On conflict only name,
// emoji and color change, so flags and first_seen are kept.
constexpr char kUpsertGroupPeer[] =
    "INSERT INTO peers(id,name,emoji,color,status,pub,card,accepted,first_seen,last_seen) "
    "VALUES(?1,?2,?3,?4,'',x'',x'',1,?5,?5)\n"
    "      ON CONFLICT(id) DO UPDATE SET name=excluded.name, emoji=excluded.emoji, color=excluded.color";
// Read by group_from_row, which takes the columns by position.
constexpr char kSelectGroup[] = "SELECT * FROM groups WHERE id=?1";
// Lists only the ids; active_group_ids then reads each full row separately.
constexpr char kActiveGroups[] = "SELECT id FROM groups WHERE active=1";
// OR IGNORE makes a repeated acknowledgement by the same member a no-op, reported as
// kAlreadyThere.
constexpr char kAddGroupAck[] = "INSERT OR IGNORE INTO group_acks(msg,member) VALUES(?1,?2)";
// Lists every member that has acknowledged message ?1.
constexpr char kGroupAckMembers[] = "SELECT member FROM group_acks WHERE msg=?1";
// Removes one member's acknowledgement of one message; a pair that is absent changes nothing.
constexpr char kDropGroupAck[] = "DELETE FROM group_acks WHERE msg=?1 AND member=?2";
// Whether `member` acknowledged any record of the group: ?1 is "card:<group id>:".
constexpr char kAckedAnyRecord[] = "SELECT 1 FROM group_acks WHERE member=?2 AND substr(msg,1,length(?1))=?1 LIMIT 1";
// On conflict, added_by is replaced only while the stored value is non-empty; once it is stored
// empty, it stays empty.
constexpr char kNoteOwnGroup[] =
    "INSERT INTO own_groups(id,added_by) VALUES(?1,?2) "
    "ON CONFLICT(id) DO UPDATE SET added_by=excluded.added_by WHERE own_groups.added_by != ''";
// Whether the user made the group ?1 or someone the user accepted added the user to it.
constexpr char kIsContactsGroup[] = "SELECT 1 FROM own_groups WHERE id=?1 AND " KOR_CONTACTS_GROUP("own_groups");
// The groups held that are no contacts' (the user made none of them, nor did an accepted person add
// the user to one, nor does an accepted person run one) and that the user has not cleared (left,
// the user's own leave kept under ?2, or blocked the admin of), and those of them ?1 runs. Each
// test is a lookup by key, so the count costs one pass over the groups, however many peers there
// are.
constexpr char kCountStrangersGroups[] =
    "SELECT count(*) AS n, coalesce(sum(admin=?1), 0) AS theirs FROM groups WHERE "
    "NOT EXISTS (SELECT 1 FROM peers WHERE peers.id=groups.admin AND (accepted=1 OR blocked=1)) AND "
    "NOT EXISTS (SELECT 1 FROM own_groups WHERE own_groups.id=groups.id AND " KOR_CONTACTS_GROUP("own_groups") ") AND "
    "NOT (active=0 AND EXISTS (SELECT 1 FROM groups_left WHERE groups_left.group_id=groups.id))";
// A second leave for the same group replaces the first, including its handover flag.
constexpr char kPutGroupLeave[] = "INSERT OR REPLACE INTO group_leaves(id,handover) VALUES(?1,?2)";
// Read back through group_leave_from_row.
constexpr char kSelectGroupLeave[] = "SELECT * FROM group_leaves WHERE id=?1";
// Lists every stored leave, read through collect_rows.
constexpr char kSelectGroupLeaves[] = "SELECT * FROM group_leaves";
// Deletes the leave kept for one group.
constexpr char kDeleteGroupLeave[] = "DELETE FROM group_leaves WHERE id=?1";
// Only recipient, payload and made are given; key, sends, due and out_of_sight take the table's
// defaults.
constexpr char kOweChange[] = "INSERT INTO owed_changes(recipient,payload,made) VALUES(?1,?2,?3)";
// Ordered by key, so the owed changes come back in the order their keys were assigned.
constexpr char kOwedChangesFor[] =
    "SELECT key, recipient, payload, made, sends, due, out_of_sight FROM owed_changes WHERE recipient=?1 ORDER BY key";
// Takes every recipient's changes made at or after ?1.
constexpr char kOwedChangesSince[] =
    "SELECT key, recipient, payload, made, sends, due, out_of_sight FROM owed_changes WHERE made >= ?1 ORDER BY key";
// Removes one owed change by its key.
constexpr char kDropOwedChange[] = "DELETE FROM owed_changes WHERE key=?1";
// Records one more send of an owed change: the send count, when it is next due, and whether the
// copy was out of sight.
constexpr char kNoteOwedSent[] = "UPDATE owed_changes SET sends=?2, due=?3, out_of_sight=?4 WHERE key=?1";
// The edits of one message still owed to one recipient: a later edit or delete of that message
// makes them pointless, and an older text arriving after the newer one would show it again.
constexpr char kDropOwedEdits[] =
    "DELETE FROM owed_changes WHERE recipient=?1 AND CASE WHEN json_valid(payload) THEN "
    "json_extract(payload, '$.k')='edit' AND json_extract(payload, '$.r')=?2 ELSE 0 END";
// Rows made before ?1 are dropped regardless of how many remain.
constexpr char kPruneOwedByAge[] = "DELETE FROM owed_changes WHERE made < ?1";
// LIMIT -1 OFFSET ?1 skips the ?1 highest keys and deletes the rest. For example, with 130 rows
// and ?1 = 100, the 30 lowest keys go.
constexpr char kPruneOwedByCount[] =
    "DELETE FROM owed_changes WHERE key IN (SELECT key FROM owed_changes ORDER BY key DESC LIMIT -1 OFFSET ?1)";

// The fixed list statements cannot fail to prepare or bind on a sound database: if they do, the
// file is not what this program made, and carrying on would show the user silently empty lists.
[[noreturn]] void fixed_statement_failed(const Error& error) {
  // The error's detail goes to the log before the program ends, because fatal is given only a
  // general message.
  logger_for(kLogTarget)->error("fixed statement failed: {}", error.detail);
  fatal("the database cannot run a fixed statement");
}

// Unwraps a Result built from a fixed statement; on failure the program ends through
// fixed_statement_failed instead of returning.
template <class T>
T value_or_fatal(Result<T> result) {
  if (!result) fixed_statement_failed(result.error());
  return std::move(*result);
}

// Turns a failed read into an empty optional after a warning labelled with `what`, so callers of
// the get_* functions cannot tell failure from absence.
template <class T>
std::optional<T> fold(Result<std::optional<T>> result, std::string_view what) {
  if (!result) {
    logger_for(kLogTarget)->warn("{} failed: {}", what, result.error().detail);
    return std::nullopt;
  }
  return std::move(*result);
}

// Empty pieces are dropped. For "a,,b": the first find gives comma 1 and "a"; then start 2 meets a
// comma at 2 and nothing is taken; then start 3 finds no comma, clamped to 4, and "b" is taken;
// then start 5 ends the loop. An empty text gives an empty list.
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

// Joins with commas and no escaping, so split_list reads the list back unchanged only when no item
// is empty or contains a comma.
std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Any text that is not a JSON object, or any value that is not a string, yields an empty map
// rather than a partial one.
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

// Canonical JSON, so the same map always gives the same text.
std::string write_reactions(const std::map<std::string, std::string>& reactions) {
  Json object = Json::object();
  for (const auto& [reactor, emoji] : reactions) object[reactor] = emoji;
  return write_canonical_json(object);
}

// Members are stored as one comma-joined text, so split_list restores the list.
Result<GroupRow> group_from_row(sqlite3_stmt* stmt) {
  GroupRow group;
  group.id = KOR_TRY(column_text(stmt, "id", 0));
  group.admin = KOR_TRY(column_text(stmt, "admin", 1));
  group.members = split_list(KOR_TRY(column_text(stmt, "members", 2)));
  group.ver = KOR_TRY(column_int(stmt, "ver", 3));
  group.active = KOR_TRY(column_flag(stmt, "active", 4));
  return group;
}

// The handover column is read as a flag.
Result<GroupLeave> group_leave_from_row(sqlite3_stmt* stmt) {
  GroupLeave leave;
  leave.id = KOR_TRY(column_text(stmt, "id", 0));
  leave.handover = KOR_TRY(column_flag(stmt, "handover", 1));
  return leave;
}

// Reads the single row a keyed SELECT yields, if any.
template <class T, class ReadRow>
Result<std::optional<T>> read_one(sqlite3* db, const char* sql, std::string_view key, ReadRow read_row) {
  // A keyed SELECT that yields no row (kDone on the first step) gives an empty optional. A row
  // that fails to read fails the whole call.
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, key));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return std::optional<T>();
  return std::optional<T>(KOR_TRY(read_row(stmt.get())));
}

// Every readable row of a prepared and bound statement. A row that fails to read is skipped; a
// failing step ends the list with what was read so far.
template <class T, class ReadRow>
std::vector<T> collect_rows(sqlite3_stmt* stmt, ReadRow read_row) {
  // Returns what was gathered even after an error, so callers always receive a list.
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

// Every message list statement here takes the conversation as ?1 and one integer bound (a time or
// a status) as ?2.
Result<CachedStmt> prepare_message_list(sqlite3* db, const char* sql, std::string_view convo, std::int64_t bound) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, convo));
  KOR_TRY(bind_int(stmt.get(), 2, bound));
  return stmt;
}

// The reactions map is written as canonical JSON, and the optional texts are bound so that an
// absent value is stored as NULL.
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
  // Must directly follow run: with OR IGNORE a kept row changes 0 rows, which reports
  // kAlreadyThere.
  return stored_by_last_statement(db);
}

// The column positions follow the explicit column lists of kOwedChangesFor and kOwedChangesSince,
// not the table order.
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

// Removes the rows older than `before` by `by_age`, then the oldest beyond `keep_at_most` by
// `by_count`; the number removed.
Result<std::int64_t> prune_by_age_and_count(sqlite3* db, const char* by_age, const char* by_count, std::int64_t before,
                                            std::int64_t keep_at_most) {
  // Age goes first, so the count limit applies only to the rows that survive it; the total removed
  // is the sum of both steps.
  const std::int64_t old = KOR_TRY(remove_rows(db, by_age, before));
  return old + KOR_TRY(remove_rows(db, by_count, keep_at_most));
}

}  // namespace

namespace detail {

// Binds ?1 and ?2, the shape shared by most keyed writes here.
Result<void> bind_id_and_text(sqlite3_stmt* stmt, std::string_view id, std::string_view text) {
  KOR_TRY(bind_text(stmt, 1, id));
  return bind_text(stmt, 2, text);
}

// sqlite3_changes counts the rows changed by the connection's most recent statement, so this must
// be called right after the insert it judges.
Stored stored_by_last_statement(sqlite3* db) { return sqlite3_changes(db) == 1 ? Stored::kNew : Stored::kAlreadyThere; }

// Runs a delete that takes one integer in ?1 and returns the number of rows it removed.
Result<std::int64_t> remove_rows(sqlite3* db, const char* sql, std::int64_t value) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind_int(stmt.get(), 1, value));
  KOR_TRY(run(stmt.get()));
  return sqlite3_changes(db);
}

// Marks as deleted the quotes of replies that name `sender` as the quoted author of wire id `id`
// in `convo`.
Result<void> requote_by_sender(sqlite3* db, std::string_view id, std::string_view sender, std::string_view convo) {
  return run_write(db, kRequoteBySender, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_id_and_text(s, id, kDeletedQuote));
    KOR_TRY(bind_text(s, 3, convo));
    return bind_text(s, 4, sender);
  });
}

// A NULL or empty column, or text that is not a JSON object, gives an empty object, so callers can
// always index it by reactor.
Json read_reaction_sent(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  if (text == nullptr || size <= 0) return Json::object();
  return read_json_object(std::string_view(text, static_cast<std::size_t>(size))).value_or(Json::object());
}

// An entry has the shape [sent, id] or [sent, id, ahead]. Any other shape counts as no newest
// applied payload for the reactor.
std::optional<NewestApplied> newest_reaction(const Json& times, std::string_view reactor) {
  const auto entry = times.find(std::string(reactor));
  if (entry == times.end() || !entry->is_array() || (entry->size() != 2 && entry->size() != 3) ||
      !(*entry)[0].is_number_integer() || !(*entry)[1].is_string()) {
    return std::nullopt;
  }
  NewestApplied newest{.sent = (*entry)[0].get<std::int64_t>(), .id = (*entry)[1].get<std::string>()};
  if (entry->size() == 3 && (*entry)[2].is_number_integer()) newest.ahead = (*entry)[2].get<std::int64_t>();
  return newest;
}

// ahead is written only when non-zero, giving a two-element entry; newest_reaction accepts both
// lengths.
Json reaction_entry(const NewestApplied& newest) {
  Json entry = Json::array({newest.sent, newest.id});
  if (newest.ahead != 0) entry.push_back(newest.ahead);
  return entry;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Peers and preferences

Result<PeerRow> peer_from_row(sqlite3_stmt* stmt) {
  // Fields are read by column position in the peers table. interests sits at 6, between gender and
  // pub.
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

// pub, card and spki are left out of the JSON; only the profile, the flags and the seen times are
// written.
Json peer_to_json(const PeerRow& peer) {
  Json interests = Json::array();
  for (const std::string& interest : peer.interests) interests.push_back(interest);
  Json out = Json::object();
  // Room for its 15 members and the 3 the snapshot's people nearby add, made once: an object that
  // grows copies every member it holds.
  out.get_ref<Json::object_t&>().reserve(18);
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

// Fails on a database error, and gives an empty optional when no peer has this id.
Result<std::optional<PeerRow>> read_peer(sqlite3* db, std::string_view id) {
  return read_one<PeerRow>(db, kSelectPeer, id, peer_from_row);
}

// A database failure is logged and looks the same as a missing peer.
std::optional<PeerRow> get_peer(sqlite3* db, std::string_view id) { return fold(read_peer(db, id), "get_peer"); }

// A statement that fails to prepare ends the program; a peer row that fails to read is skipped.
std::vector<PeerRow> all_peers(sqlite3* db) {
  CachedStmt stmt = value_or_fatal(cached_statement(db, kSelectAllPeers));
  return collect_rows<PeerRow>(stmt.get(), peer_from_row);
}

// Returns kNew only when the stub was added; an existing peer is reported as kAlreadyThere and
// left unchanged.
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

// A column outside kPeerFields fails with kInvalidInput before any SQL is built.
Result<void> set_peer_field(sqlite3* db, std::string_view id, std::string_view column, std::int64_t value) {
  const auto* field = std::find(kPeerFields.begin(), kPeerFields.end(), column);
  if (field == kPeerFields.end()) return fail(Errc::kInvalidInput, fmt::format("no settable peer column {}", column));
  // The text is built on each call, and `sql` stays alive until run_write has finished with it.
  const std::string sql = fmt::format("UPDATE peers SET {}=?2 WHERE id=?1", *field);
  return run_write(db, sql.c_str(), [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, id));
    return bind_int(s, 2, value);
  });
}

// The value column is read by name from the single row a key can have.
Result<std::optional<std::string>> read_pref(sqlite3* db, std::string_view key) {
  return read_one<std::string>(db, kSelectPref, key, [](sqlite3_stmt* s) { return column_text(s, "value"); });
}

// A failure is logged and returns the same empty result as a missing key.
std::optional<std::string> get_pref(sqlite3* db, std::string_view key) { return fold(read_pref(db, key), "get_pref"); }

// Creates the key, or overwrites its value if it already exists.
Result<void> put_pref(sqlite3* db, std::string_view key, std::string_view value) {
  return run_write(db, kUpsertPref, [&](sqlite3_stmt* s) { return bind_id_and_text(s, key, value); });
}

// ---------------------------------------------------------------------------------------------
// Messages

Result<MessageRow> message_from_row(sqlite3_stmt* stmt) {
  // Fields are read by column position in the messages table; reactions at 9 go through
  // parse_reactions.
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

// Stores a message as given; inbound messages use insert_inbound_message, which first checks ids,
// removals and quotes.
Result<Stored> insert_message(sqlite3* db, const MessageRow& message) { return store_message(db, message); }

// Fails on a database error, and gives an empty optional when no message has this id.
Result<std::optional<MessageRow>> read_message(sqlite3* db, std::string_view id) {
  return read_one<MessageRow>(db, kSelectMessage, id, message_from_row);
}

// A database failure is logged and looks the same as a missing message.
std::optional<MessageRow> get_message(sqlite3* db, std::string_view id) {
  return fold(read_message(db, id), "get_message");
}

// Binds the conversation as ?1 and the wire id as ?2. Unlike collect_rows, one row that fails to
// read fails the whole call.
Result<std::vector<MessageRow>> held_messages(sqlite3* db, std::string_view convo, std::string_view wire) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kHeldMessagesStatement));
  KOR_TRY(bind_id_and_text(stmt.get(), convo, wire));
  std::vector<MessageRow> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(message_from_row(stmt.get())));
  return out;
}

// Several senders may hold the same wire id in one conversation, so the first held message from
// `sender` is the match.
Result<std::optional<MessageRow>> read_held_message(sqlite3* db, std::string_view sender, std::string_view convo,
                                                    std::string_view wire) {
  for (MessageRow& message : KOR_TRY(held_messages(db, convo, wire))) {
    if (message.sender == sender) return std::optional<MessageRow>(std::move(message));
  }
  return std::optional<MessageRow>();
}

// True as soon as the id statement yields a row.
Result<bool> message_id_taken(sqlite3* db, std::string_view id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kIdTakenStatement));
  KOR_TRY(bind_text(stmt.get(), 1, id));
  return KOR_TRY(step(stmt.get())) == Step::kRow;
}

// Calls `make` until it produces an id no message holds; there is no limit on tries. A failed
// lookup returns its error.
Result<std::string> unused_message_id(sqlite3* db, const std::function<std::string()>& make) {
  for (;;) {
    std::string id = make();
    if (!KOR_TRY(message_id_taken(db, id))) return id;
  }
}

// Own messages of the listed kinds sent after `since_ms`, oldest first. Rows that fail to read are
// skipped.
std::vector<MessageRow> own_messages_since(sqlite3* db, std::string_view convo, std::int64_t since_ms) {
  CachedStmt stmt = value_or_fatal(prepare_message_list(db, kOwnMessagesSince, convo, since_ms));
  return collect_rows<MessageRow>(stmt.get(), message_from_row);
}

// Own messages whose status is below `below`, oldest first, limited to the kinds kUnsentMessages
// names.
std::vector<MessageRow> unsent_messages(sqlite3* db, std::string_view convo, std::int64_t below) {
  CachedStmt stmt = value_or_fatal(prepare_message_list(db, kUnsentMessages, convo, below));
  return collect_rows<MessageRow>(stmt.get(), message_from_row);
}

// An empty list writes nothing. One statement serves every id, and a failure on one id does not
// stop the others.
Result<void> raise_message_status(sqlite3* db, std::span<const std::string> ids, std::int64_t status,
                                  std::optional<std::string_view> convo) {
  if (ids.empty()) return {};
  CachedStmt stmt = KOR_TRY(cached_statement(db, convo ? kRaiseStatusInConvo : kRaiseStatus));
  Result<void> first{};
  for (const std::string& id : ids) {
    sqlite3_stmt* s = stmt.get();
    // rewind clears the previous id's run before it is bound again.
    rewind(s);
    Result<void> done = [&]() -> Result<void> {
      KOR_TRY(bind_text(s, 1, id));
      KOR_TRY(bind_int(s, 2, status));
      if (convo) KOR_TRY(bind_text(s, 3, *convo));
      return run(s);
    }();
    // Only the first failure is kept and returned; the later ids are still attempted.
    if (!done && first) first = std::move(done);
  }
  return first;
}

namespace {

// The replies that quote `message` quote `quote` instead.
Result<void> requote_held(sqlite3* db, const MessageRow& message, std::string_view quote) {
  // Binds the message's wire id as ?1, the new quote as ?2, its conversation as ?3 and its sender
  // as ?4.
  return run_write(db, kRequoteHeld, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_id_and_text(s, wire_id(message), quote));
    KOR_TRY(bind_text(s, 3, message.convo));
    return bind_text(s, 4, message.sender);
  });
}

}  // namespace

// The body write and the requote run as one unit. When no text or room message has this id,
// nothing changes and nothing is requoted.
Result<void> edit_message_body(sqlite3* db, std::string_view id, std::string_view body) {
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kEditBody, [&](sqlite3_stmt* s) { return bind_id_and_text(s, id, body); }));
    if (sqlite3_changes(db) != 1) return {};
    std::optional<MessageRow> message = KOR_TRY(read_message(db, id));
    if (!message) return {};
    return requote_held(db, *message, quoted_text(body));
  });
}

// Returns true only when the body was written. An edit that orders before the newest one already
// applied is dropped and returns false.
Result<bool> apply_edit_in_order(sqlite3* db, std::string_view id, std::string_view body, std::int64_t sent,
                                 std::int64_t count, std::string_view key) {
  bool edited = false;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    // The newest edit's identity is not kept with the message: its text stands for it, so of two
    // edits at the same time the text that sorts later is the newest, whichever came first.
    NewestApplied newest;
    std::string author;
    {
      CachedStmt stmt = KOR_TRY(cached_statement(db, kSelectEditSent));
      KOR_TRY(bind_text(stmt.get(), 1, id));
      if (KOR_TRY(step(stmt.get())) == Step::kDone) return {};
      newest.sent = KOR_TRY(column_int(stmt.get(), "edit_sent", 0));
      newest.ahead = KOR_TRY(column_int(stmt.get(), "edit_ahead", 1));
      author = KOR_TRY(column_text(stmt.get(), "sender", 2));
      newest.id = KOR_TRY(column_text(stmt.get(), "body", 3));
    }
    const AppliedPayload change{
        .sender = author, .id = std::string(key), .kind = "edit", .target = std::string(id), .count = count};
    HeldOrder held;
    // A message never edited in order has both values at 0 and records no newest, so only the
    // count check applies to it.
    if (newest.sent != 0 || newest.ahead != 0) held.newest = newest;
    // The stored count is read only when the payload carries a count.
    if (count > 0) held.count = KOR_TRY(read_newest_count(db, author, "edit", id));
    // An incoming edit ordered before what is held is dropped here; `edited` stays false.
    if (comes_before(OrderedChange{.count = count, .sent = sent, .id = body}, held)) return {};
    // The newest count is noted before the body is written; both are inside the same
    // all_or_nothing.
    KOR_TRY(note_newest_count(db, change));
    // `edit_ahead` at 0: the build before reads the time as one within reach.
    KOR_TRY(run_write(db, kEditBodyInOrder, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_id_and_text(s, id, body));
      KOR_TRY(bind_int(s, 3, sent));
      return bind_int(s, 4, 0);
    }));
    // An unchanged row, for example one whose kind is no longer text or room, leaves `edited`
    // false and skips the requote.
    edited = sqlite3_changes(db) == 1;
    if (!edited) return {};
    std::optional<MessageRow> message = KOR_TRY(read_message(db, id));
    if (!message) return {};
    return requote_held(db, *message, quoted_text(body));
  }));
  return edited;
}

// Requotes only when a row was actually marked, so an unknown id changes nothing.
Result<void> mark_message_deleted(sqlite3* db, std::string_view id) {
  return all_or_nothing(db, [&]() -> Result<void> {
    KOR_TRY(run_write(db, kMarkDeleted, [&](sqlite3_stmt* s) { return bind_text(s, 1, id); }));
    if (sqlite3_changes(db) != 1) return {};
    std::optional<MessageRow> message = KOR_TRY(read_message(db, id));
    if (!message) return {};
    return requote_held(db, *message, kDeletedQuote);
  });
}

namespace {

// Writes `reactor`'s reaction as `state` (none when empty) into `message`'s map.
Result<void> write_reactor_reaction(sqlite3* db, MessageRow& message, std::string_view reactor,
                                    std::string_view state) {
  // Updates the in-memory map first, then writes the whole map back, so `message` matches the
  // stored row afterwards.
  if (state.empty()) {
    message.reactions.erase(std::string(reactor));
  } else {
    message.reactions[std::string(reactor)] = std::string(state);
  }
  const std::string text = write_reactions(message.reactions);
  return run_write(db, kSetReactions, [&](sqlite3_stmt* s) { return detail::bind_id_and_text(s, message.id, text); });
}

// A reaction toggled: a new or different emoji is set, the same emoji or an empty one removes it.
std::string toggled(std::string_view current, std::string_view emoji) {
  // With current "a": emoji "a" gives "" (removed), "b" gives "b", and "" gives "".
  return !emoji.empty() && current != emoji ? std::string(emoji) : std::string();
}

// Whether `a` is ordered before `b` in their reactor's order (both of one reactor).
bool reaction_before(const HeldReaction& a, const HeldReaction& b) {
  // Compares the payload `a` against `b` treated as the newest held, using count, then send time,
  // then id, as comes_before decides.
  return comes_before(OrderedChange{.count = a.count, .sent = a.sent, .id = a.id},
                      HeldOrder{.count = b.count, .newest = NewestApplied{.sent = b.sent, .id = b.id}});
}

// The reactor's payloads a message's reaction_held keeps; an entry of another shape is passed over.
std::vector<HeldReaction> read_held_reactions(const Json& held, std::string_view reactor) {
  // A held entry has the shape [count, sent, id, emoji, sets]. Entries of any other shape are
  // skipped without failing the read.
  std::vector<HeldReaction> out;
  const auto entries = held.find(std::string(reactor));
  if (entries == held.end() || !entries->is_array()) return out;
  for (const Json& e : *entries) {
    if (!e.is_array() || e.size() != 5 || !e[0].is_number_integer() || !e[1].is_number_integer() || !e[2].is_string() ||
        !e[3].is_string() || !e[4].is_boolean())
      continue;
    out.push_back(HeldReaction{.count = e[0].get<std::int64_t>(),
                               .sent = e[1].get<std::int64_t>(),
                               .id = e[2].get<std::string>(),
                               .emoji = e[3].get<std::string>(),
                               .sets = e[4].get<bool>()});
  }
  return out;
}

// Writes the same five-element shape that read_held_reactions accepts.
Json held_reactions_entry(const std::vector<HeldReaction>& held) {
  Json entries = Json::array();
  for (const HeldReaction& h : held) entries.push_back(Json::array({h.count, h.sent, h.id, h.emoji, h.sets}));
  return entries;
}

// The text of a reaction_held column (or reaction_sent) at `column`; an object when it is not one.
Json read_object_column(sqlite3_stmt* stmt, int column) {
  // A NULL or empty column, or text that is not a JSON object, gives an empty object.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  if (text == nullptr || size <= 0) return Json::object();
  return read_json_object(std::string_view(text, static_cast<std::size_t>(size))).value_or(Json::object());
}

}  // namespace

// Toggles the reaction without any ordering against other payloads. A missing or deleted message
// is left alone without error.
Result<void> toggle_reaction(sqlite3* db, std::string_view message_id, std::string_view reactor,
                             std::string_view emoji) {
  std::optional<MessageRow> message = KOR_TRY(read_message(db, message_id));
  if (!message || message->kind == "deleted") return {};
  const auto current = message->reactions.find(std::string(reactor));
  const std::string state =
      toggled(current == message->reactions.end() ? std::string_view() : std::string_view(current->second), emoji);
  return write_reactor_reaction(db, *message, reactor, state);
}

// Sets the reactor's reaction to `state` without any ordering check; an empty state removes it.
Result<void> set_reaction(sqlite3* db, std::string_view message_id, std::string_view reactor, std::string_view state) {
  std::optional<MessageRow> message = KOR_TRY(read_message(db, message_id));
  if (!message || message->kind == "deleted") return {};
  return write_reactor_reaction(db, *message, reactor, state);
}

// Folds the payloads from the oldest: a setting payload replaces the state, a toggling one flips
// it. For example, [set "a", toggle "a", toggle "b"] gives "a", then "", then "b".
std::string reactor_reaction(const std::vector<HeldReaction>& held) {
  std::string state;
  for (const HeldReaction& payload : held) state = payload.sets ? payload.emoji : toggled(state, payload.emoji);
  return state;
}

// Returns false and leaves `held` unchanged when the payload's id is already held, or when it
// lands before a setting payload.
bool hold_reaction(std::vector<HeldReaction>& held, HeldReaction payload) {
  // The id alone marks a duplicate, so a payload arriving twice is refused.
  if (std::any_of(held.begin(), held.end(), [&](const HeldReaction& h) { return h.id == payload.id; })) return false;
  // `at` is the first held payload that the new one orders before; the end when it is the newest.
  const auto at =
      std::find_if(held.begin(), held.end(), [&](const HeldReaction& h) { return reaction_before(payload, h); });
  // Ordered before a payload that sets a state, it changes nothing that payload does not set again.
  if (std::any_of(at, held.end(), [](const HeldReaction& h) { return h.sets; })) return false;
  held.insert(at, std::move(payload));
  // What comes before the newest that sets a state no longer counts.
  const auto newest_set = std::find_if(held.rbegin(), held.rend(), [](const HeldReaction& h) { return h.sets; });
  // Keeps the newest setting payload itself and drops everything older.
  if (newest_set != held.rend()) held.erase(held.begin(), std::prev(newest_set.base()));
  if (held.size() > kReactionsHeldPerReactor) {
    // With a cap of 4 and 6 held: last_folded is the third payload. The first three fold into one
    // setting base carrying the third payload's count, time and id. The first two are erased and
    // the base replaces the front, leaving 4.
    const auto last_folded = held.end() - static_cast<std::ptrdiff_t>(kReactionsHeldPerReactor);
    HeldReaction base = *last_folded;
    base.emoji = reactor_reaction(std::vector<HeldReaction>(held.begin(), last_folded + 1));
    base.sets = true;
    held.erase(held.begin(), last_folded);
    held.front() = std::move(base);
  }
  return true;
}

// Returns true only when the payload was recorded. A missing or deleted message, or a refused
// payload, leaves everything unchanged.
Result<bool> apply_reaction_in_order(sqlite3* db, std::string_view message_id, std::string_view reactor,
                                     std::string_view emoji, std::int64_t sent, std::string_view key,
                                     std::int64_t count, std::optional<std::string> sets) {
  bool applied = false;
  KOR_TRY(all_or_nothing(db, [&]() -> Result<void> {
    std::optional<MessageRow> message = KOR_TRY(read_message(db, message_id));
    if (!message || message->kind == "deleted") return {};
    Json times;
    Json held_all;
    {
      CachedStmt stmt = KOR_TRY(cached_statement(db, kSelectReactionOrder));
      KOR_TRY(bind_text(stmt.get(), 1, message_id));
      // A message gone between the two reads ends the call without writing anything.
      if (KOR_TRY(step(stmt.get())) == Step::kDone) return {};
      times = detail::read_reaction_sent(stmt.get(), 0);
      held_all = read_object_column(stmt.get(), 1);
    }
    // Held payloads of other reactors stay in held_all and are written back unchanged.
    std::vector<HeldReaction> held = read_held_reactions(held_all, reactor);
    // A newest applied that the held payloads do not end with was applied by a build that keeps
    // none of them: what it shows is where the reactor's payloads start again.
    if (const std::optional<NewestApplied> newest = detail::newest_reaction(times, reactor);
        newest && (held.empty() || held.back().sent != newest->sent || held.back().id != newest->id)) {
      // The shown emoji becomes the state of the single setting payload that restarts the
      // reactor's list.
      const auto shown = message->reactions.find(std::string(reactor));
      // Dated up to a time a build before kept apart as ahead, a reaction comes before what it shows.
      held = {HeldReaction{.count = KOR_TRY(read_newest_count(db, reactor, "react", message_id)),
                           .sent = std::max(newest->sent, newest->ahead),
                           .id = newest->id,
                           .emoji = shown == message->reactions.end() ? std::string() : shown->second,
                           .sets = true}};
    }
    // Without `sets` the payload toggles `emoji`; with it, the payload sets that state, where an
    // empty state means none.
    const bool toggle = !sets.has_value();
    if (!hold_reaction(held, HeldReaction{.count = count,
                                          .sent = sent,
                                          .id = std::string(key),
                                          .emoji = toggle ? std::string(emoji) : std::move(*sets),
                                          .sets = !toggle})) {
      // A refused payload writes nothing, so the newest count and both order columns stay as they
      // were.
      return {};
    }
    KOR_TRY(note_newest_count(db, AppliedPayload{.sender = std::string(reactor),
                                                 .id = std::string(key),
                                                 .kind = "react",
                                                 .target = std::string(message_id),
                                                 .count = count}));
    KOR_TRY(write_reactor_reaction(db, *message, reactor, reactor_reaction(held)));
    // The newest is the last held payload, which may be an older one when the incoming payload was
    // inserted before it.
    times[std::string(reactor)] = detail::reaction_entry(NewestApplied{.sent = held.back().sent, .id = held.back().id});
    held_all[std::string(reactor)] = held_reactions_entry(held);
    const std::string sent_text = write_canonical_json(times);
    const std::string held_text = write_canonical_json(held_all);
    // Both order columns are written in one statement, inside the same all_or_nothing as the
    // reaction itself.
    KOR_TRY(run_write(db, kSetReactionOrder, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(detail::bind_id_and_text(s, message_id, sent_text));
      return bind_text(s, 3, held_text);
    }));
    applied = true;
    return {};
  }));
  return applied;
}

// First lists every conversation with its unread count and time, then attaches each one's newest
// message.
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
    // A conversation whose newest message cannot be bound or read is kept without last_message.
    if (!bind_text(last.get(), 1, entry.convo)) continue;
    Result<Step> stepped = step(last.get());
    if (!stepped || *stepped == Step::kDone) continue;
    Result<MessageRow> message = message_from_row(last.get());
    if (message) entry.last_message = std::move(*message);
  }
  return entries;
}

namespace {

// A reply that comes after the message it quotes was edited or deleted for everyone quotes that
// message as this device holds it, not the sender's older copy.
Result<void> quote_as_held(sqlite3* db, MessageRow& reply) {
  // Only a reply that both names a message and carries a quote is checked.
  if (!reply.reply_to || !reply.quote) return {};
  // The author the reply names picks the message; without one, only a message no other shares
  // its wire id with in the conversation.
  std::optional<MessageRow> quoted;
  // With a named author, that author's held message is used even when others share the wire id.
  if (reply.quote_author && !reply.quote_author->empty()) {
    quoted = KOR_TRY(read_held_message(db, *reply.quote_author, reply.convo, *reply.reply_to));
  } else if (std::vector<MessageRow> held = KOR_TRY(held_messages(db, reply.convo, *reply.reply_to));
             held.size() == 1) {
    quoted = std::move(held.front());
  }
  // An unedited, undeleted quoted message leaves the quote the sender sent.
  if (quoted) {
    if (quoted->kind == "deleted") {
      reply.quote = std::string(kDeletedQuote);
    } else if (quoted->edited) {
      reply.quote = quoted_text(quoted->body);
    }
    return {};
  }
  // Without an author there is no sender to look up removals under, so the quote stays.
  if (!reply.quote_author) return {};
  std::optional<RemovedMessage> removed =
      KOR_TRY(read_removed_message(db, *reply.quote_author, reply.convo, *reply.reply_to));
  if (removed && removed->deleted_by_sender) {
    reply.quote = std::string(kDeletedQuote);
  }
  return {};
}

}  // namespace

// Removed, already-held and colliding messages are handled here before anything is stored.
Result<Stored> insert_inbound_message(sqlite3* db, MessageRow message) {
  const std::string wire = wire_id(message);
  std::optional<RemovedMessage> removed = KOR_TRY(read_removed_message(db, message.sender, message.convo, wire));
  // A message removed here but not by its sender is not stored again.
  if (removed && !removed->deleted_by_sender) return Stored::kAlreadyThere;
  // The same sender's message with this wire id is already held here.
  if (KOR_TRY(read_held_message(db, message.sender, message.convo, wire))) return Stored::kAlreadyThere;
  // Someone else's message holds this id here: this one gets an id of its own.
  if (KOR_TRY(read_message(db, message.id))) {
    // origin keeps the wire id, so wire_id still finds the message under its new local id.
    message.origin = wire;
    message.id = KOR_TRY(unused_message_id(db, [] { return hex_lower(os_random_bytes(kLocalIdBytes)); }));
  }
  KOR_TRY(quote_as_held(db, message));
  // The normal path reports whatever store_message reports.
  if (!removed) return store_message(db, message);
  // A message its sender deleted is kept as a seen tombstone, but reported as kAlreadyThere so it
  // is not treated as new.
  message.kind = "deleted";
  message.body.clear();
  message.reactions.clear();
  message.status = kStatusSeen;
  KOR_TRY(store_message(db, message));
  return Stored::kAlreadyThere;
}

// ---------------------------------------------------------------------------------------------
// Groups and acknowledgements

Result<void> save_group(sqlite3* db, const GroupRow& group, std::string_view name, std::string_view emoji,
                        std::int64_t color, std::int64_t now_ms) {
  // The group row and its peers row are written together or not at all.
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
      // A negative time is stored as 0; it sets first_seen and last_seen only when the peers row
      // is new.
      return bind_int(s, 5, std::max<std::int64_t>(now_ms, 0));
    });
  });
}

// Fails on a database error, and gives an empty optional when no group has this id.
Result<std::optional<GroupRow>> read_group(sqlite3* db, std::string_view id) {
  return read_one<GroupRow>(db, kSelectGroup, id, group_from_row);
}

// A database failure is logged and looks the same as a missing group.
std::optional<GroupRow> get_group(sqlite3* db, std::string_view id) { return fold(read_group(db, id), "get_group"); }

// Returns the full row of each active group; a group that fails to read is left out, after
// get_group logs it.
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

// kNew for the first acknowledgement from this member, kAlreadyThere for a repeat.
Result<Stored> add_group_ack(sqlite3* db, std::string_view message_id, std::string_view member) {
  KOR_TRY(run_write(db, kAddGroupAck, [&](sqlite3_stmt* s) { return bind_id_and_text(s, message_id, member); }));
  return stored_by_last_statement(db);
}

// Removes one member's acknowledgement of one message; a pair that is absent is not an error.
Result<void> drop_group_ack(sqlite3* db, std::string_view message_id, std::string_view member) {
  return run_write(db, kDropGroupAck, [&](sqlite3_stmt* s) { return bind_id_and_text(s, message_id, member); });
}

// A failure to prepare or bind ends the program; rows that fail to read are skipped.
std::vector<std::string> group_ack_members(sqlite3* db, std::string_view message_id) {
  CachedStmt stmt = value_or_fatal([&]() -> Result<CachedStmt> {
    CachedStmt s = KOR_TRY(cached_statement(db, kGroupAckMembers));
    KOR_TRY(bind_text(s.get(), 1, message_id));
    return s;
  }());
  return collect_rows<std::string>(stmt.get(), [](sqlite3_stmt* s) { return column_text(s, "member"); });
}

// Matches any message id that begins "card:<group id>:". A failed lookup is logged and returns
// false.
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

// Writes or updates who added the user to the group, subject to the empty-value rule of
// kNoteOwnGroup.
Result<void> note_own_group(sqlite3* db, std::string_view group_id, std::string_view added_by) {
  return run_write(db, kNoteOwnGroup, [&](sqlite3_stmt* s) { return bind_id_and_text(s, group_id, added_by); });
}

// True when the group statement yields a row for this id.
Result<bool> is_contacts_group(sqlite3* db, std::string_view group_id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kIsContactsGroup));
  KOR_TRY(bind_text(stmt.get(), 1, group_id));
  return KOR_TRY(step(stmt.get())) == Step::kRow;
}

// A count with no GROUP BY always yields one row, so a missing row is reported as an I/O error.
Result<StrangersGroups> count_strangers_groups(sqlite3* db, std::string_view admin) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kCountStrangersGroups));
  KOR_TRY(bind_text(stmt.get(), 1, admin));
  if (KOR_TRY(step(stmt.get())) != Step::kRow) return fail(Errc::kIo, "no count of strangers' groups");
  return StrangersGroups{.in_all = KOR_TRY(column_int(stmt.get(), "n", 0)),
                         .of_admin = KOR_TRY(column_int(stmt.get(), "theirs", 1))};
}

// A repeated leave for the same group replaces the stored one.
Result<void> put_group_leave(sqlite3* db, std::string_view group_id, bool handover) {
  return run_write(db, kPutGroupLeave, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, group_id));
    return bind_int(s, 2, handover ? 1 : 0);
  });
}

// Fails on a database error, and gives an empty optional when no leave is kept for the group.
Result<std::optional<GroupLeave>> read_group_leave(sqlite3* db, std::string_view group_id) {
  return read_one<GroupLeave>(db, kSelectGroupLeave, group_id, group_leave_from_row);
}

// A failure to prepare ends the program; rows that fail to read are skipped.
std::vector<GroupLeave> group_leaves(sqlite3* db) {
  CachedStmt stmt = value_or_fatal(cached_statement(db, kSelectGroupLeaves));
  return collect_rows<GroupLeave>(stmt.get(), group_leave_from_row);
}

// Removes the group's stored leave; an absent one changes nothing.
Result<void> delete_group_leave(sqlite3* db, std::string_view group_id) {
  return run_write(db, kDeleteGroupLeave, [&](sqlite3_stmt* s) { return bind_text(s, 1, group_id); });
}

// ---------------------------------------------------------------------------------------------
// Owed changes

Result<void> owe_change(sqlite3* db, std::string_view recipient, std::string_view payload, std::int64_t made_ms) {
  // Stores the payload text as given, with `made_ms` as its creation time.
  return run_write(db, kOweChange, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, recipient));
    KOR_TRY(bind_text(s, 2, payload));
    return bind_int(s, 3, made_ms);
  });
}

// Any row that fails to read fails the whole call rather than being skipped.
Result<std::vector<OwedChange>> owed_changes_for(sqlite3* db, std::string_view recipient) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kOwedChangesFor));
  KOR_TRY(bind_text(stmt.get(), 1, recipient));
  std::vector<OwedChange> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(owed_from_row(stmt.get())));
  return out;
}

// Any row that fails to read fails the whole call rather than being skipped.
Result<std::vector<OwedChange>> owed_changes_since(sqlite3* db, std::int64_t made_since) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kOwedChangesSince));
  KOR_TRY(bind_int(stmt.get(), 1, made_since));
  std::vector<OwedChange> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(owed_from_row(stmt.get())));
  return out;
}

// Removes one owed change by its key.
Result<void> drop_owed_change(sqlite3* db, std::int64_t key) {
  return run_write(db, kDropOwedChange, [&](sqlite3_stmt* s) { return bind_int(s, 1, key); });
}

// Stores 1 in out_of_sight only for OwedCopy::kOutOfSight, and 0 for every other copy.
Result<void> note_owed_change_sent(sqlite3* db, std::int64_t key, std::int64_t sends, std::int64_t due_ms,
                                   OwedCopy copy) {
  return run_write(db, kNoteOwedSent, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_int(s, 1, key));
    KOR_TRY(bind_int(s, 2, sends));
    KOR_TRY(bind_int(s, 3, due_ms));
    return bind_int(s, 4, copy == OwedCopy::kOutOfSight ? 1 : 0);
  });
}

// Payloads that are not valid JSON are never matched, so they stay.
Result<void> drop_owed_edits(sqlite3* db, std::string_view recipient, std::string_view message_id) {
  return run_write(db, kDropOwedEdits, [&](sqlite3_stmt* s) -> Result<void> {
    KOR_TRY(bind_text(s, 1, recipient));
    return bind_text(s, 2, message_id);
  });
}

// Drops changes made before `made_before`, then keeps at most `keep_at_most` of the highest keys;
// returns the total removed.
Result<std::int64_t> prune_owed_changes(sqlite3* db, std::int64_t made_before, std::int64_t keep_at_most) {
  return prune_by_age_and_count(db, kPruneOwedByAge, kPruneOwedByCount, made_before, keep_at_most);
}

}  // namespace korvane::app
