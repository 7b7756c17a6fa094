// What the hosts read from outside, as pure functions: the loopback address, the request check,
// the loopback host's HTTP heads and chunked bodies, the window bridge's messages and the files a
// drag brings. Tested on their own and fuzzed (fuzz_shell_request); each concern has its header:
// admission.hpp, http_request.hpp, bridge_message.hpp, drag.hpp, dialog_answer.hpp.
#include <algorithm>
#include <limits>

#include "admission.hpp"
#include "bridge_message.hpp"
#include "dialog_answer.hpp"
#include "drag.hpp"
#include "http_request.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::shell {

// Every byte of `a` is compared without stopping at the first difference, and a length mismatch
// alone sets `diff`. Taking the index modulo b.size() keeps reads inside `b` when `a` is longer.
// For example, "abc" against "abd" gives diff 7, and "" against "x" gives diff 1.
bool same_secret(std::string_view a, std::string_view b) {
  if (b.empty()) return false;  // no secret set: nothing matches it
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % b.size()]);
  return diff == 0;
}

namespace {

// Returns -1 for anything that is not a hex digit, which callers use to reject or keep an escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_no_case(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && same_no_case(text.substr(0, head.size()), head);
}

// The local path of one "file:" URI, or nothing.
std::optional<std::string> file_path_of(std::string_view uri) {
  // The scheme is matched without regard to case.
  if (!starts_with_no_case(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // The size check together with the prefix test means an exact, case-insensitive "localhost",
    // so "localhost2" is not local.
    const bool local = host.empty() || (host.size() == 9 && starts_with_no_case(host, "localhost"));
    if (!local) return std::nullopt;
    // The slash stays, so `rest` still begins with the path's leading "/".
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // A query or fragment would mean the text is not a plain path (a "#" in a file name is sent
  // as "%23").
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // Every "%" must start an escape here.
  for (std::size_t i = rest.find('%'); i != std::string_view::npos; i = rest.find('%', i + 3)) {
    // A "%" needs two hex digits after it: "%2" at the end or "%zz" rejects the whole URI.
    // Stepping by 3 skips each escape already checked.
    if (i + 2 >= rest.size() || hex_digit(rest[i + 1]) < 0 || hex_digit(rest[i + 2]) < 0) return std::nullopt;
  }
  // False keeps "+" literal, as a path character.
  const std::string path = percent_decode(rest, false);
  // "%00" decodes to a NUL, which is rejected along with bytes that are not valid UTF-8.
  if (path.find('\0') != std::string::npos || !core::is_valid_utf8(path)) return std::nullopt;
  return path;
}

// A chunk's size line (with its extensions) is at most this long.
constexpr std::size_t kMaxChunkSizeLine = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The characters of a method or a field's name.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field's value holds no control characters but tabs.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // DEL (0x7f) counts as a control character too.
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The next line of `text` without its line end, taken off the front.
std::string_view take_line(std::string_view& text) {
  // Without a "\n", the rest of the text is the line and `text` ends empty.
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Empty parts, as in "a=1&&b=2", are skipped. A part without "=" gets an empty value. Names and
// values turn "+" into a blank. Repeated names are all kept in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view part = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    if (part.empty()) continue;
    const auto equals = part.find('=');
    const std::string_view name = part.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    out.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return out;
}

Json position_json(const DragPosition& position) {
  Json out = Json::object();
  out["x"] = position.x;
  out["y"] = position.y;
  return out;
}

}  // namespace

// Only ASCII letters fold, so bytes above 0x7f must match exactly.
bool same_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_char(x) == lower_char(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

Result<std::uint16_t> parse_loopback_address(std::string_view text) {
  const std::string shown(text);
  const auto colon = text.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") {
    return fail(Errc::kInvalidInput, "--http takes 127.0.0.1:PORT; " + shown + " is not on this machine only");
  }
  const std::string_view port_text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (port_text.empty()) {
    return fail(Errc::kInvalidInput, "--http takes 127.0.0.1:PORT; " + shown + " has no port (0 takes any free one)");
  }
  const std::string port_shown(port_text);
  bool digits = !port_text.empty();
  for (char c : port_text) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    return fail(Errc::kInvalidInput,
                "--http takes 127.0.0.1:PORT; the port \"" + port_shown + "\" is not a number from 0 to 65535");
  }
  unsigned long port = 0;
  // The limit is checked after each digit, so a long run of digits stops before `port` can
  // overflow.
  for (char c : port_text) {
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) {
      return fail(Errc::kInvalidInput,
                  "--http takes 127.0.0.1:PORT; the port " + port_shown + " is above 65535, the highest port there is");
    }
  }
  return static_cast<std::uint16_t>(port);
}

