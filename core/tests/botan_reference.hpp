// What Botan did before OpenSSL and GnuTLS took these operations over: the P-256 verifier (Botan's
// loader and arithmetic behind the same strict SPKI and DER checks), RFC 6979 signing, SHA-256 and
// AES-256-GCM. Kept in the
// test tree only, as the reference the differential tests hold the OpenSSL code to.
#pragma once

#include <botan/aead.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pubkey.h>

#include <algorithm>
#include <optional>

#include "../src/crypto_detail.hpp"
#include "korvane/core/crypto.hpp"

namespace korvane::core::testing_reference {

inline std::optional<Botan::ECDSA_PublicKey> botan_parse_p256_spki(ByteView spki) {
  if (spki.size() != kSpkiSize || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin())) {
    return std::nullopt;
  }
  try {
    const ByteView point_bytes = spki.subspan(kSpkiPrefix.size() - 1);  // from the 04 tag
    Botan::PointGFp point = detail::p256().OS2ECP(point_bytes.data(), point_bytes.size());
    if (point.is_zero() || !point.on_the_curve()) return std::nullopt;
    return Botan::ECDSA_PublicKey(detail::p256(), point);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline bool botan_ecdsa_verify(ByteView spki, ByteView message, ByteView der_signature) {
  auto key = botan_parse_p256_spki(spki);
  if (!key) return false;
  auto rs = detail::parse_der_signature(der_signature);
  if (!rs) return false;
  try {
    // Botan checks 1 <= r, s <= n - 1 itself before the arithmetic.
    Botan::PK_Verifier verifier(*key, "EMSA1(SHA-256)", Botan::IEEE_1363);
    return verifier.verify_message(message.data(), message.size(), rs->data(), rs->size());
  } catch (const std::exception&) {
    return false;
  }
}

// DER ECDSA P-256/SHA-256 with the nonce of RFC 6979. Requires: a valid scalar.
inline Bytes botan_ecdsa_sign(ByteView scalar, ByteView message) {
  detail::OsRandom rng;
  const Botan::ECDSA_PrivateKey key(rng, detail::p256(), Botan::BigInt(scalar.data(), scalar.size()));
  Botan::PK_Signer signer(key, rng, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
  return signer.sign_message(message.data(), message.size(), rng);
}

inline Bytes botan_sha256(ByteView bytes) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(bytes.data(), bytes.size());
  const auto digest = hash->final();
  return Bytes(digest.begin(), digest.end());
}

// Ciphertext and tag; nothing when `decrypt` and the tag does not match.
inline std::optional<Bytes> botan_gcm(Botan::Cipher_Dir direction, ByteView key, ByteView nonce, ByteView input,
                                      ByteView associated_data) {
  try {
    auto mode = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", direction);
    mode->set_key(key.data(), key.size());
    mode->set_associated_data(associated_data.data(), associated_data.size());
    mode->start(nonce.data(), nonce.size());
    Botan::secure_vector<std::uint8_t> buffer(input.begin(), input.end());
    mode->finish(buffer);
    return Bytes(buffer.begin(), buffer.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace korvane::core::testing_reference
