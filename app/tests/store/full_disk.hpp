// A disk that fills up, for tests: a SQLite file system over the default one that refuses every
// write to the files of a chosen folder with SQLITE_FULL, as a full disk refuses them, while reads
// go on. It is installed as SQLite's default file system before main in every test program that
// includes this header, so every connection goes through it, the store's own file system (bound
// to the default of its first use) included; folders not marked full pass straight through.
//
//   FullDisk::fill(folder);              // writes to files under `folder` fail from now on
//   FullDisk::free(folder);              // and succeed again
//   FullDisk::limit(folder, capacity);   // a disk of `capacity` bytes: a write that would make the
//                                        // files under `folder` longer than that in all fails
//   FullDisk::room(folder);              // what such a disk has left now
//
// Like leveldb's ErrorEnv: the fault is injected at the one door to the disk, so the code under
// test meets it exactly where a real full disk would stop it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "korvane/app/store/vfs_shim.hpp"

namespace korvane::app::testing_support {

class FullDisk {
 public:
  // Writes to every file under `folder` fail with SQLITE_FULL until free(folder).
  static void fill(const std::filesystem::path& folder) {
    install();
    std::lock_guard lock(shared().mutex);
    shared().full.insert(folder.lexically_normal().string());
  }
  // Also lifts a limit.
  static void free(const std::filesystem::path& folder) {
    std::lock_guard lock(shared().mutex);
    shared().full.erase(folder.lexically_normal().string());
    shared().capacity.erase(folder.lexically_normal().string());
  }
  // Writes that would make the files directly under `folder` hold more than `capacity` bytes in all
  // (their lengths, as a disk counts its blocks) fail with SQLITE_FULL until free(folder); a write
  // within a file's length, or one that fits, goes through. A file shrinking gives its room back.
  static void limit(const std::filesystem::path& folder, std::uintmax_t capacity) {
    install();
    std::lock_guard lock(shared().mutex);
    shared().capacity[folder.lexically_normal().string()] = capacity;
  }
  // The bytes a limited folder has left (0 when its files hold more than its capacity).
  static std::uintmax_t room(const std::filesystem::path& folder) {
    std::lock_guard lock(shared().mutex);
    const std::string key = folder.lexically_normal().string();
    const std::uintmax_t used = bytes_under(key);
    const std::uintmax_t capacity = shared().capacity.at(key);
    return capacity > used ? capacity - used : 0;
  }
  // The lengths of the regular files directly under `folder`, added up.
  static std::uintmax_t bytes_under(const std::filesystem::path& folder) {
    std::uintmax_t used = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.is_regular_file(error)) used += entry.file_size(error);
    }
    return used;
  }
  // Makes the file system SQLite's default, once. Done before main (below); calling it again
  // changes nothing.
  static bool install() {
    static const bool installed = [] {
      static sqlite3_vfs vfs = shim_vfs(sqlite3_vfs_find(nullptr), "korvane-full-disk", sizeof(File), open);
      return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    return installed;
  }
  // How many writes were refused since the start.
  static int refused() {
    std::lock_guard lock(shared().mutex);
    return shared().refused;
  }

 private:
  struct File {
    ShimFile shim;
    const char* name = nullptr;  // SQLite keeps it valid until xClose; null for nameless temporary files
  };

  struct Shared {
    std::mutex mutex{};
    std::set<std::string> full{};
    std::map<std::string, std::uintmax_t> capacity{};  // folder -> bytes its files may hold
    int refused = 0;
  };
  static Shared& shared() {
    static Shared* const s = new Shared();  // never destroyed: connections may close at exit
    return *s;
  }

  static bool is_under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
  }

  // Whether a write of `growth` bytes past the file's end is refused.
  static bool is_full(const File* file, std::uintmax_t growth) {
    if (file->name == nullptr) return false;
    const std::string path = std::filesystem::path(file->name).lexically_normal().string();
    std::lock_guard lock(shared().mutex);
    for (const std::string& folder : shared().full) {
      if (is_under(path, folder)) {
        ++shared().refused;
        return true;
      }
    }
    if (growth == 0) return false;
    for (const auto& [folder, capacity] : shared().capacity) {
      if (is_under(path, folder) && bytes_under(folder) + growth > capacity) {
        ++shared().refused;
        return true;
      }
    }
    return false;
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    reinterpret_cast<File*>(f)->name = name;
    return open_below(vfs, name, f, sizeof(File), flags, out_flags, methods());
  }

  // The forwarding methods with writes checked.
  static const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods table = [] {
      sqlite3_io_methods m = forwarding_io_methods();
      m.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
        sqlite3_int64 size = 0;
        if (file_below(f)->pMethods->xFileSize(file_below(f), &size) != SQLITE_OK) size = 0;
        const sqlite3_int64 end = offset + amount;
        const auto growth = static_cast<std::uintmax_t>(end > size ? end - size : 0);
        if (is_full(reinterpret_cast<File*>(f), growth)) return SQLITE_FULL;
        return file_below(f)->pMethods->xWrite(file_below(f), buffer, amount, offset);
      };
      return m;
    }();
    return &table;
  }
};

// Before main: the store's file system binds the default of its first use, which must be this.
inline const bool kFullDiskInstalled = FullDisk::install();

}  // namespace korvane::app::testing_support
