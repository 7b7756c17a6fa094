// The one random source. Everything random in the system (identity secrets, ephemeral keys,
// nonces, message and game ids, game draws, the router's seed, the simulated radio's seed)
// draws from here, so tests can substitute a deterministic source for the whole process.
//
// Code that needs a long stream of numbers (the router, the simulated radio's noise) draws a
// seed from the source once and runs a seeded stream from it, so a run stays repeatable from
// its seed and draws nothing from the OS per number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>

#include "korvane/core/bytes.hpp"

namespace korvane {

// Fills `out` from getentropy, or from the source a test set. The program stops with "the OS
// random source is unavailable" when getentropy fails.
void os_random_fill(std::span<std::uint8_t> out);
Bytes os_random_bytes(std::size_t count);

// A number in [0, n) without bias: `width` bytes of the source at a time, read little-endian,
// drawn again while the value lies in the incomplete top zone (from n * floor(2^(8 width) / n)
// up; for eight bytes from n * floor((2^64 - 1) / n) up).
// Requires: n >= 1, 1 <= width <= 8 and n <= 2^(8 width).
std::uint64_t random_below(std::uint64_t n, std::size_t width = 8);

// Replaces the source for tests; an empty function restores getentropy. Not thread-safe: set it
// before anything else draws.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
void set_random_source_for_testing(RandomSource source);

// A deterministic source for tests: a counter-mode stream from `seed`.
RandomSource seeded_random_source(std::uint64_t seed);

// The stream a simulation seed names: std::mt19937_64 from `seed`, each output as 8 bytes
// little-endian. Seeds given to the simulated radio keep naming the same runs.
RandomSource simulation_random_source(std::uint64_t seed);

// A <random> generator over a source: 64 bits a call, from 8 bytes read little-endian. Without a
// source it draws from os_random_fill.
class RandomBits {
 public:
  using result_type = std::uint64_t;
  RandomBits() = default;
  explicit RandomBits(RandomSource source) : source_(std::move(source)) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();

 private:
  RandomSource source_{};
};

// Stops the program with `message` on standard error: for failures that must never happen.
[[noreturn]] void fatal(const char* message);

}  // namespace korvane
