// The simulated radio's world folder: how peripherals advertise and how a central's adapter is
// switched, for machines without Bluetooth. Layout (docs/sim-radio.md has the whole protocol):
//
//   <world>/adverts/<uuid>.json    one advertisement per peripheral, always replaced whole
//   <world>/sockets/<uuid>.sock    where that peripheral accepts links (UNIX stream socket)
//   <world>/centrals/<name>.json   optional adapter state of one central
//
// Signal strength heard at distance d metres (d at least 0.1):
//   rssi = round(tx_power - 20 * log10(d) + u),  u uniform in [-2, 2]
// and a peripheral heard below kOutOfRangeDbm is out of range.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/result.hpp"

namespace korvane::ble::sim {

inline constexpr std::string_view kWorldEnv = "KORVANE_SIM_DIR";
inline constexpr std::string_view kCentralNameEnv = "KORVANE_SIM_NAME";
inline constexpr int kOutOfRangeDbm = -100;
inline constexpr int kDefaultTxPower = -45;

struct Position {
  double x = 0;
  double y = 0;
};

// One advertisement file. Service UUIDs are kept in lower case.
struct Advert {
  std::string uuid{};
  std::string socket{};  // relative to the world folder
  Position position{};
  int tx_power = kDefaultTxPower;
  std::vector<std::string> services{};
  std::vector<std::pair<std::string, Bytes>> service_data{};  // in file order
  std::string name{};                                         // label for logs only
};

enum class AdapterMode { kOn, kOff, kAbsent };
enum class ScanMode { kOk, kRefused };

// One central's adapter file; a missing file reads as these defaults.
struct CentralFile {
  Position position{};
  AdapterMode adapter = AdapterMode::kOn;
  ScanMode scan = ScanMode::kOk;
};

// A lowercase hyphenated UUID (8-4-4-4-12 hex digits), the only form used in file names.
bool is_canonical_uuid(std::string_view text);
std::string lowercase_ascii(std::string_view text);

std::string encode_advert(const Advert& advert);
// kMalformed for text that is not an advertisement object: a bad UUID, a socket path that leaves
// the world folder, service data that is not strict Base64, or members of the wrong type.
Result<Advert> decode_advert(std::string_view text);

std::string encode_central_file(const CentralFile& central);
Result<CentralFile> decode_central_file(std::string_view text);

std::filesystem::path adverts_dir(const std::filesystem::path& world);
std::filesystem::path sockets_dir(const std::filesystem::path& world);
std::filesystem::path centrals_dir(const std::filesystem::path& world);
std::filesystem::path advert_path(const std::filesystem::path& world, std::string_view uuid);
std::filesystem::path socket_path(const std::filesystem::path& world, std::string_view uuid);
std::filesystem::path central_path(const std::filesystem::path& world, std::string_view name);
// The socket an advertisement names, resolved inside the world folder.
std::filesystem::path advert_socket_path(const std::filesystem::path& world, const Advert& advert);

// Creates the world folder and its three subfolders.
Result<void> make_world(const std::filesystem::path& world);

// Writes `text` to a temporary file beside `path` and renames it over `path`, so readers see the
// old file or the new one, never a part.
Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

Result<void> publish_advert(const std::filesystem::path& world, const Advert& advert);
void withdraw_advert(const std::filesystem::path& world, std::string_view uuid);
Result<void> publish_central_file(const std::filesystem::path& world, std::string_view name,
                                  const CentralFile& central);

// One advertisement file as last read: its raw text lets a scanner tell changed files apart.
struct AdvertFile {
  Advert advert{};
  std::string text{};
};

// Every advertisement file of the world that parses and whose name matches its uuid member;
// files that fail are skipped.
std::vector<AdvertFile> read_adverts(const std::filesystem::path& world);

// The central's file: nothing when it is missing, kMalformed when it does not parse (a harness
// caught mid-write keeps its last state), kIo when it cannot be read.
Result<std::optional<CentralFile>> read_central_file(const std::filesystem::path& world, std::string_view name);

// The RSSI heard at `distance` metres with uniform draw `u` in [-2, 2].
int rssi_at_distance(int tx_power, double distance, double u);
double distance_between(Position a, Position b);
// The RSSI a central at `listener` hears, or nothing below kOutOfRangeDbm.
std::optional<int> rssi_in_range(const Advert& advert, Position listener, double u);

}  // namespace korvane::ble::sim
