// Which radio the application runs on: `--radio auto|sim|real`, or KORVANE_RADIO.
//
// `auto` joins the simulated world named by KORVANE_SIM_DIR; else the real radio when an adapter
// (`hci*` in /sys/class/bluetooth) exists; else a private simulated world with phones of its own,
// so someone without Bluetooth still sees people at once.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/result.hpp"

namespace korvane::shell {

enum class RadioChoice { kAuto, kReal, kSim };

std::optional<RadioChoice> parse_radio_choice(std::string_view text);

enum class RadioPlan {
  kJoinWorld,     // the simulated world in KORVANE_SIM_DIR
  kReal,          // BlueZ
  kPrivateWorld,  // a world of our own with phone_sim as a child
};

RadioPlan plan_radio(RadioChoice choice, bool sim_dir_set, bool has_adapter);

// An `hci*` entry under `folder`.
bool has_bluetooth_adapter(const std::filesystem::path& folder = "/sys/class/bluetooth");

// The four phones (one two hops away) of a private world.
std::string_view private_world_topology();

// A private world: its folder and the phone simulator running in it. The simulator ends when its
// input closes, so it never outlives this process; `end` also ends it by its pid.
class PrivateWorld {
 public:
  // Creates the folder under $XDG_RUNTIME_DIR (else the temporary folder), writes the topology
  // and starts `phone_sim`, waiting for its "ready" line.
  static Result<PrivateWorld> start(const std::filesystem::path& phone_sim);
  // The world handed over by a restart (KORVANE_PRIVATE_WORLD), if any; the variable is cleared.
  static std::optional<PrivateWorld> adopt_from_env();
  // Puts the world into the environment for the process that a restart starts.
  void hand_over() const;
  void end();

  const std::filesystem::path& folder() const { return folder_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path folder_{};
  pid_t pid_ = -1;
  int input_fd_ = -1;  // the simulator's standard input
};

}  // namespace korvane::shell
