// Chunk frames come from peers (after opening). Any bytes: the frame reader keeps its limits, and
// the engine, given a small announced transfer in a temporary folder, keeps its invariants.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvane/core/transfer.hpp"

namespace {

std::filesystem::path& folder_path() {
  static std::filesystem::path path;
  return path;
}

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_path(), ignored);
}

// One temporary folder for the whole run, removed when the process exits normally.
const std::filesystem::path& folder() {
  if (folder_path().empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-fuzz-chunk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    folder_path() = pattern;
    std::atexit(remove_folder);
  }
  return folder_path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::core;
  const ByteView frame(data, size);
  if (const auto parsed = parse_chunk_frame(frame)) {
    if (!is_file_id(parsed->fid) || parsed->index >= kMaxChunks || parsed->data.size() > kChunkSize) __builtin_trap();
    if (build_chunk_frame(parsed->fid, parsed->index, parsed->data) != Bytes(frame.begin(), frame.end())) {
      __builtin_trap();
    }
  }
  // A 20000-byte file ("fuzzfile") announced by peer 1; its three chunks are 8192, 8192 and 3616.
  std::error_code ignored;
  for (const char* name : {"fuzzfile", "fuzzfile.part", "fuzzfile.gone"})
    std::filesystem::remove(folder() / name, ignored);
  State state;
  state.folder = folder();
  Meta meta;
  meta.fid = "fuzzfile";
  meta.name = "file";
  meta.size = 20000;
  meta.n = 3;
  meta.sha = std::string(64, '0');
  if (!note_announcement(state, 1, "0000000000000001", meta, 1)) __builtin_trap();
  state.incoming["fuzzfile"].got = {0, 1};  // the next accepted chunk 2 completes (and fails) it
  const auto actions = on_chunk(state, 1, frame, 2);
  if (actions.size() > 2) __builtin_trap();
  if (actions.size() == 2 && state.incoming.contains("fuzzfile")) __builtin_trap();
  for (const auto& [fid, in] : state.incoming) {
    if (!in.got.empty() && *in.got.rbegin() >= in.n) __builtin_trap();
  }
  return 0;
}
