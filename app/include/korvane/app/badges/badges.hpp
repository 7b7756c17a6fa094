// Official badges in the running application: the own verified badge, the officials proved to
// this device, the pending proof challenges and the installed revocation lists, kept in one
// BadgeState behind the badges lock and written back through the preferences "official" and
// "crls" and the table `officials`.
//
// Trust anchor: the badge authority's key is a setting. A deployment may build its key in (the
// CMake cache entry KOR_BADGE_ROOT, empty by default); the data folder's "badge-root.txt", with
// the key's 122-character text, overrides it. Both are read once at set-up and a wipe keeps them.
// Without a key no badge verifies, and nothing stored is judged: the own credential, the
// officials' rows and the lists stay as they are until a key is set.
//
// Locks: the badges lock is never held across an await, a send, `store_official` or
// `save_profile` (rebuilding the own card takes it again). The first use loads the state with
// the database lock taken inside the badges lock, the only nesting.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/ext_ports.hpp"
#include "korvane/app/messenger/payload.hpp"
#include "korvane/app/store/store.hpp"
#include "korvane/ble/clock.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/official.hpp"

namespace korvane::app {

inline constexpr std::string_view kBadgesLogTarget = "korvane_desktop::badges";
inline constexpr std::string_view kBadgeRootFile = "badge-root.txt";
inline constexpr std::string_view kOfficialPref = "official";
inline constexpr std::string_view kCrlsPref = "crls";
inline constexpr std::string_view kNoBadgeRootText =
    "Badges can't be verified: no badge root key is set on this computer";
// The credentials the user removed, which no grant brings back: a JSON array of
// "<issuer id>/<serial>" texts, the most recent last.
inline constexpr std::string_view kRemovedBadgesPref = "removedBadges";
inline constexpr std::size_t kRemovedBadgesKept = 32;
// The key built in at compile time: the 122-character text, or empty for none.
extern const std::string_view kBuiltInBadgeRoot;

// One proof asked of a card's holder and not yet answered.
struct ProofChallenge {
  std::string challenge{};      // 36 characters
  core::OfficialBadge badge{};  // verified from the peer's card
  ble::Instant sent{};          // monotonic: a wall-clock jump neither extends nor ends the window
};

struct BadgeState {
  std::optional<core::RootKeys> roots{};  // the authority's key from "badge-root.txt"; kept by wipe
  bool loaded = false;
  std::optional<core::OfficialBadge> mine{};
  std::unordered_map<std::string, core::OfficialBadge> officials{};  // by peer id
  std::unordered_map<std::string, ProofChallenge> challenges{};      // by peer id
  std::unordered_map<std::string, std::string> answered{};           // peer id -> digest marker
  std::vector<std::string> removed{};  // "<issuer id>/<serial>" of badges the user removed, oldest first

  const core::InstalledLists& lists() const { return lists_; }
  // The union of the installed lists' revoked texts and their digest, computed once per change.
  const core::TextSet& revoked();
  const std::string& digest();
  core::ListAdoption adopt(core::RevocationList list);
  void replace_lists(core::InstalledLists lists);
  // Everything but the root emptied; loaded again on next use.
  void clear();

 private:
  core::InstalledLists lists_{};
  std::optional<core::TextSet> revoked_{};
  std::optional<std::string> digest_{};
};

// The badge authority's key: "badge-root.txt" in `data_dir` when the file exists (not a valid key:
// nothing, one error line), else `built_in` when it is not empty (not a valid key: nothing, one
// error line), else nothing with one info line. Never fatal.
std::optional<core::RootKeys> read_badge_root(const std::filesystem::path& data_dir,
                                              std::string_view built_in = kBuiltInBadgeRoot);

// The badge state, loaded from the database on first use, for as long as this lives.
class [[nodiscard]] BadgeAccess {
 public:
  explicit BadgeAccess(AppState& app);
  BadgeState* operator->() const { return state_; }
  BadgeState& operator*() const { return *state_; }

