/*
 * Picks out the frames the relay-loss switch applies to and derives a repeatable per-phone seed
 * from the phone's name.
 */
#include "relay.hpp"

#include "korvane/core/wire.hpp"

namespace korvane::tools {

// An undecodable frame is never relayed, and routed or flooded frames this phone originated are
// excluded.
bool is_relayed_frame(ByteView frame, std::uint64_t own_id) {
  auto header = core::decode_frame_header(frame);
  if (!header) return false;
  const bool payload = header->kind == core::FrameKind::kRouted || header->kind == core::FrameKind::kFlooded;
  return payload && header->source != own_id;
}

std::uint64_t default_relay_seed(std::string_view phone_name) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (const char c : phone_name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace korvane::tools
