#include "korvane/app/messenger/leaves.hpp"

namespace korvane::app {

LeaveStep decide_leave(const MemberMarks& marks, std::int64_t sent) {
  if ((marks.out && sent <= *marks.out) || (marks.left && sent == *marks.left)) return LeaveStep::kSettled;
  // Never taken out: nothing it sent can be from before it was a member.
  if (!marks.out) return LeaveStep::kApply;
  if (marks.in && sent > *marks.in) return LeaveStep::kApply;
  return LeaveStep::kAnswer;
}

}  // namespace korvane::app
