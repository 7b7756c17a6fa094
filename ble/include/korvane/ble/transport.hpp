// The transport service: the only door between the application and the Bluetooth mesh.
//
// One long-lived task, the central task, owns the adapter, every link, the router and all
// transport bookkeeping; nothing else touches them, so they need no locks. The application talks
// to it through two unbounded channels: commands in (BleCommand) and events out (BleEvent). Only
// `Send` carries an answer back, through a one-shot reply its caller awaits (`ble_request`).
//
// Lifetime: the task ends only when every command sender is gone. It then closes its links and
// drops the event sender, which finishes the event receiver: that is how the application and tests
// join it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/ble/central.hpp"
#include "korvane/ble/channel.hpp"
#include "korvane/ble/clock.hpp"
#include "korvane/core/bytes.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/router.hpp"

namespace korvane::ble {

// ---------------------------------------------------------------------------------------------
// Commands, application to task.

// Installs the own signed card; an empty text withdraws it, which closes every link and stops
// scanning and dialling until a card is set again.
struct SetCard {
  std::string card{};
  std::uint16_t version = 0;
  bool ghost = false;  // the own profile is not visible
};
// Sends a sealed payload toward a peer: routed when a usable route exists, else flooded when
// `flood`, else not at all. The reply is true only for the routed case, when the next hop's write
// queue took the frame (a queue kept full by its neighbour refuses frames).
struct Send {
  Bytes payload{};
  std::uint64_t destination = 0;
  bool flood = false;
  OneShotSender<bool> reply{};
};
struct Radio {
  bool on = false;
};
// Peer ids whose day tags the dialler recognises: the peers the application keeps, sent at start
// and again for each peer it keeps later. Cards learned on the mesh do not make contacts by
// themselves (any neighbour can hand over cards by the thousand). `gone` are peers the
// application no longer keeps: the dialler stops recognising them and the router stops keeping
// their relayed cards (a card already stored stays), so what others make the application keep for
// a while costs the transport nothing once it is let go.
struct Contacts {
  std::vector<std::uint64_t> ids{};
  std::vector<std::uint64_t> gone{};
};
// While on, a fresh RSSI reading of a linked peer refreshes the nearby list.
struct Proximity {
  bool on = false;
};
using BleCommand = std::variant<SetCard, Send, Radio, Contacts, Proximity>;

// ---------------------------------------------------------------------------------------------
// Events, task to application.

inline constexpr std::string_view kStatusNoAdapter = "No Bluetooth adapter found";
inline constexpr std::string_view kStatusPoweredOff = "Turn on Bluetooth to find people";
inline constexpr std::string_view kStatusScanning = "Looking for people nearby";
inline constexpr std::string_view kStatusScanRefused = "Bluetooth scanning is unavailable";
inline constexpr std::string_view kStatusPaused = "Paused";

struct Status {
  std::string text{};  // one of the kStatus texts
};
// A new or changed card of a peer, as the router learned it. Its id becomes a contact only when
// the application keeps the peer and sends Contacts.
struct Card {
  core::PeerCard card{};
  std::string raw{};  // the card text exactly as received
};
// A payload addressed to this node.
struct Delivered {
  Bytes payload{};
  std::uint64_t source = 0;  // the originating peer
  std::uint8_t hops = 0;     // hops the frame travelled to reach this node
};
// One reachable peer as the transport sees it: optional RSSI (only one hop away), id, visible
// (the peer's newest card does not hide its profile) and hop count.
using NearbyReport = core::NearbyReport;
// Every peer with a usable route whose card the router holds, in no particular order.
struct Nearby {
  std::vector<NearbyReport> entries{};
};
using BleEvent = std::variant<Status, Card, Delivered, Nearby>;

using CommandSender = Sender<BleCommand>;
using EventReceiver = Receiver<BleEvent>;

struct BleChannels {
  CommandSender commands{};
  EventReceiver events{};
};

// Starts the transport for the node `own_id`: builds the router state, spawns the central task on
// `executor` (link tasks run there too, each on its own strand) and returns the two channel ends.
// `clock` is the transport's only source of time.
BleChannels start_ble(const asio::any_io_executor& executor, std::uint64_t own_id, std::shared_ptr<Central> central,
                      std::shared_ptr<Clock> clock = system_clock());

// Sends a payload through the task and waits for its answer: true when it left as a routed frame
// along a known route; false when it was flooded, could not be sent, the task had no working
// adapter, or the task has ended (then at once, without waiting).
asio::awaitable<bool> ble_request(CommandSender commands, Bytes payload, std::uint64_t destination, bool flood);

// Answers a Send; discarded when its waiter has gone.
void complete_reply(OneShotSender<bool> reply, bool value);

// Sends an event to the application; dropped when its receiver has gone.
void push_event(const Sender<BleEvent>& events, BleEvent event);

}  // namespace korvane::ble
