#include "korvane/core/media_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace korvane::core {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A name must be one entry of the folder: no separator, not "." or "..", no NUL.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Removes everything inside the open folder `dir` (which this call closes), following no link.
void remove_contents(int dir) {
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int fd = dirfd(listing);
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) remove_contents(sub);
      unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(fd, name.c_str(), 0);
    }
  }
  closedir(listing);
}

}  // namespace

MediaDir::MediaDir(const std::filesystem::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) error_ = last_error();
}

MediaDir::MediaDir(const MediaDir& parent, std::string_view name) {
  if (parent.fd_ < 0 || !plain_name(name)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  const std::string n(name);
  fd_ = openat(parent.fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) error_ = last_error();
}

MediaDir::~MediaDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool MediaDir::is_regular(std::string_view name) const {
  if (fd_ < 0 || !plain_name(name)) return false;
  struct stat st {};
  const std::string n(name);
  return fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

namespace {
// Only these say a file is not there; every other error leaves it unknown.
bool means_missing(int error) { return error == ENOENT || error == ENOTDIR; }
}  // namespace

MediaDir::Presence MediaDir::presence(std::string_view name) const { return look(name).presence; }

MediaDir::Look MediaDir::look(std::string_view name) const {
  if (fd_ < 0) return {.presence = error_ && means_missing(error_.value()) ? Presence::kMissing : Presence::kUnknown};
  if (!plain_name(name)) return {.presence = Presence::kMissing};
  struct stat st {};
  const std::string n(name);
  if (fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {.presence = means_missing(errno) ? Presence::kMissing : Presence::kUnknown};
  }
  if (!S_ISREG(st.st_mode)) return {.presence = Presence::kMissing};
  return {.presence = Presence::kRegular, .size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))};
}

int MediaDir::open_regular(std::string_view name, int flags, bool create) {
  if (fd_ < 0) return -1;
  if (!plain_name(name)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  const std::string n(name);
  // O_NONBLOCK keeps a planted fifo from blocking the open; it changes nothing for a regular file.
  int all = flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (create) all |= O_CREAT;
  int fd = openat(fd_, n.c_str(), all, 0666);
  if (fd < 0 && create && errno == ELOOP) {
    // A symbolic link counts as a missing file: the link goes, a fresh file takes its name.
    unlinkat(fd_, n.c_str(), 0);
    fd = openat(fd_, n.c_str(), all, 0666);
  }
  if (fd < 0) {
    error_ = last_error();
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = std::make_error_code(std::errc::no_such_file_or_directory);
    ::close(fd);
    return -1;
  }
  return fd;
}

int MediaDir::open_read(std::string_view name) { return open_regular(name, O_RDONLY, false); }

std::optional<Bytes> MediaDir::read_all(std::string_view name) {
  const int fd = open_regular(name, O_RDONLY, false);
  if (fd < 0) return std::nullopt;
  Bytes out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = last_error();
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  ::close(fd);
  return out;
}

namespace {
bool write_fully(int fd, std::uint64_t offset, ByteView data, std::error_code& error) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      return false;
    }
    if (put == 0) {  // no progress: an error, not a retry
      error = std::make_error_code(std::errc::io_error);
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}
}  // namespace

bool MediaDir::write_at(std::string_view name, std::uint64_t offset, ByteView data) {
  const int fd = open_regular(name, O_WRONLY, true);
  if (fd < 0) return false;
  const bool ok = write_fully(fd, offset, data, error_);
  if (::close(fd) != 0 && ok) {
    error_ = last_error();
    return false;
  }
  return ok;
}

bool MediaDir::write_whole(std::string_view name, ByteView data) {
  if (fd_ < 0 || !plain_name(name)) return false;
  const std::string n(name);
  // A fresh file in place of whatever entry had the name: a planted link or fifo is removed,
  // never written through.
  unlinkat(fd_, n.c_str(), 0);
  const int fd = openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = last_error();
    return false;
  }
  const bool ok = write_fully(fd, 0, data, error_);
  if (::close(fd) != 0 && ok) {
    error_ = last_error();
    return false;
  }
  return ok;
}

bool MediaDir::create_empty(std::string_view name) {
  if (fd_ < 0 || !plain_name(name)) return false;
  const std::string n(name);
  unlinkat(fd_, n.c_str(), 0);
  const int fd = openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = last_error();
    return false;
  }
  ::close(fd);
  return true;
}

bool MediaDir::remove(std::string_view name) {
  if (fd_ < 0 || !plain_name(name)) return false;
  const std::string n(name);
  if (unlinkat(fd_, n.c_str(), 0) != 0) {
    error_ = last_error();
    return false;
  }
  return true;
}

bool MediaDir::rename(std::string_view from, std::string_view to) {
  if (fd_ < 0 || !plain_name(from) || !plain_name(to)) return false;
  const std::string a(from);
  const std::string b(to);
  if (renameat(fd_, a.c_str(), fd_, b.c_str()) != 0) {
    error_ = last_error();
    return false;
  }
  return true;
}

std::optional<std::vector<MediaDir::Entry>> MediaDir::list() {
  if (fd_ < 0) return std::nullopt;
  const int copy = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) {
    error_ = last_error();
    return std::nullopt;
  }
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    error_ = last_error();
    ::close(copy);
    return std::nullopt;
  }
  std::vector<Entry> out;
  for (;;) {
    // The end of the listing and a failed read of it both answer null: only errno tells them apart.
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno == 0) break;
      error_ = last_error();
      closedir(listing);
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing's own type when the file system gives one: a name is not looked at on its own,
    // so one file whose disk stopped answering never holds up the listing of the others.
    const bool regular = entry->d_type == DT_UNKNOWN ? is_regular(name) : entry->d_type == DT_REG;
    out.push_back({.name = std::string(name), .regular = regular});
  }
  closedir(listing);
  return out;
}

void MediaDir::remove_tree(std::string_view name) {
  if (fd_ < 0 || !plain_name(name)) return;
  const std::string n(name);
  struct stat st {};
  if (fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(fd_, n.c_str(), 0);
    return;
  }
  const int sub = openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub >= 0) remove_contents(sub);
  unlinkat(fd_, n.c_str(), AT_REMOVEDIR);
}

}  // namespace korvane::core
