// Groups: up to 32 people with one admin, kept in step by versioned records.
//
// The admin's device is the authority: it alone changes members, name, emoji and colour, and
// after each change sends the whole record ("gu", see group_record.hpp) with the version one
// higher to every member. A device keeps a record only from the admin it knows (or, for a group
// it has never seen, the admin the record names) and only when it is newer; it acknowledges
// every record ("gua") so the admin stops re-sending it. A member who leaves tells the others
// ("gl", naming the version of the record it held); the admin answers with the next version. A
// leave is applied only for the version a device holds, or a later one, so one from before the
// member was added back never takes it out, whatever the clocks. The leave is kept in the store
// and said again until the group confirms it, so a restart cannot undo it. Group messages are ordinary chat payloads
// sealed once per member and tagged with the group; the last day's own messages that a member
// has not acknowledged are sent again when the member is seen and from the periodic sweep.
//
// Group ids are "g:" and 16 hex digits; on the wire they travel without the "g:". Records are
// acknowledged in group_acks under "card:<group id>:<version>".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/group_record.hpp"

namespace korvane::app {

inline constexpr std::string_view kGroupPrefix = "g:";

inline bool is_group_convo(std::string_view convo) { return convo.size() >= 2 && convo.substr(0, 2) == kGroupPrefix; }

// The colours a new group may get, as signed ARGB values.
inline constexpr std::int64_t kGroupColors[6] = {-16743684, -8626945, -16729964, -34215, -1555565, -16734010};

// A peer conversation gives [convo]; a group its members without the own id, in stored order,
// or nothing when the group is unknown or inactive.
std::vector<std::string> convo_recipients(AppState& app, std::string_view convo);

// For a group conversation, inserts g = the id without "g:"; any other convo leaves the payload.
Payload add_group_tag(Payload payload, std::string_view convo);

// True when `convo` is a group whose row exists, is active and lists `peer_id`. Takes lock_db.
bool is_group_member(AppState& app, std::string_view convo, std::string_view peer_id);

// The group_acks key of a record version: "card:" group id ":" version.
std::string group_record_ack_key(std::string_view group_id, std::int64_t version);

// The stored name of a peer, or "someone".
std::string peer_name(AppState& app, std::string_view peer_id);

// The current record of a group as this device would send it; nothing when the group or its
// display row is missing. Members whose stored keys are unusable are left out.
std::optional<GroupRecord> current_group_record(AppState& app, std::string_view group_id);

// Sends the current record to `only` (or every member but this device), then to `also`;
// adjacent repeats are sent once. Each copy waits in the outbox when the peer is absent.
asio::awaitable<void> push_group_update(AppState& app, std::string group_id,
                                        std::optional<std::vector<std::string>> only, std::vector<std::string> also);

// The admin's records that `peer_id` has not acknowledged, at most once per 30 s per group and
// member unless forced (a forced run still sets the mark).
asio::awaitable<void> resync_groups(AppState& app, std::string peer_id, bool force);
// The same over `groups`, the active groups as the caller has just read them; the caller keeps
// them alive until the call ends (it awaits the call at once).
asio::awaitable<void> resync_groups(AppState& app, std::string peer_id, bool force,
                                    const std::vector<GroupRow>& groups);

// The last 24 hours' own group messages that `peer_id` has not acknowledged, at most once per
// 20 s per message unless forced. Media go through the media module's resend.
asio::awaitable<void> redeliver_group_messages(AppState& app, std::string peer_id, bool force);
// The same over `groups`, kept alive by the caller as for resync_groups.
asio::awaitable<void> redeliver_group_messages(AppState& app, std::string peer_id, bool force,
                                               const std::vector<GroupRow>& groups);

// A "gua" for the admin, through the outbox when the admin is absent; `held_other` when this device
// holds other contents under that version than the record it answers (see kAckHeldOtherKey).
asio::awaitable<void> send_group_ack(AppState& app, std::string admin, std::string group_hex, std::int64_t version,
                                     bool held_other = false);

// The version of each active group's record this device holds, named in a "gua" to `peer_id` where
// one of the two is the group's admin and both are listed: told on sighting. An admin whose
// member's folder came back from a copy sends it its latest record again; a member that holds a
// version above the one its admin names answers with its own (at most once per 30 s per group), and
// the admin, whose folder came back from a copy, sends its record again above it. Phones ignore an
// acknowledgement from their admin.
asio::awaitable<void> tell_held_versions(AppState& app, std::string peer_id);

// The inbound kinds "gu", "gl" and "gua". Anything malformed or unauthorised is dropped quietly.
asio::awaitable<void> handle_group_kind(AppState& app, const PeerRow& sender, const Payload& payload);

// The leaves this device made that the group has not confirmed (see GroupLeave), said again to
// `peer_id`: a member's leave to the admin, a hand-over record to each remaining member that has
// not acknowledged it. At most once per 30 s per group and peer unless forced (a forced run still
// sets the mark).
asio::awaitable<void> resend_group_leaves(AppState& app, std::string peer_id, bool force);

// The leaves an earlier build held at the admin (see leaves.hpp): each decided once by the rule as
// it stands now (applied, answered with the record, or settled) and dropped, never held on. Run by
// the tick.
asio::awaitable<void> decide_leaves_held_before(AppState& app);

// ---- Commands ----
// What is not allowed does nothing. A change that would make the group's record too large to send
// is refused (Errc::kTooLarge, kGroupTooBigText) before anything is stored or sent; adding to or
// renaming a group that does not exist is refused (Errc::kNotFound, kNoSuchGroupText). A name
// that shows nothing (empty, blank, or only control characters) becomes "Group". Each change is
// stored with its chat line, all or nothing, before anything is sent; when the store refuses, the
// command answers not_saved and the group stays as it was.

// Answers the new group's id. Of more people than fit beside the user (31), the first ones are
// taken and the rest named in a line of the new group's chat.
asio::awaitable<Result<std::string>> create_group(AppState& app, std::string name, std::string emoji,
                                                  std::vector<std::string> members);
// Adds the people that fit (a group holds 32); when some did not, the answer names them
// (Errc::kTooLarge, a sentence for the user), and a group with no room left takes no one and stays
// as it was: no new version, no line, nothing sent.
asio::awaitable<Result<void>> add_to_group(AppState& app, std::string group_id, std::vector<std::string> people);
asio::awaitable<Result<void>> remove_from_group(AppState& app, std::string group_id, std::string member);
asio::awaitable<Result<void>> rename_group(AppState& app, std::string group_id, std::string name, std::string emoji);
// Kept as a pending leave (see resend_group_leaves) until the group confirms it. A group this
// device is no longer in (it left, or the admin removed it) is refused (Errc::kGone,
// kNotInGroupText): nothing is stored or sent.
asio::awaitable<Result<void>> leave_group(AppState& app, std::string group_id);

// The own profile's change, refused (kTooLarge, kGroupTooBigText) when it would make the record of
// a group this device runs too large to send.
Result<void> check_own_profile_fits(AppState& app, const Profile& profile);

// The "group" part of a conversation view: null unless `convo` names a stored group; otherwise
// {"admin","active","removed","members":[peer records, the own one named "You"],"reachable"};
// "removed" is true for a group the user is out of without having left it (the admin removed them).
// The caller holds lock_db (`db`) and the state lock (`state`).
Json group_view_json(AppState& app, sqlite3* db, const SharedState& state, std::string_view convo);

}  // namespace korvane::app
