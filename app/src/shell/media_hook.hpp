// The `kormedia` answers for both hosts: open_media_response for the registered record, each
// request one job on the runtime's blocking pool, so opening a file holds up neither the window's
// thread nor a runtime worker. Before set-up has registered the record the answer is 503. The
// answer's file is open and not yet read: the loopback host reads it as it writes the answer, a
// piece at a time; the window reads it whole on the pool (read_media_body).
#pragma once
#include <asio/any_io_executor.hpp>
#include <functional>

#include "korvane/app/appcore/dispatch.hpp"
#include "korvane/app/media/media.hpp"
#include "loopback.hpp"

namespace korvane::shell {

using MediaDone = std::function<void(app::MediaResponse)>;
// Answers a request by calling `done` once, on a thread of the blocking pool.
using MediaJob = std::function<void(app::MediaRequest, MediaDone)>;

MediaJob media_job(app::AppCore& core, asio::any_io_executor blocking);

// The loopback host's hook over a job: it waits on the server's own thread for the answer, whose
// file the server reads as it writes it.
MediaHook loopback_media_hook(MediaJob job);

// The loopback host's downloads: a received photo or file under its cleaned name, found and
// opened on the blocking pool while the route's thread waits; the server reads it as it writes.
DownloadHook loopback_download_hook(app::AppCore& core, asio::any_io_executor blocking);

}  // namespace korvane::shell
