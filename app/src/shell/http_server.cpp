// g++ 12 destroys a temporary passed into a co_await expression twice: whatever a co_await takes
// (a string, a function, an initiation) is passed as a named object, never built in place.
#include "http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "disk_work.hpp"
#include "slots.hpp"
#include "waiting_line.hpp"

namespace korvane::shell {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
// A connection is read this much at a time, into the loop's one scratch buffer: a connection
// keeps only what arrived.
constexpr std::size_t kReadPiece = 64 * 1024;
// A held body is written this much at a time, each piece within the idle timeout.
constexpr std::size_t kWritePiece = 256 * 1024;
// A body read from its source is read and written this much at a time: what a connection holds
// of it.
constexpr std::size_t kSourcePiece = 64 * 1024;
// The routes' threads: calls that wait for a task command's result each hold one. Routes that
// work on files never take them.
constexpr std::size_t kMaxRouteThreads = 64;
// The threads that work on files (the routes that open them, and the reads of the answers' bodies),
// apart from the routes' threads, so a disk that stalls holds up neither the loop nor the calls.
// A file has one job under way at a time, so a file whose disk stopped answering holds one.
constexpr std::size_t kDiskThreads = 32;
// The answer to a request whose file could not be reached in time.
constexpr std::string_view kDiskTooSlowText = "Korvane could not get to the file in time. Try again in a moment.";
// The answer to a request whose file finds no descriptor under the cap.
constexpr std::string_view kTooManyFilesText = "Korvane is sending too many files at once. Try again in a moment.";
// An event stream whose reader lets this much pile up unread is ended.
constexpr std::size_t kMaxStreamBacklog = 1024 * 1024;
// A connection closed before its request was read whole drops what still comes for at most this
// long and this many bytes first.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// After the process ran out of descriptors, accepting waits this long before it tries again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// The connections reset in the system's queue closed in a row before the loop's other work has
// its turn: a storm of them never holds up the connections being served.
constexpr std::size_t kResetRun = 256;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// The open connections allowed: the asked number, and never more than half the descriptors the
// process may open, so the rest of the program keeps the others.
std::size_t connection_cap(std::size_t asked) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return asked;
  return std::max<std::size_t>(1, std::min<std::size_t>(asked, limit.rlim_cur / 2));
}

