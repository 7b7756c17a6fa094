// Sealed packets (file chunks, carried copies) arrive from any peer.
#include "crypto_fuzz_fixture.hpp"
#include "korvane/core/seal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::core;
  (void)open_sealed_packet(fuzzing::receiver(), fuzzing::card_of(fuzzing::sender()), {data, size});
  return 0;
}
