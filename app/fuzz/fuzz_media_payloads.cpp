// The readers of received file payloads over arbitrary text: the announcement (`file`), and the
// file reference and chunk index of `fa` and `fd`. An accepted announcement must hold every limit
// of the metadata, and the announcement written again for it must read back as the metadata
// written and read once more (the writer leaves out a height without a width).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane/app/media/media_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = read_json_object(text);
  if (!payload) return 0;
  (void)app::read_file_reference(*payload);
  (void)app::read_chunk_index(*payload);
  auto announcement = app::read_file_announcement(*payload);
  if (!announcement) return 0;
  const core::Meta& meta = announcement->meta;
  if (!core::meta_within_limits(meta)) std::abort();
  if (announcement->kind != "image" && announcement->kind != "voice" && announcement->kind != "file") std::abort();
  if (announcement->timer_seconds < 0 || announcement->timer_seconds > app::kMaxTimerSeconds) std::abort();
  if (announcement->reply && announcement->reply->quote.size() > 4 * app::kQuoteChars) std::abort();
  // The announcement written back for this message reads as the same one.
  app::MessageRow row{.id = meta.fid, .convo = "g:00000000000000aa", .kind = announcement->kind};
  if (announcement->reply) {
    row.reply_to = announcement->reply->reply_to;
    row.quote = announcement->reply->quote;
    row.quote_author = announcement->reply->quote_author;
  }
  const app::Payload again = app::file_payload(row, meta, 0, 1728000000000);
  auto reread = app::read_file_announcement(again);
  const auto written = core::parse_meta(core::meta_to_json(meta));
  if (!written || !reread || reread->meta != *written || reread->kind != announcement->kind) std::abort();
  if (app::media_preview(announcement->kind, meta).empty() && announcement->kind != "file") std::abort();
  return 0;
}
