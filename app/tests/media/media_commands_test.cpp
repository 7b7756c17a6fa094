// The media module's actions over a FakeMesh: sending imported photos and files, polls, and
// opening, saving and naming received files; with the file-name rules as tables.
#include "korvane/app/media/media_commands.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "../messenger/messenger_fixture.hpp"
#include "../store/failing_opens.hpp"
#include "korvane/app/media/media.hpp"
#include "korvane/app/media/media_payload.hpp"
#include "korvane/app/messenger/groups.hpp"
#include "korvane/core/board_text.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app::testing_support {

// A folder on a disk that fills up, for the files the program writes itself (SQLite's go through
// FullDisk instead): the program's own doors to the disk (write and fsync, below) meet the fault
// where a real full disk would. Once `fill` gave the folder `room` bytes more than its regular
// files hold, a write to a file in it writes what still fits and fails with ENOSPC when nothing
// does; with `at_flush`, writes go through and the flush fails with ENOSPC, as a file system
// that takes writes into memory (a network home, FUSE) says only then that it could not keep them.
class FullFolder {
 public:
  static FullFolder& shared() {
    static FullFolder* const folder = new FullFolder();  // never destroyed: writes may come at exit
    return *folder;
  }
  void fill(const std::filesystem::path& folder, std::uintmax_t room, bool at_flush) {
    std::lock_guard lock(mutex_);
    folder_ = folder.lexically_normal().string();
    capacity_ = bytes_under(folder_) + room;
    at_flush_ = at_flush;
    refused_ = 0;
    armed_ = true;
  }
  void free() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  // How many of `size` bytes a write to `fd` may write: all of them but in the full folder.
  std::size_t room_for(int fd, std::size_t size) {
    if (!armed_) return size;
    std::lock_guard lock(mutex_);
    if (!armed_ || at_flush_ || !in_folder(fd)) return size;
    const std::uintmax_t used = bytes_under(folder_) + unnamed_size(fd);
    return used >= capacity_ ? 0 : static_cast<std::size_t>(std::min<std::uintmax_t>(size, capacity_ - used));
  }
  // Whether reserving `size` more bytes for `fd` fails: in the full folder, when they do not fit.
  bool reserve_fails(int fd, std::uintmax_t size) {
    if (!armed_) return false;
    std::lock_guard lock(mutex_);
    if (!armed_ || at_flush_ || !in_folder(fd)) return false;
    const std::uintmax_t used = bytes_under(folder_) + unnamed_size(fd);
    return used + size > capacity_;
  }
  // Writes cut or refused for want of room since the last `fill`.
  void count_refused() { ++refused_; }
  int refused() const { return refused_; }
  bool flush_fails(int fd) {
    if (!armed_) return false;
    std::lock_guard lock(mutex_);
    return armed_ && at_flush_ && in_folder(fd);
  }

 private:
  bool in_folder(int fd) const {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
    return std::filesystem::path(std::string(path, static_cast<std::size_t>(length))).parent_path() == folder_;
  }
  static std::uintmax_t bytes_under(const std::filesystem::path& folder) {
    std::uintmax_t used = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.is_regular_file(error)) used += entry.file_size(error);
    }
    return used;
  }
  // The length of a file written without a name (O_TMPFILE), which the folder does not list but
  // the disk holds all the same.
  static std::uintmax_t unnamed_size(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_nlink == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
  }

  std::mutex mutex_{};
  std::atomic<bool> armed_{false};
  std::atomic<int> refused_{0};
  std::string folder_{};
  std::uintmax_t capacity_ = 0;
  bool at_flush_ = false;
};

// The path open on `fd`, as the system names it ("/folder/#123 (deleted)" for a file without a
// name, which still lies in its folder).
inline std::filesystem::path path_of(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
  return std::filesystem::path(std::string(path, static_cast<std::size_t>(length)));
}

// Disks that fail a Save, for tests: at the program's own doors (read and pread, openat, write,
// below) a file reads short or with an I/O error, or is cut as it is first read; a folder takes no
// new names, is on a read-only file system, fails writes with an I/O error, has no O_TMPFILE, or
// kills the process at the first write into it (as a kill in the middle of a Save does).
class DiskFaults {
 public:
  // kCutAtFirstRead: cut to half its length as a read from its start first begins;
  // kCutAtSecondRead: the same as a second read from its start begins, after one read it whole.
  enum class Read { kEndsEarly, kCutAtFirstRead, kCutAtSecondRead, kIoError };
  enum Folder : unsigned {
    kNoNewNames = 1,
    kReadOnly = 2,
    kWriteFails = 4,
    kNoTmpfile = 8,
    kKilledAtWrite = 16,
  };
  static DiskFaults& shared() {
    static DiskFaults* const faults = new DiskFaults();  // never destroyed: calls may come at exit
    return *faults;
  }
  void on_file(const std::filesystem::path& file, Read fault) {
    std::lock_guard lock(mutex_);
    file_ = file.lexically_normal();
    read_ = fault;
    reads_from_start_ = 0;
    armed_ = true;
  }
  void on_folder(const std::filesystem::path& folder, unsigned faults) {
    std::lock_guard lock(mutex_);
    folder_ = folder.lexically_normal();
    folder_faults_ = faults;
    writes_ = 0;
    armed_ = true;
  }
  bool armed() const { return armed_; }
  void clear() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    file_.clear();
    folder_.clear();
    folder_faults_ = 0;
  }

  // What a read of `size` bytes at `offset` of `fd` gets: nullopt to read as asked, else the
  // count to read (0 for the end of the file) or -1 with errno set.
  std::optional<ssize_t> read(int fd, std::size_t size, off_t offset) {
    if (!armed_) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (file_.empty() || path_of(fd) != file_) return std::nullopt;
    switch (read_) {
      case Read::kIoError:
        errno = EIO;
        return -1;
      case Read::kEndsEarly: {
        struct stat info {};
        ::fstat(fd, &info);
        const off_t end = info.st_size / 2;
        return offset >= end ? 0 : static_cast<ssize_t>(std::min<off_t>(static_cast<off_t>(size), end - offset));
      }
      case Read::kCutAtFirstRead:
      case Read::kCutAtSecondRead:
        if (offset == 0 && ++reads_from_start_ == (read_ == Read::kCutAtFirstRead ? 1 : 2)) {
          struct stat info {};
          ::fstat(fd, &info);
          (void)::truncate(file_.c_str(), info.st_size / 2);
        }
        return std::nullopt;
    }
    return std::nullopt;
  }
  // Whether an openat of `path` from `dir` with `flags` fails, and with which errno (0: it does not).
  int open_fails(int dir, const char* path, int flags) {
    if (!armed_) return 0;
    std::lock_guard lock(mutex_);
    if (folder_.empty() || path == nullptr) return 0;
    const std::filesystem::path name(path);
    const std::filesystem::path from = dir == AT_FDCWD ? std::filesystem::current_path() : path_of(dir);
    std::filesystem::path full = (name.is_absolute() ? name : from / name).lexically_normal();
    if (!full.has_filename()) full = full.parent_path();  // "folder/." is the folder
    const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    const std::filesystem::path folder = tmpfile ? full : full.parent_path();
    if (folder != folder_) return 0;
    const bool writes = tmpfile || (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
    if ((folder_faults_ & kReadOnly) && writes) return EROFS;
    if ((folder_faults_ & kNoTmpfile) && tmpfile) return EOPNOTSUPP;
    if ((folder_faults_ & kNoNewNames) && (tmpfile || (flags & O_CREAT))) return EACCES;
    return 0;
  }
  // What a write of `size` bytes to `fd` does: nullopt to write as asked, else the count to write
  // or -1 for EIO. Into a folder whose writes fail, the first write writes half of its bytes, the
  // next fails with EIO and those after it go through (a disk that failed for a moment); where the
  // fault is a kill, the process is killed.
  std::optional<ssize_t> write(int fd, std::size_t size) {
    if (!armed_) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (folder_.empty() || !(folder_faults_ & (kWriteFails | kKilledAtWrite))) return std::nullopt;
    if (path_of(fd).parent_path() != folder_) return std::nullopt;
    if (folder_faults_ & kKilledAtWrite) ::raise(SIGKILL);
    switch (writes_++) {
      case 0:
        return static_cast<ssize_t>(std::max<std::size_t>(size / 2, 1));
      case 1:
        return -1;
      default:
        return std::nullopt;
    }
  }

 private:
  std::mutex mutex_{};
  std::atomic<bool> armed_{false};
  std::filesystem::path file_{};
  Read read_ = Read::kIoError;
  int reads_from_start_ = 0;
  std::filesystem::path folder_{};
  unsigned folder_faults_ = 0;
  int writes_ = 0;
};

