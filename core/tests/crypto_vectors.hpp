// Published test vectors and fixed identities shared by the crypto suites.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"

namespace korvane::core::testing_vectors {

// RFC 7748 section 6.1.
inline constexpr std::string_view kAliceSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
// Alice's public key as listed in the RFC for kAliceSecret, so key derivation can be checked
// against it.
inline constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
inline constexpr std::string_view kBobSecret = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
inline constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// The value both sides reach from their own secret and the other's public key.
inline constexpr std::string_view kSharedSecret = "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47";

// RFC 6979 appendix A.2.5 (P-256).
inline constexpr std::string_view kP256Scalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Coordinates of the public point the RFC pairs with kP256Scalar.
inline constexpr std::string_view kP256Ux = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
inline constexpr std::string_view kP256Uy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// P-256 group order n, and n - 1.
inline constexpr std::string_view kP256Order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// One below the group order, the largest valid private scalar; kP256Order itself is out of range.
inline constexpr std::string_view kP256OrderMinusOne =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

// Decodes fixture hex. Bad text records a non-fatal failure naming the text and yields empty
// Bytes, so the test runs on.
inline Bytes unhex(std::string_view text) {
  auto bytes = decode_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// Fixed identities: Alice's X25519 secret with the RFC 6979 scalar, and Bob's with scalar 1.
inline Identity alice_identity() {
  auto identity = identity_from_secrets(unhex(kAliceSecret), unhex(kP256Scalar));
  EXPECT_TRUE(identity.has_value());
  return *identity;
}
inline Identity bob_identity() {
  // Thirty-one zero bytes and then 0x01, which is the scalar 1 in the same 32-byte big-endian form
  // as kP256Scalar.
  Bytes one(32, 0);
  one[31] = 1;
  auto identity = identity_from_secrets(unhex(kBobSecret), one);
  EXPECT_TRUE(identity.has_value());
  return *identity;
}

// The card of an identity with a plain profile.
inline std::string card_text_of(const Identity& identity, std::string_view name = "Ada") {
  // Every field but the name is fixed, so two cards differ only by identity and name.
  const CardProfile profile{.name = std::string(name), .emoji = "\U0001F98A", .color = 3, .status = "hi"};
  // The body is written as canonical JSON before signing, so the signed text is the same on every
  // run.
  return sign_card(identity, write_canonical_json(own_card_body(identity, profile, Json::object(), 1)));
}
inline PeerCard card_of(const Identity& identity) {
  const std::string text = card_text_of(identity);
  // Round-trips the signed text through decode_card, so a card that fails to decode shows up as a
  // failed expectation here.
  auto card = decode_card(as_bytes(text));
  EXPECT_TRUE(card.has_value());
  return *card;
}

}  // namespace korvane::core::testing_vectors
