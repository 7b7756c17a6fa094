#include "korvane/app/identity/keys.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "korvane/core/card.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/random.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

// The in-memory credential store: an optional entry, and switches for the failures that matter.
class FakeCredentialEntry final : public CredentialEntry {
 public:
  std::optional<std::string> secret{};
  std::optional<Errc> read_error{};  // every read fails with this code, until an unlock works
  bool unlock_answered = false;      // someone types the password into the unlock prompt
  bool write_fails = false;
  int reads = 0;
  int writes = 0;
  int unlocks = 0;

  Result<std::string> read_secret() override {
    ++reads;
    if (read_error) return fail(*read_error, "fake read failure");
    if (!secret) return fail(Errc::kNotFound, "no entry");
    return *secret;
  }
  Result<void> unlock() override {
    ++unlocks;
    if (!unlock_answered) return fail(Errc::kUnavailable, "fake prompt dismissed");
    read_error.reset();
    return {};
  }
  Result<void> write_secret(std::string_view text) override {
    ++writes;
    if (write_fails) return fail(Errc::kIo, "fake write failure");
    secret = std::string(text);
    return {};
  }
};

// The identity of a start expected to succeed.
core::Identity identity_or_fail(Result<core::Identity> loaded) {
  if (!loaded) {
    ADD_FAILURE() << "set-up stopped: " << loaded.error().detail;
    return core::Identity{};
  }
  return *std::move(loaded);
}

