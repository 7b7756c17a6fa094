#include "loopback.hpp"

#include <sys/random.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "assets.hpp"
#include "dialog_answer.hpp"
#include "drag.hpp"
#include "csp.hpp"
#include "korvane/app/appcore/command_args.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/json.hpp"

namespace korvane::shell {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// A connection is read this much at a time, into the loop's one scratch buffer: a connection
// keeps only what arrived.
constexpr std::size_t kReadPiece = 64 * 1024;
// The routes' threads: calls that wait for a task command's answer each hold one.
constexpr std::size_t kMaxRouteThreads = 64;
// An event stream whose reader lets this much pile up unread is ended.
constexpr std::size_t kMaxStreamBacklog = 1024 * 1024;
// A connection closed before its request was read whole drops what still comes for at most this
// long and this many bytes first.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// After the process ran out of descriptors, accepting waits this long before it tries again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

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

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kForbiddenText = "Open Korvane from the address it printed when it started";

// The longest body a route takes, and the sentence a longer one is refused with (none for calls).
struct BodyLimit {
  std::size_t bytes = kMaxBodyBytes;
  std::string_view refusal{};
};

BodyLimit body_limit(std::string_view path) {
  if (path == "/_shell/pick/photo") return {.bytes = kMaxPickedPhotoBytes, .refusal = app::kPhotoUnsupportedText};
  if (path == "/_shell/pick/file") return {.bytes = kMaxPickedFileBytes, .refusal = app::kTooBigText};
  return {};
}

// The cookie's key: derived from the token, so it never tells the token.
std::string derive_cookie_key(std::string_view token) {
  static constexpr std::string_view kLabel = "korvane page cookie";
  const auto mac = core::hmac_sha256_parts(as_bytes(token), {as_bytes(kLabel)});
  return hex_lower(ByteView(mac.data(), mac.size()));
}

// The open connections allowed: the asked number, and never more than half the descriptors the
// process may open, so the rest of the program keeps the others.
std::size_t connection_cap(std::size_t asked) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return asked;
  return std::max<std::size_t>(1, std::min<std::size_t>(asked, limit.rlim_cur / 2));
}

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

Answer text_answer(int status, std::string_view text) {
  return Answer{.status = status, .fields = {}, .content_type = kTextPlain, .body = std::string(text), .close = false};
}

