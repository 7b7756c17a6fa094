// The local store: the SQLite database "korvane.db" in the data folder, with the tables
//   peers       one row per known person, and one display row per group ("g:" id)
//   messages    one row per message of any conversation, keyed by its id here; indexes
//               messages_convo(convo, ts) and messages_convo_cover(convo, ts, kind, mine, status) for
//               the chat list, and messages_origin for the ids on the wire that differ from it;
//               edit_sent, edit_ahead and reaction_sent order the edits and reactions peers make;
//               reaction_held keeps each reactor's reaction payloads (apply_reaction_in_order)
//   prefs       named settings as text
//   groups      one row per group this device belongs or belonged to
//   group_acks  which member acknowledged which group item
//   group_leaves  groups this device left whose leave the group has not confirmed yet
//   applied_payloads  payloads from peers that changed something without a message of their own
//               (a reaction, an edit, a timer, ...), so that a repeat of one changes nothing
//   newest_applied  per sender, kind and target the newest of the timers, leaves, grants and finds
//               applied, which no pruning takes (see NewestApplied)
//   newest_counts  per sender, kind and target the highest of the sender's own counts applied
//   sent_count  the last count this device sent (take_sent_count)
//   removed_messages  inbound messages the user removed (or their sender deleted before they
//               came), so that a copy arriving later is not stored again
//   early_changes  reactions and edits that came before their message, and the leaves a group's
//               admin holds (their target the group; see the messenger's groups)
//   owed_changes  deletes, edits and reactions for everyone still to send to a recipient
//   own_groups  the groups whose members count as contacts for the notes' budgets (note_own_group)
//   notes_at_close  what the notes of applied payloads were when this build last closed the file
//               (seal_database); empty while it is open
//   note_contacts  a view: the people whose notes strangers never displace (see NoteBudget)
// and one small function per statement. Other modules add their own tables to the same file and
// run their own constant statements through the thin wrapper in sqlite.hpp.
//
// The one connection is shared by the whole process behind one mutex (`Store`, `lock_db`); it is
// opened without SQLite's own mutex, so every use must hold that lock. Every function here that
// takes a `sqlite3*` requires it.
//
// The statements below stay prepared on their connection between calls (`cached_statement`) and
// are finalized when it closes; each call leaves its statement reset with no values bound.
//
// Reads come in two forms: `read_*` reports a database failure as an error and absence as an
// empty optional; `get_*` folds both into "none" for callers that treat them alike.
//
// Every write reports what it did: Result<void>, or Result<Stored> where a row may already be
// there and is then left as it was. A write that did not happen is an error, Errc::kFull when the
// disk or the database has no room (a full disk refuses writes while reads go on), Errc::kIo
// otherwise, with SQLite's message as the detail; nothing here logs it or carries on as if it had
// happened, so each caller decides what a lost write means (answer the user, hold back an
// acknowledgement, keep memory as the store is).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/store/sqlite.hpp"
#include "korvane/core/bytes.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/result.hpp"

