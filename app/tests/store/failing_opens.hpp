// Files and folders that cannot be opened, for tests: while one is set, every open of it (open,
// or openat through any folder) fails with a chosen error, as a folder without read permission
// (EACCES, which root is never refused) or a failing disk (EIO) answers. The program's own doors
// (open, openat, below) meet the fault where a real one would; what else opens files stays as it
// is. Include it in one source file of a test program only: it defines those doors.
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
  // The error an open of `name` (relative to the folder open on `folder`, or AT_FDCWD) fails
  // with, or 0.
  int error_for(int folder, const char* name) {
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
};

}  // namespace korvane::app::testing_support

namespace korvane::app::testing_support::failing_opens_detail {

inline mode_t mode_of(int flags, va_list modes) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(modes, int)) : 0;
}

}  // namespace korvane::app::testing_support::failing_opens_detail

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto below = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = korvane::app::testing_support::failing_opens_detail::mode_of(flags, modes);
  va_end(modes);
  if (const int error = korvane::app::testing_support::FailingOpens::shared().error_for(AT_FDCWD, path); error != 0) {
    errno = error;
    return -1;
  }
  return below(path, flags, mode);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  using Openat = int (*)(int, const char*, int, ...);
  static const auto below = reinterpret_cast<Openat>(::dlsym(RTLD_NEXT, "openat"));
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = korvane::app::testing_support::failing_opens_detail::mode_of(flags, modes);
  va_end(modes);
  if (const int error = korvane::app::testing_support::FailingOpens::shared().error_for(folder, path); error != 0) {
    errno = error;
    return -1;
  }
  return below(folder, path, flags, mode);
}