// The reason phrases of the statuses the host writes; none for any other (the status line then
// ends with its blank, as HTTP allows).
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {204, "No Content"},
    {206, "Partial Content"},
    {303, "See Other"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {409, "Conflict"},
    {410, "Gone"},
    {408, "Request Timeout"},
    {413, "Payload Too Large"},
    {416, "Range Not Satisfiable"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

std::string_view reason_phrase(int status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return {};
}

// Every response says that no page may frame it and that nothing here tells another site where
// it came from.
constexpr std::string_view kSecurityFields = "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";

// Whether a field may be written as it is: a name of token characters and a value without
// CR, LF or NUL, which would end the field early and start another.
bool plain_field(std::string_view name, std::string_view value) {
  if (!is_token(name)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool plain_fields(const Response& response) {
  return std::all_of(response.fields.begin(), response.fields.end(),
                     [](const auto& field) { return plain_field(field.first, field.second); }) &&
         plain_field("Content-Type", response.content_type);
}

std::uint64_t body_size(const Response& response) {
  return response.source ? response.source->size() : response.body.size();
}

// The response's status line and fields.
std::string response_head(const Response& response, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason_phrase(response.status)) +
                    "\r\n" + std::string(kSecurityFields);
  bool keeping_said = false;
  for (const auto& [name, value] : response.fields) {
    out += name + ": " + value + "\r\n";
    keeping_said = keeping_said || same_no_case(name, "Cache-Control");
  }
  // Nothing is kept by a browser unless its route says it may be.
  if (!keeping_said) out += "Cache-Control: no-store\r\n";
  if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
  if (response.status != 204 && response.status != 304) {
    out += "Content-Length: " + std::to_string(body_size(response)) + "\r\n";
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

// A span of a file read with pread from the descriptor opened at the start, so a rename after it
// cannot change what is read. Before each piece it looks whether the file still has a name: one
// removed meanwhile (its chat cleared, its message deleted) is not read on.
class FileBody final : public BodySource {
 public:
  FileBody(int fd, std::uint64_t start, std::uint64_t length) : fd_(fd), start_(start), length_(length) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  std::uint64_t size() const override { return length_; }
  std::size_t open_files() const override { return 1; }
  Result<std::size_t> read(std::uint64_t offset, std::span<char> into) override {
    if (offset >= length_) return std::size_t{0};
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return fail(Errc::kIo, "could not read the file");
    if (info.st_nlink == 0) return fail(Errc::kGone, std::string(kFileRemovedText));
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), length_ - offset));
    for (;;) {
      const ssize_t got = ::pread(fd_, into.data(), want, static_cast<off_t>(start_ + offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(Errc::kIo, "could not read the file");
    }
  }

 private:
  int fd_;
  std::uint64_t start_;
  std::uint64_t length_;
};

class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  Result<std::size_t> read(std::uint64_t offset, std::span<char> into) override {
    if (offset >= text_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(into.size(), text_.size() - offset);
    std::memcpy(into.data(), text_.data() + offset, n);
    return n;
  }
  std::size_t held_bytes() const override { return text_.size(); }

 private:
  std::string text_;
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
  // Until then, while none of its bytes was read, its slot is fresh: it never makes way.
  Clock::time_point fresh_until = Clock::time_point::min();
  bool bytes_read = false;  // some of its bytes were read
  bool closed = false;
  std::uint64_t serial = 0;  // the order of arrival, and its slot's id
  std::string received{};    // read and not yet taken by a request
  std::size_t held = 0;      // what the server's count of held bytes has for this connection
  // An event stream's: what waits to be written, oldest first. The front is being written while
  // `writing`, and stays until its write's handler has run.
  std::deque<std::string> outgoing{};
  std::size_t outgoing_bytes = 0;
  bool writing = false;
  bool wrote_since_heartbeat = false;
  bool chunked = true;  // an event stream to an HTTP/1.0 reader is written as it is, not in chunks
};

using ConnectionPtr = std::shared_ptr<Connection>;

// A connection taken from the listening socket that waits for a slot, unread and in no slot.
// Shared with the look at its bytes under way, which may come back after it left the line.
struct Newcomer {
  Newcomer(tcp::socket s, Clock::time_point at) : socket(std::move(s)), accepted(at), line{.quiet_since = at} {}
  tcp::socket socket;
  Clock::time_point accepted{};
  // What was seen of it, for the line's policy (waiting_line.hpp). Its moment runs from when its
  // connection was made, for one that sent no byte, however long it waited to be accepted.
  InLine line{};
  bool gone = false;  // it left the line: admitted or closed
};

using NewcomerPtr = std::shared_ptr<Newcomer>;

// Whether bytes have come on a socket not read yet: a browser's head follows its connection at
// once.
bool bytes_came(tcp::socket& socket) {
  asio::error_code error;
  return socket.available(error) > 0 && !error;
}

// Whether a connection just taken from the system's queue failed before it sent a byte (it was
// reset while it waited: a connect-and-reset storm's). No answer can reach it; closed at once,
// before a socket, a place in the line or a slot is made for it, it costs the host only its
// taking and its closing.
bool failed_unheard(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// When a socket accepted `now` that has sent nothing was made: the system counts the time since it
// last received data, from the connection's making when none came. Now, when it does not say. Only
// bytes the server can read move that time: urgent ones are read as the others (see `start`).
Clock::time_point made_at(tcp::socket& socket, Clock::time_point now) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return now;
  return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// The file of an answer read from none (a name, not a temporary: see the top of this file).
const std::string& no_file() {
  static const std::string kNone;
  return kNone;
}

// The first piece of an answer's body, read with its route on the disk, in its file's turn, before
// its head is sent: a slow disk holds up the head (and a head that waits too long is a 503), never
// the body after it.
struct FirstPiece {
  std::shared_ptr<std::string> bytes{};  // none when not read
  Result<std::size_t> got = std::size_t{0};
};

// The response of a route that works on a file, and the first piece of its body.
struct DiskAnswer {
  Response response{};
  FirstPiece first{};
};

// A request on its way through the server, between the request check and the route.
struct Exchange {
  std::shared_ptr<Request> request{};
  bool head_only = false;  // HEAD: the response goes out without its body
  bool close_after = false;
  BodyFraming framing{};
  BodyLimit limit{};
  Credential credential = Credential::kNone;
  std::optional<std::string> file{};  // the file its route works on, when it does
};

}  // namespace

Result<std::shared_ptr<BodySource>> open_file_body(const std::string& path) {
  // O_NOFOLLOW: a link put in the file's place after it was checked is refused, not followed.
  // O_NONBLOCK: a fifo put there cannot hold up the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(Errc::kGone, std::string(kFileRemovedText));
    if (errno == ELOOP) return fail(Errc::kNotFound, "not a regular file");
    return fail(Errc::kIo, std::string(kFileUnreadText));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return fail(Errc::kIo, std::string(kFileUnreadText));
  }
  return file_body(fd, 0, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)));
}

Result<std::shared_ptr<BodySource>> file_body(int fd, std::uint64_t offset, std::uint64_t length) {
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (!regular || offset > size || length > size - offset) {
    ::close(fd);
    return fail(Errc::kIo, "could not open the file");
  }
  return std::shared_ptr<BodySource>(std::make_shared<FileBody>(fd, offset, length));
}

std::shared_ptr<BodySource> text_body(std::string text) { return std::make_shared<TextBody>(std::move(text)); }

Response text_response(int status, std::string_view text) {
  return Response{.status = status, .content_type = kTextPlain, .body = std::string(text)};
}

struct HttpServer::Impl {
  HttpServerOptions options;
  HttpHandlers handlers;
  std::uint16_t port = 0;
  // The open connections' slots: where each stands, and which makes way when they are taken.
  Slots slots;
  std::uint64_t arrivals = 0;
  // What each read takes from a socket before the bytes that came are copied to their connection.
  std::vector<char> scratch = std::vector<char>(kReadPiece);

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer heartbeat{io};
  // The newcomers that wait for a slot, oldest first (see `admit_waiting`), and whether a look at
  // them is posted. `line_timer` closes those that stay silent through their moment; the accepting
  // waits on `line_room` while the line is full.
  std::deque<NewcomerPtr> waiting{};
  // What was seen of them, in their order, as the line's policy takes it.
  std::vector<InLine> seen_in_line{};
  bool admission_posted = false;
  asio::steady_timer line_timer{io};
  asio::steady_timer line_room{io};
  std::thread loop_thread{};
  Threads routes{kMaxRouteThreads};
  DiskWork disk{io, kDiskThreads};
  // The route the disk threads run, which a thread left in a disk that stopped answering may
  // outlast.
  std::shared_ptr<const std::function<Response(Request&)>> file_route;

  // Whether the loop runs: before the start and after the stop, whatever is asked of it is done
  // on the calling thread. `loop_ended` is set once the loop's thread left the loop.
  std::mutex loop_mutex{};
  std::condition_variable loop_done{};
  bool loop_running = false;
  bool loop_ended = false;

  // The loop's alone.
  std::unordered_map<std::uint64_t, ConnectionPtr> connections{};  // by serial
  std::unordered_map<Connection*, ConnectionPtr> streams{};
  // The sources of the answers under way that hold files open, by connection. What a stop leaves
  // of them is let go of last, once the loop is gone, off the thread that ends the server.
  std::unordered_map<std::uint64_t, std::shared_ptr<BodySource>> answering{};

  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> held_bytes{0};
  std::atomic<std::size_t> most_held_bytes{0};
  std::atomic<std::uint64_t> read_bytes{0};
  std::atomic<std::uint64_t> heads{0};
  std::atomic<std::size_t> source_bytes{0};
  std::atomic<std::size_t> most_source_bytes{0};
  std::atomic<std::size_t> blocked_writes{0};
  std::atomic<std::uint64_t> accepted_connections{0};
  std::atomic<std::uint64_t> reset_in_queue{0};
  // waiting's size, for the load
  std::atomic<std::size_t> waiting_newcomers{0};
  std::atomic<bool> stopping{false};

  Impl(HttpServerOptions o, HttpHandlers h)
      : options(std::move(o)),
        handlers(std::move(h)),
        slots(connection_cap(options.max_connections)),
        file_route(std::make_shared<const std::function<Response(Request&)>>(handlers.route)) {}

  // Runs `job` on the loop's thread and waits for it; at once when the loop does not run. A job
  // posted just as the loop stops is run here instead, once the loop has ended.
  void on_loop(const std::function<void()>& job) {
    std::unique_lock lock(loop_mutex);
    if (!loop_running || loop_thread.get_id() == std::this_thread::get_id()) {
      lock.unlock();
      job();
      return;
    }
    struct Posted {
      std::atomic<bool> taken{false};
      bool done = false;
    };
    auto posted = std::make_shared<Posted>();
    asio::post(io, [this, posted, &job] {
      if (posted->taken.exchange(true)) return;
      job();
      std::lock_guard done_lock(loop_mutex);
      posted->done = true;
      loop_done.notify_all();
    });
    loop_done.wait(lock, [&] { return posted->done || loop_ended; });
    if (posted->done) return;
    lock.unlock();
    if (!posted->taken.exchange(true)) job();
  }

  // ---- connections ----
  asio::awaitable<void> accept_connections();
  std::size_t most_waiting() const;
  std::span<const InLine> line_now();
  bool room_in_line();
  NewcomerPtr closable();
  void look_when_bytes_come(const NewcomerPtr& newcomer);
  bool look(Newcomer& newcomer);
  void leave_line(const NewcomerPtr& newcomer, bool admitted);
  asio::awaitable<void> close_silent_waiting();
  void admit_waiting();
  void post_admission();
  void admit(const NewcomerPtr& newcomer, Standing standing);
  asio::awaitable<void> watch(ConnectionPtr connection);
  asio::awaitable<void> serve(ConnectionPtr connection);
  asio::awaitable<std::optional<HttpRequestHead>> read_head(Connection& connection, bool first);
  std::optional<Response> check(Connection& connection, Exchange& exchange);
  asio::awaitable<bool> respond_early(Connection& connection, const Exchange& exchange, const Response& response);
  asio::awaitable<bool> send_continue(Connection& connection, const Exchange& exchange);
  asio::awaitable<bool> receive_body(Connection& connection, Exchange& exchange);
  asio::awaitable<bool> read_more(Connection& connection, std::size_t most);
  asio::awaitable<std::size_t> read_some(Connection& connection, std::size_t most, std::string* into);
  Way::Kind make_way(Need need, std::uint64_t asking);
  void no_longer_fresh(Connection& connection);
  asio::awaitable<std::optional<std::string>> read_body(Connection& connection, const BodyFraming& framing,
                                                        const BodyLimit& limit, bool& too_large);
  asio::awaitable<bool> write_all(Connection& connection, std::string_view bytes);
  asio::awaitable<bool> wait_for_room(Connection& connection);
  asio::awaitable<bool> send(Connection& connection, const Response& response, bool head_only, bool close,
                             const std::string& file = no_file(), FirstPiece* first = nullptr);
  asio::awaitable<bool> send_source(Connection& connection, const std::shared_ptr<BodySource>& source,
                                    const std::string& file, FirstPiece* first);
  asio::awaitable<Result<std::size_t>> read_piece(const std::shared_ptr<BodySource>& source, std::uint64_t offset,
                                                  const std::shared_ptr<std::string>& piece, std::size_t want,
                                                  const std::string& file, Clock::time_point deadline);
  asio::awaitable<void> linger(Connection& connection);
  asio::awaitable<Response> respond_on_route_thread(const std::shared_ptr<Request>& request);
  asio::awaitable<DiskAnswer> respond_on_disk(const std::shared_ptr<Request>& request, const std::string& file,
                                              bool read_first);

  // ---- work on files ----
  asio::awaitable<bool> on_disk(const std::string& file, Place place, Clock::time_point deadline,
                                std::function<void()>& work);
  void let_go(std::uint64_t serial, const std::string& file, std::shared_ptr<BodySource>& source);
  void close(Connection& connection);
  void count_held(Connection& connection, std::size_t bytes);
  void count_source(std::ptrdiff_t bytes);
  void recount(Connection& connection, std::size_t body_bytes = 0);
  void set_deadline(Connection& connection, Clock::time_point deadline);

  // ---- event streams ----
  void open_stream(const ConnectionPtr& connection, bool page);
  asio::awaitable<void> watch_stream_reader(ConnectionPtr connection);
  void queue_on_stream(const ConnectionPtr& connection, const std::string& chunk, const std::string& plain);
  void write_stream(const ConnectionPtr& connection);
  asio::awaitable<void> beat();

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
        stream->wrote_since_heartbeat = true;
        queue_on_stream(stream, chunk, event);
      }
    });
  }
};

