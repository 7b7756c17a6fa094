// korvane: the desktop application.
//
//   korvane [--radio auto|real|sim] [--http 127.0.0.1:PORT | --loopback] [--test-hooks]
//           [--snapshot FILE.png]
//
// --test-hooks is for tests: over HTTP the dialog and drag routes answer; in the window the page's
// title is printed each time it changes.
//
// Without --http it opens its window (a display is needed); --snapshot saves the window's page
// as PNG once it has loaded, then ends. With --http (or --loopback, any free port) the page is served to a browser on
// this machine and the address to open is printed on standard output: "http://127.0.0.1:P/?k=TOKEN". The radio is
// chosen by --radio, else KORVANE_RADIO, else "auto". The data folder is KORVANE_DATA_DIR, else
// the per-user one. A folder another Korvane holds is found before the window shows: a dialog
// says so instead (and standard error), and once it is closed the status is 1.
//
// It ends when the window closes, or on SIGINT or SIGTERM: new calls are refused, the running ones get 2 s to answer,
// the loopback host's work on files gets 2 s and is then left to the disk, the modules write what they hold, the record
// is dropped (the database closes), the phone simulator of a private world is ended, and the status is 0. A stop that
// has not ended 6 s after it began (a disk that stopped answering holds a write, a read or the database's close) ends
// the program there, status 0, with the simulator ended, leaving that work to the disk.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "calls.hpp"
#include "gtk.hpp"
#include "korvane/app/appcore/dispatch.hpp"
#include "korvane/app/appcore/folder_lock.hpp"
#include "korvane/app/appcore/notifier.hpp"
#include "korvane/app/appcore/runtime.hpp"
#include "korvane/app/appcore/setup.hpp"
#include "korvane/app/store/store.hpp"
#include "korvane/ble/bluez_central.hpp"
#include "korvane/core/log.hpp"
#include "loopback.hpp"
#include "media_hook.hpp"
#include "radio.hpp"

namespace {

using namespace korvane;
namespace fs = std::filesystem;

constexpr const char* kLoopbackEnv = "KORVANE_LOOPBACK";  // "PORT:TOKEN", kept across a restart
char** g_argv = nullptr;

struct Options {
  shell::RadioChoice radio = shell::RadioChoice::kAuto;
  std::optional<std::uint16_t> http_port{};
  bool test_hooks = false;
  std::optional<std::string> snapshot{};
};

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "korvane: %s\n", text.c_str());
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options options;
  std::optional<std::string> radio;
  if (const char* env = std::getenv("KORVANE_RADIO"); env && *env) radio = env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--radio" && i + 1 < argc) {
      radio = argv[++i];
    } else if (arg == "--http" && i + 1 < argc) {
      auto port = shell::parse_loopback_address(argv[++i]);
      if (!port) fatal(port.error().detail);
      options.http_port = *port;
    } else if (arg == "--loopback") {
      options.http_port = 0;
    } else if (arg == "--snapshot" && i + 1 < argc) {
      options.snapshot = argv[++i];
    } else if (arg == "--test-hooks") {
      options.test_hooks = true;
    } else {
      fatal(
          "usage: korvane [--radio auto|real|sim] [--http 127.0.0.1:PORT | --loopback] [--test-hooks] "
          "[--snapshot FILE.png]");
    }
  }
  if (radio) {
    auto choice = shell::parse_radio_choice(*radio);
    if (!choice) fatal("the radio is auto, real or sim, not " + *radio);
    options.radio = *choice;
  }
  return options;
}

// Builds the asset table's check on a thread with a large stack, as the window's context would be.
void check_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  static bool valid = false;
  if (pthread_create(
          &thread, &attr,
          [](void*) -> void* {
            valid = shell::asset_table_valid();
            return nullptr;
          },
          nullptr) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!valid) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(101);
  }
}