std::string session_cookie_name(std::uint16_t port) { return "korvane_" + std::to_string(port); }

// Each ";" part is trimmed and must be the exact name followed by "=". The name "korvane_8" does
// not match "korvane_80=x", "name=" yields an empty value, and the first match wins.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string_view part = trim_blanks(header.substr(0, end));
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

namespace {

// Host, Origin, the key, the token and the cookie: what admits a request before its ticket is
// looked at.
Admission admit_by_secret(const RequestFacts& request, std::uint16_t port, const SessionKeys& keys) {
  // Host must name this exact port. Origin may be absent, but if it is sent it must be this same
  // address.
  const std::string own_ip = "127.0.0.1:" + std::to_string(port);
  const std::string own_name = "localhost:" + std::to_string(port);
  if (!request.host || (*request.host != own_ip && *request.host != own_name)) return Admission::kForbidden;
  if (request.origin && *request.origin != "http://" + own_ip && *request.origin != "http://" + own_name) {
    return Admission::kForbidden;
  }
  // A key in the query admits only GET "/" with the right token, and grants a session. A key
  // anywhere else is refused before the header or cookie is checked.
  if (request.query_key) {
    if (request.method == "GET" && request.path == "/" && same_secret(*request.query_key, keys.token)) {
      return Admission::kGrantSession;
    }
    return Admission::kForbidden;
  }
  // The header: what the bridge sends from memory, never stored by the browser for other ports.
  if (request.token) return same_secret(*request.token, keys.token) ? Admission::kToken : Admission::kForbidden;
  // The cookie only reads: a page, a script, a picture, the event stream. Nothing it opens
  // changes anything or tells the launch's secret.
  if (request.method != "GET" && request.method != "HEAD") return Admission::kForbidden;
  if (!request.cookie) return Admission::kForbidden;
  const auto session = cookie_value(*request.cookie, session_cookie_name(port));
  return session && same_secret(*session, keys.cookie_key) ? Admission::kCookie : Admission::kForbidden;
}

}  // namespace

Admission admit_request(const RequestFacts& request, std::uint16_t port, const SessionKeys& keys) {
  const Admission admission = admit_by_secret(request, port, keys);
  const bool admitted = admission == Admission::kToken || admission == Admission::kCookie;
  // The ticket is checked only for a request already admitted by token or cookie on the events
  // path. A kGrantSession or kForbidden result passes through unchanged.
  if (!admitted || request.path != kEventsPath || !request.ticket) return admission;
  return same_secret(*request.ticket, keys.stream_ticket) ? Admission::kToken : Admission::kForbidden;
}