// ---- connections ----

asio::awaitable<void> HttpServer::Impl::accept_connections() {
  asio::steady_timer retry(io);
  std::size_t closed_in_a_row = 0;
  for (;;) {
    if (!acceptor.is_open()) co_return;
    if (waiting.size() >= most_waiting()) {
      // The line is full: once a connection comes, room is made for it if one waiting may be
      // closed. Else, while the line holds only newcomers that may not be closed yet, the rest
      // wait in the system's queue of connections, holding nothing here, until one of these leaves
      // or may be closed: at the latest when the earliest moment of those waiting ends.
      co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
      if (!acceptor.is_open()) co_return;
      if (!room_in_line()) {
        line_room.expires_at(Clock::time_point::max());
        co_await line_room.async_wait(kAwait);
        if (!acceptor.is_open()) co_return;
        continue;
      }
    }
    // The connections reset while they waited in the system's queue are closed as fast as they
    // are taken, so that a page's connection never waits in it behind a storm of them; the loop's
    // other work has its turn after every run of them, and after each connection given a place.
    if (closed_in_a_row == kResetRun) {
      closed_in_a_row = 0;
      co_await asio::post(io, kAwait);
      continue;
    }
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int failure = errno;
      if (failure == EAGAIN || failure == EWOULDBLOCK) {
        closed_in_a_row = 0;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
      } else if (failure != EINTR && failure != ECONNABORTED) {
        // Out of descriptors, most likely: they come back as connections end.
        retry.expires_after(kAcceptRetry);
        co_await retry.async_wait(kAwait);
      }
      continue;
    }
    accepted_connections.fetch_add(1, std::memory_order_relaxed);
    if (failed_unheard(fd)) {
      ::close(fd);
      reset_in_queue.fetch_add(1, std::memory_order_relaxed);
      ++closed_in_a_row;
      continue;
    }
    tcp::socket socket(io);
    asio::error_code error;
    socket.assign(tcp::v4(), fd, error);  // the host listens on 127.0.0.1 alone
    if (error) {
      ::close(fd);
      continue;
    }
    auto newcomer = std::make_shared<Newcomer>(std::move(socket), Clock::now());
    // One that sent nothing while it waited in the system's queue has had that much of its moment.
    if (!bytes_came(newcomer->socket)) newcomer->line.quiet_since = made_at(newcomer->socket, newcomer->accepted);
    waiting.push_back(newcomer);
    waiting_newcomers = waiting.size();
    // The line's timer waits for the earliest end of a silent newcomer's moment: this one's may be
    // earlier (it may be over already).
    if (newcomer->line.quiet_since + options.first_bytes_grace < line_timer.expiry()) line_timer.cancel();
    look_when_bytes_come(newcomer);
    admit_waiting();
    closed_in_a_row = 0;
    co_await asio::post(io, kAwait);
  }
}

std::size_t HttpServer::Impl::most_waiting() const { return line_bound(slots.caps().all); }

// What was seen of the waiting newcomers, oldest first, as the line's policy takes it.
std::span<const InLine> HttpServer::Impl::line_now() {
  seen_in_line.clear();
  for (const NewcomerPtr& newcomer : waiting) seen_in_line.push_back(newcomer->line);
  return seen_in_line;
}

