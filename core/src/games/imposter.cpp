/*
 * Reads, checks, writes and trims the records of an imposter word game, kept by each device and
 * sent by the match's host. load_imposter_games parses the file text, read_imposter_game turns
 * each element into an ImposterGame, and record_fits chains every rule a record must meet.
 * cap_imposter_games then bounds the active and archived records, and imposter_game_json writes
 * the same keys back. The parse helpers, category words and text checks for clues and guesses are
 * shared with the rest of the game code.
 */
#include "korvane/core/games/imposter.hpp"

#include <algorithm>

#include "korvane/core/games/game_json.hpp"

namespace korvane::games {
namespace {

using detail::contains_text;
using detail::is_peer_id;
using detail::json_int32;
using detail::loose_text;
using detail::map_find;
using detail::member_map_json;
using detail::read_id_list;
using detail::read_number_map;
using detail::same_pairs;
using detail::same_set;

// Caps the seats, each id list, each member map and each single vote count.
constexpr std::size_t kImposterMaxMembers = 8;

constexpr std::size_t kMaxWordUnits = 48;  // UTF-16 code units of a word or guess

// The phase table and the two tables below hold the texts used in the JSON record, both when
// writing and when parsing.
constexpr detail::EnumTexts<ImposterPhase, 7> kImposterPhaseTexts{{{ImposterPhase::kLobby, "lobby"},
                                                                   {ImposterPhase::kClues, "clues"},
                                                                   {ImposterPhase::kDiscussion, "discussion"},
                                                                   {ImposterPhase::kVote, "vote"},
                                                                   {ImposterPhase::kGuess, "guess"},
                                                                   {ImposterPhase::kDone, "done"},
                                                                   {ImposterPhase::kCanceled, "canceled"}}};
// The empty text stands for kNone, so a role or winner not yet set is written and read as "".
constexpr detail::EnumTexts<ImposterRole, 3> kRoleTexts{
    {{ImposterRole::kNone, ""}, {ImposterRole::kCrew, "crew"}, {ImposterRole::kImposter, "imposter"}}};
constexpr detail::EnumTexts<ImposterMode, 2> kImposterModeTexts{
    {{ImposterMode::kSpoken, "spoken"}, {ImposterMode::kTyped, "typed"}}};

// ASCII only: any byte of a multi-byte UTF-8 character falls outside these ranges and is refused.
bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The same characters as isspace in the C locale, without depending on the current locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Present as an object: at most 8 text values. Absent, or not an object: empty.
std::optional<MemberMap<std::string>> read_text_map(const Json& object, const char* key) {
  MemberMap<std::string> map;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return map;
  if (it->size() > kImposterMaxMembers) return std::nullopt;
  for (const auto& [member, value] : it->items()) {
    if (!value.is_string()) return std::nullopt;
    map.emplace_back(member, value.get<std::string>());
  }
  return map;
}

// An unknown category gives false; the comparison is exact, so "Tiger" is not in "Animals".
bool in_category(std::string_view category, std::string_view word) {
  auto words = category_words(category);
  return words && std::find(words->begin(), words->end(), word) != words->end();
}

// An empty list gives true.
bool all_members(const ImposterGame& game, const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return contains_text(game.members, id); });
}

template <class V>
bool keys_are_members(const ImposterGame& game, const MemberMap<V>& map) {
  return std::all_of(map.begin(), map.end(),
                     [&](const auto& entry) { return contains_text(game.members, entry.first); });
}

// True for clues, discussion, vote, guess and done; a canceled match counts as not started.
bool after_the_start(const ImposterGame& game) {
  return game.phase != ImposterPhase::kLobby && game.phase != ImposterPhase::kCanceled;
}

// A match is 3 to 8 peers of one group, this device and the host among them.
bool seats_fit(const ImposterGame& game, std::string_view own_id) {
  // Repeated member ids never reach this check, as read_id_list refuses them.
  const std::size_t n = game.members.size();
  return is_game_id(game.id) && is_peer_id(game.group) && n >= 3 && n <= kImposterMaxMembers &&
         std::all_of(game.members.begin(), game.members.end(), [](const std::string& id) { return is_peer_id(id); }) &&
         contains_text(game.members, own_id) && contains_text(game.members, game.host);
}

