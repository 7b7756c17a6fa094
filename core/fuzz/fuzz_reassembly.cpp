// Feeds a stream of notifications through one link's reassembly table. Input: records of
// length:u16be time_step:u8 bytes[length]; the clock advances by time_step * 200 ms so pieces also
// age out.
#include <cstddef>
#include <cstdint>

#include "korvane/core/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::core;
  ByteReader r{ByteView(data, size)};
  ReassemblyTable table;
  std::uint64_t now = 0;
  for (;;) {
    auto length = read_u16_be(r);
    auto step = read_u8(r);
    if (!length || !step) break;
    auto bytes = read_bytes(r, std::min<std::size_t>(*length, r.rest.size()));
    now += *step * 200u;
    auto frame = reassemble_fragment(table, *bytes, now);
    if (frame && frame->size() > kMaxFrameSize) __builtin_trap();
    if (table.size() > kMaxPartialFrames) __builtin_trap();
    // A frame that reassembled must survive a cut and reassembly of its own.
    if (frame && can_cut_frame(frame->size(), 20 + (*step % 8) * 70)) {
      ReassemblyTable again;
      std::optional<Bytes> out;
      for (const Bytes& f : cut_frame(*frame, 20 + (*step % 8) * 70, 1)) out = reassemble_fragment(again, f, 0);
      if (!out || *out != *frame) __builtin_trap();
    }
  }
  return 0;
}
