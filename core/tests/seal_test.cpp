/*
 * Tests sealing bytes from one identity to a peer, both as a JSON envelope and as a binary packet,
 * and opening them on the recipient's side. The fixture seeds the random source before each test
 * and clears it afterwards, so every seal is reproducible. Two tests reseed and then replay the
 * same seeded stream into a buffer to learn the ephemeral secret and nonce the sealer will draw.
 * reference_seal rebuilds the construction from Botan's X25519, HKDF and AES-256/GCM so those
 * tests can compare bytes exactly. A table of cases changes one envelope member each and expects
 * opening to fail, and further tests cover sizes, packet bit flips and a packet built step by step
 * from exported primitives.
 */
#include "korvane/core/seal.hpp"

#include <botan/aead.h>
#include <botan/curve25519.h>
#include <botan/hkdf.h>
#include <botan/mac.h>
#include <gtest/gtest.h>

#include "crypto_vectors.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/random.hpp"

namespace korvane::core {
namespace {

using namespace testing_vectors;

// Alice seals for Bob; each side holds the other's card. The random source is seeded so that
// every sealed fixture is the same on every run.
class SealFixture : public testing::Test {
 public:
  // TearDown passes an empty source back, so the seeded stream does not carry over into other
  // tests.
  void SetUp() override { set_random_source_for_testing(seeded_random_source(7)); }
  void TearDown() override { set_random_source_for_testing({}); }

  Identity alice = alice_identity();
  Identity bob = bob_identity();
  PeerCard alice_card = card_of(alice);
  PeerCard bob_card = card_of(bob);

