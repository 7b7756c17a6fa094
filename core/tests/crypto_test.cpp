/*
 * Checks the core crypto layer against fixed vectors, against Botan's own HKDF, and against the
 * rule that its parsers refuse non-canonical input. Keys and secrets come from crypto_vectors.hpp.
 * alice_identity is built from kAliceSecret and kP256Scalar, so most ECDSA expectations depend on
 * that one fixture and shift together if it changes. Table cases run as parameterized suites named
 * after each case's name field. Beyond the primitives, the tests pin the text formats built on
 * them: identity text, peer ids, safety codes, gender words, white-space trimming and sealed
 * envelope sizes.
 */
#include "korvane/core/crypto.hpp"

#include <botan/hkdf.h>
#include <botan/mac.h>
#include <gtest/gtest.h>

#include <set>

#include "crypto_vectors.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/safety_table.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace {

using namespace testing_vectors;

std::string hex(ByteView bytes) { return hex_lower(bytes); }

TEST(X25519, MatchesRfc7748Vectors) {
  // Each side's public key follows from its secret, and both directions of the exchange reach the
  // same shared secret.
  EXPECT_EQ(hex(x25519_public_key(unhex(kAliceSecret))), kAlicePublic);
  EXPECT_EQ(hex(x25519_public_key(unhex(kBobSecret))), kBobPublic);
  EXPECT_EQ(hex(x25519(unhex(kAliceSecret), unhex(kBobPublic))), kSharedSecret);
  EXPECT_EQ(hex(x25519(unhex(kBobSecret), unhex(kAlicePublic))), kSharedSecret);
}

