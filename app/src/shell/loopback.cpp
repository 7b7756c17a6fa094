#include "loopback.hpp"

#include <sys/random.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "assets.hpp"
#include "csp.hpp"
#include "dialog_answer.hpp"
#include "drag.hpp"
#include "http_server.hpp"
#include "korvane/app/appcore/command_args.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/json.hpp"

namespace korvane::shell {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAwaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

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

constexpr const char* kForbiddenText = "Open Korvane from the address it printed when it started";

// The longest body each route takes.
BodyLimit body_limit(std::string_view path) {
  if (path == "/_shell/pick/photo") return {.bytes = kMaxPickedPhotoBytes, .refusal = app::kPhotoUnsupportedText};
  if (path == "/_shell/pick/file") return {.bytes = kMaxPickedFileBytes, .refusal = app::kTooBigText};
  return {.bytes = kMaxBodyBytes, .refusal = {}};
}

// The cookie's key: derived from the token, so it never tells the token.
std::string derive_cookie_key(std::string_view token) {
  static constexpr std::string_view kLabel = "korvane page cookie";
  const auto mac = core::hmac_sha256_parts(as_bytes(token), {as_bytes(kLabel)});
  return hex_lower(ByteView(mac.data(), mac.size()));
}

// `attachment; filename="..."; filename*=UTF-8''...`: the name as it is in the second form, and
// with anything but plain printable ASCII as "_" in the first, for the browsers that read only it.
std::string attachment_disposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string plain;
  std::string encoded;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte >= 0x20 && byte < 0x7f;
    plain += printable && c != '"' && c != '\\' ? c : '_';
    const bool attr_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (attr_char) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  if (name.empty()) plain = encoded = "file";
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

struct LoopbackHost::Impl {
  app::AppCore& core;
  LoopbackOptions options;
  std::string cookie_key{};
  HttpServer server;

  // Calls enter the dispatcher one at a time: inline commands run where they are called.
  std::mutex dispatch_mutex{};

  // The picks handed to `options.picked`, oldest first, for their bounds in bytes and time.
  struct HeldPick {
    std::string handle{};
    std::size_t bytes = 0;
    Clock::time_point kept{};
  };
  std::mutex picks_mutex{};
  std::deque<HeldPick> picks{};
  std::atomic<std::size_t> picked_bytes{0};
  asio::steady_timer picks_check{server.io()};

  // Test hooks only: the answers queued for the page's next dialogs, oldest first.
  std::mutex dialog_mutex{};
  std::deque<Json> dialog_answers{};

  Impl(app::AppCore& c, LoopbackOptions o)
      : core(c),
        options(std::move(o)),
        server(HttpServerOptions{.events_path = "/_shell/events",
                                 .head_timeout = options.head_timeout,
                                 .idle_timeout = options.idle_timeout,
                                 .max_connections = options.max_connections,
                                 .reader_check = kReaderCheck},
               HttpHandlers{.check = [this](const HttpRequestHead& head,
                                            bool& admitted) { return check_request(head, admitted); },
                            .body_limit = body_limit,
                            .route = [this](Request& request) { return route(request); }}) {
    if (options.token.empty()) options.token = random_token();
    cookie_key = derive_cookie_key(options.token);
  }

  asio::awaitable<void> let_go_of_picks();
  void let_go_of_oldest_pick();