fs::path find_phone_sim() {
  if (const char* env = std::getenv("KORVANE_PHONE_SIM"); env && *env) return env;
  std::error_code error;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", error).parent_path();
  // Beside the program in the build folder, or where the install puts it.
  for (const fs::path& candidate : {exe_dir / "phone_sim", exe_dir / ".." / "tools" / "phone_sim",
                                    exe_dir / ".." / "libexec" / "korvane" / "phone_sim"}) {
    if (fs::exists(candidate, error)) return candidate;
  }
  return "phone_sim";
}

// The processes whose parent is this one, by their /proc entries.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& item : fs::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(item.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (name) state ppid ...": the name may hold anything, so read from its closing bracket.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
      children.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
  }
  return children;
}

// After a restart the process still parents what the previous program started: the window's
// WebKit processes end once their connections close with the exec, and nothing else would ever
// collect them. They are waited for here, by pid, so that no later child is touched (GLib watches
// the new window's own).
void reap_inherited(std::vector<pid_t> pids) {
  if (pids.empty()) return;
  std::thread([pids = std::move(pids)] {
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }).detach();
}

// Every descriptor but the standard three closes on exec, so a restarted process can bind the
// same port again and inherits nothing by accident.
void close_on_exec_all() {
  std::error_code error;
  for (const auto& item : fs::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(item.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Takes the data folder's lock before the window shows, so that a second start on a folder in
// use shows no window. Only a folder held by another Korvane is refused here: its sentence comes
// back. Anything else wrong with the folder is left to set-up, which says what, and which keeps
// the lock taken here.
std::optional<std::string> take_data_folder_early(app::DataFolderLock& lock) {
  auto dir = app::data_dir();
  if (!dir || !app::create_data_dir(dir->path)) return std::nullopt;
  auto taken = app::lock_data_folder(dir->path);
  if (taken) {
    lock = std::move(*taken);
    return std::nullopt;
  }
  if (taken.error().code == Errc::kUnavailable) return taken.error().detail;
  return std::nullopt;
}

class ShellHost final : public app::Host {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    if (loopback_) {
      loopback_->emit(event, payload_json);
    } else {
      shell::window_emit(event, payload_json);
    }
  }
  std::optional<bool> main_window_focused() override {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  void restart() override {
    {
      std::lock_guard lock(mutex_);
      if (loopback_) {
        const std::string value = std::to_string(port_) + ":" + loopback_->token();
        ::setenv(kLoopbackEnv, value.c_str(), 1);
        // No connection may be taken after the marking below: it would outlive the exec, and
        // the browser would wait on it for ever.
        loopback_->stop_accepting();
      }
      close_on_exec_all();
      if (world_) world_->hand_over();
    }
    ::execv("/proc/self/exe", g_argv);
    std::fprintf(stderr, "korvane: could not start again: %s\n", std::strerror(errno));
    std::_Exit(1);
  }
  void set_focus(bool on) {
    std::lock_guard lock(mutex_);
    focused_ = on;
  }
  void attach(shell::PrivateWorld* world) {
    std::lock_guard lock(mutex_);
    world_ = world;
  }
  void attach(shell::LoopbackHost* loopback, std::uint16_t port, shell::PrivateWorld* world) {
    std::lock_guard lock(mutex_);
    loopback_ = loopback;
    port_ = port;
    world_ = world;
  }

 private:
  std::mutex mutex_{};
  shell::LoopbackHost* loopback_ = nullptr;
  std::uint16_t port_ = 0;
  shell::PrivateWorld* world_ = nullptr;
  std::optional<bool> focused_{};
};

// Stop's own bound: the calls' grace, the loopback host's grace for work on files, and as long again
// for the modules' writes and the database's close.
constexpr auto kStopLimit = shell::kShutdownGrace + shell::kDiskGrace + std::chrono::seconds(2);

// Ends the program once a stop has taken kStopLimit, unless the stop ended first. What still waits
// then waits on a disk that stopped answering (a write, a join of a thread inside one, the
// database's close): it is left, since no one can hand that disk the work anyway, and the
// database keeps every transaction its log holds. Nothing here waits on stdio, whose lock a
// stalled writer may hold.
class StopLimit {
 public:
  // `before_leaving` runs on the limit's own thread when the stop is left.
  explicit StopLimit(std::function<void()> before_leaving)
      : before_leaving_(std::move(before_leaving)), thread_([this] { keep(); }) {}
  ~StopLimit() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  StopLimit(const StopLimit&) = delete;
  StopLimit& operator=(const StopLimit&) = delete;

 private:
  void keep() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kStopLimit, [&] { return ended_; })) return;
    before_leaving_();
    constexpr std::string_view kLeft = "korvane: the stop left work a disk did not finish\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLeft.data(), kLeft.size());
    std::_Exit(0);
  }

  std::mutex mutex_{};
  std::condition_variable changed_{};
  bool ended_ = false;
  std::function<void()> before_leaving_;
  std::thread thread_;
};

