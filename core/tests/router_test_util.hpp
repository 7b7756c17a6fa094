// Helpers for driving one router by hand: frames in, outputs sorted by kind.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"
#include "mesh_peers.hpp"

namespace korvane::core::testing_peers {

// Keeps, in their order, the outputs that hold alternative T of the RouterOutput variant and drops
// all others, so an empty result means the router produced nothing of that kind.
template <class T>
std::vector<T> only(const std::vector<RouterOutput>& outputs) {
  std::vector<T> out;
  for (const RouterOutput& o : outputs) {
    if (const T* t = std::get_if<T>(&o)) out.push_back(*t);
  }
  return out;
}

// A send that does not decode fails the current test through EXPECT_TRUE, but a default MeshFrame
// is still returned so the caller can carry on and report further failures.
inline MeshFrame frame_of(const SendOnLink& send) {
  auto frame = decode_frame(send.frame);
  EXPECT_TRUE(frame.has_value());
  return frame ? *frame : MeshFrame{};
}

// The frames of one kind among the sends, with the link each went to.
struct SentFrame {
  LinkKey link{};
  MeshFrame frame{};
};
// Each send is decoded once through frame_of, so a send that fails to decode fails the test and is
// then compared using a default-constructed frame's kind.
inline std::vector<SentFrame> sent_of_kind(const std::vector<RouterOutput>& outputs, FrameKind kind) {
  std::vector<SentFrame> out;
  for (const SendOnLink& s : only<SendOnLink>(outputs)) {
    MeshFrame f = frame_of(s);
    if (f.header.kind == kind) out.push_back(SentFrame{.link = s.link, .frame = std::move(f)});
  }
  return out;
}

// The route entries sent to `link` (all kind-2 frames, in order).
inline std::vector<RouteUpdate> updates_to(const std::vector<RouterOutput>& outputs, const LinkKey& link) {
  std::vector<RouteUpdate> out;
  for (const SentFrame& s : sent_of_kind(outputs, FrameKind::kRouteUpdate)) {
    if (s.link != link) continue;
    auto update = decode_route_update(s.frame.payload);
    EXPECT_TRUE(update.has_value());
    if (update) out.push_back(*update);
  }
  return out;
}

// Searches the updates in order and returns the first entry with that peer id, or nullptr if there
// is none. The pointer refers into updates, so it is valid only while that vector is alive and
// unchanged.
inline const RouteUpdateEntry* entry_for(const std::vector<RouteUpdate>& updates, std::uint64_t id) {
  for (const RouteUpdate& u : updates) {
    for (const RouteUpdateEntry& e : u.entries) {
      if (e.peer_id == id) return &e;
    }
  }
  return nullptr;
}

// Every frame helper below goes through here, so all of them share the same default source and id
// unless a caller passes others.
inline Bytes link_frame(FrameKind kind, ByteView payload, std::uint64_t source = 0x5005, std::uint32_t id = 1) {
  return encode_frame(kind, 1, 0, 0, source, id, payload);
}
inline Bytes hello_frame(std::string_view card) { return link_frame(FrameKind::kHello, as_bytes(card)); }
inline Bytes relayed_card_frame(std::string_view card) { return link_frame(FrameKind::kRelayedCard, as_bytes(card)); }
inline Bytes update_frame(bool full, std::vector<RouteUpdateEntry> entries) {
  return link_frame(FrameKind::kRouteUpdate,
                    encode_route_update(RouteUpdate{.full_table = full, .entries = std::move(entries)}));
}

}  // namespace korvane::core::testing_peers
