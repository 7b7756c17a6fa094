// The signed peer card: decoding and checking a peer's card, and writing the own one.
#include "korvane/core/card.hpp"

#include <string>

#include "korvane/core/base64.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace {

constexpr std::string_view kDefaultName = "Someone";
constexpr std::string_view kDefaultEmoji = "\U0001F642";
constexpr std::size_t kNameChars = 32;
constexpr std::size_t kEmojiChars = 8;
constexpr std::size_t kStatusChars = 80;
constexpr std::size_t kInterestChars = 20;
constexpr std::size_t kMaxInterests = 5;
constexpr std::size_t kCredentialChars = 2048;
constexpr std::size_t kFeatureChars = 64;
constexpr std::array<std::string_view, 6> kFeatureKeys = {"gm", "gi", "gt", "gx", "rh", "lr"};

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// The card version: nothing refuses the card (a negative value, or one from 65536 up to
// 2^63 - 1); a float, a non-number, an absent member or a value from 2^63 up counts as 0.
std::optional<std::uint16_t> card_version_of(const Json& body) {
  const Json* cv = member(body, "cv");
  if (!cv) return 0;
  if (cv->is_number_unsigned()) {
    const auto value = cv->get<std::uint64_t>();
    if (value <= 0xFFFF) return static_cast<std::uint16_t>(value);
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return 0;
  }
  if (cv->is_number_integer()) {
    const auto value = cv->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    if (value <= 0xFFFF) return static_cast<std::uint16_t>(value);
    return std::nullopt;
  }
  return 0;
}

// A base64 key member: absent, not a string, too long or not decoding gives nothing.
std::optional<Bytes> key_member(const Json& body, std::string_view key) {
  const std::string* text = string_member(body, key);
  if (!text) return decode_base64("");  // absent counts as the empty text
  if (text->size() > kMaxCardKeyText) return std::nullopt;
  return decode_base64(*text);
}

std::string number_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return write_canonical_json(value);
}

std::vector<std::string> interests_of(std::string_view text) {
  std::vector<std::string> out;
  while (out.size() < kMaxInterests) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) out.push_back(clip_chars(piece, kInterestChars));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The display fields; no rule here can refuse the card.
void read_display_fields(const Json& body, PeerCard& card) {
  const std::string* name = string_member(body, "n");
  card.name = name ? clip_chars(trim_white_space(*name), kNameChars) : std::string();
  if (card.name.empty()) card.name = kDefaultName;

  const std::string* emoji = string_member(body, "e");
  card.emoji = emoji ? clip_chars(*emoji, kEmojiChars) : std::string();
  if (card.emoji.empty()) card.emoji = kDefaultEmoji;

  card.color = json_i64(body, "c").value_or(0);
  if (const std::string* status = string_member(body, "s")) card.status = clip_chars(*status, kStatusChars);
  if (const std::string* gender = string_member(body, "g")) card.gender = normalize_gender(*gender);
  const Json* ghost = member(body, "gh");
  card.ghost = ghost && ghost->is_number_unsigned() && ghost->get<std::uint64_t>() == 1;
  if (const std::string* interests = string_member(body, "it")) card.interests = interests_of(*interests);
  if (const std::string* credential = string_member(body, "cr")) {
    card.credential = clip_chars(*credential, kCredentialChars);
  }
  for (std::string_view key : kFeatureKeys) {
    const Json* value = member(body, key);
    if (!value) continue;
    if (value->is_string()) {
      card.features.emplace(key, clip_chars(value->get_ref<const std::string&>(), kFeatureChars));
    } else if (value->is_number()) {
      card.features.emplace(key, number_text(*value));
    }
  }
}

}  // namespace

std::optional<PeerCard> decode_card(ByteView bytes) {
  if (bytes.size() > kMaxCardSize) return std::nullopt;
  const std::string_view text = as_text(bytes);
  const std::size_t newline = text.rfind('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view body_text = text.substr(0, newline);
  auto signature = decode_base64(text.substr(newline + 1));
  if (!signature) return std::nullopt;
  auto body = read_json_object(body_text);
  if (!body) return std::nullopt;

  if (json_u64(*body, "v") != std::optional<std::uint64_t>(2)) return std::nullopt;
  auto version = card_version_of(*body);
  if (!version) return std::nullopt;
  auto x25519 = key_member(*body, "k");
  if (!x25519 || x25519->size() != kX25519KeySize) return std::nullopt;
  auto spki = key_member(*body, "p");
  if (!spki) return std::nullopt;
  auto public_key = parse_p256_public_key(*spki);
  if (!public_key) return std::nullopt;
  if (!ecdsa_verify(*public_key, as_bytes(body_text), *signature)) return std::nullopt;  // strict DER first

  PeerCard card{
      .id = peer_id_from_keys(*x25519, *spki),
      .public_key = std::move(*public_key),
      .card_version = *version,
  };
  std::copy(x25519->begin(), x25519->end(), card.x25519.begin());
  card.spki = std::move(*spki);
  read_display_fields(*body, card);
  return card;
}

std::string shown_name(std::string_view name, NamePlace place) {
  std::string plain = plain_text(name);
  if (!shows_nothing(plain)) return plain;
  return std::string(place == NamePlace::kLeading ? kDefaultName : "someone");
}

std::string normalize_gender(std::string_view text) {
  // ASCII lower-casing is enough: no non-ASCII character lower-cases into the letters of these
  // words (the Kelvin sign gives "k", which none of them has), so a full Unicode mapping agrees.
  std::string lower(trim_white_space(text));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "f" || lower == "female") return "f";
  if (lower == "m" || lower == "male") return "m";
  if (lower == "x" || lower == "nonbinary" || lower == "non-binary") return "x";
  return {};
}

Json own_card_body(const Identity& identity, const CardProfile& profile, const Json& contributions,
                   std::uint16_t card_version) {
  Json body = Json::object();
  body["v"] = 2;
  body["k"] = encode_base64(identity.x25519_public);
  body["p"] = encode_base64(identity.spki);
  body["n"] = clip_chars(profile.name, kNameChars);
  body["e"] = profile.emoji;
  body["c"] = profile.color;
  body["s"] = clip_chars(profile.status, kStatusChars);
  body["g"] = profile.gender;
  if (!profile.visible) body["gh"] = 1;
  if (!profile.interests.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < profile.interests.size() && i < kMaxInterests; ++i) {
      if (i > 0) joined += ',';
      joined += profile.interests[i];
    }
    body["it"] = joined;
  }
  // An ordered object keeps a replaced key in its first place: a contributed n or g stays after p
  // and s, and the rest go to the end.
  if (contributions.is_object()) {
    for (const auto& [key, value] : contributions.items()) body[key] = value;
  }
  body["cv"] = card_version;
  return body;
}

std::string sign_card(const Identity& identity, std::string_view body) {
  std::string card(body);
  card += '\n';
  card += encode_base64(ecdsa_sign(identity, as_bytes(body)));
  return card;
}

}  // namespace korvane::core