// Whether one more newcomer may wait: when the line is full, the one the line's policy finds
// closable is closed; while it finds none, no one more is accepted.
bool HttpServer::Impl::room_in_line() {
  const std::size_t most = most_waiting();
  while (waiting.size() >= most) {
    const NewcomerPtr victim = closable();
    if (!victim) return false;
    leave_line(victim, false);
  }
  return true;
}

// The waiting newcomer the line's policy would close for room, looked at again first when it was
// silent or sent a part of a head: what came meanwhile (a whole head, the first bytes) is seen
// before it could be closed for room, and the policy asked again.
NewcomerPtr HttpServer::Impl::closable() {
  for (;;) {
    const auto at = shell::closable(line_now(), Clock::now(), options.first_bytes_grace);
    if (!at) return nullptr;
    const NewcomerPtr& newcomer = waiting[*at];
    const HeadSeen seen = newcomer->line.seen;
    if (seen == HeadSeen::kNothing || seen == HeadSeen::kPart) {
      if (look(*newcomer)) continue;
    }
    return newcomer;
  }
}

// Looks at what came of the newcomer's head once its first bytes come.
void HttpServer::Impl::look_when_bytes_come(const NewcomerPtr& newcomer) {
  newcomer->socket.async_wait(tcp::socket::wait_read, [this, newcomer](asio::error_code error) {
    if (error || newcomer->gone) return;
    look(*newcomer);
    if (newcomer->line.seen == HeadSeen::kEnded) leave_line(newcomer, false);
    admit_waiting();
    // It may be one that can be closed for room now.
    line_room.cancel();
  });
}

// Looks at what came of the newcomer's head without reading it (its connection reads it once it
// has a slot): a whole head is checked here. Whether what was seen of it changed.
bool HttpServer::Impl::look(Newcomer& newcomer) {
  const InLine before = newcomer.line;
  InLine& line = newcomer.line;
  const ssize_t got = ::recv(newcomer.socket.native_handle(), scratch.data(), scratch.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) {
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) line.seen = HeadSeen::kEnded;
    return line.seen != before.seen;
  }
  HeadScanner scanner;
  const std::string_view came(scratch.data(), static_cast<std::size_t>(got));
  const auto scanned = scanner.scan(came);
  line.seen = HeadSeen::kRefused;
  if (scanned == HeadScanner::State::kMore) line.seen = HeadSeen::kPart;
  if (scanned == HeadScanner::State::kComplete) {
    if (auto head = parse_request_head(came.substr(0, scanner.length()))) {
      Credential credential = Credential::kNone;
      handlers.check(*head, credential);
      if (credential != Credential::kNone) {
        line.seen = HeadSeen::kChecked;
        line.token = credential == Credential::kToken;
      }
    }
  }
  return line.seen != before.seen || line.token != before.token;
}

// The newcomer leaves the line, to take its slot or closed; the accepting goes on if it waited
// for room.
void HttpServer::Impl::leave_line(const NewcomerPtr& newcomer, bool admitted) {
  newcomer->gone = true;
  asio::error_code ignored;
  // A look still waiting for its bytes ends (it finds the newcomer gone).
  newcomer->socket.cancel(ignored);
  if (!admitted) newcomer->socket.close(ignored);
  std::erase(waiting, newcomer);
  waiting_newcomers = waiting.size();
  line_room.cancel();
}

// A newcomer that stays silent through its moment while it waits is closed: a browser's head
// follows its connection at once.
asio::awaitable<void> HttpServer::Impl::close_silent_waiting() {
  for (;;) {
    line_timer.expires_at(next_moment_end(line_now(), options.first_bytes_grace));
    auto waited = co_await line_timer.async_wait(kAwait);
    if (stopping) co_return;
    // Cancelled: a newcomer whose moment ends sooner joined the line.
    if (std::get<0>(waited)) continue;
    const Clock::time_point now = Clock::now();
    std::vector<NewcomerPtr> leaving;
    for (const NewcomerPtr& newcomer : waiting) {
      if (!silent_past_its_moment(newcomer->line, now, options.first_bytes_grace)) continue;
      // Bytes came just now, and their look is on its way: it is taken here.
      look(*newcomer);
      const HeadSeen seen = newcomer->line.seen;
      if (seen == HeadSeen::kNothing || seen == HeadSeen::kEnded) leaving.push_back(newcomer);
    }
    for (const NewcomerPtr& newcomer : leaving) leave_line(newcomer, false);
    admit_waiting();
  }
}

// Gives the waiting newcomers the slots there are, or that connections that may make way leave,
// in the line's order (`next_in_line`), and never waits: the loop goes on accepting and serving
// meanwhile. One that waited its whole moment without sending a byte is closed instead.
void HttpServer::Impl::admit_waiting() {
  for (;;) {
    const auto next = next_in_line(line_now(), Clock::now(), options.first_bytes_grace);
    if (!next) return;
    if (make_way(next->need, 0) != Way::Kind::kRoom) return;
    const NewcomerPtr newcomer = waiting[next->at];
    // A silent one is looked at once more: its first bytes may have come just now.
    if (next->close && (newcomer->line.seen != HeadSeen::kNothing || !look(*newcomer))) {
      leave_line(newcomer, false);
    } else if (!next->close) {
      admit(newcomer, next->standing);
    }
  }
}

// Looks at the waiting newcomers again once the loop is done with what it does now (a slot was let
// go, or one stopped being fresh).
void HttpServer::Impl::post_admission() {
  if (waiting.empty() || admission_posted) return;
  admission_posted = true;
  asio::post(io, [this] {
    admission_posted = false;
    admit_waiting();
  });
}

// A newcomer takes its slot, as what its head showed where it waited (if it was checked there):
// its moment runs on from its connection's making, its head's time from when it was accepted.
void HttpServer::Impl::admit(const NewcomerPtr& newcomer, Standing standing) {
  leave_line(newcomer, true);
  tcp::socket socket = std::move(newcomer->socket);
  // A response is written as its head and then its body: without this the body of a small
  // response waits for the browser's delayed acknowledgement (about 40 ms on Linux).
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Reads take what has come and wait for more only when nothing has (read_some).
  socket.non_blocking(true, ignored);
  // The socket takes more only once all it was given has been sent: a reader that does not
  // read holds at most one write in the kernel (one segment), not megabytes (so a file removed
  // meanwhile no longer reaches it from a queue), and an answer is written whole, and the next
  // request read, only once all but its last write has been sent: answers to requests sent
  // ahead never pile up behind one that is not being read.
  const int unsent_mark = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_mark, sizeof unsent_mark);
  auto connection = std::make_shared<Connection>(std::move(socket), ++arrivals);
  connection->deadline = newcomer->accepted + options.head_timeout;
  connection->fresh_until = newcomer->line.quiet_since + options.first_bytes_grace;
  connections.emplace(connection->serial, connection);
  slots.add(connection->serial, standing);
  open_connections = connections.size();
  asio::co_spawn(io, watch(connection), asio::detached);
  asio::co_spawn(io, serve(connection), asio::detached);
}

