#include "loopback.hpp"

#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "assets.hpp"
#include "csp.hpp"
#include "korvane/app/appcore/command_args.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/json.hpp"

namespace korvane::shell {
namespace {

std::string random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string_view> header_of(const httplib::Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  const auto it = request.headers.find(name);
  return std::string_view(it->second);
}

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kForbiddenText = "Open Korvane from the address it printed when it started";

// The cookie's key: derived from the token, so it never tells the token.
std::string derive_cookie_key(std::string_view token) {
  static constexpr std::string_view kLabel = "korvane page cookie";
  const auto mac = core::hmac_sha256_parts(as_bytes(token), {as_bytes(kLabel)});
  return hex_lower(ByteView(mac.data(), mac.size()));
}

// A thread for every connection: an idle one when there is one, else a new one, up to `limit`
// (past it a connection waits for a thread). An event stream or an idle keep-alive connection
// then holds only its own thread. The threads stay for reuse until the server stops.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < limit_) threads_.emplace_back([this] { work(); });
    ready_.notify_one();
  }

  // Serves what was accepted (the server has stopped: each connection just closes), then joins.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_{};
  std::condition_variable ready_{};
  std::deque<std::function<void()>> jobs_{};
  std::list<std::thread> threads_{};
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct LoopbackHost::Impl {
  app::AppCore& core;
  LoopbackOptions options;
  std::string cookie_key{};
  httplib::Server server{};
  std::thread thread{};
  std::atomic<bool> listen_ended{false};
  std::uint16_t port = 0;

  // Calls enter the dispatcher one at a time: inline commands run where they are called.
  std::mutex dispatch_mutex{};

  // The event streams: the latest events with their sequence numbers; each stream remembers the
  // last one it wrote.
  std::mutex events_mutex{};
  std::condition_variable events_cv{};
  std::deque<std::pair<std::uint64_t, std::string>> events{};
  std::uint64_t next_event = 0;
  bool stopping = false;

  // Test hooks only: the answers queued for the page's next dialogs, oldest first.
  std::mutex dialog_mutex{};
  std::deque<Json> dialog_answers{};

  Impl(app::AppCore& c, LoopbackOptions o) : core(c), options(std::move(o)) {
    if (options.token.empty()) options.token = random_token();
    cookie_key = derive_cookie_key(options.token);
    server.new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
  }

  void routes();
  void serve_page(const httplib::Request& request, httplib::Response& response);
  void invoke(const httplib::Request& request, httplib::Response& response);
  void event_stream(httplib::Response& response);

  void emit_event(std::string_view name, std::string_view payload_json) {
    std::string text = "event: " + std::string(name) + "\ndata: " + std::string(payload_json) + "\n\n";
    {
      std::lock_guard lock(events_mutex);
      events.emplace_back(next_event++, std::move(text));
      while (events.size() > 64) events.pop_front();
    }
    events_cv.notify_all();
  }
};

void LoopbackHost::Impl::routes() {
  server.set_payload_max_length(kMaxBodyBytes);
  // An answer is written as its head and then its body: without this the body of a small
  // answer waits for the browser's delayed acknowledgement (about 40 ms on Linux).
  server.set_tcp_nodelay(true);
  // No page may show this one in a frame, and nothing here tells another site where it came from.
  server.set_default_headers({{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}});
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    RequestFacts facts;
    facts.method = request.method;
    facts.path = request.path;
    facts.host = header_of(request, "Host");
    facts.origin = header_of(request, "Origin");
    facts.cookie = header_of(request, "Cookie");
    facts.token = header_of(request, std::string(kTokenHeader).c_str());
    if (request.has_param("k")) facts.query_key = request.params.find("k")->second;
    switch (admit_request(facts, port, SessionKeys{.token = options.token, .cookie_key = cookie_key})) {
      case Admission::kAllowed:
        // The server would cut a body down to the asked Range by itself; media answers its
        // ranges itself (206, 416, or 200 for a Range it does not take), so its answer must go
        // out as it is. The Range header stays for the media part to read.
        if (request.path.rfind("/kormedia/", 0) == 0) const_cast<httplib::Request&>(request).ranges.clear();
        // Nothing is compressed on loopback: the server would brotli every text answer at its
        // highest quality on each request (about 190 ms for app.js), which costs far more than
        // the bytes it saves between two processes on one machine.
        const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
      case Admission::kGrantSession:
        response.set_header("Set-Cookie",
                            session_cookie_name(port) + "=" + cookie_key + "; HttpOnly; SameSite=Strict; Path=/");
        // The token goes on in the fragment, which the browser keeps to itself: the bridge takes
        // it from there and the address bar shows "/" again.
        response.set_redirect("/#k=" + options.token, 303);
        return httplib::Server::HandlerResponse::Handled;
      case Admission::kForbidden:
        break;
    }
    response.status = 403;
    response.set_content(kForbiddenText, kTextPlain);
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/_shell/bridge.js", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(bridge_script(), "text/javascript");
  });
  server.Get("/_shell/events",
             [this](const httplib::Request&, httplib::Response& response) { event_stream(response); });
  server.Post(R"(/_shell/invoke/([^/]+))",
              [this](const httplib::Request& request, httplib::Response& response) { invoke(request, response); });
  server.Post("/_shell/focus", [this](const httplib::Request& request, httplib::Response& response) {
    const auto body = read_json_object(request.body);
    const auto focused = body ? json_bool(*body, "focused") : std::nullopt;
    if (!focused) {
      response.status = 400;
      response.set_content("\"focused\" must be true or false", kTextPlain);
      return;
    }
    if (options.on_focus) options.on_focus(*focused);
    response.status = 204;
  });
  // There is no one at a browser's dialog: a test queues each answer first (answer), and every
  // dialog the page opens takes the oldest one, or null (cancelled) when none is left.
  server.Post(R"(/_shell/dialog/(open|save|answer))",
              [this](const httplib::Request& request, httplib::Response& response) {
                if (!options.test_hooks) {
                  response.status = 404;
                  response.set_content("There are no file dialogs in the browser", kTextPlain);
                  return;
                }
                std::lock_guard lock(dialog_mutex);
                if (request.matches[1].str() == "answer") {
                  auto answer = read_dialog_answer(request.body);
                  if (!answer) {
                    response.status = 400;
                    response.set_content(answer.error().detail, kTextPlain);
                    return;
                  }
                  dialog_answers.push_back(std::move(*answer));
                  response.status = 204;
                  return;
                }
                Json answer = nullptr;
                if (!dialog_answers.empty()) {
                  answer = std::move(dialog_answers.front());
                  dialog_answers.pop_front();
                }
                response.set_content(answer.dump(), "application/json");
              });
  server.Post(R"(/_shell/drag/([a-z]+))", [this](const httplib::Request& request, httplib::Response& response) {
    if (!options.test_hooks) {
      response.status = 404;
      response.set_content("Files are dragged onto the window, not the browser", kTextPlain);
      return;
    }
    auto event = read_drag_request(request.matches[1].str(), request.body);
    if (!event) {
      response.status = event.error().code == Errc::kNotFound ? 404 : 400;
      response.set_content(event.error().detail, kTextPlain);
      return;
    }
    emit_event(drag_event_name(event->kind), drag_payload(*event));
    response.status = 204;
  });
  server.Get(R"(/kormedia/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
    if (!options.media) {
      response.status = app::registered_app(core) ? 404 : 503;
      return;
    }
    const auto range = header_of(request, "Range");
    MediaAnswer answer = options.media(request.path.substr(std::string_view("/kormedia").size()), range);
    response.status = answer.status;
    std::string type = "application/octet-stream";
    for (auto& [name, value] : answer.headers) {
      if (name == "Content-Type") {
        type = value;
      } else {
        response.set_header(name, value);
      }
    }
    response.set_content(std::move(answer.body), type);
  });
  server.Get(".*",
             [this](const httplib::Request& request, httplib::Response& response) { serve_page(request, response); });
}

