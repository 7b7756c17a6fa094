// The loopback HTTP host: the page and its bridge on 127.0.0.1 for a browser on this machine.
//
// Every request needs the launch's secret: the printed address carries it once (`/?k=TOKEN`),
// which sets an HttpOnly SameSite=Strict cookie and sends the browser on to "/"; from then on the
// cookie is checked (in constant time). The Host must be this host's own address, and a POST
// from another origin is refused, so a web page elsewhere can neither read nor call anything.
#pragma once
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
};

class LoopbackHost {
 public:
  LoopbackHost(app::AppCore& core, LoopbackOptions options);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // Binds 127.0.0.1 and starts serving on its own threads; the port, or an error text.
  Result<std::uint16_t> start();
  // "http://127.0.0.1:P/?k=TOKEN".
  std::string address() const;
  const std::string& token() const;
  // Delivers an event to every open event stream.
  void emit(std::string_view name, std::string_view payload_json);
  // Stops taking requests, ends the event streams and joins the server.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::shell
