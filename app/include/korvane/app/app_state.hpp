// The shared application record: what every command and task of the application reaches through
// one reference. Fixed parts are set at start (identity, data folder, transport, notifier, clock,
// executor); the rest sits behind locks, each taken for one short synchronous step and never across
// a wait:
//   lock_db     the one database connection (Store)
//   lock_state  the messenger's in-memory state (SharedState)
// Code that holds both takes lock_db first. Feature modules (media, games, board, badges, extras)
// plug into the messenger through one record of callbacks each; an empty callback
// means the module is not there and its step does nothing.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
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

#include "korvane/app/extras.hpp"
#include "korvane/app/payload.hpp"
#include "korvane/app/store.hpp"
#include "korvane/app/upkeep.hpp"
#include "korvane/ble/clock.hpp"
#include "korvane/ble/transport.hpp"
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
  std::uint16_t card_version = 0;
  bool focused = false;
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
  // The file id of a chunk plaintext, or nothing when it is not a well-formed chunk.
  std::function<std::optional<std::string>(ByteView plaintext)> chunk_file_id{};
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
};

// Peers' cards as decoded and verified before, by their exact bytes: verifying a card's signature
// on every send and every inbound packet would cost more than the sealing itself.
struct DecodedCards {
  static constexpr std::size_t kLimit = 1024;  // emptied when full; it only spares work
  std::mutex mutex{};
  std::unordered_map<std::string, core::PeerCard> cards{};  // by the card's text
};

struct AppState {
  core::Identity identity{};
  std::uint64_t own_id = 0;
  std::string own_id_text{};  // 16 lowercase hex digits
  std::filesystem::path data_dir{};
  Store store{};
  std::shared_ptr<TransportPort> transport{};
  std::shared_ptr<Notifier> notifier{};
  std::shared_ptr<ble::Clock> clock{};
  asio::any_io_executor executor{};

  MediaCallbacks media{};
  BadgeCallbacks badges{};
  GamesCallbacks games{};
  BoardCallbacks board{};
  ExtrasCallbacks extras{};
  UpkeepHooks upkeep{};
  ExtrasSlot extras_slot{};

  std::mutex state_mutex{};
  SharedState state{};

  DecodedCards decoded_cards{};
};

// Exclusive use of SharedState for as long as the guard lives.
class [[nodiscard]] StateGuard {
 public:
  explicit StateGuard(AppState& app) : lock_(app.state_mutex), state_(&app.state) {}
  SharedState* operator->() const { return state_; }
  SharedState& operator*() const { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SharedState* state_ = nullptr;
};

inline StateGuard lock_state(AppState& app) { return StateGuard(app); }
inline DbGuard lock_db(AppState& app) { return DbGuard(app.store); }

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