namespace {

namespace fs = std::filesystem;

class RecordingOpener final : public SystemOpener {
 public:
  Result<void> open(const fs::path& file) override {
    opened.push_back(file);
    if (!failure.empty()) return fail(Errc::kUnavailable, failure);
    return {};
  }
  std::vector<fs::path> opened{};
  std::string failure{};
};

ImportedAttachment attachment(const std::string& name, const std::string& content, const std::string& kind = "file") {
  core::Meta meta{.fid = core::new_random_id(), .name = name, .mime = "application/octet-stream"};
  meta.size = static_cast<std::int64_t>(content.size());
  meta.sha = core::sha256_hex(as_bytes(content));
  meta.n = core::chunk_count(meta.size);
  return ImportedAttachment{.meta = meta, .kind = kind, .bytes = to_bytes(content)};
}

class MediaCommands : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("Ada");
    b_ = open_desk("Bo");
    install_media_callbacks(*a_);
    install_media_callbacks(*b_);
    exchange_cards(*a_, *b_);
    see(*a_, {b_.get()});
    see(*b_, {a_.get()});
    parts_.opener = opener_;
    parts_.import = [this](const std::string& path, bool photo) -> Result<ImportedAttachment> {
      imports_.emplace_back(path, photo);
      if (!next_import_) return fail(Errc::kInvalidInput, "Could not read that file");
      return *next_import_;
    };
  }

  Result<Json> call(Desk& desk, const std::string& action, Json args) {
    Result<Json> out = fail(Errc::kUnavailable, "not run");
    run([&]() -> asio::awaitable<void> { out = co_await media_command(*desk, parts_, action, std::move(args)); }());
    return out;
  }
  static std::string error_of(const Result<Json>& result) { return result ? "<ok>" : result.error().detail; }

  // A file sent from A and arrived at B; its file id.
  std::string sent_to_b(const std::string& name, const std::string& content, const std::string& kind = "file") {
    next_import_ = attachment(name, content, kind);
    auto sent = call(*a_, kind == "image" ? "send_photo" : "send_file",
                     Json::object({{"convo", b_->id()}, {"path", "/picked/" + name}}));
    EXPECT_TRUE(sent) << error_of(sent);
    return sent ? (*sent)["fid"].get<std::string>() : "";
  }

  std::unique_ptr<Desk> a_{};
  std::unique_ptr<Desk> b_{};
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  MediaCommandParts parts_{};
  std::optional<ImportedAttachment> next_import_{};
  std::vector<std::pair<std::string, bool>> imports_{};
};

TEST_F(MediaCommands, AFileIsKeptStoredAndArrives) {
  const std::string fid = sent_to_b("notes.txt", "hello there");
  ASSERT_EQ(imports_.size(), 1u);
  EXPECT_EQ(imports_[0], (std::pair<std::string, bool>{"/picked/notes.txt", false}));
  auto mine = message(*a_, fid);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->kind, "file");
  EXPECT_EQ(mine->sender, a_->id());
  EXPECT_TRUE(mine->mine);
  EXPECT_EQ(mine->status, kStatusDelivered);
  EXPECT_FALSE(mine->reply_to.has_value());
  EXPECT_EQ(read_file(a_->app->data_dir / "media" / fid), "hello there");
  EXPECT_EQ(read_file(b_->app->data_dir / "media" / fid), "hello there");
  EXPECT_TRUE(peer(*a_, b_->id())->accepted);
}

TEST_F(MediaCommands, RepliesQuoteThePreview) {
  const std::string photo = sent_to_b("IMG_0042", "pixels", "image");
  next_import_ = attachment("b.txt", "b");
  auto reply = call(*a_, "send_file", Json::object({{"convo", b_->id()}, {"path", "/p"}, {"reply_to", photo}}));
  ASSERT_TRUE(reply);
  auto row = message(*a_, (*reply)["fid"].get<std::string>());
  EXPECT_EQ(row->reply_to, photo);
  EXPECT_EQ(row->quote, "Photo");
  EXPECT_EQ(row->quote_author, a_->id());
  // The announcement carries the reply to the peer.
  EXPECT_EQ(message(*b_, row->id)->quote, "Photo");
  // A reply to a message that does not exist carries none; null means no reply.
  for (Json reply_to : {Json("nosuchmessage"), Json(nullptr), Json(5)}) {
    next_import_ = attachment("c.txt", "c");
    auto sent = call(*a_, "send_file", Json::object({{"convo", b_->id()}, {"path", "/p"}, {"reply_to", reply_to}}));
    ASSERT_TRUE(sent);
    auto plain = message(*a_, (*sent)["fid"].get<std::string>());
    EXPECT_FALSE(plain->reply_to || plain->quote || plain->quote_author) << reply_to.dump();
  }
}

TEST_F(MediaCommands, SendRefusals) {
  struct Row {
    std::string what;
    Json args;
    std::string want;
    bool imported;
  };
  const std::vector<Row> rows = {
      {"room", Json::object({{"convo", "#here"}, {"path", "/p"}}), std::string(kMediaToHereText), false},
      {"unknown chat", Json::object({{"convo", "00000000000000ff"}, {"path", "/p"}}), std::string(kUnknownChatText),
       false},
      {"no convo", Json::object({{"path", "/p"}}), std::string(kUnknownChatText), false},
      {"import refused", Json::object({{"convo", b_->id()}, {"path", "/p"}}), "Could not read that file", true},
  };
  next_import_.reset();
  for (const Row& row : rows) {
    imports_.clear();
    EXPECT_EQ(error_of(call(*a_, "send_file", row.args)), row.want) << row.what;
    EXPECT_EQ(imports_.size(), row.imported ? 1u : 0u) << row.what;
  }
  EXPECT_TRUE(messages(*a_, b_->id()).empty() ||
              std::none_of(messages(*a_, b_->id()).begin(), messages(*a_, b_->id()).end(),
                           [](const MessageRow& m) { return m.kind == "file"; }));

  // Bytes that disagree with their metadata are refused and nothing is stored.
  ImportedAttachment wrong = attachment("w.txt", "abc");
  wrong.bytes = to_bytes(std::string("abd"));
  next_import_ = wrong;
  EXPECT_EQ(error_of(call(*a_, "send_file", Json::object({{"convo", b_->id()}, {"path", "/p"}}))), kBytesMismatchText);
  EXPECT_FALSE(message(*a_, wrong.meta.fid));
  EXPECT_FALSE(fs::exists(a_->app->data_dir / "media" / wrong.meta.fid));

  // An import that ends abnormally fails with its description.
  parts_.import = [](const std::string&, bool) -> Result<ImportedAttachment> {
    throw std::runtime_error("the encoder failed");
  };
  EXPECT_EQ(error_of(call(*a_, "send_photo", Json::object({{"convo", b_->id()}, {"path", "/p"}}))),
            "the encoder failed");
  // Without an import part, photos and files are not available.
  parts_.import = {};
  EXPECT_EQ(error_of(call(*a_, "send_file", Json::object({{"convo", b_->id()}, {"path", "/p"}}))), kNotAvailableText);
  EXPECT_EQ(error_of(call(*a_, "rename", Json::object())), "unknown action rename");
}

