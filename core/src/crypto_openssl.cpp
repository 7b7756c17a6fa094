// The operations OpenSSL's libcrypto does for us (crypto_detail.hpp says why these): P-256
// signature checks, the hot path of every card, post and token a peer shows; SHA-256; AES-256-GCM.
// Our own strict checks of the key and signature encodings run before any P-256 work, so OpenSSL
// only ever sees the one canonical form of each.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cassert>
#include <climits>

#include "crypto_detail.hpp"

namespace korvane::core {
namespace detail {

struct VerifyingKey {
  std::array<std::uint8_t, kSpkiSize> spki{};
  EVP_PKEY* pkey = nullptr;

  VerifyingKey() = default;
  VerifyingKey(const VerifyingKey&) = delete;
  VerifyingKey& operator=(const VerifyingKey&) = delete;
  ~VerifyingKey() { EVP_PKEY_free(pkey); }
};

const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

namespace {

// The curve alone, duplicated for every imported key: about four times faster than naming the
// group in each import, which builds the curve from scratch every time. Never changed after it is
// made (OpenSSL's duplicate only reads it, but takes it by a non-const pointer).
EVP_PKEY* p256_parameters() {
  static EVP_PKEY* const parameters = [] {
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* out = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
      fatal("the P-256 key loader is unavailable");
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
  }();
  return parameters;
}

}  // namespace

bool has_strict_spki_layout(ByteView spki) {
  return spki.size() == kSpkiSize && std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin());
}

std::shared_ptr<const VerifyingKey> import_p256_key(ByteView spki) {
  // One fixed encoding only: a general SPKI loader would also take trailing bytes, explicit curve
  // parameters and compressed points, and each of those would give the same key a second peer id.
  if (!has_strict_spki_layout(spki)) return nullptr;
  auto key = std::make_shared<VerifyingKey>();
  std::copy(spki.begin(), spki.end(), key->spki.begin());
  key->pkey = EVP_PKEY_dup(p256_parameters());
  if (!key->pkey) fatal("the P-256 key loader is unavailable");
  // 04 X Y: OpenSSL refuses coordinates of p and above and a point off the curve.
  const ByteView point = ByteView(key->spki).subspan(kSpkiPrefix.size() - 1);
  if (EVP_PKEY_set1_encoded_public_key(key->pkey, point.data(), point.size()) != 1) {
    return refuse(std::shared_ptr<const VerifyingKey>());
  }
  return key;
}

bool verify_with_key(const VerifyingKey& key, ByteView message, ByteView der_signature) {
  if (!parse_der_signature(der_signature)) return false;
  std::array<unsigned char, 32> digest{};
  if (EVP_Digest(message.data(), message.size(), digest.data(), nullptr, sha256_md(), nullptr) != 1) {
    fatal("SHA-256 cannot fail");
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr);
  if (!ctx) fatal("signature operation failed");
  // OpenSSL refuses r or s outside 1 .. n - 1 itself, before the arithmetic.
  const bool valid = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der_signature.data(), der_signature.size(),
                                                                       digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return valid ? true : refuse(false);
}

}  // namespace detail

bool P256PublicKey::operator==(const P256PublicKey& other) const {
  if (!key || !other.key) return key == other.key;
  return key->spki == other.key->spki;
}

ByteView P256PublicKey::spki() const { return key ? ByteView(key->spki) : ByteView(); }

std::optional<P256PublicKey> parse_p256_public_key(ByteView spki) {
  auto key = detail::import_p256_key(spki);
  if (!key) return std::nullopt;
  return P256PublicKey{.key = std::move(key)};
}

bool ecdsa_verify(const P256PublicKey& key, ByteView message, ByteView der_signature) {
  return key.key && detail::verify_with_key(*key.key, message, der_signature);
}

bool ecdsa_verify(ByteView spki, ByteView message, ByteView der_signature) {
  // Both layout checks are ours and cheap, so they come before any work in OpenSSL.
  if (!detail::has_strict_spki_layout(spki) || !detail::parse_der_signature(der_signature)) return false;
  auto key = detail::import_p256_key(spki);
  return key && detail::verify_with_key(*key, message, der_signature);
}

bool is_p256_spki(ByteView spki) { return detail::import_p256_key(spki) != nullptr; }

std::array<std::uint8_t, 32> sha256_parts(std::span<const ByteView> parts) {
  std::array<std::uint8_t, 32> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool hashed = ctx && EVP_DigestInit_ex(ctx, detail::sha256_md(), nullptr) == 1;
  for (ByteView part : parts) hashed = hashed && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  hashed = hashed && EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!hashed) fatal("SHA-256 cannot fail");
  return digest;
}

namespace {

// Fetched once, as the digest is.
const EVP_CIPHER* aes256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

int int_size(ByteView bytes) {
  assert(bytes.size() <= INT_MAX);  // OpenSSL counts in int; our messages are far smaller
  return static_cast<int>(bytes.size());
}

}  // namespace

Bytes gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data) {
  assert(key.size() == 32 && nonce.size() == kGcmNonceSize);
  Bytes out(plaintext.size() + kGcmTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  int final_length = 0;
  // 12 bytes is the cipher's own nonce length, so the nonce needs no length set.
  const bool sealed =
      ctx && EVP_EncryptInit_ex2(ctx, aes256_gcm(), key.data(), nonce.data(), nullptr) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &length, associated_data.data(), int_size(associated_data)) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(), int_size(plaintext)) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + length, &final_length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!sealed) fatal("AES-GCM encryption cannot fail");
  return out;
}

std::optional<Bytes> gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag, ByteView associated_data) {
  if (ciphertext_and_tag.size() < kGcmTagSize || key.size() != 32 || nonce.size() != kGcmNonceSize) {
    return std::nullopt;
  }
  const ByteView ciphertext = ciphertext_and_tag.first(ciphertext_and_tag.size() - kGcmTagSize);
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(ciphertext_and_tag.end() - kGcmTagSize, ciphertext_and_tag.end(), tag.begin());
  Bytes out(ciphertext.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) fatal("AES-GCM is unavailable");
  int length = 0;
  int final_length = 0;
  const bool opened =
      EVP_DecryptInit_ex2(ctx, aes256_gcm(), key.data(), nonce.data(), nullptr) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &length, associated_data.data(), int_size(associated_data)) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &length, ciphertext.data(), int_size(ciphertext)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + length, &final_length) == 1;  // compares the tag
  EVP_CIPHER_CTX_free(ctx);
  if (!opened) {
    wipe_bytes(out);  // nothing of a forged message is handed out or left behind
    return detail::refuse(std::optional<Bytes>());
  }
  return out;
}

}  // namespace korvane::core
