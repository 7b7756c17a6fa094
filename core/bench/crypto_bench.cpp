// Goals on one core: a seal + open round trip of a 200-byte message within 1.3x the cost of its
// five X25519 operations (BM_X25519 x 5); P-256 verify (BM_EcdsaVerify) within 1.3x of
// OpenSSL's own figure (`openssl speed ecdsap256`, mirrored here by BM_OpenSsl_EcdsaVerify), and
// card decode + verify (BM_DecodeCard) within 1.4x of it; signing (BM_EcdsaSign) no slower than
// Botan's, which signed before (BM_Botan_EcdsaSign). core/bench/crypto_vs_openssl.py runs this
// beside `openssl speed` and prints the ratios.
//
// The BM_OpenSsl_* and BM_Botan_* cases time each library directly, for deciding which one does
// an operation (src/crypto_detail.hpp): an operation only moves when the other is clearly faster.
#include <benchmark/benchmark.h>
#include <botan/aead.h>
#include <botan/auto_rng.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pubkey.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/seal.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

// Deterministic identity: the X25519 secret is filled with one byte, and the P-256 scalar is 0x11
// bytes ending in scalar_last, so the same keys come back on every run. The result is
// dereferenced, so derivation must succeed.
Identity fixed_identity(std::uint8_t x25519_fill, std::uint8_t scalar_last) {
  Bytes scalar(32, 0x11);
  scalar[31] = scalar_last;
  return *identity_from_secrets(Bytes(32, x25519_fill), scalar);
}

// Members initialize in declaration order, so alice and bob exist before the card members built
// from them. alice's card text is kept so BM_DecodeCard can decode it straight from bytes.
struct Pair {
  Identity alice = fixed_identity(1, 2);
  Identity bob = fixed_identity(3, 4);
  std::string alice_card_text = card_text(alice);
  PeerCard alice_card = *decode_card(as_bytes(alice_card_text));
  PeerCard bob_card = *decode_card(as_bytes(card_text(bob)));
  // The 200-byte message behind the 200-byte counts passed to SetBytesProcessed.
  Bytes message = Bytes(200, 'm');

  // Signs a card body with a fixed profile and four contributions; BM_SignCard times this same
  // function.
  static std::string card_text(const Identity& identity) {
    const CardProfile profile{.name = "Benchmark",
                              .emoji = "\U0001F98A",
                              .color = 3,
                              .status = "ready",
                              .gender = "f",
                              .interests = {"chess", "tea", "maps"}};
    Json contributions = Json::object();
    contributions["gm"] = "chess/1";
    contributions["gi"] = "imposter/2";
    contributions["gt"] = "table/1";
    contributions["gx"] = "boards/1";
    return sign_card(identity, write_canonical_json(own_card_body(identity, profile, contributions, 12)));
  }
};

// Built once on first use, so key derivation and card signing stay out of every timing loop.
const Pair& pair() {
  static const Pair p;
  return p;
}

void BM_X25519(benchmark::State& state) {
  // A fixed secret against bob's public key: one X25519 per iteration, the unit in which the seal
  // goal is counted.
  const Bytes secret(32, 9);
  const auto peer = pair().bob.x25519_public;
  for (auto _ : state) benchmark::DoNotOptimize(x25519(secret, peer));
}
BENCHMARK(BM_X25519);

void BM_SealToPeer_200B(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(seal_to_peer(p.alice, p.bob_card, p.message));
  // Counts the 200 plaintext bytes per iteration, not the size of the sealed text.
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SealToPeer_200B);

void BM_OpenSealedJson_200B(benchmark::State& state) {
  const Pair& p = pair();
  const std::string text = seal_to_peer(p.alice, p.bob_card, p.message);
  // Parsing stays inside the loop, so the figure includes what an inbound message costs before it
  // is opened.
  for (auto _ : state) {
    auto envelope = parse_json(text);  // the inbound handler parses the bytes first
    benchmark::DoNotOptimize(open_sealed_json(p.bob, p.alice_card, *envelope));
  }
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_OpenSealedJson_200B);

