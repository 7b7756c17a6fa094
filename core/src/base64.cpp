/*
 * Encodes bytes as base64 text in the standard or URL-safe alphabet, with or without '=' padding,
 * and decodes such text strictly. Decoding maps each character through a 256-entry table built at
 * compile time and accepts only the canonical form: a length that fits the padding mode, no '='
 * inside the text, and zero unused low bits.
 */
#include "korvane/core/base64.hpp"

#include <array>

namespace korvane {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view alphabet_chars(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStandard : kUrlSafe;
}

// Every byte value outside `chars` maps to -1, so one lookup both checks a character and gives its
// 6-bit value.
constexpr std::array<std::int8_t, 256> make_table(std::string_view chars) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < chars.size(); ++i)
    table[static_cast<std::uint8_t>(chars[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string encode_base64(ByteView bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view chars = alphabet_chars(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  // One byte left gives two characters (12 bits) and two bytes give three (18 bits); padding fills
  // the group up to four.
  if (left == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (padding == Base64Padding::kPadded) out += "==";
  } else if (left == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    if (padding == Base64Padding::kPadded) out += '=';
  }
  return out;
}

std::optional<Bytes> decode_base64(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::kStandard ? kStandardTable : kUrlSafeTable;
  std::size_t pad = 0;
  if (padding == Base64Padding::kPadded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  const std::string_view body = text.substr(0, text.size() - pad);
  Bytes out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const std::int8_t v = table[static_cast<std::uint8_t>(c)];
    if (v < 0) return std::nullopt;  // also catches '=' inside the text
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // A byte goes out as soon as 8 bits are held, and its bits are masked off, so at most 6 bits
    // wait between characters.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero and fewer than a byte's worth of characters (2 or 4 bits).
  if (acc != 0) return std::nullopt;
  if (padding == Base64Padding::kPadded && (body.size() + pad) % 4 != 0) return std::nullopt;
  if (body.size() % 4 == 1) return std::nullopt;
  // Padded text needs exactly the '=' count its body implies: body length 2 mod 4 needs two, 3 mod
  // 4 needs one. For "QQ==", each 'Q' is 16, the 12 bits give byte 65 and leave 4 zero bits, so it
  // decodes; "QR==" leaves 1 and is refused.
  if (padding == Base64Padding::kPadded && pad != (4 - body.size() % 4) % 4) return std::nullopt;
  return out;
}

}  // namespace korvane
