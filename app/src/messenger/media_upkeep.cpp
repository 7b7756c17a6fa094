// The media job of the 2-second loop: media whose message is gone, deleted or expired is removed
// at once, idle uploads to peers in range are announced again (each after its own wait, which the
// media module doubles while nothing moves), and once an hour the transfer state and the media
// folder are swept of everything no media message names any more.
//
// A database read that fails is never taken for a missing message: a failed read removes nothing,
// and a failed keep-set query skips the hourly sweep without moving its timestamp, so the next run
// tries again.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/upkeep.hpp"

namespace korvane::app {
namespace {

constexpr std::int64_t kSweepPauseMs = 3'600'000;
// An incoming transfer with activity this recent is left for the next run, whatever its message.
constexpr std::int64_t kYoungMs = 2000;
constexpr std::int64_t kGoneKeepMs = 604'800'000;
constexpr std::int64_t kOpenCopyKeepMs = 604'800'000;
constexpr std::string_view kOpenFolder = ".open";

// The ids of a JSON array whose message is missing, not a media message (deleted ones are not),
// or expired at ?2. Nearly every run finds none, so nothing is copied out.
constexpr char kOrphanIds[] =
    "SELECT j.value FROM json_each(?1) AS j LEFT JOIN messages AS m ON m.id=j.value WHERE m.id IS NULL OR "
    "m.kind NOT IN ('file','image','voice') OR (m.expires>0 AND m.expires<=?2)";
constexpr char kMediaMessageIds[] = "SELECT id FROM messages WHERE kind IN ('image','file','voice','deleted')";

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

Result<std::set<std::string>> keep_set(sqlite3* db) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kMediaMessageIds));
  std::set<std::string> ids;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) ids.insert(KOR_TRY(column_text(stmt.get(), "id", 0)));
  return ids;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Modification time in ms since the epoch, of the entry itself (a symbolic link is not followed).
std::optional<std::int64_t> modified_ms(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// Files in the media folder that no media message names: data and partial files go at once,
// removal markers after 7 days. Names beginning with "." are never touched.
void sweep_media_folder(const std::filesystem::path& folder, const std::set<std::string>& keep,
                        std::int64_t media_clock) {
  const std::int64_t cutoff = std::max<std::int64_t>(0, media_clock - kGoneKeepMs);
  std::error_code error;
  // A read of the folder that fails ends the sweep there, thrown at nobody: the next one reads it
  // again.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry_name_text(entry.path().filename());
    if (name.empty() || name.front() == '.') continue;
    std::string_view base = name;
    if (ends_with(base, ".part")) base.remove_suffix(5);
    const bool marker = ends_with(base, ".gone");
    if (marker) base.remove_suffix(5);
    if (keep.contains(std::string(base))) continue;
    if (marker) {
      auto modified = modified_ms(entry.path());
      if (modified && *modified >= cutoff) continue;
    }
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

// Copies made for other applications: each folder in ".open" goes once no media message names it
// (a timed message expired, a chat was cleared) or once it is 7 days old, whichever comes first.
void sweep_open_copies(const std::filesystem::path& folder, const std::set<std::string>& keep, std::int64_t now) {
  const std::int64_t cutoff = now - kOpenCopyKeepMs;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::directory_entry& entry = *it;
    auto modified = modified_ms(entry.path());
    const bool named = keep.contains(entry_name_text(entry.path().filename()));
    if (named && (!modified || *modified >= cutoff)) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);  // a symbolic link goes itself, unfollowed
  }
}

