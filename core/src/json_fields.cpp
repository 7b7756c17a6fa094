/*
 * Writes JSON text under its own escaping and number rules, and reads loosely typed object members
 * back as strings, integers and base64 bytes. json_text serializes a whole value with the solidus
 * escaped and integral floats written as integers, while the FileObjectWriter functions build one
 * object member by member with the solidus plain, and finish_file_object closes it. The field
 * readers locate the member through member(), then coerce whatever type they find: numbers
 * saturate, numeric strings go through number_text_value, and a missing or unusable member gives
 * zero, an empty string, nothing or the caller's fallback.
 */
#include "korvane/core/json_fields.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "korvane/core/base64.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

enum class Solidus { kEscaped, kPlain };

// What each byte becomes inside a JSON string: 1 is the byte itself, 2 a backslash and the
// letter of kShortEscapes, 6 "\u00" and two hexadecimal digits.
constexpr std::array<std::uint8_t, 256> escape_widths(Solidus solidus) {
  std::array<std::uint8_t, 256> widths{};
  // Every byte below 0x20 starts at six and the five with a short letter drop to two; bytes from
  // 0x80 up stay at one, so UTF-8 sequences pass through unchanged.
  for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) widths[c] = 2;
  if (solidus == Solidus::kEscaped) widths['/'] = 2;
  return widths;
}
constexpr std::array<std::uint8_t, 256> kEscapedSlashWidths = escape_widths(Solidus::kEscaped);
constexpr std::array<std::uint8_t, 256> kPlainSlashWidths = escape_widths(Solidus::kPlain);

constexpr std::array<char, 256> short_escapes() {
  std::array<char, 256> letters{};
  letters['\b'] = 'b';
  letters['\t'] = 't';
  letters['\n'] = 'n';
  letters['\f'] = 'f';
  letters['\r'] = 'r';
  letters['"'] = '"';
  letters['\\'] = '\\';
  // '/' has a letter in both modes, but it is looked up only where its width is 2, which happens
  // only in the escaped table.
  letters['/'] = '/';
  return letters;
}
constexpr std::array<char, 256> kShortEscapes = short_escapes();

// Whether any of the eight bytes of `word` needs an escape: a byte below 0x20, a quotation mark,
// a backslash, or (when escaped) a solidus. Each test is exact for "any byte", which is all that
// is asked here.
bool word_needs_escape(std::uint64_t word, Solidus solidus) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Subtracting one from each byte borrows into the high bit only from a zero byte; the ~v mask
  // drops bytes whose high bit was set already.
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  // The first term applies the same borrow test with 0x20 subtracted, flagging bytes below 0x20;
  // xor with a repeated character turns exactly the matching bytes into zero.
  std::uint64_t hits = ((word - kOnes * 0x20) & ~word & kHighBits) | has_zero_byte(word ^ (kOnes * '"')) |
                       has_zero_byte(word ^ (kOnes * '\\'));
  if (solidus == Solidus::kEscaped) hits |= has_zero_byte(word ^ (kOnes * '/'));
  return hits != 0;
}

// The escaped text is measured first and written in place, its leading run that needs no escape
// (ids, signatures and keys are nothing else) found eight bytes at a time and copied whole:
// board.json is rewritten after every received post.
void append_json_string(std::string& out, std::string_view text, Solidus solidus) {
  const std::array<std::uint8_t, 256>& widths = solidus == Solidus::kEscaped ? kEscapedSlashWidths : kPlainSlashWidths;
  std::size_t plain = 0;
  // Only whole eight-byte words are scanned; the first word holding any byte to escape ends the
  // loop, and the byte loop below finds the exact spot within it or in the short tail.
  for (std::uint64_t word = 0; plain + sizeof word <= text.size(); plain += sizeof word) {
    std::memcpy(&word, text.data() + plain, sizeof word);
    if (word_needs_escape(word, solidus)) break;
  }
  while (plain < text.size() && widths[static_cast<unsigned char>(text[plain])] == 1) ++plain;
  std::size_t size = plain;
  // For ab"c, plain is 2 and the rest adds 2 for the quote and 1 for c, so size is 5 and out grows
  // by 7 with the enclosing quotes.
  for (std::size_t i = plain; i < text.size(); ++i) size += widths[static_cast<unsigned char>(text[i])];
  const std::size_t start = out.size();
  // The writes below go through a raw pointer with no end check, so the widths used here and the
  // switch cases must agree byte for byte.
  out.resize(start + size + 2);
  char* at = out.data() + start;
  *at++ = '"';
  if (plain > 0) std::memcpy(at, text.data(), plain);
  at += plain;
  if (plain < text.size()) {
    for (char ch : text.substr(plain)) {
      const auto c = static_cast<unsigned char>(ch);
      switch (widths[c]) {
        case 1:
          *at++ = ch;
          break;
        case 2:
          *at++ = '\\';
          *at++ = kShortEscapes[c];
          break;
        default:
          for (char part : {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}) *at++ = part;
      }
    }
  }
  *at = '"';
}

