// The loopback host's request check and address, and the radio choice.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/thread_pool.hpp>
#include <fstream>

#include "assets.hpp"
#include "korvane/core/transfer.hpp"
#include "loopback.hpp"
#include "media_hook.hpp"
#include "radio.hpp"

namespace korvane::shell {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ShellLoopback, RequestCheck) {
  const std::string cookie = "a=b; korvane_session=" + std::string(kToken);
  const std::string wrong_cookie = "korvane_session=" + std::string(kToken.substr(1)) + "0";
  struct Case {
    const char* what;
    RequestFacts facts;
    Admission expected;
  };
  const Case cases[] = {
      {"cookie", {"GET", "/app.js", "127.0.0.1:4000", std::nullopt, cookie, std::nullopt}, Admission::kAllowed},
      {"localhost name", {"GET", "/", "localhost:4000", std::nullopt, cookie, std::nullopt}, Admission::kAllowed},
      {"same-origin POST",
       {"POST", "/_shell/invoke/set_pref", "127.0.0.1:4000", "http://127.0.0.1:4000", cookie, std::nullopt},
       Admission::kAllowed},
      {"token grants", {"GET", "/", "127.0.0.1:4000", std::nullopt, std::nullopt, kToken}, Admission::kGrantSession},
      {"no cookie", {"GET", "/", "127.0.0.1:4000", std::nullopt, std::nullopt, std::nullopt}, Admission::kForbidden},
      {"wrong cookie", {"GET", "/", "127.0.0.1:4000", std::nullopt, wrong_cookie, std::nullopt}, Admission::kForbidden},
      {"short cookie",
       {"GET", "/", "127.0.0.1:4000", std::nullopt, "korvane_session=0", std::nullopt},
       Admission::kForbidden},
      {"empty cookie",
       {"GET", "/", "127.0.0.1:4000", std::nullopt, "korvane_session=", std::nullopt},
       Admission::kForbidden},
      {"wrong token", {"GET", "/", "127.0.0.1:4000", std::nullopt, std::nullopt, "00"}, Admission::kForbidden},
      {"token elsewhere",
       {"GET", "/app.js", "127.0.0.1:4000", std::nullopt, std::nullopt, kToken},
       Admission::kForbidden},
      {"foreign host", {"GET", "/", "evil.example:4000", std::nullopt, cookie, std::nullopt}, Admission::kForbidden},
      {"other port", {"GET", "/", "127.0.0.1:4001", std::nullopt, cookie, std::nullopt}, Admission::kForbidden},
      {"no host", {"GET", "/", std::nullopt, std::nullopt, cookie, std::nullopt}, Admission::kForbidden},
      {"foreign origin",
       {"POST", "/_shell/invoke/set_pref", "127.0.0.1:4000", "http://evil.example", cookie, std::nullopt},
       Admission::kForbidden},
      {"null origin",
       {"POST", "/_shell/invoke/wipe", "127.0.0.1:4000", "null", cookie, std::nullopt},
       Admission::kForbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(admit_request(c.facts, 4000, kToken), c.expected) << c.what;
}

TEST(ShellLoopback, OnlyLoopbackAddresses) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", 0},
      {"127.0.0.1:8080", 8080},
      {"localhost:65535", 65535},
      {"0.0.0.0:0", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"192.168.1.2:80", std::nullopt},
      {"[::]:80", std::nullopt},
      {"127.0.0.1:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_loopback_address(c.text), c.port) << c.text;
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
  const std::string cookie = std::string(kSessionCookie) + "=" + std::string(kToken);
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
  const std::string cookie = std::string(kSessionCookie) + "=" + std::string(kToken);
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

// The production hook: media_response on the blocking pool for the registered record, 503 before.
TEST(ShellLoopback, MediaHookAnswersFromTheRegisteredRecord) {
  const auto folder = std::filesystem::temp_directory_path() / ("korvane-media-hook-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "media");
  auto app = std::make_shared<app::AppState>();
  app->data_dir = folder;
  auto db = app::open_database(folder / app::kDatabaseFileName);
  ASSERT_TRUE(db);
  app->store.connection = std::move(*db);
  const std::string content = "RIFF0000WEBPVP8 pixels";
  core::Meta meta{.fid = "photo00001", .name = "photo.webp", .mime = "image/webp"};
  meta.size = static_cast<std::int64_t>(content.size());
  meta.sha = core::sha256_hex(as_bytes(content));
  {
    auto guard = app::lock_db(*app);
    ASSERT_TRUE(app::insert_message(
        guard.db(),
        app::MessageRow{
            .id = "photo00001", .convo = "c", .sender = "s", .kind = "image", .body = core::meta_to_json(meta)}));
  }
  { std::ofstream(folder / "media" / "photo00001", std::ios::binary) << content; }

  asio::thread_pool blocking(1);
  app::AppCore core;
  const MediaHook hook = loopback_media_hook(media_job(core, blocking.get_executor()));
  EXPECT_EQ(hook("/photo00001", std::nullopt).status, 503);
  app::register_app(core, app);
  const MediaAnswer whole = hook("/photo00001", std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  ASSERT_FALSE(whole.headers.empty());
  EXPECT_EQ(whole.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/webp"}));
  const MediaAnswer part = hook("/photo00001", "bytes=0-3");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "RIFF");
  EXPECT_EQ(hook("/photo00002", std::nullopt).status, 404);
  blocking.join();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvane::shell
