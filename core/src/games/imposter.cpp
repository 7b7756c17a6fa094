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

constexpr std::size_t kMaxMembers = 8;

bool is_phase(std::string_view phase) {
  for (std::string_view known : {"lobby", "clues", "discussion", "vote", "guess", "done", "canceled"}) {
    if (phase == known) return true;
  }
  return false;
}

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Present as an object: at most 8 text values. Absent, or not an object: empty.
std::optional<MemberMap<std::string>> read_text_map(const Json& object, const char* key) {
  MemberMap<std::string> map;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return map;
  if (it->size() > kMaxMembers) return std::nullopt;
  for (const auto& [member, value] : it->items()) {
    if (!value.is_string()) return std::nullopt;
    map.emplace_back(member, value.get<std::string>());
  }
  return map;
}

bool in_category(std::string_view category, std::string_view word) {
  auto words = category_words(category);
  return words && std::find(words->begin(), words->end(), word) != words->end();
}

bool empty_or_member(const ImposterGame& game, const std::string& id) {
  return id.empty() || contains_text(game.members, id);
}

bool record_fits(const ImposterGame& game, std::string_view own_id) {
  const std::size_t n = game.members.size();
  const bool is_host = own_id == game.host;
  // 1. ids and seats
  if (!is_game_id(game.id) || !is_peer_id(game.group) || n < 3 || n > 8) return false;
  for (const auto& member : game.members) {
    if (!is_peer_id(member)) return false;
  }
  if (!contains_text(game.members, own_id) || !contains_text(game.members, game.host)) return false;
  // 2. phase, revision, category
  if (!is_phase(game.phase) || game.revision < 1 || game.revision > kImposterMaxRevision ||
      !category_words(game.category)) {
    return false;
  }
  // 3. joined, voted, clues
  if (!contains_text(game.accepted, game.host)) return false;
  for (const auto& member : game.accepted) {
    if (!contains_text(game.members, member)) return false;
  }
  for (const auto& voter : game.voters) {
    if (!contains_text(game.members, voter)) return false;
  }
  for (const auto& [member, clue] : game.clues) {
    if (!contains_text(game.members, member) || !valid_clue_word(clue)) return false;
  }
  // 4. own role and the sizes of the words
  if (game.role != "" && game.role != "crew" && game.role != "imposter") return false;
  if (detail::utf16_length(game.word) > 48 || detail::utf16_length(game.secret) > 48 ||
      detail::utf16_length(game.revealed_word) > 48 || game.pending.size() > kImposterMaxPending) {
    return false;
  }
  // 5.
  if (!empty_or_member(game, game.suspect) || !empty_or_member(game, game.revealed_spy)) return false;
  // 6.
  if (game.winner != "" && game.winner != "crew" && game.winner != "imposter") return false;
  if (game.sent < 0 || game.sent > kImposterMaxSequence) return false;
  for (const auto& [member, value] : game.processed) {
    if (!contains_text(game.members, member) || value < 0 || value > kImposterMaxSequence) return false;
  }
  for (const auto& [member, value] : game.acknowledgements) {
    if (!contains_text(game.members, member) || value < 0 || value > game.revision) return false;
  }
  // 7.
  for (const auto& [voter, suspect] : game.ballots) {
    if (!contains_text(game.members, voter) || !contains_text(game.members, suspect) || voter == suspect) return false;
  }
  if (!empty_or_member(game, game.spy)) return false;
  // 8.
  const bool open_or_closed = game.phase == "lobby" || game.phase == "canceled";
  if (open_or_closed) {
    if (!game.role.empty() || !game.word.empty()) return false;
  } else {
    if (game.accepted.size() != n) return false;
    const bool crew = game.role == "crew" && !game.word.empty();
    const bool imposter = game.role == "imposter" && game.word.empty();
    if (!crew && !imposter) return false;
  }
  // 9.
  if (game.phase == "done") {
    if (game.winner.empty() || game.revealed_word.empty() || !contains_text(game.members, game.revealed_spy)) {
      return false;
    }
  } else if (!game.winner.empty() || !game.revealed_spy.empty() || !game.revealed_word.empty()) {
    return false;
  }
  if (game.phase == "guess" && !contains_text(game.members, game.suspect)) return false;
  // 10.
  if (game.archived && !imposter_phase_final(game.phase)) return false;
  // 11.
  if (game.version == 2) {
    if (game.mode != "spoken" && game.mode != "typed") return false;
  } else if (game.version == 1) {
    if (game.mode != "typed" || !game.counts.empty()) return false;
  } else {
    return false;
  }
  if (game.mode == "spoken" && !game.clues.empty()) return false;
  // 12.
  std::int32_t votes = 0;
  for (const auto& [member, count] : game.counts) {
    if (!contains_text(game.members, member) || count < 1 || count > 8) return false;
    votes += count;
  }
  if (game.version == 2 && static_cast<std::size_t>(votes) != game.voters.size()) return false;
  // 13.
  if (is_host && game.version == 2 && !game.archived && game.phase != "canceled" &&
      !same_pairs(game.counts, tally_ballots(game.ballots))) {
    return false;
  }
  // 14. the clues come from the first members in clue order
  const std::size_t k = game.clues.size();
  if (k > n) return false;
  for (std::size_t i = 0; i < k; ++i) {
    if (map_find(game.clues, game.members[i]) == nullptr) return false;
  }
  // 15.
  if (game.phase == "lobby" && (k != 0 || !game.voters.empty())) return false;
  if (game.phase == "clues" && (k >= n || !game.voters.empty())) return false;
  const bool after_clues =
      game.phase == "discussion" || game.phase == "vote" || game.phase == "guess" || game.phase == "done";
  if (after_clues && game.mode == "typed" && k != n) return false;
  if (game.phase == "discussion" && !game.voters.empty()) return false;
  if ((game.phase == "guess" || game.phase == "done") && game.voters.size() != n) return false;
  // 16.
  if (!open_or_closed && game.role == "crew" && !in_category(game.category, game.word)) return false;
  if (game.phase == "done" && !in_category(game.category, game.revealed_word)) return false;
  // 17.
  if (is_host && !game.archived && !open_or_closed) {
    if (!contains_text(game.members, game.spy) || !in_category(game.category, game.secret)) return false;
    std::vector<std::string> ballot_voters;
    for (const auto& [voter, suspect] : game.ballots) ballot_voters.push_back(voter);
    if (!same_set(ballot_voters, game.voters)) return false;
  }
  // 18.
  if (!is_host && (!game.secret.empty() || !game.spy.empty() || !game.ballots.empty() || !game.processed.empty() ||
                   !game.acknowledgements.empty())) {
    return false;
  }
  return true;
}

}  // namespace

