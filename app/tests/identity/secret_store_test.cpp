// The libsecret entry against a small Secret Service (fake_secret_service.py) on a private session
// bus: CTest runs this binary under dbus-run-session, so no real keyring is ever touched. The
// service's behaviour (entry, locked, what the prompt's user does, denial) is a control file the
// test rewrites between steps; the service reports how many unlock prompts it showed.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "korvane/app/identity/keys.hpp"
#include "korvane/core/random.hpp"

extern char** environ;

// GIO keeps three 8-byte blocks from inside libsecret's synchronous store call (its own main-loop
// dispatch, nothing this code allocates or can free); every other leak still fails the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:secret_password_storev_sync\n"; }
// GLib is built without frame pointers: only the slow unwinder sees which call a block came from.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

constexpr char kAccount[] = "identity";

std::string identity_text() { return core::identity_to_text(*core::identity_from_secrets(Bytes(32, 5), Bytes(32, 6))); }

class SecretServiceTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    if (std::getenv("KORVANE_PRIVATE_SESSION_BUS") == nullptr) return;  // each test skips
    char pattern[] = "/tmp/korvane-secret-service-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    write_control(nlohmann::json::object());
    const std::string script = KOR_FAKE_SECRET_SERVICE;
    const std::string control = (folder_ / "control.json").string();
    const std::string status = (folder_ / "status.json").string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), control.c_str(), status.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&service_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The service writes its first status once it owns its bus name. Bounded: 20 s at most.
    for (int i = 0; i < 400 && !fs::exists(status); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(status)) << "the fake Secret Service did not start";
  }

  static void TearDownTestSuite() {
    secret_service_disconnect();
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      ::waitpid(service_, nullptr, 0);
      service_ = 0;
    }
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

 protected:
  void SetUp() override {
    if (service_ <= 0) GTEST_SKIP() << "runs under dbus-run-session with KORVANE_PRIVATE_SESSION_BUS=1 (see CTest)";
    char pattern[] = "/tmp/korvane-secret-data-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    data_ = pattern;
    // Each test opens its own service connection, as each start of the program would.
    secret_service_disconnect();
    set_random_source_for_testing(seeded_random_source(17));
  }
  void TearDown() override {
    set_random_source_for_testing({});
    std::error_code ignored;
    if (!data_.empty()) fs::remove_all(data_, ignored);
  }

  static void write_control(const nlohmann::json& state) { std::ofstream(folder_ / "control.json") << state.dump(); }
  static nlohmann::json entry_state(std::optional<std::string> secret, bool locked, std::string prompt = "dismiss") {
    nlohmann::json state{{"locked", locked}, {"prompt", prompt}, {"deny", false}};
    state["secret"] = secret ? nlohmann::json(*secret) : nlohmann::json(nullptr);
    state["attributes"] = {{"service", std::string(kCredentialService)}, {"account", kAccount}};
    return state;
  }
  static nlohmann::json status() {
    std::ifstream in(folder_ / "status.json");
    return nlohmann::json::parse(in, nullptr, false);
  }
  static int prompts() { return status().value("prompts", -1); }

  std::unique_ptr<CredentialEntry> open_entry() {
    auto entry = open_libsecret_entry(kCredentialService, kAccount);
    EXPECT_TRUE(entry) << entry.error().detail;
    return entry ? std::move(*entry) : nullptr;
  }

  static inline pid_t service_ = 0;
  static inline fs::path folder_{};
  fs::path data_{};
};

TEST_F(SecretServiceTest, AnUnlockedEntryReadsWithoutAPrompt) {
  write_control(entry_state(identity_text(), /*locked=*/false));
  const int before = prompts();
  auto entry = open_entry();
  ASSERT_TRUE(entry);
  auto read = entry->read_secret();
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*read, identity_text());
  EXPECT_EQ(prompts(), before);
}

TEST_F(SecretServiceTest, NoEntryIsAFirmNotFound) {
  write_control(entry_state(std::nullopt, /*locked=*/false));
  auto entry = open_entry();
  ASSERT_TRUE(entry);
  auto read = entry->read_secret();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, Errc::kNotFound) << read.error().detail;
}

// Reading must never prompt by itself: the one prompt is the loader's to ask for.
TEST_F(SecretServiceTest, ALockedEntryIsNotNotFoundAndReadingDoesNotPrompt) {
  write_control(entry_state(identity_text(), /*locked=*/true));
  const int before = prompts();
  auto entry = open_entry();
  ASSERT_TRUE(entry);
  auto read = entry->read_secret();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().code, Errc::kNotFound) << read.error().detail;
  EXPECT_EQ(prompts(), before);
}

TEST_F(SecretServiceTest, AnAnsweredPromptUnlocksAndTheStoredIdentityLoads) {
  write_control(entry_state(identity_text(), /*locked=*/true, "accept"));
  const int before = prompts();
  auto entry = open_entry();
  ASSERT_TRUE(entry);
  Result<core::Identity> loaded = load_or_create_identity(data_, entry.get());
  ASSERT_TRUE(loaded) << loaded.error().detail;
  EXPECT_EQ(core::identity_to_text(*loaded), identity_text());
  EXPECT_EQ(prompts(), before + 1);
  EXPECT_FALSE(fs::exists(data_ / kIdentityFileName));
}

TEST_F(SecretServiceTest, ADismissedPromptStopsSetUpAndNothingIsWritten) {
  write_control(entry_state(identity_text(), /*locked=*/true, "dismiss"));
  const int before = prompts();
  auto entry = open_entry();
  ASSERT_TRUE(entry);
  Result<core::Identity> loaded = load_or_create_identity(data_, entry.get());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().detail, kKeyringLockedMessage);
  EXPECT_EQ(prompts(), before + 1);  // once, not again
  EXPECT_FALSE(fs::exists(data_ / kIdentityFileName));
  EXPECT_EQ(status().value("secret", ""), identity_text());
}

TEST_F(SecretServiceTest, ADeniedStoreStopsSetUpWithoutAPrompt) {
  write_control(entry_state(identity_text(), /*locked=*/false));
  auto entry = open_entry();
  ASSERT_TRUE(entry);
  nlohmann::json denied = entry_state(identity_text(), /*locked=*/false);
  denied["deny"] = true;
  write_control(denied);
  const int before = prompts();
  Result<core::Identity> loaded = load_or_create_identity(data_, entry.get());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().detail, kKeyringLockedMessage);
  EXPECT_EQ(prompts(), before);
  EXPECT_FALSE(fs::exists(data_ / kIdentityFileName));
}

TEST_F(SecretServiceTest, AnEmptyOpenStoreKeepsTheNewIdentity) {
  write_control(entry_state(std::nullopt, /*locked=*/false));
  auto entry = open_entry();
  ASSERT_TRUE(entry);
  Result<core::Identity> made = load_or_create_identity(data_, entry.get());
  ASSERT_TRUE(made) << made.error().detail;
  EXPECT_EQ(status().value("secret", ""), core::identity_to_text(*made));
  EXPECT_FALSE(fs::exists(data_ / kIdentityFileName));
  Result<core::Identity> again = load_or_create_identity(data_, entry.get());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(again->peer_id, made->peer_id);
}

}  // namespace
}  // namespace korvane::app
