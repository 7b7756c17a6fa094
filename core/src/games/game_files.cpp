#include "korvane/core/games/game_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "korvane/core/log.hpp"
#include "korvane/core/state_file.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::games {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool flush_to_disk(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    // On macOS fsync only reaches the drive's cache; the full flush reaches the medium.
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The rename reaches the disk only with its folder: an acknowledgement sent after a save relies
// on it. The text is already in place under its name, so a failure here is only logged.
void sync_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !flush_to_disk(fd)) {
    logger_for("korvane_desktop::games")->warn("could not flush the folder of {}", path.string());
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<std::string> read_capped_file(const std::filesystem::path& path, std::size_t cap) {
  core::StateFileRead read = core::read_state_file(path, cap);
  if (read.outcome != core::StateFileRead::Outcome::kRead || !core::is_valid_utf8(read.text)) return std::nullopt;
  return std::move(read.text);
}

std::filesystem::path game_file_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("json.tmp");
  return temp;
}

bool write_game_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temp = game_file_temp_path(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && write_all(fd, text) && flush_to_disk(fd);
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  if (fd >= 0) ::close(fd);
  if (ok) sync_folder(path);
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    logger_for("korvane_desktop::games")->warn("could not save {}", path.string());
  }
  return ok;
}

}  // namespace korvane::games
