// Goals on one core: an 8,192-byte chunk frame sealed, and opened, at 20 MB/s or more each (a fresh
// ephemeral key per chunk); on_chunk taking in a 4 MiB file in tmpfs, the final check and rename
// included, at 200 MB/s or more; save_transfers of 1,000 announcements carrying 12,000-character
// thumbs (the 2-second tick's save while dirty) under 100 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/transfer.hpp"
#include "korvane/core/transfer_file.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

// Deterministic keys: a 0x11-filled scalar ending in scalar_last, with an X25519 secret of
// x25519_fill bytes.
Identity fixed_identity(std::uint8_t x25519_fill, std::uint8_t scalar_last) {
  Bytes scalar(32, 0x11);
  scalar[31] = scalar_last;
  return *identity_from_secrets(Bytes(32, x25519_fill), scalar);
}

// A signed card over canonical JSON, decoded below into the PeerCard that the other side seals or
// opens with.
std::string card_text(const Identity& identity) {
  const CardProfile profile{.name = "Bench", .emoji = "\U0001F98A", .color = 3, .status = "", .gender = "f"};
  return sign_card(identity, write_canonical_json(own_card_body(identity, profile, Json::object(), 1)));
}

// alice seals to bob_card and bob opens with alice_card. The frame is chunk 7 of a 20-character
// file id, carrying kChunkSize bytes of 0x5A.
struct Pair {
  Identity alice = fixed_identity(1, 2);
  Identity bob = fixed_identity(3, 4);
  PeerCard alice_card = *decode_card(as_bytes(card_text(alice)));
  PeerCard bob_card = *decode_card(as_bytes(card_text(bob)));
  Bytes frame = build_chunk_frame("abcdef0123456789abcd", 7, Bytes(kChunkSize, 0x5A));
};

// Built once: identities, cards and frame stay outside the timed loops.
const Pair& pair() {
  static const Pair p;
  return p;
}

void BM_SealChunk_8KiB(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(seal_packet_to_peer(p.alice, p.bob_card, p.frame));
  // Counts the plaintext frame size, not the sealed packet size, toward throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.frame.size()));
}
BENCHMARK(BM_SealChunk_8KiB);

void BM_OpenChunk_8KiB(benchmark::State& state) {
  const Pair& p = pair();
  // Sealed once, then the same packet is opened every iteration.
  const Bytes packet = seal_packet_to_peer(p.alice, p.bob_card, p.frame);
  for (auto _ : state) {
    auto opened = open_sealed_packet(p.bob, p.alice_card, packet);
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.frame.size()));
}
BENCHMARK(BM_OpenChunk_8KiB);

// A fresh folder in tmpfs (or KORVANE_BENCH_DIR), removed at the end.
struct BenchFolder {
  BenchFolder() {
    const char* chosen = std::getenv("KORVANE_BENCH_DIR");
    // Order of preference: KORVANE_BENCH_DIR if set and non-empty, else /dev/shm when it is a
    // directory, else the system temp directory.
    std::filesystem::path base = chosen != nullptr && *chosen != '\0'        ? std::filesystem::path(chosen)
                                 : std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                             : std::filesystem::temp_directory_path();
    std::string pattern = (base / "korvane-transfer-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place; path stays empty if creation fails.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~BenchFolder() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path{};
};

void BM_OnChunk_4MiB(benchmark::State& state) {
  BenchFolder folder;
  Bytes data(static_cast<std::size_t>(kMaxFileSize));
  // Byte i is (i*131+7) mod 256, so the content varies and the SHA-256 below covers real data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  Meta meta;
  meta.fid = "benchfile0123456789a";
  meta.name = "bench";
  meta.size = kMaxFileSize;
  meta.sha = sha256_hex(data);
  meta.n = chunk_count(meta.size);
  std::vector<Bytes> frames;
  for (std::uint32_t i = 0; i < meta.n; ++i) {
    // Each frame takes a full kChunkSize slice, so this relies on kMaxFileSize being a whole
    // number of chunks.
    frames.push_back(build_chunk_frame(meta.fid, i, ByteView(data).subspan(std::size_t{i} * kChunkSize, kChunkSize)));
  }
  for (auto _ : state) {
    // Untimed reset: remove the previous run's finished file, start a fresh State and announce the
    // file again, so each iteration receives it from scratch.
    state.PauseTiming();
    std::filesystem::remove(folder.path / meta.fid);
    State transfers;
    transfers.folder = folder.path;
    (void)note_announcement(transfers, 1, "0000000000000001", meta, 1);
    state.ResumeTiming();
    TransferActions last;
    // Only the last chunk's actions are kept; a complete file yields two, the second being
    // Finished.
    for (const Bytes& frame : frames) last = on_chunk(transfers, 1, frame, 2);
    if (last.size() != 2 || !std::holds_alternative<transfer_action::Finished>(last[1])) {
      state.SkipWithError("the file did not finish");
    }
  }
  // Counts kMaxFileSize bytes per iteration.
  state.SetBytesProcessed(state.iterations() * kMaxFileSize);
}
BENCHMARK(BM_OnChunk_4MiB)->Unit(benchmark::kMillisecond);

void BM_SaveTransfers_1000Announcements(benchmark::State& state) {
  BenchFolder folder;
  State transfers;
  transfers.folder = folder.path;
  const std::string thumb(12000, 'Q');
  for (int i = 0; i < 1000; ++i) {
    char fid[21];
    // "file" plus 16 digits makes 20 characters, matching the length of the other file ids; 21
    // bytes leave room for the terminator.
    std::snprintf(fid, sizeof fid, "file%016d", i);
    Meta meta;
    meta.fid = fid;
    meta.name = "photo.webp";
    meta.mime = "image/webp";
    meta.size = 300000;
    meta.sha = std::string(64, 'e');
    meta.n = chunk_count(meta.size);
    meta.w = 1280;
    meta.h = 960;
    meta.thumb = thumb;
    transfers.announced[fid] = Announced{.from = 0xFEDCBA9876543210ull, .convo = "fedcba9876543210", .meta = meta};
  }
  for (auto _ : state) {
    // Set before every call so each save sees a dirty state, as the tick's save does.
    transfers.dirty = true;
    if (!save_transfers(transfers)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveTransfers_1000Announcements)->Unit(benchmark::kMillisecond);

}  // namespace
