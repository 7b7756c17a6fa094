/*
 * Keeps the official-badge state: the user's own verified credential, the peers whose credentials
 * were proved, and the installed revocation lists, all in one BadgeState behind the badges lock.
 * BadgeAccess loads that state on first use from the "crls" and "official" preferences and the
 * officials table, verifying each stored bundle against the root keys and current revocations.
 * Pasted text goes through import_badge, which sorts it into appointment, issuer certificate,
 * revocation list or credential. An adopted list prunes revoked badges in memory, then persists,
 * republishes the profile and forwards the list to one-hop neighbours. install_badges sets the
 * roots and registers the card and snapshot hooks.
 */
#include "korvane/app/badges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "korvane/app/messenger.hpp"
#include "korvane/app/payload.hpp"
#include "korvane/app/sqlite.hpp"
#include "korvane/app/store.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {

namespace {

// One row per peer: the peer id is the primary key, so the INSERT OR REPLACE below overwrites a
// peer's earlier bundle instead of adding a second row.
constexpr char kCreateOfficials[] =
    "CREATE TABLE IF NOT EXISTS officials (peer TEXT PRIMARY KEY, bundle TEXT NOT NULL);";
constexpr std::string_view kSelectOfficials = "SELECT peer, bundle FROM officials";
constexpr std::string_view kPutOfficial = "INSERT OR REPLACE INTO officials(peer,bundle) VALUES(?1,?2)";
constexpr std::string_view kDeleteOfficial = "DELETE FROM officials WHERE peer=?1";

// A root file is one key text; anything much larger is not one and is not read whole.
constexpr std::size_t kMaxRootFileSize = 4096;

// The "crls" preference: a JSON array of texts, each a list token; versions settle by the
// newest-version rule whatever their order. Anything else installs no list.
core::InstalledLists read_crls(const core::RootKeys& roots, const std::optional<std::string>& stored) {
  // An absent preference, unparsable JSON or a non-array all give an empty set of lists.
  core::InstalledLists lists;
  if (!stored) return lists;
  const std::optional<Json> value = parse_json(*stored);
  if (!value || !value->is_array()) return lists;
  // Every item is checked before any is parsed, so a single non-string item discards the whole
  // preference rather than just itself.
  for (const Json& item : *value) {
    if (!item.is_string()) return {};
  }
  // Items that fail to parse or verify against `roots` are skipped one by one; adopt_list keeps
  // the newest version per issuer, so stored order does not matter.
  for (const Json& item : *value) {
    if (auto list = core::parse_revocation_list(roots, item.get_ref<const std::string&>())) {
      core::adopt_list(lists, std::move(*list));
    }
  }
  return lists;
}

// Canonical JSON array of list tokens, the exact form read_crls reads back.
std::string crls_text(const std::vector<std::string>& tokens) {
  Json array = Json::array();
  for (const std::string& token : tokens) array.push_back(token);
  return write_canonical_json(array);
}

// The rows of `officials`; a failing query counts as no rows.
std::vector<std::pair<std::string, std::string>> official_rows(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto stmt = prepare(db, kSelectOfficials);
  if (!stmt) return rows;
  while (true) {
    auto stepped = step(stmt->get());
    // A step error ends the scan; rows read before it are kept.
    if (!stepped || *stepped == Step::kDone) break;
    auto peer = column_text(stmt->get(), "peer", 0);
    auto bundle = column_text(stmt->get(), "bundle", 1);
    // A row whose peer or bundle cannot be read as text is skipped.
    if (peer && bundle) rows.emplace_back(std::move(*peer), std::move(*bundle));
  }
  return rows;
}

void delete_official_row(sqlite3* db, std::string_view peer) {
  // A failure to prepare, bind or run is ignored, so the row may survive until the next load
  // deletes it.
  if (auto stmt = prepare(db, kDeleteOfficial); stmt && bind_text(stmt->get(), 1, peer)) (void)run(stmt->get());
}

// First use: the lists from "crls", the own badge from "official", the officials from their
// table (rows that no longer verify are deleted). The badges lock is held by the caller.
void load_badges(AppState& app, BadgeState& state) {
  // Set before any loading, so a failure partway through is not retried by the next BadgeAccess;
  // clear() is what lets a load happen again.
  state.loaded = true;
  auto db = lock_db(app);
  (void)exec_batch(db.db(), kCreateOfficials);
  const core::RootKeys& roots = roots_of(state);
  // Lists go in first, so revoked() below already holds the stored lists' serials when the badges
  // are checked.
  state.replace_lists(read_crls(roots, get_pref(db.db(), kCrlsPref)));
  const core::TextSet& revoked = state.revoked();
  // Milliseconds from the app clock turned into the seconds the credential checks take.
  const std::int64_t now =
      core::now_secs(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms(app))));
  if (auto stored = get_pref(db.db(), kOfficialPref)) {
    // A stored own badge that no longer verifies is left out of memory, but its preference is not
    // removed here.
    if (auto badge = core::verify_credential(roots, *stored, own_account(app), revoked, now))
      state.mine = std::move(*badge);
  }
  for (auto& [peer, bundle] : official_rows(db.db())) {
    const std::optional<PeerRow> row = get_peer(db.db(), peer);
    // A peer with no row in the peers table is checked against an empty account.
    const Bytes account = row ? row->pub : Bytes{};
    if (auto badge = core::verify_credential(roots, bundle, account, revoked, now)) {
      state.officials.insert_or_assign(peer, std::move(*badge));
    } else {
      // A bundle that fails verification is deleted from the table, so it is not checked again at
      // the next load.
      delete_official_row(db.db(), peer);
    }
  }
}