// From a browser the page hands over the picked file's bytes, and the send names them by handle in
// place of a path: the same import on the bytes, the same message, and each handle sends once.
TEST_F(MediaCommands, APickedFileIsSentByItsHandleOnce) {
  auto held = std::make_shared<PickedFiles>();
  parts_.picked = held;
  std::vector<std::tuple<std::string, std::string, bool>> picked_imports;
  parts_.import_picked = [&](const PickedFile& file, bool photo) -> Result<ImportedAttachment> {
    picked_imports.emplace_back(file.name, file.content, photo);
    return attachment(file.name, file.content, photo ? "image" : "file");
  };
  const std::string handle = held->keep({.name = "tides.txt", .content = "high water at noon"});
  auto sent = call(*a_, "send_file", Json::object({{"convo", b_->id()}, {"picked", handle}}));
  ASSERT_TRUE(sent) << error_of(sent);
  const std::string fid = (*sent)["fid"].get<std::string>();
  ASSERT_EQ(picked_imports.size(), 1u);
  EXPECT_EQ(picked_imports[0], std::make_tuple(std::string("tides.txt"), std::string("high water at noon"), false));
  EXPECT_TRUE(imports_.empty()) << "no path was imported";
  EXPECT_EQ(message(*a_, fid)->kind, "file");
  EXPECT_EQ(read_file(b_->app->data_dir / "media" / fid), "high water at noon");

  struct Row {
    std::string what;
    std::string action;
    Json args;
    std::string want;
  };
  const std::string to_room = held->keep({.name = "a.png", .content = "x"});
  const std::string to_stranger = held->keep({.name = "b.png", .content = "y"});
  const std::vector<Row> rows = {
      {"the same handle again", "send_file", Json::object({{"convo", b_->id()}, {"picked", handle}}),
       std::string(kPickAgainText)},
      {"a handle never given", "send_photo", Json::object({{"convo", b_->id()}, {"picked", "0123456789abcdef0123"}}),
       std::string(kPickAgainText)},
      {"to the room", "send_photo", Json::object({{"convo", "#here"}, {"picked", to_room}}),
       std::string(kMediaToHereText)},
      {"the room's handle, taken by the refusal", "send_photo",
       Json::object({{"convo", b_->id()}, {"picked", to_room}}), std::string(kPickAgainText)},
      {"to an unknown chat", "send_file", Json::object({{"convo", "00000000000000ff"}, {"picked", to_stranger}}),
       std::string(kUnknownChatText)},
      {"a path with a handle: the handle decides", "send_file",
       Json::object({{"convo", b_->id()}, {"picked", to_stranger}, {"path", "/etc/hostname"}}),
       std::string(kPickAgainText)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(error_of(call(*a_, row.action, row.args)), row.want) << row.what;
  }
  EXPECT_EQ(picked_imports.size(), 1u);
  EXPECT_TRUE(imports_.empty());

  // A photo by handle goes through the same import with the photo flag.
  const std::string photo = held->keep({.name = "harbour.png", .content = "pixels"});
  auto sent_photo = call(*a_, "send_photo", Json::object({{"convo", b_->id()}, {"picked", photo}}));
  ASSERT_TRUE(sent_photo) << error_of(sent_photo);
  ASSERT_EQ(picked_imports.size(), 2u);
  EXPECT_EQ(std::get<2>(picked_imports[1]), true);
  EXPECT_EQ(message(*a_, (*sent_photo)["fid"].get<std::string>())->kind, "image");

  // Without the bytes' import, or without the held files, a handle sends nothing.
  const std::string later = held->keep({.name = "c.txt", .content = "z"});
  parts_.import_picked = {};
  EXPECT_EQ(error_of(call(*a_, "send_file", Json::object({{"convo", b_->id()}, {"picked", later}}))),
            kNotAvailableText);
  parts_.picked = nullptr;
  EXPECT_EQ(error_of(call(*a_, "send_file", Json::object({{"convo", b_->id()}, {"picked", held->keep({})}}))),
            kPickAgainText);
}

TEST(PickedFiles, HoldsTheNewestFewAndGivesEachOnce) {
  PickedFiles held;
  std::vector<std::string> handles;
  for (std::size_t i = 0; i < kMaxHeldPickedFiles + 2; ++i) {
    handles.push_back(held.keep({.name = "f" + std::to_string(i), .content = std::string(i, 'x')}));
    EXPECT_EQ(handles.back().size(), 20u);
  }
  // The two oldest were pushed out by the newer ones.
  EXPECT_FALSE(held.take(handles[0]));
  EXPECT_FALSE(held.take(handles[1]));
  for (std::size_t i = 2; i < handles.size(); ++i) {
    auto file = held.take(handles[i]);
    ASSERT_TRUE(file) << i;
    EXPECT_EQ(file->name, "f" + std::to_string(i));
    EXPECT_EQ(file->content, std::string(i, 'x'));
    EXPECT_FALSE(held.take(handles[i])) << "taken twice: " << i;
  }
  EXPECT_FALSE(held.take(""));
}

TEST_F(MediaCommands, OpenSaveAndName) {
  const std::string report = sent_to_b("Report.pdf", "%PDF");
  const std::string risky = sent_to_b("Invoice.pdf.exe", "MZ");
  const std::string bare = sent_to_b("README", "read me");
  const std::string photo = sent_to_b("IMG_0042", "pixels", "image");

  // Open: a copy under .open/<fid>/ handed to the opener by its absolute path.
  ASSERT_TRUE(call(*b_, "open", Json::object({{"fid", report}})));
  const fs::path copy = b_->app->data_dir / "media" / ".open" / report / "Report.pdf";
  ASSERT_EQ(opener_->opened.size(), 1u);
  EXPECT_EQ(opener_->opened[0], fs::absolute(copy));
  EXPECT_EQ(read_file(copy), "%PDF");
  ASSERT_TRUE(call(*b_, "open", Json::object({{"fid", photo}})));
  EXPECT_EQ(opener_->opened.back().filename(), "IMG_0042.webp");
  for (const std::string& fid : {risky, bare}) {
    EXPECT_EQ(error_of(call(*b_, "open", Json::object({{"fid", fid}}))), kRiskyText);
  }
  EXPECT_EQ(opener_->opened.size(), 2u);
  opener_->failure = "No application is registered as handling this file";
  EXPECT_EQ(error_of(call(*b_, "open", Json::object({{"fid", report}}))), opener_->failure);

  // Save: wherever the user chose, risky or not.
  const fs::path target = b_->folder->path() / "saved.exe";
  ASSERT_TRUE(call(*b_, "save", Json::object({{"fid", risky}, {"path", target.string()}})));
  EXPECT_EQ(read_file(target), "MZ");
  EXPECT_EQ(error_of(call(*b_, "save", Json::object({{"fid", risky}, {"path", ""}}))), kNoPlaceText);
  EXPECT_FALSE(call(*b_, "save", Json::object({{"fid", risky}, {"path", "/nonexistent-folder/x"}})));

  // Name: the safe name of the display name.
  EXPECT_EQ(*call(*b_, "name", Json::object({{"fid", photo}})), Json("IMG_0042.webp"));
  EXPECT_EQ(*call(*b_, "name", Json::object({{"fid", report}})), Json("Report.pdf"));
  EXPECT_EQ(error_of(call(*b_, "name", Json::object({{"fid", "nosuchfile0"}}))), kFileGoneText);
  EXPECT_EQ(error_of(call(*b_, "name", Json::object({{"fid", 7}}))), kFileGoneText);
  // A message whose file was here and is no longer.
  fs::remove(b_->app->data_dir / "media" / report);
  EXPECT_EQ(error_of(call(*b_, "name", Json::object({{"fid", report}}))), kNoLongerHereText);
}

// Open, Save and the name tell a file whose bytes are no longer on this computer (received or own,
// a file or a photo) from one still on its way, and so do the snapshot and the photo's answer.
TEST_F(MediaCommands, AFileNoLongerHereIsToldFromOneStillToCome) {
  const std::string report = sent_to_b("report.pdf", "%PDF");
  const std::string photo = sent_to_b("IMG_0042", "pixels", "image");
  // A photo announced to B whose chunks have not come.
  const std::string content = "pixels on their way";
  core::Meta meta{.fid = "comingphoto0001", .name = "IMG_0043", .mime = "image/webp"};
  meta.size = static_cast<std::int64_t>(content.size());
  meta.sha = core::sha256_hex(as_bytes(content));
  meta.n = core::chunk_count(meta.size);
  const MessageRow announced{.id = meta.fid, .convo = b_->id(), .sender = a_->id(), .kind = "image", .mine = true};
  deliver_raw(*a_, *b_, envelope(*a_, *b_, file_payload(announced, meta, 0, now_ms(*a_))));
  ASSERT_TRUE(message(*b_, meta.fid));
  auto sorted = [](const Json& list) {
    auto ids = list.get<std::vector<std::string>>();
    std::ranges::sort(ids);
    return ids;
  };
  const std::vector<std::string> both = sorted(Json::array({report, photo}));
  ASSERT_EQ(sorted(media_snapshot(*b_)["done"]), both);  // listed while they were here
  for (const std::string& id : {report, photo}) fs::remove(b_->app->data_dir / "media" / id);
  fs::remove(a_->app->data_dir / "media" / report);

  struct Row {
    std::string label;
    Desk* desk;
    std::string fid;
    std::string_view want;
  };
  const std::vector<Row> rows = {
      {"a received file gone", b_.get(), report, kNoLongerHereText},
      {"a received photo gone", b_.get(), photo, kNoLongerHereText},
      {"an own file gone", a_.get(), report, kNoLongerHereText},
      {"a photo on its way", b_.get(), meta.fid, kNotArrivedText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(error_of(call(*row.desk, "name", Json::object({{"fid", row.fid}}))), row.want);
    EXPECT_EQ(error_of(call(*row.desk, "open", Json::object({{"fid", row.fid}}))), row.want);
    const fs::path target = b_->folder->path() / "saved";
    EXPECT_EQ(error_of(call(*row.desk, "save", Json::object({{"fid", row.fid}, {"path", target.string()}}))), row.want);
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(find_media_file(*b_, report).error().code, Errc::kGone);
  // The photo's answer: gone, not "not found"; the one on its way is not found yet.
  EXPECT_EQ(media_response(b_->app.get(), MediaRequest{.path = "/" + photo}).status, 410);
  EXPECT_EQ(media_response(b_->app.get(), MediaRequest{.path = "/" + meta.fid}).status, 404);
  // The snapshot no longer lists them as here, and lists them as no longer on this computer.
  const Json at_b = media_snapshot(*b_);
  EXPECT_EQ(at_b["done"], Json::array());
  EXPECT_EQ(sorted(at_b["lost"]), both);
  EXPECT_EQ(media_snapshot(*a_)["lost"], Json::array({report}));
}

// A Save onto a full disk says so and leaves the chosen name as it was: nothing where there was
// nothing, an existing file (the user chose to replace it) whole, and no file it wrote aside,
// whether the disk is full from the first byte, fills half-way, or says so only at the flush. Once
// there is room, the Save replaces the existing file.
TEST_F(MediaCommands, ASaveThatFailsLeavesTheChosenNameAsItWas) {
  std::string content(256 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
  const std::string fid = sent_to_b("charts.bin", content);
  const fs::path folder = b_->folder->path() / "disk";
  fs::create_directories(folder);
  const fs::path target = folder / "charts.bin";
  const std::string before = "the user's own charts";
  struct Row {
    std::string label;
    std::uintmax_t room;
    bool at_flush;
    bool existing;  // a file is there under the chosen name
  };
  const std::vector<Row> rows = {
      {"full from the first byte", 0, false, false},
      {"full half-way", content.size() / 2, false, false},
      {"full at the flush", 0, true, false},
      {"full from the first byte, over a file", 0, false, true},
      {"full half-way, over a file", content.size() / 2, false, true},
      {"full at the flush, over a file", 0, true, true},
  };
  const std::shared_ptr<void> free_on_exit(nullptr, [](void*) { FullFolder::shared().free(); });
  const auto names = [&folder] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(target);
    if (row.existing) std::ofstream(target, std::ios::binary) << before;
    FullFolder::shared().fill(folder, row.room, row.at_flush);
    EXPECT_EQ(error_of(call(*b_, "save", Json::object({{"fid", fid}, {"path", target.string()}}))), kDiskFullText);
    FullFolder::shared().free();
    if (row.existing) {
      EXPECT_EQ(names(), std::vector<std::string>{"charts.bin"});
      EXPECT_TRUE(read_file(target) == before) << "the existing file was changed";
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{});
    }
  }
  ASSERT_TRUE(call(*b_, "save", Json::object({{"fid", fid}, {"path", target.string()}})));
  EXPECT_EQ(names(), std::vector<std::string>{"charts.bin"});
  EXPECT_TRUE(read_file(target) == content) << "not saved whole";
}

// What a folder holds after a Save: each name with what it reads (through a link), its mode, owner
// and group, and whether it is a link.
struct Kept {
  std::string bytes{};
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool link = false;
};
std::map<std::string, Kept> kept_in(const fs::path& folder) {
  std::map<std::string, Kept> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat info {};
    struct stat self {};
    ::stat(entry.path().c_str(), &info);
    ::lstat(entry.path().c_str(), &self);
    Kept& kept = out[entry.path().filename().string()];
    kept.link = S_ISLNK(self.st_mode);
    if (S_ISDIR(info.st_mode)) kept.bytes = "<folder>";
    if (S_ISREG(info.st_mode)) kept.bytes = read_file(entry.path());
    kept.mode = info.st_mode & 07777;
    kept.uid = info.st_uid;
    kept.gid = info.st_gid;
  }
  return out;
}

// Saves over an existing file. The answer is "saved" only with the received file's bytes under the
// chosen name, checked from the one descriptor they were read from: a file whose reads end early,
// one cut between the look and the read, one of its length with other bytes is damaged, and the
// user's file is left as it was. A Save keeps what the user had: the mode, owner and group (a
// private file stays private), the other hard links, a symbolic link (its target gets the bytes),
// and saves a writable file in a folder that takes no new names. Every failure is a sentence, the
// old file whole, nothing left beside it. As root (CI) modes bind nothing: a folder that takes no
// new names is made so at the program's door too, and the owner kept is another account's. Open
// reads the received file as Save does.
TEST_F(MediaCommands, ASaveOverAnExistingFileTable) {
  std::string content(100 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 777);
  const std::string fid = sent_to_b("survey.bin", content);
  const fs::path received = b_->app->data_dir / "media" / fid;
  const std::string before = "the user's own survey, " + std::string(3000, 'u');
  const bool root = ::geteuid() == 0;
  const uid_t other = root ? 4242 : ::geteuid();
  const gid_t other_group = root ? 4242 : ::getegid();
  const fs::path elsewhere = b_->folder->path() / "elsewhere";
  fs::create_directories(elsewhere);

  struct Row {
    std::string label;
    // Makes the chosen name (`target` in `folder`) and the faults.
    std::function<void(const fs::path& folder, const fs::path& target)> arrange;
    std::string_view want;             // "" when saved
    std::map<std::string, Kept> left;  // what the folder holds afterwards ("new"/"old" bytes)
  };
  const auto plain = [&](const fs::path&, const fs::path& target) {
    std::ofstream(target, std::ios::binary) << before;
    fs::permissions(target, fs::perms(0644));
  };
  const auto read_fault = [&](DiskFaults::Read fault) {
    return [&, fault](const fs::path& folder, const fs::path& target) {
      plain(folder, target);
      DiskFaults::shared().on_file(received, fault);
    };
  };
  const auto folder_fault = [&](unsigned faults) {
    return [&, faults](const fs::path& folder, const fs::path& target) {
      plain(folder, target);
      DiskFaults::shared().on_folder(folder, faults);
    };
  };
  const Kept old_file{.bytes = before, .mode = 0644, .uid = ::geteuid(), .gid = ::getegid()};
  const Kept new_file{.bytes = content, .mode = 0644, .uid = ::geteuid(), .gid = ::getegid()};
  const std::map<std::string, Kept> untouched = {{"survey.bin", old_file}};
  const std::map<std::string, Kept> saved = {{"survey.bin", new_file}};
  const auto with = [](Kept kept, mode_t mode, uid_t uid, gid_t gid) {
    kept.mode = mode;
    kept.uid = uid;
    kept.gid = gid;
    return kept;
  };
  // What a new file gets, as the process's mask leaves it.
  mode_t mask = 022;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Umask:")) mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  std::string swapped = content;
  std::reverse(swapped.begin(), swapped.end());
  const std::vector<Row> rows = {
      {"reads ending early", read_fault(DiskFaults::Read::kEndsEarly), kDamagedText, untouched},
      {"the received file cut as it is first read", read_fault(DiskFaults::Read::kCutAtFirstRead), kDamagedText,
       untouched},
      {"the received file cut between the look and the read", read_fault(DiskFaults::Read::kCutAtSecondRead),
       kDamagedText, untouched},
      {"the received file unreadable", read_fault(DiskFaults::Read::kIoError), kFileUnreadableText, untouched},
      {"other bytes of the same length",
       [&](const fs::path& folder, const fs::path& target) {
         plain(folder, target);
         std::ofstream(received, std::ios::binary | std::ios::trunc) << swapped;
       },
       kDamagedText, untouched},
      {"a private file (0600) of another account where there can be one",
       [&](const fs::path&, const fs::path& target) {
         std::ofstream(target, std::ios::binary) << before;
         fs::permissions(target, fs::perms(0600));
         if (root) {
           ASSERT_EQ(::chown(target.c_str(), other, other_group), 0);
         }
       },
       "",
       {{"survey.bin", with(new_file, 0600, other, other_group)}}},
      {"no file under the chosen name",
       [](const fs::path&, const fs::path&) {},
       "",
       {{"survey.bin", with(new_file, 0666 & ~mask, ::geteuid(), ::getegid())}}},
      {"a symbolic link to a file elsewhere",
       [&](const fs::path&, const fs::path& target) {
         std::ofstream(elsewhere / "real.bin", std::ios::binary | std::ios::trunc) << before;
         fs::permissions(elsewhere / "real.bin", fs::perms(0640));
         fs::create_symlink(elsewhere / "real.bin", target);
       },
       "",
       {{"survey.bin",
         [&] {
           Kept kept = with(new_file, 0640, ::geteuid(), ::getegid());
           kept.link = true;
           return kept;
         }()}}},
      {"a symbolic link to nothing",
       [&](const fs::path&, const fs::path& target) { fs::create_symlink(elsewhere / "none.bin", target); },
       kSaveNotAFileText,
       {{"survey.bin", Kept{.link = true}}}},
      {"a file with another hard link",
       [&](const fs::path& folder, const fs::path& target) {
         plain(folder, target);
         fs::create_hard_link(target, folder / "other-name.bin");
       },
       "",
       {{"survey.bin", new_file}, {"other-name.bin", new_file}}},
      {"a writable file in a folder that takes no new names",
       [&](const fs::path& folder, const fs::path& target) {
         plain(folder, target);
         fs::permissions(folder, fs::perms(0555));
         DiskFaults::shared().on_folder(folder, DiskFaults::kNoNewNames);
       },
       "", saved},
      {"a writable file in a folder that takes no new names, on a full disk",
       [&](const fs::path& folder, const fs::path& target) {
         plain(folder, target);
         fs::permissions(folder, fs::perms(0555));
         DiskFaults::shared().on_folder(folder, DiskFaults::kNoNewNames);
         FullFolder::shared().fill(folder, 1000, false);
       },
       kDiskFullText, untouched},
      {"a writable file in a folder that takes no new names, an I/O error half-way",
       [&](const fs::path& folder, const fs::path& target) {
         plain(folder, target);
         fs::permissions(folder, fs::perms(0555));
         DiskFaults::shared().on_folder(folder, DiskFaults::kNoNewNames | DiskFaults::kWriteFails);
       },
       kSaveDiskErrorText, untouched},
      {"a folder as the name",
       [&](const fs::path&, const fs::path& target) { fs::create_directory(target); },
       kSaveIsFolderText,
       {{"survey.bin", Kept{.bytes = "<folder>"}}}},
      {"a read-only file system", folder_fault(DiskFaults::kReadOnly), kSaveReadOnlyText, untouched},
      {"an I/O error", folder_fault(DiskFaults::kWriteFails), kSaveDiskErrorText, untouched},
      {"a full disk",
       [&](const fs::path& folder, const fs::path& target) {
         plain(folder, target);
         FullFolder::shared().fill(folder, content.size() / 2, false);
       },
       kDiskFullText, untouched},
      {"a full disk said at the flush",
       [&](const fs::path& folder, const fs::path& target) {
         plain(folder, target);
         FullFolder::shared().fill(folder, 0, true);
       },
       kDiskFullText, untouched},
      {"a file system without O_TMPFILE", folder_fault(DiskFaults::kNoTmpfile), "", saved},
      {"a file system without O_TMPFILE, an I/O error", folder_fault(DiskFaults::kNoTmpfile | DiskFaults::kWriteFails),
       kSaveDiskErrorText, untouched},
  };
  const std::shared_ptr<void> clear_on_exit(nullptr, [](void*) {
    DiskFaults::shared().clear();
    FullFolder::shared().free();
  });
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path folder = b_->folder->path() / ("over-" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path target = folder / "survey.bin";
    row.arrange(folder, target);
    const auto answer = call(*b_, "save", Json::object({{"fid", fid}, {"path", target.string()}}));
    // A file written in place is written only once there is room for all of it.
    if (row.label.ends_with("no new names, on a full disk")) {
      EXPECT_EQ(FullFolder::shared().refused(), 0);
    }
    DiskFaults::shared().clear();
    FullFolder::shared().free();
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(error_of(answer), row.want.empty() ? std::string_view("<ok>") : row.want);
    std::map<std::string, Kept> left = kept_in(folder);
    for (auto& [name, kept] : left) {
      const auto wanted = row.left.find(name);
      if (wanted == row.left.end()) continue;
      // A link to nothing and a folder: only what they are is compared.
      if (wanted->second.bytes.empty() || wanted->second.bytes == "<folder>")
        kept = Kept{.bytes = kept.bytes, .link = kept.link};
    }
    ASSERT_EQ(left.size(), row.left.size()) << "left beside the chosen name";
    for (const auto& [name, want] : row.left) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(left.contains(name));
      const Kept& got = left.at(name);
      EXPECT_TRUE(got.bytes == want.bytes)
          << (got.bytes == before ? "the old bytes" : "other bytes") << ", " << got.bytes.size() << " bytes";
      EXPECT_EQ(got.mode, want.mode);
      EXPECT_EQ(got.uid, want.uid);
      EXPECT_EQ(got.gid, want.gid);
      EXPECT_EQ(got.link, want.link);
    }
    // Open reads the received file as Save does: the same answer, nothing handed to the opener.
    if (row.want == kDamagedText || row.want == kFileUnreadableText) {
      std::ofstream(received, std::ios::binary | std::ios::trunc) << content;
      row.arrange(folder, folder / "again.bin");
      EXPECT_EQ(error_of(call(*b_, "open", Json::object({{"fid", fid}}))), row.want) << "Open";
      DiskFaults::shared().clear();
      EXPECT_TRUE(opener_->opened.empty());
    }
    // The received file whole again for the next row.
    std::ofstream(received, std::ios::binary | std::ios::trunc) << content;
  }
  // The link's target got the bytes; the link is still a link.
  EXPECT_TRUE(read_file(elsewhere / "real.bin") == content);
}

