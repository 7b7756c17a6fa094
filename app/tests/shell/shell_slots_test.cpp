// The loopback host's connection slots: which connection makes way for what, by standing and by
// use, and how a connection's standing follows what its requests showed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "slots.hpp"

namespace korvane::shell {
namespace {

using S = Standing;
using K = Way::Kind;

struct WayCase {
  std::string what;
  std::vector<Slot> slots;  // id, standing, last use
  Need need;
  std::uint64_t asking;
  Way expected;
};

// Eight slots: cookie-only connections may hold seven, streams of a kind four.
const SlotCaps kCaps = slot_caps(8);

std::vector<Slot> full_of(Standing standing, std::uint64_t first_id = 1) {
  std::vector<Slot> out;
  for (std::uint64_t i = 0; i < kCaps.all; ++i) out.push_back(Slot{first_id + i, standing, 100 + i});
  return out;
}

// `slots` with slot `id` changed to `standing`, last used at `use`.
std::vector<Slot> with(std::vector<Slot> slots, std::uint64_t id, Standing standing, std::uint64_t use) {
  for (Slot& slot : slots) {
    if (slot.id == id) slot = Slot{id, standing, use};
  }
  return slots;
}

// `slots` with the answer of slot `id` holding `files` open.
std::vector<Slot> with_files(std::vector<Slot> slots, std::uint64_t id, std::size_t files) {
  for (Slot& slot : slots) {
    if (slot.id == id) slot.files = files;
  }
  return slots;
}

// `slots` with slot `id` accepted a moment ago (its first bytes not read yet), at `use`.
std::vector<Slot> with_fresh(std::vector<Slot> slots, std::uint64_t id, std::uint64_t use) {
  for (Slot& slot : slots) {
    if (slot.id == id) slot = Slot{id, S::kUnauthenticated, use, true};
  }
  return slots;
}

Way evict(std::uint64_t id) { return Way{.kind = K::kEvict, .evicted = id}; }
constexpr Way kRoom{};
constexpr Way kRefuse{.kind = K::kRefuse};
constexpr Way kWait{.kind = K::kWait};

TEST(ShellSlots, CapsLeaveAReserveForHeadsAndThePage) {
  EXPECT_EQ(kCaps.all, 8u);
  EXPECT_EQ(kCaps.unchecked, 7u);
  EXPECT_EQ(kCaps.cookie_only, 7u);
  EXPECT_EQ(kCaps.streams, 4u);
  const SlotCaps host = slot_caps(512);
  EXPECT_EQ(host.unchecked, 448u);
  EXPECT_EQ(host.cookie_only, 448u);
  EXPECT_EQ(host.streams, 256u);
  // Never a share of nothing, however few the slots.
  for (std::size_t all : {0u, 1u, 2u}) {
    const SlotCaps few = slot_caps(all);
    EXPECT_GE(few.all, 1u) << all;
    EXPECT_GE(few.unchecked, 1u) << all;
    EXPECT_GE(few.cookie_only, 1u) << all;
    EXPECT_GE(few.streams, 1u) << all;
  }
}

TEST(ShellSlots, WhoMakesWay) {
  const auto cookie_idle = full_of(S::kCookieIdle);
  const auto page_idle = full_of(S::kPageIdle);
  const auto unchecked = full_of(S::kUnauthenticated);
  // Seven that showed nothing, and one slot free.
  const std::vector<Slot> unchecked_share(unchecked.begin(), unchecked.begin() + 7);
  const std::vector<WayCase> cases = {
      // A newcomer, unchecked: it takes only what connections without the secret may hold.
      {"a free slot", {{1, S::kCookieIdle, 5}}, Need::kNewcomer, 0, kRoom},
      {"unchecked ones past their share: the least recently used of them makes way",
       with(unchecked_share, 3, S::kUnauthenticated, 1), Need::kNewcomer, 0, evict(3)},
      {"unauthenticated first, before a cookie-only idle one used earlier",
       with(cookie_idle, 4, S::kUnauthenticated, 900), Need::kNewcomer, 0, evict(4)},
      {"of the unauthenticated, the least recently used",
       with(with(cookie_idle, 4, S::kUnauthenticated, 900), 6, S::kUnauthenticated, 800), Need::kNewcomer, 0, evict(6)},
      {"never one that passed the check: cookie-only ones", cookie_idle, Need::kNewcomer, 0, kWait},
      {"never one that passed the check: the page's idle ones", page_idle, Need::kNewcomer, 0, kWait},
      {"never the page's requests", full_of(S::kPageBusy), Need::kNewcomer, 0, kWait},
      // A connection accepted a moment ago, its head not read yet, may be the page's next call.
      {"a full table whose only unchecked connection was added just now waits for it",
       with_fresh(full_of(S::kPageBusy), 5, 1), Need::kNewcomer, 0, kWait},
      {"one added just now stays, and the least recently used of the others goes",
       with_fresh(with(full_of(S::kPageBusy), 2, S::kUnauthenticated, 900), 5, 1), Need::kNewcomer, 0, evict(2)},
      {"once it was read or its moment passed, it goes before a cookie-only one",
       with(cookie_idle, 5, S::kUnauthenticated, 900), Need::kNewcomer, 0, evict(5)},
      // A newcomer whose head passed the check where it waited.
      {"a checked newcomer takes a slot past the unchecked share", unchecked_share, Need::kChecked, 0, kRoom},
      {"unauthenticated first, for a checked newcomer", with(cookie_idle, 4, S::kUnauthenticated, 900), Need::kChecked,
       0, evict(4)},
      {"a cookie-only idle one before the page's idle one used earlier", with(cookie_idle, 1, S::kPageIdle, 1),
       Need::kChecked, 0, evict(2)},
      {"of the cookie-only idle ones, the least recently used", with(cookie_idle, 5, S::kCookieIdle, 2), Need::kChecked,
       0, evict(5)},
      {"a cookie-only idle one before a cookie-only one at work", with(full_of(S::kCookieBusy), 7, S::kCookieIdle, 999),
       Need::kChecked, 0, evict(7)},
      {"cookie-only requests and streams at work by use", with(full_of(S::kCookieBusy), 3, S::kCookieStream, 50),
       Need::kChecked, 0, evict(3)},
      {"a cookie-only one at work before the page's idle one", with(page_idle, 8, S::kCookieBusy, 999), Need::kChecked,
       0, evict(8)},
      {"a cookie-only stream before the page's idle one", with(page_idle, 8, S::kCookieStream, 999), Need::kChecked, 0,
       evict(8)},
      {"the page's idle ones last, the least recently used", with(page_idle, 3, S::kPageIdle, 7), Need::kChecked, 0,
       evict(3)},
      {"the page's idle one before the page at work", with(full_of(S::kPageBusy), 2, S::kPageIdle, 999), Need::kChecked,
       0, evict(2)},
      {"never the page's requests: a checked newcomer waits", full_of(S::kPageBusy), Need::kChecked, 0, kWait},
      {"never the page's streams", full_of(S::kPageStream), Need::kChecked, 0, kWait},
      {"a checked newcomer waits for a fresh one's moment rather than take a cookie-only one's place",
       with_fresh(cookie_idle, 5, 1), Need::kChecked, 0, kWait},
      {"a fresh one never makes way, and the least recently used that showed nothing goes",
       with_fresh(with(cookie_idle, 2, S::kUnauthenticated, 900), 5, 1), Need::kChecked, 0, evict(2)},
      {"a checked newcomer waits for a fresh one beside the page's requests", with_fresh(full_of(S::kPageBusy), 5, 1),
       Need::kChecked, 0, kWait},
      // An answer's open file is one more descriptor of its connection.
      {"connections and their open files fill the table",
       {{1, S::kCookieBusy, 100, false, 1},
        {2, S::kCookieBusy, 101, false, 1},
        {3, S::kPageBusy, 102, false, 1},
        {4, S::kCookieBusy, 103, false, 1}},
       Need::kNewcomer,
       0,
       kWait},
      {"an open file within the cap",
       {{1, S::kCookieIdle, 5}, {2, S::kCookieBusy, 6, false, 1}},
       Need::kFile,
       2,
       kRoom},
      {"an open file within the cap beside the unchecked share",
       with_files(with(unchecked_share, 1, S::kCookieBusy, 1), 1, 1), Need::kFile, 1, kRoom},
      {"an open file past the cap takes a slot as a checked newcomer does, never its own",
       with_files(with(cookie_idle, 1, S::kCookieBusy, 1), 1, 1), Need::kFile, 1, evict(2)},
      {"the one asking is counted with its file, and the others with theirs",
       {{1, S::kPageBusy, 1, false, 1},
        {2, S::kPageBusy, 2, false, 1},
        {3, S::kPageBusy, 3, false, 1},
        {4, S::kCookieIdle, 4},
        {5, S::kCookieBusy, 5, false, 1}},
       Need::kFile,
       5,
       evict(4)},
      {"an open file with no one to make way is refused", with_files(full_of(S::kPageBusy), 8, 1), Need::kFile, 8,
       kRefuse},
      {"an open file never waits for a fresh connection", with_files(with_fresh(full_of(S::kPageBusy), 5, 1), 8, 1),
       Need::kFile, 8, kRefuse},
      {"an open file takes a cookie-only idle one's place beside a fresh connection",
       with_files(with_fresh(with(with(cookie_idle, 8, S::kCookieBusy, 999), 1, S::kPageIdle, 1), 5, 1), 8, 1),
       Need::kFile, 8, evict(2)},
      {"an open file takes the place of one that showed nothing beside a fresh one",
       with_files(with_fresh(with(with(cookie_idle, 8, S::kCookieBusy, 999), 2, S::kUnauthenticated, 998), 5, 1), 8, 1),
       Need::kFile, 8, evict(2)},
      // One more cookie-only connection: seven of eight may be.
      {"cookie-only under their share", with(cookie_idle, 1, S::kPageIdle, 1), Need::kCookieOnly, 8, kRoom},
      {"cookie-only past their share: the least recently used idle one", with(cookie_idle, 1, S::kUnauthenticated, 1),
       Need::kCookieOnly, 1, evict(2)},
      {"idle ones are counted and go before those at work",
       with(with(full_of(S::kCookieBusy), 1, S::kUnauthenticated, 1), 8, S::kCookieIdle, 999), Need::kCookieOnly, 1,
       evict(8)},
      {"streams count toward the share", with(full_of(S::kCookieStream), 1, S::kUnauthenticated, 1), Need::kCookieOnly,
       1, evict(2)},
      {"the one asking is neither counted nor evicted", with(cookie_idle, 2, S::kPageBusy, 999), Need::kCookieOnly, 1,
       kRoom},
      {"never the page's for a cookie-only request",
       with(with(cookie_idle, 1, S::kUnauthenticated, 1), 2, S::kPageIdle, 0), Need::kCookieOnly, 1, kRoom},
      // Streams: four of each kind.
      {"a stream of a kind under its share",
       with(with(with(full_of(S::kPageBusy), 1, S::kCookieStream, 1), 2, S::kCookieStream, 2), 3, S::kCookieStream, 3),
       Need::kCookieStream, 8, kRoom},
      {"a cookie-only stream past its share ends the least recently opened",
       with(with(with(with(full_of(S::kPageStream), 1, S::kCookieStream, 9), 2, S::kCookieStream, 3), 3,
                 S::kCookieStream, 4),
            4, S::kCookieStream, 5),
       Need::kCookieStream, 8, evict(2)},
      {"the page's streams never make way for a cookie-only one", full_of(S::kPageStream), Need::kCookieStream, 9,
       kRoom},
      {"cookie-only streams are not counted against the page's",
       with(with(full_of(S::kCookieStream), 5, S::kPageStream, 20), 6, S::kPageStream, 10), Need::kPageStream, 9,
       kRoom},
      {"the page's fifth stream", with(full_of(S::kPageStream), 1, S::kCookieStream, 0), Need::kPageStream, 9,
       evict(2)},
  };
  for (const WayCase& c : cases) EXPECT_EQ(make_way(c.slots, kCaps, c.need, c.asking), c.expected) << c.what;
}

TEST(ShellSlots, StandingFollowsWhatTheRequestsShowed) {
  struct Case {
    std::string what;
    Standing now;
    bool token;
    Standing admitted_as;
    Standing idle_as;
  };
  const std::vector<Case> cases = {
      {"a first request with the cookie", S::kUnauthenticated, false, S::kCookieBusy, S::kCookieIdle},
      {"a first request with the token", S::kUnauthenticated, true, S::kPageBusy, S::kPageIdle},
      {"cookie-only stays cookie-only", S::kCookieIdle, false, S::kCookieBusy, S::kCookieIdle},
      {"the token makes it the page's", S::kCookieIdle, true, S::kPageBusy, S::kPageIdle},
      {"the page's stays the page's under a cookie-only read", S::kPageIdle, false, S::kPageBusy, S::kPageIdle},
  };
  for (const Case& c : cases) {
    const Standing standing = admitted(c.now, c.token);
    EXPECT_EQ(standing, c.admitted_as) << c.what;
    EXPECT_EQ(idle(standing), c.idle_as) << c.what;
    EXPECT_EQ(is_cookie_only(standing), is_cookie_only(c.idle_as)) << c.what;
  }
  EXPECT_EQ(idle(S::kUnauthenticated), S::kUnauthenticated);
}

// The slots as the server keeps them: use moves with every change of standing, a slot let go
// takes no part, and the counts that find a newcomer's room follow every change.
TEST(ShellSlots, SlotsTrackUseAndRemoval) {
  Slots slots(8);
  for (std::uint64_t id = 1; id <= 8; ++id) slots.add(id);
  EXPECT_EQ(slots.unchecked(), 8u);
  // Their heads are read.
  for (std::uint64_t id = 1; id <= 8; ++id) slots.set_fresh(id, false);
  for (std::uint64_t id = 1; id <= 8; ++id) slots.set(id, S::kCookieBusy);
  for (std::uint64_t id = 1; id <= 8; ++id) slots.set(id, idle(slots.standing(id)));
  EXPECT_EQ(slots.unchecked(), 0u);
  EXPECT_EQ(slots.make_way(Need::kChecked, 0), evict(1));
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), kWait) << "a newcomer never takes a checked one's place";
  // Connection 1 is used again: 2 is now the least recently used.
  slots.set(1, admitted(slots.standing(1), false));
  slots.set(1, idle(slots.standing(1)));
  EXPECT_EQ(slots.make_way(Need::kChecked, 0), evict(2));
  slots.remove(2);
  EXPECT_EQ(slots.size(), 7u);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), kRoom);
  slots.add(9);
  EXPECT_TRUE(slots.fresh(9));
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), kWait) << "a newcomer not read yet stays";
  EXPECT_EQ(slots.make_way(Need::kChecked, 0), kWait) << "nor does a checked one take a cookie-only one's place";
  slots.set(8, S::kUnauthenticated);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), evict(8)) << "one on its way out goes, beside a fresh one";
  slots.set(8, S::kCookieIdle);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), kWait);
  slots.set_fresh(9, false);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), evict(9)) << "once read, one that showed nothing goes first";
  slots.set(9, S::kPageBusy);
  EXPECT_EQ(slots.make_way(Need::kChecked, 0), evict(3));
  EXPECT_EQ(slots.standing(2), S::kUnauthenticated) << "a slot let go stands nowhere";
  // An answer's open file takes a descriptor while the answer holds it.
  slots.remove(3);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), kRoom);
  slots.set_files(9, 1);
  EXPECT_EQ(slots.descriptors(), 8u);
  EXPECT_EQ(slots.make_way(Need::kChecked, 0), evict(4));
  slots.set_files(9, 0);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), kRoom);
  slots.set_files(9, 1);
  slots.remove(9);
  EXPECT_EQ(slots.descriptors(), 6u) << "a connection let go takes its files with it";
  // A newcomer checked where it waited comes in as what it showed, fresh until it is read.
  slots.add(10, S::kPageBusy);
  EXPECT_TRUE(slots.fresh(10));
  EXPECT_EQ(slots.standing(10), S::kPageBusy);
  EXPECT_EQ(slots.unchecked(), 0u);
}