  // The parse result is dereferenced without a check, which assumes seal_to_peer always emits
  // valid JSON.
  Json sealed_json(std::string_view plaintext) const {
    return *parse_json(seal_to_peer(alice, bob_card, as_bytes(plaintext)));
  }
  std::optional<Bytes> bob_opens(const Json& envelope) const { return open_sealed_json(bob, alice_card, envelope); }
  std::optional<Bytes> bob_opens_packet(ByteView packet) const { return open_sealed_packet(bob, alice_card, packet); }
};

// The construction as documented, rebuilt from Botan's own HKDF, X25519 and GCM.
Bytes reference_seal(ByteView ephemeral_secret, ByteView nonce, ByteView sender_static_secret,
                     ByteView recipient_public, std::string_view sender_text, std::string_view recipient_text,
                     ByteView plaintext, std::array<std::uint8_t, 32>& ephemeral_public) {
  // The input keying material is 64 bytes: the first 32 come from X25519 of the ephemeral secret
  // with the recipient key, and the last 32 from X25519 of the sender's static secret with the
  // same key. The derived key therefore depends on both a fresh agreement and a static one.
  Botan::curve25519_basepoint(ephemeral_public.data(), ephemeral_secret.data());
  std::array<std::uint8_t, 64> ikm{};
  Botan::curve25519_donna(ikm.data(), ephemeral_secret.data(), recipient_public.data());
  Botan::curve25519_donna(ikm.data() + 32, sender_static_secret.data(), recipient_public.data());
  const std::string info = "korvane/1|" + std::string(sender_text) + "|" + std::string(recipient_text);
  // HKDF over HMAC-SHA-256 uses the ephemeral public key as salt and "korvane/1|sender|recipient"
  // as info, and it yields 32 bytes for AES-256.
  Botan::HKDF hkdf(Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)").release());
  auto key = hkdf.derive_key(32, ikm.data(), ikm.size(), ephemeral_public.data(), 32,
                             reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  // The associated data binds both id texts and the ephemeral public key, so changing any of them
  // makes GCM authentication fail even though none of them is encrypted.
  std::string ad = std::string(sender_text) + "|" + std::string(recipient_text) + "|";
  ad.append(reinterpret_cast<const char*>(ephemeral_public.data()), 32);
  auto gcm = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::ENCRYPTION);
  gcm->set_key(key);
  gcm->set_associated_data(reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size());
  gcm->start(nonce.data(), nonce.size());
  Botan::secure_vector<std::uint8_t> buffer(plaintext.begin(), plaintext.end());
  // finish encrypts the buffer in place and appends the 16-byte GCM tag, so the ciphertext is
  // always 16 bytes longer than the plaintext.
  gcm->finish(buffer);
  return Bytes(buffer.begin(), buffer.end());
}

TEST_F(SealFixture, EnvelopeMatchesTheDocumentedConstruction) {
  // The sealer draws the ephemeral secret first, then the nonce.
  Bytes drawn(44);
  // Reads 44 bytes (a 32-byte ephemeral secret followed by a 12-byte nonce) from a fresh seed-99
  // source. This relies on the sealer, reseeded with the same seed, drawing those exact bytes in
  // that order.
  seeded_random_source(99)(drawn);
  set_random_source_for_testing(seeded_random_source(99));
  const std::string text = seal_to_peer(alice, bob_card, as_bytes("hello bob"));

  std::array<std::uint8_t, 32> ephemeral_public{};
  const Bytes ciphertext =
      reference_seal(ByteView(drawn).first(32), ByteView(drawn).subspan(32), unhex(kAliceSecret), bob.x25519_public,
                     peer_id_text(alice.peer_id), peer_id_text(bob.peer_id), as_bytes("hello bob"), ephemeral_public);
  // The expected text fixes the member order t, f, o, e, i, c as well as the standard base64
  // encoding of every binary member.
  EXPECT_EQ(text, R"({"t":"x","f":")" + peer_id_text(alice.peer_id) + R"(","o":")" + peer_id_text(bob.peer_id) +
                      R"(","e":")" + encode_base64(ephemeral_public) + R"(","i":")" +
                      encode_base64(ByteView(drawn).subspan(32)) + R"(","c":")" + encode_base64(ciphertext) + "\"}");
  EXPECT_EQ(bob_opens(*parse_json(text)), to_bytes("hello bob"));
}

TEST_F(SealFixture, PacketMatchesTheDocumentedLayout) {
  Bytes drawn(44);
  seeded_random_source(5)(drawn);
  set_random_source_for_testing(seeded_random_source(5));
  const Bytes packet = seal_packet_to_peer(alice, bob_card, as_bytes("chunk"));

  std::array<std::uint8_t, 32> ephemeral_public{};
  const Bytes ciphertext =
      reference_seal(ByteView(drawn).first(32), ByteView(drawn).subspan(32), unhex(kAliceSecret), bob.x25519_public,
                     peer_id_text(alice.peer_id), peer_id_text(bob.peer_id), as_bytes("chunk"), ephemeral_public);
  // Layout: 1 tag byte, the sender id as a big-endian u64, the recipient id likewise, the 32-byte
  // ephemeral key, the 12-byte nonce, then the ciphertext with its tag. That is 61 bytes before
  // the ciphertext.
  Bytes want{kSealedPacketTag};
  append_u64_be(want, alice.peer_id);
  append_u64_be(want, bob.peer_id);
  append_bytes(want, ephemeral_public);
  append_bytes(want, ByteView(drawn).subspan(32));
  append_bytes(want, ciphertext);
  EXPECT_EQ(packet, want);
  EXPECT_EQ(bob_opens_packet(packet), to_bytes("chunk"));
}

// There is no reseed here, so the two seals draw successive bytes from the seed-7 stream, and
// their differing ephemeral keys and nonces make the texts differ.
TEST_F(SealFixture, TwoSealsDifferAndBothOpen) {
  const std::string first = seal_to_peer(alice, bob_card, as_bytes("same"));
  const std::string second = seal_to_peer(alice, bob_card, as_bytes("same"));
  EXPECT_NE(first, second);
  EXPECT_EQ(bob_opens(*parse_json(first)), to_bytes("same"));
  EXPECT_EQ(bob_opens(*parse_json(second)), to_bytes("same"));
}

TEST_F(SealFixture, EmptyPlaintext) {
  const Json envelope = sealed_json("");
  // GCM of an empty plaintext is only the tag, so c decodes to exactly kGcmTagSize bytes.
  EXPECT_EQ(decode_base64(envelope["c"].get<std::string>())->size(), kGcmTagSize);
  EXPECT_EQ(bob_opens(envelope), Bytes{});
  const Bytes packet = seal_packet_to_peer(alice, bob_card, {});
  // 77 = 1 + 8 + 8 + 32 + 12 + 16, which is the packet header plus the tag alone.
  EXPECT_EQ(packet.size(), 77u);
  EXPECT_EQ(bob_opens_packet(packet), Bytes{});
}

TEST_F(SealFixture, OnlyTheNamedRecipientWithTheRightSenderOpens) {
  const Json envelope = sealed_json("for bob");
  // The ids are checked before any cryptography: with every key right but the sender's or the
  // recipient's id changed, opening still fails.
  PeerCard renamed_sender = alice_card;
  // Flipping the lowest bit changes only the id and leaves every key valid.
  renamed_sender.id ^= 1;
  EXPECT_FALSE(open_sealed_json(bob, renamed_sender, envelope));
  Identity renamed_bob = bob;
  renamed_bob.peer_id ^= 1;
  EXPECT_FALSE(open_sealed_json(renamed_bob, alice_card, envelope));
  // Alice cannot open what she sealed for Bob, and Bob needs Alice's card, not his own.
  EXPECT_FALSE(open_sealed_json(alice, bob_card, envelope));
  EXPECT_FALSE(open_sealed_json(bob, bob_card, envelope));
  EXPECT_EQ(bob_opens(envelope), to_bytes("for bob"));
}

TEST_F(SealFixture, LargestPlaintextThatArrivesFillsTheEnvelopeLimit) {
  const std::string at_limit = seal_to_peer(alice, bob_card, Bytes(kMaxSealedPlaintext, 'a'));
  EXPECT_EQ(at_limit.size(), kMaxSealedEnvelopeSize);
  // One more plaintext byte starts a new 4-character base64 group, so the text grows by exactly 4
  // characters past the limit.
  EXPECT_EQ(seal_to_peer(alice, bob_card, Bytes(kMaxSealedPlaintext + 1, 'a')).size(), kMaxSealedEnvelopeSize + 4);
  for (std::size_t n : {0, 1, 2, 3, 200, 1000}) {
    // sealed_envelope_size must predict the exact length for 0 through 3 bytes, where base64
    // padding changes, as well as for larger sizes.
    EXPECT_EQ(seal_to_peer(alice, bob_card, Bytes(n, 'a')).size(), sealed_envelope_size(n)) << n;
  }
}

// ---- Envelope tampering: each member changed, dropped, retyped or resized ----

struct EnvelopeCase {
  std::string name;
  std::function<void(Json&)> change;
};

Bytes member_bytes(const Json& envelope, const char* key) { return *decode_base64(envelope[key].get<std::string>()); }

void flip_in(Json& envelope, const char* key, std::size_t index) {
  Bytes bytes = member_bytes(envelope, key);
  // The index wraps modulo the member length, so a large index never reads out of range. Only the
  // lowest bit of the chosen byte is flipped.
  bytes[index % bytes.size()] ^= 0x01;
  envelope[key] = encode_base64(bytes);
}

void resize_member(Json& envelope, const char* key, std::size_t size) {
  Bytes bytes = member_bytes(envelope, key);
  // Growing pads with zero bytes and shrinking drops trailing bytes. Either way the base64 stays
  // valid, so only a length check can refuse the result.
  bytes.resize(size, 0);
  envelope[key] = encode_base64(bytes);
}

void flip_char(Json& envelope, const char* key, std::size_t index) {
  std::string text = envelope[key].get<std::string>();
  // A '0' becomes '1' and any other character becomes '0', so the id text always changes at that
  // position.
  text[index] = text[index] == '0' ? '1' : '0';
  envelope[key] = text;
}

class OpenSealedJsonRefuses : public SealFixture, public testing::WithParamInterface<EnvelopeCase> {};

TEST_P(OpenSealedJsonRefuses, TamperedEnvelopes) {
  Json envelope = sealed_json("a message for bob");
  // Asserting first proves the untouched envelope opens, so a later failure can only come from the
  // single change.
  ASSERT_TRUE(bob_opens(envelope));
  GetParam().change(envelope);
  EXPECT_FALSE(bob_opens(envelope));
}

std::vector<EnvelopeCase> envelope_cases() {
  std::vector<EnvelopeCase> rows = {
      {"NotAnObject", [](Json& e) { e = Json::array({e}); }},
      {"TypeOther", [](Json& e) { e["t"] = "y"; }},
      {"TypeMissing", [](Json& e) { e.erase("t"); }},
      {"TypeNotString", [](Json& e) { e["t"] = 1; }},
      {"FromFlipped", [](Json& e) { flip_char(e, "f", 15); }},
      {"FromUpperCase",
       [](Json& e) {
         std::string f = e["f"].get<std::string>();
         for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e["f"] = f;
       }},
      {"FromMissing", [](Json& e) { e.erase("f"); }},
      {"ToFlipped", [](Json& e) { flip_char(e, "o", 0); }},
      {"ToMissing", [](Json& e) { e.erase("o"); }},
      {"ToNumber", [](Json& e) { e["o"] = 5; }},
      {"EphemeralMissing", [](Json& e) { e.erase("e"); }},
      {"Ephemeral31", [](Json& e) { resize_member(e, "e", 31); }},
      {"Ephemeral33", [](Json& e) { resize_member(e, "e", 33); }},
      {"EphemeralUnpadded",
       [](Json& e) {
         std::string text = e["e"].get<std::string>();
         // A 32-byte key is 44 base64 characters ending in one '=', and dropping it leaves 43
         // unpadded characters that must be refused.
         e["e"] = text.substr(0, text.size() - 1);
       }},
      {"NonceMissing", [](Json& e) { e.erase("i"); }},
      {"Nonce11", [](Json& e) { resize_member(e, "i", 11); }},
      {"Nonce13", [](Json& e) { resize_member(e, "i", 13); }},
      {"NonceUrlSafe", [](Json& e) { e["i"] = "____________AAAA"; }},
      {"CiphertextMissing", [](Json& e) { e.erase("c"); }},
      {"Ciphertext15", [](Json& e) { resize_member(e, "c", 15); }},
      {"CiphertextCut", [](Json& e) { resize_member(e, "c", member_bytes(e, "c").size() - 1); }},
      {"CiphertextTooLong", [](Json& e) { e["c"] = std::string(kMaxSealedFieldText + 4, 'A'); }},
      {"CiphertextWithSpace", [](Json& e) { e["c"] = " " + e["c"].get<std::string>(); }},
  };
  // One flip for each of the 32 ephemeral key bytes, then each of the 12 nonce bytes.
  for (std::size_t i = 0; i < 32; ++i) {
    rows.push_back({"EphemeralBit" + std::to_string(i), [i](Json& e) { flip_in(e, "e", i); }});
  }
  for (std::size_t i = 0; i < 12; ++i) {
    rows.push_back({"NonceBit" + std::to_string(i), [i](Json& e) { flip_in(e, "i", i); }});
  }
  // "a message for bob" is 17 bytes, so c holds 17 ciphertext bytes and a 16-byte tag, which gives
  // 33 flip positions.
  for (std::size_t i = 0; i < 17 + 16; ++i) {  // every ciphertext byte and every tag byte
    rows.push_back({"CiphertextBit" + std::to_string(i), [i](Json& e) { flip_in(e, "c", i); }});
  }
  return rows;
}

// Each row's name becomes its test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, OpenSealedJsonRefuses, testing::ValuesIn(envelope_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(SealFixture, EnvelopeMembersMayComeInAnyOrderAndExtrasAreIgnored) {
  const Json envelope = sealed_json("order");
  Json reordered = Json::object();
  reordered["zz"] = 1;
  // Members are copied in reverse order after an unknown key, so opening must look members up by
  // name and ignore keys it does not know.
  for (const char* key : {"c", "i", "e", "o", "f", "t"}) reordered[key] = envelope[key];
  EXPECT_EQ(bob_opens(reordered), to_bytes("order"));
}

