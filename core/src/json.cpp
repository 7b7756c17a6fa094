/*
 * Wraps the library's JSON reader so that every failure comes back as an empty optional instead of
 * an exception. Text opening with a fixed three-byte prefix, or with brackets nested past a limit,
 * is refused before the library parses it, and one variant also refuses repeated object keys. The
 * typed accessors return a member only when it has exactly the JSON type asked for, and the writer
 * and clip_chars turn values back into text.
 */
#include "korvane/core/json.hpp"

#include <set>
#include <vector>

#include "korvane/core/utf8.hpp"

namespace korvane {
namespace {

// Nesting depth of the brackets outside strings. The reader has no depth limit of its own, and
// this pass is cheaper than the parse it guards.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  // A backslash inside a string skips the character after it, so an escaped quote does not end the
  // string; brackets inside strings are never counted.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the library would skip it silently
  if (!nesting_within(text, kJsonMaxDepth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The outermost container has depth 1, and from_level is the first depth whose keys are checked:
// from_level 2 lets the top object repeat keys but refuses {"a":{"b":1,"b":2}}. Arrays push an
// empty entry so they still count toward depth while having no keys.
std::optional<Json> parse_json_without_repeats(std::string_view text, std::size_t from_level, int max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!nesting_within(text, max_depth)) return std::nullopt;
  // One entry per open container: the keys seen so far for an object, nothing for an array.
  std::vector<std::optional<std::set<std::string>>> open;
  bool repeated = false;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back(std::set<std::string>{});
        break;
      case Json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        // A repeat only sets the flag; the callback keeps returning true, so the parse runs to the
        // end and the flag rejects the result afterwards.
        if (open.size() >= from_level && open.back() && !open.back()->insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

std::optional<Json> read_json_object(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  // Leading JSON whitespace is skipped only to find the first character, so "  [1]" is refused,
  // while parse_json still receives the whole text.
  if (i == text.size() || text[i] != '{') return std::nullopt;
  return parse_json(text);
}

std::string write_canonical_json(const Json& value) {
  // Compact output (indent -1), non-ASCII kept as UTF-8, and invalid UTF-8 in strings replaced
  // instead of throwing.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string clip_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // An invalid byte counts as a character of its own.
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) i += core::decode_utf8_char(text, i).width;
  // count is in characters, not bytes: each step advances by the decoded width, and the slice ends
  // after the last character counted.
  return std::string(text.substr(0, i));
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // A negative integer or any float is refused, not converted.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::int64_t> json_i64(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Checked before is_number_integer, which is also true for unsigned values; an unsigned value
  // above INT64_MAX is refused rather than wrapped.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace korvane
