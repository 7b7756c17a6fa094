// The loopback host's connection slots and which connection makes way when they are taken. Pure
// and on one thread (the server's loop), so the policy is tested on its own (shell_slots_test).
//
// A connection's standing says what it has shown and what it does now. It has shown nothing
// until a request of it passes the request check; then it is cookie-only while its requests
// showed the cookie alone, and the page's once one showed the token (or the page's stream
// ticket), for the rest of its life, idle between requests included: only the page holds the
// token, so a cookie holder never passes for the page.
//
// Connections that showed nothing (unchecked) take at most all the slots but an eighth, and make
// way only for each other: whatever a process without the secret opens, the rest stays for the
// connections that passed the check and the files of their answers. A newcomer whose head came
// while it waited for a slot is checked where it waits, and takes a slot as what it showed. Those
// that passed the check make way by their standing (see `make_way`), and among those of one
// standing the least recently used goes first. A connection made a moment ago, whose first bytes
// have not been read yet, never makes way: a browser's head is on its way right after it
// connects, and a flood of newcomers must not close the page's call before it is read.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace korvane::shell {

enum class Standing : std::uint8_t {
  kUnauthenticated,  // no request passed the check yet: silent, a head on its way, refused, leaving
  kCookieIdle,       // cookie-only, waiting between requests
  kCookieBusy,       // cookie-only, a request read, answered or on its way out
  kCookieStream,     // an event stream opened with the cookie alone
  kPageIdle,         // the page's, waiting between requests
  kPageBusy,         // the page's, a request read, answered or on its way out
  kPageStream,       // an event stream opened with the page's ticket
};
inline constexpr std::size_t kStandings = static_cast<std::size_t>(Standing::kPageStream) + 1;

bool is_cookie_only(Standing standing);

// The standing of a connection whose request passed the check, showing the token or not: once
// the page's, always the page's.
Standing admitted(Standing now, bool token);
// Back between requests: idle, of the kind it was.
Standing idle(Standing now);

// Why a slot is wanted.
enum class Need : std::uint8_t {
  kNewcomer,      // a connection arrives, unchecked
  kChecked,       // a newcomer whose head, come while it waited, passed the request check
  kCookieOnly,    // a request is admitted by the cookie alone
  kCookieStream,  // an event stream opens with the cookie alone
  kPageStream,    // an event stream opens with the page's ticket
  kFile,          // an answer holds its file open
};

// How many slots there are, and how many of them each share may take.
struct SlotCaps {
  // The descriptors connections may hold, their answers' open files counted.
  std::size_t all = 0;
  // Unchecked connections together: the rest stays for the connections that passed the check and
  // their answers' files.
  std::size_t unchecked = 0;
  // Cookie-only connections together: the rest stays for heads not yet read and the page's calls.
  std::size_t cookie_only = 0;
  // Event streams of each kind (the page's, cookie-only ones).
  std::size_t streams = 0;
};
// `all` slots: unchecked connections may take all but an eighth, and so may cookie-only ones;
// streams of a kind half.
SlotCaps slot_caps(std::size_t all);

struct Slot {
  std::uint64_t id = 0;
  Standing standing = Standing::kUnauthenticated;
  std::uint64_t last_use = 0;  // larger is more recent
  bool fresh = false;          // accepted a moment ago, its first bytes not read yet: it never makes way
  std::size_t files = 0;       // the files its answer holds open, each a descriptor as the connection is
};

// What is done for a need.
struct Way {
  enum class Kind : std::uint8_t {
    kRoom,    // there is room: nothing makes way
    kEvict,   // `evicted` is closed, and the need is asked again
    kWait,    // a newcomer: no connection may make way now; asked again once one leaves or is no longer fresh
    kRefuse,  // no connection may make way, and the need does not wait: an answer's file is refused
  };
  Kind kind = Kind::kRoom;
  std::uint64_t evicted = 0;
  bool operator==(const Way&) const = default;
};

// Which connection of `slots` makes way for `need` of the connection `asking` (never itself; a
// newcomer is not among the slots yet). Fresh connections never make way, nor do the page's
// requests and streams. An unchecked newcomer takes a free slot within the unchecked share, else
// the slot of an unchecked connection; never one that passed the check (it waits). A checked
// newcomer takes a free slot, else an unchecked connection's, else a cookie-only one's (an idle
// one first, then one at work), else one the page keeps idle; while a fresh unchecked connection
// stands before those, it waits for its moment to pass instead. An answer's open file counts as one
// more descriptor of its connection: past the cap, a connection makes way for it as for a checked
// newcomer (never the one asking), or the answer is refused (it never waits, and fresh connections
// keep no one in place for it). A cookie-only request beyond the cookie-only share takes an idle
// cookie-only connection's slot, else one at work. A stream beyond its kind's share takes the slot
// of a stream of its own kind.
Way make_way(std::span<const Slot> slots, const SlotCaps& caps, Need need, std::uint64_t asking);

// The open connections' slots, by id.
class Slots {
 public:
  explicit Slots(std::size_t all) : caps_(slot_caps(all)) {}

  const SlotCaps& caps() const { return caps_; }
  std::size_t size() const { return slots_.size(); }
  // The connections and their answers' open files.
  std::size_t descriptors() const { return slots_.size() + files_; }
  // The unchecked connections.
  std::size_t unchecked() const;
  // The slots, in no order.
  std::span<const Slot> all() const { return slots_; }
  // A newcomer, of `standing` (what its head showed where it waited, if it was checked there):
  // fresh, used now.
  void add(std::uint64_t id, Standing standing = Standing::kUnauthenticated);
  void remove(std::uint64_t id);
  Standing standing(std::uint64_t id) const;
  // Its new standing, used now.
  void set(std::uint64_t id, Standing standing);
  // Whether it is fresh: no longer once its first bytes were read or its moment passed.
  void set_fresh(std::uint64_t id, bool fresh);
  bool fresh(std::uint64_t id) const;
  // The files its answer holds open now.
  void set_files(std::uint64_t id, std::size_t files);
  Way make_way(Need need, std::uint64_t asking) const;

 private:
  // Counts `slot` among those of its standing, fresh or not, `by` (1 or -1).
  void count(const Slot& slot, int by);

  SlotCaps caps_;
  std::vector<Slot> slots_{};
  std::unordered_map<std::uint64_t, std::size_t> where_{};
  std::uint64_t uses_ = 0;
  std::size_t files_ = 0;
  // The connections of each standing, fresh and not: a flood's newcomer finds its room, or that no
  // one may make way for it, without a look at every slot.
  std::array<std::size_t, kStandings> fresh_{};
  std::array<std::size_t, kStandings> settled_{};
};

}  // namespace korvane::shell
