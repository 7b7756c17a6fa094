// A folder that cannot be listed, for tests: while it is set, listings of one folder fail with EIO.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace korvane::app::testing_support {

// Listings of one folder fail with EIO while it is set, as on a failing stick or a network home
// that timed out: the opening of the listing (fdopendir), or the read of its entries once `read`
// of them came (readdir). The program's own doors to every listing (below) meet the fault where a
// real one would. Include it in one source file of a test program only: it defines those doors.
class FailingListing {
 public:
  enum class Fault { kOpen, kRead };
  static FailingListing& shared() {
    static FailingListing* const listing = new FailingListing();  // never destroyed: listings may come at exit
    return *listing;
  }
  void fail(const std::filesystem::path& folder, Fault fault, int read = 0) {
    std::lock_guard lock(mutex_);
    folder_ = std::filesystem::weakly_canonical(folder).string();
    fault_ = fault;
    read_ = read;
    entries_.clear();
  }
  void release() {
    std::lock_guard lock(mutex_);
    folder_.clear();
  }
  // A listing opened: its entries are counted from the first.
  void opened(DIR* listing) {
    std::lock_guard lock(mutex_);
    entries_.erase(listing);
  }
  bool open_fails(int fd) {
    std::lock_guard lock(mutex_);
    return fault_ == Fault::kOpen && names_folder(fd);
  }
  bool read_fails(DIR* listing) {
    std::lock_guard lock(mutex_);
    if (fault_ != Fault::kRead || !names_folder(::dirfd(listing))) return false;
    return entries_[listing]++ >= read_;
  }

 private:
  // Whether the descriptor is the failing folder (its path as the kernel gives it).
  bool names_folder(int fd) const {
    if (folder_.empty() || fd < 0) return false;
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return !error && path.string() == folder_;
  }

  std::mutex mutex_{};
  std::string folder_{};
  Fault fault_ = Fault::kOpen;
  int read_ = 0;
  std::map<DIR*, int> entries_{};  // entries read, by listing
};

}  // namespace korvane::app::testing_support

extern "C" DIR* fdopendir(int fd) {
  using Fdopendir = DIR* (*)(int);
  static const auto below = reinterpret_cast<Fdopendir>(::dlsym(RTLD_NEXT, "fdopendir"));
  if (korvane::app::testing_support::FailingListing::shared().open_fails(fd)) {
    errno = EIO;
    return nullptr;
  }
  DIR* const listing = below(fd);
  if (listing != nullptr) korvane::app::testing_support::FailingListing::shared().opened(listing);
  return listing;
}

extern "C" struct dirent* readdir(DIR* listing) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto below = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (korvane::app::testing_support::FailingListing::shared().read_fails(listing)) {
    errno = EIO;
    return nullptr;
  }
  return below(listing);
}
