// Command name matching and every command's argument reading over arbitrary (name, args) bytes.
// Input: the name's length (one byte), the name, then the argument text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane/app/command_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::app;
  if (size == 0) return 0;
  const std::size_t name_length = data[0] < size - 1 ? data[0] : size - 1;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), name_length);
  const std::string_view args(reinterpret_cast<const char*>(data + 1 + name_length), size - 1 - name_length);
  if (auto command = match_command(name)) {
    if (command_name(*command) != name) std::abort();
    (void)decode_command_args(*command, args);
  }
  // Every command reads the same bytes: a refusal must always be a sentence naming the command.
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto command = static_cast<Command>(i);
    auto decoded = decode_command_args(command, args);
    if (!decoded && decoded.error().detail.rfind(command_name(command), 0) != 0) std::abort();
  }
  return 0;
}
