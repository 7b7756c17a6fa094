// Botan glue shared by the crypto sources (crypto.cpp, card.cpp, seal.cpp).
#pragma once

#include <botan/ecdsa.h>
#include <botan/rng.h>

#include <array>
#include <cstdint>
#include <optional>

#include "korvane/core/crypto.hpp"

namespace korvane::core::detail {

struct SigningKey {
  Botan::ECDSA_PrivateKey key;
};

// Botan's randomness (signature blinding) drawn from the one OS source, so tests that replace
// the source replace it here too.
class OsRandom final : public Botan::RandomNumberGenerator {
 public:
  void randomize(std::uint8_t output[], std::size_t length) override;
  bool accepts_input() const override { return false; }
  void add_entropy(const std::uint8_t[], std::size_t) override {}
  std::string name() const override { return "getentropy"; }
  void clear() override {}
  bool is_seeded() const override { return true; }
};

const Botan::EC_Group& p256();

// The public key of a 91-byte SPKI: the fixed prefix, then a point on the curve.
std::optional<Botan::ECDSA_PublicKey> parse_p256_spki(ByteView spki);

// r || s (32 bytes each, big-endian) from a strict DER signature.
std::optional<std::array<std::uint8_t, 64>> parse_der_signature(ByteView der);

bool verify_raw(const Botan::ECDSA_PublicKey& key, ByteView message, const std::array<std::uint8_t, 64>& rs);

}  // namespace korvane::core::detail
