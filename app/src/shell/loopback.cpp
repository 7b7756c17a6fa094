#include "loopback.hpp"

#include <sys/random.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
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
#include "korvane/core/media_request.hpp"

namespace korvane::shell {
namespace {

using Clock = std::chrono::steady_clock;

// 32 random bytes, hex; nothing when the system gives no random bytes (a few tries, then no more).
std::optional<std::string> random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  for (int tries = 0; filled < sizeof bytes; ++tries) {
    if (tries == 100) return std::nullopt;
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return hex_lower(ByteView(bytes, sizeof bytes));
}

constexpr const char* kForbiddenText = "Open Korvane from the address it printed when it started";

// A key derived from the token for one use, so it never tells the token: the cookie's, and the
// page's event stream ticket.
std::string derive_key(std::string_view token, std::string_view label) {
  const auto mac = core::hmac_sha256_parts(as_bytes(token), {as_bytes(label)});
  return hex_lower(ByteView(mac.data(), mac.size()));
}
constexpr std::string_view kCookieLabel = "korvane page cookie";
constexpr std::string_view kStreamLabel = "korvane event stream";

// The page's fixed files may be kept by the browser (a page whose program has stopped still draws
// its icons), but only under the same cookie: its key is new each launch, so a new build is
// never served from what an earlier launch left.
const std::vector<std::pair<std::string, std::string>>& fixed_file_fields() {
  static const std::vector<std::pair<std::string, std::string>> kFields = {
      {"Cache-Control", std::string(page_cache_control(false))}, {"Vary", "Cookie"}};
  return kFields;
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
  std::string stream_ticket{};
  bool has_token = true;  // false when no random token could be made: the start fails
  HttpServer server;

  // One route: its method (a GET route takes HEAD too), its whole path or, with `prefix`, what the
  // path starts with (something must follow), the body it takes, and what responds to it with
  // the rest of the path.
  struct Route {
    std::string_view method{};
    std::string_view path{};
    bool prefix = false;
    BodyLimit limit{.bytes = kMaxBodyBytes, .refusal = {}};
    Response (Impl::*respond)(Request& request, std::string_view rest) = nullptr;
  };
  std::vector<Route> routes{};

  // Calls enter the dispatcher one at a time: inline commands run where they are called.
  std::mutex dispatch_mutex{};

  // Lets go of the picks no send took within their time.
  asio::steady_timer picks_check{server.io()};

  // Test hooks only: the answers queued for the page's next dialogs, oldest first.
  std::mutex dialog_mutex{};
  std::deque<Json> dialog_answers{};

  Impl(app::AppCore& c, LoopbackOptions o)
      : core(c),
        options(std::move(o)),
        server(HttpServerOptions{.events_path = std::string(kEventsPath),
                                 .head_timeout = options.head_timeout,
                                 .idle_timeout = options.idle_timeout,
                                 .max_connections = options.max_connections,
                                 .heartbeat = kHeartbeat,
                                 .file_wait = options.file_wait,
                                 .disk_grace = options.disk_grace,
                                 .first_bytes_grace = options.first_bytes_grace},
               HttpHandlers{.check = [this](const HttpRequestHead& head,
                                            Credential& credential) { return check_request(head, credential); },
                            .body_limit = [this](const HttpRequestHead& head) { return body_limit(head); },
                            .route = [this](Request& request) { return route(request); },
                            .file = [this](const HttpRequestHead& head) { return file_of(head); }}) {
    if (options.token.empty()) {
      auto made = random_token();
      has_token = made.has_value();
      options.token = made.value_or(std::string());
    }
    cookie_key = derive_key(options.token, kCookieLabel);
    stream_ticket = derive_key(options.token, kStreamLabel);
    routes = {
        {.method = "GET", .path = "/_shell/bridge.js", .respond = &Impl::bridge},
        {.method = "GET", .path = "/kormedia/", .prefix = true, .respond = &Impl::media},
        {.method = "GET", .path = "/_shell/download/", .prefix = true, .respond = &Impl::download},
        {.method = "POST", .path = "/_shell/invoke/", .prefix = true, .respond = &Impl::invoke},
        {.method = "POST", .path = "/_shell/focus", .respond = &Impl::focus},
        {.method = "POST", .path = "/_shell/events/ticket", .respond = &Impl::ticket},
        {.method = "POST", .path = "/_shell/dialog/open", .respond = &Impl::dialog},
        {.method = "POST", .path = "/_shell/dialog/save", .respond = &Impl::dialog},
        {.method = "POST",
         .path = "/_shell/pick/photo",
         .limit = {.bytes = kMaxPickedPhotoBytes, .refusal = app::kPhotoUnsupportedText},
         .respond = &Impl::keep_picked},
        {.method = "POST",
         .path = "/_shell/pick/file",
         .limit = {.bytes = kMaxPickedFileBytes, .refusal = app::kTooBigText},
         .respond = &Impl::keep_picked},
    };
    if (options.test_hooks) {
      routes.push_back({.method = "POST", .path = "/_shell/dialog/answer", .respond = &Impl::queue_dialog_answer});
      routes.push_back({.method = "POST", .path = "/_shell/drag/", .prefix = true, .respond = &Impl::drag});
    }
  }

  asio::awaitable<void> let_go_of_picks();

  // ---- routes ----
  std::optional<Response> check_request(const HttpRequestHead& head, Credential& credential);
  const Route* find_route(const HttpRequestHead& head, std::string_view& rest) const;
  BodyLimit body_limit(const HttpRequestHead& head) const;
  std::optional<std::string> file_of(const HttpRequestHead& head) const;
  Response route(Request& request);
  Response serve_page(const Request& request);
  Response bridge(Request& request, std::string_view rest);
  Response invoke(Request& request, std::string_view cmd);
  Response focus(Request& request, std::string_view rest);
  Response ticket(Request& request, std::string_view rest);
  Response keep_picked(Request& request, std::string_view rest);
  Response dialog(Request& request, std::string_view rest);
  Response queue_dialog_answer(Request& request, std::string_view rest);
  Response drag(Request& request, std::string_view word);
  Response media(Request& request, std::string_view rest);
  Response download(Request& request, std::string_view fid);
};

// The request check, before any route runs and any body is read: a response when the request
// goes no further; `credential` says what it showed (the key that grants the session is the
// token's).
std::optional<Response> LoopbackHost::Impl::check_request(const HttpRequestHead& head, Credential& credential) {
  RequestFacts facts;
  facts.method = head.method;
  facts.path = head.path;
  facts.host = field_value(head, "Host");
  facts.origin = field_value(head, "Origin");
  facts.cookie = field_value(head, "Cookie");
  facts.token = field_value(head, kTokenHeader);
  facts.query_key = query_value(head, "k");
  facts.ticket = query_value(head, "t");
  const Admission admission =
      admit_request(facts, server.port(),
                    SessionKeys{.token = options.token, .cookie_key = cookie_key, .stream_ticket = stream_ticket});
  credential = admission == Admission::kForbidden ? Credential::kNone
               : admission == Admission::kCookie  ? Credential::kCookie
                                                  : Credential::kToken;
  switch (admission) {
    case Admission::kToken:
    case Admission::kCookie:
      return std::nullopt;
    case Admission::kGrantSession: {
      // The token goes on in the fragment, which the browser keeps to itself: the bridge takes
      // it from there and the address bar shows "/" again.
      Response response{.status = 303};
      response.fields = {
          {"Set-Cookie", session_cookie_name(server.port()) + "=" + cookie_key + "; HttpOnly; SameSite=Strict; Path=/"},
          {"Location", "/#k=" + options.token}};
      return response;
    }
    case Admission::kForbidden:
      break;
  }
  Response refusal = text_response(403, kForbiddenText);
  refusal.close = true;
  return refusal;
}

// The route the request's method and path name, and the rest of the path after its prefix.
const LoopbackHost::Impl::Route* LoopbackHost::Impl::find_route(const HttpRequestHead& head,
                                                                std::string_view& rest) const {
  const std::string_view method = head.method == "HEAD" ? std::string_view("GET") : std::string_view(head.method);
  const std::string_view path = head.path;
  for (const Route& route : routes) {
    if (route.method != method) continue;
    if (!route.prefix && path == route.path) {
      rest = {};
      return &route;
    }
    if (route.prefix && path.size() > route.path.size() && path.starts_with(route.path)) {
      rest = path.substr(route.path.size());
      return &route;
    }
  }
  return nullptr;
}

// A pick's body is claimed from the picked files' room before it is read: its declared length,
// or the route's limit when it comes in chunks.
BodyLimit LoopbackHost::Impl::body_limit(const HttpRequestHead& head) const {
  std::string_view rest;
  const Route* found = find_route(head, rest);
  if (found == nullptr) return BodyLimit{.bytes = kMaxBodyBytes};
  BodyLimit limit = found->limit;
  if (found->respond != &Impl::keep_picked || !options.picked) return limit;
  const auto framing = read_body_framing(head);
  if (!framing || framing->kind == BodyKind::kNone) return limit;
  const std::size_t bytes = framing->kind == BodyKind::kLength
                                ? static_cast<std::size_t>(std::min<std::uint64_t>(framing->length, limit.bytes))
                                : limit.bytes;
  limit.claim = options.picked->claim(bytes);
  if (!limit.claim) return BodyLimit{.bytes = 0, .refusal = kPickBusyText, .status = 503};
  return limit;
}

// Media answers and downloads work on the file they name: a media id (however its path is
// spelled) and a download's id name the same file.
std::optional<std::string> LoopbackHost::Impl::file_of(const HttpRequestHead& head) const {
  std::string_view rest;
  const Route* found = find_route(head, rest);
  if (found == nullptr) return std::nullopt;
  if (found->respond == &Impl::media) return std::string(core::media_request_id(rest).value_or(""));
  if (found->respond == &Impl::download) return std::string(rest);
  return std::nullopt;
}

Response LoopbackHost::Impl::route(Request& request) {
  std::string_view rest;
  if (const Route* found = find_route(request.head, rest)) return (this->*(found->respond))(request, rest);
  // Any other read is the page's.
  if (request.head.method == "GET" || request.head.method == "HEAD") return serve_page(request);
  return Response{.status = 404};
}

Response LoopbackHost::Impl::bridge(Request&, std::string_view) {
  Response response{.status = 200, .fields = fixed_file_fields(), .content_type = "text/javascript"};
  response.body = bridge_script();
  return response;
}

Response LoopbackHost::Impl::focus(Request& request, std::string_view) {
  const auto body = read_json_object(request.body);
  const auto focused = body ? json_bool(*body, "focused") : std::nullopt;
  if (!focused) return text_response(400, "\"focused\" must be true or false");
  if (options.on_focus) options.on_focus(*focused);
  return Response{.status = 204};
}

// The ticket the page opens its event stream with: only a call with the token gets it.
Response LoopbackHost::Impl::ticket(Request&, std::string_view) {
  return Response{.status = 200,
                  .fields = {{"Cache-Control", "no-store"}},
                  .content_type = "application/json",
                  .body = Json(stream_ticket).dump()};
}

// The page itself is never stored (it names the launch's bridge); its fixed files may be.
Response LoopbackHost::Impl::serve_page(const Request& request) {
  auto page = serve_page_request(request.head.path);
  if (!page) return Response{.status = 404};
  Response response{.status = 200,
                    .fields = page->html
                                  ? std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}
                                  : fixed_file_fields(),
                    .content_type = page->content_type};
  response.fields.emplace_back("X-Content-Type-Options", "nosniff");
  if (page->html) {
    response.fields.emplace_back("Content-Security-Policy", std::string(kLoopbackCsp));
    // The bridge must exist before the page's own scripts run: it goes first in <head>.
    static constexpr std::string_view kBridgeTag = "<script src=\"/_shell/bridge.js\"></script>";
    const auto head = page->body.find("<head>");
    if (head != std::string::npos) {
      page->body.insert(head + 6, kBridgeTag);
    } else {
      page->body.insert(0, kBridgeTag);
    }
  }
  response.body = std::move(page->body);
  return response;
}

// Media answers its own ranges (206, 416, or 200 for a Range it does not take): its answer goes
// out as it is, its file read as it is written.
Response LoopbackHost::Impl::media(Request& request, std::string_view) {
  if (!options.media) return Response{.status = app::registered_app(core) ? 404 : 503};
  MediaAnswer media = options.media(std::string_view(request.head.path).substr(std::string_view("/kormedia").size()),
                                    field_value(request.head, "Range"));
  Response response{.status = media.status, .content_type = "application/octet-stream"};
  for (auto& [name, value] : media.headers) {
    if (name == "Content-Type") {
      response.content_type = value;
    } else {
      response.fields.emplace_back(name, value);
    }
  }
  response.body = std::move(media.body);
  response.source = std::move(media.source);
  return response;
}

// A received photo or file as a download: the browser saves it under its cleaned name and never
// shows it as a page of this origin (attachment, no type sniffing, a sandbox with nothing
// allowed).
// The id is the path's rest, decoded once with the path, as a media id is.
Response LoopbackHost::Impl::download(Request&, std::string_view fid) {
  if (!options.download) return Response{.status = 404};
  auto file = options.download(fid);
  if (!file) {
    // Gone only when not there at all; a file that could not be looked at is asked for again; one
    // whose length is not its message's is damaged, never answered as the file.
    const Errc code = file.error().code;
    const int status = code == Errc::kGone      ? 410
                       : code == Errc::kIo      ? 503
                       : code == Errc::kDamaged ? kDamagedStatus
                                                : 404;
    return text_response(status, file.error().detail);
  }
  Response response{.status = 200,
                    .fields = {{"Content-Disposition", attachment_disposition(file->name)},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Content-Security-Policy", "default-src 'none'; sandbox"},
                               {"Cache-Control", "no-store"}},
                    .content_type = "application/octet-stream"};
  response.source = std::move(file->body);
  if (!response.source) response.source = text_body({});
  return response;
}

// A command: the rest of the path is its name, one segment.
Response LoopbackHost::Impl::invoke(Request& request, std::string_view cmd_text) {
  if (cmd_text.find('/') != std::string_view::npos) return Response{.status = 404};
  CallGate::Ticket ticket = options.calls->enter();
  if (!ticket) return text_response(503, kShuttingDownText);
  const std::string cmd(cmd_text);
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  const std::string args = request.body.empty() ? "{}" : request.body;
  app::Responder responder = [promise, ticket](Result<std::string> result) { promise->set_value(std::move(result)); };
  bool handled = false;
  {
    // An inline command runs to its end in here, so two never interleave (a wipe and a
    // set_profile, say); a task command only starts here. `about` reads nothing of the
    // application's, so it never waits here behind a call that waits for the database.
    std::unique_lock lock(dispatch_mutex, std::defer_lock);
    if (app::match_command(cmd) != app::Command::kAbout) lock.lock();
    handled = options.dispatch ? options.dispatch(cmd, args, std::move(responder))
                               : app::invoke_handler(core, cmd, args, std::move(responder));
  }
  ticket.reset();  // the responder holds it now
  if (!handled) return text_response(404, app::no_command_text(cmd));
  // A task still running when the host stops never answers here: the route threads must end.
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (server.stopping()) return text_response(503, kShuttingDownText);
  }
  try {
    auto result = answer.get();
    if (!result) return text_response(400, result.error().detail);
    return Response{.status = 200, .content_type = "application/json", .body = std::move(*result)};
  } catch (const std::future_error&) {
    // The command ended without an answer: the bridge reports that the back end is not responding.
    return Response{.status = 500};
  }
}