bool imposter_phase_final(std::string_view phase) { return phase == "done" || phase == "canceled"; }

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

bool valid_clue_word(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter_or_digit(c) || c == '-' || c == '\''; });
}

bool valid_guess_text(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  if (std::all_of(text.begin(), text.end(), is_blank)) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter_or_digit(c) || c == ' ' || c == '-' || c == '\''; });
}

bool words_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ImposterGame new_imposter_lobby(std::string id, std::string group, std::string host, std::vector<std::string> members) {
  ImposterGame game{.id = std::move(id),
                    .group = std::move(group),
                    .host = host,
                    .members = std::move(members),
                    .accepted = {host},
                    .phase = "lobby",
                    .revision = 1,
                    .category = "Animals",
                    .version = 1,
                    .mode = "typed"};
  return game;
}

Json imposter_game_json(const ImposterGame& game) {
  Json object = Json::object();
  object["id"] = game.id;
  object["group"] = game.group;
  object["host"] = game.host;
  object["members"] = game.members;
  object["accepted"] = game.accepted;
  object["phase"] = game.phase;
  object["revision"] = game.revision;
  object["category"] = game.category;
  object["clues"] = member_map_json(game.clues);
  object["voters"] = game.voters;
  object["role"] = game.role;
  object["word"] = game.word;
  object["suspect"] = game.suspect;
  object["winner"] = game.winner;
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
  object["mode"] = game.mode;
  object["counts"] = member_map_json(game.counts);
  return object;
}

