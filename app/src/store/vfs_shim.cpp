/*
 * Builds SQLite VFS shims that sit on top of another VFS and pass each call down to it unchanged.
 * shim_vfs makes the VFS table, and the caller's own open routine uses open_below to open the real
 * file in the space after the shim's own part. Every file call then goes through the forwarding
 * table, which finds the file below and calls the same method on it. The file layout (shim part
 * first, then the file below) is shared by shim_vfs, open_below and the forwarding table.
 */
#include "korvane/app/store/vfs_shim.hpp"

namespace korvane::app {
namespace {

// The table that forwards every call; shims copy it.
sqlite3_io_methods make_forwarding_io_methods() {
  sqlite3_io_methods m{};
  // Version 3 exposes the shared-memory and memory-map methods as well, so open_below refuses any
  // file below whose own table is older than this.
  m.iVersion = 3;
  m.xClose = [](sqlite3_file* f) {
    sqlite3_file* below = file_below(f);
    const int rc = below->pMethods->xClose(below);
    // Clearing the pointer after closing marks the file below as closed, so nothing reaches it
    // through a stale table.
    below->pMethods = nullptr;
    return rc;
  };
  m.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return file_below(f)->pMethods->xRead(file_below(f), buffer, amount, offset);
  };
  m.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return file_below(f)->pMethods->xWrite(file_below(f), buffer, amount, offset);
  };
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
    return file_below(f)->pMethods->xTruncate(file_below(f), size);
  };
  m.xSync = [](sqlite3_file* f, int flags) { return file_below(f)->pMethods->xSync(file_below(f), flags); };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
    return file_below(f)->pMethods->xFileSize(file_below(f), size);
  };
  m.xLock = [](sqlite3_file* f, int level) { return file_below(f)->pMethods->xLock(file_below(f), level); };
  m.xUnlock = [](sqlite3_file* f, int level) { return file_below(f)->pMethods->xUnlock(file_below(f), level); };
  m.xCheckReservedLock = [](sqlite3_file* f, int* held) {
    return file_below(f)->pMethods->xCheckReservedLock(file_below(f), held);
  };
  m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    return file_below(f)->pMethods->xFileControl(file_below(f), op, arg);
  };
  m.xSectorSize = [](sqlite3_file* f) { return file_below(f)->pMethods->xSectorSize(file_below(f)); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) {
    return file_below(f)->pMethods->xDeviceCharacteristics(file_below(f));
  };
  m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** mapped) {
    return file_below(f)->pMethods->xShmMap(file_below(f), region, size, extend, mapped);
  };
  m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    return file_below(f)->pMethods->xShmLock(file_below(f), offset, n, flags);
  };
  // xShmBarrier returns void, so this lambda forwards the call and returns nothing.
  m.xShmBarrier = [](sqlite3_file* f) { file_below(f)->pMethods->xShmBarrier(file_below(f)); };
  m.xShmUnmap = [](sqlite3_file* f, int delete_flag) {
    return file_below(f)->pMethods->xShmUnmap(file_below(f), delete_flag);
  };
  m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** page) {
    return file_below(f)->pMethods->xFetch(file_below(f), offset, amount, page);
  };
  m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return file_below(f)->pMethods->xUnfetch(file_below(f), offset, page);
  };
  return m;
}

}  // namespace

const sqlite3_io_methods& forwarding_io_methods() {
  // Built once on first use and shared by every shim; copies taken from it keep each slot that the
  // shim does not replace.
  static const sqlite3_io_methods methods = make_forwarding_io_methods();
  return methods;
}

