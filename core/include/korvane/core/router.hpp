// The mesh router: which neighbours are linked, which peers are reachable through which link,
// which message ids were already seen, and which peer cards are held. A plain record owned by the
// transport's central task and changed only through the functions below, so nothing is locked.
//
// The router never touches a link. What it wants done goes into two queues the caller works off:
//   - `outputs`: frames to write on a link, payloads delivered to the application, cards learned,
//     change notices and links to close, drained in order with take_router_outputs;
//   - `timed`: route ticks, announcements and delayed re-floods, run by run_due_actions once the
//     caller has moved the clock with advance_router_clock.
// A pass of the caller's loop is therefore: advance_router_clock(now) -> run_due_actions ->
// take_router_outputs (carry each out) -> wait for the next link event, command or due time
// (next_due_time), which calls add_link / receive_frame / send_payload / drop_link / ...
//
// Time is the caller's: milliseconds since the transport started, never going backwards.
// Randomness comes from the xorshift64* generator in the state, seeded once from the OS source
// (or from a given seed in tests).
//
// Frame kinds handled (see wire.hpp for the layouts): 1 hello, 2 route update, 3 card request,
// 4 relayed card (all link-local, ttl 1, never relayed, never looked up as seen), 5 routed,
// 6 flooded.
//
// A neighbour may be hostile, so nothing it sends grows the state without bound: route updates
// count only after the link's hello, and the route table, each link's share of it and each link's
// `advertised` and `direct` maps are capped (kMaxRoutes and the others below; the excess is dropped
// and counted in `drops`); a peer's card is answered on a link at most once per 10 s; cards relayed
// unasked for peers with no route and no kept row (keep_peers) are set aside in a small
// least-recently-heard set instead of being stored; and a second link presenting a card that an up
// link already holds is closed. router_sizes reports every table's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/wire.hpp"

