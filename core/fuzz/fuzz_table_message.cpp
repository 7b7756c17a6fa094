// Table game messages from peers, fed to a host and to a member that both hold a running Bluff
// Dice match, and the same bytes as a stored file. Refusing is fine; crashing, leaking or
// committing a record its own reader refuses is not.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/core/games/table.hpp"
#include "korvane/core/games/table_games.hpp"

namespace {

using namespace korvane;
using namespace korvane::games;

const std::string kA = "a1a1a1a1a1a1a1a1";
const std::string kB = "b2b2b2b2b2b2b2b2";
const std::string kC = "c3c3c3c3c3c3c3c3";
const std::string kGroup = "0123456789abcdef";
const std::string kGame = "00112233445566778899aabbccddeeff";

GameCallbacks callbacks() {
  return GameCallbacks{.member_callback = [](std::string_view, std::string_view) { return true; },
                       .name_callback = [](std::string_view id) { return std::string(id); }};
}

TableGames host_with_match() {
  TableGames host{.own_id = kA};
  host.dice_random = [](std::uint8_t n) { return static_cast<std::uint8_t>(3 % n); };
  (void)table_save_and_notify(host, callbacks(),
                              new_table_lobby(kGame, TableKind::kDice, kGroup, kA, {kA, kB, kC}, TableMode::kApp));
  for (const std::string& member : {kB, kC}) {
    Json join = table_command_message(host.records.front(), "join", 1, "");
    (void)table_receive(host, callbacks(), member, kGroup, write_canonical_json(join));
  }
  (void)table_own_command(host, callbacks(), kGame, "start", "");
  return host;
}

void check_records(const TableGames& state) {
  for (const TableGame& game : state.records) {
    if (!read_table_game(table_game_json(game), state.own_id)) __builtin_trap();
  }
  if (state.file_text != table_games_json(state.records)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const TableGames host_start = host_with_match();
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string& sender = (data[0] & 1) != 0 ? kB : kA;
  switch (data[0] % 3) {
    case 0: {  // at the host
      TableGames host = host_start;
      (void)table_receive(host, callbacks(), sender, kGroup, payload);
      (void)table_outbox(host, callbacks());
      check_records(host);
      break;
    }
    case 1: {  // at a member, with and without the match
      TableGames member{.own_id = kB};
      (void)table_receive(member, callbacks(), kA, kGroup, payload);
      (void)table_receive(member, callbacks(), kA, kGroup, payload);
      for (const TableGame& game : member.records) (void)table_view(game, kB);
      check_records(member);
      break;
    }
    default: {  // as a stored file
      const TableGames loaded = load_table_games(kA, payload);
      check_records(loaded);
      for (const TableGame& game : loaded.records) (void)table_view(game, kA);
      break;
    }
  }
  return 0;
}
