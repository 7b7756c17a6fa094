// Readers of the extras' inbound payloads: a packet carried for someone ("carry") and the answers
// to a find request ("findok", "findno"). Pure functions over the payload, so they fuzz alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/app/messenger/payload.hpp"
#include "korvane/core/bytes.hpp"

namespace korvane::app {

inline constexpr std::size_t kCarryPacketMaxBytes = 2048;
inline constexpr std::int64_t kCarryMaxLifeMs = 86'400'000;
inline constexpr std::int64_t kFindMaxLifeMs = 600'000;
inline constexpr std::size_t kFindNoteReadChars = 80;

// The body of a "carry" payload, checked.
struct CarryPayload {
  std::string destination{};  // 16 lowercase hex digits, never the sender
  std::int64_t expires = 0;   // clamped to [now, now + 86,400,000]
  Bytes packet{};             // at most 2048 bytes

  bool operator==(const CarryPayload&) const = default;
};

// Nothing when `body` is not a JSON object, its "d" is not 16 lowercase hex digits or equals
// `sender_id`, or its "p" is not strict standard Base64 of at most 2048 bytes. An "x" that is not
// a JSON integer reads as 0 before the clamp.
std::optional<CarryPayload> read_carry_body(std::string_view body, std::string_view sender_id, std::int64_t now_ms);

// The "x" of a "findok" as a JSON integer (anything else reads 0), clamped to [now, now + 600,000].
std::int64_t read_find_until(const Payload& payload, std::int64_t now_ms);

// The decline note of a "findno": the first 80 characters of "b".
std::string read_find_note(const Payload& payload);

// The id of a carried packet: the first 24 characters of a hex digest.
std::string carry_id_prefix(std::string_view hex_digest);
// carry_id_prefix of the lowercase hex SHA-256 of the packet.
std::string carry_id(ByteView packet);

}  // namespace korvane::app
