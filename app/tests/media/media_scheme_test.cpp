#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "korvane/app/media/media.hpp"
#include "korvane/app/media/media_commands.hpp"
#include "korvane/core/transfer.hpp"
#include "media_fixture.hpp"

namespace korvane::app {

// Stats of these names fail with EIO, as on a failing stick or a network home that timed out: the
// program's own door to every stat by name (fstatat, below) meets the fault where a real one would.
class FailingStats {
 public:
  static FailingStats& shared() {
    static FailingStats* const stats = new FailingStats();  // never destroyed: stats may come at exit
    return *stats;
  }
  void fail(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
  }
  void release() {
    std::lock_guard lock(mutex_);
    names_.clear();
  }
  bool fails(const char* path) {
    if (path == nullptr) return false;
    std::lock_guard lock(mutex_);
    return !names_.empty() && names_.contains(std::filesystem::path(path).filename().string());
  }

 private:
  std::mutex mutex_{};
  std::set<std::string> names_{};
};

namespace {

using testing_support::MediaFixture;

namespace fs = std::filesystem;

const std::string kSha = core::sha256_hex(as_bytes(std::string("abc")));

// The body of a message announcing `content`.
std::string body_for(const std::string& fid, const std::string& content, const std::string& mime) {
  core::Meta meta;
  meta.fid = fid;
  meta.name = "x";
  meta.mime = mime;
  meta.size = static_cast<std::int64_t>(content.size());
  meta.sha = core::sha256_hex(as_bytes(content));
  meta.n = core::chunk_count(meta.size);
  return core::meta_to_json(meta);
}

std::string header(const MediaResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

class Scheme : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    thousand = std::string(1000, '\0');
    for (std::size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<char>(i % 251);
    put_message("image00001", "image", body_for("image00001", thousand, "image/webp"));
    put_file("image00001", thousand);
  }
  MediaResponse get(const std::string& path, HeaderList headers = {}) {
    return media_response(&app, MediaRequest{.path = path, .headers = std::move(headers)});
  }
  std::string thousand;
};

TEST_F(Scheme, WholeFileWithTheFixedHeaders) {
  const MediaResponse response = get("/image00001");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (HeaderList{{"Content-Type", "image/webp"},
                                          {"Accept-Ranges", "bytes"},
                                          {"Cache-Control", "no-store"},
                                          {"X-Content-Type-Options", "nosniff"},
                                          {"Content-Security-Policy", "default-src 'none'; sandbox"}}));
  EXPECT_EQ(response.body, to_bytes(thousand));
}

struct RangeRow {
  std::string value;
  int status;
  std::string content_range;
  std::size_t first = 0;
  std::size_t count = 0;
};

TEST_F(Scheme, RangeTableForAThousandBytes) {
  const std::vector<RangeRow> rows = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=+5-+9", 206, "bytes 5-9/1000", 5, 5},
      {"bytes=10-19, 30-39", 206, "bytes 10-19/1000", 10, 10},
      {"  bytes=10-19\t", 206, "bytes 10-19/1000", 10, 10},
      {"bytes= 10-19 ", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=1000-", 416, "bytes */1000"},
      {"bytes=5-4", 416, "bytes */1000"},
      {"bytes=-0", 416, "bytes */1000"},
      {"bytes=", 416, "bytes */1000"},
      {"bytes=abc", 416, "bytes */1000"},
      {"bytes=-", 416, "bytes */1000"},
      {"bytes=0 - 5", 416, "bytes */1000"},
      {"Bytes=0-5", 416, "bytes */1000"},
      {"bytes=+-5", 416, "bytes */1000"},
      {"bytes=0--5", 416, "bytes */1000"},
      {"bytes=0-18446744073709551616", 416, "bytes */1000"},
      {"bytes=0-18446744073709551615", 206, "bytes 0-999/1000", 0, 1000},
      {"items=0-5", 416, "bytes */1000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const MediaResponse response = get("/image00001", {{"Range", row.value}});
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(header(response, "Content-Range"), row.content_range);
    if (row.status == 206) {
      EXPECT_EQ(response.headers.size(), 6u);
      EXPECT_EQ(response.body, to_bytes(std::string_view(thousand).substr(row.first, row.count)));
    } else {
      EXPECT_EQ(response.headers.size(), 1u);
      EXPECT_TRUE(response.body.empty());
    }
  }
}

TEST_F(Scheme, RangeHeaderEdges) {
  // The first Range header counts, whatever the case of its name.
  EXPECT_EQ(get("/image00001", {{"range", "bytes=0-1"}, {"Range", "bytes=5-"}}).body.size(), 2u);
  // A value that is not visible ASCII is ignored: the whole file.
  const auto ignored = get("/image00001", {{"Range", "bytes=0-1\x01"}});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.size(), 1000u);
  EXPECT_EQ(get("/image00001", {{"Range", "bytes=0-1\xC3\xA9"}}).status, 200);
}

TEST_F(Scheme, ZeroByteFile) {
  put_message("empty00001", "voice", body_for("empty00001", "", ""));
  put_file("empty00001", "");
  const auto whole = get("/empty00001");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(header(whole, "Content-Type"), "audio/ogg");
  for (const std::string value : {"bytes=0-", "bytes=-1", "bytes=0-0", "junk"}) {
    SCOPED_TRACE(value);
    const auto response = get("/empty00001", {{"Range", value}});
    EXPECT_EQ(response.status, 416);
    EXPECT_EQ(header(response, "Content-Range"), "bytes */0");
  }
}

struct PathRow {
  std::string path;
  int status;
};

TEST_F(Scheme, PathsKindsAndMissingFiles) {
  put_message("file000001", "file", body_for("file000001", "abc", "image/png"));
  put_file("file000001", "abc");
  put_message("text000001", "text", "hello");
  put_file("text000001", "abc");
  put_message("badbody001", "image", "{}");
  put_file("badbody001", "abc");
  put_message("nofile0001", "image", body_for("nofile0001", "abc", "image/png"));
  put_message("coming0001", "voice", body_for("coming0001", "abc", "audio/ogg"));
  {
    auto guard = lock_media(app);
    core::State* state = load_transfers(held_media(guard), app.data_dir);
    ASSERT_NE(state, nullptr);
    state->incoming["coming0001"] = core::In{.peer = 7, .fid = "coming0001", .n = 1, .size = 3, .sha = kSha};
  }
  put_message("linked0001", "image", body_for("linked0001", "abc", "image/png"));
  fs::create_symlink("/etc/hostname", media() / "linked0001");
  const std::vector<PathRow> rows = {
      {"/image00001", 200},
      {"//image00001", 200},
      {"image00001", 200},
      {"/image00001?x=1&y=/..", 200},
      {"/IMAGE00001", 404},
      {"/image00001/", 404},
      {"/image%30001", 404},
      {"/../image00001", 404},
      {"/", 404},
      {"", 404},
      {"/" + std::string(33, 'a'), 404},
      {"/unknown001", 404},
      {"/file000001", 404},
      {"/text000001", 404},
      {"/badbody001", 404},
      // A file that is not here: still to come, or no longer on this computer.
      {"/coming0001", 404},
      {"/nofile0001", 410},
      {"/linked0001", 410},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto response = get(row.path);
    EXPECT_EQ(response.status, row.status);
    if (row.status == 404 || row.status == 410) {
      EXPECT_EQ(response, (MediaResponse{.status = row.status, .headers = {}, .body = {}}));
    }
  }
}

// Only a file that is not there is no longer on this computer: one whose look fails with an I/O
// error may well be there, and is answered 503 (the page asks again), its name check says nothing
// of "no longer", and the snapshot does not show it lost. The photo is an own one, so the snapshot
// would show it lost were it taken for gone.
TEST_F(Scheme, OnlyAFileThatIsNotThereIsNoLongerHere) {
  struct Row {
    std::string what;
    bool missing;  // else its stat fails with EIO
    int status;
    std::string_view name_error;
  };
  const std::vector<Row> rows = {
      {"a stat that fails with an I/O error", false, 503, kFileUnreadableText},
      {"a file that is not there", true, 410, kNoLongerHereText},
  };
  const std::shared_ptr<void> release_on_exit(nullptr, [](void*) { FailingStats::shared().release(); });
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = "faulty" + std::to_string(1000 + n++);
    put_message(id, "image", body_for(id, "abc", "image/png"));
    put_file(id, "abc");
    {
      auto guard = lock_media(app);
      load_transfers(held_media(guard), app.data_dir)->mine.insert(id);
    }
    ASSERT_EQ(get("/" + id).status, 200);
    const int changes = notifier->changes;
    if (row.missing) {
      fs::remove(media() / id);
    } else {
      FailingStats::shared().fail(id);
    }
    EXPECT_EQ(get("/" + id).status, row.status);
    auto found = find_media_file(app, id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().detail, row.name_error);
    FailingStats::shared().release();
    const Json lost = media_snapshot(app)["lost"];
    EXPECT_EQ(std::find(lost.begin(), lost.end(), Json(id)) != lost.end(), row.missing) << lost.dump();
    EXPECT_EQ(notifier->changes - changes, row.missing ? 1 : 0);
  }
}

