/*
 * A client for one simulated link over a local stream socket. open connects and starts two
 * detached coroutines that share one State: read_loop splits incoming bytes into lines, decodes
 * them and dispatches them, while write_loop sends queued lines in order. request sends one
 * request and waits for its answer through a one-slot channel, and only one request may wait at a
 * time. Unasked messages go to the handlers, and a failure the peripheral reports for a write is
 * kept until the next write call returns it. shut ends the link once; closed is called only when
 * the link ends other than through close or the destructor.
 */
#include "korvane/ble/sim/link_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <system_error>

#include "korvane/ble/sim/world.hpp"
#include "korvane/core/log.hpp"

namespace korvane::ble::sim {
namespace {

using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
// as_tuple hands back errors as values instead of throwing, so each loop checks the error code
// itself.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
using AnswerChannel = asio::experimental::channel<void(std::error_code, PeripheralMessage)>;

auto client_log() { return logger_for("korvane_sim::link"); }

}  // namespace

// Each loop holds its own shared_ptr (self), so the State outlives the SimLinkClient for as long
// as either loop runs.
struct SimLinkClient::State : std::enable_shared_from_this<SimLinkClient::State> {
  stream_protocol::socket socket;
  LinkClientHandlers handlers{};
  std::deque<std::string> outgoing{};
  asio::steady_timer writer_wake;
  AnswerChannel answers;
  LineBuffer buffer{};
  // Text of the latest "fail" reported for a write; the next write() returns it.
  std::optional<std::string> pending_fail{};
  bool open = true;
  // True while a request awaits its answer; answers that arrive at any other time are dropped.
  bool waiting = false;
  bool closed_by_us = false;

  explicit State(stream_protocol::socket s)
      : socket(std::move(s)), writer_wake(socket.get_executor()), answers(socket.get_executor(), 1) {
    // A timer that never expires serves as a wake-up signal: cancel ends its wait.
    writer_wake.expires_at(Clock::time_point::max());
  }

  void queue(std::string line) {
    outgoing.push_back(std::move(line));
    writer_wake.cancel();
  }

  // Runs only once because of open. Closing the channel makes a waiting request fail, and
  // cancelling the timer lets write_loop see that open is now false.
  void shut(bool report) {
    if (!open) return;
    open = false;
    std::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
    writer_wake.cancel();
    answers.close();
    if (report && !closed_by_us && handlers.closed) handlers.closed();
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (open) {
      if (outgoing.empty()) {
        // outgoing is checked before each wait, so a line queued during a write, whose cancel
        // found no wait to end, is still sent.
        writer_wake.expires_at(Clock::time_point::max());
        co_await writer_wake.async_wait(kAsTuple);
        continue;
      }
      std::string line = std::move(outgoing.front());
      outgoing.pop_front();
      auto [error, n] = co_await asio::async_write(socket, asio::buffer(line), kAsTuple);
      (void)n;
      if (error) {
        shut(true);
        co_return;
      }
    }
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    std::vector<char> chunk(16 * 1024);
    while (open) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
      // !open covers a shut that happened while this read was pending.
      if (error || !open) {
        shut(true);
        co_return;
      }
      feed_bytes(buffer, std::string_view(chunk.data(), n));
      while (open) {
        // A line that is too long is treated as a broken link.
        auto line = take_line(buffer);
        if (!line) {
          shut(true);
          co_return;
        }
        // No complete line yet, so go back and read more bytes.
        if (!*line) break;
        auto message = decode_peripheral_line(**line);
        if (!message) {
          client_log()->debug("malformed line from peripheral: {}", message.error().detail);
          shut(true);
          co_return;
        }
        dispatch(std::move(*message));
      }
    }
  }

