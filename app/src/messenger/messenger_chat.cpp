// Opened payloads: the shared prologue (id, time, conversation, group gate) and the chat kinds.
// Every kind reads what it needs from the payload first and then writes once, so a bad field
// never leaves half a change. Bad payloads are dropped quietly; a write the store refuses is
// logged, and what the payload brought is then neither acknowledged nor shown, so the sender's
// own retry brings it again.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_kinds.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/utf8.hpp"
#include "messenger_detail.hpp"

namespace korvane::app {

namespace {

constexpr std::int64_t kRoomPausePerSenderMs = 1499;
using detail::kWaveEmoji;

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
  if (!in.in_group) return core::shown_name(in.sender.name);
  auto db = lock_db(app);
  auto row = get_peer(db.db(), in.convo);
  return row ? row->name : "Group";
}

// Messages are one sender's messages in one conversation, and a sender picks its ids, so a wire
// id alone does not name a message here: a payload's reference ("r") is looked up in the
// conversation the payload came in (and in the room, which one-to-one payloads also reach).
//   - An edit or a delete names its sender's own message: no other is ever touched.
//   - An ack names one of the user's own messages (ids made here, never shared).
//   - A reaction that names its message's author ("ra") is that author's message's only, and waits
//     as an early change until it is held, whatever else holds the id. One that names none (from
//     peers that send no author) names any message there; when two share the wire id, the user's
//     own is meant, then the reactor's own; otherwise it is applied to none, so a copy someone else
//     made of an id can never draw a reaction onto itself.
// A failed read is logged and applies the payload to none; the sender's next copy tries again.
enum class Found {
  kNothingHeld,  // no message has the id there: the payload may have come before its message
  kNoneMeant,    // messages have it, none of them is meant (or the read failed)
  kOne,
};
struct Reference {
  Found found = Found::kNothingHeld;
  std::optional<MessageRow> message{};
};

std::vector<std::string> reference_convos(const Inbound& in) {
  if (in.in_group) return {in.convo};
  return {in.convo, std::string(kRoomConvo)};
}

// The messages of the payload's conversations with its reference as their wire id, or nothing
// when a read failed.
std::optional<std::vector<MessageRow>> referenced_messages(AppState& app, const Inbound& in) {
  const std::string reference = json_str(in.payload, "r");
  std::vector<MessageRow> held;
  if (reference.empty()) return held;
  auto db = lock_db(app);
  for (const std::string& convo : reference_convos(in)) {
    auto found = held_messages(db.db(), convo, reference);
    if (!found) {
      log_unsaved("lookup of " + reference, found.error());
      return std::nullopt;
    }
    for (MessageRow& message : *found) held.push_back(std::move(message));
  }
  return held;
}

// Whether a change of `kind` from `sender` can act on a message of `author`'s: an edit only on its
// sender's own, a reaction that names its message's author only on that author's, one that names
// none on any. The one rule for a change as it comes and for one kept until its message came.
bool may_change(std::string_view kind, std::string_view sender, const Payload& payload, std::string_view author) {
  if (kind == "edit") return author == sender;
  if (kind == "react") {
    const std::optional<std::string> named = read_reaction_author(payload);
    return !named || *named == author;
  }
  return true;
}

Reference senders_message(AppState& app, const Inbound& in) {
  std::optional<std::vector<MessageRow>> held = referenced_messages(app, in);
  if (!held) return {.found = Found::kNoneMeant};
  for (MessageRow& message : *held) {
    if (may_change("edit", in.sender.id, in.payload, message.sender)) {
      return {.found = Found::kOne, .message = std::move(message)};
    }
  }
  return {.found = Found::kNothingHeld};
}

Reference reacted_message(AppState& app, const Inbound& in) {
  std::optional<std::vector<MessageRow>> held = referenced_messages(app, in);
  if (!held) return {.found = Found::kNoneMeant};
  if (read_reaction_author(in.payload)) {
    for (MessageRow& message : *held) {
      if (may_change("react", in.sender.id, in.payload, message.sender)) {
        return {.found = Found::kOne, .message = std::move(message)};
      }
    }
    return {.found = Found::kNothingHeld};
  }
  if (held->empty()) return {.found = Found::kNothingHeld};
  if (held->size() == 1) return {.found = Found::kOne, .message = std::move(held->front())};
  auto meant = std::find_if(held->begin(), held->end(), [](const MessageRow& m) { return m.mine; });
  if (meant == held->end()) {
    meant = std::find_if(held->begin(), held->end(), [&](const MessageRow& m) { return m.sender == in.sender.id; });
  }
  if (meant != held->end()) return {.found = Found::kOne, .message = std::move(*meant)};
  logger_for(kMessengerLogTarget)
      ->warn("reaction from {} names {}, which {} messages share: not applied", in.sender.id, json_str(in.payload, "r"),
             held->size());
  return {.found = Found::kNoneMeant};
}

void notify_if_enabled(AppState& app, const std::string& title, const std::string& text) {
  if (pref_enabled(app, "notifications")) app.notifier->notify(title, text);
}

// Takes the sender's room slot: the mark it replaced, or nothing when the post comes too soon
// after the sender's last accepted one.
std::optional<std::int64_t> take_room_slot(AppState& app, const Inbound& in) {
  auto state = lock_state(app);
  std::int64_t& mark = state->room_marks[in.sender.id];
  if (in.now - mark <= kRoomPausePerSenderMs) return std::nullopt;
  return std::exchange(mark, in.now);
}

std::string from_sender(const Inbound& in) {
  return fmt::format("{} from {}", json_str(in.payload, "k"), in.sender.id);
}

asio::awaitable<void> on_chat_message(AppState& app, const Inbound& in) {
  auto row = read_chat_message(in.payload, in.convo, in.sender.id, in.now);
  // Ids beginning "game:" belong to the games service's own chat lines.
  if (!row || row->id.starts_with("game:")) co_return;
  const bool room = row->convo == kRoomConvo;
  std::optional<std::int64_t> slot;
  if (room && !(slot = take_room_slot(app, in))) co_return;
  // A message the user removed stays removed: a copy is acknowledged, not stored.
  Result<Stored> stored = [&] {
    auto db = lock_db(app);
    return insert_inbound_message(db.db(), *row);
  }();
  if (!stored) {
    log_unsaved(from_sender(in), stored.error());
    // The post is not here, so it does not hold the sender's next one back.
    if (room) lock_state(app)->room_marks[in.sender.id] = *slot;
    co_return;
  }
  if (room) {
    // A vote or reaction that came before the post, or found another author's post under its id,
    // waits for it as in a chat.
    co_await apply_early_changes(app, row->id, in.sender.id);
    co_return;
  }

  // Stored now, or before: a repeated text is acknowledged again, as the first ack may have been
  // lost.
  Payload ack = new_payload("ack", "", in.id, std::nullopt, in.now);
  co_await send_or_queue(app, in.sender.id, std::move(ack));
  // Also for a text held already: what came before it may not have been applied yet (the disk was
  // full, or the program ended, once it was stored).
  co_await apply_early_changes(app, row->id, in.sender.id);
  if (*stored == Stored::kAlreadyThere) co_return;

  bool read_now = false;
  {
    auto state = lock_state(app);
    state->typing_marks.erase(in.convo);
    read_now = state->focused && state->open_chat_id == in.convo;
  }
  if (read_now) {
    // A mark the store refuses is logged there; the message stays unread.
    (void)co_await mark_chat_read(app, in.convo);
    co_return;
  }
  const std::string text = sender_line(in.in_group, in.sender, chat_notification_text(*row, in.payload));
  const std::string title =
      in.sender.accepted || in.in_group ? in.title : core::shown_name(in.sender.name) + " (message request)";
  notify_if_enabled(app, title, text);
}

void on_ack(AppState& app, const Inbound& in) {
  const std::string reference = json_str(in.payload, "r");
  std::optional<MessageRow> message;
  {
    auto db = lock_db(app);
    message = get_message(db.db(), reference);
  }
  // Only the user's own messages, whose ids are made here and go out as they are.
  if (!message || !message->mine) return;
  const std::array<std::string, 1> ids = {reference};
  Result<void> done{};
  if (is_group_convo(message->convo)) {
    if (!is_group_member(app, message->convo, in.sender.id)) return;
    auto db = lock_db(app);
    // Together or not at all: without the member's ack row the message goes to the member again,
    // which brings another ack.
    done = all_or_nothing(db.db(), [&]() -> Result<void> {
      KOR_TRY(add_group_ack(db.db(), reference, in.sender.id));
      return raise_message_status(db.db(), ids, kStatusDelivered);
    });
  } else {
    auto db = lock_db(app);
    done = raise_message_status(db.db(), ids, kStatusDelivered, in.sender.id);
  }
  // The message stays below delivered and is sent again, which brings the ack again.
  if (!done) log_unsaved(from_sender(in), done.error());
}

void on_read(AppState& app, const Inbound& in) {
  const std::vector<std::string> ids = read_receipt_ids(in.payload);
  if (ids.empty()) return;
  auto db = lock_db(app);
  if (auto done = raise_message_status(db.db(), ids, kStatusRead, in.sender.id); !done) {
    log_unsaved(from_sender(in), done.error());
  }
}

// A reaction or an edit for a message not held yet: kept, and applied when the message comes.
void keep_early_change(AppState& app, const Inbound& in) {
  const std::string reference = json_str(in.payload, "r");
  if (reference.empty()) return;
  const EarlyChange change{.sender = in.sender.id,
                           .key = applied_payload_key(in.payload),
                           .target = reference,
                           .payload = write_canonical_json(in.payload),
                           .noted = in.now};
  auto db = lock_db(app);
  if (auto noted = note_early_change(db.db(), change, app.note_budgets.early_changes.per_sender); !noted)
    log_unsaved(from_sender(in), noted.error());
}

void on_edit(AppState& app, const Inbound& in) {
  auto [found, message] = senders_message(app, in);
  if (found == Found::kNothingHeld) {
    keep_early_change(app, in);
    return;
  }
  if (!message) return;
  const std::string text = truncate_chars(json_str(in.payload, "b"), kTextChars);
  const AppliedPayload note = applied_note(app, in.sender, in.payload, message->id);
  auto db = lock_db(app);
  // An edit that went the long way round (relayed, carried) must not undo a later one: the message
  // keeps the time of the newest edit applied, which no note's pruning takes away.
  apply_once(
      db.db(), note, ApplyOrder::kAny,
      [&, &message = message]() -> Result<bool> {
        return apply_edit_in_order(db.db(), message->id, text, note.sent, note.count, note.id);
      },
      app.note_budgets.applied.per_sender);
}

void on_delete(AppState& app, const Inbound& in) {
  auto [found, message] = senders_message(app, in);
  if (found == Found::kNothingHeld) {
    // Come before its message (which a carrier may still hold): the message is stored as deleted
    // when it comes.
    const std::string reference = json_str(in.payload, "r");
    if (reference.empty()) return;
    auto db = lock_db(app);
    if (auto noted = note_early_delete(db.db(), reference, in.sender.id, in.convo, in.now,
                                       app.note_budgets.early_deletes.per_sender);
        !noted)
      log_unsaved(from_sender(in), noted.error());
    return;
  }
  if (!message) return;
  {
    auto db = lock_db(app);
    if (auto done = mark_message_deleted(db.db(), message->id); !done) {
      log_unsaved(from_sender(in), done.error());
      return;  // the message stays as it is, file and all
    }
  }
  if (app.media.drop_message_media) app.media.drop_message_media(app, *message);
}

void on_react(AppState& app, const Inbound& in) {
  auto [found, message] = reacted_message(app, in);
  if (found == Found::kNothingHeld) {
    keep_early_change(app, in);
    return;
  }
  if (!message) return;
  const std::string emoji = truncate_chars(json_str(in.payload, "b"), kReactionChars);
  const AppliedPayload note = applied_note(app, in.sender, in.payload, message->id);
  auto db = lock_db(app);
  // A phone's reaction toggles, so which one a reactor shows depends on every one it sent, in its
  // own order: the message keeps each reactor's payloads and shows what they come to, whatever
  // order they came in, and a copy (its identity held there) changes nothing. A desktop's says the
  // reaction it leaves. A message deleted for everyone takes none.
  apply_once(
      db.db(), note, ApplyOrder::kAny,
      [&, &message = message]() -> Result<bool> {
        return apply_reaction_in_order(db.db(), message->id, in.sender.id, emoji, note.sent, note.id, note.count,
                                       read_reaction_state(in.payload));
      },
      app.note_budgets.applied.per_sender);
}

void on_typing(AppState& app, const Inbound& in) { lock_state(app)->typing_marks[in.convo] = in.now; }

void on_timer(AppState& app, const Inbound& in) {
  const std::int64_t seconds = read_timer_seconds(in.payload);
  MessageRow line{.id = in.id.empty() ? new_message_id() : in.id,
                  .convo = in.sender.id,
                  .sender = in.sender.id,
                  .kind = "sys",
                  .body = core::shown_name(in.sender.name) + " " + timer_notice_text(seconds),
                  .ts = in.now,
                  .status = kStatusSeen,
                  .mine = false};
  const AppliedPayload note = applied_note(app, in.sender, in.payload, in.sender.id);
  // The user sets the chat's timer too: a change of the peer's applies only when it also comes after
  // a setting of the user's in force (by their counts, or, for a peer that carries none, by its time
  // against the user's count, which is at least the user's clock then). One that does not leaves no
  // line and is not noted, so a copy is judged again.
  const ChatTimerOrder setting{.writer = in.sender.id, .count = note.count > 0 ? note.count : note.sent};
  auto db = lock_db(app);
  apply_once(
      db.db(), note, ApplyOrder::kNewestWins,
      [&]() -> Result<bool> {
        const std::optional<ChatTimerOrder> held = KOR_TRY(read_chat_timer_order(db.db(), in.sender.id));
        if (held && held->writer != setting.writer && !timer_comes_after(setting, *held)) return false;
        KOR_TRY(note_chat_timer_order(db.db(), in.sender.id, setting));
        KOR_TRY(set_peer_field(db.db(), in.sender.id, "timer", seconds));
        KOR_TRY(insert_message(db.db(), line));
        return true;
      },
      app.note_budgets.applied.per_sender);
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
  Result<Stored> stored = Stored::kAlreadyThere;
  {
    auto db = lock_db(app);
    stored = insert_inbound_message(db.db(), wave);
  }
  if (!stored) {
    log_unsaved(from_sender(in), stored.error());
    return;
  }
  if (*stored == Stored::kNew)
    notify_if_enabled(app, core::shown_name(in.sender.name), std::string(kWaveEmoji) + " Waved at you");
}

bool kind_in(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

namespace {

// Takes a kept change through the inbound road again, now that its message is here (`author`'s,
// or at start whoever's). It goes from the table in the transaction that applies it (apply_once),
// or here when it cannot apply: its sender is gone or blocked, or it is not a kind kept as early.
asio::awaitable<void> replay_early_change(AppState& app, const EarlyChange& change,
                                          const std::optional<std::string>& author) {
  std::optional<Json> payload = read_json_object(change.payload);
  const std::string kind = payload ? json_str(*payload, "k") : std::string();
  // A leave the admin holds names a group, not a message; a message under that id leaves it be.
  if (kind == "gl") co_return;
  // Another author's message under the same id is yet to come: the change waits for it.
  if (payload && author && !may_change(kind, change.sender, *payload, *author)) co_return;
  std::optional<PeerRow> sender;
  {
    auto db = lock_db(app);
    sender = get_peer(db.db(), change.sender);
  }
  if (!sender || sender->blocked || (kind != "react" && kind != "edit")) {
    auto db = lock_db(app);
    if (auto dropped = drop_early_change(db.db(), change.sender, change.key); !dropped) {
      log_unsaved("early change from " + change.sender, dropped.error());
    }
    co_return;
  }
  co_await handle_app_message(app, std::move(*sender), std::move(*payload));
}

asio::awaitable<void> replay_early_changes(AppState& app, Result<std::vector<EarlyChange>> kept,
                                           std::optional<std::string> author, std::string_view what) {
  if (!kept) {
    log_unsaved(std::string(what), kept.error());
    co_return;
  }
  for (const EarlyChange& change : *kept) co_await replay_early_change(app, change, author);
}

}  // namespace

asio::awaitable<void> apply_early_changes(AppState& app, std::string message_id, std::string author) {
  Result<std::vector<EarlyChange>> kept = [&] {
    auto db = lock_db(app);
    return early_changes_for(db.db(), message_id);
  }();
  co_await replay_early_changes(app, std::move(kept), std::move(author), "early changes of " + message_id);
}

asio::awaitable<void> apply_kept_early_changes(AppState& app) {
  Result<std::vector<EarlyChange>> kept = [&] {
    auto db = lock_db(app);
    return held_early_changes(db.db());
  }();
  co_await replay_early_changes(app, std::move(kept), std::nullopt, "early changes kept");
}

namespace {

// Whether `note`'s payload changes nothing: a repeat (its note is there) or, with kNewestWins, one
// that comes before what is held of its kind from its sender on its target (the store's
// comes_before).
Result<bool> applied_before(sqlite3* db, const AppliedPayload& note, ApplyOrder order) {
  if (KOR_TRY(is_payload_applied(db, note.sender, note.id))) return true;
  if (order != ApplyOrder::kNewestWins) return false;
  return comes_before(OrderedChange{.count = note.count, .sent = note.sent, .id = note.id},
                      KOR_TRY(read_held_order(db, note)));
}

// Notes `note` (and, with kNewestWins, keeps it as the newest of its kind from its sender on its
// target).
Result<void> note_applied(sqlite3* db, const AppliedPayload& note, ApplyOrder order, std::int64_t per_sender) {
  KOR_TRY(note_applied_payload(db, note, per_sender));
  if (order != ApplyOrder::kNewestWins) return {};
  KOR_TRY(note_newest_count(db, note));
  return note_newest_applied(db, note);
}

// Notes `note` as note_applied does unless it is applied_before.
Result<Stored> claim_in_order(sqlite3* db, const AppliedPayload& note, ApplyOrder order, std::int64_t per_sender) {
  if (KOR_TRY(applied_before(db, note, order))) return Stored::kAlreadyThere;
  KOR_TRY(note_applied(db, note, order, per_sender));
  return Stored::kNew;
}

}  // namespace

Applied apply_once(sqlite3* db, const AppliedPayload& note, ApplyOrder order,
                   const std::function<Result<bool>()>& apply, std::int64_t per_sender) {
  const std::string what = fmt::format("{} from {}", note.kind, note.sender);
  auto transaction = Transaction::begin(db);
  if (!transaction) {
    log_unsaved(what, transaction.error());
    return Applied::kRefused;
  }
  // The change is tried only for a payload that may still apply, and noted only once it changed
  // something: one the change turned down (an older edit) is not taken for applied, so a copy of it
  // is judged again when it comes.
  bool changed = false;
  Result<void> done = [&]() -> Result<void> {
    if (!KOR_TRY(applied_before(db, note, order))) changed = KOR_TRY(apply());
    if (changed) KOR_TRY(note_applied(db, note, order, per_sender));
    // A copy of it kept as early (it came before its message) goes with its change, or as one that
    // changes nothing.
    KOR_TRY(drop_early_change(db, note.sender, note.id));
    return transaction->commit();
  }();
  if (!done) {
    log_unsaved(what, done.error());  // rolled back: a repeat applies it again
    return Applied::kRefused;
  }
  return changed ? Applied::kNow : Applied::kBefore;
}

AppliedPayload applied_note(AppState& app, const PeerRow& sender, const Payload& payload, std::string_view target) {
  return AppliedPayload{.sender = sender.id,
                        .id = applied_payload_key(payload),
                        .kind = json_str(payload, "k"),
                        .target = std::string(target),
                        .sent = read_payload_time(payload),
                        .applied = now_ms(app),
                        .count = read_payload_count(payload)};
}

void add_sent_count(AppState& app, Payload& payload) {
  Result<std::int64_t> count = [&] {
    auto db = lock_db(app);
    return take_sent_count(db.db(), now_ms(app));
  }();
  if (!count) {
    log_unsaved("count of " + json_str(payload, "k"), count.error());
    return;
  }
  payload[kOrderCountKey] = *count;
}

Result<Stored> claim_applied_payload(AppState& app, const PeerRow& sender, const Payload& payload,
                                     std::string_view target, ApplyOrder order) {
  const AppliedPayload note = applied_note(app, sender, payload, target);
  auto db = lock_db(app);
  Stored claimed = Stored::kAlreadyThere;
  KOR_TRY(all_or_nothing(db.db(), [&]() -> Result<void> {
    claimed = KOR_TRY(claim_in_order(db.db(), note, order, app.note_budgets.applied.per_sender));
    return {};
  }));
  return claimed;
}

bool payload_applied_before(AppState& app, const PeerRow& sender, const Payload& payload, std::string_view target,
                            ApplyOrder order) {
  const AppliedPayload note = applied_note(app, sender, payload, target);
  auto db = lock_db(app);
  return applied_before(db.db(), note, order).value_or(true);
}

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
