/*
 * Reads carry and find payload bodies into checked values, and names carried packets by their
 * hash. A carry body must name a lowercase hex destination that differs from the sender, and hold
 * a base64 packet of at most kCarryPacketMaxBytes. Its expiry, like a find payload's "x" time, is
 * clamped between now and now plus a maximum life.
 */
#include "korvane/app/extras/extras_payload.hpp"

#include <algorithm>
#include <limits>

#include "korvane/core/base64.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/json.hpp"

namespace korvane::app {
namespace {

constexpr std::size_t kCarryIdChars = 24;

bool is_lower_hex_id(std::string_view text) { return is_lower_hex(text, 16); }

// A JSON integer that fits a signed 64-bit value; anything else (fractions, texts, numbers
// beyond the range, a missing key) reads as 0.
std::int64_t json_int_or_zero(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    // Values above the signed maximum read as 0 rather than wrapping to a negative time.
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

std::int64_t clamp_ahead(std::int64_t value, std::int64_t now, std::int64_t span) {
  // The upper bound saturates at the int64 maximum instead of overflowing. A missing or zero value
  // clamps up to now.
  const std::int64_t limit =
      now > std::numeric_limits<std::int64_t>::max() - span ? std::numeric_limits<std::int64_t>::max() : now + span;
  return std::clamp(value, now, limit);
}

}  // namespace

std::optional<CarryPayload> read_carry_body(std::string_view body, std::string_view sender_id, std::int64_t now_ms) {
  auto object = read_json_object(body);
  if (!object) return std::nullopt;
  auto destination = json_string(*object, "d");
  if (!destination || !is_lower_hex_id(*destination) || *destination == sender_id) return std::nullopt;
  auto text = json_string(*object, "p");
  // Base64 of 2048 bytes is 2732 characters; longer texts are refused before decoding.
  if (!text || text->size() > (kCarryPacketMaxBytes + 2) / 3 * 4) return std::nullopt;
  auto packet = decode_base64(*text);
  // Checked again after decoding: 2732 characters can decode to 2049 bytes, one over the limit.
  if (!packet || packet->size() > kCarryPacketMaxBytes) return std::nullopt;
  return CarryPayload{.destination = std::move(*destination),
                      .expires = clamp_ahead(json_int_or_zero(*object, "x"), now_ms, kCarryMaxLifeMs),
                      .packet = std::move(*packet)};
}

std::int64_t read_find_until(const Payload& payload, std::int64_t now_ms) {
  // A payload that is not an object gives 0, so the result is now.
  const std::int64_t x = payload.is_object() ? json_int_or_zero(payload, "x") : 0;
  return clamp_ahead(x, now_ms, kFindMaxLifeMs);
}

std::string read_find_note(const Payload& payload) {
  return truncate_chars(json_str(payload, "b"), kFindNoteReadChars);
}

std::string carry_id_prefix(std::string_view hex_digest) {
  // A digest shorter than 24 characters is kept whole.
  return std::string(hex_digest.substr(0, std::min(hex_digest.size(), kCarryIdChars)));
}

std::string carry_id(ByteView packet) { return carry_id_prefix(hex_lower(core::sha256_parts({packet}))); }

}  // namespace korvane::app
