// The `kormedia` answers for both hosts, open_media_response for the registered record (503
// before set-up has registered it), and the loopback host's downloads. The answer's file is open
// and not yet read. In the window each media request is one job on the runtime's blocking pool,
// so opening a file holds up neither the window's thread nor a runtime worker, and the file is
// read whole there (read_media_body). The loopback host runs its hooks on its own disk threads
// (http_server.hpp) and reads the file as it writes the answer, a piece at a time.
#pragma once
#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>

#include "korvane/app/appcore/dispatch.hpp"
#include "korvane/app/media/media.hpp"
#include "loopback.hpp"

namespace korvane::shell {

using MediaDone = std::function<void(app::MediaResponse)>;
// Answers a request by calling `done` once, on a thread of the blocking pool.
using MediaJob = std::function<void(app::MediaRequest, MediaDone)>;

MediaJob media_job(app::AppCore& core, asio::any_io_executor blocking);

// How the loopback host's hooks reach the disk: the application's own functions, or a test's
// stand-in for a disk that stops answering.
struct MediaDisk {
  // A media request's answer, its file opened.
  std::function<app::MediaResponse(app::AppState*, const app::MediaRequest&)> open_media = app::open_media_response;
  // A received file, opened to be read as it is written.
  std::function<Result<std::shared_ptr<BodySource>>(const std::string& path)> open_file = open_file_body;
  // A media answer's file, open on `fd`: `length` bytes from `offset`, read as they are written.
  std::function<Result<std::shared_ptr<BodySource>>(int fd, std::uint64_t offset, std::uint64_t length)> read_file =
      file_body;
};

// The loopback host's media answers: found and opened on the thread that calls it, the file
// handed to the server to be read as the answer is written.
MediaHook loopback_media_hook(app::AppCore& core, MediaDisk disk = {});

// The loopback host's downloads: a received photo or file under its cleaned name, found and opened
// on the thread that calls it, to be read as it is written.
DownloadHook loopback_download_hook(app::AppCore& core, MediaDisk disk = {});

}  // namespace korvane::shell