  // ---- routes ----
  std::optional<Answer> check_request(const HttpRequestHead& head, bool& admitted);
  Answer route(Request& request);
  Answer serve_page(const Request& request);
  Answer invoke(std::string_view cmd, const Request& request);
  Answer keep_picked(Request& request);
  Answer dialog(std::string_view kind, const Request& request);
  Answer drag(std::string_view word, const Request& request);
  Answer media(const Request& request);
  Answer download(std::string_view fid);
};

// The request check, before any route runs and any body is read: an answer when the request
// goes no further; `admitted` when it showed the secret.
std::optional<Answer> LoopbackHost::Impl::check_request(const HttpRequestHead& head, bool& admitted) {
  RequestFacts facts;
  facts.method = head.method;
  facts.path = head.path;
  facts.host = field_value(head, "Host");
  facts.origin = field_value(head, "Origin");
  facts.cookie = field_value(head, "Cookie");
  facts.token = field_value(head, kTokenHeader);
  facts.query_key = query_value(head, "k");
  const Admission admission =
      admit_request(facts, server.port(), SessionKeys{.token = options.token, .cookie_key = cookie_key});
  admitted = admission != Admission::kForbidden;
  switch (admission) {
    case Admission::kAllowed:
      return std::nullopt;
    case Admission::kGrantSession: {
      // The token goes on in the fragment, which the browser keeps to itself: the bridge takes
      // it from there and the address bar shows "/" again.
      Answer answer{.status = 303};
      answer.fields = {
          {"Set-Cookie", session_cookie_name(server.port()) + "=" + cookie_key + "; HttpOnly; SameSite=Strict; Path=/"},
          {"Location", "/#k=" + options.token}};
      return answer;
    }
    case Admission::kForbidden:
      break;
  }
  Answer refusal = text_answer(403, kForbiddenText);
  refusal.close = true;
  return refusal;
}

Answer LoopbackHost::Impl::route(Request& request) {
  const std::string& method = request.head.method;
  const std::string_view path = request.head.path;
  const bool read = method == "GET" || method == "HEAD";
  const auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    return path.substr(prefix.size());
  };
  if (read) {
    if (path == "/_shell/bridge.js") {
      Answer answer{.status = 200, .fields = {{"Cache-Control", "no-store"}}, .content_type = "text/javascript"};
      answer.body = bridge_script();
      return answer;
    }
    if (const auto id = after("/kormedia/"); id && !id->empty()) return media(request);
    if (const auto id = after("/_shell/download/"); id && !id->empty()) return download(*id);
    return serve_page(request);
  }
  if (method != "POST") return Answer{.status = 404};
  if (const auto cmd = after("/_shell/invoke/"); cmd && !cmd->empty() && cmd->find('/') == std::string_view::npos) {
    return invoke(*cmd, request);
  }
  if (path == "/_shell/focus") {
    const auto body = read_json_object(request.body);
    const auto focused = body ? json_bool(*body, "focused") : std::nullopt;
    if (!focused) return text_answer(400, "\"focused\" must be true or false");
    if (options.on_focus) options.on_focus(*focused);
    return Answer{.status = 204};
  }
  if (const auto kind = after("/_shell/dialog/"); kind && (*kind == "open" || *kind == "save" || *kind == "answer")) {
    return dialog(*kind, request);
  }
  if (path == "/_shell/pick/photo" || path == "/_shell/pick/file") return keep_picked(request);
  if (const auto word = after("/_shell/drag/");
      word && !word->empty() && std::all_of(word->begin(), word->end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return drag(*word, request);
  }
  return Answer{.status = 404};
}

Answer LoopbackHost::Impl::serve_page(const Request& request) {
  auto page = serve_page_request(request.head.path);
  if (!page) return Answer{.status = 404};
  Answer answer{.status = 200,
                .fields = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}},
                .content_type = page->content_type};
  if (page->html) {
    answer.fields.emplace_back("Content-Security-Policy", std::string(kLoopbackCsp));
    // The bridge must exist before the page's own scripts run: it goes first in <head>.
    static constexpr std::string_view kBridgeTag = "<script src=\"/_shell/bridge.js\"></script>";
    const auto head = page->body.find("<head>");
    if (head != std::string::npos) {
      page->body.insert(head + 6, kBridgeTag);
    } else {
      page->body.insert(0, kBridgeTag);
    }
  }
  answer.body = std::move(page->body);
  return answer;
}

// Media answers its own ranges (206, 416, or 200 for a Range it does not take): its answer goes
// out as it is.
Answer LoopbackHost::Impl::media(const Request& request) {
  if (!options.media) return Answer{.status = app::registered_app(core) ? 404 : 503};
  MediaAnswer media = options.media(std::string_view(request.head.path).substr(std::string_view("/kormedia").size()),
                                    field_value(request.head, "Range"));
  Answer answer{.status = media.status, .content_type = "application/octet-stream"};
  for (auto& [name, value] : media.headers) {
    if (name == "Content-Type") {
      answer.content_type = value;
    } else {
      answer.fields.emplace_back(name, value);
    }
  }
  answer.body = std::move(media.body);
  return answer;
}

// A received photo or file as a download: the browser saves it under its cleaned name and never
// shows it as a page of this origin (attachment, no type sniffing, a sandbox with nothing
// allowed).
Answer LoopbackHost::Impl::download(std::string_view fid) {
  if (!options.download) return Answer{.status = 404};
  auto file = options.download(percent_decode(fid, false));
  if (!file) return text_answer(404, file.error().detail);
  Answer answer{.status = 200,
                .fields = {{"Content-Disposition", attachment_disposition(file->name)},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", "default-src 'none'; sandbox"},
                           {"Cache-Control", "no-store"}},
                .content_type = "application/octet-stream"};
  answer.body = std::move(file->content);
  return answer;
}

Answer LoopbackHost::Impl::invoke(std::string_view cmd_text, const Request& request) {
  CallGate::Ticket ticket = options.calls->enter();
  if (!ticket) return text_answer(503, kShuttingDownText);
  const std::string cmd(cmd_text);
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
  if (!handled) return text_answer(404, app::no_command_text(cmd));
  // A task still running when the host stops never answers here: the route threads must end.
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (server.stopping()) return text_answer(503, kShuttingDownText);
  }
  try {
    auto result = answer.get();
    if (!result) return text_answer(400, result.error().detail);
    return Answer{.status = 200, .content_type = "application/json", .body = std::move(*result)};
  } catch (const std::future_error&) {
    // The command ended without an answer: the bridge reports that the back end is not responding.
    return Answer{.status = 500};
  }
}

