// The messenger's own statements beside the shared store functions: one function per statement,
// each run by a caller that holds lock_db. Writes report failures as the store's do (Errc::kFull
// for a full disk, Errc::kIo otherwise).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/store/store.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"

namespace korvane::app {

// Stores a peer's card and profile: a new row gets first_seen = last_seen = now and the table's
// defaults for its flags; an existing row keeps its flags and first_seen.
Result<void> upsert_peer_card(sqlite3* db, const core::PeerCard& card, std::string_view raw_card, std::int64_t now_ms);

// "UPDATE peers SET last_seen=?2 WHERE id=?1".
Result<void> touch_peer_last_seen(sqlite3* db, std::string_view id, std::int64_t now_ms);

// The ids of the conversation's unread inbound messages, in the database's order.
Result<std::vector<std::string>> unread_inbound_ids(sqlite3* db, std::string_view convo);

// The ids of the conversation's inbound messages that were read (system lines left out), oldest
// first.
Result<std::vector<std::string>> read_inbound_ids(sqlite3* db, std::string_view convo);

// Marks the conversation's unread inbound messages read.
Result<void> mark_inbound_read(sqlite3* db, std::string_view convo);

// The own media messages (image, file, voice) of a conversation not yet delivered, oldest first.
Result<std::vector<std::string>> pending_media_ids(sqlite3* db, std::string_view convo);

// Deletes the message `id`; an inbound one is remembered as removed (remember_removed_message),
// so a copy arriving later is not stored again. Both or neither.
Result<void> delete_message(sqlite3* db, std::string_view id, std::int64_t now_ms);

// Deletes every message of `convo`, remembering the inbound ones as removed; both or neither. The
// media messages (image, file, voice) it deleted, whose files are to go too.
Result<std::vector<MessageRow>> delete_conversation(sqlite3* db, std::string_view convo, std::int64_t now_ms);

// What delete_expired_messages removed.
struct DeletedExpired {
  std::int64_t rows = 0;
  std::vector<MessageRow> media{};  // the media messages among them, whose files are to go too
};

// Deletes the messages that expired before `now_ms`, remembering the inbound ones as removed;
// both or neither.
Result<DeletedExpired> delete_expired_messages(sqlite3* db, std::int64_t now_ms);

// Readies the connection for the chat list: the partial index of unread inbound rows (additive:
// nothing reads or writes it but the chat list) and an 8 MB page cache, which holds the pages the
// chat list's seeks visit on a large history (the default 2 MB does not). A failure is logged;
// the chat list then counts without the index.
void prepare_chat_list(sqlite3* db);

// Partial indexes for lookups that would otherwise read every message (additive, like the chat
// list's): for the 30-second sweep, own one-to-one messages still to deliver and messages that
// expire, which are nearly always none; for search, text and room messages by time. A failure is
// logged; the readers then go without.
void prepare_lookups(sqlite3* db);

// The people met: every stored person (not a group's row) with a 32-byte key, as the snapshot's
// "met" counts them. Counted by the database rather than by reading every row.
Result<std::int64_t> count_people_met(sqlite3* db);

// Removes the rows of the people among `ids` who hold nothing the user or a contact relies on:
// people known only from a group's record
// (never heard directly: last_seen 0 and no card), with none of the user's marks (accepted,
// blocked, verified, pinned, archived, a timer), whom no group held lists or has as admin, with no
// conversation of their own, no inbound message of theirs anywhere and no quote naming them. All
// of them or none; the ids removed, in the order given.
Result<std::vector<std::string>> prune_unheld_people(sqlite3* db, std::span<const std::string> ids);

// Keeps the newest `keep` system lines (own "sys" rows) of `convo` and removes the older ones.
Result<void> trim_system_lines(sqlite3* db, std::string_view convo, std::int64_t keep);

// Whether the one-to-one conversation `convo` has an own message the sweep would retry (the rows
// unsent_messages reads): false only when it surely has none; a failed check says true.
bool has_unsent(sqlite3* db, std::string_view convo);

// "PRAGMA data_version": changes when another connection commits; nothing when unreadable.
std::optional<std::int64_t> data_version(sqlite3* db);

// Exactly what conversation_list returns, read with two or three index seeks per conversation instead of
// one pass over every message: the previous conversation with its newest row, its newest row that
// counts as activity (only when the newest is an inbound "sys" line), and its unread count from
// the partial index. Conversations are ordered newest activity first, equal times by id.
std::vector<ConversationEntry> chat_list(sqlite3* db);

}  // namespace korvane::app
