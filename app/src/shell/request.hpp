// What the hosts read from outside before anything runs: the loopback address, the request check
// (Host, Origin, token header, session cookie or the printed address's key), the loopback host's
// HTTP requests (heads and bodies), the window bridge's messages, and the files a drag brings (a
// text/uri-list, or the loopback host's test route). Pure functions without GTK or sockets, so
// they are tested and fuzzed on their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvane/core/json.hpp"
#include "korvane/core/result.hpp"

namespace korvane::shell {

// ---- the loopback host's request check ----

// The port of "--http 127.0.0.1:PORT" (or "localhost:PORT"), or a sentence saying what is wrong
// with the address.
Result<std::uint16_t> parse_loopback_address(std::string_view text);

// The launch's secret travels in this header on every call the bridge makes.
inline constexpr std::string_view kTokenHeader = "X-Korvane-Token";

// The cookie that lets a browser load the page, its media and its event stream, named per port:
// browsers send a cookie to every port of a host, so two hosts on one machine each keep their own.
// Its value is not the launch's secret but a key derived from it, which opens nothing but reads.
std::string session_cookie_name(std::uint16_t port);

// What the request check decides before any route runs.
enum class Admission {
  kAllowed,
  kGrantSession,  // "/?k=TOKEN" with the right token: set the cookie and hand the page the token
  kForbidden,
};

struct RequestFacts {
  std::string_view method{};
  std::string_view path{};
  std::optional<std::string_view> host{};
  std::optional<std::string_view> origin{};
  std::optional<std::string_view> cookie{};     // the Cookie header
  std::optional<std::string_view> query_key{};  // the "k" parameter
  std::optional<std::string_view> token{};      // the X-Korvane-Token header
};

// The two secrets of a launch: the token (calls and everything else) and the cookie's key (GET
// and HEAD only: the page, its scripts, media and the event stream).
struct SessionKeys {
  std::string_view token{};
  std::string_view cookie_key{};
};

Admission admit_request(const RequestFacts& request, std::uint16_t port, const SessionKeys& keys);

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// ---- HTTP/1.1 requests to the loopback host ----
//
// What the loopback host reads from a connection, every part bounded before it is kept:
//   head    := *blank-line request-line line-end *(field line-end) line-end
//   line-end := CRLF, or a bare LF
//   request-line := method SP target SP "HTTP/1." digit     (target: "/" path ["?" query])
//   field   := name ":" *blank value *blank                 (no blank before the colon, no folding)
//   body    := exactly Content-Length bytes, or chunked:
//   chunked := *(size-hex *blank [";" ext] line-end data line-end) "0" [";" ext] line-end
//              *(trailer line-end) line-end

// A head has at most this many bytes and lines, blank lines before it included: one past either
// is refused as soon as it has come, however slowly.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeadLines = 100;

// Finds where a head ends in what a connection sent, looking at each byte once however the bytes
// arrive.
class HeadScanner {
 public:
  enum class State { kMore, kComplete, kTooLarge };
  // `received`: every byte since the head began, the ones given to earlier calls included.
  State scan(std::string_view received);
  // Once kComplete: the head's length with its closing blank line.
  std::size_t length() const { return length_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;
  bool started_ = false;  // a line other than a blank one has come
  std::size_t length_ = 0;
};

struct HttpRequestHead {
  std::string method{};
  std::string path{};                                         // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query{};   // decoded, "+" read as a blank
  bool http10 = false;                                        // HTTP/1.0: closed after its answer
  std::vector<std::pair<std::string, std::string>> fields{};  // names as sent, values trimmed
};

// A head as HeadScanner delimited it; kMalformed with the reason when it breaks the grammar above.
Result<HttpRequestHead> parse_request_head(std::string_view head);
// The value of the first field called `name` (in any case), or of the query's first `name`.
std::optional<std::string_view> field_value(const HttpRequestHead& head, std::string_view name);
std::optional<std::string_view> query_value(const HttpRequestHead& head, std::string_view name);
// %XX escapes decoded (a "%" without two hex digits stays as it is); "+" too when `plus_is_blank`.
std::string percent_decode(std::string_view text, bool plus_is_blank);
// ASCII letters in any case alike; nothing else folded.
bool same_no_case(std::string_view a, std::string_view b);
// Without the blanks (spaces and tabs) at either end.
std::string_view trim_blanks(std::string_view text);
// A method's or a field name's characters, at least one.
bool is_token(std::string_view text);

enum class BodyKind { kNone, kLength, kChunked };
struct BodyFraming {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;  // kLength only
};
// How the head frames the body that follows it. kMalformed: a length that is not digits, two
// different lengths, a length beside chunks, chunks in HTTP/1.0; kUnavailable: a transfer coding
// other than chunked alone.
Result<BodyFraming> read_body_framing(const HttpRequestHead& head);

// A chunked body as it arrives, its data counted against `limit`: a chunk whose size takes the
// body past the limit is refused as soon as its size line has come, before any of its data is
// read. A size line and the trailer are bounded like a head.
class ChunkedBodyReader {
 public:
  enum class State { kMore, kDone, kTooLarge, kMalformed };
  explicit ChunkedBodyReader(std::size_t limit) : limit_(limit) {}
  // Takes the body's bytes from the front of `input` (what follows the body stays in it) and
  // appends their data to `body`. Once it has answered anything but kMore it takes nothing more.
  State read(std::string_view& input, std::string& body);

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer, kEnd };
  State take_size_line(std::string_view line, const std::string& body);

  std::size_t limit_;
  Part part_ = Part::kSize;
  State state_ = State::kMore;
  std::string line_{};           // a size or trailer line not yet whole
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  bool cr_seen_ = false;         // kDataEnd: its CR has come
  std::size_t trailer_bytes_ = 0;
  std::size_t trailer_lines_ = 0;
};

// ---- the window bridge's messages ----

struct CommandCall {
  std::string cmd{};
  std::string args{};  // the arguments object as compact JSON
};
struct DialogCall {
  bool save = false;
  Json options = Json::object();
};
using BridgeCall = std::variant<CommandCall, DialogCall>;

// A message of the bridge: {"cmd": name, "args": {...}} or {"dialog": "open"|"save",
// "options": {...}}. Anything else is refused with a text the page's call fails with.
Result<BridgeCall> decode_bridge_message(std::string_view text);

// ---- dragged files ----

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

// ---- dialog answers for tests ----

// The loopback host's test route "/_shell/dialog/answer": the body {"answer": a} queues `a` as the
// answer of the next open or save dialog the page opens, as a person picking it would: null (the
// dialog cancelled), an absolute path, or a list of them. The answer as the page will get it.
Result<Json> read_dialog_answer(std::string_view body);

}  // namespace korvane::shell
