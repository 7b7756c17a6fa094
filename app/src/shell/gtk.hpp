// The desktop window: GTK 3 with WebKitGTK, the embedded page at korvane://localhost/ and the
// bridge as a document-start user script answered through the "korvane" message handler.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "korvane/app/dispatch.hpp"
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
};

// Creates the window and runs the GTK loop until the window closes or SIGINT/SIGTERM arrive.
// `gtk_init` must have succeeded. Returns false when the snapshot could not be saved.
bool run_window(app::AppCore& core, WindowOptions options);

// Delivers an event to the page from any thread.
void window_emit(std::string_view name, const std::string& payload_json);

// True when a display can be opened (gtk_init_check).
bool init_gtk(int& argc, char**& argv);

}  // namespace korvane::shell
