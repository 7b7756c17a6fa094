/*
 * Fills buffers with random bytes from the OS through getentropy, or from a test source once one
 * is installed, which then receives every fill. random_below reads `width` bytes as a
 * little-endian number and redraws until it falls below the largest multiple of n, so the final
 * modulo gives every result equal weight. RandomBits draws eight bytes from its own source, or
 * from the shared fill when it has none. The seeded factories keep their generator state behind a
 * shared_ptr, so every copy of a returned source advances one shared stream.
 */
#include "korvane/core/random.hpp"

#include <unistd.h>

#include <array>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace korvane {
namespace {

// A single override shared by all callers. It is built empty on first use, and an empty source
// tests false, so fills fall through to the OS.
RandomSource& override_source() {
  static RandomSource source;
  return source;
}

void fill_from_os(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes a call.
  while (!out.empty()) {
    // The buffer goes in chunks: 600 bytes take calls of 256, 256 and 88.
    const std::size_t n = out.size() < 256 ? out.size() : 256;
    if (getentropy(out.data(), n) != 0) fatal("the OS random source is unavailable");
    out = out.subspan(n);
  }
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t read_u64_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  // Bytes are read little-endian, so bytes[0] is the lowest byte. With fewer than eight bytes the
  // high bits stay zero.
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

void os_random_fill(std::span<std::uint8_t> out) {
  if (const RandomSource& source = override_source()) {
    source(out);
    return;
  }
  fill_from_os(out);
}

Bytes os_random_bytes(std::size_t count) {
  Bytes out(count);
  os_random_fill(out);
  return out;
}

std::uint64_t random_below(std::uint64_t n, std::size_t width) {
  assert(n >= 1 && width >= 1 && width <= 8);
  assert(width == 8 || n <= std::uint64_t{1} << (8 * width));
  // Example: width 1, n 10 gives 256/10 = 25 and zone 250. Draws 250 to 255 are redrawn, leaving
  // each residue 25 draws. With width 8, 2^64 does not fit, so max is used instead.
  const std::uint64_t zone =
      width == 8 ? n * (std::numeric_limits<std::uint64_t>::max() / n) : n * ((std::uint64_t{1} << (8 * width)) / n);
  std::array<std::uint8_t, 8> bytes{};
  for (;;) {
    const std::span<std::uint8_t> drawn = std::span(bytes).first(width);
    os_random_fill(drawn);
    const std::uint64_t value = read_u64_le(drawn);
    if (value < zone) return value % n;
  }
}

RandomBits::result_type RandomBits::operator()() {
  std::array<std::uint8_t, 8> bytes{};
  if (source_) {
    source_(bytes);
  } else {
    os_random_fill(bytes);
  }
  return read_u64_le(bytes);
}

void set_random_source_for_testing(RandomSource source) { override_source() = std::move(source); }

RandomSource seeded_random_source(std::uint64_t seed) {
  auto state = std::make_shared<std::uint64_t>(seed);
  return [state](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(splitmix64(*state));
  };
}

RandomSource simulation_random_source(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  // Whole outputs only: every caller draws 8 bytes at a time through RandomBits.
  return [engine](std::span<std::uint8_t> out) {
    // A trailing chunk shorter than eight bytes takes the low bytes of one output and drops the
    // rest.
    for (std::size_t i = 0; i < out.size(); i += 8) {
      const std::uint64_t value = (*engine)();
      for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k)
        out[i + k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
  };
}

void fatal(const char* message) {
  // abort need not flush stdio, so the flush makes sure the message is written first.
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvane
