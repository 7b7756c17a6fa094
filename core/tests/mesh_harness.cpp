/*
 * Drives the mesh declared in the header. Each public call first brings the routers it touches to
 * the virtual time, then calls into them, then flushes their outputs. flush cuts frames to send
 * into fragments queued in in_flight_ by due time, records deliveries and learned cards, and turns
 * a router's link closing into a disconnect of both ends. settle and run_until drain due router
 * actions and due fragments. Fragments are reassembled at the receiving end before its router sees
 * the frame.
 */
#include "mesh_harness.hpp"

#include <cstdlib>
#include <string>

#include "korvane/core/overloaded.hpp"

namespace korvane::core::testing_peers {

namespace {

// The last twelve hex digits are the link index (eight) followed by the end (four). For example,
// link 3 end 1 ends in "000000030001", so every end of every link gets a distinct key.
std::string link_key(std::size_t link, int end) {
  char text[64];
  std::snprintf(text, sizeof text, "c:00000000-0000-4000-8000-%08zx%04x", link, end);
  return text;
}

}  // namespace

std::size_t MeshSim::add_node() {
  const std::size_t index = nodes_.size();
  SimNode node{.peer = make_peer(1000 + index)};
  // The clock is advanced before set_own_card so the card is set at the current virtual time.
  node.router = new_router_state(node.peer.id, 0x5EED0000 + index);
  advance_router_clock(node.router, now_);
  set_own_card(node.router, node.peer.card, 1, false);
  nodes_.push_back(std::move(node));
  // The new node has no links yet, so any frame it asks to send finds no end in write_frame and is
  // dropped.
  flush(index);
  return index;
}

// The link is pushed before add_link runs. Outputs flushed right after it can then find both ends
// through find_end.
std::size_t MeshSim::connect(std::size_t a, std::size_t b, std::uint64_t write_size_a, std::uint64_t write_size_b) {
  const std::size_t index = links_.size();
  SimLink link;
  link.ends[0] = SimEnd{.node = a, .key = link_key(index, 0), .write_size = write_size_a};
  link.ends[1] = SimEnd{.node = b, .key = link_key(index, 1), .write_size = write_size_b};
  links_.push_back(std::move(link));
  for (int end = 0; end < 2; ++end) {
    const SimEnd& e = links_[index].ends[end];
    advance_router_clock(nodes_[e.node].router, now_);
    add_link(nodes_[e.node].router, e.key, options_.rssi, e.write_size);
  }
  flush(a);
  flush(b);
  return index;
}

// The early return makes a second call harmless. This matters because a router can ask to close a
// link that a flush inside this very call has just taken down.
void MeshSim::disconnect(std::size_t index) {
  SimLink& link = links_[index];
  if (!link.up) return;
  link.up = false;
  // Fragments still queued for this link are erased, so none arrives after the routers have
  // dropped it.
  std::erase_if(in_flight_, [index](const auto& entry) { return entry.second.link == index; });
  for (const SimEnd& e : link.ends) {
    advance_router_clock(nodes_[e.node].router, now_);
    drop_link(nodes_[e.node].router, e.key);
  }
  flush(link.ends[0].node);
  flush(link.ends[1].node);
}

bool MeshSim::send(std::size_t from, std::uint64_t destination, const Bytes& payload, bool flood) {
  advance_router_clock(nodes_[from].router, now_);
  const bool routed = send_payload(nodes_[from].router, payload, destination, flood);
  flush(from);
  return routed;
}

void MeshSim::inject(std::size_t node, std::size_t link, const Bytes& frame) {
  // The end whose node is `node` is the writer's end.
  const SimEnd& end = links_[link].ends[links_[link].ends[0].node == node ? 0 : 1];
  write_frame(node, end.key, frame);
}

std::optional<std::pair<std::size_t, int>> MeshSim::find_end(std::size_t node, std::string_view key) const {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    for (int end = 0; end < 2; ++end) {
      if (links_[i].ends[end].node == node && links_[i].ends[end].key == key) return std::pair{i, end};
    }
  }
  return std::nullopt;
}

void MeshSim::write_frame(std::size_t node, const LinkKey& key, const Bytes& frame) {
  auto found = find_end(node, key);
  if (!found || !links_[found->first].up) return;  // the link is gone: the frame is dropped
  SimLink& link = links_[found->first];
  SimEnd& end = link.ends[found->second];
  // One counter serves all of the node's links and is only taken for a link that is up.
  const std::uint32_t fragment_id = nodes_[node].fragment_counter++;
  if (auto header = decode_frame_header(frame)) {
    const std::size_t other = link.ends[1 - found->second].node;
    // Only frames with a readable header are recorded. Injected junk still goes onto the link but
    // leaves no SentRecord.
    sent_.push_back(SentRecord{.time = now_,
                               .from = node,
                               .to = other,
                               .header = *header,
                               .payload = Bytes(frame.begin() + kFrameHeaderSize, frame.end())});
  }
  for (Bytes& fragment : cut_frame(frame, end.write_size, fragment_id)) {
    ++fragments_written_;
    // Fragments from one end leave one after another. Written at now 100 with fragment_ms 2 and an
    // idle end, three fragments fall due at 102, 104 and 106.
    end.busy_until = std::max(end.busy_until, now_) + options_.fragment_ms;
    // A muted link still spends air time and still counts its fragments, but it queues nothing.
    if (link.muted) continue;
    // The order is part of the key, so fragments due at the same time are delivered in the order
    // they were written.
    const std::uint64_t order = order_++;
    in_flight_.emplace(std::pair{end.busy_until, order}, InFlight{.due = end.busy_until,
                                                                  .order = order,
                                                                  .link = found->first,
                                                                  .to_end = 1 - found->second,
                                                                  .fragment = std::move(fragment)});
  }
}

void MeshSim::flush(std::size_t index) {
  for (RouterOutput& output : take_router_outputs(nodes_[index].router)) {
    std::visit(
        Overloaded{[&](SendOnLink& s) { write_frame(index, s.link, s.frame); },
                   [&](Delivered& d) { nodes_[index].delivered.push_back(std::move(d)); },
                   [&](CardLearned& c) { nodes_[index].learned.push_back(std::move(c)); }, [&](RoutesChanged&) {},
                   [&](CloseLink& c) {
                     // The whole link goes down for both ends, not only for the node that asked.
                     closed_.emplace_back(index, c.link);
                     if (auto found = find_end(index, c.link)) disconnect(found->first);
                   }},
        output);
  }
}

// The earliest due time across queued fragments and all routers. It is empty when nothing is
// pending at all.
std::optional<std::uint64_t> MeshSim::next_event() const {
  std::optional<std::uint64_t> next;
  if (!in_flight_.empty()) next = in_flight_.begin()->first.first;
  for (const SimNode& n : nodes_) {
    if (auto due = next_due_time(n.router); due && (!next || *due < *next)) next = *due;
  }
  return next;
}

// Repeats full passes until one pass finds no router action and no fragment due by `time`. Each
// delivery can make new work that is due at once.
void MeshSim::settle(std::uint64_t time) {
  now_ = std::max(now_, time);
  for (;;) {
    bool worked = false;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      advance_router_clock(nodes_[i].router, now_);
      if (auto due = next_due_time(nodes_[i].router); due && *due <= now_) {
        run_due_actions(nodes_[i].router);
        worked = true;
      }
      flush(i);
    }
    while (!in_flight_.empty() && in_flight_.begin()->first.first <= now_) {
      InFlight item = std::move(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      SimEnd& end = links_[item.link].ends[item.to_end];
      SimNode& receiver = nodes_[end.node];
      advance_router_clock(receiver.router, now_);
      // A frame reaches the router only when its last fragment has arrived.
      if (auto frame = reassemble_fragment(end.reassembly, item.fragment, now_)) {
        receive_frame(receiver.router, end.key, *frame);
        flush(end.node);
      }
      worked = true;
    }
    if (!worked) return;
  }
}

// Jumps from one due time to the next up to `time`, and settles at each stop. The virtual clock
// never moves backwards.
void MeshSim::run_until(std::uint64_t time) {
  settle(now_);  // outputs of direct calls into a router wait for nothing
  for (;;) {
    auto next = next_event();
    if (!next || *next > time) break;
    settle(*next);
  }
  settle(time);
}

// The pointer points into the router's route table, so it is meant to be read before the
// simulation runs further.
const RouteEntry* MeshSim::route(std::size_t from, std::size_t to) const {
  const auto& routes = nodes_[from].router.routes;
  auto it = routes.find(nodes_[to].peer.id);
  return it == routes.end() ? nullptr : &it->second;
}

// With several links between the same pair, the first one that is up, in connect order, is
// returned.
std::optional<LinkKey> MeshSim::key_towards(std::size_t node, std::size_t other) const {
  for (const SimLink& l : links_) {
    if (!l.up) continue;
    if (l.ends[0].node == node && l.ends[1].node == other) return l.ends[0].key;
    if (l.ends[1].node == node && l.ends[0].node == other) return l.ends[1].key;
  }
  return std::nullopt;
}

}  // namespace korvane::core::testing_peers
