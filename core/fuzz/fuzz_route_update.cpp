// Route updates: decoding, and the router's handling of whatever decodes.
// Input: the payload of one kind-2 frame, received on one of three links of a router that already
// holds a few routes and cards.
#include <cstddef>
#include <cstdint>

#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

void check_round_trip(const RouteUpdate& update) {
  auto again = decode_route_update(encode_route_update(update));
  if (!again || again->full_table != update.full_table || again->entries.size() != update.entries.size())
    __builtin_trap();
  for (std::size_t i = 0; i < update.entries.size(); ++i) {
    const auto& a = update.entries[i];
    const auto& b = again->entries[i];
    if (a.peer_id != b.peer_id || a.sequence != b.sequence || a.metric != b.metric || a.card_version != b.card_version)
      __builtin_trap();
  }
}

RouterState fixture() {
  RouterState router = new_router_state(1, 7);
  for (const char* key : {"c:a", "c:b", "c:c"}) add_link(router, key, -50, 512);
  router.links[0].peer = 2;
  router.links[1].peer = 3;
  router.links[2].peer = 9;  // said hello, but is next hop of no route
  for (std::uint64_t id = 2; id < 8; ++id) {
    router.cards[id] = StoredCard{.version = 1, .text = "card"};
    router.routes[id] = RouteEntry{.next_hop = id % 2 ? "c:a" : "c:b", .metric = static_cast<std::uint8_t>(id % 4 + 1)};
  }
  router.links[2].advertised[5] = 2;
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto update = decode_route_update(input);
  if (update) check_round_trip(*update);

  RouterState router = fixture();
  const char* from = size > 0 && data[0] & 0x80 ? "c:b" : "c:c";
  receive_frame(router, from, encode_frame(FrameKind::kRouteUpdate, 1, 0, 0, 3, 9, input));
  advance_router_clock(router, 200000);
  run_due_actions(router);
  for (const auto& [id, route] : router.routes) {
    if (id == router.own_id) __builtin_trap();
    if (route.metric == 0 || (route.metric > kMaxUsableMetric && route.metric != kUnreachableMetric)) __builtin_trap();
  }
  for (const RouterOutput& o : take_router_outputs(router)) {
    if (const auto* send = std::get_if<SendOnLink>(&o)) {
      if (!decode_frame(send->frame) || send->frame.size() > kMaxFrameSize) __builtin_trap();
    }
  }
  return 0;
}
