// The store's file system beside other processes: a database open here must look live to anyone
// else who opens it (SQLite's shared lock on byte 128 of the WAL index), and a full disk must be
// answered, never met by SIGBUS. Each case starts this program again as a second process: SQLite
// must not be used across a fork, and POSIX locks are per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvane/app/store/sqlite.hpp"
#include "korvane/app/store/store.hpp"
#include "store_test_util.hpp"

extern char** environ;

namespace korvane::app::allocating_vfs_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

constexpr char kChildVariable[] = "KORVANE_VFS_TEST_CHILD";
constexpr off_t kLiveByte = 128;  // SQLite's "index in use" byte of the WAL index

// What a second process reports, as its exit status.
constexpr int kHeldByParent = 0;
constexpr int kHeldByNobody = 1;
constexpr int kHeldByAnother = 2;
constexpr int kChildFailed = 3;
constexpr int kCutTheIndex = 4;
constexpr int kSqliteErrors = 100;  // 100 + SQLite's primary result code

// The index's file, and whether the second process cut it: SQLite cuts the index of a database
// that nobody else has open, to start it anew.
struct stat g_index {};
bool g_index_cut = false;
sqlite3_syscall_ptr g_real_ftruncate = nullptr;

int watched_ftruncate(int fd, off_t size) {
  struct stat file {};
  if (::fstat(fd, &file) == 0 && file.st_dev == g_index.st_dev && file.st_ino == g_index.st_ino) g_index_cut = true;
  return reinterpret_cast<int (*)(int, off_t)>(g_real_ftruncate)(fd, size);
}

// The second process: "lock PATH" looks for a lock on the live byte of PATH's index; "read VFS
// PATH" opens the database through the file system VFS and counts the rows of t, watching the
// unix file systems' ftruncate calls for the index.
int run_child(const std::string& spec) {
  if (spec.rfind("lock ", 0) == 0) {
    const std::string index = spec.substr(5) + "-shm";
    const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kChildFailed;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kLiveByte;
    probe.l_len = 1;
    if (::fcntl(fd, F_GETLK, &probe) != 0) return kChildFailed;
    if (probe.l_type == F_UNLCK) return kHeldByNobody;
    return probe.l_pid == ::getppid() ? kHeldByParent : kHeldByAnother;
  }
  if (spec.rfind("read ", 0) == 0) {
    const std::string rest = spec.substr(5);
    const std::string vfs = rest.substr(0, rest.find(' '));
    const std::string path = rest.substr(rest.find(' ') + 1);
    if (::stat((path + "-shm").c_str(), &g_index) == 0) {
      sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
      g_real_ftruncate = unix_vfs->xGetSystemCall(unix_vfs, "ftruncate");
      unix_vfs->xSetSystemCall(unix_vfs, "ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(watched_ftruncate));
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE,
                             vfs == "allocating" ? allocating_vfs_name() : vfs.c_str());
    sqlite3_stmt* stmt = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (g_index_cut) return kCutTheIndex;
    return rc == SQLITE_OK ? 0 : kSqliteErrors + (rc & 0xff);
  }
  return kChildFailed;
}

// Started with the variable set, this program is the second process and nothing else.
[[maybe_unused]] const bool kIsChild = [] {
  if (const char* spec = std::getenv(kChildVariable)) std::_Exit(run_child(spec));
  return false;
}();

struct Ended {
  int status = -1;  // the exit status; -1 when killed
  int signal = 0;   // the signal that killed it
};

// Starts this program again as the second process for `spec` and waits for its end.
Ended run_second_process(const std::string& spec) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kChildVariable) + "=" + spec);
  std::vector<char*> env;
  for (std::string& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return {.status = -1, .signal = WTERMSIG(status)};
  return {.status = WEXITSTATUS(status), .signal = 0};
}

std::string count_rows(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string out = sqlite3_step(stmt) == SQLITE_ROW ? std::to_string(sqlite3_column_int(stmt, 0)) : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return out;
}

void exec_or_fail(sqlite3* db, const char* sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
}

// While the store has its database open, the index is live to everyone else: another process
// finds the live byte held by this one, and a second user of the database, taking itself for
// the first, would otherwise cut the index under this process and start it anew.
TEST(AllocatingVfs, KeepsTheIndexLiveForOtherProcesses) {
  TempFolder folder;
  Result<Db> opened = open_database(folder.database());
  ASSERT_TRUE(opened) << opened.error().detail;
  sqlite3* db = opened->get();
  exec_or_fail(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  const std::string index = folder.database().string() + "-shm";
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);

  EXPECT_EQ(run_second_process("lock " + folder.database().string()).status, kHeldByParent);

  const Ended reader = run_second_process("read unix " + folder.database().string());
  EXPECT_EQ(reader.status, 0) << "signal " << reader.signal;
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0) << "the index was deleted under the open database";
  EXPECT_EQ(after.st_ino, before.st_ino);
  if (after.st_size < before.st_size) {
    std::filesystem::resize_file(index, static_cast<std::uintmax_t>(before.st_size));  // or the close below dies
    FAIL() << "the index was cut to " << after.st_size << " bytes";
  }
  EXPECT_EQ(run_second_process("lock " + folder.database().string()).status, kHeldByParent);
  exec_or_fail(db, "INSERT INTO t VALUES (4);");
  EXPECT_EQ(count_rows(db), "4");
}

