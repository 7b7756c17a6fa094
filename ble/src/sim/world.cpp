/*
 * Keeps a simulated radio world as a folder of JSON files. Advertisers publish an Advert under
 * adverts/, centrals publish their settings under centrals/, and adverts point at socket files
 * kept beside them. Encoders and decoders turn Advert and CentralFile to and from JSON and check
 * fields on the way in. Publishers write through replace_file, whose rename swaps a complete file
 * into place. Readers list and decode what is there and skip files that vanish or fail to parse.
 * make_world creates the three folders that publishing needs, and the signal functions at the end
 * turn tx_power and distance into a rounded RSSI.
 */
#include "korvane/ble/sim/world.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "korvane/core/base64.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/random.hpp"

namespace korvane::ble::sim {
namespace {

namespace fs = std::filesystem;

// Only lowercase hex counts, so is_canonical_uuid refuses 'A' to 'F'; decode_advert lowercases a
// UUID before checking it.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Empty when the key is missing, is not a number, or holds NaN or infinity, so positions stay
// finite for distance_between.
std::optional<double> json_number(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A relative path that stays inside the world folder: no root, no "..", nothing empty.
bool is_inside_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  const fs::path path(text);
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  for (const auto& part : path) {
    if (part == ".." || part.empty()) return false;
  }
  return true;
}

// Each entry is lowercased. A single item that is not text fails the whole list instead of being
// skipped.
Result<std::vector<std::string>> read_uuid_list(const Json& value) {
  if (!value.is_array()) return fail(Errc::kMalformed, "services is not a list");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(Errc::kMalformed, "service is not a text");
    out.push_back(lowercase_ascii(item.get<std::string>()));
  }
  return out;
}

// Keys are lowercased and each value is Base64-decoded; one bad value fails the whole map. Entries
// follow the JSON object's iteration order.
Result<std::vector<std::pair<std::string, Bytes>>> read_service_data(const Json& value) {
  if (!value.is_object()) return fail(Errc::kMalformed, "service_data is not an object");
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& [key, data] : value.items()) {
    if (!data.is_string()) return fail(Errc::kMalformed, "service data is not a text");
    auto bytes = decode_base64(data.get<std::string>());
    if (!bytes) return fail(Errc::kMalformed, "service data is not Base64");
    out.emplace_back(lowercase_ascii(key), std::move(*bytes));
  }
  return out;
}

// Reads the whole file as raw bytes; an empty file gives empty text. bad() reports a failed read
// after a successful open, and reaching end of file is not an error.
Result<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Errc::kIo, "cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(Errc::kIo, "cannot read " + path.string());
  return text.str();
}

}  // namespace

// Accepts exactly the 8-4-4-4-12 layout: 36 characters, hyphens at offsets 8, 13, 18 and 23, and
// lowercase hex everywhere else. An uppercase UUID fails until it has gone through
// lowercase_ascii.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Only ASCII A to Z change; every other byte, including UTF-8 sequences, passes through as it is.
std::string lowercase_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Inverse of decode_advert. name is written only when set, which matches decode treating a missing
// name as empty. services and service_data are always written, the latter as Base64 texts keyed by
// UUID.
std::string encode_advert(const Advert& advert) {
  Json object = Json::object();
  object["uuid"] = advert.uuid;
  object["socket"] = advert.socket;
  object["x"] = advert.position.x;
  object["y"] = advert.position.y;
  object["tx_power"] = advert.tx_power;
  if (!advert.name.empty()) object["name"] = advert.name;
  object["services"] = advert.services;
  Json data = Json::object();
  for (const auto& [uuid, bytes] : advert.service_data) data[uuid] = encode_base64(bytes);
  object["service_data"] = std::move(data);
  return write_canonical_json(object);
}

// Checks fields in order and stops at the first problem. The uuid is lowercased and must then be
// canonical, and the socket must be a relative path inside the world. x and y must be finite
// numbers, and tx_power must lie from -200 to 100. That range check runs before the cast, so the
// int conversion cannot go out of range. services, service_data and name are optional and keep
// Advert's defaults when absent.
Result<Advert> decode_advert(std::string_view text) {
  auto object = read_json_object(text);
  if (!object) return fail(Errc::kMalformed, "advertisement is not a JSON object");
  auto uuid = json_string(*object, "uuid");
  if (!uuid) return fail(Errc::kMalformed, "advertisement without uuid");
  Advert advert{.uuid = lowercase_ascii(*uuid)};
  if (!is_canonical_uuid(advert.uuid)) return fail(Errc::kMalformed, "advertisement uuid is not a UUID");
  auto socket = json_string(*object, "socket");
  if (!socket || !is_inside_path(*socket)) return fail(Errc::kMalformed, "advertisement socket outside the world");
  advert.socket = *socket;
  auto x = json_number(*object, "x");
  auto y = json_number(*object, "y");
  auto tx = json_i64(*object, "tx_power");
  if (!x || !y || !tx) return fail(Errc::kMalformed, "advertisement without position or tx_power");
  if (*tx < -200 || *tx > 100) return fail(Errc::kMalformed, "tx_power out of range");
  advert.position = Position{.x = *x, .y = *y};
  advert.tx_power = static_cast<int>(*tx);
  if (auto it = object->find("services"); it != object->end()) advert.services = KOR_TRY(read_uuid_list(*it));
  if (auto it = object->find("service_data"); it != object->end()) {
    advert.service_data = KOR_TRY(read_service_data(*it));
  }
  if (auto name = json_string(*object, "name")) advert.name = *name;
  return advert;
}

