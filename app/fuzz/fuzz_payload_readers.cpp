// Every reader of an opened payload over arbitrary text: the chat record (with its poll, sticker,
// reply and timer keys), read receipts, a reaction's author, the record version a leave names, and
// the previews of what it stores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane/app/messenger/group_record.hpp"
#include "korvane/app/messenger/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)app::read_poll(text);
  auto payload = read_json_object(text);
  if (!payload) return 0;
  (void)app::read_payload_id(*payload);
  (void)app::read_group_tag(*payload);
  (void)app::read_receipt_ids(*payload);
  (void)app::read_reply_fields(*payload);
  (void)app::read_reaction_author(*payload);
  (void)app::read_timer_seconds(*payload);
  if (auto version = app::read_leave_version(*payload); version && *version < 0) std::abort();
  (void)app::is_sticker_body(app::json_str(*payload, "sk"));
  auto row = app::read_chat_message(*payload, "00000000000000aa", "00000000000000aa", 1728000000000);
  if (!row) return 0;
  (void)app::chat_notification_text(*row, *payload);
  (void)app::message_preview(*row);
  for (const char* kind : {"voice", "file", "poll", "sticker"}) {
    row->kind = kind;
    (void)app::message_preview(*row);
  }
  (void)write_canonical_json(app::message_payload(*row, app::read_timer_seconds(*payload), 0));
  return 0;
}