// What the modules keep in memory and write now and then: written once more before the end.
void flush_modules(app::AppState& app) {
  if (app.upkeep.media) {
    auto media = app.upkeep.media->lock_media();
    if (media->load_transfers() && media->dirty()) media->save_transfers();
  }
}

// Shutdown, once the host takes no new call: the calls still running get a short grace to answer,
// the modules write what they hold, the runtime's threads stop, the database closes (its
// write-ahead log is folded back in, its notes sealed first), the runtime goes with the tasks still waiting on it, and
// the simulator ends. The record is let go before the runtime, so whatever the tasks still hold of it goes while the
// runtime does, never after.
void shut_down(app::AppCore& core, std::optional<app::Runtime>& runtime, std::shared_ptr<app::AppState>& app,
               const std::function<void()>& end_world) {
  if (app) flush_modules(*app);
  runtime->stop();
  {
    std::lock_guard lock(core.registry_mutex);
    core.registered.reset();
  }
  if (app) {
    std::lock_guard lock(app->store.mutex);
    // Last before it closes, so the next start knows whether another build wrote in the folder.
    if (app->store.connection) {
      if (auto sealed = app::seal_database(app->store.connection.get()); !sealed) {
        logger_for("korvane_desktop::store")->warn("closing the database: {}", sealed.error().detail);
      }
    }
    app->store.connection.reset();
  }
  app.reset();
  runtime.reset();
  end_world();
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_argv = argv;
  // Before anything is started: these can only be the previous program's (after a restart).
  std::vector<pid_t> inherited = child_processes();
  configure_logging_from_env();
  Options options = parse_options(argc, argv);
  check_context();

  // The loopback port and token handed over by a restart, cleared at once.
  std::string handed_token;
  if (const char* value = std::getenv(kLoopbackEnv)) {
    const std::string text = value;
    ::unsetenv(kLoopbackEnv);
    const auto colon = text.find(':');
    if (colon != std::string::npos && options.http_port) {
      options.http_port = static_cast<std::uint16_t>(std::atoi(text.substr(0, colon).c_str()));
      handed_token = text.substr(colon + 1);
    }
  }
  const bool window_mode = !options.http_port;
  if (window_mode && !shell::init_gtk(argc, argv)) {
    fatal("no display to open the window on; start it with --http 127.0.0.1:PORT to use a browser");
  }
  // A second start on a folder in use says why in a dialog, and ends once it is closed.
  app::DataFolderLock early_lock;
  if (window_mode) {
    if (auto refused = take_data_folder_early(early_lock)) {
      std::fprintf(stderr, "Korvane failed to start: %s\n", refused->c_str());
      std::fflush(stderr);
      shell::show_start_refusal(*refused);
      return 1;
    }
  }

  // The signals are taken by the main thread alone, so every thread started below blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // (The window's loop takes them itself.)
  if (!window_mode) pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The radio.
  std::optional<shell::PrivateWorld> world = shell::PrivateWorld::adopt_from_env();
  // The simulator handed over is the world's own to end.
  if (world) std::erase(inherited, world->pid());
  reap_inherited(std::move(inherited));
  const char* sim_dir = std::getenv("KORVANE_SIM_DIR");
  const bool sim_dir_set = sim_dir != nullptr && *sim_dir != '\0';
  shell::RadioPlan plan = world ? shell::RadioPlan::kPrivateWorld
                                : shell::plan_radio(options.radio, sim_dir_set, shell::has_bluetooth_adapter());
  if (plan == shell::RadioPlan::kPrivateWorld && !world) {
    auto started = shell::PrivateWorld::start(find_phone_sim());
    if (!started) fatal("Korvane failed to start: " + started.error().detail);
    world = std::move(*started);
  }
  if (world) ::setenv("KORVANE_SIM_DIR", world->folder().c_str(), 1);

  auto host = std::make_shared<ShellHost>();
  std::optional<app::Runtime> runtime;
  runtime.emplace(2, 2);
  app::AppCore core;
  core.executor = runtime->executor();
  core.host = host;
  core.folder_lock = std::move(early_lock);

  app::SetupOptions setup_options;
  const bool real = plan == shell::RadioPlan::kReal;
  setup_options.start_transport =
      app::ble_transport_starter([real](const asio::any_io_executor& executor) -> std::shared_ptr<ble::Central> {
        if (real) return ble::make_bluez_central(executor);
        return ble::make_central_from_env(executor).central;
      });
  setup_options.notifications = app::make_libnotify_notifications(runtime->blocking());
  setup_options.periodic_tasks = app::upkeep_task_starters();
  setup_options.blocking = runtime->blocking();
  // The host keeps every report (set-up starts from it); the record hears it once it exists.
  auto on_focus = [&core, host](bool on) {
    host->set_focus(on);
    app::report_focus(core, on);
  };
  std::shared_ptr<app::AppState> app;
  auto calls = std::make_shared<shell::CallGate>();
  // Once, by the stop or by its limit, whichever comes to it first.
  std::once_flag world_ended;
  const std::function<void()> end_world = [&] {
    std::call_once(world_ended, [&] {
      if (world) world->end();
    });
  };

  if (window_mode) {
    host->attach(world ? &*world : nullptr);
    shell::WindowOptions window_options;
    window_options.on_focus = on_focus;
    window_options.snapshot_path = options.snapshot;
    window_options.media = shell::media_job(core, runtime->blocking());
    window_options.calls = calls;
    window_options.test_hooks = options.test_hooks;
    window_options.setup = [&]() -> std::optional<std::string> {
      auto built = app::setup(core, std::move(setup_options));
      if (!built) return built.error().detail;
      app = *built;
      return std::nullopt;
    };
    const bool ok = shell::run_window(core, std::move(window_options));
    const StopLimit limit(end_world);
    calls->close(shell::kShutdownGrace);
    shut_down(core, runtime, app, end_world);
    return ok ? 0 : 1;
  }

  shell::LoopbackOptions loopback_options;
  loopback_options.port = *options.http_port;
  loopback_options.token = handed_token;
  loopback_options.test_hooks = options.test_hooks;
  loopback_options.on_focus = on_focus;
  loopback_options.media = shell::loopback_media_hook(core);
  loopback_options.download = shell::loopback_download_hook(core);
  loopback_options.calls = calls;
  // A browser gives its page no paths: the files it picks are handed over here, for the sends.
  loopback_options.picked = std::make_shared<app::PickedFiles>();
  setup_options.picked = loopback_options.picked;
  shell::LoopbackHost loopback(core, loopback_options);
  auto port = loopback.start();
  if (!port) {
    if (world) world->end();
    fatal("Korvane failed to start: " + port.error().detail);
  }
  host->attach(&loopback, *port, world ? &*world : nullptr);

  auto built = app::setup(core, std::move(setup_options));
  if (!built) {
    loopback.stop();
    if (world) world->end();
    fatal("Korvane failed to start: " + built.error().detail);
  }
  app = *built;
  std::printf("%s\n", loopback.address().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&signals, &signal_number);

  const StopLimit limit(end_world);
  calls->close(shell::kShutdownGrace);
  loopback.stop();
  shut_down(core, runtime, app, end_world);
  return 0;
}
