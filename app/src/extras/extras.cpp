#include "korvane/app/extras/extras.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <map>

#include "korvane/app/extras/extras_payload.hpp"
#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/ext_ports.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/base64.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/seal.hpp"

namespace korvane::app {
namespace {

constexpr char kExtrasSchema[] =
    "CREATE TABLE IF NOT EXISTS carry (id TEXT PRIMARY KEY, dst TEXT NOT NULL, origin TEXT NOT NULL, packet BLOB NOT "
    "NULL, expires INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS encounters (peer TEXT NOT NULL, start INTEGER NOT NULL, end INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS encounters_peer ON encounters(peer, end);";

constexpr char kDeleteExpiredCarry[] = "DELETE FROM carry WHERE expires < ?1";
constexpr char kCarriedDestinations[] = "SELECT DISTINCT dst FROM carry";
// The rows of every destination named in ?1 (a JSON array), in table order: one pass over the
// table however many destinations are near, where one query per destination would scan it again
// for each of them (the table has no index on dst).
constexpr char kCarriedRows[] = "SELECT id, dst, packet FROM carry WHERE dst IN (SELECT value FROM json_each(?1))";
constexpr char kDeleteCarryRow[] = "DELETE FROM carry WHERE id=?1";
constexpr char kCountCarryId[] = "SELECT COUNT(*) FROM carry WHERE id=?1";
constexpr char kCountCarryOrigin[] = "SELECT COUNT(*) FROM carry WHERE origin=?1";
constexpr char kCountCarry[] = "SELECT COUNT(*) FROM carry";
constexpr char kInsertCarry[] = "INSERT INTO carry(id,dst,origin,packet,expires) VALUES(?1,?2,?3,?4,?5)";
constexpr char kDeleteEncounters[] = "DELETE FROM encounters";
constexpr char kExtendEncounter[] = "UPDATE encounters SET end=?1 WHERE peer=?2 AND end>?3";
constexpr char kInsertEncounter[] = "INSERT INTO encounters(peer,start,end) VALUES(?1,?2,?2)";
constexpr char kDeleteOldEncounters[] = "DELETE FROM encounters WHERE end < ?1";
constexpr char kCrossedCounts[] = "SELECT peer, COUNT(*) FROM encounters WHERE start > ?1 GROUP BY peer";

// Whether a chat may have an own message the hand-off could carry now. Nearly every chat has none.
// The partial index of undelivered own messages holds only rows the hand-off could take (and
// waves, which the caller leaves out), so the seek into the window finds nothing at once on a
// quiet history; its conditions are repeated literally so that the index serves the statement.
constexpr char kHasCarriable[] =
    "SELECT 1 FROM messages INDEXED BY messages_unsent WHERE convo=?1 AND ts>=?2 AND ts<=?3 AND mine=1 AND "
    "status<2 AND kind IN ('text','sticker','poll','wave') LIMIT 1";
// Without that index the covering index answers from the window's entries without reading a row.
constexpr char kHasCarriableScan[] =
    "SELECT 1 FROM messages INDEXED BY messages_convo_cover WHERE convo=?1 AND ts>=?2 AND ts<=?3 AND status<2 AND "
    "mine=1 LIMIT 1";
static_assert(kStatusDelivered == 2);

// The people a one-to-one chat could be owed to: a chat without a stored person has no keys to seal
// for, so the stored people stand for the chat list at a fraction of its cost.
constexpr char kPeerIds[] = "SELECT id FROM peers";

constexpr std::int64_t kCarryUpkeepPauseMs = 60'000;
constexpr std::int64_t kEncounterPauseMs = 60'000;
constexpr std::int64_t kEncounterGapMs = 1'800'000;
constexpr std::int64_t kEncounterKeepMs = 7'776'000'000;
constexpr std::int64_t kCrossedWindowMs = 604'800'000;
constexpr std::int64_t kCarryPerOrigin = 20;
constexpr std::int64_t kCarryOverall = 200;
constexpr std::int64_t kHandoffPauseMs = 30'000;
constexpr std::size_t kHandoffEntriesLimit = 2'000;
constexpr std::int64_t kHandoffMinAgeMs = 60'000;
constexpr std::int64_t kHandoffMaxAgeMs = 86'400'000;
constexpr std::size_t kHandoffMaxHolders = 6;
constexpr std::size_t kHandoffPresentHolders = 2;

// Runs one statement with its parameters bound by `bind`; the number of rows it changed.
template <class Bind>
Result<int> run_statement(sqlite3* db, const char* sql, Bind bind) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind(stmt.get()));
  KOR_TRY(run(stmt.get()));
  return sqlite3_changes(db);
}

