// The loopback host's HTTP server: it accepts connections on 127.0.0.1, reads their request heads
// and bodies, keeps their deadlines and connection slots, runs the host's routes on a pool of
// threads and writes the responses and the event streams. What a request may do (the request
// check, the body a route takes, the routes themselves) is the host's (loopback.cpp).
//
// Connections are read on one event loop thread: a request's head must come whole within the
// head timeout of the connection opening (or of its first byte, on a keep-alive connection, which
// may first sit idle for the idle timeout), in at most kMaxHeadBytes and kMaxHeadLines, and its
// body is counted against the route's limit as it is read, chunked or not. A GET or HEAD carries
// no body. Nothing reaches a thread before its head is whole and passed the request check, so
// connections that are slow, idle or unauthenticated hold no thread and no more than a head's
// bytes, and never hold up a call.
//
// Open connections, with the files their answers hold open, are capped below the open-file
// limit: past it, another connection makes way for an answer's file as for a newcomer whose head
// passed the check, or the answer is refused (503). The request check tells whether a request
// showed the token or only the cookie, and the connection's slot keeps what it showed: which
// connection makes way when the slots or a share of them are taken is the slots' policy
// (slots.hpp). Connections that showed nothing, and cookie-only ones, idle ones included, each
// never take more than the cap less a reserve (an eighth). A newcomer that finds no room waits,
// unread and in no slot, in a line of at most an eighth of the slots (and at least 8): what came
// of its head is looked at there (peeked, not read), and a whole head is checked, so the page's
// call takes a slot as the page's, never as a stranger. Who of the line takes a slot next, who is
// closed when it is full and another connection comes, and when accepting stops is the line's
// policy (waiting_line.hpp). A newcomer's moment runs from its connection's making, as the system
// counts it; urgent bytes are read as any others, so only bytes the server reads move it. Event streams
// opened with the token (the page's own) and cookie-only ones each take at most half the slots:
// one more evicts the oldest of its own kind, so a cookie-only stream never ends the page's.
// Event streams are written from the loop too: an idle one writes a comment every heartbeat, and
// one whose reader went away ends.
//
// Routes that work on a file (HttpHandlers::file: media answers, downloads) run on the server's
// disk threads (disk_work.hpp), never on the routes' threads, which stay for the page's calls and
// files. A file has one such job under way at a time: one whose disk stopped answering holds one
// thread however many ask for it, and the others wait on the loop, holding no thread, at most the
// wait for files (503 past it); a new answer's goes ahead of the reads of answers under way, and
// reads its body's first piece in the same turn: its head goes out only with that piece. A
// response's body is either held (a string) or read from its source (a file) a piece at a time as
// the connection takes it, so a slow reader holds at most one piece. The pieces are read on the
// disk threads too, never on the loop's, and a source that holds files open is let go of (closed)
// there once its answer is done: a slow disk holds up only the responses that read from it.
// Stopping gives the work on files a grace, then leaves it.
//
// A response that says nothing of its keeping (no Cache-Control of its own) goes out with
// `Cache-Control: no-store`: nothing a browser is told here is kept unless its route says so.
#pragma once
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_request.hpp"
#include "korvane/core/result.hpp"

namespace korvane::shell {

// What the server's and the host's coroutines await with: the error comes back as a value.
inline constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// A request as a route sees it: its head and its whole body.
struct Request {
  HttpRequestHead head{};
  std::string body{};
  std::shared_ptr<void> claim{};  // what the route's body limit claimed for it, until dropped
};

// What an answer from a file says in place of its head when the first piece of its body could
// not be read: the file was removed (410), or could not be read now (503: an I/O error, or nothing
// where bytes were due; the page asks again). A head goes out only with its body's first piece.
inline constexpr std::string_view kFileRemovedText = "This file is no longer on this computer";
inline constexpr std::string_view kFileUnreadText = "Korvane could not read this file. Try again in a moment.";
// The status of an answer for a file whose length is not the one its message announced (the
// media's own, which the host's answers share).
inline constexpr int kDamagedStatus = 409;

// A body read as it is written, from a file: the server takes a piece at a time, on one of its
// disk threads (one read at a time for a source).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to `into.size()` bytes from `offset` on; how many (0 only at the end), or an error
  // when the read failed (of kind kGone when the file was removed).
  virtual Result<std::size_t> read(std::uint64_t offset, std::span<char> into) = 0;
  // The bytes the source itself holds in memory (counted with the server's source bytes).
  virtual std::size_t held_bytes() const { return 0; }
  // The files it holds open (counted with the connections against their cap).
  virtual std::size_t open_files() const { return 0; }
};
// A file source ends, as failed, at the first piece read after the file was removed (unlinked:
// its chat cleared, its message deleted), so a removed file is not handed out whole. A file cut
// short ends it too; one that grows is read to the length it had when opened.
//
// The regular file at `path`, open from now on: what it holds is read as it is written. A
// symbolic link, a fifo or anything else but a regular file is refused, never followed or read
// (kNotFound); a file that is not there is kGone (kFileRemovedText); any other failure is kIo
// (kFileUnreadText).
Result<std::shared_ptr<BodySource>> open_file_body(const std::string& path);
// `length` bytes from `offset` of the regular file open on `fd`, which it takes (and closes, also
// when it refuses: a descriptor that is not a regular file's, or a span past the file's end).
Result<std::shared_ptr<BodySource>> file_body(int fd, std::uint64_t offset, std::uint64_t length);
// Bytes held in memory, as a source.
std::shared_ptr<BodySource> text_body(std::string text);

