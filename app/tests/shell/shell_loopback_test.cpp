// The loopback host: its request check and address, the radio choice, media answers, and the
// host itself over real connections (streams, idle connections, calls, the session, framing, and
// what a hostile local process sends: head floods, bodies past their limits, slow and stalled
// connections, more connections than it takes).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "assets.hpp"
#include "korvane/app/appcore/search.hpp"
#include "korvane/app/media/media_commands.hpp"
#include "korvane/app/messenger/messenger_store.hpp"
#include "korvane/core/media_request.hpp"
#include "korvane/core/transfer.hpp"
#include "loopback.hpp"
#include "loopback_clients.hpp"
#include "media_hook.hpp"
#include "radio.hpp"

// The sanitizers' allocators keep their own count of the bytes allocated.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOR_TEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOR_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(KOR_TEST_SANITIZER_ALLOCATOR)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvane::shell {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

constexpr const char* kForbidden = "Open Korvane from the address it printed when it started";

constexpr std::string_view kCookieKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Calls need the token in its header; the cookie (named for the port, holding the derived key)
// only reads; the printed address's key only opens "/"; the ticket only makes the event stream
// the page's. Host and Origin must be this host's.
TEST(ShellLoopback, RequestCheck) {
  constexpr std::string_view kTicket = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const SessionKeys keys{.token = kToken, .cookie_key = kCookieKey, .stream_ticket = kTicket};
  const std::string cookie = "a=b; korvane_4000=" + std::string(kCookieKey);
  const std::string other_port_cookie = "korvane_4001=" + std::string(kCookieKey);
  const std::string token_as_cookie = "korvane_4000=" + std::string(kToken);
  const std::string wrong_cookie = "korvane_4000=" + std::string(kCookieKey.substr(1)) + "0";
  const std::string old_cookie = "korvane_session=" + std::string(kToken);
  const std::string own = "http://127.0.0.1:4000";
  const std::string wrong_token = std::string(kToken.substr(1)) + "0";
  struct Case {
    const char* what;
    RequestFacts facts;
    Admission expected;
  };
  const Case cases[] = {
      {"cookie reads the page", {"GET", "/app.js", "127.0.0.1:4000", {}, cookie, {}, {}}, Admission::kCookie},
      {"cookie reads media", {"GET", "/kormedia/m1", "127.0.0.1:4000", {}, cookie, {}, {}}, Admission::kCookie},
      {"cookie reads the events", {"GET", "/_shell/events", "127.0.0.1:4000", {}, cookie, {}, {}}, Admission::kCookie},
      {"cookie HEAD", {"HEAD", "/", "127.0.0.1:4000", {}, cookie, {}, {}}, Admission::kCookie},
      {"localhost name", {"GET", "/", "localhost:4000", {}, cookie, {}, {}}, Admission::kCookie},
      {"cookie cannot call",
       {"POST", "/_shell/invoke/wipe", "127.0.0.1:4000", own, cookie, {}, {}},
       Admission::kForbidden},
      {"cookie cannot report focus",
       {"POST", "/_shell/focus", "127.0.0.1:4000", own, cookie, {}, {}},
       Admission::kForbidden},
      {"token calls", {"POST", "/_shell/invoke/wipe", "127.0.0.1:4000", own, {}, {}, kToken}, Admission::kToken},
      {"token reads", {"GET", "/kormedia/m1", "127.0.0.1:4000", {}, {}, {}, kToken}, Admission::kToken},
      {"wrong token with a good cookie",
       {"GET", "/", "127.0.0.1:4000", {}, cookie, {}, wrong_token},
       Admission::kForbidden},
      {"empty token", {"POST", "/_shell/invoke/about", "127.0.0.1:4000", own, {}, {}, ""}, Admission::kForbidden},
      {"key grants", {"GET", "/", "127.0.0.1:4000", {}, {}, kToken, {}}, Admission::kGrantSession},
      {"no secret", {"GET", "/", "127.0.0.1:4000", {}, {}, {}, {}}, Admission::kForbidden},
      {"wrong cookie", {"GET", "/", "127.0.0.1:4000", {}, wrong_cookie, {}, {}}, Admission::kForbidden},
      {"another port's cookie", {"GET", "/", "127.0.0.1:4000", {}, other_port_cookie, {}, {}}, Admission::kForbidden},
      {"the token is not the cookie",
       {"GET", "/", "127.0.0.1:4000", {}, token_as_cookie, {}, {}},
       Admission::kForbidden},
      {"the old shared cookie", {"GET", "/", "127.0.0.1:4000", {}, old_cookie, {}, {}}, Admission::kForbidden},
      {"short cookie", {"GET", "/", "127.0.0.1:4000", {}, "korvane_4000=0", {}, {}}, Admission::kForbidden},
      {"empty cookie", {"GET", "/", "127.0.0.1:4000", {}, "korvane_4000=", {}, {}}, Admission::kForbidden},
      {"wrong key", {"GET", "/", "127.0.0.1:4000", {}, {}, "00", {}}, Admission::kForbidden},
      {"key elsewhere", {"GET", "/app.js", "127.0.0.1:4000", {}, {}, kToken, {}}, Admission::kForbidden},
      {"key posted", {"POST", "/", "127.0.0.1:4000", own, {}, kToken, {}}, Admission::kForbidden},
      {"foreign host", {"GET", "/", "evil.example:4000", {}, cookie, {}, kToken}, Admission::kForbidden},
      {"other port", {"GET", "/", "127.0.0.1:4001", {}, cookie, {}, kToken}, Admission::kForbidden},
      {"no host", {"GET", "/", {}, {}, cookie, {}, kToken}, Admission::kForbidden},
      {"foreign origin",
       {"POST", "/_shell/invoke/set_pref", "127.0.0.1:4000", "http://evil.example", {}, {}, kToken},
       Admission::kForbidden},
      {"another port's origin",
       {"POST", "/_shell/invoke/set_pref", "127.0.0.1:4000", "http://127.0.0.1:4001", {}, {}, kToken},
       Admission::kForbidden},
      // The page's event stream: its ticket, shown with the cookie (an EventSource sends no header).
      {"the ticket opens the page's stream",
       {"GET", "/_shell/events", "127.0.0.1:4000", {}, cookie, {}, {}, kTicket},
       Admission::kToken},
      {"a wrong ticket",
       {"GET", "/_shell/events", "127.0.0.1:4000", {}, cookie, {}, {}, wrong_token},
       Admission::kForbidden},
      {"a wrong ticket with the token",
       {"GET", "/_shell/events", "127.0.0.1:4000", {}, {}, {}, kToken, wrong_token},
       Admission::kForbidden},
      {"an empty ticket", {"GET", "/_shell/events", "127.0.0.1:4000", {}, cookie, {}, {}, ""}, Admission::kForbidden},
      {"the token is not the ticket",
       {"GET", "/_shell/events", "127.0.0.1:4000", {}, cookie, {}, {}, kToken},
       Admission::kForbidden},
      {"the ticket without the cookie",
       {"GET", "/_shell/events", "127.0.0.1:4000", {}, {}, {}, {}, kTicket},
       Admission::kForbidden},
      {"the ticket elsewhere is no ticket",
       {"GET", "/app.js", "127.0.0.1:4000", {}, cookie, {}, {}, kTicket},
       Admission::kCookie},
      {"the ticket cannot call",
       {"POST", "/_shell/invoke/wipe", "127.0.0.1:4000", own, cookie, {}, {}, kTicket},
       Admission::kForbidden},
      {"null origin", {"POST", "/_shell/invoke/wipe", "127.0.0.1:4000", "null", {}, {}, kToken}, Admission::kForbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(admit_request(c.facts, 4000, keys), c.expected) << c.what;
  // No secret set: nothing opens.
  EXPECT_EQ(admit_request({"GET", "/", "127.0.0.1:4000", {}, "korvane_4000=", {}, ""}, 4000, SessionKeys{}),
            Admission::kForbidden);
  EXPECT_EQ(admit_request({"GET", "/_shell/events", "127.0.0.1:4000", {}, cookie, {}, {}, ""}, 4000,
                          SessionKeys{.token = kToken, .cookie_key = kCookieKey}),
            Admission::kForbidden);
  EXPECT_EQ(session_cookie_name(4000), "korvane_4000");
}

TEST(ShellLoopback, OnlyLoopbackAddresses) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
    const char* says;  // a part of the refusal
  };
  const Case cases[] = {
      {"127.0.0.1:0", 0, ""},
      {"127.0.0.1:8080", 8080, ""},
      {"localhost:65535", 65535, ""},
      {"0.0.0.0:0", std::nullopt, "0.0.0.0:0 is not on this machine only"},
      {"192.168.1.2:80", std::nullopt, "is not on this machine only"},
      {"[::]:80", std::nullopt, "is not on this machine only"},
      {"127.0.0.1", std::nullopt, "has no port"},
      {"127.0.0.1:", std::nullopt, "has no port"},
      {"127.0.0.1:65536", std::nullopt, "the port 65536 is above 65535"},
      {"127.0.0.1:99999", std::nullopt, "the port 99999 is above 65535"},
      {"127.0.0.1:99999999999999999999", std::nullopt, "is above 65535"},
      {"127.0.0.1:-1", std::nullopt, "the port \"-1\" is not a number"},
      {"127.0.0.1:80a", std::nullopt, "is not a number"},
  };
  for (const auto& c : cases) {
    const auto port = parse_loopback_address(c.text);
    if (c.port) {
      ASSERT_TRUE(port) << c.text << ": " << port.error().detail;
      EXPECT_EQ(*port, *c.port) << c.text;
    } else {
      ASSERT_FALSE(port) << c.text;
      EXPECT_NE(port.error().detail.find(c.says), std::string::npos) << c.text << ": " << port.error().detail;
    }
  }
}

TEST(ShellRadio, Choice) {
  EXPECT_EQ(parse_radio_choice("auto"), RadioChoice::kAuto);
  EXPECT_EQ(parse_radio_choice("sim"), RadioChoice::kSim);
  EXPECT_EQ(parse_radio_choice("real"), RadioChoice::kReal);
  EXPECT_EQ(parse_radio_choice("bluez"), std::nullopt);
  struct Case {
    RadioChoice choice;
    bool sim_dir;
    bool adapter;
    RadioPlan plan;
  };
  const Case cases[] = {
      {RadioChoice::kAuto, true, true, RadioPlan::kJoinWorld},
      {RadioChoice::kAuto, false, true, RadioPlan::kReal},
      {RadioChoice::kAuto, false, false, RadioPlan::kPrivateWorld},
      {RadioChoice::kSim, false, true, RadioPlan::kPrivateWorld},
      {RadioChoice::kSim, true, false, RadioPlan::kJoinWorld},
      {RadioChoice::kReal, true, false, RadioPlan::kReal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_radio(c.choice, c.sim_dir, c.adapter), c.plan)
        << static_cast<int>(c.choice) << c.sim_dir << c.adapter;
  }
}