// A Save killed while it writes leaves nothing beside the chosen name but, where the file system has
// no O_TMPFILE, the hidden file it wrote under a name of its own, which the next Save into that
// folder removes; one a Save is still writing (locked) it leaves. The chosen name keeps the old
// bytes until a Save is whole.
TEST(MediaSave, AKilledSaveLeavesNothingForGood) {
  TempDir temp;
  const std::string before = "the old bytes";
  const std::string content(64 * 1024, 'k');
  struct Row {
    std::string label;
    unsigned faults;
    std::vector<std::string> left_by_the_kill;  // beside "kept.bin", as prefixes
  };
  const std::vector<Row> rows = {
      {"written without a name", 0, {}},
      {"written under a hidden name", DiskFaults::kNoTmpfile, {".korvane-save-"}},
  };
  const std::shared_ptr<void> clear_on_exit(nullptr, [](void*) { DiskFaults::shared().clear(); });
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path folder = temp.path() / ("killed-" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path target = folder / "kept.bin";
    std::ofstream(target, std::ios::binary) << before;
    DiskFaults::shared().on_folder(folder, row.faults | DiskFaults::kKilledAtWrite);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)save_to_path(target, as_bytes(content));
      ::_exit(0);
    }
    DiskFaults::shared().clear();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the Save was not killed while it wrote";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    ASSERT_EQ(names.size(), 1 + row.left_by_the_kill.size());
    EXPECT_EQ(names.front().starts_with(".") ? names.back() : names.front(), "kept.bin");
    for (const std::string& prefix : row.left_by_the_kill) EXPECT_TRUE(names.front().starts_with(prefix));
    EXPECT_EQ(read_file(target), before);
    // One a Save is still writing is left to it.
    const fs::path writing = folder / ".korvane-save-0123456789abcdef0123";
    std::ofstream(writing) << "being written";
    const Fd held(::open(writing.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    // The next Save.
    ASSERT_TRUE(save_to_path(target, as_bytes(content)));
    names.clear();
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".korvane-save-0123456789abcdef0123", "kept.bin"}));
    EXPECT_TRUE(read_file(target) == content);
  }
}

