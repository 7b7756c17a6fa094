// A disk that fills up, for tests: a SQLite file system over the default one that refuses every
// write to the files of a chosen folder with SQLITE_FULL, as a full disk refuses them, while reads
// go on. It is installed as SQLite's default file system the first time a test asks for it, so
// every connection opened afterwards goes through it; folders not marked full pass straight
// through.
//
//   FullDisk::fill(folder);   // writes to files under `folder` fail from now on
//   FullDisk::free(folder);   // and succeed again
//
// Like leveldb's ErrorEnv: the fault is injected at the one door to the disk, so the code under
// test meets it exactly where a real full disk would stop it.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace korvane::app::testing_support {

class FullDisk {
 public:
  // Writes to every file under `folder` fail with SQLITE_FULL until free(folder).
  static void fill(const std::filesystem::path& folder) {
    install();
    std::lock_guard lock(shared().mutex);
    shared().full.insert(folder.lexically_normal().string());
  }
  static void free(const std::filesystem::path& folder) {
    std::lock_guard lock(shared().mutex);
    shared().full.erase(folder.lexically_normal().string());
  }
  // Installs the file system without filling anything; a connection must be opened after this for
  // fill() to reach it.
  static void install() {
    static const bool installed = [] {
      Shared& s = shared();
      s.real = sqlite3_vfs_find(nullptr);
      s.vfs = *s.real;
      s.vfs.zName = "korvane-full-disk";
      s.vfs.szOsFile = static_cast<int>(sizeof(File)) + s.real->szOsFile;
      s.vfs.xOpen = open;
      s.vfs.pNext = nullptr;
      return sqlite3_vfs_register(&s.vfs, 1) == SQLITE_OK;
    }();
    (void)installed;
  }
  // How many writes were refused since the start.
  static int refused() {
    std::lock_guard lock(shared().mutex);
    return shared().refused;
  }

 private:
  struct File {
    sqlite3_file base;
    std::string* path;   // of the file, empty for SQLite's nameless temporary files
    sqlite3_file* real;  // the default file system's file, right after this record
  };

  struct Shared {
    std::mutex mutex{};
    std::set<std::string> full{};
    int refused = 0;
    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs{};
    sqlite3_io_methods methods{};
  };
  static Shared& shared() {
    static Shared* const s = new Shared();  // never destroyed: connections may close at exit
    return *s;
  }

  static bool is_full(const File* file) {
    std::lock_guard lock(shared().mutex);
    for (const std::string& folder : shared().full) {
      if (file->path->size() > folder.size() && file->path->compare(0, folder.size(), folder) == 0 &&
          (*file->path)[folder.size()] == '/') {
        ++shared().refused;
        return true;
      }
    }
    return false;
  }

  static File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return as_file(f)->real; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    File* file = as_file(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->path = new std::string(name != nullptr ? std::filesystem::path(name).lexically_normal().string() : "");
    Shared& s = shared();
    const int rc = s.real->xOpen(s.real, name, file->real, flags, out_flags);
    if (rc != SQLITE_OK || file->real->pMethods == nullptr) {
      delete file->path;
      file->path = nullptr;
      f->pMethods = nullptr;
      return rc;
    }
    {
      std::lock_guard lock(s.mutex);
      if (s.methods.iVersion == 0) s.methods = methods_over(*file->real->pMethods);
    }
    f->pMethods = &s.methods;
    return SQLITE_OK;
  }

  // The real methods with writes checked; the versions the real file system has, no more.
  static sqlite3_io_methods methods_over(const sqlite3_io_methods& m) {
    sqlite3_io_methods out{};
    out.iVersion = m.iVersion;
    out.xClose = [](sqlite3_file* f) {
      File* file = as_file(f);
      const int rc = file->real->pMethods->xClose(file->real);
      delete file->path;
      file->path = nullptr;
      return rc;
    };
    out.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
    };
    out.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
      if (is_full(as_file(f))) return SQLITE_FULL;
      return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
    };
    out.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
    out.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    out.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); };
    out.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
    out.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
    out.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    out.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    out.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    out.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    if (m.iVersion >= 2) {
      out.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, p);
      };
      out.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      };
      out.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      out.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
    }
    if (m.iVersion >= 3) {
      out.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** p) {
        return real(f)->pMethods->xFetch(real(f), offset, amount, p);
      };
      out.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), offset, p);
      };
    }
    return out;
  }
};

}  // namespace korvane::app::testing_support