sqlite3_vfs shim_vfs(sqlite3_vfs* below, const char* name, std::size_t own_size,
                     int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*)) {
  sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  // Each file is the shim's own struct followed by the VFS below's file. For example, an own_size
  // of 24 over a szOsFile of 120 makes SQLite allocate 144 bytes, and open_below places the file
  // below at byte 24.
  vfs.szOsFile = static_cast<int>(own_size) + below->szOsFile;
  vfs.mxPathname = below->mxPathname;
  vfs.zName = name;
  // The VFS below is kept as the app data, where the forwarding lambdas reach it through
  // vfs_below.
  vfs.pAppData = below;
  vfs.xOpen = open;
  vfs.xDelete = [](sqlite3_vfs* v, const char* path, int sync_dir) {
    return vfs_below(v)->xDelete(vfs_below(v), path, sync_dir);
  };
  vfs.xAccess = [](sqlite3_vfs* v, const char* path, int flags, int* out) {
    return vfs_below(v)->xAccess(vfs_below(v), path, flags, out);
  };
  vfs.xFullPathname = [](sqlite3_vfs* v, const char* path, int size, char* out) {
    return vfs_below(v)->xFullPathname(vfs_below(v), path, size, out);
  };
  vfs.xDlOpen = [](sqlite3_vfs* v, const char* path) { return vfs_below(v)->xDlOpen(vfs_below(v), path); };
  vfs.xDlError = [](sqlite3_vfs* v, int size, char* out) { vfs_below(v)->xDlError(vfs_below(v), size, out); };
  vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
    return vfs_below(v)->xDlSym(vfs_below(v), handle, symbol);
  };
  vfs.xDlClose = [](sqlite3_vfs* v, void* handle) { vfs_below(v)->xDlClose(vfs_below(v), handle); };
  vfs.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
    return vfs_below(v)->xRandomness(vfs_below(v), size, out);
  };
  vfs.xSleep = [](sqlite3_vfs* v, int micros) { return vfs_below(v)->xSleep(vfs_below(v), micros); };
  vfs.xCurrentTime = [](sqlite3_vfs* v, double* now) { return vfs_below(v)->xCurrentTime(vfs_below(v), now); };
  vfs.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
    return vfs_below(v)->xGetLastError(vfs_below(v), size, out);
  };
  vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* now) {
    sqlite3_vfs* under = vfs_below(v);
    // A VFS below at version 1 has no xCurrentTimeInt64, so the time is derived from xCurrentTime
    // instead.
    if (under->iVersion >= 2 && under->xCurrentTimeInt64 != nullptr) return under->xCurrentTimeInt64(under, now);
    // Days become milliseconds: 2.5 days gives 2.5 × 86,400,000 = 216,000,000.
    double days = 0;
    const int rc = under->xCurrentTime(under, &days);
    *now = static_cast<sqlite3_int64>(days * 86'400'000.0);
    return rc;
  };
  return vfs;
}

// Meant to be called from a shim's xOpen, with f pointing to szOsFile bytes laid out as shim_vfs
// sized them.
int open_below(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, std::size_t own_size, int flags, int* out_flags,
               const sqlite3_io_methods* methods) {
  ShimFile* file = as_shim_file(f);
  // A null table means SQLite will not call xClose on a file whose open failed, so it stays null
  // until every check has passed.
  file->base.pMethods = nullptr;
  file->below = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + own_size);
  // Cleared first so that after the call, a non-null pointer shows that the VFS below left its
  // file open and it must be closed here.
  file->below->pMethods = nullptr;
  const int rc = vfs_below(vfs)->xOpen(vfs_below(vfs), name, file->below, flags, out_flags);
  const sqlite3_io_methods* below = file->below->pMethods;
  // Nothing is open below, so nothing is closed; a success code without a method table is still
  // reported as a failure to open.
  if (below == nullptr) return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  // A failed open that left methods set, or a table older than version 3, is closed here.
  // Otherwise the version-3 forwarding slots would call methods the file below lacks.
  if (rc != SQLITE_OK || below->iVersion < 3) {
    below->xClose(file->below);
    file->below->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // Installed last, so SQLite sees the shim as open only when the file below is open too.
  file->base.pMethods = methods;
  return SQLITE_OK;
}

}  // namespace korvane::app
