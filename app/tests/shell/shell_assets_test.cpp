// The embedded page: the lookup with its fallbacks, the content types, every web/ file a key
// byte for byte, and the two policies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "assets.hpp"
#include "csp.hpp"

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;

// Reads a web/ file whole as bytes; a file that does not open gives an empty string, which then
// fails the comparison it feeds.
std::string web_file(const std::string& relative) {
  std::ifstream in(fs::path(KOR_WEB_DIR) / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty, "/" and unknown paths all fall back to "/index.html", a trailing slash is dropped and a
// missing leading slash is added; only the text/html answer is flagged as html.
TEST(ShellAssets, LookupFallsBackToIndex) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/no/such", "/index.html", "text/html"},
      {"/app.js/", "/app.js", "text/javascript"},
      {"/app.js", "/app.js", "text/javascript"},
      {"app.css", "/app.css", "text/css"},
      {"/assets/emoji/3.webp", "/assets/emoji/3.webp", "image/webp"},
      {"/fonts/intertight.woff2", "/fonts/intertight.woff2", "font/woff2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto page = serve_page_request(c.path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, c.key);
    EXPECT_EQ(page->content_type, c.type);
    EXPECT_EQ(page->html, std::string_view(c.type) == "text/html");
    // The leading "/" is cut off because joining an absolute path onto KOR_WEB_DIR would replace
    // the folder instead of going into it.
    EXPECT_EQ(page->body, web_file(std::string(c.key).substr(1)));
  }
}

TEST(ShellAssets, EveryWebFileIsAKeyWithItsBytes) {
  std::vector<std::string> expected;
  for (const auto& item : fs::recursive_directory_iterator(KOR_WEB_DIR)) {
    if (item.is_regular_file()) expected.push_back("/" + fs::relative(item.path(), KOR_WEB_DIR).generic_string());
  }
  // The directory walk comes in no set order, so the list is sorted to match the key list exactly.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asset_keys(), expected);
  for (const auto& key : expected) {
    EXPECT_EQ(asset_bytes(key), web_file(key.substr(1))) << key;
  }
  EXPECT_TRUE(asset_table_valid());
  EXPECT_FALSE(asset_bytes("/_shell/bridge.js")) << "the bridge is not a page key";
  EXPECT_NE(bridge_script().find("__KORVANE__"), std::string::npos);
}

// Bytes win over the extension: a WebP signature overrides ".png" and "wOF2" needs no extension,
// but "RIFF" alone is not enough, so ".html" decides; an unknown or missing extension gives
// application/octet-stream.
TEST(ShellAssets, ContentTypeFromBytesThenExtension) {
  struct Case {
    const char* key;
    std::string bytes;
    const char* type;
  };
  const Case cases[] = {
      {"/x.png", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"/x", "wOF2abcd", "font/woff2"},
      {"/a.svg", "<svg/>", "image/svg+xml"},
      {"/a.html", "RIFF", "text/html"},
      {"/a.bin", "", "application/octet-stream"},
      {"/README", "text", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.key, c.bytes), c.type) << c.key;
}

// The loopback policy differs from the window's only by 'self' in media-src and connect-src and by
// frame-ancestors 'none'.
TEST(ShellCsp, BothTextsExactly) {
  EXPECT_EQ(kWindowCsp,
            "default-src 'self'; img-src 'self' data: kormedia: http://kormedia.localhost; "
            "media-src kormedia: http://kormedia.localhost; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(kLoopbackCsp,
            "default-src 'self'; img-src 'self' data: kormedia: http://kormedia.localhost; "
            "media-src 'self' kormedia: http://kormedia.localhost; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
            "frame-ancestors 'none'");
}

}  // namespace
}  // namespace korvane::shell
