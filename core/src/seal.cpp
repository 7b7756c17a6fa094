// Sealing a payload for one peer, and opening what a peer sealed for us: the JSON envelope and
// the binary packet share one construction (see seal.hpp).
#include "korvane/core/seal.hpp"

#include "korvane/core/base64.hpp"
#include "korvane/core/random.hpp"

namespace korvane::core {
namespace {

// Starts the info text that derive_seal_key builds: this label, the sender's id text, '|', the
// recipient's id text, then the byte 0x01.
constexpr std::string_view kInfoLabel = "korvane/1|";

// Holds everything a sealed message carries besides the two peer ids. seal_to_peer writes these
// fields as base64 JSON members, and seal_packet_to_peer writes them as raw bytes after a fixed
// header.
struct SealedParts {
  std::array<std::uint8_t, 32> ephemeral_public{};
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  Bytes ciphertext{};  // with the tag
};

// Each call makes a fresh ephemeral key pair and a fresh random nonce. Two X25519 agreements feed
// the key: the ephemeral secret with the recipient's key, and our long-term secret with the
// recipient's key. The associated data binds both id texts and the ephemeral public key, so the
// same ciphertext claimed by another sender, recipient or ephemeral key fails its tag.
SealedParts seal_parts(const Identity& own, const PeerCard& recipient, ByteView plaintext) {
  const std::string sender_text = peer_id_text(own.peer_id);
  const std::string recipient_text = peer_id_text(recipient.id);
  std::array<std::uint8_t, 32> ephemeral_secret{};
  os_random_fill(ephemeral_secret);
  SealedParts parts{.ephemeral_public = x25519_public_key(ephemeral_secret)};
  auto ss1 = x25519(ephemeral_secret, recipient.x25519);
  auto ss2 = x25519(own.x25519_secret.view(), recipient.x25519);
  auto key = derive_seal_key(ss1, ss2, parts.ephemeral_public, sender_text, recipient_text);
  os_random_fill(parts.nonce);
  parts.ciphertext = gcm_encrypt(key, parts.nonce, plaintext,
                                 seal_associated_data(sender_text, recipient_text, parts.ephemeral_public));
  // Every secret is wiped before returning; only public values leave in parts.
  wipe_bytes(ephemeral_secret);
  wipe_bytes(ss1);
  wipe_bytes(ss2);
  wipe_bytes(key);
  return parts;
}

// Steps shared by both forms once the fields are out: agree, derive, decrypt.
std::optional<Bytes> open_parts(const Identity& own, const PeerCard& sender, ByteView ephemeral_public, ByteView nonce,
                                ByteView ciphertext) {
  const std::string sender_text = peer_id_text(sender.id);
  const std::string own_text = peer_id_text(own.peer_id);
  // X25519 is symmetric, so these match what seal_parts computed. Our secret with the ephemeral
  // public key equals the ephemeral secret with our key. Our secret with the sender's key equals
  // the sender's secret with ours. The id texts go in the same sender-then-recipient order as when
  // sealing.
  auto ss1 = x25519(own.x25519_secret.view(), ephemeral_public);
  auto ss2 = x25519(own.x25519_secret.view(), sender.x25519);
  auto key = derive_seal_key(ss1, ss2, ephemeral_public, sender_text, own_text);
  // A wrong key, nonce, ciphertext or associated data is left to gcm_decrypt to reject; its result
  // is returned unchanged after the wipes.
  auto plaintext = gcm_decrypt(key, nonce, ciphertext, seal_associated_data(sender_text, own_text, ephemeral_public));
  wipe_bytes(ss1);
  wipe_bytes(ss2);
  wipe_bytes(key);
  return plaintext;
}

// A base64 member of an envelope: a string, not longer than kMaxSealedFieldText, decoding.
std::optional<Bytes> envelope_field(const Json& envelope, std::string_view key) {
  auto it = envelope.find(key);
  if (it == envelope.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // The length is capped on the text before decoding, so an oversized member is refused without
  // being decoded.
  if (text.size() > kMaxSealedFieldText) return std::nullopt;
  return decode_base64(text);
}

bool string_member_is(const Json& object, std::string_view key, std::string_view want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

// Has an extract-then-expand shape. The first HMAC, given the ephemeral public key and both shared
// secrets, yields a pseudorandom key. The second HMAC, over the info text, yields the 32-byte key.
// The info ends in the counter byte 0x01, as for the first output block of HKDF-SHA256.
std::array<std::uint8_t, 32> derive_seal_key(ByteView ss1, ByteView ss2, ByteView ephemeral_public,
                                             std::string_view sender_text, std::string_view recipient_text) {
  auto prk = hmac_sha256_parts(ephemeral_public, {ss1, ss2});
  std::string info(kInfoLabel);
  info += sender_text;
  info += '|';
  info += recipient_text;
  info += '\x01';
  auto key = hmac_sha256_parts(prk, {as_bytes(info)});
  wipe_bytes(prk);
  return key;
}

Bytes seal_associated_data(std::string_view sender_text, std::string_view recipient_text, ByteView ephemeral_public) {
  Bytes ad;
  // The extra two bytes are for the two '|' separators. The layout is sender text, '|', recipient
  // text, '|', ephemeral public key.
  ad.reserve(sender_text.size() + recipient_text.size() + 2 + ephemeral_public.size());
  append_bytes(ad, as_bytes(sender_text));
  ad.push_back('|');
  append_bytes(ad, as_bytes(recipient_text));
  ad.push_back('|');
  append_bytes(ad, ephemeral_public);
  return ad;
}

std::string seal_to_peer(const Identity& own, const PeerCard& recipient, ByteView plaintext) {
  const SealedParts parts = seal_parts(own, recipient, plaintext);
  Json envelope = Json::object();
  // Member t marks the kind; f and o carry the sender and recipient id texts that open_sealed_json
  // compares; e, i and c hold the base64 ephemeral key, nonce and ciphertext.
  envelope["t"] = "x";
  envelope["f"] = peer_id_text(own.peer_id);
  envelope["o"] = peer_id_text(recipient.id);
  envelope["e"] = encode_base64(parts.ephemeral_public);
  envelope["i"] = encode_base64(parts.nonce);
  envelope["c"] = encode_base64(parts.ciphertext);
  return write_canonical_json(envelope);
}

Bytes seal_packet_to_peer(const Identity& own, const PeerCard& recipient, ByteView plaintext) {
  const SealedParts parts = seal_parts(own, recipient, plaintext);
  Bytes packet;
  packet.reserve(kSealedPacketHeaderSize + parts.ciphertext.size());
  // The layout is a tag byte, then the sender id and recipient id as 8-byte big-endian values, the
  // 32-byte ephemeral key, the nonce, and the ciphertext with its tag. open_sealed_packet reads it
  // in this order.
  append_u8(packet, kSealedPacketTag);
  append_u64_be(packet, own.peer_id);
  append_u64_be(packet, recipient.id);
  append_bytes(packet, parts.ephemeral_public);
  append_bytes(packet, parts.nonce);
  append_bytes(packet, parts.ciphertext);
  return packet;
}

std::optional<Bytes> open_sealed_json(const Identity& own, const PeerCard& sender, const Json& envelope) {
  // Any mismatch gives nothing, with no reason. The kind, both ids and the size of every field are
  // all checked before any key agreement runs.
  if (!envelope.is_object()) return std::nullopt;
  if (!string_member_is(envelope, "t", "x")) return std::nullopt;
  if (!string_member_is(envelope, "f", peer_id_text(sender.id))) return std::nullopt;
  if (!string_member_is(envelope, "o", peer_id_text(own.peer_id))) return std::nullopt;
  auto ephemeral = envelope_field(envelope, "e");
  if (!ephemeral || ephemeral->size() != kX25519KeySize) return std::nullopt;
  auto nonce = envelope_field(envelope, "i");
  if (!nonce || nonce->size() != kGcmNonceSize) return std::nullopt;
  auto ciphertext = envelope_field(envelope, "c");
  // An empty plaintext still gives a ciphertext exactly one tag long, so only shorter ones are
  // refused.
  if (!ciphertext || ciphertext->size() < kGcmTagSize) return std::nullopt;
  return open_parts(own, sender, *ephemeral, *nonce, *ciphertext);
}

std::optional<Bytes> open_sealed_packet(const Identity& own, const PeerCard& sender, ByteView packet) {
  // The size bounds guarantee the fixed header is present, so the three reads below cannot run
  // short. The ids are compared only after all three are read.
  if (packet.size() < kSealedPacketMinSize || packet.size() > kSealedPacketMaxSize) return std::nullopt;
  ByteReader r{packet};
  const auto tag = read_u8(r);
  const auto sender_id = read_u64_be(r);
  const auto recipient_id = read_u64_be(r);
  if (tag != kSealedPacketTag) return std::nullopt;
  if (recipient_id != own.peer_id) return std::nullopt;
  if (sender_id != sender.id) return std::nullopt;
  const ByteView ephemeral = *read_bytes(r, kX25519KeySize);  // the size check above covers both
  const ByteView nonce = *read_bytes(r, kGcmNonceSize);
  // Everything after the nonce is the ciphertext with its tag.
  return open_parts(own, sender, ephemeral, nonce, r.rest);
}

}  // namespace korvane::core
