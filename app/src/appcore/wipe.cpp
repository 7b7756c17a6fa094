// Wipe and restart, and the finishing of a wipe cut short.
#include "korvane/app/appcore/wipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "korvane/app/board/boardnet.hpp"
#include "korvane/app/identity/file_io.hpp"
#include "korvane/app/media/media.hpp"
#include "korvane/app/store/sqlite.hpp"
#include "korvane/app/store/store.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/media_dir.hpp"

namespace korvane::app {

namespace fs = std::filesystem;

namespace {

constexpr char kSecureDelete[] = "PRAGMA secure_delete=ON;";
constexpr char kDeleteCore[] =
    "DELETE FROM messages; DELETE FROM peers; DELETE FROM prefs; DELETE FROM groups; DELETE FROM group_acks; "
    "DELETE FROM group_leaves; DELETE FROM applied_payloads; DELETE FROM removed_messages; DELETE FROM early_changes; "
    "DELETE FROM owed_changes; DELETE FROM newest_applied; DELETE FROM newest_counts; DELETE FROM own_groups; "
    "DELETE FROM sent_count; DELETE FROM member_marks; DELETE FROM member_leaves; DELETE FROM held_leaves; "
    "DELETE FROM seen_out; DELETE FROM groups_left; DELETE FROM chat_timers; DELETE FROM marks_version;";
constexpr char kDropOfficials[] = "DROP TABLE IF EXISTS officials;";
constexpr char kCheckpoint[] = "PRAGMA wal_checkpoint(TRUNCATE);";
constexpr std::string_view kWipeLogTarget = "korvane_desktop::wipe";

// What the marker says is still to do.
constexpr std::string_view kMarkAll = "all";
constexpr std::string_view kMarkCredentials = "credentials";
enum class Pending { kNone, kAll, kCredentials };

fs::path marker_path(const fs::path& folder) { return folder / kWipeMarkerName; }
fs::path marker_temp_path(const fs::path& folder) { return folder / (std::string(kWipeMarkerName) + ".tmp"); }

// Replaces the marker with one saying `what`, durably: the text is synced before the rename, and
// the folder after it. On failure the marker is as it was.
Result<void> write_marker(const fs::path& folder, std::string_view what) {
  const fs::path temp = marker_temp_path(folder);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Errc::kIo, errno_text("cannot create", temp, errno));
  auto written = [&]() -> Result<void> {
    if (auto written = write_all(fd.get(), what); !written)
      return fail(Errc::kIo, "cannot write " + temp.string() + ": " + written.error().detail);
    if (::fsync(fd.get()) != 0) return fail(Errc::kIo, errno_text("cannot write", temp, errno));
    if (::close(fd.release()) != 0) return fail(Errc::kIo, errno_text("cannot write", temp, errno));
    const fs::path marker = marker_path(folder);
    if (::rename(temp.c_str(), marker.c_str()) != 0) return fail(Errc::kIo, errno_text("cannot create", marker, errno));
    return sync_folder(folder);
  }();
  if (!written) ::unlink(temp.c_str());
  return written;
}

// Removes the marker (and a temporary one a crash left), durably.
Result<void> remove_marker(const fs::path& folder) {
  ::unlink(marker_temp_path(folder).c_str());
  const fs::path marker = marker_path(folder);
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
    return fail(Errc::kIo, errno_text("cannot delete", marker, errno));
  return sync_folder(folder);
}

// What a marker in `folder` asks for. Only a regular file is a marker. A marker whose text cannot
// be read asks for everything: erasing again what is already gone costs nothing.
Result<Pending> read_marker(const fs::path& folder) {
  const fs::path marker = marker_path(folder);
  struct stat info {};
  if (::lstat(marker.c_str(), &info) != 0) {
    if (errno == ENOENT) return Pending::kNone;
    return fail(Errc::kIo, errno_text("cannot look for", marker, errno));
  }
  if (!S_ISREG(info.st_mode)) return Pending::kNone;
  Fd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Pending::kAll;
  char buffer[32];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == kMarkCredentials) return Pending::kCredentials;
  return Pending::kAll;
}

