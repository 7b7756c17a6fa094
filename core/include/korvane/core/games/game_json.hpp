// JSON and text helpers shared by the game records and messages of every engine: the ordered
// member map that records keep per member, the number readers, and the list checks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/games/engine.hpp"
#include "korvane/core/json.hpp"

namespace korvane::games {

// A map is a list of (member, value) pairs kept in order: a lookup takes the first entry of the
// member; setting replaces that entry in place or appends one. Files and messages write it as a
// JSON object in this order.
template <class V>
using MemberMap = std::vector<std::pair<std::string, V>>;

}  // namespace korvane::games

namespace korvane::games::detail {

// Adds the outputs of a later part of a step after the earlier ones.
void append_outputs(GameOutputs& into, GameOutputs more);

// A number that fits a signed 32-bit integer: an integer in range, or a float with no fraction
// in range (3.0 reads as 3). Nothing for anything else.
std::optional<std::int32_t> json_int32(const Json& value);

// The member `key` of an object read with json_int32; nothing when absent or not such a number.
std::optional<std::int32_t> json_int32_member(const Json& object, std::string_view key);

// A string member as it is, anything else as its compact JSON text; absent: `fallback`.
std::string loose_text(const Json& object, std::string_view key, std::string fallback = {});

// Length of UTF-8 text in UTF-16 code units (characters above U+FFFF count twice).
std::size_t utf16_length(std::string_view text);

// 16 lowercase hexadecimal characters.
bool is_peer_id(std::string_view text);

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

template <class V>
Json member_map_json(const MemberMap<V>& map) {
  Json object = Json::object();
  for (const auto& [member, value] : map) object[member] = value;
  return object;
}

// The text of every value of an enum, as files and messages write it.
template <class E, std::size_t N>
using EnumTexts = std::array<std::pair<E, std::string_view>, N>;

// The text of `value`; every value has one.
template <class E, std::size_t N>
constexpr std::string_view enum_text(const EnumTexts<E, N>& texts, E value) {
  for (const auto& [known, text] : texts) {
    if (known == value) return text;
  }
  return texts.front().second;
}

// The value written as exactly `text`; nothing for any other text.
template <class E, std::size_t N>
constexpr std::optional<E> parse_enum(const EnumTexts<E, N>& texts, std::string_view text) {
  for (const auto& [value, known] : texts) {
    if (known == text) return value;
  }
  return std::nullopt;
}

// The record with `id` in a list of records, or null.
template <class Game>
const Game* find_record(const std::vector<Game>& games, std::string_view id) {
  for (const Game& game : games) {
    if (game.id == id) return &game;
  }
  return nullptr;
}

inline bool contains_text(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The same texts on both sides, order aside.
inline bool same_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() &&
         std::all_of(a.begin(), a.end(), [&](const std::string& x) { return contains_text(b, x); }) &&
         std::all_of(b.begin(), b.end(), [&](const std::string& x) { return contains_text(a, x); });
}

// The same pairs on both sides, order aside.
template <class V>
bool same_pairs(const MemberMap<V>& a, const MemberMap<V>& b) {
  const auto within = [](const MemberMap<V>& from, const MemberMap<V>& in) {
    return std::all_of(from.begin(), from.end(),
                       [&](const auto& pair) { return std::find(in.begin(), in.end(), pair) != in.end(); });
  };
  return a.size() == b.size() && within(a, b) && within(b, a);
}

// Copies each text member named in `fields` into its field; false when one is absent or not a
// text (the fields read before it are left set).
bool read_text_members(const Json& object, std::initializer_list<std::pair<std::string_view, std::string*>> fields);

// The text member `key` parsed by `parse` into `field`; false when absent, not a text or unknown.
template <class E, class Parse>
bool read_enum_member(const Json& object, std::string_view key, Parse parse, E& field) {
  auto text = json_string(object, key);
  if (!text) return false;
  std::optional<E> value = parse(*text);
  if (!value) return false;
  field = *value;
  return true;
}

// The text array `key` of at most `max_size` distinct entries; nothing when absent or otherwise.
std::optional<std::vector<std::string>> read_id_list(const Json& object, std::string_view key, std::size_t max_size);

// An absent map is empty; a present one must be an object of at most `max_size` entries, each a
// number read with json_int32.
std::optional<MemberMap<std::int32_t>> read_number_map(const Json& object, std::string_view key, std::size_t max_size);

}  // namespace korvane::games::detail
