// The page, served from the assets embedded at build time.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::shell {

struct PageResponse {
  std::string key{};   // the key served, after the fallbacks
  std::string body{};  // the file's bytes
  std::string content_type{};
  bool html = false;  // the host adds its content security policy
};

// One page request: drops one trailing slash; "" is "/index.html"; a missing key tries
// key + ".html", key + "/index.html", then "/index.html". Empty only when the build embedded no
// index.html at all.
std::optional<PageResponse> serve_page_request(std::string_view path);

// What a browser may keep of a file of the page (its Cache-Control): the page itself nothing (it
// is made anew for each launch), its fixed files (scripts, styles, pictures, fonts: the same for
// the whole build) for a year, unchanged.
std::string_view page_cache_control(bool html);

// The stored file under exactly `key` ("/app.js"), decompressed.
std::optional<std::string> asset_bytes(std::string_view key);

// The bridge client (bridge.js), which the loopback host serves as "/_shell/bridge.js".
std::string bridge_script();

// Every key, sorted.
std::vector<std::string> asset_keys();

// True when every entry decompresses to its recorded size and the keys are sorted and distinct;
// checked once at start-up.
bool asset_table_valid();

// From the bytes where they name the format (WebP, woff2), else from the key's extension, else
// "application/octet-stream".
std::string asset_content_type(std::string_view key, std::string_view bytes);

}  // namespace korvane::shell
