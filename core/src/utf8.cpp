/*
 * Decodes UTF-8 one character at a time and builds every other routine here on that single
 * decoder: validation, counting and clipping by UTF-16 units, dropping or collapsing characters
 * from fixed code point sets, and trimming. Each routine walks the text by adding the width the
 * decoder reports, so all of them agree on what counts as a character. trim_white_space also looks
 * at continuation bits directly so it can step backwards. Nothing is shared between calls.
 */
#include "korvane/core/utf8.hpp"

#include <cassert>
#include <cstdint>
#include <string>

namespace korvane::core {
namespace {

// Continuation bytes have the form 10xxxxxx; the mask keeps the top two bits so that only that
// pattern compares equal to 0x80.
bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Returns a default Utf8Char, which is not marked valid, for a bad lead byte, a sequence cut short
// by the end of the text, a missing continuation byte, an overlong form, a surrogate or a value
// above U+10FFFF; the caller must pass an offset inside the text.
Utf8Char decode_utf8_char(std::string_view text, std::size_t offset) {
  assert(offset < text.size());
  const auto lead = static_cast<std::uint8_t>(text[offset]);
  if (lead < 0x80) return {.code_point = lead, .width = 1, .valid = true};
  // C0 and C1 could only start overlong forms, F5 and up only values above U+10FFFF.
  std::size_t width = 0;
  char32_t code_point = 0;
  char32_t smallest = 0;  // below this the same value had a shorter form
  // Each lead range fixes the width and how many of the lead's low bits carry value: 5 for two
  // bytes, 4 for three, 3 for four. smallest is the first value that really needs that width.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    code_point = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    code_point = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    code_point = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {};
  }
  // The subtraction cannot wrap because offset < size is asserted; a lead byte too close to the
  // end gives an invalid result rather than reading past the text.
  if (text.size() - offset < width) return {};
  for (std::size_t k = 1; k < width; ++k) {
    const auto byte = static_cast<std::uint8_t>(text[offset + k]);
    if (!is_continuation(byte)) return {};
    // Each continuation byte adds six more bits, e.g. E0 80 80 builds (0 << 12) | (0 << 6) | 0 =
    // 0.
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  // That E0 80 80 value of 0 is below smallest (0x800), so the overlong form is refused. The
  // D800–DFFF surrogate range is refused because UTF-8 may not encode surrogates.
  if (code_point < smallest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return {};
  return {.code_point = code_point, .width = width, .valid = true};
}

// Empty text is valid; the first undecodable position ends the scan.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    if (!c.valid) return false;
    i += c.width;
  }
  return true;
}

// Values above U+FFFF take a surrogate pair in UTF-16, so they count two units and everything else
// counts one.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    units += c.code_point > 0xFFFF ? 2 : 1;
    i += c.width;
  }
  return units;
}

// Keeps the longest prefix that fits in max_units without splitting a character or a surrogate
// pair. For example, with "a", then a four-byte character, then "b", and max_units 3: a brings the
// count to 1, the pair brings it to 3, and b would make 4, so 5 bytes are kept.
std::string clip_utf16(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8_char(text, i);
    const std::size_t width = c.code_point > 0xFFFF ? 2 : 1;
    if (units + width > max_units) break;
    units += width;
    i += c.width;
  }
  return std::string(text.substr(0, i));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_hidden_format(char32_t c) {
  return c == 0xAD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// Bytes that do not decode are copied through unchanged; only valid characters in the
// is_hidden_format set are dropped.
std::string without_hidden_format(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    if (!c.valid || !is_hidden_format(c.code_point)) out.append(text.substr(i, c.width));
    i += c.width;
  }
  return out;
}

// Also drops the C0 controls, including tab and newline because they are below 0x20, and DEL with
// the C1 range. Invalid bytes are copied as they are.
std::string plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    const char32_t cp = c.code_point;
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!c.valid || (!control && !is_hidden_format(cp))) out.append(text.substr(i, c.width));
    i += c.width;
  }
  return out;
}

// Adds further characters to the whole is_white_space set, so anything is_white_space accepts is
// also blank-looking.
bool is_blank_looking(char32_t c) {
  return is_white_space(c) || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || c == 0x2800 || c == 0x3164 ||
         c == 0xFFA0 || c == 0x1D159 || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0x1BCA0 && c <= 0x1BCA3);
}

// Each run of blank-looking characters becomes one ASCII space, so "a\t\t b" gives "a b". An
// invalid byte is never blank, so it ends a run.
std::string collapse_blank_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    const bool blank = c.valid && is_blank_looking(c.code_point);
    if (!blank) {
      out.append(text.substr(i, c.width));
    } else if (!in_run) {
      out += ' ';
    }
    in_run = blank;
    i += c.width;
  }
  return out;
}

// Returns true for empty text and false at the first invalid byte. Otherwise it is true only when
// every character is a control, joiner, variation selector, tag, hidden format or blank-looking
// character.
bool shows_nothing(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    if (!c.valid) return false;
    const char32_t cp = c.code_point;
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    const bool joins_or_varies = cp == 0x034F || cp == 0x200C || cp == 0x200D || (cp >= 0x180B && cp <= 0x180F) ||
                                 (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0000 && cp <= 0xE007F) ||
                                 (cp >= 0xE0100 && cp <= 0xE01EF);
    if (!control && !joins_or_varies && !is_hidden_format(cp) && !is_blank_looking(cp)) return false;
    i += c.width;
  }
  return true;
}

// Returns a view into the caller's text, so the text must outlive the result. An invalid byte
// stops trimming from either side.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8_char(text, begin);
    if (!c.valid || !is_white_space(c.code_point)) break;
    begin += c.width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to where the last character would start.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Char c = decode_utf8_char(text, start);
    // If the bytes from start do not decode to one character that ends exactly at end, the tail is
    // not well-formed whitespace and trimming stops there.
    if (!c.valid || start + c.width != end || !is_white_space(c.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvane::core
