// A simulated message bus for the game exchanges: it drops, duplicates and reorders what the
// engines send, deterministically for a seed. BusMatch plays whole host/member matches over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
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

template <class State>
struct BusNode {
  State state{};
  std::vector<GameNotice> notices{};
};

// A whole match between devices of one engine over a lossy bus. `Engine` (the test's match
// class) supplies:
//   GameOutputs receive(State&, const Envelope&)   one delivered message
//   GameOutputs outbox(State&)
//   void act(BusNode<State>&)                       the device's user does something (or nothing)
//   void check_secrecy(const BusNode<State>&, const GameMessageOut&)  every message put on the bus
//   bool finished(const Game&)                      the host's record is over
//   records(const State&)                           the device's records
template <class Engine, class State>
class BusMatch {
 public:
  using Node = BusNode<State>;

  explicit BusMatch(std::uint64_t seed) : bus_(seed, BusFaults{}) {}

  Node& host() { return nodes_.front(); }
  std::vector<Node>& nodes() { return nodes_; }
  const SimBus& bus() const { return bus_; }

  // Delivers, flushes outboxes and acts at random until the match is over and everybody has
  // confirmed the final state.
  bool run(int max_steps) {
    for (int step = 0; step < max_steps; ++step) {
      const int what = bus_.percent();
      if (what < 55) {
        deliver_one();
      } else if (what < 75) {
        Node& node = nodes_[bus_.rng()() % nodes_.size()];
        take(node, engine().outbox(node.state));
      } else {
        engine().act(nodes_[bus_.rng()() % nodes_.size()]);
      }
      if (step % 50 == 0 && settled()) return true;
    }
    return settled();
  }

 protected:
  Engine& engine() { return static_cast<Engine&>(*this); }

  Node& node_of(const std::string& id) {
    for (Node& node : nodes_) {
      if (node.state.own_id == id) return node;
    }
    ADD_FAILURE() << "no node " << id;
    return nodes_.front();
  }

  // What a step of `node` gave: messages go on the bus, chat lines are kept.
  void take(Node& node, const GameOutputs& outputs) {
    for (const auto& item : outputs) {
      if (const auto* message = std::get_if<GameMessageOut>(&item)) {
        engine().check_secrecy(node, *message);
        bus_.post(node.state.own_id, *message);
      } else if (const auto* notice = std::get_if<GameNotice>(&item)) {
        node.notices.push_back(*notice);
      }
    }
  }

  void deliver_one() {
    auto envelope = bus_.take();
    if (!envelope) return;
    Node& to = node_of(envelope->to);
    take(to, engine().receive(to.state, *envelope));
  }

  bool settled() {
    const auto& game = Engine::records(host().state).front();
    if (!engine().finished(game)) return false;
    for (const Node& node : nodes_) {
      if (node.state.own_id == game.host) continue;
      const auto& records = Engine::records(node.state);
      if (records.empty() || !records.front().pending.empty()) return false;
      bool acked = false;
      for (const auto& [member, revision] : game.acknowledgements) {
        acked = acked || (member == node.state.own_id && revision == game.revision);
      }
      if (!acked) return false;
    }
    return true;
  }

  SimBus bus_;
  std::vector<Node> nodes_{};
};

inline int count_ending(const std::vector<GameNotice>& notices, std::string_view word) {
  int n = 0;
  for (const auto& notice : notices) n += notice.id.ends_with(word) ? 1 : 0;
  return n;
}

// Every device saw one invitation, one start and one result line, and no close line.
template <class Node>
void expect_one_line_per_event(const Node& node) {
  EXPECT_EQ(count_ending(node.notices, ":invite"), 1) << node.state.own_id;
  EXPECT_EQ(count_ending(node.notices, ":start"), 1) << node.state.own_id;
  EXPECT_EQ(count_ending(node.notices, ":result"), 1) << node.state.own_id;
  EXPECT_EQ(count_ending(node.notices, ":close"), 0) << node.state.own_id;
}

// `usual` seeds by default; KOR_SLOW_TESTS=1 runs twenty.
inline std::vector<std::uint64_t> bus_seeds(std::uint64_t usual) {
  const char* slow = std::getenv("KOR_SLOW_TESTS");
  const std::uint64_t count = slow != nullptr && std::string_view(slow) == "1" ? 20 : usual;
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = 1; seed <= count; ++seed) seeds.push_back(seed);
  return seeds;
}

}  // namespace korvane::games::testing_support
