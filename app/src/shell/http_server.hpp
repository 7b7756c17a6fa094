// The loopback host's HTTP server: it accepts connections on 127.0.0.1, reads their heads and
// bodies, keeps their deadlines and places, runs the host's routes on a pool of threads and writes
// the answers and the event streams. What a request may do (the request check, the body a route
// takes, the routes themselves) is the host's (loopback.cpp).
//
// Connections are read on one event loop thread: a request's head must come whole within the
// head time of the connection opening (or of its first byte, on a kept connection, which may
// first sit idle for the idle time), in at most kMaxHeadBytes and kMaxHeadLines, and its body is
// counted against the route's limit as it is read, chunked or not. Nothing reaches a thread
// before its head is whole and passed the request check, so connections that are slow, idle or
// without the secret hold no thread and no more than a head's bytes, and never hold up a call.
// Open connections are capped below the open-file limit. When every place is taken, a newcomer
// takes the place of the oldest connection that has not shown the secret yet (a silent one, a
// slow head, one being refused), else of the oldest kept connection idle between requests; only
// when every place is busy with a request that passed the check is the newcomer closed. Event
// streams take at most half of the places: one more ends the oldest, whose page opens it again.
// Event streams are written from the loop too: an idle one writes a comment every reader check,
// and one whose reader went away ends.
#pragma once
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_request.hpp"
#include "korvane/core/result.hpp"

namespace korvane::shell {

// A request as a route sees it: its head and its whole body.
struct Request {
  HttpRequestHead head{};
  std::string body{};
};

// A route's answer.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields{};
  std::string content_type{};  // empty: none
  std::string body{};
  bool close = false;  // the connection closes after it
};

// A plain text answer.
Answer text_answer(int status, std::string_view text);

// The longest body a route takes, and the sentence a longer one is refused with (none for calls).
struct BodyLimit {
  std::size_t bytes = 0;
  std::string_view refusal{};
};

// What the host decides for the server.
struct HttpHandlers {
  // The request check, before any route runs and any body is read: an answer when the request
  // goes no further; `admitted` when it showed the secret. On the loop's thread.
  std::function<std::optional<Answer>(const HttpRequestHead& head, bool& admitted)> check{};
  // The body the route of `path` takes. On the loop's thread.
  std::function<BodyLimit(std::string_view path)> body_limit{};
  // The answer to a request that passed the check, on one of the route threads.
  std::function<Answer(Request& request)> route{};
};

struct HttpServerOptions {
  // A GET of this path opens an event stream.
  std::string events_path{};
  // A new connection sends its first head within this; a kept one finishes a head it began.
  std::chrono::milliseconds head_timeout{};
  // How long a kept connection may sit idle between requests, and a body or an answer stall.
  std::chrono::milliseconds idle_timeout{};
  // At most this many open connections, and at most half the process's open-file limit.
  std::size_t max_connections = 0;
  // An idle event stream writes a comment this often: the write finds a reader that went away.
  std::chrono::milliseconds reader_check{};
};

// What the server holds: its open connections and the bytes of the requests it is reading.
struct HttpServerLoad {
  std::size_t connections = 0;
  std::size_t held_bytes = 0;
  std::size_t most_held_bytes = 0;
  std::uint64_t read_bytes = 0;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandlers handlers);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and starts serving on its own threads; the port, or
  // an error text. Once it has returned the server is listening, so `stop` always ends it.
  Result<std::uint16_t> start(std::uint16_t port);
  std::uint16_t port() const;
  // The event loop, for the host's own timers on it.
  asio::io_context& io();
  // Runs `job` on the loop's thread and waits for it; at once when the loop does not run.
  void on_loop(const std::function<void()>& job);
  // Delivers an event to every open event stream.
  void emit(std::string_view name, std::string_view payload_json);
  // Closes the listening socket and nothing else: the connections already taken are still served.
  void stop_accepting();
  // Whether `stop` began: a route that waits gives up.
  bool stopping() const;
  // Stops taking requests, ends the event streams and connections, lets the routes still running
  // end and joins the server.
  void stop();
  HttpServerLoad load() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::shell
