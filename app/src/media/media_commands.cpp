#include "korvane/app/media/media_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>

#include "korvane/app/media/media.hpp"
#include "korvane/app/media/media_import.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/core/board_text.hpp"
#include "korvane/core/media_dir.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {
namespace {

constexpr std::size_t kQuestionChars = 140;
constexpr std::size_t kOptionChars = 60;
constexpr std::size_t kMaxOptions = 6;
constexpr std::int64_t kRoomLifetimeMs = 3600000;
constexpr std::size_t kNameMaxBytes = 255;  // NAME_MAX: a longer name cannot be created

tl::unexpected<Error> refuse(std::string_view text) { return fail(Errc::kInvalidInput, std::string(text)); }
tl::unexpected<Error> refuse_with(std::string_view text) { return fail(Errc::kIo, std::string(text)); }
tl::unexpected<Error> os_error(const std::error_code& error) {
  if (error == std::errc::no_space_on_device) return fail(Errc::kFull, kDiskFullText);
  return fail(Errc::kIo, error.message());
}

bool is_risky_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 41> kRisky = {
      "js",   "sh",   "py",   "pl",      "rb",      "exe",      "com",      "bat",     "cmd", "msi", "msp",
      "scr",  "pif",  "cpl",  "dll",     "ps1",     "vbs",      "vbe",      "jse",     "wsf", "wsh", "hta",
      "lnk",  "url",  "reg",  "jar",     "zsh",     "app",      "run",      "deb",     "rpm", "pkg", "dmg",
      "psm1", "bash", "scpt", "command", "desktop", "appimage", "terminal", "workflow"};
  return std::find(kRisky.begin(), kRisky.end(), ext) != kRisky.end();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

// The name with the differences Unicode treats as none set aside: compatibility forms (a
// full-width "ＳＨ"), case ("ſ" and "K" fold to "s" and "k") and default-ignorable characters
// (a zero-width space or a soft hyphen) are gone. The name itself when ICU cannot fold it.
std::string folded_name(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status) || fold == nullptr) return std::string(name);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
  const icu::UnicodeString folded = fold->normalize(text, status);
  if (U_FAILURE(status)) return std::string(name);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// Whether a copy named `copy_name` (made from `display_name`) could run when opened: the display
// name, the name the copy really gets, and that name folded, each by the risky-type rule.
bool name_could_run(std::string_view display_name, std::string_view copy_name) {
  const std::string folded = folded_name(copy_name);
  return is_risky_file(display_name) || is_risky_file(copy_name) || is_risky_file(folded) ||
         is_risky_file(safe_file_name(folded));
}

// Types that run, install or launch something when the desktop opens them, as libmagic and as the
// desktop's own type database name them (there a type counts with every type derived from it).
constexpr std::string_view kRunnableMagicTypes[] = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",
    "application/x-dosexec",
    "application/x-msdownload",
    "application/vnd.microsoft.portable-executable",
    "application/x-mach-binary",
    "application/x-elf",
    "text/x-shellscript",
    "text/x-perl",
    "text/x-python",
    "text/x-ruby",
    "text/x-php",
    "application/javascript",
    "application/java-archive",
    "application/vnd.debian.binary-package",
};
constexpr std::string_view kRunnableDesktopTypes[] = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/x-mswinurl",
    "application/x-java-archive",
    "application/x-perl",
    "text/x-python",
    "text/x-python3",
    "application/x-ruby",
    "application/x-php",
    "application/javascript",
    "text/javascript",
    "application/x-appimage",
    "application/vnd.appimage",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-pie-executable",
};

bool is_runnable_desktop_type(const gchar* type) {
  if (type == nullptr) return false;
  for (std::string_view runnable : kRunnableDesktopTypes) {
    if (g_content_type_is_a(type, std::string(runnable).c_str())) return true;
  }
  return false;
}

// Whether the bytes show something that runs: a "#!" line, a type libmagic knows as a program or
// script, or a type the desktop would take for one, from the bytes alone or together with the
// copy's name (which is how the opener will choose what to start).
bool content_could_run(std::string_view copy_name, ByteView content) {
  if (content.size() >= 2 && content[0] == '#' && content[1] == '!') return true;
  const std::string magic = sniff_content_type(content);
  if (magic.starts_with("text/x-script.")) return true;
  if (std::find(std::begin(kRunnableMagicTypes), std::end(kRunnableMagicTypes), magic) !=
      std::end(kRunnableMagicTypes)) {
    return true;
  }
  const std::size_t sniffed = std::min<std::size_t>(content.size(), 4096);
  bool runnable = false;
  for (const bool with_name : {true, false}) {
    const std::string name(copy_name);
    gchar* type = g_content_type_guess(with_name ? name.c_str() : nullptr, content.data(), sniffed, nullptr);
    runnable = runnable || is_runnable_desktop_type(type);
    g_free(type);
  }
  return runnable;
}