Result<void> no_parameters(sqlite3_stmt*) { return {}; }

// The extras' own upkeep writes (encounters, expired or handed-over carry rows): one the store
// refuses is logged (log_unsaved), and the next tick does the same work again.

Result<std::set<std::string>> carried_destinations(sqlite3* db) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kCarriedDestinations));
  std::set<std::string> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) out.insert(KOR_TRY(column_text(stmt.get(), "dst", 0)));
  return out;
}

struct CarriedRow {
  std::string id{};
  Bytes packet{};
};

// The rows of each of `destinations`, by destination, each list in table order.
Result<std::map<std::string, std::vector<CarriedRow>>> carried_rows(sqlite3* db,
                                                                    const std::vector<std::string>& destinations) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kCarriedRows));
  KOR_TRY(bind_text(stmt.get(), 1, Json(destinations).dump()));
  std::map<std::string, std::vector<CarriedRow>> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) {
    std::string destination = KOR_TRY(column_text(stmt.get(), "dst", 1));
    out[std::move(destination)].push_back(CarriedRow{.id = KOR_TRY(column_text(stmt.get(), "id", 0)),
                                                     .packet = KOR_TRY(column_blob(stmt.get(), "packet", 2))});
  }
  return out;
}

Result<std::map<std::string, std::int64_t>> crossed_counts(sqlite3* db, std::int64_t now) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kCrossedCounts));
  KOR_TRY(bind_int(stmt.get(), 1, now - kCrossedWindowMs));
  std::map<std::string, std::int64_t> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) {
    out[KOR_TRY(column_text(stmt.get(), "peer", 0))] = sqlite3_column_int64(stmt.get(), 1);
  }
  return out;
}

bool crossings_on(AppState& app) {
  auto db = lock_db(app);
  return get_pref(db.db(), "crossings") != "0";
}

// One encounter row per visit: extend the visit still open, else start one.
void log_encounters(sqlite3* db, const std::vector<std::string>& ids, std::int64_t now) {
  auto transaction = Transaction::begin(db);
  for (const std::string& id : ids) {
    auto extended = run_statement(db, kExtendEncounter, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_int(s, 1, now));
      KOR_TRY(bind_text(s, 2, id));
      return bind_int(s, 3, now - kEncounterGapMs);
    });
    if (extended && *extended > 0) continue;
    log_unsaved("encounter", run_statement(db, kInsertEncounter, [&](sqlite3_stmt* s) -> Result<void> {
                  KOR_TRY(bind_text(s, 1, id));
                  return bind_int(s, 2, now);
                }));
  }
  log_unsaved("old encounters", run_statement(db, kDeleteOldEncounters,
                                              [&](sqlite3_stmt* s) { return bind_int(s, 1, now - kEncounterKeepMs); }));
  if (transaction) {
    if (auto committed = transaction->commit(); !committed) log_unsaved("encounters", committed.error());
  }
}

bool accepted_sender(AppState& app, const PeerRow& sender) {
  auto db = lock_db(app);
  auto row = get_peer(db.db(), sender.id);
  return row && row->accepted;
}

// A find payload sent again (by a relay, say) or one older than one already seen from its
// sender is not taken; every other one is noted as seen. Only senders this device has a find
// with, or accepted people asking, get marks, so they stay as few as the finds.
bool take_find_payload(ExtrasState& extras, const std::string& sender, const Payload& payload) {
  FindMarks& marks = extras.find_marks[sender];
  if (find_payload_replayed(marks, payload)) return false;
  note_find_payload(marks, payload);
  return true;
}

