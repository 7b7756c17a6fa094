// Small POSIX file helpers for the files that must reach the disk exactly as written: the
// identity file and the erase marker beside it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/core/result.hpp"

namespace korvane::app {

// "<what> <path>: <the error's text>".
inline std::string errno_text(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `text`, again where a write was cut short; the error's detail is the system's text.
inline Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Errc::kIo, std::strerror(n < 0 ? errno : ENOSPC));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the creations, renames and removals inside `folder` durable (an empty path: the working
// folder).
inline Result<void> sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder.empty() ? std::filesystem::path(".") : folder;
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Errc::kIo, errno_text("cannot open", path, errno));
  if (::fsync(fd.get()) != 0) return fail(Errc::kIo, errno_text("cannot sync", path, errno));
  return {};
}

}  // namespace korvane::app
