/*
 * Loads this device's identity or makes one, and builds its signed card. The OS credential store
 * is asked first, and only when it says for certain that it holds nothing is the key file read. An
 * identity found in the file is copied into the store, and the file is removed once that write
 * succeeds. A new identity goes to the store, or to the key file when there is no store or the
 * store write fails. Secret text is wiped once used, and the card's version rises only when its
 * content key differs from the one recorded.
 */
#include "korvane/app/identity/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "korvane/app/identity/file_io.hpp"
#include "korvane/core/card.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

// Loops until identity_from_secrets accepts a draw; both secret buffers are wiped after every
// attempt, accepted or not.
core::Identity new_identity() {
  for (;;) {
    std::array<std::uint8_t, 32> x25519_secret{};
    std::array<std::uint8_t, 32> scalar{};
    os_random_fill(x25519_secret);
    os_random_fill(scalar);
    auto identity = core::identity_from_secrets(x25519_secret, scalar);
    core::wipe_bytes(x25519_secret);
    core::wipe_bytes(scalar);
    if (identity) return *std::move(identity);  // else a scalar out of range: draw both again
  }
}

// Unsigned decimal without sign but an optional "+", as the version was always written.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the 32-bit value never exceeds 65535 * 10 + 9: "65536" reaches
    // 65536 on its last digit and is refused, while "+7" gives 7.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A key file others may read or write keeps only its owner's read and write bits. Done on the
// open descriptor, so it is the file being read that changes, whatever the path names by now.
void narrow_to_owner(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  const mode_t mode = info.st_mode & 07777;
  // Only bits outside 0600 count: 0640 leaves 0040 and is narrowed to 0600, while 0400 passes
  // unchanged.
  if ((mode & ~mode_t{0600}) == 0) return;
  const auto log = logger_for(kKeysLogTarget);
  if (::fchmod(fd, mode & 0600) != 0) {
    log->warn("{} has mode {:04o}, wider than 0600, and cannot be narrowed: {}", path.string(), mode,
              std::strerror(errno));
    return;
  }
  log->warn("{} had mode {:04o}, wider than 0600; narrowed to {:04o}", path.string(), mode, mode & 0600);
}

// The store's entry, or nothing when it has none (or text that is no identity). When the store
// cannot tell, its unlock prompt is tried once; still unreadable, set-up must stop: the entry may
// hold the identity, and one made now would be a second.
Result<std::optional<core::Identity>> read_store_identity(CredentialEntry& store) {
  const auto log = logger_for(kKeysLogTarget);
  auto stored = store.read_secret();
  // Not found is a definite answer; any other error means the store could not tell, so its unlock
  // prompt is tried.
  if (!stored && stored.error().code != Errc::kNotFound) {
    log->warn("cannot read the OS credential store ({}); asking to unlock it", stored.error().detail);
    if (auto unlocked = store.unlock(); unlocked) {
      stored = store.read_secret();
    } else {
      log->warn("the OS credential store stayed locked ({})", unlocked.error().detail);
    }
    if (!stored && stored.error().code != Errc::kNotFound) {
      log->error("cannot read the OS credential store ({}); stopping rather than making a second identity",
                 stored.error().detail);
      return fail(Errc::kUnavailable, std::string(kKeyringLockedMessage));
    }
  }
  // Any error left here is kNotFound: the store surely holds nothing.
  if (!stored) return std::optional<core::Identity>();
  std::optional<core::Identity> identity = core::identity_from_text(*stored);
  // The secret text is wiped whether it parsed or not.
  core::wipe_bytes({reinterpret_cast<std::uint8_t*>(stored->data()), stored->size()});
  return identity;  // text that does not parse counts as nothing stored: a new identity may replace it
}

Json contributed_entries(const CardContributions& contribute) {
  Json entries = Json::object();
  if (contribute) contribute(entries);
  return entries;
}

}  // namespace

