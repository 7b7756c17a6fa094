// The simulated-radio backend of the Bluetooth LE central layer (central.hpp), for machines
// without Bluetooth. The world folder (world.hpp) stands in for the air: the backend polls the
// central's own adapter file and the advertisement files, derives each advertisement's RSSI from
// positions, and speaks the line protocol (line_protocol.hpp) to the peripherals' UNIX sockets.
//
// Chosen by whoever builds the transport: when KORVANE_SIM_DIR names a folder, pass
// make_sim_central(...) to start_ble instead of the platform's Central.
//
// What the backend reports:
// - one adapter, unless the central file says "absent"; its event stream ends when the adapter
//   goes absent;
// - while a scan runs: discovered for an advertisement first seen in range, updated when its file
//   changes (plus service-data and services events when those members changed), nothing for
//   advertisements out of range (below -100 dBm) or without the scan's service;
// - powered on/off when the central file switches the adapter (powering off closes every link);
// - disconnected whenever a link's socket closes, from either side.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korvane/ble/central.hpp"

namespace korvane::ble::sim {

struct SimCentralOptions {
  std::filesystem::path world{};
  std::string name{};  // this central's name: its file under centrals/ and what peripherals see
  std::chrono::milliseconds poll_interval{250};
  std::uint64_t seed = 0;  // RSSI noise; 0 draws one from the OS
};

// KORVANE_SIM_DIR and KORVANE_SIM_NAME (default: the process id); nothing when KORVANE_SIM_DIR is
// unset or empty.
std::optional<SimCentralOptions> sim_central_options_from_env();

// The backend. Its operations run on a strand of `executor`; callers may use it from any thread.
std::shared_ptr<Central> make_sim_central(const asio::any_io_executor& executor, SimCentralOptions options);

}  // namespace korvane::ble::sim
