// What a simulated phone does to frames it passes on for others: the `relay_loss` switch drops
// each routed or flooded frame relayed on a link with a set chance, from a seeded generator so a
// run can be repeated.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>

#include "korvane/core/bytes.hpp"

namespace korvane::tools {

// A routed or flooded frame whose originator is someone else: what this phone relays or re-floods.
// Its own sends, hellos, tables and card traffic are not relayed frames.
bool is_relayed_frame(ByteView frame, std::uint64_t own_id);

// The seed a phone uses when the topology gives none: a hash of its name, so phones differ and a
// run repeats.
std::uint64_t default_relay_seed(std::string_view phone_name);

class RelayLoss {
 public:
  void set(double chance, std::uint64_t seed) {
    chance_ = chance;
    random_.seed(seed);
  }
  double chance() const { return chance_; }

  // One draw per relayed frame on one link; counts what it saw.
  bool drop() {
    ++relayed_;
    if (chance_ <= 0) return false;
    // 53 random bits as a fraction in [0, 1): the same sequence on every standard library.
    const double draw = static_cast<double>(random_() >> 11) * 0x1.0p-53;
    const bool dropped = draw < chance_;
    if (dropped) ++dropped_;
    return dropped;
  }
  std::uint64_t relayed() const { return relayed_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  double chance_ = 0;
  std::mt19937_64 random_{};
  std::uint64_t relayed_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace korvane::tools
