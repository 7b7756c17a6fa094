// Card bodies signed with one fixed key: a changed body still carries a valid signature, so the
// checks after it (layout, keys, every field rule) are reached, which raw card texts almost never
// do. The saved inputs are bodies naming that key; a body naming another key fails the signature,
// as it must.
#include <string>
#include <string_view>

#include "crypto_fuzz_fixture.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::core;
  const Identity& signer = fuzzing::sender();
  const std::string text = sign_card(signer, std::string_view(reinterpret_cast<const char*>(data), size));
  auto card = decode_card(as_bytes(text));
  if (!card) return 0;  // refusing is fine; crashing, leaking or UB is not
  // What a decoded card promises its users; only the signer's key can have signed it.
  if (card->name.empty() || card->emoji.empty() || card->interests.size() > 5) __builtin_trap();
  if (card->id != peer_id_from_keys(card->x25519, card->spki) || card->spki != signer.spki) __builtin_trap();
  if (decode_card(as_bytes(text)) != card) __builtin_trap();
  return 0;
}