// Words come from a known category and stay as short as the messages that carry them.
bool texts_fit(const ImposterGame& game) {
  // Word lengths are UTF-16 units, but pending is measured in bytes of its UTF-8 text.
  return category_words(game.category) && detail::utf16_length(game.word) <= kMaxWordUnits &&
         detail::utf16_length(game.secret) <= kMaxWordUnits &&
         detail::utf16_length(game.revealed_word) <= kMaxWordUnits && game.pending.size() <= kImposterMaxPending;
}

// Whoever the record names is a member: the host has joined, nobody votes for themself, and a
// clue is one word.
bool names_fit(const ImposterGame& game) {
  // An empty id means that name is not set yet.
  const auto empty_or_member = [&](const std::string& id) { return id.empty() || contains_text(game.members, id); };
  const auto fair_ballot = [&](const auto& ballot) {
    const auto& [voter, suspect] = ballot;
    // The voter's own membership is checked by keys_are_members on the ballots.
    return contains_text(game.members, suspect) && voter != suspect;
  };
  const auto clue_word = [](const auto& clue) { return valid_clue_word(clue.second); };
  return contains_text(game.accepted, game.host) && all_members(game, game.accepted) &&
         all_members(game, game.voters) && keys_are_members(game, game.clues) &&
         std::all_of(game.clues.begin(), game.clues.end(), clue_word) && empty_or_member(game.suspect) &&
         empty_or_member(game.revealed_spy) && empty_or_member(game.spy) && keys_are_members(game, game.ballots) &&
         std::all_of(game.ballots.begin(), game.ballots.end(), fair_ballot) && keys_are_members(game, game.processed) &&
         keys_are_members(game, game.acknowledgements) && keys_are_members(game, game.counts);
}

// Revision and sequence numbers stay in range; nobody confirmed a revision that does not exist yet.
bool counters_fit(const ImposterGame& game) {
  const auto sequence = [](const auto& entry) { return entry.second >= 0 && entry.second <= kImposterMaxSequence; };
  // With revision 4, an acknowledgement of 5 refuses the record.
  const auto confirmed = [&](const auto& entry) { return entry.second >= 0 && entry.second <= game.revision; };
  return game.revision >= 1 && game.revision <= kImposterMaxRevision && game.sent >= 0 &&
         game.sent <= kImposterMaxSequence && std::all_of(game.processed.begin(), game.processed.end(), sequence) &&
         std::all_of(game.acknowledgements.begin(), game.acknowledgements.end(), confirmed);
}

// A role exists from the start on, when everybody has joined: the crew knows a word of the
// category, the imposter knows none.
bool own_role_fits(const ImposterGame& game) {
  // This covers canceled matches too: a canceled record must carry no role and no word.
  if (!after_the_start(game)) return game.role == ImposterRole::kNone && game.word.empty();
  // read_id_list refuses repeats and names_fit keeps accepted within members, so equal sizes mean
  // every member has joined.
  if (game.accepted.size() != game.members.size()) return false;
  if (game.role == ImposterRole::kImposter) return game.word.empty();
  return game.role == ImposterRole::kCrew && !game.word.empty() && in_category(game.category, game.word);
}

// The winner, the word and the imposter are revealed exactly when the match is done, a suspect
// is named before the guess, and only a finished match is filed away.
bool ending_fits(const ImposterGame& game) {
  // Any one of the three fields being set counts as revealed.
  const bool revealed = game.winner != ImposterRole::kNone || !game.revealed_spy.empty() || !game.revealed_word.empty();
  if (game.phase == ImposterPhase::kDone) {
    if (game.winner == ImposterRole::kNone || !contains_text(game.members, game.revealed_spy) ||
        !in_category(game.category, game.revealed_word)) {
      return false;
    }
  } else if (revealed) {
    return false;
  }
  if (game.phase == ImposterPhase::kGuess && !contains_text(game.members, game.suspect)) return false;
  // An archived record must be done or canceled.
  return !game.archived || imposter_phase_final(game.phase);
}