namespace korvane::app {

// ---------------------------------------------------------------------------------------------
// The connection, its lock and its opening.

inline constexpr char kDatabaseFileName[] = "korvane.db";
inline constexpr int kBusyTimeoutMs = 5000;

// The one connection and the one lock that serialises every use of it.
struct Store {
  std::mutex mutex{};
  Db connection{};
};

// Exclusive use of the connection for as long as the guard lives.
class [[nodiscard]] DbGuard {
 public:
  explicit DbGuard(Store& store) : lock_(store.mutex), db_(store.connection.get()) {}
  sqlite3* db() const { return db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_ = nullptr;
};

// Waits for the lock without a time limit and returns the guard.
inline DbGuard lock_db(Store& store) { return DbGuard(store); }

// The version of the database's shape this build makes and reads, kept in the file (PRAGMA
// user_version; files made before it was kept read 0). A file whose version is later than this was
// last opened by a newer build, whose tables this one would misread: it is not opened.
inline constexpr std::int64_t kSchemaVersion = 1;

// Opens `file` read-write (creating it with mode 0600 when missing, so its -wal and -shm are 0600
// too) through the file system allocating_vfs_name names, with URI file names, without SQLite's
// per-connection mutex and with extended result codes; sets the busy timeout, WAL journal mode
// and synchronous NORMAL, creates the missing tables and indexes, adds `peers.spki` to files
// made before that column existed (and `messages.edit_sent`, `messages.reaction_sent`,
// `messages.reaction_held` alike),
// and moves the rows of a removed_messages table keyed by id alone into one keyed by sender,
// conversation and id. Running it on a current file changes nothing but taking its seal away. The
// first failure ends it with Errc::kIo (Errc::kFull for a write the disk had no room for) and
// closes whatever was opened. A file of a later version than kSchemaVersion is left as it is, and
// the open fails with Errc::kStale and a sentence for the user: "The data folder <folder> was
// last used by a newer version of Korvane; this version cannot open it." Any other file ends at
// kSchemaVersion.
//
// That move rebuilds the table, which takes room on the disk: up to four times the old table's
// pages (with its indexes) for a while. When the file's folder has less room free, nothing is
// written and the open fails with Errc::kFull and a sentence for the user: "Korvane needs N MB
// free on <folder> to update its database; M MB are free." A rebuild that runs out of room all the
// same says the same, and leaves the file, its write-ahead log (emptied or deleted on close, as a
// clean close leaves it) and the disk's free room as they were.
//
// Files made before messages had an id on the wire of their own gain `messages.origin` (NULL for
// every row) and its partial index: an ALTER TABLE that copies no row, and an index that starts
// empty.
//
// What this build keeps beside the notes of applied payloads (`newest_applied`, `edit_sent` and
// `reaction_sent`) is filled from the notes the file holds, all in one transaction, keeping the
// newer of the notes and of what is there already: when the columns or tables are added, when the
// file's version is older, and when the file was not sealed as this build left it (seal_database),
// which is how a build from before the version was kept, which cannot refuse the file, shows that
// it wrote in it meanwhile (the seal reads the notes and the rows of newest_applied, which no
// older build's seal does); so does a crash. The leave marks the build before set from group
// records by the admin's clock go then: the admin's (under the record's key) and a member's (the
// marks one record gave several people under its id). Each column is read as its reader in this
// build reads it: a reaction_sent this build did not write reads as no reaction applied yet, and never makes
// the open fail. At every opening the groups whose members count as contacts (own_groups) are
// derived again from the groups the file holds, so a group an older build counted because the user
// wrote in it no longer counts; a group whose admin is the user counts as one the user made, any
// other as its admin's add. The fills read no clock: each note orders at its sender's own time, as
// comes_before orders payloads.
Result<Db> open_database(const std::filesystem::path& file);

// Keeps, in the file, what its notes of applied payloads are as this build leaves it, so that the
// next opening can tell whether another build wrote in it meanwhile (and fills again what such a
// build left out) or not (and fills nothing: with the notes at their budgets, the fills take about
// 40 times as long as the rest of an opening). Called last before the connection closes, under its
// lock; a file closed without it, or after a crash, is filled again at its next opening.
Result<void> seal_database(sqlite3* db);

// The room left for this program on the file system holding `folder`, in bytes.
using FreeRoomProbe = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;
// What open_database asks for the room before a rebuild; empty (the default) asks statvfs
// (f_bavail × f_frsize). For tests, whose disks are not what they seem.
void set_free_room_probe_for_testing(FreeRoomProbe probe);

// Adds the column that `definition` (name, type and constraints, as in ALTER TABLE) describes
// when `table` lacks it; existing rows get its default.
// Requires: `table` and `definition` are the program's own constants: both are placed in the
// statement text.
Result<void> ensure_column(sqlite3* db, std::string_view table, std::string_view definition);

// What a write that keeps an existing row did.
enum class Stored {
  kNew,           // the row was written
  kAlreadyThere,  // a row with the same key was there and is left as it was
};

// ---------------------------------------------------------------------------------------------
// Peers and preferences.

struct PeerRow {
  std::string id{};  // 16 lowercase hex digits, or "g:" and 16 hex digits for a group's row
  std::string name{};
  std::string emoji{};
  std::int64_t color = 0;
  std::string status{};
  std::string gender{};
  std::vector<std::string> interests{};  // stored joined with ","
  Bytes pub{};                           // X25519 key: 32 bytes, or empty (stubs keep it, groups not)
  Bytes card{};                          // the signed card as received, or empty
  Bytes spki{};                          // P-256 SubjectPublicKeyInfo, or empty
  bool accepted = false;
  bool blocked = false;
  bool verified = false;
  std::int64_t timer = 0;  // disappearing-message time in seconds, 0 for off
  bool pinned = false;
  bool archived = false;
  std::int64_t first_seen = 0;  // ms since the Unix epoch
  std::int64_t last_seen = 0;   // ms since the Unix epoch; 0 when never heard directly

  bool operator==(const PeerRow&) const = default;
};

// Reads the current row of a statement selecting every column of peers (by name). Flags are
// true exactly when the stored integer is 1; interests drop empty pieces. Errc::kMalformed names
// the first column, in a fixed order, that is missing or holds the wrong storage class.
Result<PeerRow> peer_from_row(sqlite3_stmt* stmt);

// The page form: id, name, emoji, color, status, gender, interests (array), accepted, blocked,
// verified, timer, pinned, archived, first_seen, last_seen. Key material never leaves.
Json peer_to_json(const PeerRow& peer);

// "SELECT * FROM peers WHERE id=?1".
Result<std::optional<PeerRow>> read_peer(sqlite3* db, std::string_view id);
std::optional<PeerRow> get_peer(sqlite3* db, std::string_view id);

// "SELECT * FROM peers", in the order SQLite returns them; unreadable rows are skipped. The
// statement is fixed, so failing to prepare it stops the program.
std::vector<PeerRow> all_peers(sqlite3* db);

// Records a person known only from keys (status and card empty, last_seen 0). An existing row
// is left untouched (kAlreadyThere).
Result<Stored> insert_peer_stub(sqlite3* db, std::string_view id, std::string_view name, std::string_view emoji,
                                std::int64_t color, ByteView pub, ByteView spki, std::int64_t first_seen);

// Sets one of the columns timer, pinned, blocked, accepted, verified, archived (exact,
// case-sensitive) of the row `id`; no row with that id changes nothing. Any other column name is
// refused (Errc::kInvalidInput) without touching the database.
Result<void> set_peer_field(sqlite3* db, std::string_view id, std::string_view column, std::int64_t value);

// "SELECT value FROM prefs WHERE key=?1".
Result<std::optional<std::string>> read_pref(sqlite3* db, std::string_view key);
std::optional<std::string> get_pref(sqlite3* db, std::string_view key);

// Inserts or replaces a preference.
Result<void> put_pref(sqlite3* db, std::string_view key, std::string_view value);

// ---------------------------------------------------------------------------------------------
// Messages, groups and group acknowledgements.

// Own messages: their status only rises.
inline constexpr std::int64_t kStatusPending = 0;
inline constexpr std::int64_t kStatusSent = 1;
inline constexpr std::int64_t kStatusDelivered = 2;
inline constexpr std::int64_t kStatusRead = 3;
// Inbound messages.
inline constexpr std::int64_t kStatusUnread = 10;
inline constexpr std::int64_t kStatusSeen = 11;

// A message is one sender's message in one conversation. Its id on the wire is the sender's
// choice, so two senders (or one sender in two conversations) may use the same one: `id` is the
// key here, which the page and the other tables use, and `origin` the id on the wire when the
// two differ (an inbound message whose wire id another message here held first). Own messages'
// ids are made here and are the same on the wire.
struct MessageRow {
  std::string id{};
  std::string convo{};  // a peer id, "g:" and 16 hex digits, or "#here"
  std::string sender{};
  std::string kind{};  // "deleted" after deletion
  std::string body{};
  std::int64_t ts = 0;  // ms since the Unix epoch
  std::int64_t status = 0;
  bool mine = false;
  std::int64_t expires = 0;                        // ms since the Unix epoch, 0 for never
  std::map<std::string, std::string> reactions{};  // reactor peer id -> emoji, in byte order
  std::optional<std::string> reply_to{};
  std::optional<std::string> quote{};
  std::optional<std::string> quote_author{};
  bool edited = false;
  std::optional<std::string> origin{};  // the id on the wire, when it is not `id`

