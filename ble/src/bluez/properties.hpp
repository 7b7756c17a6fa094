// BlueZ's property maps read into plain records. Every property is optional: a missing one, or one
// of another type than BlueZ documents, is left out, never an error.
#pragma once

#include <sdbus-c++/Types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvane/ble/central.hpp"

namespace korvane::ble::bluez {

using PropertyMap = std::map<std::string, sdbus::Variant>;

inline constexpr const char* kBluezName = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

struct AdapterProperties {
  std::optional<std::string> address{};
  std::optional<bool> powered{};
};

struct DeviceProperties {
  std::optional<std::string> address{};
  std::optional<std::string> adapter{};  // object path
  std::optional<std::int16_t> rssi{};
  std::optional<std::map<Uuid, Bytes>> service_data{};
  std::optional<std::vector<Uuid>> services{};
  std::optional<bool> connected{};
  std::optional<bool> services_resolved{};
};

struct CharacteristicProperties {
  std::optional<Uuid> uuid{};
  std::optional<std::uint16_t> mtu{};
  std::optional<bool> notifying{};
  std::optional<Bytes> value{};
};

AdapterProperties read_adapter_properties(const PropertyMap& map);
DeviceProperties read_device_properties(const PropertyMap& map);
CharacteristicProperties read_characteristic_properties(const PropertyMap& map);

// The object path of the device an object belongs to ("/org/bluez/hci0/dev_AA_.../service0010/char0011"
// -> "/org/bluez/hci0/dev_AA_..."), or none.
std::optional<std::string> device_path_of(const std::string& object_path);

}  // namespace korvane::ble::bluez