// Version 1 peers know only typed matches without vote counts; spoken matches have no typed clues.
bool version_fits(const ImposterGame& game) {
  if (game.version == 1 && (game.mode != ImposterMode::kTyped || !game.counts.empty())) return false;
  // Versions other than 1 and 2 are refused.
  if (game.version != 1 && game.version != 2) return false;
  return game.mode == ImposterMode::kTyped || game.clues.empty();
}

// Each suspect has 1 to 8 votes; in version 2 they add up to the voters and, on the host's
// running record, follow from its ballots.
bool counts_fit(const ImposterGame& game, bool is_host) {
  // At most 8 counts of at most 8 each, so the sum stays within 64.
  std::int32_t votes = 0;
  for (const auto& [member, count] : game.counts) {
    if (count < 1 || count > static_cast<std::int32_t>(kImposterMaxMembers)) return false;
    votes += count;
  }
  if (game.version != 2) return true;
  // With voters a, b, d, e, counts {c: 3, a: 1} add up to 4 and pass; {c: 3} fails.
  if (static_cast<std::size_t>(votes) != game.voters.size()) return false;
  // Only the host's running record holds ballots (see host_secrets_fit), so only there are counts
  // compared with tally_ballots.
  const bool tallied_here = is_host && !game.archived && game.phase != ImposterPhase::kCanceled;
  return !tallied_here || same_pairs(game.counts, tally_ballots(game.ballots));
}

// Clues come from the first members in clue order and votes follow the rounds: none in the
// lobby, all typed clues before the discussion, every vote in before the guess.
bool rounds_fit(const ImposterGame& game) {
  const std::size_t n = game.members.size();
  const std::size_t clues = game.clues.size();
  // Each member gives at most one clue.
  if (clues > n) return false;
  for (std::size_t i = 0; i < clues; ++i) {
    // With members a, b, c and two clues, a and b must be the ones with clues.
    if (map_find(game.clues, game.members[i]) == nullptr) return false;
  }
  const bool no_votes = game.voters.empty();
  switch (game.phase) {
    case ImposterPhase::kLobby:
      return clues == 0 && no_votes;
    case ImposterPhase::kClues:
      // At least one member still owes a clue.
      return clues < n && no_votes;
    case ImposterPhase::kDiscussion:
      // Spoken matches skip typed clues, so only typed matches need all n clues.
      return (game.mode != ImposterMode::kTyped || clues == n) && no_votes;
    case ImposterPhase::kVote:
      // Votes may still be arriving, so the voter list may be partial here.
      return game.mode != ImposterMode::kTyped || clues == n;
    case ImposterPhase::kGuess:
    case ImposterPhase::kDone:
      // Every member must have voted before the guess.
      return (game.mode != ImposterMode::kTyped || clues == n) && game.voters.size() == n;
    case ImposterPhase::kCanceled:
      return true;
  }
  // Reached only for a phase value outside the listed ones, which refuses the record.
  return false;
}

// Only the host's record holds the secret, the imposter, the ballots and the bookkeeping, and
// while the host's match runs the secret is a word of the category and every voter has a ballot.
bool host_secrets_fit(const ImposterGame& game, bool is_host) {
  if (!is_host) {
    // A non-host record holds none of the host's fields, even after the match ends.
    return game.secret.empty() && game.spy.empty() && game.ballots.empty() && game.processed.empty() &&
           game.acknowledgements.empty();
  }
  // The host's archived record and its lobby or canceled record are not checked further.
  if (game.archived || !after_the_start(game)) return true;
  std::vector<std::string> ballot_voters;
  // The ballot keys must be exactly the voters: a voter without a ballot, or a ballot from someone
  // not listed, fails.
  for (const auto& [voter, suspect] : game.ballots) ballot_voters.push_back(voter);
  return contains_text(game.members, game.spy) && in_category(game.category, game.secret) &&
         same_set(ballot_voters, game.voters);
}

