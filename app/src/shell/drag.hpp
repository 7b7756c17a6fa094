// Files dragged onto the page: the drag events the page hears, the files of a text/uri-list the
// window gets, and the loopback host's test route that delivers a drag (request.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/result.hpp"

namespace korvane::shell {

enum class DragKind { kEnter, kOver, kDrop, kLeave };

// "drag-enter", "drag-over", "drag-drop", "drag-leave".
std::string_view drag_event_name(DragKind kind);
std::optional<DragKind> drag_kind_from(std::string_view word);  // "enter", "over", "drop", "leave"

struct DragPosition {
  std::int64_t x = 0;  // CSS pixels from the view's top left
  std::int64_t y = 0;
};

struct DragEvent {
  DragKind kind = DragKind::kDrop;
  std::vector<std::string> paths{};  // enter and drop only
  DragPosition position{};           // all but leave
};

// The event's payload as the page receives it: {paths, position} for enter and drop,
// {position} for over, null for leave.
std::string drag_payload(const DragEvent& event);

// At most this many paths travel in one event: a drag of a whole folder's files still makes a
// message the page can take.
inline constexpr std::size_t kMaxDragPaths = 1000;

// The local files of a text/uri-list (RFC 2483: one URI a line, "#" lines are comments):
// "file:" URIs with an empty host or "localhost", percent-decoded, absolute. Other schemes and
// hosts, relative or NUL-holding paths, and paths that are not UTF-8 (the page could not name
// them back) are left out.
std::vector<std::string> paths_from_uri_list(std::string_view text);

// The loopback host's test route: `word` from "/_shell/drag/<word>", the body
// {"paths": [absolute paths], "position": {"x": n, "y": n}} (position optional, paths only for
// enter and drop).
Result<DragEvent> read_drag_request(std::string_view word, std::string_view body);

}  // namespace korvane::shell
