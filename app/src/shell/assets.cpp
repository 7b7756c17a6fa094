/*
 * Serves the page from a sorted table of Brotli-compressed entries embedded in the binary, each
 * pointing at a slice of one shared blob and recording its decompressed size. Lookups
 * binary-search the table by key, so the keys must stay sorted and distinct; asset_table_valid
 * checks that and that every entry decompresses exactly. serve_page_request normalises a path and
 * tries fallbacks before decompressing. Every call decompresses again; nothing decoded is kept.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "assets_table.hpp"

namespace korvane::shell {
namespace {

const AssetEntry* find_entry(std::string_view key) {
  const AssetEntry* begin = kAssetEntries;
  const AssetEntry* end = kAssetEntries + kAssetCount;
  // lower_bound relies on the ascending key order and yields the first entry not below the key, so
  // equality is checked after.
  const AssetEntry* it =
      std::lower_bound(begin, end, key, [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != end && it->key == key ? it : nullptr;
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  // The buffer is sized to the recorded raw size: a stream decoding to more fails the call, one
  // decoding to less fails the size check.
  std::string out(entry.raw_size, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(entry.size, asset_blob() + entry.offset, &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.raw_size) {
    return std::nullopt;
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string_view page_cache_control(bool html) { return html ? "no-store" : "private, max-age=31536000, immutable"; }

std::optional<std::string> asset_bytes(std::string_view key) {
  const AssetEntry* entry = find_entry(key);
  if (entry == nullptr) return std::nullopt;
  return decompress(*entry);
}

// Empty when the bridge entry does not decompress.
std::string bridge_script() { return decompress(kBridgeEntry).value_or(""); }

std::vector<std::string> asset_keys() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kAssetCount; ++i) keys.emplace_back(kAssetEntries[i].key);
  return keys;
}

bool asset_table_valid() {
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    // Strictly increasing, so a duplicate key fails too, since find_entry could never reach it.
    if (i > 0 && !(std::string_view(kAssetEntries[i - 1].key) < kAssetEntries[i].key)) return false;
    if (!decompress(kAssetEntries[i])) return false;
  }
  return decompress(kBridgeEntry).has_value() && find_entry("/index.html") != nullptr;
}

std::string asset_content_type(std::string_view key, std::string_view bytes) {
  // The bytes' own marks win over the extension; WebP needs 12 bytes because its mark sits at
  // offset 8.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "wOF2") return "font/woff2";
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}};
  for (const auto& [ext, type] : kByExtension) {
    if (ends_with(key, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<PageResponse> serve_page_request(std::string_view path) {
  std::string key(path);
  if (!key.empty() && key.back() == '/') key.pop_back();
  // After this the key is never empty, so front() below is always valid.
  if (key.empty()) key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  const AssetEntry* entry = nullptr;
  // "/docs/" becomes "/docs", then tries "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html", so unknown paths get the index page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if ((entry = find_entry(candidate)) != nullptr) break;
  }
  if (entry == nullptr) return std::nullopt;
  auto body = decompress(*entry);
  if (!body) return std::nullopt;
  PageResponse out;
  out.key = entry->key;
  out.content_type = asset_content_type(out.key, *body);
  out.html = out.content_type == "text/html";
  out.body = std::move(*body);
  return out;
}

}  // namespace korvane::shell