// The longest beginning of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t width = core::decode_utf8_char(text, end).width;
    if (end + width > limit) break;
    end += width;
  }
  return text.substr(0, end);
}

template <class T>
asio::awaitable<Result<T>> run_job(std::function<Result<T>()> job) {
  co_return job();
}

// Runs a blocking job where blocking work belongs and waits for it. A job that ends abnormally
// fails with the runtime's description of that failure.
template <class T>
asio::awaitable<Result<T>> on_blocking(const MediaCommandParts& parts, AppState& app, std::function<Result<T>()> job) {
  const asio::any_io_executor where = parts.blocking ? *parts.blocking : app.executor;
  try {
    co_return co_await asio::co_spawn(where, run_job<T>(std::move(job)), asio::use_awaitable);
  } catch (const std::exception& error) {
    co_return fail(Errc::kUnavailable, error.what());
  }
}

// The one-line preview quoted by a reply.
std::string quoted_preview(const MessageRow& row) {
  if (is_media_kind(row.kind)) {
    auto meta = core::parse_meta(row.body);
    return meta ? media_preview(row.kind, *meta) : "File";
  }
  return message_preview(row);
}

// The folder for `fid` inside ".open" of the media folder, made when missing, reached without
// following a link.
Result<void> make_folder_in(const core::MediaDir& parent, std::string_view name) {
  if (::mkdirat(parent.fd(), std::string(name).c_str(), 0777) != 0 && errno != EEXIST) {
    return os_error(std::error_code(errno, std::generic_category()));
  }
  return {};
}

// Reads the regular file open on `fd` from its start with pread, at most `limit` bytes. Nothing
// when a read fails (`error` its errno).
std::optional<Bytes> read_from_start(int fd, std::uint64_t limit, int& error) {
  Bytes out(static_cast<std::size_t>(limit));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return std::nullopt;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

// The sentence for a Save that failed with `code`: the full disk's, else one that says what to do.
tl::unexpected<Error> save_error(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return fail(Errc::kFull, kDiskFullText);
    case EISDIR:
      return fail(Errc::kInvalidInput, std::string(kSaveIsFolderText));
    case EROFS:
      return fail(Errc::kIo, std::string(kSaveReadOnlyText));
    case EACCES:
    case EPERM:
    case ETXTBSY:
      return fail(Errc::kIo, std::string(kSaveNoAccessText));
    case ENOENT:
    case ENOTDIR:
      return fail(Errc::kIo, std::string(kSaveNoFolderText));
    case ENAMETOOLONG:
      return fail(Errc::kInvalidInput, std::string(kSaveLongNameText));
    case ELOOP:
    case ENXIO:
    case ENODEV:
      return fail(Errc::kInvalidInput, std::string(kSaveNotAFileText));
    case EEXIST:
      return fail(Errc::kIo, std::string(kSaveNameTakenText));
    default:
      return fail(Errc::kIo, std::string(kSaveDiskErrorText));
  }
}

// Writes all of `bytes` from the file's start.
bool write_all(int fd, ByteView bytes, int& error) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    error = errno;
    return false;
  }
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    if (n == 0) {
      error = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::string_view kAsidePrefix = ".korvane-save-";

// Removes the files a Save wrote aside in `dir` under a hidden name and left there, cut short by a
// kill or a crash: those no Save holds locked any longer.
void sweep_left_aside(int dir) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(entries)) {
    if (std::string_view(entry->d_name).starts_with(kAsidePrefix)) left.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  for (const std::string& name : left) {
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a Save is writing it
    ::unlinkat(dir, name.c_str(), 0);
  }
}

// A file being written aside in a folder, locked while it is: without a name (O_TMPFILE) where the
// file system allows, else under a hidden name of its own. It goes when dropped unless published.
class Aside {
 public:
  Aside(int dir, int& error) : dir_(dir), fd_(open_aside(dir, name_, error)) {
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  }
  ~Aside() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  int fd() const { return fd_.get(); }
  // Gives the written file `name`: only where there is none (`replace` false), else in place of
  // what is there.
  bool publish(const std::string& name, bool replace, int& error) {
    if (name_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      if (!replace) return linked(self, name, error);
      // Named for a moment, to be moved onto the chosen name (a link cannot replace).
      std::string named = std::string(kAsidePrefix) + core::new_random_id();
      if (!linked(self, named, error)) return false;
      name_ = std::move(named);
    }
    if (::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) {
      error = errno;
      return false;
    }
    name_.clear();
    return true;
  }