  bool operator==(const MessageRow&) const = default;
};

// The id that names `message` on the wire: what peers use and what goes out.
inline const std::string& wire_id(const MessageRow& message) { return message.origin ? *message.origin : message.id; }

struct GroupRow {
  std::string id{};  // "g:" and 16 hex digits
  std::string admin{};
  std::vector<std::string> members{};  // stored joined with ","
  std::int64_t ver = 0;
  bool active = true;

  bool operator==(const GroupRow&) const = default;
};

struct ConversationEntry {
  std::string convo{};
  std::int64_t last_ts = 0;                  // newest time among the rows that count as activity
  std::optional<MessageRow> last_message{};  // the newest row of any kind
  std::int64_t unread = 0;
};

// Reads the current row of a statement selecting every column of messages (by name). A
// reactions text that is not a JSON object of texts reads as no reactions.
Result<MessageRow> message_from_row(sqlite3_stmt* stmt);

// INSERT OR IGNORE: an existing id keeps its row (kAlreadyThere).
Result<Stored> insert_message(sqlite3* db, const MessageRow& message);

// "SELECT * FROM messages WHERE id=?1": by the id here.
Result<std::optional<MessageRow>> read_message(sqlite3* db, std::string_view id);
std::optional<MessageRow> get_message(sqlite3* db, std::string_view id);

// The messages of `convo` whose id on the wire is `wire`, of any sender, oldest first. Every
// message a peer's payload names is found through here (or read_held_message), never by the id
// here alone.
Result<std::vector<MessageRow>> held_messages(sqlite3* db, std::string_view convo, std::string_view wire);

// `sender`'s message of `convo` whose id on the wire is `wire`, if held.
Result<std::optional<MessageRow>> read_held_message(sqlite3* db, std::string_view sender, std::string_view convo,
                                                    std::string_view wire);

// Whether `id` names a message here, as its id here or on the wire.
Result<bool> message_id_taken(sqlite3* db, std::string_view id);

// The statements held_messages and message_id_taken run, here so that their plans can be checked.
// A message by its id on the wire: its id here when it has no other (the key finds it), or its
// origin (the partial index finds it). The unary + keeps SQLite from walking the conversation's
// rows through messages_convo instead, which grows with the chat.
inline constexpr char kHeldMessagesStatement[] =
    "SELECT * FROM messages WHERE +convo=?1 AND ((id=?2 AND origin IS NULL) OR origin=?2) ORDER BY ts, rowid";
inline constexpr char kIdTakenStatement[] = "SELECT 1 FROM messages WHERE id=?1 OR origin=?1 LIMIT 1";

// A new id for an own message, made by `make` (called again while what it makes is taken).
Result<std::string> unused_message_id(sqlite3* db, const std::function<std::string()>& make);

// Own messages of `convo` newer than `since_ms` of the kinds text, sticker, poll, image, file
// and voice, oldest first.
std::vector<MessageRow> own_messages_since(sqlite3* db, std::string_view convo, std::int64_t since_ms);

// Own messages of `convo` with a status below `below` of the kinds text, sticker, poll and
// wave, oldest first.
std::vector<MessageRow> unsent_messages(sqlite3* db, std::string_view convo, std::int64_t below = kStatusDelivered);

// Raises the status of each own message in `ids` (limited to `convo` when given); a lower or
// equal status and inbound messages are left alone. A failure for one id does not stop the rest;
// the first failure is reported once all were tried.
Result<void> raise_message_status(sqlite3* db, std::span<const std::string> ids, std::int64_t status,
                                  std::optional<std::string_view> convo = std::nullopt);

// A message's one-line preview (quotes, conversation snippets, notifications) is at most this many
// characters.
inline constexpr std::size_t kPreviewChars = 100;
// The quote of a message deleted for everyone.
inline constexpr std::string_view kDeletedQuote = "Deleted message";

// A text as a reply quotes it: on one line (line breaks as blanks), cut to kPreviewChars. In the
// header, since the payload readers (linked without the store) preview messages the same way.
inline std::string quoted_text(std::string_view body) {
  std::string line(body);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return clip_chars(line, kPreviewChars);
}

// Only kinds text and room can be edited; sets edited. The replies in the message's conversation
// that quote it (its wire id, with its sender or no author named) quote the new text
// (quoted_text), in the same transaction. `id` is the id here.
Result<void> edit_message_body(sqlite3* db, std::string_view id, std::string_view body);

// A peer's edit of its message `id` sent at `sent` (the payload's ts): applied as
// edit_message_body, unless it comes before the newest edit applied to that message (comes_before;
// the text stands for the edit's identity, so of two at the same time the later-sorting text is the
// newest). The message keeps the time of the newest edit applied (messages.edit_sent; edit_ahead,
// which the builds before set, is read and written as 0), so an older edit arriving again changes
// nothing, however long after. An edit carrying its sender's count (`count` > 0) is ordered by that
// once one is held for the message (newest_counts: the message's sender, "edit", `id`; `key`, the
// edit's identity); one without forgets it. Whether the text changed.
Result<bool> apply_edit_in_order(sqlite3* db, std::string_view id, std::string_view body, std::int64_t sent,
                                 std::int64_t count = 0, std::string_view key = "");

// Keeps the row (id, conversation, sender, time) but empties body and reactions; the replies in its
// conversation that quote it, as edit_message_body finds them, read kDeletedQuote instead of its
// text, in the same transaction. `id` is the id here.
Result<void> mark_message_deleted(sqlite3* db, std::string_view id);

// One reaction per reactor: a new or different emoji is set, the same emoji or an empty one
// removes it. Reads and writes within the caller's lock hold, so concurrent reactions cannot
// lose each other. An unknown message id, or a message deleted for everyone, changes nothing; a
// failed read of the message fails.
Result<void> toggle_reaction(sqlite3* db, std::string_view message_id, std::string_view reactor,
                             std::string_view emoji);

// Sets `reactor`'s reaction to `state` (none when empty), as toggle_reaction writes it. An unknown
// message id, or a message deleted for everyone, changes nothing.
Result<void> set_reaction(sqlite3* db, std::string_view message_id, std::string_view reactor, std::string_view state);

// One reaction payload of one reactor on one message, as the message holds it
// (messages.reaction_held): ordered by its sender's count, time and identity as comes_before orders
// them; `sets` when it says the state it sets (`emoji`, none when empty), else a toggle of `emoji`
// (toggle_reaction's rule).
struct HeldReaction {
  std::int64_t count = 0;
  std::int64_t sent = 0;
  std::string id{};
  std::string emoji{};
  bool sets = false;

