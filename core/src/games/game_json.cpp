#include "game_json.hpp"

#include <cmath>
#include <limits>

#include "korvane/core/hex.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::games::detail {

std::optional<std::int32_t> json_int32(const Json& value) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < kMin || v > kMax) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v || v < kMin || v > kMax) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int32_t> json_int32_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_int32(*it);
}

std::size_t utf16_length(std::string_view text) { return core::utf16_length(text); }

bool is_peer_id(std::string_view text) { return is_lower_hex(text, 16); }

}  // namespace korvane::games::detail
