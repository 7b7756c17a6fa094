// Sealing a payload for one peer, in two forms that share one construction.
//
// Sealed envelope (canonical JSON, members in this order; base64 standard alphabet, padded):
//   {"t":"x","f":<sender id>,"o":<recipient id>,"e":b64(ephemeral public),"i":b64(nonce),
//    "c":b64(ciphertext || 16-byte tag)}
// Sealed packet (binary, integers big-endian):
//   packet := 0x79 sender:u64 recipient:u64 ephemeral:32 nonce:12 ciphertext_and_tag:16..
//   77 to 65536 bytes in all.
// Both: ss1 = X25519(ephemeral, recipient), ss2 = X25519(sender static, recipient);
//   key = HKDF-SHA256(salt = ephemeral public, ikm = ss1||ss2,
//                     info = "korvane/1|" sender_hex "|" recipient_hex), one block;
//   AES-256-GCM with ad = sender_hex "|" recipient_hex "|" ephemeral public.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/bytes.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"

namespace korvane::core {

// Sealed forms: wire layout, never change.
inline constexpr std::uint8_t kSealedPacketTag = 0x79;                                              // 'y'
inline constexpr std::size_t kSealedPacketHeaderSize = 1 + 8 + 8 + kX25519KeySize + kGcmNonceSize;  // 61
inline constexpr std::size_t kSealedPacketMinSize = kSealedPacketHeaderSize + kGcmTagSize;          // 77
inline constexpr std::size_t kSealedPacketMaxSize = 65536;
inline constexpr std::size_t kMaxSealedFieldText = 24576;  // base64 fields longer than this are refused unread

// Receivers drop a JSON envelope longer than this many bytes.
inline constexpr std::size_t kMaxSealedEnvelopeSize = 16384;

// Exact length of the envelope text that seal_to_peer writes for a plaintext of this size: the
// fixed members take 136 bytes, then the base64 of ciphertext and tag.
constexpr std::size_t sealed_envelope_size(std::size_t plaintext_size) {
  return 136 + 4 * ((plaintext_size + kGcmTagSize + 2) / 3);
}
// The largest plaintext whose envelope a receiver still takes: 12170 bytes. A sender with more
// must refuse rather than report as sent something every receiver drops.
inline constexpr std::size_t kMaxSealedPlaintext = 12170;
static_assert(sealed_envelope_size(kMaxSealedPlaintext) <= kMaxSealedEnvelopeSize);
static_assert(sealed_envelope_size(kMaxSealedPlaintext + 1) > kMaxSealedEnvelopeSize);

// Sealing for one peer. Only the recipient's id and X25519 key are used.
std::string seal_to_peer(const Identity& own, const PeerCard& recipient, ByteView plaintext);
// The binary form of the same sealing.
Bytes seal_packet_to_peer(const Identity& own, const PeerCard& recipient, ByteView plaintext);
// Nothing when any member is missing or wrong, the ids are not the expected sender's and ours,
// or the tag does not verify.
std::optional<Bytes> open_sealed_json(const Identity& own, const PeerCard& sender, const Json& envelope);
std::optional<Bytes> open_sealed_packet(const Identity& own, const PeerCard& sender, ByteView packet);
// HKDF-SHA256 with one output block, salted with the ephemeral public key.
std::array<std::uint8_t, 32> derive_seal_key(ByteView ss1, ByteView ss2, ByteView ephemeral_public,
                                             std::string_view sender_text, std::string_view recipient_text);
// sender_text "|" recipient_text "|" ephemeral public.
Bytes seal_associated_data(std::string_view sender_text, std::string_view recipient_text, ByteView ephemeral_public);

}  // namespace korvane::core