 private:
  static int open_aside(int dir, std::string& name, int& error) {
    // Private while it is written; it takes its mode once whole.
    int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      name = std::string(kAsidePrefix) + core::new_random_id();
      fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      error = errno;
      name.clear();
    }
    return fd;
  }
  bool linked(const std::string& self, const std::string& name, int& error) const {
    if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    error = errno;
    return false;
  }

  int dir_;
  std::string name_{};
  Fd fd_;
};

enum class AsideOutcome { kSaved, kFailed, kInPlace };

// The process's file mode creation mask, as the system reports it (read, not set: setting it to
// read it would race with every thread creating a file); 022 where it does not say.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return 022;
}

// Writes `bytes` aside in `dir` and gives them `name`; over the existing file `old` (when given),
// with its mode, owner and group. kInPlace when the folder takes no new names or the new file
// could not take the old one's owner: the old file is to be written in place.
AsideOutcome save_aside(int dir, const std::string& name, const struct stat* old, ByteView bytes, int& error) {
  sweep_left_aside(dir);
  Aside aside(dir, error);
  if (aside.fd() < 0) {
    const bool no_new_names = error == EACCES || error == EPERM;
    return old != nullptr && no_new_names ? AsideOutcome::kInPlace : AsideOutcome::kFailed;
  }
  struct stat made {};
  if (::fstat(aside.fd(), &made) != 0) {
    error = errno;
    return AsideOutcome::kFailed;
  }
  if (old != nullptr && (made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
      ::fchown(aside.fd(), old->st_uid, old->st_gid) != 0) {
    return AsideOutcome::kInPlace;
  }
  if (!write_all(aside.fd(), bytes, error)) return AsideOutcome::kFailed;
  // A file system may say only at the flush that it had no room.
  if (::fsync(aside.fd()) != 0) {
    error = errno;
    return AsideOutcome::kFailed;
  }
  // The mode last: until it is whole, the file is private to this account (and one the next Save
  // can open to sweep). A new file gets the mode any new file gets.
  const mode_t mode = old != nullptr ? old->st_mode & 07777 : 0666 & ~process_umask();
  if ((made.st_mode & 07777) != mode && ::fchmod(aside.fd(), mode) != 0) return AsideOutcome::kInPlace;
  if (!aside.publish(name, old != nullptr, error)) return AsideOutcome::kFailed;
  return AsideOutcome::kSaved;
}

// Writes `bytes` over the regular file open on `fd` (`old` its fstat), keeping the file itself.
// Room for all of them is reserved first; when a write or the flush fails, the old bytes are
// written back.
Result<void> save_in_place(int fd, const struct stat& old, ByteView bytes) {
  const auto old_size = static_cast<std::uint64_t>(old.st_size);
  if (bytes.size() > old_size) {
    const int reserved =
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size), static_cast<off_t>(bytes.size() - old_size));
    if (reserved != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) return refuse_with(kSaveRoomUnknownText);
    if (reserved != 0) return save_error(errno);
  }
  int error = 0;
  auto before = read_from_start(fd, old_size, error);
  if (!before || before->size() != old_size) return save_error(before ? EIO : error);
  const bool written = [&] {
    if (!write_all(fd, bytes, error)) return false;
    if (bytes.size() < old_size && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
      error = errno;
      return false;
    }
    if (::fsync(fd) != 0) {
      error = errno;
      return false;
    }
    return true;
  }();
  if (written) return {};
  int ignored = 0;
  if (write_all(fd, *before, ignored)) {
    (void)::ftruncate(fd, static_cast<off_t>(old_size));
    (void)::fsync(fd);
  }
  return save_error(error);
}

}  // namespace