// ---- Packet tampering ----

TEST_F(SealFixture, PacketRefusesEveryFlippedByte) {
  // A 16-byte plaintext gives a 93-byte packet (61 + 16 + 16). Flipping the lowest and highest bit
  // of every byte, header included, means 186 openings must each fail.
  const Bytes packet = seal_packet_to_peer(alice, bob_card, as_bytes("sixteen byte msg"));
  ASSERT_EQ(bob_opens_packet(packet), to_bytes("sixteen byte msg"));
  for (std::size_t i = 0; i < packet.size(); ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      Bytes bad = packet;
      bad[i] ^= bit;
      EXPECT_FALSE(bob_opens_packet(bad)) << "byte " << i << " bit " << int(bit);
    }
  }
}

TEST_F(SealFixture, PacketLengthLimits) {
  // A plaintext of max minus min bytes yields exactly the maximum packet size, so
  // kSealedPacketMinSize is the overhead of an empty packet.
  const Bytes largest = seal_packet_to_peer(alice, bob_card, Bytes(kSealedPacketMaxSize - kSealedPacketMinSize, 1));
  ASSERT_EQ(largest.size(), kSealedPacketMaxSize);
  EXPECT_TRUE(bob_opens_packet(largest));
  const Bytes over = seal_packet_to_peer(alice, bob_card, Bytes(kSealedPacketMaxSize - kSealedPacketMinSize + 1, 1));
  // Sealing still produces the oversized packet, and it is opening that refuses it.
  EXPECT_FALSE(bob_opens_packet(over));
  const Bytes smallest = seal_packet_to_peer(alice, bob_card, {});
  // Seventy-six bytes is one short of the smallest valid packet.
  EXPECT_FALSE(bob_opens_packet(ByteView(smallest).first(76)));
  EXPECT_FALSE(bob_opens_packet({}));
  Bytes retagged = smallest;
  // Only the leading tag byte changes, and every other byte stays valid.
  retagged[0] = 'x';
  EXPECT_FALSE(bob_opens_packet(retagged));
}

