// The command dispatcher.
#include "korvane/app/appcore/dispatch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cassert>

#include "korvane/app/appcore/command_args.hpp"
#include "korvane/app/appcore/search.hpp"
#include "korvane/app/appcore/settings.hpp"
#include "korvane/app/appcore/views.hpp"
#include "korvane/app/appcore/wipe.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app {

namespace {

// A command's own refusal passed on, or null.
Result<Json> null_or_error(Result<void> done) {
  // On success a command that produces nothing answers with JSON null.
  if (!done) return tl::unexpected(std::move(done).error());
  return Json(nullptr);
}

// What an inline command answers; nothing for `wipe`, which ends in a restart instead (unless it
// could not begin).
std::optional<Result<Json>> run_inline(AppCore& core, AppState* app, Command command, CommandArgs& args) {
  switch (command) {
    case Command::kAbout:
      return about_command();
    case Command::kSnapshot:
      return snapshot_command(*app);
    case Command::kPeople:
      return people_command(*app);
    case Command::kChat:
      return chat_command(*app, std::get<IdArgs>(args).id);
    case Command::kPerson:
      return person_command(*app, std::get<IdArgs>(args).id);
    case Command::kSearch:
      return search_command(*app, std::get<IdArgs>(args).id);
    case Command::kClearChat:
      return null_or_error(clear_chat_command(*app, std::get<IdArgs>(args).id));
    case Command::kBlock: {
      auto& a = std::get<IdFlagArgs>(args);
      return null_or_error(block_command(*app, a.id, a.value));
    }
    case Command::kSetPref: {
      auto& a = std::get<TextPairArgs>(args);
      return null_or_error(set_pref_command(*app, a.first, a.second));
    }
    case Command::kSetFlag: {
      auto& a = std::get<SetFlagArgs>(args);
      return null_or_error(set_flag_command(*app, a.id, a.flag, a.value));
    }
    case Command::kSetProfile: {
      // The profile is moved out of `args`, which the caller does not read again.
      auto saved = set_profile_command(*app, std::move(std::get<SetProfileArgs>(args).me));
      if (!saved) return Result<Json>(tl::unexpected(std::move(saved).error()));
      return Json(nullptr);
    }
    case Command::kWipe: {
      // Answered only when it could not begin; otherwise the application restarts.
      auto begun = wipe_command(*app, core.modules, *core.host, core.identity_places);
      if (!begun) return Result<Json>(tl::unexpected(std::move(begun).error()));
      return std::nullopt;
    }
    default:
      break;
  }
  // Only task commands reach this point. With assertions compiled out, they would answer null.
  assert(false && "not an inline command");
  return Json(nullptr);
}

// `args` is taken by value because the coroutine suspends, and it must keep its own copy rather
// than a reference into a caller's frame.
asio::awaitable<Result<Json>> run_task(AppCore& core, AppState& app, Command command, CommandArgs args) {
  switch (command) {
    case Command::kExt: {
      auto& a = std::get<ExtArgs>(args);
      co_return co_await ext_command(app, core.modules, std::move(a.module), std::move(a.action), std::move(a.args));
    }
    case Command::kSend: {
      auto& a = std::get<SendArgs>(args);
      co_return null_or_error(
          co_await send_message(app, std::move(a.convo), std::move(a.kind), std::move(a.body), std::move(a.reply_to)));
    }
    case Command::kWave:
      co_return null_or_error(co_await wave(app, std::move(std::get<IdArgs>(args).id)));
    case Command::kEdit: {
      auto& a = std::get<TextPairArgs>(args);
      co_return null_or_error(co_await edit(app, std::move(a.first), std::move(a.second)));
    }
    case Command::kReact: {
      auto& a = std::get<TextPairArgs>(args);
      co_return null_or_error(co_await react(app, std::move(a.first), std::move(a.second)));
    }
    case Command::kDelete: {
      auto& a = std::get<IdFlagArgs>(args);
      co_return null_or_error(co_await delete_message(app, std::move(a.id), a.value));
    }
    case Command::kTyping:
      // The result of typing is not inspected. The command falls through to the final null answer.
      co_await typing(app, std::move(std::get<IdArgs>(args).id));
      break;
    case Command::kAccept:
      co_return null_or_error(co_await accept(app, std::move(std::get<IdArgs>(args).id)));
    case Command::kOpenChat:
      co_return null_or_error(co_await open_chat_read(app, std::move(std::get<OpenChatArgs>(args).id)));
    case Command::kSetTimer: {
      auto& a = std::get<SetTimerArgs>(args);
      co_return null_or_error(co_await set_timer(app, std::move(a.id), a.secs));
    }
    case Command::kLeaveGroup:
      co_return null_or_error(co_await leave_group(app, std::move(std::get<IdArgs>(args).id)));
    case Command::kCreateGroup: {
      auto& a = std::get<CreateGroupArgs>(args);
      // create_group is the only task whose success carries a value, and it is returned as JSON.
      auto created = co_await create_group(app, std::move(a.name), std::move(a.emoji), std::move(a.members));
      if (!created) co_return tl::unexpected(std::move(created).error());
      co_return Json(std::move(*created));
    }
    case Command::kAddToGroup: {
      auto& a = std::get<AddToGroupArgs>(args);
      co_return null_or_error(co_await add_to_group(app, std::move(a.id), std::move(a.people)));
    }
    case Command::kRenameGroup: {
      auto& a = std::get<RenameGroupArgs>(args);
      co_return null_or_error(co_await rename_group(app, std::move(a.id), std::move(a.name), std::move(a.emoji)));
    }
    case Command::kRemoveFromGroup: {
      auto& a = std::get<TextPairArgs>(args);
      co_return null_or_error(co_await remove_from_group(app, std::move(a.first), std::move(a.second)));
    }
    default:
      assert(false && "not a task command");
      break;
  }
  co_return Json(nullptr);
}

// An error passes through unchanged, and a successful answer becomes its canonical JSON text.
Result<std::string> as_text(Result<Json> answer) {
  if (!answer) return tl::unexpected(std::move(answer).error());
  return write_canonical_json(*answer);
}

// The record `command` runs on: none before registration, and none once "Erase everything" has
// begun (but for the wipe itself, which may run again), so that a command sent just before it (a
// task waiting for a worker) stores nothing the restarted application would find.
std::shared_ptr<AppState> ready_app(AppCore& core, Command command) {
  std::shared_ptr<AppState> app = registered_app(core);
  if (app && command != Command::kWipe && app->wiping.load()) return nullptr;
  return app;
}

// One task command from its start: the record, the arguments, the work, the answer.
asio::awaitable<void> task_command(AppCore& core, Command command, std::string args_text, Responder responder) {
  // Readiness is checked when the task starts, not when it was queued, so a wipe begun in between
  // is seen.
  std::shared_ptr<AppState> app = ready_app(core, command);
  if (!app) {
    responder(fail(Errc::kUnavailable, not_ready_text(command_name(command))));
    co_return;
  }
  // Arguments are decoded only after readiness, so an unready application reports that first, even
  // for bad arguments.
  auto args = decode_command_args(command, args_text);
  if (!args) {
    responder(tl::unexpected(std::move(args).error()));
    co_return;
  }
  responder(as_text(co_await run_task(core, *app, command, std::move(*args))));
}

}  // namespace

