// The receive path of one node: a notification goes through the link's reassembly table and the
// router, and the router's outputs are drained, as the transport's central task does for every
// notification. 200-byte frames; each frame gets a fresh message id so none is dropped as seen.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "korvane/core/router.hpp"
#include "korvane/core/wire.hpp"

namespace korvane::core {
namespace {

constexpr std::uint64_t kOwn = 0x1111;
constexpr std::uint64_t kFar = 0x2222;
constexpr std::size_t kFrameSize = 200;

// Five links; kFar is the neighbour on c:4 (so its route never ages out during the run).
RouterState five_link_router() {
  RouterState router = new_router_state(kOwn, 99);
  for (int i = 0; i < 5; ++i) add_link(router, "c:" + std::to_string(i), -65, 512);
  router.links[4].peer = kFar;
  router.routes[kFar] = RouteEntry{.next_hop = "c:4", .metric = 1};
  router.cards[kFar] = StoredCard{.version = 1, .text = "card"};
  take_router_outputs(router);
  return router;
}

void set_id(std::vector<Bytes>& fragments, std::size_t offset, std::uint32_t id) {
  // The message id sits at frame bytes 20..23; the first fragment carries them after its header.
  Bytes& first = fragments.front();
  first[offset + 20] = static_cast<std::uint8_t>(id >> 24);
  first[offset + 21] = static_cast<std::uint8_t>(id >> 16);
  first[offset + 22] = static_cast<std::uint8_t>(id >> 8);
  first[offset + 23] = static_cast<std::uint8_t>(id);
}

// Arg 0: write size of the incoming link (512: one whole fragment; 100: three pieces).
void run_receive(benchmark::State& state, FrameKind kind, std::uint64_t destination) {
  RouterState router = five_link_router();
  const std::uint64_t write_size = static_cast<std::uint64_t>(state.range(0));
  const Bytes frame = encode_frame(kind, 8, 1, destination, 0x3333, 0, Bytes(kFrameSize - kFrameHeaderSize, 0x42));
  std::vector<Bytes> fragments = cut_frame(frame, write_size, 1);
  const std::size_t header = fragments.size() == 1 ? 1 : kPieceHeaderSize;
  ReassemblyTable table;
  std::uint32_t id = 1;
  std::uint64_t now = 0;
  std::size_t outputs = 0;
  for (auto _ : state) {
    set_id(fragments, header, id++);
    // One millisecond of router time per frame keeps about a hundred re-floods waiting.
    advance_router_clock(router, ++now);
    run_due_actions(router);
    for (const Bytes& fragment : fragments) {
      if (auto whole = reassemble_fragment(table, fragment, now)) receive_frame(router, "c:0", *whole);
    }
    auto out = take_router_outputs(router);
    outputs += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameSize));
  state.counters["outputs_per_frame"] = static_cast<double>(outputs) / static_cast<double>(state.iterations());
}

// A routed frame relayed toward its next hop.
void BM_ReceivePath_RoutedRelay(benchmark::State& state) { run_receive(state, FrameKind::kRouted, kFar); }
// A routed frame for this node, delivered.
void BM_ReceivePath_RoutedDelivered(benchmark::State& state) { run_receive(state, FrameKind::kRouted, kOwn); }
// A flood for an unknown peer: a re-flood is scheduled and later repeated on a share of the links.
void BM_ReceivePath_FloodedReflood(benchmark::State& state) { run_receive(state, FrameKind::kFlooded, 0x4444); }
// A flood meeting a usable route continues routed.
void BM_ReceivePath_FloodedToRouted(benchmark::State& state) { run_receive(state, FrameKind::kFlooded, kFar); }

BENCHMARK(BM_ReceivePath_RoutedRelay)->Arg(512)->Arg(100);
BENCHMARK(BM_ReceivePath_RoutedDelivered)->Arg(512)->Arg(100);
BENCHMARK(BM_ReceivePath_FloodedReflood)->Arg(512)->Arg(100);
BENCHMARK(BM_ReceivePath_FloodedToRouted)->Arg(512);

// The sending side of a link: cutting a 200-byte frame.
void BM_CutFrame(benchmark::State& state) {
  const Bytes frame(kFrameSize, 0x42);
  std::uint32_t id = 1;
  for (auto _ : state) benchmark::DoNotOptimize(cut_frame(frame, static_cast<std::uint64_t>(state.range(0)), id++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CutFrame)->Arg(512)->Arg(20);

}  // namespace
}  // namespace korvane::core
