// The Central layer over BlueZ (bluetoothd) on the system D-Bus: the real radio on Linux.
//
// BlueZ names adapters and devices by D-Bus object path and Bluetooth address; this backend gives
// every (adapter, device address) pair a stable PeripheralId, a name-based UUID, so a phone keeps
// its id across scans and restarts of the program.
//
// Everything BlueZ says is outside input: missing or mistyped properties are ignored, D-Bus errors
// become error values carrying BlueZ's text, and a device, adapter or bus that goes away ends the
// streams and fails the operations that depended on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "korvane/ble/central.hpp"

namespace korvane::ble {

// The backend on the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names another one: the tests'
// private bus). Opening the bus waits for the first adapters() call and is tried again on every
// later one while it fails.
std::shared_ptr<Central> make_bluez_central(const asio::any_io_executor& executor);

// The id of the device with `device_address` as seen by the adapter with `adapter_address`
// (addresses as BlueZ writes them, "AA:BB:CC:DD:EE:FF"; compared without regard to case).
PeripheralId bluez_peripheral_id(std::string_view adapter_address, std::string_view device_address);

// The Central the probe and the application use when nothing else is asked for: the simulated
// radio when KORVANE_SIM_DIR is set, BlueZ otherwise. `name` receives the simulated central's name
// (empty for BlueZ).
struct ChosenCentral {
  std::shared_ptr<Central> central{};
  bool simulated = false;
  std::string name{};
};
ChosenCentral make_central_from_env(const asio::any_io_executor& executor);

}  // namespace korvane::ble
