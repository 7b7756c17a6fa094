// Loading the window module: beside the program (the build folder), else where the install puts
// it (../libexec/korvane/).
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gtk.hpp"

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleName = "korvane-window.so";

// The loaded interface that every entry point below shares. It stays null until init_gtk stores
// it, so run_window and show_start_refusal expect init_gtk to have run first, and window_emit does
// nothing before then.
std::atomic<const WindowApi*> g_api{nullptr};

const WindowApi* load_module(std::string& error) {
  std::error_code ec;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  // The two places are tried in order. The first one that exists is the one opened, and a failure
  // there ends the search without trying the other place.
  for (const fs::path& path : {exe_dir / kModuleName, exe_dir / ".." / "libexec" / "korvane" / kModuleName}) {
    if (!fs::exists(path, ec)) continue;
    // RTLD_NOW resolves every symbol at load, so a module missing one fails here with dlerror's
    // text rather than later, in the middle of a run.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = ::dlerror();
      error = text ? text : path.string();
      return nullptr;
    }
    using Entry = const WindowApi* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "korvane_window_api"));
    if (entry == nullptr) {
      error = path.string() + " has no korvane_window_api";
      return nullptr;
    }
    // The handle is never closed, so the module and the table it returns stay loaded for the rest
    // of the process.
    return entry();
  }
  error = std::string(kModuleName) + " is not beside the program nor in ../libexec/korvane";
  return nullptr;
}

}  // namespace

bool init_gtk(int& argc, char**& argv) {
  const WindowApi* api = g_api.load();
  if (api == nullptr) {
    std::string error;
    api = load_module(error);
    if (api == nullptr) {
      std::fprintf(stderr, "Korvane failed to start: the window could not be loaded: %s\n", error.c_str());
      // Without the module there is no window to run, so starting ends here with status 1.
      std::exit(1);
    }
    g_api.store(api);
  }
  return api->open_display(argc, argv);
}

bool run_window(app::AppCore& core, WindowOptions options) { return g_api.load()->run(core, std::move(options)); }

void show_start_refusal(const std::string& text) { g_api.load()->show_refusal(text); }

void window_emit(std::string_view name, const std::string& payload_json) {
  if (const WindowApi* api = g_api.load()) api->emit(name, payload_json);
}

}  // namespace korvane::shell
