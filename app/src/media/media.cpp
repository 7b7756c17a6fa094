#include "korvane/app/media/media.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "korvane/core/json_fields.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/media_dir.hpp"
#include "korvane/core/transfer_file.hpp"

namespace korvane::app {
namespace {

// The shortest decimal of a 32-bit fraction, kept as a double so that it is written as 0.4 and
// not as 0.4000000059604645.
double shortest_decimal(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  *result.ptr = '\0';
  return std::strtod(text, nullptr);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Nothing when the folder cannot be listed: its opening or a read of its entries failed.
std::optional<FolderListing> list_media_folder(const std::filesystem::path& folder) {
  FolderListing listing;
  core::MediaDir dir(folder);
  const auto entries = dir.list();
  if (!entries) {
    logger_for(kMediaLogTarget)->warn("media folder not listed: {}", dir.error().message());
    return std::nullopt;
  }
  for (const auto& entry : *entries) {
    const std::string_view name = entry.name;
    // A link or a folder under a file's name is not a file here.
    if (name.starts_with('.') || ends_with(name, core::kPartSuffix) || !entry.regular) continue;
    if (ends_with(name, core::kGoneSuffix)) {
      listing.gone.emplace_back(name.substr(0, name.size() - core::kGoneSuffix.size()));
    } else {
      listing.done.emplace_back(name);
    }
  }
  return listing;
}

}  // namespace

bool file_still_coming(const MediaState& media, const core::State& state, std::string_view id) {
  const std::string key(id);
  return state.incoming.contains(key) || media.failed_checks.contains(key);
}

namespace {
bool listed_done(const FolderListing& listing, std::string_view id) {
  return std::find(listing.done.begin(), listing.done.end(), id) != listing.done.end();
}
}  // namespace

bool missing_file_still_coming(AppState& app, std::string_view id) {
  bool tell = false;
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    const core::State* state = load_transfers(media, app.data_dir);
    if (state == nullptr) return false;
    if (file_still_coming(media, *state, id)) return true;
    const bool first = media.lost_marks.emplace(id).second;
    tell = first || (media.listing && listed_done(*media.listing, id));
    if (tell) media.listing.reset();
  }
  // Told once, not at every answer: a page that asks again for what it shows as lost is not told
  // again, so it never asks in a loop.
  if (tell) app.notifier->mark_changed();
  return false;
}

bool shown_here(const MediaState& media, std::string_view id) {
  if (media.lost_marks.contains(std::string(id))) return false;
  return !media.listing || listed_done(*media.listing, id);
}

void found_file_here(AppState& app, std::string_view id) {
  bool tell = false;
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    tell = !shown_here(media, id);
    media.lost_marks.erase(std::string(id));
    if (tell) media.listing.reset();
  }
  if (tell) app.notifier->mark_changed();
}

void found_file_damaged(AppState& app, std::string_view id) {
  bool tell = false;
  {
    auto guard = lock_media(app);
    tell = held_media(guard).damaged_marks.emplace(id).second;
  }
  // Told once, not at every answer: a page that looks again at what it shows damaged is not told
  // again, so it never looks in a loop.
  if (tell) app.notifier->mark_changed();
}

void found_file_whole(AppState& app, std::string_view id) {
  bool tell = false;
  {
    auto guard = lock_media(app);
    tell = held_media(guard).damaged_marks.erase(std::string(id)) > 0;
  }
  if (tell) app.notifier->mark_changed();
}

std::filesystem::path media_folder(const std::filesystem::path& data_dir) { return data_dir / kMediaFolderName; }

MediaState& held_media(const MediaGuard& guard) {
  std::shared_ptr<MediaState>& value = guard.value();
  if (!value) value = std::make_shared<MediaState>();
  return *value;
}

std::int64_t media_clock(AppState& app) {
  std::int64_t offset = 0;
  {
    auto guard = lock_media(app);
    offset = held_media(guard).clock_offset;
  }
  return now_ms(app) + offset;
}

