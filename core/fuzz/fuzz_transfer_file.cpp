// .transfers.json is read back at every start: what loads must save, load equal and save the same.
#include "korvane/core/transfer_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = parse_transfers(text, "/nowhere");
  if (!state) return 0;
  for (const auto& [key, out] : state->outgoing) {
    if (!is_file_id(out.fid) || key != out_key(out.fid, out.peer) || out.n == 0 || out.n > kMaxChunks) __builtin_trap();
    if (!out.acked.empty() && *out.acked.rbegin() >= out.n) __builtin_trap();
  }
  for (const auto& [key, in] : state->incoming) {
    // A received file is kept under its message's id here, which need not be its id on the wire.
    if (!is_file_id(key) || !is_file_id(in.fid) || in.size < 0 || in.size > kMaxFileSize) __builtin_trap();
    if (!in.got.empty() && *in.got.rbegin() >= in.n) __builtin_trap();
  }
  const std::string written = transfers_to_json(*state);
  const auto again = parse_transfers(written, "/nowhere");
  if (!again || again->outgoing != state->outgoing || again->incoming != state->incoming ||
      again->announced != state->announced || again->mine != state->mine) {
    __builtin_trap();
  }
  if (transfers_to_json(*again) != written) __builtin_trap();
  return 0;
}
