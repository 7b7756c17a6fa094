// The operations OpenSSL and GnuTLS do, held to what Botan gave before: P-256 verification (the
// parsed-key form, and a differential run against the Botan verifier it replaced), RFC 6979 signing,
// SHA-256 and AES-256-GCM, byte for byte.
#include <botan/bigint.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "botan_reference.hpp"
#include "crypto_vectors.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/random.hpp"

namespace korvane::core {
namespace {

using namespace testing_vectors;
using testing_reference::botan_ecdsa_sign;
using testing_reference::botan_ecdsa_verify;
using testing_reference::botan_gcm;
using testing_reference::botan_parse_p256_spki;
using testing_reference::botan_sha256;

// The point (5, y) lies on P-256; written with x + p instead of x it is the same point mod p,
// but not a valid encoding.
constexpr std::string_view kFiveX = "0000000000000000000000000000000000000000000000000000000000000005";
constexpr std::string_view kFiveXPlusP = "ffffffff00000001000000000000000000000001000000000000000000000004";
constexpr std::string_view kFiveY = "459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc";

Bytes spki_of_point(std::string_view x_hex, std::string_view y_hex) {
  Bytes spki(kSpkiPrefix.begin(), kSpkiPrefix.end());
  append_bytes(spki, unhex(x_hex));
  append_bytes(spki, unhex(y_hex));
  return spki;
}

TEST(P256PublicKey, VerifiesLikeTheSpkiForm) {
  const Identity alice = alice_identity();
  const Bytes sig = ecdsa_sign(alice, as_bytes("message"));
  auto key = parse_p256_public_key(alice.spki);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex_lower(key->spki()), hex_lower(alice.spki));
  EXPECT_TRUE(ecdsa_verify(*key, as_bytes("message"), sig));
  EXPECT_FALSE(ecdsa_verify(*key, as_bytes("messagf"), sig));
  Bytes padded = sig;
  padded.push_back(0);  // strict DER still checked with a parsed key
  EXPECT_FALSE(ecdsa_verify(*key, as_bytes("message"), padded));
  EXPECT_FALSE(ecdsa_verify(P256PublicKey{}, as_bytes("message"), sig));  // no key, nothing verifies
}

TEST(P256PublicKey, EqualWhenTheKeyBytesAreEqual) {
  const auto alice = parse_p256_public_key(alice_identity().spki);
  const auto alice_again = parse_p256_public_key(alice_identity().spki);
  const auto bob = parse_p256_public_key(bob_identity().spki);
  ASSERT_TRUE(alice && alice_again && bob);
  EXPECT_EQ(*alice, *alice_again);
  EXPECT_NE(*alice, *bob);
  EXPECT_NE(*alice, P256PublicKey{});
  EXPECT_EQ(P256PublicKey{}, P256PublicKey{});
}

TEST(P256PublicKey, RefusesWhatIsP256SpkiRefuses) {
  EXPECT_TRUE(parse_p256_public_key(spki_of_point(kFiveX, kFiveY)).has_value());
  EXPECT_FALSE(parse_p256_public_key(spki_of_point(kFiveXPlusP, kFiveY)).has_value());
  EXPECT_FALSE(parse_p256_public_key(Bytes(kSpkiSize, 0)).has_value());
  EXPECT_FALSE(parse_p256_public_key({}).has_value());
}

TEST(DecodeCard, KeepsTheParsedKeyOfTheCard) {
  const Identity alice = alice_identity();
  const PeerCard card = card_of(alice);
  EXPECT_EQ(hex_lower(card.public_key.spki()), hex_lower(card.spki));
  EXPECT_TRUE(ecdsa_verify(card.public_key, as_bytes("post"), ecdsa_sign(alice, as_bytes("post"))));
}

// Identities and cards are shared read-only across threads: the parsed keys inside them must
// serve several threads at once.
TEST(SharedKeys, SignAndVerifyFromSeveralThreadsAtOnce) {
  const Identity alice = alice_identity();
  const PeerCard card = card_of(alice);
  const Bytes expected = ecdsa_sign(alice, as_bytes("shared"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const bool ok = ecdsa_sign(alice, as_bytes("shared")) == expected &&
                        ecdsa_verify(card.public_key, as_bytes("shared"), expected) &&
                        parse_p256_public_key(alice.spki).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Both verifiers must agree on which points are keys, including the edges of the field.
TEST(P256Differential, AgreesOnKeyEdges) {
  const std::vector<std::pair<std::string, Bytes>> rows = {
      {"point_with_small_x", spki_of_point(kFiveX, kFiveY)},
      {"x_above_field_prime", spki_of_point(kFiveXPlusP, kFiveY)},
      {"origin", spki_of_point(std::string(64, '0'), std::string(64, '0'))},
      {"all_ones", spki_of_point(std::string(64, 'f'), std::string(64, 'f'))},
      {"rfc6979_key", spki_of_point(kP256Ux, kP256Uy)},
  };
  for (const auto& [name, spki] : rows) {
    EXPECT_EQ(is_p256_spki(spki), botan_parse_p256_spki(spki).has_value()) << name;
  }
}

// The smallest and largest scalars, and messages from empty to long, sign as Botan signed.
TEST(P256Differential, SignsEdgeScalarsAsBotanDid) {
  Bytes one(32, 0);
  one[31] = 1;
  for (const Bytes& scalar : {one, unhex(kP256OrderMinusOne), unhex(kP256Scalar)}) {
    const auto signer = identity_from_secrets(Bytes(32, 7), scalar);
    ASSERT_TRUE(signer.has_value());
    for (std::size_t size : {0u, 1u, 55u, 56u, 64u, 1000u}) {
      const Bytes message(size, 'q');
      EXPECT_EQ(hex_lower(ecdsa_sign(*signer, message)), hex_lower(botan_ecdsa_sign(scalar, message)))
          << hex_lower(scalar) << " " << size;
    }
  }
}

// A fixed stream of bytes and numbers for the differential rows.
struct Draw {
  RandomSource source = seeded_random_source(20260613);
  Bytes bytes(std::size_t n) {
    Bytes out(n);
    source(out);
    return out;
  }
  std::size_t below(std::size_t n) {
    const Bytes b = bytes(4);
    return (std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3]) % n;
  }
};

// Minimal DER of r and s given as integers.
Bytes der_of_integers(const Botan::BigInt& r, const Botan::BigInt& s) {
  auto integer = [](const Botan::BigInt& value) {
    std::vector<std::uint8_t> bytes = Botan::BigInt::encode(value);
    if (bytes.empty()) bytes.push_back(0);
    Bytes out{0x02};
    const bool pad = bytes[0] & 0x80;
    out.push_back(static_cast<std::uint8_t>(bytes.size() + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    append_bytes(out, bytes);
    return out;
  };
  const Bytes ri = integer(r), si = integer(s);
  Bytes out{0x30, static_cast<std::uint8_t>(ri.size() + si.size())};
  append_bytes(out, ri);
  append_bytes(out, si);
  return out;
}

// One way of spoiling (or, for the high-s form, of re-writing) a valid signature.
Bytes tamper(Draw& draw, const Bytes& sig, const Identity& signer, std::size_t kind) {
  static const Botan::BigInt n("0x" + std::string(kP256Order));
  static const Botan::BigInt p("0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  const auto rs = detail::parse_der_signature(sig);
  const Botan::BigInt r(rs->data(), 32), s(rs->data() + 32, 32);
  switch (kind) {
    case 0: {  // one flipped bit anywhere
      Bytes out = sig;
      out[draw.below(out.size())] ^= static_cast<std::uint8_t>(1u << draw.below(8));
      return out;
    }
    case 1:
      return der_of_integers(r, n - s);  // the other valid s: both must accept it
    case 2:
      return der_of_integers(r + 1, s);
    case 3:
      return der_of_integers(r, n);
    case 4:
      return der_of_integers(n - 1, s);
    case 5:
      return der_of_integers(r, Botan::BigInt(1));
    case 6:
      return der_of_integers(Botan::BigInt(0), s);
    case 7:
      return der_of_integers(s, r);
    case 8:
      return der_of_integers(Botan::BigInt(draw.bytes(32).data(), 32), Botan::BigInt(draw.bytes(32).data(), 32));
    case 9:
      return ecdsa_sign(signer, draw.bytes(1 + draw.below(40)));  // valid, for another message
    case 10:
      return Bytes(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(draw.below(sig.size())));
    case 11:
      return der_of_integers(r, p);  // above n, below 2^256
    default:
      return der_of_integers(r + n, s);
  }
}
constexpr std::size_t kTamperKinds = 13;

TEST(P256Differential, NewAndBotanAgreeOnTenThousandRows) {
  Draw draw;
  const Bytes x25519_secret(32, 7);
  int disagreements = 0;
  int tampered_accepted = 0;
  int tampered_refused = 0;
  for (int row = 0; row < 10000; ++row) {
    std::optional<Identity> signer;
    while (!signer) signer = identity_from_secrets(x25519_secret, draw.bytes(32));
    const Bytes message = draw.bytes(draw.below(300));
    const Bytes sig = ecdsa_sign(*signer, message);
    if (sig != botan_ecdsa_sign(signer->p256_scalar.view(), message)) {
      ADD_FAILURE() << "row " << row << ": signatures differ for scalar " << hex_lower(signer->p256_scalar.view());
      if (++disagreements > 5) return;
    }
    const Bytes bad = tamper(draw, sig, *signer, static_cast<std::size_t>(row) % kTamperKinds);
    Bytes bad_key = signer->spki;
    bad_key[kSpkiPrefix.size() + draw.below(64)] ^= static_cast<std::uint8_t>(1u << draw.below(8));

    const bool good_new = ecdsa_verify(signer->spki, message, sig);
    const bool bad_new = ecdsa_verify(signer->spki, message, bad);
    const bool bad_key_new = ecdsa_verify(bad_key, message, sig);
    const bool good_old = botan_ecdsa_verify(signer->spki, message, sig);
    const bool bad_old = botan_ecdsa_verify(signer->spki, message, bad);
    const bool bad_key_old = botan_ecdsa_verify(bad_key, message, sig);
    if (good_new != good_old || bad_new != bad_old || bad_key_new != bad_key_old) {
      ADD_FAILURE() << "row " << row << ": signature " << hex_lower(bad) << " key " << hex_lower(bad_key);
      if (++disagreements > 5) return;
    }
    EXPECT_TRUE(good_new) << row;
    (bad_new ? tampered_accepted : tampered_refused) += 1;
  }
  // The rows must reach both answers: the high-s form verifies, the rest do not.
  EXPECT_GE(tampered_accepted, 10000 / static_cast<int>(kTamperKinds));
  EXPECT_GE(tampered_refused, 10000 / 2);
}

TEST(OpenSslDifferential, Sha256AndGcmGiveBotansBytes) {
  Draw draw;
  for (int row = 0; row < 500; ++row) {
    const std::size_t size = row < 20 ? static_cast<std::size_t>(row) : draw.below(5000);  // empty and short too
    const Bytes input = draw.bytes(size);
    const Bytes key = draw.bytes(32), nonce = draw.bytes(12), ad = draw.bytes(draw.below(3) == 0 ? 0 : draw.below(100));
    ASSERT_EQ(hex_lower(sha256_parts({input})), hex_lower(botan_sha256(input))) << row;
    const Bytes sealed = gcm_encrypt(key, nonce, input, ad);
    ASSERT_EQ(hex_lower(sealed), hex_lower(botan_gcm(Botan::ENCRYPTION, key, nonce, input, ad).value())) << row;
    ASSERT_EQ(gcm_decrypt(key, nonce, sealed, ad), input) << row;
    Bytes forged = sealed;
    forged[draw.below(forged.size())] ^= static_cast<std::uint8_t>(1u << draw.below(8));
    EXPECT_FALSE(gcm_decrypt(key, nonce, forged, ad).has_value()) << row;
    EXPECT_FALSE(botan_gcm(Botan::DECRYPTION, key, nonce, forged, ad).has_value()) << row;
  }
}

}  // namespace
}  // namespace korvane::core