// Every rule a record must meet, whether it comes from the file or from the host's message.
bool record_fits(const ImposterGame& game, std::string_view own_id) {
  // Whether this device is the host decides which host rules apply.
  const bool is_host = own_id == game.host;
  // The chain stops at the first failed rule.
  return seats_fit(game, own_id) && texts_fit(game) && names_fit(game) && counters_fit(game) && own_role_fits(game) &&
         ending_fits(game) && version_fits(game) && counts_fit(game, is_host) && rounds_fit(game) &&
         host_secrets_fit(game, is_host);
}

}  // namespace

bool imposter_phase_final(ImposterPhase phase) {
  return phase == ImposterPhase::kDone || phase == ImposterPhase::kCanceled;
}

std::string_view imposter_phase_text(ImposterPhase phase) { return detail::enum_text(kImposterPhaseTexts, phase); }
std::optional<ImposterPhase> parse_imposter_phase(std::string_view text) {
  return detail::parse_enum(kImposterPhaseTexts, text);
}
std::string_view imposter_role_text(ImposterRole role) { return detail::enum_text(kRoleTexts, role); }
std::optional<ImposterRole> parse_imposter_role(std::string_view text) { return detail::parse_enum(kRoleTexts, text); }
std::string_view imposter_mode_text(ImposterMode mode) { return detail::enum_text(kImposterModeTexts, mode); }
std::optional<ImposterMode> parse_imposter_mode(std::string_view text) {
  return detail::parse_enum(kImposterModeTexts, text);
}

// Counts keep the order in which each suspect first appears: ballots {a: c, b: d, e: c} give [(c,
// 2), (d, 1)].
MemberMap<std::int32_t> tally_ballots(const MemberMap<std::string>& ballots) {
  MemberMap<std::int32_t> counts;
  for (const auto& [voter, suspect] : ballots) {
    bool found = false;
    for (auto& [member, count] : counts) {
      if (member == suspect) {
        ++count;
        found = true;
        break;
      }
    }
    if (!found) counts.emplace_back(suspect, 1);
  }
  return counts;
}

// Four fixed categories of eight words each; the name must match exactly, and any other name gives
// nothing.
std::optional<std::array<std::string_view, 8>> category_words(std::string_view name) {
  using Words = std::array<std::string_view, 8>;
  if (name == "Animals") {
    return Words{"penguin", "elephant", "butterfly", "octopus", "tiger", "rabbit", "dolphin", "turtle"};
  }
  if (name == "Food") {
    return Words{"popcorn", "pancake", "pizza", "sandwich", "lemon", "chocolate", "noodles", "watermelon"};
  }
  if (name == "Places") {
    return Words{"beach", "library", "airport", "museum", "forest", "stadium", "bakery", "campsite"};
  }
  if (name == "Objects") {
    return Words{"umbrella", "camera", "pillow", "bicycle", "candle", "backpack", "mirror", "guitar"};
  }
  return std::nullopt;
}

// At most 32 bytes of ASCII letters, digits, hyphens and apostrophes; no space is allowed, so
// "ice-cream" passes and "ice cream" does not.
bool valid_clue_word(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter_or_digit(c) || c == '-' || c == '\''; });
}

// At most 48 bytes; spaces are allowed between words, but text made only of blanks is refused.
bool valid_guess_text(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  // Only all-space text reaches this test usefully, as other blanks fail the last check anyway.
  if (std::all_of(text.begin(), text.end(), is_blank)) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter_or_digit(c) || c == ' ' || c == '-' || c == '\''; });
}

// Case is folded for ASCII letters only, so "Tiger" matches "tiger"; texts of different byte
// lengths never match.
bool words_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ImposterGame new_imposter_lobby(std::string id, std::string group, std::string host, std::vector<std::string> members) {
  // host is copied, not moved: accepted is initialized from it after the host field, and a
  // moved-from string would leave the host out of accepted.
  ImposterGame game{.id = std::move(id),
                    .group = std::move(group),
                    .host = host,
                    .members = std::move(members),
                    .accepted = {host},
                    .phase = ImposterPhase::kLobby,
                    .revision = 1,
                    .category = "Animals",
                    .version = 1,
                    .mode = ImposterMode::kTyped};
  return game;
}

