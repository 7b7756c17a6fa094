/*
 * Holds the Botan side of the crypto and the glue around it: randomness for Botan, the P-256
 * group, the strict DER signature parser, identities, peer ids, HMAC, X25519 and safety codes.
 * identity_from_text decodes 128 hex digits into two 32-byte secrets and hands them to
 * identity_from_secrets. That function checks the P-256 scalar's range, derives its SPKI with
 * Botan and imports a GnuTLS signing key. It then hashes both public keys into the 64-bit peer id.
 * SecretBytes wipes its buffer when replaced or destroyed, and the temporary secret array is wiped
 * on every exit.
 */
#include "korvane/core/crypto.hpp"

#include <botan/bigint.h>
#include <botan/curve25519.h>
#include <botan/ec_group.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "crypto_detail.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/safety_table.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace detail {

// Every byte Botan asks for comes from os_random_fill.
void OsRandom::randomize(std::uint8_t output[], std::size_t length) { os_random_fill({output, length}); }

// Built once on the first call; C++ makes this function-local static initialization thread-safe.
const Botan::EC_Group& p256() {
  static const Botan::EC_Group group("secp256r1");
  return group;
}

namespace {

// One DER INTEGER that must be positive, minimally encoded and fit in 32 bytes; its value goes
// right-aligned into `out`.
bool read_der_integer(ByteReader& r, std::span<std::uint8_t, 32> out) {
  auto tag = read_u8(r);
  auto length = read_u8(r);
  // A length of up to 33 leaves room for one 0x00 pad before a 32-byte value whose top bit is set.
  if (!tag || !length || *tag != 0x02 || *length == 0 || *length > 33) return false;
  auto content = read_bytes(r, *length);
  if (!content) return false;
  ByteView value = *content;
  if (value[0] & 0x80) return false;  // negative
  if (value[0] == 0x00) {
    if (value.size() == 1) return false;   // zero: never a valid r or s
    // For example, 00 7F is refused because 7F alone is already positive, while 00 80 is kept and
    // read as 80.
    if (!(value[1] & 0x80)) return false;  // a leading zero that is not needed
    value = value.subspan(1);
  }
  if (value.size() > 32) return false;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  // Right-aligned: a 31-byte value fills out[1..31] and out[0] stays zero.
  std::copy(value.begin(), value.end(), out.end() - static_cast<std::ptrdiff_t>(value.size()));
  return true;
}

}  // namespace

std::optional<std::array<std::uint8_t, 64>> parse_der_signature(ByteView der) {
  if (der.size() > kMaxDerSignatureSize) return std::nullopt;
  ByteReader r{der};
  auto tag = read_u8(r);
  auto length = read_u8(r);
  // Short-form length only: a signature of two 32-byte integers never needs the long form.
  if (!tag || !length || *tag != 0x30 || *length >= 0x80 || *length != r.rest.size()) return std::nullopt;
  // r goes into bytes 0..31 and s into bytes 32..63.
  std::array<std::uint8_t, 64> rs{};
  if (!read_der_integer(r, std::span<std::uint8_t, 32>(rs.data(), 32))) return std::nullopt;
  if (!read_der_integer(r, std::span<std::uint8_t, 32>(rs.data() + 32, 32))) return std::nullopt;
  // The outer length must equal the two integers exactly; leftover bytes mean the inner lengths
  // did not add up.
  if (!r.rest.empty()) return std::nullopt;
  return rs;
}

}  // namespace detail

namespace {

// Distinct tags are hashed in front, so the id hash and the safety hash of the same keys differ.
constexpr std::string_view kIdTag = "korvane-id/2";
constexpr std::string_view kSafetyTag = "korvane-safety";

// Accepts both cases and gives -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Botan::BigInt> valid_p256_scalar(ByteView scalar) {
  if (scalar.size() != kP256ScalarSize) return std::nullopt;
  // The 32 bytes are read as a big-endian number.
  Botan::BigInt d(scalar.data(), scalar.size());
  // Botan would quietly turn 0 into a random key and accept d >= n: check the range here.
  if (d.is_zero() || d >= detail::p256().get_order()) return std::nullopt;
  return d;
}

