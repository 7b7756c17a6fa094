// Files and folders that cannot be opened, for tests: while one is set, every open of it (open,
// or openat through any folder) fails with a chosen error, as a folder without read permission
// (EACCES, which root is never refused) or a failing disk (EIO) answers. The program's own doors
// (open, openat and openat64, in failing_opens_doors.hpp) meet the fault where a real one would;
// what else opens files stays as it is. A test program includes the doors in one source file
// only; another source of it may add its own check of every openat (`also_check`).
//
// For a whole program (a process test), KORVANE_TEST_UNREADABLE_FOLDER names a folder whose
// opening fails with EACCES while a file beside it named like it with ".unreadable" added exists.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace korvane::app::testing_support {

class FailingOpens {
 public:
  static FailingOpens& shared() {
    static FailingOpens* const opens = new FailingOpens();  // never destroyed: opens may come at exit
    return *opens;
  }
  // Opens of `path` fail with `error` until release(path).
  void fail(const std::filesystem::path& path, int error) {
    std::lock_guard lock(mutex_);
    failing_[std::filesystem::absolute(path).lexically_normal().string()] = error;
  }
  void release(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    failing_.erase(std::filesystem::absolute(path).lexically_normal().string());
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    failing_.clear();
  }
  // A further check of every open, asked first: the errno it fails with, or 0. One a program sets
  // once, before its tests open anything (its own disk faults).
  using Check = int (*)(int folder, const char* name, int flags);
  void also_check(Check check) { also_ = check; }
  // The error an open of `name` with `flags` (relative to the folder open on `folder`, or
  // AT_FDCWD) fails with, or 0.
  int error_for(int folder, const char* name, int flags) {
    if (also_ != nullptr) {
      if (const int error = also_(folder, name, flags); error != 0) return error;
    }
    if (name == nullptr) return 0;
    if (!any()) return 0;
    std::error_code error;
    std::filesystem::path path(name);
    if (path.is_relative()) {
      const std::filesystem::path base =
          folder == AT_FDCWD ? std::filesystem::current_path(error)
                             : std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), error);
      if (error) return 0;
      path = base / path;
    }
    const std::string key = path.lexically_normal().string();
    if (!env_folder_.empty() && key == env_folder_ && ::access((env_folder_ + ".unreadable").c_str(), F_OK) == 0) {
      return EACCES;
    }
    std::lock_guard lock(mutex_);
    const auto found = failing_.find(key);
    return found == failing_.end() ? 0 : found->second;
  }

 private:
  FailingOpens() {
    if (const char* folder = std::getenv("KORVANE_TEST_UNREADABLE_FOLDER"); folder != nullptr && *folder != '\0') {
      env_folder_ = std::filesystem::path(folder).lexically_normal().string();
    }
  }
  bool any() {
    if (!env_folder_.empty()) return true;
    std::lock_guard lock(mutex_);
    return !failing_.empty();
  }

  std::mutex mutex_{};
  std::map<std::string, int> failing_{};
  std::string env_folder_{};
  Check also_ = nullptr;
};

}  // namespace korvane::app::testing_support