  bool operator==(const HeldReaction&) const = default;
};

// The payloads of one reactor kept per message: beyond them, the oldest are folded into one that
// sets what they came to, and a payload ordered before that one is turned down. Only a reactor that
// toggles one message more often than this, with deeper reordering on the way, can so end
// differently at two receivers.
inline constexpr std::size_t kReactionsHeldPerReactor = 8;

// The reactor's reaction its payloads `held` (in its own order) come to, none when empty: each that
// sets a state sets it, each toggle toggles what came before it.
std::string reactor_reaction(const std::vector<HeldReaction>& held);

// Takes `payload` into `held` (kept in the reactor's own order) unless it is there already (its
// identity) or it is ordered before a payload that sets a state, which leaves what it comes to as it
// was: false then, and `held` unchanged. Payloads before the newest that sets a state are dropped,
// and beyond kReactionsHeldPerReactor the oldest are folded into one that sets what they came to.
bool hold_reaction(std::vector<HeldReaction>& held, HeldReaction payload);

// A peer's reaction, sent at `sent` (the payload's ts) with the identity `key` and carrying its
// sender's count (`count`, 0 for none) and the state it sets (`sets`; none for a toggle, as phones
// send): taken into the reactor's payloads that the message holds (hold_reaction), and the reactor's
// reaction becomes what they come to (reactor_reaction), so the reaction depends on which payloads
// are held, never on the order they came in. The message also keeps the time and key of the newest
// of them in messages.reaction_sent, as the builds before read it; a newest there that the held
// payloads do not end with was applied by such a build, and what it showed starts the reactor's
// payloads again (those ordered before it are turned down). True when it was taken, false when it
// was refused (an unknown or deleted message, a copy, one that changes nothing).
Result<bool> apply_reaction_in_order(sqlite3* db, std::string_view message_id, std::string_view reactor,
                                     std::string_view emoji, std::int64_t sent, std::string_view key,
                                     std::int64_t count = 0, std::optional<std::string> sets = std::nullopt);

// One entry per conversation, newest first. Inbound "sys" rows neither order nor count a
// conversation, and one that holds only such rows is not listed; the last message itself is the
// newest row of any kind. Unread counts inbound rows with status kStatusUnread.
std::vector<ConversationEntry> conversation_list(sqlite3* db);

// Stores the group record (replacing it) and upserts the group's display row in peers: a new
// row is accepted with first_seen = last_seen = `now_ms` (0 before 1970); an existing one only
// gets the new name, emoji and colour. Both rows or neither: the two statements run under one
// savepoint, which nests inside a caller's transaction.
Result<void> save_group(sqlite3* db, const GroupRow& group, std::string_view name, std::string_view emoji,
                        std::int64_t color, std::int64_t now_ms);

// "SELECT * FROM groups WHERE id=?1".
Result<std::optional<GroupRow>> read_group(sqlite3* db, std::string_view id);
std::optional<GroupRow> get_group(sqlite3* db, std::string_view id);

// Every active group as a whole row; unreadable ones are left out.
std::vector<GroupRow> active_group_ids(sqlite3* db);

// A repeated (message, member) pair is kept once (kAlreadyThere).
Result<Stored> add_group_ack(sqlite3* db, std::string_view message_id, std::string_view member);

// Forgets that `member` acknowledged `message_id` (nothing when it had not).
Result<void> drop_group_ack(sqlite3* db, std::string_view message_id, std::string_view member);

// The members that acknowledged `message_id`, in row order.
std::vector<std::string> group_ack_members(sqlite3* db, std::string_view message_id);

// Whether `member` acknowledged any record of the group (a "card:<group id>:" key); a failed
// read says no.
bool acked_any_group_record(sqlite3* db, std::string_view group_id, std::string_view member);

// A leave this device made that the group has not confirmed yet. A member's leave holds until a
// record from the admin leaves this device out; an admin's hand-over until every remaining member
// has acknowledged the hand-over record.
struct GroupLeave {
  std::string id{};  // "g:" and 16 hex digits
  bool handover = false;

