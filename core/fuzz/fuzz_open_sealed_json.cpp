// Sealed envelopes arrive from any peer; the inbound handler parses them as JSON first.
#include "crypto_fuzz_fixture.hpp"
#include "korvane/core/seal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::core;
  auto value = parse_json(as_text({data, size}));
  if (!value) return 0;
  (void)open_sealed_json(fuzzing::receiver(), fuzzing::card_of(fuzzing::sender()), *value);
  return 0;
}
