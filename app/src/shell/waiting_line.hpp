// The loopback host's waiting line: the newcomers accepted while no slot had room for them, each
// unread and in no slot. Who among them takes a slot next and as what, who may be closed to make
// room for one more, and when the accepting stops. Pure and on one thread (the server's loop): the
// server gives what it saw of each newcomer (its bytes peeked, never read) and the time, so the
// policy is tested on its own (shell_waiting_line_test).
//
// A browser's head follows its connection at once, so a newcomer has a moment to send one,
// counted from its connection's making (as the system counts it: however long it waited to be
// accepted), and never from later than its accepting. The server reads urgent bytes as any others,
// so every byte the system counts as come is one the server sees here: only such bytes end a
// newcomer's silence. Silent through its moment, a newcomer may be anyone's and is closed.
//
// At most an eighth of the slots wait (and never fewer than 8). When the line is full and another
// connection comes, the one that waited longest of those that cannot be a browser's call is closed:
// its connection ended, else silent through its moment, else a whole head the check refused, else
// a part of a head. A silent newcomer within its moment, and one whose head passed the check, are
// never closed for room: while only they wait, the accepting stops, and the system's queue holds
// the rest. So the accepting stops for at most a moment at a time: by the end of the earliest
// moment of those waiting, one of them is closable, or a slot took one of them.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "slots.hpp"

namespace korvane::shell {

using LineClock = std::chrono::steady_clock;

// What came of a waiting newcomer's head, looked at where it waits without being read.
enum class HeadSeen : std::uint8_t {
  kNothing,  // silent so far
  kPart,     // bytes, not yet a whole head
  kRefused,  // a whole head the request check refused, or none that could be read
  kChecked,  // a whole head that passed the request check
  kEnded,    // its connection ended before it had a slot
};

// A newcomer in the line, as the server last looked at it.
struct InLine {
  HeadSeen seen = HeadSeen::kNothing;
  // Once kChecked, what its head showed: the page's (the token) or the cookie alone.
  bool token = false;
  // Since when it has sent nothing: its connection's making while it sent nothing, its accepting
  // once it did.
  LineClock::time_point quiet_since{};
};

// How many newcomers may wait beside `slots` slots.
std::size_t line_bound(std::size_t slots);

// Whether a silent newcomer has had its moment `grace`.
bool silent_past_its_moment(const InLine& newcomer, LineClock::time_point now, std::chrono::milliseconds grace);

// When the earliest moment of a silent newcomer in `line` ends (max when none is silent): then it
// is closed, and the accepting, if it stopped, goes on.
LineClock::time_point next_moment_end(std::span<const InLine> line, std::chrono::milliseconds grace);

// Which newcomer of the full `line` (oldest first) is closed to make room for another: the one
// that waited longest of those whose connection ended, else of those silent past their moment,
// else of those whose whole head was refused, else of those that sent a part of a head. None while
// only silent newcomers within their moment and newcomers whose heads passed the check wait: the
// accepting then stops. The server looks at a silent or partial one again before it closes it (a
// whole head may have come meanwhile) and asks again when what it saw changed.
std::optional<std::size_t> closable(std::span<const InLine> line, LineClock::time_point now,
                                    std::chrono::milliseconds grace);

// The next newcomer of `line` (oldest first) to take a slot, and what for.
struct NextInLine {
  std::size_t at = 0;
  // kChecked, as the page's or the cookie's (`standing`), or kNewcomer, unchecked.
  Need need = Need::kNewcomer;
  Standing standing = Standing::kUnauthenticated;
  // Silent past its moment: once room is found, it is closed rather than given the slot.
  bool close = false;
};
// Those whose heads passed the check go first, the page's before the cookie's, each in the order
// they came; then, of the others, one whose bytes came first (a browser's head follows its
// connection at once), else the one that waited longest. None when the line is empty.
std::optional<NextInLine> next_in_line(std::span<const InLine> line, LineClock::time_point now,
                                       std::chrono::milliseconds grace);

}  // namespace korvane::shell