// The bytes of a file the page picked, held for the send that names the handle answered. A body
// past the route's limit or the picked files' room was refused while it was read.
Response LoopbackHost::Impl::keep_picked(Request& request, std::string_view) {
  if (!options.picked) return Response{.status = 404};
  const std::string name(query_value(request.head, "name").value_or(""));
  // Read whole: from here on it counts as held, not as being read.
  request.claim.reset();
  std::string handle = options.picked->keep(app::PickedFile{.name = name, .content = std::move(request.body)});
  return Response{.status = 200, .content_type = "application/json", .body = Json(handle).dump()};
}

// Now and then, the picks no send took within their time are let go.
asio::awaitable<void> LoopbackHost::Impl::let_go_of_picks() {
  const auto every = std::clamp<std::chrono::milliseconds>(options.picked->hold() / 4, std::chrono::milliseconds(10),
                                                           std::chrono::milliseconds(30000));
  for (;;) {
    picks_check.expires_after(every);
    auto waited = co_await picks_check.async_wait(kAwait);
    if (std::get<0>(waited)) co_return;
    options.picked->let_go_of_expired();
  }
}

// There is no one at a browser's dialog: a test queues each answer first (queue_dialog_answer),
// and every dialog the page opens takes the oldest one, or null (cancelled) when none is left.
Response LoopbackHost::Impl::dialog(Request&, std::string_view) {
  if (!options.test_hooks) return text_response(404, "There are no file dialogs in the browser");
  std::lock_guard lock(dialog_mutex);
  Json answer = nullptr;
  if (!dialog_answers.empty()) {
    answer = std::move(dialog_answers.front());
    dialog_answers.pop_front();
  }
  return Response{.status = 200, .content_type = "application/json", .body = answer.dump()};
}