void BM_SealOpenRoundTrip_200B(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) {
    const std::string text = seal_to_peer(p.alice, p.bob_card, p.message);
    auto envelope = parse_json(text);
    auto opened = open_sealed_json(p.bob, p.alice_card, *envelope);
    // Fails the bench if the envelope does not open, so a fast but broken round trip cannot meet
    // the goal.
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SealOpenRoundTrip_200B);

// Binary packet form on a 4 KiB chunk; there is no JSON parse between seal and open, unlike the
// 200-byte cases.
void BM_SealOpenPacket_4KiB(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes chunk(4096, 'c');
  for (auto _ : state) {
    const Bytes packet = seal_packet_to_peer(p.alice, p.bob_card, chunk);
    benchmark::DoNotOptimize(open_sealed_packet(p.bob, p.alice_card, packet));
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_SealOpenPacket_4KiB);

void BM_EcdsaSign(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(ecdsa_sign(p.alice, p.message));
}
BENCHMARK(BM_EcdsaSign);

// The signature is made once before timing. This case verifies from alice's SPKI bytes, while
// BM_EcdsaVerify_ParsedKey uses the card's already parsed key, so comparing the two shows what
// starting from SPKI bytes adds.
void BM_EcdsaVerify(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes signature = ecdsa_sign(p.alice, p.message);
  for (auto _ : state) {
    if (!ecdsa_verify(p.alice.spki, p.message, signature)) state.SkipWithError("did not verify");
  }
}
BENCHMARK(BM_EcdsaVerify);

void BM_EcdsaVerify_ParsedKey(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes signature = ecdsa_sign(p.alice, p.message);
  for (auto _ : state) {
    if (!ecdsa_verify(p.alice_card.public_key, p.message, signature)) state.SkipWithError("did not verify");
  }
}
BENCHMARK(BM_EcdsaVerify_ParsedKey);

void BM_ParseP256PublicKey(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(parse_p256_public_key(p.alice.spki));
}
BENCHMARK(BM_ParseP256PublicKey);

void BM_DecodeCard(benchmark::State& state) {
  const Pair& p = pair();
  const ByteView card = as_bytes(p.alice_card_text);
  for (auto _ : state) {
    // A card that fails to decode fails the bench rather than timing the refusal path.
    auto decoded = decode_card(card);
    if (!decoded) state.SkipWithError("did not decode");
    benchmark::DoNotOptimize(decoded);
  }
  // Bytes processed is the card text's length on each iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(card.size()));
}
BENCHMARK(BM_DecodeCard);

void BM_SignCard(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(Pair::card_text(p.alice));
}
BENCHMARK(BM_SignCard);

void BM_Sha256_200B(benchmark::State& state) {
  const Pair& p = pair();
  // A single-part hash of the 200-byte message.
  for (auto _ : state) benchmark::DoNotOptimize(sha256_parts({p.message}));
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_Sha256_200B);

void BM_HmacSha256_200B(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes key(32, 'k');
  for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256_parts(key, {p.message}));
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_HmacSha256_200B);