core::State* load_transfers(MediaState& media, const std::filesystem::path& data_dir) {
  if (media.transfers) return &*media.transfers;
  const std::filesystem::path folder = media_folder(data_dir);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) {
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    logger_for(kMediaLogTarget)->warn("media folder unavailable: {}", error.message());
    return nullptr;
  }
  Result<core::State> read = core::read_transfers(folder);
  if (!read) {
    // Said once while it lasts: every snapshot and tick asks again.
    if (!media.transfers_unread) {
      logger_for(kMediaLogTarget)->warn("transfer state not read: {}", read.error().detail);
    }
    media.transfers_unread = true;
    return nullptr;
  }
  media.transfers_unread = false;
  media.transfers = std::move(*read);
  return &*media.transfers;
}

void remove_media(AppState& app, std::string_view id) {
  auto guard = lock_media(app);
  MediaState& media = held_media(guard);
  media.listing.reset();
  media.failed_checks.erase(std::string(id));
  media.lost_marks.erase(std::string(id));
  media.damaged_marks.erase(std::string(id));
  media.awaited.erase(std::string(id));
  media.no_room.erase(std::string(id));
  media.held_pieces.erase(std::string(id));
  std::erase_if(media.unstarted, [id](const auto& entry) { return entry.first == id; });
  if (core::State* state = load_transfers(media, app.data_dir)) core::forget_file(*state, id);
  if (id.find_first_of("./\\") != std::string_view::npos || id.empty()) return;
  // The copies' folder is reached through the media folder, so a link planted as ".open" leads
  // nowhere.
  const core::MediaDir media_dir(media_folder(app.data_dir));
  core::MediaDir open_dir(media_dir, kOpenFolderName);
  open_dir.remove_tree(id);
}

void drop_message_media(AppState& app, const MessageRow& row) {
  if (is_media_kind(row.kind)) remove_media(app, row.id);
}

Json media_snapshot(AppState& app) {
  auto guard = lock_media(app);
  MediaState& media = held_media(guard);
  const core::State* state = load_transfers(media, app.data_dir);
  if (state == nullptr) return nullptr;
  std::map<std::string, float> outgoing_least;
  Json progress = Json::object();
  for (const auto& [key, out] : state->outgoing) {
    if (out.n == 0) continue;
    const float fraction = static_cast<float>(out.acked.size()) / static_cast<float>(out.n);
    auto [it, fresh] = outgoing_least.try_emplace(out.fid, fraction);
    if (!fresh && fraction < it->second) it->second = fraction;
    progress[out.fid] = shortest_decimal(it->second);
  }
  for (const auto& [fid, in] : state->incoming) {
    if (in.n == 0) continue;
    progress[fid] = shortest_decimal(static_cast<float>(in.got.size()) / static_cast<float>(in.n));
  }
  if (!media.listing) {
    media.listing = list_media_folder(state->folder);
    if (media.listing) {
      media.shown_listing = media.listing;
      // Only files here are marked damaged: one no longer here is marked again by the answer that
      // finds it damaged once it is back.
      const std::set<std::string_view> here(media.listing->done.begin(), media.listing->done.end());
      std::erase_if(media.damaged_marks, [&here](const std::string& id) { return !here.contains(id); });
    }
  }
  // A folder that cannot be listed now shows what its last listing showed, and nothing more lost.
  const bool listed_now = media.listing.has_value();
  const FolderListing none{};
  const FolderListing& listing = media.shown_listing ? *media.shown_listing : none;
  // Every media message's file is announced (received) or own (sent): one that is neither listed
  // nor still to come was here once.
  const std::set<std::string_view> listed = [&] {
    std::set<std::string_view> ids(listing.done.begin(), listing.done.end());
    ids.insert(listing.gone.begin(), listing.gone.end());
    return ids;
  }();
  std::set<std::string_view> lost;
  auto note = [&](std::string_view id) {
    if (listed.contains(id) || file_still_coming(media, *state, id)) return;
    if (listed_now || media.shown_lost.contains(std::string(id))) lost.insert(id);
  };
  for (const auto& [id, announced] : state->announced) note(id);
  for (const std::string& id : state->mine) note(id);
  // Files whose sender announced them and has sent nothing since, for long enough.
  const std::int64_t clock = now_ms(app) + media.clock_offset;
  std::vector<std::string> unavailable;
  for (const auto& [id, awaited] : media.awaited) {
    if (state->incoming.contains(id) && clock - awaited.since >= kBytesAwaitedMs) unavailable.push_back(id);
  }
  std::vector<std::string> no_room;
  for (const std::string& id : media.no_room) {
    if (state->incoming.contains(id)) no_room.push_back(id);
  }
  std::vector<std::string> damaged;
  for (const std::string& id : media.damaged_marks) {
    if (listed_done(listing, id)) damaged.push_back(id);
  }
  Json out = Json::object();
  out["progress"] = std::move(progress);
  out["done"] = listing.done;
  out["gone"] = listing.gone;
  if (listed_now) media.shown_lost = std::set<std::string>(lost.begin(), lost.end());
  out["lost"] = Json(std::vector<std::string>(lost.begin(), lost.end()));
  out["damaged"] = std::move(damaged);
  out["unavailable"] = std::move(unavailable);
  out["noRoom"] = std::move(no_room);
  return out;
}

