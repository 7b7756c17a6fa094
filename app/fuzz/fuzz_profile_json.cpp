// The own profile's JSON reader over arbitrary text: whatever it accepts must write back to a
// text that reads as the same profile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane/app/messenger/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  auto profile = app::read_profile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profile) return 0;
  auto again = app::read_profile(app::profile_to_json(*profile));
  if (!again || !(*again == *profile)) std::abort();
  (void)app::profile_to_json(app::normalize_profile(*profile));
  return 0;
}
