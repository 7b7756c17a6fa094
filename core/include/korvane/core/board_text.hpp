// The nearby board's ids: random ids (the media code draws its file ids and handles from here
// too), the 16-digit form of post ids, and the ordered id sets of board.json.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace korvane::core {

// Length of a random id: 16 random bytes written as hex, of which the first 20 digits are kept.
inline constexpr std::size_t kRandomIdSize = 20;
inline constexpr std::size_t kRandomIdBytes = 16;

// A random id from 16 bytes: the version-4 and variant bits of an RFC 4122 UUID set (bytes 6 and
// 8), then hex, first 20 digits. Digit 13 (counting from 1) is always 4, digit 17 one of 8 9 a b.
std::string random_id_from_bytes(const std::array<std::uint8_t, kRandomIdBytes>& bytes);
// The same from the OS random source (the program stops if that fails).
std::string new_random_id();

// Exactly 16 bytes of 0-9 and a-f.
bool is_id16(std::string_view text);

// Texts in byte-wise order (a prefix sorts first), without duplicates.
using OrderedTextSet = std::set<std::string>;
// Adds `text`; true when it was not there yet.
bool set_insert(OrderedTextSet& set, std::string_view text);

}  // namespace korvane::core