std::string upper_first(std::string text) {
  // Only an ASCII a–z first byte is raised; other text, including multibyte UTF-8, is returned
  // unchanged.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::int64_t badge_now(const AppState& app) {
  return core::now_secs(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms(app))));
}

}  // namespace

// ---- State ----

const core::TextSet& BadgeState::revoked() {
  // Computed from the installed lists on first use and cached; adopt and replace_lists drop the
  // cache, so every change to lists_ must go through them.
  if (!revoked_) revoked_ = core::revoked_serials(lists_);
  return *revoked_;
}

const std::string& BadgeState::digest() {
  // Cached like revoked(); the digest is what cards carry as "rh" so peers can tell whether their
  // lists differ.
  if (!digest_) digest_ = core::revocation_digest(lists_);
  return *digest_;
}

core::ListAdoption BadgeState::adopt(core::RevocationList list) {
  // Caches are dropped only when the list was really adopted; a refused or older list leaves them
  // valid.
  const core::ListAdoption adoption = core::adopt_list(lists_, std::move(list));
  if (adoption == core::ListAdoption::kAdopted) {
    revoked_.reset();
    digest_.reset();
  }
  return adoption;
}

void BadgeState::replace_lists(core::InstalledLists lists) {
  lists_ = std::move(lists);
  revoked_.reset();
  digest_.reset();
}

// Forgets all badges, challenges and lists; `roots` is kept, and `loaded` is reset so the next
// BadgeAccess reloads from the database.
void BadgeState::clear() {
  loaded = false;
  mine.reset();
  officials.clear();
  challenges.clear();
  answered.clear();
  replace_lists({});
}

