#include "korvane/core/random.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace korvane {
namespace {

RandomSource& override_source() {
  static RandomSource source;
  return source;
}

void fill_from_os(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes a call.
  while (!out.empty()) {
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

void set_random_source_for_testing(RandomSource source) { override_source() = std::move(source); }

RandomSource seeded_random_source(std::uint64_t seed) {
  auto state = std::make_shared<std::uint64_t>(seed);
  return [state](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(splitmix64(*state));
  };
}

void fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvane
