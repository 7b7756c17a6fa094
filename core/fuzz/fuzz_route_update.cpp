// Route-update decoding: whatever decodes re-encodes to an update that decodes to the same rows.
#include <cstddef>
#include <cstdint>

#include "korvane/core/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::core;
  auto update = decode_route_update({data, size});
  if (!update) return 0;
  auto again = decode_route_update(encode_route_update(*update));
  if (!again || again->full_table != update->full_table || again->entries.size() != update->entries.size())
    __builtin_trap();
  for (std::size_t i = 0; i < update->entries.size(); ++i) {
    const auto& a = update->entries[i];
    const auto& b = again->entries[i];
    if (a.peer_id != b.peer_id || a.sequence != b.sequence || a.metric != b.metric || a.card_version != b.card_version)
      __builtin_trap();
  }
  return 0;
}
