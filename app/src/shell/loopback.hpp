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
// A browser gives its page no file paths: a file picked or dropped there comes as its bytes
// (POST /_shell/pick/photo or /file, its name in the query) and is held in memory under a random
// handle, which the page's media send then names in place of a path, within the bounds of the
// picked files (app::PickedFiles: their bytes, those being read counted too, and their time).
// Nothing the page sends chooses a path on disk.
//
// The page's event stream is opened with a ticket (GET /_shell/events?t=TICKET) that the bridge
// fetches with the token (POST /_shell/events/ticket): a stream with it is the page's own, which
// cookie-only streams never end. The page's fixed files (scripts, styles, pictures, fonts) may be
// cached, keyed to the cookie (Vary: Cookie), whose key is new each launch; nothing else is ever
// stored (the page, media, downloads, calls, the stream, refusals: `Cache-Control: no-store`).
//
// The HTTP server under it (http_server.hpp) reads the connections, within kHeadTimeout and
// kIdleTimeout and in at most kMaxConnections connection slots, and writes the event streams; the
// host checks each request before its body is read and responds to it. The routes run on the server's
// pool of threads (media answers and downloads on its disk threads, within kFileWait), and calls
// into the dispatcher are made one at a time, as the window makes them on its one thread: inline
// commands never overlap. `about`, which reads nothing of the application's, is answered beside
// them.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admission.hpp"
#include "calls.hpp"
#include "http_request.hpp"
#include "http_server.hpp"
#include "korvane/app/appcore/dispatch.hpp"
#include "korvane/app/media/media_commands.hpp"
#include "korvane/app/media/media_import.hpp"

namespace korvane::shell {

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// A file the page picked in a browser (POST /_shell/pick/photo or /_shell/pick/file): a photo as
// large as the import reads a photo from disk, any other file as large as one may be sent. A
// larger one is refused, before its body is read, with the import's own sentence.
inline constexpr std::size_t kMaxPickedPhotoBytes = app::kMaxPhotoFileBytes;
inline constexpr std::size_t kMaxPickedFileBytes = static_cast<std::size_t>(core::kMaxFileSize);
// A pick refused because the picks still being read take the room of the picked files.
inline constexpr std::string_view kPickBusyText = "Korvane is still reading another file. Try again in a moment.";
// At most this many open connections, and at most half the process's open-file limit.
inline constexpr std::size_t kMaxConnections = 512;
// A new connection sends its first head within this; a keep-alive one finishes a head it began.
inline constexpr auto kHeadTimeout = std::chrono::milliseconds(5000);
// How long a keep-alive connection may sit idle between requests, and a body or a response stall.
inline constexpr auto kIdleTimeout = std::chrono::milliseconds(30000);
// An idle event stream writes a comment this often (its heartbeat): the write finds a reader
// that went away.
inline constexpr auto kHeartbeat = std::chrono::milliseconds(400);
// A media answer or a download that has not found and opened its file within this is answered
// 503, and the request lets go of the file's turn: a disk that stopped answering keeps no one
// waiting for long.
inline constexpr auto kFileWait = std::chrono::milliseconds(5000);
// How long stopping waits for work on the disk still under way before it leaves it.
inline constexpr auto kDiskGrace = std::chrono::milliseconds(2000);
// A connection made less than this ago whose first bytes have not been read yet never makes way:
// a browser's head follows its connection at once, and a flood of connections must not close the
// page's call before its head is read. One that waits for a slot and sends nothing for this long
// is closed.
inline constexpr auto kFirstBytesGrace = std::chrono::milliseconds(200);

// The content the media route answers; the media part fills it in. Its body is held, or read
// from `source` as it is written (a received photo or voice message: a piece at a time).
struct MediaAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::shared_ptr<BodySource> source{};  // when set, the body is read from it instead
};
using MediaHook = std::function<MediaAnswer(std::string_view path, std::optional<std::string_view> range)>;

// A received photo or file, as a browser downloads it (GET /_shell/download/<file id>): its
// cleaned name and its bytes, read as they are written, or the sentence that says why not (404).
struct Download {
  std::string name{};
  std::shared_ptr<BodySource> body{};
};
using DownloadHook = std::function<Result<Download>(std::string_view fid)>;

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token{};     // empty: 32 random bytes, hex
  // For tests: POST /_shell/dialog/answer queues what the page's next open or save dialog answers
  // (null once none is queued), and POST /_shell/drag/<enter|over|drop|leave> delivers a drag of
  // files to the page as the window would.
  bool test_hooks = false;
  MediaHook media{};        // empty: 503 before set-up, 404 after
  DownloadHook download{};  // empty: the download route answers 404
  // Where the bytes of files the page picks in the browser are held for the send that names them;
  // empty: the pick route answers 404.
  std::shared_ptr<app::PickedFiles> picked{};
  // The page's focus and blur.
  std::function<void(bool)> on_focus{};
  // The page's calls in flight; closed by whoever shuts down.
  std::shared_ptr<CallGate> calls = std::make_shared<CallGate>();
  // For tests: takes each call in place of the application's dispatcher (app::invoke_handler).
  std::function<bool(std::string_view cmd, std::string_view args, app::Responder responder)> dispatch{};
  // For tests: the connections' time limits and cap, in place of the constants above (the cap is
  // still held below the open-file limit).
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::size_t max_connections = kMaxConnections;
  std::chrono::milliseconds file_wait = kFileWait;
  std::chrono::milliseconds disk_grace = kDiskGrace;
  std::chrono::milliseconds first_bytes_grace = kFirstBytesGrace;
};

// What the host holds, for tests: its open connections and the bytes of the requests it is
// reading (heads and bodies not yet handed to a route).
struct LoopbackLoad {
  std::size_t connections = 0;
  std::size_t held_bytes = 0;
  std::size_t most_held_bytes = 0;  // the most held at once since the start
  // The bytes read into requests (heads and bodies) since the start; what a client still sends
  // after an answer that closes its connection is dropped unread, and not counted.
  std::uint64_t read_bytes = 0;
  std::uint64_t heads = 0;  // request heads read whole since the start
  // The bytes of response bodies being written (a held body whole, a file's piece in hand), and
  // the most at once.
  std::size_t source_bytes = 0;
  std::size_t most_source_bytes = 0;
  // The bytes of the picked files held and being read.
  std::size_t picked_bytes = 0;
  // The answers waiting for their reader to take what was written before they go on.
  std::size_t blocked_writes = 0;
  std::uint64_t accepted = 0;  // connections accepted since the start
  std::size_t waiting = 0;     // of them, those waiting for a slot now, unread
  // Of them, those reset while they waited in the system's queue, closed as they were taken with
  // nothing made for them.
  std::uint64_t reset_in_queue = 0;
  // The media answers' and downloads' jobs on files held: under way on the disk threads, waiting
  // for one, or waiting for their file's turn.
  std::size_t disk_jobs = 0;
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
  // descriptors close-on-exec (that one would pass to the new program unanswered): the socket is
  // closed when this returns. Not from a route.
  void stop_accepting();
  // Stops taking requests, ends the event streams and joins the server.
  void stop();
  LoopbackLoad load() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::shell
