/*
 * Keeps the official-badge state: the own credential, peers proved official, installed revocation
 * lists, pending proof challenges and a capped list of badges the user removed. First use loads it
 * from preferences and the officials table, verifying only when a root key is present. Cards drive
 * badge_card_step, which checks a peer's credential, sends a "prove" challenge and offers lists
 * the peer's digest lacks; handle_badge_kind answers challenges, accepts proofs, installs incoming
 * lists and applies issuer grants. Changes to several stored values are written in one
 * all_or_nothing transaction before memory takes them on.
 */
#include "korvane/app/badges/badges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "korvane/app/badges/badge_texts.hpp"
#include "korvane/app/messenger/messenger.hpp"
#include "korvane/app/messenger/payload.hpp"
#include "korvane/app/store/sqlite.hpp"
#include "korvane/app/store/store.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/seal.hpp"
#include "korvane/core/utf8.hpp"

#ifndef KOR_BADGE_ROOT
// Used when the build supplies no root key text; read_badge_root then finds no built-in key.
#define KOR_BADGE_ROOT ""
#endif

namespace korvane::app {

const std::string_view kBuiltInBadgeRoot = KOR_BADGE_ROOT;

namespace {

// One row per peer: the peer id is the primary key, so the INSERT OR REPLACE overwrites a peer's
// earlier bundle.
constexpr char kCreateOfficials[] =
    "CREATE TABLE IF NOT EXISTS officials (peer TEXT PRIMARY KEY, bundle TEXT NOT NULL);";
constexpr std::string_view kSelectOfficials = "SELECT peer, bundle FROM officials";
constexpr std::string_view kPutOfficial = "INSERT OR REPLACE INTO officials(peer,bundle) VALUES(?1,?2)";
constexpr std::string_view kDeleteOfficial = "DELETE FROM officials WHERE peer=?1";

// A root file is one key text; anything much larger is not one and is not read whole.
constexpr std::size_t kMaxRootFileSize = 4096;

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

Result<void> delete_official_row(sqlite3* db, std::string_view peer) {
  // Each step's failure is returned to the caller instead of being ignored.
  Stmt stmt = KOR_TRY(prepare(db, kDeleteOfficial));
  KOR_TRY(bind_text(stmt.get(), 1, peer));
  return run(stmt.get());
}

Result<void> put_official_row(sqlite3* db, std::string_view peer, std::string_view bundle) {
  Stmt stmt = KOR_TRY(prepare(db, kPutOfficial));
  KOR_TRY(bind_text(stmt.get(), 1, peer));
  KOR_TRY(bind_text(stmt.get(), 2, bundle));
  return run(stmt.get());
}

// The removed list with `key` added last (once), the oldest dropped beyond the cap.
std::vector<std::string> with_removed(std::vector<std::string> removed, const std::string& key) {
  // The key is removed wherever it was and appended, so it stays unique and becomes newest: [a, b]
  // with a gives [b, a].
  std::erase(removed, key);
  removed.push_back(key);
  // Only one entry is added per call, so dropping the first keeps the list at kRemovedBadgesKept
  // at most.
  if (removed.size() > kRemovedBadgesKept) removed.erase(removed.begin());
  return removed;
}

// What a removed badge is remembered by: its issuer and serial.
std::string removal_key(const core::OfficialBadge& badge) { return badge.issuer_id + "/" + badge.serial; }

// The "removedBadges" preference: an array of texts; anything else reads as none.
std::vector<std::string> read_removed(const std::optional<std::string>& stored) {
  std::vector<std::string> removed;
  if (!stored) return removed;
  const auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return removed;
  for (const Json& item : *parsed) {
    // Non-string items are skipped one by one.
    if (item.is_string()) removed.push_back(item.get<std::string>());
  }
  if (removed.size() > kRemovedBadgesKept) {
    // Only the newest kRemovedBadgesKept entries are kept, those at the end.
    removed.erase(removed.begin(), removed.end() - static_cast<std::ptrdiff_t>(kRemovedBadgesKept));
  }
  return removed;
}

std::string removed_text(const std::vector<std::string>& removed) {
  Json list = Json::array();
  for (const std::string& key : removed) list.push_back(key);
  return write_canonical_json(list);
}

// First use: the lists from "crls", the own badge from "official", the officials from their
// table (rows that no longer verify are deleted). Without a root key nothing is verified and
// nothing is deleted: every stored badge waits for a key. The badges lock is held by the caller.
void load_badges(AppState& app, BadgeState& state) {
  // Set first, so a failure partway through is not retried until clear() resets it.
  state.loaded = true;
  auto db = lock_db(app);
  (void)exec_batch(db.db(), kCreateOfficials);
  // Removed badges are read even without a root key, since refuse_grant and import_badge consult
  // them.
  state.removed = read_removed(get_pref(db.db(), kRemovedBadgesPref));
  // Without roots the lists, own badge and officials stay unloaded, and no stored row is deleted.
  if (!state.roots) return;
  const core::RootKeys& roots = roots_of(state);
  // Lists go in first, so revoked() below includes the stored lists' serials.
  state.replace_lists(read_crls(roots, get_pref(db.db(), kCrlsPref)));
  const core::TextSet& revoked = state.revoked();
  const std::int64_t now =
      core::now_secs(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms(app))));
  if (auto stored = get_pref(db.db(), kOfficialPref)) {
    if (auto badge = core::verify_credential(roots, *stored, own_account(app), revoked, now))
      state.mine = std::move(*badge);
  }
  for (auto& [peer, bundle] : official_rows(db.db())) {
    const std::optional<PeerRow> row = get_peer(db.db(), peer);
    // A peer with no row in the peers table is checked against an empty account.
    const Bytes account = row ? row->pub : Bytes{};
    if (auto badge = core::verify_credential(roots, bundle, account, revoked, now)) {
      state.officials.insert_or_assign(peer, std::move(*badge));
    } else if (auto gone = delete_official_row(db.db(), peer); !gone) {
      // Unverified, the row is left out here anyway; the next load tries to drop it again.
      logger_for(kBadgesLogTarget)->warn("official {} not dropped: {}", peer, gone.error().detail);
    }
  }
}

