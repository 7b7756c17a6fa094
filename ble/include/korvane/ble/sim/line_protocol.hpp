// The simulated radio's link protocol: one line of UTF-8 JSON per message, ending in "\n", over
// one UNIX stream socket per link. Bytes travel as standard Base64 in "data".
//
//   central -> peripheral                            peripheral -> central
//   {"op":"connect","v":1,"central":N,"x":X,"y":Y}   {"op":"connected","mtu":M} | {"op":"error","text":T}
//   {"op":"discover"}                                {"op":"services","services":[...]} | error
//   {"op":"open-notifications"}                      {"op":"ok"} | error
//   {"op":"subscribe","char":C}                      {"op":"ok"} | error
//   {"op":"write","char":C,"data":B64}               (no answer)
//   {"op":"rssi"}                                    {"op":"rssi","value":R} | error
//   {"op":"disconnect"}                              (no answer; the peripheral closes)
//
//   unasked: {"op":"notify","char":C,"data":B64}, {"op":"end-notifications"},
//            {"op":"fail","of":"write","text":T}
//
// A line that is not JSON, lacks a member or carries data that is not strict Base64 is malformed
// and closes the link. A request with an op the peripheral does not know is not malformed: it is
// answered with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/result.hpp"

namespace korvane::ble::sim {

inline constexpr std::uint64_t kProtocolVersion = 1;
// Longer lines close the link: the largest legitimate line (a 512-byte write) is under 1 KiB.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

struct ConnectRequest {
  std::uint64_t version = kProtocolVersion;
  std::string central{};
  double x = 0;
  double y = 0;
};
struct DiscoverRequest {};
struct OpenNotificationsRequest {};
struct SubscribeRequest {
  std::string characteristic{};
};
struct WriteRequest {
  std::string characteristic{};
  Bytes data{};
};
struct RssiRequest {};
struct DisconnectRequest {};
// A well-formed line whose op this implementation does not know.
struct UnknownRequest {
  std::string op{};
};

using CentralMessage = std::variant<ConnectRequest, DiscoverRequest, OpenNotificationsRequest, SubscribeRequest,
                                    WriteRequest, RssiRequest, DisconnectRequest, UnknownRequest>;

struct SimCharacteristic {
  std::string uuid{};
  std::vector<std::string> props{};
};
struct SimService {
  std::string uuid{};
  std::vector<SimCharacteristic> characteristics{};
};

struct ConnectedAnswer {
  std::uint16_t mtu = 23;
};
struct ServicesAnswer {
  std::vector<SimService> services{};
};
struct OkAnswer {};
struct ErrorAnswer {
  std::string text{};
};
struct RssiAnswer {
  std::int32_t value = 0;
};
struct NotifyMessage {
  std::string characteristic{};
  Bytes data{};
};
struct EndNotificationsMessage {};
struct FailMessage {
  std::string of{};
  std::string text{};
};
// A well-formed line from a peripheral with an op this implementation does not know; ignored.
struct UnknownMessage {
  std::string op{};
};

using PeripheralMessage = std::variant<ConnectedAnswer, ServicesAnswer, OkAnswer, ErrorAnswer, RssiAnswer,
                                       NotifyMessage, EndNotificationsMessage, FailMessage, UnknownMessage>;

// Each encoder returns one whole line, "\n" included.
std::string encode_line(const CentralMessage& message);
std::string encode_line(const PeripheralMessage& message);

// `line` without its "\n". kMalformed for anything that must close the link.
Result<CentralMessage> decode_central_line(std::string_view line);
Result<PeripheralMessage> decode_peripheral_line(std::string_view line);

// True for answers to a request (as opposed to unasked notify, end-notifications and fail).
bool is_answer(const PeripheralMessage& message);

// Splits a byte stream into lines. Feed it what the socket gave; take lines until none is left.
struct LineBuffer {
  std::string pending{};
  std::size_t start = 0;  // where the next line begins in `pending`
};
void feed_bytes(LineBuffer& buffer, std::string_view bytes);
// The next complete line without its "\n"; nothing until one is complete. kTooLarge when the
// pending text passes kMaxLineBytes without a line end.
Result<std::optional<std::string>> take_line(LineBuffer& buffer);

}  // namespace korvane::ble::sim
