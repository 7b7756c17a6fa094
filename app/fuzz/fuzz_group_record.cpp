// The group record reader over arbitrary text, and the writer over what it kept: a kept record
// written again must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane/app/messenger/group_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kOwn = "00000000000000aa";
  auto record = app::read_group_record(text, kOwn);
  if (!record) return 0;
  if (!app::is_group_hex(record->group) || record->members.size() > size) std::abort();
  // The own entry is kept without keys, so only records without it round-trip exactly.
  for (const app::GroupMember& member : record->members) {
    if (member.id == kOwn) return 0;
  }
  auto again = app::read_group_record(app::group_record_to_json(*record), kOwn);
  if (!again || again->members != record->members) std::abort();
  return 0;
}
