// Wipe and restart.
#include "korvane/app/appcore/wipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "korvane/app/board/boardnet.hpp"
#include "korvane/app/media/media.hpp"
#include "korvane/app/store/sqlite.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app {

namespace fs = std::filesystem;

namespace {

constexpr char kSecureDelete[] = "PRAGMA secure_delete=ON;";
constexpr char kDeleteCore[] =
    "DELETE FROM messages; DELETE FROM peers; DELETE FROM prefs; DELETE FROM groups; DELETE FROM group_acks; "
    "DELETE FROM group_leaves;";
constexpr char kDropOfficials[] = "DROP TABLE IF EXISTS officials;";
constexpr char kDeleteExtras[] = "DELETE FROM carry; DELETE FROM encounters;";
constexpr char kCheckpoint[] = "PRAGMA wal_checkpoint(TRUNCATE);";
constexpr std::string_view kWipeLogTarget = "korvane_desktop::wipe";

void run_batch(AppState& app, const char* sql) {
  auto db = lock_db(app);
  if (auto done = exec_batch(db.db(), sql); !done) {
    logger_for(kWipeLogTarget)->debug("wipe: {}", done.error().detail);
  }
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Truncates the file in place to nothing; used when it cannot be deleted.
bool empty_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

void erase_identity(AppState& app, const IdentityPlaces& places) {
  const auto log = logger_for(kWipeLogTarget);
  fs::path folder = app.data_dir;
  auto dir = places.resolve_data_dir ? places.resolve_data_dir() : Result<DataDir>(fail(Errc::kUnavailable));
  if (dir) folder = dir->path;
  if (dir && dir->use_credential_store && places.open_credentials) {
    if (auto entry = places.open_credentials()) {
      if (auto deleted = (*entry)->delete_secret(); !deleted) {
        // Left in place, the restarted app would keep the old identity: overwrite it instead.
        log->error("cannot delete the identity from the OS credential store ({}); overwriting it",
                   deleted.error().detail);
        if (auto written = (*entry)->write_secret(""); !written) {
          log->error("cannot overwrite the identity in the OS credential store ({})", written.error().detail);
        }
      }
    }
  }
  const fs::path key_file = folder / kIdentityFileName;
  std::error_code error;
  if (!fs::remove(key_file, error) && error) {
    log->error("cannot delete {} ({}); overwriting it", key_file.string(), error.message());
    if (!empty_file(key_file)) log->error("cannot overwrite {}", key_file.string());
  }
}

}  // namespace

void wipe_command(AppState& app, const ExtModules& modules, Host& host, const IdentityPlaces& places) {
  app.wiping.store(true);
  const fs::path& folder = app.data_dir;

  // 1. The core tables' rows; freed pages are zeroed.
  run_batch(app, kSecureDelete);
  run_batch(app, kDeleteCore);

  // 2. Games: back to not loaded, and their files.
  {
    auto games = games_state(app);
    games.value().reset();
    for (const char* name : kGameFiles) remove_file(folder / name);
  }

  // 3. Media: the folder listing, the transfer state with every file of the media folder, and
  // the copies made for other applications.
  wipe_media(app);

  // 4. Board.
  wipe_board(app);

  // 5-6. Badges, and the officials table.
  if (modules.badges) {
    modules.badges->reset(app);
  } else {
    lock_badges(app).value().reset();
  }
  run_batch(app, kDropOfficials);

  // 7-8. Extras: finds ended (the transport hears that none is live), carried packets and
  // crossings emptied.
  if (modules.extras) {
    modules.extras->reset(app);
    modules.extras->expire_finds(app);
  }
  run_batch(app, kDeleteExtras);
  run_batch(app, kCheckpoint);

  // 9. The messenger's own profile and the live nearby map.
  {
    auto state = lock_state(app);
    state->profile = default_profile(0);
    state->nearby.clear();
  }

  // 10-11. No card: the transport closes its links and stops looking.
  app.transport->command(ble::SetCard{.card = "", .version = 0, .ghost = true});
  app.notifier->mark_changed();

  // 12-14. The identity, then a new start.
  erase_identity(app, places);
  host.restart();
}

}  // namespace korvane::app
