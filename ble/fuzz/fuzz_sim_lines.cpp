// The simulated radio's decoders of what other processes write: link-protocol lines in both
// directions, advertisement files and central files. Whatever decodes must encode and decode back
// to the same message.
#include "korvane/ble/sim/line_protocol.hpp"
#include "korvane/ble/sim/world.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::ble::sim;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  LineBuffer buffer;
  feed_bytes(buffer, text);
  for (;;) {
    auto line = take_line(buffer);
    if (!line || !*line) break;
    if (auto message = decode_central_line(**line)) {
      std::string encoded = encode_line(*message);
      encoded.pop_back();
      auto again = decode_central_line(encoded);
      if (!again || encode_line(*again) != encode_line(*message)) __builtin_trap();
    }
    if (auto message = decode_peripheral_line(**line)) {
      std::string encoded = encode_line(*message);
      encoded.pop_back();
      auto again = decode_peripheral_line(encoded);
      if (!again || encode_line(*again) != encode_line(*message)) __builtin_trap();
    }
  }
  if (auto advert = decode_advert(text)) {
    auto again = decode_advert(encode_advert(*advert));
    if (!again || encode_advert(*again) != encode_advert(*advert)) __builtin_trap();
    if (!is_canonical_uuid(advert->uuid)) __builtin_trap();
  }
  if (auto central = decode_central_file(text)) {
    if (!decode_central_file(encode_central_file(*central))) __builtin_trap();
  }
  return 0;
}