TEST(ShellRadio, AdapterFolder) {
  const auto folder = std::filesystem::temp_directory_path() / ("korvane-bt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(has_bluetooth_adapter(folder));
  std::filesystem::create_directories(folder / "hci0");
  EXPECT_TRUE(has_bluetooth_adapter(folder));
  EXPECT_FALSE(has_bluetooth_adapter(folder / "none"));
  std::filesystem::remove_all(folder);
}

// Text answers go out as they are, even to a client that takes brotli or gzip: compressing them
// on every request would cost more than the bytes it saves on loopback.
TEST(ShellLoopback, PageAnswersAreNotCompressed) {
  LoopbackOptions options;
  options.token = std::string(kToken);
  app::AppCore core;
  LoopbackHost host(core, options);
  auto port = host.start();
  ASSERT_TRUE(port);
  httplib::Client client("127.0.0.1", *port);
  client.set_decompress(false);
  const std::string cookie = session_cookie_name(*port) + "=" + host.cookie_key();
  for (const char* path : {"/app.js", "/app.css", "/index.html", "/_shell/bridge.js"}) {
    SCOPED_TRACE(path);
    auto response = client.Get(path, httplib::Headers{{"Cookie", cookie}, {"Accept-Encoding", "br, gzip, deflate"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->has_header("Content-Encoding"));
    if (std::string_view(path) == "/_shell/bridge.js") {
      EXPECT_EQ(response->body, bridge_script());
    } else if (std::string_view(path) != "/index.html") {  // the page gets the bridge tag added
      EXPECT_EQ(response->body, asset_bytes(path).value_or(""));
    }
  }
  host.stop();
}

}  // namespace
}  // namespace korvane::shell

namespace korvane::shell {
namespace {

// A media answer reaches the wire as the hook gave it: the server must not apply the Range again.
TEST(ShellLoopback, MediaAnswersReachTheWireUnchanged) {
  std::string file(1000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  LoopbackOptions options;
  options.token = std::string(kToken);
  options.media = [&file](std::string_view path, std::optional<std::string_view> range) {
    MediaAnswer answer;
    if (path != "/m1") return answer;
    answer.headers.push_back({"Content-Type", "audio/ogg"});
    if (!range) {
      answer.status = 200;
      answer.body = file;
    } else if (*range == "bytes=100-199") {
      answer.status = 206;
      answer.headers.push_back({"Content-Range", "bytes 100-199/1000"});
      answer.body = file.substr(100, 100);
    } else if (*range == "bytes=5000-") {
      answer.status = 416;
      answer.headers.push_back({"Content-Range", "bytes */1000"});
    } else {
      answer.status = 200;  // ranges it does not take: the whole file
      answer.body = file;
    }
    return answer;
  };
  app::AppCore core;
  LoopbackHost host(core, options);
  auto port = host.start();
  ASSERT_TRUE(port);
  httplib::Client client("127.0.0.1", *port);
  const std::string cookie = session_cookie_name(*port) + "=" + host.cookie_key();
  struct Case {
    const char* range;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {nullptr, 200, file},
      {"bytes=100-199", 206, file.substr(100, 100)},
      {"bytes=5000-", 416, ""},
      {"bytes=0-0,990-999,5-9,1-2", 200, file},  // more ranges than the hook takes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    httplib::Headers headers{{"Cookie", cookie}};
    if (c.range) headers.emplace("Range", c.range);
    auto response = client.Get("/kormedia/m1", headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (c.status == 206) {
      EXPECT_EQ(response->get_header_value("Content-Range"), "bytes 100-199/1000");
    }
  }
  auto unknown = client.Get("/kormedia/none", httplib::Headers{{"Cookie", cookie}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto refused = client.Get("/kormedia/m1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  host.stop();
}

}  // namespace
}  // namespace korvane::shell

namespace korvane::shell {
namespace {

class QuietNotifier final : public app::Notifier {
 public:
  void mark_changed() override {}
  void notify(const std::string&, const std::string&) override {}
};

// Bytes that differ from piece to piece, so a piece out of place shows.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + i / 4096 + seed);
  return out;
}

// Everything a source gives, read as the server reads it; nothing when a read fails.
std::optional<std::string> read_source(BodySource& source) {
  std::string out(static_cast<std::size_t>(source.size()), '\0');
  for (std::size_t done = 0; done < out.size();) {
    auto got = source.read(done, std::span<char>(out.data() + done, std::min<std::size_t>(65536, out.size() - done)));
    if (!got || *got == 0) return std::nullopt;
    done += *got;
  }
  return out;
}

// A data folder with received photos, as the application keeps them: what the production hooks
// answer from once `register_with` registered it.
class ReceivedPhotos {
 public:
  explicit ReceivedPhotos(std::string_view name)
      : folder_(std::filesystem::temp_directory_path() /
                ("korvane-" + std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "media");
    app->data_dir = folder_;
    app->clock = std::make_shared<ble::ManualClock>();
    app->notifier = std::make_shared<QuietNotifier>();
    app::install_media_callbacks(*app);
    auto db = app::open_database(folder_ / app::kDatabaseFileName);
    if (db) app->store.connection = std::move(*db);
    opened_ = db.has_value();
  }
  ~ReceivedPhotos() { std::filesystem::remove_all(folder_); }
  ReceivedPhotos(const ReceivedPhotos&) = delete;
  ReceivedPhotos& operator=(const ReceivedPhotos&) = delete;

  bool opened() const { return opened_; }
  // A received photo in the chat `convo`: its message (id `fid`) and its finished file.
  // `name` and `kind` make it another kind of received file, as a peer named it.
  bool add(const std::string& fid, const std::string& content, const std::string& convo = "c",
           const std::string& name = "photo.webp", const std::string& kind = "image") {
    core::Meta meta{.fid = fid, .name = name, .mime = "image/webp"};
    meta.size = static_cast<std::int64_t>(content.size());
    meta.sha = core::sha256_hex(as_bytes(content));
    meta.n = core::chunk_count(meta.size);
    {
      auto guard = app::lock_db(*app);
      const app::MessageRow row{
          .id = fid, .convo = convo, .sender = "s", .kind = kind, .body = core::meta_to_json(meta)};
      if (!app::insert_message(guard.db(), row)) return false;
    }
    std::ofstream(file(fid), std::ios::binary) << content;
    return true;
  }
  std::filesystem::path file(const std::string& fid) const { return folder_ / "media" / fid; }
  void register_with(app::AppCore& core) { app::register_app(core, app); }
  // The media folder's listing is made afresh by the next snapshot, as after a file comes in.
  void forget_listing() {
    auto guard = app::lock_media(*app);
    app::held_media(guard).listing.reset();
  }
  // As the page's "clear chat" does it.
  bool clear_chat(const std::string& convo) { return app::clear_chat_command(*app, convo).has_value(); }
  // As deleting a message on this device does it: the message, then its file.
  bool delete_message(const std::string& fid) {
    std::optional<app::MessageRow> row;
    {
      auto guard = app::lock_db(*app);
      row = app::get_message(guard.db(), fid);
      if (!row || !app::delete_message(guard.db(), fid, 0)) return false;
    }
    app->media.drop_message_media(*app, *row);
    return true;
  }

  std::shared_ptr<app::AppState> app = std::make_shared<app::AppState>();

 private:
  std::filesystem::path folder_;
  bool opened_ = false;
};

// The production hook: open_media_response for the registered record, 503 before.
TEST(ShellLoopback, MediaHookAnswersFromTheRegisteredRecord) {
  ReceivedPhotos photos("media-hook");
  ASSERT_TRUE(photos.opened());
  const std::string content = "RIFF0000WEBPVP8 pixels";
  ASSERT_TRUE(photos.add("photo00001", content));

  app::AppCore core;
  const MediaHook hook = loopback_media_hook(core);
  EXPECT_EQ(hook("/photo00001", std::nullopt).status, 503);
  photos.register_with(core);
  const MediaAnswer whole = hook("/photo00001", std::nullopt);
  EXPECT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.source);
  EXPECT_EQ(read_source(*whole.source), content);
  ASSERT_FALSE(whole.headers.empty());
  EXPECT_EQ(whole.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/webp"}));
  const MediaAnswer part = hook("/photo00001", "bytes=0-3");
  EXPECT_EQ(part.status, 206);
  ASSERT_TRUE(part.source);
  EXPECT_EQ(read_source(*part.source), "RIFF");
  EXPECT_EQ(hook("/photo00002", std::nullopt).status, 404);
}

// A download is named as the page shows the file: a row kept before names were made safe on
// arrival still loses its direction controls and hidden characters, and never shows one extension
// while it saves under another.
TEST(ShellLoopback, ADownloadIsNamedAsTheFileIsShown) {
  ReceivedPhotos files("download-names");
  ASSERT_TRUE(files.opened());
  ASSERT_TRUE(files.add("file00001", "MZ", "c", "tide\xE2\x80\xAEtxt.exe", "file"));
  ASSERT_TRUE(files.add("file00002", "%PDF", "c",
                        "\xE2\x81\xA6"
                        "a\xE2\x80\x8E"
                        "b\xE2\x81\xA9.pdf",
                        "file"));
  ASSERT_TRUE(files.add("file00003", "text", "c",
                        "a\xE2\x80\x8B"
                        "b\xEF\xBB\xBF.txt",
                        "file"));
  app::AppCore core;
  files.register_with(core);
  const DownloadHook download = loopback_download_hook(core);
  auto text = download("file00003");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->name, "ab.txt");
  auto exe = download("file00001");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->name, "tidetxt.exe");
  auto pdf = download("file00002");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->name, "ab.pdf");
}

// The production hooks hand the server the open file, not its bytes: what the file holds when the
// server reads it is what goes out (a hook that read the file whole would send what it held
// before), and a file removed under it ends the reading.
TEST(ShellLoopback, ProductionHooksHandOverTheOpenFile) {
  ReceivedPhotos photos("production-hooks");
  ASSERT_TRUE(photos.opened());
  const std::string content = pattern_bytes(200 * 1024, 1);
  ASSERT_TRUE(photos.add("photo00001", content));
  app::AppCore core;
  photos.register_with(core);
  const MediaHook media = loopback_media_hook(core);
  const DownloadHook download = loopback_download_hook(core);
  struct Row {
    const char* what;
    std::function<std::shared_ptr<BodySource>()> open;
    std::size_t from;  // where the answer's bytes start in the file
  };
  const Row rows[] = {
      {"media", [&] { return media("/photo00001", std::nullopt).source; }, 0},
      {"media range", [&] { return media("/photo00001", "bytes=100000-").source; }, 100000},
      {"download",
       [&] {
         auto got = download("photo00001");
         return got ? got->body : nullptr;
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string changed = content;
    changed.replace(row.from, 7, "CHANGED");
    { std::ofstream(photos.file("photo00001"), std::ios::binary) << content; }
    const std::shared_ptr<BodySource> source = row.open();
    ASSERT_TRUE(source);
    ASSERT_EQ(source->size(), content.size() - row.from);
    // Written over in place, after the answer was made.
    {
      std::fstream file(photos.file("photo00001"), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(static_cast<std::streamoff>(row.from));
      file << "CHANGED";
    }
    EXPECT_EQ(read_source(*source), changed.substr(row.from));
  }
}

// A file source opens only a regular file, and never through a link: a link put in a file's place
// after the file was checked would otherwise be followed to whatever it names.
TEST(ShellLoopback, FileBodiesOpenOnlyRegularFiles) {
  const auto folder = std::filesystem::temp_directory_path() / ("korvane-file-body-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "folder");
  { std::ofstream(folder / "plain", std::ios::binary) << "plain bytes"; }
  { std::ofstream(folder / "secret", std::ios::binary) << "what the link names"; }
  std::filesystem::create_symlink(folder / "secret", folder / "link");
  std::filesystem::create_symlink(folder / "nowhere", folder / "dangling");
  std::filesystem::create_symlink(folder / "folder", folder / "folder-link");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  // Both ends held here, so an open that waited for a writer would not hang the test.
  const int fifo = ::open((folder / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  struct Row {
    const char* name;
    const char* content;  // nullptr: refused
  };
  const Row rows[] = {
      {"plain", "plain bytes"}, {"link", nullptr}, {"dangling", nullptr}, {"folder", nullptr},
      {"folder-link", nullptr}, {"fifo", nullptr}, {"missing", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto body = open_file_body((folder / row.name).string());
    ASSERT_EQ(body.has_value(), row.content != nullptr);
    if (body) {
      EXPECT_EQ(read_source(**body), row.content);
    }
  }
  ::close(fifo);

  // A span of an open file: within the file, or refused (and the descriptor closed either way).
  struct Span {
    std::uint64_t offset;
    std::uint64_t length;
    const char* content;  // nullptr: refused
  };
  const Span spans[] = {
      {0, 11, "plain bytes"}, {6, 5, "bytes"},  {11, 0, ""},
      {6, 6, nullptr},        {12, 0, nullptr}, {1, ~std::uint64_t{0}, nullptr},
  };
  for (const Span& span : spans) {
    SCOPED_TRACE(std::to_string(span.offset) + "+" + std::to_string(span.length));
    auto body = file_body(::open((folder / "plain").c_str(), O_RDONLY | O_CLOEXEC), span.offset, span.length);
    ASSERT_EQ(body.has_value(), span.content != nullptr);
    if (body) {
      EXPECT_EQ(read_source(**body), span.content);
    }
  }
  EXPECT_FALSE(file_body(::open(folder.c_str(), O_RDONLY | O_CLOEXEC), 0, 0));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvane::shell

namespace korvane::shell {
namespace {

// A connection that reads nothing and takes little: what is written to it stalls soon.
std::unique_ptr<RawConnection> stalled_reader(std::uint16_t port);

class LoopbackHostTest : public testing::Test {
 protected:
  void start(LoopbackOptions options = {}) {
    options.token = std::string(kToken);
    host_ = std::make_unique<LoopbackHost>(core_, std::move(options));
    auto port = host_->start();
    ASSERT_TRUE(port) << port.error().detail;
    port_ = *port;
  }
  void TearDown() override {
    if (host_) host_->stop();
  }
  std::string cookie() const { return session_cookie_name(port_) + "=" + host_->cookie_key(); }
  std::string host_field() const { return "\r\nHost: 127.0.0.1:" + std::to_string(port_); }
  std::string token_field() const { return "\r\n" + std::string(kTokenHeader) + ": " + std::string(kToken); }
  // The head and body of a call as the bridge sends it.
  std::string call_head() const {
    return "POST /_shell/invoke/about HTTP/1.1" + host_field() + token_field() +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  }
  // A host of `slots` slots whose connections are never closed for their slowness, nor stop being
  // fresh for their age: nothing but what the test does moves anyone.
  void start_patient(std::size_t slots) {
    LoopbackOptions options;
    options.max_connections = slots;
    options.head_timeout = std::chrono::minutes(10);
    options.idle_timeout = std::chrono::minutes(10);
    options.first_bytes_grace = std::chrono::minutes(10);
    start(std::move(options));
  }

  // Waits until the host has `count` connections open; the wait's limit only keeps a broken
  // host from hanging the test.
  bool wait_for_connections(std::size_t count) {
    return wait_for_load([count](const LoopbackLoad& load) { return load.connections == count; });
  }

  // An event stream as the page's EventSource opens it, with the cookie; returns once its head
  // has arrived.
  std::unique_ptr<RawConnection> open_stream() {
    auto stream = std::make_unique<RawConnection>(port_);
    stream->send_text("GET /_shell/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAccept: text/event-stream\r\nCookie: " + cookie() + "\r\n\r\n");
    const std::string head = stream->read_until("\r\n\r\n");
    EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
    return stream;
  }

  // The stream's ticket, fetched as the page fetches it: with the token, from the page's origin.
  httplib::Result fetch_ticket() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    return client.Post("/_shell/events/ticket",
                       httplib::Headers{{std::string(kTokenHeader), std::string(kToken)}, {"Origin", origin}}, "{}",
                       "application/json");
  }

  // The page's own event stream, as the bridge opens it: a ticket fetched with the token, then the
  // stream with the ticket (and the cookie, which an EventSource sends).
  std::unique_ptr<RawConnection> open_page_stream() {
    httplib::Result ticket = fetch_ticket();
    EXPECT_TRUE(ticket && ticket->status == 200);
    const std::string key = ticket && ticket->body.size() > 2 ? ticket->body.substr(1, ticket->body.size() - 2) : "";
    auto stream = std::make_unique<RawConnection>(port_);
    stream->send_text("GET /_shell/events?t=" + key + " HTTP/1.1" + host_field() +
                      "\r\nAccept: text/event-stream\r\nCookie: " + cookie() + "\r\n\r\n");
    const std::string head = stream->read_until("\r\n\r\n");
    EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
    return stream;
  }

  // Waits until the host's load meets `holds`; the wait's limit only keeps a broken host from
  // hanging the test. What is told is the load that was seen to meet it: a count that passes (who
  // waits for a slot now, say) may already have moved on by a second look.
  bool wait_for_load(const std::function<bool(const LoopbackLoad&)>& holds) {
    for (int i = 0; i < 6000; ++i) {
      if (holds(host_->load())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds(host_->load());
  }

  // Waits until the host has read `count` request heads since its start; the wait's limit only
  // keeps a broken host from hanging the test.
  bool wait_for_heads(std::uint64_t count) {
    for (int i = 0; i < 6000 && host_->load().heads < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return host_->load().heads >= count;
  }

  // A call as the bridge makes it; the client's generous timeout only guards against a hang.
  httplib::Result call(std::string_view cmd, const std::string& body = "{}") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    return client.Post("/_shell/invoke/" + std::string(cmd),
                       httplib::Headers{{std::string(kTokenHeader), std::string(kToken)}, {"Origin", origin}}, body,
                       "application/json");
  }

  app::AppCore core_{};
  std::unique_ptr<LoopbackHost> host_{};
  std::uint16_t port_ = 0;
};

std::unique_ptr<RawConnection> stalled_reader(std::uint16_t port) {
  // The receive buffer is set before the connection opens, so the window offered stays small.
  return std::make_unique<RawConnection>(port, 4096);
}

// A stop right after the start ends the server: the start returns only once it listens (a stop
// before that was ignored and the join never returned).
TEST_F(LoopbackHostTest, StopRightAfterStartEndsIt) {
  for (int i = 0; i < 20; ++i) {
    start();
    host_->stop();
    host_.reset();
  }
}

// Event streams and idle keep-alive connections hold no thread: calls are answered whatever is
// open.
TEST_F(LoopbackHostTest, OpenStreamsAndIdleConnectionsNeverHoldUpACall) {
  start();
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 10; ++i) open.push_back(open_stream());
  for (int i = 0; i < 8; ++i) {
    auto idle = std::make_unique<RawConnection>(port_);
    idle->send_text("GET /_shell/bridge.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nCookie: " + cookie() + "\r\n\r\n");
    EXPECT_NE(idle->read_until("\r\n\r\n").find(" 200 "), std::string::npos);
    open.push_back(std::move(idle));  // left open: keep-alive
  }
  auto answer = call("about");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("\"version\""), std::string::npos);
  // The streams still deliver.
  host_->emit("changed", "null");
  EXPECT_NE(open[0]->read_until("data: null").find("event: changed\ndata: null"), std::string::npos);
}

// Readers that go away end their streams: far more streams than the host takes connections,
// opened and dropped one after another (a page reloaded again and again), leave calls answered.
TEST_F(LoopbackHostTest, StreamsWhoseReaderWentAwayEnd) {
  start();
  for (std::size_t i = 0; i < kMaxConnections + 16; ++i) open_stream()->close();
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 10; ++i) open.push_back(open_stream());
  auto answer = call("about");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// Before a restart the host stops taking connections, so none is accepted after the program
// marked its descriptors close-on-exec (such a one would pass to the new program, which never
// answers it); a call already running still gets its answer.
TEST_F(LoopbackHostTest, StopAcceptingRefusesNewConnectionsOnly) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  LoopbackOptions options;
  options.dispatch = [&](std::string_view, std::string_view, app::Responder responder) {
    entered.set_value();
    released.wait();
    responder(std::string("null"));
    return true;
  };
  start(std::move(options));
  std::optional<httplib::Result> running;
  std::thread caller([&] { running = call("wipe"); });
  entered.get_future().wait();
  host_->stop_accepting();
  EXPECT_FALSE(RawConnection(port_).connected());
  release.set_value();
  caller.join();
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->status, 200);
}

// Calls enter the dispatcher one at a time, as on the window's one thread: an inline command
// that is running when another call comes is never overlapped.
TEST_F(LoopbackHostTest, CallsEnterTheDispatcherOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  LoopbackOptions options;
  options.dispatch = [&](std::string_view, std::string_view, app::Responder responder) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Long enough for the other calls to arrive while this one runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++calls;
    --inside;
    responder(std::string("null"));
    return true;
  };
  start(std::move(options));
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto answer = call("set_profile");
      if (answer && answer->status == 200) ++answered;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(calls.load(), 8);
  EXPECT_EQ(most.load(), 1);
}

// A file the page picked in a browser: its bytes come with the token like a call and are held
// under a handle for the send, up to the route's own limit (a photo's or any file's), which is
// told with the import's sentence before the body is read. Calls keep their own, smaller limit.
TEST_F(LoopbackHostTest, PickedFilesAreHeldWithinTheirLimits) {
  auto held = std::make_shared<app::PickedFiles>();
  LoopbackOptions options;
  options.picked = held;
  start(std::move(options));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const httplib::Headers with_token{{std::string(kTokenHeader), std::string(kToken)}, {"Origin", origin}};
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));

  auto kept =
      client.Post("/_shell/pick/file?name=tide%20table%2B.txt", with_token, "high water", "application/octet-stream");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->status, 200) << kept->body;
  const auto handle = parse_json(kept->body);
  ASSERT_TRUE(handle && handle->is_string()) << kept->body;
  auto file = held->take(handle->get<std::string>());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "tide table+.txt");
  EXPECT_EQ(file->content, "high water");

  auto at_limit =
      client.Post("/_shell/pick/file", with_token, std::string(kMaxPickedFileBytes, 'x'), "application/octet-stream");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(held->take(parse_json(at_limit->body)->get<std::string>())->content.size(), kMaxPickedFileBytes);

  // Raw requests, the body's length declared and only its first bytes sent: a refusal comes at once.
  struct Row {
    std::string what;
    std::string head;  // request line and headers without the blank line
    std::string want;  // the answer's status line and, after it, a text it holds
    std::string text;
  };
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port_);
  const std::string token = "\r\n" + std::string(kTokenHeader) + ": " + std::string(kToken);
  const std::vector<Row> rows = {
      {"a file one byte too long",
       "POST /_shell/pick/file HTTP/1.1" + host + token +
           "\r\nContent-Length: " + std::to_string(kMaxPickedFileBytes + 1),
       "HTTP/1.1 413", std::string(app::kTooBigText)},
      {"a photo one byte too long",
       "POST /_shell/pick/photo HTTP/1.1" + host + token +
           "\r\nContent-Length: " + std::to_string(kMaxPickedPhotoBytes + 1),
       "HTTP/1.1 413", std::string(app::kPhotoUnsupportedText)},
      {"a call past its own limit",
       "POST /_shell/invoke/about HTTP/1.1" + host + token + "\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1),
       "HTTP/1.1 413", ""},
      {"no token", "POST /_shell/pick/file HTTP/1.1" + host + "\r\nCookie: " + cookie() + "\r\nContent-Length: 1",
       "HTTP/1.1 403", kForbidden},
      {"another origin",
       "POST /_shell/pick/file HTTP/1.1" + host + token + "\r\nOrigin: http://evil.example\r\nContent-Length: 1",
       "HTTP/1.1 403", kForbidden},
  };
  for (const Row& row : rows) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected()) << row.what;
    connection.send_text(row.head + "\r\n\r\nx");
    const std::string answer = connection.read_until(row.text.empty() ? "\r\n\r\n" : row.text);
    EXPECT_EQ(answer.rfind(row.want, 0), 0u) << row.what << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find(row.text), std::string::npos) << row.what << ": " << answer.substr(0, 200);
  }

  // A body sent in chunks, with no declared length, is counted as it comes.
  RawConnection chunked(port_);
  chunked.send_text("POST /_shell/pick/file HTTP/1.1" + host + token + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece(1024 * 1024, 'y');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (int i = 0; i < 5; ++i) chunked.send_text(size_line + piece + "\r\n");
  chunked.send_text("0\r\n\r\n");
  const std::string answer = chunked.read_until(app::kTooBigText);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find(app::kTooBigText), std::string::npos);

  // Nothing was held for a refused request.
  EXPECT_FALSE(held->take(""));
}

// The picks held stay within their bound in bytes (the oldest let go to make room) and in number,
// picks still being read count against it too, and one that no send takes is let go after a while.
TEST_F(LoopbackHostTest, PicksAreLetGoPastTheirBytesAndTheirTime) {
  auto held = std::make_shared<app::PickedFiles>(1000);
  LoopbackOptions options;
  options.picked = held;
  start(std::move(options));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const httplib::Headers with_token{{std::string(kTokenHeader), std::string(kToken)}, {"Origin", origin}};
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  const auto pick = [&](std::size_t bytes) {
    auto kept =
        client.Post("/_shell/pick/file?name=a.bin", with_token, std::string(bytes, 'p'), "application/octet-stream");
    EXPECT_TRUE(kept && kept->status == 200);
    return kept ? parse_json(kept->body).value_or(Json()).get<std::string>() : std::string();
  };
  const std::string first = pick(400);
  const std::string second = pick(400);
  EXPECT_EQ(host_->load().picked_bytes, 800u);
  const std::string third = pick(400);  // the first makes room
  EXPECT_EQ(host_->load().picked_bytes, 800u);
  EXPECT_FALSE(held->take(first));
  EXPECT_TRUE(held->take(second));
  std::vector<std::string> small;
  for (int i = 0; i < 6; ++i) small.push_back(pick(10));
  EXPECT_LE(host_->load().picked_bytes, 4u * 400);
  EXPECT_FALSE(held->take(third));
  EXPECT_TRUE(held->take(small.back()));

  // A pick being read claims its declared length: a second one that would pass the bound with it
  // is refused before its body is read; once the first is whole, another finds room.
  const std::string head =
      "POST /_shell/pick/file?name=c.bin HTTP/1.1" + host_field() + token_field() + "\r\nContent-Length: 800\r\n\r\n";
  RawConnection reading(port_);
  const std::uint64_t heads = host_->load().heads;
  reading.send_text(head + std::string(100, 'r'));
  ASSERT_TRUE(wait_for_heads(heads + 1));
  RawConnection refused(port_);
  refused.send_text(head + "r");
  const std::string busy = refused.read_until(kPickBusyText);
  EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy.substr(0, 200);
  EXPECT_NE(busy.find(kPickBusyText), std::string::npos);
  reading.send_text(std::string(700, 'r'));
  EXPECT_EQ(reading.read_until("\"").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_FALSE(pick(800).empty());
  host_->stop();
  host_.reset();

  held = std::make_shared<app::PickedFiles>(app::kMaxHeldPickedBytes, std::chrono::milliseconds(50));
  LoopbackOptions brief;
  brief.picked = held;
  start(std::move(brief));
  httplib::Client again("127.0.0.1", port_);
  again.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers token_again{{std::string(kTokenHeader), std::string(kToken)},
                                     {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  auto kept =
      again.Post("/_shell/pick/photo?name=b.png", token_again, std::string(300, 'q'), "application/octet-stream");
  ASSERT_TRUE(kept && kept->status == 200);
  const std::string unsent = parse_json(kept->body)->get<std::string>();
  for (int i = 0; i < 6000 && host_->load().picked_bytes != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host_->load().picked_bytes, 0u);
  EXPECT_FALSE(held->take(unsent));
}

TEST_F(LoopbackHostTest, WithoutHeldFilesThePickRouteIsNotThere) {
  start();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  auto answer = client.Post("/_shell/pick/photo?name=a.png",
                            httplib::Headers{{std::string(kTokenHeader), std::string(kToken)}, {"Origin", origin}},
                            "png", "application/octet-stream");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
}

// The printed address hands the token to the page in the fragment and sets the port's cookie,
// which holds the derived key: it reads, but cannot call. No answer may be framed.
TEST_F(LoopbackHostTest, SessionAndFraming) {
  start();
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  auto granted = client.Get("/?k=" + std::string(kToken));
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 303);
  EXPECT_EQ(granted->get_header_value("Location"), "/#k=" + std::string(kToken));
  const std::string set_cookie = granted->get_header_value("Set-Cookie");
  EXPECT_EQ(set_cookie, cookie() + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(set_cookie.find(kToken), std::string::npos);
  EXPECT_NE(host_->cookie_key(), kToken);

  auto page = client.Get("/", httplib::Headers{{"Cookie", cookie()}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);

  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  auto by_cookie = client.Post("/_shell/invoke/about", httplib::Headers{{"Cookie", cookie()}, {"Origin", origin}}, "{}",
                               "application/json");
  ASSERT_TRUE(by_cookie);
  EXPECT_EQ(by_cookie->status, 403);
  EXPECT_EQ(by_cookie->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_FALSE(by_cookie->body.empty());
  auto by_header = call("about");
  ASSERT_TRUE(by_header);
  EXPECT_EQ(by_header->status, 200);
  auto focus = client.Post("/_shell/focus", httplib::Headers{{"Cookie", cookie()}, {"Origin", origin}},
                           R"({"focused":false})", "application/json");
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->status, 403);
}

// The process's resident memory.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A head that never ends, with or without the secret, is refused at the head limit (in bytes or
// in lines) as soon as the limit is passed: the host read no more than a head's worth, and the
// process holds no more memory than before.
TEST_F(LoopbackHostTest, HeadFloodsAreRefusedAtTheLimit) {
  start();
  constexpr std::size_t kFloodBytes = 200 * 1024 * 1024;
  struct Flood {
    const char* what;
    std::string start;
    std::string line;
  };
  const Flood floods[] = {
      {"short lines without the secret", "GET / HTTP/1.1\r\nHost: evil.example\r\n", "X-A: 1\r\n"},
      {"long lines with the token", "POST /_shell/invoke/about HTTP/1.1" + host_field() + token_field() + "\r\n",
       "X-A: " + std::string(1000, 'a') + "\r\n"},
      {"one endless line", "GET / HTTP/1.1\r\nX-A: ", std::string(1000, 'a')},
  };
  for (const Flood& flood : floods) {
    std::string block;
    while (block.size() < 64 * 1024) block += flood.line;
    const std::size_t resident_before = resident_bytes();
    const LoopbackLoad before = host_->load();
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    std::size_t sent = 0;
    bool open = connection.send_all(flood.start);
    while (open && sent < kFloodBytes) {
      open = connection.send_all(block);
      sent += block.size();
    }
    bool closed = false;
    const std::string answer = connection.read_to_end(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << flood.what << ": " << answer.substr(0, 200);
    EXPECT_TRUE(closed) << flood.what;
    EXPECT_LT(sent, kFloodBytes) << flood.what;
    const LoopbackLoad after = host_->load();
    EXPECT_LE(after.read_bytes - before.read_bytes, kMaxHeadBytes + 1) << flood.what;
    EXPECT_LE(after.most_held_bytes, kMaxHeadBytes + 1) << flood.what;
    EXPECT_LT(resident_bytes(), resident_before + 8 * 1024 * 1024) << flood.what;
  }
  ASSERT_TRUE(wait_for_connections(0));
  EXPECT_EQ(host_->load().held_bytes, 0u);
}

// A chunked body is counted as it is read, against its route's own limit: past it the host
// answers 413 having read the limit and at most one chunk more, and holds no more than that.
// A chunked body just at the limit is taken.
TEST_F(LoopbackHostTest, ChunkedBodiesAreRefusedAtTheRouteLimit) {
  auto held = std::make_shared<app::PickedFiles>();
  LoopbackOptions options;
  options.picked = held;
  start(std::move(options));
  const std::string piece(64 * 1024, 'y');
  const std::string chunk = "10000\r\n" + piece + "\r\n";
  const std::size_t framing = chunk.size() - piece.size();
  constexpr std::size_t kBodyBytes = 100 * 1024 * 1024;
  struct Route {
    const char* path;
    std::size_t limit;
    std::string_view refusal;
  };
  const Route routes[] = {
      {"/_shell/invoke/about", kMaxBodyBytes, ""},
      {"/_shell/pick/file", kMaxPickedFileBytes, app::kTooBigText},
  };
  for (const Route& route : routes) {
    const LoopbackLoad before = host_->load();
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    const std::string head = std::string("POST ") + route.path + " HTTP/1.1" + host_field() + token_field() +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    bool open = connection.send_all(head);
    for (std::size_t sent = 0; open && sent < kBodyBytes; sent += piece.size()) open = connection.send_all(chunk);
    if (open) connection.send_all("0\r\n\r\n");
    bool closed = false;
    const std::string answer = connection.read_to_end(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << route.path << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find(route.refusal), std::string::npos) << route.path;
    EXPECT_TRUE(closed) << route.path;
    const LoopbackLoad after = host_->load();
    const std::size_t chunks_in_limit = route.limit / piece.size();
    EXPECT_LE(after.read_bytes - before.read_bytes,
              head.size() + route.limit + piece.size() + (chunks_in_limit + 1) * framing)
        << route.path;
    EXPECT_LE(after.most_held_bytes, route.limit + piece.size() + chunk.size()) << route.path;
  }
  EXPECT_FALSE(held->take(""));

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  auto kept = client.Post(
      "/_shell/pick/file?name=full.bin",
      httplib::Headers{{std::string(kTokenHeader), std::string(kToken)}, {"Origin", origin}},
      [&, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        if (sent == kMaxPickedFileBytes) {
          sink.done();
          return true;
        }
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "application/octet-stream");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->status, 200) << kept->body;
  const auto handle = parse_json(kept->body);
  ASSERT_TRUE(handle && handle->is_string()) << kept->body;
  auto file = held->take(handle->get<std::string>());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content.size(), kMaxPickedFileBytes);
}

// Connections that never finish their head, each sending a line now and then, hold nothing a
// call needs: with 200 of them open, a call with the token is answered.
TEST_F(LoopbackHostTest, SlowHeadsNeverHoldUpACall) {
  LoopbackOptions options;
  options.head_timeout = std::chrono::minutes(10);  // they stay open for as long as the test
  start(std::move(options));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send_text("GET / HTTP/1.1" + host_field() + "\r\n");
  }
  ASSERT_TRUE(wait_for_connections(200));
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    while (!answered) {
      for (auto& connection : slow) connection->send_text("X-A: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  auto answer = call("about");
  answered = true;
  trickle.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_GE(host_->load().connections, 200u);
}

// A connection that sends nothing, stops halfway through a head or a body, or sits idle after an
// answer, is closed by the host; an event stream is never idle, and outlives them all.
TEST_F(LoopbackHostTest, StalledConnectionsAreClosed) {
  LoopbackOptions options;
  options.head_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(300);
  start(std::move(options));
  auto stream = open_stream();
  const std::string read = "GET /_shell/bridge.js HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n";
  struct Row {
    const char* what;
    std::string sent;
    const char* answered;  // how what arrives before the close begins
  };
  const Row rows[] = {
      {"opens and sends nothing", "", ""},
      {"half a head", "GET / HTTP/1.1" + host_field() + "\r\n", ""},
      {"idle after an answer", read, "HTTP/1.1 200"},
      {"half of a second head", read + "GET / HTTP/1.1\r\n", "HTTP/1.1 200"},
      {"half a body",
       "POST /_shell/invoke/about HTTP/1.1" + host_field() + token_field() + "\r\nContent-Length: 10\r\n\r\n{}", ""},
  };
  for (const Row& row : rows) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected()) << row.what;
    connection.send_text(row.sent);
    bool closed = false;
    const std::string got = connection.read_to_end(closed);
    EXPECT_TRUE(closed) << row.what;
    EXPECT_EQ(got.rfind(row.answered, 0), 0u) << row.what << ": " << got.substr(0, 200);
    if (*row.answered == 0) {
      EXPECT_EQ(got, "") << row.what;
    }
  }
  host_->emit("changed", "null");
  EXPECT_NE(stream->read_until("data: null").find("event: changed\ndata: null"), std::string::npos);
}

// When every place connections without the secret may take is taken (silent ones, slow heads),
// the next of them waits and the places they may not take stay for calls: calls with the token on
// new connections are answered, and the oldest strangers are the ones closed as newer ones come.
TEST_F(LoopbackHostTest, StrangersMakeWayForCallsWhenThePlacesAreFull) {
  LoopbackOptions options;
  options.max_connections = 4;
  options.head_timeout = std::chrono::minutes(10);  // none of them is closed for its slowness here
  start(std::move(options));
  struct Row {
    const char* what;
    std::string sent;
  };
  const Row rows[] = {
      {"silent", ""},
      {"slow heads", "GET / HTTP/1.1" + host_field() + "\r\nX-A: 1\r\n"},
      {"slow heads without a host", "POST /_shell/invoke/about HTTP/1.1\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::unique_ptr<RawConnection>> strangers;
    const std::uint64_t accepted = host_->load().accepted;
    for (std::size_t i = 0; i < 4; ++i) {
      strangers.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(strangers.back()->connected());
      strangers.back()->send_text(row.sent);
      // Three take the places strangers may hold; the fourth waits for one of them (silent ones
      // in their moment) or takes the place of the oldest (a head on its way).
      ASSERT_TRUE(wait_for_load([&](const LoopbackLoad& load) {
        return load.accepted == accepted + i + 1 && load.connections == std::min<std::size_t>(i + 1, 3);
      }));
    }
    for (int i = 0; i < 3; ++i) {
      auto answer = call("about");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      // The call's own connection, once answered, waits idle: a stranger never takes its place,
      // but the next call does.
      for (int more = 0; more < 4; ++more) {
        strangers.push_back(std::make_unique<RawConnection>(port_));
        strangers.back()->send_text(row.sent);
      }
    }
    // The first four strangers made way; the newest are still open.
    for (int i = 0; i < 4; ++i) {
      bool closed = false;
      EXPECT_EQ(strangers[static_cast<std::size_t>(i)]->read_to_end(closed), "") << i;
      EXPECT_TRUE(closed) << i;
    }
    EXPECT_LE(host_->load().connections, 4u);
    strangers.clear();
    ASSERT_TRUE(wait_for_connections(0));
  }
}

// Connections the cookie alone admits (another local server the browser handed the cookie to,
// say) never keep a call with the token out, nor end the page's own event stream: a GET or HEAD
// with a body is refused before the body is read, cookie-only connections evict each other and
// leave slots for heads not yet read, and cookie-only streams evict only their own kind.
TEST_F(LoopbackHostTest, CookieOnlyConnectionsNeverKeepCallsOrThePageStreamOut) {
  constexpr int kOthers = 8;
  LoopbackOptions options;
  options.max_connections = 4;
  // None of them is closed for its slowness here.
  options.head_timeout = std::chrono::minutes(10);
  options.idle_timeout = std::chrono::minutes(10);
  // The host's route threads may still be answering a slow reader when this body ends: the
  // answer's bytes live as long as the host's copy of the callback.
  auto large = std::make_shared<const std::string>(4 * 1024 * 1024, 'm');
  options.media = [large](std::string_view, std::optional<std::string_view>) {
    return MediaAnswer{.status = 200, .headers = {}, .body = *large};
  };
  start(std::move(options));
  const std::string with_cookie = host_field() + "\r\nCookie: " + cookie();
  struct Row {
    const char* what;
    std::string sent;
  };
  const Row rows[] = {
      {"GETs with a trickled body", "GET / HTTP/1.1" + with_cookie + "\r\nContent-Length: 100\r\n\r\nx"},
      {"HEADs with a trickled chunked body",
       "HEAD /app.js HTTP/1.1" + with_cookie + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"event streams", "GET /_shell/events HTTP/1.1" + with_cookie + "\r\nAccept: text/event-stream\r\n\r\n"},
      {"slow readers", "GET /kormedia/large HTTP/1.1" + with_cookie + "\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto page = open_page_stream();
    std::vector<std::unique_ptr<RawConnection>> others;
    for (int i = 0; i < kOthers; ++i) {
      const std::uint64_t heads = host_->load().heads;
      others.push_back(stalled_reader(port_));
      ASSERT_TRUE(others.back()->connected());
      others.back()->send_text(row.sent);
      if (!wait_for_heads(heads + 1)) {
        ADD_FAILURE() << "connection " << i << " was closed before its head was read";
        break;
      }
    }
    for (int i = 0; i < 3; ++i) {
      auto answer = call("about");
      EXPECT_TRUE(answer && answer->status == 200) << i;
    }
    host_->emit("changed", "null");
    EXPECT_NE(page->read_until("data: null").find("event: changed\ndata: null"), std::string::npos);
    EXPECT_LE(host_->load().connections, 4u);
    others.clear();
    page.reset();
    ASSERT_TRUE(wait_for_connections(0));
  }
}

// Cookie-only connections, kept open between their reads, hold at most their share of the slots
// (all but an eighth): the rest stays free for heads on their way, so a call whose head has not
// come yet is not the one a cookie-only newcomer evicts.
TEST_F(LoopbackHostTest, CookieOnlyConnectionsLeaveTheReserveFree) {
  constexpr std::size_t kSlots = 16;
  constexpr std::size_t kCookieShare = kSlots - kSlots / 8;
  LoopbackOptions options;
  options.max_connections = kSlots;
  // None of them is closed for its slowness here.
  options.head_timeout = std::chrono::minutes(10);
  options.idle_timeout = std::chrono::minutes(10);
  start(std::move(options));
  const std::string read = "HEAD /_shell/bridge.js HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n";
  auto cookie_read = [&](RawConnection& connection) {
    connection.send_text(read);
    return connection.read_until("\r\n\r\n");
  };
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (std::size_t i = 0; i < kSlots; ++i) {
    readers.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_NE(cookie_read(*readers.back()).find(" 200 "), std::string::npos) << i;
  }
  EXPECT_EQ(host_->load().connections, kCookieShare);
  // A call's connection whose head is still on its way, then one more cookie-only reader: the
  // reader takes a slot of the reserve and then evicts a cookie-only connection, not the call.
  RawConnection call_connection(port_);
  ASSERT_TRUE(call_connection.connected());
  readers.push_back(std::make_unique<RawConnection>(port_));
  ASSERT_NE(cookie_read(*readers.back()).find(" 200 "), std::string::npos);
  call_connection.send_text(call_head());
  EXPECT_NE(call_connection.read_until("\r\n\r\n").find("HTTP/1.1 200 "), std::string::npos);
  EXPECT_LE(host_->load().connections, kCookieShare + 1);
}

// With the cookie-only share held and a flood of newcomers, the page's call on a new connection
// is never closed before its head is read: a connection accepted a moment ago makes way for no
// newcomer, and keeps the cookie-only connections behind it in their places too, so the flood
// waits. Here the moment lasts until its first bytes are read, and the test sends the call's head
// only once the flood has been accepted after it.
TEST_F(LoopbackHostTest, AConnectFloodNeverClosesAPageCallUnread) {
  constexpr std::size_t kSlots = 16;
  constexpr std::size_t kCookieShare = kSlots - kSlots / 8;
  constexpr int kRounds = 3;
  constexpr int kFlood = 4;
  start_patient(kSlots);
  const std::string read = "HEAD /_shell/bridge.js HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n";
  const auto wait_for_accepted = [&](std::uint64_t count) {
    for (int i = 0; i < 6000 && host_->load().accepted < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return host_->load().accepted >= count;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<RawConnection>> cookie_only;
    for (std::size_t i = 0; i < kCookieShare; ++i) {
      cookie_only.push_back(std::make_unique<RawConnection>(port_));
      cookie_only.back()->send_text(read);
      ASSERT_NE(cookie_only.back()->read_until("\r\n\r\n").find(" 200 "), std::string::npos) << i;
    }
    const std::uint64_t before = host_->load().accepted;
    RawConnection page(port_);
    ASSERT_TRUE(page.connected());
    ASSERT_TRUE(wait_for_accepted(before + 1));
    std::vector<std::unique_ptr<RawConnection>> flood;
    const std::uint64_t accepted = before + 1;
    for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(wait_for_accepted(accepted + kFlood));
    page.send_text(call_head());
    const std::string answer = page.read_until("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << "the call was closed unanswered: " << answer.substr(0, 100);
    EXPECT_LE(host_->load().connections, kSlots);
    for (std::size_t i = 0; i < cookie_only.size(); ++i) {
      cookie_only[i]->send_text(read);
      EXPECT_EQ(cookie_only[i]->read_until("\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u)
          << "cookie-only connection " << i << " was closed";
    }
    flood.clear();
    cookie_only.clear();
    page.close();
    ASSERT_TRUE(wait_for_connections(0));
  }
}

// Newcomers that find no room wait unread, and the host goes on accepting while the line has room.
// One whose head came is checked where it waits: the page's call takes the room kept for
// connections that passed the check, before silent ones that came earlier, and once every slot is
// taken, the first slot let go. Past the newcomers that may wait, the one that waited longest of
// those that sent only a part of a head is closed, never a silent one within its moment nor one
// whose head passed the check: while only those wait, no one more is accepted. Here the moment
// lasts minutes: nothing but a slot let go moves anyone.
TEST_F(LoopbackHostTest, WaitingNewcomersWhoseHeadsCameGoFirst) {
  constexpr std::size_t kSlots = 8;
  constexpr std::size_t kUnchecked = 7;  // all but an eighth
  constexpr std::size_t kMayWait = 8;    // the fewest newcomers that may wait
  constexpr std::size_t kEarlier = 3;
  constexpr std::size_t kParts = kMayWait - kEarlier;
  start_patient(kSlots);
  const auto waiting = [&](std::size_t count) {
    return wait_for_load([count](const LoopbackLoad& load) { return load.waiting == count; });
  };
  const auto accepted = [&](std::uint64_t count) {
    return wait_for_load([count](const LoopbackLoad& load) { return load.accepted == count; });
  };
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (std::size_t i = 0; i < kUnchecked; ++i) silent.push_back(std::make_unique<RawConnection>(port_));
  ASSERT_TRUE(wait_for_connections(kUnchecked));
  for (std::size_t i = 0; i < kEarlier; ++i) silent.push_back(std::make_unique<RawConnection>(port_));
  ASSERT_TRUE(waiting(kEarlier));
  // The page's call comes after them and takes the slot they may not.
  RawConnection first_call(port_);
  first_call.send_text(call_head());
  EXPECT_EQ(first_call.read_answer(), 200);
  EXPECT_EQ(host_->load().waiting, kEarlier);
  EXPECT_EQ(host_->load().connections, kSlots);
  // Every slot is taken: another call waits, and takes the first slot let go, before the silent
  // ones that waited longer.
  RawConnection second_call(port_);
  second_call.send_text(call_head());
  ASSERT_TRUE(waiting(kEarlier + 1));
  silent[0]->close();
  EXPECT_EQ(second_call.read_answer(), 200);
  EXPECT_EQ(host_->load().waiting, kEarlier);
  EXPECT_EQ(host_->load().connections, kSlots);
  // Parts of heads fill the line. A third call takes the place of the oldest of them, and as many
  // silent ones as are left take the others' places.
  std::vector<std::unique_ptr<RawConnection>> parts;
  for (std::size_t i = 0; i < kParts; ++i) {
    parts.push_back(std::make_unique<RawConnection>(port_));
    parts.back()->send_text("GET / HTTP/1.1" + host_field() + "\r\n");
  }
  ASSERT_TRUE(waiting(kMayWait));
  const std::uint64_t before = host_->load().accepted;
  RawConnection third_call(port_);
  third_call.send_text(call_head());
  ASSERT_TRUE(accepted(before + 1));
  for (std::size_t i = 1; i < kParts; ++i) silent.push_back(std::make_unique<RawConnection>(port_));
  ASSERT_TRUE(accepted(before + kParts));
  EXPECT_TRUE(waiting(kMayWait));
  for (std::size_t i = 0; i < kParts; ++i) {
    bool closed = false;
    parts[i]->read_to_end(closed);
    EXPECT_TRUE(closed) << "part " << i;
  }
  // Only silent newcomers in their moment and the call wait now: the next is not accepted until
  // the call has a slot.
  RawConnection next(port_);
  first_call.close();
  EXPECT_EQ(third_call.read_answer(), 200);
  EXPECT_TRUE(accepted(before + kParts + 1));
  EXPECT_TRUE(waiting(kMayWait));
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->ended()) << "silent " << i;
}

// A head that came whole is checked where it waits, before it could be refused for room: with
// every slot taken (strangers in their moment, the page's kept connection) and the line full of
// strangers that sent bytes, a part of a head, a whole head without the secret or only urgent
// bytes, the page's call that comes after them waits, and takes the first slot let go. The
// strangers of the line make way for it, the oldest first. Urgent bytes are read as any others:
// the system counts them as data come, so left unread they would renew a moment that lasts
// minutes here, and the line would take no one more.
TEST_F(LoopbackHostTest, AWholeHeadIsCheckedBeforeItIsRefusedForRoom) {
  constexpr std::size_t kSlots = 8;
  constexpr std::size_t kUnchecked = 7;  // all but an eighth
  constexpr std::size_t kMayWait = 8;    // the fewest newcomers that may wait
  struct Row {
    const char* what;
    std::string sent;
    bool urgent = false;  // and one urgent byte
  };
  for (const Row& row :
       {Row{"parts of heads", "GET / HTTP/1.1\r\nAccept: */*\r\n"},
        Row{"whole heads without the secret", "GET /app.js HTTP/1.1\r\n\r\n"}, Row{"only urgent bytes", "", true}}) {
    SCOPED_TRACE(row.what);
    start_patient(kSlots);
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (std::size_t i = 0; i < kUnchecked; ++i) silent.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(wait_for_connections(kUnchecked));
    RawConnection kept(port_);
    kept.send_text(call_head());
    ASSERT_EQ(kept.read_answer(), 200);
    std::vector<std::unique_ptr<RawConnection>> strangers;
    for (std::size_t i = 0; i < kMayWait; ++i) {
      strangers.push_back(std::make_unique<RawConnection>(port_));
      strangers.back()->send_text(row.sent);
      if (row.urgent) strangers.back()->send_urgent();
    }
    ASSERT_TRUE(wait_for_load([&](const LoopbackLoad& load) { return load.waiting == kMayWait; }));
    RawConnection call(port_);
    call.send_text(call_head());
    bool closed = false;
    strangers[0]->read_to_end(closed);
    EXPECT_TRUE(closed) << "the stranger that waited longest";
    kept.close();
    EXPECT_EQ(call.read_answer(), 200);
    host_->stop();
    host_.reset();
  }
}

// A flood of connections without the secret, silent or sending a byte every 190 ms (each within
// its first-bytes grace), closes nothing the page or the cookie opened: not the page's kept
// connection between its calls, not a cookie-only media answer under way, not a cookie-only
// `GET /` on its kept connection (a browser sends it with the cookie alone). The flood's newcomers
// wait for the flood's own connections to make way, and the page's calls on new connections are
// answered meanwhile. Each round waits until the flood was turned over once more.
TEST_F(LoopbackHostTest, AConnectFloodClosesNothingThePageOpened) {
  // Enough that what the page and the cookie keep here fits in the slots strangers may not take
  // (an eighth), as it does in the host's 512.
  constexpr std::size_t kSlots = 64;
  // The flood takes the slots strangers may hold and fills the line (eight).
  constexpr std::size_t kFlood = 64;
  constexpr int kRounds = 3;
  auto large = std::make_shared<const std::string>(4 * 1024 * 1024, 'm');
  struct Row {
    const char* what;
    Sends sends;
  };
  for (const Row& row : {Row{"silent", Sends::kNothing}, Row{"a byte every 190 ms", Sends::kDrip}}) {
    SCOPED_TRACE(row.what);
    LoopbackOptions options;
    options.max_connections = kSlots;
    options.media = [large](std::string_view, std::optional<std::string_view>) {
      return MediaAnswer{.status = 200, .headers = {}, .body = *large};
    };
    start(std::move(options));
    const std::string index_head = "GET / HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n";
    RawConnection page(port_);
    page.send_text(call_head());
    ASSERT_EQ(page.read_answer(), 200);
    auto media = stalled_reader(port_);
    media->send_text("GET /kormedia/large HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n");
    const std::string media_head = media->read_until("\r\n\r\n");
    ASSERT_EQ(media_head.rfind("HTTP/1.1 200 ", 0), 0u) << media_head.substr(0, 100);
    const std::size_t media_body = media_head.size() - media_head.find("\r\n\r\n") - 4;
    RawConnection index(port_);
    index.send_text(index_head);
    ASSERT_EQ(index.read_answer(), 200);
    {
      ConnectFlood flood(port_, kFlood, row.sends);
      ASSERT_TRUE(wait_for_load([](const LoopbackLoad& load) { return load.waiting > 0; }));
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t accepted = host_->load().accepted;
        ASSERT_TRUE(wait_for_load([&](const LoopbackLoad& load) { return load.accepted >= accepted + kFlood; }));
        auto answer = call("about");
        EXPECT_TRUE(answer && answer->status == 200) << "a call on a new connection";
        page.send_text(call_head());
        EXPECT_EQ(page.read_answer(), 200) << "the page's kept connection";
        index.send_text(index_head);
        EXPECT_EQ(index.read_answer(), 200) << "GET / on its kept cookie-only connection";
        EXPECT_LE(host_->load().connections, kSlots);
      }
    }
    EXPECT_EQ(media_body + media->read_count(large->size() - media_body), large->size())
        << "the cookie-only media answer under way";
    host_->stop();
    host_.reset();
  }
}

// A GET or HEAD announcing a body is refused at once, before any of the body is read, and the
// connection closes: a read never waits for a body, whatever it showed. A body of no bytes is no
// body.
TEST_F(LoopbackHostTest, ReadsWithABodyAreRefusedBeforeIt) {
  LoopbackOptions options;
  // A host that waited for the body would not answer within the test's own wait.
  options.head_timeout = std::chrono::minutes(10);
  options.idle_timeout = std::chrono::minutes(10);
  start(std::move(options));
  const std::string with_cookie = host_field() + "\r\nCookie: " + cookie();
  struct Row {
    const char* what;
    std::string sent;
    bool refused;
  };
  const Row rows[] = {
      {"a GET with a length and the cookie", "GET / HTTP/1.1" + with_cookie + "\r\nContent-Length: 100\r\n\r\nx", true},
      {"a GET with a length and the token",
       "GET /_shell/bridge.js HTTP/1.1" + host_field() + token_field() + "\r\nContent-Length: 5\r\n\r\n", true},
      {"a HEAD in chunks", "HEAD /app.js HTTP/1.1" + with_cookie + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       true},
      {"an event stream with a length", "GET /_shell/events HTTP/1.1" + with_cookie + "\r\nContent-Length: 10\r\n\r\n",
       true},
      {"a GET with a body of no bytes",
       "GET /_shell/bridge.js HTTP/1.1" + with_cookie + "\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RawConnection connection(port_);
    connection.send_text(row.sent);
    if (!row.refused) {
      EXPECT_EQ(connection.read_until("\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
      continue;
    }
    bool closed = false;
    const std::string answer = connection.read_to_end(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    const bool head_only = row.sent.starts_with("HEAD");
    EXPECT_TRUE(answer.ends_with(head_only ? "\r\n\r\n" : "\r\n\r\nA GET or HEAD request has no body")) << answer;
  }
}

// Event streams take at most half the places: a page that opens one after another (reloads, many
// tabs) ends its oldest streams, and its calls still find a place.
TEST_F(LoopbackHostTest, StreamsLeaveRoomForCalls) {
  LoopbackOptions options;
  options.max_connections = 4;
  start(std::move(options));
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 6; ++i) streams.push_back(open_stream());
  for (int i = 0; i < 3; ++i) {
    auto answer = call("about");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  for (int i = 0; i < 4; ++i) {
    bool closed = false;
    streams[static_cast<std::size_t>(i)]->read_to_end(closed);
    EXPECT_TRUE(closed) << i;
  }
  host_->emit("changed", "null");
  for (int i = 4; i < 6; ++i) {
    EXPECT_NE(streams[static_cast<std::size_t>(i)]->read_until("data: null").find("event: changed\ndata: null"),
              std::string::npos)
        << i;
  }
}

// An HTTP/1.0 reader knows no chunks: its event stream comes as it is and ends with the connection.
TEST_F(LoopbackHostTest, EventStreamsToHttp10AreNotChunked) {
  start();
  RawConnection stream(port_);
  stream.send_text("GET /_shell/events HTTP/1.0" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n");
  const std::string head = stream.read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  host_->emit("changed", "null");
  const std::string got = stream.read_until("data: null\n\n");
  EXPECT_NE(got.find("event: changed\ndata: null\n\n"), std::string::npos) << got;
  EXPECT_EQ(got.find('\r'), std::string::npos) << got;  // no chunk sizes
}

std::size_t allocated_bytes() {
#if defined(KOR_TEST_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A connection that sends a few bytes and then nothing holds about what it sent: no read buffer
// is kept for it, and the host's count of held bytes is the room its bytes really take.
TEST_F(LoopbackHostTest, SilentConnectionsHoldOnlyWhatTheySent) {
  LoopbackOptions options;
  options.head_timeout = std::chrono::minutes(10);
  start(std::move(options));
  constexpr std::size_t kCount = 64;
  const std::string sent = "GET / HTTP/1.1\r\n";
  // One connection first, so that what the host makes once (its first reads) is not counted.
  auto first = std::make_unique<RawConnection>(port_);
  first->send_text(sent);
  ASSERT_TRUE(wait_for_connections(1));
  for (int i = 0; i < 200 && host_->load().read_bytes < sent.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t before = allocated_bytes();
  std::vector<std::unique_ptr<RawConnection>> open;
  for (std::size_t i = 0; i < kCount; ++i) {
    open.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(open.back()->connected());
    open.back()->send_text(sent);
  }
  ASSERT_TRUE(wait_for_connections(kCount + 1));
  for (int i = 0; i < 6000 && host_->load().read_bytes < (kCount + 1) * sent.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(host_->load().read_bytes, (kCount + 1) * sent.size());
  const std::size_t after = allocated_bytes();
  const std::size_t each = after > before ? (after - before) / kCount : 0;
  // The connection's own state (socket, timer, coroutines) and its bytes: a few KiB, where a
  // 64 KiB read buffer each was kept before.
  EXPECT_LT(each, 16u * 1024) << each << " bytes each";
  EXPECT_LE(host_->load().held_bytes, (kCount + 1) * 2 * sent.size());
  EXPECT_GE(host_->load().held_bytes, (kCount + 1) * sent.size());
}

// A received photo or file goes to a browser as a download under its cleaned name: an
// attachment that is never shown as a page of this origin. Only with the session's cookie or
// token; a file that is not there says why.
TEST_F(LoopbackHostTest, DownloadsAreAttachmentsUnderTheirNames) {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  LoopbackOptions options;
  options.download = [&bytes](std::string_view fid) -> Result<Download> {
    if (fid == "f1") return Download{.name = "tide \"table\" \xc3\xa9t\xc3\xa9.html", .body = text_body(bytes)};
    if (fid == "f 2") return Download{.name = "", .body = text_body("x")};
    if (fid == "f4") return fail(Errc::kGone, std::string(app::kNoLongerHereText));
    return fail(Errc::kNotFound, std::string(app::kNotArrivedText));
  };
  start(std::move(options));
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers with_cookie{{"Cookie", cookie()}};
  auto got = client.Get("/_shell/download/f1", with_cookie);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);
  // As it is on the wire (the client library decodes the escapes of the fields it reads).
  RawConnection raw(port_);
  raw.send_text("GET /_shell/download/f1 HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n");
  EXPECT_NE(raw.read_until("\r\n\r\n")
                .find("\r\nContent-Disposition: attachment; filename=\"tide _table_ __t__.html\"; "
                      "filename*=UTF-8''tide%20%22table%22%20%C3%A9t%C3%A9.html\r\n"),
            std::string::npos);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(got->get_header_value("X-Frame-Options"), "DENY");

  auto unnamed = client.Get("/_shell/download/f%202", with_cookie);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->status, 200);
  EXPECT_EQ(unnamed->get_header_value("Content-Disposition"), "attachment; filename=\"file\"; filename*=UTF-8''file");
  EXPECT_EQ(unnamed->body, "x");

  // The id is decoded once, with the path: "%25" is a "%" in the id.
  auto twice = client.Get("/_shell/download/f%25202", with_cookie);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 404);

  auto missing = client.Get("/_shell/download/f3", with_cookie);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, app::kNotArrivedText);
  // A file that was here and is no longer is gone, and says so.
  auto gone = client.Get("/_shell/download/f4", with_cookie);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(gone->body, app::kNoLongerHereText);

  auto refused = client.Get("/_shell/download/f1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, kForbidden);
}

// A source that gives its first piece and then fails.
class FailingBody final : public BodySource {
 public:
  std::uint64_t size() const override { return 1024 * 1024; }
  Result<std::size_t> read(std::uint64_t offset, std::span<char> into) override {
    if (offset > 0) return fail(Errc::kIo, "the disk went away");
    std::fill(into.begin(), into.end(), 'f');
    return into.size();
  }
};

// A download is read from its file as it is written, a piece at a time: stalled readers hold a
// piece each, not the file. A file that fails or ends early while it is written ends the response
// cut (the client sees fewer bytes than announced), never as a whole one.
TEST_F(LoopbackHostTest, DownloadsAreReadFromTheirFilesAsTheyAreWritten) {
  constexpr std::size_t kFileBytes = 4 * 1024 * 1024;
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kReaders = 200;
  const auto folder = std::filesystem::temp_directory_path() / ("korvane-download-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::string content(kFileBytes, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
  for (const char* name : {"whole", "cut"}) std::ofstream(folder / name, std::ios::binary) << content;
  LoopbackOptions options;
  options.download = [folder](std::string_view fid) -> Result<Download> {
    if (fid == "failing") return Download{.name = "failing.bin", .body = std::make_shared<FailingBody>()};
    auto body = open_file_body((folder / std::string(fid)).string());
    if (!body) return fail(Errc::kNotFound, std::string(app::kFileGoneText));
    // Cut short after it was opened and measured.
    if (fid == "cut") std::filesystem::resize_file(folder / "cut", 1024 * 1024);
    return Download{.name = std::string(fid) + ".bin", .body = std::move(*body)};
  };
  start(std::move(options));
  const std::string request_start = "GET /_shell/download/";
  const std::string request_end = " HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n";

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  auto whole = client.Get("/_shell/download/whole", httplib::Headers{{"Cookie", cookie()}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == content);
  for (const char* fid : {"failing", "cut"}) {
    RawConnection connection(port_);
    connection.send_text(request_start + fid + request_end);
    bool closed = false;
    const std::string got = connection.read_to_end(closed);
    EXPECT_TRUE(closed) << fid;
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << fid;
    const auto body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << fid;
    EXPECT_NE(got.find("Content-Length: " + std::to_string(fid == std::string("cut") ? kFileBytes : 1024 * 1024)),
              std::string::npos)
        << fid;
    EXPECT_LT(got.size() - body_at - 4, fid == std::string("cut") ? kFileBytes : 1024 * 1024u) << fid;
  }

  const std::uint64_t heads = host_->load().heads;
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers.push_back(stalled_reader(port_));
    ASSERT_TRUE(readers.back()->connected());
    readers.back()->send_text(request_start + "whole" + request_end);
  }
  ASSERT_TRUE(wait_for_heads(heads + kReaders));
  // Every reader stalls with one piece in hand.
  for (int i = 0; i < 6000 && host_->load().source_bytes < kReaders * kPiece; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host_->load().source_bytes, kReaders * kPiece);
  EXPECT_LE(host_->load().most_source_bytes, kReaders * kPiece);
  std::printf("%zu stalled downloads of a %zu MiB file: %zu KiB resident more\n", kReaders, kFileBytes >> 20,
              (resident_bytes() - std::min(before, resident_bytes())) / 1024);
  readers.clear();
  ASSERT_TRUE(wait_for_connections(0));
  EXPECT_EQ(host_->load().source_bytes, 0u);
  std::filesystem::remove_all(folder);
}

// The host over the production hooks, with received photos registered with its core.
class ReceivedPhotosHostTest : public LoopbackHostTest {
 protected:
  // `adjust`, when given, changes the options before the start.
  void start_over_photos(const std::function<void(LoopbackOptions&)>& adjust = {}, const MediaDisk& disk = {}) {
    ASSERT_TRUE(photos_.opened());
    photos_.register_with(core_);
    LoopbackOptions options;
    options.media = loopback_media_hook(core_, disk);
    options.download = loopback_download_hook(core_, disk);
    if (adjust) adjust(options);
    start(std::move(options));
  }
  std::string get(const std::string& path, std::string_view fields = {}) const {
    return "GET " + path + " HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + std::string(fields) + "\r\n\r\n";
  }

  ReceivedPhotos photos_{"photos-host"};
};

// The nearest-rank percentile `share` of `times` (sorted here), in milliseconds.
double percentile_ms(std::vector<std::chrono::steady_clock::duration>& times, double share) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(times.size()))) - 1;
  return std::chrono::duration<double, std::milli>(times[std::min(at, times.size() - 1)]).count();
}

// Whatever a local process without the secret does, in any number (connects and sends nothing,
// sends a byte every 190 ms, sends a part of a head, whole heads without the secret as fast as
// they are refused, or only an urgent byte every 120 ms), the page loses nothing: its calls on new
// connections and on the connection it keeps, its photo (an <img> sends the cookie alone), its
// Save (a download) and its event stream are answered whole, never refused, closed or cut, and its
// event stream opens anew (as the page's EventSource opens it again after a drop). The flood holds as many connections
// as strangers may hold and wait with, or more, first beside a cookie holder that keeps as many
// connections as there are slots, fetching the page's script on them again and again, then alone.
// The slots are 64 here, not 512, and a newcomer's moment to send its head 50 ms, not 200, so
// that the table runs in moments under the sanitizers: what the page holds at once still fits in
// the eighth of the slots that strangers may not take, as it does in 512.
// Two processes that connect and reset (SO_LINGER 0) as fast as they can hold no connection, but
// would keep the system's queue of connections full if the host took each one as it takes others:
// the page's new connections would wait in it behind thousands. The host closes those reset while
// they waited as it takes them, with nothing made for them, so of the storm's connections it took,
// most were such (the ones it took before their reset are the few its accepting caught at once).
// How long the page's calls and photos on new connections took is printed: it is the machine's
// figure (docs/page-bridge.md gives one). Under the storm it is also what tells a host that keeps
// up from one whose queue the storm keeps full: there the system drops the page's connection
// attempts and sends each again 1 s, 3 s and 7 s after the first, so that its calls take seconds
// to minutes at the 99th percentile. One that took past kStormMostMs had three attempts dropped; a
// host that keeps up answers them in tens of milliseconds, under the sanitizers on a busy machine
// too, so the bound leaves a slow machine a wide margin and still tells the two apart.
TEST_F(ReceivedPhotosHostTest, FloodsWithoutTheSecretFailNothingThePageAsks) {
  constexpr std::size_t kSlots = 64;
  constexpr std::size_t kLine = 8;  // the newcomers that may wait: an eighth of the slots, and at least 8
  constexpr std::size_t kAtTheBound = kSlots - kSlots / 8 + kLine;
  constexpr std::size_t kPastTheBound = kAtTheBound + kLine;
  constexpr std::size_t kPhotoBytes = 96 * 1024;  // two pieces
  constexpr int kCallers = 3;  // threads making the page's calls on new connections, as a browser's do
  constexpr int kCalls = 11;   // on each of them, each time the page asks
  constexpr int kPhotos = 8;   // and as many calls on the kept connection
  constexpr int kSaves = 2;
  constexpr double kStormMostMs = 7000;
  ASSERT_TRUE(photos_.add("photo00001", pattern_bytes(kPhotoBytes, 3)));
  struct Flood {
    const char* what;
    Sends sends;
    int processes = 1;
  };
  const Flood floods[] = {{"silent", Sends::kNothing},
                          {"a byte every 190 ms", Sends::kDrip},
                          {"a part of a head", Sends::kPartOfAHead},
                          {"wrong heads as fast as they are refused", Sends::kWrongHead},
                          {"an urgent byte every 120 ms", Sends::kUrgent},
                          {"connects and resets as fast as it can", Sends::kReset, 2}};
  for (const Flood& flood : floods) {
    const bool storm = flood.sends == Sends::kReset;
    // A storm holds no connections: its row runs once, and waits for as many of its connections
    // to be taken as the others hold.
    for (const std::size_t size : {kAtTheBound, kPastTheBound}) {
      if (storm && size != kPastTheBound) continue;
      const std::string row =
          std::string(flood.what) + ", " +
          (storm ? std::to_string(flood.processes) + " processes" : std::to_string(size) + " connections");
      SCOPED_TRACE(row);
      start_over_photos([](LoopbackOptions& options) {
        options.max_connections = kSlots;
        options.first_bytes_grace = std::chrono::milliseconds(50);
      });
      auto stream = open_page_stream();
      RawConnection kept(port_);
      kept.send_text(call_head());
      ASSERT_EQ(kept.read_answer(), 200);
      // What the page asks, as a browser asks it: calls on new connections on a few threads, beside
      // its photos, Saves and calls on the connection it keeps.
      const auto page_asks = [&](const char* beside) {
        std::atomic<int> calls_failed{0};
        // How long each call and photo on a new connection took, from its connect to its answer.
        std::mutex times_mutex;
        std::vector<std::chrono::steady_clock::duration> call_times;
        std::vector<std::chrono::steady_clock::duration> photo_times;
        const auto make_calls = [&] {
          for (int i = 0; i < kCalls; ++i) {
            const auto began = std::chrono::steady_clock::now();
            RawConnection call(port_);
            call.send_text(call_head());
            if (call.read_answer() != 200) ++calls_failed;
            std::lock_guard lock(times_mutex);
            call_times.push_back(std::chrono::steady_clock::now() - began);
          }
        };
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) callers.emplace_back(make_calls);
        int photos_failed = 0;
        int saves_failed = 0;
        int kept_failed = 0;
        for (int i = 0; i < kPhotos; ++i) {
          std::size_t body = 0;
          const auto began = std::chrono::steady_clock::now();
          RawConnection img(port_);
          img.send_text(get("/kormedia/photo00001"));
          if (img.read_answer(&body) != 200 || body != kPhotoBytes) ++photos_failed;
          photo_times.push_back(std::chrono::steady_clock::now() - began);
          if (i % (kPhotos / kSaves) == 0) {
            RawConnection save(port_);
            save.send_text(get("/_shell/download/photo00001"));
            if (save.read_answer(&body) != 200 || body != kPhotoBytes) ++saves_failed;
          }
          kept.send_text(call_head());
          if (kept.read_answer() != 200) ++kept_failed;
        }
        for (std::thread& caller : callers) caller.join();
        std::printf("%s%s: calls on new connections p50 %.0f ms, p99 %.0f ms; photos p50 %.0f ms, p99 %.0f ms\n",
                    row.c_str(), beside, percentile_ms(call_times, 0.5), percentile_ms(call_times, 0.99),
                    percentile_ms(photo_times, 0.5), percentile_ms(photo_times, 0.99));
        if (storm) {
          EXPECT_LT(percentile_ms(call_times, 0.99), kStormMostMs) << "the page's calls on new connections, p99";
          EXPECT_LT(percentile_ms(photo_times, 0.99), kStormMostMs) << "the page's photos on new connections, p99";
        }
        EXPECT_EQ(calls_failed, 0) << "of " << kCallers * kCalls << " calls on new connections";
        EXPECT_EQ(photos_failed, 0) << "of " << kPhotos << " photos";
        EXPECT_EQ(saves_failed, 0) << "of " << kSaves << " downloads";
        EXPECT_EQ(kept_failed, 0) << "of " << kPhotos << " calls on the kept connection";
        auto reopened = open_page_stream();
        host_->emit("reopened", "1");
        EXPECT_NE(reopened->read_until("data: 1").find("event: reopened\ndata: 1"), std::string::npos)
            << "the page's event stream opened anew";
      };
      {
        auto holder = std::make_unique<CookieHolder>(port_, kSlots, get("/_shell/bridge.js"), 2);
        ASSERT_TRUE(holder->wait_fetched(kSlots));
        const LoopbackLoad before = host_->load();
        std::vector<std::unique_ptr<ConnectFlood>> strangers;
        for (int i = 0; i < flood.processes; ++i)
          strangers.push_back(std::make_unique<ConnectFlood>(port_, size, flood.sends));
        ASSERT_TRUE(wait_for_load([&](const LoopbackLoad& load) { return load.accepted >= before.accepted + size; }));
        {
          SCOPED_TRACE("a cookie holder beside");
          page_asks(", a cookie holder beside");
        }
        // The holder goes; the flood takes the slots it may hold again.
        holder.reset();
        const std::uint64_t turned = host_->load().accepted;
        ASSERT_TRUE(wait_for_load([&](const LoopbackLoad& load) { return load.accepted >= turned + size; }));
        page_asks("");
        strangers.clear();
        const LoopbackLoad after = host_->load();
        if (storm) {
          const std::uint64_t taken = after.accepted - before.accepted;
          const std::uint64_t reset = after.reset_in_queue - before.reset_in_queue;
          std::printf("%s: %llu connections taken, %llu of them reset in the queue\n", row.c_str(),
                      static_cast<unsigned long long>(taken), static_cast<unsigned long long>(reset));
          EXPECT_GE(2 * reset, taken) << "of " << taken << " connections taken, reset in the queue";
        }
      }
      host_->emit("changed", "null");
      EXPECT_NE(stream->read_until("data: null").find("event: changed\ndata: null"), std::string::npos)
          << "the page's event stream";
    }
  }
}

// Hundreds of slow readers of a received photo, with the cookie alone: each holds one piece of it
// (64 KiB) in the server, never the photo. With the photo answered whole, each would hold all of it.
// The photo is as large as a file may be: a smaller one may fit whole in the sockets' buffers.
TEST_F(ReceivedPhotosHostTest, SlowReadersOfAPhotoHoldAPieceEach) {
  constexpr std::size_t kPhotoBytes = static_cast<std::size_t>(core::kMaxFileSize);
  constexpr std::size_t kPerConnection = 64 * 1024;
  constexpr std::size_t kReaders = 200;
  ASSERT_TRUE(photos_.add("photo00001", pattern_bytes(kPhotoBytes, 2)));
  start_over_photos();
  const std::uint64_t heads = host_->load().heads;
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers.push_back(stalled_reader(port_));
    ASSERT_TRUE(readers.back()->connected());
    readers.back()->send_text(get("/kormedia/photo00001", i % 2 ? "\r\nRange: bytes=1000-" : ""));
  }
  ASSERT_TRUE(wait_for_heads(heads + kReaders));
  // Every reader stalls with what it holds in hand.
  for (int i = 0; i < 6000 && host_->load().source_bytes < kReaders * kPerConnection; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host_->load().source_bytes, kReaders * kPerConnection);
  EXPECT_LE(host_->load().most_source_bytes, kReaders * kPerConnection);
  readers.clear();
  ASSERT_TRUE(wait_for_connections(0));
  EXPECT_EQ(host_->load().source_bytes, 0u);
}

// What the kernel holds at most to send on one of the host's connections whose reader does not
// read: one segment, since the host's sockets take no more until what they hold has been sent.
constexpr std::size_t kSendQueueBound = 64 * 1024;

// A photo being answered or downloaded when its chat is cleared or its message deleted is not
// handed out whole: the answer ends cut (fewer bytes than announced, the connection closed), and
// what still reaches its reader is only what was on its way, not the file's rest from a queue.
TEST_F(ReceivedPhotosHostTest, RemovedFilesEndTheirAnswers) {
  // As large as a file may be: more than the sockets between the host and a stalled reader take.
  constexpr std::size_t kPhotoBytes = static_cast<std::size_t>(core::kMaxFileSize);
  constexpr std::size_t kPiece = 64 * 1024;
  struct Row {
    const char* fid;
    const char* route;
    bool clear_chat;  // else the message is deleted
  };
  const Row rows[] = {
      {"photo00001", "/_shell/download/", true},
      {"photo00002", "/_shell/download/", false},
      {"photo00003", "/kormedia/", true},
      {"photo00004", "/kormedia/", false},
  };
  for (const Row& row : rows) ASSERT_TRUE(photos_.add(row.fid, pattern_bytes(kPhotoBytes, 3), row.fid));
  start_over_photos();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.route) + row.fid);
    const std::uint64_t heads = host_->load().heads;
    auto reader = stalled_reader(port_);
    ASSERT_TRUE(reader->connected());
    reader->send_text(get(row.route + std::string(row.fid), "\r\nConnection: close"));
    ASSERT_TRUE(wait_for_heads(heads + 1));
    // The answer is under way (its head is written) and stalls on the reader.
    const std::string head = reader->read_until("\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    for (int i = 0; i < 6000 && host_->load().blocked_writes == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(host_->load().blocked_writes, 1u);
    ASSERT_TRUE(row.clear_chat ? photos_.clear_chat(row.fid) : photos_.delete_message(row.fid));
    bool closed = false;
    const std::string rest = reader->read_to_end(closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kPhotoBytes)), std::string::npos) << head;
    EXPECT_LT(rest.size() + head.size() - head.find("\r\n\r\n") - 4, kPhotoBytes);
    // What still reaches the reader was on its way: the piece in hand and what the socket held.
    EXPECT_LE(rest.size(), kPiece + kSendQueueBound);
  }
}

// A source whose reads wait until the test lets them go, as a stalled disk does.
class StalledBody final : public BodySource {
 public:
  explicit StalledBody(std::shared_future<void> release) : release_(std::move(release)) {}
  std::uint64_t size() const override { return 1000; }
  Result<std::size_t> read(std::uint64_t, std::span<char> into) override {
    if (!entered_.exchange(true)) reading_.set_value();
    release_.wait();
    std::fill(into.begin(), into.end(), 's');
    return into.size();
  }
  std::future<void> reading() { return reading_.get_future(); }

 private:
  std::shared_future<void> release_;
  std::atomic<bool> entered_{false};
  std::promise<void> reading_{};
};

// A read that stalls on the disk holds up only its own answer: other downloads, the page's files
// and calls are answered meanwhile, and the stalled answer goes out whole once the read comes back.
TEST_F(LoopbackHostTest, AStalledDiskReadHoldsUpNoOtherConnection) {
  std::promise<void> release;
  auto stalled = std::make_shared<StalledBody>(release.get_future().share());
  std::future<void> reading = stalled->reading();
  LoopbackOptions options;
  options.download = [stalled](std::string_view fid) -> Result<Download> {
    if (fid == "stalled") return Download{.name = "stalled.bin", .body = stalled};
    return Download{.name = "other.bin", .body = text_body("other")};
  };
  options.dispatch = [](std::string_view, std::string_view, app::Responder responder) {
    responder(std::string("\"answered\""));
    return true;
  };
  start(std::move(options));
  // The read is let go on every way out of the test, so that the host can stop whatever failed.
  bool released = false;
  const auto let_go = [&] {
    if (!std::exchange(released, true)) release.set_value();
  };
  const std::shared_ptr<void> on_exit(nullptr, [&](void*) { let_go(); });
  RawConnection slow(port_);
  slow.send_text("GET /_shell/download/stalled HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() + "\r\n\r\n");
  reading.wait();
  {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    auto other = client.Get("/_shell/download/other", httplib::Headers{{"Cookie", cookie()}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "other");
    auto page = client.Get("/app.js", httplib::Headers{{"Cookie", cookie()}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
  auto answered = call("about");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "\"answered\"");
  let_go();
  const std::string got = slow.read_until(std::string(1000, 's'));
  EXPECT_NE(got.find("\r\n\r\n" + std::string(1000, 's')), std::string::npos);
}

// What the kernel holds to send on the host's end (`port`) of each open connection from one of
// `peers` (the other ends' ports), by peer, from /proc/net/tcp. The table is the whole machine's,
// and the kernel hands it out a page at a time while other processes open and close connections,
// so a row can come twice or be missed in one reading: rows are matched by both ends, and the
// table is read again until every peer's row was seen.
std::map<std::uint16_t, std::size_t> send_queues(std::uint16_t port, const std::set<std::uint16_t>& peers) {
  std::map<std::uint16_t, std::size_t> queues;
  for (int reading = 0; reading < 100 && queues.size() < peers.size(); ++reading) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the titles
    while (std::getline(table, line)) {
      unsigned local_port = 0;
      unsigned remote_port = 0;
      unsigned state = 0;
      unsigned long sending = 0;
      constexpr unsigned kEstablished = 1;
      if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx", &local_port, &remote_port, &state, &sending) != 4 ||
          local_port != port || state != kEstablished || peers.count(static_cast<std::uint16_t>(remote_port)) == 0) {
        continue;
      }
      queues[static_cast<std::uint16_t>(remote_port)] = sending;
    }
  }
  return queues;
}

// Cookie-only readers that pipeline requests for a file and read nothing hold little of the
// kernel's memory: each connection's send queue stays within the host's bound, whether the file
// is larger than a queue of megabytes or small enough for several answers to fit in one, since
// the host's sockets take more only once what they hold has been sent: an answer waits on its
// reader, and the next request is not read meanwhile. The page's call on a new connection is
// answered.
TEST_F(ReceivedPhotosHostTest, PipelinedReadersKeepTheirSendQueuesSmall) {
  constexpr std::size_t kReaders = 16;
  constexpr std::size_t kPipelined = 20;
  struct Row {
    const char* what;
    std::string fid;
    std::size_t bytes;
  };
  const std::vector<Row> rows = {
      {"a file larger than the queue", "photo00001", static_cast<std::size_t>(core::kMaxFileSize)},
      {"a file whose answer fits in the queue", "photo00002", 16 * 1024},
  };
  for (const Row& row : rows) ASSERT_TRUE(photos_.add(row.fid, pattern_bytes(row.bytes, 7)));
  start_over_photos();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::uint64_t heads = host_->load().heads;
    std::string requests;
    for (std::size_t i = 0; i < kPipelined; ++i) requests += get("/kormedia/" + row.fid);
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (std::size_t i = 0; i < kReaders; ++i) {
      readers.push_back(stalled_reader(port_));
      ASSERT_TRUE(readers.back()->connected());
      readers.back()->send_text(requests);
    }
    ASSERT_TRUE(wait_for_heads(heads + kReaders));
    // Every answer waits on its reader.
    for (int i = 0; i < 6000 && host_->load().blocked_writes < kReaders; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(host_->load().blocked_writes, kReaders);
    EXPECT_EQ(host_->load().heads, heads + kReaders) << "a next request was read before its answer left";
    std::set<std::uint16_t> peers;
    for (const auto& reader : readers) peers.insert(reader->local_port());
    const std::map<std::uint16_t, std::size_t> queues = send_queues(port_, peers);
    EXPECT_EQ(queues.size(), kReaders);
    std::size_t most = 0;
    for (const auto& [peer, queue] : queues) most = std::max(most, queue);
    EXPECT_LE(most, kSendQueueBound);
    auto answered = call("about");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    readers.clear();
    ASSERT_TRUE(wait_for_connections(0));
  }
}

// An answer's open file counts against the connections' cap as a connection does: slow
// cookie-only readers of a photo, one after another, never hold more descriptors than the cap,
// connections and open files together (the oldest make way), and the page's call is answered.
TEST_F(ReceivedPhotosHostTest, AnAnswersOpenFileCountsAgainstTheCap) {
  constexpr std::size_t kCap = 8;
  ASSERT_TRUE(photos_.add("photo00001", pattern_bytes(static_cast<std::size_t>(core::kMaxFileSize), 8)));
  start_over_photos([](LoopbackOptions& options) {
    options.max_connections = kCap;
    // None of them is closed for its slowness here.
    options.head_timeout = std::chrono::minutes(10);
    options.idle_timeout = std::chrono::minutes(10);
  });
  const std::filesystem::path photo = photos_.file("photo00001");
  // The connections and the descriptors open on the photo, as the process holds them.
  const auto descriptors = [&] {
    std::size_t open = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path(), unreadable) == photo) ++open;
    }
    return host_->load().connections + open;
  };
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (std::size_t i = 0; i < 2 * kCap; ++i) {
    readers.push_back(stalled_reader(port_));
    ASSERT_TRUE(readers.back()->connected());
    readers.back()->send_text(get("/kormedia/photo00001"));
    // Its answer has begun (or it made way at once).
    readers.back()->read_until("\r\n\r\n");
    // A connection that made way closes its file once its answer ends; the wait's limit only
    // keeps a broken host from hanging the test.
    for (int wait = 0; wait < 6000 && descriptors() > kCap; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_LE(descriptors(), kCap) << i;
  }
  auto answered = call("about");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

// A disk that stops answering, under the production hooks: an open of a file named in
// `hung_opens` never returns, and a read of one named in `hung_reads`, or the close of one named
// in `hung_closes` (network and FUSE file systems flush on close), waits, until `release`.
// Shared with the hooks' calls, which may outlast the host that made them.
class HungDisk : public std::enable_shared_from_this<HungDisk> {
 public:
  std::set<std::string> hung_opens{};
  std::set<std::string> hung_reads{};
  std::set<std::string> hung_closes{};

  MediaDisk disk() {
    auto self = shared_from_this();
    return MediaDisk{.open_media =
                         [self](app::AppState* app, const app::MediaRequest& request) {
                           const auto id = core::media_request_id(request.path);
                           if (id && self->hung_opens.count(std::string(*id)) > 0) self->hold(self->opens_);
                           return app::open_media_response(app, request);
                         },
                     .open_file = [self](const std::string& path) -> Result<std::shared_ptr<BodySource>> {
                       const std::string name = std::filesystem::path(path).filename().string();
                       if (self->hung_opens.count(name) > 0) self->hold(self->opens_);
                       auto body = open_file_body(path);
                       const bool read_hangs = self->hung_reads.count(name) > 0;
                       const bool close_hangs = self->hung_closes.count(name) > 0;
                       if (!body || (!read_hangs && !close_hangs)) return body;
                       return std::shared_ptr<BodySource>(
                           std::make_shared<HeldBody>(self, std::move(*body), read_hangs, close_hangs));
                     }};
  }
  // Waits until `opens` opens, `reads` reads and `closes` closes are held; the wait's limit only
  // keeps a broken host from hanging the test.
  bool wait_for(std::size_t opens, std::size_t reads, std::size_t closes = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return opens_ >= opens && reads_ >= reads && closes_ >= closes; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  class HeldBody final : public BodySource {
   public:
    HeldBody(std::shared_ptr<HungDisk> disk, std::shared_ptr<BodySource> file, bool read_hangs, bool close_hangs)
        : disk_(std::move(disk)), file_(std::move(file)), read_hangs_(read_hangs), close_hangs_(close_hangs) {}
    ~HeldBody() override {
      if (close_hangs_) disk_->hold(disk_->closes_);
    }
    HeldBody(const HeldBody&) = delete;
    HeldBody& operator=(const HeldBody&) = delete;
    std::uint64_t size() const override { return file_->size(); }
    std::size_t open_files() const override { return file_->open_files(); }
    Result<std::size_t> read(std::uint64_t offset, std::span<char> into) override {
      if (read_hangs_) disk_->hold(disk_->reads_);
      return file_->read(offset, into);
    }

   private:
    std::shared_ptr<HungDisk> disk_;
    std::shared_ptr<BodySource> file_;
    bool read_hangs_;
    bool close_hangs_;
  };

  void hold(std::size_t& count) {
    std::unique_lock lock(mutex_);
    ++count;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::mutex mutex_{};
  std::condition_variable changed_{};
  std::size_t opens_ = 0;
  std::size_t reads_ = 0;
  std::size_t closes_ = 0;
  bool released_ = false;
};

// A disk that stops answering holds up only the answers that wait on it. With opens that never
// return and many more media requests for the same files, with reads that never return, or with an
// answer's close that never returns (a download's, sent whole), the page's calls, its stream's ticket,
// the page and its files, a media request and a download of a file that is not there, and a whole
// download of another file are all answered; the requests on the hung files are answered 503 once
// their wait is over (those whose first read hangs too: their heads wait for it); and the host
// stops, all while the disk still hangs.
TEST_F(ReceivedPhotosHostTest, AHungDiskHoldsUpOnlyItsOwnAnswers) {
  const std::string healthy = pattern_bytes(1024 * 1024, 5);
  ASSERT_TRUE(photos_.add("photo00001", healthy));
  enum class Hangs { kOpens, kReads, kCloses };
  struct Row {
    const char* what;
    const char* route;              // where the requests on the hung files go
    std::vector<std::string> hung;  // each asked for once, and held on the disk
    Hangs hangs;
    std::size_t waiting;  // more requests for the hung files, past those held
    std::size_t bytes;    // of each hung file
  };
  const std::vector<Row> rows = {
      {"two hung opens and 70 media requests waiting on them",
       "/kormedia/",
       {"photo00091", "photo00092"},
       Hangs::kOpens,
       70,
       256 * 1024},
      {"four hung reads and 40 downloads waiting on them",
       "/_shell/download/",
       {"photo00081", "photo00082", "photo00083", "photo00084"},
       Hangs::kReads,
       40,
       256 * 1024},
      // Small enough to be sent whole into the sockets, unread.
      {"a hung close of a download sent whole and 10 downloads waiting on it",
       "/_shell/download/",
       {"photo00071"},
       Hangs::kCloses,
       10,
       16 * 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const std::string& fid : row.hung) ASSERT_TRUE(photos_.add(fid, pattern_bytes(row.bytes, 6)));
    auto hung = std::make_shared<HungDisk>();
    const std::set<std::string> hung_files(row.hung.begin(), row.hung.end());
    (row.hangs == Hangs::kOpens   ? hung->hung_opens
     : row.hangs == Hangs::kReads ? hung->hung_reads
                                  : hung->hung_closes) = hung_files;
    std::future<void> stopped;
    // The disk comes back on every way out of the row (before a stop under way is waited for), so
    // that the host can end whatever failed.
    const std::shared_ptr<void> release_on_exit(nullptr, [hung](void*) { hung->release(); });
    start_over_photos(
        [](LoopbackOptions& options) {
          options.file_wait = std::chrono::milliseconds(1000);
          options.disk_grace = std::chrono::milliseconds(100);
        },
        hung->disk());

    std::vector<std::unique_ptr<RawConnection>> on_hung;
    for (std::size_t i = 0; i < row.hung.size() + row.waiting; ++i) {
      on_hung.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(on_hung.back()->connected());
      on_hung.back()->send_text(get(row.route + row.hung[i % row.hung.size()]));
      if (i + 1 == row.hung.size()) {
        const auto held = [&](Hangs hangs) { return row.hangs == hangs ? row.hung.size() : 0; };
        ASSERT_TRUE(hung->wait_for(held(Hangs::kOpens), held(Hangs::kReads), held(Hangs::kCloses)));
      }
    }
    ASSERT_TRUE(wait_for_heads(on_hung.size()));

    for (const char* command : {"about", "snapshot"}) {
      auto answered = call(command);
      ASSERT_TRUE(answered) << command;
      EXPECT_EQ(answered->status, 200) << command;
    }
    auto ticket = fetch_ticket();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->status, 200);
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    const httplib::Headers with_cookie{{"Cookie", cookie()}};
    for (const char* page_file : {"/", "/app.js"}) {
      auto got = client.Get(page_file, with_cookie);
      ASSERT_TRUE(got) << page_file;
      EXPECT_EQ(got->status, 200) << page_file;
    }
    for (const char* missing : {"/kormedia/photo00404", "/_shell/download/photo00404"}) {
      auto gone = client.Get(missing, with_cookie);
      ASSERT_TRUE(gone) << missing;
      EXPECT_EQ(gone->status, 404) << missing;
    }
    auto whole = client.Get("/_shell/download/photo00001", with_cookie);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == healthy);

    // A request whose file does not open, or whose body's first piece is not read, in its time is
    // told so and lets go of it: never a head with no body after it. An answer whose close hangs
    // has sent its head, and its body.
    for (std::size_t i = 0; i < on_hung.size(); ++i) {
      const std::string head = on_hung[i]->read_until("\r\n\r\n");
      const bool begun = row.hangs == Hangs::kCloses && i < row.hung.size();
      ASSERT_EQ(head.rfind(begun ? "HTTP/1.1 200" : "HTTP/1.1 503", 0), 0u) << i << ": " << head.substr(0, 100);
    }
    stopped = std::async(std::launch::async, [this] { host_->stop(); });
    // The limit only keeps a stop that waits for the disk from hanging the test.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop waits for the disk";
  }
}

// A stop, and the host's end after it, never wait for a file to close: with one answer's close
// hung (its disk flushes and stopped answering) and another answer of the same file under way,
// waiting for the file's turn to read on, both return while the disk still hangs.
TEST_F(ReceivedPhotosHostTest, StopAndTheHostsEndNeverWaitForAFileToClose) {
  // More than the sockets between the host and a stalled reader take.
  ASSERT_TRUE(photos_.add("photo00071", pattern_bytes(static_cast<std::size_t>(core::kMaxFileSize), 6)));
  auto hung = std::make_shared<HungDisk>();
  hung->hung_closes = {"photo00071"};
  std::future<void> ended;
  // The disk comes back on every way out of the test (before an end under way is waited for).
  const std::shared_ptr<void> release_on_exit(nullptr, [hung](void*) { hung->release(); });
  start_over_photos([](LoopbackOptions& options) { options.disk_grace = std::chrono::milliseconds(100); },
                    hung->disk());
  // An answer under way, waiting on its reader.
  auto under_way = stalled_reader(port_);
  ASSERT_TRUE(under_way->connected());
  under_way->send_text(get("/_shell/download/photo00071"));
  const std::string head = under_way->read_until("\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 100);
  // Another, read whole: its close hangs, and holds the file's turn.
  RawConnection whole(port_);
  whole.send_text(get("/_shell/download/photo00071", "\r\nConnection: close"));
  bool closed = false;
  whole.read_to_end(closed);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(hung->wait_for(0, 0, 1));
  // The first reader reads on: its answer's next read waits for the file's turn.
  for (int i = 0; i < 6000 && host_->load().disk_jobs < 2; ++i) {
    under_way->drop_arrived();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(host_->load().disk_jobs, 2u);
  ended = std::async(std::launch::async, [this] {
    host_->stop();
    host_.reset();
  });
  // The limit only keeps an end that waits for the disk from hanging the test.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the end waits for the disk";
}

// A disk whose reads are slow (each about 300 ms, or between `fastest` and `slowest`, as a network
// or FUSE file system may be) once `slow_down` was called, under the production hooks' downloads
// and media answers. It notes in order when each file it hands out is opened and read. Shared with
// the hooks' calls, which may outlast the host that made them.
class SlowDisk : public std::enable_shared_from_this<SlowDisk> {
 public:
  // What the disk did: the file it handed out (by its order of opening, and its length) was opened,
  // or was read from `offset`.
  struct Event {
    std::size_t file = 0;
    std::uint64_t length = 0;
    bool opened = false;
    std::uint64_t offset = 0;
  };

  explicit SlowDisk(std::chrono::milliseconds fastest = std::chrono::milliseconds(300),
                    std::chrono::milliseconds slowest = std::chrono::milliseconds(300))
      : fastest_(fastest), slowest_(slowest) {}

  MediaDisk disk() {
    auto self = shared_from_this();
    return MediaDisk{
        .open_file = [self](const std::string& path) -> Result<std::shared_ptr<BodySource>> {
          auto body = open_file_body(path);
          if (!body) return body;
          return self->slowed(std::move(*body));
        },
        .read_file = [self](int fd, std::uint64_t offset, std::uint64_t length) -> Result<std::shared_ptr<BodySource>> {
          auto body = file_body(fd, offset, length);
          if (!body) return body;
          return self->slowed(std::move(*body));
        }};
  }
  void slow_down() { slow_ = true; }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  class SlowBody final : public BodySource {
   public:
    SlowBody(std::shared_ptr<SlowDisk> disk, std::shared_ptr<BodySource> file, std::size_t number)
        : disk_(std::move(disk)), file_(std::move(file)), number_(number) {}
    std::uint64_t size() const override { return file_->size(); }
    std::size_t open_files() const override { return file_->open_files(); }
    Result<std::size_t> read(std::uint64_t offset, std::span<char> into) override {
      disk_->note(Event{.file = number_, .length = size(), .opened = false, .offset = offset});
      if (disk_->slow_) std::this_thread::sleep_for(disk_->read_time());
      return file_->read(offset, into);
    }

   private:
    std::shared_ptr<SlowDisk> disk_;
    std::shared_ptr<BodySource> file_;
    std::size_t number_;
  };

  std::shared_ptr<BodySource> slowed(std::shared_ptr<BodySource> file) {
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      number = opened_++;
      events_.push_back(Event{.file = number, .length = file->size(), .opened = true, .offset = 0});
    }
    return std::make_shared<SlowBody>(shared_from_this(), std::move(file), number);
  }
  void note(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::chrono::milliseconds read_time() {
    std::lock_guard lock(mutex_);
    return std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(fastest_.count(), slowest_.count())(random_));
  }

  const std::chrono::milliseconds fastest_;
  const std::chrono::milliseconds slowest_;
  std::atomic<bool> slow_{false};
  std::mutex mutex_{};
  std::mt19937 random_{7};
  std::size_t opened_ = 0;
  std::vector<Event> events_{};
};

// On a slow disk, readers of a photo never keep the page's own new request for it waiting past
// its wait: however many read it, the request is answered, not 503. (Each read takes the file's
// turn; a new request's open goes ahead of the reads waiting for it.)
TEST_F(ReceivedPhotosHostTest, ReadersOfAPhotoOnASlowDiskNeverKeepANewRequestForItWaiting) {
  ASSERT_TRUE(photos_.add("photo00001", pattern_bytes(static_cast<std::size_t>(core::kMaxFileSize), 9)));
  for (const std::size_t readers : {0, 8, 20}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    auto slow = std::make_shared<SlowDisk>();
    start_over_photos(
        [](LoopbackOptions& options) {
          // Longer than a read and an open, shorter than the reads of eight readers one after another.
          options.file_wait = std::chrono::milliseconds(1500);
        },
        slow->disk());
    // The readers' answers begin while the disk is quick, and wait on their readers.
    std::vector<std::unique_ptr<RawConnection>> reading;
    for (std::size_t i = 0; i < readers; ++i) {
      reading.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(reading.back()->connected());
      reading.back()->send_text(get("/_shell/download/photo00001"));
      const std::string head = reading.back()->read_until("\r\n\r\n");
      ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << head.substr(0, 100);
    }
    // The disk slows down, and the readers read: each has a read of the photo under way or waiting
    // for its turn.
    slow->slow_down();
    std::atomic<bool> done{false};
    std::thread drain([&] {
      while (!done) {
        for (const auto& reader : reading) reader->drop_arrived();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const std::shared_ptr<void> join_on_exit(nullptr, [&](void*) {
      done = true;
      drain.join();
    });
    for (int i = 0; i < 6000 && host_->load().disk_jobs < readers; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(host_->load().disk_jobs, readers);
    RawConnection page(port_);
    page.send_text(get("/kormedia/photo00001"));
    const std::string head = page.read_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 100);
  }
}

// On a slow disk, with readers looping on a photo, the page's request for it ends whole or with a
// 503 within its wait, every time, never a head with no body after it: its head goes out only with
// the first piece of its body, read in the turn of its opening, ahead of the readers' reads. Each
// read takes 5 to 100 ms here and the wait is 250 ms, where a network or FUSE file system may take
// 0.1 to 2 s a read beside the host's 5 s, so that the rows run in moments. The page asks for the
// photo's first 64 KiB, one piece, as a player may.
TEST_F(ReceivedPhotosHostTest, OnASlowDiskAPhotosHeadComesWithItsBody) {
  constexpr std::size_t kPhotoBytes = 256 * 1024;
  constexpr std::size_t kAsked = 64 * 1024;
  constexpr int kAsks = 5;
  ASSERT_TRUE(photos_.add("photo00001", pattern_bytes(kPhotoBytes, 4)));
  std::size_t opened = 0;  // the page's answers opened, in all the rows
  for (const std::size_t readers : {8, 32}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    auto slow = std::make_shared<SlowDisk>(std::chrono::milliseconds(5), std::chrono::milliseconds(100));
    start_over_photos([](LoopbackOptions& options) { options.file_wait = std::chrono::milliseconds(250); },
                      slow->disk());
    slow->slow_down();
    {
      // Cookie-only readers, each asking for the whole photo again as soon as it has come.
      CookieHolder reading(port_, readers, get("/kormedia/photo00001"), readers);
      ASSERT_TRUE(wait_for_load([&](const LoopbackLoad& load) { return load.disk_jobs >= readers; }));
      for (int i = 0; i < kAsks; ++i) {
        RawConnection page(port_);
        page.send_text(get("/kormedia/photo00001", "\r\nRange: bytes=0-" + std::to_string(kAsked - 1)));
        std::size_t body = 0;
        const int status = page.read_answer(&body);
        EXPECT_TRUE((status == 206 && body == kAsked) || status == 503) << i << ": " << status << ", " << body;
      }
    }
    // Each of the page's answers that was opened was read next, before any reader's read.
    const std::vector<SlowDisk::Event> events = slow->events();
    for (std::size_t at = 0; at < events.size(); ++at) {
      if (!events[at].opened || events[at].length != kAsked) continue;
      ++opened;
      ASSERT_LT(at + 1, events.size());
      EXPECT_TRUE(!events[at + 1].opened && events[at + 1].file == events[at].file && events[at + 1].offset == 0)
          << "the page's answer " << events[at].file << " was read after another's";
    }
  }
  EXPECT_GT(opened, 0u);
}

// More files hung than the host has disk threads: the jobs past them wait on the host for a thread,
// and one whose wait is over lets go of what it held, so a run of requests for other files, each
// answered 503 once its wait is over, leaves the host holding no more than the stalled work. Once
// the disk comes back, the jobs that waited for a thread are run in turn, and every answer is had.
TEST_F(ReceivedPhotosHostTest, DiskWorkPastTheDiskThreadsIsHeldOnlyWhileItWaits) {
  const std::string healthy = pattern_bytes(64 * 1024, 7);
  ASSERT_TRUE(photos_.add("photo00001", healthy));
  // More than the host's disk threads; none of them is a photo.
  constexpr std::size_t kStalled = 40;
  constexpr std::size_t kMissing = 40;
  const auto id = [](std::size_t first, std::size_t i) {
    const std::string digits = std::to_string(first + i);
    return "photo" + std::string(5 - digits.size(), '0') + digits;
  };
  const auto hang_all = [&](std::size_t count) {
    auto hung = std::make_shared<HungDisk>();
    for (std::size_t i = 0; i < count; ++i) hung->hung_opens.insert(id(10000, i));
    return hung;
  };
  // Waits until the host holds `count` jobs on files; the wait's limit only keeps a broken host from
  // hanging the test.
  const auto wait_for_disk_jobs = [&](std::size_t count) {
    return wait_for_load([count](const LoopbackLoad& load) { return load.disk_jobs == count; });
  };
  const auto ask = [&](std::vector<std::unique_ptr<RawConnection>>& into, const std::string& path) {
    into.push_back(std::make_unique<RawConnection>(port_));
    into.back()->send_text(get(path));
    return into.back()->connected();
  };

  {
    SCOPED_TRACE("waits that are over");
    auto hung = hang_all(kStalled);
    const std::shared_ptr<void> release_on_exit(nullptr, [hung](void*) { hung->release(); });
    start_over_photos([](LoopbackOptions& options) { options.file_wait = std::chrono::milliseconds(200); },
                      hung->disk());
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (std::size_t i = 0; i < kStalled; ++i) ASSERT_TRUE(ask(stalled, "/kormedia/" + id(10000, i)));
    ASSERT_TRUE(hung->wait_for(1, 0));
    for (std::size_t i = 0; i < kStalled; ++i) {
      const std::string head = stalled[i]->read_until("\r\n\r\n");
      ASSERT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << i << ": " << head.substr(0, 100);
    }
    const std::size_t held = host_->load().disk_jobs;
    EXPECT_LE(held, kStalled);
    // Each missing file is asked for twice: the second waits for the first's turn.
    std::vector<std::unique_ptr<RawConnection>> missing;
    for (std::size_t i = 0; i < kMissing; ++i) ASSERT_TRUE(ask(missing, "/_shell/download/" + id(20000, i / 2)));
    for (std::size_t i = 0; i < kMissing; ++i) {
      const std::string head = missing[i]->read_until("\r\n\r\n");
      ASSERT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << i << ": " << head.substr(0, 100);
    }
    EXPECT_EQ(host_->load().disk_jobs, held);
    auto answered = call("about");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);

    // The disk comes back: every thread is free again, and no file is left without its turn.
    hung->release();
    ASSERT_TRUE(wait_for_disk_jobs(0));
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    const httplib::Headers with_cookie{{"Cookie", cookie()}};
    auto whole = client.Get("/_shell/download/photo00001", with_cookie);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == healthy);
    for (const std::string& path : {"/_shell/download/" + id(20000, 0), "/kormedia/" + id(10000, kStalled - 1)}) {
      auto gone = client.Get(path, with_cookie);
      ASSERT_TRUE(gone) << path;
      EXPECT_EQ(gone->status, 404) << path;
    }
  }
  {
    SCOPED_TRACE("waits not over when the disk comes back");
    auto hung = hang_all(kStalled);
    const std::shared_ptr<void> release_on_exit(nullptr, [hung](void*) { hung->release(); });
    // No wait ends here before the disk comes back: the limit only keeps a broken host from hanging
    // the test.
    start_over_photos([](LoopbackOptions& options) { options.file_wait = std::chrono::seconds(60); }, hung->disk());
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (std::size_t i = 0; i < kStalled; ++i) ASSERT_TRUE(ask(stalled, "/kormedia/" + id(10000, i)));
    ASSERT_TRUE(wait_for_disk_jobs(kStalled));
    hung->release();
    for (std::size_t i = 0; i < kStalled; ++i) {
      const std::string head = stalled[i]->read_until("\r\n\r\n");
      ASSERT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << i << ": " << head.substr(0, 100);
    }
  }
}

// Stats that never return, as on a file system that stopped answering (a network or FUSE file
// system holding its files' attributes): a stat of a name in `hang` waits until `release`,
// whoever makes it. It is the door every stat of the program goes through (fstatat, below), so
// the code under test meets the hang exactly where a real one would stop it; other names pass.
class HungStats {
 public:
  static HungStats& shared() {
    static HungStats* const stats = new HungStats();  // never destroyed: stats may come at exit
    return *stats;
  }
  void hang(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
    armed_ = true;
  }
  // Waits until `count` stats are held; the wait's limit only keeps a broken host from hanging
  // the test.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ >= count; });
  }
  // A stat of `name` fails with `error` (EIO: a failing stick, a network home that timed out)
  // until `release`.
  void fail(const std::string& name, int error) {
    std::lock_guard lock(mutex_);
    failing_[name] = error;
    armed_ = true;
  }
  // Every held stat goes on, and no name hangs or fails any longer.
  void release() {
    std::lock_guard lock(mutex_);
    names_.clear();
    failing_.clear();
    armed_ = false;
    held_ = 0;
    changed_.notify_all();
  }
  // The error the stat of `path` fails with, or 0 when it goes on.
  int pass(const char* path) {
    if (!armed_.load() || path == nullptr) return 0;
    const std::string name = std::filesystem::path(path).filename().string();
    std::unique_lock lock(mutex_);
    if (const auto failing = failing_.find(name); failing != failing_.end()) return failing->second;
    if (names_.count(name) == 0) return 0;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return names_.count(name) == 0; });
    return 0;
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_{};
  std::condition_variable changed_{};
  std::set<std::string> names_{};
  std::map<std::string, int> failing_{};
  std::size_t held_ = 0;
};

// A file whose stat hangs holds up only its own answers: no lock that another answer or a call
// takes waits on it. While a media answer's or a download's stat of one photo hangs, the page's
// snapshot (which lists the media folder, the hung photo among its files), the page itself, the
// ticket, and the other photo's media answer and download are answered; the request on the hung
// photo is answered 503 once its wait is over; and the host stops, all while the stat still hangs.
TEST_F(ReceivedPhotosHostTest, AHungStatHoldsUpOnlyItsOwnFilesAnswers) {
  const std::string healthy = pattern_bytes(64 * 1024, 8);
  ASSERT_TRUE(photos_.add("photo00001", healthy));
  struct Row {
    const char* route;  // where the request on the hung photo goes
    const char* hung;
  };
  for (const Row& row : {Row{"/kormedia/", "photo00071"}, Row{"/_shell/download/", "photo00072"}}) {
    SCOPED_TRACE(row.route);
    ASSERT_TRUE(photos_.add(row.hung, pattern_bytes(1000, 9)));
    // The snapshot lists the folder afresh, as it does after a file comes in.
    photos_.forget_listing();
    HungStats& stats = HungStats::shared();
    stats.hang(row.hung);
    std::future<void> stopped;
    // The disk comes back on every way out of the row (before a stop under way is waited for), so
    // that the host can end whatever failed.
    const std::shared_ptr<void> release_on_exit(nullptr, [&stats](void*) { stats.release(); });
    start_over_photos([](LoopbackOptions& options) {
      options.file_wait = std::chrono::milliseconds(1000);
      options.disk_grace = std::chrono::milliseconds(100);
    });
    RawConnection on_hung(port_);
    ASSERT_TRUE(on_hung.connected());
    on_hung.send_text(get(std::string(row.route) + row.hung));
    ASSERT_TRUE(stats.wait_for(1));

    auto snapshot = call("snapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->status, 200);
    EXPECT_NE(snapshot->body.find(row.hung), std::string::npos) << "the listing names the hung photo";
    auto ticket = fetch_ticket();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->status, 200);
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    const httplib::Headers with_cookie{{"Cookie", cookie()}};
    auto page = client.Get("/", with_cookie);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    for (const char* other : {"/kormedia/photo00001", "/_shell/download/photo00001"}) {
      auto whole = client.Get(other, with_cookie);
      ASSERT_TRUE(whole) << other;
      EXPECT_EQ(whole->status, 200) << other;
      EXPECT_TRUE(whole->body == healthy) << other;
    }

    const std::string head = on_hung.read_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head.substr(0, 100);
    stopped = std::async(std::launch::async, [this] { host_->stop(); });
    // The limit only keeps a stop that waits for the disk from hanging the test.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop waits for the disk";
  }
}

// A file whose first read fails, as on a failing stick, or one emptied or removed between its
// opening and its first read: the answer is the host's sentence in place of its head, 503 (the
// page asks again) or 410 for a file that was removed, never a 200 or 206 head with nothing or a
// cut after it. Over the production hooks, the fault put in at the disk's door to the file.
TEST_F(ReceivedPhotosHostTest, AFirstReadThatFailsIsAnsweredWithTheSentenceNeverAHead) {
  enum class Fault { kIoError, kEmpty, kRemoved, kRemovedBeforeOpening, kNotHandedOver };
  // The file as opened, whose reads fail with an I/O error or find nothing.
  class FaultyBody final : public BodySource {
   public:
    FaultyBody(std::shared_ptr<BodySource> file, Fault fault) : file_(std::move(file)), fault_(fault) {}
    std::uint64_t size() const override { return file_->size(); }
    std::size_t open_files() const override { return file_->open_files(); }
    Result<std::size_t> read(std::uint64_t offset, std::span<char> into) override {
      if (fault_ == Fault::kIoError) return fail(Errc::kIo, "Input/output error");
      if (fault_ == Fault::kEmpty) return std::size_t{0};
      return file_->read(offset, into);
    }

   private:
    std::shared_ptr<BodySource> file_;
    Fault fault_;
  };
  const auto disk = [this](Fault fault) {
    const std::filesystem::path folder = photos_.file("x").parent_path();
    const auto faulty = [fault](Result<std::shared_ptr<BodySource>> body) -> Result<std::shared_ptr<BodySource>> {
      if (!body) return body;
      return std::shared_ptr<BodySource>(std::make_shared<FaultyBody>(std::move(*body), fault));
    };
    return MediaDisk{.open_media =
                         [fault, folder](app::AppState* app, const app::MediaRequest& request) {
                           app::MediaResponse response = app::open_media_response(app, request);
                           const auto id = core::media_request_id(request.path);
                           if (fault == Fault::kRemoved && id) std::filesystem::remove(folder / std::string(*id));
                           return response;
                         },
                     .open_file =
                         [fault, faulty](const std::string& path) {
                           if (fault == Fault::kRemovedBeforeOpening) std::filesystem::remove(path);
                           auto body = open_file_body(path);
                           if (fault == Fault::kRemoved) std::filesystem::remove(path);
                           return faulty(std::move(body));
                         },
                     .read_file = [fault, faulty](int fd, std::uint64_t offset,
                                                  std::uint64_t length) -> Result<std::shared_ptr<BodySource>> {
                       if (fault == Fault::kNotHandedOver) {
                         ::close(fd);
                         return fail(Errc::kIo, "Input/output error");
                       }
                       return faulty(file_body(fd, offset, length));
                     }};
  };
  struct Row {
    const char* what;
    Fault fault;
    const char* route;
    const char* range;  // a Range field, or none
    int status;
    std::string_view text;
  };
  const Row rows[] = {
      {"a read error, whole photo", Fault::kIoError, "/kormedia/", nullptr, 503, kFileUnreadText},
      {"a read error, a range of the photo", Fault::kIoError, "/kormedia/", "bytes=10-", 503, kFileUnreadText},
      {"a read error, a download", Fault::kIoError, "/_shell/download/", nullptr, 503, kFileUnreadText},
      {"nothing read, whole photo", Fault::kEmpty, "/kormedia/", nullptr, 503, kFileUnreadText},
      {"nothing read, a download", Fault::kEmpty, "/_shell/download/", nullptr, 503, kFileUnreadText},
      {"removed, whole photo", Fault::kRemoved, "/kormedia/", nullptr, 410, kFileRemovedText},
      {"removed, a range of the photo", Fault::kRemoved, "/kormedia/", "bytes=0-99", 410, kFileRemovedText},
      {"removed, a download", Fault::kRemoved, "/_shell/download/", nullptr, 410, kFileRemovedText},
      {"removed before its opening, a download", Fault::kRemovedBeforeOpening, "/_shell/download/", nullptr, 410,
       kFileRemovedText},
      {"its opened file not handed over, a photo", Fault::kNotHandedOver, "/kormedia/", nullptr, 503, ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string fid = "first" + std::to_string(10000 + n++);
    ASSERT_TRUE(photos_.add(fid, pattern_bytes(100 * 1024, 6)));
    start_over_photos({}, disk(row.fault));
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers fields{{"Cookie", cookie()}};
    if (row.range != nullptr) fields.emplace("Range", row.range);
    auto answer = client.Get(std::string(row.route) + fid, fields);
    ASSERT_TRUE(answer) << "a head went out and its body was cut: " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, row.status);
    EXPECT_EQ(answer->body, row.text);
  }
}

// Only a file that is not there is gone: one whose look fails with an I/O error (a failing stick,
// a network home that timed out, a file system restarting) may well be there, and is answered 503,
// a photo's and a download's alike, never with "no longer"; a missing one is 410. The fault is put
// in at the program's own door to the stat (see HungStats).
TEST_F(ReceivedPhotosHostTest, OnlyAFileThatIsNotThereIsAnsweredGone) {
  struct Row {
    const char* what;
    const char* route;
    bool missing;  // else its stat fails with EIO
    int status;
    std::string_view text;
  };
  const Row rows[] = {
      {"a photo whose stat fails", "/kormedia/", false, 503, ""},
      {"a download whose stat fails", "/_shell/download/", false, 503, kFileUnreadText},
      {"a missing photo", "/kormedia/", true, 410, ""},
      {"a missing download", "/_shell/download/", true, 410, kFileRemovedText},
  };
  start_over_photos();
  HungStats& stats = HungStats::shared();
  const std::shared_ptr<void> release_on_exit(nullptr, [&stats](void*) { stats.release(); });
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string fid = "stat" + std::to_string(100000 + n++);
    ASSERT_TRUE(photos_.add(fid, pattern_bytes(1000, 2)));
    if (row.missing) {
      std::filesystem::remove(photos_.file(fid));
    } else {
      stats.fail(fid, EIO);
    }
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    auto answer = client.Get(std::string(row.route) + fid, httplib::Headers{{"Cookie", cookie()}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status);
    EXPECT_EQ(answer->body, row.text);
    EXPECT_EQ(answer->body.find("no longer") != std::string::npos, row.missing && !row.text.empty());
    stats.release();
  }
}

// A file on disk that is not the one its message announced (emptied, cut in the middle, grown, of
// its length with other bytes, or cut after its download found it whole and before it was opened)
// is never answered as that file: a photo, a range of it and a download are answered kDamagedStatus, a download's with
// its sentence, never 200 or 206 with what the file holds. Each such answer marks it damaged, so the
// snapshot lists it so for every page.
TEST_F(ReceivedPhotosHostTest, ADamagedFileIsNeverAnsweredAsTheFile) {
  struct Row {
    const char* what;
    std::size_t length;  // of the file left on disk; its message announces 100 KiB
    bool once_found;     // cut only as its answer opens it
    bool other_bytes = false;
  };
  const Row rows[] = {
      {"emptied", 0, false},
      {"cut in the middle", 50 * 1024, false},
      {"grown", 100 * 1024 + 1, false},
      {"cut in the middle once found", 50 * 1024, true},
      {"of its length with one byte other", 100 * 1024, false, true},
  };
  struct Ask {
    const char* route;
    const char* range;  // a Range field, or none
    std::string_view text;
  };
  const Ask asks[] = {
      {"/kormedia/", nullptr, ""},
      {"/kormedia/", "bytes=0-99", ""},
      {"/kormedia/", "bytes=-1", ""},
      {"/_shell/download/", nullptr, app::kDamagedText},
  };
  // The file to cut as it is opened, and the length to cut it to; held by the host's hooks.
  struct Cut {
    std::mutex mutex{};
    std::string path{};
    std::size_t to = 0;
    void at_opening(const std::string& opened) {
      std::lock_guard lock(mutex);
      if (opened == path) std::filesystem::resize_file(opened, to);
    }
  };
  const auto cut = std::make_shared<Cut>();
  const std::filesystem::path folder = photos_.file("x").parent_path();
  start_over_photos({}, MediaDisk{.open_media =
                                      [cut, folder](app::AppState* app, const app::MediaRequest& request) {
                                        const auto id = core::media_request_id(request.path);
                                        if (id) cut->at_opening((folder / std::string(*id)).string());
                                        return app::open_media_response(app, request);
                                      },
                                  .open_file =
                                      [cut](const std::string& path) {
                                        cut->at_opening(path);
                                        return open_file_body(path);
                                      }});
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string fid = "damaged" + std::to_string(10000 + n++);
    const std::string content = pattern_bytes(100 * 1024, 7);
    ASSERT_TRUE(photos_.add(fid, content));
    photos_.forget_listing();
    for (const Ask& ask : asks) {
      SCOPED_TRACE(std::string(ask.route) + (ask.range != nullptr ? ask.range : ""));
      std::string left = content;
      left.resize(row.length, 'x');
      if (row.other_bytes) left[4321] = static_cast<char>(left[4321] ^ 0x20);
      { std::ofstream(photos_.file(fid), std::ios::binary | std::ios::trunc) << (row.once_found ? content : left); }
      if (row.once_found) {
        std::lock_guard lock(cut->mutex);
        cut->path = photos_.file(fid).string();
        cut->to = row.length;
      }
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(std::chrono::seconds(60));
      httplib::Headers fields{{"Cookie", cookie()}};
      if (ask.range != nullptr) fields.emplace("Range", ask.range);
      auto answer = client.Get(std::string(ask.route) + fid, fields);
      ASSERT_TRUE(answer) << httplib::to_string(answer.error());
      EXPECT_EQ(answer->status, kDamagedStatus);
      EXPECT_EQ(answer->body, ask.text);
      EXPECT_EQ(app::media_snapshot(*photos_.app)["damaged"], Json::array({fid}));
      // Taken away for the next ask, which must mark it itself.
      app::found_file_whole(*photos_.app, fid);
    }
  }
}

// Whether an answer may be kept, route by route: the page's fixed files (scripts, styles,
// pictures, the bridge) may be kept by the browser, so a page whose program stopped still draws
// them, but only under the same cookie, which is new each launch; everything else (the page,
// media, downloads, calls, the stream's ticket and the stream, refusals) says `no-store`, once.
// A status the server has no reason phrase for goes out without one.
TEST_F(ReceivedPhotosHostTest, EveryAnswerSaysWhetherItMayBeKept) {
  ASSERT_TRUE(photos_.add("photo00001", pattern_bytes(1000, 4)));
  start_over_photos([](LoopbackOptions& options) {
    options.media = [production = std::move(options.media)](std::string_view path,
                                                            std::optional<std::string_view> range) {
      if (path == "/teapot" || path == "/odd") return MediaAnswer{.status = path == "/teapot" ? 418 : 299};
      return production(path, range);
    };
    options.dispatch = [](std::string_view cmd, std::string_view, app::Responder responder) {
      if (cmd == "nothing") return false;
      responder(cmd == "fails" ? Result<std::string>(fail(Errc::kInvalidInput, "not like that"))
                               : Result<std::string>(std::string("{\"name\":\"me\"}")));
      return true;
    };
  });
  std::string emoji;  // a picture
  for (const std::string& key : asset_keys()) {
    if (emoji.empty() && key.ends_with(".webp")) emoji = key;
  }
  ASSERT_FALSE(emoji.empty());
  const std::string with_cookie = "\r\nCookie: " + cookie();
  const std::string with_token = token_field() + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port_);
  const auto request = [&](std::string_view method, const std::string& path, const std::string& fields,
                           const std::string& body = {}) {
    return std::string(method) + " " + path + " HTTP/1.1" + host_field() + fields +
           (method == "POST" ? "\r\nContent-Length: " + std::to_string(body.size()) : std::string()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  constexpr const char* kKept = "private, max-age=31536000, immutable";
  struct Row {
    const char* what;
    std::string request;
    int status;
    const char* cache;  // the one Cache-Control field
    bool keyed;         // Vary: Cookie
  };
  const Row rows[] = {
      {"script", request("GET", "/app.js", with_cookie), 200, kKept, true},
      {"style", request("GET", "/app.css", with_cookie), 200, kKept, true},
      {"bridge", request("GET", "/_shell/bridge.js", with_cookie), 200, kKept, true},
      {"picture", request("GET", emoji, with_cookie), 200, kKept, true},
      {"page", request("GET", "/", with_cookie), 200, "no-store", false},
      {"page by name", request("GET", "/index.html", with_cookie), 200, "no-store", false},
      {"page in a missing file's place", request("GET", "/no/such/file", with_cookie), 200, "no-store", false},
      {"session granted", request("GET", "/?k=" + std::string(kToken), ""), 303, "no-store", false},
      {"refused", request("GET", "/app.js", ""), 403, "no-store", false},
      {"photo", request("GET", "/kormedia/photo00001", with_cookie), 200, "no-store", false},
      {"photo's head", request("HEAD", "/kormedia/photo00001", with_cookie), 200, "no-store", false},
      {"photo's range", request("GET", "/kormedia/photo00001", with_cookie + "\r\nRange: bytes=0-9"), 206, "no-store",
       false},
      {"range past the photo", request("GET", "/kormedia/photo00001", with_cookie + "\r\nRange: bytes=5000-"), 416,
       "no-store", false},
      {"missing photo", request("GET", "/kormedia/photo00009", with_cookie), 404, "no-store", false},
      {"download", request("GET", "/_shell/download/photo00001", with_cookie), 200, "no-store", false},
      {"missing download", request("GET", "/_shell/download/photo00009", with_cookie), 404, "no-store", false},
      {"call", request("POST", "/_shell/invoke/about", with_token, "{}"), 200, "no-store", false},
      {"call refused", request("POST", "/_shell/invoke/fails", with_token, "{}"), 400, "no-store", false},
      {"no such call", request("POST", "/_shell/invoke/nothing", with_token, "{}"), 404, "no-store", false},
      {"call too large", request("POST", "/_shell/invoke/about", with_token, std::string(kMaxBodyBytes + 1, ' ')), 413,
       "no-store", false},
      {"stream ticket", request("POST", "/_shell/events/ticket", with_token, "{}"), 200, "no-store", false},
      {"focus", request("POST", "/_shell/focus", with_token, "{\"focused\":true}"), 204, "no-store", false},
      {"dialog", request("POST", "/_shell/dialog/open", with_token, "{}"), 404, "no-store", false},
      {"event stream", request("GET", "/_shell/events", with_cookie), 200, "no-store", false},
      {"read with a body", request("GET", "/app.js", with_cookie + "\r\nContent-Length: 1") + "x", 400, "no-store",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RawConnection connection(port_);
    connection.send_text(row.request);
    const std::string head = connection.read_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(row.status) + " ", 0), 0u) << head;
    const auto cache_at = head.find("\r\nCache-Control: ");
    ASSERT_NE(cache_at, std::string::npos) << head;
    const auto value_at = cache_at + std::string_view("\r\nCache-Control: ").size();
    EXPECT_EQ(head.substr(value_at, head.find("\r\n", value_at) - value_at), row.cache) << head;
    EXPECT_EQ(head.find("\r\nCache-Control: ", value_at), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nVary: Cookie\r\n") != std::string::npos, row.keyed) << head;
  }
  for (const char* path : {"/kormedia/odd", "/kormedia/teapot"}) {
    RawConnection connection(port_);
    connection.send_text(std::string("GET ") + path + " HTTP/1.1" + host_field() + with_cookie + "\r\n\r\n");
    const std::string head = connection.read_until("\r\n\r\n");
    const std::string line = head.substr(0, head.find("\r\n"));
    EXPECT_EQ(line, std::string("HTTP/1.1 ") + (path == std::string("/kormedia/teapot") ? "418 " : "299 ")) << head;
  }
}

// A field that would end the head early and start another is never written: the answer goes out
// as a bare 500 and the connection closes.
TEST_F(LoopbackHostTest, FieldsThatWouldSplitTheHeadAreNeverWritten) {
  LoopbackOptions options;
  options.media = [](std::string_view path, std::optional<std::string_view>) {
    MediaAnswer answer{.status = 200, .headers = {}, .body = "body"};
    if (path == "/value") answer.headers = {{"X-Name", "a\r\nSet-Cookie: k=v"}};
    if (path == "/name") answer.headers = {{"Set-Cookie: k=v\r\nX-Name", "a"}};
    if (path == "/type") answer.headers = {{"Content-Type", "text/plain\nSet-Cookie: k=v"}};
    if (path == "/nul") answer.headers = {{"X-Name", std::string("a\0b", 3)}};
    return answer;
  };
  start(std::move(options));
  for (const char* path : {"/value", "/name", "/type", "/nul"}) {
    RawConnection connection(port_);
    connection.send_text(std::string("GET /kormedia") + path + " HTTP/1.1" + host_field() + "\r\nCookie: " + cookie() +
                         "\r\n\r\n");
    bool closed = false;
    const std::string got = connection.read_to_end(closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 500", 0), 0u) << path << ": " << got;
    EXPECT_EQ(got.find("Set-Cookie"), std::string::npos) << path << ": " << got;
    EXPECT_EQ(got.find("body"), std::string::npos) << path << ": " << got;
    EXPECT_TRUE(closed) << path;
  }
}

}  // namespace
}  // namespace korvane::shell

// Every stat by name goes through the test's door first (see HungStats).
extern "C" int fstatat(int folder, const char* __restrict path, struct stat* __restrict info, int flags) noexcept {
  using Fstatat = int (*)(int, const char*, struct stat*, int);
  static const auto below = reinterpret_cast<Fstatat>(::dlsym(RTLD_NEXT, "fstatat"));
  if (const int error = korvane::shell::HungStats::shared().pass(path); error != 0) {
    errno = error;
    return -1;
  }
  return below(folder, path, info, flags);
}