template <class T>
void append_integer(std::string& out, T value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.append(buffer, end);
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Whole values below 9.2e18 in magnitude fit int64 and are written without a point, so 3.0
  // becomes 3 and -0.0 becomes 0.
  if (std::fabs(value) < 9.2e18 && value == std::trunc(value)) {
    append_integer(out, static_cast<std::int64_t>(value));
    return;
  }
  // Fixed notation never writes an exponent; the longest double (about 1.8e308) needs 309 digits.
  char buffer[400];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, in
  // fixed form: 0.1 stays 0.1 and 1e20 becomes 100000000000000000000.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) {
    out += "null";
    return;
  }
  out.append(buffer, end);
}

// Output has no spaces; object members follow the order items() yields, and every key and string
// gets the escaped solidus.
void append_json_text(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key, Solidus::kEscaped);
        out += ':';
        append_json_text(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>(), Solidus::kEscaped);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_float(out, value.get<double>());
      return;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

std::int64_t saturate_to_i64(double value) {
  // NaN maps to 0 and infinities fall into the clamps below: 1e19 gives INT64_MAX, -2.7 gives -2.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

std::int32_t saturate_to_i32(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A numeric text read as a decimal number, truncated toward zero and saturated. Plain integers
// are read exactly (no detour through a double); others go through the nearest double.
std::optional<std::int64_t> number_text_value(std::string_view text) {
  text = trim_white_space(text);
  // A leading plus is allowed here, outside the JSON grammar, so "+7" reads as 7.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // one sign only
  }
  // JSON number grammar: "-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const std::size_t int_begin = i;
  // A leading zero takes no further integer digits, so "012" stops after the 0 and is then refused
  // as trailing text.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  const std::size_t int_end = i;
  if (int_end == int_begin) return std::nullopt;
  bool has_fraction = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == begin) return std::nullopt;
    has_fraction = true;
  }
  bool has_exponent = false;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    const std::size_t begin = i;
    while (i < text.size() && is_digit(text[i])) {
      // Digits past 100000 are still consumed but no longer accumulated, which keeps the long from
      // overflowing.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == begin) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
    has_exponent = true;
  }
  if (i != text.size()) return std::nullopt;

  if (!has_fraction && !has_exponent) {
    // Exact, saturating.
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    std::uint64_t magnitude = 0;
    for (std::size_t k = int_begin; k < int_end; ++k) {
      const auto digit = static_cast<std::uint64_t>(text[k] - '0');
      // magnitude*10+digit exceeds limit exactly when magnitude > (limit-digit)/10, so
      // "99999999999999999999" ends at INT64_MAX without overflowing.
      if (magnitude > (limit - digit) / 10) {
        magnitude = limit;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // The negative limit is 2^63, one past INT64_MAX, so "-9223372036854775808" cannot be negated
    // as int64 and is returned as INT64_MIN directly.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }

  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: where the first significant digit sits decides.
    long magnitude = 0;
    std::size_t k = int_begin;
    while (k < int_end && text[k] == '0') ++k;
    if (k < int_end) {
      magnitude = static_cast<long>(int_end - k);
    } else if (has_fraction) {
      std::size_t f = int_end + 1;
      while (f < text.size() && text[f] == '0') ++f;
      magnitude = -static_cast<long>(f - int_end - 1);
    }
    // magnitude counts integer digits after leading zeros, or minus the zeros that open the
    // fraction: "1e400" gives 1+400 and saturates, while "0.001e-400" gives -2-400 and yields 0.
    if (magnitude + exponent <= 0) return 0;
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return saturate_to_i64(value);
}

// Null when object is not an object or lacks the key; the pointer is valid only as long as object.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

std::string json_text_field(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return {};
  // Strings come back unquoted and unescaped, while any other type becomes its json_text, so 5
  // gives "5".
  if (value->is_string()) return value->get<std::string>();
  return json_text(*value);
}

// A missing member, a boolean, null, an array, an object or an unparsable string all give 0; an
// unsigned value above INT64_MAX clamps.
std::int64_t json_i64_field(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) return saturate_to_i64(value->get<double>());
  if (value->is_string()) return number_text_value(value->get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::int32_t json_i32_field(const Json& object, std::string_view key, std::int32_t fallback) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  // An integer below 2^63 keeps its low 32 bits, whatever its sign. A larger one is clamped, as a
  // number beyond 2^64 (which the parser holds as a float) is: one rule from 2^63 upwards.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int32_t>::max();
    }
    // 2^32+5 keeps its low word and gives 5; a negative int64 wraps the same way, so -2^32-1 gives
    // -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  }
  if (value->is_number_integer()) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(value->get<std::int64_t>())));
  }
  // Floats and numeric strings clamp instead: "3000000000" gives INT32_MAX, while the integer
  // 3000000000 wraps to -1294967296.
  if (value->is_number_float()) return saturate_to_i32(saturate_to_i64(value->get<double>()));
  if (value->is_string()) {
    const auto number = number_text_value(value->get_ref<const std::string&>());
    // An unparsable string returns the fallback, not 0.
    return number ? saturate_to_i32(*number) : fallback;
  }
  return fallback;
}

