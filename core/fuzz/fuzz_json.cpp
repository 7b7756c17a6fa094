#include "korvane/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  if (!value) return 0;
  // What we write we must read back to the same text.
  const std::string written = write_canonical_json(*value);
  auto again = parse_json(written);
  if (!again || write_canonical_json(*again) != written) __builtin_trap();
  (void)clip_chars(text, size / 2);
  return 0;
}
