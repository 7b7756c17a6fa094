// The Bluetooth LE central layer: the platform operations the transport relies on, and nothing
// more. The transport only scans, connects, and talks over one characteristic; it never advertises
// and never accepts connections.
//
//   Central     lists the adapters
//   Adapter     power state, event stream, scan with a service filter, peripheral lookup
//   Peripheral  properties, is-connected, connect, discover services, characteristics,
//               notification stream, subscribe, write without response, RSSI, MTU, write pace,
//               disconnect
//
// Contract for every implementation (a platform backend, the simulated radio, the test fake):
// - Every awaitable operation may fail; the error's `detail` is the platform's text (logged, never
//   shown to the user). `code` is kUnavailable for a missing device or service, kIo otherwise.
// - Every awaitable operation honours per-operation cancellation (an asio cancellation slot, as
//   the losing side of `||` from asio/experimental/awaitable_operators.hpp receives): it then
//   completes promptly and its result is ignored. A link abandons a connect on its stop signal or
//   its 10 s timer this way, so an operation that may never finish must be cancellable.
// - Objects are safe to use from any thread of the runtime; operations on different peripherals
//   may run at the same time.
// - Streams are channels (channel.hpp): the backend keeps the Sender and pushes items; the stream
//   ends when the backend drops every Sender. When the transport drops the Receiver, the backend's
//   sends fail and it may stop producing.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/ble/channel.hpp"
#include "korvane/core/bytes.hpp"
#include "korvane/core/result.hpp"

namespace korvane::ble {

// A 128-bit UUID, bytes in written order (big-endian).
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// "6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e": 36 lowercase characters.
std::string format_uuid(const Uuid& uuid);
// The hyphenated 8-4-4-4-12 form, hex digits in either case; none for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

// The mesh service (scan filter, advertised service, key of the service data) and its one
// characteristic (notifications in, writes without response out).
inline constexpr Uuid kMeshServiceUuid{
    {0x6f, 0x1b, 0x10, 0x01, 0x9c, 0x3a, 0x4d, 0x4e, 0xb1, 0xb1, 0x6b, 0x6f, 0x72, 0x76, 0x61, 0x6e}};
inline constexpr Uuid kMeshCharacteristicUuid{
    {0x6f, 0x1b, 0x10, 0x02, 0x9c, 0x3a, 0x4d, 0x4e, 0xb1, 0xb1, 0x6b, 0x6f, 0x72, 0x76, 0x61, 0x6e}};

// The platform's identifier of a peripheral.
using PeripheralId = Uuid;

enum class PowerState { kUnknown, kPoweredOn, kPoweredOff };

// What the platform last heard of a peripheral.
struct PeripheralProperties {
  std::optional<std::int16_t> rssi{};    // dBm of the last advertisement, when known
  std::map<Uuid, Bytes> service_data{};  // service UUID -> advertised bytes
  std::vector<Uuid> services{};          // advertised service UUIDs
};

// Adapter events. The stream ends (its channel finishes) when the adapter goes away; the
// transport then starts over from the adapter list.
struct PeripheralDiscovered {
  PeripheralId id{};
};
struct PeripheralUpdated {
  PeripheralId id{};
};
struct PeripheralDisconnected {
  PeripheralId id{};
};
struct ServiceDataAdvertised {
  PeripheralId id{};
  std::map<Uuid, Bytes> service_data{};
};
struct ServicesAdvertised {
  PeripheralId id{};
  std::vector<Uuid> services{};
};
struct AdapterStateChanged {
  PowerState state = PowerState::kUnknown;
};
using AdapterEvent = std::variant<PeripheralDiscovered, PeripheralUpdated, PeripheralDisconnected,
                                  ServiceDataAdvertised, ServicesAdvertised, AdapterStateChanged>;

// One notification value of one characteristic.
struct Notification {
  Uuid characteristic{};
  Bytes value{};
};

// How fast the air carries a link's writes without response, for a platform whose write completes
// as soon as the platform has queued it (without a bound): the link then keeps what the air cannot
// have carried yet in its own queue, where the transport's cap sees it.
struct WritePace {
  std::uint64_t bytes_per_second = 0;  // counting `overhead` with every write
  std::uint64_t overhead = 0;          // header bytes a write adds on the air
  std::uint64_t window = 0;            // bytes the link may be ahead of the air, headers counted
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  virtual PeripheralId id() const = 0;

  // None when the platform holds no properties for it.
  virtual asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual asio::awaitable<Result<bool>> is_connected() = 0;

  // Link operations, in the order a link uses them.
  virtual asio::awaitable<Result<void>> connect() = 0;
  virtual asio::awaitable<Result<void>> discover_services() = 0;
  // Every characteristic UUID the last discovery found, in the platform's order.
  virtual asio::awaitable<Result<std::vector<Uuid>>> characteristics() = 0;
  // The notifications of every subscribed characteristic; the stream may end.
  virtual asio::awaitable<Result<Receiver<Notification>>> notifications() = 0;
  virtual asio::awaitable<Result<void>> subscribe(Uuid characteristic) = 0;
  virtual asio::awaitable<Result<void>> write_without_response(Uuid characteristic, Bytes value) = 0;
  // The connection's signal strength, dBm.
  virtual asio::awaitable<Result<std::int16_t>> read_rssi() = 0;
  // False on a platform that cannot read a connection's signal at all (read_rssi then always fails
  // with kUnavailable): the transport takes the peripheral's advertisements as its readings.
  virtual bool reads_link_rssi() const { return true; }
  // The ATT MTU the connection reports (any value; the transport clamps what it writes).
  virtual std::uint16_t mtu() const = 0;
  // None: a completed write has left, or at least its queue is bounded (the write then waits).
  virtual std::optional<WritePace> write_pace() const { return std::nullopt; }
  virtual asio::awaitable<Result<void>> disconnect() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual asio::awaitable<Result<PowerState>> power_state() = 0;
  virtual asio::awaitable<Result<Receiver<AdapterEvent>>> events() = 0;
  // Scans for advertisements that carry `service` among their services or service data. An error
  // means the scan was refused.
  virtual asio::awaitable<Result<void>> start_scan(Uuid service) = 0;
  virtual asio::awaitable<Result<void>> stop_scan() = 0;
  // kNotFound when the adapter knows no such peripheral.
  virtual asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) = 0;
};

class Central {
 public:
  virtual ~Central() = default;
  // Every adapter of the system, the default first; possibly none.
  virtual asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

}  // namespace korvane::ble
