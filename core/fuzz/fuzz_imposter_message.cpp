// Imposter messages from peers, fed to a host and to a member of a running match, and the same
// bytes as a stored file. Refusing is fine; crashing, leaking, committing a record its own reader
// refuses, or sending the secret word to the imposter is not.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/core/games/imposter.hpp"
#include "korvane/core/games/imposter_games.hpp"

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

// A typed match hosted by A in its clue round; B is the imposter and the word is "tiger".
ImposterGames host_with_match() {
  ImposterGames host{.own_id = kA, .random_source = [](std::uint64_t n) { return n == 8 ? 4 : 1 % n; }};
  ImposterGame lobby = new_imposter_lobby(kGame, kGroup, kA, {kA, kB, kC});
  lobby.version = 2;
  (void)imposter_save_and_notify(host, callbacks(), lobby);
  for (const std::string& member : {kB, kC}) {
    Json join = imposter_command_message(host.games.front(), "join", 1, "");
    (void)imposter_receive(host, callbacks(), member, kGroup, write_canonical_json(join));
  }
  (void)imposter_own_command(host, callbacks(), kGame, "start", "");
  return host;
}

void check_records(const ImposterGames& state) {
  for (const ImposterGame& game : state.games) {
    if (!read_imposter_game(imposter_game_json(game), state.own_id)) __builtin_trap();
  }
}

void check_outputs(const ImposterGames& host, const GameOutputs& outputs) {
  const ImposterGame& game = host.games.front();
  if (game.phase == ImposterPhase::kDone || game.phase == ImposterPhase::kCanceled) return;
  for (const auto& item : outputs) {
    const auto* message = std::get_if<GameMessageOut>(&item);
    if (message != nullptr && message->to == game.spy && message->body.find(game.secret) != std::string::npos) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const ImposterGames host_start = host_with_match();
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string& sender = (data[0] & 1) != 0 ? kB : kC;
  switch (data[0] % 3) {
    case 0: {  // at the host
      ImposterGames host = host_start;
      GameOutputs out = imposter_receive(host, callbacks(), sender, kGroup, payload);
      GameOutputs more = imposter_outbox(host, callbacks());
      out.insert(out.end(), more.begin(), more.end());
      check_records(host);
      check_outputs(host, out);
      break;
    }
    case 1: {  // at a member, with and without the match
      ImposterGames member{.own_id = kB};
      (void)imposter_receive(member, callbacks(), kA, kGroup, payload);
      (void)imposter_receive(member, callbacks(), kA, kGroup, payload);
      for (const ImposterGame& game : member.games) (void)imposter_view(game, kB);
      check_records(member);
      break;
    }
    default: {  // as a stored file
      for (const ImposterGame& game : load_imposter_games(kA, payload)) {
        if (!read_imposter_game(imposter_game_json(game), kA)) __builtin_trap();
        (void)imposter_view(game, kA);
      }
      break;
    }
  }
  return 0;
}
