/*
 * Reads typed values out of parsed JSON for the game records. json_int32 and its member form turn
 * numbers into 32-bit integers, read_id_list and read_number_map read bounded collections, and
 * read_text_members fills several string fields. Each reader answers nothing on a wrong shape, so
 * a caller can refuse a whole record with one check.
 */
#include "korvane/core/games/game_json.hpp"

#include <cmath>
#include <limits>

#include "korvane/core/hex.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::games::detail {

void append_outputs(GameOutputs& into, GameOutputs more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::optional<std::int32_t> json_int32(const Json& value) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Unsigned values are tested first and read as 64-bit unsigned, so one above the signed 64-bit
  // range is compared without a narrowing conversion.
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
    // 2.5 and 3e9 give nothing; NaN or infinity fail isfinite before any comparison.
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

std::string loose_text(const Json& object, std::string_view key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  // A present member that is not a string is kept as its canonical JSON text; only absence gives
  // the fallback.
  return write_canonical_json(*it);
}

std::size_t utf16_length(std::string_view text) { return core::utf16_length(text); }

bool is_peer_id(std::string_view text) { return is_lower_hex(text, 16); }

bool read_text_members(const Json& object, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Stops at the first key json_string gives nothing for; fields filled before then keep their new
  // values.
  for (const auto& [key, field] : fields) {
    auto text = json_string(object, key);
    if (!text) return false;
    *field = std::move(*text);
  }
  return true;
}

std::optional<std::vector<std::string>> read_id_list(const Json& object, std::string_view key, std::size_t max_size) {
  auto it = object.find(key);
  // Absence, a non-array, more than max_size items, any non-string item or a repeated item all
  // give nothing.
  if (it == object.end() || !it->is_array() || it->size() > max_size) return std::nullopt;
  std::vector<std::string> list;
  for (const Json& item : *it) {
    if (!item.is_string()) return std::nullopt;
    std::string text = item.get<std::string>();
    if (contains_text(list, text)) return std::nullopt;
    list.push_back(std::move(text));
  }
  return list;
}

std::optional<MemberMap<std::int32_t>> read_number_map(const Json& object, std::string_view key, std::size_t max_size) {
  MemberMap<std::int32_t> map;
  auto it = object.find(key);
  // Unlike read_id_list, an absent map reads as empty; a non-object, an oversized object or any
  // value json_int32 refuses gives nothing.
  if (it == object.end()) return map;
  if (!it->is_object() || it->size() > max_size) return std::nullopt;
  for (const auto& [member, value] : it->items()) {
    auto number = json_int32(value);
    if (!number) return std::nullopt;
    map.emplace_back(member, *number);
  }
  return map;
}

}  // namespace korvane::games::detail