void on_find(AppState& app, const PeerRow& sender, const Payload& payload) {
  if (!read_group_tag(payload).empty() || !accepted_sender(app, sender)) return;
  // The marks above live only as long as the process: a find repeated after a restart, or an
  // older one of the sender's, would open the sender's ask again.
  Result<Stored> claimed = claim_applied_payload(app, sender, payload, "", ApplyOrder::kNewestWins);
  if (!claimed) {
    // Not noted, so not taken: the ask counts only once a repeat can be told apart.
    log_unsaved("find from " + sender.id, claimed.error());
    return;
  }
  if (*claimed == Stored::kAlreadyThere) return;
  {
    auto extras = lock_extras(app);
    if (!take_find_payload(*extras, sender.id, payload)) return;
    extras->finds[sender.id] = FindEntry{.incoming = true};
  }
  if (pref_enabled(app, "notifications"))
    app.notifier->notify(core::shown_name(sender.name), "Wants to find you nearby");
}

void on_find_answer(AppState& app, const PeerRow& sender, const Payload& payload, bool allowed) {
  const std::int64_t now = now_ms(app);
  {
    auto extras = lock_extras(app);
    auto entry = extras->finds.find(sender.id);
    if (entry == extras->finds.end() || !entry->second.asked) return;
    if (!take_find_payload(*extras, sender.id, payload)) return;
    // One answer per ask: a later "findok" neither moves the end of a find already running
    // (allowed by the peer, or by this side for the peer's own ask) nor starts it again, so
    // every find ends within 10 minutes of its start.
    if (entry->second.until > 0 || entry->second.accepted_at > 0 || entry->second.declined) return;
    if (allowed) {
      entry->second.until = read_find_until(payload, now);
      entry->second.accepted_at = now;
    } else {
      entry->second.declined = true;
      entry->second.note = read_find_note(payload);
    }
  }
  if (allowed) expire_finds(app);
}

void on_find_end(AppState& app, const PeerRow& sender, const Payload& payload) {
  {
    auto extras = lock_extras(app);
    if (!extras->finds.contains(sender.id) || !take_find_payload(*extras, sender.id, payload)) return;
    extras->finds.erase(sender.id);
  }
  expire_finds(app);
}

// A packet a neighbour hands over: for this device it waits for the next tick; for anyone else it
// is kept until its destination comes into range.
void on_carry(AppState& app, const PeerRow& sender, const Payload& payload) {
  {
    auto state = lock_state(app);
    auto entry = state->nearby.find(sender.id);
    if (entry == state->nearby.end() || entry->second.hops != 1) return;
  }
  if (!pref_enabled(app, "carry")) return;
  const std::int64_t now = now_ms(app);
  auto carried = read_carry_body(json_str(payload, "b"), sender.id, now);
  if (!carried) return;
  if (carried->destination == app.own_id_text) {
    auto extras = lock_extras(app);
    if (extras->deferred.size() >= kDeferredLimit) return;
    extras->deferred.push_back(
        DeferredPacket{.carrier = core::parse_peer_id(sender.id).value_or(0), .packet = std::move(carried->packet)});
    return;
  }
  const std::string id = carry_id(carried->packet);
  ensure_extras_tables(app);
  {
    auto db = lock_db(app);
    if (count_rows(db.db(), kCountCarryId, {id}) > 0) return;
    if (count_rows(db.db(), kCountCarryOrigin, {sender.id}) >= kCarryPerOrigin ||
        count_rows(db.db(), kCountCarry, {}) >= kCarryOverall) {
      return;
    }
    auto inserted = run_statement(db.db(), kInsertCarry, [&](sqlite3_stmt* s) -> Result<void> {
      KOR_TRY(bind_text(s, 1, id));
      KOR_TRY(bind_text(s, 2, carried->destination));
      KOR_TRY(bind_text(s, 3, sender.id));
      KOR_TRY(bind_blob(s, 4, carried->packet));
      return bind_int(s, 5, carried->expires);
    });
    if (!inserted) return;
  }
  lock_extras(app)->carried.insert(carried->destination);
}

// False only when the chat surely has nothing in the hand-off's age window; a failed check says true.
bool has_carriable(sqlite3* db, std::string_view convo, std::int64_t now) {
  auto check = [&](const char* sql) -> Result<bool> {
    CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
    KOR_TRY(bind_text(stmt.get(), 1, convo));
    KOR_TRY(bind_int(stmt.get(), 2, now - kHandoffMaxAgeMs));
    KOR_TRY(bind_int(stmt.get(), 3, now - kHandoffMinAgeMs));
    return KOR_TRY(step(stmt.get())) == Step::kRow;
  };
  auto found = check(kHasCarriable);
  if (!found) found = check(kHasCarriableScan);
  return found.value_or(true);
}