// The bytes of a file the page picked, held for the send that names the handle answered. A body
// past the route's limit was refused while it was read.
// The oldest go first to make room for it.
Answer LoopbackHost::Impl::keep_picked(Request& request) {
  if (!options.picked) return Answer{.status = 404};
  const std::string name(query_value(request.head, "name").value_or(""));
  const std::size_t bytes = request.body.size();
  std::lock_guard lock(picks_mutex);
  // Those past the number the store holds are gone from it already.
  while (picks.size() >= app::kMaxHeldPickedFiles) let_go_of_oldest_pick();
  while (!picks.empty() && picked_bytes + bytes > options.max_picked_bytes) let_go_of_oldest_pick();
  std::string handle = options.picked->keep(app::PickedFile{.name = name, .content = std::move(request.body)});
  picks.push_back(HeldPick{.handle = handle, .bytes = bytes, .kept = Clock::now()});
  picked_bytes += bytes;
  return Answer{.status = 200, .content_type = "application/json", .body = Json(handle).dump()};
}

// Under picks_mutex. Nothing happens to one a send took already.
void LoopbackHost::Impl::let_go_of_oldest_pick() {
  (void)options.picked->take(picks.front().handle);
  picked_bytes -= picks.front().bytes;
  picks.pop_front();
}

// Now and then, the picks no send took within their time are let go.
asio::awaitable<void> LoopbackHost::Impl::let_go_of_picks() {
  const auto every = std::clamp<std::chrono::milliseconds>(options.picked_hold / 4, std::chrono::milliseconds(10),
                                                           std::chrono::milliseconds(30000));
  for (;;) {
    picks_check.expires_after(every);
    auto waited = co_await picks_check.async_wait(kAwaitTuple);
    if (std::get<0>(waited)) co_return;
    std::lock_guard lock(picks_mutex);
    const auto now = Clock::now();
    while (!picks.empty() && now - picks.front().kept >= options.picked_hold) let_go_of_oldest_pick();
  }
}

// There is no one at a browser's dialog: a test queues each answer first (answer), and every
// dialog the page opens takes the oldest one, or null (cancelled) when none is left.
Answer LoopbackHost::Impl::dialog(std::string_view kind, const Request& request) {
  if (!options.test_hooks) return text_answer(404, "There are no file dialogs in the browser");
  std::lock_guard lock(dialog_mutex);
  if (kind == "answer") {
    auto answer = read_dialog_answer(request.body);
    if (!answer) return text_answer(400, answer.error().detail);
    dialog_answers.push_back(std::move(*answer));
    return Answer{.status = 204};
  }
  Json answer = nullptr;
  if (!dialog_answers.empty()) {
    answer = std::move(dialog_answers.front());
    dialog_answers.pop_front();
  }
  return Answer{.status = 200, .content_type = "application/json", .body = answer.dump()};
}

Answer LoopbackHost::Impl::drag(std::string_view word, const Request& request) {
  if (!options.test_hooks) return text_answer(404, "Files are dragged onto the window, not the browser");
  auto event = read_drag_request(word, request.body);
  if (!event) return text_answer(event.error().code == Errc::kNotFound ? 404 : 400, event.error().detail);
  server.emit(drag_event_name(event->kind), drag_payload(*event));
  return Answer{.status = 204};
}

LoopbackHost::LoopbackHost(app::AppCore& core, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(core, std::move(options))) {}

LoopbackHost::~LoopbackHost() { stop(); }

Result<std::uint16_t> LoopbackHost::start() {
  Impl& impl = *impl_;
  auto port = impl.server.start(impl.options.port);
  if (!port) return port;
  if (impl.options.picked) asio::co_spawn(impl.server.io(), impl.let_go_of_picks(), asio::detached);
  return port;
}

std::string LoopbackHost::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server.port()) + "/?k=" + impl_->options.token;
}

const std::string& LoopbackHost::token() const { return impl_->options.token; }

const std::string& LoopbackHost::cookie_key() const { return impl_->cookie_key; }

void LoopbackHost::emit(std::string_view name, std::string_view payload_json) {
  impl_->server.emit(name, payload_json);
}

void LoopbackHost::stop_accepting() { impl_->server.stop_accepting(); }

void LoopbackHost::stop() {
  Impl& impl = *impl_;
  impl.server.on_loop([&impl] { impl.picks_check.cancel(); });
  impl.server.stop();
}

LoopbackLoad LoopbackHost::load() const {
  const HttpServerLoad server = impl_->server.load();
  return LoopbackLoad{.connections = server.connections,
                      .held_bytes = server.held_bytes,
                      .most_held_bytes = server.most_held_bytes,
                      .read_bytes = server.read_bytes,
                      .picked_bytes = impl_->picked_bytes.load()};
}

}  // namespace korvane::shell
