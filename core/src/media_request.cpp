/*
 * Checks and parses parts of an HTTP request for stored media: the id in the request path, one
 * byte range from a "bytes=" range value, whether a header value is plain ASCII, and the
 * Content-Type to send for a stored kind and mime type. Each function is pure. Anything it does
 * not fully recognise gets nullopt, false or the generic fallback type.
 */
#include "korvane/core/media_request.hpp"

#include <cctype>
#include <limits>

namespace korvane::core {
namespace {
constexpr std::size_t kMaxIdLength = 32;

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// One optional "+", then at least one digit and nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> range_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is caught before it happens, because value*10+digit fits only while value <=
    // (max-digit)/10. For example, "18446744073709551616" fails on its last digit, while the same
    // digits ending in 5 fit exactly.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// 1 to 32 characters of a-z and 0-9 (the file-id rule, but shorter ids simply find no message).
bool is_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// Only tab and printable ASCII pass, so CR, LF and any other byte that could end or split a header
// are refused; an empty value passes.
bool is_plain_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::uint64_t length, std::string_view value) {
  std::string_view rest = trim_ascii(value);
  constexpr std::string_view kPrefix = "bytes=";
  if (!rest.starts_with(kPrefix)) return std::nullopt;
  rest.remove_prefix(kPrefix.size());
  // Only the first range of a list is served; everything after the first comma is ignored.
  rest = trim_ascii(rest.substr(0, rest.find(',')));
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view start_text = rest.substr(0, dash);
  const std::string_view end_text = rest.substr(dash + 1);
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  if (!start_text.empty() && !(start = range_number(start_text))) return std::nullopt;
  if (!end_text.empty() && !(end = range_number(end_text))) return std::nullopt;
  // Either side may be empty but not both, and a length of 0 has no byte to serve.
  if (!start && !end) return std::nullopt;
  if (length == 0) return std::nullopt;
  std::uint64_t first = 0;
  std::uint64_t last = length - 1;
  // Suffix form: on length 1000, "-500" gives 500..999 and "-2000" gives 0..999, while "-0" gives
  // first 1000 > last 999 and is refused.
  if (!start) {
    first = *end > length ? 0 : length - *end;
  } else {
    first = *start;
    // An end past the file is cut to its last byte, so "500-2000" on length 1000 gives 500..999,
    // while "1000-" is refused below.
    if (end) last = std::min(*end, length - 1);
  }
  if (first > last) return std::nullopt;
  return std::pair{first, last};
}

std::optional<std::string_view> media_request_id(std::string_view path) {
  // The query is dropped and leading slashes are stripped, so "/abc?x=1" yields "abc"; any slash
  // left inside fails the id rule.
  std::string_view id = path.substr(0, path.find('?'));
  while (id.starts_with('/')) id.remove_prefix(1);
  if (!is_request_id(id)) return std::nullopt;
  return id;
}

std::string media_content_type(std::string_view kind, std::string_view mime) {
  constexpr std::string_view kFallback = "application/octet-stream";
  // Voice always answers audio/ogg, whatever the mime says; anything not under image/ falls back
  // to the generic type.
  if (kind == "voice") return "audio/ogg";
  if (mime.size() < 6 || !mime.starts_with("image/")) return std::string(kFallback);
  for (const char c : mime) {
    const auto b = static_cast<unsigned char>(c);
    // Spaces, control bytes and non-ASCII bytes are refused outright, so a type with a spaced
    // parameter also falls back.
    if (b < 0x21 || b > 0x7E) return std::string(kFallback);
  }
  // SVG can carry script: refused by its essence, whatever its case or parameters.
  std::string essence(trim_ascii(mime.substr(0, mime.find(';'))));
  for (char& c : essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (essence == "image/svg+xml") return std::string(kFallback);
  // The original text is returned as given, with its case and parameters.
  return std::string(mime);
}

}  // namespace korvane::core
