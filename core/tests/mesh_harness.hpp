// An in-memory mesh for tests: routers joined by virtual links that cut every frame into link
// fragments at each end's write size and reassemble them on the other side, all driven by one
// virtual clock. Nothing sleeps: run_until jumps from one due time to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"
#include "mesh_peers.hpp"

namespace korvane::core::testing_peers {

struct SimNode {
  TestPeer peer{};
  RouterState router{};
  std::vector<Delivered> delivered{};
  std::vector<CardLearned> learned{};
  std::uint32_t fragment_counter = 1;  // one counter for all of the node's links, as the transport keeps
};

// One end of a virtual link: the node, its name for the link, the size it writes with, and its
// reassembly table for what arrives.
struct SimEnd {
  std::size_t node = 0;
  LinkKey key{};
  std::uint64_t write_size = 512;
  ReassemblyTable reassembly{};
  std::uint64_t busy_until = 0;  // last fragment leaving this end
};

struct SimLink {
  SimEnd ends[2]{};
  bool up = true;
  bool muted = false;  // up, but every fragment is lost (a link that died without noticing)
};

// Every mesh frame handed to a link, as the sender wrote it.
struct SentRecord {
  std::uint64_t time = 0;
  std::size_t from = 0;
  std::size_t to = 0;
  FrameHeader header{};
  Bytes payload{};
};

struct MeshOptions {
  std::uint64_t fragment_ms = 2;  // time one fragment takes on the air
  std::int32_t rssi = -50;
};

class MeshSim {
 public:
  explicit MeshSim(MeshOptions options = {}) : options_(options) {}

  // A node with its own identity (seeded by its index) and its own card set in its router.
  std::size_t add_node();
  // Brings a link up between two nodes; each end writes with its own size.
  std::size_t connect(std::size_t a, std::size_t b, std::uint64_t write_size_a = 512, std::uint64_t write_size_b = 512);
  // Both ends lose the link; fragments in flight are lost.
  void disconnect(std::size_t link);
  void set_muted(std::size_t link, bool muted) { links_[link].muted = muted; }

  void run_until(std::uint64_t time);
  void run_for(std::uint64_t ms) { run_until(now_ + ms); }
  std::uint64_t now() const { return now_; }

  // A frame written by `node` on its end of `link` as it stands, past its router: what a hostile
  // neighbour sends.
  void inject(std::size_t node, std::size_t link, const Bytes& frame);

  // The application's send on node `from`, then the resulting outputs carried out.
  bool send(std::size_t from, std::uint64_t destination, const Bytes& payload, bool flood);

  SimNode& node(std::size_t i) { return nodes_[i]; }
  std::size_t node_count() const { return nodes_.size(); }
  std::uint64_t id(std::size_t i) const { return nodes_[i].peer.id; }
  const SimLink& link(std::size_t i) const { return links_[i]; }
  std::size_t link_count() const { return links_.size(); }
  const std::vector<SentRecord>& sent() const { return sent_; }
  std::size_t fragments_written() const { return fragments_written_; }
  // Links each node's router closed as duplicates, by the closing node's key.
  const std::vector<std::pair<std::size_t, LinkKey>>& closed() const { return closed_; }

  // The route a node holds to another node, if any.
  const RouteEntry* route(std::size_t from, std::size_t to) const;
  // The node's key for its end of the link to `other` that is up, if any.
  std::optional<LinkKey> key_towards(std::size_t node, std::size_t other) const;

 private:
  struct InFlight {
    std::uint64_t due = 0;
    std::uint64_t order = 0;
    std::size_t link = 0;
    int to_end = 0;
    Bytes fragment{};
  };

  void settle(std::uint64_t time);
  void flush(std::size_t node);
  void write_frame(std::size_t node, const LinkKey& key, const Bytes& frame);
  std::optional<std::pair<std::size_t, int>> find_end(std::size_t node, std::string_view key) const;
  std::optional<std::uint64_t> next_event() const;

  MeshOptions options_;
  std::vector<SimNode> nodes_;
  std::vector<SimLink> links_;
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, InFlight> in_flight_;
  std::vector<SentRecord> sent_;
  std::vector<std::pair<std::size_t, LinkKey>> closed_;
  std::uint64_t now_ = 0;
  std::uint64_t order_ = 0;
  std::size_t fragments_written_ = 0;
};

}  // namespace korvane::core::testing_peers
