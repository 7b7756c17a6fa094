// Base64 in the standard (RFC 4648 §4) and URL-safe (§5) alphabets.
// Decoding is strict: only the alphabet's characters, no white space, padding exactly as the
// encoder writes it (or none at all for the unpadded form), and zero bits in the unused low bits
// of the last character, so every accepted text is the one canonical encoding of its bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/bytes.hpp"

namespace korvane {

enum class Base64Alphabet { kStandard, kUrlSafe };
enum class Base64Padding { kPadded, kUnpadded };

std::string encode_base64(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded);

// Nothing when the text is not the canonical encoding of some bytes in the given form.
std::optional<Bytes> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                   Base64Padding padding = Base64Padding::kPadded);

}  // namespace korvane
