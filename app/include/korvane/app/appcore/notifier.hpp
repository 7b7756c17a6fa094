// The change notifier and desktop notifications.
//
// `mark_changed` folds every change made within 80 ms into one "changed" event for the page: the
// first call sets `pending` and starts a task that sleeps 80 ms on the injected clock, clears
// `pending` and then emits. Clearing before emitting means a change made while the event is on
// its way schedules another event instead of being lost.
//
// `notify` shows a desktop notification unless the main window has focus. Showing goes through
// `DesktopNotifications`: libnotify on the blocking pool (its show waits on D-Bus), or a recording
// fake in tests.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/ble/clock.hpp"

namespace korvane::app {

inline constexpr std::string_view kChangedEvent = "changed";
inline constexpr auto kChangedDelay = std::chrono::milliseconds(80);

// What the application needs from whoever hosts it (the window shell, the loopback shell, the
// command-line driver, a test).
class Host {
 public:
  virtual ~Host() = default;
  // Delivers an event with its JSON payload to every listener of the page. May be called from
  // any thread.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  // Whether the main window has focus; nothing when there is no window or it cannot tell.
  virtual std::optional<bool> main_window_focused() = 0;
  // Ends the process and starts the application again. Does not return.
  virtual void restart() = 0;
};

// The desktop's notification service.
class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  // Shows one notification; the outcome is not reported. Returns at once.
  virtual void show(std::string title, std::string body) = 0;
};

// libnotify, each show a job on `blocking` (the blocking pool). Without a session bus the
// notification is dropped with a debug line.
std::shared_ptr<DesktopNotifications> make_libnotify_notifications(asio::any_io_executor blocking);

// Keeps what it was asked to show.
class RecordingNotifications final : public DesktopNotifications {
 public:
  void show(std::string title, std::string body) override;
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable std::mutex mutex_{};
  std::vector<std::pair<std::string, std::string>> shown_{};
};

// The application's one Notifier.
class ShellNotifier final : public Notifier {
 public:
  ShellNotifier(std::shared_ptr<Host> host, std::shared_ptr<ble::Clock> clock, asio::any_io_executor executor,
                std::shared_ptr<DesktopNotifications> notifications);
  void mark_changed() override;
  void notify(const std::string& title, const std::string& body) override;

 private:
  std::shared_ptr<Host> host_;
  std::shared_ptr<ble::Clock> clock_;
  asio::any_io_executor executor_;
  std::shared_ptr<DesktopNotifications> notifications_;
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
};

// The host's focus report for the main window: stored in SharedState under lock_state.
void on_focus_changed(AppState& app, bool focused);

// Where the focus starts: what the host knows of the main window, true when it cannot tell (no
// window yet, or a page that has not said).
bool initial_focus(Host& host);

}  // namespace korvane::app