Result<void> save_to_path(const std::filesystem::path& path, ByteView bytes) {
  std::error_code ignored;
  const std::filesystem::path target = path.is_absolute() ? path : std::filesystem::absolute(path, ignored);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return save_error(EISDIR);
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return save_error(errno);
  struct stat entry {};
  if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return save_error(errno);
    int error = 0;
    if (save_aside(dir.get(), name, nullptr, bytes, error) != AsideOutcome::kSaved) return save_error(error);
    return {};
  }
  if (S_ISDIR(entry.st_mode)) return save_error(EISDIR);
  const bool link = S_ISLNK(entry.st_mode);
  if (!link && !S_ISREG(entry.st_mode)) return save_error(ENXIO);
  // A regular file by itself is replaced by the new one, which takes its mode and owner.
  if (!link && entry.st_nlink == 1) {
    int error = 0;
    switch (save_aside(dir.get(), name, &entry, bytes, error)) {
      case AsideOutcome::kSaved:
        return {};
      case AsideOutcome::kFailed:
        return save_error(error);
      case AsideOutcome::kInPlace:
        break;
    }
  }
  // Otherwise the file itself is written: the one behind a link (a link to nothing, or to anything
  // but a regular file, is refused), one with other hard links, one that cannot be replaced.
  // O_NONBLOCK keeps a fifo from holding the open; it changes nothing for a regular file.
  Fd file(::openat(dir.get(), name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return save_error(link && errno == ENOENT ? ENXIO : errno);
  struct stat old {};
  if (::fstat(file.get(), &old) != 0) return save_error(errno);
  if (S_ISDIR(old.st_mode)) return save_error(EISDIR);
  if (!S_ISREG(old.st_mode)) return save_error(ENXIO);
  KOR_TRY(save_in_place(file.get(), old, bytes));
  if (::close(file.release()) != 0) return save_error(errno);
  return {};
}

DigestLook file_holds_digest(int fd, const struct stat& info, std::string_view sha) {
  struct Seen {
    off_t size;
    timespec modified;
    timespec changed;
    std::string sha;
    bool matches;
  };
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, Seen> seen;
  constexpr std::size_t kMaxSeen = 4096;
  const auto key = std::make_pair(info.st_dev, info.st_ino);
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  {
    std::lock_guard lock(mutex);
    auto found = seen.find(key);
    if (found != seen.end() && found->second.size == info.st_size && same_time(found->second.modified, info.st_mtim) &&
        same_time(found->second.changed, info.st_ctim) && found->second.sha == sha) {
      return found->second.matches ? DigestLook::kMatches : DigestLook::kDiffers;
    }
  }
  int error = 0;
  // One byte more than its length: a file that grew since its look is not that file either.
  auto content = read_from_start(fd, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) + 1, error);
  if (!content) return DigestLook::kUnreadable;
  const bool matches = content->size() == static_cast<std::uint64_t>(info.st_size) && core::sha256_hex(*content) == sha;
  // A file changed within the last second is not remembered: a change in the same tick of the file
  // system's clock would leave both times as they were (a file cut and written again at once).
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = now.tv_sec - info.st_ctim.tv_sec > 1 && now.tv_sec - info.st_mtim.tv_sec > 1;
  if (!settled) return matches ? DigestLook::kMatches : DigestLook::kDiffers;
  std::lock_guard lock(mutex);
  if (seen.size() >= kMaxSeen) seen.clear();
  seen[key] = Seen{.size = info.st_size,
                   .modified = info.st_mtim,
                   .changed = info.st_ctim,
                   .sha = std::string(sha),
                   .matches = matches};
  return matches ? DigestLook::kMatches : DigestLook::kDiffers;
}

Result<Bytes> read_checked(const MediaFile& file) {
  core::MediaDir media(file.path.parent_path());
  Fd fd(media.open_read(file.path.filename().string()));
  if (fd.get() < 0) {
    const std::error_code error = media.error();
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      return fail(Errc::kGone, std::string(kNoLongerHereText));
    }
    return fail(Errc::kIo, std::string(kFileUnreadableText));
  }
  int error = 0;
  // One byte more than announced: what was cut, grown or replaced since the look shows here.
  auto content = read_from_start(fd.get(), file.size + 1, error);
  if (!content) return fail(Errc::kIo, std::string(kFileUnreadableText));
  if (content->size() != file.size || core::sha256_hex(*content) != file.sha) {
    return fail(Errc::kDamaged, std::string(kDamagedText));
  }
  return std::move(*content);
}

namespace {

// The bytes of a found file, as read_checked reads them; one found damaged as it is read (cut or
// written over since its look) is said to every page, as one found so at its look is.
Result<Bytes> checked_bytes(AppState& app, const MediaFile& file) {
  auto content = read_checked(file);
  if (!content && content.error().code == Errc::kDamaged) found_file_damaged(app, file.path.filename().string());
  return content;
}

class GioOpener final : public SystemOpener {
 public:
  Result<void> open(const std::filesystem::path& file) override {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (uri == nullptr) return failure(error);
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!launched) return failure(error);
    return {};
  }

 private:
  static tl::unexpected<Error> failure(GError* error) {
    std::string text = error ? error->message : "the file could not be opened";
    if (error) g_error_free(error);
    return fail(Errc::kUnavailable, std::move(text));
  }
};

