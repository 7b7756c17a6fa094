// The sending road: keys, sealing, the transport, the outbox, and the send command.
#include <algorithm>
#include <array>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/utf8.hpp"
#include "messenger_detail.hpp"

namespace korvane::app {

namespace {

constexpr std::size_t kRoomRecipients = 40;
constexpr std::uint8_t kRoomHopLimit = 3;
constexpr std::int64_t kRoomLifetimeMs = 3600000;
constexpr std::array<std::string_view, 8> kStickerTints = {"0082fc", "ff7a59", "14b8a6", "f5a524",
                                                           "a855f7", "22c55e", "0ea5e9", "ec4899"};

// A payload whose sealed envelope every receiver would drop is refused before it is sealed or
// queued: reporting it as sent would lose it silently.
bool fits_sealing(const std::string& json, std::string_view peer_id) {
  if (json.size() <= core::kMaxSealedPlaintext) return true;
  logger_for(kMessengerLogTarget)
      ->warn("payload of {} bytes for {} is too large to seal; not sent", json.size(), peer_id);
  return false;
}

bool is_live(AppState& app, const std::string& peer_id) { return lock_state(app)->nearby.contains(peer_id); }

// Adds the tint of the own colour to a sticker id that has none, when the preference asks for it.
std::string tinted_sticker(AppState& app, std::string body) {
  std::optional<std::string> tint_pref;
  {
    auto db = lock_db(app);
    tint_pref = get_pref(db.db(), "stickerTint");
  }
  const auto tab = body.find('\t');
  if (tint_pref != "1" || tab == std::string::npos) return body;
  const std::string id = body.substr(0, tab);
  if (id.find('@') != std::string::npos) return body;
  const std::int64_t color = lock_state(app)->profile.color;
  return id + "@" + std::string(kStickerTints[static_cast<std::size_t>(color & 7)]) + body.substr(tab);
}

}  // namespace

namespace detail {

std::optional<core::PeerCard> decode_card_cached(AppState& app, const Bytes& card) {
  const std::string key = to_string(card);
  {
    std::lock_guard lock(app.decoded_cards.mutex);
    auto found = app.decoded_cards.cards.find(key);
    if (found != app.decoded_cards.cards.end()) return found->second;
  }
  auto decoded = core::decode_card(card);
  if (!decoded) return std::nullopt;
  std::lock_guard lock(app.decoded_cards.mutex);
  if (app.decoded_cards.cards.size() >= DecodedCards::kLimit) app.decoded_cards.cards.clear();
  app.decoded_cards.cards.emplace(key, *decoded);
  return decoded;
}

}  // namespace detail

std::optional<core::PeerCard> peer_keys(AppState& app, std::string_view peer_id) {
  std::optional<PeerRow> row;
  {
    auto db = lock_db(app);
    row = get_peer(db.db(), peer_id);
  }
  if (!row) return std::nullopt;
  if (auto card = detail::decode_card_cached(app, row->card)) return card;
  if (row->pub.size() != core::kX25519KeySize || row->spki.empty()) return std::nullopt;
  const std::uint64_t id = core::peer_id_from_keys(row->pub, row->spki);
  if (core::peer_id_text(id) != row->id) return std::nullopt;
  core::PeerCard keys{.id = id, .spki = row->spki};
  std::copy(row->pub.begin(), row->pub.end(), keys.x25519.begin());
  return keys;
}

namespace {

// What became of a payload handed to the transport.
enum class Handed {
  kNotSent,  // no keys, too large to seal, or neither routed nor allowed to flood
  kFlooded,  // not on a known route, so flooded: it may reach the peer or not
  kRouted,   // left along a known route
};

asio::awaitable<Handed> hand_to_transport(AppState& app, const std::string& peer_id, const Payload& payload,
                                          bool flood) {
  const std::string json = write_canonical_json(payload);
  if (!fits_sealing(json, peer_id)) co_return Handed::kNotSent;
  auto keys = peer_keys(app, peer_id);
  if (!keys) co_return Handed::kNotSent;
  Bytes envelope = to_bytes(core::seal_to_peer(app.identity, *keys, as_bytes(json)));
  if (co_await app.transport->request(std::move(envelope), keys->id, flood)) co_return Handed::kRouted;
  co_return flood ? Handed::kFlooded : Handed::kNotSent;
}

}  // namespace

asio::awaitable<bool> send_to_peer(AppState& app, std::string peer_id, Payload payload, bool flood) {
  const Handed handed = co_await hand_to_transport(app, peer_id, payload, flood);
  // A flooded copy is taken to reach a peer that the transport reports reachable.
  co_return handed == Handed::kRouted || (handed == Handed::kFlooded && is_live(app, peer_id));
}

asio::awaitable<void> send_or_queue(AppState& app, std::string peer_id, Payload payload) {
  if (!fits_sealing(write_canonical_json(payload), peer_id)) co_return;
  if (is_live(app, peer_id)) {
    if (co_await send_to_peer(app, peer_id, payload, true)) co_return;
  }
  auto state = lock_state(app);
  auto& queue = state->outbox[peer_id];
  if (queue.size() < kOutboxLimit) queue.push_back(std::move(payload));
}

std::int64_t owed_change_pause_ms(std::int64_t sends) {
  std::int64_t pause = kOwedFirstPauseMs;
  for (std::int64_t i = 1; i < sends && pause < kOwedLongestPauseMs; ++i) pause *= 2;
  return std::min(pause, kOwedLongestPauseMs);
}

namespace {

// Due when never sent, when its last copy was flooded while the recipient, in sight now, was not,
// when its pause is over, or when the pause ends further off than any pause lasts (the wall clock
// stepped back).
bool owed_change_due(const OwedChange& change, std::int64_t now, bool live) {
  return change.sends == 0 || (change.out_of_sight && live) || change.due <= now ||
         change.due - now > kOwedLongestPauseMs;
}

}  // namespace

asio::awaitable<void> send_owed_changes(AppState& app, const std::string& peer) {
  Result<std::vector<OwedChange>> owed = [&] {
    auto db = lock_db(app);
    return owed_changes_for(db.db(), peer);
  }();
  if (!owed) {
    logger_for(kMessengerLogTarget)->warn("reading the changes owed to {} failed: {}", peer, owed.error().detail);
    co_return;
  }
  const bool live = is_live(app, peer);
  for (const OwedChange& change : *owed) {
    // Stored by this program as canonical JSON; one that no longer reads is of no use to anyone.
    std::optional<Json> payload = read_json_object(change.payload);
    const bool reaction = payload && json_str(*payload, "k") == "react";
    if (payload && !reaction && !owed_change_due(change, now_ms(app), live)) continue;
    Handed handed = Handed::kNotSent;
    if (payload) {
      // A reaction is flooded only toward a recipient in sight: a flood that reached it while it
      // looked away would be followed by a second copy, which takes the reaction back.
      handed = co_await hand_to_transport(app, peer, *payload, !reaction || live);
      // One that could not leave stays owed as it was, and the next one still gets its turn.
      if (handed == Handed::kNotSent) continue;
    }
    auto db = lock_db(app);
    // A delete or an edit that left, on a route or flooded toward a recipient out of sight, counts
    // as sent: the next copy waits out its pause (or for the recipient to come in sight), and the
    // changes owed after it go in the meantime.
    if (payload && !reaction) {
      const std::int64_t sends = change.sends + 1;
      const OwedCopy copy = handed == Handed::kFlooded && !live ? OwedCopy::kOutOfSight : OwedCopy::kInSight;
      // Not noted, it only goes again sooner.
      if (auto noted =
              note_owed_change_sent(db.db(), change.key, sends, now_ms(app) + owed_change_pause_ms(sends), copy);
          !noted)
        log_unsaved("change sent to " + peer, noted.error());
      continue;
    }
    // A reaction leaves once: kept owed, it would go again, and a phone, which toggles on every copy,
    // would take it back (a desktop knows a copy by its identity, and takes the state it says).
    if (auto dropped = drop_owed_change(db.db(), change.key); !dropped)
      log_unsaved("change sent to " + peer, dropped.error());
  }
}

asio::awaitable<void> deliver_message(AppState& app, std::string convo, MessageRow row, std::int64_t timer) {
  lock_state(app)->send_attempts[row.id] = app.clock->now();
  bool delivered = false;
  if (is_group_convo(convo)) {
    const Payload payload = add_group_tag(message_payload(row, timer, now_ms(app)), convo);
    for (std::string& member : convo_recipients(app, convo)) {
      if (co_await send_to_peer(app, std::move(member), payload, true)) delivered = true;
    }
  } else {
    Payload payload = row.kind == "wave" ? new_payload("wave", "", "", row.id, now_ms(app))
                                         : message_payload(row, timer, now_ms(app));
    delivered = co_await send_to_peer(app, convo, std::move(payload), true);
  }
  if (delivered) {
    auto db = lock_db(app);
    const std::array<std::string, 1> ids = {row.id};
    // Left pending, the message is only sent again: the receiver stores it once.
    if (auto raised = raise_message_status(db.db(), ids, kStatusSent); !raised)
      log_unsaved("sent " + row.id, raised.error());
  }
  app.notifier->mark_changed();
}

std::vector<std::string> here_recipients(AppState& app) {
  std::vector<std::pair<std::uint8_t, std::string>> near;
  {
    auto state = lock_state(app);
    for (const auto& [id, entry] : state->nearby) {
      if (entry.hops < kRoomHopLimit) near.emplace_back(entry.hops, id);
    }
  }
  // The map is ordered by id, so equal hop counts stay in id order.
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < near.size() && i < kRoomRecipients; ++i) ids.push_back(std::move(near[i].second));
  return ids;
}

