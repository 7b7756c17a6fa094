// Card requests: the router answers at most 64 ids, each distinct id once, with the card it holds, on
// the asking link.
#include <cstddef>
#include <cstdint>
#include <set>

#include "korvane/core/card.hpp"
#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::core;
  const ByteView payload(data, size);
  const auto ids = decode_card_request(payload);
  if (ids.size() > kMaxCardRequestIds || ids.size() > size / 8) __builtin_trap();

  RouterState router = new_router_state(1, 7);
  add_link(router, "c:a", -50, 512);
  add_link(router, "c:b", -50, 512);
  // Cards held for ids whose low byte is below 0x40.
  for (std::uint64_t id : ids) {
    if ((id & 0xFF) < 0x40) router.cards[id] = StoredCard{.version = 1, .text = "card"};
  }
  take_router_outputs(router);
  receive_frame(router, "c:b", encode_frame(FrameKind::kCardRequest, 1, 0, 0, 2, 3, payload));
  std::size_t answers = 0;
  for (const RouterOutput& o : take_router_outputs(router)) {
    const auto* send = std::get_if<SendOnLink>(&o);
    if (send == nullptr || send->link != "c:b") __builtin_trap();
    auto frame = decode_frame(send->frame);
    if (!frame || frame->header.kind != FrameKind::kRelayedCard || frame->header.ttl != 1) __builtin_trap();
    ++answers;
  }
  std::set<std::uint64_t> held;
  for (std::uint64_t id : ids) {
    if (router.cards.contains(id)) held.insert(id);
  }
  if (answers != held.size()) __builtin_trap();
  return 0;
}
