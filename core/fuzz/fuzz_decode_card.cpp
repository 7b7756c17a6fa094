// Peer cards arrive from any peer on the mesh.
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::core;
  auto card = decode_card({data, size});
  if (!card) return 0;  // refusing is fine; crashing, leaking or UB is not
  // What a decoded card promises its users.
  if (card->name.empty() || card->emoji.empty() || card->interests.size() > 5) __builtin_trap();
  if (card->id != peer_id_from_keys(card->x25519, card->spki) || !is_p256_spki(card->spki)) __builtin_trap();
  if (decode_card({data, size}) != card) __builtin_trap();
  return 0;
}
