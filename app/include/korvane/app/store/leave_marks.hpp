// The tables of who is out of a group and since when, one function per statement: at a group's
// admin what is known of each member (member_marks, member_leaves, marks_version) and the leaves an
// earlier build held (held_leaves); at every device the leave marks and the groups the user left.
// What they mean, and the rule over them, is the messenger's (messenger/leaves.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/store/store.hpp"

namespace korvane::app {

// What the admin knows of one member of one group, each time one the member's clock dated.
struct MemberMarks {
  std::optional<std::int64_t> out{};    // the latest it had dated when it last went out
  std::optional<std::int64_t> in{};     // its earliest acknowledgement of the record of `added` or a later one
  std::optional<std::int64_t> added{};  // the record version that made it a member (or placed it)
  std::optional<std::int64_t> left{};   // the leave that took it out then, if one did
  friend bool operator==(const MemberMarks&, const MemberMarks&) = default;
};

// ---- The marks (member_marks) ----

Result<MemberMarks> read_member_marks(sqlite3* db, std::string_view member, std::string_view group_id);

// The member went out, having dated up to `dated` before the leave that took it out (dated `left`),
// if one did: `out` rises to it, `left` is that leave's; `added` and `in` go.
Result<void> mark_went_out(sqlite3* db, std::string_view member, std::string_view group_id, std::int64_t dated,
                           std::optional<std::int64_t> left = std::nullopt);

// The admin made the member one with the record of `version`: `in` waits for its acknowledgement.
Result<void> mark_added(sqlite3* db, std::string_view member, std::string_view group_id, std::int64_t version);

// This device became the admin of `group_id` by a hand-over record of `version` listing `members`:
// it cannot place their leaves until each acknowledges that record or a later one to it (the
// re-sending of records asks them), so each is marked taken out and added with that version.
Result<void> mark_unplaced(sqlite3* db, std::string_view group_id, const std::vector<std::string>& members,
                           std::int64_t version, std::string_view own_id);

// The version of `group_id` this device, its admin, last stored (marks_version): the marks above
// are this build's for it. Stored with the group's row, in its transaction.
Result<void> note_marks_version(sqlite3* db, std::string_view group_id, std::int64_t version);

// At every start: another build that stores no marks (the build before, with this folder) may have
// removed and added members of a group the user runs (`own_id`) since this one last stored it.
// Each member of such a group (told by marks_version) is placed anew: taken out and added with the
// group's version; one that acknowledged that version is in since its leave mark (the newest leave
// or acknowledgement the earlier build noted), otherwise its acknowledgement is waited for. A crash
// of this build leaves the versions as they were, and every mark with them.
Result<void> place_members_after_other_builds(sqlite3* db, std::string_view own_id);

// The member acknowledged the record of `version`, dated `sent`: while listed, the earliest of the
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

// ---- Leaves an earlier build held (held_leaves) ----

// A leave the admin held under an earlier build (which applied it later by a timer), as that build
// kept it. This build holds none: the tick decides each once by the rule above and drops it.
struct HeldLeave {
  std::string member{};
  std::string group_id{};
  std::string key{};      // the leave's identity (applied_payload_key)
  std::string payload{};  // the leave as it came (canonical JSON)
  std::int64_t sent = 0;  // its time
};
Result<std::vector<HeldLeave>> held_leaves(sqlite3* db);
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

// Seen out (seen_out): the marks an earlier build kept at a member of the people a record left
// out, when a member still decided some leaves itself. No member decides a leave now, so nothing
// reads them; those of people no longer listed are still bounded with the leave marks.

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
