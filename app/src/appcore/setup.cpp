// The set-up sequence.
#include "korvane/app/appcore/setup.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>

#include "korvane/app/appcore/dispatch.hpp"
#include "korvane/app/appcore/wipe.hpp"
#include "korvane/app/badges/badges.hpp"
#include "korvane/app/board/boardnet.hpp"
#include "korvane/app/extras/extras.hpp"
#include "korvane/app/games/games.hpp"
#include "korvane/app/media/media.hpp"
#include "korvane/app/media/media_commands.hpp"
#include "korvane/app/media/media_import.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// An import's result as the media commands take it.
ImportedAttachment as_imported(Attachment attachment) {
  return ImportedAttachment{
      .meta = std::move(attachment.meta), .kind = std::move(attachment.kind), .bytes = std::move(attachment.bytes)};
}

}  // namespace

Result<DataDir> data_dir_from(const std::optional<std::string>& korvane_data_dir,
                              const std::optional<std::string>& xdg_data_home, const std::optional<std::string>& home) {
  if (korvane_data_dir) return DataDir{.path = *korvane_data_dir, .use_credential_store = false};
  std::filesystem::path base;
  // The XDG rule: a relative XDG_DATA_HOME is ignored.
  if (xdg_data_home && !xdg_data_home->empty() && std::filesystem::path(*xdg_data_home).is_absolute()) {
    base = *xdg_data_home;
  } else if (home && !home->empty()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail(Errc::kUnavailable, std::string(kNoDataFolderText));
  }
  return DataDir{.path = base / kAppIdentifier, .use_credential_store = true};
}

Result<DataDir> data_dir() {
  return data_dir_from(environment("KORVANE_DATA_DIR"), environment("XDG_DATA_HOME"), environment("HOME"));
}

TransportStarter ble_transport_starter(
    std::function<std::shared_ptr<ble::Central>(const asio::any_io_executor&)> make_central,
    std::shared_ptr<ble::Clock> clock) {
  return [make_central = std::move(make_central), clock = std::move(clock)](const asio::any_io_executor& executor,
                                                                            std::uint64_t own_id) {
    ble::BleChannels channels = ble::start_ble(executor, own_id, make_central(executor), clock);
    return TransportStart{.port = std::make_shared<BleTransportPort>(std::move(channels.commands)),
                          .events = std::move(channels.events)};
  };
}

Result<std::shared_ptr<AppState>> setup(AppCore& core, SetupOptions options) {
  if (options.random) set_random_source_for_testing(options.random);

  // 1. The data folder.
  core.identity_places = options.places;
  DataDir dir = KOR_TRY(options.places.resolve_data_dir());
  KOR_TRY(create_data_dir(dir.path));
  // Nothing of the folder is read before it is this process's alone. A set-up again on the same
  // core and folder keeps the lock it holds.
  if (!core.folder_lock.held() || core.folder_lock.folder() != dir.path) {
    core.folder_lock = DataFolderLock();
    core.folder_lock = KOR_TRY(lock_data_folder(dir.path));
  }

  // A wipe cut short is finished before anything of the old data is opened. While the old
  // identity's entry in the store may still be there, the store is not read.
  const WipeResumed resumed = KOR_TRY(finish_interrupted_wipe(dir, options.places));

  // 2. The identity. A store that cannot be opened is not used; the file serves.
  std::unique_ptr<CredentialEntry> entry;
  if (dir.use_credential_store && !resumed.credentials_pending && options.places.open_credentials) {
    if (auto opened = options.places.open_credentials()) entry = std::move(*opened);
  }
  core::Identity identity = KOR_TRY(load_or_create_identity(dir.path, entry.get()));

  // 3. The database, before anything is started.
  Db db = KOR_TRY(open_database(dir.path / kDatabaseFileName));

  // 4. The transport.
  TransportStart transport = options.start_transport(core.executor, identity.peer_id);

  // 5. The notifier.
  auto notifications = options.notifications ? options.notifications : std::make_shared<RecordingNotifications>();
  auto notifier = std::make_shared<ShellNotifier>(core.host, options.clock, core.executor, std::move(notifications));

  // 6-9. The record, the profile, Contacts, the own card and the event pump.
  std::shared_ptr<AppState> app = make_app_state(std::move(identity), dir.path, std::move(transport.port),
                                                 std::move(notifier), options.clock, core.executor);
  app->store.connection = std::move(db);
  if (options.note_budgets) app->note_budgets = *options.note_budgets;
  // The window's focus as the host knows it, before the event pump can deliver a message.
  if (core.host) on_focus_changed(*app, initial_focus(*core.host));
  // The board's callbacks are in place before the event pump can hand it a payload.
  install_boardnet(*app);
  core.modules.boardnet = boardnet_ext_handler();
  // The official badges before the own card is built, which carries the badge keys. The badge
  // authority's key is this computer's setting; without it no badge verifies.
  core.modules.badges = install_badges(*app, read_badge_root(dir.path));
  // The games' callbacks likewise, before any game payload can arrive.
  install_games_callbacks(*app);
  // The media transfers too, before the first announcement or chunk, and the media actions.
  install_media_callbacks(*app);
  core.modules.media = media_ext_handler(MediaCommandParts{
      .import = [](const std::string& path, bool photo) -> Result<ImportedAttachment> {
        return as_imported(KOR_TRY(import_attachment(path, photo)));
      },
      .import_picked = [](const PickedFile& file, bool photo) -> Result<ImportedAttachment> {
        return as_imported(KOR_TRY(import_attachment_content(as_bytes(file.content), file.name, photo)));
      },
      .picked = options.picked,
      .opener = desktop_opener(),
      .blocking = options.blocking});
  core.modules.games = games_ext_command;
  start_messenger(*app, std::move(transport.events));

  // The find actions run on the record's extras state.
  if (!core.modules.extras) core.modules.extras = make_extras_port();

  // 10. Commands find it from now on; a focus report that came meanwhile is taken along.
  publish_app(core, app);

  // 11. The periodic tasks.
  for (const TaskStarter& start : options.periodic_tasks) start(app);
  return app;
}

std::vector<TaskStarter> upkeep_task_starters() {
  // Each task holds the record for as long as it runs.
  return {
      [](std::shared_ptr<AppState> app) {
        asio::co_spawn(
            app->executor, [app]() -> asio::awaitable<void> { co_await tick_task(*app); }, asio::detached);
      },
      [](std::shared_ptr<AppState> app) {
        asio::co_spawn(
            app->executor, [app]() -> asio::awaitable<void> { co_await cleanup_task(*app); }, asio::detached);
      },
  };
}

}  // namespace korvane::app
