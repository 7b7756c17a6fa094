// Glue shared by the crypto sources (crypto.cpp, p256_verify.cpp, card.cpp, seal.cpp), and the
// one place that says which library does each operation. One library per operation, so a
// function never mixes two:
//   P-256 signing (RFC 6979 nonces) and the public key of a scalar ... Botan 2       (crypto.cpp)
//   P-256 verification and the public-key import it needs ........... OpenSSL 3 EVP (p256_verify.cpp)
//   SHA-256, HMAC-SHA256, X25519, AES-256-GCM ........................ Botan 2       (crypto.cpp)
//   strict DER signature and SPKI layout checks ...................... our own      (crypto.cpp, p256_verify.cpp)
// OpenSSL verifies about four times faster than Botan 2's generic arithmetic; for the other
// operations the benchmark showed no gain worth a second code path (see crypto_bench.cpp).
#pragma once

#include <botan/ecdsa.h>
#include <botan/rng.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "korvane/core/crypto.hpp"
#include "korvane/core/random.hpp"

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

// r || s (32 bytes each, big-endian) from a strict DER signature: minimal positive integers of
// at most 32 bytes, short-form lengths, nothing after it.
std::optional<std::array<std::uint8_t, 64>> parse_der_signature(ByteView der);

// Exactly 91 bytes starting with kSpkiPrefix; says nothing about the point.
bool has_strict_spki_layout(ByteView spki);

// The OpenSSL key of a 91-byte SPKI of a point on P-256; null for anything else.
std::shared_ptr<const VerifyingKey> import_p256_key(ByteView spki);

// The strict DER check, then ECDSA P-256 over SHA-256 of `message`.
bool verify_with_key(const VerifyingKey& key, ByteView message, ByteView der_signature);

}  // namespace korvane::core::detail