// The first answer that a file is no longer here tells the page at once, and the next snapshot
// shows it lost, though the folder's listing was made while it was here; the page is told once,
// however often it asks. Once the file is back, the page asking for it anew (its photo tried again,
// its name looked up after a reload) finds it, and the next snapshot shows it here again.
TEST_F(Scheme, AFileAnsweredGoneIsShownSoAtOnceAndShownAgainOnceBack) {
  struct Row {
    std::string how;                              // how the page asks
    std::function<bool(const std::string&)> ask;  // whether the file was had
  };
  const std::vector<Row> rows = {
      {"its photo", [this](const std::string& id) { return get("/" + id).status == 200; }},
      {"its name", [this](const std::string& id) { return find_media_file(app, id).has_value(); }},
  };
  const auto listed = [this](const char* list, const std::string& id) {
    const Json ids = media_snapshot(app)[list];
    return std::find(ids.begin(), ids.end(), Json(id)) != ids.end();
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    const std::string id = "comeback" + std::to_string(1000 + n++);
    put_message(id, "image", body_for(id, "abc", "image/png"));
    put_file(id, "abc");
    {
      // Received: announced, and the listing dropped as a file that comes in drops it.
      auto guard = lock_media(app);
      load_transfers(held_media(guard), app.data_dir)->announced[id] = core::Announced{.from = 7, .convo = "c"};
      held_media(guard).listing.reset();
    }
    ASSERT_TRUE(listed("done", id));  // the listing is made while it is here
    fs::remove(media() / id);
    const int before = notifier->changes;
    EXPECT_FALSE(row.ask(id));
    EXPECT_EQ(notifier->changes - before, 1);
    EXPECT_TRUE(listed("lost", id));
    EXPECT_FALSE(listed("done", id));
    EXPECT_FALSE(row.ask(id));
    EXPECT_EQ(notifier->changes - before, 1) << "told again";

    put_file(id, "abc");
    EXPECT_TRUE(row.ask(id));
    EXPECT_EQ(notifier->changes - before, 2);
    EXPECT_TRUE(listed("done", id));
    EXPECT_FALSE(listed("lost", id));
    EXPECT_TRUE(row.ask(id));
    EXPECT_EQ(notifier->changes - before, 2) << "told again";
  }
}

