// File metadata arrives from peers and from stored message bodies: whatever parses must write a
// text that parses back and writes the same text again.
#include "korvane/core/transfer.hpp"
#include "korvane/core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto meta = parse_meta(text);
  if (!meta) return 0;
  if (!is_file_id(meta->fid) || meta->size < 0 || meta->size > kMaxFileSize || meta->n != chunk_count(meta->size) ||
      meta->name.empty() || utf16_length(meta->name) > kNameMaxUnits || meta->dur < 0 || meta->dur > kMaxDurationMs) {
    __builtin_trap();
  }
  const std::string written = meta_to_json(*meta);
  const auto again = parse_meta(written);
  if (!again) {
    // Only the length limit may refuse a written record (added keys and quotes can push it over).
    if (utf16_length(written) <= kMetaMaxUnits) __builtin_trap();
    return 0;
  }
  if (meta_to_json(*again) != written) __builtin_trap();
  return 0;
}
