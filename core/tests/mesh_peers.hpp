// Test peers for the mesh suites: deterministic identities and their signed cards.
#pragma once

#include <cstddef>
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
// A version-1 card of `peer` padded with a member receivers ignore until the text is `size` bytes
// long (a few bytes over at most): the largest card a hostile neighbour can make the node repeat.
std::string padded_card_of(const TestPeer& peer, std::size_t size);

}  // namespace korvane::core::testing_peers
