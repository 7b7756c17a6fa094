// The whole receive path of one node: notifications on three links go through each link's
// reassembly table and then the router, with the clock moving and timed actions running.
// Input: records of link:u8 step:u8 length:u16be bytes[length]. Link bit 0x80: the bytes are a
// whole frame (skipping reassembly, so the router is reached often). Link bits 0x40 without 0x80:
// instead a hello or relayed card of a real signed card (two peers, visible or hidden, chosen by
// the first byte), so the card paths are reached too.
//
// Speed: the router checks the signature of every card it receives, and one check costs as much
// as several hundred plain fragments. When every other record was a card, a run took milliseconds
// and inputs of many fragments were hardly ever tried; so only the first kMaxCardsPerInput card
// records of an input are cards (that still covers a card followed by its newer hidden version),
// and later ones are skipped. Second, Botan keeps its secure memory in a locked pool whose
// bookkeeping allocates in one run and frees in a later one; libFuzzer takes a run that ends with
// more allocations than frees for a possible leak and repeats it with a full leak scan, which cost
// more than half of the time. Without the pool (set before Botan's first use) secure memory is
// ordinary memory, freed in the run that took it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;

struct Peer {
  std::uint64_t id = 0;
  std::string card{};
  std::string hidden_card{};  // a newer version, hidden
};

Peer make_peer(std::uint8_t seed) {
  auto identity = identity_from_secrets(Bytes(32, seed), Bytes(32, 0x11 + seed));
  if (!identity) __builtin_trap();
  auto card = [&](std::uint16_t version, bool visible) {
    const Json body =
        own_card_body(*identity, CardProfile{.name = "fuzz", .visible = visible}, Json::object(), version);
    return sign_card(*identity, write_canonical_json(body));
  };
  return Peer{.id = identity->peer_id, .card = card(1, true), .hidden_card = card(2, false)};
}

const Peer& own() {
  static const Peer value = make_peer(1);
  return value;
}
const Peer& other(std::size_t i) {
  static const Peer values[2] = {make_peer(2), make_peer(3)};
  return values[i % 2];
}

constexpr int kMaxCardsPerInput = 2;

void check(const RouterState& router, const std::vector<RouterOutput>& outputs) {
  if (router.seen.size() > kSeenCapacity || router.seen_order.size() != router.seen.size()) __builtin_trap();
  for (const RouterLink& l : router.links) {
    if (l.told.size() > kToldCapacity) __builtin_trap();
  }
  for (const auto& [id, route] : router.routes) {
    if (id == router.own_id) __builtin_trap();
    if (route.metric == 0 || (route.metric > kMaxUsableMetric && route.metric != kUnreachableMetric)) __builtin_trap();
  }
  for (const RouterOutput& o : outputs) {
    if (const auto* send = std::get_if<SendOnLink>(&o)) {
      if (!decode_frame(send->frame)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("BOTAN_MLOCK_POOL_SIZE", "0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const LinkKey keys[3] = {"c:0", "c:1", "c:2"};
  // Decoding the own card is costly: build the starting state once and copy it.
  static const RouterState start = [&keys] {
    RouterState router = new_router_state(own().id, 5);
    set_own_card(router, own().card, 1, false);
    for (const LinkKey& key : keys) add_link(router, key, -70, 20);
    return router;
  }();
  RouterState router = start;
  ReassemblyTable tables[3];
  std::uint64_t now = 0;
  int cards = 0;
  ByteReader r{ByteView(data, size)};
  for (;;) {
    auto link = read_u8(r);
    auto step = read_u8(r);
    auto length = read_u16_be(r);
    if (!link || !step || !length) break;
    const ByteView bytes = *read_bytes(r, std::min<std::size_t>(*length, r.rest.size()));
    now += *step * 37u;
    advance_router_clock(router, now);
    run_due_actions(router);
    const std::size_t index = (*link & 0x7F) % 3;
    std::optional<Bytes> frame;
    if ((*link & 0xC0) == 0x40) {
      if (++cards <= kMaxCardsPerInput) {
        const std::uint8_t choice = bytes.empty() ? 0 : bytes[0];
        const Peer& peer = other(choice);
        const std::string& card = choice & 2 ? peer.hidden_card : peer.card;
        frame = encode_frame(choice & 4 ? FrameKind::kRelayedCard : FrameKind::kHello, 1, 0, 0, peer.id, choice,
                             as_bytes(card));
      }
    } else if (*link & 0x80) {
      frame = Bytes(bytes.begin(), bytes.end());
    } else {
      frame = reassemble_fragment(tables[index], bytes, now);
    }
    if (frame) receive_frame(router, keys[index], *frame);
    if (*step == 0xFF) drop_link(router, keys[index]);
    if (*step == 0xFE) add_link(router, keys[index], -80, 512);
    if (*step == 0xFD) send_payload(router, bytes, 0x1234, true);
    check(router, take_router_outputs(router));
  }
  return 0;
}