asio::awaitable<Result<Json>> send_picked(AppState& app, const MediaCommandParts& parts, const Json& args, bool photo) {
  const std::string path = arg_text(args, "path");
  const std::string convo = arg_text(args, "convo");
  std::optional<std::string> reply_to;
  if (auto found = args.find("reply_to"); found != args.end() && found->is_string())
    reply_to = found->get<std::string>();
  // A handle names bytes the host holds for a browser's page; they are taken whatever comes next,
  // so a refused send holds nothing back.
  std::optional<PickedFile> picked;
  const std::string handle = arg_text(args, "picked");
  if (!handle.empty()) {
    if (parts.picked) picked = parts.picked->take(handle);
    if (!picked) co_return refuse(kPickAgainText);
  }
  if (auto refused = check_media_target(app, convo)) co_return refuse(*refused);
  if (picked ? !parts.import_picked : !parts.import) co_return refuse(kNotAvailableText);
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  std::function<Result<ImportedAttachment>()> job;
  if (picked) {
    job = [import = parts.import_picked, file = std::make_shared<const PickedFile>(std::move(*picked)), photo]() {
      return import(*file, photo);
    };
  } else {
    job = [import = parts.import, path, photo]() { return import(path, photo); };
  }
  auto imported = co_await on_blocking<ImportedAttachment>(parts, app, std::move(job));
  if (!imported) co_return tl::unexpected(std::move(imported).error());
  co_return co_await send_attachment(app, convo, std::move(reply_to), std::move(*imported));
}

asio::awaitable<Result<Json>> open_file(AppState& app, const MediaCommandParts& parts, const Json& args) {
  auto found = find_media_file(app, arg_text(args, "fid"));
  if (!found) co_return tl::unexpected(std::move(found).error());
  const MediaFile file = std::move(*found);
  // Names come from the stored metadata's file id, which passed the file-id rule.
  const std::string fid = file.path.filename().string();
  // The peer chose the display name; the copy gets a cleaned one. Both are judged, with the bytes,
  // before anything is copied.
  const std::string name = safe_file_name(file.display_name);
  if (name_could_run(file.display_name, name)) co_return refuse(kRiskyText);
  const std::filesystem::path folder = file.path.parent_path();
  // The copy goes to .open/<fid>/<name>, every step without following a link.
  {
    auto content = checked_bytes(app, file);
    if (!content) co_return tl::unexpected(std::move(content).error());
    core::MediaDir media(folder);
    if (!media.ok()) co_return os_error(media.error());
    if (content_could_run(name, *content)) co_return refuse(kRiskyText);
    if (auto made = make_folder_in(media, kOpenFolderName); !made) co_return tl::unexpected(made.error());
    core::MediaDir copies(media, kOpenFolderName);
    if (!copies.ok()) co_return os_error(copies.error());
    if (auto made = make_folder_in(copies, fid); !made) co_return tl::unexpected(made.error());
    core::MediaDir mine(copies, fid);
    if (!mine.ok()) co_return os_error(mine.error());
    if (!mine.write_whole(name, *content)) co_return os_error(mine.error());
  }
  if (!parts.opener) co_return refuse(kNotAvailableText);
  const std::filesystem::path copy = std::filesystem::absolute(folder / kOpenFolderName / fid / name);
  std::shared_ptr<SystemOpener> opener = parts.opener;
  std::function<Result<bool>()> job = [opener, copy]() -> Result<bool> {
    KOR_TRY(opener->open(copy));
    return true;
  };
  auto opened = co_await on_blocking<bool>(parts, app, std::move(job));
  if (!opened) co_return tl::unexpected(std::move(opened).error());
  co_return Json(nullptr);
}

Result<Json> save_file(AppState& app, const Json& args) {
  MediaFile file = KOR_TRY(find_media_file(app, arg_text(args, "fid")));
  const std::string path = arg_text(args, "path");
  if (path.empty()) return refuse(kNoPlaceText);
  // Only bytes checked to be the file are written; a Save over a damaged one leaves the chosen
  // name as it was.
  const Bytes content = KOR_TRY(checked_bytes(app, file));
  KOR_TRY(save_to_path(path, content));
  return Json(nullptr);
}