// A file that is not the one its message announced, of another length (emptied, cut in the middle
// or at its last byte, or grown) or of the same length with other bytes (one byte written over,
// every byte), is damaged: no request for it, whole or any range, is answered 200 or 206 with what
// it holds; it is answered kDamagedStatus with no body, its name check says why (not that it is
// there), and it is neither shown lost nor told to the page as lost, since it is there.
TEST_F(Scheme, AFileThatIsNotTheOneItsMessageAnnouncedIsDamagedNeverAnswered) {
  struct Row {
    std::string what;
    std::string content;  // of the file on disk; its message announces `thousand`
  };
  std::string one_byte = thousand;
  one_byte[500] = static_cast<char>(one_byte[500] ^ 1);
  std::string reversed(thousand.rbegin(), thousand.rend());
  const std::vector<Row> rows = {
      {"emptied", ""},
      {"cut in the middle", thousand.substr(0, 500)},
      {"cut at its last byte", thousand.substr(0, 999)},
      {"grown", thousand + std::string(500, 'x')},
      {"one byte written over", one_byte},
      {"other bytes of its length", reversed},
  };
  const std::vector<std::string> ranges = {"", "bytes=0-99", "bytes=0-", "bytes=-1", "bytes=0-0", "bytes=400-499"};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = "damaged" + std::to_string(1000 + n++);
    put_message(id, "image", body_for(id, thousand, "image/webp"));
    // Whole first, and answered: what was checked then is not taken for what is there now.
    put_file(id, thousand);
    ASSERT_EQ(get("/" + id).status, 200);
    put_file(id, row.content);
    for (const std::string& range : ranges) {
      SCOPED_TRACE(range);
      HeaderList headers;
      if (!range.empty()) headers.emplace_back("Range", range);
      EXPECT_EQ(get("/" + id, headers), (MediaResponse{.status = kDamagedStatus, .headers = {}, .body = {}}));
    }
    const int changes = notifier->changes;
    auto found = find_media_file(app, id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, Errc::kDamaged);
    EXPECT_EQ(found.error().detail, kDamagedText);
    EXPECT_EQ(notifier->changes, changes);
    const Json lost = media_snapshot(app)["lost"];
    EXPECT_EQ(std::find(lost.begin(), lost.end(), Json(id)), lost.end()) << lost.dump();
    // Whole again, it is answered again.
    put_file(id, thousand);
    EXPECT_EQ(get("/" + id).status, 200);
    EXPECT_TRUE(find_media_file(app, id));
  }
}

