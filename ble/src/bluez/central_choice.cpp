/*
 * Picks the simulated central when the environment yields simulator options, otherwise the BlueZ
 * central, marked not simulated and with no name.
 */
#include "korvane/ble/bluez_central.hpp"
#include "korvane/ble/sim/sim_central.hpp"

namespace korvane::ble {

ChosenCentral make_central_from_env(const asio::any_io_executor& executor) {
  if (auto options = sim::sim_central_options_from_env()) {
    // Copied first because the options are moved into make_sim_central below.
    std::string name = options->name;
    return ChosenCentral{
        .central = sim::make_sim_central(executor, std::move(*options)), .simulated = true, .name = std::move(name)};
  }
  return ChosenCentral{.central = make_bluez_central(executor), .simulated = false, .name = {}};
}

}  // namespace korvane::ble