  bool operator==(const GroupLeave&) const = default;
};

// Makes the members of `group_id` count as contacts for the notes' budgets (while it is active):
// with `added_by` empty for a group the user created, otherwise for the person who added the user,
// and then only while the user has accepted that person. Writing in a group or adding people to it
// makes no one a contact. The user's own group is kept over a later add.
Result<void> note_own_group(sqlite3* db, std::string_view group_id, std::string_view added_by);

// Whether the user made the group or someone the user has accepted added the user to it
// (note_own_group): its members count as contacts while it is active.
Result<bool> is_contacts_group(sqlite3* db, std::string_view group_id);

// The kind of a group leave, on the wire and as the kind of the leave marks newest_applied keeps
// per person and group (set, read and dropped as the messenger's leaves.hpp says): its one spelling
// here. No statement spells it: each that reads or writes leave marks takes it as a parameter.
// Files of the builds before hold this very value.
inline constexpr std::string_view kLeaveMarkKind = "gl";
// The made-up identity under which the build before kept a seen-out mark (a record left its person
// out) among the leave marks, with no time; kept where it is (no member decides a leave now).
inline constexpr std::string_view kSeenOutMark = "out";

// The groups held (active or not) that came from people the user has not accepted: neither one the
// user made nor one someone the user accepted added the user to (note_own_group), nor one an
// accepted person runs. Those the user has cleared are not counted: one whose admin the user
// blocked, and one the user left and is still out of (groups_left, kept by the messenger's
// leaves.hpp). `of_admin` counts those of them `admin` runs.
struct StrangersGroups {
  std::int64_t in_all = 0;
  std::int64_t of_admin = 0;

  bool operator==(const StrangersGroups&) const = default;
};
Result<StrangersGroups> count_strangers_groups(sqlite3* db, std::string_view admin);

// "INSERT OR REPLACE INTO group_leaves(id,handover) VALUES(?1,?2)".
Result<void> put_group_leave(sqlite3* db, std::string_view group_id, bool handover);
// "SELECT * FROM group_leaves WHERE id=?1".
Result<std::optional<GroupLeave>> read_group_leave(sqlite3* db, std::string_view group_id);
// Every pending leave; unreadable rows are left out.
std::vector<GroupLeave> group_leaves(sqlite3* db);
// "DELETE FROM group_leaves WHERE id=?1".
Result<void> delete_group_leave(sqlite3* db, std::string_view group_id);

// ---------------------------------------------------------------------------------------------
// Notes that peers' traffic leaves: applied payloads, early deletes, early changes.
//
// Each table is bounded per sender when a note is made (its oldest beyond `per_sender` go) and in
// number at the sweep. A contact is a person the user accepted, or a member of an active group the
// user made or someone the user accepted added the user to (note_own_group); everyone else is a
// stranger, and a key pair costs a stranger nothing, as does a group of its own that it puts the
// user into, and the user writing in it. Strangers' notes share one
// budget, so no number of strangers displaces a contact's note; beyond `in_all`, strangers' notes
// go before any contact's.

// The notes of early deletes, and the early changes, kept per sender; beyond it the sender's
// oldest go.
inline constexpr std::int64_t kEarlyNotesPerSender = 256;
// The notes of applied payloads kept per sender; beyond it the sender's oldest go.
inline constexpr std::int64_t kAppliedNotesPerSender = 2'000;

struct NoteBudget {
  std::int64_t per_sender = kEarlyNotesPerSender;  // each sender's newest notes
  std::int64_t strangers = 0;                      // all strangers' notes together, their newest
  std::int64_t in_all = 0;                         // everyone's; strangers' go first