// Writes every field, including the host's secret, imposter and ballots; a non-host record has
// these empty, so nothing hidden is written there.
Json imposter_game_json(const ImposterGame& game) {
  Json object = Json::object();
  object["id"] = game.id;
  object["group"] = game.group;
  object["host"] = game.host;
  object["members"] = game.members;
  object["accepted"] = game.accepted;
  object["phase"] = imposter_phase_text(game.phase);
  object["revision"] = game.revision;
  object["category"] = game.category;
  object["clues"] = member_map_json(game.clues);
  object["voters"] = game.voters;
  object["role"] = imposter_role_text(game.role);
  object["word"] = game.word;
  object["suspect"] = game.suspect;
  object["winner"] = imposter_role_text(game.winner);
  object["revealedWord"] = game.revealed_word;
  object["revealedSpy"] = game.revealed_spy;
  object["secret"] = game.secret;
  object["spy"] = game.spy;
  object["ballots"] = member_map_json(game.ballots);
  object["processed"] = member_map_json(game.processed);
  object["acknowledgements"] = member_map_json(game.acknowledgements);
  object["sent"] = game.sent;
  object["pending"] = game.pending;
  object["archived"] = game.archived;
  object["version"] = game.version;
  object["mode"] = imposter_mode_text(game.mode);
  object["counts"] = member_map_json(game.counts);
  return object;
}

// The file text is one canonical JSON array of records in list order.
std::string imposter_games_json(const std::vector<ImposterGame>& games) {
  Json array = Json::array();
  for (const ImposterGame& game : games) array.push_back(imposter_game_json(game));
  return write_canonical_json(array);
}

