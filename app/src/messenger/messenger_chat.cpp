// Opened payloads: the shared prologue (id, time, conversation, group gate) and the chat kinds.
// Every kind reads what it needs from the payload first and then writes once, so a bad field
// never leaves half a change. Nothing here is logged: bad payloads are dropped quietly.
#include <array>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_kinds.hpp"

namespace korvane::app {

namespace {

constexpr std::int64_t kRoomPausePerSenderMs = 1499;
constexpr char kWaveEmoji[] = "\xF0\x9F\x91\x8B";  // U+1F44B

// What every kind shares.
struct Inbound {
  PeerRow sender{};
  Payload payload{};
  std::int64_t now = 0;
  std::string id{};
  std::string convo{};
  std::string title{};
  bool in_group = false;
};

std::string conversation_title(AppState& app, const Inbound& in) {
  if (!in.in_group) return in.sender.name;
  auto db = lock_db(app);
  auto row = get_peer(db.db(), in.convo);
  return row ? row->name : "Group";
}

// The conversation a message acted on belongs to this one, or to the room.
bool in_this_conversation(const MessageRow& message, const Inbound& in) {
  return message.convo == in.convo || message.convo == kRoomConvo;
}

std::optional<MessageRow> referenced_message(AppState& app, const Payload& payload) {
  const std::string reference = json_str(payload, "r");
  auto db = lock_db(app);
  return get_message(db.db(), reference);
}

void notify_if_enabled(AppState& app, const std::string& title, const std::string& text) {
  if (pref_enabled(app, "notifications")) app.notifier->notify(title, text);
}

// True when the sender's room post comes too soon after its last accepted one.
bool room_post_too_soon(AppState& app, const Inbound& in) {
  auto state = lock_state(app);
  std::int64_t& mark = state->room_marks[in.sender.id];
  if (in.now - mark <= kRoomPausePerSenderMs) return true;
  mark = in.now;
  return false;
}

asio::awaitable<void> on_chat_message(AppState& app, const Inbound& in) {
  auto row = read_chat_message(in.payload, in.convo, in.sender.id, in.now);
  // Ids beginning "game:" belong to the games service's own chat lines.
  if (!row || row->id.starts_with("game:")) co_return;
  const bool room = row->convo == kRoomConvo;
  if (room && room_post_too_soon(app, in)) co_return;
  bool is_new = false;
  {
    auto db = lock_db(app);
    is_new = insert_message(db.db(), *row);
  }
  if (room) co_return;

  // A repeated text is acknowledged again: the first ack may have been lost.
  Payload ack = new_payload("ack", "", in.id, std::nullopt, in.now);
  co_await send_or_queue(app, in.sender.id, std::move(ack));
  if (!is_new) co_return;

  bool read_now = false;
  {
    auto state = lock_state(app);
    state->typing_marks.erase(in.convo);
    read_now = state->focused && state->open_chat_id == in.convo;
  }
  if (read_now) {
    co_await mark_chat_read(app, in.convo);
    co_return;
  }
  const std::string text = sender_line(in.in_group, in.sender, chat_notification_text(*row, in.payload));
  const std::string title = in.sender.accepted || in.in_group ? in.title : in.sender.name + " (message request)";
  notify_if_enabled(app, title, text);
}

void on_ack(AppState& app, const Inbound& in) {
  const std::string reference = json_str(in.payload, "r");
  auto message = referenced_message(app, in.payload);
  const std::array<std::string, 1> ids = {reference};
  if (message && is_group_convo(message->convo)) {
    if (!message->mine || !is_group_member(app, message->convo, in.sender.id)) return;
    auto db = lock_db(app);
    add_group_ack(db.db(), reference, in.sender.id);
    raise_message_status(db.db(), ids, kStatusDelivered);
    return;
  }
  auto db = lock_db(app);
  raise_message_status(db.db(), ids, kStatusDelivered, in.sender.id);
}

void on_read(AppState& app, const Inbound& in) {
  const std::vector<std::string> ids = read_receipt_ids(in.payload);
  if (ids.empty()) return;
  auto db = lock_db(app);
  raise_message_status(db.db(), ids, kStatusRead, in.sender.id);
}

void on_edit(AppState& app, const Inbound& in) {
  auto message = referenced_message(app, in.payload);
  if (!message || message->sender != in.sender.id || !in_this_conversation(*message, in)) return;
  const std::string text = truncate_chars(json_str(in.payload, "b"), kTextChars);
  auto db = lock_db(app);
  edit_message_body(db.db(), message->id, text);
}

void on_delete(AppState& app, const Inbound& in) {
  auto message = referenced_message(app, in.payload);
  if (!message || message->sender != in.sender.id || !in_this_conversation(*message, in)) return;
  if (app.media.drop_message_media) app.media.drop_message_media(app, *message);
  auto db = lock_db(app);
  mark_message_deleted(db.db(), message->id);
}

void on_react(AppState& app, const Inbound& in) {
  auto message = referenced_message(app, in.payload);
  if (!message || !in_this_conversation(*message, in)) return;
  const std::string emoji = truncate_chars(json_str(in.payload, "b"), kReactionChars);
  auto db = lock_db(app);
  toggle_reaction(db.db(), message->id, in.sender.id, emoji);
}

void on_typing(AppState& app, const Inbound& in) { lock_state(app)->typing_marks[in.convo] = in.now; }

void on_timer(AppState& app, const Inbound& in) {
  const std::int64_t seconds = read_timer_seconds(in.payload);
  MessageRow line{.id = in.id.empty() ? new_message_id() : in.id,
                  .convo = in.sender.id,
                  .sender = in.sender.id,
                  .kind = "sys",
                  .body = in.sender.name + " " + timer_notice_text(seconds),
                  .ts = in.now,
                  .status = kStatusSeen,
                  .mine = false};
  auto db = lock_db(app);
  set_peer_field(db.db(), in.sender.id, "timer", seconds);
  insert_message(db.db(), line);
}

void on_wave(AppState& app, const Inbound& in) {
  if (in.id.empty()) return;
  MessageRow wave{.id = in.id,
                  .convo = in.convo,
                  .sender = in.sender.id,
                  .kind = "wave",
                  .body = kWaveEmoji,
                  .ts = in.now,
                  .status = kStatusUnread,
                  .mine = false};
  bool is_new = false;
  {
    auto db = lock_db(app);
    if (get_message(db.db(), in.id)) return;
    is_new = insert_message(db.db(), wave);
  }
  if (is_new) notify_if_enabled(app, in.sender.name, std::string(kWaveEmoji) + " Waved at you");
}

bool kind_in(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<void> handle_app_message(AppState& app, PeerRow sender, Payload payload) {
  Inbound in{.sender = std::move(sender), .payload = std::move(payload), .now = now_ms(app)};
  in.id = read_payload_id(in.payload);
  const std::string tag = read_group_tag(in.payload);
  in.in_group = !tag.empty();
  in.convo = in.in_group ? std::string(kGroupPrefix) + tag : in.sender.id;
  if (in.in_group &&
      (!is_group_member(app, in.convo, in.sender.id) || !is_group_member(app, in.convo, app.own_id_text))) {
    co_return;
  }
  in.title = conversation_title(app, in);
  auto kind_value = in.payload.find("k");
  if (kind_value == in.payload.end() || !kind_value->is_string()) co_return;
  const std::string kind = kind_value->get<std::string>();

  if (kind == "text" || kind == "room") {
    co_await on_chat_message(app, in);
  } else if (kind == "ack") {
    on_ack(app, in);
  } else if (kind == "read") {
    on_read(app, in);
  } else if (kind == "edit") {
    on_edit(app, in);
  } else if (kind == "del") {
    on_delete(app, in);
  } else if (kind == "react") {
    on_react(app, in);
  } else if (kind == "typing") {
    on_typing(app, in);
  } else if (kind == "timer") {
    on_timer(app, in);
  } else if (kind == "wave") {
    on_wave(app, in);
  } else if (kind_in(kind, {"gu", "gl", "gua"})) {
    co_await handle_group_kind(app, in.sender, in.payload);
  } else if (is_feature_kind(kind)) {
    co_await handle_feature_kind(app, in.sender, in.payload);
  }
}

}  // namespace korvane::app