std::optional<Bytes> json_b64_field(const Json& object, std::string_view key) {
  // A present member that is not a string is decoded from its JSON text, such as a number's
  // digits.
  if (member(object, key) == nullptr) return std::nullopt;
  return decode_base64_opt(json_text_field(object, key));
}

std::vector<std::string> json_text_list(const Json& array, std::size_t limit, std::size_t max_units) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& element : array) {
    // At most limit elements are taken; non-string elements become their JSON text before
    // clip_utf16 applies max_units.
    if (out.size() >= limit) break;
    out.push_back(clip_utf16(element.is_string() ? element.get<std::string>() : json_text(element), max_units));
  }
  return out;
}

std::optional<Bytes> decode_base64_opt(std::string_view text) {
  // Padded standard base64 is tried first and unpadded second; nothing is returned when both fail.
  if (auto bytes = decode_base64(text, Base64Alphabet::kStandard, Base64Padding::kPadded)) return bytes;
  return decode_base64(text, Base64Alphabet::kStandard, Base64Padding::kUnpadded);
}

std::optional<Bytes> decode_base64_strict(std::string_view text) {
  return decode_base64(text, Base64Alphabet::kStandard, Base64Padding::kPadded);
}

// Unlike json_text, file strings leave '/' unescaped.
void append_file_string(std::string& out, std::string_view text) { append_json_string(out, text, Solidus::kPlain); }

void write_file_key(FileObjectWriter& writer, std::string_view key) {
  // has_member puts a comma before every member but the first; keys are not checked, so writing
  // one twice yields a duplicate key.
  if (writer.has_member) writer.text += ',';
  writer.has_member = true;
  append_file_string(writer.text, key);
  writer.text += ':';
}

void write_i64_field(FileObjectWriter& writer, std::string_view key, std::int64_t value) {
  write_file_key(writer, key);
  append_integer(writer.text, value);
}

void write_text_field(FileObjectWriter& writer, std::string_view key, std::string_view value) {
  write_file_key(writer, key);
  append_file_string(writer.text, value);
}

// A set iterates in ascending order, so the list comes out sorted and free of repeats.
void write_text_list_field(FileObjectWriter& writer, std::string_view key, const std::set<std::string>& texts) {
  write_file_key(writer, key);
  writer.text += '[';
  bool first = true;
  for (const std::string& text : texts) {
    if (!first) writer.text += ',';
    first = false;
    append_file_string(writer.text, text);
  }
  writer.text += ']';
}

void write_raw_field(FileObjectWriter& writer, std::string_view key, std::string_view json) {
  write_file_key(writer, key);
  // json is appended verbatim, so it must already be one complete JSON value, such as json_text
  // output.
  writer.text += json;
}

std::string finish_file_object(FileObjectWriter&& writer) {
  // Only the closing brace is added; writer.text must already begin with the opening brace, and
  // the moved-from writer should not be reused.
  writer.text += '}';
  return std::move(writer.text);
}

}  // namespace korvane::core