 private:
  ModuleGuard<BadgeState> guard_;
  BadgeState* state_;
};
inline BadgeAccess lock_badge_state(AppState& app) { return BadgeAccess(app); }

// The user's own account key (the identity's X25519 public key).
ByteView own_account(const AppState& app);
// The roots to verify against: empty when no root key is set (nothing then verifies).
const core::RootKeys& roots_of(const BadgeState& state);

// Insert-or-replace of (peer, bundle), or the row's delete without a bundle. A write the store
// refuses is logged: the seal stays for this run and the next proof brings it again.
void store_official(AppState& app, const std::string& peer, const std::optional<std::string>& bundle);
// Stores the own profile again, which re-signs the own card with the current badge keys.
Result<void> republish_profile(AppState& app);

// Installs a revocation list (pasted, or received from `origin`): true when it was adopted.
// An older list from a peer gets the newer installed one sent back to that peer only; an adopted
// list drops the badges it revokes and travels on to every one-hop peer but the origin. When the
// store refuses the lists, the list holds for this run only (revoking never waits for the disk),
// is passed on to nobody, and the answer is not_saved's.
asio::awaitable<Result<bool>> install_revocation_list(AppState& app, std::string text,
                                                      std::optional<std::string> origin);

// The own card's badge keys: cr, n, g (own badge present) and rh (a list installed).
void add_badge_to_card(AppState& app, Json& entries);

// The badge step of a peer's stored card: a challenge for a credential that verifies (not within
// 30 s of the last one for the same serial, nor for the official already proved with it), the
// seal and any pending challenge dropped for one that is gone or fails, and the installed lists
// for a peer whose digest differs. Returns the payloads to send that peer.
std::vector<Payload> badge_card_step(AppState& app, const std::string& peer, const core::PeerCard& card);

inline constexpr std::chrono::milliseconds kProofWindow{30'000};
inline constexpr std::chrono::milliseconds kChallengeLifetime{60'000};
// 36 characters: 16 random bytes as a version-4 UUID.
std::string new_challenge_text();
// A proof answers `pending` when it echoes the challenge exactly, at most 30.000 s after it was
// made, and the badge still verifies for the sender's key.
bool check_proof(const ProofChallenge& pending, const core::RootKeys& roots, std::string_view text, ByteView account,
                 const core::TextSet& revoked, ble::Instant now, std::int64_t now_secs);
// The tick: drops challenges made 60 s or more ago.
void expire_challenges(AppState& app);
// "prove", "proof", "crl" and "grant" from `sender`.
asio::awaitable<void> handle_badge_kind(AppState& app, const PeerRow& sender, const Payload& payload);

// {"name","role","issuer","gender","expires"}.
Json official_view(const core::OfficialBadge& badge);
// {"mine":..,"officials":{..},"lists":[..],"canVerify":..}; canVerify is false without a key.
Json badges_snapshot(AppState& app);

// "korvane-id:" and {"k","p","n","g","e","c"}: what an issuer needs to make a credential.
std::string own_code_text(AppState& app, const Profile& profile);
// "korvane-key:" and the own account key.
std::string own_key_text(AppState& app);
// Installs a pasted (or granted) credential or revocation list: ok and the sentence for the user.
// A pasted credential the user removed before is installed again (and no longer kept as removed).
asio::awaitable<std::pair<bool, std::string>> import_badge(AppState& app, std::string text);
// The `remove` action's part here (the action empties "official" first): the own badge dropped
// and kept as removed, so that a grant of the same credential (relayed again later, say) never
// installs it again. The removed list is stored first: when the store refuses, the badge stays
// (not_saved).
Result<void> remove_own_badge(AppState& app);

// Wipe: the state emptied and marked not loaded, the root kept.
void reset_badges(AppState& app);

// Puts the state with its root into the application record and fills the messenger's badge
// hooks; the result serves the badges actions of the application core.
std::shared_ptr<BadgesPort> install_badges(AppState& app, std::optional<core::RootKeys> roots);

}  // namespace korvane::app