// A route's response.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields{};
  std::string content_type{};  // empty: none
  std::string body{};
  std::shared_ptr<BodySource> source{};  // when set, the body is read from it instead
  bool close = false;                    // the connection closes after it
};

// A plain text response.
Response text_response(int status, std::string_view text);

// The longest body a route takes, and the status and sentence a longer one is refused with (none
// for calls). `claim` goes with the request to its route.
struct BodyLimit {
  std::size_t bytes = 0;
  std::string_view refusal{};
  int status = 413;
  std::shared_ptr<void> claim{};
};

// What a request showed in the request check.
enum class Credential {
  kNone,    // nothing: it was refused
  kCookie,  // the cookie alone: it reads
  kToken,   // the token (or, on an event stream, what the token handed out)
};

// What the host decides for the server.
struct HttpHandlers {
  // The request check, before any route runs and any body is read: a response when the request
  // goes no further; `credential` says what it showed. On the loop's thread.
  std::function<std::optional<Response>(const HttpRequestHead& head, Credential& credential)> check{};
  // The body the request's route takes. On the loop's thread.
  std::function<BodyLimit(const HttpRequestHead& head)> body_limit{};
  // The response to a request that passed the check, on one of the route threads; or, for a
  // request whose route works on a file, on one of the disk threads.
  std::function<Response(Request& request)> route{};
  // The file a request's route works on (a media answer, a download), when it does: the route
  // then runs on a disk thread in the file's turn, and its answer is read in those turns too. Any
  // name that tells the files apart; an empty one takes no turns. On the loop's thread.
  std::function<std::optional<std::string>(const HttpRequestHead& head)> file{};
};

struct HttpServerOptions {
  // A GET of this path opens an event stream.
  std::string events_path{};
  // A new connection sends its first head within this; a keep-alive one finishes a head it began.
  std::chrono::milliseconds head_timeout{};
  // How long a keep-alive connection may sit idle between requests, and a body or a response stall.
  std::chrono::milliseconds idle_timeout{};
  // At most this many open connections, and at most half the process's open-file limit; the files
  // their answers hold open count as connections do.
  std::size_t max_connections = 0;
  // An idle event stream writes a comment this often (its heartbeat): the write finds a reader
  // that went away.
  std::chrono::milliseconds heartbeat{};
  // A route that works on a file and has not answered within this is answered 503.
  std::chrono::milliseconds file_wait{};
  // Stopping waits this long for the work on files still under way, then leaves it.
  std::chrono::milliseconds disk_grace{};
  // A connection is fresh this long after it was made (as the system counts it: however long it
  // waited to be accepted), unless its first bytes were read sooner: it makes way for no one
  // meanwhile. A newcomer that waits for a slot and sends nothing for this long is closed.
  std::chrono::milliseconds first_bytes_grace{};
};

// What the server holds: its open connections, the bytes of the requests it is reading and of
// the response bodies it is writing (a held body whole; a body read from its source as the piece
// in hand, and what the source itself holds).
struct HttpServerLoad {
  std::size_t connections = 0;
  std::size_t held_bytes = 0;
  std::size_t most_held_bytes = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t heads = 0;  // request heads read whole since the start
  std::size_t source_bytes = 0;
  std::size_t most_source_bytes = 0;
  std::size_t blocked_writes = 0;  // answers waiting for their reader to take what was written
  std::uint64_t accepted = 0;      // connections accepted since the start
  std::size_t waiting = 0;         // of them, those waiting for a slot now
  // Of them, those that were reset while they waited in the system's queue, closed as they were
  // taken with nothing made for them.
  std::uint64_t reset_in_queue = 0;
  // The jobs on files held: under way on the disk threads, waiting for one, or waiting for their
  // file's turn.
  std::size_t disk_jobs = 0;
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
