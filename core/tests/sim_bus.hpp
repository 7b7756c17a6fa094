// A simulated message bus for the game exchanges: it drops, duplicates and reorders what the
// engines send, deterministically for a seed.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvane/core/games/engine.hpp"

namespace korvane::games::testing_support {

struct Envelope {
  std::string from{};
  std::string to{};
  std::string group{};
  std::string body{};
};

struct BusFaults {
  int drop_percent = 20;
  int duplicate_percent = 15;
  bool reorder = true;
};

class SimBus {
 public:
  SimBus(std::uint64_t seed, BusFaults faults) : rng_(seed), faults_(faults) {}

  // Every message handed to the bus, before faults: what went "on the air".
  const std::vector<Envelope>& sent() const { return sent_; }
  bool empty() const { return queue_.empty(); }
  std::mt19937_64& rng() { return rng_; }

  void post(const std::string& from, const GameMessageOut& message) {
    Envelope envelope{.from = from, .to = message.to, .group = message.group, .body = message.body};
    sent_.push_back(envelope);
    if (percent() < faults_.drop_percent) return;
    queue_.push_back(envelope);
    if (percent() < faults_.duplicate_percent) queue_.push_back(envelope);
  }

  std::optional<Envelope> take() {
    if (queue_.empty()) return std::nullopt;
    const std::size_t index = faults_.reorder ? rng_() % queue_.size() : 0;
    Envelope envelope = std::move(queue_[index]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
    return envelope;
  }

  int percent() { return static_cast<int>(rng_() % 100); }

 private:
  std::mt19937_64 rng_;
  BusFaults faults_;
  std::vector<Envelope> queue_{};
  std::vector<Envelope> sent_{};
};

}  // namespace korvane::games::testing_support
