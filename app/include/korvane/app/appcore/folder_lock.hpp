// One Korvane per data folder. Set-up takes an exclusive flock on `korvane.lock` in the data folder
// and the process holds it for its whole life; the system lets go of it when the process ends,
// however it ends, so a lock file left by a crash never stops a start. The lock file itself is
// never removed (a wipe leaves it): removing it while it is held would let a second process lock a
// new file of the same name.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "korvane/core/result.hpp"

namespace korvane::app {

inline constexpr std::string_view kFolderLockFileName = "korvane.lock";

// Owns the lock; an empty one holds nothing. Moving hands the lock over; the end lets go of it.
class DataFolderLock {
 public:
  DataFolderLock() = default;
  DataFolderLock(DataFolderLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend Result<DataFolderLock> lock_data_folder(const std::filesystem::path& folder);
  DataFolderLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}

  int fd_ = -1;
  std::filesystem::path folder_{};
};

// Takes the lock of `folder` (which exists) without waiting. While another process holds it:
// Errc::kUnavailable with already_running_text(folder). Errc::kIo when the lock file cannot be
// opened or locked; a file system that cannot lock at all does not stop the start.
Result<DataFolderLock> lock_data_folder(const std::filesystem::path& folder);

// "Korvane is already running on the data folder <folder>".
std::string already_running_text(const std::filesystem::path& folder);

}  // namespace korvane::app
