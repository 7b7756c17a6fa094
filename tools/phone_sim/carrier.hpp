// A carrier phone: it takes sealed packets that a one-hop neighbour hands it for someone absent
// ("carry" payloads), holds them within the same bounds a desktop carrier keeps, and hands each
// on by route once its destination can be reached. The packets stay sealed for their destination:
// a carrier reads only the destination and the expiry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/bytes.hpp"

namespace korvane::tools {

inline constexpr std::size_t kCarryPerNeighbour = 20;
inline constexpr std::size_t kCarryInAll = 200;

struct CarriedPacket {
  std::string id{};           // the first 24 hex digits of the packet's SHA-256
  std::string destination{};  // 16 lowercase hex digits
  std::string origin{};       // the neighbour that handed it over
  Bytes packet{};             // the sealed envelope, at most 2048 bytes
  std::int64_t expires = 0;   // wall-clock ms
};

// What became of one "carry" body: held, for this phone itself, or refused with a reason.
struct CarryDecision {
  enum class Kind { kHeld, kForMe, kRefused } kind = Kind::kRefused;
  CarriedPacket packet{};
  std::string reason{};
};

class CarrierStore {
 public:
  // The gates in order: the sender one hop away; a JSON object body; "d" 16 lowercase hex digits
  // other than the sender; "p" standard padded Base64 of at most 2048 bytes. A packet for
  // `own_id` is handed back as kForMe and not held. Otherwise "x" is clamped to [now, now + 1 day]
  // and the packet is held unless it is held already, its neighbour has 20 held or 200 are held.
  CarryDecision accept(std::string_view body, std::string_view origin, bool one_hop, std::string_view own_id,
                       std::int64_t now_ms);

  // Drops the packets whose expiry lies before now; their ids.
  std::vector<std::string> expire(std::int64_t now_ms);

  const std::map<std::string, CarriedPacket>& packets() const { return packets_; }
  void remove(const std::string& id) { packets_.erase(id); }

 private:
  std::map<std::string, CarriedPacket> packets_{};  // by id
};

}  // namespace korvane::tools