void LoopbackHost::Impl::serve_page(const httplib::Request& request, httplib::Response& response) {
  auto page = serve_page_request(request.path);
  if (!page) {
    response.status = 404;
    return;
  }
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Content-Type-Options", "nosniff");
  if (page->html) {
    response.set_header("Content-Security-Policy", std::string(kLoopbackCsp));
    // The bridge must exist before the page's own scripts run: it goes first in <head>.
    static constexpr std::string_view kBridgeTag = "<script src=\"/_shell/bridge.js\"></script>";
    const auto head = page->body.find("<head>");
    if (head != std::string::npos) {
      page->body.insert(head + 6, kBridgeTag);
    } else {
      page->body.insert(0, kBridgeTag);
    }
  }
  response.set_content(std::move(page->body), page->content_type);
}

void LoopbackHost::Impl::invoke(const httplib::Request& request, httplib::Response& response) {
  CallGate::Ticket ticket = options.calls->enter();
  if (!ticket) {
    response.status = 503;
    response.set_content(std::string(kShuttingDownText), kTextPlain);
    return;
  }
  const std::string cmd = request.matches[1];
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  const std::string args = request.body.empty() ? "{}" : request.body;
  app::Responder responder = [promise, ticket](Result<std::string> result) { promise->set_value(std::move(result)); };
  bool handled = false;
  {
    // An inline command runs to its end in here, so two never interleave (a wipe and a
    // set_profile, say); a task command only starts here.
    std::lock_guard lock(dispatch_mutex);
    handled = options.dispatch ? options.dispatch(cmd, args, std::move(responder))
                               : app::invoke_handler(core, cmd, args, std::move(responder));
  }
  ticket.reset();  // the responder holds it now
  if (!handled) {
    response.status = 404;
    response.set_content(app::no_command_text(cmd), kTextPlain);
    return;
  }
  // A task still running when the host stops never answers here: the server's threads must end.
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    std::lock_guard lock(events_mutex);
    if (stopping) {
      response.status = 503;
      response.set_content(std::string(kShuttingDownText), kTextPlain);
      return;
    }
  }
  try {
    auto result = answer.get();
    if (result) {
      response.set_content(*result, "application/json");
    } else {
      response.status = 400;
      response.set_content(result.error().detail, kTextPlain);
    }
  } catch (const std::future_error&) {
    // The command ended without an answer: the bridge reports that the back end is not responding.
    response.status = 500;
  }
}