// Open, Save and the name tell a file on disk that is not the one its message announced (received
// or own, a file or a photo; emptied, cut in the middle, grown, or of its length with other bytes)
// as damaged: nothing is copied out or handed to the opener, and Save leaves nothing under the
// chosen name.
TEST_F(MediaCommands, AFileThatIsNotTheOneItsMessageAnnouncedIsDamaged) {
  const std::string content = std::string(3000, 'q') + "end";
  const std::string file = sent_to_b("tides.txt", content);
  const std::string photo = sent_to_b("IMG_0042", content, "image");
  struct Row {
    std::string label;
    Desk* desk;
    std::string fid;
    std::size_t length;  // of the file left on disk
    bool other_bytes = false;
  };
  const std::vector<Row> rows = {
      {"a received file emptied", b_.get(), file, 0},
      {"a received file cut in the middle", b_.get(), file, content.size() / 2},
      {"a received file grown", b_.get(), file, content.size() + 1},
      {"a received photo cut in the middle", b_.get(), photo, content.size() / 2},
      {"an own file emptied", a_.get(), file, 0},
      {"a received file of its length with one byte other", b_.get(), file, content.size(), true},
      {"a received photo of its length with one byte other", b_.get(), photo, content.size(), true},
      {"an own file of its length with one byte other", a_.get(), file, content.size(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path kept = row.desk->app->data_dir / "media" / row.fid;
    std::string left = content;
    left.resize(row.length, 'x');
    if (row.other_bytes) left[1500] = '!';
    { std::ofstream(kept, std::ios::binary | std::ios::trunc) << left; }
    EXPECT_EQ(error_of(call(*row.desk, "name", Json::object({{"fid", row.fid}}))), kDamagedText);
    EXPECT_EQ(error_of(call(*row.desk, "open", Json::object({{"fid", row.fid}}))), kDamagedText);
    const fs::path target = b_->folder->path() / "saved.txt";
    EXPECT_EQ(error_of(call(*row.desk, "save", Json::object({{"fid", row.fid}, {"path", target.string()}}))),
              kDamagedText);
    EXPECT_FALSE(fs::exists(target));
    { std::ofstream(kept, std::ios::binary | std::ios::trunc) << content; }
  }
  EXPECT_TRUE(opener_->opened.empty());
  // Whole again, it is saved.
  const fs::path target = b_->folder->path() / "saved.txt";
  ASSERT_TRUE(call(*b_, "save", Json::object({{"fid", file}, {"path", target.string()}})));
  EXPECT_EQ(read_file(target), content);
}

// Whichever road an answer that finds a file damaged came by (the photo's answer, the name, Open,
// Save; at the look, or as Open or Save read it after a look found it whole), every page is told
// once and the snapshot lists it damaged, so a page drawn anew shows it so without an answer of its
// own. An answer that cannot read the file (an I/O error) marks nothing and takes nothing away;
// whole again, the next look takes the mark away and tells the pages. A removed message's file
// leaves the marks, and a file gone from the disk leaves the list. (The download's road is the
// loopback host's test.)
TEST_F(MediaCommands, AFileAnAnswerFoundDamagedIsListedSoUntilALookFindsItWhole) {
  const std::string content = std::string(3000, 'q') + "end";
  const std::string photo = sent_to_b("IMG_0042", content, "image");
  const fs::path kept = b_->app->data_dir / "media" / photo;
  std::string other = content;
  other[1500] = '!';
  const fs::path target = b_->folder->path() / "saved.webp";
  const auto write = [&](const std::string& bytes) {
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << bytes;
  };
  using Ask = std::function<std::string()>;  // what the road answered: "<ok>" or its sentence
  const Ask photo_answer = [&] {
    const int status = media_response(b_->app.get(), MediaRequest{.path = "/" + photo}).status;
    if (status == 200) return std::string("<ok>");
    if (status == kDamagedStatus) return std::string(kDamagedText);
    return status == 503 ? std::string(kFileUnreadableText) : std::to_string(status);
  };
  const Ask name = [&] { return error_of(call(*b_, "name", Json::object({{"fid", photo}}))); };
  const Ask open = [&] { return error_of(call(*b_, "open", Json::object({{"fid", photo}}))); };
  const Ask save = [&] {
    return error_of(call(*b_, "save", Json::object({{"fid", photo}, {"path", target.string()}})));
  };
  struct Row {
    std::string label;
    Ask ask;
    bool cut_after_the_look;  // else other bytes of its length
  };
  const std::vector<Row> rows = {
      {"the photo's answer", photo_answer, false},
      {"the name", name, false},
      {"Open", open, false},
      {"Save", save, false},
      {"Open, the file cut between its look and its read", open, true},
      {"Save, the file cut between its look and its read", save, true},
  };
  const auto damaged = [&] { return media_snapshot(*b_)["damaged"]; };
  const auto changes = [&] { return b_->notifier->changes(); };
  const std::shared_ptr<void> clear_on_exit(nullptr, [](void*) { DiskFaults::shared().clear(); });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(damaged(), Json::array());
    // Damaged but unreadable: nothing marked, nothing told.
    write(other);
    DiskFaults::shared().on_file(kept, DiskFaults::Read::kIoError);
    int before = changes();
    EXPECT_EQ(row.ask(), kFileUnreadableText);
    DiskFaults::shared().clear();
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(damaged(), Json::array());
    // Found damaged: listed, and told once however often it is asked for.
    if (row.cut_after_the_look) {
      write(content);
      DiskFaults::shared().on_file(kept, DiskFaults::Read::kCutAtSecondRead);
    }
    EXPECT_EQ(row.ask(), kDamagedText);
    DiskFaults::shared().clear();
    EXPECT_EQ(changes() - before, 1);
    EXPECT_EQ(row.ask(), kDamagedText);
    EXPECT_EQ(changes() - before, 1) << "told again";
    EXPECT_EQ(damaged(), Json::array({photo}));
    // Whole again but unreadable: still listed.
    write(content);
    DiskFaults::shared().on_file(kept, DiskFaults::Read::kIoError);
    EXPECT_EQ(row.ask(), kFileUnreadableText);
    DiskFaults::shared().clear();
    EXPECT_EQ(damaged(), Json::array({photo}));
    // Whole and read: the mark goes, and the pages are told.
    before = changes();
    EXPECT_EQ(row.ask(), "<ok>");
    EXPECT_EQ(changes() - before, 1);
    EXPECT_EQ(damaged(), Json::array());
  }
  // Gone from the disk: no longer listed, and its mark goes with the next listing.
  write(other);
  EXPECT_EQ(name(), kDamagedText);
  fs::remove(kept);
  EXPECT_EQ(name(), kNoLongerHereText);
  EXPECT_EQ(damaged(), Json::array());
  {
    auto guard = lock_media(*b_);
    EXPECT_TRUE(held_media(guard).damaged_marks.empty());
  }
  // Back damaged, then its message removed: its mark goes with it.
  write(other);
  EXPECT_EQ(name(), kDamagedText);
  EXPECT_EQ(damaged(), Json::array({photo}));
  run([&]() -> asio::awaitable<void> {
    const Result<void> deleted = co_await delete_message(*b_, photo, false);
    EXPECT_TRUE(deleted);
  }());
  {
    auto guard = lock_media(*b_);
    EXPECT_TRUE(held_media(guard).damaged_marks.empty());
  }
  EXPECT_EQ(damaged(), Json::array());
}

// Whatever a peer names its file, it is kept under one name: the bubble draws it (the stored
// body), the chat list's line and the save dialog offer it, and the host's download carries it (the
// safe name of it, which is itself). No direction control, hidden or control character is left in
// it, and a name cut for length keeps its extension. Own files are kept the same way.
TEST_F(MediaCommands, AFileIsShownAndSavedUnderTheNameItIsKeptUnder) {
  struct Row {
    std::string label;
    std::string sent;
    std::string shown;
    std::string notified{};  // the name in the notification of its arrival, when not `shown`
  };
  auto times = [](int n, std::string_view text) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  std::string cjk;
  for (int i = 0; i < 116; ++i) cjk += "\xE6\xBC\xA2";  // U+6F22, 348 bytes
  std::string cjk_kept;
  for (int i = 0; i < 83; ++i) cjk_kept += "\xE6\xBC\xA2";
  const std::vector<Row> rows = {
      {"right-to-left override", "tide\xE2\x80\xAEtxt.exe", "tidetxt.exe"},
      {"isolates",
       "\xE2\x81\xA6"
       "a\xE2\x81\xA7"
       "b\xE2\x81\xA8"
       "c\xE2\x81\xA9.pdf",
       "abc.pdf"},
      {"marks and invisible characters",
       "a\xE2\x80\x8E"
       "b\xE2\x80\x8F"
       "c\xE2\x80\x8B\xEF\xBB\xBF.txt",
       "abc.txt"},
      {"HTML", "<img src=x onerror=alert(1)>.html", "_img src=x onerror=alert(1)_.html"},
      {"line break", "two\nlines.txt", "two_lines.txt"},
      {"184 characters", std::string(180, 'n') + ".pdf", std::string(116, 'n') + ".pdf",
       std::string(31, 'n') + "\xE2\x80\xA6nnnn.pdf"},
      // Blank-looking runs are one space: the type the name ends in shows.
      {"Braille blanks", "harbour-map.pdf" + times(40, "\xE2\xA0\x80") + ".desktop", "harbour-map.pdf .desktop"},
      {"no-break spaces", "invoice.pdf" + times(30, "\xC2\xA0") + "  .exe", "invoice.pdf .exe"},
      {"Hangul fillers", "song\xE3\x85\xA4\xE1\x85\x9F\xEF\xBE\xA0.mp3.sh", "song .mp3.sh"},
      {"padding at the ends",
       times(3, "\xE2\xA0\x80") +
           "a\xE2\x80\x83\xE2\x80\x83"
           "b.txt" +
           times(3, "\xE3\x80\x80"),
       "a b.txt"},
      {"184 with an override at the end",
       std::string(180, 'n') + "\xE2\x80\xAE"
                               "fdp.exe",
       std::string(116, 'n') + ".exe", std::string(31, 'n') + "\xE2\x80\xA6nnnn.exe"},
      {"over 255 bytes", cjk + ".pdf", cjk_kept + ".pdf",
       times(31, "\xE6\xBC\xA2") + "\xE2\x80\xA6" + times(4, "\xE6\xBC\xA2") + ".pdf"},
      {"a reserved device name", "con.txt", "_con.txt"},
      {"only controls", "\xE2\x80\xAE\xE2\x81\xA6", "file"},
  };
  set_field(*b_, a_->id(), "accepted", 1);  // no bound of a request chat on the files coming in
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string content = "bytes of " + row.label;
    const std::string fid = fmt::format("peerfile{:012}", n++);
    core::Meta meta{.fid = fid, .name = row.sent, .mime = "application/octet-stream"};
    meta.size = static_cast<std::int64_t>(content.size());
    meta.sha = core::sha256_hex(as_bytes(content));
    meta.n = core::chunk_count(meta.size);
    const MessageRow sent{.id = fid, .convo = b_->id(), .sender = a_->id(), .kind = "file", .mine = true};
    deliver_raw(*a_, *b_, envelope(*a_, *b_, file_payload(sent, meta, 0, now_ms(*a_))));
    auto received = message(*b_, fid);
    ASSERT_TRUE(received);
    { std::ofstream(b_->app->data_dir / "media" / fid, std::ios::binary) << content; }

    const auto kept = core::parse_meta(received->body);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, row.shown);
    EXPECT_LE(core::utf16_length(kept->name), core::kNameMaxUnits);
    EXPECT_EQ(media_preview("file", *kept), row.shown);
    EXPECT_EQ(*call(*b_, "name", Json::object({{"fid", fid}})), Json(row.shown));
    auto file = find_media_file(*b_, fid);
    ASSERT_TRUE(file);
    EXPECT_EQ(safe_file_name(file->display_name), row.shown);  // the host's download name
    const fs::path target = b_->folder->path() / row.shown;
    ASSERT_TRUE(call(*b_, "save", Json::object({{"fid", fid}, {"path", target.string()}})));
    EXPECT_EQ(read_file(target), content);
    ASSERT_FALSE(b_->notifier->notices().empty());
    EXPECT_EQ(b_->notifier->notices().back().body, row.notified.empty() ? row.shown : row.notified);
  }

  // A name sent from here is kept the same way.
  const std::string own = sent_to_b("plan: <final>\xE2\x80\xAE.pdf", "%PDF");
  for (Desk* desk : {a_.get(), b_.get()}) {
    EXPECT_EQ(core::parse_meta(message(*desk, own)->body)->name, "plan_ _final_.pdf");
    EXPECT_EQ(*call(*desk, "name", Json::object({{"fid", own}})), Json("plan_ _final_.pdf"));
  }
}

