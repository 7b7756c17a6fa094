// Identity and crypto: the device identity and the peer id derived from it, hashing, key
// agreement, authenticated encryption, signatures and the safety code. The peer card lives in
// card.hpp, sealing for one peer in seal.hpp.
//
// Peer id: the first 8 bytes, big-endian, of SHA-256("korvane-id/2" || X25519 public || SPKI).
// Written as 16 lowercase zero-padded hex digits everywhere but binary frames and packets.
//
// Identity text: 128 hex digits of 64 bytes, the X25519 secret then the P-256 scalar big-endian.
//
// SubjectPublicKeyInfo (91 bytes): the fixed 27-byte prefix kSpkiPrefix (id-ecPublicKey,
// prime256v1, BIT STRING, uncompressed point tag 04), then X and Y, 32 bytes each, big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/bytes.hpp"

namespace korvane::core {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kP256ScalarSize = 32;
inline constexpr std::size_t kSpkiSize = 91;
inline constexpr std::size_t kPeerIdTextSize = 16;
inline constexpr std::size_t kIdentityTextSize = 128;
inline constexpr std::array<std::uint8_t, 27> kSpkiPrefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                             0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                             0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// AES-256-GCM with a 96-bit nonce and a 16-byte tag.
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kMaxDerSignatureSize = 72;  // 30 46 (02 21 00 r) (02 21 00 s)

// Secret bytes: wiped when destroyed or overwritten.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  ByteView view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

 private:
  Bytes bytes_;
};

// Overwrites bytes with zeros in a way the optimiser keeps.
void wipe_bytes(std::span<std::uint8_t> bytes);

namespace detail {
struct SigningKey;    // the ready-made P-256 signing key of an identity
struct VerifyingKey;  // a peer's P-256 public key, ready to check signatures
}  // namespace detail

// The device identity. Built once and then shared read-only; copies are cheap (the signing key
// is shared) and every copy wipes its secrets when it goes.
struct Identity {
  std::uint64_t peer_id = 0;
  SecretBytes x25519_secret{};                   // 32 bytes, as drawn (clamping happens inside X25519)
  std::array<std::uint8_t, 32> x25519_public{};  // X25519(secret, 9)
  SecretBytes p256_scalar{};                     // 32 bytes big-endian, 1 <= d <= n - 1
  Bytes spki{};                                  // 91 bytes
  std::shared_ptr<const detail::SigningKey> signing_key{};
};

// Nothing when the scalar is not a valid P-256 secret (0, the group order n, or above it), or
// when either secret is not 32 bytes.
std::optional<Identity> identity_from_secrets(ByteView x25519_secret, ByteView p256_scalar);

// Lowercase, no separator, no newline.
std::string identity_to_text(const Identity& identity);
// White space (Unicode White_Space, as trim_white_space reads it: never an overlong form or other
// invalid UTF-8) trimmed at both ends, then exactly 128 hex digits of either case; an invalid
// scalar also gives nothing.
std::optional<Identity> identity_from_text(std::string_view text);

// Checks neither length: callers check the 32-byte X25519 key where it matters.
std::uint64_t peer_id_from_keys(ByteView x25519_public, ByteView spki);
// 16 lowercase hex digits, zero-padded.
std::string peer_id_text(std::uint64_t peer_id);
// Exactly 16 bytes: 16 hex digits of either case, or "+" and 15 hex digits.
std::optional<std::uint64_t> parse_peer_id(std::string_view text);

// 64 lowercase hex digits of a 32-byte key.
std::string key_hex(ByteView key);

// SHA-256 of the parts' concatenation, in order.
std::array<std::uint8_t, 32> sha256_parts(std::initializer_list<ByteView> parts);
std::array<std::uint8_t, 32> sha256_parts(std::span<const ByteView> parts);
// HMAC-SHA256 under `key` of the parts' concatenation.
std::array<std::uint8_t, 32> hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts);
std::array<std::uint8_t, 32> hmac_sha256_parts(ByteView key, std::span<const ByteView> parts);
Bytes concat_bytes(ByteView first, ByteView second);

// X25519 of RFC 7748: the public key of a 32-byte secret, and the shared secret of a secret and
// a peer's public key (used as computed: an all-zero result is not refused).
// Requires: every argument is 32 bytes.
std::array<std::uint8_t, 32> x25519_public_key(ByteView secret);
std::array<std::uint8_t, 32> x25519(ByteView secret, ByteView peer_public);
// X25519 of the own static secret and a peer's public key.
std::array<std::uint8_t, 32> x25519_agree(const Identity& identity, ByteView peer_public);

// AES-256-GCM, 96-bit nonce: ciphertext followed by the 16-byte tag. Encryption stops the
// program with "AES-GCM encryption cannot fail" if the library ever reports an error.
// Requires: a 32-byte key and a 12-byte nonce.
Bytes gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data);
// Nothing on a tag mismatch or fewer than 16 bytes.
std::optional<Bytes> gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag, ByteView associated_data);

// ECDSA P-256 over SHA-256 with the nonce of RFC 6979 (the same message always gives the same
// signature), DER-encoded, at most 72 bytes. A failure stops the program with "signature
// operation failed".
Bytes ecdsa_sign(const Identity& identity, ByteView message);
// False unless `spki` is exactly the 91-byte SubjectPublicKeyInfo of a point on P-256, the
// signature is strict DER (minimal positive integers of at most 32 bytes, nothing after it), and
// it verifies over SHA-256 of `message`.
bool ecdsa_verify(ByteView spki, ByteView message, ByteView der_signature);
// Whether `spki` is the 91-byte SubjectPublicKeyInfo of a valid P-256 public point.
bool is_p256_spki(ByteView spki);

// A P-256 public key parsed once, so that repeated checks against the same peer skip the
// parsing. Copies share the parsed key, which is never changed; equal when their SPKI bytes are.
struct P256PublicKey {
  std::shared_ptr<const detail::VerifyingKey> key{};  // null: no key, nothing verifies

  ByteView spki() const;  // empty without a key
  bool operator==(const P256PublicKey& other) const;
};
// Nothing unless `spki` passes the checks of is_p256_spki.
std::optional<P256PublicKey> parse_p256_public_key(ByteView spki);
// ecdsa_verify with a key parsed before.
bool ecdsa_verify(const P256PublicKey& key, ByteView message, ByteView der_signature);

// The six pictures two people compare; the same whichever key comes first.
// Requires: both keys are 32 bytes.
std::array<std::string, 6> safety_code(ByteView own_x25519_public, ByteView peer_x25519_public);

}  // namespace korvane::core
