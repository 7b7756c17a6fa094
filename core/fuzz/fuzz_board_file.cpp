// board.json is read back at start-up; what parses must write back and parse equal, and the
// written text must be a fixed point.
#include "korvane/core/board.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto board = parse_board(text);
  if (!board) return 0;
  const std::string written = board_to_json(*board);
  auto again = parse_board(written);
  if (!again || *again != *board) __builtin_trap();
  if (board_to_json(*again) != written) __builtin_trap();
  (void)live_records(*board, 0);
  (void)board_view(*board, 0, "", {});
  return 0;
}
