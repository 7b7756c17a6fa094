// Answers of the `kormedia` scheme: the finished file of a photo or voice message, whole or as one
// byte range, with headers that keep the webview from guessing the type or running the content.
#include <cctype>

#include "korvane/app/media/media.hpp"
#include "korvane/core/media_dir.hpp"
#include "korvane/core/media_request.hpp"

namespace korvane::app {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

MediaResponse not_found_response() { return MediaResponse{.status = 404, .headers = {}, .body = {}}; }

MediaResponse media_response(AppState* app, const MediaRequest& request) {
  if (app == nullptr) return MediaResponse{.status = 503, .headers = {}, .body = {}};
  const auto request_id = core::media_request_id(request.path);
  if (!request_id) return not_found_response();
  const std::string_view id = *request_id;

  std::optional<MessageRow> message;
  {
    auto db = lock_db(*app);
    message = get_message(db.db(), id);
  }
  if (!message || (message->kind != "image" && message->kind != "voice")) return not_found_response();
  const auto meta = core::parse_meta(message->body);
  if (!meta) return not_found_response();

  std::filesystem::path folder;
  {
    auto guard = lock_media(*app);
    const core::State* state = load_transfers(held_media(guard), app->data_dir);
    if (state == nullptr || !core::has_file(state->folder, id)) return not_found_response();
    folder = state->folder;
  }
  core::MediaDir dir(folder);
  auto content = dir.read_all(id);
  if (!content) return not_found_response();

  const std::uint64_t length = content->size();
  HeaderList headers = {
      {"Content-Type", core::media_content_type(message->kind, meta->mime)},
      {"Accept-Ranges", "bytes"},
      {"Cache-Control", "no-cache"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; sandbox"},
  };
  const std::pair<std::string, std::string>* range = nullptr;
  for (const auto& header : request.headers) {
    if (ascii_iequal(header.first, "Range")) {
      range = &header;
      break;
    }
  }
  if (range == nullptr || !core::is_plain_header_value(range->second)) {
    return MediaResponse{.status = 200, .headers = std::move(headers), .body = std::move(*content)};
  }
  const auto span = core::parse_range(length, range->second);
  if (!span) {
    return MediaResponse{
        .status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(length)}}, .body = {}};
  }
  headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" + std::to_string(span->second) +
                                            "/" + std::to_string(length));
  Bytes body(content->begin() + static_cast<std::ptrdiff_t>(span->first),
             content->begin() + static_cast<std::ptrdiff_t>(span->second) + 1);
  return MediaResponse{.status = 206, .headers = std::move(headers), .body = std::move(body)};
}

}  // namespace korvane::app