void LoopbackHost::Impl::event_stream(httplib::Response& response) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(events_mutex);
    seen = next_event;
  }
  response.set_header("Cache-Control", "no-store");
  response.set_chunked_content_provider(
      "text/event-stream", [this, seen](std::size_t, httplib::DataSink& sink) mutable {
        std::string out;
        {
          std::unique_lock lock(events_mutex);
          events_cv.wait_for(lock, kReaderCheck, [&] { return stopping || next_event > seen; });
          if (stopping) return false;
          for (const auto& [number, text] : events) {
            if (number >= seen) out += text;
          }
          seen = next_event;
        }
        // Nothing new: a comment line, which the page ignores. Writing it is what finds a reader
        // that went away (the write after its connection closed fails), so its thread ends.
        if (out.empty()) out = ":\n\n";
        return sink.write(out.data(), out.size());
      });
}

LoopbackHost::LoopbackHost(app::AppCore& core, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(core, std::move(options))) {
  impl_->routes();
}

LoopbackHost::~LoopbackHost() { stop(); }

Result<std::uint16_t> LoopbackHost::start() {
  Impl& impl = *impl_;
  if (impl.options.port == 0) {
    const int port = impl.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail(Errc::kIo, "could not listen on 127.0.0.1");
    impl.port = static_cast<std::uint16_t>(port);
  } else {
    if (!impl.server.bind_to_port("127.0.0.1", impl.options.port)) {
      return fail(Errc::kIo, "could not listen on 127.0.0.1:" + std::to_string(impl.options.port));
    }
    impl.port = impl.options.port;
  }
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    impl.listen_ended = true;
  });
  // The server ignores a stop that comes before it listens: wait until it does (or gave up).
  while (!impl.server.is_running() && !impl.listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return impl.port;
}

std::string LoopbackHost::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?k=" + impl_->options.token;
}

const std::string& LoopbackHost::token() const { return impl_->options.token; }

const std::string& LoopbackHost::cookie_key() const { return impl_->cookie_key; }

void LoopbackHost::emit(std::string_view name, std::string_view payload_json) { impl_->emit_event(name, payload_json); }

void LoopbackHost::stop_accepting() { impl_->server.stop(); }

void LoopbackHost::stop() {
  {
    std::lock_guard lock(impl_->events_mutex);
    impl_->stopping = true;
  }
  impl_->events_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace korvane::shell