std::vector<std::string> stored_peer_ids(sqlite3* db) {
  auto read = [&]() -> Result<std::vector<std::string>> {
    CachedStmt stmt = KOR_TRY(cached_statement(db, kPeerIds));
    std::vector<std::string> out;
    while (KOR_TRY(step(stmt.get())) == Step::kRow) out.push_back(KOR_TRY(column_text(stmt.get(), "id", 0)));
    return out;
  };
  return read().value_or(std::vector<std::string>());
}

// One own message that has not reached `destination`, with the people able to carry it; or a
// delete or edit for everyone still owed to `destination` (`change`), whose id and time of making
// stand in `message`.
struct HandoffPair {
  MessageRow message{};
  std::string destination{};
  std::optional<Payload> change{};
};

bool carried_kind(const MessageRow& row) { return row.kind == "text" || row.kind == "poll" || row.kind == "sticker"; }

// Own messages still owed to peers that are not in range: unsent chat messages, and group
// messages of the last day that a member has not acknowledged.
std::vector<HandoffPair> handoff_pairs(sqlite3* db, const std::set<std::string>& present, std::string_view own_id,
                                       std::int64_t now) {
  std::vector<HandoffPair> pairs;
  for (const std::string& convo : stored_peer_ids(db)) {
    if (is_group_convo(convo) || convo == kRoomConvo || present.contains(convo)) continue;
    if (!has_carriable(db, convo, now)) continue;
    for (MessageRow& row : unsent_messages(db, convo)) {
      if (carried_kind(row)) pairs.push_back(HandoffPair{.message = std::move(row), .destination = convo});
    }
  }
  for (const GroupRow& group : active_group_ids(db)) {
    std::vector<std::pair<MessageRow, std::vector<std::string>>> messages;
    for (MessageRow& row : own_messages_since(db, group.id, now - kHandoffMaxAgeMs)) {
      if (!carried_kind(row)) continue;
      std::vector<std::string> acked = group_ack_members(db, row.id);
      messages.emplace_back(std::move(row), std::move(acked));
    }
    for (const std::string& member : group.members) {
      if (member == own_id || present.contains(member)) continue;
      for (const auto& [row, acked] : messages) {
        if (std::find(acked.begin(), acked.end(), member) == acked.end())
          pairs.push_back(HandoffPair{.message = row, .destination = member});
      }
    }
  }
  // Deletes and edits for everyone travel the road their texts took. A reaction is never carried:
  // a second copy of it could take it back.
  std::vector<OwedChange> changes = owed_changes_since(db, now - kHandoffMaxAgeMs).value_or(std::vector<OwedChange>());
  for (OwedChange& owed : changes) {
    if (owed.recipient == own_id || present.contains(owed.recipient)) continue;
    std::optional<Json> payload = read_json_object(owed.payload);
    if (!payload) continue;
    const std::string kind = json_str(*payload, "k");
    if (kind != "del" && kind != "edit") continue;
    HandoffPair pair{.destination = std::move(owed.recipient), .change = std::move(*payload)};
    pair.message.id = json_str(*pair.change, "id");
    pair.message.ts = owed.made;
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// Fisher-Yates from the last position down, each swap drawing 8 bytes of the OS random source.
void shuffle_carriers(std::vector<std::string>& items) {
  for (std::size_t i = items.size(); i > 1; --i) {
    std::array<std::uint8_t, 8> bytes{};
    os_random_fill(bytes);
    std::uint64_t r = 0;
    for (std::uint8_t byte : bytes) r = (r << 8) | byte;
    std::swap(items[i - 1], items[r % i]);
  }
}

// The neighbours that get this pair now; records nothing.
std::vector<std::string> choose_carriers(AppState& app, const std::string& key, const std::string& destination,
                                         const std::vector<std::string>& neighbours,
                                         const std::set<std::string>& blocked) {
  auto extras = lock_extras(app);
  const std::set<std::string>& holders = extras->handoffs[key];
  if (holders.size() >= kHandoffMaxHolders) return {};
  std::size_t present_holders = 0;
  std::vector<std::string> candidates;
  for (const std::string& neighbour : neighbours) {
    if (holders.contains(neighbour)) {
      ++present_holders;
    } else if (neighbour != destination && !blocked.contains(neighbour)) {
      // A carrier reads the destination and the times in clear: never someone the user blocked.
      candidates.push_back(neighbour);
    }
  }
  if (present_holders >= kHandoffPresentHolders) return {};
  shuffle_carriers(candidates);
  // Never a seventh holder, even when two new ones would pass it.
  const std::size_t wanted = std::min(kHandoffPresentHolders - present_holders, kHandoffMaxHolders - holders.size());
  candidates.resize(std::min(candidates.size(), wanted));
  return candidates;
}

std::int64_t convo_timer(AppState& app, std::string_view convo) {
  auto db = lock_db(app);
  auto row = get_peer(db.db(), convo);
  return row ? row->timer : 0;
}

// The pair's message as a normal send would write it (or its owed change), sealed for the
// destination; nothing when the destination has no usable keys or the envelope is too long to be
// carried.
std::optional<std::string> sealed_for_destination(AppState& app, const HandoffPair& pair, std::int64_t now) {
  auto keys = peer_keys(app, pair.destination);
  if (!keys) return std::nullopt;
  // An owed change goes as it was stored, group tag and all.
  const Payload payload =
      pair.change
          ? *pair.change
          : add_group_tag(message_payload(pair.message, convo_timer(app, pair.message.convo), now), pair.message.convo);
  std::string envelope = core::seal_to_peer(app.identity, *keys, as_bytes(write_canonical_json(payload)));
  if (envelope.size() > kCarryPacketMaxBytes) return std::nullopt;
  return envelope;
}

// The hand-off record's key of a pair: its message (or change) and its destination.
std::string handoff_key(const HandoffPair& pair) { return pair.message.id + pair.destination; }

// Hands the pair, sealed for its destination, to each of `carriers`, recording them as holders.
asio::awaitable<void> hand_to_carriers(AppState& app, const HandoffPair& pair, const std::vector<std::string>& carriers,
                                       std::int64_t now) {
  if (carriers.empty()) co_return;
  auto envelope = sealed_for_destination(app, pair, now);
  if (!envelope) co_return;
  const std::string body =
      fmt::format(R"({{"d":"{}","x":{},"p":"{}"}})", pair.destination, std::min(pair.message.ts, now) + kCarryMaxLifeMs,
                  encode_base64(as_bytes(*envelope)));
  const std::string key = handoff_key(pair);
  for (const std::string& carrier : carriers) {
    // Recorded first: a send that fails still counts the neighbour as a holder.
    lock_extras(app)->handoffs[key].insert(carrier);
    Payload payload = new_payload("carry", body, "", std::nullopt, now);
    (void)co_await send_to_peer(app, carrier, std::move(payload), false);
  }
}

class ExtrasStatePort final : public ExtrasPort {
 public:
  std::optional<std::int64_t> find_until(AppState& app, const std::string& peer_id) override {
    auto extras = lock_extras(app);
    auto entry = extras->finds.find(peer_id);
    if (entry == extras->finds.end()) return std::nullopt;
    return entry->second.until;
  }
  void put_find(AppState& app, const std::string& peer_id, FindSession session) override {
    lock_extras(app)->finds[peer_id] = FindEntry{.asked = session.asked,
                                                 .incoming = session.incoming,
                                                 .until = session.until,
                                                 .declined = session.declined,
                                                 .accepted_at = session.accepted_at,
                                                 .note = std::move(session.note)};
  }
  bool remove_find(AppState& app, const std::string& peer_id) override {
    return lock_extras(app)->finds.erase(peer_id) > 0;
  }
  void expire_finds(AppState& app) override { korvane::app::expire_finds(app); }
  void reset(AppState& app) override {
    auto extras = lock_extras(app);
    extras->finds.clear();
    extras->find_marks.clear();
    extras->handoffs.clear();
    extras->carried.clear();
    extras->deferred.clear();
  }
};

}  // namespace

asio::awaitable<void> carry_handoff(AppState& app, std::int64_t now) {
  {
    auto extras = lock_extras(app);
    if (now - extras->last_handoff < kHandoffPauseMs) co_return;
    extras->last_handoff = now;
    if (extras->handoffs.size() > kHandoffEntriesLimit) extras->handoffs.clear();
  }
  std::vector<std::string> neighbours;
  std::set<std::string> present;
  {
    auto state = lock_state(app);
    for (const auto& [id, entry] : state->nearby) {
      present.insert(id);
      if (entry.hops == 1) neighbours.push_back(id);
    }
  }
  if (neighbours.empty()) co_return;
  std::vector<HandoffPair> pairs;
  std::set<std::string> blocked;
  {
    auto db = lock_db(app);
    for (const std::string& neighbour : neighbours) {
      if (auto row = get_peer(db.db(), neighbour); row && row->blocked) blocked.insert(neighbour);
    }
    pairs = handoff_pairs(db.db(), present, app.own_id_text, now);
  }
  for (const HandoffPair& pair : pairs) {
    const std::int64_t age = now - pair.message.ts;
    if (age < kHandoffMinAgeMs || age > kHandoffMaxAgeMs) continue;
    const std::vector<std::string> carriers =
        choose_carriers(app, handoff_key(pair), pair.destination, neighbours, blocked);
    co_await hand_to_carriers(app, pair, carriers, now);
  }
}

asio::awaitable<void> hand_change_to_holders(AppState& app, std::string recipient, Payload change) {
  const std::string kind = json_str(change, "k");
  if (kind != "del" && kind != "edit") co_return;
  const std::int64_t now = now_ms(app);
  std::set<std::string> holders;
  {
    auto extras = lock_extras(app);
    auto held = extras->handoffs.find(json_str(change, "r") + recipient);
    if (held == extras->handoffs.end()) co_return;
    holders = held->second;
  }
  {
    // A carrier takes a packet only from a direct neighbour.
    auto state = lock_state(app);
    std::erase_if(holders, [&](const std::string& holder) {
      auto entry = state->nearby.find(holder);
      return entry == state->nearby.end() || entry->second.hops != 1;
    });
  }
  if (holders.empty()) co_return;
  {
    auto db = lock_db(app);
    std::erase_if(holders, [&](const std::string& holder) {
      auto row = get_peer(db.db(), holder);
      return row && row->blocked;
    });
  }
  HandoffPair pair{.destination = std::move(recipient), .change = std::move(change)};
  pair.message.id = json_str(*pair.change, "id");
  pair.message.ts = now;
  co_await hand_to_carriers(app, pair, std::vector<std::string>(holders.begin(), holders.end()), now);
}

std::shared_ptr<ExtrasPort> make_extras_port() { return std::make_shared<ExtrasStatePort>(); }

bool find_payload_replayed(const FindMarks& marks, const Json& payload) {
  const std::string id = json_str(payload, "id");
  if (!id.empty() && std::find(marks.ids.begin(), marks.ids.end(), id) != marks.ids.end()) return true;
  // One without a time is ordered by its count alone, if any.
  const auto ts = payload.find("ts");
  const bool dated = ts != payload.end() && ts->is_number_integer();
  return comes_before(
      OrderedChange{.count = read_payload_count(payload), .sent = dated ? ts->get<std::int64_t>() : 0, .id = id},
      HeldOrder{.count = marks.count, .newest = dated ? marks.newest : std::nullopt});
}

void note_find_payload(FindMarks& marks, const Json& payload) {
  const std::string id = json_str(payload, "id");
  const auto ts = payload.find("ts");
  if (ts != payload.end() && ts->is_number_integer())
    marks.newest = newest_after(marks.newest, ts->get<std::int64_t>(), id);
  // One without a count forgets the count, as the store's note_newest_count does.
  const std::int64_t count = read_payload_count(payload);
  marks.count = count > 0 ? std::max(marks.count, count) : 0;
  if (id.empty()) return;
  marks.ids.push_back(id);
  if (marks.ids.size() > kFindMarkIds) marks.ids.pop_front();
}

Json find_entry_to_json(const FindEntry& entry) {
  return Json{{"asked", entry.asked},       {"incoming", entry.incoming},       {"until", entry.until},
              {"declined", entry.declined}, {"accepted_at", entry.accepted_at}, {"note", entry.note}};
}

ExtrasGuard lock_extras(AppState& app) {
  ExtrasGuard guard(app.extras_slot);
  if (!guard->tables_ready) {
    // Tried once per run: a failing batch leaves later statements failing, which their callers
    // read as nothing found or nothing stored.
    guard->tables_ready = true;
    auto db = lock_db(app);
    (void)exec_batch(db.db(), kExtrasSchema);
  }
  return guard;
}

void ensure_extras_tables(AppState& app) { (void)lock_extras(app); }

std::int64_t count_rows(sqlite3* db, std::string_view sql, const std::vector<std::string>& parameters) {
  auto count = [&]() -> Result<std::int64_t> {
    CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
    for (std::size_t i = 0; i < parameters.size(); ++i)
      KOR_TRY(bind_text(stmt.get(), static_cast<int>(i) + 1, parameters[i]));
    if (KOR_TRY(step(stmt.get())) != Step::kRow) return 0;
    return sqlite3_column_int64(stmt.get(), 0);
  };
  return count().value_or(0);
}

void end_find_on_block(AppState& app, const std::string& peer_id) {
  const bool had = lock_extras(app)->finds.erase(peer_id) > 0;
  expire_finds(app);
  if (!had) return;
  app.notifier->mark_changed();
  // Straight to the mesh, never queued: a blocked peer is never seen again, so its queue would
  // never be flushed.
  auto tell = [](AppState& app, std::string peer_id) -> asio::awaitable<void> {
    Payload end = new_payload("findend", "", "", std::nullopt, now_ms(app));
    add_sent_count(app, end);
    co_await send_to_peer(app, peer_id, std::move(end), true);
  };
  asio::co_spawn(app.executor, tell(app, peer_id), asio::detached);
}

void expire_finds(AppState& app) {
  const std::int64_t now = now_ms(app);
  bool live = false;
  {
    auto extras = lock_extras(app);
    std::erase_if(extras->finds,
                  [&](const auto& entry) { return entry.second.until > 0 && now >= entry.second.until; });
    live = std::any_of(extras->finds.begin(), extras->finds.end(),
                       [&](const auto& entry) { return now < entry.second.until; });
    if (live == extras->find_live) return;
    extras->find_live = live;
  }
  app.transport->command(ble::Proximity{.on = live});
}

asio::awaitable<void> drain_deferred(AppState& app) {
  std::vector<DeferredPacket> items;
  items.swap(lock_extras(app)->deferred);
  for (DeferredPacket& item : items) {
    // As an ordinary delivered packet: the envelope names its author, whose keys open it.
    // Built before the await: g++ 12 destroys a temporary inside a co_await's arguments twice.
    ble::BleEvent event = ble::Delivered{.payload = std::move(item.packet), .source = item.carrier, .hops = 1};
    co_await handle_packet(app, std::move(event));
  }
}

void carry_upkeep(AppState& app, std::int64_t now) {
  {
    auto extras = lock_extras(app);
    if (now - extras->last_carry_upkeep <= kCarryUpkeepPauseMs) return;
    extras->last_carry_upkeep = now;
  }
  std::set<std::string> destinations;
  {
    auto db = lock_db(app);
    log_unsaved("expired carry",
                run_statement(db.db(), kDeleteExpiredCarry, [&](sqlite3_stmt* s) { return bind_int(s, 1, now); }));
    destinations = carried_destinations(db.db()).value_or(std::set<std::string>());
  }
  lock_extras(app)->carried = std::move(destinations);
}

asio::awaitable<void> deliver_carried(AppState& app) {
  std::vector<std::string> destinations;
  {
    auto extras = lock_extras(app);
    destinations.assign(extras->carried.begin(), extras->carried.end());
  }
  {
    // Those in range now, looked up under one lock: most runs carry for nobody near.
    auto state = lock_state(app);
    std::erase_if(destinations, [&](const std::string& destination) { return !state->nearby.contains(destination); });
  }
  std::erase_if(destinations, [](const std::string& destination) { return !core::parse_peer_id(destination); });
  if (destinations.empty()) co_return;
  std::map<std::string, std::vector<CarriedRow>> rows;
  {
    auto db = lock_db(app);
    rows = carried_rows(db.db(), destinations).value_or(std::map<std::string, std::vector<CarriedRow>>());
  }
  for (const std::string& destination : destinations) {
    const std::uint64_t peer = *core::parse_peer_id(destination);
    for (CarriedRow& row : rows[destination]) {
      if (!co_await app.transport->request(std::move(row.packet), peer, false)) continue;
      auto db = lock_db(app);
      // Kept, the packet is handed over again, as any relayed copy may arrive twice.
      log_unsaved("carried " + row.id,
                  run_statement(db.db(), kDeleteCarryRow, [&](sqlite3_stmt* s) { return bind_text(s, 1, row.id); }));
    }
    // The next tick rebuilds the destination set, so emptied destinations drop out of it.
    lock_extras(app)->last_carry_upkeep = 0;
  }
}

void update_encounters(AppState& app, std::int64_t now) {
  const bool on = crossings_on(app);
  std::optional<bool> previous;
  {
    auto extras = lock_extras(app);
    previous = extras->crossings_seen;
    extras->crossings_seen = on;
  }
  if (!on && previous != false) {
    ensure_extras_tables(app);
    auto db = lock_db(app);
    log_unsaved("encounters", run_statement(db.db(), kDeleteEncounters, no_parameters));
  }
  std::int64_t since = 0;
  {
    auto extras = lock_extras(app);
    since = now - extras->last_encounter_update;
    if (since >= kEncounterPauseMs) extras->last_encounter_update = now;
  }
  if (!on || since < kEncounterPauseMs) return;
  std::vector<std::string> ids;
  {
    // Only peers with a direct link count as crossed paths, not those seen over other hops.
    auto state = lock_state(app);
    for (const auto& [id, entry] : state->nearby) {
      if (id.size() == 16 && entry.hops == 1) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  ensure_extras_tables(app);
  auto db = lock_db(app);
  log_encounters(db.db(), ids, now);
}

asio::awaitable<void> extras_upkeep(AppState& app) {
  const std::int64_t now = now_ms(app);
  bool ended = false;
  {
    auto extras = lock_extras(app);
    ended = std::any_of(extras->finds.begin(), extras->finds.end(),
                        [&](const auto& entry) { return entry.second.until >= 1 && entry.second.until <= now; });
  }
  if (ended) {
    expire_finds(app);
    app.notifier->mark_changed();
  }
  co_await drain_deferred(app);
  if (app.upkeep.carry_handoff) co_await app.upkeep.carry_handoff(app, now);
  carry_upkeep(app, now);
  co_await deliver_carried(app);
  update_encounters(app, now);
}

asio::awaitable<void> handle_extras_kind(AppState& app, const PeerRow& sender, const Json& payload) {
  const std::string kind = json_str(payload, "k");
  if (kind == "find") {
    on_find(app, sender, payload);
  } else if (kind == "findok") {
    on_find_answer(app, sender, payload, true);
  } else if (kind == "findno") {
    on_find_answer(app, sender, payload, false);
  } else if (kind == "findend") {
    on_find_end(app, sender, payload);
  } else if (kind == "carry") {
    on_carry(app, sender, payload);
  }
  co_return;
}

Json extras_snapshot(AppState& app) {
  const std::int64_t now = now_ms(app);
  std::map<std::string, FindEntry> finds = lock_extras(app)->finds;
  Json finds_json = Json::object();
  {
    auto state = lock_state(app);
    for (const auto& [id, entry] : finds) {
      Json item = find_entry_to_json(entry);
      item["live"] = now < entry.until;
      auto near = state->nearby.find(id);
      const bool direct = near != state->nearby.end() && near->second.hops == 1 && near->second.rssi;
      item["rssi"] = direct ? Json(*near->second.rssi) : Json(nullptr);
      item["hops"] = near != state->nearby.end() ? Json(near->second.hops) : Json(nullptr);
      finds_json[id] = std::move(item);
    }
  }
  Json crossed = Json::object();
  std::uint64_t met = 0;
  std::int64_t carrying = 0;
  {
    auto db = lock_db(app);
    for (const auto& [peer, count] : crossed_counts(db.db(), now).value_or(std::map<std::string, std::int64_t>())) {
      crossed[peer] = count;
    }
    met = static_cast<std::uint64_t>(count_people_met(db.db()).value_or(0));
    carrying = count_rows(db.db(), kCountCarry, {});
  }
  return Json{{"finds", std::move(finds_json)}, {"crossed", std::move(crossed)}, {"met", met}, {"carrying", carrying}};
}

void install_extras(AppState& app) {
  app.extras.handle_kind = handle_extras_kind;
  app.upkeep.carry_handoff = carry_handoff;
  app.extras.hand_change = hand_change_to_holders;
  app.extras.find_live = [](AppState& app, std::int64_t now) {
    auto extras = lock_extras(app);
    return std::any_of(extras->finds.begin(), extras->finds.end(),
                       [&](const auto& entry) { return now < entry.second.until; });
  };
  app.extras.snapshot = extras_snapshot;
}

}  // namespace korvane::app
