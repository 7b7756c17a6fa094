// An in-process, scriptable Central for tests: adapters, power state, scans and peripherals are
// set by the test, operations complete on the caller's executor (never inline), and the test can
// look at what the transport did (scans, writes, subscriptions, disconnects).
//
// Operations that a script says never finish wait until the caller abandons them (cancellation),
// which is how a link's 10 s connect timer or stop signal is exercised.
//
// Thread-safety: every method may be called from any thread, also while the runtime runs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane/ble/central.hpp"

namespace korvane::ble {

// How one fake peripheral answers. An error text makes the operation fail with it.
struct FakePeripheralScript {
  std::optional<PeripheralProperties> properties{};  // none: the platform holds no properties
  std::optional<std::string> properties_error{};
  bool connected = false;  // the is-connected answer before any connect
  std::optional<std::string> connect_error{};
  bool connect_never_finishes = false;
  std::optional<std::string> discover_error{};
  bool discover_never_finishes = false;
  // The mesh characteristic is listed from this discovery attempt on (1 = the first); 0 = never.
  int characteristic_from_attempt = 1;
  std::vector<Uuid> other_characteristics{};  // listed before the mesh characteristic
  std::optional<std::string> notifications_error{};
  std::optional<std::string> subscribe_error{};
  std::optional<std::string> write_error{};
  std::optional<std::int16_t> rssi = std::int16_t{-50};  // none: reading the RSSI fails
  bool reads_link_rssi = true;  // false: a platform that cannot read a connection's signal at all
  std::uint16_t mtu = 185;
  std::optional<WritePace> write_pace{};  // none: a completed write has left
};

// What the transport did to one fake peripheral.
struct FakePeripheralRecord {
  int connects = 0;
  int discoveries = 0;
  int disconnects = 0;
  int rssi_reads = 0;
  bool connected = false;
  bool notifications_open = false;
  std::vector<Uuid> subscriptions{};
  std::vector<Bytes> writes{};  // values written without response, in order
};

class FakeCentral final : public Central {
 public:
  FakeCentral();
  ~FakeCentral() override;

  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override;

  // --- The adapter.
  void set_adapter_present(bool present);  // starts present
  void set_power(PowerState state);        // starts powered on; does not emit an event
  void set_power_read_fails(bool fails);
  void fail_next_event_streams(int count);  // the next `count` events() calls fail
  void set_scan_refused(bool refused);
  // Pushes an event on the open adapter event stream; false when none is open.
  bool emit(AdapterEvent event);
  // Ends the open adapter event stream.
  void end_event_stream();
  bool event_stream_open() const;
  bool scanning() const;
  int scan_starts() const;
  int scan_stops() const;
  int event_streams_opened() const;

  // --- Peripherals.
  void add_peripheral(const PeripheralId& id, FakePeripheralScript script);
  void update_script(const PeripheralId& id, FakePeripheralScript script);
  // Pushes a notification on the peripheral's open notification stream; false when none is open.
  bool notify(const PeripheralId& id, const Uuid& characteristic, Bytes value);
  void end_notifications(const PeripheralId& id);
  // The next write to this peripheral fails with `text`; later writes succeed.
  void fail_next_write(const PeripheralId& id, std::string text);
  // While held, writes (or disconnects) to this peripheral wait; releasing lets the waiting ones
  // finish in order. A neighbour that takes nothing in, a radio slow to confirm a teardown.
  void hold_writes(const PeripheralId& id, bool held);
  void hold_disconnects(const PeripheralId& id, bool held);
  // The peripheral ends its connection: the notification stream ends and the adapter reports the
  // peripheral disconnected.
  void peer_disconnects(const PeripheralId& id);
  FakePeripheralRecord record(const PeripheralId& id) const;
  // Writes recorded since the last call, taken out.
  std::vector<Bytes> take_writes(const PeripheralId& id);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A peripheral id for tests: the mesh-looking UUID with `n` in its last bytes.
PeripheralId fake_peripheral_id(std::uint32_t n);

// Properties of a peer advertising the mesh service with service data (format 2, tag, load).
PeripheralProperties mesh_advert(std::optional<std::int16_t> rssi, std::uint32_t tag, std::uint8_t load);

}  // namespace korvane::ble
