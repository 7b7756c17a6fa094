// The loopback HTTP host: the page and its bridge on 127.0.0.1 for a browser on this machine.
//
// Every request needs the launch's secret: the printed address carries it once (`/?k=TOKEN`),
// which sends the browser on to "/#k=TOKEN" (the fragment never leaves the browser) for the
// bridge to keep, and sets an HttpOnly SameSite=Strict cookie named after the port. Calls carry
// the token in the X-Korvane-Token header; the cookie holds only a key derived from the token and
// opens nothing but reads (the page, media, the event stream), since a browser sends it to every
// port of 127.0.0.1. Both are checked in constant time. The Host must be this host's own address,
// a request from another origin is refused, and no page may frame this one, so a web page
// elsewhere can neither read, call nor overlay anything.
//
// Every connection is served on a thread of its own (up to kMaxConnections at once), so event
// streams and a browser's idle keep-alive connections never hold up a call; an event stream
// whose reader went away ends within kReaderCheck. Calls into the dispatcher are made one at a
// time, as the window makes them on its one thread: inline commands never overlap.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calls.hpp"
#include "korvane/app/appcore/dispatch.hpp"
#include "request.hpp"

namespace korvane::shell {

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxConnections = 64;
// An idle event stream writes a comment this often: the write finds a reader that went away.
inline constexpr auto kReaderCheck = std::chrono::milliseconds(400);

// The content the media route answers; the media part fills it in.
struct MediaAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};
using MediaHook = std::function<MediaAnswer(std::string_view path, std::optional<std::string_view> range)>;

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token{};     // empty: 32 random bytes, hex
  // For tests: POST /_shell/dialog/answer queues what the page's next open or save dialog answers
  // (null once none is queued), and POST /_shell/drag/<enter|over|drop|leave> delivers a drag of
  // files to the page as the window would.
  bool test_hooks = false;
  MediaHook media{};  // empty: 503 before set-up, 404 after
  // The page's focus and blur.
  std::function<void(bool)> on_focus{};
  // The page's calls in flight; closed by whoever shuts down.
  std::shared_ptr<CallGate> calls = std::make_shared<CallGate>();
  // For tests: takes each call in place of the application's dispatcher (app::invoke_handler).
  std::function<bool(std::string_view cmd, std::string_view args, app::Responder responder)> dispatch{};
};

class LoopbackHost {
 public:
  LoopbackHost(app::AppCore& core, LoopbackOptions options);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // Binds 127.0.0.1 and starts serving on its own threads; the port, or an error text. Once it
  // has returned the server is listening, so `stop` always ends it.
  Result<std::uint16_t> start();
  // "http://127.0.0.1:P/?k=TOKEN".
  std::string address() const;
  const std::string& token() const;
  // The value of the session cookie: a key derived from the token.
  const std::string& cookie_key() const;
  // Delivers an event to every open event stream.
  void emit(std::string_view name, std::string_view payload_json);
  // Closes the listening socket and nothing else: the connections already taken are still
  // served. For a restart, which must not take one more connection once it marked its
  // descriptors close-on-exec (that one would pass to the new program unanswered).
  void stop_accepting();
  // Stops taking requests, ends the event streams and joins the server.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::shell