void log_failure(const Result<void>& done) {
  if (!done) logger_for(kWipeLogTarget)->warn("wipe: {}", done.error().detail);
}

// False when the batch failed (logged): the database still holds what it was to erase.
bool run_batch(AppState& app, const char* sql) {
  auto db = lock_db(app);
  auto done = exec_batch(db.db(), sql);
  if (!done) logger_for(kWipeLogTarget)->error("wipe: {}", done.error().detail);
  return done.has_value();
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Truncates the file in place to nothing; used when it cannot be deleted.
bool empty_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::fsync(fd.get()) == 0;
}

// The credential store's entry, when `dir` keeps the identity there. True when it is gone or
// overwritten with an empty text (read as no identity), or the store is not used for `dir`; false
// when the old identity may still be in it.
bool erase_credentials(const DataDir& dir, const IdentityPlaces& places) {
  if (!dir.use_credential_store) return true;
  const auto log = logger_for(kWipeLogTarget);
  if (!places.open_credentials) return true;
  auto entry = places.open_credentials();
  if (!entry) {
    log->error("cannot open the OS credential store to delete the identity ({}); trying again at the next start",
               entry.error().detail);
    return false;
  }
  auto deleted = (*entry)->delete_secret();
  if (deleted) return true;
  // Left in place, the restarted app would keep the old identity: overwrite it instead.
  log->error("cannot delete the identity from the OS credential store ({}); overwriting it", deleted.error().detail);
  auto written = (*entry)->write_secret("");
  if (written) return true;
  log->error("cannot overwrite the identity in the OS credential store ({}); trying again at the next start",
             written.error().detail);
  return false;
}

// identity.key in `folder`: deleted, else emptied (read as no identity). Fails with the reason
// when it is still there with its text.
Result<void> erase_key_file(const fs::path& folder) {
  const fs::path key_file = folder / kIdentityFileName;
  if (::unlink(key_file.c_str()) == 0 || errno == ENOENT) return {};
  const std::string removal = errno_text("cannot delete", key_file, errno);
  logger_for(kWipeLogTarget)->error("{}; overwriting it", removal);
  if (empty_file(key_file)) return {};
  return fail(Errc::kIo, removal);
}

// Every file of the media folder and the copies opened elsewhere, without the media state (an
// interrupted wipe is finished before there is one). Sub-folders but ".open" stay, as the running
// wipe leaves them.
void erase_media_folder(const fs::path& data_dir) {
  core::MediaDir dir(media_folder(data_dir));
  if (!dir.ok()) return;
  if (auto entries = dir.list()) {
    for (const auto& entry : *entries) {
      if (entry.name != kOpenFolderName) dir.remove(entry.name);
    }
  }
  dir.remove_tree(kOpenFolderName);
}

bool table_exists(sqlite3* db, std::string_view name) {
  auto stmt = prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt || !bind_text(stmt->get(), 1, name)) return false;
  auto row = step(stmt->get());
  return row && *row == Step::kRow;
}

// The extras' tables, which exist only once the extras have been used. False when one that exists
// could not be emptied (logged).
bool empty_extras_tables(sqlite3* db) {
  bool emptied = true;
  for (const char* table : {"carry", "encounters"}) {
    if (!table_exists(db, table)) continue;
    auto done = exec_batch(db, fmt::format("DELETE FROM {};", table).c_str());
    if (!done) logger_for(kWipeLogTarget)->error("wipe: {}", done.error().detail);
    emptied = emptied && done.has_value();
  }
  return emptied;
}

bool empty_extras_tables(AppState& app) {
  auto db = lock_db(app);
  return empty_extras_tables(db.db());
}

