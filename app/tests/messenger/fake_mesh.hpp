// FakeMesh: several messengers joined in one process without a transport task. A request from one
// node becomes a Delivered event on the destination's event channel, as each pair's script says:
//   routed       delivered, answered true (the default, one hop)
//   flooded      delivered only when flooding is allowed; answered false
//   unreachable  not delivered; answered false
//   dropped      answered true but lost on the way
// Other commands (own card, contacts) are recorded per node. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/ble/channel.hpp"

namespace korvane::app::testing_support {

enum class Route { kRouted, kFlooded, kUnreachable, kDropped };

struct PairScript {
  Route route = Route::kRouted;
  std::uint8_t hops = 1;
};

struct MeshRequest {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  Bytes payload{};
  bool flood = false;
  bool answer = false;
  bool delivered = false;
};

class FakeMesh : public std::enable_shared_from_this<FakeMesh> {
 public:
  explicit FakeMesh(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  struct Node {
    std::shared_ptr<TransportPort> port{};
    ble::EventReceiver events{};
  };
  // A node's port and the receiving end of its events (for start_messenger).
  Node join(std::uint64_t id);

  // The script from `from` to `to` (one direction), and for both directions.
  void script(std::uint64_t from, std::uint64_t to, PairScript script);
  void script_both(std::uint64_t a, std::uint64_t b, PairScript script);

  // Loses, after the pair's script, every request for which `lose` answers true (answered true,
  // never delivered); an empty one loses nothing.
  void set_loss(std::function<bool(std::uint64_t from, std::uint64_t to, ByteView payload)> lose);

  // Puts an event on a node's channel, as the transport would (Nearby lists, cards, statuses).
  void push(std::uint64_t to, ble::BleEvent event);

  std::vector<MeshRequest> requests() const;
  std::vector<ble::BleCommand> take_commands(std::uint64_t id);
  // The last own card a node set, if any.
  std::optional<ble::SetCard> last_card(std::uint64_t id) const;

  // What the port does with a request (called from the port's coroutine).
  bool route(std::uint64_t from, Bytes payload, std::uint64_t to, bool flood);
  void record_command(std::uint64_t from, ble::BleCommand command);

 private:
  asio::any_io_executor executor_;
  mutable std::mutex mutex_{};
  std::map<std::uint64_t, ble::Sender<ble::BleEvent>> events_{};
  std::map<std::pair<std::uint64_t, std::uint64_t>, PairScript> scripts_{};
  std::function<bool(std::uint64_t, std::uint64_t, ByteView)> lose_{};
  std::vector<MeshRequest> requests_{};
  std::map<std::uint64_t, std::vector<ble::BleCommand>> commands_{};
  std::map<std::uint64_t, ble::SetCard> cards_{};
};

}  // namespace korvane::app::testing_support
