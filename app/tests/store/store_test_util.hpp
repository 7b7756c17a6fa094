// Shared fixtures for the store tests: a fresh temporary folder per test and small row builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvane/app/store/store.hpp"

namespace korvane::app::testing_support {

// A folder of its own under the test temp dir, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "korvane-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path database() const { return path_ / kDatabaseFileName; }

 private:
  std::filesystem::path path_;
};

inline MessageRow text_message(std::string id, std::string convo, std::int64_t ts, bool mine = true,
                               std::int64_t status = kStatusPending, std::string kind = "text") {
  return MessageRow{.id = std::move(id),
                    .convo = convo,
                    .sender = mine ? "00000000000000aa" : convo,
                    .kind = std::move(kind),
                    .body = "hello",
                    .ts = ts,
                    .status = status,
                    .mine = mine};
}

}  // namespace korvane::app::testing_support
