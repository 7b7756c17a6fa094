// Test peers for the mesh suites: deterministic identities and their signed cards.
#pragma once

#include <cstdint>
#include <string>

#include "korvane/core/crypto.hpp"

namespace korvane::core::testing_peers {

struct TestPeer {
  Identity identity{};
  std::uint64_t id = 0;
  std::string card{};  // version 1, visible
};

// The same `seed` always gives the same identity. `x25519_seed` lets two peers share an X25519
// key while their signing keys (and so their ids) differ; 0 means "same as seed".
TestPeer make_peer(std::uint64_t seed, std::uint64_t x25519_seed = 0);
// A card of `peer` with the given version, hidden when `ghost`.
std::string card_of(const TestPeer& peer, std::uint16_t version, bool ghost = false);

}  // namespace korvane::core::testing_peers