// Turns one JSON element into a record for this device, refusing it on any wrong shape or broken
// rule.
std::optional<ImposterGame> read_imposter_game(const Json& value, std::string_view own_id) {
  if (!value.is_object()) return std::nullopt;
  ImposterGame game;
  // Phase, role and winner are read at this edge only; an unknown text refuses the record.
  const bool texts_read = detail::read_text_members(value, {{"id", &game.id},
                                                            {"group", &game.group},
                                                            {"host", &game.host},
                                                            {"category", &game.category},
                                                            {"word", &game.word},
                                                            {"suspect", &game.suspect},
                                                            {"revealedWord", &game.revealed_word},
                                                            {"revealedSpy", &game.revealed_spy}});
  if (!texts_read || !detail::read_enum_member(value, "phase", parse_imposter_phase, game.phase) ||
      !detail::read_enum_member(value, "role", parse_imposter_role, game.role) ||
      !detail::read_enum_member(value, "winner", parse_imposter_role, game.winner)) {
    return std::nullopt;
  }
  // Each list is required, at most 8 long and free of repeats.
  auto members = read_id_list(value, "members", kImposterMaxMembers);
  auto accepted = read_id_list(value, "accepted", kImposterMaxMembers);
  auto voters = read_id_list(value, "voters", kImposterMaxMembers);
  // A missing or non-int32 revision refuses the record.
  auto revision = detail::json_int32_member(value, "revision");
  if (!members || !accepted || !voters || !revision) return std::nullopt;
  game.members = std::move(*members);
  game.accepted = std::move(*accepted);
  game.voters = std::move(*voters);
  game.revision = *revision;
  // archived and version are optional; when present they must have the right type, and version's
  // range is checked later by version_fits.
  if (auto it = value.find("archived"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    game.archived = it->get<bool>();
  }
  if (auto it = value.find("version"); it != value.end()) {
    auto version = json_int32(*it);
    if (!version) return std::nullopt;
    game.version = *version;
  }
  auto clues = read_text_map(value, "clues");
  auto ballots = read_text_map(value, "ballots");
  auto processed = read_number_map(value, "processed", kImposterMaxMembers);
  auto acknowledgements = read_number_map(value, "acknowledgements", kImposterMaxMembers);
  auto counts = read_number_map(value, "counts", kImposterMaxMembers);
  if (!clues || !ballots || !processed || !acknowledgements || !counts) return std::nullopt;
  game.clues = std::move(*clues);
  game.ballots = std::move(*ballots);
  game.processed = std::move(*processed);
  game.acknowledgements = std::move(*acknowledgements);
  game.counts = std::move(*counts);
  // Unlike revision, a missing or non-int32 sent reads as 0.
  game.sent = detail::json_int32_member(value, "sent").value_or(0);
  // These three are read loosely: absent gives empty text, and a non-string value is kept as its
  // JSON text for record_fits to judge.
  game.secret = loose_text(value, "secret");
  game.spy = loose_text(value, "spy");
  game.pending = loose_text(value, "pending");
  // An absent mode reads as typed; a non-string mode becomes JSON text, fails to parse and refuses
  // the record.
  auto mode = parse_imposter_mode(loose_text(value, "mode", "typed"));
  if (!mode) return std::nullopt;
  game.mode = *mode;
  // Every field is filled before the rules run, since several rules relate fields to each other.
  if (!record_fits(game, own_id)) return std::nullopt;
  return game;
}

std::vector<ImposterGame> load_imposter_games(std::string_view own_id, std::optional<std::string_view> text) {
  std::vector<ImposterGame> games;
  // Absent text or text over kImposterFileCap bytes loads no record.
  if (!text || text->size() > kImposterFileCap) return games;
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return games;
  // Elements after the first kImposterFileElements are ignored.
  const std::size_t considered = std::min(value->size(), kImposterFileElements);
  for (std::size_t i = 0; i < considered; ++i) {
    // One non-object among the considered elements discards the whole file, not just that element.
    if (!(*value)[i].is_object()) return games;
  }
  for (std::size_t i = 0; i < considered; ++i) {
    auto game = read_imposter_game((*value)[i], own_id);
    // A record that fails to read or to fit is skipped alone.
    if (!game) continue;
    const bool seen = std::any_of(games.begin(), games.end(), [&](const ImposterGame& g) { return g.id == game->id; });
    // For a repeated id the earliest record is kept.
    if (!seen) games.push_back(std::move(*game));
  }
  return cap_imposter_games(std::move(games), kImposterMaxActive);
}

// Splits the records into active and archived, keeping their order, then keeps the last
// active_limit active ones and the last kImposterMaxArchived archived ones, with active records
// first. Active [a, b, c] with a limit of 2 gives [b, c]; with no limit the active records are all
// kept.
std::vector<ImposterGame> cap_imposter_games(std::vector<ImposterGame> games, std::optional<std::size_t> active_limit) {
  std::vector<ImposterGame> active;
  std::vector<ImposterGame> archived;
  for (auto& game : games) (game.archived ? archived : active).push_back(std::move(game));
  if (active_limit && active.size() > *active_limit) {
    active.erase(active.begin(), active.end() - static_cast<std::ptrdiff_t>(*active_limit));
  }
  if (archived.size() > kImposterMaxArchived) {
    archived.erase(archived.begin(), archived.end() - static_cast<std::ptrdiff_t>(kImposterMaxArchived));
  }
  active.insert(active.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
  return active;
}

// Compares every field; the member maps are compared with same_pairs.
bool imposter_games_equal(const ImposterGame& a, const ImposterGame& b) {
  return a.id == b.id && a.group == b.group && a.host == b.host && a.members == b.members && a.accepted == b.accepted &&
         a.phase == b.phase && a.revision == b.revision && a.category == b.category && same_pairs(a.clues, b.clues) &&
         a.voters == b.voters && a.role == b.role && a.word == b.word && a.suspect == b.suspect &&
         a.winner == b.winner && a.revealed_word == b.revealed_word && a.revealed_spy == b.revealed_spy &&
         a.secret == b.secret && a.spy == b.spy && same_pairs(a.ballots, b.ballots) &&
         same_pairs(a.processed, b.processed) && same_pairs(a.acknowledgements, b.acknowledgements) &&
         a.sent == b.sent && a.pending == b.pending && a.archived == b.archived && a.version == b.version &&
         a.mode == b.mode && same_pairs(a.counts, b.counts);
}

// A lobby counts as open; only done and canceled matches do not, whatever their archived flag.
bool has_open_imposter_game(const std::vector<ImposterGame>& games, std::string_view group) {
  return std::any_of(games.begin(), games.end(), [&](const ImposterGame& game) {
    return game.group == group && !imposter_phase_final(game.phase);
  });
}

}  // namespace korvane::games
