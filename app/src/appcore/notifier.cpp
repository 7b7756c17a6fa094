// The change notifier and the desktop notification layer.
#include "korvane/app/appcore/notifier.hpp"

#include <libnotify/notify.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "korvane/core/log.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kNotifierLogTarget = "korvane_desktop::notifier";
constexpr char kApplicationName[] = "Korvane";

asio::awaitable<void> emit_changed(std::shared_ptr<Host> host, std::shared_ptr<ble::Clock> clock,
                                   std::shared_ptr<std::atomic<bool>> pending) {
  co_await clock->sleep_until(clock->now() + kChangedDelay);
  pending->store(false, std::memory_order_release);
  host->emit(kChangedEvent, "null");
}

class LibnotifyNotifications final : public DesktopNotifications {
 public:
  explicit LibnotifyNotifications(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

  void show(std::string title, std::string body) override {
    asio::post(blocking_, [title = std::move(title), body = std::move(body)] { show_now(title, body); });
  }

 private:
  static void show_now(const std::string& title, const std::string& body) {
    // notify_init is idempotent and cheap once it has succeeded; serialise the library's use.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!notify_is_initted() && !notify_init(kApplicationName)) {
      logger_for(kNotifierLogTarget)->debug("no desktop notification service");
      return;
    }
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      logger_for(kNotifierLogTarget)->debug("desktop notification not shown: {}", error ? error->message : "");
      if (error) g_error_free(error);
    }
    g_object_unref(G_OBJECT(notification));
  }

  asio::any_io_executor blocking_;
};

}  // namespace

std::shared_ptr<DesktopNotifications> make_libnotify_notifications(asio::any_io_executor blocking) {
  return std::make_shared<LibnotifyNotifications>(std::move(blocking));
}

void RecordingNotifications::show(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  shown_.emplace_back(std::move(title), std::move(body));
}

std::vector<std::pair<std::string, std::string>> RecordingNotifications::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

ShellNotifier::ShellNotifier(std::shared_ptr<Host> host, std::shared_ptr<ble::Clock> clock,
                             asio::any_io_executor executor, std::shared_ptr<DesktopNotifications> notifications)
    : host_(std::move(host)),
      clock_(std::move(clock)),
      executor_(std::move(executor)),
      notifications_(std::move(notifications)) {}

void ShellNotifier::mark_changed() {
  if (pending_->exchange(true, std::memory_order_acq_rel)) return;  // an emit is already on its way
  asio::co_spawn(executor_, emit_changed(host_, clock_, pending_), asio::detached);
}

void ShellNotifier::notify(const std::string& title, const std::string& body) {
  if (host_->main_window_focused() == std::optional<bool>(true)) return;
  // A title is a name a peer chose (a person's, a group's) and a body holds such names around a
  // peer's text: as on the page, neither keeps a character that could turn the words round or hide
  // some of them. A body keeps its line breaks.
  notifications_->show(core::plain_text(title), core::without_hidden_format(body));
}

void on_focus_changed(AppState& app, bool focused) { lock_state(app)->focused = focused; }

bool initial_focus(Host& host) { return host.main_window_focused().value_or(true); }

}  // namespace korvane::app