// Test hooks only.
Response LoopbackHost::Impl::queue_dialog_answer(Request& request, std::string_view) {
  auto answer = read_dialog_answer(request.body);
  if (!answer) return text_response(400, answer.error().detail);
  std::lock_guard lock(dialog_mutex);
  dialog_answers.push_back(std::move(*answer));
  return Response{.status = 204};
}

// Test hooks only: a drag of files delivered to the page as the window delivers it.
Response LoopbackHost::Impl::drag(Request& request, std::string_view word) {
  if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return Response{.status = 404};
  }
  auto event = read_drag_request(word, request.body);
  if (!event) return text_response(event.error().code == Errc::kNotFound ? 404 : 400, event.error().detail);
  server.emit(drag_event_name(event->kind), drag_payload(*event));
  return Response{.status = 204};
}

LoopbackHost::LoopbackHost(app::AppCore& core, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(core, std::move(options))) {}

LoopbackHost::~LoopbackHost() { stop(); }

Result<std::uint16_t> LoopbackHost::start() {
  Impl& impl = *impl_;
  if (!impl.has_token) return fail(Errc::kIo, "could not make the launch's secret: the system gave no random bytes");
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
                      .heads = server.heads,
                      .source_bytes = server.source_bytes,
                      .most_source_bytes = server.most_source_bytes,
                      .picked_bytes = impl_->options.picked ? impl_->options.picked->held_bytes() : 0,
                      .blocked_writes = server.blocked_writes,
                      .accepted = server.accepted,
                      .waiting = server.waiting,
                      .reset_in_queue = server.reset_in_queue,
                      .disk_jobs = server.disk_jobs};
}

}  // namespace korvane::shell
