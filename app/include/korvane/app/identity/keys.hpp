// Keeping the device identity between runs, and building the own signed card.
//
// Identity storage: the OS credential store (service "com.w3v.korvane.desktop", account
// "identity") when set-up uses the default data folder, else the file "identity.key" in the data
// folder. An identity.key found while the store is in use moves into the store. A read that
// fails for any reason but a definite "not found" never leads to a new identity replacing what
// could not be read: that place is not written this run.
//
// A store that opens but cannot be read (locked, access denied) may hold the identity, and an
// identity made meanwhile would leave two: later starts would alternate between them, and peers
// would see two people. So such a store gets one unlock prompt, and when it stays unreadable
// set-up stops with kKeyringLockedMessage, writing nothing; a store that cannot be opened at all
// is not used, and the file serves.
//
// identity.key holds the 128-character identity text, no newline, mode 0600. It is replaced
// whole (temporary file in the same folder, fsync, rename), never truncated in place; one found
// wider than 0600 is narrowed when read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/card.hpp"
#include "korvane/core/crypto.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/result.hpp"

namespace korvane::app {

inline constexpr std::string_view kCredentialService = "com.w3v.korvane.desktop";
inline constexpr std::string_view kCredentialAccount = "identity";
inline constexpr std::string_view kIdentityFileName = "identity.key";
inline constexpr std::string_view kKeysLogTarget = "korvane_desktop::keys";

// One entry of an OS credential store (platform layer).
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored secret text, without prompting anyone. Errc::kNotFound only when the store says
  // for certain that there is no entry; any other error (locked, denied) means it could not tell.
  virtual Result<std::string> read_secret() = 0;
  // Asks the store to unlock the entry, which may show the desktop's unlock prompt, and waits
  // for the answer. Fails when the entry stays locked (prompt dismissed, access denied).
  virtual Result<void> unlock() = 0;
  // Creates or replaces the entry.
  virtual Result<void> write_secret(std::string_view text) = 0;
  // Removes the entry; removing one that is not there succeeds.
  virtual Result<void> delete_secret() { return fail(Errc::kUnavailable, "this store cannot delete entries"); }
};

// The entry in the Secret Service, through libsecret. Errc::kUnavailable when the store cannot
// be opened: no session bus, or no Secret Service on it.
Result<std::unique_ptr<CredentialEntry>> open_libsecret_entry(std::string_view service = kCredentialService,
                                                              std::string_view account = kCredentialAccount);

// The sentence set-up stops with when the credential store stays unreadable.
inline constexpr std::string_view kKeyringLockedMessage = "Your keyring is locked: unlock it and start Korvane again";

// Loads the identity or makes and keeps a new one. `store` is null when the credential store is
// not used (a data folder given by KORVANE_DATA_DIR, or a store that cannot be opened). Fails
// only with Errc::kUnavailable and kKeyringLockedMessage, when the store cannot be read even
// after its one unlock prompt; then nothing was written. Otherwise at worst a new identity
// serves this run only. A failing OS random source is fatal.
Result<core::Identity> load_or_create_identity(const std::filesystem::path& data_dir, CredentialEntry* store);

// The set-up step: opens the libsecret entry only when `use_credential_store` (the default data
// folder), then load_or_create_identity.
Result<core::Identity> load_identity(const std::filesystem::path& data_dir, bool use_credential_store);

// identity.key: the text, nothing when the file does not exist, kIo on any other failure. A
// file that others may read or write (any mode bit beyond 0600) keeps only its 0600 bits, with
// one warn line; a failure to narrow it is also one warn line, and the text is still returned.
Result<std::optional<std::string>> read_identity_file(const std::filesystem::path& path);
// Writes the whole text to a 0600 temporary file beside `path`, syncs it and renames it over
// `path`, so the file is 0600 whatever mode an older file had, and a crash leaves either the old
// file or the new one.
Result<void> write_identity_file(const std::filesystem::path& path, std::string_view text);

// Creates the data folder with every missing parent; each folder created here is 0700 (folders
// that already exist keep their mode).
Result<void> create_data_dir(const std::filesystem::path& path);

// ---- The own card ----

// The preferences table as the card builder sees it.
class CardPrefs {
 public:
  virtual ~CardPrefs() = default;
  virtual Result<std::optional<std::string>> read_pref(std::string_view key) = 0;
  virtual Result<void> write_pref(std::string_view key, std::string_view value) = 0;
};

inline constexpr std::string_view kCardVersionPref = "cardVer";
inline constexpr std::string_view kCardBodyPref = "cardBody";

// Fills the contributed-entries object: the games service's feature versions, then the badge
// entries (cr, n, g, rh).
using CardContributions = std::function<void(Json& entries)>;

struct OwnCard {
  std::string text{};  // body, line feed, base64 signature
  std::uint16_t version = 0;
  bool ghost = false;  // the profile is not visible
};

// "cardVer" as an unsigned 16-bit decimal ("+" allowed); 0 when absent or unparsable.
std::uint16_t parse_card_version(std::string_view text);

// Reads "cardVer" and "cardBody"; when the recorded content differs from `content_key`, moves
// the version on by one (65535 wraps to 0) and stores both. A failed write does not stop it: the
// version is still returned, and the caller, whose CardPrefs saw the failure, decides whether the
// card may go out without its version stored (the messenger refuses a new profile's card). A caller
// sharing the database holds its lock around this call only.
std::uint16_t settle_card_version(CardPrefs& prefs, std::string_view content_key);

// Builds and signs the own card. `profile_json` is the profile as stored under "me"; the
// content key is that text followed by the compact JSON of the contributed entries. Nothing when
// the name, trimmed, is empty (then nothing is read or stored). `settle_version` runs
// settle_card_version (under whatever lock the caller needs); the contributions are gathered
// before and after it, never inside it.
std::optional<OwnCard> build_own_card(const core::Identity& identity, const core::CardProfile& profile,
                                      std::string_view profile_json, const CardContributions& contribute,
                                      const std::function<std::uint16_t(std::string_view content_key)>& settle_version);
std::optional<OwnCard> build_own_card(const core::Identity& identity, const core::CardProfile& profile,
                                      std::string_view profile_json, const CardContributions& contribute,
                                      CardPrefs& prefs);

}  // namespace korvane::app