TEST(MediaNames, KeptFileNames) {
  struct Row {
    std::string name;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"tide\xE2\x80\xAEtxt.exe", "tidetxt.exe"},
      {std::string(180, 'a') + ".tar.gz", std::string(117, 'a') + ".gz"},
      // The reserved name's mark would make it 121 units: cut once more.
      {"con." + std::string(116, 'x'), "_co." + std::string(116, 'x')},
      // Cut to its limit, the stem is a reserved name: marked, then cut once more.
      {"CONSOLE." + std::string(116, 'x'), "_CO." + std::string(116, 'x')},
      {"  . spaced.txt", "spaced.txt"},
      {"\xE2\x80\xAE", "file"},
      // Blank-looking characters: a run is one space, and none is left at the ends once the dots
      // went.
      {".\xE2\xA0\x80\xE2\xA0\x80x.txt", "x.txt"},
      {"a\xE2\xA0\x80.\xE3\x85\xA4", "a"},
      {"\xE2\xA0\x80", "file"},
  };
  for (const Row& row : rows) {
    const std::string kept = kept_file_name(row.name);
    EXPECT_EQ(kept, row.want) << row.name;
    EXPECT_LE(core::utf16_length(kept), core::kNameMaxUnits) << row.name;
    EXPECT_EQ(safe_file_name(kept), kept) << row.name;
    EXPECT_EQ(kept_file_name(kept), kept) << row.name;
  }
}