// Connections that showed nothing take all but an eighth of the slots, whether or not they are
// fresh: past that, a newcomer takes the place of one of them, or waits, and the rest stays for
// those that pass the check.
TEST(ShellSlots, UncheckedConnectionsLeaveTheReserveFree) {
  Slots slots(8);
  for (std::uint64_t id = 1; id <= 7; ++id) slots.add(id);
  EXPECT_EQ(slots.unchecked(), 7u);
  EXPECT_EQ(slots.descriptors(), 7u);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), kWait) << "all seven fresh";
  EXPECT_EQ(slots.make_way(Need::kChecked, 0), kRoom);
  for (std::uint64_t id = 1; id <= 7; ++id) slots.set_fresh(id, false);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), evict(1)) << "past their moment, the least recently used";
  slots.set(4, S::kPageBusy);
  EXPECT_EQ(slots.unchecked(), 6u);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), kRoom);
  slots.add(8, S::kCookieBusy);
  EXPECT_EQ(slots.make_way(Need::kNewcomer, 0), evict(1)) << "the table is full";
  EXPECT_EQ(slots.make_way(Need::kChecked, 0), evict(1));
}

// The server's slots answer from their counts when they can (room, or no one who may make way for
// a newcomer), and from a look at every slot otherwise: both answer as the rule does, whatever
// the slots hold. A seeded walk of arrivals, reads, checks, answers' files and departures,
// compared with `make_way` over the same slots at every step.
TEST(ShellSlots, TheSlotsAnswerAsTheRuleDoes) {
  constexpr Standing kStandingsAll[] = {S::kUnauthenticated, S::kCookieIdle, S::kCookieBusy, S::kCookieStream,
                                        S::kPageIdle,        S::kPageBusy,   S::kPageStream};
  constexpr Need kNeeds[] = {Need::kNewcomer, Need::kChecked};
  std::mt19937 random(85);
  for (const std::size_t all : {8u, 16u, 64u}) {
    Slots slots(all);
    std::uint64_t next_id = 1;
    std::vector<std::uint64_t> ids;
    for (int step = 0; step < 4000; ++step) {
      const auto pick = [&] { return ids[random() % ids.size()]; };
      // Arrivals outweigh departures: the slots stay about full, where the rule has most to say.
      switch (ids.empty() ? 0 : random() % 7) {
        case 0:
        case 4:
        case 5:
          if (slots.descriptors() < all + 2) {
            slots.add(next_id, random() % 3 == 0 ? kStandingsAll[random() % 7] : S::kUnauthenticated);
            ids.push_back(next_id++);
          }
          break;
        case 1:
          slots.set_fresh(pick(), random() % 4 == 0);
          break;
        case 2:
          slots.set(pick(), kStandingsAll[random() % 7]);
          break;
        case 3:
          slots.set_files(pick(), random() % 3);
          break;
        default: {
          const std::size_t at = random() % ids.size();
          slots.remove(ids[at]);
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      for (const Need need : kNeeds) {
        ASSERT_EQ(slots.make_way(need, 0), make_way(slots.all(), slots.caps(), need, 0))
            << all << " slots, step " << step << ", need " << static_cast<int>(need);
      }
    }
  }
}

}  // namespace
}  // namespace korvane::shell
