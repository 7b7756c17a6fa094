// A SQLite file system over the default one whose WAL index never has holes; see
// allocating_vfs_name in sqlite.hpp.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "korvane/app/store/sqlite.hpp"

namespace korvane::app {
namespace {

constexpr char kName[] = "korvane-allocating";

struct File {
  sqlite3_file base;        // pMethods: the methods below
  sqlite3_file* real;       // the default file system's file, allocated with it
  std::string* index_path;  // the database's "-shm" file, for a main database only
  sqlite3_int64 allocated;  // how much of it has every block, as far as this file knows
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return as_file(f)->real; }
// The default file system when the call is made: tests may put one of their own in place.
sqlite3_vfs* below() { return sqlite3_vfs_find(nullptr); }

// Gives the first `bytes` of the index file every block: the holes SQLite's growing left are
// allocated now, while a failure can still be reported.
int allocate_index(const std::string& path, sqlite3_int64 bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SQLITE_IOERR_SHMOPEN;
  const int error = ::posix_fallocate(fd, 0, bytes);
  ::close(fd);
  if (error == 0) return SQLITE_OK;
  if (error == ENOSPC || error == EDQUOT) return SQLITE_FULL;
  // A file system that cannot allocate ahead is one SQLite's own growing serves.
  if (error == EOPNOTSUPP || error == EINVAL) return SQLITE_OK;
  return SQLITE_IOERR_SHMSIZE;
}

int file_close(sqlite3_file* f) {
  File* file = as_file(f);
  const int rc = file->real->pMethods->xClose(file->real);
  sqlite3_free(file->real);
  file->real = nullptr;
  delete file->index_path;
  file->index_path = nullptr;
  return rc;
}

int file_shm_map(sqlite3_file* f, int region, int region_size, int extend, void volatile** mapped) {
  const int rc = real(f)->pMethods->xShmMap(real(f), region, region_size, extend, mapped);
  File* file = as_file(f);
  if (rc != SQLITE_OK || *mapped == nullptr || file->index_path == nullptr) return rc;
  // SQLite made the file as long as the region by writing one byte per 4 KiB page: on smaller
  // blocks the rest of each page is a hole, and writing to a hole through the mapping when the
  // disk is full raises SIGBUS. A region is handed out only once all its blocks are there;
  // otherwise SQLite gets none (it keeps the pointer it is given) and the error, each time it asks.
  const sqlite3_int64 end = static_cast<sqlite3_int64>(region + 1) * static_cast<sqlite3_int64>(region_size);
  if (end <= file->allocated) return SQLITE_OK;
  const int allocated = allocate_index(*file->index_path, end);
  if (allocated != SQLITE_OK) {
    *mapped = nullptr;
    return allocated;
  }
  file->allocated = end;
  return SQLITE_OK;
}

sqlite3_io_methods methods_over(const sqlite3_io_methods& m) {
  sqlite3_io_methods out{};
  out.iVersion = m.iVersion;
  out.xClose = file_close;
  out.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
  };
  out.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
  };
  out.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
  out.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
  out.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); };
  out.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
  out.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
  out.xCheckReservedLock = [](sqlite3_file* f, int* held) {
    return real(f)->pMethods->xCheckReservedLock(real(f), held);
  };
  out.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  };
  out.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
  out.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
  if (m.iVersion >= 2) {
    out.xShmMap = file_shm_map;
    out.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    out.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    out.xShmUnmap = [](sqlite3_file* f, int delete_flag) {
      as_file(f)->allocated = 0;  // mapped again, the file may have been made anew
      return real(f)->pMethods->xShmUnmap(real(f), delete_flag);
    };
  }
  if (m.iVersion >= 3) {
    out.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** page) {
      return real(f)->pMethods->xFetch(real(f), offset, amount, page);
    };
    out.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      return real(f)->pMethods->xUnfetch(real(f), offset, page);
    };
  }
  return out;
}

// One table per set of real methods; a process meets one or two (the default's, a test's).
const sqlite3_io_methods* methods_for(const sqlite3_io_methods* m) {
  struct Entry {
    const sqlite3_io_methods* real;
    sqlite3_io_methods ours;
  };
  static std::mutex mutex;
  static Entry entries[8]{};
  std::lock_guard lock(mutex);
  for (Entry& entry : entries) {
    if (entry.real == m) return &entry.ours;
    if (entry.real == nullptr) {
      entry.real = m;
      entry.ours = methods_over(*m);
      return &entry.ours;
    }
  }
  return nullptr;
}

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = as_file(f);
  file->base.pMethods = nullptr;
  file->index_path = nullptr;
  file->allocated = 0;
  sqlite3_vfs* vfs = below();
  file->real = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  if (file->real == nullptr) return SQLITE_NOMEM;
  std::memset(file->real, 0, static_cast<std::size_t>(vfs->szOsFile));
  const int rc = vfs->xOpen(vfs, name, file->real, flags, out_flags);
  const sqlite3_io_methods* methods = file->real->pMethods ? methods_for(file->real->pMethods) : nullptr;
  if (methods == nullptr) {
    if (file->real->pMethods) file->real->pMethods->xClose(file->real);
    sqlite3_free(file->real);
    file->real = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // Opened, or failed with a file SQLite still closes: either way it goes through xClose.
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr)
    file->index_path = new std::string(std::string(name) + "-shm");
  file->base.pMethods = methods;
  return rc;
}

sqlite3_vfs make_vfs() {
  const sqlite3_vfs* model = below();
  sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(sizeof(File));
  vfs.mxPathname = model->mxPathname;
  vfs.zName = kName;
  vfs.xOpen = vfs_open;
  vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync_dir) { return below()->xDelete(below(), name, sync_dir); };
  vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
    return below()->xAccess(below(), name, flags, out);
  };
  vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
    return below()->xFullPathname(below(), name, size, out);
  };
  vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return below()->xDlOpen(below(), name); };
  vfs.xDlError = [](sqlite3_vfs*, int size, char* out) { below()->xDlError(below(), size, out); };
  vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) { return below()->xDlSym(below(), handle, symbol); };
  vfs.xDlClose = [](sqlite3_vfs*, void* handle) { below()->xDlClose(below(), handle); };
  vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) { return below()->xRandomness(below(), size, out); };
  vfs.xSleep = [](sqlite3_vfs*, int micros) { return below()->xSleep(below(), micros); };
  vfs.xCurrentTime = [](sqlite3_vfs*, double* now) { return below()->xCurrentTime(below(), now); };
  vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) { return below()->xGetLastError(below(), size, out); };
  vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* now) {
    sqlite3_vfs* under = below();
    if (under->iVersion >= 2 && under->xCurrentTimeInt64 != nullptr) return under->xCurrentTimeInt64(under, now);
    double days = 0;
    const int rc = under->xCurrentTime(under, &days);
    *now = static_cast<sqlite3_int64>(days * 86'400'000.0);
    return rc;
  };
  return vfs;
}

}  // namespace

const char* allocating_vfs_name() {
  static const bool registered = [] {
    static sqlite3_vfs vfs = make_vfs();  // lives as long as the process: connections may close at exit
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kName : nullptr;
}

}  // namespace korvane::app