// `received` must be the whole buffer received so far. `scanned_`, `line_start_` and `lines_`
// carry over between calls, so each byte is looked at once. Blank lines before the request line
// are skipped. For example, "GET / HTTP/1.1\r\nHost: x\r\n\r\n" completes with length 27.
HeadScanner::State HeadScanner::scan(std::string_view received) {
  if (length_ != 0) return State::kComplete;
  const std::size_t end = std::min(received.size(), kMaxHeadBytes);
  for (; scanned_ < end; ++scanned_) {
    if (received[scanned_] != '\n') continue;
    std::string_view line = received.substr(line_start_, scanned_ - line_start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_start_ = scanned_ + 1;
    // Every line counts toward the limit, including blank ones before the request line.
    if (++lines_ > kMaxHeadLines) return State::kTooLarge;
    if (!line.empty()) {
      started_ = true;
    } else if (started_) {
      // The length runs one past the blank line's "\n", so it counts the head's final line end.
      length_ = ++scanned_;
      return State::kComplete;
    }
  }
  // Only the first kMaxHeadBytes bytes are scanned. If more than that has arrived with no end to
  // the head, it is too large.
  return received.size() > kMaxHeadBytes ? State::kTooLarge : State::kMore;
}

// A malformed escape is kept as it is: "%zz" stays "%zz", and "%4" at the end stays too. A valid
// escape can produce any byte, NUL included.
std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

Result<HttpRequestHead> parse_request_head(std::string_view head) {
  std::string_view line;
  do {
    // A head made only of empty lines has no request line.
    if (head.empty()) return fail(Errc::kMalformed, "no request line");
    line = take_line(head);
  } while (line.empty());

  // The line is split at its first two spaces. Any further space ends up in the version, which
  // then fails the 8-character check.
  const auto first_space = line.find(' ');
  const auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return fail(Errc::kMalformed, "the request line is not three words");
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  if (!is_token(method)) return fail(Errc::kMalformed, "the method is not a word");
  if (target.empty() || target.front() != '/' || !is_field_value(target) ||
      target.find_first_of(" \t") != target.npos) {
    return fail(Errc::kMalformed, "the target is not a path");
  }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
    return fail(Errc::kMalformed, "not HTTP/1.x");
  }

  HttpRequestHead out;
  out.method = std::string(method);
  // Any "HTTP/1.0" through "HTTP/1.9" is accepted, and only a minor version of 0 is treated as
  // HTTP/1.0.
  out.http10 = version[7] == '0';
  // The fragment is cut before the path and query are split. The path keeps "+" as it is, while
  // parse_query turns it into a blank.
  const std::string_view without_fragment = target.substr(0, target.find('#'));
  const auto question = without_fragment.find('?');
  out.path = percent_decode(without_fragment.substr(0, question), false);
  if (question != std::string_view::npos) out.query = parse_query(without_fragment.substr(question + 1));

  bool has_host = false;
  while (!head.empty()) {
    line = take_line(head);
    // The first empty line ends the fields, and anything after it is ignored.
    if (line.empty()) break;
    // A line that begins with a blank continues the previous field, and that form is refused.
    if (is_blank(line.front())) return fail(Errc::kMalformed, "a folded field");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(Errc::kMalformed, "a field without a colon");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!is_token(name)) return fail(Errc::kMalformed, "a field's name is not a word");
    if (!is_field_value(value)) return fail(Errc::kMalformed, "a control character in a field");
    // Only a repeated Host is refused. Other repeated fields are all kept, and field_value returns
    // the first one.
    if (same_no_case(name, "host")) {
      if (has_host) return fail(Errc::kMalformed, "two Host fields");
      has_host = true;
    }
    out.fields.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

std::optional<std::string_view> field_value(const HttpRequestHead& head, std::string_view name) {
  for (const auto& [key, value] : head.fields) {
    if (same_no_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> query_value(const HttpRequestHead& head, std::string_view name) {
  for (const auto& [key, value] : head.query) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Transfer-Encoding is taken only as exactly "chunked", once, so "gzip, chunked" is refused. A
// repeated Content-Length is accepted when its values agree.
Result<BodyFraming> read_body_framing(const HttpRequestHead& head) {
  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (const auto& [name, value] : head.fields) {
    if (same_no_case(name, "transfer-encoding")) {
      if (chunked || !same_no_case(value, "chunked")) {
        return fail(Errc::kUnavailable, "only a chunked body is taken");
      }
      chunked = true;
    } else if (same_no_case(name, "content-length")) {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return fail(Errc::kMalformed, "Content-Length is not a number");
      }
      // A length past what fits is past every limit too.
      std::uint64_t number = 0;
      for (char c : value) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Saturates instead of wrapping: "18446744073709551616" becomes the largest uint64, which
        // any size limit then refuses.
        number = number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10
                     ? std::numeric_limits<std::uint64_t>::max()
                     : number * 10 + digit;
      }
      if (length && *length != number) return fail(Errc::kMalformed, "two different lengths");
      length = number;
    }
  }
  if (chunked && length) return fail(Errc::kMalformed, "both a length and chunks");
  if (chunked && head.http10) return fail(Errc::kMalformed, "chunks in HTTP/1.0");
  if (chunked) return BodyFraming{.kind = BodyKind::kChunked, .length = 0};
  if (length) return BodyFraming{.kind = BodyKind::kLength, .length = *length};
  // With neither field present, the framing keeps its default values.
  return BodyFraming{};
}

// A size line is hex digits, optional blanks, then an optional ";" extension that is ignored.
// "1a;x=y" gives 26, while "1a x" is malformed. The size saturates like Content-Length.
ChunkedBodyReader::State ChunkedBodyReader::take_size_line(std::string_view line, const std::string& body) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  for (; digits < line.size(); ++digits) {
    const int digit = hex_digit(line[digits]);
    if (digit < 0) break;
    size = size > (std::numeric_limits<std::uint64_t>::max() >> 4) ? std::numeric_limits<std::uint64_t>::max()
                                                                   : size * 16 + static_cast<std::uint64_t>(digit);
  }
  if (digits == 0) return State::kMalformed;
  const std::string_view rest = trim_blanks(line.substr(digits));
  if (!rest.empty() && rest.front() != ';') return State::kMalformed;
  // A zero-size chunk is the last one, and the trailer lines follow it.
  if (size == 0) {
    part_ = Part::kTrailer;
    return State::kMore;
  }
  // The room left is the limit minus the body so far. std::min keeps that subtraction from
  // wrapping if the body already exceeds the limit.
  if (size > limit_ - std::min(limit_, body.size())) return State::kTooLarge;
  remaining_ = size;
  part_ = Part::kData;
  return State::kMore;
}

// Takes bytes off the front of `input` and appends chunk data to `body`, resuming where the
// previous call stopped. `line_` holds a size or trailer line that was split across reads. The
// loop ends once the state leaves kMore or the input runs out.
ChunkedBodyReader::State ChunkedBodyReader::read(std::string_view& input, std::string& body) {
  while (state_ == State::kMore && !input.empty()) {
    switch (part_) {
      case Part::kSize:
      case Part::kTrailer: {
        const auto newline = input.find('\n');
        const std::size_t take = newline == std::string_view::npos ? input.size() : newline + 1;
        const bool too_long =
            part_ == Part::kSize ? line_.size() + take > kMaxChunkSizeLine : trailer_bytes_ + take > kMaxHeadBytes;
        if (too_long) {
          state_ = State::kMalformed;
          break;
        }
        line_.append(input.substr(0, take));
        input.remove_prefix(take);
        if (part_ == Part::kTrailer) trailer_bytes_ += take;
        if (newline == std::string_view::npos) break;
        std::string_view line = line_;
        // Drops the "\n" that `take` included.
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (part_ == Part::kSize) {
          state_ = take_size_line(line, body);
        } else if (++trailer_lines_ > kMaxHeadLines) {
          state_ = State::kMalformed;
        } else if (line.empty()) {
          part_ = Part::kEnd;
          state_ = State::kDone;
        }
        line_.clear();
        break;
      }
      case Part::kData: {
        // `remaining_` may exceed what size_t holds, so the smaller value is taken as uint64
        // before the cast.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        body.append(input.substr(0, take));
        input.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) {
          part_ = Part::kDataEnd;
          cr_seen_ = false;
        }
        break;
      }
      case Part::kDataEnd:
        // After the data comes one optional "\r" and then a required "\n". A bare "\n" is
        // accepted, while "\r\r\n" is malformed.
        if (input.front() == '\r' && !cr_seen_) {
          cr_seen_ = true;
          input.remove_prefix(1);
        } else if (input.front() == '\n') {
          input.remove_prefix(1);
          part_ = Part::kSize;
        } else {
          state_ = State::kMalformed;
        }
        break;
      case Part::kEnd:
        state_ = State::kDone;
        break;
    }
  }
  return state_;
}

Result<BridgeCall> decode_bridge_message(std::string_view text) {
  const auto message = read_json_object(text);
  // A "dialog" key takes precedence over "cmd". Missing or null options become an empty object.
  if (message && message->contains("dialog")) {
    const auto kind = json_string(*message, "dialog");
    if (kind != "open" && kind != "save") return fail(Errc::kInvalidInput, "A dialog is \"open\" or \"save\"");
    const Json options = message->value("options", Json::object());
    if (!options.is_object() && !options.is_null()) {
      return fail(Errc::kInvalidInput, "A dialog's options are an object");
    }
    return DialogCall{.save = kind == "save", .options = options.is_object() ? options : Json::object()};
  }
  const auto cmd = message ? json_string(*message, "cmd") : std::nullopt;
  // `args` is only read when `message` exists, because the check below tests `cmd` first.
  const auto args = message ? message->find("args") : Json::const_iterator{};
  if (!cmd || args == message->end() || !args->is_object()) {
    return fail(Errc::kInvalidInput, "A call is {cmd, args} with args an object");
  }
  // The args are written back in canonical form rather than passed on as the sender's text.
  return CommandCall{.cmd = *cmd, .args = write_canonical_json(*args)};
}

std::string_view drag_event_name(DragKind kind) {
  switch (kind) {
    case DragKind::kEnter:
      return "drag-enter";
    case DragKind::kOver:
      return "drag-over";
    case DragKind::kDrop:
      return "drag-drop";
    case DragKind::kLeave:
      return "drag-leave";
  }
  // Reached only for a value outside the four kinds.
  return "drag-leave";
}

std::optional<DragKind> drag_kind_from(std::string_view word) {
  if (word == "enter") return DragKind::kEnter;
  if (word == "over") return DragKind::kOver;
  if (word == "drop") return DragKind::kDrop;
  if (word == "leave") return DragKind::kLeave;
  return std::nullopt;
}

std::string drag_payload(const DragEvent& event) {
  // A leave carries no data. An over carries only the position, and enter and drop also carry the
  // paths.
  if (event.kind == DragKind::kLeave) return "null";
  Json out = Json::object();
  if (event.kind != DragKind::kOver) {
    Json paths = Json::array();
    for (const std::string& path : event.paths) paths.push_back(path);
    out["paths"] = std::move(paths);
  }
  out["position"] = position_json(event.position);
  return write_canonical_json(out);
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  // Stops after kMaxDragPaths paths. Lines beginning with "#" are comments, and URIs that are not
  // local files are dropped without an error.
  while (!text.empty() && paths.size() < kMaxDragPaths) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Some senders end the list with a NUL.
    while (!line.empty() && line.back() == '\0') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = file_path_of(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

Result<DragEvent> read_drag_request(std::string_view word, std::string_view body) {
  const auto kind = drag_kind_from(word);
  if (!kind) return fail(Errc::kNotFound, "A drag is enter, over, drop or leave");
  // An empty body counts as "{}", so a drag with no fields is still read.
  const auto fields = read_json_object(body.empty() ? std::string_view("{}") : body);
  if (!fields) return fail(Errc::kInvalidInput, "The drag is a JSON object");
  DragEvent event{.kind = *kind};
  // The position is optional. When it is present, it needs whole-number x and y.
  if (const auto position = fields->find("position"); position != fields->end()) {
    const auto x = position->is_object() ? json_i64(*position, "x") : std::nullopt;
    const auto y = position->is_object() ? json_i64(*position, "y") : std::nullopt;
    if (!x || !y) return fail(Errc::kInvalidInput, "\"position\" is {x, y} in whole pixels");
    event.position = {.x = *x, .y = *y};
  }
  // Only enter and drop need paths. For over and leave, any "paths" field is ignored.
  if (*kind == DragKind::kEnter || *kind == DragKind::kDrop) {
    const auto paths = fields->find("paths");
    const char* bad_paths = "\"paths\" is a list of absolute file paths";
    if (paths == fields->end() || !paths->is_array()) return fail(Errc::kInvalidInput, bad_paths);
    for (const Json& path : *paths) {
      if (!path.is_string()) return fail(Errc::kInvalidInput, bad_paths);
      const auto& text = path.get_ref<const std::string&>();
      if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
        return fail(Errc::kInvalidInput, bad_paths);
      }
      // Paths beyond kMaxDragPaths are still validated but not kept.
      if (event.paths.size() < kMaxDragPaths) event.paths.push_back(text);
    }
  }
  return event;
}

Result<Json> read_dialog_answer(std::string_view body) {
  const auto fields = read_json_object(body);
  const char* bad = "\"answer\" is null, an absolute file path or a list of them";
  if (!fields) return fail(Errc::kInvalidInput, "The dialog answer is a JSON object");
  const auto answer = fields->find("answer");
  if (answer == fields->end()) return fail(Errc::kInvalidInput, bad);
  const auto is_path = [](const Json& path) {
    if (!path.is_string()) return false;
    const auto& text = path.get_ref<const std::string&>();
    return !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos;
  };
  // A null answer or a single path is returned as it came.
  if (answer->is_null() || is_path(*answer)) return *answer;
  // A list may hold at most kMaxDragPaths entries. An empty list is accepted.
  if (!answer->is_array() || answer->size() > kMaxDragPaths) return fail(Errc::kInvalidInput, bad);
  for (const Json& path : *answer) {
    if (!is_path(path)) return fail(Errc::kInvalidInput, bad);
  }
  return *answer;
}

}  // namespace korvane::shell
