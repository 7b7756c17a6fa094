// Goals on one core: a seal + open round trip of a 200-byte message within 1.3x the cost of its
// five X25519 operations (BM_X25519 x 5), and card decode + verify within 1.2x one P-256 verify
// (BM_EcdsaVerify).
#include <benchmark/benchmark.h>

#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/seal.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

Identity fixed_identity(std::uint8_t x25519_fill, std::uint8_t scalar_last) {
  Bytes scalar(32, 0x11);
  scalar[31] = scalar_last;
  return *identity_from_secrets(Bytes(32, x25519_fill), scalar);
}

struct Pair {
  Identity alice = fixed_identity(1, 2);
  Identity bob = fixed_identity(3, 4);
  std::string alice_card_text = card_text(alice);
  PeerCard alice_card = *decode_card(as_bytes(alice_card_text));
  PeerCard bob_card = *decode_card(as_bytes(card_text(bob)));
  Bytes message = Bytes(200, 'm');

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

const Pair& pair() {
  static const Pair p;
  return p;
}

void BM_X25519(benchmark::State& state) {
  const Bytes secret(32, 9);
  const auto peer = pair().bob.x25519_public;
  for (auto _ : state) benchmark::DoNotOptimize(x25519(secret, peer));
}
BENCHMARK(BM_X25519);

void BM_SealToPeer_200B(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(seal_to_peer(p.alice, p.bob_card, p.message));
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SealToPeer_200B);

void BM_OpenSealedJson_200B(benchmark::State& state) {
  const Pair& p = pair();
  const std::string text = seal_to_peer(p.alice, p.bob_card, p.message);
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
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SealOpenRoundTrip_200B);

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

void BM_EcdsaVerify(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes signature = ecdsa_sign(p.alice, p.message);
  for (auto _ : state) {
    if (!ecdsa_verify(p.alice.spki, p.message, signature)) state.SkipWithError("did not verify");
  }
}
BENCHMARK(BM_EcdsaVerify);

void BM_DecodeCard(benchmark::State& state) {
  const Pair& p = pair();
  const ByteView card = as_bytes(p.alice_card_text);
  for (auto _ : state) {
    auto decoded = decode_card(card);
    if (!decoded) state.SkipWithError("did not decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(card.size()));
}
BENCHMARK(BM_DecodeCard);

void BM_SignCard(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(Pair::card_text(p.alice));
}
BENCHMARK(BM_SignCard);

}  // namespace