namespace korvane::core {

// Names one link everywhere in the transport: "c:" and the peripheral's lowercase hyphenated UUID.
using LinkKey = std::string;

// Metrics: 0 only for a node announcing itself, 1 for a direct neighbour, up to 8 usable, 255
// unreachable. Stored routes hold 1 to 8 or 255.
inline constexpr std::uint8_t kMaxUsableMetric = 8;
inline constexpr std::uint8_t kUnreachableMetric = 255;
// Full tables carry routes up to this metric, so receivers store at most 8.
inline constexpr std::uint8_t kMaxFullTableMetric = 7;
inline constexpr std::size_t kMaxFullTableRoutes = 199;  // plus the own entry: one frame of 200

inline constexpr std::size_t kSeenCapacity = 4000;
inline constexpr std::size_t kToldCapacity = 400;

inline constexpr std::uint64_t kFirstRouteTickMs = 15000;
inline constexpr std::uint64_t kMinRouteIntervalMs = 15000;
inline constexpr std::uint64_t kMaxRouteIntervalMs = 60000;
inline constexpr std::uint64_t kAnnounceDelayMs = 1000;
inline constexpr std::uint64_t kRouteLifetimeMs = 200000;       // unrefreshed routes become unreachable
inline constexpr std::uint64_t kUnreachableLingerMs = 4000;     // before an announced dead route is pruned
inline constexpr std::uint64_t kRouteReplaceAgeMs = 120000;     // an equal metric replaces only older routes
inline constexpr std::uint64_t kCardRequestIntervalMs = 10000;  // per peer, whatever the link
inline constexpr std::uint64_t kDuplicateLinkQuietMs = 15000;   // an older duplicate link heard within this wins

// Bounds that keep a hostile neighbour from growing the router without end. An honest full table
// is 200 entries; a neighbour naming thousands of peers is abusing the mesh, and what does not fit
// is dropped and counted (RouterDrops).
inline constexpr std::size_t kMaxRoutes = 1000;             // the whole route table (direct neighbours always fit)
inline constexpr std::size_t kMaxRoutesPerLink = 400;       // routes through one neighbour, so others keep room
inline constexpr std::size_t kMaxAdvertisedPerLink = 1000;  // peers one neighbour advertises
inline constexpr std::size_t kMaxDirectPerLink = 200;       // one neighbour's own direct peers
inline constexpr std::size_t kMaxCardAsked = 2048;          // card requests remembered for the 10 s rule
inline constexpr std::size_t kMaxAnnouncePerBatch = 200;    // peers per announcement: one frame per link
// Cards relayed unasked for peers with no route and no kept row are set aside, not stored, least
// recently heard dropped first.
inline constexpr std::size_t kMaxHeldCards = 2048;
inline constexpr std::size_t kMaxHeldCardBytes = 1 << 20;
inline constexpr std::uint64_t kCardAnswerIntervalMs = 10000;  // per link and peer

inline constexpr std::uint8_t kFloodTtl = 8;
inline constexpr std::uint8_t kMaxRoutedTtl = 10;
inline constexpr std::uint8_t kFallbackFloodTtl = 4;  // a routed frame that cannot go on is flooded this far
inline constexpr std::uint32_t kRefloodSuppressCopies = 3;

// One entry of the route table.
struct RouteEntry {
  LinkKey next_hop{};
  std::uint64_t updated = 0;  // router time of the last change or refresh
  std::uint16_t sequence = 0;
  std::uint16_t card_version = 0;
  std::uint8_t metric = kUnreachableMetric;
};

// A peer's newest card, exactly as received or set.
struct StoredCard {
  std::uint16_t version = 0;
  std::string text{};
};

// Copies of one flood heard while its re-flood waits.
struct DuplicateCount {
  std::uint32_t count = 0;
  bool suppressed = false;
};

// One live link as the router sees it.
struct RouterLink {
  std::optional<std::uint64_t> peer{};  // the neighbour's id, known after its hello
  LinkKey link{};
  std::deque<std::uint64_t> told{};                         // peers this link was told are reachable, oldest first
  std::set<std::uint64_t> direct{};                         // the neighbour's own metric-1 peers
  std::map<std::uint64_t, std::uint8_t> advertised{};       // metric through this neighbour (its metric + 1)
  std::uint64_t created = 0;                                // router time the link came up
  std::uint64_t last_heard = 0;                             // router time of the last valid frame
  std::int32_t rssi = 0;                                    // dBm
  std::uint64_t write_size = kMinWriteSize;                 // bytes per write, to know which frames can leave
  std::map<std::uint64_t, std::uint64_t> cards_answered{};  // peer -> router time its card last went out here
};

// Timed actions.
struct RouteTick {};
struct Announce {};
struct Reflood {
  LinkKey exclude{};  // the link the flood came from
  Bytes frame{};      // already re-encoded: kind 6, ttl - 1, hops + 1
  std::uint32_t id = 0;
};
struct TimedAction {
  std::uint64_t due = 0;
  std::variant<RouteTick, Announce, Reflood> action{};
};

// Outputs for the caller.
struct SendOnLink {  // cut the frame for this link and write it; drop it when the link is not up
  LinkKey link{};
  Bytes frame{};
};
struct Delivered {  // a payload addressed to this node
  Bytes payload{};
  std::uint64_t source = 0;
  std::uint8_t hops = 0;  // hops travelled to reach this node, 255 at most
};
struct CardLearned {  // a peer's card arrived (also an older version than the stored one)
  PeerCard card{};
  std::string raw{};  // the card text exactly as received
};
struct RoutesChanged {};  // the nearby list needs a refresh; at most one queued at a time
struct CloseLink {        // close and forget this link (a duplicate link to the same peer)
  LinkKey link{};
  std::optional<std::uint64_t> peer{};  // the peer it duplicates, already linked through another link
};
using RouterOutput = std::variant<SendOnLink, Delivered, CardLearned, RoutesChanged, CloseLink>;

// A card set aside: heard, valid, but of a peer this node has no route to and keeps no row for.
struct HeldCard {
  std::uint64_t stamp = 0;  // larger is more recently heard
  std::string text{};
};
struct HeldCards {
  std::map<std::uint64_t, HeldCard> cards{};     // peer -> card
  std::map<std::uint64_t, std::uint64_t> age{};  // stamp -> peer, oldest first
  std::uint64_t next_stamp = 1;
  std::size_t bytes = 0;  // card text held
};

// What the bounds turned away, for logs and tests.
struct RouterDrops {
  std::uint64_t route_entries = 0;    // route-update entries not kept: a table was full
  std::uint64_t card_requests = 0;    // card requests not sent: too many asked within 10 s
  std::uint64_t card_answers = 0;     // card-request ids not answered: repeated within 10 s
  std::uint64_t held_cards = 0;       // unasked cards set aside instead of stored
  std::uint64_t duplicate_links = 0;  // links closed for presenting a card an up link already holds
};

struct RouterState {
  std::vector<RouterLink> links{};  // in the order they came up
  std::deque<std::uint32_t> seen_order{};
  std::vector<TimedAction> timed{};  // unordered
  std::vector<RouterOutput> outputs{};
  std::map<std::uint64_t, RouteEntry> routes{};
  std::map<std::uint64_t, StoredCard> cards{};
  std::set<std::uint64_t> ghosts{};
  std::unordered_map<std::uint32_t, std::uint64_t> seen{};  // message id -> router time last marked
  std::unordered_map<std::uint32_t, DuplicateCount> duplicates{};
  std::set<std::uint64_t> announce{};
  std::map<LinkKey, std::set<std::uint64_t>, std::less<>> tell{};
  std::map<LinkKey, std::set<std::uint64_t>, std::less<>> card_wants{};
  std::map<std::uint64_t, std::uint64_t> card_asked{};  // peer -> router time of its last request
  std::set<std::uint64_t> kept{};                       // peers the application keeps a row for
  HeldCards held{};
  RouterDrops drops{};
  std::uint64_t own_id = 0;
  std::uint64_t route_interval = kMinRouteIntervalMs;
  std::uint64_t last_replacement = 0;  // the dialler's last link replacement
  std::uint64_t now = 0;
  std::uint64_t rng = 1;
  std::uint16_t own_sequence = 0;
  std::uint16_t own_card_version = 0;
  std::optional<std::array<std::uint8_t, 32>> own_key{};  // X25519 key of the own card
  bool changed = true;
  bool announce_scheduled = false;
};

// ---------------------------------------------------------------------------------------------
// State, clock, random numbers, queues

// A fresh router for `own_id`, its generator seeded from 8 bytes of the OS random source (the
// program stops with "the OS random source is unavailable" if it fails). One RouteTick is due
// at 15000 ms.
RouterState new_router_state(std::uint64_t own_id);
// The same with the 8 seed bytes given as a big-endian integer (its lowest bit is forced to 1).
RouterState new_router_state(std::uint64_t own_id, std::uint64_t seed);

// xorshift64*: one output.
std::uint64_t next_random(RouterState& router);
// The low 32 bits of one output.
std::uint32_t draw_message_id(RouterState& router);
// One output mod n. Requires: n > 0.
std::size_t random_index(RouterState& router, std::size_t n);

// Sets the router time; a time earlier than the current one is ignored.
void advance_router_clock(RouterState& router, std::uint64_t now_ms);
// The earliest due time in `timed`, or nothing when it is empty.
std::optional<std::uint64_t> next_due_time(const RouterState& router);
// Runs every timed action due at the router time, taking out the first due entry (the last entry
// moves into its place) until none is due.
void run_due_actions(RouterState& router);
// Everything queued for the caller, in order; the queue is left empty.
std::vector<RouterOutput> take_router_outputs(RouterState& router);

// Entry counts of the router's tables and an approximate byte size of the whole state, so that
// memory can be watched (and asserted flat in tests) without measuring the process.
struct RouterSizes {
  std::size_t links = 0;
  std::size_t routes = 0;
  std::size_t cards = 0;
  std::size_t held_cards = 0;
  std::size_t kept = 0;
  std::size_t seen = 0;
  std::size_t duplicates = 0;
  std::size_t announce = 0;
  std::size_t tell = 0;        // over every link
  std::size_t card_wants = 0;  // over every link
  std::size_t card_asked = 0;
  std::size_t cards_answered = 0;  // over every link
  std::size_t advertised = 0;      // over every link
  std::size_t direct = 0;          // over every link
  std::size_t told = 0;            // over every link
  std::size_t timed = 0;
  std::size_t outputs = 0;
  std::size_t bytes = 0;  // approximate: entries at their element size plus container overhead, texts, frames
};
RouterSizes router_sizes(const RouterState& router);
// The sizes and what the bounds dropped, as one log line of name=value pairs:
// "router sizes: links=2 routes=12 ... bytes=9120 dropped_route_entries=0 ...".
std::string describe_router_sizes(const RouterState& router);

// ---------------------------------------------------------------------------------------------
// Links and frames

// A link came up: appends its RouterLink (no peer yet, created and heard now) and queues a hello
// on it when the own card is set. `write_size` is the link's bytes per write (write_size_for_mtu).
// A link key the router already holds gets no second RouterLink: the existing one keeps its peer
// and routes, takes the new RSSI and write size, counts as heard now, and the hello is queued again
// for the new connection.
void add_link(RouterState& router, const LinkKey& link, std::int32_t rssi, std::uint64_t write_size);
// A fresh RSSI reading of a link (or of its peripheral's advertisement). Unknown links are ignored.
void set_link_rssi(RouterState& router, std::string_view link, std::int32_t rssi);
// The RouterLink with this key, or null. The pointer lives until the next call that changes `links`.
const RouterLink* find_router_link(const RouterState& router, std::string_view link);

// One complete frame (after reassembly) received on `link`. Frames from unknown links, of the
// wrong size or version, or of an unknown kind are dropped silently.
void receive_frame(RouterState& router, const LinkKey& link, ByteView frame);

// The application's send. Routed (kind 5, ttl min(metric + 2, 10)) along a route of metric at most
// 8 whose next-hop link is live and can carry the frame: answers true. Otherwise, when `flood`
// is set, flooded (kind 6, ttl 8) on every link at once and answers false; otherwise nothing is
// sent and the answer is false. A payload too large for any frame (over 32744 bytes) is never
// sent. True therefore always means a frame went to one link toward the destination.
bool send_payload(RouterState& router, ByteView payload, std::uint64_t destination, bool flood);

// Records a message id as seen now; the oldest ids are forgotten beyond 4000.
void mark_seen(RouterState& router, std::uint32_t id);

// ---------------------------------------------------------------------------------------------
// Route table

enum class TableScope { kPartial, kFull };
enum class OwnEntry { kLeaveOut, kInclude };

// Builds route entries for `ids` (in order) and queues them on `link` as kind-2 frames of at
// most 200 entries. A full table first relays the hidden cards `link` was told about, and leaves
// out unreachable peers and peers routed through `link`; a partial update poisons those back to
// `link` with metric 255.
void sync_link(RouterState& router, const LinkKey& link, std::span<const std::uint64_t> ids, TableScope scope,
               OwnEntry own);
// The own entry and up to 199 usable routes (metric at most 7, not through `link`, card held,
// not hidden), lowest metric first, as one full table.
void send_full_table(RouterState& router, const LinkKey& link);
// Routes or cards changed: marks the state changed, queues RoutesChanged unless one is waiting,
// and schedules an Announce in 1000 ms when peers wait to be announced.
void note_route_change(RouterState& router);
// The link is gone: routes through it move to the best other link or become unreachable.
void drop_link(RouterState& router, std::string_view link);

struct AlternativeLink {
  LinkKey link{};
  std::uint8_t metric = 0;  // the metric through that link
};
// The link other than `excluded` that advertises `peer` at the lowest metric of at most 8; the
// earlier link wins a tie.
std::optional<AlternativeLink> best_alternative_link(const RouterState& router, std::uint64_t peer,
                                                     std::string_view excluded);

struct ReachablePeer {
  std::uint8_t metric = 0;
  LinkKey next_hop{};
};
// Every peer with a route of metric at most 8 and a card held.
std::map<std::uint64_t, ReachablePeer> reachable_peers(const RouterState& router);
// Removes unreachable routes that have been announced and are more than 4000 ms old.
void prune_unreachable(RouterState& router);

// One reachable peer as the application sees it.
struct NearbyReport {
  std::optional<std::int32_t> rssi{};  // only at one hop, from a link to that peer
  std::uint64_t id = 0;
  bool visible = true;  // the peer's newest card does not hide its profile
  std::uint8_t hops = 0;
};
// The nearby list: one report per reachable peer, RSSI from the first link whose peer it is.
std::vector<NearbyReport> nearby_reports(const RouterState& router);

// ---------------------------------------------------------------------------------------------
// Cards

// Installs the own card (kept even when it does not decode), marks the own id hidden or not, sends
// a hello on every link and notes a change.
void set_own_card(RouterState& router, std::string_view text, std::uint16_t version, bool ghost);
// Decodes a card received on a link. Nothing when it does not decode, is this node's own card, or
// carries this node's X25519 key; otherwise queues CardLearned and returns the card.
std::optional<PeerCard> accept_link_card(RouterState& router, std::string_view text);
// Keeps the card when it is newer than the stored one (circular 16-bit versions). A newly hidden
// peer's card is pushed to every link that was told about it.
void store_card_if_newer(RouterState& router, std::uint64_t id, std::uint16_t version, std::string_view text,
                         bool ghost);
// The peers the application keeps a row for. Their cards are stored when relayed even without a
// route; other peers' unasked cards are only set aside. Adds to what was given before.
void keep_peers(RouterState& router, std::span<const std::uint64_t> ids);
// The peers the application no longer keeps a row for: their unasked relayed cards are set aside
// again, as any stranger's (a card already stored stays).
void let_go_of_peers(RouterState& router, std::span<const std::uint64_t> ids);
// Asks `link` for the card of `id` at the next card-request sending on that link, unless the held
// card is as new as `version` or the peer was asked for less than 10 s ago. Called once a route to
// `id` exists: a card set aside for it is stored (and learned) first.
void request_card(RouterState& router, const LinkKey& link, std::uint64_t id, std::uint16_t version);

}  // namespace korvane::core