// A fresh data folder (as KORVANE_DATA_DIR would name it) and a seeded random source.
class KeysFixture : public testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    key_file = dir / "identity.key";
    set_random_source_for_testing(seeded_random_source(11));
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    logger_for(kKeysLogTarget)->sinks().push_back(sink);
  }
  void TearDown() override {
    set_random_source_for_testing({});
    auto& sinks = logger_for(kKeysLogTarget)->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    fs::permissions(dir, fs::perms::owner_all);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void put_file(const fs::path& path, std::string_view text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  int count_logged(std::string_view text) const {
    int count = 0;
    for (const std::string& line : sink->last_formatted()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  bool logged(std::string_view text) const {
    for (const std::string& line : sink->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static std::string other_identity_text() {
    return core::identity_to_text(*core::identity_from_secrets(Bytes(32, 5), Bytes(32, 6)));
  }

  fs::path dir;
  fs::path key_file;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

TEST_F(KeysFixture, WithoutAStoreTheIdentityLivesInIdentityKey) {
  const core::Identity made = identity_or_fail(load_or_create_identity(dir, nullptr));
  EXPECT_EQ(file_text(key_file), core::identity_to_text(made));  // 128 characters, no newline
  EXPECT_EQ(file_text(key_file).size(), 128u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_TRUE(logged("no OS credential store; keeping the identity in " + key_file.string()));
  // The next start loads the same identity and leaves the file alone.
  const core::Identity loaded = identity_or_fail(load_or_create_identity(dir, nullptr));
  EXPECT_EQ(loaded.peer_id, made.peer_id);
  EXPECT_EQ(fs::directory_iterator(dir)->path(), key_file);  // no temporary left behind
}

TEST_F(KeysFixture, ANewIdentityReplacesAWideOldFileWith0600) {
  put_file(key_file, "not an identity", 0644);
  const core::Identity made = identity_or_fail(load_or_create_identity(dir, nullptr));
  EXPECT_EQ(file_text(key_file), core::identity_to_text(made));
  EXPECT_EQ(mode_of(key_file), 0600u);
}

TEST_F(KeysFixture, WriteIdentityFileIs0600EvenOverA0666File) {
  put_file(key_file, "old", 0666);
  ASSERT_TRUE(write_identity_file(key_file, "new text"));
  EXPECT_EQ(file_text(key_file), "new text");
  EXPECT_EQ(mode_of(key_file), 0600u);
  ASSERT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

struct ModeCase {
  std::string name{};
  mode_t before = 0600;
  mode_t after = 0600;
};

class KeyFileMode : public KeysFixture, public testing::WithParamInterface<ModeCase> {};

// identity.key left readable by others (an older build, a copy, a restore) is narrowed when read.
TEST_P(KeyFileMode, AWiderFileIsNarrowedOnReadWithOneWarnLine) {
  const ModeCase& row = GetParam();
  put_file(key_file, other_identity_text(), row.before);
  for (int start = 0; start < 2; ++start) {  // the second read finds nothing to narrow
    auto read = read_identity_file(key_file);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, other_identity_text());
  }
  EXPECT_EQ(mode_of(key_file), row.after);
  EXPECT_EQ(count_logged("wider than 0600"), row.before == row.after ? 0 : 1);
  if (row.before != row.after) {
    EXPECT_TRUE(logged("[warning]"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyFileMode,
                         testing::Values(ModeCase{"private", 0600, 0600}, ModeCase{"owner_read_only", 0400, 0400},
                                         ModeCase{"group_and_others_read", 0644, 0600},
                                         ModeCase{"everyone_writes", 0666, 0600}, ModeCase{"group_read", 0640, 0600},
                                         ModeCase{"others_read", 0604, 0600}, ModeCase{"owner_execute", 0700, 0600},
                                         ModeCase{"read_only_for_all", 0444, 0400}),
                         [](const auto& info) { return info.param.name; });

TEST_F(KeysFixture, AWideKeyFileLoadsTheSameIdentityAndIsNarrowed) {
  put_file(key_file, other_identity_text(), 0644);
  EXPECT_EQ(core::identity_to_text(identity_or_fail(load_or_create_identity(dir, nullptr))), other_identity_text());
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(count_logged("wider than 0600"), 1);
}

TEST_F(KeysFixture, WriteIdentityFileFailsCleanlyInAMissingFolder) {
  EXPECT_FALSE(write_identity_file(dir / "missing" / "identity.key", "text"));
}

TEST_F(KeysFixture, StoredTextWithSpacesLoads) {
  const std::string text = other_identity_text();
  put_file(key_file, "  " + text + "\n", 0600);
  EXPECT_EQ(core::identity_to_text(identity_or_fail(load_or_create_identity(dir, nullptr))), text);
  EXPECT_EQ(file_text(key_file), "  " + text + "\n");  // loading does not rewrite
}

// Stored text framed by bytes that only a lax UTF-8 decoder reads as white space counts as
// nothing stored: a new identity is made and replaces the file.
struct FramedText {
  std::string name;
  std::string frame;
  bool loads = false;
};

class KeysFramedText : public KeysFixture, public testing::WithParamInterface<FramedText> {};

TEST_P(KeysFramedText, LoadsOnlyWhenTheFrameIsWhiteSpace) {
  const std::string text = other_identity_text();
  put_file(key_file, GetParam().frame + text + GetParam().frame, 0600);
  const std::string loaded = core::identity_to_text(load_or_create_identity(dir, nullptr).value());
  EXPECT_EQ(loaded == text, GetParam().loads);
  if (!GetParam().loads) {
    EXPECT_EQ(file_text(key_file), loaded);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeysFramedText,
                         testing::Values(FramedText{"NoBreakSpace", "\u00A0", true},
                                         FramedText{"OverlongSpace", "\xC0\xA0"},
                                         FramedText{"OverlongThreeByteNewline", "\xE0\x80\x8A"},
                                         FramedText{"OverlongFourByteTab", "\xF0\x80\x80\x89"},
                                         FramedText{"Surrogate", "\xED\xA0\x80"},
                                         FramedText{"AboveU10FFFF", "\xF4\x90\x80\x80"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(KeysFixture, AnUnreadableKeyFileIsNotOverwritten) {
  // A folder where the file should be: opening works, reading fails with something other than
  // "no such file". The new identity serves this run; nothing replaces what could not be read.
  fs::create_directory(key_file);
  const core::Identity made = identity_or_fail(load_or_create_identity(dir, nullptr));
  EXPECT_NE(made.peer_id, 0u);
  EXPECT_TRUE(fs::is_directory(key_file));
  EXPECT_TRUE(logged("left unchanged"));
}

TEST_F(KeysFixture, AnIdentityThatCannotBeKeptStillServesThisRun) {
  // The folder is gone (or unwritable): writing fails, and nothing but a log line says so.
  const fs::path gone = dir / "gone";
  const core::Identity made = identity_or_fail(load_or_create_identity(gone, nullptr));
  EXPECT_NE(made.peer_id, 0u);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(logged("cannot keep the identity"));
}

TEST_F(KeysFixture, AnOutOfRangeScalarIsDrawnAgain) {
  // First draw: X25519 secret then an all-zero scalar (refused); then both are drawn again (and
  // after them whatever the signing library draws for its blinding).
  int calls = 0;
  auto seeded = seeded_random_source(3);
  set_random_source_for_testing([&](std::span<std::uint8_t> out) {
    ++calls;
    if (calls == 2) {
      std::fill(out.begin(), out.end(), std::uint8_t{0});
    } else {
      seeded(out);
    }
  });
  const core::Identity made = identity_or_fail(load_or_create_identity(dir, nullptr));
  EXPECT_GE(calls, 4);
  Bytes secrets(64);
  auto replay = seeded_random_source(3);
  Bytes skipped(32);
  replay(skipped);  // the first X25519 secret, thrown away with the bad scalar
  replay(secrets);
  EXPECT_EQ(core::identity_to_text(made), hex_lower(secrets));
}

// ---- With the credential store ----

TEST_F(KeysFixture, StoreHoldsANewIdentityAndNoFileIsWritten) {
  FakeCredentialEntry store;
  const core::Identity made = identity_or_fail(load_or_create_identity(dir, &store));
  EXPECT_EQ(store.secret, core::identity_to_text(made));
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_EQ(identity_or_fail(load_or_create_identity(dir, &store)).peer_id, made.peer_id);
}

TEST_F(KeysFixture, AStoredIdentityWinsAndTheFileIsNotConsulted) {
  FakeCredentialEntry store;
  store.secret = other_identity_text();
  put_file(key_file, core::identity_to_text(*core::identity_from_secrets(Bytes(32, 8), Bytes(32, 9))), 0600);
  EXPECT_EQ(core::identity_to_text(identity_or_fail(load_or_create_identity(dir, &store))), other_identity_text());
  EXPECT_TRUE(fs::exists(key_file));
  EXPECT_EQ(store.writes, 0);
}

TEST_F(KeysFixture, AKeyFileMovesIntoTheStore) {
  FakeCredentialEntry store;
  put_file(key_file, other_identity_text(), 0600);
  EXPECT_EQ(core::identity_to_text(identity_or_fail(load_or_create_identity(dir, &store))), other_identity_text());
  EXPECT_EQ(store.secret, other_identity_text());
  EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(KeysFixture, AFailedMoveKeepsTheFile) {
  FakeCredentialEntry store;
  store.write_fails = true;
  put_file(key_file, other_identity_text(), 0600);
  EXPECT_EQ(core::identity_to_text(identity_or_fail(load_or_create_identity(dir, &store))), other_identity_text());
  EXPECT_TRUE(fs::exists(key_file));
}

TEST_F(KeysFixture, AStoreThatFailsToWriteFallsBackToTheFile) {
  FakeCredentialEntry store;
  store.write_fails = true;
  const core::Identity made = identity_or_fail(load_or_create_identity(dir, &store));
  EXPECT_EQ(file_text(key_file), core::identity_to_text(made));
  EXPECT_EQ(mode_of(key_file), 0600u);
}

TEST_F(KeysFixture, UnparsableStoredTextIsReplaced) {
  FakeCredentialEntry store;
  store.secret = "garbage";
  const core::Identity made = identity_or_fail(load_or_create_identity(dir, &store));
  EXPECT_EQ(store.secret, core::identity_to_text(made));
}

// ---- A credential store that opens but cannot be read ----

// How the credential store behaves at one start.
enum class StoreAt {
  kOpen,                // reads work
  kLockedThenUnlocked,  // locked, and the unlock prompt gets the password
  kLocked,              // locked, and the unlock prompt is dismissed
  kDenied,              // reads and unlocking are refused
  kAbsent,              // cannot be opened (no Secret Service): not used
};

const char* name_of(StoreAt at) {
  switch (at) {
    case StoreAt::kOpen:
      return "open";
    case StoreAt::kLockedThenUnlocked:
      return "locked_then_unlocked";
    case StoreAt::kLocked:
      return "locked";
    case StoreAt::kDenied:
      return "denied";
    case StoreAt::kAbsent:
      return "absent";
  }
  return "?";
}

bool stops_set_up(StoreAt at) { return at == StoreAt::kLocked || at == StoreAt::kDenied; }

// One start against the store's entry `entry` (kept between starts as a real store keeps it).
Result<core::Identity> start_with(const fs::path& data_dir, std::optional<std::string>& entry, StoreAt at,
                                  int* unlocks = nullptr) {
  FakeCredentialEntry store;
  store.secret = entry;
  if (at == StoreAt::kLockedThenUnlocked || at == StoreAt::kLocked) store.read_error = Errc::kUnavailable;
  if (at == StoreAt::kDenied) store.read_error = Errc::kIo;
  store.unlock_answered = at == StoreAt::kLockedThenUnlocked;
  Result<core::Identity> loaded = load_or_create_identity(data_dir, at == StoreAt::kAbsent ? nullptr : &store);
  entry = store.secret;
  if (unlocks) *unlocks = store.unlocks;
  if (stops_set_up(at)) {
    EXPECT_EQ(store.writes, 0);
  }
  return loaded;
}

// The store's state at the start, and whether identity.key holds the identity.
class LockedKeyring : public KeysFixture, public testing::WithParamInterface<std::tuple<StoreAt, bool>> {};

// One start with an empty entry: what the old code got wrong is the locked store with no key
// file, which made a second identity and kept it in identity.key.
TEST_P(LockedKeyring, OneStart) {
  const auto [at, with_file] = GetParam();
  if (with_file) put_file(key_file, other_identity_text(), 0600);
  std::optional<std::string> entry;
  int unlocks = 0;
  Result<core::Identity> loaded = start_with(dir, entry, at, &unlocks);

  EXPECT_EQ(unlocks, at == StoreAt::kOpen || at == StoreAt::kAbsent ? 0 : 1);  // one prompt, no more
  if (stops_set_up(at)) {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, Errc::kUnavailable);
    EXPECT_EQ(loaded.error().detail, "Your keyring is locked: unlock it and start Korvane again");
    EXPECT_EQ(entry, std::nullopt);
    EXPECT_EQ(fs::exists(key_file), with_file);  // nothing made, nothing moved
    if (with_file) {
      EXPECT_EQ(file_text(key_file), other_identity_text());
    }
    return;
  }
  ASSERT_TRUE(loaded) << loaded.error().detail;
  const std::string text = core::identity_to_text(*loaded);
  if (with_file) {
    EXPECT_EQ(text, other_identity_text());
  }
  if (at == StoreAt::kAbsent) {
    EXPECT_EQ(file_text(key_file), text);
    EXPECT_EQ(entry, std::nullopt);
  } else {  // the store said for certain it held nothing: the identity moves in, the file goes
    EXPECT_EQ(entry, text);
    EXPECT_FALSE(fs::exists(key_file));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LockedKeyring,
                         testing::Combine(testing::Values(StoreAt::kOpen, StoreAt::kLockedThenUnlocked,
                                                          StoreAt::kLocked, StoreAt::kDenied, StoreAt::kAbsent),
                                          testing::Bool()),
                         [](const auto& info) {
                           return std::string(name_of(std::get<0>(info.param))) + "_" +
                                  (std::get<1>(info.param) ? "with_key_file" : "no_key_file");
                         });

// Every sequence of three starts, from each place the identity can be in: every start that gets
// through set-up gets the same identity, and the store and the file never hold two. The one
// sequence left out is a store that held the identity and then cannot be opened at all: it is
// not used, and a new identity in the file is the expected outcome.
TEST_F(KeysFixture, LockedKeyringGivesOneIdentityAcrossEverySequenceOfStarts) {
  constexpr std::array kAll = {StoreAt::kOpen, StoreAt::kLockedThenUnlocked, StoreAt::kLocked, StoreAt::kDenied,
                               StoreAt::kAbsent};
  int sequences = 0;
  int folder = 0;
  for (const bool entry_first : {false, true}) {
    for (const bool file_first : {false, true}) {
      for (StoreAt a : kAll) {
        for (StoreAt b : kAll) {
          for (StoreAt c : kAll) {
            const fs::path data = dir / std::to_string(folder++);
            fs::create_directory(data);
            std::optional<std::string> entry;
            if (entry_first) entry = other_identity_text();
            if (file_first) put_file(data / "identity.key", other_identity_text(), 0600);
            std::set<std::string> seen;
            if (entry_first || file_first) seen.insert(other_identity_text());
            std::string trace =
                std::string("entry ") + (entry_first ? "K" : "-") + ", file " + (file_first ? "K" : "-");
            bool skipped = false;
            for (StoreAt at : {a, b, c}) {
              if (at == StoreAt::kAbsent && entry) {
                skipped = true;
                break;
              }
              trace += std::string(" then ") + name_of(at);
              SCOPED_TRACE(trace);
              Result<core::Identity> loaded = start_with(data, entry, at);
              EXPECT_EQ(loaded.has_value(), !stops_set_up(at));
              if (loaded) seen.insert(core::identity_to_text(*loaded));
              if (entry) seen.insert(*entry);
              if (fs::exists(data / "identity.key")) seen.insert(file_text(data / "identity.key"));
              EXPECT_LE(seen.size(), 1u);
            }
            sequences += skipped ? 0 : 1;
            std::error_code ignored;
            fs::remove_all(data, ignored);
          }
        }
      }
    }
  }
  EXPECT_GT(sequences, 300);  // the skip rule leaves most sequences in
}

TEST_F(KeysFixture, LibsecretWithoutASessionBusCannotBeOpened) {
  // No bus to reach: the store counts as one that cannot be opened, and the file is used.
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = saved_bus ? saved_bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  auto entry = open_libsecret_entry();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().code, Errc::kUnavailable);
  const core::Identity made = identity_or_fail(load_identity(dir, /*use_credential_store=*/true));
  EXPECT_EQ(file_text(key_file), core::identity_to_text(made));
  if (saved_bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST_F(KeysFixture, LibsecretEntryRoundTripsOnALiveSecretService) {
  // Opt-in: needs a session bus with an unlocked Secret Service, e.g.
  //   dbus-run-session -- sh -c 'printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
  //     KORVANE_TEST_SECRET_SERVICE=1 korvane_keys_test --gtest_filter=*Live*'
  if (!std::getenv("KORVANE_TEST_SECRET_SERVICE")) GTEST_SKIP() << "set KORVANE_TEST_SECRET_SERVICE=1 to run";
  const std::string account = "test-" + dir.filename().string();  // never the real entry
  auto entry = open_libsecret_entry(kCredentialService, account);
  ASSERT_TRUE(entry) << entry.error().detail;
  auto missing = (*entry)->read_secret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::kNotFound) << missing.error().detail;
  ASSERT_TRUE((*entry)->write_secret("first"));
  ASSERT_TRUE((*entry)->write_secret(other_identity_text()));  // replaces, never adds a second
  auto read = (*entry)->read_secret();
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*read, other_identity_text());
  EXPECT_EQ(core::identity_to_text(identity_or_fail(load_or_create_identity(dir, entry->get()))),
            other_identity_text());

  // Locked, with no one to answer the unlock prompt: that is no "not found", so a new identity
  // must not replace the entry.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(service);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  auto locked = (*entry)->read_secret();
  if (locked) GTEST_SKIP() << "the service unlocked the collection by itself";
  EXPECT_NE(locked.error().code, Errc::kNotFound) << locked.error().detail;
  g_object_unref(collection);
  g_object_unref(service);
}

TEST_F(KeysFixture, AGivenDataFolderKeepsTheIdentityInTheFile) {
  // KORVANE_DATA_DIR set: set-up asks for no credential store at all.
  const core::Identity made = identity_or_fail(load_identity(dir, /*use_credential_store=*/false));
  EXPECT_EQ(file_text(key_file), core::identity_to_text(made));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_FALSE(logged("OS credential store not used"));  // libsecret was never asked
}

TEST_F(KeysFixture, CreateDataDirMakesMissingFolders0700) {
  ::chmod(dir.c_str(), 0755);
  const fs::path nested = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_data_dir(nested));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(dir), 0755u);  // an existing folder keeps its mode
  EXPECT_TRUE(create_data_dir(nested));
  put_file(dir / "file", "x", 0600);
  EXPECT_FALSE(create_data_dir(dir / "file"));
  EXPECT_FALSE(create_data_dir(dir / "file" / "below"));
}

// ---- The own card ----

class FakePrefs final : public CardPrefs {
 public:
  std::map<std::string, std::string, std::less<>> values{};
  bool writes_fail = false;
  bool reads_fail = false;

  Result<std::optional<std::string>> read_pref(std::string_view key) override {
    if (reads_fail) return fail(Errc::kIo, "fake");
    auto it = values.find(key);
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write_pref(std::string_view key, std::string_view value) override {
    if (writes_fail) return fail(Errc::kIo, "fake");
    values[std::string(key)] = std::string(value);
    return {};
  }
};

void add_game_features(Json& entries) {
  entries["gm"] = "chess/1";
  entries["gi"] = "imposter/2";
  entries["gt"] = "table/1";
  entries["gx"] = "boards/1";
}

// Stands in for the messenger's profile_to_json: the content key only needs a stable text.
std::string profile_json(const core::CardProfile& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["emoji"] = p.emoji;
  j["color"] = p.color;
  j["status"] = p.status;
  j["gender"] = p.gender;
  j["interests"] = p.interests;
  j["visible"] = p.visible;
  return write_canonical_json(j);
}

class OwnCardFixture : public testing::Test {
 public:
  core::Identity identity = *core::identity_from_secrets(Bytes(32, 1), Bytes(32, 2));
  core::CardProfile profile{.name = "Ada", .emoji = "\U0001F98A", .color = 2, .status = "hi", .gender = "f"};
  FakePrefs prefs;
  std::optional<std::string> credential{};  // a badge adds cr, n and g when installed

  std::optional<OwnCard> build() {
    return build_own_card(
        identity, profile, profile_json(profile),
        [this](Json& entries) {
          add_game_features(entries);
          if (credential) {
            entries["cr"] = *credential;
            entries["n"] = "Officer Ada";
            entries["g"] = "x";
          }
        },
        prefs);
  }
  static core::PeerCard decoded(const OwnCard& card) {
    auto decoded = core::decode_card(as_bytes(card.text));
    EXPECT_TRUE(decoded);
    return decoded.value_or(core::PeerCard{});
  }
  static std::string body_of(const OwnCard& card) { return card.text.substr(0, card.text.rfind('\n')); }
};

TEST_F(OwnCardFixture, FirstCardGetsVersionOneAndRecordsTheContent) {
  auto card = build();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->version, 1);
  EXPECT_FALSE(card->ghost);
  EXPECT_EQ(prefs.values["cardVer"], "1");
  EXPECT_EQ(prefs.values["cardBody"],
            profile_json(profile) + R"({"gm":"chess/1","gi":"imposter/2","gt":"table/1","gx":"boards/1"})");
  const core::PeerCard peer = decoded(*card);
  EXPECT_EQ(peer.id, identity.peer_id);
  EXPECT_EQ(peer.card_version, 1);
  EXPECT_EQ(peer.name, "Ada");
  EXPECT_EQ(peer.features.at("gx"), "boards/1");
}

TEST_F(OwnCardFixture, TheSameProfileKeepsItsVersionAndItsText) {
  auto first = build();
  auto second = build();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->version, first->version);
  EXPECT_EQ(second->text, first->text);  // deterministic signature
  EXPECT_EQ(prefs.values["cardVer"], "1");
}

TEST_F(OwnCardFixture, ChangingTheStatusRaisesTheVersionByOne) {
  ASSERT_TRUE(build());
  profile.status = "away";
  auto card = build();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->version, 2);
  EXPECT_EQ(decoded(*card).status, "away");
}

TEST_F(OwnCardFixture, ABadgeRaisesTheVersionAndReplacesNameAndGenderInPlace) {
  ASSERT_TRUE(build());
  credential = "bundle-text";
  auto card = build();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->version, 2);
  const std::string body = body_of(*card);
  EXPECT_NE(body.find(R"(","n":"Officer Ada","e":)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(,"s":"hi","g":"x","gm":)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("gx":"boards/1","cr":"bundle-text","cv":2})"), std::string::npos) << body;
  EXPECT_EQ(decoded(*card).credential, "bundle-text");
}

struct VersionCase {
  std::string name;
  std::optional<std::string> stored;
  std::uint16_t want = 0;
};

class OwnCardVersion : public OwnCardFixture, public testing::WithParamInterface<VersionCase> {};

TEST_P(OwnCardVersion, MovesOnFromTheStoredVersion) {
  if (GetParam().stored) prefs.values["cardVer"] = *GetParam().stored;
  prefs.values["cardBody"] = "an older content key";
  auto card = build();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->version, GetParam().want);
  EXPECT_EQ(decoded(*card).card_version, GetParam().want);
  EXPECT_EQ(prefs.values["cardVer"], std::to_string(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(Table, OwnCardVersion,
                         testing::Values(VersionCase{"Absent", std::nullopt, 1}, VersionCase{"Five", "5", 6},
                                         VersionCase{"Plus", "+5", 6}, VersionCase{"LeadingZeros", "007", 8},
                                         VersionCase{"Wraps", "65535", 0}, VersionCase{"TooLarge", "65536", 1},
                                         VersionCase{"Letters", "abc", 1}, VersionCase{"Minus", "-1", 1},
                                         VersionCase{"Space", " 5", 1}, VersionCase{"Empty", "", 1},
                                         VersionCase{"PlusOnly", "+", 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(OwnCardFixture, AHiddenProfileSetsGhost) {
  profile.visible = false;
  auto card = build();
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->ghost);
  EXPECT_NE(body_of(*card).find(R"("gh":1,)"), std::string::npos);
  EXPECT_TRUE(decoded(*card).ghost);
  profile.visible = true;
  EXPECT_EQ(body_of(*build()).find("\"gh\""), std::string::npos);
}

TEST_F(OwnCardFixture, InterestsAreCappedAtFiveAndOmittedWhenNone) {
  profile.interests = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_NE(body_of(*build()).find(R"("it":"a,b,c,d,e",)"), std::string::npos);
  profile.interests.clear();
  EXPECT_EQ(body_of(*build()).find("\"it\""), std::string::npos);
}

TEST_F(OwnCardFixture, ALongNameIsCutAndABlankNameBuildsNothing) {
  profile.name = std::string(40, 'n');
  EXPECT_EQ(decoded(*build()).name, std::string(32, 'n'));
  prefs.values.clear();
  profile.name = " \t ";
  EXPECT_FALSE(build());
  EXPECT_TRUE(prefs.values.empty());
}

TEST_F(OwnCardFixture, PreferenceFailuresDoNotStopTheCard) {
  prefs.writes_fail = true;
  auto card = build();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->version, 1);
  prefs.writes_fail = false;
  prefs.reads_fail = true;  // an unreadable version counts as 0
  EXPECT_EQ(build()->version, 1);
}

TEST_F(OwnCardFixture, TheContributionsAreNotGatheredInsideTheVersionStep) {
  int gathering = 0;
  bool gathered_inside = false;
  bool inside = false;
  auto card = build_own_card(
      identity, profile, profile_json(profile),
      [&](Json& entries) {
        ++gathering;
        gathered_inside |= inside;
        add_game_features(entries);
      },
      [&](std::string_view content_key) {
        inside = true;
        const std::uint16_t version = settle_card_version(prefs, content_key);
        inside = false;
        return version;
      });
  ASSERT_TRUE(card);
  EXPECT_EQ(gathering, 2);
  EXPECT_FALSE(gathered_inside);
}

}  // namespace
}  // namespace korvane::app
