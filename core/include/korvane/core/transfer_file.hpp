// The transfer state file ".transfers.json" in the media folder: one compact object with the keys
// outgoing, incoming, announced and mine, maps in byte order of their keys, exact 64-bit integers.
//
// The reader refuses the whole file for a syntax error, a missing key, a value of the wrong type or
// a key given twice inside a record; it then skips, one by one, entries that could not have been
// written by this program (an id breaking the file-id rule, an outgoing key not matching its record, a size,
// chunk count or index out of range, a text over its limit), so one damaged entry never reaches a
// path or the engine. An `In` whose finished file is already in the folder is dropped too: the
// process ended between moving the file into place and the next save.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/result.hpp"
#include "korvane/core/transfer.hpp"

namespace korvane::core {

// The file's exact text for the four collections.
std::string transfers_to_json(const State& state);
// The collections read from a file's text (`folder` is set on the result); nothing when the text
// is refused as a whole. No disk access.
std::optional<State> parse_transfers(std::string_view text, const std::filesystem::path& folder);
// Reads the file from `folder`: an empty state when it is not there (or something other than a
// regular file is under its name) or its text is refused; kIo with the system's error text when
// the folder or the file could not be read: that is no state at all, and nothing may be saved
// over the file from it. Leftover `In` entries of finished files are dropped. `dirty` is clear.
Result<State> read_transfers(const std::filesystem::path& folder);
// Writes ".transfers.json.tmp", then renames it over ".transfers.json" and clears `dirty`. On
// failure kIo with the system's error text; `dirty` stays set and the previous file is intact.
// No flush to stable storage: the rename keeps a killed process's file whole, and the digest
// guards the content of every received file.
Result<void> save_transfers(State& state);

}  // namespace korvane::core
