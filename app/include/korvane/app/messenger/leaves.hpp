// Who is out of a group and since when. At the group's admin: the marks kept of each member and the
// rule that decides a member's leave that names no record version and carries no count (a phone's,
// an older build's), with the leaves the admin holds. At every device: the leave marks, who a
// record left out, and the groups the user left (at the end).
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
// Beside them the leave mark (below) holds the member's newest leave or acknowledgement.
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

// ---- What every device keeps of who is out ----
//
// The leave mark: per person and group, the newest leave of theirs that named no record version
// and applied here (its note in newest_applied, of the leave's kind, kLeaveMarkKind, as the order
// of every ordered kind keeps it), and at the admin also the member's newest acknowledgement of a
// record, which orders its later leaves alike. Files of the builds before hold the marks below
// among them too, under made-up identities: the opening takes them in (open_database, and
// mark_groups_left_before for the user's own).
inline AppliedPayload leave_mark(std::string_view person, std::string_view id, std::string_view group_id,
                                 std::int64_t sent, std::int64_t applied) {
  return AppliedPayload{.sender = std::string(person),
                        .id = std::string(id),
                        .kind = std::string(kLeaveMarkKind),
                        .target = std::string(group_id),
                        .sent = sent,
                        .applied = applied};
}
inline Result<std::optional<NewestApplied>> read_leave_mark(sqlite3* db, std::string_view person,
                                                            std::string_view group_id) {
  return read_newest_applied(db, person, kLeaveMarkKind, group_id);
}

// Seen out (seen_out): at a member of a group someone else runs, the people a record it took in
// left out of the group. A later leave of theirs that names no record version cannot be told from
// one sent before the admin added them back: it is the admin's to apply, and the member follows
// the admin's record. A mark stays while its person is listed again; those of people no longer
// listed are bounded with the leave marks (drop_others_leave_marks).
Result<void> mark_seen_out(sqlite3* db, std::string_view person, std::string_view group_id);
// Whether this member leaves such a leave of `person`'s to the admin: `person` was seen out, or
// left before (a leave mark).
Result<bool> was_out_before(sqlite3* db, std::string_view person, std::string_view group_id);

// Removes the leave marks and seen-out marks on `group_id` of everyone but `members` and `own_id`,
// beyond the newest kLeaveMarksOfOthersPerGroup of each (those of people who left or were left out
// lately, which a late leave of theirs must still meet if they are listed again); the people of
// all those marks, whether theirs went or stays.
inline constexpr std::int64_t kLeaveMarksOfOthersPerGroup = 32;
Result<std::vector<std::string>> drop_others_leave_marks(sqlite3* db, std::string_view group_id,
                                                         const std::vector<std::string>& members,
                                                         std::string_view own_id);

// The groups the user left and is still out of (groups_left): such a group no longer counts
// against the strangers' caps (count_strangers_groups reads it), and the user, out of it, left
// rather than was removed. Marked when the user leaves, dropped when its admin adds the user back.
Result<void> mark_group_left(sqlite3* db, std::string_view group_id);
Result<void> drop_group_left(sqlite3* db, std::string_view group_id);
Result<bool> has_left_group(sqlite3* db, std::string_view group_id);

// At every start: takes in the user's own leaves the builds before kept as leave marks (`own_id`
// the person), and moves them out of newest_applied, where a copy left behind would come back after
// the user is added again; and marks each group the user left under a build that kept no mark of
// it (inactive, its newest line of the user's own place in it saying the user left), so such a
// group stops counting against the strangers' caps.
Result<void> mark_groups_left_before(sqlite3* db, std::string_view own_id);

}  // namespace korvane::app
