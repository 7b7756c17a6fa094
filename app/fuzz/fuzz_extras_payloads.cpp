// The readers of the extras' inbound payloads over arbitrary text: a carried packet's body (its
// destination, expiry and Base64 packet) and the answers to a find request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "korvane/app/extras/extras_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::int64_t now : {std::int64_t{1728000000000}, std::numeric_limits<std::int64_t>::max()}) {
    if (auto carried = app::read_carry_body(text, "00000000000000aa", now)) {
      if (carried->packet.size() > app::kCarryPacketMaxBytes || carried->destination.size() != 16 ||
          carried->destination == "00000000000000aa" || carried->expires < now ||
          carried->expires - now > app::kCarryMaxLifeMs) {
        std::abort();
      }
      if (app::carry_id(carried->packet).size() != 24) std::abort();
    }
  }
  auto payload = read_json_object(text);
  if (!payload) return 0;
  const std::int64_t now = 1728000000000;
  const std::int64_t until = app::read_find_until(*payload, now);
  if (until < now || until > now + app::kFindMaxLifeMs) std::abort();
  (void)app::read_find_note(*payload);
  return 0;
}
