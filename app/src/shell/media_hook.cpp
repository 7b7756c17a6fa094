#include "media_hook.hpp"

#include <asio/post.hpp>
#include <future>
#include <memory>

namespace korvane::shell {

MediaJob media_job(app::AppCore& core, asio::any_io_executor blocking) {
  return [&core, blocking](app::MediaRequest request, MediaDone done) {
    asio::post(blocking, [&core, request = std::move(request), done = std::move(done)]() {
      // The record is held for the job's length, so a restart cannot pull it away mid-read.
      std::shared_ptr<app::AppState> app = app::registered_app(core);
      done(app::media_response(app.get(), request));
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
    return MediaAnswer{.status = response.status,
                       .headers = std::move(response.headers),
                       .body = std::string(response.body.begin(), response.body.end())};
  };
}

}  // namespace korvane::shell
