// Command name matching and every command's argument reading over arbitrary (name, args) bytes,
// and the games module's arguments over the same JSON.
// Input: the name's length (one byte), the name, then the argument text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane/app/appcore/command_args.hpp"
#include "korvane/app/games/games_args.hpp"

namespace {

// The games module reads any JSON value; what it reads must keep the shapes the actions rely on.
void check_games_args(std::string_view text) {
  using namespace korvane::app;
  const auto args = korvane::parse_json(text);
  if (!args) return;
  const GamesArgs read = read_games_args(*args);
  if (!args->is_object() && (!read.id.empty() || !read.members.empty() || read.on || read.at != -1)) std::abort();
  if (read.at < -1 && !args->contains("at")) std::abort();
  const std::string own = "0123456789abcdef";
  const auto players = invitation_players(own, read.members);
  if (players.empty() || players.front() != own) std::abort();
  for (std::size_t i = 1; i < players.size(); ++i) {
    if (players[i] == own) std::abort();
  }
  (void)game_value_fits(read.move);
  (void)game_value_fits(read.value);
}

}  // namespace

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
  check_games_args(args);
  return 0;
}
