#include <cassert>

#include "korvane/core/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    for (auto padding : {Base64Padding::kPadded, Base64Padding::kUnpadded}) {
      auto decoded = decode_base64(text, alphabet, padding);
      // Strict decoding accepts only canonical text, so re-encoding gives the input back.
      if (decoded && encode_base64(*decoded, alphabet, padding) != text) __builtin_trap();
    }
  }
  return 0;
}