void wipe_media(AppState& app) {
  auto guard = lock_media(app);
  MediaState& media = held_media(guard);
  media.listing.reset();
  media.shown_listing.reset();
  media.shown_lost.clear();
  media.lost_marks.clear();
  media.damaged_marks.clear();
  media.awaited.clear();
  media.no_room.clear();
  media.held_pieces.clear();
  media.unstarted.clear();
  if (core::State* state = load_transfers(media, app.data_dir)) {
    core::wipe_transfers(*state);
  } else {
    // Not read, the state goes all the same with everything else: after a wipe it is empty.
    core::State erased;
    erased.folder = media_folder(app.data_dir);
    core::wipe_transfers(erased);
    media.transfers = std::move(erased);
    media.transfers_unread = false;
  }
  // Reached through the media folder, so a link planted as ".open" is removed, not followed.
  core::MediaDir(media_folder(app.data_dir)).remove_tree(kOpenFolderName);
}

std::int64_t json_int(const Json& object, std::string_view key) { return core::json_i64_field(object, key); }

bool is_media_kind(std::string_view kind) { return kind == "file" || kind == "image" || kind == "voice"; }

void install_media_callbacks(AppState& app) {
  app.media.drop_message_media = [](AppState& state, const MessageRow& row) { drop_message_media(state, row); };
  app.media.has_file = [](AppState& state, std::string_view id) -> std::optional<bool> {
    auto guard = lock_media(state);
    const core::State* transfers = load_transfers(held_media(guard), state.data_dir);
    if (transfers == nullptr) return std::nullopt;
    return core::has_file(transfers->folder, id);
  };
  app.media.chunk_file_id = [](AppState& state, std::uint64_t source,
                               ByteView plaintext) -> std::optional<std::string> {
    auto frame = core::parse_chunk_frame(plaintext);
    if (!frame) return std::nullopt;
    auto guard = lock_media(state);
    const core::State* transfers = load_transfers(held_media(guard), state.data_dir);
    if (transfers == nullptr) return std::nullopt;
    return core::announced_id(*transfers, source, frame->fid);
  };
  app.media.snapshot = [](AppState& state) { return media_snapshot(state); };
  app.media.handle_kind = [](AppState& state, const PeerRow& sender, const Payload& payload) {
    return handle_media_payload(state, sender, payload);
  };
  app.media.take_chunk = [](AppState& state, std::uint64_t source, Bytes plaintext) {
    return take_chunk(state, source, std::move(plaintext));
  };
  app.media.resend_media = [](AppState& state, std::string target, MessageRow message) {
    return resend_media(state, std::move(target), std::move(message));
  };
  app.upkeep.media = make_media_upkeep_port(app);
}

}  // namespace korvane::app
