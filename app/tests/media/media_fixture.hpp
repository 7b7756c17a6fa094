// An application record with a real database in a temporary data folder and a manual clock.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/app/media/media.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app::testing_support {

// Owns a fresh, uniquely named folder under the test framework's temporary directory and removes
// it, with everything in it, when destroyed; copying is deleted so two owners never remove the
// same folder.
class MediaTempDir {
 public:
  MediaTempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "korvane-media-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer itself, so the pattern string becomes
    // the created folder's path; a failure marks the test failed without stopping construction.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~MediaTempDir() {
    // Removal errors go into a discarded error code, so the destructor cannot throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  MediaTempDir(const MediaTempDir&) = delete;
  MediaTempDir& operator=(const MediaTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_{};
};

// Keeps the text of each message logged at warning level or above; base_sink holds its mutex while
// it calls sink_it_, and lines() copies under that same mutex.
class MediaWarnLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (message.level >= spdlog::level::warn) lines_.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_{};
};

// Counts the times the page is asked to reload.
class CountingNotifier final : public Notifier {
 public:
  void mark_changed() override { ++changes; }
  void notify(const std::string&, const std::string&) override {}
  std::atomic<int> changes{0};
};

class MediaFixture : public ::testing::Test {
 protected:
  // The data folder must exist before the database file inside it is opened; if opening fails,
  // ASSERT_TRUE returns from SetUp before the connection is stored.
  void SetUp() override {
    app.notifier = notifier;
    app.data_dir = dir.path() / "data";
    std::filesystem::create_directories(app.data_dir);
    auto db = open_database(app.data_dir / kDatabaseFileName);
    ASSERT_TRUE(db.has_value());
    app.store.connection = std::move(*db);
    app.clock = clock;
  }

  std::filesystem::path media() const { return app.data_dir / "media"; }

  void put_file(const std::string& name, std::string_view content) {
    std::filesystem::create_directories(media());
    std::ofstream out(media() / name, std::ios::binary | std::ios::trunc);
    out << content;
  }

  void put_message(const std::string& id, const std::string& kind, const std::string& body) {
    MessageRow row{.id = id, .convo = "1111222233334444", .sender = "1111222233334444", .kind = kind, .body = body};
    auto db = lock_db(app);
    ASSERT_TRUE(insert_message(db.db(), row));
  }

  // Declared before app, so it is destroyed after it: the database connection closes before the
  // folder that holds it is removed.
  MediaTempDir dir;
  std::shared_ptr<ble::ManualClock> clock = std::make_shared<ble::ManualClock>();
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  AppState app;
};

}  // namespace korvane::app::testing_support