std::string_view status_text(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

// Whether a field may be written as it is: a name of token characters and a value without
// CR, LF or NUL, which would end the field early and start another.
bool plain_field(std::string_view name, std::string_view value) {
  if (!is_token(name)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool plain_fields(const Answer& answer) {
  return std::all_of(answer.fields.begin(), answer.fields.end(),
                     [](const auto& field) { return plain_field(field.first, field.second); }) &&
         plain_field("Content-Type", answer.content_type);
}

// The answer's status line and fields. Every answer says that no page may frame it and that
// nothing here tells another site where it came from.
std::string answer_head(const Answer& answer, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(status_text(answer.status)) +
                    "\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";
  for (const auto& [name, value] : answer.fields) out += name + ": " + value + "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  if (answer.status != 204 && answer.status != 304) {
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Whether a comma-separated field holds `word` (in any case).
bool field_has_word(std::optional<std::string_view> field, std::string_view word) {
  if (!field) return false;
  std::string_view rest = *field;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = trim_blanks(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (same_no_case(part, word)) return true;
  }
  return false;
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

// "1f\r\n...\r\n": bytes of an event stream, which goes out in chunks.
std::string stream_chunk(std::string_view data) {
  char size[20];
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(length));
  out += data;
  out += "\r\n";
  return out;
}

// Threads for the routes: an idle one when there is one, else a new one, up to `limit` (past it
// a job waits for a thread). The threads stay for reuse until the host stops.
class RouteThreads {
 public:
  explicit RouteThreads(std::size_t limit) : limit_(limit) {}
  ~RouteThreads() { shutdown(); }

  // Once they are shut down the job is dropped.
  void enqueue(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < limit_) threads_.emplace_back([this] { work(); });
    ready_.notify_one();
  }

  // Runs the jobs already queued, then joins.
  void shutdown() {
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

// Where a connection stands, for the choice of which one makes way when every place is taken.
enum class Standing {
  kStranger,  // has not shown the secret yet: silent, a head on its way, or being refused
  kIdle,      // showed it, and waits between requests
  kBusy,      // a request that passed the check is read, answered or on its way out
  kStream,    // an event stream
};

// The room a string holds on the heap (none while it is short enough to sit inside the string).
std::size_t heap_bytes(const std::string& text) {
  const auto* inside = reinterpret_cast<const char*>(&text);
  const bool local = text.data() >= inside && text.data() < inside + sizeof text;
  return local ? 0 : text.capacity();
}

// Makes room in `text` for `more` bytes, as a string grows, but never past `most` bytes in all:
// what a request may still bring bounds the room taken for it. (A string's reserve would double
// the room whatever it is asked.)
void make_room(std::string& text, std::size_t more, std::size_t most) {
  const std::size_t needed = text.size() + more;
  if (needed <= text.capacity()) return;
  std::string grown;
  grown.reserve(std::max(needed, std::min(2 * text.capacity(), most)));
  grown += text;
  text.swap(grown);
}

// One connection. Everything in it belongs to the loop's thread.
struct Connection {
  Connection(tcp::socket s, std::uint64_t n) : socket(std::move(s)), watchdog(socket.get_executor()), serial(n) {}

  tcp::socket socket;
  // Closes the connection once `deadline` passes; moved on as the connection makes progress.
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  bool closed = false;
  std::uint64_t serial = 0;  // the order of arrival
  Standing standing = Standing::kStranger;
  std::string received{};  // read and not yet taken by a request
  std::size_t held = 0;    // what the host's count of held bytes has for this connection
  // An event stream's: what waits to be written, oldest first.
  std::deque<std::string> outgoing{};
  std::size_t outgoing_bytes = 0;
  bool writing = false;
  bool wrote_since_check = false;
  bool chunked = true;  // an event stream to an HTTP/1.0 reader is written as it is, not in chunks
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

struct LoopbackHost::Impl {
  app::AppCore& core;
  LoopbackOptions options;
  std::string cookie_key{};
  std::uint16_t port = 0;
  std::size_t cap = 0;
  std::size_t stream_cap = 0;
  std::uint64_t arrivals = 0;
  // What each read takes from a socket before the bytes that came are copied to their connection.
  std::vector<char> scratch = std::vector<char>(kReadPiece);

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer reader_check{io};
  std::thread loop_thread{};
  RouteThreads routes{kMaxRouteThreads};

  // Whether the loop runs: before the start and after the stop, whatever is asked of it is done
  // on the calling thread.
  std::mutex loop_mutex{};
  bool loop_running = false;

  // The loop's alone.
  std::unordered_map<Connection*, ConnectionPtr> connections{};
  std::unordered_map<Connection*, ConnectionPtr> streams{};

  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> held_bytes{0};
  std::atomic<std::size_t> most_held_bytes{0};
  std::atomic<std::uint64_t> read_bytes{0};
  std::atomic<bool> stopping{false};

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
  asio::steady_timer picks_check{io};

  // Test hooks only: the answers queued for the page's next dialogs, oldest first.
  std::mutex dialog_mutex{};
  std::deque<Json> dialog_answers{};

  Impl(app::AppCore& c, LoopbackOptions o) : core(c), options(std::move(o)) {
    if (options.token.empty()) options.token = random_token();
    cookie_key = derive_cookie_key(options.token);
    cap = connection_cap(options.max_connections);
    stream_cap = std::max<std::size_t>(1, cap / 2);
  }

  // Runs `job` on the loop's thread and waits for it; at once when the loop does not run.
  void on_loop(const std::function<void()>& job) {
    std::unique_lock lock(loop_mutex);
    if (!loop_running || loop_thread.get_id() == std::this_thread::get_id()) {
      job();
      return;
    }
    std::promise<void> done;
    asio::post(io, [&] {
      job();
      done.set_value();
    });
    lock.unlock();
    done.get_future().wait();
  }

  // ---- connections ----
  asio::awaitable<void> accept_connections();
  asio::awaitable<void> watch(ConnectionPtr connection);
  asio::awaitable<void> serve(ConnectionPtr connection);
  asio::awaitable<bool> read_more(Connection& connection, std::size_t most);
  asio::awaitable<std::size_t> read_some(Connection& connection, std::size_t most, std::string* into);
  Connection* make_way();
  asio::awaitable<std::optional<std::string>> read_body(Connection& connection, const BodyFraming& framing,
                                                        const BodyLimit& limit, bool& too_large);
  asio::awaitable<bool> send(Connection& connection, const Answer& answer, bool head_only, bool close);
  asio::awaitable<void> linger(Connection& connection);
  asio::awaitable<Answer> answer_on_route_thread(const std::shared_ptr<Request>& request);
  void close(Connection& connection);
  void count_held(Connection& connection, std::size_t bytes);
  void settle(Connection& connection, std::size_t body_bytes = 0);
  void set_deadline(Connection& connection, Clock::time_point deadline);

  // ---- event streams ----
  void open_stream(const ConnectionPtr& connection);
  asio::awaitable<void> watch_stream_reader(ConnectionPtr connection);
  void queue_on_stream(const ConnectionPtr& connection, const std::string& chunk, const std::string& plain);
  void write_stream(const ConnectionPtr& connection);
  asio::awaitable<void> check_readers();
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

  // The streams open now: writing to one may end it, which changes the map.
  std::vector<ConnectionPtr> streams_now() const {
    std::vector<ConnectionPtr> out;
    for (const auto& [key, stream] : streams) out.push_back(stream);
    return out;
  }

  void emit_event(std::string_view name, std::string_view payload_json) {
    std::string event = "event: " + std::string(name) + "\ndata: " + std::string(payload_json) + "\n\n";
    std::string chunk = stream_chunk(event);
    asio::post(io, [this, event = std::move(event), chunk = std::move(chunk)] {
      for (const ConnectionPtr& stream : streams_now()) {
        stream->wrote_since_check = true;
        queue_on_stream(stream, chunk, event);
      }
    });
  }
};

// ---- connections ----

asio::awaitable<void> LoopbackHost::Impl::accept_connections() {
  asio::steady_timer retry(io);
  for (;;) {
    auto accepted = co_await acceptor.async_accept(kAwait);
    if (!acceptor.is_open()) co_return;
    if (std::get<0>(accepted)) {
      // Out of descriptors, most likely: they come back as connections end.
      retry.expires_after(kAcceptRetry);
      co_await retry.async_wait(kAwait);
      continue;
    }
    tcp::socket socket = std::move(std::get<1>(accepted));
    if (connections.size() >= cap) {
      Connection* making_way = make_way();
      if (making_way == nullptr) {
        asio::error_code ignored;
        socket.close(ignored);
        continue;
      }
      close(*making_way);
    }
    // An answer is written as its head and then its body: without this the body of a small
    // answer waits for the browser's delayed acknowledgement (about 40 ms on Linux).
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Reads take what has come and wait for more only when nothing has (read_some).
    socket.non_blocking(true, ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), ++arrivals);
    connection->deadline = Clock::now() + options.head_timeout;
    connections.emplace(connection.get(), connection);
    open_connections = connections.size();
    asio::co_spawn(io, watch(connection), asio::detached);
    asio::co_spawn(io, serve(connection), asio::detached);
  }
}

// Every place is taken: the oldest connection that has not shown the secret makes way for the
// newcomer, else the oldest that sits idle between requests; none when all are busy or streams.
Connection* LoopbackHost::Impl::make_way() {
  Connection* stranger = nullptr;
  Connection* idle = nullptr;
  for (const auto& [key, connection] : connections) {
    Connection** oldest = connection->standing == Standing::kStranger ? &stranger
                          : connection->standing == Standing::kIdle   ? &idle
                                                                      : nullptr;
    if (oldest != nullptr && (*oldest == nullptr || connection->serial < (*oldest)->serial)) {
      *oldest = connection.get();
    }
  }
  return stranger != nullptr ? stranger : idle;
}

asio::awaitable<void> LoopbackHost::Impl::watch(ConnectionPtr connection) {
  while (!connection->closed) {
    if (connection->deadline <= Clock::now()) {
      close(*connection);
      co_return;
    }
    connection->watchdog.expires_at(connection->deadline);
    co_await connection->watchdog.async_wait(kAwait);
  }
}

void LoopbackHost::Impl::close(Connection& connection) {
  if (connection.closed) return;
  connection.closed = true;
  asio::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection.socket.close(ignored);
  connection.watchdog.cancel();
  count_held(connection, 0);
  connection.received = std::string();
  connection.outgoing.clear();
  streams.erase(&connection);
  connections.erase(&connection);
  open_connections = connections.size();
}

// Only the loop changes the counts; others read them.
void LoopbackHost::Impl::count_held(Connection& connection, std::size_t bytes) {
  const std::size_t now = held_bytes.load(std::memory_order_relaxed) - connection.held + bytes;
  held_bytes.store(now, std::memory_order_relaxed);
  connection.held = bytes;
  if (now > most_held_bytes.load(std::memory_order_relaxed)) most_held_bytes.store(now, std::memory_order_relaxed);
}

void LoopbackHost::Impl::set_deadline(Connection& connection, Clock::time_point deadline) {
  connection.deadline = deadline;
  // The watchdog waits for the old deadline: it must look again now if the new one is earlier.
  if (deadline < connection.watchdog.expiry()) connection.watchdog.cancel();
}

// The bytes held for a connection as they are allocated: its unread bytes (given back when none
// are left, and cut down when they hold far more room than bytes) and `body_bytes` besides.
void LoopbackHost::Impl::settle(Connection& connection, std::size_t body_bytes) {
  std::string& received = connection.received;
  if (received.empty()) {
    std::string().swap(received);
  } else if (received.capacity() > 2 * received.size()) {
    received.shrink_to_fit();
  }
  count_held(connection, heap_bytes(received) + body_bytes);
}

// Takes what has come, up to `most` bytes, and waits only when nothing has: the bytes go through
// the loop's scratch buffer onto the end of `into` (or are dropped, when it is null), so a
// connection that sends nothing holds no buffer. How many came; 0 once the connection ended,
// failed or was closed.
asio::awaitable<std::size_t> LoopbackHost::Impl::read_some(Connection& connection, std::size_t most,
                                                           std::string* into) {
  while (!connection.closed && most > 0) {
    asio::error_code error;
    const std::size_t got =
        connection.socket.read_some(asio::buffer(scratch.data(), std::min(most, scratch.size())), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      auto waited = co_await connection.socket.async_wait(tcp::socket::wait_read, kAwait);
      if (std::get<0>(waited)) break;
      continue;
    }
    if (error) break;
    if (into != nullptr) {
      make_room(*into, got, into->size() + most);
      into->append(scratch.data(), got);
    }
    co_return got;
  }
  co_return 0;
}

// Reads what has come, up to `most` bytes, onto the end of `received`; false once the connection
// ended or failed.
asio::awaitable<bool> LoopbackHost::Impl::read_more(Connection& connection, std::size_t most) {
  const std::size_t got = co_await read_some(connection, most, &connection.received);
  read_bytes.fetch_add(got, std::memory_order_relaxed);
  co_return got > 0;
}

// The body the framing announces, counted against the route's limit as it comes: nothing when
// the connection ended, failed or broke the framing, or (with `too_large`) when the body passed
// the limit, read no further than the piece that passed it.
asio::awaitable<std::optional<std::string>> LoopbackHost::Impl::read_body(Connection& connection,
                                                                          const BodyFraming& framing,
                                                                          const BodyLimit& limit, bool& too_large) {
  std::string body;
  if (framing.kind == BodyKind::kLength) {
    // Its length was held against the limit before this.
    const auto length = static_cast<std::size_t>(framing.length);
    const std::size_t from_received = std::min(length, connection.received.size());
    body.assign(connection.received, 0, from_received);
    connection.received.erase(0, from_received);
    while (body.size() < length) {
      settle(connection, heap_bytes(body));
      set_deadline(connection, Clock::now() + options.idle_timeout);
      if (!co_await read_more(connection, length - body.size())) co_return std::nullopt;
      make_room(body, connection.received.size(), length);
      body += connection.received;
      connection.received.clear();
    }
  } else if (framing.kind == BodyKind::kChunked) {
    ChunkedBodyReader reader(limit.bytes);
    for (;;) {
      make_room(body, connection.received.size(), limit.bytes);
      std::string_view input = connection.received;
      const auto state = reader.read(input, body);
      connection.received.erase(0, connection.received.size() - input.size());
      settle(connection, heap_bytes(body));
      if (state == ChunkedBodyReader::State::kDone) break;
      if (state == ChunkedBodyReader::State::kTooLarge) {
        too_large = true;
        co_return std::nullopt;
      }
      if (state == ChunkedBodyReader::State::kMalformed) co_return std::nullopt;
      set_deadline(connection, Clock::now() + options.idle_timeout);
      if (!co_await read_more(connection, kReadPiece)) co_return std::nullopt;
    }
  }
  co_return body;
}

// Writes the answer a piece at a time, each piece within the idle time; false when the
// connection failed.
asio::awaitable<bool> LoopbackHost::Impl::send(Connection& connection, const Answer& given, bool head_only,
                                               bool close) {
  // Every head is written here: a field that could not be written as it is (it would end early
  // and start another) makes the answer a bare 500, and the connection closes after it.
  static const Answer kUnwritable{.status = 500};
  const bool plain = plain_fields(given);
  const Answer& answer = plain ? given : kUnwritable;
  const std::string head = answer_head(answer, close || !plain);
  const std::string_view body = head_only ? std::string_view() : std::string_view(answer.body);
  for (std::string_view part : {std::string_view(head), body}) {
    while (!part.empty()) {
      set_deadline(connection, Clock::now() + options.idle_timeout);
      const std::size_t piece = std::min(part.size(), kReadPiece * 4);
      auto wrote = co_await asio::async_write(connection.socket, asio::buffer(part.data(), piece), kAwait);
      if (std::get<0>(wrote)) co_return false;
      part.remove_prefix(piece);
    }
  }
  co_return true;
}

// After an answer that ends a connection whose request was not read whole: closing at once would
// reset the connection under a client still sending, which then loses the answer. The host says
// it is done and drops what still comes, for a short while and up to a bound, before it closes.
asio::awaitable<void> LoopbackHost::Impl::linger(Connection& connection) {
  asio::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  set_deadline(connection, Clock::now() + kLingerTime);
  // On its way out: it makes way for a newcomer when every place is taken.
  connection.standing = Standing::kStranger;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    const std::size_t got = co_await read_some(connection, kLingerBytes - dropped, nullptr);
    if (got == 0) break;
    dropped += got;
  }
}

// Runs the route on one of its threads and takes the answer back to the loop.
asio::awaitable<Answer> LoopbackHost::Impl::answer_on_route_thread(const std::shared_ptr<Request>& request) {
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary inside the co_await (g++ 12 destroys such temporaries twice).
  auto initiation = [this, executor, request](auto handler) {
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    routes.enqueue([this, executor, request, waiting] {
      auto answer = std::make_shared<Answer>(route(*request));
      asio::post(executor, [waiting, answer] { (*waiting)(std::move(*answer)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(initiation, asio::use_awaitable);
}

asio::awaitable<void> LoopbackHost::Impl::serve(ConnectionPtr connection) {
  Connection& c = *connection;
  for (bool first = true; !c.closed; first = false) {
    // The head: a new connection's deadline runs from its opening; a kept one may sit idle a
    // while, and then has as long for the head as a new one from the head's first byte.
    if (!first) set_deadline(c, Clock::now() + (c.received.empty() ? options.idle_timeout : options.head_timeout));
    if (c.standing == Standing::kBusy) c.standing = Standing::kIdle;
    HeadScanner scanner;
    auto scanned = scanner.scan(c.received);
    while (scanned == HeadScanner::State::kMore) {
      const bool begun = !c.received.empty();
      settle(c);
      if (!co_await read_more(c, kMaxHeadBytes + 1 - std::min(kMaxHeadBytes, c.received.size()))) break;
      if (!begun && !first) set_deadline(c, Clock::now() + options.head_timeout);
      scanned = scanner.scan(c.received);
    }
    settle(c);
    if (scanned == HeadScanner::State::kMore) break;  // ended, failed or timed out
    if (scanned == HeadScanner::State::kTooLarge) {
      const Answer refusal = text_answer(431, "The request's head is too large");
      if (co_await send(c, refusal, false, true)) co_await linger(c);
      break;
    }
    auto parsed = parse_request_head(std::string_view(c.received).substr(0, scanner.length()));
    c.received.erase(0, scanner.length());
    settle(c);
    if (!parsed) {
      const Answer refusal = text_answer(400, parsed.error().detail);
      if (co_await send(c, refusal, false, true)) co_await linger(c);
      break;
    }
    auto request = std::make_shared<Request>();
    request->head = std::move(*parsed);
    const HttpRequestHead& head = request->head;
    const bool head_only = head.method == "HEAD";
    bool close_after = head.http10 || field_has_word(field_value(head, "Connection"), "close");

    // Refused or answered before any body is read: the connection closes unless there is none.
    auto framing = read_body_framing(head);
    bool admitted = false;
    std::optional<Answer> early = check_request(head, admitted);
    if (admitted) c.standing = Standing::kBusy;
    if (!early && !framing) {
      early = text_answer(framing.error().code == Errc::kUnavailable ? 501 : 400, framing.error().detail);
    }
    const BodyLimit limit = body_limit(head.path);
    if (!early && framing->kind == BodyKind::kLength && framing->length > limit.bytes) {
      early = text_answer(413, limit.refusal);
      early->close = true;
    }
    if (early) {
      const bool body_follows = !framing || framing->kind != BodyKind::kNone;
      const bool close = early->close || close_after || body_follows;
      const bool sent = co_await send(c, *early, head_only, close);
      if (sent && body_follows) co_await linger(c);
      if (!sent || close) break;
      continue;
    }

    if (framing->kind != BodyKind::kNone && field_has_word(field_value(head, "Expect"), "100-continue")) {
      const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto wrote = co_await asio::async_write(c.socket, asio::buffer(kContinue), kAwait);
      if (std::get<0>(wrote)) break;
    }
    bool too_large = false;
    auto body = co_await read_body(c, *framing, limit, too_large);
    if (!body) {
      if (!c.closed) {
        const Answer refusal =
            too_large ? text_answer(413, limit.refusal) : text_answer(400, "The body does not follow its framing");
        if (co_await send(c, refusal, head_only, true)) co_await linger(c);
      }
      break;
    }
    request->body = std::move(*body);
    settle(c);

    if (head.method == "GET" && head.path == "/_shell/events") {
      c.chunked = !head.http10;
      open_stream(connection);
      co_return;
    }
    // The route may take its time (a call waits for its answer): no deadline meanwhile.
    set_deadline(c, Clock::time_point::max());
    const Answer answer = co_await answer_on_route_thread(request);
    if (c.closed) co_return;
    close_after = close_after || answer.close || !plain_fields(answer);
    if (!co_await send(c, answer, head_only, close_after) || close_after) break;
  }
  close(c);
}

// ---- event streams ----

// At most half the places are streams: one more ends the oldest (its page opens it again), so
// streams never keep the page's calls out.
void LoopbackHost::Impl::open_stream(const ConnectionPtr& connection) {
  set_deadline(*connection, Clock::time_point::max());
  while (streams.size() >= stream_cap) {
    auto oldest = std::min_element(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
      return a.second->serial < b.second->serial;
    });
    close(*oldest->second);
  }
  connection->standing = Standing::kStream;
  streams.emplace(connection.get(), connection);
  // An HTTP/1.0 reader knows no chunks: its stream goes out as it is and ends with the connection.
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
      "Cache-Control: no-store\r\nContent-Type: text/event-stream\r\n";
  std::string head(kHead);
  head += connection->chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  connection->outgoing_bytes += head.size();
  connection->outgoing.push_back(std::move(head));
  write_stream(connection);
  asio::co_spawn(io, watch_stream_reader(connection), asio::detached);
}

// A reader that closed its side ends the stream at once; whatever else it sends is dropped.
asio::awaitable<void> LoopbackHost::Impl::watch_stream_reader(ConnectionPtr connection) {
  for (;;) {
    // Awaited in a statement of its own: g++ 12 miscompiles a co_await in a loop's condition.
    const std::size_t got = co_await read_some(*connection, kReadPiece, nullptr);
    if (got == 0) break;
  }
  close(*connection);
}

// `chunk` is what goes out in chunks, `plain` the same to an HTTP/1.0 reader.
void LoopbackHost::Impl::queue_on_stream(const ConnectionPtr& connection, const std::string& chunk,
                                         const std::string& plain) {
  if (connection->closed) return;
  std::string bytes = connection->chunked ? chunk : plain;
  // A reader that stopped reading: its stream ends rather than piling up.
  if (connection->outgoing_bytes + bytes.size() > kMaxStreamBacklog) {
    close(*connection);
    return;
  }
  connection->outgoing_bytes += bytes.size();
  connection->outgoing.push_back(std::move(bytes));
  if (!connection->writing) write_stream(connection);
}

void LoopbackHost::Impl::write_stream(const ConnectionPtr& connection) {
  if (connection->closed || connection->outgoing.empty()) {
    connection->writing = false;
    return;
  }
  connection->writing = true;
  asio::async_write(connection->socket, asio::buffer(connection->outgoing.front()),
                    [this, connection](asio::error_code error, std::size_t) {
                      if (connection->closed) return;
                      if (error) {
                        close(*connection);
                        return;
                      }
                      connection->outgoing_bytes -= connection->outgoing.front().size();
                      connection->outgoing.pop_front();
                      write_stream(connection);
                    });
}

// Nothing new on a stream: a comment, which the page ignores. Writing it is what finds a reader
// that went away without a word (the write after its connection closed fails).
asio::awaitable<void> LoopbackHost::Impl::check_readers() {
  static const std::string kComment = ":\n\n";
  static const std::string kCommentChunk = stream_chunk(kComment);
  for (;;) {
    reader_check.expires_after(kReaderCheck);
    auto waited = co_await reader_check.async_wait(kAwait);
    if (std::get<0>(waited)) co_return;
    for (const ConnectionPtr& stream : streams_now()) {
      if (!stream->wrote_since_check) queue_on_stream(stream, kCommentChunk, kComment);
      stream->wrote_since_check = false;
    }
  }
}

// ---- routes ----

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
  const Admission admission = admit_request(facts, port, SessionKeys{.token = options.token, .cookie_key = cookie_key});
  admitted = admission != Admission::kForbidden;
  switch (admission) {
    case Admission::kAllowed:
      return std::nullopt;
    case Admission::kGrantSession: {
      // The token goes on in the fragment, which the browser keeps to itself: the bridge takes
      // it from there and the address bar shows "/" again.
      Answer answer{.status = 303};
      answer.fields = {
          {"Set-Cookie", session_cookie_name(port) + "=" + cookie_key + "; HttpOnly; SameSite=Strict; Path=/"},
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
    if (stopping) return text_answer(503, kShuttingDownText);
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
    auto waited = co_await picks_check.async_wait(kAwait);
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
  emit_event(drag_event_name(event->kind), drag_payload(*event));
  return Answer{.status = 204};
}

LoopbackHost::LoopbackHost(app::AppCore& core, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(core, std::move(options))) {}

LoopbackHost::~LoopbackHost() { stop(); }

Result<std::uint16_t> LoopbackHost::start() {
  Impl& impl = *impl_;
  const std::string shown =
      impl.options.port == 0 ? std::string("127.0.0.1") : "127.0.0.1:" + std::to_string(impl.options.port);
  asio::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl.options.port);
  impl.acceptor.open(endpoint.protocol(), error);
  // A restart binds the port again while the previous program's connections linger.
  if (!error) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl.acceptor.bind(endpoint, error);
  if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    asio::error_code ignored;
    impl.acceptor.close(ignored);
    return fail(Errc::kIo, "could not listen on " + shown);
  }
  impl.port = impl.acceptor.local_endpoint(error).port();
  asio::co_spawn(impl.io, impl.accept_connections(), asio::detached);
  asio::co_spawn(impl.io, impl.check_readers(), asio::detached);
  if (impl.options.picked) asio::co_spawn(impl.io, impl.let_go_of_picks(), asio::detached);
  std::lock_guard lock(impl.loop_mutex);
  impl.loop_running = true;
  impl.loop_thread = std::thread([&impl] { impl.io.run(); });
  return impl.port;
}

std::string LoopbackHost::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?k=" + impl_->options.token;
}

const std::string& LoopbackHost::token() const { return impl_->options.token; }

const std::string& LoopbackHost::cookie_key() const { return impl_->cookie_key; }

void LoopbackHost::emit(std::string_view name, std::string_view payload_json) { impl_->emit_event(name, payload_json); }

void LoopbackHost::stop_accepting() {
  impl_->on_loop([this] {
    asio::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

void LoopbackHost::stop() {
  Impl& impl = *impl_;
  impl.stopping = true;
  impl.on_loop([&impl] {
    asio::error_code ignored;
    impl.acceptor.close(ignored);
    impl.reader_check.cancel();
    impl.picks_check.cancel();
    std::vector<ConnectionPtr> open;
    for (const auto& [key, connection] : impl.connections) open.push_back(connection);
    for (const ConnectionPtr& connection : open) impl.close(*connection);
  });
  // The routes still running end (a waiting call answers that the host is shutting down); their
  // answers find their connections closed.
  impl.routes.shutdown();
  std::thread loop;
  {
    std::lock_guard lock(impl.loop_mutex);
    impl.loop_running = false;
    loop = std::move(impl.loop_thread);
  }
  impl.io.stop();
  if (loop.joinable()) loop.join();
}

LoopbackLoad LoopbackHost::load() const {
  return LoopbackLoad{.connections = impl_->open_connections.load(),
                      .held_bytes = impl_->held_bytes.load(),
                      .most_held_bytes = impl_->most_held_bytes.load(),
                      .read_bytes = impl_->read_bytes.load(),
                      .picked_bytes = impl_->picked_bytes.load()};
}

}  // namespace korvane::shell
