// The command dispatcher: the one entry through which the page (or any host) reaches the back
// end. `invoke_handler` takes a command name, its argument text and a responder; inline commands
// answer before it returns, task commands run as detached tasks on the runtime and answer when
// done. It answers false only for a name that is no command (the responder is then dropped and
// the host fails the call with no_command_text). `dispatch` is the same road as an awaitable.
//
// The record is registered once set-up has built it; before that every command but `about`
// answers not_ready_text. `wipe` does not answer: it ends with the host's restart.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvane/app/appcore/ext.hpp"
#include "korvane/app/appcore/folder_lock.hpp"
#include "korvane/app/appcore/notifier.hpp"
#include "korvane/app/appcore/setup.hpp"
#include "korvane/app/messenger/app_state.hpp"

namespace korvane::app {

// Takes exactly one answer: compact JSON text, or the error text the page's call fails with.
using Responder = std::function<void(Result<std::string>)>;

// The host's side of the application: its runtime executor, the host, the registered record and
// the feature modules' parts.
struct AppCore {
  asio::any_io_executor executor{};
  std::shared_ptr<Host> host{};
  ExtModules modules{};
  IdentityPlaces identity_places{};  // set by setup; wipe erases the identity there
  DataFolderLock folder_lock{};      // taken by setup: no other Korvane runs on the data folder

  std::mutex registry_mutex{};
  std::shared_ptr<AppState> registered{};
};

// Registers the record; commands find it from now on.
void register_app(AppCore& core, std::shared_ptr<AppState> app);
std::shared_ptr<AppState> registered_app(AppCore& core);
// Registers the record as set-up does: in the same step its `focused` becomes what the host knows
// of the window's focus then (true when it cannot tell), so no report is lost while set-up runs.
void publish_app(AppCore& core, std::shared_ptr<AppState> app);
// The host's focus report for the main window (or the page in a browser). The host keeps its
// own copy for `main_window_focused` first; this takes it to the registered record, if any.
void report_focus(AppCore& core, bool focused);

bool invoke_handler(AppCore& core, std::string_view name, std::string_view args_text, Responder responder);

// Runs one command to its answer (inline ones on the calling thread). Errc::kNotFound for a name
// that is no command.
asio::awaitable<Result<Json>> dispatch(AppCore& core, std::string name, Json args);

}  // namespace korvane::app
