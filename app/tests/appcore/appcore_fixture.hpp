// The command layer over messengers joined on a FakeMesh: an AppCore whose executor is the
// fixture's io_context, a host that records what it is given, and calls by name and argument text.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../messenger/messenger_fixture.hpp"
#include "korvane/app/appcore/dispatch.hpp"

namespace korvane::app::testing_support {

// Bo, the peer the suites talk to most, and Cy, a third.
inline constexpr char kBo[] = "00000000000000b1";
inline constexpr char kCy[] = "00000000000000c1";

class RecordingHost final : public Host {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload_json);
  }
  std::optional<bool> main_window_focused() override { return focus; }
  void restart() override { ++restarts; }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::optional<bool> focus{};
  std::atomic<int> restarts{0};

 private:
  mutable std::mutex mutex_{};
  std::vector<std::pair<std::string, std::string>> events_{};
};

// One call's outcome: whether the dispatcher knew the name, and the answer if one came.
struct Call {
  bool handled = false;
  std::optional<Result<std::string>> answer{};

  bool ok() const { return answer && answer->has_value(); }
  std::string text() const { return answer && *answer ? **answer : std::string(); }
  std::string error() const { return answer && !*answer ? answer->error().detail : std::string(); }
  Json json() const { return parse_json(text()).value_or(Json()); }
};

class AppCoreFixture : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    core_.executor = io_.get_executor();
    core_.host = host_;
  }

  // Registers a desk's record (the desk keeps owning it).
  void register_desk(Desk& desk) {
    register_app(core_, std::shared_ptr<AppState>(desk.app.get(), [](AppState*) {}));
  }

  Call call(std::string_view name, std::string_view args = "{}") {
    auto out = std::make_shared<Call>();
    out->handled =
        invoke_handler(core_, name, args, [out](Result<std::string> answer) { out->answer = std::move(answer); });
    settle();
    return *out;
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  AppCore core_{};
};

}  // namespace korvane::app::testing_support
