// A SQLite file system over the default one whose WAL index has every block of what SQLite maps;
// see allocating_vfs_name in sqlite.hpp.
//
// SQLite keeps POSIX advisory locks (fcntl) on the index ("-shm"): a shared lock on its byte 128
// tells a newcomer that the index is live, and the read and write locks sit beside it. POSIX drops
// every lock a process holds on a file as soon as the process closes ANY descriptor of that file,
// so nothing here opens the index, however briefly: the blocks are made through SQLite's own
// mapping, which a write fault allocates as a write through the mapping would, but with an error
// where that write would have raised SIGBUS.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "korvane/app/store/sqlite.hpp"
#include "korvane/app/store/vfs_shim.hpp"

namespace korvane::app {
namespace {

constexpr char kName[] = "korvane-allocating";

struct File {
  ShimFile shim;
  const char* index_of = nullptr;  // a main database's name ("-shm" appended: its index); SQLite
                                   // keeps it valid until xClose. Null for other files.
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Whether this kernel can fault pages in for writing without writing (MADV_POPULATE_WRITE,
// Linux 5.14): asked once, on a page of anonymous memory.
bool kernel_populates() {
  static const bool populates = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    void* probe =
        ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    const bool ok = ::madvise(probe, static_cast<std::size_t>(page), MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, static_cast<std::size_t>(page));
    return ok;
  }();
  return populates;
}

// Makes every block under [start, start + size) of a shared mapping of the index exist, as a
// write to each page would, without changing a byte. SQLITE_FULL where such a write would have
// raised SIGBUS on an index as long as the region (no room on the disk, or over a quota).
int populate(const File& file, volatile void* start, int size, sqlite3_int64 end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
  const auto last =
      (reinterpret_cast<std::uintptr_t>(start) + static_cast<std::uintptr_t>(size) + page - 1) & ~(page - 1);
  int error = 0;
  do {
    error = ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
  } while (error == EINTR || error == EAGAIN);
  if (error == 0) return SQLITE_OK;
  if (error != EFAULT) return SQLITE_IOERR_SHMMAP;
  const std::string index = std::string(file.index_of) + "-shm";
  struct stat status {};
  if (::stat(index.c_str(), &status) != 0 || status.st_size < end) return SQLITE_IOERR_SHMSIZE;  // cut short under us
  return SQLITE_FULL;
}

// Whether the file system of `database` has less room left than `bytes` for anyone but root.
// (What root may use beyond that, ext4 does not tell: its free count holds blocks it keeps back
// from everyone.)
bool lacks_room(const char* database, int bytes) {
  struct statvfs disk {};
  if (::statvfs(database, &disk) != 0) return false;
  return disk.f_bavail * disk.f_frsize < static_cast<unsigned long>(bytes);
}

int file_shm_map(sqlite3_file* f, int region, int region_size, int extend, void volatile** mapped) {
  sqlite3_file* below = file_below(f);
  const int rc = below->pMethods->xShmMap(below, region, region_size, extend, mapped);
  const File& file = *as_file(f);
  // SQLite's own growing of the index failed: on a disk without room for a region, that is a full
  // disk, and said so.
  if (rc == SQLITE_IOERR_SHMSIZE && file.index_of != nullptr && lacks_room(file.index_of, region_size)) {
    return SQLITE_FULL;
  }
  // Without MADV_POPULATE_WRITE the index is left as SQLite grows it: the only other way to its
  // blocks is a descriptor of the index, and one that is ever closed while SQLite's connections
  // in this process hold locks on the index drops them all.
  if (rc != SQLITE_OK || *mapped == nullptr || file.index_of == nullptr || !kernel_populates()) return rc;
  // SQLite made the file as long as the region by writing one byte per 4 KiB page: on smaller
  // blocks the rest of each page is a hole, and writing to a hole through the mapping when the
  // disk is full raises SIGBUS. A region is handed out only once all its blocks are there;
  // otherwise SQLite gets none and the error, each time it asks. Asking again for a region whose
  // blocks are all there costs a walk over its page tables.
  const sqlite3_int64 end = static_cast<sqlite3_int64>(region + 1) * static_cast<sqlite3_int64>(region_size);
  const int populated = populate(file, *mapped, region_size, end);
  if (populated != SQLITE_OK) *mapped = nullptr;
  return populated;
}

const sqlite3_io_methods* file_methods() {
  static const sqlite3_io_methods methods = [] {
    sqlite3_io_methods m = forwarding_io_methods();
    m.xShmMap = file_shm_map;
    return m;
  }();
  return &methods;
}

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = as_file(f);
  // A main database whose index SQLite may write: not one opened with "readonly_shm".
  const bool writes_index =
      (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr && !sqlite3_uri_boolean(name, "readonly_shm", 0);
  file->index_of = writes_index ? name : nullptr;
  return open_below(vfs, name, f, sizeof(File), flags, out_flags, file_methods());
}

}  // namespace

const char* allocating_vfs_name() {
  static const bool registered = [] {
    // Over the default file system of the first call, for the life of the process (connections
    // may close at exit). A test that puts a file system of its own in as the default does so
    // before.
    static sqlite3_vfs vfs = shim_vfs(sqlite3_vfs_find(nullptr), kName, sizeof(File), vfs_open);
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kName : nullptr;
}

}  // namespace korvane::app
