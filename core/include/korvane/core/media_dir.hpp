// The media folder reached through its own descriptor. Every name is one entry directly inside
// the folder, opened with O_NOFOLLOW and checked to be a regular file, so a symbolic link (or a
// fifo, or a folder) planted under a name reads as a missing file and nothing outside is touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvane/core/bytes.hpp"

namespace korvane::core {

class MediaDir {
 public:
  // Opens `folder`; `ok()` is false (and every operation fails) when it cannot be opened.
  explicit MediaDir(const std::filesystem::path& folder);
  // A folder directly inside `parent`, opened without following a link (a link is not a folder).
  MediaDir(const MediaDir& parent, std::string_view name);
  ~MediaDir();
  MediaDir(const MediaDir&) = delete;
  MediaDir& operator=(const MediaDir&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The error of the folder's opening, or of the last failed operation.
  std::error_code error() const { return error_; }

  // A regular file (not a link) under `name`.
  bool is_regular(std::string_view name) const;
  // What a look at `name` finds: a regular file; no file (no such name, a folder on the way that
  // is not there, or a name that is not a regular file: a link, a fifo, a folder); or nothing sure,
  // the look having failed otherwise (an I/O error, a file system that timed out), so the file may
  // well be there. A folder that could not be opened answers as its opening failed.
  enum class Presence { kRegular, kMissing, kUnknown };
  Presence presence(std::string_view name) const;
  // The same look, with the regular file's length in bytes (0 for anything but kRegular).
  struct Look {
    Presence presence = Presence::kUnknown;
    std::uint64_t size = 0;
  };
  Look look(std::string_view name) const;
  // A descriptor of a regular file opened for reading (the caller closes it), or -1.
  int open_read(std::string_view name);
  // The whole content of a regular file.
  std::optional<Bytes> read_all(std::string_view name);
  // Writes `data` at `offset`, creating the file (0666 before the umask), never truncating.
  bool write_at(std::string_view name, std::uint64_t offset, ByteView data);
  // A new regular file holding `data` in place of any entry of that name.
  bool write_whole(std::string_view name, ByteView data);
  // Creates an empty file, replacing whatever entry had the name (a link is removed, not followed).
  bool create_empty(std::string_view name);
  // Removes the entry itself (a link is removed, never followed); false when it was not removed.
  bool remove(std::string_view name);
  bool rename(std::string_view from, std::string_view to);
  // Every name in the folder but "." and "..", each with whether it is a regular file, as the
  // listing gives it where the file system says (no name is looked at on its own then). Nothing
  // when the folder cannot be opened or a read of its entries fails: a listing cut short is none.
  struct Entry {
    std::string name{};
    bool regular = false;
  };
  std::optional<std::vector<Entry>> list();
  // Removes a folder inside this one with everything under it, following no link; errors ignored.
  void remove_tree(std::string_view name);

 private:
  int open_regular(std::string_view name, int flags, bool create);

  int fd_ = -1;
  std::error_code error_{};
};

}  // namespace korvane::core