void register_app(AppCore& core, std::shared_ptr<AppState> app) {
  std::lock_guard lock(core.registry_mutex);
  core.registered = std::move(app);
}

// The record gets the host's current focus under the same lock report_focus takes. A focus report
// therefore either lands before this reading or finds the record already registered.
void publish_app(AppCore& core, std::shared_ptr<AppState> app) {
  std::lock_guard lock(core.registry_mutex);
  if (core.host) on_focus_changed(*app, initial_focus(*core.host));
  core.registered = std::move(app);
}

void report_focus(AppCore& core, bool focused) {
  // Under the registry's lock, so a report never lands between set-up's reading of the host and
  // the record's registration.
  std::lock_guard lock(core.registry_mutex);
  if (core.registered) on_focus_changed(*core.registered, focused);
}

// Returns a copy of the shared pointer. A running command thus keeps its record alive even if the
// registration later changes.
std::shared_ptr<AppState> registered_app(AppCore& core) {
  std::lock_guard lock(core.registry_mutex);
  return core.registered;
}

// Returns false only for an unknown name. Otherwise it answers through `responder`: at once for
// inline commands, later from a detached coroutine for tasks. A wipe that begins gets no answer.
bool invoke_handler(AppCore& core, std::string_view name, std::string_view args_text, Responder responder) {
  const std::optional<Command> command = match_command(name);
  if (!command) return false;
  if (command_run_mode(*command) == RunMode::kTask) {
    asio::co_spawn(core.executor, task_command(core, *command, std::string(args_text), std::move(responder)),
                   asio::detached);
    return true;
  }
  std::shared_ptr<AppState> app;
  // about needs no record, so it answers even before registration.
  if (*command != Command::kAbout) {
    app = ready_app(core, *command);
    if (!app) {
      responder(fail(Errc::kUnavailable, not_ready_text(name)));
      return true;
    }
  }
  auto args = decode_command_args(*command, args_text);
  if (!args) {
    responder(tl::unexpected(std::move(args).error()));
    return true;
  }
  // An empty optional means a wipe has begun, and the responder is never called.
  if (auto answer = run_inline(core, app.get(), *command, *args)) responder(as_text(std::move(*answer)));
  return true;
}

// Unknown names fail with kNotFound here rather than returning false. Since decoding starts from a
// parsed object, set_profile gets no repeated-key check. Tasks run inside the caller's coroutine
// instead of being spawned.
asio::awaitable<Result<Json>> dispatch(AppCore& core, std::string name, Json args) {
  const std::optional<Command> command = match_command(name);
  if (!command) co_return fail(Errc::kNotFound, no_command_text(name));
  std::shared_ptr<AppState> app;
  if (*command != Command::kAbout) {
    app = ready_app(core, *command);
    if (!app) co_return fail(Errc::kUnavailable, not_ready_text(name));
  }
  auto decoded = decode_command_object(*command, args);
  if (!decoded) co_return tl::unexpected(std::move(decoded).error());
  if (command_run_mode(*command) == RunMode::kTask) {
    // `app` is set here, because about, the only command that skips ready_app, runs inline.
    co_return co_await run_task(core, *app, *command, std::move(*decoded));
  }
  // A wipe that begins answers null here, since this path must always return a result.
  co_return run_inline(core, app.get(), *command, *decoded).value_or(Json(nullptr));
}

}  // namespace korvane::app
