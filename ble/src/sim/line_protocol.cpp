/*
 * Converts between the simulator's messages and JSON text lines, and splits a byte stream into
 * those lines. Each message becomes one canonical JSON object whose "op" member names its kind,
 * followed by a newline; each received line is parsed back into the central's or the peripheral's
 * message variant. Decoding checks every member it needs and fails with kMalformed on the first
 * one that is missing or of the wrong type, while an op it does not recognise becomes an Unknown
 * message rather than an error. LineBuffer is filled by feed_bytes and emptied by take_line; its
 * start marks how much of pending has already been taken.
 */
#include "korvane/ble/sim/line_protocol.hpp"

#include <cmath>

#include "korvane/core/base64.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/overloaded.hpp"

namespace korvane::ble::sim {
namespace {

// Every encoded line starts from an object that holds only "op"; each encoder then adds its own
// members.
Json op_object(std::string_view op) {
  Json object = Json::object();
  object["op"] = op;
  return object;
}

// The trailing newline is the separator that take_line splits on at the receiving end.
std::string finish(const Json& object) { return write_canonical_json(object) + "\n"; }

// Fails with kMalformed, naming the key, whenever json_string yields nothing for it.
Result<std::string> need_string(const Json& object, std::string_view key) {
  auto value = json_string(object, key);
  if (!value) return fail(Errc::kMalformed, "missing " + std::string(key));
  return *value;
}

// The "data" member must be text that decode_base64 accepts; a missing member and a rejected
// decoding both give kMalformed.
Result<Bytes> need_data(const Json& object) {
  auto text = KOR_TRY(need_string(object, "data"));
  auto bytes = decode_base64(text);
  if (!bytes) return fail(Errc::kMalformed, "data is not strict Base64");
  return *bytes;
}

// Besides a missing or non-number member, a number that is NaN or infinite is refused, so x and y
// are always finite once decoded.
Result<double> need_number(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fail(Errc::kMalformed, "missing " + std::string(key));
  const double value = it->get<double>();
  if (!std::isfinite(value)) return fail(Errc::kMalformed, std::string(key) + " is not finite");
  return value;
}

// An empty result from read_json_object, whatever the reason, becomes kMalformed.
Result<Json> read_line_object(std::string_view line) {
  auto object = read_json_object(line);
  if (!object) return fail(Errc::kMalformed, "line is not a JSON object");
  return std::move(*object);
}

// Each service becomes {"uuid", "characteristics": [{"uuid", "props"}]}, the same shape that
// decode_services reads back.
Json encode_services(const std::vector<SimService>& services) {
  Json list = Json::array();
  for (const auto& service : services) {
    Json characteristics = Json::array();
    for (const auto& characteristic : service.characteristics) {
      Json item = Json::object();
      item["uuid"] = characteristic.uuid;
      item["props"] = characteristic.props;
      characteristics.push_back(std::move(item));
    }
    Json item = Json::object();
    item["uuid"] = service.uuid;
    item["characteristics"] = std::move(characteristics);
    list.push_back(std::move(item));
  }
  return list;
}

// One non-text entry fails the whole list; an empty props array is accepted and gives an empty
// vector.
Result<std::vector<std::string>> decode_props(const Json& object) {
  auto it = object.find("props");
  if (it == object.end() || !it->is_array()) return fail(Errc::kMalformed, "missing props");
  std::vector<std::string> props;
  for (const auto& prop : *it) {
    if (!prop.is_string()) return fail(Errc::kMalformed, "prop is not a text");
    props.push_back(prop.get<std::string>());
  }
  return props;
}

// Any malformed service or characteristic fails the whole services answer, so no partial list is
// ever returned.
Result<std::vector<SimService>> decode_services(const Json& object) {
  auto it = object.find("services");
  if (it == object.end() || !it->is_array()) return fail(Errc::kMalformed, "missing services");
  std::vector<SimService> services;
  for (const auto& item : *it) {
    if (!item.is_object()) return fail(Errc::kMalformed, "service is not an object");
    SimService service{.uuid = KOR_TRY(need_string(item, "uuid"))};
    auto chars = item.find("characteristics");
    if (chars == item.end() || !chars->is_array()) return fail(Errc::kMalformed, "missing characteristics");
    for (const auto& entry : *chars) {
      if (!entry.is_object()) return fail(Errc::kMalformed, "characteristic is not an object");
      // Members are read before the record is built: a return from inside a braced initialiser
      // would leave the members already made behind.
      std::string uuid = KOR_TRY(need_string(entry, "uuid"));
      std::vector<std::string> props = KOR_TRY(decode_props(entry));
      service.characteristics.push_back(SimCharacteristic{.uuid = std::move(uuid), .props = std::move(props)});
    }
    services.push_back(std::move(service));
  }
  return services;
}

}  // namespace

// Each request kind maps to its own op name; an UnknownRequest is sent under its stored op with no
// other members.
std::string encode_line(const CentralMessage& message) {
  return std::visit(Overloaded{
                        [](const ConnectRequest& m) {
                          Json object = op_object("connect");
                          object["v"] = m.version;
                          object["central"] = m.central;
                          object["x"] = m.x;
                          object["y"] = m.y;
                          return finish(object);
                        },
                        [](const DiscoverRequest&) { return finish(op_object("discover")); },
                        [](const OpenNotificationsRequest&) { return finish(op_object("open-notifications")); },
                        [](const SubscribeRequest& m) {
                          Json object = op_object("subscribe");
                          object["char"] = m.characteristic;
                          return finish(object);
                        },
                        [](const WriteRequest& m) {
                          Json object = op_object("write");
                          object["char"] = m.characteristic;
                          object["data"] = encode_base64(m.data);
                          return finish(object);
                        },
                        [](const RssiRequest&) { return finish(op_object("rssi")); },
                        [](const DisconnectRequest&) { return finish(op_object("disconnect")); },
                        [](const UnknownRequest& m) { return finish(op_object(m.op)); },
                    },
                    message);
}

// Mirrors the request encoder: each answer or unasked message gets its own op, and an
// UnknownMessage is sent as a bare op.
std::string encode_line(const PeripheralMessage& message) {
  return std::visit(Overloaded{
                        [](const ConnectedAnswer& m) {
                          Json object = op_object("connected");
                          object["mtu"] = m.mtu;
                          return finish(object);
                        },
                        [](const ServicesAnswer& m) {
                          Json object = op_object("services");
                          object["services"] = encode_services(m.services);
                          return finish(object);
                        },
                        [](const OkAnswer&) { return finish(op_object("ok")); },
                        [](const ErrorAnswer& m) {
                          Json object = op_object("error");
                          object["text"] = m.text;
                          return finish(object);
                        },
                        [](const RssiAnswer& m) {
                          Json object = op_object("rssi");
                          object["value"] = m.value;
                          return finish(object);
                        },
                        [](const NotifyMessage& m) {
                          Json object = op_object("notify");
                          object["char"] = m.characteristic;
                          object["data"] = encode_base64(m.data);
                          return finish(object);
                        },
                        [](const EndNotificationsMessage&) { return finish(op_object("end-notifications")); },
                        [](const FailMessage& m) {
                          Json object = op_object("fail");
                          object["of"] = m.of;
                          object["text"] = m.text;
                          return finish(object);
                        },
                        [](const UnknownMessage& m) { return finish(op_object(m.op)); },
                    },
                    message);
}

// "op" is required on every line; which other members are needed depends on the op.
Result<CentralMessage> decode_central_line(std::string_view line) {
  const Json object = KOR_TRY(read_line_object(line));
  const std::string op = KOR_TRY(need_string(object, "op"));
  if (op == "connect") {
    auto version = json_u64(object, "v");
    if (!version) {
      // Any other number is well-formed but answered with an error.
      if (object.contains("v") && object["v"].is_number()) version = 0;
      // Only an absent v, or one that is not a number at all, fails here; a number that json_u64
      // refuses has already been set to version 0 above.
      if (!version) return fail(Errc::kMalformed, "missing v");
    }
    std::string central = KOR_TRY(need_string(object, "central"));
    const double x = KOR_TRY(need_number(object, "x"));
    const double y = KOR_TRY(need_number(object, "y"));
    return ConnectRequest{.version = *version, .central = std::move(central), .x = x, .y = y};
  }
  if (op == "discover") return DiscoverRequest{};
  if (op == "open-notifications") return OpenNotificationsRequest{};
  // A subscribe without a "char" text fails the whole line.
  if (op == "subscribe") return SubscribeRequest{.characteristic = KOR_TRY(need_string(object, "char"))};
  if (op == "write") {
    std::string characteristic = KOR_TRY(need_string(object, "char"));
    Bytes data = KOR_TRY(need_data(object));
    return WriteRequest{.characteristic = std::move(characteristic), .data = std::move(data)};
  }
  if (op == "rssi") return RssiRequest{};
  if (op == "disconnect") return DisconnectRequest{};
  // Unrecognised ops decode successfully, so a newer peer's messages do not break the link.
  return UnknownRequest{.op = op};
}

Result<PeripheralMessage> decode_peripheral_line(std::string_view line) {
  const Json object = KOR_TRY(read_line_object(line));
  const std::string op = KOR_TRY(need_string(object, "op"));
  if (op == "connected") {
    auto mtu = json_u64(object, "mtu");
    // The range check runs before the narrowing cast: an mtu of 65535 passes, while 65536 fails
    // instead of wrapping to 0.
    if (!mtu || *mtu > 0xFFFF) return fail(Errc::kMalformed, "missing or impossible mtu");
    return ConnectedAnswer{.mtu = static_cast<std::uint16_t>(*mtu)};
  }
  if (op == "services") return ServicesAnswer{.services = KOR_TRY(decode_services(object))};
  if (op == "ok") return OkAnswer{};
  if (op == "error") return ErrorAnswer{.text = KOR_TRY(need_string(object, "text"))};
  if (op == "rssi") {
    auto value = json_i64(object, "value");
    // Limits the value to the int32 range before the cast, so for example 3000000000 is refused
    // rather than wrapped.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return fail(Errc::kMalformed, "missing rssi value");
    return RssiAnswer{.value = static_cast<std::int32_t>(*value)};
  }
  if (op == "notify") {
    std::string characteristic = KOR_TRY(need_string(object, "char"));
    Bytes data = KOR_TRY(need_data(object));
    return NotifyMessage{.characteristic = std::move(characteristic), .data = std::move(data)};
  }
  if (op == "end-notifications") return EndNotificationsMessage{};
  if (op == "fail") {
    std::string of = KOR_TRY(need_string(object, "of"));
    std::string text = KOR_TRY(need_string(object, "text"));
    return FailMessage{.of = std::move(of), .text = std::move(text)};
  }
  return UnknownMessage{.op = op};
}

// Only these five kinds reply to a request; notify, end-notifications, fail and unknown messages
// arrive without being asked for.
bool is_answer(const PeripheralMessage& message) {
  return std::holds_alternative<ConnectedAnswer>(message) || std::holds_alternative<ServicesAnswer>(message) ||
         std::holds_alternative<OkAnswer>(message) || std::holds_alternative<ErrorAnswer>(message) ||
         std::holds_alternative<RssiAnswer>(message);
}

// Compacts before appending. When every byte has been taken, the buffer is cleared. Otherwise the
// taken prefix is erased only once it exceeds 4096 bytes and also more than half the buffer. For
// example, start 5000 with size 8000 is erased, but start 5000 with size 12000 is kept, which
// spreads out the cost of copying.
void feed_bytes(LineBuffer& buffer, std::string_view bytes) {
  if (buffer.start > 0 && buffer.start == buffer.pending.size()) {
    buffer.pending.clear();
    buffer.start = 0;
  } else if (buffer.start > 4096 && buffer.start * 2 > buffer.pending.size()) {
    buffer.pending.erase(0, buffer.start);
    buffer.start = 0;
  }
  buffer.pending.append(bytes);
}

// Returns an error when the line exceeds kMaxLineBytes, even before its newline arrives, so an
// endless line is caught early. Returns an empty optional when no newline has arrived yet, and
// otherwise the line without its newline. For example, pending "ab\ncd" with start 0 gives "ab"
// and sets start to 3; the next call finds no newline in "cd" and returns empty.
Result<std::optional<std::string>> take_line(LineBuffer& buffer) {
  const auto end = buffer.pending.find('\n', buffer.start);
  // The length runs from start to the newline, or to the end of the buffer when no newline has
  // arrived, so partial lines count towards the limit.
  const std::size_t length = (end == std::string::npos ? buffer.pending.size() : end) - buffer.start;
  if (length > kMaxLineBytes) return fail(Errc::kTooLarge, "line too long");
  if (end == std::string::npos) return std::optional<std::string>{};
  std::string line = buffer.pending.substr(buffer.start, length);
  buffer.start = end + 1;
  return std::optional<std::string>(std::move(line));
}

}  // namespace korvane::ble::sim
