// Set-up: everything the running application needs, in a fixed order:
//   1 the data folder (data_dir, created with its parents) and its lock (folder_lock.hpp: a
//     second Korvane on the folder stops here with already_running_text), and a wipe cut short
//     finished there (finish_interrupted_wipe, wipe.hpp) before anything else is read
//   2 the identity (credential store for the default folder, else identity.key)
//   3 korvane.db opened and prepared; a failure stops set-up here, before the transport
//   4 the transport, through the injected starter (the host picks the central)
//   5 the notifier
//   6-9 the messenger: own profile from "me" (else the default), Contacts, the own card, the
//       event pump
//   10 the record registered with the dispatcher
//   11 the periodic tasks, through the injected starters
// The random source, the clock, the credential store and the desktop notifications are
// injectable, so the whole sequence runs in tests without a desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/app/appcore/notifier.hpp"
#include "korvane/app/identity/keys.hpp"
#include "korvane/app/messenger/app_state.hpp"
#include "korvane/ble/central.hpp"
#include "korvane/ble/transport.hpp"
#include "korvane/core/random.hpp"

namespace korvane::app {

inline constexpr std::string_view kAppIdentifier = "com.w3v.korvane.desktop";
inline constexpr std::string_view kNoDataFolderText = "no app data folder";

struct DataDir {
  std::filesystem::path path{};
  bool use_credential_store = false;  // only for the per-user folder
};

// KORVANE_DATA_DIR as given (store off); else $XDG_DATA_HOME, or ~/.local/share, followed by the
// application identifier (store on). Fails with "no app data folder" when neither HOME nor
// XDG_DATA_HOME gives one.
Result<DataDir> data_dir_from(const std::optional<std::string>& korvane_data_dir,
                              const std::optional<std::string>& xdg_data_home, const std::optional<std::string>& home);
// The same from this process's environment.
Result<DataDir> data_dir();

using CredentialOpener = std::function<Result<std::unique_ptr<CredentialEntry>>()>;

// Where the identity is kept: set-up reads it there, and wipe erases it there again.
struct IdentityPlaces {
  std::function<Result<DataDir>()> resolve_data_dir = [] { return data_dir(); };
  CredentialOpener open_credentials = [] { return open_libsecret_entry(); };
};

struct AppCore;
class PickedFiles;

// What the transport starter hands back: the door to the transport and its event stream.
struct TransportStart {
  std::shared_ptr<TransportPort> port{};
  ble::EventReceiver events{};
};
using TransportStarter = std::function<TransportStart(const asio::any_io_executor& executor, std::uint64_t own_id)>;
// The real transport task over the central that `make_central` builds.
TransportStarter ble_transport_starter(
    std::function<std::shared_ptr<ble::Central>(const asio::any_io_executor&)> make_central,
    std::shared_ptr<ble::Clock> clock = ble::system_clock());

// Starts one long-lived task with its own reference to the record.
using TaskStarter = std::function<void(std::shared_ptr<AppState>)>;

struct SetupOptions {
  IdentityPlaces places{};
  RandomSource random{};  // empty: the OS source
  std::shared_ptr<ble::Clock> clock = ble::system_clock();
  TransportStarter start_transport{};
  std::shared_ptr<DesktopNotifications> notifications{};
  // The 2-second tick and the 30-second sweep, in that order. Their module lands separately and
  // its set-up passes them here; until then none run.
  std::vector<TaskStarter> periodic_tasks{};
  // The runtime's pool for blocking jobs (file imports, launching other applications); none: the
  // record's executor.
  std::optional<asio::any_io_executor> blocking{};
  // The files a browser's page handed to the host (the loopback host's); none: sends name paths
  // only.
  std::shared_ptr<PickedFiles> picked{};
  // How many notes peers' traffic may leave; none: the defaults. Tools lower them so that a test
  // reaches them with a few payloads.
  std::optional<NoteBudgets> note_budgets{};
};

// The messenger's 2-second tick and 30-second sweep, as `periodic_tasks` takes them.
std::vector<TaskStarter> upkeep_task_starters();

// Runs the sequence and registers the record with `core` (whose executor and host must be set).
// Fails with the data folder's, the unfinished wipe's, the identity's or the database's error;
// nothing is started then.
Result<std::shared_ptr<AppState>> setup(AppCore& core, SetupOptions options);

}  // namespace korvane::app