// Any adapter mode other than kOn or kOff is written as "absent", and any scan mode other than kOk
// as "refused". decode_central_file reads these texts back to the same modes.
std::string encode_central_file(const CentralFile& central) {
  Json object = Json::object();
  object["x"] = central.position.x;
  object["y"] = central.position.y;
  object["adapter"] = central.adapter == AdapterMode::kOn    ? "on"
                      : central.adapter == AdapterMode::kOff ? "off"
                                                             : "absent";
  object["scan"] = central.scan == ScanMode::kOk ? "ok" : "refused";
  return write_canonical_json(object);
}

// Every key is optional, and a missing one keeps CentralFile's default, but a key that is present
// must be valid. x and y go together: giving only one fails instead of mixing with a default. An
// adapter or scan value that is not one of the listed texts fails.
Result<CentralFile> decode_central_file(std::string_view text) {
  auto object = read_json_object(text);
  if (!object) return fail(Errc::kMalformed, "central file is not a JSON object");
  CentralFile central;
  if (object->contains("x") || object->contains("y")) {
    auto x = json_number(*object, "x");
    auto y = json_number(*object, "y");
    if (!x || !y) return fail(Errc::kMalformed, "central position is not two numbers");
    central.position = Position{.x = *x, .y = *y};
  }
  if (object->contains("adapter")) {
    const auto adapter = json_string(*object, "adapter");
    if (adapter == "on") {
      central.adapter = AdapterMode::kOn;
    } else if (adapter == "off") {
      central.adapter = AdapterMode::kOff;
    } else if (adapter == "absent") {
      central.adapter = AdapterMode::kAbsent;
    } else {
      return fail(Errc::kMalformed, "unknown adapter state");
    }
  }
  if (object->contains("scan")) {
    const auto scan = json_string(*object, "scan");
    if (scan == "ok") {
      central.scan = ScanMode::kOk;
    } else if (scan == "refused") {
      central.scan = ScanMode::kRefused;
    } else {
      return fail(Errc::kMalformed, "unknown scan state");
    }
  }
  return central;
}

// Fixed layout under the world root. Advert and socket files are named by UUID, for example
// adverts/<uuid>.json.
fs::path adverts_dir(const fs::path& world) { return world / "adverts"; }
fs::path sockets_dir(const fs::path& world) { return world / "sockets"; }
fs::path centrals_dir(const fs::path& world) { return world / "centrals"; }
fs::path advert_path(const fs::path& world, std::string_view uuid) {
  return adverts_dir(world) / (std::string(uuid) + ".json");
}
fs::path socket_path(const fs::path& world, std::string_view uuid) {
  return sockets_dir(world) / (std::string(uuid) + ".sock");
}
fs::path central_path(const fs::path& world, std::string_view name) {
  return centrals_dir(world) / (std::string(name) + ".json");
}
// Joins the advert's relative socket path onto the world. For a decoded advert, the is_inside_path
// check keeps the result under world.
fs::path advert_socket_path(const fs::path& world, const Advert& advert) { return world / advert.socket; }

// create_directories treats an existing folder as success, so this also works on a world that is
// already set up. The first failure stops the loop and names the folder.
Result<void> make_world(const fs::path& world) {
  std::error_code error;
  for (const auto& dir : {adverts_dir(world), sockets_dir(world), centrals_dir(world)}) {
    fs::create_directories(dir, error);
    if (error) return fail(Errc::kIo, "cannot create " + dir.string() + ": " + error.message());
  }
  return {};
}

