// The shared application record: what every command and task of the application reaches through
// one reference. Fixed parts are set at start (identity, data folder, transport, notifier, clock,
// executor); the rest sits behind locks, each taken for one short synchronous step and never across
// a wait:
//   games_state, lock_badges, lock_extras   the feature modules' states (their modules fill them)
//   lock_media                              the media state
//   lock_db                                 the one database connection (Store)
//   lock_state                              the messenger's in-memory state (SharedState)
// Two locks are held at once only in that order (games, badges, extras before db, db before
// state); debug builds abort when a thread takes a lock against it. A fatal error that unwinds
// through a held lock stops the program: nothing may later read the half-changed state behind it.
// Feature modules (media, games, board, badges, extras) plug into the messenger through one record
// of callbacks each; an empty callback means the module is not there and its step does nothing.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvane/app/extras/extras.hpp"
#include "korvane/app/messenger/payload.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "korvane/app/store/store.hpp"
#include "korvane/ble/clock.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"

namespace korvane::app {

inline constexpr std::string_view kMessengerLogTarget = "korvane_desktop::messenger";

// One reachable peer in the live nearby map.
struct NearbyEntry {
  std::optional<std::int32_t> rssi{};  // dBm, only for a direct neighbour with a reading
  std::uint64_t id = 0;
  bool visible = true;
  std::uint8_t hops = 0;  // 1 for a direct neighbour

  bool operator==(const NearbyEntry&) const = default;
};

// One line of the nearby list as last compared (to decide whether the page must reload).
struct ProximityItem {
  std::string id{};
  bool visible = true;
  std::uint8_t hops = 0;
  std::string label{};

  bool operator==(const ProximityItem&) const = default;
};

inline constexpr std::size_t kOutboxLimit = 200;

// The snapshot's conversation list as last read, with what tells whether the database changed.
struct ChatListCache {
  struct Stamp {
    const void* connection = nullptr;
    std::int64_t changes = 0;       // sqlite3_total_changes64 of the connection
    std::int64_t data_version = 0;  // PRAGMA data_version: commits by other connections
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp{};  // none until read, or when it cannot be trusted
  std::vector<ConversationEntry> entries{};
};

// The messenger's in-memory state. Nothing here is persisted: queued payloads and marks are lost
// when the process ends (pending own messages are re-sent from the database).
struct SharedState {
  Profile profile{};
  std::string radio_text{};
  std::vector<ProximityItem> proximity_summary{};
  std::optional<std::string> open_chat_id{};
  std::map<std::string, NearbyEntry> nearby{};            // replaced as a whole by each nearby list
  std::map<std::string, std::int64_t> typing_marks{};     // convo -> ms when the peer last typed
  std::map<std::string, ble::Instant> typing_sent{};      // convo -> when this side last sent typing
  std::map<std::string, std::int64_t> room_marks{};       // sender -> ms of the last accepted room post
  std::map<std::string, std::vector<Payload>> outbox{};   // peer -> at most kOutboxLimit payloads, in order
  std::map<std::string, ble::Instant> send_attempts{};    // message id -> last delivery attempt
  std::map<std::string, std::int64_t> last_seen_marks{};  // peer -> ms of the last last_seen write
  std::map<std::string, std::int64_t> resend_marks{};
  // When the latest notifications of strangers' groups were shown, oldest first; at most
  // StrangersGroupCaps::notices of them.
  std::deque<ble::Instant> strangers_group_notices{};
  // Envelopes from senders with no stored row yet (peer -> (ms received, envelope)), opened when
  // that sender's card arrives: on the mesh a new peer's first payload can overtake its card.
  std::map<std::string, std::vector<std::pair<std::int64_t, Bytes>>> early_envelopes{};
  std::uint16_t card_version = 0;
  // Whether the main window has focus; true until the host says otherwise, so a message in the
  // open conversation is read while someone looks at it from the start.
  bool focused = true;
  ChatListCache chat_list_cache{};
};

// The change notifier: `mark_changed` asks the page to reload (coalesced by the shell);
// `notify` shows a desktop notification unless the window has focus. Callers of `notify` check
// the "notifications" preference first.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void mark_changed() = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The application's door to the mesh transport.
class TransportPort {
 public:
  virtual ~TransportPort() = default;
  // Hands a sealed payload to the transport: true when it left along a known route; false when
  // it was flooded, could not be sent, or the transport has ended.
  virtual asio::awaitable<bool> request(Bytes payload, std::uint64_t destination, bool flood) = 0;
  // Any other command (own card, contacts, radio, proximity); dropped when the transport has ended.
  virtual void command(ble::BleCommand command) = 0;
};

// The production port: the transport task's command channel.
class BleTransportPort final : public TransportPort {
 public:
  explicit BleTransportPort(ble::CommandSender commands) : commands_(std::move(commands)) {}
  asio::awaitable<bool> request(Bytes payload, std::uint64_t destination, bool flood) override;
  void command(ble::BleCommand command) override;

