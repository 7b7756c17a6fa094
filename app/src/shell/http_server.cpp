#include "http_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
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

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// The open connections allowed: the asked number, and never more than half the descriptors the
// process may open, so the rest of the program keeps the others.
std::size_t connection_cap(std::size_t asked) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return asked;
  return std::max<std::size_t>(1, std::min<std::size_t>(asked, limit.rlim_cur / 2));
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

Answer text_answer(int status, std::string_view text) {
  return Answer{.status = status, .fields = {}, .content_type = kTextPlain, .body = std::string(text), .close = false};
}

struct HttpServer::Impl {
  HttpServerOptions options;
  HttpHandlers handlers;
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

  Impl(HttpServerOptions o, HttpHandlers h) : options(std::move(o)), handlers(std::move(h)) {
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

asio::awaitable<void> HttpServer::Impl::accept_connections() {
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
Connection* HttpServer::Impl::make_way() {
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

asio::awaitable<void> HttpServer::Impl::watch(ConnectionPtr connection) {
  while (!connection->closed) {
    if (connection->deadline <= Clock::now()) {
      close(*connection);
      co_return;
    }
    connection->watchdog.expires_at(connection->deadline);
    co_await connection->watchdog.async_wait(kAwait);
  }
}

void HttpServer::Impl::close(Connection& connection) {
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
void HttpServer::Impl::count_held(Connection& connection, std::size_t bytes) {
  const std::size_t now = held_bytes.load(std::memory_order_relaxed) - connection.held + bytes;
  held_bytes.store(now, std::memory_order_relaxed);
  connection.held = bytes;
  if (now > most_held_bytes.load(std::memory_order_relaxed)) most_held_bytes.store(now, std::memory_order_relaxed);
}

void HttpServer::Impl::set_deadline(Connection& connection, Clock::time_point deadline) {
  connection.deadline = deadline;
  // The watchdog waits for the old deadline: it must look again now if the new one is earlier.
  if (deadline < connection.watchdog.expiry()) connection.watchdog.cancel();
}

// The bytes held for a connection as they are allocated: its unread bytes (given back when none
// are left, and cut down when they hold far more room than bytes) and `body_bytes` besides.
void HttpServer::Impl::settle(Connection& connection, std::size_t body_bytes) {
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
asio::awaitable<std::size_t> HttpServer::Impl::read_some(Connection& connection, std::size_t most, std::string* into) {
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
asio::awaitable<bool> HttpServer::Impl::read_more(Connection& connection, std::size_t most) {
  const std::size_t got = co_await read_some(connection, most, &connection.received);
  read_bytes.fetch_add(got, std::memory_order_relaxed);
  co_return got > 0;
}

// The body the framing announces, counted against the route's limit as it comes: nothing when
// the connection ended, failed or broke the framing, or (with `too_large`) when the body passed
// the limit, read no further than the piece that passed it.
asio::awaitable<std::optional<std::string>> HttpServer::Impl::read_body(Connection& connection,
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
asio::awaitable<bool> HttpServer::Impl::send(Connection& connection, const Answer& given, bool head_only, bool close) {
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
asio::awaitable<void> HttpServer::Impl::linger(Connection& connection) {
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
asio::awaitable<Answer> HttpServer::Impl::answer_on_route_thread(const std::shared_ptr<Request>& request) {
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary inside the co_await (g++ 12 destroys such temporaries twice).
  auto initiation = [this, executor, request](auto handler) {
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    routes.enqueue([this, executor, request, waiting] {
      auto answer = std::make_shared<Answer>(handlers.route(*request));
      asio::post(executor, [waiting, answer] { (*waiting)(std::move(*answer)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(initiation, asio::use_awaitable);
}

asio::awaitable<void> HttpServer::Impl::serve(ConnectionPtr connection) {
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
    std::optional<Answer> early = handlers.check(head, admitted);
    if (admitted) c.standing = Standing::kBusy;
    if (!early && !framing) {
      early = text_answer(framing.error().code == Errc::kUnavailable ? 501 : 400, framing.error().detail);
    }
    const BodyLimit limit = handlers.body_limit(head.path);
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

    if (head.method == "GET" && head.path == options.events_path) {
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
void HttpServer::Impl::open_stream(const ConnectionPtr& connection) {
  set_deadline(*connection, Clock::time_point::max());
  while (streams.size() >= stream_cap) {
    auto oldest = std::min_element(streams.begin(), streams.end(),
                                   [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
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
asio::awaitable<void> HttpServer::Impl::watch_stream_reader(ConnectionPtr connection) {
  for (;;) {
    // Awaited in a statement of its own: g++ 12 miscompiles a co_await in a loop's condition.
    const std::size_t got = co_await read_some(*connection, kReadPiece, nullptr);
    if (got == 0) break;
  }
  close(*connection);
}

// `chunk` is what goes out in chunks, `plain` the same to an HTTP/1.0 reader.
void HttpServer::Impl::queue_on_stream(const ConnectionPtr& connection, const std::string& chunk,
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

void HttpServer::Impl::write_stream(const ConnectionPtr& connection) {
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
asio::awaitable<void> HttpServer::Impl::check_readers() {
  static const std::string kComment = ":\n\n";
  static const std::string kCommentChunk = stream_chunk(kComment);
  for (;;) {
    reader_check.expires_after(options.reader_check);
    auto waited = co_await reader_check.async_wait(kAwait);
    if (std::get<0>(waited)) co_return;
    for (const ConnectionPtr& stream : streams_now()) {
      if (!stream->wrote_since_check) queue_on_stream(stream, kCommentChunk, kComment);
      stream->wrote_since_check = false;
    }
  }
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandlers handlers)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handlers))) {}

HttpServer::~HttpServer() { stop(); }

Result<std::uint16_t> HttpServer::start(std::uint16_t port) {
  Impl& impl = *impl_;
  const std::string shown = port == 0 ? std::string("127.0.0.1") : "127.0.0.1:" + std::to_string(port);
  asio::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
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
  std::lock_guard lock(impl.loop_mutex);
  impl.loop_running = true;
  impl.loop_thread = std::thread([&impl] { impl.io.run(); });
  return impl.port;
}

std::uint16_t HttpServer::port() const { return impl_->port; }

asio::io_context& HttpServer::io() { return impl_->io; }

void HttpServer::on_loop(const std::function<void()>& job) { impl_->on_loop(job); }

void HttpServer::emit(std::string_view name, std::string_view payload_json) { impl_->emit_event(name, payload_json); }

void HttpServer::stop_accepting() {
  impl_->on_loop([this] {
    asio::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

bool HttpServer::stopping() const { return impl_->stopping; }

void HttpServer::stop() {
  Impl& impl = *impl_;
  impl.stopping = true;
  impl.on_loop([&impl] {
    asio::error_code ignored;
    impl.acceptor.close(ignored);
    impl.reader_check.cancel();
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

HttpServerLoad HttpServer::load() const {
  return HttpServerLoad{.connections = impl_->open_connections.load(),
                        .held_bytes = impl_->held_bytes.load(),
                        .most_held_bytes = impl_->most_held_bytes.load(),
                        .read_bytes = impl_->read_bytes.load()};
}

}  // namespace korvane::shell
