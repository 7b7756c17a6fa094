// The desktop window: GTK 3 with WebKitGTK, the embedded page at korvane://localhost/ and the
// bridge as a document-start user script answered through the "korvane" message handler.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calls.hpp"
#include "korvane/app/appcore/dispatch.hpp"
#include "media_hook.hpp"

namespace korvane::shell {

struct WindowOptions {
  // Runs once from the loop after the window exists: the application's set-up. A failure text
  // ends the loop.
  std::function<std::optional<std::string>()> setup{};
  // Answers kormedia requests; empty: 503 before set-up, 404 after.
  MediaJob media{};
  // The window's focus changed (also told to the back end).
  std::function<void(bool)> on_focus{};
  // When set: once the page has loaded, save the view's snapshot there as PNG and close.
  std::optional<std::string> snapshot_path{};
  // The page's calls in flight; closed by whoever shuts down.
  std::shared_ptr<CallGate> calls = std::make_shared<CallGate>();
  // For tests: the page's title goes to standard output ("title: ...") each time it changes, so a
  // test page can report what it saw.
  bool test_hooks = false;
};

// The window lives in a module of its own, korvane-window.so (GTK and WebKitGTK), loaded only when
// a window opens: a back end serving a browser over the loopback host never maps WebKit's
// libraries (most of its resident memory otherwise). The module calls back into the program,
// which exports its own symbols for it. These three functions load it and forward to it.

// Loads the window module (the program stops with a message when it cannot) and reports whether
// a display can be opened (gtk_init_check).
bool init_gtk(int& argc, char**& argv);

// Shows `text` in a message dialog of its own (no window of the program behind it), for a start
// that cannot go on, and returns once it is closed or SIGINT/SIGTERM came. `init_gtk` must have
// succeeded.
void show_start_refusal(const std::string& text);

// Creates the window and runs the GTK loop until the window closes or SIGINT/SIGTERM arrive.
// `init_gtk` must have succeeded. Returns false when the snapshot could not be saved.
bool run_window(app::AppCore& core, WindowOptions options);

// Delivers an event to the page from any thread; nothing before `init_gtk`.
void window_emit(std::string_view name, const std::string& payload_json);

// What the module hands the program: its entry `korvane_window_api` returns a pointer to one.
struct WindowApi {
  bool (*open_display)(int& argc, char**& argv);
  bool (*run)(app::AppCore& core, WindowOptions options);
  void (*show_refusal)(const std::string& text);
  void (*emit)(std::string_view name, const std::string& payload_json);
};

}  // namespace korvane::shell
