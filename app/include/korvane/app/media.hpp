// The media part of the application: the transfer state behind the media lock, the media clock,
// the removal of a message's media, the media part of the snapshot, and the `kormedia` answers.
//
// The media lock (`lock_media` of the application record) guards `MediaState`; it is taken for
// one short synchronous step and never held together with the database lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/app/app_state.hpp"
#include "korvane/app/store.hpp"
#include "korvane/ble/clock.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/media_request.hpp"
#include "korvane/core/transfer.hpp"

namespace korvane::app {

inline constexpr std::string_view kMediaLogTarget = "korvane_desktop::media";
inline constexpr std::string_view kMediaFolderName = "media";
inline constexpr std::string_view kOpenFolderName = ".open";

// The finished and the removed file ids of the media folder, as the snapshot last listed them.
struct FolderListing {
  std::vector<std::string> done{};
  std::vector<std::string> gone{};
};

struct MediaState {
  std::optional<core::State> transfers{};  // loaded on first use
  std::optional<FolderListing> listing{};  // dropped whenever the folder changes
  std::int64_t last_sweep = 0;             // ms since the epoch of the last hourly sweep
  std::int64_t clock_offset = 0;           // ms added to the wall clock by media_clock
};

// The media state behind a held media lock, made on first use.
MediaState& held_media(const MediaGuard& guard);

// The media folder of a data folder.
std::filesystem::path media_folder(const std::filesystem::path& data_dir);

// The wall clock plus the media state's offset (read under the media lock).
std::int64_t media_clock(AppState& app);

// The transfer state, loaded from the media folder on first use (the folder made when missing);
// nothing when the folder cannot be made ("media folder unavailable" is logged; the next call tries
// again). The caller holds the media lock.
core::State* load_transfers(MediaState& media, const std::filesystem::path& data_dir);

// Forgets the file of a media message (its id is the file id) and deletes the copies made for the
// system opener; the folder listing is dropped.
void remove_media(AppState& app, std::string_view id);
// remove_media for a row of a media kind; nothing for other kinds.
void drop_message_media(AppState& app, const MessageRow& row);
// {"progress":{fid: fraction},"done":[...],"gone":[...]}, or null without a transfer state.
Json media_snapshot(AppState& app);
// The wipe's media step: the listing dropped, every file of the media folder deleted, the state
// emptied and clean, and the copies made for the system opener deleted. The folder stays.
void wipe_media(AppState& app);

// A signed integer read leniently (a fraction or a numeric text truncated, saturated); 0 when
// absent or not a number.
std::int64_t json_int(const Json& object, std::string_view key);
// "file", "image" and "voice".
bool is_media_kind(std::string_view kind);

// Fills the messenger's media callbacks (removing media, the file test, the chunk's file id, the
// snapshot part, and the transfer protocol's steps) and the upkeep's media port.
void install_media_callbacks(AppState& app);

// ---- kormedia ----

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MediaRequest {
  std::string path{};  // the address's path, possibly followed by "?" and a query
  HeaderList headers{};
};

struct MediaResponse {
  int status = 404;
  HeaderList headers{};
  Bytes body{};

  bool operator==(const MediaResponse&) const = default;
};

// The answer to one request; 503 while there is no application record yet.
// Blocking (database, file): run it on the blocking pool.
MediaResponse media_response(AppState* app, const MediaRequest& request);
MediaResponse not_found_response();
using core::media_content_type;
using core::parse_range;

}  // namespace korvane::app
