#include <algorithm>

#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app {
namespace {

constexpr auto kRetryPause = std::chrono::seconds(60);
constexpr std::int64_t kTypingMarkLifeMs = 6000;

// How long each mark still holds back its writer; the sweep drops a mark once it no longer does,
// so a dropped mark behaves exactly as an expired one. Marks from a wall clock that stepped back
// (in the future) still hold and stay.
constexpr auto kTypingSentWindow = std::chrono::seconds(3);  // typing notices sent at most every 3 s
constexpr std::int64_t kResendWindowMs = 30'000;             // group re-sends pause up to 29,999 ms
constexpr std::int64_t kRoomWindowMs = 1500;                 // room posts per sender: 1,499 ms apart
constexpr std::int64_t kLastSeenWindowMs = 60'000;           // last_seen written once per 59,999 ms

// Runs `run` at start + k * period for k = 0, 1, ...: late runs follow one another at once until
// the schedule is caught up, and a run always ends before the next one starts.
template <class Run>
asio::awaitable<void> run_on_schedule(AppState& app, ble::Duration period, Run run) {
  const ble::Instant start = app.clock->now();
  for (std::int64_t k = 0;; ++k) {
    const ble::Instant due = start + k * period;
    // sleep_until may end early when cancelled; the deadline is what counts.
    while (app.clock->now() < due) co_await app.clock->sleep_until(due);
    // While everything is being erased, a run could store again what was just removed.
    if (!app.wiping.load()) co_await run(app);
  }
}

// The notes of applied payloads outlive a repeat's likely road (relays, carriers) by far; older
// ones go, and those beyond the budget (strangers' first), so the table stays bounded whatever
// peers send. So are the records of removed messages, the changes that came before their message,
// and the changes still owed to peers long away.
void prune_notes(sqlite3* db, std::int64_t now, const NoteBudgets& budgets) {
  // One transaction: the file's locks are taken once for the whole pruning, not statement by
  // statement. A part that fails is logged and the others go on; where SQLite rolls the whole
  // transaction back for it (a full disk can), the next sweep prunes again.
  auto transaction = Transaction::begin(db);
  if (!transaction) log_unsaved("pruning", transaction.error());
  auto pruned = prune_applied_payloads(db, now - kAppliedPayloadKeepMs, budgets.applied);
  if (!pruned) log_unsaved("pruning applied payloads", pruned.error());
  pruned = prune_removed_messages(db, now - kRemovedMessageKeepMs, budgets.early_deletes);
  if (!pruned) log_unsaved("pruning removed messages", pruned.error());
  pruned = prune_early_changes(db, now - kRemovedMessageKeepMs, budgets.early_changes);
  if (!pruned) log_unsaved("pruning early changes", pruned.error());
  pruned = prune_owed_changes(db, now - kOwedChangeLifeMs, kOwedChangesKept);
  if (!pruned) log_unsaved("pruning owed changes", pruned.error());
  if (transaction) {
    if (auto committed = transaction->commit(); !committed) log_unsaved("pruning", committed.error());
  }
}

// Expired messages leave at their time (within a tick; the sweep does the same), with their files; an inbound one is
// remembered as removed, so a later copy does not bring it back with a new timer.
void drop_expired_messages(AppState& app) {
  Result<DeletedExpired> deleted = [&] {
    auto db = lock_db(app);
    return delete_expired_messages(db.db(), now_ms(app));
  }();
  // Left for the next tick.
  if (!deleted) {
    log_unsaved("expiry", deleted.error());
    return;
  }
  if (app.media.drop_message_media) {
    for (const MessageRow& row : deleted->media) app.media.drop_message_media(app, row);
  }
  if (deleted->rows > 0) app.notifier->mark_changed();
}

template <class Map, class Expired>
void drop_marks(Map& marks, Expired expired) {
  std::erase_if(marks, [&](const auto& entry) { return expired(entry.second); });
}

void drop_old_marks(SharedState& state, std::int64_t now, ble::Instant mono) {
  drop_marks(state.typing_marks, [&](std::int64_t at) { return now - at >= kTypingMarkLifeMs; });
  drop_marks(state.typing_sent, [&](ble::Instant at) { return mono >= at && mono - at >= kTypingSentWindow; });
  drop_marks(state.send_attempts, [&](ble::Instant at) { return mono >= at && mono - at >= kRetryPause; });
  drop_marks(state.resend_marks, [&](std::int64_t at) { return now - at >= kResendWindowMs; });
  drop_marks(state.room_marks, [&](std::int64_t at) { return now - at >= kRoomWindowMs; });
  drop_marks(state.last_seen_marks, [&](std::int64_t at) { return now - at >= kLastSeenWindowMs; });
}

asio::awaitable<void> flush_games_if_due(AppState& app) {
  if (!app.games.flush_game_outbox) co_return;
  if (app.games.claim_tick_flush && !app.games.claim_tick_flush(app)) co_return;
  co_await app.games.flush_game_outbox(app, std::nullopt);
}

// The active groups for the sweep's group catch-up, which asks twice per peer in range. They are
// read again only when something could have changed them since the last reading: a write on this
// connection (its change counter moves) or a commit by another one (data_version moves).
class ActiveGroups {
 public:
  const std::vector<GroupRow>& read(sqlite3* db) {
    const std::int64_t changes = sqlite3_total_changes64(db);
    const std::optional<std::int64_t> version = data_version(db);
    if (!read_ || !version || changes != changes_ || *version != version_) {
      groups_ = active_group_ids(db);
      read_ = version.has_value();
      changes_ = changes;
      version_ = version.value_or(0);
    }
    return groups_;
  }

