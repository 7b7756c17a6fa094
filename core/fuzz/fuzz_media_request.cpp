// kormedia requests come from the page: the id read from a path keeps the id rule, and a Range
// value gives a range inside the file or nothing. Input: 8 bytes of file length, then the text.
#include <cstring>

#include "korvane/core/media_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::core;
  std::uint64_t length = 0;
  if (size >= 8) {
    std::memcpy(&length, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto range = parse_range(length, text)) {
    if (length == 0 || range->first > range->second || range->second >= length) __builtin_trap();
  }
  if (const auto id = media_request_id(text)) {
    if (id->empty() || id->size() > 32) __builtin_trap();
    for (const char c : *id) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) __builtin_trap();
    }
  }
  const std::string type = media_content_type("image", text);
  if (type != "application/octet-stream" && type != text) __builtin_trap();
  return 0;
}