Result<std::optional<std::string>> read_identity_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is no error: an empty optional lets the caller make a new identity.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Errc::kIo, errno_text("cannot open", path, errno));
  }
  // Narrowed before reading, so the mode is tightened even when the read then fails.
  narrow_to_owner(fd.get(), path);
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      // Text read so far is wiped before the error returns.
      core::wipe_bytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
      return fail(Errc::kIo, errno_text("cannot read", path, error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  core::wipe_bytes({reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer});
  return std::optional<std::string>(std::move(text));
}

Result<void> write_identity_file(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path();
  // The temporary file sits in the same folder as the target, so the rename replaces the old file
  // in one step.
  std::string temp = (dir / (path.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file 0600 and only if it does not exist yet.
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return fail(Errc::kIo, errno_text("cannot create a file in", dir, errno));
  auto written = [&]() -> Result<void> {
    if (::fchmod(fd.get(), 0600) != 0) return fail(Errc::kIo, std::strerror(errno));
    KOR_TRY(write_all(fd.get(), text));
    if (::fsync(fd.get()) != 0) return fail(Errc::kIo, std::strerror(errno));
    // release() hands the descriptor to close so the Fd does not close it a second time, and a
    // failing close is reported.
    if (::close(fd.release()) != 0) return fail(Errc::kIo, std::strerror(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Errc::kIo, errno_text("cannot replace", path, errno));
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Makes the rename durable; the file itself is already written whole.
  (void)sync_folder(dir);
  return {};
}

Result<void> create_data_dir(const fs::path& path) {
  if (path.empty()) return fail(Errc::kInvalidInput, "no data folder");
  fs::path current;
  // Each component is created in turn, 0700 when new: "/a/b" tries "/", "/a", then "/a/b".
  // Existing ones keep their mode.
  for (const fs::path& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(Errc::kIo, errno_text("cannot create", current, errno));
  }
  struct stat info {};
  // EEXIST is also given for a file, so the whole path must prove to be a folder.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(Errc::kIo, "not a folder: " + path.string());
  }
  return {};
}

Result<core::Identity> load_or_create_identity(const fs::path& data_dir, CredentialEntry* store) {
  const auto log = logger_for(kKeysLogTarget);
  const fs::path key_file = data_dir / kIdentityFileName;

  if (store) {
    // KOR_TRY returns at once when the store could not tell whether it holds an identity.
    std::optional<core::Identity> stored = KOR_TRY(read_store_identity(*store));
    if (stored) return *std::move(stored);
  }
  // From here on the store, when used, said for certain that it holds no identity.
  const bool store_writable = store != nullptr;

  bool file_writable = true;
  auto file_text = read_identity_file(key_file);
  // An unreadable key file is never overwritten: it may hold the identity.
  if (!file_text) {
    log->warn("{}; it is left unchanged this run", file_text.error().detail);
    file_writable = false;
  } else if (*file_text) {
    if (auto identity = core::identity_from_text(**file_text)) {
      // The file is removed only after the store took the identity; otherwise the file stays its
      // only copy.
      if (store_writable && store->write_secret(core::identity_to_text(*identity))) {
        std::error_code ignored;
        fs::remove(key_file, ignored);
      }
      return *std::move(identity);
    }
  }

  // Reached with no file, or with file text that is no identity, which the write below then
  // replaces.
  core::Identity identity = new_identity();
  std::string text = core::identity_to_text(identity);
  if (store_writable && store->write_secret(text)) {
    core::wipe_bytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    return identity;
  }
  log->warn("no OS credential store; keeping the identity in {}", key_file.string());
  // When the file could not be read, the new identity is kept nowhere and lasts this run only.
  if (file_writable) {
    if (auto written = write_identity_file(key_file, text); !written) {
      log->warn("cannot keep the identity: {}", written.error().detail);
    }
  }
  core::wipe_bytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return identity;
}

Result<core::Identity> load_identity(const fs::path& data_dir, bool use_credential_store) {
  std::unique_ptr<CredentialEntry> store;
  if (use_credential_store) {
    // A store that cannot be opened leaves store null, so only the key file is used.
    auto opened = open_libsecret_entry();
    if (opened) {
      store = std::move(*opened);
    } else {
      logger_for(kKeysLogTarget)->info("OS credential store not used: {}", opened.error().detail);
    }
  }
  return load_or_create_identity(data_dir, store.get());
}

std::uint16_t parse_card_version(std::string_view text) { return parse_u16(text).value_or(0); }

std::uint16_t settle_card_version(CardPrefs& prefs, std::string_view content_key) {
  auto version_text = prefs.read_pref(kCardVersionPref);
  // A missing or unreadable pref, or text that is no number, counts as version 0.
  const std::uint16_t previous = version_text && *version_text ? parse_card_version(**version_text) : std::uint16_t{0};
  auto recorded = prefs.read_pref(kCardBodyPref);
  // Same content as recorded keeps the version; otherwise stored "3" becomes 4, and both prefs are
  // rewritten, their write results ignored.
  if (recorded && *recorded && **recorded == content_key) return previous;
  const auto version = static_cast<std::uint16_t>(previous + 1);  // 65535 wraps to 0
  (void)prefs.write_pref(kCardVersionPref, std::to_string(version));
  (void)prefs.write_pref(kCardBodyPref, content_key);
  return version;
}

std::optional<OwnCard> build_own_card(
    const core::Identity& identity, const core::CardProfile& profile, std::string_view profile_json,
    const CardContributions& contribute,
    const std::function<std::uint16_t(std::string_view content_key)>& settle_version) {
  // A blank or white-space-only name makes no card.
  if (core::trim_white_space(profile.name).empty()) return std::nullopt;
  // The key is the profile JSON followed by the canonical JSON of the contributed entries, so a
  // change in either raises the version.
  const std::string content_key = std::string(profile_json) + write_canonical_json(contributed_entries(contribute));
  const std::uint16_t version = settle_version(content_key);
  // The entries are gathered afresh for the body, as the content key was, outside the prefs step.
  const Json body = core::own_card_body(identity, profile, contributed_entries(contribute), version);
  return OwnCard{
      .text = core::sign_card(identity, write_canonical_json(body)),
      .version = version,
      .ghost = !profile.visible,
  };
}

// Binds the version step to the prefs, so each build reads and may rewrite the recorded version
// and content key.
std::optional<OwnCard> build_own_card(const core::Identity& identity, const core::CardProfile& profile,
                                      std::string_view profile_json, const CardContributions& contribute,
                                      CardPrefs& prefs) {
  return build_own_card(identity, profile, profile_json, contribute,
                        [&prefs](std::string_view content_key) { return settle_card_version(prefs, content_key); });
}

}  // namespace korvane::app
