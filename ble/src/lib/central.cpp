/*
 * Converts a Uuid between its bytes and hyphenated hex text. format_uuid writes lowercase digits
 * and puts hyphens before bytes 4, 6, 8 and 10. parse_uuid accepts either letter case and returns
 * nullopt for any misplaced hyphen or non-hex character.
 */
#include "korvane/ble/central.hpp"

#include <cstddef>

namespace korvane::ble {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// These text offsets are where format_uuid's hyphens land, so parsing mirrors formatting.
bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string format_uuid(const Uuid& uuid) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[uuid.bytes[i] >> 4]);
    text.push_back(kHexDigits[uuid.bytes[i] & 0x0f]);
  }
  return text;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    auto value = hex_value(text[i]);
    if (!value) return std::nullopt;
    auto& byte = uuid.bytes[nibble / 2];
    // An even nibble overwrites the byte with its high half, and an odd nibble ORs in the low
    // half, so "4f" gives 0x40 and then 0x4f.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? *value << 4 : byte | *value);
    ++nibble;
  }
  return uuid;
}

}  // namespace korvane::ble
