#include "media_hook.hpp"

#include <asio/post.hpp>
#include <memory>

#include "korvane/app/media/media_commands.hpp"

namespace korvane::shell {

// The server's sentences for a file's answer are the application's own.
static_assert(kFileRemovedText == app::kNoLongerHereText);
static_assert(kFileUnreadText == app::kFileUnreadableText);
static_assert(kDamagedStatus == app::kDamagedStatus);

MediaJob media_job(app::AppCore& core, asio::any_io_executor blocking) {
  return [&core, blocking](app::MediaRequest request, MediaDone done) {
    asio::post(blocking, [&core, request = std::move(request), done = std::move(done)]() {
      // The record is held for the job's length, so a restart cannot pull it away mid-read.
      std::shared_ptr<app::AppState> app = app::registered_app(core);
      done(app::open_media_response(app.get(), request));
    });
  };
}

// The hooks' own state is held for each call's length: a call left in a disk that stopped
// answering may come back after the host that made it is gone.
MediaHook loopback_media_hook(app::AppCore& core, MediaDisk disk) {
  auto held = std::make_shared<const MediaDisk>(std::move(disk));
  return [&core, held](std::string_view path, std::optional<std::string_view> range) {
    const std::shared_ptr<const MediaDisk> own = held;
    app::MediaRequest request{.path = std::string(path), .headers = {}};
    if (range) request.headers.emplace_back("Range", std::string(*range));
    // The record is held for the call's length, so a restart cannot pull it away mid-read.
    const std::shared_ptr<app::AppState> app = app::registered_app(core);
    app::MediaResponse response = own->open_media(app.get(), request);
    MediaAnswer out{.status = response.status,
                    .headers = std::move(response.headers),
                    .body = std::string(response.body.begin(), response.body.end())};
    if (response.file) {
      // The file goes to the server as it is, to be read as the answer is written.
      auto source = own->read_file(response.file->file->release(), response.file->offset, response.file->length);
      // Opened a moment ago, it could not be read: asked for again, never told missing.
      if (!source) return MediaAnswer{.status = 503};
      out.source = std::move(*source);
    }
    return out;
  };
}

DownloadHook loopback_download_hook(app::AppCore& core, MediaDisk disk) {
  auto held = std::make_shared<const MediaDisk>(std::move(disk));
  return [&core, held](std::string_view fid) -> Result<Download> {
    const std::shared_ptr<const MediaDisk> own = held;
    const std::shared_ptr<app::AppState> app = app::registered_app(core);
    if (!app) return fail(Errc::kNotFound, std::string(app::kFileGoneText));
    auto file = app::find_media_file(*app, fid);
    if (!file) return tl::unexpected(std::move(file).error());
    // Opened here and read as it is written: the server holds a piece of it at a time.
    auto body = own->open_file(file->path.string());
    if (!body) {
      // Removed since it was found: no longer here; could not be opened: asked for again.
      const Errc code = body.error().code;
      if (code == Errc::kGone) return fail(Errc::kGone, std::string(app::kNoLongerHereText));
      if (code == Errc::kIo) return fail(Errc::kIo, std::string(app::kFileUnreadableText));
      return fail(Errc::kNotFound, std::string(app::kFileGoneText));
    }
    // Its length as opened is what the answer promises: one other than its message announced
    // (cut short or written to since it was found) is never handed out as the file, and every page
    // shows it damaged.
    if ((*body)->size() != file->size) {
      app::found_file_damaged(*app, fid);
      return fail(Errc::kDamaged, std::string(app::kDamagedText));
    }
    return Download{.name = app::safe_file_name(file->display_name), .body = std::move(*body)};
  };
}

}  // namespace korvane::shell