// Writes a temporary sibling and then renames it over path, so a reader opening path sees either
// the old content or the new content whole. The temp sits in the same folder, so the rename stays
// on one filesystem. On a write or rename failure the temp is removed and an Errc::kIo error is
// returned.
Result<void> replace_file(const fs::path& path, std::string_view text) {
  // The temporary name carries the process id and a random part, so two writers never share one.
  const Bytes nonce = os_random_bytes(4);
  // Appended piece by piece: g++ 12 at -O3 takes `"." + std::string` for an overlapping copy (-Wrestrict).
  std::string name = ".";
  name.append(path.filename().string())
      .append(".")
      .append(std::to_string(::getpid()))
      .append(".")
      .append(std::to_string(nonce[0] | nonce[1] << 8 | nonce[2] << 16))
      .append(".tmp");
  // The leading dot in the name makes read_adverts skip the temp, since it ignores names starting
  // with '.'.
  const fs::path temp = path.parent_path() / name;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(Errc::kIo, "cannot create " + temp.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the check surfaces buffered write errors. The stream closes at the end of
    // this block, before the rename.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return fail(Errc::kIo, "cannot write " + temp.string());
    }
  }
  std::error_code error;
  fs::rename(temp, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(Errc::kIo, "cannot rename to " + path.string() + ": " + error.message());
  }
  return {};
}

Result<void> publish_advert(const fs::path& world, const Advert& advert) {
  // The UUID is checked as given, without lowercasing, so an uppercase one is refused and the file
  // name is lowercase, which is what read_adverts compares against.
  if (!is_canonical_uuid(advert.uuid)) return fail(Errc::kInvalidInput, "advertisement uuid is not a UUID");
  return replace_file(advert_path(world, advert.uuid), encode_advert(advert));
}

// A missing file or any removal error is ignored, so withdrawing twice does nothing the second
// time.
void withdraw_advert(const fs::path& world, std::string_view uuid) {
  std::error_code ignored;
  fs::remove(advert_path(world, uuid), ignored);
}

Result<void> publish_central_file(const fs::path& world, std::string_view name, const CentralFile& central) {
  return replace_file(central_path(world, name), encode_central_file(central));
}

// A missing or unlistable adverts folder gives an empty list, and an error while stepping ends the
// listing with what was read so far. A file is skipped if it is hidden, not .json, unreadable,
// undecodable, or if its decoded uuid differs from its name, so one bad file does not hide the
// others.
std::vector<AdvertFile> read_adverts(const fs::path& world) {
  std::vector<AdvertFile> out;
  std::error_code error;
  fs::directory_iterator it(adverts_dir(world), error);
  if (error) return out;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    const std::string file = path.filename().string();
    if (path.extension() != ".json" || file.starts_with(".")) continue;
    auto text = read_text_file(path);
    if (!text) continue;  // withdrawn between the listing and the read
    auto advert = decode_advert(*text);
    // Both sides are lowercased: adverts/ABC….json holding uuid abc… matches, but a file named
    // after another advert's uuid does not.
    if (!advert || advert->uuid + ".json" != lowercase_ascii(file)) continue;
    out.push_back(AdvertFile{.advert = std::move(*advert), .text = std::move(*text)});
  }
  return out;
}

// Three outcomes: an empty optional when the file is absent, a decoded CentralFile, or an error
// for I/O trouble or malformed content.
Result<std::optional<CentralFile>> read_central_file(const fs::path& world, std::string_view name) {
  const fs::path path = central_path(world, name);
  std::error_code error;
  if (!fs::exists(path, error)) {
    if (error) return fail(Errc::kIo, "cannot look at " + path.string());
    return std::optional<CentralFile>{};
  }
  auto text = read_text_file(path);
  if (!text) {
    // Removed between the check and the read: the same as missing.
    if (!fs::exists(path, error)) return std::optional<CentralFile>{};
    return tl::unexpected(text.error());
  }
  // A decode failure is returned as an error instead of being treated as a missing file.
  return std::optional<CentralFile>(KOR_TRY(decode_central_file(*text)));
}

// The signal loses 20·log10(d) dB over distance d, then the offset u is added and the result
// rounded to the nearest integer. Distance is floored at 0.1 so zero never reaches log10(0).
// Example with u 0: tx_power -59 at distance 10 gives -59 - 20 = -79, and at distance 0 it gives
// -59 + 20 = -39.
int rssi_at_distance(int tx_power, double distance, double u) {
  const double d = std::max(0.1, distance);
  return static_cast<int>(std::lround(tx_power - 20.0 * std::log10(d) + u));
}

// Euclidean distance; hypot avoids overflow when squaring large values. Example: (0,0) to (3,4) is
// 5.
double distance_between(Position a, Position b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A reading below kOutOfRangeDbm counts as not heard and gives an empty result; u is passed
// unchanged to rssi_at_distance.
std::optional<int> rssi_in_range(const Advert& advert, Position listener, double u) {
  const int rssi = rssi_at_distance(advert.tx_power, distance_between(advert.position, listener), u);
  if (rssi < kOutOfRangeDbm) return std::nullopt;
  return rssi;
}

}  // namespace korvane::ble::sim