// A peer picks the name. What is checked is the name the copy really gets, its forms after
// Unicode normalisation and case folding, and the type its bytes show: whatever would run is
// refused, no copy is made and nothing reaches the opener. Saving them stays possible.
TEST_F(MediaCommands, OpeningRefusesWhatTheCopyWouldRun) {
  struct Row {
    std::string label;
    std::string name;
    std::string content;
  };
  const std::string elf = std::string(
                              "\x7f"
                              "ELF\x02\x01\x01",
                              7) +
                          std::string(9, '\0') + std::string("\x02\x00\x3e\x00", 4);
  const std::vector<Row> rows = {
      {"trailing space", "run.sh ", "echo hi\n"},
      {"trailing dot and space", "run.sh. ", "echo hi\n"},
      {"trailing dots", "run.sh...", "echo hi\n"},
      {"trailing no-break space", "evil.desktop\xC2\xA0", "[Desktop Entry]\n"},
      {"trailing ideographic space", "evil.desktop\xE3\x80\x80", "[Desktop Entry]\n"},
      {"trailing zero-width space", "evil.desktop\xE2\x80\x8B", "[Desktop Entry]\n"},
      {"trailing soft hyphen", "run.sh\xC2\xAD", "echo hi\n"},
      {"full-width extension", "setup.\xEF\xBC\xA5\xEF\xBC\xB8\xEF\xBC\xA5", "MZ"},
      {"full-width full stop", "run\xEF\xBC\x8Esh", "echo hi\n"},
      {"long s folds to s", "run.\xC5\xBFh", "echo hi\n"},
      {"Kelvin sign folds to k", "x.ln\xE2\x84\xAA", "L"},
      {"upper case after a space", "Evil.DESKTOP ", "[Desktop Entry]\n"},
      {"script by its bytes", "notes.txt", "#!/bin/sh\nrm -rf ~\n"},
      {"program by its bytes", "photo.jpg", elf},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string fid = sent_to_b(row.name, row.content);
    ASSERT_FALSE(fid.empty());
    EXPECT_EQ(error_of(call(*b_, "open", Json::object({{"fid", fid}}))), kRiskyText);
    EXPECT_FALSE(fs::exists(b_->app->data_dir / "media" / ".open" / fid));
    const fs::path saved = b_->folder->path() / ("saved-" + fid);
    EXPECT_TRUE(call(*b_, "save", Json::object({{"fid", fid}, {"path", saved.string()}})));
  }
  EXPECT_TRUE(opener_->opened.empty());
  // Plain documents still open.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", "a shopping list\n"}, {"Report.pdf", "%PDF-1.4\n"}, {"Caf\xC3\xA9 menu.pdf", "%PDF-1.4\n"}}) {
    EXPECT_TRUE(call(*b_, "open", Json::object({{"fid", sent_to_b(name, content)}}))) << name;
  }
  EXPECT_EQ(opener_->opened.size(), 3u);
}

TEST_F(MediaCommands, OpenFollowsNoPlantedLink) {
  const std::string report = sent_to_b("Report.pdf", "%PDF");
  const fs::path outside = b_->folder->path() / "outside";
  fs::create_directories(outside);
  const fs::path open_folder = b_->app->data_dir / "media" / ".open";
  fs::remove_all(open_folder);
  fs::create_symlink(outside, open_folder);
  EXPECT_FALSE(call(*b_, "open", Json::object({{"fid", report}})));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(opener_->opened.empty());
  // A link planted as the copy itself is replaced, not written through.
  fs::remove(open_folder);
  fs::create_directories(open_folder / report);
  const fs::path victim = outside / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, open_folder / report / "Report.pdf");
  ASSERT_TRUE(call(*b_, "open", Json::object({{"fid", report}})));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(open_folder / report / "Report.pdf"));
}

TEST_F(MediaCommands, Polls) {
  auto poll = call(*a_, "send_poll",
                   Json::object({{"convo", b_->id()},
                                 {"q", "  Lunch?  "},
                                 {"o", Json::array({"Pizza", " pizza", "Pizza ", "", "Soup", 3})}}));
  ASSERT_TRUE(poll) << error_of(poll);
  auto row = message(*a_, (*poll)["id"].get<std::string>());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, "poll");
  EXPECT_EQ(row->body, R"({"q":"Lunch?","o":["Pizza","pizza","Soup"]})");
  EXPECT_EQ(row->id.size(), 20u);
  EXPECT_EQ(row->status, kStatusDelivered);  // delivered and acknowledged
  ASSERT_TRUE(message(*b_, row->id));

  auto eight =
      call(*a_, "send_poll",
           Json::object({{"convo", b_->id()}, {"q", "Pick"}, {"o", {"1", "2", "3", "4", "5", "6", "7", "8"}}}));
  ASSERT_TRUE(eight);
  EXPECT_EQ(message(*a_, (*eight)["id"].get<std::string>())->body, R"({"q":"Pick","o":["1","2","3","4","5","6"]})");

  struct Row {
    Json args;
    std::string want;
  };
  const std::vector<Row> rows = {
      {Json::object({{"convo", b_->id()}, {"q", "One?"}, {"o", {"a"}}}), std::string(kPollText)},
      {Json::object({{"convo", b_->id()}, {"q", "   "}, {"o", {"a", "b"}}}), std::string(kPollText)},
      {Json::object({{"convo", b_->id()}, {"q", "Q"}, {"o", "a,b"}}), std::string(kPollText)},
      {Json::object({{"convo", "00000000000000ff"}, {"q", "Q"}, {"o", {"a", "b"}}}), std::string(kUnknownChatText)},
  };
  for (const Row& row : rows) EXPECT_EQ(error_of(call(*a_, "send_poll", row.args)), row.want) << row.args.dump();
}

// Sending a file or a poll to a message request accepts it like a text does, and releases the
// receipts the request held back.
TEST_F(MediaCommands, AFileOrPollToARequestSendsItsHeldBackReceipts) {
  for (const std::string action : {"send_file", "send_poll"}) {
    auto asker = open_desk("Asker " + action);
    install_media_callbacks(*asker);
    exchange_cards(*asker, *b_);
    see(*asker, {b_.get()});
    see(*b_, {a_.get(), asker.get()});
    run(send_message(*asker, b_->id(), "text", "read while a request", std::nullopt));
    ASSERT_EQ(messages(*asker, b_->id()).size(), 1u) << action;
    const std::string read = messages(*asker, b_->id())[0].id;
    run(open_chat_read(*b_, asker->id()));
    ASSERT_TRUE(payloads_of_kind(*b_, *asker, "read").empty()) << action;

    next_import_ = attachment("r.txt", "r");
    const Json args = action == "send_poll"
                          ? Json::object({{"convo", asker->id()}, {"q", "Tea?"}, {"o", {"yes", "no"}}})
                          : Json::object({{"convo", asker->id()}, {"path", "/picked/r.txt"}});
    auto sent = call(*b_, action, args);
    ASSERT_TRUE(sent) << error_of(sent);
    EXPECT_TRUE(peer(*b_, asker->id())->accepted) << action;
    const std::vector<Json> receipts = payloads_of_kind(*b_, *asker, "read");
    ASSERT_EQ(receipts.size(), 1u) << action;
    EXPECT_EQ(receipts[0]["r"], Json::array({read})) << action;
    EXPECT_EQ(message(*asker, read)->status, kStatusRead) << action;
  }
}

