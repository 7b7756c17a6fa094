// JSON and text helpers shared by the game records and messages of this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/json.hpp"

namespace korvane::games::detail {

// A number that fits a signed 32-bit integer: an integer in range, or a float with no fraction
// in range (3.0 reads as 3). Nothing for anything else.
std::optional<std::int32_t> json_int32(const Json& value);

// The member `key` of an object read with json_int32; nothing when absent or not such a number.
std::optional<std::int32_t> json_int32_member(const Json& object, std::string_view key);

// Length of UTF-8 text in UTF-16 code units (characters above U+FFFF count twice).
std::size_t utf16_length(std::string_view text);

// 16 lowercase hexadecimal characters.
bool is_peer_id(std::string_view text);

// Pairs keep their order; a lookup takes the first entry with the key; setting replaces that
// entry in place or appends a new one.
template <class V>
using MemberMap = std::vector<std::pair<std::string, V>>;

template <class V>
const V* map_find(const MemberMap<V>& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

template <class V>
void map_set(MemberMap<V>& map, std::string_view key, V value) {
  for (auto& [k, v] : map) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  map.emplace_back(std::string(key), std::move(value));
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

inline bool contains_text(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

}  // namespace korvane::games::detail
