/*
 * Runs the imposter word game, where the host keeps the full record and every member's command is
 * checked and applied to a copy of it by apply_action. A match moves from lobby to clues,
 * discussion, vote and guess, then ends as done, and any phase before the end can be canceled.
 * ImposterRules connects these rules, the notices, the alerts and each member's tailored view to
 * the shared detail exchange templates. The public functions at the bottom only forward to those
 * templates. imposter_view builds the JSON a player's screen shows, including the list of actions
 * that player may take now.
 */
#include "korvane/core/games/imposter_games.hpp"

#include <algorithm>
#include <limits>

#include "game_exchange.hpp"
#include "korvane/core/games/game_json.hpp"
#include "korvane/core/random.hpp"

namespace korvane::games {
namespace {

using detail::contains_text;
using detail::is_peer_id;
using detail::map_find;
using detail::map_set;
using detail::member_ok;

// The record fields handed to the exchange as this game's hidden keys: the secret word, the spy
// and the host's bookkeeping.
constexpr std::string_view kImposterHostOnlyKeys[] = {"secret",           "spy",  "ballots", "processed",
                                                      "acknowledgements", "sent", "pending", "archived"};
constexpr std::size_t kMaxCommandValueUnits = 48;

// Every action name a member's command may carry; ImposterRules::is_action answers with this list,
// so "remove" from the view is never a command.
bool is_member_action(std::string_view action) {
  for (std::string_view known :
       {"join", "leave", "start", "clue", "vote", "voting", "guess", "cancel", "discuss", "judge"}) {
    if (action == known) return true;
  }
  return false;
}

std::string trim_blanks(std::string_view text) {
  // Only the six ASCII whitespace characters are stripped, and only at the ends; inner blanks
  // stay, so the trimmed guess is what gets compared with the secret.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The role and word `member` may know of `game`.
std::pair<ImposterRole, std::string> role_and_word_for(const ImposterGame& game, std::string_view member) {
  // Members of a lobby or canceled match get no role and no word. Once the match is done, the
  // answer comes from the revealed fields, because a member's copy never held secret or spy.
  if (game.phase == ImposterPhase::kLobby || game.phase == ImposterPhase::kCanceled) return {ImposterRole::kNone, ""};
  if (game.phase == ImposterPhase::kDone) {
    if (member == game.revealed_spy) return {ImposterRole::kImposter, ""};
    return {ImposterRole::kCrew, game.revealed_word};
  }
  if (member == game.spy) return {ImposterRole::kImposter, ""};
  return {ImposterRole::kCrew, game.secret};
}

void start_match(ImposterGames& state, ImposterGame& game) {
  const std::uint64_t n = game.members.size();
  // The spy is drawn uniformly from the members; random_below requires n >= 1, so this needs at
  // least one member.
  game.spy = game.members[random_below(state.random_source, n)];
  const auto words = *category_words(game.category);
  // The secret is one of the first eight words of the category; the lookup result is dereferenced
  // directly.
  game.secret = std::string(words[random_below(state.random_source, 8)]);
  // The draws happen in a fixed order (spy, word, rotation), so an injected random source gives
  // repeatable matches. Example: members [a,b,c] with rotation 1 become [b,c,a], and b gives the
  // first typed clue.
  const auto rotation = static_cast<std::ptrdiff_t>(random_below(state.random_source, n));
  std::rotate(game.members.begin(), game.members.begin() + rotation, game.members.end());
  game.phase = ImposterPhase::kClues;
  // The host's own role and word are stored on the record, so the host's view matches what members
  // receive.
  auto [role, word] = role_and_word_for(game, game.host);
  game.role = role;
  game.word = std::move(word);
}

void count_vote(ImposterGame& game) {
  // Nothing is decided until there are as many ballots as members.
  if (game.ballots.size() < game.members.size()) return;
  const MemberMap<std::int32_t> counts = tally_ballots(game.ballots);
  // Example: ballots a→c, b→c, c→a give counts c=2 and a=1, so top is [c]. If c is the spy, the
  // spy gets a chance to guess; otherwise the imposter wins at once.
  const std::vector<std::string> top = top_suspects(counts);
  if (top.size() == 1) {
    game.suspect = top.front();
    if (game.suspect == game.spy) {
      game.phase = ImposterPhase::kGuess;
    } else {
      game = finish_imposter_game(std::move(game), ImposterRole::kImposter);
    }
  } else {
    // Example: ballots a→b, b→c, c→a give three suspects with one vote each, so the imposter wins.
    game = finish_imposter_game(std::move(game), ImposterRole::kImposter);  // a tie lets the imposter go
  }
}

// The action applied to a copy, or nothing when its conditions are not met.
std::optional<ImposterGame> apply_action(ImposterGames& state, const GameCallbacks& callbacks, ImposterGame game,
                                         std::string_view sender, std::string_view action, std::string_view value,
                                         std::int32_t seen_revision) {
  const bool is_host = sender == game.host;
  // Done and canceled matches refuse every action, including leave and cancel.
  if (imposter_phase_final(game.phase)) return std::nullopt;
  if (action == "join") {
    // A sender can join only in the lobby and only once; accepted keeps the order in which members
    // joined.
    if (game.phase != ImposterPhase::kLobby || contains_text(game.accepted, sender)) return std::nullopt;
    game.accepted.emplace_back(sender);
    return game;
  }
  // Any sender leaving cancels the whole match, in any phase before the end.
  if (action == "leave") return cancel_imposter_game(std::move(game));
  if (action == "cancel") {
    if (!is_host) return std::nullopt;
    return cancel_imposter_game(std::move(game));
  }
  if (action == "start") {
    // The host may start only when the accepted list has the same size as the member list.
    if (!is_host || game.phase != ImposterPhase::kLobby || game.accepted.size() != game.members.size())
      return std::nullopt;
    for (const auto& member : game.members) {
      // Each member must pass the group check through the callbacks; one failure refuses the start
      // and nothing is drawn.
      if (!member_ok(callbacks, game.group, member)) return std::nullopt;
    }
    start_match(state, game);
    return game;
  }
  if (action == "clue") {
    // A clue must be typed against the current revision, so a clue written for an older state is
    // refused. It must be the sender's turn, the word must be valid, and it must not match the
    // secret.
    if (seen_revision != game.revision || game.mode != ImposterMode::kTyped || clue_turn(game) != sender ||
        !valid_clue_word(value) || words_match(value, game.secret)) {
      return std::nullopt;
    }
    map_set(game.clues, sender, std::string(value));
    // The last missing clue moves the match straight to discussion, with no host step.
    if (game.clues.size() == game.members.size()) game.phase = ImposterPhase::kDiscussion;
    return game;
  }
  if (action == "discuss") {
    if (!is_host || game.mode != ImposterMode::kSpoken || game.phase != ImposterPhase::kClues) return std::nullopt;
    game.phase = ImposterPhase::kDiscussion;
    return game;
  }
  if (action == "voting") {
    if (!is_host || game.phase != ImposterPhase::kDiscussion) return std::nullopt;
    game.phase = ImposterPhase::kVote;
    return game;
  }
  if (action == "vote") {
    // Each sender casts one ballot, for an existing member other than themselves.
    if (game.phase != ImposterPhase::kVote || map_find(game.ballots, sender) != nullptr ||
        !contains_text(game.members, value) || value == sender) {
      return std::nullopt;
    }
    game.ballots.emplace_back(std::string(sender), std::string(value));
    game.voters.emplace_back(sender);
    // Only version 2 games keep running counts; version 1 peers drop counts from their view.
    if (game.version == 2) game.counts = tally_ballots(game.ballots);
    count_vote(game);
    return game;
  }
  if (action == "guess") {
    if (game.mode != ImposterMode::kTyped || game.phase != ImposterPhase::kGuess || sender != game.spy ||
        !valid_guess_text(value)) {
      return std::nullopt;
    }
    // A matching guess makes the imposter the winner; any other valid guess gives the win to the
    // crew.
    const bool right = words_match(trim_blanks(value), game.secret);
    return finish_imposter_game(std::move(game), right ? ImposterRole::kImposter : ImposterRole::kCrew);
  }
  if (action == "judge") {
    if (!is_host || game.mode != ImposterMode::kSpoken || game.phase != ImposterPhase::kGuess) return std::nullopt;
    // In spoken mode the host judges the guess heard aloud; any value other than these two is
    // refused.
    if (value == "correct") return finish_imposter_game(std::move(game), ImposterRole::kImposter);
    if (value == "wrong") return finish_imposter_game(std::move(game), ImposterRole::kCrew);
    return std::nullopt;
  }
  return std::nullopt;
}

// A player is alerted when the phase changes, or when the typed clue turn has just become theirs.
bool alert_worthy(const ImposterGame& now, std::string_view own_id, const ImposterGame& before) {
  if (now.phase != before.phase) return true;
  return clue_turn(now) == own_id && clue_turn(before) != own_id;
}

GameOutputs imposter_notices(const GameCallbacks& callbacks, const ImposterGame& record, const ImposterGame* before) {
  GameOutputs outputs;
  // Each notice id joins the game id with a fixed word, so each kind of notice has one stable id
  // per game.
  const auto notice = [&](std::string_view word, std::string line) {
    outputs.emplace_back(GameNotice{.id = "game:imposter:" + record.id + ":" + std::string(word),
                                    .chat = "g:" + record.group,
                                    .text = "Imposter · " + line});
  };
  // The invite is announced only when the record is first seen still in the lobby. The start
  // notice covers both leaving the lobby and first seeing a match already running.
  if (before == nullptr && record.phase == ImposterPhase::kLobby) {
    const std::string host = callbacks.name_callback ? callbacks.name_callback(record.host) : record.host;
    notice("invite", host + " invited players");
  } else if ((before == nullptr || before->phase == ImposterPhase::kLobby) && record.phase != ImposterPhase::kLobby &&
             record.phase != ImposterPhase::kCanceled) {
    notice("start", "Game started");
  }
  // The result is announced once, on the first record that shows done.
  if (record.phase == ImposterPhase::kDone && (before == nullptr || before->phase != ImposterPhase::kDone)) {
    notice("result",
           std::string(record.winner == ImposterRole::kCrew ? "The crew won" : "The imposter won") + " · game ended");
  } else if (record.phase == ImposterPhase::kCanceled && before != nullptr &&
             before->phase != ImposterPhase::kCanceled) {
    notice("close", "Game closed · a player left or the host canceled");
  }
  return outputs;
}

// How imposter plugs into the shared host/member exchange.
struct ImposterRules {
  using Game = ImposterGame;
  using State = ImposterGames;
  // Every consumed command raises the revision, so the sender's queued copy clears on the next
  // state it receives.
  static constexpr detail::ExchangeLimits kLimits{.kind = "imposter",
                                                  .max_revision = kImposterMaxRevision,
                                                  .max_sequence = kImposterMaxSequence,
                                                  .final_state_pushes = kImposterFinalStatePushes,
                                                  .max_active = kImposterMaxActive,
                                                  .max_archived = kImposterMaxArchived,
                                                  .file_cap = kImposterFileCap,
                                                  .max_value_units = kMaxCommandValueUnits,
                                                  .save_error = kImposterSaveError,
                                                  .refused_command_raises_revision = true,
                                                  .answer_refused_command_with_state = false};
  // These names are handed to the exchange as the keys to keep from member copies.
  static constexpr auto& kHiddenKeys = kImposterHostOnlyKeys;

  static std::vector<ImposterGame>& records(ImposterGames& state) { return state.games; }
  static const std::vector<ImposterGame>& records(const ImposterGames& state) { return state.games; }
  static std::int32_t version(const ImposterGame& game) { return game.version; }
  static bool final(const ImposterGame& game) { return imposter_phase_final(game.phase); }
  static bool lobby(const ImposterGame& game) { return game.phase == ImposterPhase::kLobby; }
  static bool canceled(const ImposterGame& game) { return game.phase == ImposterPhase::kCanceled; }
  static ImposterGame cancel(ImposterGame game) { return cancel_imposter_game(std::move(game)); }
  static bool same_record(const ImposterGame& a, const ImposterGame& b) { return imposter_games_equal(a, b); }
  // The clue order is drawn at the start, so only the set of members must stay.
  static bool same_match(const ImposterGame& view, const ImposterGame& known) {
    return detail::same_set(view.members, known.members);
  }
  static bool worth_alert(const ImposterGame& before, const ImposterGame& after, std::string_view own_id) {
    // Argument order differs from the exchange's call: alert_worthy takes the new record first.
    return alert_worthy(after, own_id, before);
  }
  static std::optional<std::int32_t> read_version(const Json& message) {
    auto version = detail::json_int32_member(message, "v");
    // A message counts only if "v" is 1 or 2; a missing or non-number "v" is refused in the same
    // way.
    if (version != 1 && version != 2) return std::nullopt;
    return version;
  }
  static std::optional<std::int32_t> read_number(const Json& message, std::string_view key) {
    return detail::json_int32_member(message, key);
  }
  static std::optional<ImposterGame> read_game(const Json& view, std::string_view own_id) {
    return read_imposter_game(view, own_id);
  }
  static Json game_json(const ImposterGame& game) { return imposter_game_json(game); }
  static std::string file_text(const std::vector<ImposterGame>& games) { return imposter_games_json(games); }
  static bool write_file(ImposterGames& state, const GameCallbacks&, const std::string& text) {
    // Without a save callback the write counts as done, so state in memory still advances.
    return !state.save_file_callback || state.save_file_callback(text);
  }
  static GameOutputs notices(const ImposterGames&, const GameCallbacks& callbacks, const ImposterGame& game,
                             const ImposterGame* before) {
    return imposter_notices(callbacks, game, before);
  }
  // The member's own role and word replace the host's, in place: the secret never travels to the
  // imposter, and nobody learns who the imposter is before the end. Version 1 peers know neither
  // modes nor counts.
  static void tailor_view(Json& view, const ImposterGame& game, std::string_view member) {
    if (game.version == 1) {
      view.erase("version");
      view.erase("mode");
      view.erase("counts");
    }
    auto [role, word] = role_and_word_for(game, member);
    view["role"] = imposter_role_text(role);
    view["word"] = std::move(word);
  }
  static std::optional<ImposterGame> apply(ImposterGames& state, const GameCallbacks& callbacks,
                                           const ImposterGame& game, std::string_view sender, const Json& command,
                                           std::int32_t seen_revision) {
    // A command carries its action under "a" and its value under "x".
    return apply_action(state, callbacks, game, sender, detail::loose_text(command, "a"),
                        detail::loose_text(command, "x"), seen_revision);
  }
  static bool is_action(std::string_view action) { return is_member_action(action); }
  // Checks one's own command before it is queued. Only clue, guess, judge and vote carry a value,
  // each valid only in the matching mode; every other action must carry an empty value.
  static bool own_value_fits(const ImposterGame& game, std::string_view action, std::string_view value) {
    if (action == "clue") return game.mode == ImposterMode::kTyped && valid_clue_word(value);
    if (action == "guess") return game.mode == ImposterMode::kTyped && valid_guess_text(value);
    if (action == "judge") return game.mode == ImposterMode::kSpoken && (value == "wrong" || value == "correct");
    if (action == "vote") return detail::is_peer_id(value);
    return value.empty();
  }
  // Only the host moves the match between its phases.
  static bool member_may_send(const ImposterGames&, const ImposterGame&, std::string_view action, std::string_view) {
    return action != "start" && action != "voting" && action != "cancel" && action != "discuss" && action != "judge";
  }
  static std::string invitation_alert(const ImposterGame&) { return "Imposter invitation · open Games to join"; }
  static std::string updated_alert(const ImposterGame&) { return "Imposter · game updated"; }
};

}  // namespace

// ---- rules ---------------------------------------------------------------------------------

std::uint64_t random_below(const ImposterRandom& source, std::uint64_t n) {
  // Requires: n >= 1.
  if (source) return source(n) % n;
  // Without an injected source, the library random source is used.
  return korvane::random_below(n);
}

// Whose typed clue is next: the first member, in the drawn order, with no clue yet. Outside the
// typed clue phase, or once every member has given a clue, nobody is next.
std::optional<std::string> clue_turn(const ImposterGame& game) {
  if (game.phase != ImposterPhase::kClues || game.mode != ImposterMode::kTyped) return std::nullopt;
  for (const auto& member : game.members) {
    if (map_find(game.clues, member) == nullptr) return member;
  }
  return std::nullopt;
}

// Collects every member sharing the highest count, in map order. Example: {a:2, b:2, c:1} gives
// [a, b]; an empty map gives an empty list, which count_vote treats as a tie.
std::vector<std::string> top_suspects(const MemberMap<std::int32_t>& counts) {
  std::int32_t highest = 0;
  for (const auto& [member, count] : counts) highest = std::max(highest, count);
  std::vector<std::string> top;
  for (const auto& [member, count] : counts) {
    if (count == highest) top.push_back(member);
  }
  return top;
}

ImposterGame finish_imposter_game(ImposterGame game, ImposterRole winner) {
  game.phase = ImposterPhase::kDone;
  game.winner = winner;
  // The answer is copied into the revealed fields, which outlive the hidden secret and spy on
  // member copies.
  game.revealed_word = game.secret;
  game.revealed_spy = game.spy;
  return game;
}

// Clears the secret, the spy, the role and word, the pending list and the ballots. Clues, voters
// and counts are left as they are.
ImposterGame cancel_imposter_game(ImposterGame game) {
  game.phase = ImposterPhase::kCanceled;
  game.role = ImposterRole::kNone;
  game.word.clear();
  game.secret.clear();
  game.spy.clear();
  game.pending.clear();
  game.ballots.clear();
  return game;
}

GameStepResult imposter_apply_command(ImposterGames& state, const GameCallbacks& callbacks, const ImposterGame& game,
                                      std::string_view sender, const Json& command) {
  // The exchange template does the shared work, and ImposterRules supplies this game's parts.
  return detail::handle_command<ImposterRules>(state, callbacks, game, sender, command);
}

// ---- messages ------------------------------------------------------------------------------

Json imposter_command_message(const ImposterGame& game, std::string_view action, std::int32_t sequence,
                              std::string_view value) {
  return detail::command_message<ImposterRules>(game, action, sequence, value);
}

GameOutputs imposter_state_message(const ImposterGames& state, const GameCallbacks& callbacks, const ImposterGame& game,
                                   std::string_view member) {
  return detail::state_message<ImposterRules>(state, callbacks, game, member);
}

GameStepResult imposter_save_and_notify(ImposterGames& state, const GameCallbacks& callbacks, ImposterGame game) {
  return detail::save_record<ImposterRules>(state, callbacks, std::move(game));
}

// ---- exchange ------------------------------------------------------------------------------

GameOutputs imposter_receive(ImposterGames& state, const GameCallbacks& callbacks, std::string_view sender,
                             std::string_view group, std::string_view payload) {
  return detail::receive<ImposterRules>(state, callbacks, sender, group, payload);
}

GameOutputs imposter_outbox(ImposterGames& state, const GameCallbacks& callbacks) {
  return detail::outbox<ImposterRules>(state, callbacks);
}

void imposter_member_seen(ImposterGames& state, std::string_view member) {
  detail::forget_final_pushes<ImposterRules>(state, member);
}

GameStepResult imposter_own_command(ImposterGames& state, const GameCallbacks& callbacks, std::string_view game_id,
                                    std::string_view action, std::string_view value) {
  return detail::own_command<ImposterRules>(state, callbacks, game_id, action, value);
}

// ---- view ----------------------------------------------------------------------------------

Json imposter_clue_list(const ImposterGame& game) {
  // Clues appear in the drawn member order; members without a clue are skipped.
  Json list = Json::array();
  for (const auto& member : game.members) {
    if (const std::string* clue = map_find(game.clues, member))
      list.push_back(Json{{"player", member}, {"clue", *clue}});
  }
  return list;
}

Json imposter_view(const ImposterGame& game, std::string_view own_id) {
  const bool is_host = own_id == game.host;
  const bool done = game.phase == ImposterPhase::kDone;
  ImposterRole role = ImposterRole::kNone;
  std::string word;
  // A member's copy of a running match carries no secret, so it uses the role and word the host
  // tailored for it. Every other case can be worked out from the record itself.
  if (done || game.phase == ImposterPhase::kLobby || game.phase == ImposterPhase::kCanceled || !game.secret.empty()) {
    std::tie(role, word) = role_and_word_for(game, own_id);
  } else {
    role = game.role;
    word = game.word;
  }
  const std::optional<std::string> turn = clue_turn(game);
  const bool voted = contains_text(game.voters, own_id);
  // While commands are still pending, no actions are offered except, once that list empties,
  // remove.
  const bool waiting = !game.pending.empty();

  Json actions = Json::array();
  const std::string closing = is_host ? "cancel" : "leave";
  // A finished match only offers remove, and only once nothing is pending.
  if (imposter_phase_final(game.phase)) {
    if (!waiting) actions.push_back("remove");
  } else if (!waiting && game.sent <= 255) {
    if (game.phase == ImposterPhase::kLobby) {
      if (is_host && game.accepted.size() == game.members.size()) actions.push_back("start");
      if (!is_host && !contains_text(game.accepted, own_id)) actions.push_back("join");
    } else if (game.phase == ImposterPhase::kClues) {
      if (game.mode == ImposterMode::kSpoken && is_host) actions.push_back("discuss");
      if (game.mode == ImposterMode::kTyped && turn == own_id) actions.push_back("clue");
    } else if (game.phase == ImposterPhase::kDiscussion) {
      if (is_host) actions.push_back("voting");
    } else if (game.phase == ImposterPhase::kVote) {
      if (!voted) actions.push_back("vote");
    } else if (game.phase == ImposterPhase::kGuess) {
      if (game.mode == ImposterMode::kSpoken && is_host) actions.push_back("judge");
      if (game.mode == ImposterMode::kTyped && role == ImposterRole::kImposter) actions.push_back("guess");
    }
    // Every non-final phase that offers actions also offers a way out: cancel for the host, leave
    // for others.
    actions.push_back(closing);
  }

  Json counts = Json::object();
  for (const auto& [member, count] : game.counts) counts[member] = count;
  Json view = Json::object();
  view["id"] = game.id;
  view["group"] = game.group;
  view["phase"] = imposter_phase_text(game.phase);
  view["mode"] = imposter_mode_text(game.mode);
  view["version"] = game.version;
  view["category"] = game.category;
  view["revision"] = game.revision;
  view["host"] = game.host;
  view["isHost"] = is_host;
  view["members"] = game.members;
  view["accepted"] = game.accepted;
  view["joined"] = contains_text(game.accepted, own_id);
  view["role"] = imposter_role_text(role);
  view["word"] = word;
  view["turn"] = turn ? Json(*turn) : Json(nullptr);
  view["myTurn"] = turn == own_id;
  view["clues"] = imposter_clue_list(game);
  view["voters"] = game.voters;
  view["voted"] = voted;
  view["counts"] = std::move(counts);
  view["suspect"] = game.suspect;
  view["winner"] = done ? imposter_role_text(game.winner) : std::string_view();
  // A player won when their side matches the winner. Example: a crew member in a match the crew
  // won gets false == false, which is true.
  view["won"] = done && ((role == ImposterRole::kImposter) == (game.winner == ImposterRole::kImposter));
  view["revealedSpy"] = done ? game.revealed_spy : std::string();
  view["revealedWord"] = done ? game.revealed_word : std::string();
  view["waiting"] = waiting;
  view["actions"] = std::move(actions);
  return view;
}

}  // namespace korvane::games