TEST_F(MediaCommands, RoomPolls) {
  see(*a_, {});
  auto alone = call(*a_, "send_poll", Json::object({{"convo", "#here"}, {"q", "Q"}, {"o", {"a", "b"}}}));
  ASSERT_TRUE(alone);
  auto row = message(*a_, (*alone)["id"].get<std::string>());
  EXPECT_EQ(row->status, kStatusPending);
  EXPECT_EQ(row->expires, row->ts + 3600000);

  auto c = open_desk("Cy");
  exchange_cards(*a_, *c);
  ble::Nearby list;
  list.entries.push_back(ble::NearbyReport{.id = b_->app->own_id, .hops = 1});
  list.entries.push_back(ble::NearbyReport{.id = c->app->own_id, .hops = 4});
  mesh_->push(a_->app->own_id, std::move(list));
  settle();
  auto near = call(*a_, "send_poll", Json::object({{"convo", "#here"}, {"q", "Q"}, {"o", {"a", "b"}}}));
  ASSERT_TRUE(near);
  const std::string id = (*near)["id"].get<std::string>();
  EXPECT_EQ(message(*a_, id)->status, kStatusSent);
  EXPECT_TRUE(message(*b_, id));
  EXPECT_FALSE(message(*c, id));
}

TEST_F(MediaCommands, GroupsNeedMembership) {
  std::string group;
  std::vector<std::string> members = {b_->id()};
  run([&]() -> asio::awaitable<void> {
    group = *co_await create_group(*a_, std::string("T"), std::string("x"), members);
  }());
  ASSERT_TRUE(is_group_convo(group));
  EXPECT_EQ(check_media_target(*a_, group), std::nullopt);
  run(leave_group(*a_, group));
  EXPECT_EQ(check_media_target(*a_, group), std::string(kNotInGroupText));
  EXPECT_EQ(error_of(call(*a_, "send_poll", Json::object({{"convo", group}, {"q", "Q"}, {"o", {"a", "b"}}}))),
            kNotInGroupText);
}

// ---- the file-name rules ----

TEST(MediaNames, RiskyFiles) {
  struct Row {
    std::string name;
    bool risky;
  };
  const std::vector<Row> rows = {
      {"Invoice.pdf.exe", true}, {"README", true},
      {"Setup.EXE", true},       {"notes.", true},
      {"photo.webp", false},     {"IMG_0042.webp", false},
      {"a.tar.gz", false},       {"run.AppImage", true},
      {"x.Desktop", true},       {"dir.exe/file.pdf", false},
      {"file.pdf/x", false},     {"", true},
  };
  for (const Row& row : rows) EXPECT_EQ(is_risky_file(row.name), row.risky) << row.name;
  for (std::string_view ext :
       {"js",   "sh",   "py",   "pl",      "rb",      "exe",      "com",      "bat",     "cmd", "msi", "msp",
        "scr",  "pif",  "cpl",  "dll",     "ps1",     "vbs",      "vbe",      "jse",     "wsf", "wsh", "hta",
        "lnk",  "url",  "reg",  "jar",     "zsh",     "app",      "run",      "deb",     "rpm", "pkg", "dmg",
        "psm1", "bash", "scpt", "command", "desktop", "appimage", "terminal", "workflow"}) {
    EXPECT_TRUE(is_risky_file("x." + std::string(ext))) << ext;
  }
}

TEST(MediaNames, SafeFileNames) {
  struct Row {
    std::string name;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"con.txt", "_con.txt"},
      {"...", "file"},
      {"a/b:c", "a_b_c"},
      {"COM10.txt", "COM10.txt"},
      {"lpt1", "_lpt1"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"  .hidden. ", "hidden"},
      {"a\x01"
       "b",
       "a_b"},
      {"x\xC2\x85y", "x_y"},
      {"q?\"*<>|\\.md", "q_______.md"},
      {"", "file"},
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},
      // Direction controls are dropped: the name shows the extension it has.
      {"invoice\xE2\x80\xAE"
       "fdp.exe",
       "invoicefdp.exe"},
      {"a\xE2\x80\x8F"
       "b\xE2\x81\xA6"
       "c\xE2\x81\xA9"
       "d\xD8\x9C.txt",
       "abcd.txt"},
      {"\xE2\x80\xAA\xE2\x80\xAB", "file"},
      // So are the invisible ones.
      {"a\xE2\x80\x8B"
       "b\xEF\xBB\xBF.txt",
       "ab.txt"},
      // White space left in front once the dots went goes too.
      {". x.txt", "x.txt"},
  };
  for (const Row& row : rows) EXPECT_EQ(safe_file_name(row.name), row.want) << row.name;

  // 120 CJK characters (360 bytes) and an extension: cut to at most 255 bytes, extension kept.
  std::string cjk;
  for (int i = 0; i < 116; ++i) cjk += "\xE6\xBC\xA2";  // U+6F22
  const std::string cut = safe_file_name(cjk + ".pdf");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(".pdf"));
  EXPECT_TRUE(core::is_valid_utf8(cut));
  EXPECT_EQ(cut.size(), 83u * 3 + 4);
  EXPECT_EQ(safe_file_name(std::string(300, 'a')), std::string(255, 'a'));
  EXPECT_EQ(safe_file_name("a." + std::string(300, 'b')).size(), 255u);
}

TEST(MediaNames, ArgumentsReadAsText) {
  const Json args = Json::object({{"a", "x"}, {"b", 3}, {"c", nullptr}, {"d", Json::array({"x"})}});
  EXPECT_EQ(arg_text(args, "a"), "x");
  for (const char* key : {"b", "c", "d", "e"}) EXPECT_EQ(arg_text(args, key), "") << key;
  EXPECT_EQ(arg_text(Json::array({"a"}), "a"), "");
}

}  // namespace
}  // namespace korvane::app::testing_support

// Every write and flush of the program goes through the test's doors first (see FullFolder and
// DiskFaults), and so does every read, open and reservation of room (see DiskFaults).
extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto below = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  const auto fault = korvane::app::testing_support::DiskFaults::shared().write(fd, size);
  if (fault && *fault < 0) {
    errno = EIO;
    return -1;
  }
  if (fault) size = static_cast<size_t>(*fault);
  const std::size_t room = korvane::app::testing_support::FullFolder::shared().room_for(fd, size);
  if (room < size) korvane::app::testing_support::FullFolder::shared().count_refused();
  if (room == 0 && size > 0) {
    errno = ENOSPC;
    return -1;
  }
  return below(fd, buffer, room);
}

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto below = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  if (korvane::app::testing_support::FullFolder::shared().flush_fails(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return below(fd);
}

namespace {
ssize_t faulty_pread(int fd, void* buffer, size_t size, off_t offset) {
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  static const auto below = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread64"));
  const auto fault = korvane::app::testing_support::DiskFaults::shared().read(fd, size, offset);
  if (fault && *fault <= 0) return *fault;
  return below(fd, buffer, fault ? static_cast<size_t>(*fault) : size, offset);
}
// Every openat of the program meets the disk faults too: the program's doors (open, openat and
// openat64) are FailingOpens', which asks this first.
[[maybe_unused]] const bool kDiskFaultsAtOpens = [] {
  korvane::app::testing_support::FailingOpens::shared().also_check([](int dir, const char* path, int flags) {
    return korvane::app::testing_support::DiskFaults::shared().open_fails(dir, path, flags);
  });
  return true;
}();
int faulty_fallocate(int fd, int mode, off_t offset, off_t length) {
  using Fallocate = int (*)(int, int, off_t, off_t);
  static const auto below = reinterpret_cast<Fallocate>(::dlsym(RTLD_NEXT, "fallocate64"));
  if (korvane::app::testing_support::FullFolder::shared().reserve_fails(fd, static_cast<std::uintmax_t>(length))) {
    errno = ENOSPC;
    return -1;
  }
  return below(fd, mode, offset, length);
}
}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const auto below = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
  auto& faults = korvane::app::testing_support::DiskFaults::shared();
  const auto fault = faults.armed() ? faults.read(fd, size, ::lseek(fd, 0, SEEK_CUR)) : std::nullopt;
  if (fault && *fault <= 0) return *fault;
  return below(fd, buffer, fault ? static_cast<size_t>(*fault) : size);
}
extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return faulty_pread(fd, buffer, size, offset);
}
extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  return faulty_pread(fd, buffer, size, offset);
}
extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  return faulty_fallocate(fd, mode, offset, length);
}
extern "C" int fallocate64(int fd, int mode, off_t offset, off_t length) {
  return faulty_fallocate(fd, mode, offset, length);
}
