// Reading a state file of the data folder (the board, the game files): only a file that is not
// there is an empty state. A read that fails otherwise (a folder or file that cannot be opened, an
// I/O error, a folder where the file should be) says nothing about what the file holds, so its
// caller must not take it for empty, nor write anything over the file from it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace korvane::core {

struct StateFileRead {
  enum class Outcome {
    kRead,      // `text` is the whole file
    kMissing,   // no file of that name (ENOENT)
    kTooLarge,  // a file longer than the cap: read as refused content, not as a failure
    kFailed,    // any other failure: `error` says which
  };
  Outcome outcome = Outcome::kFailed;
  std::string text{};
  std::error_code error{};

  bool failed() const { return outcome == Outcome::kFailed; }
};

// The whole file at `path`, at most `cap` bytes (its length taken from the open file before the
// read, and the read stopped one byte past the cap if it grew meanwhile).
StateFileRead read_state_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace korvane::core