void BM_GcmEncrypt_200B(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes key(32, 'k'), nonce(12, 'n'), ad(50, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(gcm_encrypt(key, nonce, p.message, ad));
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_GcmEncrypt_200B);

// ---- Botan, for the operations OpenSSL and GnuTLS do ----

void BM_Botan_EcdsaSign(benchmark::State& state) {
  // How signing worked before, for the goal that it gets no slower.
  Botan::AutoSeeded_RNG rng;
  // The Botan key is built from alice's 32-byte P-256 scalar, read big-endian, so both signers
  // sign with the same key.
  const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"),
                                    Botan::BigInt(pair().alice.p256_scalar.view().data(), 32));
  const Bytes& message = pair().message;
  for (auto _ : state) {
    // The signer is built on each iteration, so its setup is timed with every DER-encoded
    // signature over SHA-256.
    Botan::PK_Signer signer(key, rng, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
    benchmark::DoNotOptimize(signer.sign_message(message.data(), message.size(), rng));
  }
}
BENCHMARK(BM_Botan_EcdsaSign);

void BM_Botan_Sha256_200B(benchmark::State& state) {
  const Pair& p = pair();
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    // The hash object is created inside the loop, so its construction is timed along with each
    // 200-byte hash.
    auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(p.message.data(), p.message.size());
    hash->final(out.data());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_Botan_Sha256_200B);

void BM_Botan_GcmEncrypt_200B(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes key(32, 'k'), nonce(12, 'n'), ad(50, 'a');
  for (auto _ : state) {
    // The mode is created, keyed and started on each iteration, so setup is part of the figure;
    // finish appends the tag to the buffer.
    auto mode = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::ENCRYPTION);
    mode->set_key(key.data(), key.size());
    mode->set_associated_data(ad.data(), ad.size());
    mode->start(nonce.data(), nonce.size());
    Botan::secure_vector<std::uint8_t> buffer(p.message.begin(), p.message.end());
    mode->finish(buffer);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_Botan_GcmEncrypt_200B);

// ---- OpenSSL's EVP interface, timed as `openssl speed` does ----

struct OpenSslKeys {
  EVP_PKEY* p256 = nullptr;
  OpenSslKeys() {
    // Parses alice's SPKI DER once into an EVP key; d2i_PUBKEY advances the in pointer past what
    // it read.
    const Bytes& spki = pair().alice.spki;
    const unsigned char* in = spki.data();
    p256 = d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size()));
  }
};

void BM_OpenSsl_EcdsaVerify(benchmark::State& state) {
  // `openssl speed ecdsap256`: one context, the digest made beforehand.
  static const OpenSslKeys keys;
  const Pair& p = pair();
  const Bytes signature = ecdsa_sign(p.alice, p.message);
  const auto digest = sha256_parts({p.message});
  // One context is set up for verify and reused across every iteration, then freed after the loop.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys.p256, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    // EVP_PKEY_verify returns 1 only for a good signature; 0 and negative results both count as
    // failure here.
    if (EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
      state.SkipWithError("did not verify");
    }
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSsl_EcdsaVerify);

void BM_OpenSsl_X25519(benchmark::State& state) {
  // What an OpenSSL X25519 would cost us per call: both keys imported, then derived.
  const Bytes secret(32, 9);
  const auto peer = pair().bob.x25519_public;
  for (auto _ : state) {
    // Key import, context and derive all sit inside the loop, and each iteration frees its own
    // objects before the next.
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
    EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    std::array<std::uint8_t, 32> out{};
    // Passed in and out: the capacity of 32 goes in, and the derived secret's length comes back.
    std::size_t length = out.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, other);
    EVP_PKEY_derive(ctx, out.data(), &length);
    benchmark::DoNotOptimize(out);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(other);
    EVP_PKEY_free(own);
  }
}
BENCHMARK(BM_OpenSsl_X25519);

void BM_OpenSsl_HmacSha256_200B(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes key(32, 'k');
  // The MAC algorithm is fetched once, while a context is made and freed on each iteration.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA2-256";
  // Names SHA2-256 as HMAC's digest; a size of 0 makes OpenSSL take the string's own length, and
  // the end marker closes the list.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    std::size_t length = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, p.message.data(), p.message.size());
    EVP_MAC_final(ctx, out.data(), &length, out.size());
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_free(mac);
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_OpenSsl_HmacSha256_200B);

void BM_OpenSsl_Sha256_200B(benchmark::State& state) {
  const Pair& p = pair();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    // One-shot digest with the fetched SHA2-256, skipping the length output.
    EVP_Digest(p.message.data(), p.message.size(), out.data(), nullptr, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_OpenSsl_Sha256_200B);

void BM_OpenSsl_GcmEncrypt_200B(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes key(32, 'k'), nonce(12, 'n'), ad(50, 'a');
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Room for the 200-byte ciphertext plus the 16-byte tag that is stored right after it.
    Bytes out(p.message.size() + 16);
    int length = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
    // A null output buffer makes this update feed the 50 bytes of associated data only.
    EVP_EncryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &length, p.message.data(), static_cast<int>(p.message.size()));
    // GCM final adds no bytes here, but the tag can only be read after it.
    EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
    // Copies the 16-byte tag into the last 16 bytes of out, directly after the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + p.message.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_OpenSsl_GcmEncrypt_200B);

}  // namespace