std::vector<std::string> arg_texts(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  auto found = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || found == args.end() || !found->is_array()) return out;
  for (const Json& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string arg_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_risky_file(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return true;
  return is_risky_extension(ascii_lower(name.substr(dot + 1)));
}

std::string safe_file_name(std::string_view name) {
  std::string replaced;
  for (std::size_t i = 0; i < name.size();) {
    const core::Utf8Char c = core::decode_utf8_char(name, i);
    const char32_t cp = c.code_point;
    const bool forbidden = c.valid && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
                                       std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos);
    // Direction controls and the other hidden format characters are dropped: with them a name
    // could show one extension and have another.
    const bool hidden = c.valid && core::is_hidden_format(cp);
    if (forbidden) {
      replaced += '_';
    } else if (!hidden) {
      replaced.append(name.substr(i, c.width));
    }
    i += c.width;
  }
  // A run of blank-looking characters (spaces, no-break spaces, the Braille blank, fillers) is one
  // space: padded with them, a name could show one type and end in another out of view.
  // Dots and white space are taken off the ends until none is left there: a name left with a space
  // in front after its dots went would not be its own safe name.
  std::string out = trimmed(core::collapse_blank_runs(replaced));
  for (std::string before; before != out;) {
    before = out;
    out.erase(0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    out = trimmed(out);
  }
  if (out.empty()) out = "file";
  const std::string stem = ascii_upper(out.substr(0, out.find('.')));
  const bool reserved = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                        (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")));
  if (reserved) out = "_" + out;
  // A name over NAME_MAX cannot be created: the stem is cut at a character boundary and the
  // extension kept (when the extension alone is that long, the whole name is cut).
  if (out.size() > kNameMaxBytes) {
    const auto dot = out.rfind('.');
    const std::size_t ext = dot == std::string::npos || dot == 0 ? 0 : out.size() - dot;
    if (ext == 0 || ext >= kNameMaxBytes) {
      out = std::string(cut_bytes(out, kNameMaxBytes));
    } else {
      out = std::string(cut_bytes(std::string_view(out).substr(0, dot), kNameMaxBytes - ext)) + out.substr(dot);
    }
  }
  return out;
}

std::string kept_file_name(std::string_view name) {
  std::string kept = safe_file_name(name);
  if (core::utf16_length(kept) <= core::kNameMaxUnits) return kept;
  // Cutting can make a stem one of the reserved device names, which its mark makes a unit longer:
  // cut once more, the mark then at its front.
  kept = safe_file_name(core::clip_file_name(kept, core::kNameMaxUnits));
  return core::utf16_length(kept) <= core::kNameMaxUnits ? kept : core::clip_file_name(kept, core::kNameMaxUnits);
}

std::optional<std::string> check_media_target(AppState& app, std::string_view convo) {
  if (convo == kRoomConvo) return std::string(kMediaToHereText);
  {
    auto db = lock_db(app);
    if (!get_peer(db.db(), convo)) return std::string(kUnknownChatText);
  }
  if (is_group_convo(convo) && !is_group_member(app, convo, app.own_id_text)) return std::string(kNotInGroupText);
  return std::nullopt;
}

Result<MediaFile> find_media_file(AppState& app, std::string_view fid) {
  std::optional<MessageRow> message;
  {
    auto db = lock_db(app);
    message = get_message(db.db(), fid);
  }
  if (!message || !is_media_kind(message->kind)) return refuse(kFileGoneText);
  auto meta = core::parse_meta(message->body);
  if (!meta) return refuse(kFileGoneText);
  std::filesystem::path folder;
  bool shown = true;
  {
    auto guard = lock_media(app);
    const core::State* state = load_transfers(held_media(guard), app.data_dir);
    if (state == nullptr) return refuse(kFileGoneText);
    folder = state->folder;
    shown = shown_here(held_media(guard), message->id);
  }
  // A received file is kept under its message's id here, which its id on the wire may not be.
  // Only a file that is not there is no longer here: one that could not be looked at (an I/O
  // error, a file system that timed out) may well be, and is asked for again.
  const core::MediaDir::Look look = core::look_at_file(folder, message->id);
  switch (look.presence) {
    case core::MediaDir::Presence::kMissing:
      if (missing_file_still_coming(app, message->id)) return refuse(kNotArrivedText);
      return fail(Errc::kGone, std::string(kNoLongerHereText));
    case core::MediaDir::Presence::kUnknown:
      return fail(Errc::kIo, std::string(kFileUnreadableText));
    case core::MediaDir::Presence::kRegular:
      if (!shown) found_file_here(app, message->id);
      break;
  }
  // A finished file has the length its message announced (a received one was checked whole
  // before it took its name): one of another length was cut short or written to since, and is
  // not that file.
  const auto size = static_cast<std::uint64_t>(meta->size);
  // Said to every page, which shows it damaged until a look finds it whole.
  const auto damaged = [&] {
    found_file_damaged(app, message->id);
    return fail(Errc::kDamaged, std::string(kDamagedText));
  };
  if (look.size != size) return damaged();
  // Nor is one of its length that holds other bytes (written over in place, or damaged on the
  // disk), which its message's digest tells; it is read for that once for each change of it.
  {
    core::MediaDir media(folder);
    Fd fd(media.open_read(message->id));
    if (fd.get() < 0 && media.error() == std::errc::no_such_file_or_directory) {
      return fail(Errc::kGone, std::string(kNoLongerHereText));
    }
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return fail(Errc::kIo, std::string(kFileUnreadableText));
    switch (file_holds_digest(fd.get(), info, meta->sha)) {
      case DigestLook::kMatches:
        found_file_whole(app, message->id);
        break;
      case DigestLook::kDiffers:
        return damaged();
      case DigestLook::kUnreadable:
        return fail(Errc::kIo, std::string(kFileUnreadableText));
    }
  }
  std::string display = meta->name;
  if (message->kind == "image" && display.find('.') == std::string::npos) display += ".webp";
  return MediaFile{.path = folder / message->id, .display_name = std::move(display), .size = size, .sha = meta->sha};
}

asio::awaitable<Result<Json>> send_attachment(AppState& app, std::string convo, std::optional<std::string> reply_to,
                                              ImportedAttachment attachment) {
  attachment.meta.name = kept_file_name(attachment.meta.name);
  const core::Meta& meta = attachment.meta;
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    media.listing.reset();
    core::State* state = load_transfers(media, app.data_dir);
    if (state == nullptr) co_return refuse(kNoRoomText);
    if (!core::is_file_id(meta.fid) || static_cast<std::int64_t>(attachment.bytes.size()) != meta.size ||
        core::sha256_hex(attachment.bytes) != meta.sha) {
      co_return refuse(kBytesMismatchText);
    }
    core::MediaDir folder(state->folder);
    if (!folder.write_whole(meta.fid, attachment.bytes)) co_return os_error(folder.error());
    state->mine.insert(meta.fid);
    state->dirty = true;
  }
  if (auto refused = check_media_target(app, convo)) co_return refuse(*refused);
  const std::int64_t now = now_ms(app);
  MessageRow row{.id = meta.fid,
                 .convo = convo,
                 .sender = app.own_id_text,
                 .kind = attachment.kind,
                 .body = core::meta_to_json(meta),
                 .ts = now,
                 .status = kStatusPending,
                 .mine = true};
  if (reply_to) {
    std::optional<MessageRow> quoted;
    {
      auto db = lock_db(app);
      quoted = get_message(db.db(), *reply_to);
    }
    if (quoted) {
      row.reply_to = wire_id(*quoted);
      row.quote = truncate_chars(quoted_preview(*quoted), kQuoteChars);
      row.quote_author = quoted->sender;
    }
  }
  std::vector<std::string> read_before;
  Result<void> stored{};
  {
    auto db = lock_db(app);
    auto chat = get_peer(db.db(), convo);
    if (!chat) co_return refuse(kUnknownChatText);
    if (chat->timer > 0) row.expires = now + chat->timer * 1000;
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      // Writing to a message request accepts it, and releases the receipts it held back.
      read_before = KOR_TRY(accept_request(db.db(), *chat));
      KOR_TRY(insert_message(db.db(), row));
      return {};
    });
  }
  if (!stored) {
    // Without its message the file is nobody's: it goes, as a deleted message's file does.
    remove_media(app, meta.fid);
    co_return not_saved("attachment", stored.error());
  }
  app.notifier->mark_changed();
  co_await resend_media(app, convo, row);
  co_await send_request_receipts(app, convo, std::move(read_before));
  co_return Json::object({{"fid", meta.fid}});
}

