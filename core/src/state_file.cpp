#include "korvane/core/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::core {
namespace {

StateFileRead failed(int error) {
  return StateFileRead{.outcome = error == ENOENT ? StateFileRead::Outcome::kMissing : StateFileRead::Outcome::kFailed,
                       .error = std::error_code(error, std::generic_category())};
}

}  // namespace

StateFileRead read_state_file(const std::filesystem::path& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(errno);
  // A folder under the file's name opens but never reads: its state is not known.
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > cap) {
    return StateFileRead{.outcome = StateFileRead::Outcome::kTooLarge};
  }
  StateFileRead read{.outcome = StateFileRead::Outcome::kRead};
  read.text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[4096];
  while (read.text.size() <= cap) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // An error on the way is a failure even where a first part came: never a shorter file.
      return failed(errno == ENOENT ? EIO : errno);
    }
    if (got == 0) break;
    read.text.append(buffer, static_cast<std::size_t>(got));
  }
  if (read.text.size() > cap) return StateFileRead{.outcome = StateFileRead::Outcome::kTooLarge};
  return read;
}

}  // namespace korvane::core