// Closes the connections the slots' policy picks until `need` of connection `asking` has room:
// room, or that only fresh connections could make way (wait), or that none may (refuse).
Way::Kind HttpServer::Impl::make_way(Need need, std::uint64_t asking) {
  for (;;) {
    const Way way = slots.make_way(need, asking);
    if (way.kind != Way::Kind::kEvict) return way.kind;
    close(*connections.at(way.evicted));
  }
}

// A connection's slot stops being fresh once its first bytes were read or its moment passed: a
// newcomer waiting for room looks again.
void HttpServer::Impl::no_longer_fresh(Connection& connection) {
  if (!slots.fresh(connection.serial)) return;
  slots.set_fresh(connection.serial, false);
  post_admission();
}

// Closes the connection once its deadline passes, and ends its fresh moment.
asio::awaitable<void> HttpServer::Impl::watch(ConnectionPtr connection) {
  while (!connection->closed) {
    const Clock::time_point now = Clock::now();
    if (connection->deadline <= now) {
      close(*connection);
      co_return;
    }
    const bool fresh = connection->fresh_until > now && !connection->bytes_read;
    if (!fresh) no_longer_fresh(*connection);
    connection->watchdog.expires_at(fresh ? std::min(connection->deadline, connection->fresh_until)
                                          : connection->deadline);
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
  // A stream's write still under way holds the front buffer until its handler runs.
  if (!connection.writing) connection.outgoing.clear();
  streams.erase(&connection);
  slots.remove(connection.serial);
  connections.erase(connection.serial);
  open_connections = connections.size();
  post_admission();
}

// Only the loop changes the counts; others read them.
void HttpServer::Impl::count_held(Connection& connection, std::size_t bytes) {
  const std::size_t now = held_bytes.load(std::memory_order_relaxed) - connection.held + bytes;
  held_bytes.store(now, std::memory_order_relaxed);
  connection.held = bytes;
  if (now > most_held_bytes.load(std::memory_order_relaxed)) most_held_bytes.store(now, std::memory_order_relaxed);
}

void HttpServer::Impl::count_source(std::ptrdiff_t bytes) {
  const std::size_t now = source_bytes.load(std::memory_order_relaxed) + static_cast<std::size_t>(bytes);
  source_bytes.store(now, std::memory_order_relaxed);
  if (now > most_source_bytes.load(std::memory_order_relaxed)) most_source_bytes.store(now, std::memory_order_relaxed);
}

void HttpServer::Impl::set_deadline(Connection& connection, Clock::time_point deadline) {
  connection.deadline = deadline;
  // The watchdog waits for the old deadline: it must look again now if the new one is earlier.
  if (deadline < connection.watchdog.expiry()) connection.watchdog.cancel();
}

// Counts again the bytes held for a connection as they are allocated: its unread bytes (given
// back when none are left, and cut down when they hold far more room than bytes) and
// `body_bytes` besides.
void HttpServer::Impl::recount(Connection& connection, std::size_t body_bytes) {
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
    if (got > 0 && !connection.bytes_read) {
      connection.bytes_read = true;
      no_longer_fresh(connection);
    }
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

// The next request's head, taken from the front of `received`. A new connection's deadline runs
// from its opening; a keep-alive one may sit idle a while, and then has as long for the head as a
// new one from the head's first byte. Nothing when the connection ended, failed or timed out, or
// when the head was refused (431, 400: the refusal is sent here).
asio::awaitable<std::optional<HttpRequestHead>> HttpServer::Impl::read_head(Connection& c, bool first) {
  if (!first) set_deadline(c, Clock::now() + (c.received.empty() ? options.idle_timeout : options.head_timeout));
  slots.set(c.serial, idle(slots.standing(c.serial)));
  HeadScanner scanner;
  auto scanned = scanner.scan(c.received);
  while (scanned == HeadScanner::State::kMore) {
    const bool begun = !c.received.empty();
    recount(c);
    if (!co_await read_more(c, kMaxHeadBytes + 1 - std::min(kMaxHeadBytes, c.received.size()))) break;
    if (!begun && !first) set_deadline(c, Clock::now() + options.head_timeout);
    scanned = scanner.scan(c.received);
  }
  recount(c);
  if (scanned == HeadScanner::State::kMore) co_return std::nullopt;
  if (scanned == HeadScanner::State::kTooLarge) {
    const Response refusal = text_response(431, "The request's head is too large");
    if (co_await send(c, refusal, false, true)) co_await linger(c);
    co_return std::nullopt;
  }
  auto parsed = parse_request_head(std::string_view(c.received).substr(0, scanner.length()));
  c.received.erase(0, scanner.length());
  recount(c);
  if (!parsed) {
    const Response refusal = text_response(400, parsed.error().detail);
    if (co_await send(c, refusal, false, true)) co_await linger(c);
    co_return std::nullopt;
  }
  heads.fetch_add(1, std::memory_order_relaxed);
  co_return std::move(*parsed);
}

// The request check and the framing, before any body is read: a response when the request goes
// no further. A request that passed the check takes its standing; one more cookie-only connection
// than their share evicts another.
std::optional<Response> HttpServer::Impl::check(Connection& c, Exchange& exchange) {
  const HttpRequestHead& head = exchange.request->head;
  exchange.head_only = head.method == "HEAD";
  exchange.close_after = head.http10 || field_has_word(field_value(head, "Connection"), "close");
  auto framing = read_body_framing(head);
  std::optional<Response> early = handlers.check(head, exchange.credential);
  if (exchange.credential != Credential::kNone) {
    const Standing standing = admitted(slots.standing(c.serial), exchange.credential == Credential::kToken);
    if (is_cookie_only(standing)) make_way(Need::kCookieOnly, c.serial);
    slots.set(c.serial, standing);
  }
  if (!early && !framing) {
    early = text_response(framing.error().code == Errc::kUnavailable ? 501 : 400, framing.error().detail);
  }
  if (early) {
    // Whether a body follows decides whether the connection can stay: with a framing that could
    // not be read, one may.
    exchange.framing = framing ? *framing : BodyFraming{.kind = BodyKind::kChunked};
    return early;
  }
  exchange.framing = *framing;
  // A GET or HEAD carries no body: one that announces one would make the server wait for it.
  const bool reads = head.method == "GET" || exchange.head_only;
  const bool has_body =
      framing->kind == BodyKind::kChunked || (framing->kind == BodyKind::kLength && framing->length > 0);
  if (reads && has_body) {
    Response refusal = text_response(400, "A GET or HEAD request has no body");
    refusal.close = true;
    return refusal;
  }
  exchange.limit = handlers.body_limit(head);
  exchange.request->claim = std::move(exchange.limit.claim);
  if (handlers.file) exchange.file = handlers.file(head);
  if (framing->kind == BodyKind::kLength && framing->length > exchange.limit.bytes) {
    Response refusal = text_response(exchange.limit.status, exchange.limit.refusal);
    refusal.close = true;
    return refusal;
  }
  return std::nullopt;
}

// A request refused or responded to before its body was read: the connection closes unless there is
// no body. False when the connection is done.
asio::awaitable<bool> HttpServer::Impl::respond_early(Connection& c, const Exchange& exchange,
                                                      const Response& response) {
  const bool body_follows = exchange.framing.kind != BodyKind::kNone;
  const bool close = response.close || exchange.close_after || body_follows;
  const bool sent = co_await send(c, response, exchange.head_only, close);
  if (sent && body_follows) co_await linger(c);
  co_return sent && !close;
}

// "100 Continue" to a client that waits for it before it sends its body; false when the
// connection failed.
asio::awaitable<bool> HttpServer::Impl::send_continue(Connection& c, const Exchange& exchange) {
  if (exchange.framing.kind == BodyKind::kNone ||
      !field_has_word(field_value(exchange.request->head, "Expect"), "100-continue")) {
    co_return true;
  }
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_return co_await write_all(c, kContinue);
}

// Reads the request's body into it; a body past its limit or breaking its framing is refused
// here (413, 400). False when the connection is done.
asio::awaitable<bool> HttpServer::Impl::receive_body(Connection& c, Exchange& exchange) {
  bool too_large = false;
  auto body = co_await read_body(c, exchange.framing, exchange.limit, too_large);
  if (!body) {
    if (!c.closed) {
      const Response refusal = too_large ? text_response(exchange.limit.status, exchange.limit.refusal)
                                         : text_response(400, "The body does not follow its framing");
      if (co_await send(c, refusal, exchange.head_only, true)) co_await linger(c);
    }
    co_return false;
  }
  exchange.request->body = std::move(*body);
  recount(c);
  co_return true;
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
      recount(connection, heap_bytes(body));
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
      recount(connection, heap_bytes(body));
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

// Writes all of `bytes`: what the socket takes at once, and whenever it takes nothing, what it
// takes once it has room again. False when the connection failed or was closed. Nothing is
// written from the bytes while it waits, so they need only live until it returns.
asio::awaitable<bool> HttpServer::Impl::write_all(Connection& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    if (connection.closed) co_return false;
    asio::error_code error;
    const std::size_t wrote = connection.socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      if (!co_await wait_for_room(connection)) co_return false;
      continue;
    }
    if (error) co_return false;
    bytes.remove_prefix(wrote);
  }
  co_return true;
}

// Waits until the connection's socket takes more (counted among the writes blocked by their
// readers meanwhile); false when the connection failed or was closed.
asio::awaitable<bool> HttpServer::Impl::wait_for_room(Connection& connection) {
  blocked_writes.fetch_add(1, std::memory_order_relaxed);
  auto waited = co_await connection.socket.async_wait(tcp::socket::wait_write, kAwait);
  blocked_writes.fetch_sub(1, std::memory_order_relaxed);
  co_return !std::get<0>(waited) && !connection.closed;
}

// Writes the response a piece at a time, each piece within the idle timeout; false when the
// connection failed. A body read from its source begins with `first`, when its first piece was
// read before.
asio::awaitable<bool> HttpServer::Impl::send(Connection& connection, const Response& given, bool head_only, bool close,
                                             const std::string& file, FirstPiece* first) {
  // Every head is written here: a field that could not be written as it is (it would end early
  // and start another) makes the response a bare 500, and the connection closes after it.
  static const Response kUnwritable{.status = 500};
  const bool plain = plain_fields(given);
  const Response& response = plain ? given : kUnwritable;
  const std::string head = response_head(response, close || !plain);
  const std::string_view body = head_only || response.source ? std::string_view() : std::string_view(response.body);
  // A held body counts as held while it is written.
  count_source(static_cast<std::ptrdiff_t>(body.size()));
  bool sent = true;
  for (std::string_view part : {std::string_view(head), body}) {
    while (sent && !part.empty()) {
      set_deadline(connection, Clock::now() + options.idle_timeout);
      const std::size_t piece = std::min(part.size(), kWritePiece);
      sent = co_await write_all(connection, part.substr(0, piece));
      part.remove_prefix(piece);
    }
  }
  count_source(-static_cast<std::ptrdiff_t>(body.size()));
  if (!sent) co_return false;
  if (response.source && !head_only) co_return co_await send_source(connection, response.source, file, first);
  co_return true;
}

// A body read from its source a piece at a time, each piece written before the next is read: a
// connection holds one piece at most. A source that fails or ends before its length ends the
// connection, so the client sees a cut response rather than a whole one. The pieces are read on
// the disk threads, in the turns of the answer's file, while the loop serves the other
// connections; a read that does not come back within the connection's deadline cuts the answer.
asio::awaitable<bool> HttpServer::Impl::send_source(Connection& connection, const std::shared_ptr<BodySource>& source,
                                                    const std::string& file, FirstPiece* first) {
  const std::uint64_t size = source->size();
  const std::size_t source_held = source->held_bytes();
  count_source(static_cast<std::ptrdiff_t>(source_held));
  // Shared with the read under way, which may outlast the connection.
  const bool first_read = first != nullptr && first->bytes;
  auto piece = first_read ? first->bytes : std::make_shared<std::string>();
  count_source(static_cast<std::ptrdiff_t>(piece->size()));
  bool whole = true;
  for (std::uint64_t sent = 0; sent < size;) {
    if (piece->empty()) {
      piece->resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSourcePiece, size)));
      count_source(static_cast<std::ptrdiff_t>(piece->size()));
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), size - sent));
    Result<std::size_t> got = std::size_t{0};
    if (sent == 0 && first_read) {
      got = std::move(first->got);
    } else {
      // The connection's deadline stays where it was while the disk reads.
      got = co_await read_piece(source, sent, piece, want, file, connection.deadline);
    }
    if (connection.closed || !got || *got == 0) {
      whole = false;
      break;
    }
    set_deadline(connection, Clock::now() + options.idle_timeout);
    if (!co_await write_all(connection, std::string_view(piece->data(), *got))) {
      whole = false;
      break;
    }
    sent += *got;
  }
  count_source(-static_cast<std::ptrdiff_t>(piece->size() + source_held));
  co_return whole;
}