// A file opened for an answer that cannot then be read whole is asked for again (503), never taken
// for missing: here its descriptor reads as a folder's does, with an error.
TEST_F(Scheme, AnOpenedFileThatCannotBeReadIs503) {
  MediaResponse response = open_media_response(&app, MediaRequest{.path = "/image00001"});
  ASSERT_TRUE(response.file);
  response.file->file = std::make_shared<Fd>(::open(media().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(response.file->file->get(), 0);
  EXPECT_FALSE(read_media_body(response));
  EXPECT_EQ(response, (MediaResponse{.status = 503, .headers = {}, .body = {}}));
}

TEST_F(Scheme, BeforeSetUpIs503) {
  const auto response = media_response(nullptr, MediaRequest{.path = "/image00001"});
  EXPECT_EQ(response, (MediaResponse{.status = 503, .headers = {}, .body = {}}));
}

struct TypeRow {
  std::string kind;
  std::string mime;
  std::string want;
};

TEST(MediaContentType, Table) {
  const std::string octet = "application/octet-stream";
  const std::vector<TypeRow> rows = {
      {"image", "image/webp", "image/webp"},
      {"image", "image/jpeg;q=1", "image/jpeg;q=1"},
      {"image", "image/svg+xml", octet},
      {"image", "image/SVG+xml", octet},
      {"image", "image/svg+xml;a=b", octet},
      {"image", "IMAGE/svg+xml", octet},
      {"image", "image/svg+xml ;charset=x", octet},
      {"image", "image/ png", octet},
      {"image", "text/html", octet},
      {"image", "image/", "image/"},
      {"image", "image", octet},
      {"image", "image/p\xC3\xA9", octet},
      {"image", "", octet},
      {"voice", "text/html", "audio/ogg"},
      {"voice", "", "audio/ogg"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind + " " + row.mime);
    EXPECT_EQ(media_content_type(row.kind, row.mime), row.want);
  }
}

}  // namespace
}  // namespace korvane::app

extern "C" int fstatat(int folder, const char* __restrict path, struct stat* __restrict info, int flags) noexcept {
  using Fstatat = int (*)(int, const char*, struct stat*, int);
  static const auto below = reinterpret_cast<Fstatat>(::dlsym(RTLD_NEXT, "fstatat"));
  if (korvane::app::FailingStats::shared().fails(path)) {
    errno = EIO;
    return -1;
  }
  return below(folder, path, info, flags);
}
