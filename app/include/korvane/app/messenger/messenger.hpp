// The messenger: people, one-to-one chats and the room "#here" over the mesh.
//
// Sending road: every payload goes through send_to_peer: the peer's keys from its stored card,
// the payload as compact JSON, sealed for that peer, handed to the transport. Payloads that may
// wait (acknowledgements, receipts, badge answers) go through send_or_queue, which keeps up to 200
// per absent peer until the peer is seen again. A stored own message is pending (0) until
// deliver_message hands it over (1); the peer's ack makes it delivered (2), a receipt read (3).
//
// Inbound road: inbound_task takes one transport event at a time and awaits handle_packet for
// it; opened payloads go to handle_app_message, which dispatches on the kind.
//
// Every function takes the locks it needs itself, one at a time, and never holds one across a
// wait. What commands and handlers change reaches the page through the notifier's mark_changed;
// a command that cannot do what was asked answers one of the sentences below, which the page
// shows as they are.
//
// The store comes first: a command changes memory and tells peers only once its writes are
// stored, and answers kDiskFullText (or kNotSavedText) with nothing changed when they are not;
// an inbound payload is acknowledged only once what it brought is stored, so a payload the store
// refused comes again with the sender's own retry.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/payload.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/card.hpp"

namespace korvane::app {

// Refusals of the commands, for the user (Errc::kNotFound for what is not there, else
// Errc::kInvalidInput).
inline constexpr char kNoSuchChatText[] = "That chat doesn't exist.";
inline constexpr char kNoSuchMessageText[] = "That message doesn't exist.";
inline constexpr char kNoSuchPersonText[] = "Korvane doesn't know that person.";
inline constexpr char kNoSuchGroupText[] = "That group doesn't exist.";
// What is refused for a group the user left or was removed from.
inline constexpr char kNotInGroupText[] = "You're no longer in this group";
inline constexpr char kEmptyMessageText[] = "Type a message first.";
inline constexpr char kNoSuchStickerText[] = "That sticker doesn't exist.";
// A command whose store write failed (Errc::kFull, else the write's own code).
inline constexpr char kDiskFullText[] = "Korvane couldn't save that: the disk is full.";
inline constexpr char kNotSavedText[] = "Korvane couldn't save that.";

// The refusal of a command whose write `what` failed: the write's code with kDiskFullText or
// kNotSavedText for the user. The store's own detail goes to the log (warn).
tl::unexpected<Error> not_saved(std::string_view what, const Error& error);
// A write of the inbound road or a task that failed, logged (warn): what was not stored and why.
void log_unsaved(std::string_view what, const Error& error);
// The same for a write's result, logged only when it failed.
template <class T>
void log_unsaved(std::string_view what, const Result<T>& done) {
  if (!done) log_unsaved(what, done.error());
}

// ---- State, preferences and profile ----

// Off only when the stored value is exactly "0"; absent or unreadable counts as on.
bool pref_enabled(AppState& app, std::string_view key);

// Normalises the profile, stores it (preference "me") together with the own card's version
// ("cardVer", "cardBody"), and only then publishes it (SharedState) and hands the renewed card to
// the transport. When the store refuses, nothing of it is kept or published (not_saved). A name
// that is empty after trimming changes nothing.
Result<void> save_profile(AppState& app, Profile profile);

// The set_profile command: reads `me_json` with the profile rules, then save_profile. A missing,
// mistyped or repeated key is refused with a sentence for the user.
Result<void> set_profile(AppState& app, std::string_view me_json);

// The feature versions of the games service: gm, gi, gt, gx.
void add_game_features(Json& entries);

// Builds and signs the own card from the profile in SharedState, settles its version under
// lock_db ("cardVer", "cardBody"), records it in SharedState and sends SetCard. The profile it
// stands on is stored already, so a version the store refuses is logged and the card still goes
// out: the next start settles the same content to the same version.
void build_own_card(AppState& app);

// Set-up from the opened database: the profile from "me" (or the default one), Contacts with every
// stored peer id, the own card, and the inbound task spawned on the app's executor.
void start_messenger(AppState& app, ble::EventReceiver events);

// ---- Sending road ----

// The stored card of a peer decoded, or a key-only card from its stored keys; nothing otherwise.
std::optional<core::PeerCard> peer_keys(AppState& app, std::string_view peer_id);

// Seals the payload for the peer and hands it to the transport. False when the peer has no keys,
// the payload is too large to seal for any receiver, or the transport did not take it (with
// flooding allowed, a peer in the live nearby map counts as reached).
asio::awaitable<bool> send_to_peer(AppState& app, std::string peer_id, Payload payload, bool flood);

// Sends at once to a live peer; otherwise (or when that fails) queues in the peer's outbox, at
// most 200; a payload too large to seal is dropped rather than queued.
asio::awaitable<void> send_or_queue(AppState& app, std::string peer_id, Payload payload);

// Changes for everyone (delete, edit, reaction) of a one-to-one or group conversation are stored
// as owed to each recipient together with the change itself, and go at once when the recipient
// can be reached. The same payload text goes each time, so the receiver applies it once.
//
// A delete or an edit has no acknowledgement of its own, and no later traffic shows that one
// arrived (frames are lost one by one, and in any order), so it stays owed for its whole life and
// goes again as unacknowledged texts do: to the recipient in range at the sweep and when it is
// seen again, and, while it is away, to carriers (the extras' hand-off; when it is made, at once to
// the carriers near that took the text it changes). Each copy that leaves, on a route or flooded,
// waits out a backoff before the next: kOwedFirstPauseMs after the first, each pause twice the one
// before, at most kOwedLongestPauseMs (three copies an hour once the change is old); a copy flooded
// while the recipient was out of sight is followed by one as soon as it is in sight again. A later
// edit or delete of the same message replaces the edits still owed for it.
//
// A reaction toggles at its receiver, so a second copy could take it back: it goes once, the
// first time it can leave (on a route, or flooded while the recipient is in sight), is then no
// longer owed, and is never handed to carriers.
//
// The sweep drops changes older than kOwedChangeLifeMs (as long as removal records are kept, and
// longer than a carried copy of a message lives) and the oldest beyond kOwedChangesKept.
inline constexpr std::int64_t kOwedChangeLifeMs = 7LL * 86'400'000;
inline constexpr std::int64_t kOwedChangesKept = 20'000;
inline constexpr std::int64_t kOwedFirstPauseMs = 60'000;
inline constexpr std::int64_t kOwedLongestPauseMs = 20LL * 60'000;

// The pause after an owed change's `sends`-th copy left (sends >= 1).
std::int64_t owed_change_pause_ms(std::int64_t sends);

// Sends what is owed to `peer` and due, oldest first: a reaction is dropped once it left, a delete
// or an edit is noted as sent once it left on a route or flooded (its next copy waits out the
// backoff, or, when it was flooded while `peer` was out of sight, goes as soon as `peer` is in
// sight). One that cannot leave stays owed as it was, and the rest still go.
asio::awaitable<void> send_owed_changes(AppState& app, const std::string& peer);

// Sends a stored own message to its conversation and raises it to sent when any recipient took it.
asio::awaitable<void> deliver_message(AppState& app, std::string convo, MessageRow row, std::int64_t timer);

// Whether a stored own one-to-one message is sent again (by the sweep, when its peer is seen): a
// wave only while it is pending, as nothing acknowledges a wave; any other kind until delivered.
bool still_owed(const MessageRow& row);

// Live nearby peers fewer than 3 hops away, nearest first (ties by id), at most 40.
std::vector<std::string> here_recipients(AppState& app);
// here_recipients for "#here", else convo_recipients.
std::vector<std::string> recipients_for(AppState& app, std::string_view convo);

// The send command. Refused with kNoSuchChatText when `convo` is neither "#here" nor a stored
// person or group, kEmptyMessageText when the body is empty once trimmed, kNoSuchStickerText for
// a sticker body that is no sticker id.
asio::awaitable<Result<void>> send_message(AppState& app, std::string convo, std::string kind, std::string body,
                                           std::optional<std::string> reply_to);

// ---- Inbound road ----

asio::awaitable<void> inbound_task(AppState& app, ble::EventReceiver events);
asio::awaitable<void> handle_packet(AppState& app, ble::BleEvent event);
asio::awaitable<void> handle_app_message(AppState& app, PeerRow sender, Payload payload);

// Payloads applied once. A payload that changes something without a message of its own to store
// (a reaction, an edit, a timer, a leave, a find, a grant) is noted once applied, under its
// sender and applied_payload_key, and the same payload arriving again (relayed, carried or
// replayed) changes nothing, also after a restart. The sweep prunes the notes after
// kAppliedPayloadKeepMs, and beyond the budget (app.note_budgets.applied): each sender's, then
// strangers', then everyone's, so that no stranger's traffic displaces a contact's notes. The
// order of a peer's edits and reactions rests on the message itself (apply_edit_in_order and
// apply_reaction_in_order in the store), that of its timers, grants, finds and leaves that name no
// record version on the newest of each kind kept apart (ApplyOrder::kNewestWins), and that of a
// leave naming its version on the group's version held here, never on these notes, so an older
// one, or a copy of the newest, changes nothing once its note is gone either.
inline constexpr std::int64_t kAppliedPayloadKeepMs = 30LL * 86'400'000;

// Removed inbound messages (remember_removed_message and its kin in the store) are kept for
// kRemovedMessageKeepMs, longer than a carried copy lives. The notes of deletes that came before
// their message are kept as long, within app.note_budgets.early_deletes; they never displace a
// removal the user made.
inline constexpr std::int64_t kRemovedMessageKeepMs = 7LL * 86'400'000;
static_assert(kOwedChangeLifeMs >= kRemovedMessageKeepMs, "owed changes are kept at least as long as removal records");

// A reaction or an edit that came before its message is kept (note_early_change in the store) as
// long as an early delete, within app.note_budgets.early_changes, and applied when the message
// comes: apply_early_changes applies the changes kept for `message_id` (its id on the wire), which
// `author`'s message holds now, each as it came, from its sender if that sender is still known and
// not blocked; those meant for another author's message under that id (an edit from another
// sender, a reaction naming another author) stay kept for it without being tried again. A
// change leaves the table only in the transaction that applies it (or as one that cannot apply),
// so one its message's coming did not apply (a full disk, the program's end) is applied when the
// message comes again, or by apply_kept_early_changes, which the inbound task runs at start for
// every change whose message is held.
asio::awaitable<void> apply_early_changes(AppState& app, std::string message_id, std::string author);
asio::awaitable<void> apply_kept_early_changes(AppState& app);

// Whether a payload may apply only when its sender sent it after every other one of its kind on
// the same target applied from that sender, by that sender's own count or times (the store's
// comes_before, the one decision of the order). The newest applied is kept apart from the notes
// (the store's NewestApplied), so no pruning of the notes lets an older one apply again.
enum class ApplyOrder { kAny, kNewestWins };
enum class Applied {
  kNow,      // applied, and noted
  kBefore,   // a repeat (its note is there), sent before the newest one applied, or one the change
             // itself turned down (`apply` said it changed nothing): nothing changed, nothing noted
  kRefused,  // the store refused the note or the change (logged): nothing changed, a repeat applies it
};

// The one way a payload is applied at most once: the note and the change (`apply`'s writes) are
// one transaction, so a repeat changes nothing and a change is never kept without its note, nor a
// note without its change. `apply` says whether it changed anything: one that turned the payload
// down (an older edit, say) leaves no note either, so a copy of it applies once it may. With
// kNewestWins, a payload its sender sent before the newest one of its kind it applied to the same
// target changes nothing either. The caller holds lock_db and no transaction of its own.
// Beyond `per_sender` notes of the sender, its oldest go.
Applied apply_once(sqlite3* db, const AppliedPayload& note, ApplyOrder order,
                   const std::function<Result<bool>()>& apply, std::int64_t per_sender = kAppliedNotesPerSender);

// The note of `payload` from `sender`, applied now, acting on `target`.
AppliedPayload applied_note(AppState& app, const PeerRow& sender, const Payload& payload, std::string_view target);

// Puts this device's next count (take_sent_count) on `payload`, a timer, edit, reaction, leave,
// acknowledgement of a group record or find this device sends, so that its receivers order it by
// that. One the store could not keep leaves the payload to be ordered by its time, as a phone's.
// Takes lock_db: the caller holds it not.
void add_sent_count(AppState& app, Payload& payload);

// Notes a payload applied, taking lock_db itself: kNew when the note is new, so the payload may
// be applied; kAlreadyThere for a repeat (or, with kNewestWins, one sent before the newest
// applied). A note the store refused is an error: applying the payload then would leave a repeat
// unrecognisable, so it is not applied (and comes again). Inside the transaction that applies a
// payload, use apply_once.
Result<Stored> claim_applied_payload(AppState& app, const PeerRow& sender, const Payload& payload,
                                     std::string_view target, ApplyOrder order);

// Whether the payload from `sender` on `target` was applied before (or, with kNewestWins, one its
// sender sent later); a failed read says yes.
bool payload_applied_before(AppState& app, const PeerRow& sender, const Payload& payload, std::string_view target,
                            ApplyOrder order);

// True when a chunk for `message` from `sender_id` must be dropped.
bool chunk_unwanted(const std::optional<MessageRow>& message, std::string_view sender_id, std::int64_t now_ms);

// Replaces the live nearby map, writes last_seen at most once a minute per peer, catches up each
// newly seen peer (pending own messages, group records and messages, pending media, the game
// outbox, the board digest to a direct neighbour, then its outbox) and tells the page when the
// list changed. The module steps run through the app's callbacks.
asio::awaitable<void> on_peer_seen(AppState& app, std::vector<ble::NearbyReport> reports);

// The label the page shows for a nearby peer.
std::string proximity_label(const NearbyEntry& entry);

// Every entry of the live nearby map as (id, visible, hops, label), in the map's (id) order.
std::vector<ProximityItem> proximity_iter(const SharedState& state);

// ---- Views ----

// The conversation list (chat_list) as kept in `cache`, read again only when the database was
// written since the cache was filled. The caller holds lock_db and the state lock that guards
// `cache`.
const std::vector<ConversationEntry>& cached_chat_list(sqlite3* db, ChatListCache& cache);

// The one document the page renders, gathered afresh: own id and profile, the radio, the people
// in reach, the chat list, the switches, the own key pictures and each module's part ("ext").
// Keys in the page's order; it has no error form.
Json build_snapshot(AppState& app);

// The six pictures of the own key: the safety table at the low six bits of the first six bytes
// of sha256("korvane-self" || own X25519 public key).
std::array<std::string, 6> own_key_pictures(const core::Identity& identity);

// One conversation as the page opens it: its peer row, reachability, hop count, request flag,
// safety pictures, its newest 400 messages oldest first, the senders' labels, typing and the
// group view. It only reads.
Json chat_view(AppState& app, std::string_view id);

// ---- Conversation commands ----

// wave refuses an unknown person (kNoSuchPersonText); react and edit an unknown message
// (kNoSuchMessageText); set_timer an unknown conversation (kNoSuchChatText). An edit outside its
// conditions (not an own text of the last 15 minutes, blank or unchanged) changes nothing, and
// deleting a message that is gone is already done: both answer nothing. A change the store
// refuses answers not_saved, and nothing of it is sent.
asio::awaitable<Result<void>> wave(AppState& app, std::string peer_id);
asio::awaitable<Result<void>> react(AppState& app, std::string message_id, std::string emoji);
asio::awaitable<Result<void>> edit(AppState& app, std::string message_id, std::string text);
asio::awaitable<Result<void>> delete_message(AppState& app, std::string message_id, bool everyone);
asio::awaitable<void> typing(AppState& app, std::string convo);
asio::awaitable<Result<void>> set_timer(AppState& app, std::string convo, std::int64_t secs);

// ---- Reading ----

// Marks the conversation's unread inbound messages read and sends the accepted peer a receipt;
// when the store refuses, no receipt goes (not_saved).
asio::awaitable<Result<void>> mark_chat_read(AppState& app, std::string convo);
// Remembers the open conversation (none clears it), then reads it.
asio::awaitable<Result<void>> open_chat_read(AppState& app, std::optional<std::string> convo);
// Accepts the person, then reads the conversation; the messages read while it was a request get
// their receipts too (the request promised none until then). An unknown person is refused
// (kNoSuchPersonText).
asio::awaitable<Result<void>> accept(AppState& app, std::string peer_id);

// Accepts `peer`'s message request and returns the inbound messages read while it was one, whose
// receipts it held back (see send_request_receipts); nothing for a chat already accepted. The
// caller holds lock_db.
Result<std::vector<std::string>> accept_request(sqlite3* db, const PeerRow& peer);
// The receipts owed for `ids` once the request is accepted (in parts the receiver reads whole),
// when read receipts are on.
asio::awaitable<void> send_request_receipts(AppState& app, std::string peer_id, std::vector<std::string> ids);

// A system line: a new id, the own id as sender, kind "sys", status 11.
MessageRow system_line(AppState& app, std::string_view convo, std::string_view text);
// Stores a system line (takes lock_db).
Result<void> add_system_message(AppState& app, std::string_view convo, std::string_view text);

}  // namespace korvane::app