 private:
  ble::CommandSender commands_;
};

struct AppState;

// Handles one opened payload of a kind that belongs to a feature module.
using KindHandler = std::function<asio::awaitable<void>(AppState&, const PeerRow& sender, const Payload& payload)>;

struct MediaCallbacks {
  KindHandler handle_kind{};  // "file", "fa", "fd"
  // Removes the media of a message of kind file, image or voice (others are ignored).
  std::function<void(AppState&, const MessageRow&)> drop_message_media{};
  // The id here of the file a chunk plaintext from `source` belongs to (the message `source`
  // announced under the frame's file id), or nothing when it is not a well-formed chunk or no such
  // announcement is kept.
  std::function<std::optional<std::string>(AppState&, std::uint64_t source, ByteView plaintext)> chunk_file_id{};
  // Takes an accepted chunk (from `source`) and carries out what follows it.
  std::function<asio::awaitable<void>(AppState&, std::uint64_t source, Bytes plaintext)> take_chunk{};
  // Whether the received file of a media message is on disk; nothing when there is no transfer
  // state. Read receipts leave out media whose file has not arrived.
  std::function<std::optional<bool>(AppState&, std::string_view message_id)> has_file{};
  // Announces a stored own media message again to `target` and continues its transfer.
  std::function<asio::awaitable<void>(AppState&, std::string target, MessageRow message)> resend_media{};
  // The snapshot's "media" value (null when there is no transfer state).
  std::function<Json(AppState&)> snapshot{};
};

struct BadgeCallbacks {
  KindHandler handle_kind{};  // "prove", "proof", "grant", "crl"
  // The badge step of a stored card: the payloads ("prove", "crl") to send to that peer.
  std::function<std::vector<Payload>(AppState&, const std::string& peer_id, const core::PeerCard&)> on_card{};
  // Adds the badge entries (cr, n, g, rh) to the own card's contributed entries.
  std::function<void(AppState&, Json& entries)> add_badge_to_card{};
  // The snapshot's "badges" value: {"mine":..,"officials":{..},"lists":[..]}.
  std::function<Json(AppState&)> snapshot{};
};

struct GamesCallbacks {
  KindHandler handle_kind{};  // "chess", "table", "imposter"
  // Sends queued game messages to peers reachable now; `peer` names the one just seen, if any.
  std::function<asio::awaitable<void>(AppState&, std::optional<std::string> peer)> flush_game_outbox{};
  // Whether the tick's flush is due now (the service keeps the time of the last one); when it is
  // missing, every tick flushes.
  std::function<bool(AppState&)> claim_tick_flush{};
  // The snapshot's "games" value: {"waiting":n,"error":text or null}.
  std::function<Json(AppState&)> snapshot{};
};

struct BoardCallbacks {
  KindHandler handle_kind{};  // "bp", "bd", "bq", "bx"
  // The ids of the board's live records at `now_ms`, in the board's order (loading it first).
  std::function<std::vector<std::string>(AppState&, std::int64_t now_ms)> live_record_ids{};
  // The snapshot's "boardnet" value: {"posts":[...]}.
  std::function<Json(AppState&)> snapshot{};
};

struct ExtrasCallbacks {
  KindHandler handle_kind{};  // "find", "findok", "findno", "findend", "carry"
  // Whether a find session is live at `now_ms`.
  std::function<bool(AppState&, std::int64_t now_ms)> find_live{};
  // The snapshot's "extras" value: {"finds":{..},"crossed":{..},"met":n,"carrying":n}.
  std::function<Json(AppState&)> snapshot{};
  // A change for everyone just stored as owed to a recipient: a delete or an edit goes at once to
  // the carriers near that hold its text for that recipient.
  std::function<asio::awaitable<void>(AppState&, std::string recipient, Payload change)> hand_change{};
};

// Peers' cards as decoded and verified before, by their exact bytes: verifying a card's signature
// on every send and every inbound packet would cost more than the sealing itself.
struct DecodedCards {
  static constexpr std::size_t kLimit = 1024;  // emptied when full; it only spares work
  std::mutex mutex{};
  std::unordered_map<std::string, core::PeerCard> cards{};  // by the card's text
};

// The feature modules' own states. Each module defines its record; the application only holds
// it behind its lock.
struct MediaState;
struct GamesState;
struct BoardState;
struct BadgeState;
struct ExtrasState;

// The place of a lock in the order two locks may be held together.
// Media and board are never held while another lock is taken: they rank after everything.
enum class LockRank : std::uint8_t { kNone = 0, kModule = 1, kDb = 2, kState = 3, kUnranked = 4 };

// Taken on every lock: in debug builds it aborts when this thread already holds a lock of a later
// rank, and on release (in any build) it aborts when a fatal error is unwinding through the lock.
class [[nodiscard]] LockRankToken {
 public:
  LockRankToken(LockRank rank, std::string_view name);
  ~LockRankToken() noexcept;
  LockRankToken(const LockRankToken&) = delete;
  LockRankToken& operator=(const LockRankToken&) = delete;