// Reads `want` bytes from `offset` of the source into the piece on one of the disk threads, and
// comes back to the loop with how many; an error when the read did not come back by `deadline`
// (the piece is then the read's alone).
asio::awaitable<Result<std::size_t>> HttpServer::Impl::read_piece(const std::shared_ptr<BodySource>& source,
                                                                  std::uint64_t offset,
                                                                  const std::shared_ptr<std::string>& piece,
                                                                  std::size_t want, const std::string& file,
                                                                  Clock::time_point deadline) {
  auto got = std::make_shared<Result<std::size_t>>(std::size_t{0});
  std::function<void()> work = [source, offset, piece, want, got] {
    *got = source->read(offset, std::span<char>(piece->data(), want));
  };
  const bool done = co_await on_disk(file, Place::kInLine, deadline, work);
  Result<std::size_t> out = done ? std::move(*got) : fail(Errc::kIo, "the disk did not answer in time");
  co_return out;
}

// After a response that ends a connection whose request was not read whole: closing at once would
// reset the connection under a client still sending, which then loses the response. The server
// says it is done and drops what still comes, for a short while and up to a bound, before it
// closes.
asio::awaitable<void> HttpServer::Impl::linger(Connection& connection) {
  asio::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  set_deadline(connection, Clock::now() + kLingerTime);
  // On its way out: it is evicted first when every slot is taken.
  slots.set(connection.serial, Standing::kUnauthenticated);
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    const std::size_t got = co_await read_some(connection, kLingerBytes - dropped, nullptr);
    if (got == 0) break;
    dropped += got;
  }
}

