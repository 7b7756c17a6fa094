/*
 * Builds repeatable test identities from a seed and signs cards for them. secret_from spreads a
 * seed and a salt into 32 bytes. make_peer turns two such secrets into an identity, and the card
 * helpers sign the canonical JSON of a card body.
 */
#include "mesh_peers.hpp"

#include <cstdlib>

#include "korvane/core/card.hpp"
#include "korvane/core/json.hpp"

namespace korvane::core::testing_peers {
namespace {

Bytes secret_from(std::uint64_t seed, std::uint8_t salt) {
  Bytes out(32);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + salt;
  for (auto& b : out) {
    state ^= state >> 33;
    state *= 0xFF51AFD7ED558CCDull;
    state ^= state >> 29;
    b = static_cast<std::uint8_t>(state);
  }
  out[0] = 0x11;  // keeps a P-256 scalar below the group order
  return out;
}

}  // namespace

TestPeer make_peer(std::uint64_t seed, std::uint64_t x25519_seed) {
  // Salt 1 feeds the X25519 secret from x25519_seed, or from seed when that is 0. Salt 2 feeds the
  // signing secret from seed alone.
  auto identity = identity_from_secrets(secret_from(x25519_seed != 0 ? x25519_seed : seed, 1), secret_from(seed, 2));
  // A test cannot go on without an identity, so a failure ends the process.
  if (!identity) std::abort();
  TestPeer peer{.identity = *identity, .id = identity->peer_id};
  peer.card = card_of(peer, 1);
  return peer;
}

std::string card_of(const TestPeer& peer, std::uint16_t version, bool ghost) {
  const CardProfile profile{.name = "peer", .emoji = "x", .visible = !ghost};
  const Json body = own_card_body(peer.identity, profile, Json::object(), version);
  return sign_card(peer.identity, write_canonical_json(body));
}

std::string padded_card_of(const TestPeer& peer, std::size_t size) {
  const CardProfile profile{.name = "peer", .emoji = "x"};
  const std::size_t plain = card_of(peer, 1).size();
  Json padding = Json::object();
  // The signature's length varies by a byte or two: aim a little short and grow until it fits.
  for (std::size_t pad = size > plain + 16 ? size - plain - 16 : 0;; ++pad) {
    padding["zz"] = std::string(pad, 'a');
    std::string card =
        sign_card(peer.identity, write_canonical_json(own_card_body(peer.identity, profile, padding, 1)));
    if (card.size() >= size) return card;
  }
}

}  // namespace korvane::core::testing_peers
