// Who is out of a group and since when. At the group's admin: what is known of each member and the
// rule that decides a member's leave that names no record version and carries no count (a phone's,
// an older build's). At every device: the leave marks and the groups the user left (at the end).
//
// Only the admin decides who is in: a member never takes a listed person out on such a leave; it
// follows the admin's record, which says who left. Every time the rule reads is the member's own:
// what its clock dated. The admin's clock is never compared with a time the member dated.
//
// Per member and group the admin keeps (member_marks):
//   out: what the member dated out of the group or before the admin removed it: its newest leave
//     or acknowledgement when the admin removed it, its leaves and acknowledgements that came while
//     it was out, and those of records from before it was added back. A leave dated by then is
//     settled by the record that took the member out, and never applies again. None for a member
//     never taken out.
//   left: the time of the leave that last took the member out (a copy of it is settled; the
//     identities of its leaves are kept too, member_leaves).
//   added: the version of the record that last made the member one (the group's first, or an add),
//     or, for a member the admin cannot place (it became admin by a hand-over, or another build
//     changed the group since this one last did), the group's version then.
//   in: the member's earliest acknowledgement of that record or a later one: since when the member
//     says it is in. An acknowledgement of an older record, a copy or a relay's replay of one
//     included, never sets it.
//
// The rule (decide_leave): a leave dated by `out` is settled. A member never taken out has nothing
// to be older than: its leave applies at once. Otherwise it applies once it is dated after `in`;
// one dated before it, or with no `in` known (the member's acknowledgement has not come, or the
// admin cannot place it), is answered with the group's current record, and a member that still
// wants out says so again. Nothing is held and nothing applies later by a timer: a member whose
// clock read ahead when it acknowledged pays, its leave dated before that answered (its
// acknowledgement of the answer, dated by its clock put right, places its next leave), and no
// other device waits for it or lists it otherwise.
#pragma once

#include <cstdint>

#include "korvane/app/store/leave_marks.hpp"

namespace korvane::app {

enum class LeaveStep {
  kSettled,  // dated by what the member dated out of the group (or a copy): changes nothing
  kApply,    // takes the member out now
  kAnswer,   // not placed after the member's add: answered with the group's current record
};

// What a leave of a listed member, dated `sent`, that names no record version and carries no
// count does at the admin: the rule above, over what is known of the member. A copy of a leave
// that applied already is settled before this is asked.
LeaveStep decide_leave(const MemberMarks& marks, std::int64_t sent);

}  // namespace korvane::app