TEST_F(SealFixture, PacketWrittenFromThePiecesOpens) {
  // What the media sender does: the same steps from the exported pieces.
  const Bytes ephemeral_secret(32, 0x42);
  const auto ephemeral_public = x25519_public_key(ephemeral_secret);
  const auto ss1 = x25519(ephemeral_secret, bob.x25519_public);
  const auto ss2 = x25519_agree(alice, bob.x25519_public);
  const std::string from = peer_id_text(alice.peer_id), to = peer_id_text(bob.peer_id);
  const auto prk = hmac_sha256_parts(ephemeral_public, {ss1, ss2});
  const std::string info = "korvane/1|" + from + "|" + to;
  const auto key = hmac_sha256_parts(prk, {as_bytes(info), Bytes{0x01}});
  // The exported derive_seal_key must produce the same key as the steps done by hand.
  EXPECT_EQ(key, derive_seal_key(ss1, ss2, ephemeral_public, from, to));
  const Bytes nonce(12, 3);
  const Bytes ad = concat_bytes(as_bytes(from + "|" + to + "|"), ephemeral_public);
  Bytes packet{kSealedPacketTag};
  append_u64_be(packet, alice.peer_id);
  append_u64_be(packet, bob.peer_id);
  append_bytes(packet, ephemeral_public);
  append_bytes(packet, nonce);
  // gcm_encrypt's output is appended as one piece, so it must already carry the tag after the
  // ciphertext.
  append_bytes(packet, gcm_encrypt(key, nonce, as_bytes("by hand"), ad));
  EXPECT_EQ(bob_opens_packet(packet), to_bytes("by hand"));
}

}  // namespace
}  // namespace korvane::core
