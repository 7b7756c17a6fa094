// The embedded page: the generated table of keys (sorted) and the compressed blob they point into.
#pragma once
#include <cstddef>

namespace korvane::shell {

struct AssetEntry {
  const char* key;       // "/path" below the web folder
  std::size_t offset;    // into asset_blob()
  std::size_t size;      // compressed
  std::size_t raw_size;  // after decompression
};

extern const AssetEntry kAssetEntries[];
extern const std::size_t kAssetCount;
extern const AssetEntry kBridgeEntry;  // the bridge client, not a page key
const unsigned char* asset_blob();

}  // namespace korvane::shell
