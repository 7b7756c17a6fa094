// The loopback host's waiting line: who is closed to make room for one more, who takes a slot
// next and as what, and how long the accepting may stop while newcomers that cannot be closed yet
// hold the line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "waiting_line.hpp"

namespace korvane::shell {
namespace {

using std::chrono::milliseconds;
using H = HeadSeen;

constexpr milliseconds kMoment{200};
const LineClock::time_point kNow = LineClock::time_point{} + std::chrono::hours(1);

// A newcomer seen as `seen`, quiet since `ago` before now.
InLine seen(HeadSeen seen, milliseconds ago = milliseconds(0), bool token = false) {
  return InLine{.seen = seen, .token = token, .quiet_since = kNow - ago};
}
InLine silent(milliseconds ago) { return seen(H::kNothing, ago); }
InLine page() { return seen(H::kChecked, milliseconds(0), true); }
InLine cookie() { return seen(H::kChecked); }

TEST(ShellWaitingLine, HoldsAnEighthOfTheSlotsAndNeverFewerThanEight) {
  EXPECT_EQ(line_bound(512), 64u);
  EXPECT_EQ(line_bound(64), 8u);
  EXPECT_EQ(line_bound(8), 8u);
  EXPECT_EQ(line_bound(0), 8u);
}

TEST(ShellWaitingLine, WhoIsClosedForRoom) {
  struct Case {
    std::string what;
    std::vector<InLine> line;  // oldest first
    std::optional<std::size_t> closed;
  };
  const auto within = silent(milliseconds(10));
  const auto past = silent(milliseconds(250));
  const std::vector<Case> cases = {
      {"one whose connection ended, before all others", {past, seen(H::kRefused), seen(H::kEnded)}, 2},
      {"then one silent past its moment, before a refused head", {seen(H::kRefused), within, past}, 2},
      {"a moment is over at its very end", {seen(H::kPart), silent(kMoment)}, 1},
      {"then a refused head, before a part of a head", {seen(H::kPart), seen(H::kRefused)}, 1},
      {"then a part of a head", {within, page(), seen(H::kPart)}, 2},
      {"of those alike, the one that waited longest", {within, seen(H::kPart), seen(H::kPart)}, 1},
      {"never a silent one within its moment, nor a head that passed the check",
       {within, page(), cookie(), silent(milliseconds(199))},
       std::nullopt},
      {"an empty line", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(closable(c.line, kNow, kMoment), c.closed) << c.what;
}

TEST(ShellWaitingLine, WhoTakesASlotNext) {
  struct Case {
    std::string what;
    std::vector<InLine> line;  // oldest first
    std::optional<std::size_t> at;
    Need need = Need::kNewcomer;
    Standing standing = Standing::kUnauthenticated;
    bool close = false;
  };
  const auto within = silent(milliseconds(10));
  const auto past = silent(milliseconds(250));
  const std::vector<Case> cases = {
      {"the page's checked head first",
       {within, cookie(), seen(H::kPart), page()},
       3,
       Need::kChecked,
       Standing::kPageBusy},
      {"then the cookie's, in the order they came",
       {within, cookie(), cookie()},
       1,
       Need::kChecked,
       Standing::kCookieBusy},
      {"then one whose bytes came, before a silent one that waited longer", {within, seen(H::kRefused)}, 1},
      {"then the one that waited longest", {within, silent(milliseconds(5))}, 0},
      {"one silent past its moment is closed once room is found",
       {past, within},
       0,
       Need::kNewcomer,
       Standing::kUnauthenticated,
       true},
      {"one whose connection ended is closed",
       {within, seen(H::kEnded)},
       1,
       Need::kNewcomer,
       Standing::kUnauthenticated,
       true},
      {"no one", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto next = next_in_line(c.line, kNow, kMoment);
    ASSERT_EQ(next.has_value(), c.at.has_value()) << c.what;
    if (!next) continue;
    EXPECT_EQ(next->at, *c.at) << c.what;
    EXPECT_EQ(next->need, c.need) << c.what;
    EXPECT_EQ(next->standing, c.standing) << c.what;
    EXPECT_EQ(next->close, c.close) << c.what;
  }
}

// While a full line holds only newcomers that may not be closed, the accepting stops; it goes on
// once one of them may be: the line's timer fires at the end of the earliest moment, and by then
// the newcomer whose moment it was is closable. So however the line is made of silent strangers
// and checked heads, a stop lasts at most a moment, counted from the oldest silent one's
// connection; heads that came are never waited for.
TEST(ShellWaitingLine, TheAcceptingStopsForAMomentAtMost) {
  struct Case {
    std::string what;
    std::vector<InLine> line;
  };
  std::vector<InLine> silent_ones;
  for (int i = 0; i < 8; ++i) silent_ones.push_back(silent(milliseconds(190 - 20 * i)));
  std::vector<InLine> with_checked = silent_ones;
  with_checked[0] = cookie();
  with_checked[3] = page();
  const std::vector<Case> cases = {
      {"silent strangers made one after another", silent_ones},
      {"silent strangers beside checked heads", with_checked},
      {"silent strangers made all at once", std::vector<InLine>(8, silent(milliseconds(0)))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(closable(c.line, kNow, kMoment)) << c.what << ": the accepting stops";
    const LineClock::time_point resumes = next_moment_end(c.line, kMoment);
    ASSERT_LE(resumes, kNow + kMoment) << c.what;
    EXPECT_FALSE(closable(c.line, resumes - milliseconds(1), kMoment)) << c.what;
    const auto closed = closable(c.line, resumes, kMoment);
    ASSERT_TRUE(closed) << c.what << ": the accepting goes on at the earliest moment's end";
    EXPECT_EQ(c.line[*closed].seen, H::kNothing) << c.what;
  }
  EXPECT_EQ(next_moment_end(std::vector<InLine>{page(), cookie(), seen(H::kPart)}, kMoment),
            LineClock::time_point::max())
      << "no timer for heads that came";
}

}  // namespace
}  // namespace korvane::shell