asio::awaitable<Result<Json>> send_poll(AppState& app, std::string convo, std::string question,
                                        std::vector<std::string> options) {
  question = truncate_chars(trimmed(question), kQuestionChars);
  std::vector<std::string> kept;
  for (const std::string& option : options) {
    std::string text = truncate_chars(trimmed(option), kOptionChars);
    if (text.empty() || kept.size() >= kMaxOptions) continue;
    if (std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
    kept.push_back(std::move(text));
  }
  if (question.empty() || kept.size() < 2) co_return refuse(kPollText);
  Json poll = Json::object();
  poll["q"] = question;
  poll["o"] = kept;
  const std::int64_t now = now_ms(app);
  MessageRow row{.id = core::new_random_id(),
                 .convo = convo,
                 .sender = app.own_id_text,
                 .kind = "poll",
                 .body = poll.dump(),
                 .ts = now,
                 .status = kStatusPending,
                 .mine = true};

  if (convo == kRoomConvo) {
    const std::vector<std::string> recipients = here_recipients(app);
    row.status = recipients.empty() ? kStatusPending : kStatusSent;
    row.expires = now + kRoomLifetimeMs;
    Result<Stored> stored = [&]() -> Result<Stored> {
      auto db = lock_db(app);
      row.id = KOR_TRY(unused_message_id(db.db(), core::new_random_id));
      return insert_message(db.db(), row);
    }();
    if (!stored) co_return not_saved("room poll", stored.error());
    app.notifier->mark_changed();
    const Payload payload = message_payload(row, 0, now_ms(app));
    for (const std::string& recipient : recipients) (void)co_await send_to_peer(app, recipient, payload, true);
    co_return Json::object({{"id", row.id}});
  }

  std::int64_t timer = 0;
  {
    auto db = lock_db(app);
    auto chat = get_peer(db.db(), convo);
    if (!chat) co_return refuse(kUnknownChatText);
    timer = chat->timer;
  }
  if (is_group_convo(convo) && !is_group_member(app, convo, app.own_id_text)) co_return refuse(kNotInGroupText);
  std::vector<std::string> read_before;
  row.expires = timer > 0 ? now + timer * 1000 : 0;
  Result<void> stored{};
  {
    auto db = lock_db(app);
    auto chat = get_peer(db.db(), convo);
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      if (chat) read_before = KOR_TRY(accept_request(db.db(), *chat));
      row.id = KOR_TRY(unused_message_id(db.db(), core::new_random_id));
      KOR_TRY(insert_message(db.db(), row));
      return {};
    });
  }
  if (!stored) co_return not_saved("poll", stored.error());
  app.notifier->mark_changed();
  const std::string id = row.id;
  co_await deliver_message(app, convo, std::move(row), timer);
  co_await send_request_receipts(app, convo, std::move(read_before));
  co_return Json::object({{"id", id}});
}

