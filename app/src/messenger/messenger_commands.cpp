// The conversation commands (wave, react, edit, delete, typing, set_timer) and reading a
// conversation (open_chat, accept, read receipts). Each changes the store first, tells the page,
// then sends; a change the store refuses answers not_saved and sends nothing. A command whose
// target is missing answers a sentence saying so, but deleting what is gone, which is already as
// asked.
#include <algorithm>
#include <chrono>
#include <functional>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/utf8.hpp"
#include "messenger_detail.hpp"

namespace korvane::app {

namespace {

constexpr std::int64_t kEditWindowMs = 900000;
constexpr auto kTypingPause = std::chrono::seconds(3);
using detail::kWaveEmoji;

std::optional<MessageRow> stored_message(AppState& app, std::string_view id) {
  auto db = lock_db(app);
  return get_message(db.db(), id);
}

// A change for everyone: `change` stored together with `payload` owed to each recipient of
// `convo` (in place of the edits of the same message still owed to them), then sent, and handed to
// the carriers near that hold the message for a recipient. The room's recipients are those in
// range now, which get it once, as the room's posts go.
asio::awaitable<Result<void>> change_for_everyone(AppState& app, std::string_view convo, const Payload& payload,
                                                  const std::function<Result<void>(sqlite3*)>& change) {
  const bool room = convo == kRoomConvo;
  std::vector<std::string> recipients = recipients_for(app, convo);
  const std::string json = write_canonical_json(payload);
  const std::int64_t now = now_ms(app);
  Result<void> stored = [&] {
    auto db = lock_db(app);
    return all_or_nothing(db.db(), [&]() -> Result<void> {
      KOR_TRY(change(db.db()));
      if (room) return {};
      const std::string kind = json_str(payload, "k");
      const bool replaces_edits = kind == "edit" || kind == "del";
      for (const std::string& recipient : recipients) {
        if (replaces_edits) KOR_TRY(drop_owed_edits(db.db(), recipient, json_str(payload, "r")));
        KOR_TRY(owe_change(db.db(), recipient, json, now));
      }
      return {};
    });
  }();
  if (!stored) co_return stored;
  app.notifier->mark_changed();
  for (std::string& recipient : recipients) {
    if (room) {
      co_await send_to_peer(app, std::move(recipient), payload, true);
    } else {
      co_await send_owed_changes(app, recipient);
      // Besides the usual route: a neighbour carrying the text takes the change with it.
      if (app.extras.hand_change) co_await app.extras.hand_change(app, recipient, payload);
    }
  }
  co_return Result<void>();
}

bool is_media_kind(std::string_view kind) { return kind == "file" || kind == "image" || kind == "voice"; }

// Receipt ids split so that no receipt lists more than the receiver reads (500) or grows past
// what can be sealed.
std::vector<Payload> receipts_for(const std::vector<std::string>& ids, std::int64_t now) {
  std::vector<Payload> receipts;
  std::size_t next = 0;
  while (next < ids.size()) {
    Payload receipt = new_payload("read", "", "", std::nullopt, now);
    receipt["r"] = Json::array();
    std::size_t size = write_canonical_json(receipt).size();
    while (next < ids.size() && receipt["r"].size() < kMaxReceiptIds) {
      const std::size_t grows = write_canonical_json(Json(ids[next])).size() + (receipt["r"].empty() ? 0 : 1);
      if (size + grows > core::kMaxSealedPlaintext && !receipt["r"].empty()) break;
      size += grows;
      receipt["r"].push_back(ids[next++]);
    }
    receipts.push_back(std::move(receipt));
  }
  return receipts;
}

// What the receipt says of the unread message `id` (the id here): its id on the wire, or nothing
// for media whose file is not here yet, or for a message no longer held.
std::optional<std::string> receipt_id(AppState& app, const std::string& id) {
  auto message = stored_message(app, id);
  if (!message) return std::nullopt;
  if (!is_media_kind(message->kind)) return wire_id(*message);
  if (!app.media.has_file || !app.media.has_file(app, message->id).value_or(false)) return std::nullopt;
  return wire_id(*message);
}

tl::unexpected<Error> not_found(const char* sentence) { return fail(Errc::kNotFound, sentence); }

}  // namespace

asio::awaitable<Result<void>> wave(AppState& app, std::string peer_id) {
  MessageRow row{.id = new_message_id(),
                 .convo = peer_id,
                 .sender = app.own_id_text,
                 .kind = "wave",
                 .body = kWaveEmoji,
                 .ts = now_ms(app),
                 .status = kStatusPending,
                 .mine = true};
  std::vector<std::string> read_before;
  Result<void> stored{};
  {
    auto db = lock_db(app);
    auto peer = get_peer(db.db(), peer_id);
    if (!peer) co_return not_found(kNoSuchPersonText);
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      read_before = KOR_TRY(accept_request(db.db(), *peer));
      row.id = KOR_TRY(unused_message_id(db.db(), new_message_id));
      KOR_TRY(insert_message(db.db(), row));
      return {};
    });
  }
  if (!stored) co_return not_saved("wave", stored.error());
  co_await deliver_message(app, peer_id, std::move(row), 0);
  co_await send_request_receipts(app, std::move(peer_id), std::move(read_before));
  co_return Result<void>();
}

