// A database disk that stops taking writes, for tests of the program (linked into
// korvane_fixture): a SQLite file system over the default one whose writes, syncs, truncations
// and removals wait, while the file named by KORVANE_TEST_FROZEN_DISK exists, until it is gone, as
// on a file system frozen with fsfreeze; reads go on. Each write that begins to wait says so once
// on standard error ("korvane-test: a database write waits for the disk"), the event a test waits
// for. Without the variable every call goes straight through.
//
// It is installed as SQLite's default file system before main, so every connection goes through
// it, the store's own file system (bound to the default of its first use) included.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "korvane/app/store/vfs_shim.hpp"

namespace korvane::app {
namespace {

const std::string& marker() {
  static const std::string path = [] {
    const char* value = std::getenv("KORVANE_TEST_FROZEN_DISK");
    return value == nullptr ? std::string() : std::string(value);
  }();
  return path;
}

bool frozen() { return !marker().empty() && ::access(marker().c_str(), F_OK) == 0; }

void wait_while_frozen() {
  if (!frozen()) return;
  constexpr std::string_view kWaits = "korvane-test: a database write waits for the disk\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kWaits.data(), kWaits.size());
  // The disk is frozen, not slow: nothing here gives up.
  while (frozen()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

const sqlite3_io_methods* frozen_methods() {
  static const sqlite3_io_methods table = [] {
    sqlite3_io_methods m = forwarding_io_methods();
    m.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
      wait_while_frozen();
      return file_below(f)->pMethods->xWrite(file_below(f), buffer, amount, offset);
    };
    m.xSync = [](sqlite3_file* f, int flags) {
      wait_while_frozen();
      return file_below(f)->pMethods->xSync(file_below(f), flags);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      wait_while_frozen();
      return file_below(f)->pMethods->xTruncate(file_below(f), size);
    };
    return m;
  }();
  return &table;
}

int open_frozen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  return open_below(vfs, name, f, sizeof(ShimFile), flags, out_flags, frozen_methods());
}

bool install() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v = shim_vfs(sqlite3_vfs_find(nullptr), "korvane-frozen-disk", sizeof(ShimFile), open_frozen);
    v.xDelete = [](sqlite3_vfs* self, const char* path, int sync_dir) {
      wait_while_frozen();
      return vfs_below(self)->xDelete(vfs_below(self), path, sync_dir);
    };
    return v;
  }();
  return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

// Before main: the store's file system binds the default of its first use, which must be this.
[[maybe_unused]] const bool kInstalled = install();

}  // namespace
}  // namespace korvane::app
