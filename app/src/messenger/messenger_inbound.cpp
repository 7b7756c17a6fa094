// The inbound road: transport events, peers' cards, delivered packets and the nearby list.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/wire.hpp"
#include "messenger_detail.hpp"

namespace korvane::app {

namespace {

// The last-seen write for a peer happens only when now - mark > 59999, so writes are at least
// 60000 ms apart: a mark set at 1000 allows the next write at 61000 or later.
constexpr std::int64_t kLastSeenPauseMs = 59999;
// The number of board post ids in one digest is capped; ids past the first 400 are dropped, not
// sent in a later digest.
constexpr std::size_t kBoardDigestIds = 400;

void on_status(AppState& app, std::string text) {
  lock_state(app)->radio_text = std::move(text);
  app.notifier->mark_changed();
}

// A card no newer than the one stored is a replay of an older profile: keeping the stored one
// follows the router's rule for which card wins. An equal version goes on (the same card again).
bool is_stale_card(AppState& app, const PeerRow& stored, const core::PeerCard& incoming) {
  // With no stored card there is nothing to be replayed against, so the incoming card goes on.
  if (stored.card.empty()) return false;
  auto held = detail::decode_card_cached(app, stored.card);
  // A stored card that fails to decode leaves held empty, and the incoming card then counts as
  // fresh.
  return held && core::is_newer_u16(held->card_version, incoming.card_version);
}

// on_card replays held envelopes through on_envelope, which is defined further down.
asio::awaitable<void> on_envelope(AppState& app, const Bytes& bytes);

// An envelope that names a sender this device holds no row for waits for that sender's card, a
// bounded while and in bounded numbers.
constexpr std::int64_t kEarlyEnvelopeLifeMs = 60'000;
// At most 8 envelopes per sender and 32 senders, so at most 256 envelopes wait at once.
constexpr std::size_t kEarlyEnvelopesPerPeer = 8;
constexpr std::size_t kEarlyEnvelopePeers = 32;

// Ids that do not parse as peer ids take no slot. Expired entries of every sender are pruned
// before the sender cap is checked, so senders that have gone quiet free their places first.
void hold_early_envelope(AppState& app, const std::string& from, const Bytes& bytes) {
  if (!core::parse_peer_id(from)) return;
  const std::int64_t now = now_ms(app);
  auto state = lock_state(app);
  auto& held = state->early_envelopes;
  for (auto it = held.begin(); it != held.end();) {
    std::erase_if(it->second, [&](const auto& entry) { return now - entry.first > kEarlyEnvelopeLifeMs; });
    it = it->second.empty() ? held.erase(it) : std::next(it);
  }
  // A sender not yet held is turned away once 32 are held; a sender already held may still fill
  // its own queue.
  if (!held.contains(from) && held.size() >= kEarlyEnvelopePeers) return;
  auto& queue = held[from];
  // A ninth envelope from one sender is dropped, so each queue keeps the earliest arrivals.
  if (queue.size() < kEarlyEnvelopesPerPeer) queue.emplace_back(now, bytes);
}

// Removes the sender's whole queue but returns only envelopes still within their life, in arrival
// order; expired ones go with the queue.
std::vector<Bytes> take_early_envelopes(AppState& app, const std::string& from) {
  const std::int64_t now = now_ms(app);
  std::vector<Bytes> out;
  auto state = lock_state(app);
  auto found = state->early_envelopes.find(from);
  if (found == state->early_envelopes.end()) return out;
  for (auto& [at, bytes] : found->second) {
    if (now - at <= kEarlyEnvelopeLifeMs) out.push_back(std::move(bytes));
  }
  state->early_envelopes.erase(found);
  return out;
}

// The card is stored before the held envelopes are replayed: on_envelope looks the sender's row up
// and would otherwise hold them again. Blocked peers and stale cards change nothing.
asio::awaitable<void> on_card(AppState& app, ble::Card event) {
  const std::string id = core::peer_id_text(event.card.id);
  bool new_row = false;
  {
    auto db = lock_db(app);
    auto row = get_peer(db.db(), id);
    if (row && row->blocked) co_return;
    if (row && is_stale_card(app, *row, event.card)) co_return;
    if (auto stored = upsert_peer_card(db.db(), event.card, event.raw, now_ms(app)); !stored) {
      // Nothing acts on a card that is not kept: the peer's hellos bring it again.
      log_unsaved("card of " + id, stored.error());
      co_return;
    }
    // row was read before the upsert, so it is empty only for a peer seen for the first time.
    new_row = !row;
  }
  // A peer kept from now on: the transport learns its day tag, and recognises its advertisements
  // from this run on rather than from the next start.
  if (new_row) app.transport->command(ble::Contacts{.ids = {event.card.id}});
  std::vector<Payload> outgoing;
  // Without a badges hook nothing is sent in answer to the card.
  if (app.badges.on_card) outgoing = app.badges.on_card(app, id, event.card);
  for (Payload& payload : outgoing) co_await send_or_queue(app, id, std::move(payload));
  for (const Bytes& early : take_early_envelopes(app, id)) co_await on_envelope(app, early);
}

// The sender's stored row, when it has one and is not blocked.
std::optional<PeerRow> unblocked_sender(AppState& app, std::string_view id) {
  auto db = lock_db(app);
  auto row = get_peer(db.db(), id);
  if (!row || row->blocked) return std::nullopt;
  return row;
}

// Drops oversize bytes, non-objects and envelopes whose "o" is missing or not this device's id. A
// sender with no row has its envelope held for its card; a known sender is opened with its keys
// and the payload goes to handle_app_message.
asio::awaitable<void> on_envelope(AppState& app, const Bytes& bytes) {
  if (bytes.size() > core::kMaxSealedEnvelopeSize) co_return;
  auto envelope = parse_json(as_text(bytes));
  if (!envelope || !envelope->is_object()) co_return;
  auto recipient = json_string(*envelope, "o");
  if (!recipient || *recipient != app.own_id_text) co_return;
  const std::string from = json_str(*envelope, "f");
  std::optional<PeerRow> sender;
  {
    auto db = lock_db(app);
    sender = get_peer(db.db(), from);
  }
  // Held, not dropped: the card may come after the envelope, and on_card replays it.
  if (!sender) {
    hold_early_envelope(app, from, bytes);
    co_return;
  }
  if (sender->blocked) co_return;
  auto keys = peer_keys(app, from);
  if (!keys) co_return;
  auto plaintext = core::open_sealed_json(app.identity, *keys, *envelope);
  if (!plaintext) {
    // Only a failure to open the seal is logged; the other refusals are silent.
    logger_for(kMessengerLogTarget)->warn("undecryptable packet from {}", from);
    co_return;
  }
  auto payload = read_json_object(*plaintext);
  if (!payload) co_return;
  co_await handle_app_message(app, std::move(*sender), std::move(*payload));
  app.notifier->mark_changed();
}

// The packet is the tag byte, then the sender and recipient ids as 8-byte big-endian numbers, then
// the sealed body. The claimed sender must be the transport's source and the recipient this device
// before any key is looked up.
asio::awaitable<void> on_chunk_packet(AppState& app, const Bytes& packet, std::uint64_t source) {
  if (packet.size() < core::kSealedPacketMinSize || packet.size() > core::kSealedPacketMaxSize) co_return;
  ByteReader reader{ByteView(packet).subspan(1)};
  const auto sender = read_u64_be(reader);
  const auto recipient = read_u64_be(reader);
  if (!sender || !recipient || *recipient != app.own_id || *sender != source) co_return;
  const std::string sender_text = core::peer_id_text(*sender);
  if (!unblocked_sender(app, sender_text)) co_return;
  auto keys = peer_keys(app, sender_text);
  if (!keys) co_return;
  auto plaintext = core::open_sealed_packet(app.identity, *keys, packet);
  // Without the media hooks, chunks are dropped even when they open.
  if (!plaintext || !app.media.chunk_file_id || !app.media.take_chunk) co_return;
  auto file_id = app.media.chunk_file_id(app, source, *plaintext);
  if (!file_id) co_return;
  std::optional<MessageRow> message;
  {
    auto db = lock_db(app);
    message = get_message(db.db(), *file_id);
  }
  // A chunk is taken only for a media message this device received from this same sender that has
  // not expired.
  if (chunk_unwanted(message, sender_text, now_ms(app))) co_return;
  co_await app.media.take_chunk(app, source, std::move(*plaintext));
  app.notifier->mark_changed();
}

asio::awaitable<void> on_delivered(AppState& app, ble::Delivered event) {
  // Only a payload whose first byte is the sealed packet tag is a chunk; anything else, an empty
  // payload included, goes to on_envelope.
  if (!event.payload.empty() && event.payload[0] == core::kSealedPacketTag) {
    co_await on_chunk_packet(app, event.payload, event.source);
  } else {
    co_await on_envelope(app, event.payload);
  }
}

asio::awaitable<void> resend_pending_media(AppState& app, const std::string& peer) {
  // Only one-to-one chats carry pending media; groups and the room are skipped.
  if (!app.media.resend_media || is_group_convo(peer) || peer == kRoomConvo) co_return;
  std::vector<std::string> ids;
  {
    auto db = lock_db(app);
    // A failed read counts as no pending media.
    ids = pending_media_ids(db.db(), peer).value_or(std::vector<std::string>());
  }
  for (const std::string& id : ids) {
    std::optional<MessageRow> message;
    {
      auto db = lock_db(app);
      message = get_message(db.db(), id);
    }
    // The database lock is released before each resend is awaited; a message gone since the ids
    // were listed is skipped.
    if (message) co_await app.media.resend_media(app, peer, std::move(*message));
  }
}

// Direct neighbours learn which board posts this device holds, so they can ask for the rest.
asio::awaitable<void> send_board_digest(AppState& app, const std::string& peer) {
  if (!app.board.live_record_ids) co_return;
  {
    auto state = lock_state(app);
    auto entry = state->nearby.find(peer);
    // Only direct neighbours (hops == 1) get a digest; a peer reached through relays gets none.
    if (entry == state->nearby.end() || entry->second.hops != 1) co_return;
  }
  std::vector<std::string> ids = app.board.live_record_ids(app, now_ms(app));
  if (ids.empty()) co_return;
  if (ids.size() > kBoardDigestIds) ids.resize(kBoardDigestIds);
  Payload digest = new_payload("bd", "", "", std::nullopt, now_ms(app));
  digest["ids"] = std::move(ids);
  co_await send_to_peer(app, peer, std::move(digest), true);
}

// The own one-to-one messages the peer has not confirmed, then everything queued for it.
asio::awaitable<void> catch_up_peer(AppState& app, const std::string& peer) {
  // Runs when a peer newly appears nearby: own pending messages first (with the peer's timer, 0
  // when it has no row), then group state, media, owed changes, games and the board, and last the
  // payloads queued in memory.
  std::vector<MessageRow> pending;
  std::int64_t timer = 0;
  {
    auto db = lock_db(app);
    pending = unsent_messages(db.db(), peer);
    if (auto row = get_peer(db.db(), peer)) timer = row->timer;
  }
  for (MessageRow& message : pending) {
    if (still_owed(message)) co_await deliver_message(app, peer, std::move(message), timer);
  }
  co_await resync_groups(app, peer, true);
  co_await tell_held_versions(app, peer);
  co_await redeliver_group_messages(app, peer, true);
  co_await resend_group_leaves(app, peer, true);
  co_await resend_pending_media(app, peer);
  co_await send_owed_changes(app, peer);
  if (app.games.flush_game_outbox) co_await app.games.flush_game_outbox(app, peer);
  co_await send_board_digest(app, peer);

  std::vector<Payload> queued;
  {
    auto state = lock_state(app);
    auto found = state->outbox.find(peer);
    if (found != state->outbox.end()) {
      // The queue is taken out and erased under the lock before sending, so a payload that
      // send_or_queue queues again lands in a new entry, not the one being drained.
      queued = std::move(found->second);
      state->outbox.erase(found);
    }
  }
  for (Payload& payload : queued) co_await send_or_queue(app, peer, std::move(payload));
}

}  // namespace

// Relayed peers are labelled by hop count; a direct one by signal bands. Hops 3 gives "3 hops
// away"; rssi -70 fails -67 but passes -78, giving "Nearby"; no rssi also gives "Nearby".
std::string proximity_label(const NearbyEntry& entry) {
  if (entry.hops > 1) return fmt::format("{} hops away", entry.hops);
  if (!entry.rssi) return "Nearby";
  if (*entry.rssi >= -55) return "Right here";
  if (*entry.rssi >= -67) return "Very close";
  if (*entry.rssi >= -78) return "Nearby";
  return "A bit further";
}

// True means drop the chunk. An expiry of 0 never expires; expires 5000 with now 5000 counts as
// expired.
bool chunk_unwanted(const std::optional<MessageRow>& message, std::string_view sender_id, std::int64_t now_ms) {
  if (!message || message->mine) return true;
  if (message->kind != "file" && message->kind != "image" && message->kind != "voice") return true;
  if (message->sender != sender_id) return true;
  return message->expires > 0 && message->expires <= now_ms;
}

asio::awaitable<void> inbound_task(AppState& app, ble::EventReceiver events) {
  // What came before its message and was kept when the program last ended, its message held.
  co_await apply_kept_early_changes(app);
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    // While wiping, events are still read so the channel drains, but none is handled.
    if (app.wiping.load()) continue;  // erased data must not be stored again before the restart
    co_await handle_packet(app, std::move(*event));
  }
}

