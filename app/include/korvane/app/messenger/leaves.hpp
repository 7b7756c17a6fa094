// Who is out of a group and since when, at the group's admin: the marks kept of each member and the
// rule that decides a member's leave that names no record version and carries no count (a phone's,
// an older build's), with the leaves the admin holds.
//
// Every time the rule reads is the member's own: what its clock dated. The admin's clock only
// measures how long the admin has held a leave (a duration on its own clock), and is never compared
// with a time the member dated.
//
// Per member and group the admin keeps (member_marks):
//   out: what the member dated out of the group or before the admin removed it: its newest leave
//     or acknowledgement when the admin removed it, its leaves and acknowledgements that came while
//     it was out, and those of records from before it was added back. A leave dated by then is
//     settled by the record that took the member out, and never applies again.
//   left: the time of the leave that last took the member out (a copy of it is settled; the
//     identities of its leaves are kept too, member_leaves).
//   added: the version of the record that last made the member one (the group's first, or an add).
//   in: the member's first acknowledgement of that record or a later one: since when the member
//     says it is in.
// Beside them the leave mark (newest_applied, see messenger_store.hpp) holds the member's newest
// leave or acknowledgement.
//
// A leave dated after the member's `in` applies at once, and so does one dated after everything the
// member dated before. One dated after `out` but before `in` (or, with no `in` known, before the
// member's newest acknowledgement) cannot be told apart from an old one by times alone: either the
// member's clock read ahead when it acknowledged, or the leave was sent before the admin took the
// member out and added it back. The admin holds it (held_leaves, one per member and group, the
// later-dated stays) for as long as it was dated before that time, on the admin's own clock, and
// then applies it: a member whose clock was ahead pays that wait, never more than its clock was
// off. Meanwhile anything of the member's own that settles it (a time it dated out of the group, or
// acknowledging a record from before its add, dated after the leave) drops it, as do the member's
// removal, its add, a block, and a leave of its that applies otherwise. When the admin hands the
// group over, it applies the leaves it holds first, so the record it hands over leaves them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/store/store.hpp"

namespace korvane::app {

// What the admin holds of one member of one group, each a time the member's clock dated.
struct MemberTimes {
  std::optional<std::int64_t> out{};     // the latest it had dated when it last went out
  std::optional<std::int64_t> left{};    // the leave that took it out then, if one did
  std::optional<std::int64_t> in{};      // its first acknowledgement of the record that made it a member
  std::optional<std::int64_t> newest{};  // its newest leave or acknowledgement (the leave mark)
};

enum class LeaveStep {
  kSettled,  // dated before the member last went out (or a copy): changes nothing
  kApply,    // takes the member out now
  kHold,     // held for `hold_ms` of the admin's clock, then applied
};
struct LeaveDecision {
  LeaveStep step = LeaveStep::kSettled;
  std::int64_t hold_ms = 0;
  friend bool operator==(const LeaveDecision&, const LeaveDecision&) = default;
};

// What a leave of a listed member, dated `sent`, that names no record version and carries no
// count does at the admin: the rule above, over what is held of the member. A copy of a leave that
// applied already is settled before this is asked.
LeaveDecision decide_leave(const MemberTimes& times, std::int64_t sent);

// ---- The marks (member_marks) ----

struct MemberMarks {
  std::optional<std::int64_t> out{};
  std::optional<std::int64_t> in{};
  std::optional<std::int64_t> added{};  // the record version
  std::optional<std::int64_t> left{};
};
Result<MemberMarks> read_member_marks(sqlite3* db, std::string_view member, std::string_view group_id);

// The member went out, having dated up to `dated` before the leave that took it out (dated `left`),
// if one did: `out` rises to it, `left` is that leave's; `added` and `in` go.
Result<void> mark_went_out(sqlite3* db, std::string_view member, std::string_view group_id, std::int64_t dated,
                           std::optional<std::int64_t> left = std::nullopt);

// The admin made the member one with the record of `version`: `in` waits for its acknowledgement.
Result<void> mark_added(sqlite3* db, std::string_view member, std::string_view group_id, std::int64_t version);

// The member acknowledged the record of `version`, dated `sent`: while listed, the first of the
// record that made it a member or a later one sets `in`; one of an earlier record, or any while it
// is not listed, raises `out` (the member dated it before it was added back, or out of the group).
Result<void> mark_acknowledged(sqlite3* db, std::string_view member, std::string_view group_id, std::int64_t version,
                               std::int64_t sent, bool listed);

// The identities of a member's leaves the admin applied or heard while the member was out, per
// member and group (member_leaves), the newest kLeavesSeenPerMember of them: a copy of one changes
// nothing, however long after, whatever its time and whatever became of the notes of applied
// payloads, which the member's everyday traffic trims.
inline constexpr std::int64_t kLeavesSeenPerMember = 32;
Result<void> note_leave_seen(sqlite3* db, std::string_view member, std::string_view group_id, std::string_view key);
Result<bool> is_leave_seen(sqlite3* db, std::string_view member, std::string_view group_id, std::string_view key);

// ---- Held leaves (held_leaves) ----

struct HeldLeave {
  std::string member{};
  std::string group_id{};
  std::string key{};         // the leave's identity (applied_payload_key)
  std::string payload{};     // the leave as it came (canonical JSON)
  std::int64_t sent = 0;     // its time
  std::int64_t held_at = 0;  // the admin's clock when it was first held
  std::int64_t hold_ms = 0;  // how long the admin holds it
};

// Keeps `leave` held, in place of an earlier-dated one of the same member and group (a later-dated
// one stays, and so does the time the first was held).
Result<void> hold_leave(sqlite3* db, const HeldLeave& leave);
Result<std::vector<HeldLeave>> held_leaves(sqlite3* db);
Result<std::vector<HeldLeave>> held_leaves_in(sqlite3* db, std::string_view group_id);
// Drops the held leave of `member` in `group_id`, and the early change the build before kept of it.
Result<void> drop_held_leave(sqlite3* db, std::string_view member, std::string_view group_id);

}  // namespace korvane::app