asio::awaitable<Result<void>> react(AppState& app, std::string message_id, std::string emoji) {
  auto message = stored_message(app, message_id);
  if (!message) co_return not_found(kNoSuchMessageText);
  emoji = truncate_chars(emoji, kReactionChars);
  // The emoji goes out even when this toggled the reaction off: a phone toggles alike. Beside it
  // goes the reaction this leaves, which is what this side stores and what a desktop takes, in this
  // device's order, whatever order its reactions come in. It names the message's author, so it
  // reaches that author's message wherever others share its id.
  const auto own = message->reactions.find(app.own_id_text);
  const std::string state = !emoji.empty() && (own == message->reactions.end() || own->second != emoji) ? emoji : "";
  Payload payload = reaction_payload(*message, emoji, state, now_ms(app));
  add_sent_count(app, payload);
  payload = add_group_tag(std::move(payload), message->convo);
  Result<void> stored = co_await change_for_everyone(
      app, message->convo, payload, [&](sqlite3* db) { return set_reaction(db, message_id, app.own_id_text, state); });
  if (!stored) co_return not_saved("reaction", stored.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> edit(AppState& app, std::string message_id, std::string text) {
  auto message = stored_message(app, message_id);
  if (!message) co_return not_found(kNoSuchMessageText);
  text = truncate_chars(core::trim_white_space(text), message->kind == "room" ? kRoomChars : kTextChars);
  const std::int64_t now = now_ms(app);
  const bool editable = message->mine && (message->kind == "text" || message->kind == "room") &&
                        now - message->ts <= kEditWindowMs && !text.empty() && text != message->body;
  if (!editable) co_return Result<void>();
  Payload payload = new_payload("edit", text, wire_id(*message), std::nullopt, now);
  add_sent_count(app, payload);
  payload = add_group_tag(std::move(payload), message->convo);
  Result<void> stored = co_await change_for_everyone(
      app, message->convo, payload, [&](sqlite3* db) { return edit_message_body(db, message_id, text); });
  if (!stored) co_return not_saved("edit", stored.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> delete_message(AppState& app, std::string message_id, bool everyone) {
  auto message = stored_message(app, message_id);
  if (!message) co_return Result<void>();
  // Only for this device unless asked otherwise: another person's message is never deleted for
  // everyone.
  const bool for_everyone = everyone && message->mine;
  Result<void> stored{};
  if (for_everyone) {
    const Payload payload =
        add_group_tag(new_payload("del", "", wire_id(*message), std::nullopt, now_ms(app)), message->convo);
    stored = co_await change_for_everyone(app, message->convo, payload,
                                          [&](sqlite3* db) { return mark_message_deleted(db, message_id); });
  } else {
    auto db = lock_db(app);
    stored = delete_message(db.db(), message_id, now_ms(app));
  }
  // The file goes only with its message: a message the store kept keeps its file.
  if (!stored) co_return not_saved("delete", stored.error());
  if (is_media_kind(message->kind) && app.media.drop_message_media) app.media.drop_message_media(app, *message);
  app.notifier->mark_changed();
  co_return Result<void>();
}

asio::awaitable<void> typing(AppState& app, std::string convo) {
  if (convo == kRoomConvo || !pref_enabled(app, "typing")) co_return;
  {
    const ble::Instant now = app.clock->now();
    auto state = lock_state(app);
    auto mark = state->typing_sent.find(convo);
    if (mark != state->typing_sent.end() && (now < mark->second || now - mark->second < kTypingPause)) co_return;
    state->typing_sent[convo] = now;
  }
  const Payload payload = add_group_tag(new_payload("typing", "", "", std::nullopt, now_ms(app)), convo);
  for (std::string& recipient : convo_recipients(app, convo)) {
    // A typing notice is only worth anything now: never queued, never flooded.
    if (!lock_state(app)->nearby.contains(recipient)) continue;
    co_await send_to_peer(app, std::move(recipient), payload, false);
  }
}

asio::awaitable<Result<void>> set_timer(AppState& app, std::string convo, std::int64_t secs) {
  secs = std::clamp<std::int64_t>(secs, 0, kMaxTimerSeconds);
  const MessageRow line = system_line(app, convo, "You " + timer_notice_text(secs));
  Result<void> stored{};
  std::int64_t count = 0;
  {
    auto db = lock_db(app);
    if (!get_peer(db.db(), convo)) co_return not_found(kNoSuchChatText);
    // The peer sets it too: this setting takes a place past every one the chat has taken in, so it
    // comes after them at both sides.
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      count = KOR_TRY(take_chat_timer_count(db.db(), convo, now_ms(app)));
      KOR_TRY(note_chat_timer_order(db.db(), convo, ChatTimerOrder{.writer = app.own_id_text, .count = count}));
      KOR_TRY(set_peer_field(db.db(), convo, "timer", secs));
      KOR_TRY(insert_message(db.db(), line));
      return {};
    });
  }
  if (!stored) co_return not_saved("timer", stored.error());
  app.notifier->mark_changed();
  Payload payload = new_payload("timer", "", "", std::nullopt, now_ms(app));
  payload["x"] = secs;
  payload[kOrderCountKey] = count;
  co_await send_to_peer(app, convo, std::move(payload), true);
  co_return Result<void>();
}

namespace {

// Receipts for `ids` of the one-to-one conversation `convo`, when receipts are on: media only once
// its file is here.
asio::awaitable<void> send_receipts(AppState& app, const std::string& convo, std::vector<std::string> ids) {
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    if (std::optional<std::string> wire = receipt_id(app, id)) kept.push_back(std::move(*wire));
  }
  if (kept.empty() || !pref_enabled(app, "readReceipts")) co_return;
  for (Payload& receipt : receipts_for(kept, now_ms(app))) co_await send_or_queue(app, convo, std::move(receipt));
}

}  // namespace

Result<std::vector<std::string>> accept_request(sqlite3* db, const PeerRow& peer) {
  if (peer.accepted) return std::vector<std::string>();
  std::vector<std::string> read;
  if (!is_group_convo(peer.id)) read = read_inbound_ids(db, peer.id).value_or(std::vector<std::string>());
  KOR_TRY(set_peer_field(db, peer.id, "accepted", 1));
  return read;
}

asio::awaitable<void> send_request_receipts(AppState& app, std::string peer_id, std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  co_await send_receipts(app, peer_id, std::move(ids));
  app.notifier->mark_changed();
}

asio::awaitable<Result<void>> mark_chat_read(AppState& app, std::string convo) {
  std::vector<std::string> ids;
  Result<void> stored{};
  {
    auto db = lock_db(app);
    auto unread = unread_inbound_ids(db.db(), convo);
    if (!unread) co_return Result<void>();
    ids = std::move(*unread);
    if (!ids.empty()) stored = mark_inbound_read(db.db(), convo);
  }
  // Still unread here, so not read for the sender either.
  if (!stored) co_return not_saved("reading " + convo, stored.error());
  if (ids.empty() || convo == kRoomConvo || is_group_convo(convo)) {
    app.notifier->mark_changed();
    co_return Result<void>();
  }
  bool accepted = false;
  {
    auto db = lock_db(app);
    auto peer = get_peer(db.db(), convo);
    accepted = peer && peer->accepted;
  }
  if (accepted) co_await send_receipts(app, convo, std::move(ids));
  app.notifier->mark_changed();
  co_return Result<void>();
}

asio::awaitable<Result<void>> open_chat_read(AppState& app, std::optional<std::string> convo) {
  lock_state(app)->open_chat_id = convo;
  if (!convo) co_return Result<void>();
  co_return co_await mark_chat_read(app, std::move(*convo));
}

asio::awaitable<Result<void>> accept(AppState& app, std::string peer_id) {
  Result<std::vector<std::string>> read_before = std::vector<std::string>();
  {
    auto db = lock_db(app);
    auto peer = get_peer(db.db(), peer_id);
    if (!peer) co_return not_found(kNoSuchPersonText);
    read_before = accept_request(db.db(), *peer);
  }
  if (!read_before) co_return not_saved("accept", read_before.error());
  // The messages read while it was a request are read in the store already: their receipts go
  // even when the newer ones cannot be marked read.
  Result<void> read = co_await mark_chat_read(app, peer_id);
  co_await send_request_receipts(app, std::move(peer_id), std::move(*read_before));
  co_return read;
}

}  // namespace korvane::app
