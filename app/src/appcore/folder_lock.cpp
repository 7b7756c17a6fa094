/*
 * Holds an exclusive, non-blocking flock on a lock file inside the data folder, so only one
 * process uses that folder at a time. lock_data_folder opens the file and retries the lock on
 * EINTR. It then hands the descriptor to a DataFolderLock, which closes it, and so releases the
 * lock, on destruction or move-assignment.
 */
#include "korvane/app/appcore/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "korvane/app/identity/file_io.hpp"
#include "korvane/core/log.hpp"

namespace korvane::app {

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves the source at -1 so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string already_running_text(const std::filesystem::path& folder) {
  return "Korvane is already running on the data folder " + folder.string();
}

Result<DataFolderLock> lock_data_folder(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kFolderLockFileName;
  // Closed on exec: a restart starts with the lock free for it, and a program this one starts
  // never holds it.
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Errc::kIo, errno_text("cannot open", file, errno));
  int error = 0;
  do {
    error = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  } while (error == EINTR);
  if (error == EWOULDBLOCK) return fail(Errc::kUnavailable, already_running_text(folder));
  // File systems that cannot lock only log a warning, and the call still returns a lock object
  // holding the descriptor.
  if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) {
    logger_for("korvane_desktop::setup")->warn("{}; going on without it", errno_text("cannot lock", file, error));
  } else if (error != 0) {
    return fail(Errc::kIo, errno_text("cannot lock", file, error));
  }
  return DataFolderLock(fd.release(), folder);
}

}  // namespace korvane::app