// The SPKI of d·G, or nothing when the scalar is not a valid P-256 secret.
std::optional<Bytes> spki_of_scalar(ByteView scalar) {
  auto d = valid_p256_scalar(scalar);
  if (!d) return std::nullopt;
  try {
    detail::OsRandom rng;  // blinds the multiplication
    const Botan::ECDSA_PrivateKey key(rng, detail::p256(), *d);
    // The encoding is 65 bytes; the leading 04 is skipped below, so only X and Y follow the
    // prefix.
    const std::vector<std::uint8_t> encoded = key.public_point().encode(Botan::PointGFp::UNCOMPRESSED);  // 04 X Y
    Bytes spki(kSpkiSize);
    std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin());
    std::copy(encoded.begin() + 1, encoded.end(), spki.begin() + kSpkiPrefix.size());
    return spki;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void wipe_bytes(std::span<std::uint8_t> bytes) { Botan::secure_scrub_memory(bytes.data(), bytes.size()); }

// The self-check keeps the source from being wiped before it is copied; the old bytes are wiped
// before the new ones replace them.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe_bytes(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe_bytes(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe_bytes(bytes_); }

std::optional<Identity> identity_from_secrets(ByteView x25519_secret, ByteView p256_scalar) {
  // Only the X25519 length is checked here; spki_of_scalar checks the scalar.
  if (x25519_secret.size() != kX25519KeySize) return std::nullopt;
  auto spki = spki_of_scalar(p256_scalar);
  if (!spki) return std::nullopt;
  // The SPKI comes from this same scalar, which meets import_signing_key's requirement that spki
  // is the scalar's key.
  auto signing = detail::import_signing_key(p256_scalar, *spki);
  if (!signing) return std::nullopt;
  Identity identity{
      .peer_id = 0,
      .x25519_secret = SecretBytes(x25519_secret),
      .x25519_public = x25519_public_key(x25519_secret),
      .p256_scalar = SecretBytes(p256_scalar),
      .spki = std::move(*spki),
      .signing_key = std::move(signing),
  };
  // The peer id can only be computed once x25519_public and spki exist inside the struct.
  identity.peer_id = peer_id_from_keys(identity.x25519_public, identity.spki);
  return identity;
}

std::string identity_to_text(const Identity& identity) {
  // 64 hex digits for the X25519 secret, then 64 for the scalar: the order identity_from_text
  // reads back.
  return hex_lower(identity.x25519_secret.view()) + hex_lower(identity.p256_scalar.view());
}

std::optional<Identity> identity_from_text(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() != kIdentityTextSize) return std::nullopt;
  std::array<std::uint8_t, 64> secrets{};
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The bytes decoded so far are secret too, so they are wiped before returning.
      wipe_bytes(secrets);
      return std::nullopt;
    }
    secrets[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  // The first 32 bytes are the X25519 secret and the last 32 the P-256 scalar.
  auto identity = identity_from_secrets(ByteView(secrets).first(32), ByteView(secrets).subspan(32));
  wipe_bytes(secrets);
  return identity;
}

std::uint64_t peer_id_from_keys(ByteView x25519_public, ByteView spki) {
  // The id is the first 8 bytes of SHA-256 over the tag, the X25519 key and the SPKI, read
  // big-endian; the dereference cannot fail because the digest has 32 bytes.
  const auto digest = sha256_parts({as_bytes(kIdTag), x25519_public, spki});
  ByteReader r{digest};
  return *read_u64_be(r);
}

std::string peer_id_text(std::uint64_t peer_id) {
  Bytes bytes;
  // 8 big-endian bytes give 16 lowercase hex digits.
  append_u64_be(bytes, peer_id);
  return hex_lower(bytes);
}

std::optional<std::uint64_t> parse_peer_id(std::string_view text) {
  if (text.size() != kPeerIdTextSize) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    // Digits are shifted in most significant first: "0a" gives 10.
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string key_hex(ByteView key) { return hex_lower(key); }

std::array<std::uint8_t, 32> sha256_parts(std::initializer_list<ByteView> parts) {
  return sha256_parts(std::span<const ByteView>(parts.begin(), parts.size()));
}

std::array<std::uint8_t, 32> hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts) {
  return hmac_sha256_parts(key, std::span<const ByteView>(parts.begin(), parts.size()));
}

std::array<std::uint8_t, 32> hmac_sha256_parts(ByteView key, std::span<const ByteView> parts) {
  // create_or_throw throws when HMAC-SHA256 is unavailable rather than giving null.
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
  mac->set_key(key.data(), key.size());
  for (ByteView part : parts) mac->update(part.data(), part.size());
  std::array<std::uint8_t, 32> out{};
  mac->final(out.data());
  return out;
}

Bytes concat_bytes(ByteView first, ByteView second) {
  Bytes out;
  out.reserve(first.size() + second.size());
  append_bytes(out, first);
  append_bytes(out, second);
  return out;
}

std::array<std::uint8_t, 32> x25519_public_key(ByteView secret) {
  // assert is gone in NDEBUG builds, so there callers alone must pass 32 bytes.
  assert(secret.size() == kX25519KeySize);
  std::array<std::uint8_t, 32> out{};
  Botan::curve25519_basepoint(out.data(), secret.data());
  return out;
}

std::array<std::uint8_t, 32> x25519(ByteView secret, ByteView peer_public) {
  assert(secret.size() == kX25519KeySize && peer_public.size() == kX25519KeySize);
  std::array<std::uint8_t, 32> out{};
  Botan::curve25519_donna(out.data(), secret.data(), peer_public.data());
  return out;
}

std::array<std::uint8_t, 32> x25519_agree(const Identity& identity, ByteView peer_public) {
  return x25519(identity.x25519_secret.view(), peer_public);
}

std::array<std::string, 6> safety_code(ByteView own_x25519_public, ByteView peer_x25519_public) {
  // Raw byte order is the order of the lowercase hex texts. On a tie the second counts as lower.
  const bool own_is_lower = std::lexicographical_compare(own_x25519_public.begin(), own_x25519_public.end(),
                                                         peer_x25519_public.begin(), peer_x25519_public.end());
  // Both sides sort the same two keys the same way, so both hash the same input and see the same
  // pictures.
  const ByteView lower = own_is_lower ? own_x25519_public : peer_x25519_public;
  const ByteView higher = own_is_lower ? peer_x25519_public : own_x25519_public;
  const auto digest = sha256_parts({as_bytes(kSafetyTag), lower, higher});
  std::array<std::string, 6> pictures;
  // Each of the first six digest bytes picks one of 64 pictures by its low six bits: 0xC5 gives
  // index 5.
  for (std::size_t i = 0; i < pictures.size(); ++i) pictures[i] = std::string(kSafetyPictures[digest[i] & 0x3F]);
  return pictures;
}

}  // namespace korvane::core
