// UTF-8, strictly: the one decoder every walker over text uses. A character is valid only in its
// shortest form, never a surrogate (U+D800..U+DFFF) and never above U+10FFFF; anything else is
// read one byte at a time, each byte a character of its own that is no white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::core {

// One step of decoding: the character starting at an offset and how many bytes it takes.
struct Utf8Char {
  char32_t code_point = 0xFFFD;  // U+FFFD when not valid
  std::size_t width = 1;         // 1 to 4; 1 when not valid
  bool valid = false;
};

// The character at `offset`.
// Requires: offset < text.size().
Utf8Char decode_utf8_char(std::string_view text, std::size_t offset);

// Whether every byte of `text` belongs to a valid character.
bool is_valid_utf8(std::string_view text);

// Length in UTF-16 code units: characters above U+FFFF count twice, each invalid byte once.
std::size_t utf16_length(std::string_view text);
// The longest prefix whose UTF-16 length is at most `max_units`, never cutting a character: an
// emoji needing two units when one is left is left out.
std::string clip_utf16(std::string_view text, std::size_t max_units);

// Unicode White_Space.
bool is_white_space(char32_t code_point);

// Format characters that draw nothing yet change what is drawn around them: the direction marks,
// embeddings, overrides and isolates (with them a name can show one extension and end in another),
// the soft hyphen, the invisible separators, word joiner and operators, and the byte-order mark.
// The zero-width joiner and non-joiner are not among them: emoji sequences and scripts need them,
// and they move nothing.
bool is_hidden_format(char32_t code_point);
// `text` without its hidden format characters; invalid bytes stay.
std::string without_hidden_format(std::string_view text);
// `text` as a name a peer chose is drawn: without control characters (C0, DEL, C1) and hidden
// format characters; invalid bytes stay. A line the program writes around such a name goes through
// it whole, so the name can neither turn the program's words round nor hide them.
std::string plain_text(std::string_view text);

// Characters that draw as blank space: White_Space, and the fillers that show nothing where a
// letter stands (the Hangul fillers, the Khmer inherent vowels, the Braille blank, the musical null
// notehead and format marks, the shorthand format controls). A run of them can push the end of a
// file name, its type, out of view.
bool is_blank_looking(char32_t code_point);
// `text` with every run of blank-looking characters as one space; invalid bytes stay.
std::string collapse_blank_runs(std::string_view text);

// Whether `text` draws nothing at all: every character is a control, a hidden format character,
// blank-looking, or one that only joins or varies its neighbours (the zero-width joiner and
// non-joiner, the combining grapheme joiner, the variation selectors, the tag characters). An empty
// text draws nothing; an invalid byte draws a replacement character.
bool shows_nothing(std::string_view text);

// White_Space trimmed at both ends; invalid bytes are never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace korvane::core
