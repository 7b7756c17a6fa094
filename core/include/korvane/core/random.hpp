// The OS random source. Everything random in the system (identity secrets, ephemeral keys,
// nonces, message and game ids, the router's seed) draws from here, so tests can substitute a
// deterministic source for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "korvane/core/bytes.hpp"

namespace korvane {

// Fills `out` from getentropy. The program stops with "the OS random source is unavailable"
// when the source fails.
void os_random_fill(std::span<std::uint8_t> out);
Bytes os_random_bytes(std::size_t count);

// Replaces the source for tests; an empty function restores getentropy. Not thread-safe: set it
// before anything else draws.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
void set_random_source_for_testing(RandomSource source);

// A deterministic source for tests: a counter-mode stream from `seed`.
RandomSource seeded_random_source(std::uint64_t seed);

// Stops the program with `message` on standard error: for failures that must never happen.
[[noreturn]] void fatal(const char* message);

}  // namespace korvane