std::string imposter_games_json(const std::vector<ImposterGame>& games) {
  Json array = Json::array();
  for (const ImposterGame& game : games) array.push_back(imposter_game_json(game));
  return write_canonical_json(array);
}

std::optional<ImposterGame> read_imposter_game(const Json& value, std::string_view own_id) {
  if (!value.is_object()) return std::nullopt;
  ImposterGame game;
  const std::pair<const char*, std::string*> texts[] = {{"id", &game.id},
                                                        {"group", &game.group},
                                                        {"host", &game.host},
                                                        {"phase", &game.phase},
                                                        {"category", &game.category},
                                                        {"role", &game.role},
                                                        {"word", &game.word},
                                                        {"suspect", &game.suspect},
                                                        {"winner", &game.winner},
                                                        {"revealedWord", &game.revealed_word},
                                                        {"revealedSpy", &game.revealed_spy}};
  for (const auto& [key, field] : texts) {
    auto text = json_string(value, key);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  auto members = read_id_list(value, "members", kMaxMembers);
  auto accepted = read_id_list(value, "accepted", kMaxMembers);
  auto voters = read_id_list(value, "voters", kMaxMembers);
  auto revision = detail::json_int32_member(value, "revision");
  if (!members || !accepted || !voters || !revision) return std::nullopt;
  game.members = std::move(*members);
  game.accepted = std::move(*accepted);
  game.voters = std::move(*voters);
  game.revision = *revision;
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
  auto processed = read_number_map(value, "processed", kMaxMembers);
  auto acknowledgements = read_number_map(value, "acknowledgements", kMaxMembers);
  auto counts = read_number_map(value, "counts", kMaxMembers);
  if (!clues || !ballots || !processed || !acknowledgements || !counts) return std::nullopt;
  game.clues = std::move(*clues);
  game.ballots = std::move(*ballots);
  game.processed = std::move(*processed);
  game.acknowledgements = std::move(*acknowledgements);
  game.counts = std::move(*counts);
  game.sent = detail::json_int32_member(value, "sent").value_or(0);
  game.secret = loose_text(value, "secret");
  game.spy = loose_text(value, "spy");
  game.pending = loose_text(value, "pending");
  game.mode = loose_text(value, "mode", "typed");
  if (!record_fits(game, own_id)) return std::nullopt;
  return game;
}

std::vector<ImposterGame> load_imposter_games(std::string_view own_id, std::optional<std::string_view> text) {
  std::vector<ImposterGame> games;
  if (!text || text->size() > kImposterFileCap) return games;
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return games;
  const std::size_t considered = std::min(value->size(), kImposterFileElements);
  for (std::size_t i = 0; i < considered; ++i) {
    if (!(*value)[i].is_object()) return games;
  }
  for (std::size_t i = 0; i < considered; ++i) {
    auto game = read_imposter_game((*value)[i], own_id);
    if (!game) continue;
    const bool seen = std::any_of(games.begin(), games.end(), [&](const ImposterGame& g) { return g.id == game->id; });
    if (!seen) games.push_back(std::move(*game));
  }
  return cap_imposter_games(std::move(games), kImposterMaxActive);
}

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

bool has_open_imposter_game(const std::vector<ImposterGame>& games, std::string_view group) {
  return std::any_of(games.begin(), games.end(), [&](const ImposterGame& game) {
    return game.group == group && !imposter_phase_final(game.phase);
  });
}

}  // namespace korvane::games