 private:
  LockRank rank_;
  LockRank previous_;
  std::string_view name_;
  int unwinding_at_entry_;
};

// A module's state behind its own lock. `value` is made by the module on first use.
template <class T>
struct ModuleSlot {
  std::mutex mutex{};
  std::shared_ptr<T> value{};
};

// Exclusive use of a module's state slot for as long as the guard lives.
template <class T>
class [[nodiscard]] ModuleGuard {
 public:
  ModuleGuard(ModuleSlot<T>& slot, std::string_view name, LockRank rank = LockRank::kModule)
      : rank_(rank, name), lock_(slot.mutex), slot_(&slot) {}
  std::shared_ptr<T>& value() const { return slot_->value; }

 private:
  LockRankToken rank_;
  std::unique_lock<std::mutex> lock_;
  ModuleSlot<T>* slot_;
};

// How many notes peers' traffic may leave in each table that holds them (NoteBudget in the
// store); the messenger keeps to these, and tests lower them.
struct NoteBudgets {
  // Payloads applied once (applied_payloads).
  NoteBudget applied{.per_sender = kAppliedNotesPerSender, .strangers = 20'000, .in_all = 100'000};
  // Deletes for everyone that came before their message (removed_messages).
  NoteBudget early_deletes{.per_sender = kEarlyNotesPerSender, .strangers = 100'000, .in_all = 200'000};
  // Reactions and edits that came before their message (early_changes).
  NoteBudget early_changes{.per_sender = kEarlyNotesPerSender, .strangers = 10'000, .in_all = 20'000};
};

// What people the user has not accepted may make the user hold and hear of through their groups
// (a stranger's group: neither made by the user, nor added by an accepted person, nor run by one).
// Key pairs cost nothing, so the bounds are on what is held, never on who sends it.
//
// The groups held (count_strangers_groups in the store): all strangers' together, and those one of
// them runs, so that no one of them takes the room of all the others. A group the user has left
// (and is still out of), or whose admin the user blocked, no longer counts: leaving or blocking what
// a flood brought makes room again. A group the user was removed from still counts, or its admin
// could make groups without end by removing the user from each; blocking the admin frees it (a
// group left under a build that kept no mark of it is marked at start). Who pays: someone new
// whose group comes while the pool is full. Its record is refused whole and not acknowledged, so
// its admin says it again, and it comes in once the user has cleared room or accepts that person;
// a contact's group is never refused. A group the user left is judged as a new one when its admin
// adds the user back.
//
// What one such group may leave (kept in the transaction that stores each of its records): its
// newest `lines_per_group` system lines (joined, left, added, ...), so a group whose members churn
// loses its oldest such lines; the rows of the members it drops who hold nothing else here, and
// the leave marks of everyone it no longer lists. Who pays: a member dropped and listed again
// is met as new, and a leave it sent before being dropped is judged against the record that
// lists it again rather than against that leave.
//
// Desktop notifications of strangers' groups that add the user: `notices` within any
// `notice_window_ms` (this device's monotonic clock); the rest come in silently and show in the
// chat list. Who pays: someone new whose group comes in after a burst of others. A contact's add
// always notifies. Tests lower them.
struct StrangersGroupCaps {
  std::int64_t in_all = 256;
  std::int64_t per_stranger = 16;
  std::int64_t lines_per_group = 64;
  std::int64_t notices = 3;
  std::int64_t notice_window_ms = 10 * 60'000;