// Sorted, each once.
std::vector<std::string> transfer_file_ids(MediaSession& media) {
  std::vector<std::string> ids;
  for (OutgoingTransfer& out : media.outgoing()) ids.push_back(std::move(out.fid));
  for (std::string& id : media.incoming_ids()) ids.push_back(std::move(id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The transfers whose message is gone, deleted or expired, read in one statement, in the order of
// `fids`. When the read fails, none: a failed read is never taken for a missing message.
Result<std::vector<std::string>> read_orphans(sqlite3* db, const std::vector<std::string>& fids, std::int64_t now) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kOrphanIds));
  KOR_TRY(bind_text(stmt.get(), 1, Json(fids).dump()));
  KOR_TRY(bind_int(stmt.get(), 2, now));
  std::set<std::string> found;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) found.insert(KOR_TRY(column_text(stmt.get(), "value", 0)));
  std::vector<std::string> orphans;
  for (const std::string& fid : fids) {
    if (found.contains(fid)) orphans.push_back(fid);
  }
  return orphans;
}

std::vector<std::string> orphaned_transfers(AppState& app, const std::vector<std::string>& fids, std::int64_t now) {
  if (fids.empty()) return {};
  auto db = lock_db(app);
  return read_orphans(db.db(), fids, now).value_or(std::vector<std::string>());
}

}  // namespace

std::string entry_name_text(const std::filesystem::path& name) {
  const std::string& raw = name.native();
  // No message id holds a NUL, so a name that is not UTF-8 can never match one.
  return is_utf8(raw) ? raw : std::string(1, '\0');
}

asio::awaitable<void> media_upkeep(AppState& app, std::set<std::uint64_t> nearby) {
  const std::shared_ptr<MediaUpkeepPort> port = app.upkeep.media;
  if (!port) co_return;
  std::vector<std::string> fids;
  std::set<std::string> young;
  {
    const std::int64_t wall = now_ms(app);
    auto media = port->lock_media();
    if (!media->load_transfers()) co_return;
    fids = transfer_file_ids(*media);
    young = media->incoming_active_since(wall + media->clock_offset() - kYoungMs);
  }

  const std::int64_t now = now_ms(app);
  for (const std::string& fid : orphaned_transfers(app, fids, now)) {
    if (!young.contains(fid)) port->remove_media(app, fid);
  }

  const std::int64_t now_again = now_ms(app);
  std::int64_t offset = 0;
  std::int64_t last_sweep = 0;
  {
    auto media = port->lock_media();
    offset = media->clock_offset();
    last_sweep = media->last_sweep();
  }
  std::optional<std::set<std::string>> keep;
  if (now - last_sweep >= kSweepPauseMs) {
    auto db = lock_db(app);
    if (auto ids = keep_set(db.db())) keep = std::move(*ids);
  }

  std::vector<AnnounceAction> actions;
  std::filesystem::path folder;
  {
    auto media = port->lock_media();
    if (keep) {
      media->set_last_sweep(now);
      media->clear_folder_cache();
    }
    if (!media->load_transfers()) co_return;
    const std::int64_t media_clock = now_again + offset;
    folder = media->transfer_folder();
    if (keep) {
      // A transfer announced since the message ids were read keeps its entries and files.
      keep->merge(media->incoming_active_since(media_clock - kYoungMs));
      for (const std::string& fid : transfer_file_ids(*media)) {
        if (!keep->contains(fid)) media->forget_file(fid);
      }
      media->retain_announced(*keep);
      media->retain_mine(*keep);
      sweep_media_folder(folder, *keep, media_clock);
      media->mark_dirty();
      media->save_transfers();
    }
    for (const OutgoingTransfer& out : media->outgoing()) {
      if (!nearby.contains(out.peer)) {
        media->note_out_of_range(out.key);
        continue;
      }
      if (std::max<std::int64_t>(0, media_clock - out.last) <= out.wait) continue;
      media->set_last(out.key, media_clock);
      actions.push_back(AnnounceAction{.fid = out.fid, .peer = out.peer});
    }
    if (media->dirty()) media->save_transfers();
  }
  if (keep) sweep_open_copies(folder / kOpenFolder, *keep, now);
  co_await port->run_transfer_step(app, std::move(actions));
}

}  // namespace korvane::app