TEST(X25519, MatchesRfc7748SingleStepVector) {
  // Section 5.2, first vector: the input u has its top bit set, which must be ignored.
  EXPECT_EQ(hex(x25519(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                       unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, AgreeUsesTheStaticSecret) {
  const Identity alice = alice_identity();
  EXPECT_EQ(hex(alice.x25519_public), kAlicePublic);
  // x25519_agree takes the identity's stored X25519 secret, so Alice and Bob's public key give the
  // same shared secret as the raw call.
  EXPECT_EQ(hex(x25519_agree(alice, unhex(kBobPublic))), kSharedSecret);
}

TEST(Sha256Parts, HashesTheConcatenation) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(hex(sha256_parts({as_bytes("abc")})), abc);
  // The parts are hashed as one concatenation, and an empty part adds nothing.
  EXPECT_EQ(hex(sha256_parts({as_bytes("a"), as_bytes(""), as_bytes("bc")})), abc);
  // An empty list hashes like the empty string.
  EXPECT_EQ(hex(sha256_parts({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256Parts, MatchesRfc4231) {
  // Test case 2, with the data split in two parts.
  EXPECT_EQ(hex(hmac_sha256_parts(as_bytes("Jefe"), {as_bytes("what do ya want "), as_bytes("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(DeriveSealKey, IsOneBlockOfHkdfSha256) {
  // Against Botan's own HKDF: salt = ephemeral public, ikm = ss1 || ss2, info = the id label.
  const Bytes ss1(32, 0x11), ss2(32, 0x22), ephemeral(32, 0x33);
  const std::string sender = "0123456789abcdef", recipient = "fedcba9876543210";
  // 10 label bytes, 16 sender, 1 separator and 16 recipient make 43.
  const std::string info = "korvane/1|" + sender + "|" + recipient;
  ASSERT_EQ(info.size(), 43u);
  // 32 bytes is one SHA-256 output, so HKDF-Expand runs a single block.
  Botan::HKDF hkdf(Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)").release());
  const Bytes ikm = concat_bytes(ss1, ss2);
  auto want = hkdf.derive_key(32, ikm.data(), ikm.size(), ephemeral.data(), ephemeral.size(),
                              reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  EXPECT_EQ(hex(derive_seal_key(ss1, ss2, ephemeral, sender, recipient)), hex(want));
}

TEST(SealAssociatedData, IsTheIdTextsThenTheEphemeralKey) {
  const Bytes ephemeral(32, 0xAB);
  const Bytes ad = seal_associated_data("0000000000000001", "0000000000000002", ephemeral);
  // 16 + 1 + 16 + 1 = 34 text bytes, followed by the 32 raw key bytes.
  ASSERT_EQ(ad.size(), 34u + 32u);
  EXPECT_EQ(as_text(ByteView(ad).first(34)), "0000000000000001|0000000000000002|");
  EXPECT_EQ(Bytes(ad.begin() + 34, ad.end()), ephemeral);
}

TEST(GcmDecrypt, RefusesAShortInputOrATamperedTag) {
  const Bytes key(32, 7), nonce(12, 9);
  Bytes sealed = gcm_encrypt(key, nonce, as_bytes("hello"), as_bytes("ad"));
  // The 5 ciphertext bytes come first, then the 16-byte tag.
  ASSERT_EQ(sealed.size(), 5u + 16u);
  EXPECT_EQ(gcm_decrypt(key, nonce, sealed, as_bytes("ad")), to_bytes("hello"));
  // Changing the associated data alone must fail authentication.
  EXPECT_FALSE(gcm_decrypt(key, nonce, sealed, as_bytes("ae")));
  // 15 bytes cannot even hold the 16-byte tag.
  EXPECT_FALSE(gcm_decrypt(key, nonce, ByteView(sealed).first(15), as_bytes("ad")));
  // Flips one bit of the tag itself.
  sealed.back() ^= 1;
  EXPECT_FALSE(gcm_decrypt(key, nonce, sealed, as_bytes("ad")));
}

TEST(GcmEncrypt, MatchesTheGcmSpecTestCase16) {
  // McGrew & Viega test case 16 (AES-256, 60-byte plaintext, 20-byte associated data).
  const Bytes key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = unhex("cafebabefacedbaddecaf888");
  const Bytes plaintext = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
      "0de657ba637b39");
  const Bytes ad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The expected value is the ciphertext followed by its 16-byte tag.
  EXPECT_EQ(hex(gcm_encrypt(key, nonce, plaintext, ad)),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
            "93ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
}

// ---- ECDSA ----

TEST(EcdsaSign, MatchesRfc6979A25InDer) {
  const Identity alice = alice_identity();
  // "sample": both integers have their top bit set, so each takes a leading zero byte.
  EXPECT_EQ(hex(ecdsa_sign(alice, as_bytes("sample"))),
            "3046"
            "022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  // Here only r takes a padding zero. 2 + 33 + 2 + 32 = 69 = 0x45, against 70 = 0x46 for "sample".
  EXPECT_EQ(hex(ecdsa_sign(alice, as_bytes("test"))),
            "3045"
            "022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
            "0220019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
}

TEST(EcdsaVerify, AcceptsTheOwnSignatureOnly) {
  const Identity alice = alice_identity();
  const Bytes sig = ecdsa_sign(alice, as_bytes("message"));
  EXPECT_TRUE(ecdsa_verify(alice.spki, as_bytes("message"), sig));
  EXPECT_FALSE(ecdsa_verify(alice.spki, as_bytes("messagf"), sig));
  // The same signature under Bob's key must fail.
  EXPECT_FALSE(ecdsa_verify(bob_identity().spki, as_bytes("message"), sig));
}

// DER signature shapes; the fixture signs "sample" (3046 02 21 00 r 02 21 00 s).
struct DerCase {
  std::string name;
  // Maps a valid encoding to the variant under test; name also becomes the test's name.
  std::function<Bytes(Bytes)> change;
};

// Writes a SEQUENCE of two INTEGERs from hex exactly as given, adding no sign padding, so callers
// decide the leading zeros. Every length is one byte, which keeps this to short-form DER.
Bytes der_of(std::string_view r_hex, std::string_view s_hex) {
  const Bytes r = unhex(r_hex), s = unhex(s_hex);
  Bytes out{0x30, static_cast<std::uint8_t>(4 + r.size() + s.size()), 0x02, static_cast<std::uint8_t>(r.size())};
  append_bytes(out, r);
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  append_bytes(out, s);
  return out;
}

// r and s of the "sample" signature, each with its DER leading zero.
constexpr std::string_view kSampleR = "00efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
constexpr std::string_view kSampleS = "00f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

class EcdsaVerifyRefuses : public testing::TestWithParam<DerCase> {};

TEST_P(EcdsaVerifyRefuses, MalformedDer) {
  const Identity alice = alice_identity();
  const Bytes good = ecdsa_sign(alice, as_bytes("sample"));
  // Asserting that the unchanged signature verifies means any later refusal comes from the change
  // alone.
  ASSERT_TRUE(ecdsa_verify(alice.spki, as_bytes("sample"), good));
  EXPECT_FALSE(ecdsa_verify(alice.spki, as_bytes("sample"), GetParam().change(good)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EcdsaVerifyRefuses,
    testing::Values(
        DerCase{"TrailingByte",
                [](Bytes b) {
                  b.push_back(0);
                  return b;
                }},
        DerCase{"RawRs", [](Bytes) { return concat_bytes(unhex(kSampleR.substr(2)), unhex(kSampleS.substr(2))); }},
        DerCase{"Empty", [](Bytes) { return Bytes{}; }},
        DerCase{"WrongOuterTag",
                [](Bytes b) {
                  // 0x31 is the SET tag, where 0x30 (SEQUENCE) is required.
                  b[0] = 0x31;
                  return b;
                }},
        DerCase{"OuterLengthTooLong",
                [](Bytes b) {
                  // The outer length no longer matches the bytes that follow.
                  b[1] += 1;
                  return b;
                }},
        DerCase{"OuterLengthTooShort",
                [](Bytes b) {
                  b[1] -= 1;
                  return b;
                }},
        DerCase{"LongFormLength",
                [](Bytes b) {
                  // The same length in long form (0x81 then the length). BER allows this, but DER
                  // needs the short form below 128.
                  Bytes out{0x30, 0x81, b[1]};
                  out.insert(out.end(), b.begin() + 2, b.end());
                  return out;
                }},
        DerCase{"NegativeR", [](Bytes) { return der_of(kSampleR.substr(2), kSampleS); }},
        DerCase{"ExtraLeadingZero", [](Bytes) { return der_of(std::string("00") + std::string(kSampleR), kSampleS); }},
        DerCase{"RTooLong",
                [](Bytes) { return der_of(std::string("01") + std::string(kSampleR.substr(2)), kSampleS); }},
        DerCase{"ZeroR", [](Bytes) { return der_of("00", kSampleS); }},
        DerCase{"RIsTheOrder", [](Bytes) { return der_of(std::string("00") + std::string(kP256Order), kSampleS); }},
        DerCase{"FlippedBitInS",
                [](Bytes b) {
                  // The DER stays well formed, so this refusal comes from checking the value.
                  b.back() ^= 1;
                  return b;
                }}),
    [](const auto& info) { return info.param.name; });

TEST(EcdsaVerify, AcceptsIntegersShorterThan32Bytes) {
  // A signature whose r is below 2^248 is written with 31 bytes or fewer; find one by trying.
  const Identity alice = alice_identity();
  for (int i = 0; i < 2000; ++i) {
    const std::string message = "m" + std::to_string(i);
    const Bytes sig = ecdsa_sign(alice, as_bytes(message));
    // Byte 3 is r's length, after 30, the outer length and 02. A value below 0x20 means r has
    // fewer than 32 bytes.
    if (sig[3] < 0x20) {
      EXPECT_TRUE(ecdsa_verify(alice.spki, as_bytes(message), sig)) << message;
      return;
    }
  }
  // Such an r turns up in about 1 of 256 signatures, so 2000 tries miss only with a chance near
  // (255/256)^2000, about 0.04 percent.
  GTEST_SKIP() << "no short r found";
}

class SpkiRefuses : public testing::TestWithParam<DerCase> {};

TEST_P(SpkiRefuses, NonCanonicalOrInvalidKeys) {
  const Identity alice = alice_identity();
  const Bytes sig = ecdsa_sign(alice, as_bytes("sample"));
  const Bytes spki = GetParam().change(alice.spki);
  // The key check and verification must both refuse the changed key.
  EXPECT_FALSE(is_p256_spki(spki));
  EXPECT_FALSE(ecdsa_verify(spki, as_bytes("sample"), sig));
}

INSTANTIATE_TEST_SUITE_P(Table, SpkiRefuses,
                         testing::Values(DerCase{"TrailingByte",
                                                 [](Bytes b) {
                                                   b.push_back(0);
                                                   return b;
                                                 }},
                                         DerCase{"Truncated",
                                                 [](Bytes b) {
                                                   // Drops the last byte of y.
                                                   b.pop_back();
                                                   return b;
                                                 }},
                                         DerCase{"Compressed",
                                                 [](Bytes b) {
                                                   // 03 X, with the DER lengths adjusted: a valid
                                                   // encoding of the same key that we still refuse.
                                                   Bytes out(b.begin(), b.begin() + 26);
                                                   // 26 copied bytes, 1 prefix byte and 32 bytes of x
                                                   // make 59 bytes, so the outer length is 0x39 = 57.
                                                   out[1] = 0x39;
                                                   // The bit string now holds the unused-bits byte plus
                                                   // a 33-byte point, giving 0x22 = 34.
                                                   out[24] = 0x22;
                                                   // The parity of y's last byte picks 02 for even and
                                                   // 03 for odd.
                                                   out.push_back(b.back() & 1 ? 0x03 : 0x02);
                                                   out.insert(out.end(), b.begin() + 27, b.begin() + 59);
                                                   return out;
                                                 }},
                                         DerCase{"OtherCurve",
                                                 [](Bytes b) {
                                                   b[22] = 0x06;  // ...03 01 06: another curve's OID
                                                   return b;
                                                 }},
                                         DerCase{"PointOffCurve",
                                                 [](Bytes b) {
                                                   // Changing y alone leaves a point that is not on the
                                                   // curve, while the encoding stays canonical.
                                                   b.back() ^= 1;
                                                   return b;
                                                 }},
                                         DerCase{"Empty", [](Bytes) { return Bytes{}; }}),
                         [](const auto& info) { return info.param.name; });

// ---- Identity ----

TEST(IdentityFromSecrets, BuildsTheRfc6979PublicKey) {
  const Identity alice = alice_identity();
  ASSERT_EQ(alice.spki.size(), kSpkiSize);
  // The SPKI is the fixed prefix followed by the uncompressed x and y of the key.
  EXPECT_EQ(hex(alice.spki), hex(kSpkiPrefix) + std::string(kP256Ux) + std::string(kP256Uy));
  EXPECT_TRUE(is_p256_spki(alice.spki));
}

TEST(IdentityFromSecrets, SameSecretsGiveTheSameKeysAndId) {
  const Identity a = alice_identity(), b = alice_identity();
  EXPECT_EQ(a.spki, b.spki);
  EXPECT_EQ(a.peer_id, b.peer_id);
  // The id is a pure function of the two public keys.
  EXPECT_EQ(a.peer_id, peer_id_from_keys(a.x25519_public, a.spki));
  EXPECT_NE(a.peer_id, bob_identity().peer_id);
}

struct ScalarCase {
  std::string name;
  std::string scalar_hex;
  bool valid = false;
};

class IdentityFromSecretsScalar : public testing::TestWithParam<ScalarCase> {};

TEST_P(IdentityFromSecretsScalar, ChecksTheRange) {
  // Valid scalars are exactly 32 bytes from 1 to n - 1. The short row is 31 bytes and is refused
  // even though its value lies in range.
  EXPECT_EQ(identity_from_secrets(unhex(kAliceSecret), unhex(GetParam().scalar_hex)).has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Table, IdentityFromSecretsScalar,
                         testing::Values(ScalarCase{"Zero", std::string(64, '0'), false},
                                         ScalarCase{"One", std::string(63, '0') + "1", true},
                                         ScalarCase{"OrderMinusOne", std::string(kP256OrderMinusOne), true},
                                         ScalarCase{"Order", std::string(kP256Order), false},
                                         ScalarCase{"OrderPlusOne",
                                                    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552",
                                                    false},
                                         ScalarCase{"AllOnes", std::string(64, 'f'), false},
                                         ScalarCase{"ShortScalar", std::string(62, '1'), false}),
                         [](const auto& info) { return info.param.name; });

TEST(IdentityFromSecrets, RefusesAShortX25519Secret) {
  // The X25519 secret must be exactly 32 bytes.
  EXPECT_FALSE(identity_from_secrets(Bytes(31, 1), unhex(kP256Scalar)));
}

TEST(IdentityText, WritesLowercaseSecretsInOrder) {
  // 64 hex digits of the X25519 secret, then 64 of the P-256 scalar: 128 characters in all.
  EXPECT_EQ(identity_to_text(alice_identity()), std::string(kAliceSecret) + std::string(kP256Scalar));
}

struct TextCase {
  std::string name;
  std::string text;
  bool loads = false;
};

std::string alice_text() { return std::string(kAliceSecret) + std::string(kP256Scalar); }
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class IdentityFromText : public testing::TestWithParam<TextCase> {};

TEST_P(IdentityFromText, LoadsOnlyWellFormedText) {
  auto identity = identity_from_text(GetParam().text);
  ASSERT_EQ(identity.has_value(), GetParam().loads);
  if (identity) {
    EXPECT_EQ(identity->peer_id, alice_identity().peer_id);
    // Upper-case input is written back in lower case, so load and write are not byte-exact
    // inverses.
    EXPECT_EQ(identity_to_text(*identity), alice_text());  // written back in lower case
  }
}

// White space is trimmed only at the ends and only when it is well-formed UTF-8; an inner space or
// a non-hex character fails, as does a length other than 128.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentityFromText,
    testing::Values(TextCase{"Plain", alice_text(), true}, TextCase{"TrailingNewline", alice_text() + "\n", true},
                    TextCase{"SurroundingSpaces", "  \t" + alice_text() + " \r\n", true},
                    TextCase{"UnicodeSpaces", "\u3000\u00A0" + alice_text() + "\u2029\u0085", true},
                    TextCase{"UpperCase", upper(alice_text()), true},
                    TextCase{"Chars127", alice_text().substr(1), false},
                    TextCase{"Chars129", alice_text() + "0", false},
                    TextCase{"InnerSpace", alice_text().substr(0, 64) + " " + alice_text().substr(65), false},
                    TextCase{"NonHex", "g" + alice_text().substr(1), false},
                    TextCase{"ZeroScalar", std::string(kAliceSecret) + std::string(64, '0'), false},
                    TextCase{"Empty", "", false},
                    // Framed by what only a lax decoder reads as white space: nothing is trimmed.
                    TextCase{"OverlongSpaces", "\xC0\xA0" + alice_text() + "\xC0\xA0", false},
                    TextCase{"OverlongThreeByteNewline", alice_text() + "\xE0\x80\x8A", false},
                    TextCase{"OverlongFourByteTab", "\xF0\x80\x80\x89" + alice_text(), false},
                    TextCase{"Surrogate", alice_text() + "\xED\xA0\x80", false},
                    TextCase{"AboveU10FFFF", "\xF4\x90\x80\xA0" + alice_text(), false}),
    [](const auto& info) { return info.param.name; });

// ---- Peer ids ----

TEST(PeerIdText, IsSixteenZeroPaddedLowercaseDigits) {
  // 42 is 0x2a, padded with zeros to 16 digits.
  EXPECT_EQ(peer_id_text(42), "000000000000002a");
  EXPECT_EQ(peer_id_text(0xFEDCBA9876543210ull), "fedcba9876543210");
}

TEST(PeerIdFromKeys, HashesTheTagAndBothKeysWhateverTheirLength) {
  const Bytes x(5, 1), spki(3, 2);
  const auto digest = sha256_parts({as_bytes("korvane-id/2"), x, spki});
  // The id is the first 8 digest bytes, and its text equals their hex in the same order.
  EXPECT_EQ(peer_id_text(peer_id_from_keys(x, spki)), hex(ByteView(digest).first(8)));
  // The keys are hashed without length framing, but swapping them still changes the bytes and so
  // the id.
  EXPECT_NE(peer_id_from_keys(x, spki), peer_id_from_keys(spki, x));
}

struct PeerIdCase {
  std::string text;
  std::optional<std::uint64_t> want;
};

class ParsePeerId : public testing::TestWithParam<PeerIdCase> {};

// Exactly 16 characters are required. A single leading '+' counts toward the 16 and is accepted,
// while '-', spaces, "0x" and a doubled sign are refused.
TEST_P(ParsePeerId, Reads16HexDigits) { EXPECT_EQ(parse_peer_id(GetParam().text), GetParam().want) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Table, ParsePeerId,
    testing::Values(PeerIdCase{"00000000000000ff", 255}, PeerIdCase{"00000000000000FF", 255},
                    PeerIdCase{"+0000000000000ff", 255}, PeerIdCase{"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
                    PeerIdCase{"0000000000000ff", std::nullopt}, PeerIdCase{"000000000000000ff", std::nullopt},
                    PeerIdCase{"-0000000000000ff", std::nullopt}, PeerIdCase{"0000000 000000ff", std::nullopt},
                    PeerIdCase{" 000000000000ff ", std::nullopt}, PeerIdCase{"+000000000000000", 0},
                    PeerIdCase{"++00000000000000", std::nullopt}, PeerIdCase{"0x000000000000ff", std::nullopt},
                    PeerIdCase{"", std::nullopt}));

// ---- Safety code, key_hex, gender, trimming ----

TEST(KeyHex, WritesTwoLowercaseDigitsPerByte) { EXPECT_EQ(key_hex(unhex(kAlicePublic)), kAlicePublic); }

TEST(SafetyCode, IsTheSameWhicheverKeyComesFirst) {
  const Bytes a = unhex(kAlicePublic), b = unhex(kBobPublic);
  const auto code = safety_code(a, b);
  // The keys are sorted before hashing, so either argument order gives one code.
  EXPECT_EQ(code, safety_code(b, a));
  // Alice's key is the lower one: the digest covers the label and the raw keys in that order.
  const auto digest = sha256_parts({as_bytes("korvane-safety"), a, b});
  // Each of the six pictures is chosen by one digest byte taken modulo the 64 table entries.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(code[i], kSafetyPictures[digest[i] % 64]);
  EXPECT_EQ(safety_code(a, a), safety_code(a, a));
}

TEST(SafetyCode, HashesRawKeysNotTheirHex) {
  const Bytes a = unhex(kAlicePublic), b = unhex(kBobPublic);
  const auto over_hex = sha256_parts({as_bytes("korvane-safety"), as_bytes(key_hex(a)), as_bytes(key_hex(b))});
  std::array<std::string, 6> wrong;
  // & 0x3F equals % 64, the same selection as the real code, applied here to a digest over the hex
  // text.
  for (std::size_t i = 0; i < 6; ++i) wrong[i] = std::string(kSafetyPictures[over_hex[i] & 0x3F]);
  EXPECT_NE(safety_code(a, b), wrong);
}

TEST(SafetyCode, UsesOnlyTheLowSixBits) {
  // Find key pairs whose digest starts with 0x40 and 0xC0: both must select the dog.
  std::set<std::uint8_t> seen;
  // Only a's first two bytes vary, giving up to 20000 distinct key pairs.
  Bytes a(32, 0), b(32, 0xFF);
  for (int i = 0; i < 20000 && seen.size() < 2; ++i) {
    a[0] = static_cast<std::uint8_t>(i);
    a[1] = static_cast<std::uint8_t>(i >> 8);
    const auto digest = sha256_parts({as_bytes("korvane-safety"), a, b});
    // 0x40 and 0xC0 differ only in the top two bits; both have low six bits of zero and so select
    // entry 0.
    if (digest[0] == 0x40 || digest[0] == 0xC0) {
      seen.insert(digest[0]);
      EXPECT_EQ(safety_code(a, b)[0], "\U0001F436");
    }
  }
  // Both digests must actually turn up, or the test proves nothing.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(SafetyPictures, TableHasItsFixedEnds) {
  // Entries 0, 32 and 63 of the 64-entry table are pinned, so reordering the table fails here.
  EXPECT_EQ(kSafetyPictures[0], "\U0001F436");
  EXPECT_EQ(kSafetyPictures[32], "\u2744\uFE0F");
  EXPECT_EQ(kSafetyPictures[63], "\U0001FA90");
}

TEST(NormalizeGender, MapsTheKnownWordsOnly) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"f", "f"},  {"Female", "f"},    {"  FEMALE\n", "f"},    {"m", "m"},         {"MALE", "m"},
      {"x", "x"},  {"NonBinary", "x"}, {"non-binary", "x"},    {"non binary", ""}, {"", ""},
      {"   ", ""}, {"woman", ""},      {"\u00A0m\u3000", "m"}, {"fem ale", ""},    {"\u212Ale", ""}};
  // Matching ignores ASCII case and trims Unicode white space. Inner spaces and unknown words give
  // the empty string.
  for (const auto& [in, want] : rows) EXPECT_EQ(normalize_gender(in), want) << in;
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  // Only the ends are trimmed; the inner space stays.
  EXPECT_EQ(trim_white_space(" \t\n a b \r"), "a b");
  EXPECT_EQ(trim_white_space("\u2003x\u205F"), "x");
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("\u3000\u3000"), "");
  EXPECT_EQ(trim_white_space("x\xA0"), "x\xA0");  // a broken byte is kept, not read as U+00A0
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(SealedEnvelopeSize, LargestPlaintextIs12170Bytes) {
  EXPECT_EQ(kMaxSealedPlaintext, 12170u);
  // 12170 is the largest plaintext whose envelope stays within 16384 bytes; one more byte already
  // gives 16388.
  EXPECT_EQ(sealed_envelope_size(kMaxSealedPlaintext), 16384u);
  EXPECT_EQ(sealed_envelope_size(kMaxSealedPlaintext + 1), 16388u);
  // Even an empty plaintext takes 160 bytes.
  EXPECT_EQ(sealed_envelope_size(0), 136u + 24u);
}

}  // namespace
}  // namespace korvane::core