  bool operator==(const NoteBudget&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Applied payloads.
//
// A payload stored under its own message id cannot be stored twice; one that only changes
// something (toggles a reaction, replaces a text, sets a timer) is noted here once applied, so
// that the same payload arriving again (relayed, carried, replayed) is known. Notes are kept for
// a while and then pruned (prune_applied_payloads).

struct AppliedPayload {
  std::string sender{};  // the sender's peer id
  std::string id{};      // the payload's identity from that sender (its id)
  std::string kind{};
  std::string target{};      // what it acted on: a message id, a peer id, a group id, or empty
  std::int64_t sent = 0;     // the payload's ts (the sender's clock, ms), 0 when it had none
  std::int64_t applied = 0;  // this device's clock when it was applied, ms
  std::int64_t count = 0;    // the sender's own count it carried (see newest_counts), 0 when none

  bool operator==(const AppliedPayload&) const = default;
};

// "INSERT OR IGNORE INTO applied_payloads...": kAlreadyThere when this (sender, id) was noted
// before (the note kept as it was). Beyond `per_sender` notes of the sender, its oldest go.
Result<Stored> note_applied_payload(sqlite3* db, const AppliedPayload& payload,
                                    std::int64_t per_sender = kAppliedNotesPerSender);

// Whether (sender, id) is noted.
Result<bool> is_payload_applied(sqlite3* db, std::string_view sender, std::string_view id);

// How a peer's change of one kind on one target is ordered here: only against what the same sender
// sent before of that kind and target, never by this device's clock nor by when it came (the rows of
// Order, OrderedKinds and ChangesComingLate in the tests are these cases).
//   both it and what is held carry  by the count alone (newest_counts): one at or below the count
//   the sender's count              held comes before
//   otherwise                       by the sender's own time, and at the same time by its identity
//                                   (comes_before): one dated before the newest held, or the newest
//                                   again, comes before; a later one applies
//   a copy of any of them           comes before as the change it copies did, and is refused by its
//                                   note too (is_payload_applied)
// Who pays, for a sender that only dates its payloads (a phone, an older build): its own wrong
// clock. A change it dated ahead is its newest until its clock, put right, passes that time; what it
// changes before then comes before it. Neither a receiver's clock nor a late delivery ever decides.
// The margin of a clock's error within which the builds before took a payload's time for a right
// one; no order here reads it any more, and the tests step past it where a wrong clock is to pass.
inline constexpr std::int64_t kClockMarginMs = 5LL * 60'000;

// The newest payload applied of one kind from one sender on one target, kept for the kinds whose
// order rests on nothing else (a timer, a leave, a grant, a find; edits and reactions keep theirs
// on the message, in the same shape): no trim or prune of the notes above ever takes it, so
// neither the sender's own traffic nor anyone's lets an older payload of those kinds apply again.
struct NewestApplied {
  std::int64_t sent = 0;   // the newest payload's ts (its sender's clock)
  std::string id{};        // that payload's identity from its sender
  std::int64_t ahead = 0;  // the latest time the builds before this one kept apart as dated ahead of
                           // this clock, while it is past `sent` (0 for none; this build writes
                           // none): every change dated up to it comes before

  bool operator==(const NewestApplied&) const = default;
};

// A sender's change as the order reads it.
struct OrderedChange {
  std::int64_t count = 0;  // the sender's own count it carries (kOrderCountKey), 0 for none
  std::int64_t sent = 0;   // its ts, the sender's clock
  std::string_view id{};   // its identity from the sender
};
// What is held here of one sender's changes of one kind on one target.
struct HeldOrder {
  std::int64_t count = 0;                 // the highest count applied (newest_counts), 0 for none
  std::optional<NewestApplied> newest{};  // the newest applied, none before the first
};

// The one decision of the order: whether `change` comes before what is `held` of its sender, kind
// and target (or is it), so that it changes nothing (the cases above).
bool comes_before(const OrderedChange& change, const HeldOrder& held);

// `newest` (none: nothing applied yet) once a payload sent at `sent` under `id` is applied: the
// payload, unless it comes before `newest` (which then stays).
NewestApplied newest_after(const std::optional<NewestApplied>& newest, std::int64_t sent, std::string_view id);

// The newest payload of `kind` from `sender` on `target` applied, if any.
Result<std::optional<NewestApplied>> read_newest_applied(sqlite3* db, std::string_view sender, std::string_view kind,
                                                         std::string_view target);

// What is held of `change`'s sender, kind and target, as far as comes_before needs it: the count
// held when `change` carries one, and the newest applied unless the counts decide.
Result<HeldOrder> read_held_order(sqlite3* db, const AppliedPayload& change);

// Keeps `payload` as the newest of its sender, kind and target, as newest_after orders it: one kept
// that orders at the same time or later stays the newest.
Result<void> note_newest_applied(sqlite3* db, const AppliedPayload& payload);
// Keeps a mark (come at `mark.applied`) that the sender's later payloads of its kind are dated past
// it, without being one of them (a member's acknowledgement of a group record, for the member's
// leaves): as note_newest_applied keeps a payload.
Result<void> note_newest_mark(sqlite3* db, const AppliedPayload& mark);

// A sender's own count: each payload of an ordered kind this device sends carries the next one
// (kOrderCountKey), strictly above every one it sent before and never below its clock, so that
// neither a clock set back nor one put right after running ahead makes its next change look older.
// Receivers that know it order that sender's payloads by it alone; the others ignore it.
//
// The next count this device sends (at `now_ms`), kept before it is given. The wipe erases it with
// the identity.
Result<std::int64_t> take_sent_count(sqlite3* db, std::int64_t now_ms);

// A chat's disappearing timer has two writers, the two people of the chat (chat_timers, one row
// per conversation): the setting in force keeps who set it and its place in the chat's order, the
// count it carried or, where it carried none (a phone, an older build), its writer's time. A
// setting this device makes takes a count above that place (take_chat_timer_count), so the order
// is a count each side carries past every one it took in, and the two sides order the same
// settings the same way whatever their order of coming and whatever either clock reads.
struct ChatTimerOrder {
  std::string writer{};    // who set it: a peer id, or the user's own
  std::int64_t count = 0;  // its count, or its writer's time where it carried none

  bool operator==(const ChatTimerOrder&) const = default;
};

// Whether a setting comes after one another writer made: the higher place, at the same place the
// higher writer id, so both sides decide a tie alike. (One writer's own settings are ordered by
// its own order: comes_before.)
bool timer_comes_after(const ChatTimerOrder& setting, const ChatTimerOrder& held);

// The setting in force in `convo`, none when no setting there was ordered yet.
Result<std::optional<ChatTimerOrder>> read_chat_timer_order(sqlite3* db, std::string_view convo);
// Keeps `order` as the setting in force in `convo`; the place held never goes back.
Result<void> note_chat_timer_order(sqlite3* db, std::string_view convo, const ChatTimerOrder& order);
// The count of a setting this device makes in `convo` at `now_ms`: its next count
// (take_sent_count), or one above the place of the setting in force there when that is higher. A
// peer's count raises only the chat it came in, never what this device sends elsewhere.
Result<std::int64_t> take_chat_timer_count(sqlite3* db, std::string_view convo, std::int64_t now_ms);

// The highest count applied of `kind` from `sender` on `target` (0: none), kept apart from
// newest_applied, which builds without counts write whole rows of.
Result<std::int64_t> read_newest_count(sqlite3* db, std::string_view sender, std::string_view kind,
                                       std::string_view target);
// Keeps what `payload`, applied, makes of the count held of its sender, kind and target: a payload
// with a count raises it to that, noting `payload.id`; one without forgets it, so that a counted
// change the sender made before it, coming late, is ordered by its time and comes before it. Beyond
// kCountsPerSender targets of the sender, those of its lowest counts go (they are then ordered by
// their times again). A build without counts that applies the sender's payloads of that kind and
// target goes past the count too: on the next opening, the count goes (see open_database).
Result<void> note_newest_count(sqlite3* db, const AppliedPayload& payload);
inline constexpr std::int64_t kCountsPerSender = 1'024;

// Removes the notes applied before `applied_before` (ms), then strangers' oldest beyond
// `budget.strangers`, then the oldest beyond `budget.in_all`, strangers' first. The number of
// notes removed.
Result<std::int64_t> prune_applied_payloads(sqlite3* db, std::int64_t applied_before, const NoteBudget& budget);

// ---------------------------------------------------------------------------------------------
// Removed messages.
//
// An inbound message the user removed (deleted here, its chat cleared, expired, or its "Deleted
// message" row removed) leaves a record here, so that a copy arriving later (relayed, carried,
// replayed) is not stored, shown or notified again. A delete for everyone that came before its
// message leaves a note too, and the message is then stored as deleted. A record stands for one
// sender's message in one conversation (sender, conversation and id): a message with the same id
// from anyone else, or elsewhere, is judged on its own, and a note from one peer never touches
// another's record. Records are pruned by age; the notes of early deletes, which peers make, are
// also capped in number per sender and in all, apart from the user's removals, which nothing but
// their age prunes (prune_removed_messages).

struct RemovedMessage {
  std::string id{};
  std::string sender{};
  std::string convo{};
  // The sender deleted it for everyone before it came: it is stored as deleted when it comes.
  bool deleted_by_sender = false;
  std::int64_t removed = 0;  // this device's clock, ms

  bool operator==(const RemovedMessage&) const = default;
};

// Records the inbound message `id` (the id here) as removed, under its sender, conversation and id
// on the wire (replacing a note of a delete that came first); an own message or an unknown id
// records nothing. Run it before deleting the row.
Result<void> remember_removed_message(sqlite3* db, std::string_view id, std::int64_t now_ms);

// The same for every inbound message of `convo`.
Result<void> remember_removed_convo(sqlite3* db, std::string_view convo, std::int64_t now_ms);

// The same for every inbound message that expired before `now_ms`.
Result<void> remember_expired_messages(sqlite3* db, std::int64_t now_ms);

// Notes a delete for everyone from `sender` of its message `id` of `convo`, not held yet; a
// record of that message already there is kept as it is (kAlreadyThere). Beyond `per_sender`
// notes of `sender`, its oldest go. Replies held that quote it with `sender` as the quoted author
// read kDeletedQuote.
Result<Stored> note_early_delete(sqlite3* db, std::string_view id, std::string_view sender, std::string_view convo,
                                 std::int64_t now_ms, std::int64_t per_sender = kEarlyNotesPerSender);

// The record of `sender`'s message `id` in `convo`, if any.
Result<std::optional<RemovedMessage>> read_removed_message(sqlite3* db, std::string_view sender, std::string_view convo,
                                                           std::string_view id);

// Stores an inbound message whose `id` is its id on the wire (or, given with an `origin`, whose
// `id` here the caller chose and `origin` its id on the wire), unless its sender's message of its
// conversation with that wire id is held already or the user removed it: then nothing is stored.
// One its sender deleted for everyone before it came is stored as deleted. A wire id held here by
// another message (another sender's, or another conversation's) does not keep it out: it is
// stored under a new id here, with `origin` the wire id (as is one whose chosen `id` is taken). A
// reply quotes what this device holds of the message it names (its author's, where it names one):
// kDeletedQuote for a message deleted for everyone (or noted so by note_early_delete), the text of
// an edited one. kNew only when a message to show and notify was stored; kAlreadyThere when it was
// held already, was removed, or was stored as deleted.
Result<Stored> insert_inbound_message(sqlite3* db, MessageRow message);

// Removes the records made before `removed_before` (ms), then of the notes of early deletes
// strangers' oldest beyond `budget.strangers` and the oldest beyond `budget.in_all`, strangers'
// first. The user's removals are never pruned by number. The number of records removed.
Result<std::int64_t> prune_removed_messages(sqlite3* db, std::int64_t removed_before, const NoteBudget& budget);

// ---------------------------------------------------------------------------------------------
// Early changes.
//
// A reaction or an edit from a peer for a message not held yet (it may come later, relayed or
// carried) is kept here and applied when the message comes. Kept per sender (its oldest beyond
// the budget's `per_sender` go) and pruned by age and number (prune_early_changes). A change goes
// only in the transaction that applies it (drop_early_change), so none is lost to a crash or a
// full disk between its message being stored and the change applied.

struct EarlyChange {
  std::string sender{};    // the peer that sent the change
  std::string key{};       // the payload's identity from that sender
  std::string target{};    // the message id it acts on
  std::string payload{};   // the payload's canonical JSON
  std::int64_t noted = 0;  // this device's clock, ms

  bool operator==(const EarlyChange&) const = default;
};

// "INSERT OR IGNORE": kAlreadyThere when (sender, key) is kept already (the change keeps the time
// it was first noted). Beyond `per_sender` changes of the sender, its oldest go.
Result<Stored> note_early_change(sqlite3* db, const EarlyChange& change,
                                 std::int64_t per_sender = kEarlyNotesPerSender);

// The changes kept for `target`, oldest first.
Result<std::vector<EarlyChange>> early_changes_for(sqlite3* db, std::string_view target);

// The changes kept whose target names a message held here (by its id on the wire), oldest first.
Result<std::vector<EarlyChange>> held_early_changes(sqlite3* db);

// "DELETE FROM early_changes WHERE sender=?1 AND key=?2".
Result<void> drop_early_change(sqlite3* db, std::string_view sender, std::string_view key);

// Removes the changes noted before `noted_before` (ms), then strangers' oldest beyond
// `budget.strangers`, then the oldest beyond `budget.in_all`, strangers' first. The number
// removed.
Result<std::int64_t> prune_early_changes(sqlite3* db, std::int64_t noted_before, const NoteBudget& budget);

// ---------------------------------------------------------------------------------------------
// Owed changes.
//
// A delete, edit or reaction for everyone owed to each recipient: the same payload text each time
// it goes, so the receiver applies it once. `sends` and `due` are the sender's backoff.

struct OwedChange {
  std::int64_t key = 0;  // the row's own number
  std::string recipient{};
  std::string payload{};   // the payload's canonical JSON
  std::int64_t made = 0;   // ms
  std::int64_t sends = 0;  // copies handed over so far
  std::int64_t due = 0;    // wall-clock ms when the next copy may go; 0 at once
  // The last copy was flooded while the recipient was out of sight, so it may well not have
  // arrived: the next copy goes once the recipient is in sight, without waiting out `due`.
  bool out_of_sight = false;

  bool operator==(const OwedChange&) const = default;
};

// "INSERT INTO owed_changes(recipient,payload,made) VALUES(?1,?2,?3)".
Result<void> owe_change(sqlite3* db, std::string_view recipient, std::string_view payload, std::int64_t made_ms);

// The changes owed to `recipient`, oldest first.
Result<std::vector<OwedChange>> owed_changes_for(sqlite3* db, std::string_view recipient);

// Every change made at or after `made_since` (ms), whoever it is owed to, oldest first.
Result<std::vector<OwedChange>> owed_changes_since(sqlite3* db, std::int64_t made_since);

// "DELETE FROM owed_changes WHERE key=?1".
Result<void> drop_owed_change(sqlite3* db, std::int64_t key);

// Where the copy of an owed change just handed over went.
enum class OwedCopy { kInSight, kOutOfSight };

// "UPDATE owed_changes SET sends=?2, due=?3, out_of_sight=?4 WHERE key=?1".
Result<void> note_owed_change_sent(sqlite3* db, std::int64_t key, std::int64_t sends, std::int64_t due_ms,
                                   OwedCopy copy = OwedCopy::kInSight);

// Removes the edits of message `message_id` still owed to `recipient`.
Result<void> drop_owed_edits(sqlite3* db, std::string_view recipient, std::string_view message_id);

// Removes the changes made before `made_before` (ms), then the oldest beyond `keep_at_most`. The
// number of changes removed.
Result<std::int64_t> prune_owed_changes(sqlite3* db, std::int64_t made_before, std::int64_t keep_at_most);

}  // namespace korvane::app