// The rows of every table the wipe empties, the officials table, and the log, on a connection of
// its own. A database that cannot be opened or emptied is deleted whole.
void erase_database(const fs::path& data_dir) {
  const fs::path file = data_dir / kDatabaseFileName;
  const auto log = logger_for(kWipeLogTarget);
  auto emptied = [&]() -> Result<void> {
    Db db = KOR_TRY(open_database(file));
    KOR_TRY(exec_batch(db.get(), kSecureDelete));
    KOR_TRY(exec_batch(db.get(), kDeleteCore));
    KOR_TRY(exec_batch(db.get(), kDropOfficials));
    if (!empty_extras_tables(db.get())) return fail(Errc::kIo, "the extras' tables could not be emptied");
    KOR_TRY(exec_batch(db.get(), kCheckpoint));
    return {};
  }();
  if (emptied) return;
  log->error("wipe: cannot empty {} ({}); deleting it", file.string(), emptied.error().detail);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path path = data_dir / (std::string(kDatabaseFileName) + suffix);
    std::error_code error;
    if (!fs::remove(path, error) && error) log->error("wipe: cannot delete {} ({})", path.string(), error.message());
  }
}

void erase_game_files(const fs::path& data_dir) {
  for (const char* name : kGameFiles) remove_file(data_dir / name);
}

// The deletions durable before the marker goes.
void sync_data_folders(const fs::path& data_dir) {
  log_failure(sync_folder(media_folder(data_dir)));
  log_failure(sync_folder(data_dir));
}

tl::unexpected<Error> unfinished(const Error& error) {
  return fail(Errc::kIo, std::string(kWipeUnfinishedText) + ": " + error.detail);
}

}  // namespace

Result<void> wipe_command(AppState& app, const ExtModules& modules, Host& host, const IdentityPlaces& places,
                          const WipeStop& stop) {
  const fs::path& folder = app.data_dir;
  const auto log = logger_for(kWipeLogTarget);

  // 0. The marker, before anything is erased; without it nothing is.
  if (auto marked = write_marker(folder, kMarkAll); !marked) {
    log->error("wipe: {}", marked.error().detail);
    return fail(Errc::kIo, std::string(kWipeNotStartedText) + " (" + marked.error().detail + ").");
  }
  app.wiping.store(true);
  auto stopped = [&stop](WipeStep done) { return stop && stop(done); };
  if (stopped(WipeStep::kMarker)) return {};

  // 1. The core tables' rows; freed pages are zeroed. A database that could not be emptied keeps
  // the marker, so the next start finishes the erase (deleting the file whole if need be) before
  // anything opens it: never a new identity beside the old rows.
  bool database_erased = run_batch(app, kSecureDelete);
  database_erased = run_batch(app, kDeleteCore) && database_erased;
  if (stopped(WipeStep::kDatabase)) return {};

  // 2. Games: back to not loaded, and their files.
  {
    auto games = games_state(app);
    games.value().reset();
    erase_game_files(folder);
  }
  if (stopped(WipeStep::kGames)) return {};

  // 3. Media: the folder listing, the transfer state with every file of the media folder, and
  // the copies made for other applications.
  wipe_media(app);
  if (stopped(WipeStep::kMedia)) return {};

  // 4. Board.
  wipe_board(app);
  if (stopped(WipeStep::kBoard)) return {};

  // 5-6. Badges, and the officials table.
  if (modules.badges) {
    modules.badges->reset(app);
  } else {
    lock_badges(app).value().reset();
  }
  if (stopped(WipeStep::kBadges)) return {};
  database_erased = run_batch(app, kDropOfficials) && database_erased;
  if (stopped(WipeStep::kOfficials)) return {};

  // 7-8. Extras: finds ended (the transport hears that none is live), carried packets and
  // crossings emptied.
  if (modules.extras) {
    modules.extras->reset(app);
    modules.extras->expire_finds(app);
  }
  if (stopped(WipeStep::kExtras)) return {};
  database_erased = empty_extras_tables(app) && database_erased;
  database_erased = run_batch(app, kCheckpoint) && database_erased;
  if (stopped(WipeStep::kExtrasTables)) return {};

  // 9. The messenger's own profile and the live nearby map.
  {
    auto state = lock_state(app);
    state->profile = default_profile(0);
    state->nearby.clear();
  }
  if (stopped(WipeStep::kMessengerState)) return {};

  // 10-11. No card: the transport closes its links and stops looking.
  app.transport->command(ble::SetCard{.card = "", .version = 0, .ghost = true});
  app.notifier->mark_changed();
  if (stopped(WipeStep::kCard)) return {};

  // 12-13. The identity, where set-up would look for it now.
  auto resolved = places.resolve_data_dir ? places.resolve_data_dir() : Result<DataDir>(fail(Errc::kUnavailable));
  const DataDir dir = resolved ? *resolved : DataDir{.path = folder, .use_credential_store = false};
  const bool credentials_erased = erase_credentials(dir, places);
  if (stopped(WipeStep::kCredentialStore)) return {};
  auto key_erased = erase_key_file(dir.path);
  if (stopped(WipeStep::kIdentityFile)) return {};

  // The marker goes last, or says what is left. While identity.key is still there it stays as it
  // is: the next start tries again, and stops if it still cannot.
  sync_data_folders(folder);
  if (dir.path != folder) log_failure(sync_folder(dir.path));
  if (!key_erased) {
    log->error("wipe: {}; the next start tries again", key_erased.error().detail);
  } else if (!database_erased) {
    log->error("wipe: the database could not be emptied; the next start erases it");
  } else if (!credentials_erased) {
    log_failure(write_marker(folder, kMarkCredentials));
  } else {
    log_failure(remove_marker(folder));
  }

  // 14. A new start.
  host.restart();
  return {};
}