  bool operator==(const StrangersGroupCaps&) const = default;
};

// Declared in the order the record's parts are torn down (fields are destroyed last first): the
// runtime's links and the modules' callbacks outlive everything, the identity goes first so its
// secrets are wiped first.
struct AppState {
  asio::any_io_executor executor{};
  std::shared_ptr<ble::Clock> clock{};
  MediaCallbacks media{};
  BadgeCallbacks badges{};
  GamesCallbacks games{};
  BoardCallbacks board{};
  ExtrasCallbacks extras{};
  UpkeepHooks upkeep{};
  DecodedCards decoded_cards{};
  NoteBudgets note_budgets{};             // set before the messenger starts; read without a lock
  StrangersGroupCaps strangers_groups{};  // the same
  // While set, the event pump, the tick and the sweep skip their work, so nothing that an
  // erase step removed is stored again before the restart.
  std::atomic<bool> wiping{false};

  std::shared_ptr<Notifier> notifier{};
  std::mutex state_mutex{};
  SharedState state{};
  std::shared_ptr<TransportPort> transport{};
  Store store{};
  ExtrasSlot extras_slot{};
  ModuleSlot<BadgeState> badges_slot{};
  ModuleSlot<BoardState> board_slot{};
  ModuleSlot<GamesState> games_slot{};
  std::mutex media_mutex{};
  std::shared_ptr<MediaState> media_state{};
  std::filesystem::path data_dir{};
  std::string own_id_text{};  // 16 lowercase hex digits
  std::uint64_t own_id = 0;
  core::Identity identity{};
};

// Exclusive use of SharedState for as long as the guard lives.
class [[nodiscard]] StateGuard {
 public:
  explicit StateGuard(AppState& app) : rank_(LockRank::kState, "state"), lock_(app.state_mutex), state_(&app.state) {}
  SharedState* operator->() const { return state_; }
  SharedState& operator*() const { return *state_; }

 private:
  LockRankToken rank_;
  std::unique_lock<std::mutex> lock_;
  SharedState* state_ = nullptr;
};

// Exclusive use of the database connection, with the rank check.
class [[nodiscard]] AppDbGuard {
 public:
  explicit AppDbGuard(AppState& app) : rank_(LockRank::kDb, "db"), guard_(app.store) {}
  sqlite3* db() const { return guard_.db(); }

 private:
  LockRankToken rank_;
  DbGuard guard_;
};

// Exclusive use of the media state (made by the media module on first use).
class [[nodiscard]] MediaGuard {
 public:
  explicit MediaGuard(AppState& app)
      : rank_(LockRank::kUnranked, "media"), lock_(app.media_mutex), value_(&app.media_state) {}
  std::shared_ptr<MediaState>& value() const { return *value_; }

 private:
  LockRankToken rank_;
  std::unique_lock<std::mutex> lock_;
  std::shared_ptr<MediaState>* value_;
};

inline StateGuard lock_state(AppState& app) { return StateGuard(app); }
inline AppDbGuard lock_db(AppState& app) { return AppDbGuard(app); }
inline MediaGuard lock_media(AppState& app) { return MediaGuard(app); }
// The games and badges slots; their modules load the state on first use under the guard.
// `lock_extras` (with the extras tables' creation) belongs to the extras module.
inline ModuleGuard<GamesState> games_state(AppState& app) { return ModuleGuard<GamesState>(app.games_slot, "games"); }
inline ModuleGuard<BadgeState> lock_badges(AppState& app) { return ModuleGuard<BadgeState>(app.badges_slot, "badges"); }
inline ModuleGuard<BoardState> lock_board(AppState& app) {
  return ModuleGuard<BoardState>(app.board_slot, "board", LockRank::kUnranked);
}

// Wall-clock ms since the Unix epoch, 0 before it.
inline std::int64_t now_ms(const AppState& app) {
  const std::int64_t ms = app.clock->utc_ms();
  return ms > 0 ? ms : 0;
}

// A record with the fixed parts set; the caller opens the database into `store` and fills the
// feature callbacks before starting the messenger.
std::unique_ptr<AppState> make_app_state(core::Identity identity, std::filesystem::path data_dir,
                                         std::shared_ptr<TransportPort> transport, std::shared_ptr<Notifier> notifier,
                                         std::shared_ptr<ble::Clock> clock, asio::any_io_executor executor);

}  // namespace korvane::app