// Runs a program to its end; its output when it fails.
std::optional<std::string> run_program(std::vector<std::string> args) {
  const std::string output =
      (fs::path(::testing::TempDir()) / ("korvane-command-" + std::to_string(::getpid()))).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return args[0] + ": " + std::strerror(spawned);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(output);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return args[0] + " failed: " + text;
}

// A small ext4 file system of 1 KiB blocks with no journal and no reserved blocks, loop-mounted
// from an image in the test temp dir; unmounted and removed at the end. Mounting needs root and a
// loop device: without them it is not mounted and says why.
class SmallDisk {
 public:
  explicit SmallDisk(int kib) {
    if (::geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    image_ = root_.path() / "disk.img";
    mount_point_ = root_.path() / "disk";
    fs::create_directory(mount_point_);
    std::ofstream(image_).close();
    fs::resize_file(image_, static_cast<std::uintmax_t>(kib) * 1024);
    if (auto failed =
            run_program({"mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", "-O", "^has_journal", image_.string()})) {
      why_ = *failed;
      return;
    }
    if (auto failed = run_program({"mount", "-o", "loop", image_.string(), mount_point_.string()})) {
      why_ = *failed;
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_ && run_program({"umount", mount_point_.string()})) {
      (void)run_program({"umount", "-l", mount_point_.string()});
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return mount_point_; }

  // Writes a file of zeros until the file system refuses another byte, then gives `kib` KiB of
  // it back.
  void fill_leaving(int kib) const {
    const fs::path filler = mount_point_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string zeros(64 * 1024, '\0');
    off_t written = 0;
    for (std::size_t size = zeros.size(); size > 0; size /= 2) {
      ssize_t n = 0;
      while ((n = ::write(fd, zeros.data(), size)) > 0) written += n;
      ASSERT_TRUE(n == 0 || errno == ENOSPC) << std::strerror(errno);
    }
    ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, written - off_t{kib} * 1024)), 0);
    ::close(fd);
  }

 private:
  TempFolder root_{};
  fs::path image_{};
  fs::path mount_point_{};
  bool mounted_ = false;
  std::string why_{};
};

// A database whose WAL holds many commits and whose index is gone (as a crash or a copy leaves
// it): the first to open it rebuilds the index, writing all over its first region. With the disk
// full but for a few blocks, whatever is left, the opener is answered (the rows, or "disk full"
// when the index cannot have all its blocks) and never killed by SIGBUS.
TEST(AllocatingVfs, AFullDiskIsAnsweredNeverMetWithSigbus) {
  SmallDisk disk(4096);
  if (!disk.mounted()) GTEST_SKIP() << "no small disk: " << disk.why();
  TempFolder saved;
  const fs::path database = disk.path() / "korvane.db";
  const fs::path wal = database.string() + "-wal";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, allocating_vfs_name()),
              SQLITE_OK);
    Db owned(db);
    exec_or_fail(db, "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);");
    for (int i = 0; i < 300; ++i) exec_or_fail(db, "INSERT INTO t VALUES (randomblob(200))");
    fs::copy_file(database, saved.path() / "db");
    fs::copy_file(wal, saved.path() / "wal");
  }

  std::map<int, int> answers;  // exit status -> how many openers had it
  constexpr int kMostKib = 64;
  for (int room = 0; room <= kMostKib; ++room) {
    for (const char* name : {"korvane.db", "korvane.db-wal", "korvane.db-shm", "filler"})
      fs::remove(disk.path() / name);
    fs::copy_file(saved.path() / "db", database);
    fs::copy_file(saved.path() / "wal", wal);
    disk.fill_leaving(room);
    const Ended opener = run_second_process("read allocating " + database.string());
    if (opener.status < 0) {
      ADD_FAILURE() << "the opener was killed by signal " << opener.signal << " with " << room << " KiB free";
      continue;
    }
    ++answers[opener.status];
    if (room == kMostKib) {
      EXPECT_EQ(opener.status, 0) << "with room for the index";
    }
  }
  const int full = kSqliteErrors + SQLITE_FULL;
  EXPECT_GT(answers[full], 0) << "no opener was told the disk is full";
  for (const auto& [status, count] : answers) {
    EXPECT_TRUE(status == 0 || status == full) << count << " openers ended with " << status;
  }
}

}  // namespace
}  // namespace korvane::app::allocating_vfs_test
