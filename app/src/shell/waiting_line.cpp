/*
 * Decides which newcomers waiting for a connection slot are closed, and which is offered a slot
 * next. Each function scans the line from its front, so among equals the earliest entry wins.
 * `closable` picks a victim when the line must shrink, while `next_in_line` picks whom to offer a
 * slot, and `next_moment_end` gives when a silent newcomer's grace next runs out.
 */
#include "waiting_line.hpp"

#include <algorithm>

namespace korvane::shell {
namespace {

// The fewest newcomers that may wait, however few the slots. Each holds a descriptor past them.
constexpr std::size_t kFewestWaiting = 8;

std::optional<std::size_t> first(std::span<const InLine> line, const auto& which) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (which(line[at])) return at;
  }
  return std::nullopt;
}

}  // namespace

// 64 slots allow max(8, 8) = 8 waiting; 800 slots allow 100.
std::size_t line_bound(std::size_t slots) { return std::max(kFewestWaiting, slots / 8); }

bool silent_past_its_moment(const InLine& newcomer, LineClock::time_point now, std::chrono::milliseconds grace) {
  return newcomer.seen == HeadSeen::kNothing && newcomer.quiet_since + grace <= now;
}

// Stays at time_point::max() when every newcomer has sent something, so no grace ends.
LineClock::time_point next_moment_end(std::span<const InLine> line, std::chrono::milliseconds grace) {
  LineClock::time_point next = LineClock::time_point::max();
  for (const InLine& newcomer : line) {
    if (newcomer.seen == HeadSeen::kNothing) next = std::min(next, newcomer.quiet_since + grace);
  }
  return next;
}

std::optional<std::size_t> closable(std::span<const InLine> line, LineClock::time_point now,
                                    std::chrono::milliseconds grace) {
  // The order runs from least to most worth keeping: ended, silent past grace, refused, then a
  // head still partly come.
  if (auto ended = first(line, [](const InLine& n) { return n.seen == HeadSeen::kEnded; })) return ended;
  if (auto silent = first(line, [&](const InLine& n) { return silent_past_its_moment(n, now, grace); })) return silent;
  if (auto refused = first(line, [](const InLine& n) { return n.seen == HeadSeen::kRefused; })) return refused;
  return first(line, [](const InLine& n) { return n.seen == HeadSeen::kPart; });
}

std::optional<NextInLine> next_in_line(std::span<const InLine> line, LineClock::time_point now,
                                       std::chrono::milliseconds grace) {
  // The token pass runs first, so the page's checked newcomers go before cookie-only ones, as
  // kPageBusy rather than kCookieBusy.
  for (const bool token : {true, false}) {
    const auto checked = first(line, [&](const InLine& n) { return n.seen == HeadSeen::kChecked && n.token == token; });
    if (checked) {
      return NextInLine{
          .at = *checked, .need = Need::kChecked, .standing = admitted(Standing::kUnauthenticated, token)};
    }
  }
  // Any newcomer whose bytes have come goes ahead of silent ones, and only an empty line yields
  // nothing.
  auto next = first(line, [](const InLine& n) { return n.seen != HeadSeen::kNothing; });
  if (!next) next = first(line, [](const InLine&) { return true; });
  if (!next) return std::nullopt;
  const InLine& newcomer = line[*next];
  return NextInLine{.at = *next,
                    .close = newcomer.seen == HeadSeen::kEnded || silent_past_its_moment(newcomer, now, grace)};
}

}  // namespace korvane::shell