asio::awaitable<void> handle_packet(AppState& app, ble::BleEvent event) {
  // Event kinds with no branch here are ignored.
  if (auto* status = std::get_if<ble::Status>(&event)) {
    on_status(app, std::move(status->text));
  } else if (auto* card = std::get_if<ble::Card>(&event)) {
    co_await on_card(app, std::move(*card));
  } else if (auto* delivered = std::get_if<ble::Delivered>(&event)) {
    co_await on_delivered(app, std::move(*delivered));
  } else if (auto* nearby = std::get_if<ble::Nearby>(&event)) {
    co_await on_peer_seen(app, std::move(nearby->entries));
  }
}

// The report replaces the nearby map whole, so a peer missing from it drops out. Peers without a
// row are listed but get no last-seen write; blocked peers are left out and never caught up.
asio::awaitable<void> on_peer_seen(AppState& app, std::vector<ble::NearbyReport> reports) {
  const std::int64_t now = now_ms(app);
  std::map<std::string, NearbyEntry> fresh;
  std::vector<std::string> newly_seen;
  {
    auto db = lock_db(app);
    for (const ble::NearbyReport& report : reports) {
      const std::string id = core::peer_id_text(report.id);
      auto row = get_peer(db.db(), id);
      if (row && row->blocked) continue;
      if (row) {
        // The state lock is taken inside the database lock here.
        auto state = lock_state(app);
        // A peer's first sighting finds the mark at 0, so its first write goes through.
        std::int64_t& mark = state->last_seen_marks[id];
        if (now - mark > kLastSeenPauseMs) {
          // The mark only spaces the writes out: a refused one is tried again a minute later.
          mark = now;
          if (auto touched = touch_peer_last_seen(db.db(), id, now); !touched) {
            log_unsaved("last_seen of " + id, touched.error());
          }
        }
      }
      // If one id appears twice in the reports, the later report wins.
      fresh[id] = NearbyEntry{.rssi = report.rssi, .id = report.id, .visible = report.visible, .hops = report.hops};
    }
    auto state = lock_state(app);
    for (const auto& [id, entry] : fresh) {
      // Compared against the previous map, before it is replaced below.
      if (!state->nearby.contains(id)) newly_seen.push_back(id);
    }
  }
  lock_state(app)->nearby = fresh;

  // Catch-up runs after the new map is in place, so the peer already counts as nearby during it.
  for (const std::string& peer : newly_seen) co_await catch_up_peer(app, peer);

  // The map is ordered by id, so the summary comes out sorted by id.
  const std::vector<ProximityItem> summary = proximity_iter(*lock_state(app));
  const bool find_live = app.extras.find_live && app.extras.find_live(app, now_ms(app));
  bool changed = false;
  {
    auto state = lock_state(app);
    changed = summary != state->proximity_summary;
    state->proximity_summary = summary;
  }
  // The page is flagged when the sorted summary differs or the find hook reports true.
  if (changed || find_live) app.notifier->mark_changed();
}

}  // namespace korvane::app