std::string upper_first(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::int64_t badge_now(const AppState& app) {
  return core::now_secs(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms(app))));
}

}  // namespace

// ---- State ----

const core::TextSet& BadgeState::revoked() {
  // Computed on first use and cached; adopt and replace_lists drop the cache, so lists_ must
  // change only through them.
  if (!revoked_) revoked_ = core::revoked_serials(lists_);
  return *revoked_;
}

const std::string& BadgeState::digest() {
  // Cached like revoked(); cards carry it as "rh" so peers can compare their lists.
  if (!digest_) digest_ = core::revocation_digest(lists_);
  return *digest_;
}

core::ListAdoption BadgeState::adopt(core::RevocationList list) {
  // Caches are dropped only when the list was really adopted.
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

void BadgeState::clear() {
  // Clears everything loaded, including removed badges; `roots` is kept and `loaded` is reset so
  // the next BadgeAccess reloads.
  loaded = false;
  mine.reset();
  officials.clear();
  challenges.clear();
  answered.clear();
  removed.clear();
  replace_lists({});
}

std::optional<core::RootKeys> read_badge_root(const std::filesystem::path& data_dir, std::string_view built_in) {
  const auto log = logger_for(kBadgesLogTarget);
  const std::filesystem::path path = data_dir / kBadgeRootFile;
  std::error_code error;
  // The file in the data directory takes precedence; the built-in key is used only when the file
  // does not exist, and an existence check that errors counts as missing.
  if (!std::filesystem::exists(path, error)) {
    if (built_in.empty()) {
      log->info("no badge root key ({} missing, none built in): badges will not verify", std::string(kBadgeRootFile));
      return std::nullopt;
    }
    auto roots = core::root_keys_from_text(built_in);
    if (!roots) log->error("the built-in badge root key is not a valid key: badges will not verify");
    return roots;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // One byte over the cap is read, so an oversized file is refused without reading it whole:
    // 10000 bytes read as 4097 and fail the size check.
    text.resize(kMaxRootFileSize + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::optional<core::RootKeys> roots;
  if (!text.empty() && text.size() <= kMaxRootFileSize) roots = core::root_keys_from_text(text);
  if (!roots)
    log->error("{} does not hold a valid badge root key: badges will not verify", std::string(kBadgeRootFile));
  return roots;
}

BadgeAccess::BadgeAccess(AppState& app) : guard_(lock_badges(app)) {
  std::shared_ptr<BadgeState>& value = guard_.value();
  // The state is created and loaded under the same lock, so load_badges runs once per loaded flag.
  if (!value) value = std::make_shared<BadgeState>();
  state_ = value.get();
  if (!state_->loaded) load_badges(app, *state_);
}

ByteView own_account(const AppState& app) { return ByteView(app.identity.x25519_public); }

const core::RootKeys& roots_of(const BadgeState& state) {
  // A shared empty key set, so callers always get a reference even with no roots.
  static const core::RootKeys kNone;
  return state.roots ? *state.roots : kNone;
}

void store_official(AppState& app, const std::string& peer, const std::optional<std::string>& bundle) {
  auto db = lock_db(app);
  // An absent bundle deletes the peer's row; either failure is only logged.
  Result<void> done = bundle ? put_official_row(db.db(), peer, *bundle) : delete_official_row(db.db(), peer);
  if (!done) logger_for(kBadgesLogTarget)->warn("official {} not stored: {}", peer, done.error().detail);
}

Result<void> republish_profile(AppState& app) {
  // The profile is copied under the state lock and saved after it is released; the save's result
  // is returned.
  Profile profile = lock_state(app)->profile;
  return save_profile(app, std::move(profile));
}

asio::awaitable<Result<bool>> install_revocation_list(AppState& app, std::string text,
                                                      std::optional<std::string> origin) {
  std::optional<core::RevocationList> list;
  std::vector<std::string> tokens;
  std::vector<std::string> removed;
  bool mine_revoked = false;
  std::optional<std::string> newer_token;
  {
    auto badges = lock_badge_state(app);
    // Parsed under the badges lock with the current roots; a text that does not verify returns
    // false with nothing changed.
    list = core::parse_revocation_list(roots_of(*badges), text);
    if (!list) co_return false;
    const auto installed = badges->lists().find(list->iss);
    // For the same issuer: held v5 and incoming v3 sets newer_token to the v5 token; v5 changes
    // nothing; v6 is adopted.
    if (installed != badges->lists().end() && installed->second.ver >= list->ver) {
      if (installed->second.ver > list->ver) newer_token = installed->second.token;
    } else {
      // A copy is adopted, since `list` is used after the lock for its issuer, version, serials
      // and token.
      badges->adopt(*list);
      tokens = core::revocation_tokens(badges->lists());
      // Officials revoked by this list leave memory now; their ids are kept to delete the rows
      // below.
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
  // `tokens` is filled only when the list was adopted, so an empty one means it was not taken.
  if (newer_token || tokens.empty()) {
    // Not adopted: an older list from a peer is answered with the newer one, to that peer only.
    if (newer_token && origin)
      co_await send_or_queue(app, *origin, new_payload("crl", *newer_token, "", std::nullopt, now_ms(app)));
    co_return false;
  }
  Result<void> stored{};
  {
    auto db = lock_db(app);
    // The lists preference, the blanked own badge and the dropped officials' rows are written
    // together, so the stored state never has some of them without the others.
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      KOR_TRY(put_pref(db.db(), kCrlsPref, crls_text(tokens)));
      if (mine_revoked) KOR_TRY(put_pref(db.db(), kOfficialPref, ""));
      for (const std::string& peer : removed) KOR_TRY(delete_official_row(db.db(), peer));
      return {};
    });
  }
  // Memory already holds the adopted list when this error is returned.
  if (!stored) co_return not_saved("revocation list " + list->iss, stored.error());
  // A failed profile save is only logged; the list stays adopted.
  if (auto renewed = republish_profile(app); !renewed) {
    logger_for(kBadgesLogTarget)->warn("card not renewed after the revocation list: {}", renewed.error().detail);
  }
  logger_for(kBadgesLogTarget)
      ->info("revocation list {} v{} adopted ({} serials)", list->iss, list->ver, list->revoked.size());
  std::vector<std::string> neighbours;
  {
    auto state = lock_state(app);
    for (const auto& [id, entry] : state->nearby) {
      // Direct neighbours only, never the peer the list came from; with no origin every neighbour
      // is included.
      if (entry.hops == 1 && id != origin) neighbours.push_back(id);
    }
  }
  for (const std::string& peer : neighbours) {
    co_await send_or_queue(app, peer, new_payload("crl", list->token, "", std::nullopt, now_ms(app)));
  }
  co_return true;
}

void add_badge_to_card(AppState& app, Json& entries) {
  auto badges = lock_badge_state(app);
  if (badges->mine) {
    // Own badge fields on the card: "cr" the bundle, "n" the name cut to kProfileNameChars, "g"
    // only when the badge has a gender.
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

namespace {

constexpr char kBlockedPeers[] = "SELECT id FROM peers WHERE blocked=1";

// The people the user blocked; a failed read gives none.
std::set<std::string> blocked_peer_ids(AppState& app) {
  std::set<std::string> ids;
  auto db = lock_db(app);
  // Any read failure just ends the set early; blocked peers then simply show.
  auto stmt = cached_statement(db.db(), kBlockedPeers);
  if (!stmt) return ids;
  while (step(stmt->get()).value_or(Step::kDone) == Step::kRow) {
    if (auto id = column_text(stmt->get(), "id", 0)) ids.insert(std::move(*id));
  }
  return ids;
}

}  // namespace

Json badges_snapshot(AppState& app) {
  // A blocked person's seal is not shown; it comes back with the unblocking, the badge kept.
  const std::set<std::string> blocked = blocked_peer_ids(app);
  auto badges = lock_badge_state(app);
  Json out = Json::object();
  out["mine"] = badges->mine ? official_view(*badges->mine) : Json(nullptr);
  // Peer ids in order, so the page sees a stable object.
  std::map<std::string, const core::OfficialBadge*> sorted;
  for (const auto& [peer, badge] : badges->officials) {
    // Blocked peers are only hidden from the view; their badge stays in memory and in the table.
    if (!blocked.contains(peer)) sorted.emplace(peer, &badge);
  }
  Json officials = Json::object();
  for (const auto& [peer, badge] : sorted) officials[peer] = official_view(*badge);
  out["officials"] = std::move(officials);
  Json lists = Json::array();
  for (std::string& token : core::revocation_tokens(badges->lists())) lists.push_back(std::move(token));
  out["lists"] = std::move(lists);
  // Lets the page tell whether any badge could be verified at all.
  out["canVerify"] = badges->roots.has_value();
  return out;
}

void reset_badges(AppState& app) {
  auto guard = lock_badges(app);
  if (guard.value()) guard.value()->clear();
}

// ---- The badges actions ----

std::string own_code_text(AppState& app, const Profile& profile) {
  Json code = Json::object();
  code["k"] = core::b64url_encode(own_account(app));
  code["p"] = core::b64url_encode(app.identity.spki);
  code["n"] = profile.name;
  code["g"] = profile.gender;
  code["e"] = profile.emoji;
  code["c"] = profile.color;
  return "korvane-id:" + write_canonical_json(code);
}

std::string own_key_text(AppState& app) { return "korvane-key:" + core::b64url_encode(own_account(app)); }

asio::awaitable<std::pair<bool, std::string>> import_badge(AppState& app, std::string text) {
  const std::string trimmed(core::trim_white_space(text));
  core::OfficialBadge badge;
  {
    auto badges = lock_badge_state(app);
    // Without root keys every text is refused up front.
    if (!badges->roots) co_return std::pair{false, std::string(kNoBadgeRootText)};
    const std::int64_t now = badge_now(app);
    if (trimmed.size() > core::kMaxListBundleSize) co_return std::pair{false, std::string("Credential is too long")};
    // The order matters: appointments and issuer certificates are refused first, and only text
    // that is not a revocation list is verified as a credential.
    if (trimmed.size() >= 20 && trimmed.starts_with(kAppointmentPrefix)) {
      co_return std::pair{false,
                          appointment_message(roots_of(*badges), badges->revoked(), own_account(app), trimmed, now)};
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
    // A list: installed (and spread) only when newer than the one held. One too large for a
    // sealed payload is kept here but can never be passed on.
    const bool travels = write_canonical_json(new_payload("crl", trimmed, "", std::nullopt, now_ms(app))).size() <=
                         core::kMaxSealedPlaintext;
    const Result<bool> adopted = co_await install_revocation_list(app, trimmed, std::nullopt);
    // A storage failure returns its detail; a list that is merely not newer falls through to the
    // last message.
    if (!adopted) co_return std::pair{false, adopted.error().detail};
    const bool installed = *adopted;
    if (installed && !travels)
      co_return std::pair{true, std::string("Installed. It is too large to pass on to others.")};
    if (installed)
      co_return std::pair{true, std::string("Revocation list installed. It will spread to everyone you meet.")};
    co_return std::pair{false, std::string("This revocation list is not newer than the one you have.")};
  }
  Profile profile = lock_state(app)->profile;
  // The badge's name, cut to kProfileNameChars, and its gender when present replace the profile's.
  profile.name = truncate_chars(badge.name, kProfileNameChars);
  if (badge.gender) profile.gender = *badge.gender;
  const std::string message = fmt::format("You're now {} as {}", core::lower_case_role(badge.role), badge.name);
  const std::string bundle = badge.bundle;
  // Pasted again by the user: no longer a removed badge.
  std::optional<std::vector<std::string>> removed;
  {
    auto badges = lock_badge_state(app);
    std::vector<std::string> kept = badges->removed;
    // A badge the user removed earlier comes off the removed list when pasted again; `removed` is
    // set only when an entry was really erased.
    if (std::erase(kept, removal_key(badge)) > 0) removed = std::move(kept);
  }
  Result<void> stored{};
  {
    auto db = lock_db(app);
    // The own badge and the shortened removed list are stored together or not at all.
    stored = all_or_nothing(db.db(), [&]() -> Result<void> {
      KOR_TRY(put_pref(db.db(), kOfficialPref, bundle));
      if (removed) KOR_TRY(put_pref(db.db(), kRemovedBadgesPref, removed_text(*removed)));
      return {};
    });
  }
  if (!stored) co_return std::pair{false, not_saved("own badge", stored.error()).value().detail};
  {
    // A list adopted since the check above may revoke this very badge: checked again here, so a
    // revoked credential never becomes the own badge (the stored one then fails its check at the
    // next start).
    auto badges = lock_badge_state(app);
    if (core::is_revoked(badge, badges->revoked()))
      co_return std::pair{false, std::string("Credential has been revoked")};
    // Memory takes the new removed list and own badge only after they are stored and the badge
    // passed the revocation re-check.
    if (removed) badges->removed = std::move(*removed);
    badges->mine = std::move(badge);
  }
  // The badge stays installed even when the profile save fails; only the message reports it.
  if (auto saved = save_profile(app, std::move(profile)); !saved) co_return std::pair{false, saved.error().detail};
  co_return std::pair{true, message};
}

Result<void> remove_own_badge(AppState& app) {
  std::optional<std::string> key;
  std::vector<std::string> removed;
  {
    auto badges = lock_badge_state(app);
    // With no own badge nothing is stored and the call succeeds.
    if (badges->mine) {
      key = removal_key(*badges->mine);
      removed = with_removed(badges->removed, *key);
    }
  }
  if (!key) return {};
  // The removed list is stored before the badge leaves memory, so a failed write leaves the badge
  // in place.
  Result<void> stored = [&] {
    auto db = lock_db(app);
    return put_pref(db.db(), kRemovedBadgesPref, removed_text(removed));
  }();
  if (!stored) return not_saved("removed badges", stored.error());
  auto badges = lock_badge_state(app);
  // Recomputed from the current state rather than reusing `removed`, since the lock was released
  // while storing.
  if (key) badges->removed = with_removed(badges->removed, *key);
  // The own badge is dropped only if it is still the one whose key was stored; one installed
  // meanwhile is kept.
  if (badges->mine && removal_key(*badges->mine) == key) badges->mine.reset();
  return {};
}

// ---- The proof exchange ----

std::string new_challenge_text() {
  // Sixteen random bytes with the version and variant bits of a version-4 UUID, written as
  // lowercase hex in 8-4-4-4-12 groups.
  Bytes bytes = os_random_bytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

bool check_proof(const ProofChallenge& pending, const core::RootKeys& roots, std::string_view text, ByteView account,
                 const core::TextSet& revoked, ble::Instant now, std::int64_t now_secs) {
  // The proof must echo the challenge text exactly.
  if (text != pending.challenge) return false;
  // Late only when the clock moved forward past the window; a proof timed at or before the send is
  // not refused as late.
  if (now > pending.sent && now - pending.sent > kProofWindow) return false;
  // The credential recorded with the challenge must still verify for the sender's key and the
  // current revocations.
  return core::verify_credential(roots, pending.badge.bundle, account, revoked, now_secs).has_value();
}

std::vector<Payload> badge_card_step(AppState& app, const std::string& peer, const core::PeerCard& card) {
  std::vector<Payload> out;
  bool drop_official = false;
  {
    auto badges = lock_badge_state(app);
    // Without a key no credential can be judged: the card is read as it is, without a warning
    // that would only say so again for every card.
    if (!badges->roots) return out;
    const ble::Instant now = app.clock->now();
    // A non-empty credential is verified against the card's own X25519 key.
    if (!card.credential.empty()) {
      auto verified = core::verify_credential(roots_of(*badges), card.credential, ByteView(card.x25519),
                                              badges->revoked(), badge_now(app));
      if (verified) {
        const auto official = badges->officials.find(peer);
        const auto pending = badges->challenges.find(peer);
        // Already proved when the officials map holds a badge with the same serial for this peer.
        const bool proved = official != badges->officials.end() && official->second.serial == verified->serial;
        // A challenge counts as pending only for the same serial and while younger than
        // kProofWindow; otherwise a new one replaces it.
        const bool asked = pending != badges->challenges.end() && pending->second.badge.serial == verified->serial &&
                           now - pending->second.sent < kProofWindow;
        if (!proved && !asked) {
          // The verified badge waits in the challenge until a matching "proof" arrives; only then
          // does the peer join officials.
          ProofChallenge challenge{.challenge = new_challenge_text(), .badge = std::move(*verified), .sent = now};
          out.push_back(new_payload("prove", challenge.challenge, "", std::nullopt, now_ms(app)));
          badges->challenges.insert_or_assign(peer, std::move(challenge));
        }
      } else {
        logger_for(kBadgesLogTarget)->warn("rejected credential from {}: {}", peer, verified.error().detail);
        // `drop_official` is true only when a stored official existed, so the table is touched
        // only then.
        drop_official = badges->officials.erase(peer) > 0;
        // A challenge made for the earlier credential must not admit the peer on a late proof.
        badges->challenges.erase(peer);
      }
    } else {
      // A card without a credential also ends the peer's official standing and any pending
      // challenge.
      drop_official = badges->officials.erase(peer) > 0;
      badges->challenges.erase(peer);
    }
    if (!badges->lists().empty()) {
      const auto theirs = card.features.find("rh");
      // The marker joins the own digest and the peer's "rh", so lists go once per pair: own "A",
      // peer "B" gives "AB"; the same card again sends nothing; once the own digest becomes "C",
      // "CB" differs and the lists go again.
      const std::string marker = badges->digest() + (theirs == card.features.end() ? std::string() : theirs->second);
      // A peer without "rh" always differs, so it is offered the lists.
      const bool differs = theirs == card.features.end() || theirs->second != badges->digest();
      auto answered = badges->answered.find(peer);
      if (differs && (answered == badges->answered.end() || answered->second != marker)) {
        badges->answered.insert_or_assign(peer, marker);
        for (const std::string& token : core::revocation_tokens(badges->lists())) {
          out.push_back(new_payload("crl", token, "", std::nullopt, now_ms(app)));
        }
      }
    }
  }
  // The row is deleted after the badges lock is released.
  if (drop_official) store_official(app, peer, std::nullopt);
  return out;
}

void expire_challenges(AppState& app) {
  auto guard = lock_badges(app);
  if (!guard.value()) return;
  const ble::Instant now = app.clock->now();
  // Challenges at least kChallengeLifetime old are dropped, whatever their proof state.
  std::erase_if(guard.value()->challenges,
                [&](const auto& entry) { return now - entry.second.sent >= kChallengeLifetime; });
}

namespace {

constexpr std::size_t kMaxGrantChars = 4096;
constexpr std::size_t kMaxProofChars = 64;

// A granted credential installs only from the issuer named by its issuing appointment's account,
// and never over the same serial: every card carries its holder's credential, so anyone could
// otherwise re-install a removed badge, downgrade it or overwrite the name. Nothing when the
// grant may go on to the import; else the refusal.
std::optional<std::string> refuse_grant(AppState& app, const PeerRow& sender, std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  auto badges = lock_badge_state(app);
  const core::RootKeys& roots = roots_of(*badges);
  if (!badges->roots || trimmed.starts_with(kAppointmentPrefix) || is_issuer_certificate(trimmed) ||
      core::parse_revocation_list(roots, trimmed)) {
    return std::nullopt;  // refused or installed by the import as pasted
  }
  const std::int64_t now = badge_now(app);
  auto badge = core::verify_credential(roots, trimmed, own_account(app), badges->revoked(), now);
  if (!badge) return std::nullopt;  // the import gives the verification error
  const std::size_t tilde = trimmed.rfind('~');
  // The text before the last '~' is verified as the appointment chain; its final account must
  // match the sender's public key byte for byte.
  const auto chain = core::verify_appointment_chain(roots, trimmed.substr(0, tilde), badges->revoked(), now,
                                                    core::ValidityWindow::kChecked);
  if (!chain || !chain->account ||
      !std::equal(chain->account->begin(), chain->account->end(), sender.pub.begin(), sender.pub.end())) {
    return "Credential was not granted by its issuer";
  }
  // The same issuer and serial as the own badge is refused, so a grant cannot replace the
  // installed one's name.
  if (badges->mine && badges->mine->serial == badge->serial && badges->mine->issuer_id == badge->issuer_id) {
    return "Credential is already installed";
  }
  // Badges the user removed stay removed until pasted by hand through import_badge.
  if (std::find(badges->removed.begin(), badges->removed.end(), removal_key(*badge)) != badges->removed.end()) {
    return "Credential was removed on this computer";
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> handle_badge_kind(AppState& app, const PeerRow& sender, const Payload& payload) {
  const std::string kind = json_str(payload, "k");
  const std::string body = json_str(payload, "b");
  if (kind == "prove") {
    // Only a user with an own badge answers a challenge; others stay silent.
    const bool have_badge = lock_badge_state(app)->mine.has_value();
    if (have_badge) {
      // The challenge text is echoed back, clipped to kMaxProofChars.
      co_await send_or_queue(app, sender.id,
                             new_payload("proof", clip_chars(body, kMaxProofChars), "", std::nullopt, now_ms(app)));
    }
  } else if (kind == "proof") {
    std::optional<std::string> accepted;
    {
      auto badges = lock_badge_state(app);
      const auto pending = badges->challenges.find(sender.id);
      // A proof with no pending challenge for this sender is ignored.
      if (pending == badges->challenges.end()) co_return;
      if (!check_proof(pending->second, roots_of(*badges), body, sender.pub, badges->revoked(), app.clock->now(),
                       badge_now(app))) {
        co_return;
      }
      // The badge recorded with the challenge becomes the sender's official badge; the challenge
      // is used once and erased.
      core::OfficialBadge badge = std::move(pending->second.badge);
      badges->challenges.erase(pending);
      logger_for(kBadgesLogTarget)->info("official proof from {} accepted", sender.id);
      accepted = badge.bundle;
      badges->officials.insert_or_assign(sender.id, std::move(badge));
    }
    // The row is written after the badges lock is released.
    store_official(app, sender.id, accepted);
  } else if (kind == "crl") {
    // A list the store refused is logged there; the peer's next one brings it again.
    (void)co_await install_revocation_list(app, body, sender.id);
  } else if (kind == "grant") {
    // Long grants are cut to kMaxGrantChars before any parsing.
    const std::string text = truncate_chars(body, kMaxGrantChars);
    std::pair<bool, std::string> result{false, {}};
    // A grant applied once is not applied again, nor one the issuer sent before the newest one
    // applied: repeated after a newer one, it would put the older credential back.
    if (payload_applied_before(app, sender, payload, "", ApplyOrder::kNewestWins)) co_return;
    // A refusal only becomes the logged message; the grant is not noted as applied.
    if (auto refusal = refuse_grant(app, sender, text)) {
      result.second = std::move(*refusal);
    } else {
      result = co_await import_badge(app, text);
      if (result.first) {
        // Unnoted, a repeat of this grant would install the credential again, which changes nothing.
        if (auto noted = claim_applied_payload(app, sender, payload, "", ApplyOrder::kNewestWins); !noted) {
          log_unsaved("grant from " + sender.id, noted.error());
        }
      }
    }
    logger_for(kBadgesLogTarget)->info("grant from {}: {}", sender.id, result.second);
    // Only a successful grant notifies, and only when notifications are enabled.
    if (result.first && pref_enabled(app, "notifications")) app.notifier->notify("Korvane", result.second);
  }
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
  // Removing the own badge remembers it, so a later grant of the same credential is refused.
  Result<void> clear_own_badge(AppState& app) override { return remove_own_badge(app); }
  Result<void> republish_profile(AppState& app) override { return app::republish_profile(app); }
  void reset(AppState& app) override { reset_badges(app); }
};

}  // namespace

// The roots are replaced on each call, creating the state if needed; nothing is loaded until the
// first BadgeAccess.
std::shared_ptr<BadgesPort> install_badges(AppState& app, std::optional<core::RootKeys> roots) {
  {
    auto guard = lock_badges(app);
    if (!guard.value()) guard.value() = std::make_shared<BadgeState>();
    guard.value()->roots = std::move(roots);
  }
  app.badges.add_badge_to_card = [](AppState& a, Json& entries) { add_badge_to_card(a, entries); };
  app.badges.snapshot = [](AppState& a) { return badges_snapshot(a); };
  // Cards, badge payload kinds and challenge expiry reach this file through these hooks.
  app.badges.on_card = [](AppState& a, const std::string& peer, const core::PeerCard& card) {
    return badge_card_step(a, peer, card);
  };
  app.badges.handle_kind = [](AppState& a, const PeerRow& sender, const Payload& payload) {
    return handle_badge_kind(a, sender, payload);
  };
  app.upkeep.expire_challenges = [](AppState& a) { expire_challenges(a); };
  return std::make_shared<BadgesService>();
}

}  // namespace korvane::app
