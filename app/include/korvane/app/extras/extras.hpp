// The extras' state and tables as the messenger uses them: packets carried for absent peers,
// crossed paths, and find-a-friend sessions.
//
// `ExtrasState` sits behind its own lock (`lock_extras`). The first `lock_extras` of a run also
// creates the tables "carry" and "encounters" (taking the database lock inside the extras lock),
// so the extras lock always comes before the database lock.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/store/store.hpp"
#include "korvane/core/bytes.hpp"
#include "korvane/core/json.hpp"

struct sqlite3;

namespace korvane::app {

struct AppState;
struct PeerRow;
class ExtrasPort;

// A sealed packet that a neighbour carried to this device.
struct DeferredPacket {
  std::uint64_t carrier = 0;  // 0 when the carrier's id text does not read as a peer id
  Bytes packet{};
};

struct FindEntry {
  bool asked = false;
  bool incoming = false;
  std::int64_t until = 0;  // wall-clock ms; 0 while no session runs
  bool declined = false;
  std::int64_t accepted_at = 0;
  std::string note{};  // at most 80 characters

  bool operator==(const FindEntry&) const = default;
};

Json find_entry_to_json(const FindEntry& entry);

// The find payloads ("find", "findok", "findno", "findend") one peer sent this device: a relay
// may send any of them again later, so one that repeats an id already seen, or is older (by its
// sender's own `ts`) than one already seen, is ignored.
struct FindMarks {
  std::optional<NewestApplied> newest{};  // in the sender's own times, as comes_before orders them
  std::deque<std::string> ids{};          // the last kFindMarkIds payload ids seen
  std::int64_t count = 0;                 // the highest of the sender's own counts seen (0: none)
};
inline constexpr std::size_t kFindMarkIds = 16;

// Whether `payload` from this peer repeats or comes before one already seen (the store's
// comes_before).
bool find_payload_replayed(const FindMarks& marks, const Json& payload);
// Notes `payload` as seen; one without a count forgets the count seen.
void note_find_payload(FindMarks& marks, const Json& payload);

inline constexpr std::size_t kDeferredLimit = 20;

struct ExtrasState {
  std::vector<DeferredPacket> deferred{};                   // at most kDeferredLimit
  std::map<std::string, FindEntry> finds{};                 // peer id -> entry
  std::map<std::string, FindMarks> find_marks{};            // peer id -> find payloads seen
  std::map<std::string, std::set<std::string>> handoffs{};  // own message and destination -> carriers
  std::set<std::string> carried{};                          // destinations with rows in "carry"
  std::int64_t last_carry_upkeep = 0;
  std::int64_t last_handoff = 0;
  std::int64_t last_encounter_update = 0;
  bool tables_ready = false;
  bool find_live = false;                // the last value told to the transport
  std::optional<bool> crossings_seen{};  // the "crossings" preference as the tick last saw it
};

// The extras lock and its state in the application record.
struct ExtrasSlot {
  std::mutex mutex{};
  ExtrasState state{};
};

class [[nodiscard]] ExtrasGuard {
 public:
  explicit ExtrasGuard(ExtrasSlot& slot) : lock_(slot.mutex), state_(&slot.state) {}
  ExtrasState* operator->() const { return state_; }
  ExtrasState& operator*() const { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ExtrasState* state_ = nullptr;
};

// Locks the extras state; the first call of a run creates the tables (errors ignored).
ExtrasGuard lock_extras(AppState& app);
// Makes sure the tables exist before they are used without the extras lock.
void ensure_extras_tables(AppState& app);

// The integer of one "SELECT COUNT(*)" statement with text parameters; 0 on any failure.
// Requires: `sql` is one of the program's constant texts.
std::int64_t count_rows(sqlite3* db, std::string_view sql, const std::vector<std::string>& parameters);

// Drops the finds that have ended and tells the transport when "some find is live" changed.
void expire_finds(AppState& app);

// The user blocked `peer_id`: a find session with them ends on both sides, as stopping it does.
// The entry goes at once; "findend" is sent from a task of its own on the app's executor.
void end_find_on_block(AppState& app, const std::string& peer_id);

// ---- The tick's extras jobs, in the order extras_upkeep runs them ----

asio::awaitable<void> extras_upkeep(AppState& app);
// Feeds the packets carried to this device to the packet handler, each once.
asio::awaitable<void> drain_deferred(AppState& app);
// At most once a minute (or after a delivery visit): drops expired rows, refreshes `carried`.
void carry_upkeep(AppState& app, std::int64_t now_ms);
// At most every 30 s: hands own messages still owed to absent peers, sealed for them, to at most
// two direct neighbours at a time (six in all per message and destination).
asio::awaitable<void> carry_handoff(AppState& app, std::int64_t now_ms);
// A delete or an edit for everyone (`change`, as stored owed to `recipient`) just made: at once,
// not a minute later, it goes sealed for `recipient` to every direct neighbour in sight that this
// device handed the text it changes for `recipient` and that is not blocked, so a carrier that
// leaves now brings the change with the text. Those neighbours are recorded as the change's holders.
// Any other kind of change is left alone.
asio::awaitable<void> hand_change_to_holders(AppState& app, std::string recipient, Json change);
// Sends the rows of carried destinations now in range; a row leaves once its send took a route.
asio::awaitable<void> deliver_carried(AppState& app);
// Logs direct neighbours in "encounters" once a minute while "crossings" is on; empties the log
// when it is turned off.
void update_encounters(AppState& app, std::int64_t now_ms);

// ---- Inbound kinds: "find", "findok", "findno", "findend", "carry" ----

asio::awaitable<void> handle_extras_kind(AppState& app, const PeerRow& sender, const Json& payload);

// The find actions' access to the extras state, for the dispatcher's "extras" module.
std::shared_ptr<ExtrasPort> make_extras_port();

// Fills the application record's extras callbacks (inbound kinds, find_live, snapshot, hand-off).
void install_extras(AppState& app);

// The snapshot's "extras" part: {"finds":{..},"crossed":{..},"met":n,"carrying":n}.
Json extras_snapshot(AppState& app);

}  // namespace korvane::app
