// The central side of one simulated-radio link: a UNIX socket to a peripheral speaking the line
// protocol (line_protocol.hpp). One request at a time waits for its answer; writes have none;
// the peripheral's unasked lines arrive through the handlers.
//
// Everything runs on the executor given at open; call every member from that executor's thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvane/ble/sim/line_protocol.hpp"
#include "korvane/core/result.hpp"

namespace korvane::ble::sim {

struct LinkClientHandlers {
  std::function<void(NotifyMessage)> notified{};
  std::function<void()> notifications_ended{};
  // The link closed from the peripheral's side, a socket error, or a malformed line; not
  // called after close().
  std::function<void()> closed{};
};

class SimLinkClient : public std::enable_shared_from_this<SimLinkClient> {
 public:
  // Connects the socket (not the protocol's connect). kUnavailable when the socket is missing or
  // refuses.
  static asio::awaitable<Result<std::shared_ptr<SimLinkClient>>> open(asio::any_io_executor executor,
                                                                      std::filesystem::path socket,
                                                                      LinkClientHandlers handlers);

  // Sends a request and waits for its answer (an ErrorAnswer is a value, not a failure).
  // kUnavailable when the link closes first; kInvalidInput while another request waits.
  // Cancelling the wait (e.g. a timeout) leaves the link unusable for requests: close it.
  asio::awaitable<Result<PeripheralMessage>> request(CentralMessage message);

  // One write without response. When the peripheral has announced that the next write fails,
  // this one is not sent and gives kIo with the peripheral's text; kUnavailable once closed.
  Result<void> write(const std::string& characteristic, ByteView data);

  // Sends "disconnect" (when the link is open) and closes the socket. Idempotent.
  void close();
  bool is_open() const;

  struct State;
  explicit SimLinkClient(std::shared_ptr<State> state);
  ~SimLinkClient();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::ble::sim
