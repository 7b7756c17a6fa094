// What the hosts read from outside, over arbitrary bytes: the loopback request check (Host,
// Origin, cookie, token), the --http address, the window bridge's messages, a dragged
// text/uri-list, the drag test route's body, the page lookup of a request path, and the loopback
// host's HTTP heads and chunked bodies (whole and a byte at a time, which must agree).
// Input: one byte choosing the reader, then its bytes; fields of the request check are separated
// by newlines (method, path, host, origin, cookie, key, token header; a field missing means no
// header); a path's "?t=" is the stream ticket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "admission.hpp"
#include "assets.hpp"
#include "bridge_message.hpp"
#include "dialog_answer.hpp"
#include "drag.hpp"
#include "http_request.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/utf8.hpp"

namespace {

using namespace korvane;
using namespace korvane::shell;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kCookieKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr std::string_view kTicket = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  while (fields.size() < 7) {
    const auto end = text.find('\n');
    fields.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

void request_check(std::string_view text) {
  const auto fields = fields_of(text);
  RequestFacts facts;
  auto field = [&](std::size_t i) { return i < fields.size() ? std::optional(fields[i]) : std::nullopt; };
  facts.method = field(0).value_or("");
  facts.path = field(1).value_or("");
  if (const auto query = facts.path.find('?'); query != std::string_view::npos) {
    const std::string_view rest = facts.path.substr(query + 1);
    if (rest.starts_with("t=")) facts.ticket = rest.substr(2, rest.find('&') - 2);
    facts.path = facts.path.substr(0, query);
  }
  facts.host = field(2);
  facts.origin = field(3);
  facts.cookie = field(4);
  facts.query_key = field(5);
  facts.token = field(6);
  const Admission admission =
      admit_request(facts, 4000, SessionKeys{.token = kToken, .cookie_key = kCookieKey, .stream_ticket = kTicket});
  // Nothing gets in without the secret, or from another host.
  if (admission != Admission::kForbidden) {
    check(facts.host == "127.0.0.1:4000" || facts.host == "localhost:4000");
  }
  if (admission == Admission::kGrantSession) check(facts.query_key == kToken && facts.path == "/");
  if (admission == Admission::kToken || admission == Admission::kCookie) {
    check(!facts.query_key);
    // Either the token in its header, or the port's cookie on a read.
    const bool by_cookie = facts.cookie && cookie_value(*facts.cookie, "korvane_4000") == kCookieKey &&
                           (facts.method == "GET" || facts.method == "HEAD");
    check(facts.token ? facts.token == kToken : by_cookie);
    // A ticket on the event stream is right, and makes the stream the page's; the cookie alone
    // never passes for the token.
    const bool ticketed = facts.path == kEventsPath && facts.ticket;
    if (ticketed) check(facts.ticket == kTicket);
    check((admission == Admission::kToken) == (facts.token.has_value() || ticketed));
  }
}

void loopback_address(std::string_view text) {
  if (const auto port = parse_loopback_address(text)) {
    check(text.rfind("127.0.0.1:", 0) == 0 || text.rfind("localhost:", 0) == 0);
    check(text.substr(text.rfind(':') + 1) != "");
  } else {
    check(!port.error().detail.empty());
  }
}

void bridge_message(std::string_view text) {
  auto call = decode_bridge_message(text);
  if (!call) {
    check(!call.error().detail.empty());
    return;
  }
  if (const auto* command = std::get_if<CommandCall>(&*call)) {
    const auto args = read_json_object(command->args);
    check(args.has_value());
  } else {
    check(std::get<DialogCall>(*call).options.is_object());
  }
}

void payload_reads_back(const DragEvent& event) {
  const auto payload = parse_json(drag_payload(event));
  check(payload.has_value());
  if (event.kind == DragKind::kLeave) {
    check(payload->is_null());
  } else if (event.kind != DragKind::kOver) {
    check((*payload)["paths"].size() == event.paths.size());
  }
}

void uri_list(std::string_view text) {
  DragEvent drop{.kind = DragKind::kDrop, .paths = paths_from_uri_list(text)};
  check(drop.paths.size() <= kMaxDragPaths);
  for (const std::string& path : drop.paths) {
    check(!path.empty() && path.front() == '/' && path.find('\0') == std::string::npos);
    check(core::is_valid_utf8(path));
  }
  payload_reads_back(drop);
}

void drag_request(std::string_view text) {
  const auto space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  const std::string_view body = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  auto event = read_drag_request(word, body);
  if (!event) {
    check(!event.error().detail.empty());
    return;
  }
  // The route takes any string the body gives; the payload must still be JSON the page reads.
  for (const std::string& path : event->paths) check(!path.empty() && path.front() == '/');
  payload_reads_back(*event);
}

void page_lookup(std::string_view path) {
  const auto page = serve_page_request(path);
  // Every lookup ends at index.html at the latest.
  check(page.has_value() && !page->key.empty() && page->key.front() == '/');
  check(page->content_type == asset_content_type(page->key, page->body));
}

void http_head(std::string_view text) {
  HeadScanner whole;
  const auto state = whole.scan(text);
  HeadScanner bytewise;
  auto state_bytewise = HeadScanner::State::kMore;
  for (std::size_t end = 1; end <= text.size() && state_bytewise == HeadScanner::State::kMore; ++end) {
    state_bytewise = bytewise.scan(text.substr(0, end));
  }
  check(state == state_bytewise);
  if (state != HeadScanner::State::kComplete) return;
  check(whole.length() == bytewise.length() && whole.length() <= kMaxHeadBytes && whole.length() <= text.size());
  auto head = parse_request_head(text.substr(0, whole.length()));
  if (!head) return;
  check(!head->method.empty());
  if (auto framing = read_body_framing(*head)) check(framing->kind != BodyKind::kChunked || !head->http10);
}

void chunked_body(std::string_view text) {
  // The first byte picks the limit.
  if (text.empty()) return;
  const std::size_t limit = static_cast<unsigned char>(text[0]);
  text.remove_prefix(1);
  ChunkedBodyReader whole(limit);
  std::string body;
  std::string_view input = text;
  const auto state = whole.read(input, body);
  check(body.size() <= limit);
  ChunkedBodyReader bytewise(limit);
  std::string body_bytewise;
  auto state_bytewise = ChunkedBodyReader::State::kMore;
  std::size_t at = 0;
  for (; at < text.size() && state_bytewise == ChunkedBodyReader::State::kMore; ++at) {
    std::string_view one = text.substr(at, 1);
    state_bytewise = bytewise.read(one, body_bytewise);
    if (!one.empty()) break;
  }
  check(state == state_bytewise && body == body_bytewise);
  if (state != ChunkedBodyReader::State::kMalformed) check(text.size() - input.size() == at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      request_check(text);
      break;
    case 1:
      loopback_address(text);
      break;
    case 2:
      bridge_message(text);
      break;
    case 3:
      uri_list(text);
      break;
    case 4:
      drag_request(text);
      break;
    case 5:
      page_lookup(text);
      break;
    case 6:
      http_head(text);
      break;
    case 7:
      chunked_body(text);
      break;
  }
  return 0;
}