  void dispatch(PeripheralMessage message) {
    if (is_answer(message)) {
      // An answer nobody asked for (say, after a timed-out request) is dropped.
      if (waiting && !answers.try_send(std::error_code{}, std::move(message))) {
        client_log()->debug("answer dropped: the slot is full");
      }
      return;
    }
    if (auto* notify = std::get_if<NotifyMessage>(&message)) {
      // The characteristic is lowercased before it reaches the notified handler.
      notify->characteristic = lowercase_ascii(notify->characteristic);
      if (handlers.notified) handlers.notified(std::move(*notify));
    } else if (std::holds_alternative<EndNotificationsMessage>(message)) {
      if (handlers.notifications_ended) handlers.notifications_ended();
    } else if (auto* failure = std::get_if<FailMessage>(&message)) {
      // Only failures of writes are kept; fail messages for other ops are dropped.
      if (failure->of == "write") pending_fail = failure->text;
    } else if (auto* unknown = std::get_if<UnknownMessage>(&message)) {
      client_log()->debug("ignoring unknown op {}", unknown->op);
    }
  }
};

SimLinkClient::SimLinkClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

// A moved-from client has no state. Setting closed_by_us keeps closed from being called.
SimLinkClient::~SimLinkClient() {
  if (state_) {
    state_->closed_by_us = true;
    state_->shut(false);
  }
}

asio::awaitable<Result<std::shared_ptr<SimLinkClient>>> SimLinkClient::open(asio::any_io_executor executor,
                                                                            std::filesystem::path socket,
                                                                            LinkClientHandlers handlers) {
  stream_protocol::socket s(executor);
  auto [error] = co_await s.async_connect(stream_protocol::endpoint(socket.string()), kAsTuple);
  if (error) co_return fail(Errc::kUnavailable, "cannot reach " + socket.string() + ": " + error.message());
  auto state = std::make_shared<State>(std::move(s));
  state->handlers = std::move(handlers);
  asio::co_spawn(executor, state->read_loop(), asio::detached);
  asio::co_spawn(executor, state->write_loop(), asio::detached);
  co_return std::make_shared<SimLinkClient>(std::move(state));
}

asio::awaitable<Result<PeripheralMessage>> SimLinkClient::request(CentralMessage message) {
  auto state = state_;
  if (!state->open) co_return fail(Errc::kUnavailable, "link closed");
  // try_send in dispatch depends on at most one receiver waiting on the channel at a time.
  if (state->waiting) co_return fail(Errc::kInvalidInput, "another request is waiting");
  state->waiting = true;
  state->queue(encode_line(message));
  auto [error, answer] = co_await state->answers.async_receive(kAsTuple);
  // Cleared once the answer arrives or the channel closes, after which a later answer would be
  // dropped.
  state->waiting = false;
  if (error) co_return fail(Errc::kUnavailable, "link closed");
  co_return std::move(answer);
}

Result<void> SimLinkClient::write(const std::string& characteristic, ByteView data) {
  if (!state_->open) return fail(Errc::kUnavailable, "link closed");
  // A failure reported for an earlier write is returned here exactly once, and this write is not
  // queued.
  if (state_->pending_fail) {
    std::string text = std::move(*state_->pending_fail);
    state_->pending_fail.reset();
    return fail(Errc::kIo, std::move(text));
  }
  // Success means only that the line was queued; a failure the peripheral reports later shows up
  // on the next call.
  state_->queue(encode_line(WriteRequest{.characteristic = characteristic, .data = Bytes(data.begin(), data.end())}));
  return {};
}

void SimLinkClient::close() {
  if (!state_->open) return;
  state_->closed_by_us = true;
  // Best effort: a peripheral that misses the line still sees the socket close.
  std::error_code ignored;
  const std::string line = encode_line(DisconnectRequest{});
  // The disconnect line is written only when nothing is queued, so it cannot overtake earlier
  // lines; it is written non-blocking so that close never waits.
  if (state_->outgoing.empty()) {
    state_->socket.non_blocking(true, ignored);
    state_->socket.write_some(asio::buffer(line), ignored);
  }
  state_->shut(false);
}

bool SimLinkClient::is_open() const { return state_->open; }

}  // namespace korvane::ble::sim