Result<WipeResumed> finish_interrupted_wipe(const DataDir& dir, const IdentityPlaces& places, const WipeStop& stop) {
  const fs::path& folder = dir.path;
  auto pending_read = read_marker(folder);
  if (!pending_read) return unfinished(pending_read.error());
  const Pending pending = *pending_read;
  if (pending == Pending::kNone) return WipeResumed{};
  const auto log = logger_for(kWipeLogTarget);
  auto stopped = [&stop](WipeStep done) -> Result<void> {
    if (stop && stop(done)) return fail(Errc::kUnavailable, "stopped");
    return {};
  };

  // The identity first, so that nothing after it can keep it.
  const bool credentials_erased = erase_credentials(dir, places);
  KOR_TRY(stopped(WipeStep::kCredentialStore));
  if (pending == Pending::kCredentials) {
    if (!credentials_erased) return WipeResumed{.credentials_pending = true};
    if (auto removed = remove_marker(folder); !removed) return unfinished(removed.error());
    log->info("the old identity's entry in the OS credential store is gone");
    return WipeResumed{};
  }

  log->warn("an erase was cut short; finishing it before anything opens");
  auto key_erased = erase_key_file(folder);
  KOR_TRY(stopped(WipeStep::kIdentityFile));
  erase_database(folder);
  KOR_TRY(stopped(WipeStep::kDatabase));
  erase_game_files(folder);
  KOR_TRY(stopped(WipeStep::kGames));
  erase_media_folder(folder);
  KOR_TRY(stopped(WipeStep::kMedia));
  remove_file(folder / kBoardFile);
  KOR_TRY(stopped(WipeStep::kBoard));

  sync_data_folders(folder);
  if (!key_erased) return unfinished(key_erased.error());
  if (!credentials_erased) {
    if (auto marked = write_marker(folder, kMarkCredentials); !marked) return unfinished(marked.error());
    return WipeResumed{.credentials_pending = true};
  }
  if (auto removed = remove_marker(folder); !removed) return unfinished(removed.error());
  log->info("the interrupted erase is finished");
  return WipeResumed{};
}

}  // namespace korvane::app
