#include "media_hook.hpp"

#include <asio/post.hpp>
#include <future>
#include <memory>

#include "korvane/app/media/media_commands.hpp"

namespace korvane::shell {

MediaJob media_job(app::AppCore& core, asio::any_io_executor blocking) {
  return [&core, blocking](app::MediaRequest request, MediaDone done) {
    asio::post(blocking, [&core, request = std::move(request), done = std::move(done)]() {
      // The record is held for the job's length, so a restart cannot pull it away mid-read.
      std::shared_ptr<app::AppState> app = app::registered_app(core);
      done(app::open_media_response(app.get(), request));
    });
  };
}

MediaHook loopback_media_hook(MediaJob job) {
  return [job = std::move(job)](std::string_view path, std::optional<std::string_view> range) {
    app::MediaRequest request{.path = std::string(path), .headers = {}};
    if (range) request.headers.emplace_back("Range", std::string(*range));
    auto answer = std::make_shared<std::promise<app::MediaResponse>>();
    std::future<app::MediaResponse> ready = answer->get_future();
    job(std::move(request), [answer](app::MediaResponse response) { answer->set_value(std::move(response)); });
    app::MediaResponse response = ready.get();
    MediaAnswer out{.status = response.status,
                    .headers = std::move(response.headers),
                    .body = std::string(response.body.begin(), response.body.end())};
    if (response.file) {
      // The file goes to the server as it is, to be read as the answer is written.
      auto source = file_body(response.file->file->release(), response.file->offset, response.file->length);
      if (!source) return MediaAnswer{.status = 404};
      out.source = std::move(*source);
    }
    return out;
  };
}

DownloadHook loopback_download_hook(app::AppCore& core, asio::any_io_executor blocking) {
  return [&core, blocking](std::string_view fid_text) -> Result<Download> {
    auto answer = std::make_shared<std::promise<Result<Download>>>();
    std::future<Result<Download>> ready = answer->get_future();
    asio::post(blocking, [&core, fid = std::string(fid_text), answer]() {
      std::shared_ptr<app::AppState> app = app::registered_app(core);
      if (!app) {
        answer->set_value(fail(Errc::kNotFound, std::string(app::kFileGoneText)));
        return;
      }
      auto file = app::find_media_file(*app, fid);
      if (!file) {
        answer->set_value(tl::unexpected(std::move(file).error()));
        return;
      }
      // Opened here and read as it is written: the server holds a piece of it at a time.
      auto body = open_file_body(file->path.string());
      if (!body) {
        answer->set_value(fail(Errc::kIo, std::string(app::kFileGoneText)));
        return;
      }
      answer->set_value(Download{.name = app::safe_file_name(file->display_name), .body = std::move(*body)});
    });
    return ready.get();
  };
}

}  // namespace korvane::shell
