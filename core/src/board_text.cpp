/*
 * Builds random ids from OS random bytes, checks 16-digit lowercase hex ids, and adds text to an
 * ordered set.
 */
#include "korvane/core/board_text.hpp"

#include "korvane/core/hex.hpp"
#include "korvane/core/random.hpp"

namespace korvane::core {

std::string random_id_from_bytes(const std::array<std::uint8_t, kRandomIdBytes>& bytes) {
  std::array<std::uint8_t, kRandomIdBytes> b = bytes;
  // Version-4 UUID bits: byte 6's high nibble becomes 4 and byte 8's top two bits become 10,
  // before hex and truncation.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return hex_lower(b).substr(0, kRandomIdSize);
}

std::string new_random_id() {
  std::array<std::uint8_t, kRandomIdBytes> bytes{};
  os_random_fill(bytes);
  return random_id_from_bytes(bytes);
}

bool is_id16(std::string_view text) { return is_lower_hex(text, 16); }

bool set_insert(OrderedTextSet& set, std::string_view text) { return set.emplace(text).second; }

}  // namespace korvane::core
