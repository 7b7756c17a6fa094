// Fixed identities for the sealed-payload fuzz targets: `receiver` opens what `sender` sealed.
// The seed corpora hold envelopes and packets sealed between exactly these two.
#pragma once

#include <cstdlib>

#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"

namespace korvane::core::fuzzing {

inline Identity fixed_identity(std::uint8_t x25519_fill, std::uint8_t scalar_last) {
  Bytes scalar(32, 0);
  scalar[31] = scalar_last;
  auto identity = identity_from_secrets(Bytes(32, x25519_fill), scalar);
  if (!identity) std::abort();
  return *identity;
}

inline const Identity& receiver() {
  static const Identity identity = fixed_identity(0x01, 0x07);
  return identity;
}

inline const Identity& sender() {
  static const Identity identity = fixed_identity(0x02, 0x09);
  return identity;
}

inline const PeerCard& card_of(const Identity& identity) {
  static std::map<std::uint64_t, PeerCard> cards;
  auto it = cards.find(identity.peer_id);
  if (it != cards.end()) return it->second;
  const std::string text = sign_card(
      identity, write_canonical_json(own_card_body(identity, CardProfile{.name = "fuzz"}, Json::object(), 1)));
  auto card = decode_card(as_bytes(text));
  if (!card) std::abort();
  return cards.emplace(identity.peer_id, *card).first->second;
}

}  // namespace korvane::core::fuzzing
