// Lowercase hexadecimal text, as used for ids and keys everywhere outside binary frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/bytes.hpp"

namespace korvane {

std::string hex_lower(ByteView bytes);

// Accepts upper and lower case; nothing on an odd length or a non-hex character.
std::optional<Bytes> decode_hex(std::string_view text);

// True when `text` is exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace korvane