std::vector<std::string> recipients_for(AppState& app, std::string_view convo) {
  if (convo == kRoomConvo) return here_recipients(app);
  return convo_recipients(app, convo);
}

bool still_owed(const MessageRow& row) {
  if (row.kind == "wave") return row.status == kStatusPending;
  return row.status < kStatusDelivered;
}

asio::awaitable<Result<void>> send_message(AppState& app, std::string convo, std::string kind, std::string body,
                                           std::optional<std::string> reply_to) {
  const bool room = convo == kRoomConvo;
  if (!room) {
    auto db = lock_db(app);
    if (!get_peer(db.db(), convo)) co_return fail(Errc::kNotFound, kNoSuchChatText);
  }
  body = truncate_chars(core::trim_white_space(body), room ? kRoomChars : kTextChars);
  const bool sticker = kind == "sticker";
  if (sticker) body = tinted_sticker(app, std::move(body));
  if (body.empty()) co_return fail(Errc::kInvalidInput, kEmptyMessageText);
  if (sticker && !is_sticker_body(body.substr(0, body.find('\t')))) {
    co_return fail(Errc::kInvalidInput, kNoSuchStickerText);
  }
  const std::int64_t now = now_ms(app);

  MessageRow row{.id = new_message_id(),
                 .convo = convo,
                 .sender = app.own_id_text,
                 .kind = sticker ? "sticker" : (room ? "room" : "text"),
                 .body = std::move(body),
                 .ts = now,
                 .status = kStatusPending,
                 .mine = true};
  if (reply_to) {
    std::optional<MessageRow> replied;
    {
      auto db = lock_db(app);
      replied = get_message(db.db(), *reply_to);
    }
    if (replied) {
      row.reply_to = wire_id(*replied);
      row.quote = truncate_chars(message_preview(*replied), kQuoteChars);
      row.quote_author = replied->sender;
    }
  }

  if (room) {
    const std::vector<std::string> recipients = here_recipients(app);
    row.status = recipients.empty() ? kStatusPending : kStatusSent;
    row.expires = now + kRoomLifetimeMs;
    Result<Stored> stored = [&]() -> Result<Stored> {
      auto db = lock_db(app);
      row.id = KOR_TRY(unused_message_id(db.db(), new_message_id));
      return insert_message(db.db(), row);
    }();
    if (!stored) co_return not_saved("room post", stored.error());
    app.notifier->mark_changed();
    const Payload payload = message_payload(row, 0, now);
    for (const std::string& recipient : recipients) co_await send_to_peer(app, recipient, payload, true);
    co_return Result<void>();
  }

  std::optional<PeerRow> peer;
  std::vector<std::string> read_before;
  Result<void> stored{};
  {
    auto db = lock_db(app);
    peer = get_peer(db.db(), convo);
    if (!peer) co_return fail(Errc::kNotFound, kNoSuchChatText);
    if (peer->timer > 0) row.expires = now + peer->timer * 1000;
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      // Writing to a message request accepts it.
      read_before = KOR_TRY(accept_request(db.db(), *peer));
      row.id = KOR_TRY(unused_message_id(db.db(), new_message_id));
      KOR_TRY(insert_message(db.db(), row));
      return {};
    });
  }
  if (!stored) co_return not_saved("message", stored.error());
  app.notifier->mark_changed();
  co_await deliver_message(app, convo, std::move(row), peer->timer);
  co_await send_request_receipts(app, std::move(convo), std::move(read_before));
  co_return Result<void>();
}

}  // namespace korvane::app