// Runs the route on one of its threads and takes the response back to the loop.
asio::awaitable<Response> HttpServer::Impl::respond_on_route_thread(const std::shared_ptr<Request>& request) {
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [this, executor, request](auto handler) {
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    routes.enqueue([this, executor, request, waiting] {
      auto response = std::make_shared<Response>(handlers.route(*request));
      asio::post(executor, [waiting, response] { (*waiting)(std::move(*response)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(initiation,
                                                                                         asio::use_awaitable);
}

// Runs a route that works on a file on a disk thread, in the file's turn, and takes its response
// back to the loop; past the wait for files the answer is 503 and the route's response, when it
// comes, is dropped (its file closed). With `read_first`, the first piece of a body read from its
// source is read in the same turn: the answer's head goes out only once its body can follow.
asio::awaitable<DiskAnswer> HttpServer::Impl::respond_on_disk(const std::shared_ptr<Request>& request,
                                                              const std::string& file, bool read_first) {
  auto answer = std::make_shared<DiskAnswer>();
  std::function<void()> work = [route = file_route, request, answer, read_first] {
    answer->response = (*route)(*request);
    const std::shared_ptr<BodySource>& source = answer->response.source;
    if (!read_first || !source || source->size() == 0) return;
    auto piece = std::make_shared<std::string>(std::min<std::uint64_t>(kSourcePiece, source->size()), '\0');
    Result<std::size_t> got = source->read(0, std::span<char>(piece->data(), piece->size()));
    if (!got || *got == 0) {
      // No head without its body: the answer is the sentence instead, and its file is let go of
      // here, in its turn.
      const bool removed = !got && got.error().code == Errc::kGone;
      answer->response = text_response(removed ? 410 : 503, removed ? kFileRemovedText : kFileUnreadText);
      return;
    }
    answer->first.got = std::move(got);
    answer->first.bytes = std::move(piece);
  };
  // A new answer goes ahead of the reads of the answers under way on its file: its wait is bounded,
  // theirs only by their connections' deadlines.
  const bool done = co_await on_disk(file, Place::kAhead, Clock::now() + options.file_wait, work);
  DiskAnswer out;
  if (done) {
    out = std::move(*answer);
  } else {
    out.response = text_response(503, kDiskTooSlowText);
  }
  co_return out;
}

// ---- work on files ----

// Runs `work` on a disk thread, one job of `file` at a time: a file whose disk stopped answering
// holds one thread however many ask for it, and the others wait here, holding none. Comes back to
// the loop once the work was done, or at `deadline` when that comes first: whether it was done.
// The work is taken from `work`.
asio::awaitable<bool> HttpServer::Impl::on_disk(const std::string& file, Place place, Clock::time_point deadline,
                                                std::function<void()>& work) {
  auto initiation = [this, file, place, deadline, work = std::move(work)](auto handler) mutable {
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    disk.run(std::move(file), place, deadline, std::move(work),
             [this, waiting](bool done) { asio::post(io, [waiting, done] { (*waiting)(done); }); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiation, asio::use_awaitable);
}

// An answer is done with its source: one that holds files open is let go of on a disk thread, in
// its file's turn, never here, since a close may wait on the disk (network and FUSE file systems
// flush on close) and the loop serves everyone.
void HttpServer::Impl::let_go(std::uint64_t serial, const std::string& file, std::shared_ptr<BodySource>& source) {
  answering.erase(serial);
  if (source && source->open_files() > 0) disk.release(file, std::move(source));
  source.reset();
}

// A connection's requests one after another: the head, the request check and framing, the body,
// then an event stream or the route's response.
asio::awaitable<void> HttpServer::Impl::serve(ConnectionPtr connection) {
  Connection& c = *connection;
  for (bool first = true; !c.closed; first = false) {
    auto head = co_await read_head(c, first);
    if (!head) break;
    Exchange exchange{.request = std::make_shared<Request>()};
    exchange.request->head = std::move(*head);
    if (const std::optional<Response> early = check(c, exchange)) {
      if (!co_await respond_early(c, exchange, *early)) break;
      continue;
    }
    if (!co_await send_continue(c, exchange)) break;
    if (!co_await receive_body(c, exchange)) break;

    const HttpRequestHead& request_head = exchange.request->head;
    if (request_head.method == "GET" && request_head.path == options.events_path) {
      c.chunked = !request_head.http10;
      open_stream(connection, exchange.credential == Credential::kToken);
      co_return;
    }
    // The route may take its time (a call waits for its response): no deadline meanwhile. A route
    // that works on a file has a wait of its own.
    set_deadline(c, Clock::time_point::max());
    DiskAnswer answer;
    if (exchange.file) {
      answer = co_await respond_on_disk(exchange.request, *exchange.file, !exchange.head_only);
    } else {
      answer.response = co_await respond_on_route_thread(exchange.request);
    }
    Response& response = answer.response;
    const std::string file = exchange.file.value_or(std::string());
    if (response.source && response.source->open_files() > 0) answering[c.serial] = response.source;
    if (c.closed) {
      let_go(c.serial, file, response.source);
      co_return;
    }
    // The answer's open file counts against the cap as a connection does, while the answer holds it.
    if (const std::size_t files = response.source ? response.source->open_files() : 0; files > 0) {
      slots.set_files(c.serial, files);
      if (make_way(Need::kFile, c.serial) != Way::Kind::kRoom) {
        let_go(c.serial, file, response.source);
        response = text_response(503, kTooManyFilesText);
        slots.set_files(c.serial, 0);
      }
    }
    const bool close_after = exchange.close_after || response.close || !plain_fields(response);
    const bool sent = co_await send(c, response, exchange.head_only, close_after, file, &answer.first);
    let_go(c.serial, file, response.source);
    slots.set_files(c.serial, 0);
    if (!sent || close_after) break;
  }
  close(c);
}

// ---- event streams ----

// The page's streams (opened with the token's ticket) and cookie-only ones each take at most half
// the slots: one more of a kind ends the oldest of that kind (its page opens it again), so
// streams never keep the page's calls out, and cookie-only streams never end the page's.
void HttpServer::Impl::open_stream(const ConnectionPtr& connection, bool page) {
  set_deadline(*connection, Clock::time_point::max());
  if (!page) make_way(Need::kCookieOnly, connection->serial);
  make_way(page ? Need::kPageStream : Need::kCookieStream, connection->serial);
  slots.set(connection->serial, page ? Standing::kPageStream : Standing::kCookieStream);
  streams.emplace(connection.get(), connection);
  // An HTTP/1.0 reader knows no chunks: its stream goes out as it is and ends with the connection.
  std::string head = "HTTP/1.1 200 OK\r\n" + std::string(kSecurityFields) +
                     "Cache-Control: no-store\r\nContent-Type: text/event-stream\r\n";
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
  // The front buffer stays where it is until this handler runs, even when the stream is closed
  // meanwhile: only then is it let go.
  asio::async_write(connection->socket, asio::buffer(connection->outgoing.front()),
                    [this, connection](asio::error_code error, std::size_t) {
                      connection->writing = false;
                      if (connection->closed) {
                        connection->outgoing.clear();
                        return;
                      }
                      if (error) {
                        close(*connection);
                        return;
                      }
                      connection->outgoing_bytes -= connection->outgoing.front().size();
                      connection->outgoing.pop_front();
                      write_stream(connection);
                    });
}

// Nothing new on a stream for a heartbeat: a comment, which the page ignores. Writing it is what
// finds a reader that went away without a word (the write after its connection closed fails).
asio::awaitable<void> HttpServer::Impl::beat() {
  static const std::string kComment = ":\n\n";
  static const std::string kCommentChunk = stream_chunk(kComment);
  for (;;) {
    heartbeat.expires_after(options.heartbeat);
    auto waited = co_await heartbeat.async_wait(kAwait);
    if (std::get<0>(waited)) co_return;
    for (const ConnectionPtr& stream : streams_now()) {
      if (!stream->wrote_since_heartbeat) queue_on_stream(stream, kCommentChunk, kComment);
      stream->wrote_since_heartbeat = false;
    }
  }
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandlers handlers)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handlers))) {}

HttpServer::~HttpServer() {
  stop();
  // The answers the stop left under way go with the loop; their files are let go of after it, on
  // a thread of their own, which nothing waits for (a close may wait on the disk).
  auto left = std::exchange(impl_->answering, {});
  impl_.reset();
  if (!left.empty()) std::thread([left = std::move(left)]() mutable { left.clear(); }).detach();
}

Result<std::uint16_t> HttpServer::start(std::uint16_t port) {
  Impl& impl = *impl_;
  const std::string shown = port == 0 ? std::string("127.0.0.1") : "127.0.0.1:" + std::to_string(port);
  asio::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl.acceptor.open(endpoint.protocol(), error);
  // A restart binds the port again while the previous program's connections linger.
  if (!error) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  // HTTP has no urgent data: a byte sent as urgent is read where it came, as any other, by every
  // connection accepted here (they take the option from the listening socket as they are made, so
  // what came while they waited in the system's queue is read so too). Left apart, it would be a
  // byte no read takes that still tells the system data came: a newcomer that sent nothing else
  // would look silent with its moment running anew at each such byte, and never be closed for room.
  // Read, it is a part of a head or a refused one, as any stranger's bytes.
  if (!error) impl.acceptor.set_option(asio::socket_base::out_of_band_inline(true), error);
  if (!error) impl.acceptor.bind(endpoint, error);
  if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
  // The accepting takes the system's queue until it finds it empty (accept_connections).
  if (!error) impl.acceptor.native_non_blocking(true, error);
  if (error) {
    asio::error_code ignored;
    impl.acceptor.close(ignored);
    return fail(Errc::kIo, "could not listen on " + shown);
  }
  impl.port = impl.acceptor.local_endpoint(error).port();
  asio::co_spawn(impl.io, impl.accept_connections(), asio::detached);
  asio::co_spawn(impl.io, impl.close_silent_waiting(), asio::detached);
  asio::co_spawn(impl.io, impl.beat(), asio::detached);
  std::lock_guard lock(impl.loop_mutex);
  impl.loop_running = true;
  impl.loop_thread = std::thread([&impl] {
    impl.io.run();
    std::lock_guard ended(impl.loop_mutex);
    impl.loop_ended = true;
    impl.loop_done.notify_all();
  });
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
    // The accepting may wait for room in the line: it ends.
    impl_->line_room.cancel();
  });
}

bool HttpServer::stopping() const { return impl_->stopping; }

void HttpServer::stop() {
  Impl& impl = *impl_;
  impl.stopping = true;
  impl.on_loop([&impl] {
    asio::error_code ignored;
    impl.acceptor.close(ignored);
    while (!impl.waiting.empty()) impl.leave_line(impl.waiting.front(), false);
    impl.line_timer.cancel();
    impl.line_room.cancel();
    impl.heartbeat.cancel();
    std::vector<ConnectionPtr> open;
    for (const auto& [key, connection] : impl.connections) open.push_back(connection);
    for (const ConnectionPtr& connection : open) impl.close(*connection);
  });
  // The routes still running end (a waiting call answers that the host is shutting down); their
  // responses find their connections closed.
  impl.routes.shutdown(true, std::nullopt);
  std::thread loop;
  {
    std::lock_guard lock(impl.loop_mutex);
    impl.loop_running = false;
    loop = std::move(impl.loop_thread);
  }
  impl.io.stop();
  if (loop.joinable()) loop.join();
  // Work on files still under way gets a grace to end, and is then left to end by itself: what
  // it brings back finds no loop.
  impl.disk.stop(impl.options.disk_grace);
}

HttpServerLoad HttpServer::load() const {
  return HttpServerLoad{.connections = impl_->open_connections.load(),
                        .held_bytes = impl_->held_bytes.load(),
                        .most_held_bytes = impl_->most_held_bytes.load(),
                        .read_bytes = impl_->read_bytes.load(),
                        .heads = impl_->heads.load(),
                        .source_bytes = impl_->source_bytes.load(),
                        .most_source_bytes = impl_->most_source_bytes.load(),
                        .blocked_writes = impl_->blocked_writes.load(),
                        .accepted = impl_->accepted_connections.load(),
                        .waiting = impl_->waiting_newcomers.load(),
                        .reset_in_queue = impl_->reset_in_queue.load(),
                        .disk_jobs = impl_->disk.held()};
}

}  // namespace korvane::shell
