// The peripheral side of the simulated radio: advertises through the world folder, accepts links
// on its UNIX socket, answers the line protocol (line_protocol.hpp) and models faults and link
// quality by how it answers.
//
// Faults, per link (looked up by the connecting central's name, falling back to the
// peripheral's own set) and changeable at any time:
//   errors           op -> text: answer that request with an error ("connect", "discover",
//                    "open-notifications", "subscribe", "rssi")
//   connect_silent   never answer connect (the central's own timer decides)
//   connect_delay_ms answer connect that much later
//   hide_characteristic  the first k discoveries of a link lack the hidden characteristic
//                    (kHideAlways: every one)
//   mtu              the ATT MTU "connected" reports (any value, 0 included)
//   cut              close the links of this central and answer its connects with an error
//   loss             probability of dropping each notify or write payload
//   delay_ms         every line the peripheral sends and every write it takes is held this long
//   rate_down/up     payload bytes per second of notify (down) and write (up) on their own; 0 is
//                    unlimited. Answers never wait behind paced payloads.
// One-off actions: end_notifications (the stream ends, the link stays), fail_next_write
// (the central's next write fails locally with the text), close_link (a cut of one link).
//
// Everything runs on the executor given at start; call every member from that executor's thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvane/ble/sim/line_protocol.hpp"
#include "korvane/ble/sim/world.hpp"
#include "korvane/core/result.hpp"

namespace korvane::ble::sim {

inline constexpr std::uint64_t kDefaultLinkRate = 20000;  // bytes per second, about one LE link in practice
inline constexpr int kHideAlways = -1;

struct LinkFaults {
  std::map<std::string, std::string> errors{};
  bool connect_silent = false;
  std::uint32_t connect_delay_ms = 0;
  int hide_characteristic = 0;
  std::uint16_t mtu = 185;
  bool cut = false;
  double loss = 0;
  std::uint32_t delay_ms = 0;
  std::uint64_t rate_down = kDefaultLinkRate;
  std::uint64_t rate_up = kDefaultLinkRate;
};

using LinkId = std::uint64_t;

struct PeripheralConfig {
  std::filesystem::path world{};
  Advert advert{};  // uuid, position, tx_power, services, service data, name; socket is filled in
  std::vector<SimService> gatt{};
  std::string hidden_characteristic{};  // the one hide_characteristic keeps out of discovery
  LinkFaults faults{};
  std::uint64_t seed = 0;  // for loss and RSSI noise; 0 draws one from the OS
};

struct PeripheralHandlers {
  // Every connect request, answered or not (tests time retries with it).
  std::function<void(LinkId, const std::string& central)> connect_requested{};
  std::function<void(LinkId, const std::string& central)> connected{};
  // The central subscribed to `characteristic` after opening notifications.
  std::function<void(LinkId, const std::string& characteristic, std::uint16_t mtu)> subscribed{};
  std::function<void(LinkId, const std::string& characteristic, Bytes data)> written{};
  // The link is gone (either side closed it). Not called for links closed by stop().
  std::function<void(LinkId)> closed{};
};

// Counters for tests and logs.
struct PeripheralStats {
  std::uint64_t connects = 0;           // connect requests received
  std::uint64_t discoveries = 0;        // discover requests received
  std::uint64_t payload_bytes_in = 0;   // write payload bytes delivered to the handler
  std::uint64_t payload_bytes_out = 0;  // notify payload bytes sent
};

class SimPeripheral {
 public:
  // Publishes the advertisement and listens on sockets/<uuid>.sock (a stale socket file is
  // replaced). kIo when the world folder or the socket cannot be set up.
  static Result<std::unique_ptr<SimPeripheral>> start(asio::any_io_executor executor, PeripheralConfig config,
                                                      PeripheralHandlers handlers);
  ~SimPeripheral();  // stop()
  SimPeripheral(const SimPeripheral&) = delete;
  SimPeripheral& operator=(const SimPeripheral&) = delete;

  // Withdraws the advertisement, removes the socket and closes every link. Idempotent.
  void stop();

  const std::string& uuid() const;
  const Advert& advert() const;
  // Rewrites the advertisement file (position, service data...). The uuid and socket stay.
  Result<void> update_advert(Advert advert);
  void withdraw();  // stops advertising; links stay

  void set_faults(LinkFaults faults);
  void set_link_faults(const std::string& central, LinkFaults faults);
  void clear_link_faults(const std::string& central);
  const LinkFaults& faults() const;
  LinkFaults faults_for(const std::string& central) const;

  // Queues one notification on a link that has opened notifications and subscribed to
  // `characteristic`; dropped otherwise (and by loss).
  void notify(LinkId link, const std::string& characteristic, Bytes data);
  void end_notifications(LinkId link);
  void fail_next_write(LinkId link, std::string text);
  void close_link(LinkId link);
  // Closes every link of that central (or of everyone for an empty name).
  void close_links_of(const std::string& central);

  // Links from "connected" on.
  std::vector<LinkId> links() const;
  std::optional<std::string> central_of(LinkId link) const;
  const PeripheralStats& stats() const;

  struct State;

 private:
  explicit SimPeripheral(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace korvane::ble::sim
