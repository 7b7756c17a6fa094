/*
 * Decides what a phone carrier does with one "carry" body and keeps the packets it agrees to hold.
 * accept checks the neighbour gate itself and leaves parsing to the shared reader. When the reader
 * refuses, refusal_of names the reason again. When it accepts, the packet is either returned for
 * this phone or stored in packets_ within the per-neighbour and overall limits. expire sweeps the
 * store by wall-clock time and returns the dropped ids, so the caller can report each one.
 */
#include "carrier.hpp"

#include <algorithm>

#include "korvane/app/extras/extras_payload.hpp"
#include "korvane/core/json.hpp"

namespace korvane::tools {
namespace {

// Needs exactly 16 characters, each 0-9 or a-f: "00ff00ff00ff00ff" passes, while the same text in
// uppercase, or with 15 digits, fails.
bool is_lower_hex_id(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Why the shared reader refused a body, for the refusal event.
std::string refusal_of(std::string_view body, std::string_view origin) {
  // Repeats the reader's gates in the same order so that the first failing one is named. A body
  // that passes the object, "d" and sender checks is reported under the packet gate.
  auto object = read_json_object(body);
  if (!object) return "body is not a JSON object";
  auto destination = json_string(*object, "d");
  if (!destination || !is_lower_hex_id(*destination)) return "destination is not 16 lowercase hex digits";
  if (*destination == origin) return "destination is the sender";
  return "packet is not standard Base64 of at most 2048 bytes";
}

}  // namespace

CarryDecision CarrierStore::accept(std::string_view body, std::string_view origin, bool one_hop,
                                   std::string_view own_id, std::int64_t now_ms) {
  CarryDecision decision;
  if (!one_hop) {
    decision.reason = "not a one-hop neighbour";
    return decision;
  }
  // Parsing, the Base64 check and the expiry clamp all happen in the shared reader; an empty
  // result means some gate refused the body.
  auto carry = app::read_carry_body(body, origin, now_ms);
  if (!carry) {
    decision.reason = refusal_of(body, origin);
    return decision;
  }
  // The id comes from the packet bytes alone, so the same sealed packet handed over by two
  // neighbours gets one id and the second copy is refused as already carried.
  decision.packet = CarriedPacket{.id = app::carry_id(carry->packet),
                                  .destination = std::move(carry->destination),
                                  .origin = std::string(origin),
                                  .packet = std::move(carry->packet),
                                  .expires = carry->expires};
  // A packet addressed to this phone is returned without being stored, so it never counts against
  // either limit.
  if (decision.packet.destination == own_id) {
    decision.kind = CarryDecision::Kind::kForMe;
    return decision;
  }
  // Linear count over every held packet whose origin is this neighbour, used by the per-neighbour
  // limit below.
  const auto from_origin =
      std::count_if(packets_.begin(), packets_.end(), [&](const auto& entry) { return entry.second.origin == origin; });
  // The checks run in a fixed order: duplicate, then the neighbour's 20, then the overall 200. For
  // example, a new id from a neighbour already holding 20 is refused on the second check even when
  // only 150 are held in all.
  if (packets_.contains(decision.packet.id)) {
    decision.reason = "already carried";
  } else if (static_cast<std::size_t>(from_origin) >= kCarryPerNeighbour) {
    decision.reason = "20 packets of this neighbour are held";
  } else if (packets_.size() >= kCarryInAll) {
    decision.reason = "200 packets are held";
  } else {
    decision.kind = CarryDecision::Kind::kHeld;
    packets_[decision.packet.id] = decision.packet;
  }
  return decision;
}

std::vector<std::string> CarrierStore::expire(std::int64_t now_ms) {
  std::vector<std::string> gone;
  for (auto it = packets_.begin(); it != packets_.end();) {
    // Strictly before now: a packet whose expiry equals now_ms survives this sweep.
    if (it->second.expires < now_ms) {
      gone.push_back(it->first);
      // erase returns the next iterator, so the loop stays valid while entries are removed.
      it = packets_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

}  // namespace korvane::tools