 private:
  std::vector<GroupRow> groups_{};
  bool read_ = false;
  std::int64_t changes_ = 0;
  std::int64_t version_ = 0;
};

// Own one-to-one messages not yet delivered to `peer`, each at most once per 60 s.
asio::awaitable<void> retry_own_messages(AppState& app, const std::string& peer) {
  std::vector<MessageRow> pending;
  std::int64_t timer = 0;
  {
    auto db = lock_db(app);
    if (!has_unsent(db.db(), peer)) co_return;
    pending = unsent_messages(db.db(), peer);
    if (auto row = get_peer(db.db(), peer)) timer = row->timer;
  }
  for (MessageRow& message : pending) {
    if (!still_owed(message)) continue;
    {
      const ble::Instant now = app.clock->now();
      auto state = lock_state(app);
      auto attempt = state->send_attempts.find(message.id);
      if (attempt != state->send_attempts.end() && now - attempt->second < kRetryPause) continue;
    }
    co_await deliver_message(app, peer, std::move(message), timer);
  }
}

}  // namespace

std::set<std::uint64_t> nearby_id_set(AppState& app) {
  std::set<std::uint64_t> ids;
  auto state = lock_state(app);
  for (const auto& [key, entry] : state->nearby) {
    if (auto id = core::parse_peer_id(key)) ids.insert(*id);
  }
  return ids;
}

asio::awaitable<void> tick(AppState& app) {
  drop_expired_messages(app);
  co_await media_upkeep(app, nearby_id_set(app));
  co_await flush_games_if_due(app);
  if (app.upkeep.board_upkeep) app.upkeep.board_upkeep(app, now_ms(app));
  if (app.upkeep.expire_challenges) app.upkeep.expire_challenges(app);
  co_await decide_leaves_held_before(app);
  co_await extras_upkeep(app);
}

asio::awaitable<void> sweep(AppState& app) {
  const std::int64_t now = now_ms(app);
  drop_expired_messages(app);
  {
    auto db = lock_db(app);
    prune_notes(db.db(), now, app.note_budgets);
  }

  std::vector<std::string> peers;
  {
    auto state = lock_state(app);
    drop_old_marks(*state, now, app.clock->now());
    for (const auto& entry : state->nearby) peers.push_back(entry.first);
  }
  ActiveGroups groups;
  // The database lock is released before the call it feeds waits.
  auto read_groups = [&]() -> const std::vector<GroupRow>& {
    auto db = lock_db(app);
    return groups.read(db.db());
  };
  for (const std::string& peer : peers) {
    co_await resync_groups(app, peer, false, read_groups());
    co_await redeliver_group_messages(app, peer, false, read_groups());
    co_await resend_group_leaves(app, peer, false);
  }
  for (const std::string& peer : peers) {
    co_await retry_own_messages(app, peer);
    co_await send_owed_changes(app, peer);
  }
}

asio::awaitable<void> tick_task(AppState& app) { co_await run_on_schedule(app, kTickPeriod, tick); }

asio::awaitable<void> cleanup_task(AppState& app) { co_await run_on_schedule(app, kSweepPeriod, sweep); }

}  // namespace korvane::app
