// Answers of the `kormedia` scheme: the finished file of a photo or voice message, whole or as one
// byte range, with headers that keep the webview from guessing the type or running the content
// and the browser from keeping it. The file is opened here and read as the answer is written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "korvane/app/media/media.hpp"
#include "korvane/app/media/media_commands.hpp"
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

namespace {
MediaResponse unavailable_response() { return MediaResponse{.status = 503, .headers = {}, .body = {}}; }
MediaResponse damaged_response() { return MediaResponse{.status = kDamagedStatus, .headers = {}, .body = {}}; }
}  // namespace

MediaResponse open_media_response(AppState* app, const MediaRequest& request) {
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
  bool shown = true;
  {
    auto guard = lock_media(*app);
    const MediaState& media = held_media(guard);
    const core::State* state = load_transfers(held_media(guard), app->data_dir);
    if (state == nullptr) return not_found_response();
    folder = state->folder;
    shown = shown_here(media, id);
  }
  // Looked at with no lock held: a file whose disk stopped answering holds up its own answers,
  // never the media state that every other answer and the snapshot take. A file still to come is
  // not found yet; one that was here and is not there at all is gone; one that could not be looked
  // at may well be there, and is asked for again.
  const auto missing = [&] {
    if (missing_file_still_coming(*app, id)) return not_found_response();
    return MediaResponse{.status = 410, .headers = {}, .body = {}};
  };
  switch (core::file_presence(folder, id)) {
    case core::MediaDir::Presence::kMissing:
      return missing();
    case core::MediaDir::Presence::kUnknown:
      return unavailable_response();
    case core::MediaDir::Presence::kRegular:
      break;
  }
  // Opened inside the folder without following a link, and read later, a piece at a time.
  core::MediaDir dir(folder);
  auto file = std::make_shared<Fd>(dir.open_read(id));
  if (file->get() < 0) {
    const int error = dir.error().value();
    return error == ENOENT || error == ENOTDIR ? missing() : unavailable_response();
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return unavailable_response();
  // Here while the page was shown it as lost: the page is told, and shows it again.
  if (!shown) found_file_here(*app, id);

  const auto length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  // Of another length than its message announced, the file is not that photo or voice message
  // (cut short, or written to since): no part of it is answered as part of it, and the page's
  // look at its name says why. Every page is told, and shows it damaged until a look finds it whole.
  const auto damaged = [&] {
    found_file_damaged(*app, id);
    return damaged_response();
  };
  if (length != static_cast<std::uint64_t>(meta->size)) return damaged();
  // Nor is one of that length holding other bytes, which its message's digest tells (the file is
  // read for that once for each change of it; ranges are then answered from it as they come).
  switch (file_holds_digest(file->get(), info, meta->sha)) {
    case DigestLook::kMatches:
      found_file_whole(*app, id);
      break;
    case DigestLook::kDiffers:
      return damaged();
    case DigestLook::kUnreadable:
      return unavailable_response();
  }
  HeaderList headers = {
      {"Content-Type", core::media_content_type(message->kind, meta->mime)},
      {"Accept-Ranges", "bytes"},
      {"Cache-Control", "no-store"},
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
    return MediaResponse{.status = 200,
                         .headers = std::move(headers),
                         .body = {},
                         .file = MediaFileSpan{.file = std::move(file), .offset = 0, .length = length}};
  }
  const auto span = core::parse_range(length, range->second);
  if (!span) {
    return MediaResponse{
        .status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(length)}}, .body = {}};
  }
  headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" + std::to_string(span->second) +
                                            "/" + std::to_string(length));
  return MediaResponse{
      .status = 206,
      .headers = std::move(headers),
      .body = {},
      .file = MediaFileSpan{.file = std::move(file), .offset = span->first, .length = span->second - span->first + 1}};
}

bool read_media_body(MediaResponse& response) {
  if (!response.file) return true;
  const MediaFileSpan span = *std::move(response.file);
  response.file.reset();
  Bytes body(static_cast<std::size_t>(span.length));
  std::uint64_t done = 0;
  while (done < span.length) {
    const ssize_t got = ::pread(span.file->get(), body.data() + done, static_cast<std::size_t>(span.length - done),
                                static_cast<off_t>(span.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      response = unavailable_response();
      return false;
    }
    done += static_cast<std::uint64_t>(got);
  }
  response.body = std::move(body);
  return true;
}

MediaResponse media_response(AppState* app, const MediaRequest& request) {
  MediaResponse response = open_media_response(app, request);
  read_media_body(response);
  return response;
}

}  // namespace korvane::app
