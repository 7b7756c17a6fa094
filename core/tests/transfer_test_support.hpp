// Temporary media folders and small file helpers for the transfer tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "korvane/core/bytes.hpp"
#include "korvane/core/transfer.hpp"

namespace korvane::core::testing {

// Owns one uniquely named folder under the gtest temporary directory and deletes it on
// destruction; copying is deleted so only one object ever removes it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "korvane-transfer-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer, so pattern then holds the real path;
    // on failure the test is marked failed but goes on with the unchanged pattern.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Gives the owner full rights on the top folder before removal, so a test that made it
    // read-only still gets cleaned up; errors go to ignored instead of throwing from a destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_{};
};

// The same size and seed always give the same bytes, each the low eight bits of one mt19937 draw.
inline Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Truncates any existing file; a failed open or write is not reported.
inline void write_file(const std::filesystem::path& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// nullopt only when the file cannot be opened; an empty file gives empty Bytes.
inline std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The record of `data` offered under `fid`.
inline Meta meta_for(std::string fid, ByteView data) {
  // n comes from chunk_count of the byte size, so it agrees with size; name and mime are the same
  // for every record.
  Meta meta;
  meta.fid = std::move(fid);
  meta.name = "photo.webp";
  meta.mime = "image/webp";
  meta.size = static_cast<std::int64_t>(data.size());
  meta.sha = sha256_hex(data);
  meta.n = chunk_count(meta.size);
  return meta;
}

}  // namespace korvane::core::testing