std::optional<core::RootKeys> read_badge_root(const std::filesystem::path& data_dir) {
  const auto log = logger_for(kBadgesLogTarget);
  const std::filesystem::path path = data_dir / kBadgeRootFile;
  std::error_code error;
  // An error while checking existence counts the same as a missing file.
  if (!std::filesystem::exists(path, error)) {
    log->info("no badge root key ({} missing): badges will not verify", std::string(kBadgeRootFile));
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // One byte more than the cap is read, so an oversized file is recognised without reading it
    // whole: a 10000-byte file reads 4097 bytes and is refused.
    text.resize(kMaxRootFileSize + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::optional<core::RootKeys> roots;
  // An empty, unreadable or oversized file yields no roots and logs the error below.
  if (!text.empty() && text.size() <= kMaxRootFileSize) roots = core::root_keys_from_text(text);
  if (!roots)
    log->error("{} does not hold a valid badge root key: badges will not verify", std::string(kBadgeRootFile));
  return roots;
}

BadgeAccess::BadgeAccess(AppState& app) : guard_(lock_badges(app)) {
  std::shared_ptr<BadgeState>& value = guard_.value();
  // The state is created on first access, then loaded under the same lock, so two callers cannot
  // both run load_badges.
  if (!value) value = std::make_shared<BadgeState>();
  state_ = value.get();
  if (!state_->loaded) load_badges(app, *state_);
}

// The X25519 public key is the account that credentials are checked against for this user.
ByteView own_account(const AppState& app) { return ByteView(app.identity.x25519_public); }

const core::RootKeys& roots_of(const BadgeState& state) {
  // A shared empty key set returned when no roots are installed, so callers always get a
  // reference.
  static const core::RootKeys kNone;
  return state.roots ? *state.roots : kNone;
}

void store_official(AppState& app, const std::string& peer, const std::optional<std::string>& bundle) {
  auto db = lock_db(app);
  // An absent bundle means delete the peer's row; otherwise it is inserted or replaced.
  if (!bundle) {
    delete_official_row(db.db(), peer);
    return;
  }
  auto stmt = prepare(db.db(), kPutOfficial);
  // Any prepare, bind or run failure is ignored here.
  if (stmt && bind_text(stmt->get(), 1, peer) && bind_text(stmt->get(), 2, *bundle)) (void)run(stmt->get());
}

void republish_profile(AppState& app) {
  // The profile is copied under the state lock and saved after the lock is released.
  Profile profile = lock_state(app)->profile;
  save_profile(app, std::move(profile));
}

asio::awaitable<bool> install_revocation_list(AppState& app, std::string text, std::optional<std::string> origin) {
  std::optional<core::RevocationList> list;
  std::vector<std::string> tokens;
  std::vector<std::string> removed;
  bool mine_revoked = false;
  std::optional<std::string> newer_token;
  {
    auto badges = lock_badge_state(app);
    // Parsed under the badges lock with the current roots, so a text that does not verify returns
    // false before anything changes.
    list = core::parse_revocation_list(roots_of(*badges), text);
    if (!list) co_return false;
    const auto installed = badges->lists().find(list->iss);
    // For the same issuer: held v5 and incoming v3 gives newer_token = the v5 token; incoming v5
    // changes nothing; incoming v6 is adopted.
    if (installed != badges->lists().end() && installed->second.ver >= list->ver) {
      if (installed->second.ver > list->ver) newer_token = installed->second.token;
    } else {
      // A copy is adopted because `list` is still needed after the lock for its issuer, version,
      // serials and token.
      badges->adopt(*list);
      tokens = core::revocation_tokens(badges->lists());
      // Officials revoked by this list are dropped from memory now; their ids are collected so the
      // table rows can be deleted after the lock is released.
      for (auto it = badges->officials.begin(); it != badges->officials.end();) {
        if (core::is_revoked(it->second, list->revoked)) {
          removed.push_back(it->first);
          it = badges->officials.erase(it);
        } else {
          ++it;
        }
      }
      if (badges->mine && core::is_revoked(*badges->mine, list->revoked)) {
        badges->mine.reset();
        mine_revoked = true;
      }
    }
  }
  // `tokens` is filled only on the adopting branch, so when it stays empty the list was not taken.
  if (newer_token || tokens.empty()) {
    // Not adopted: an older list from a peer is answered with the newer one, to that peer only.
    if (newer_token && origin)
      co_await send_or_queue(app, *origin, new_payload("crl", *newer_token, "", std::nullopt, now_ms(app)));
    co_return false;
  }
  {
    auto db = lock_db(app);
    put_pref(db.db(), kCrlsPref, crls_text(tokens));
    // A revoked own badge also blanks the "official" preference, so the next load does not restore
    // it.
    if (mine_revoked) put_pref(db.db(), kOfficialPref, "");
  }
  for (const std::string& peer : removed) store_official(app, peer, std::nullopt);
  // The profile is saved again after the own badge or lists changed.
  republish_profile(app);
  logger_for(kBadgesLogTarget)
      ->info("revocation list {} v{} adopted ({} serials)", list->iss, list->ver, list->revoked.size());
  std::vector<std::string> neighbours;
  {
    auto state = lock_state(app);
    for (const auto& [id, entry] : state->nearby) {
      // Only direct neighbours get the list, and never the peer it came from; with no origin every
      // neighbour is included.
      if (entry.hops == 1 && id != origin) neighbours.push_back(id);
    }
  }
  for (const std::string& peer : neighbours) {
    // Forwarded as a "crl" payload carrying the adopted list's own token.
    co_await send_or_queue(app, peer, new_payload("crl", list->token, "", std::nullopt, now_ms(app)));
  }
  co_return true;
}

void add_badge_to_card(AppState& app, Json& entries) {
  auto badges = lock_badge_state(app);
  if (badges->mine) {
    // Own badge fields on the card: "cr" the bundle, "n" the name cut to kProfileNameChars, "g"
    // the gender only when the badge has one.
    entries["cr"] = badges->mine->bundle;
    entries["n"] = truncate_chars(badges->mine->name, kProfileNameChars);
    if (badges->mine->gender) entries["g"] = *badges->mine->gender;
  }
  // The digest goes on the card only when at least one list is installed.
  if (!badges->lists().empty()) entries["rh"] = badges->digest();
}

Json official_view(const core::OfficialBadge& badge) {
  Json view = Json::object();
  view["name"] = badge.name;
  view["role"] = badge.role;
  view["issuer"] = badge.issuer;
  // A badge without gender shows JSON null rather than leaving the key out.
  view["gender"] = badge.gender ? Json(*badge.gender) : Json(nullptr);
  view["expires"] = badge.expires;
  return view;
}

Json badges_snapshot(AppState& app) {
  auto badges = lock_badge_state(app);
  Json out = Json::object();
  out["mine"] = badges->mine ? official_view(*badges->mine) : Json(nullptr);
  // Peer ids in order, so the page sees a stable object.
  std::map<std::string, const core::OfficialBadge*> sorted;
  // Peer ids are copied into an ordered map so the officials object always comes out sorted.
  for (const auto& [peer, badge] : badges->officials) sorted.emplace(peer, &badge);
  Json officials = Json::object();
  for (const auto& [peer, badge] : sorted) officials[peer] = official_view(*badge);
  out["officials"] = std::move(officials);
  Json lists = Json::array();
  for (std::string& token : core::revocation_tokens(badges->lists())) lists.push_back(std::move(token));
  out["lists"] = std::move(lists);
  return out;
}

void reset_badges(AppState& app) {
  auto guard = lock_badges(app);
  // Only an existing state is cleared; none is created here.
  if (guard.value()) guard.value()->clear();
}

// ---- The badges actions ----

std::string own_code_text(AppState& app, const Profile& profile) {
  Json code = Json::object();
  // The code text is "korvane-id:" followed by canonical JSON holding the account and SPKI as
  // base64url and the profile's name, gender, emoji and colour.
  code["k"] = core::b64url_encode(own_account(app));
  code["p"] = core::b64url_encode(app.identity.spki);
  code["n"] = profile.name;
  code["g"] = profile.gender;
  code["e"] = profile.emoji;
  code["c"] = profile.color;
  return "korvane-id:" + write_canonical_json(code);
}

std::string own_key_text(AppState& app) { return "korvane-key:" + core::b64url_encode(own_account(app)); }

namespace {

constexpr std::string_view kAppointmentPrefix = "korvane-appointment:";
constexpr std::size_t kMaxAppointmentText = 4096;

// Every outcome is a message: even a valid appointment ends in the refusal that this computer
// cannot issue.
std::string check_appointment(BadgeState& state, ByteView account, std::string_view text, std::int64_t now) {
  const std::string invalid = "Invalid issuer appointment";
  if (text.size() > kMaxAppointmentText) return invalid;
  // The caller checks the prefix first; only the JSON after it is read.
  const std::optional<Json> object = read_json_object(text.substr(kAppointmentPrefix.size()));
  if (!object) return invalid;
  const auto badge = json_string(*object, "badge");
  const auto issuer = json_string(*object, "issuer");
  if (!badge || !issuer) return invalid;
  const core::RootKeys& roots = roots_of(state);
  if (!core::verify_credential(roots, *badge, account, state.revoked(), now))
    return "Invalid official badge in appointment";
  const auto chain =
      core::verify_appointment_chain(roots, *issuer, state.revoked(), now, core::ValidityWindow::kChecked);
  if (!chain || !chain->account ||
      !std::equal(chain->account->begin(), chain->account->end(), account.begin(), account.end())) {
    return invalid;
  }
  return "Issuer appointments can only be installed on a phone; this computer verifies badges but cannot issue them";
}

bool is_issuer_certificate(std::string_view text) {
  if (text.size() > core::kMaxCredentialBundleSize) return false;
  // Only the part after the last '~' is read as the credential token: for "a~b~c" that is "c".
  const std::size_t tilde = text.rfind('~');
  const std::string_view last = tilde == std::string_view::npos ? text : text.substr(tilde + 1);
  const auto token = core::parse_token(last, core::kCredentialLabel);
  return token && core::field_str(token->fields, "typ") == "issuer";
}

}  // namespace

asio::awaitable<std::pair<bool, std::string>> import_badge(AppState& app, std::string text) {
  const std::string trimmed(core::trim_white_space(text));
  core::OfficialBadge badge;
  {
    auto badges = lock_badge_state(app);
    // Without root keys nothing can be judged, so every text is refused up front.
    if (!badges->roots) co_return std::pair{false, std::string(kNoBadgeRootText)};
    const std::int64_t now = badge_now(app);
    if (trimmed.size() > core::kMaxListBundleSize) co_return std::pair{false, std::string("Credential is too long")};
    // The order of checks matters: appointments and issuer certificates are refused before
    // anything else is tried, and only text that is not a revocation list is verified as a
    // credential.
    if (trimmed.size() >= 20 && trimmed.starts_with(kAppointmentPrefix)) {
      co_return std::pair{false, check_appointment(*badges, own_account(app), trimmed, now)};
    }
    if (is_issuer_certificate(trimmed)) {
      co_return std::pair{
          false,
          std::string("Issuer certificates can only be installed on a phone; this computer cannot issue badges")};
    }
    if (!core::parse_revocation_list(roots_of(*badges), trimmed)) {
      auto verified = core::verify_credential(roots_of(*badges), trimmed, own_account(app), badges->revoked(), now);
      // The verification error becomes the message, with its first letter raised.
      if (!verified) co_return std::pair{false, upper_first(verified.error().detail)};
      badge = std::move(*verified);
    }
  }
  // `badge` stays default-constructed when the text parsed as a list, so an empty bundle marks
  // that branch.
  if (badge.bundle.empty()) {
    // A list: installed (and spread) only when newer than the one held.
    const bool installed = co_await install_revocation_list(app, trimmed, std::nullopt);
    if (installed)
      co_return std::pair{true, std::string("Revocation list installed. It will spread to everyone you meet.")};
    co_return std::pair{false, std::string("This revocation list is not newer than the one you have.")};
  }
  Profile profile = lock_state(app)->profile;
  // The badge's name and gender replace the profile's, the name cut to kProfileNameChars.
  profile.name = truncate_chars(badge.name, kProfileNameChars);
  if (badge.gender) profile.gender = *badge.gender;
  const std::string message = fmt::format("You're now {} as {}", core::lower_case_role(badge.role), badge.name);
  const std::string bundle = badge.bundle;
  {
    // A list adopted since the check above may revoke this very badge: checked again here, so a
    // revoked credential never becomes the own badge.
    auto badges = lock_badge_state(app);
    if (core::is_revoked(badge, badges->revoked()))
      co_return std::pair{false, std::string("Credential has been revoked")};
    // The own badge is set in memory first; the preference below and the profile save follow once
    // the lock is released.
    badges->mine = std::move(badge);
  }
  {
    auto db = lock_db(app);
    put_pref(db.db(), kOfficialPref, bundle);
  }
  save_profile(app, std::move(profile));
  co_return std::pair{true, message};
}

namespace {

// Forwards each BadgesPort call to the free functions of this file.
class BadgesService final : public BadgesPort {
 public:
  std::string own_code_text(AppState& app, const Profile& profile) override { return app::own_code_text(app, profile); }
  std::string own_key_text(AppState& app) override { return app::own_key_text(app); }
  asio::awaitable<std::pair<bool, std::string>> import_badge(AppState& app, std::string text) override {
    co_return co_await app::import_badge(app, std::move(text));
  }
  // Only the in-memory own badge is dropped; the "official" preference is not touched here.
  void clear_own_badge(AppState& app) override { lock_badge_state(app)->mine.reset(); }
  void republish_profile(AppState& app) override { app::republish_profile(app); }
  void reset(AppState& app) override { reset_badges(app); }
};

}  // namespace

// The roots are replaced on each call, creating the state if needed; the state is not loaded until
// the first BadgeAccess.
std::shared_ptr<BadgesPort> install_badges(AppState& app, std::optional<core::RootKeys> roots) {
  {
    auto guard = lock_badges(app);
    if (!guard.value()) guard.value() = std::make_shared<BadgeState>();
    guard.value()->roots = std::move(roots);
  }
  app.badges.add_badge_to_card = [](AppState& a, Json& entries) { add_badge_to_card(a, entries); };
  app.badges.snapshot = [](AppState& a) { return badges_snapshot(a); };
  return std::make_shared<BadgesService>();
}

}  // namespace korvane::app
