// JSON members read and written the same way in every module: the compact text, field readers
// that never fail, and the writers of the program's own JSON files (board.json, the
// transfer-state file).
//
// Two JSON string writers exist, and both write every character not listed as its UTF-8 bytes:
//
//   character                          compact text (signed, sent)   file writers
//   quotation mark, backslash          \" and \\                      the same
//   solidus                            \/                            / as itself
//   U+0008 U+0009 U+000A U+000C U+000D \b \t \n \f \r                the same
//   other characters below U+0020      \u00xx (4 lowercase digits)   \u00xx
//
// The compact text is bound by signatures on other devices: never change a byte of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/json.hpp"

namespace korvane::core {

// The compact JSON text: no white space, members in insertion order, the compact escaping above,
// integers in decimal, a float without fraction below 9.2e18 in magnitude as an integer (2.0 as
// 2), any other float in its shortest round-trip decimal form without exponent; a float that is
// not finite as null.
std::string json_text(const Json& value);

// Field readers. They never fail: a missing or unusable member gives the fallback stated.
//
// Numeric texts: after trimming Unicode White_Space, one optional "+" and then the JSON number
// grammar ("-"? int frac? exp?); "inf", "nan", hex and anything else are not numbers.

// Absent: "". A string: its text. Any other value: its json_text.
std::string json_text_field(const Json& object, std::string_view key);
// An integer as it is (an unsigned one above 2^63-1 gives 2^63-1); a float or a numeric text
// truncated toward zero and saturated at the 64-bit limits; anything else, or absent, 0.
std::int64_t json_i64_field(const Json& object, std::string_view key);
// An integer below 2^63: its low 32 bits as a signed value (2^32+1 gives 1). A larger integer, a
// float or a numeric text: truncated toward zero and saturated at the 32-bit limits. Anything
// else, or absent: `fallback`.
std::int32_t json_i32_field(const Json& object, std::string_view key, std::int32_t fallback);
// json_text_field decoded as standard Base64, padded or not; nothing when absent or not Base64.
// A present empty text is zero bytes.
std::optional<Bytes> json_b64_field(const Json& object, std::string_view key);
// The first min(limit, size) elements of an array, each as its text (json_text when not a
// string), clipped to `max_units` UTF-16 units by clip_utf16. Empty texts stay. Not an array:
// none.
std::vector<std::string> json_text_list(const Json& array, std::size_t limit, std::size_t max_units);

// Standard Base64 read leniently (with or without padding) or strictly (canonical padding);
// both refuse any other character and non-zero leftover bits.
std::optional<Bytes> decode_base64_opt(std::string_view text);
std::optional<Bytes> decode_base64_strict(std::string_view text);

// File writers: one compact object built member by member, strings with the file escaping above.
struct FileObjectWriter {
  std::string text = "{";
  bool has_member = false;
};
// A string in the file escaping, quotes included, appended to `out`.
void append_file_string(std::string& out, std::string_view text);
// "," unless first, the key, ":". The caller appends the value to `writer.text`.
void write_file_key(FileObjectWriter& writer, std::string_view key);
void write_i64_field(FileObjectWriter& writer, std::string_view key, std::int64_t value);
void write_text_field(FileObjectWriter& writer, std::string_view key, std::string_view value);
// The texts as an array, in the set's byte-wise order.
void write_text_list_field(FileObjectWriter& writer, std::string_view key, const std::set<std::string>& texts);
// `json` is appended as it is: it must already be a JSON value (a nested object or array).
void write_raw_field(FileObjectWriter& writer, std::string_view key, std::string_view json);
// Closes the object and hands its text over.
std::string finish_file_object(FileObjectWriter&& writer);

}  // namespace korvane::core
