// SQLite file systems over another one, written the way SQLite's own shims are: the file system
// below is bound once, when the shim is made, and kept in the shim's pAppData; each open file is a
// record of the shim's own that begins with ShimFile and is followed, in the same allocation, by
// the file below; one method table forwards every call to the file below, and a shim copies it and
// replaces only the methods it changes.
//
//   struct MyFile { ShimFile shim; int mine = 0; };
//   const sqlite3_io_methods* my_methods() {
//     static const sqlite3_io_methods methods = [] {
//       sqlite3_io_methods m = forwarding_io_methods();
//       m.xWrite = my_write;  // reaches the file below through file_below(f)
//       return m;
//     }();
//     return &methods;
//   }
//   int my_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
//     return open_below(vfs, name, f, sizeof(MyFile), flags, out, my_methods());
//   }
//   static sqlite3_vfs vfs = shim_vfs(sqlite3_vfs_find(nullptr), "mine", sizeof(MyFile), my_open);
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace korvane::app {

// The head of every shim file: SQLite's record, then where the file below is.
struct ShimFile {
  sqlite3_file base{};
  sqlite3_file* below = nullptr;
};

inline ShimFile* as_shim_file(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
inline sqlite3_file* file_below(sqlite3_file* f) { return as_shim_file(f)->below; }
// The file system a shim made by shim_vfs is over.
inline sqlite3_vfs* vfs_below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// A version 3 method table whose every method forwards to the file below.
const sqlite3_io_methods& forwarding_io_methods();

// A file system named `name` over `below` (bound here, for good): every method but xOpen forwards
// to `below`. Its files are `own_size` bytes of the shim's record (a ShimFile first) followed by a
// file of `below`. `name` must live as long as the file system is registered.
sqlite3_vfs shim_vfs(sqlite3_vfs* below, const char* name, std::size_t own_size,
                     int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*));

// The part of a shim's xOpen that opens the file below, in the space after the shim's record of
// `own_size` bytes. When the file below is open, `f` answers with `methods` (which reach it
// through file_below) and SQLite closes it through them; otherwise `f` has no methods, nothing is
// left open, and the error is returned. A file below with methods older than version 3 is closed
// and refused (SQLITE_CANTOPEN): the table forwards calls those methods lack.
int open_below(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, std::size_t own_size, int flags, int* out_flags,
               const sqlite3_io_methods* methods);

}  // namespace korvane::app
