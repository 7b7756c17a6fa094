// JSON values keep object members in insertion order; nothing is ever sorted. A value read from
// text keeps the members in text order, and a repeated key keeps its first position and its last
// value. `write_canonical_json` is the one writer of signed, sealed and compared texts.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/bytes.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

inline constexpr int kJsonMaxDepth = 128;

// Reads any JSON value. Nothing on a syntax error, a leading byte-order mark, invalid UTF-8,
// nesting deeper than kJsonMaxDepth or anything but white space after the value.
std::optional<Json> parse_json(std::string_view text);

// The same, but only an object is accepted.
std::optional<Json> read_json_object(std::string_view text);

// parse_json for files whose format forbids an object giving a member twice (the JSON type would
// quietly keep the last value): nothing then too. Only objects nested at least `from_level` deep
// are checked (the top value is level 1); `max_depth` may be tighter than kJsonMaxDepth.
std::optional<Json> parse_json_without_repeats(std::string_view text, std::size_t from_level = 1,
                                               int max_depth = kJsonMaxDepth);
inline std::optional<Json> read_json_object(ByteView bytes) { return read_json_object(as_text(bytes)); }

// Compact text, members in their order, only the escapes JSON requires ("/" and non-ASCII are
// written as they are), floats in shortest round-trip form and non-finite floats as null.
// Strings holding invalid UTF-8 have the bad bytes replaced by U+FFFD.
std::string write_canonical_json(const Json& value);

// The first `count` characters (Unicode scalar values) of `text`; never cuts inside a character.
// Each byte that is not part of a valid character counts as one (see utf8.hpp).
std::string clip_chars(std::string_view text, std::size_t count);

// Typed member readers: nothing when the member is missing or of another type.
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key);
std::optional<std::int64_t> json_i64(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);

}  // namespace korvane
