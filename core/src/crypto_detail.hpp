// Glue shared by the crypto sources (crypto.cpp, crypto_openssl.cpp, card.cpp, seal.cpp), and the
// one place that says which library does each operation. One library per operation, so a
// function never mixes two:
//   P-256 signing with RFC 6979 nonces ............................ GnuTLS 3.7      crypto_gnutls.cpp
//   the P-256 public key of a scalar .............................. Botan 2        crypto.cpp
//   P-256 verification and the public-key import it needs ......... OpenSSL 3 EVP  crypto_openssl.cpp
//   SHA-256, AES-256-GCM .......................................... OpenSSL 3 EVP  crypto_openssl.cpp
//   HMAC-SHA256, X25519 ........................................... Botan 2        crypto.cpp
//   strict DER signature and SPKI layout checks ................... our own        crypto.cpp, crypto_openssl.cpp
// Chosen by core/bench/crypto_bench.cpp on one core: OpenSSL verifies P-256 signatures about 3.7
// times faster than Botan 2's generic arithmetic, hashes 200 bytes 1.5 times faster and seals 200
// bytes with AES-GCM 4 times faster; its HMAC is no faster, and its X25519 costs twice Botan's once
// both keys are imported through EVP. OpenSSL 3.0 has no RFC 6979 nonces; GnuTLS has them
// (bytes equal to Botan's, checked by the tests) and signs in about 60 % of Botan's time.
#pragma once

#include <botan/ecdsa.h>
#include <botan/rng.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "korvane/core/crypto.hpp"
#include "korvane/core/random.hpp"

namespace korvane::core::detail {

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

// GnuTLS's key for signing with `scalar`, whose public point `spki` carries; null when either is
// malformed. Requires: spki is the key of scalar (GnuTLS does not check it).
std::shared_ptr<const SigningKey> import_signing_key(ByteView scalar, ByteView spki);

// Exactly 91 bytes starting with kSpkiPrefix; says nothing about the point.
bool has_strict_spki_layout(ByteView spki);

// The OpenSSL key of a 91-byte SPKI of a point on P-256; null for anything else.
std::shared_ptr<const VerifyingKey> import_p256_key(ByteView spki);

// The strict DER check, then ECDSA P-256 over SHA-256 of `message`.
bool verify_with_key(const VerifyingKey& key, ByteView message, ByteView der_signature);

// OpenSSL's SHA-256, fetched once: fetching by name on every use costs a lock and a lookup.
const EVP_MD* sha256_md();

// Clears OpenSSL's per-thread queue of failure reasons and gives `value`: a refused key, signature
// or tag is a normal outcome here, and its reasons must not linger for the next caller on this
// thread.
template <class T>
T refuse(T value) {
  ERR_clear_error();
  return value;
}

}  // namespace korvane::core::detail
