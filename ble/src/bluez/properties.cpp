/*
 * Converts BlueZ property maps (string keys to D-Bus variants) into the adapter, device and
 * characteristic records. Each property goes through one lookup that answers none when the key is
 * missing or its variant holds another type, so a record carries only what was present and
 * readable. Service data keys and UUID lists are parsed into Uuid values, and entries that do not
 * parse are skipped. device_path_of trims an object path back to the device it lies under.
 */
#include "properties.hpp"

#include <sdbus-c++/Error.h>

namespace korvane::ble::bluez {
namespace {

// The value of `name` when it holds a T. A variant whose contents do not read as announced is
// treated as missing.
template <class T>
std::optional<T> get(const PropertyMap& map, const char* name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  try {
    // The type check keeps a mismatched variant from throwing, and the catch covers a get that
    // fails anyway; both cases give none.
    if (!it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::map<Uuid, Bytes>> get_service_data(const PropertyMap& map) {
  auto raw = get<std::map<std::string, sdbus::Variant>>(map, "ServiceData");
  if (!raw) return std::nullopt;
  std::map<Uuid, Bytes> out;
  // Entries are dropped one at a time: a key that is not a UUID, or a value that is not a byte
  // array, is skipped. A present map with no usable entry therefore yields an empty map, not none.
  for (const auto& [key, value] : *raw) {
    auto uuid = parse_uuid(key);
    if (!uuid) continue;
    try {
      if (value.containsValueOfType<std::vector<std::uint8_t>>()) out[*uuid] = value.get<std::vector<std::uint8_t>>();
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::optional<std::vector<Uuid>> get_uuids(const PropertyMap& map) {
  auto raw = get<std::vector<std::string>>(map, "UUIDs");
  if (!raw) return std::nullopt;
  std::vector<Uuid> out;
  for (const auto& text : *raw) {
    // Strings that do not parse as UUIDs are skipped, so a list of only bad entries comes back
    // empty rather than none.
    if (auto uuid = parse_uuid(text)) out.push_back(*uuid);
  }
  return out;
}

}  // namespace

AdapterProperties read_adapter_properties(const PropertyMap& map) {
  return AdapterProperties{.address = get<std::string>(map, "Address"), .powered = get<bool>(map, "Powered")};
}

DeviceProperties read_device_properties(const PropertyMap& map) {
  DeviceProperties out;
  out.address = get<std::string>(map, "Address");
  // Adapter arrives as an object path and is kept in its string form.
  if (auto adapter = get<sdbus::ObjectPath>(map, "Adapter")) out.adapter = std::string(*adapter);
  out.rssi = get<std::int16_t>(map, "RSSI");
  out.service_data = get_service_data(map);
  out.services = get_uuids(map);
  out.connected = get<bool>(map, "Connected");
  out.services_resolved = get<bool>(map, "ServicesResolved");
  return out;
}

CharacteristicProperties read_characteristic_properties(const PropertyMap& map) {
  CharacteristicProperties out;
  if (auto text = get<std::string>(map, "UUID")) out.uuid = parse_uuid(*text);
  out.mtu = get<std::uint16_t>(map, "MTU");
  out.notifying = get<bool>(map, "Notifying");
  out.value = get<std::vector<std::uint8_t>>(map, "Value");
  return out;
}

std::optional<std::string> device_path_of(const std::string& object_path) {
  // Devices are children of adapters: /org/bluez/<adapter>/dev_<address>[/...]
  const auto dev = object_path.find("/dev_");
  if (dev == std::string::npos) return std::nullopt;
  const auto end = object_path.find('/', dev + 1);
  // With no '/' after "/dev_", end is npos and substr keeps the whole path:
  // "/org/bluez/hci0/dev_X/service0010" gives "/org/bluez/hci0/dev_X", while
  // "/org/bluez/hci0/dev_X" comes back unchanged.
  return object_path.substr(0, end);
}

}  // namespace korvane::ble::bluez
