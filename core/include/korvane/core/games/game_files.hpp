// The game files in the data folder ("games.json", "table-games.json", "imposter.json",
// "solo-games.json"): read whole under a size cap, written whole so a crash never leaves half a
// file. Every write goes to a temporary beside the target ("table-games.json.tmp"), is flushed
// to the disk and then renamed over the target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::games {

inline constexpr std::size_t kGameFileCap = 1048576;  // games.json, table-games.json, imposter.json

// The whole file, or nothing when it cannot be examined or read, is larger than `cap` bytes (by
// its metadata, before reading), or is not valid UTF-8.
std::optional<std::string> read_capped_file(const std::filesystem::path& path, std::size_t cap);

// The temporary path used for `target`: its extension replaced by "json.tmp".
std::filesystem::path game_file_temp_path(const std::filesystem::path& target);

// True when `text` is in the file and flushed to the disk. On failure the temporary file is
// removed, the target is left as it was, and "could not save <path>" is logged.
bool write_game_file(const std::filesystem::path& path, std::string_view text);

}  // namespace korvane::games