asio::awaitable<Result<Json>> media_command(AppState& app, const MediaCommandParts& parts, std::string action,
                                            Json args) {
  if (action == "send_photo" || action == "send_file") {
    co_return co_await send_picked(app, parts, args, action == "send_photo");
  }
  if (action == "send_poll") {
    co_return co_await send_poll(app, arg_text(args, "convo"), arg_text(args, "q"), arg_texts(args, "o"));
  }
  if (action == "open") co_return co_await open_file(app, parts, args);
  if (action == "save") co_return save_file(app, args);
  if (action == "name") {
    auto file = find_media_file(app, arg_text(args, "fid"));
    if (!file) co_return tl::unexpected(std::move(file).error());
    co_return Json(safe_file_name(file->display_name));
  }
  co_return fail(Errc::kNotFound, "unknown action " + action);
}

ExtHandler media_ext_handler(MediaCommandParts parts) {
  auto shared = std::make_shared<const MediaCommandParts>(std::move(parts));
  return [shared](AppState& app, std::string action, Json args) -> asio::awaitable<Result<Json>> {
    co_return co_await media_command(app, *shared, std::move(action), std::move(args));
  };
}

std::shared_ptr<SystemOpener> desktop_opener() { return std::make_shared<GioOpener>(); }

PickedFiles::PickedFiles(std::size_t max_bytes, std::chrono::milliseconds hold) : max_bytes_(max_bytes), hold_(hold) {}

std::shared_ptr<void> PickedFiles::claim(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (claimed_bytes_ + bytes > max_bytes_) return nullptr;
  while (!held_.empty() && held_bytes_ + claimed_bytes_ + bytes > max_bytes_) {
    held_bytes_ -= held_.front().file.content.size();
    held_.pop_front();
  }
  claimed_bytes_ += bytes;
  // Returned to the count when dropped, unless the files are gone by then.
  return std::shared_ptr<void>(static_cast<void*>(this), [files = weak_from_this(), bytes](void*) {
    if (auto held = files.lock()) {
      std::lock_guard released(held->mutex_);
      held->claimed_bytes_ -= bytes;
    }
  });
}

std::string PickedFiles::keep(PickedFile file) {
  std::string handle = core::new_random_id();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  let_go_of_expired_locked(now);
  const std::size_t bytes = file.content.size();
  while (!held_.empty() && (held_.size() >= kMaxHeldPickedFiles || held_bytes_ + claimed_bytes_ + bytes > max_bytes_)) {
    held_bytes_ -= held_.front().file.content.size();
    held_.pop_front();
  }
  held_bytes_ += bytes;
  held_.push_back(Held{.handle = handle, .file = std::move(file), .kept = now});
  return handle;
}

std::optional<PickedFile> PickedFiles::take(std::string_view handle) {
  std::lock_guard lock(mutex_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->handle != handle) continue;
    PickedFile file = std::move(it->file);
    held_bytes_ -= file.content.size();
    held_.erase(it);
    return file;
  }
  return std::nullopt;
}

void PickedFiles::let_go_of_expired() {
  std::lock_guard lock(mutex_);
  let_go_of_expired_locked(std::chrono::steady_clock::now());
}

void PickedFiles::let_go_of_expired_locked(std::chrono::steady_clock::time_point now) {
  while (!held_.empty() && now - held_.front().kept >= hold_) {
    held_bytes_ -= held_.front().file.content.size();
    held_.pop_front();
  }
}

std::size_t PickedFiles::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_bytes_ + claimed_bytes_;
}

}  // namespace korvane::app
