// The signed peer card: what a peer tells about itself, signed with its identity key.
//
// Card text (at most 16384 bytes): body "\n" base64(DER ECDSA P-256/SHA-256 signature over the
// exact body bytes). The body is a JSON object; the separator is the LAST line feed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"

namespace korvane::core {

inline constexpr std::size_t kMaxCardSize = 16384;
inline constexpr std::size_t kMaxCardKeyText = 24576;

// A peer's decoded, verified card. Owns all of its parts.
struct PeerCard {
  std::uint64_t id = 0;  // peer_id_from_keys(x25519, spki)
  std::array<std::uint8_t, 32> x25519{};
  Bytes spki{};
  P256PublicKey public_key{};  // parsed from spki, for checking what this peer signs
  std::uint16_t card_version = 0;
  std::string name{};   // trimmed, at most 32 characters, "Someone" when empty
  std::string emoji{};  // at most 8 characters, U+1F642 when empty
  std::int64_t color = 0;
  std::string status{};                           // at most 80 characters
  std::string gender{};                           // "f", "m", "x" or empty
  std::vector<std::string> interests{};           // 0 to 5, each at most 20 characters
  bool ghost = false;                             // the profile is not visible
  std::string credential{};                       // badge credential bundle, at most 2048 characters
  std::map<std::string, std::string> features{};  // gm, gi, gt, gx, rh, lr when present

  bool operator==(const PeerCard&) const = default;
};

// Where a name stands in what the program writes: alone or leading a sentence ("Someone left"),
// or inside one ("You added someone").
enum class NamePlace { kLeading, kWithin };

// A peer's name as the program draws it and writes it into its own sentences, chat lines and
// notifications: plain_text (no control or hidden format character that could turn the words
// round or hide them), and "Someone" ("someone" within a sentence) when nothing of it shows
// (shows_nothing), so that no line or screen names nobody.
std::string shown_name(std::string_view name, NamePlace place = NamePlace::kLeading);

// Checks a card text (size, layout, JSON, version, keys, signature) and decodes it. Pure.
std::optional<PeerCard> decode_card(ByteView card);

// Trimmed, lower-cased: "f"/"female" -> "f", "m"/"male" -> "m", "x"/"nonbinary"/"non-binary"
// -> "x"; anything else -> "".
std::string normalize_gender(std::string_view text);

// The own profile as the card carries it.
struct CardProfile {
  std::string name{};
  std::string emoji{};
  std::int64_t color = 0;
  std::string status{};
  std::string gender{};
  std::vector<std::string> interests{};
  bool visible = true;
};

// The own card's body object in its fixed member order: v, k, p, n, e, c, s, g, [gh], [it],
// the contributed entries in their order (a contributed n or g replaces the value in place),
// and cv last.
Json own_card_body(const Identity& identity, const CardProfile& profile, const Json& contributions,
                   std::uint16_t card_version);
// Card text: the body, one line feed, base64 of the DER signature over the body bytes.
std::string sign_card(const Identity& identity, std::string_view body);

}  // namespace korvane::core
