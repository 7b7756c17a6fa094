// Byte buffers and a checked cursor for decoding bytes that come from outside.
// Integers are read from shifts, big-endian unless the name says otherwise; a read that does not
// fit leaves the cursor where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views the text's own bytes without copying, so the view is only valid while the text's storage
// lives; as_text does the same the other way, while to_bytes and to_string copy.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(ByteView bytes) { return std::string(as_text(bytes)); }

// `rest` is the unread remainder; each successful read drops bytes from its front, and a failed
// read leaves it unchanged.
struct ByteReader {
  ByteView rest{};
};

// The result points into the reader's source buffer rather than copying it; n of 0 succeeds with
// an empty view.
inline std::optional<ByteView> read_bytes(ByteReader& r, std::size_t n) {
  if (r.rest.size() < n) return std::nullopt;
  ByteView out = r.rest.first(n);
  r.rest = r.rest.subspan(n);
  return out;
}

inline std::optional<std::uint8_t> read_u8(ByteReader& r) {
  if (r.rest.empty()) return std::nullopt;
  std::uint8_t v = r.rest[0];
  r.rest = r.rest.subspan(1);
  return v;
}

// Builds the value one byte at a time with the first byte highest: bytes 01 02 read as uint16 give
// 0x0102, which is 258.
template <class T>
std::optional<T> read_be(ByteReader& r) {
  if (r.rest.size() < sizeof(T)) return std::nullopt;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | r.rest[i]);
  r.rest = r.rest.subspan(sizeof(T));
  return v;
}
inline std::optional<std::uint16_t> read_u16_be(ByteReader& r) { return read_be<std::uint16_t>(r); }
inline std::optional<std::uint32_t> read_u32_be(ByteReader& r) { return read_be<std::uint32_t>(r); }
inline std::optional<std::uint64_t> read_u64_be(ByteReader& r) { return read_be<std::uint64_t>(r); }

// Mirror of read_be, writing the highest byte first: 0x0102 appends 01 then 02. `i-- > 0` counts
// from sizeof(T) - 1 down to 0 without the unsigned index wrapping.
template <class T>
void append_be(Bytes& out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void append_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void append_u16_be(Bytes& out, std::uint16_t v) { append_be(out, v); }
inline void append_u32_be(Bytes& out, std::uint32_t v) { append_be(out, v); }
inline void append_u64_be(Bytes& out, std::uint64_t v) { append_be(out, v); }
inline void append_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace korvane
