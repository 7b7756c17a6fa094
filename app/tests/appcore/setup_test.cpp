// The set-up sequence: where the data folder is, where the identity comes from (credential store
// on or off, key file valid or not), the profile, the database check before the transport, and
// Contacts.
#include "korvane/app/appcore/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "appcore_fixture.hpp"
#include "fake_credentials.hpp"
#include "korvane/core/random.hpp"

namespace korvane::app::testing_support {
namespace {

class Setup : public AppCoreFixture {
 protected:
  SetupOptions options(bool store_on) {
    SetupOptions out;
    out.places.resolve_data_dir = [this, store_on]() -> Result<DataDir> {
      return DataDir{.path = folder_.path(), .use_credential_store = store_on};
    };
    out.places.open_credentials = [this]() -> Result<std::unique_ptr<CredentialEntry>> {
      ++store_->opened;
      return std::unique_ptr<CredentialEntry>(new FakeEntry(store_));
    };
    out.clock = clock_;
    out.start_transport = [this](const asio::any_io_executor&, std::uint64_t own_id) {
      ++transports_started_;
      auto node = mesh_->join(own_id);
      return TransportStart{.port = node.port, .events = std::move(node.events)};
    };
    out.notifications = std::make_shared<RecordingNotifications>();
    return out;
  }
  std::string identity_text() {
    auto identity = core::identity_from_secrets(Bytes(32, 7), Bytes(32, 9));
    EXPECT_TRUE(identity);
    return core::identity_to_text(*identity);
  }
  std::uint64_t identity_id() { return core::identity_from_secrets(Bytes(32, 7), Bytes(32, 9))->peer_id; }
  std::filesystem::path key_file() { return folder_.path() / "identity.key"; }

  TempDir folder_{};
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  int transports_started_ = 0;
};

TEST_F(Setup, IdentityMatrix) {
  enum class KeyFile { kAbsent, kValid, kShort, kLong };
  for (bool store_on : {false, true}) {
    for (KeyFile file : {KeyFile::kAbsent, KeyFile::kValid, KeyFile::kShort, KeyFile::kLong}) {
      SCOPED_TRACE(testing::Message() << "store " << store_on << " file " << static_cast<int>(file));
      std::filesystem::remove_all(folder_.path() / "sub");
      store_->secret.reset();
      const std::string valid = identity_text();
      const std::filesystem::path dir = folder_.path() / "sub";
      std::filesystem::create_directories(dir);
      const std::filesystem::path key = dir / "identity.key";
      std::string written;
      if (file == KeyFile::kValid) written = valid;
      if (file == KeyFile::kShort) written = valid.substr(0, 127);
      if (file == KeyFile::kLong) written = valid + "0";
      if (file != KeyFile::kAbsent) write_file(key, written);

      AppCore core;
      core.executor = io_.get_executor();
      core.host = host_;
      SetupOptions opts = options(store_on);
      opts.places.resolve_data_dir = [dir, store_on]() -> Result<DataDir> {
        return DataDir{.path = dir, .use_credential_store = store_on};
      };
      auto app = setup(core, std::move(opts));
      ASSERT_TRUE(app) << app.error().detail;
      settle();
      EXPECT_EQ(registered_app(core), *app);
      const bool same = file == KeyFile::kValid;
      EXPECT_EQ((*app)->own_id == identity_id(), same);
      const std::string identity = core::identity_to_text((*app)->identity);
      if (store_on) {
        // The identity lives in the store; a valid file moved there and went away, a bad one stays.
        EXPECT_EQ(store_->secret, identity);
        EXPECT_EQ(std::filesystem::exists(key), file == KeyFile::kShort || file == KeyFile::kLong);
      } else {
        EXPECT_FALSE(store_->secret);
        EXPECT_EQ(read_file(key), identity);
        EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      }
    }
  }
}

TEST_F(Setup, ProfileContactsAndCard) {
  {
    auto db = open_database(folder_.path() / kDatabaseFileName);
    ASSERT_TRUE(db);
    // A profile without "visible" counts as none.
    EXPECT_TRUE(
        put_pref(db->get(), "me", R"({"name":"Ada","emoji":"e","color":3,"status":"","gender":"","interests":[]})"));
  }
  set_random_source_for_testing(seeded_random_source(5));
  auto app = setup(core_, options(false));
  set_random_source_for_testing({});
  ASSERT_TRUE(app);
  settle();
  const Json me = build_snapshot(**app)["me"];
  EXPECT_EQ(me["name"], "");
  EXPECT_EQ(me["emoji"], kDefaultEmoji);
  EXPECT_GE(me["color"].get<int>(), 0);
  EXPECT_LE(me["color"].get<int>(), 7);
  // The host cannot tell where the focus is yet: someone is taken to be looking.
  EXPECT_TRUE(lock_state(**app)->focused);
  // Contacts is sent even with no stored peer; no card without a name.
  bool contacts = false;
  for (const ble::BleCommand& command : mesh_->take_commands((*app)->own_id)) {
    if (auto* list = std::get_if<ble::Contacts>(&command)) {
      contacts = true;
      EXPECT_TRUE(list->ids.empty());
    }
  }
  EXPECT_TRUE(contacts);
  EXPECT_TRUE(call("snapshot").ok());
  // The media part: the transfer state loaded from the made media folder.
  EXPECT_EQ(build_snapshot(**app)["ext"]["media"].dump(),
            R"({"progress":{},"done":[],"gone":[],"lost":[],"damaged":[],"unavailable":[],"noRoom":[]})");
  EXPECT_TRUE(std::filesystem::is_directory(folder_.path() / "media"));
}

// Where the focus starts and what the page says when it loads decide whether a message that
// arrives in the open conversation is read at once (and its sender told) or stays unread.
TEST_F(Setup, TheOpenChatIsReadWhileSomeoneLooksAtIt) {
  struct Row {
    const char* what;
    std::optional<bool> window;  // what the host knows when set-up runs
    std::optional<bool> page;    // the page's report at load, if any
    bool read;
  };
  const Row rows[] = {
      {"window active", true, std::nullopt, true},
      {"window inactive", false, std::nullopt, false},
      {"window unknown", std::nullopt, std::nullopt, true},
      {"unknown, page focused at load", std::nullopt, true, true},
      {"unknown, page blurred at load", std::nullopt, false, false},
      {"active, page blurred at load", true, false, false},
      {"inactive, page focused at load", false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir folder;
    auto host = std::make_shared<RecordingHost>();
    host->focus = row.window;
    AppCore core;
    core.executor = io_.get_executor();
    core.host = host;
    SetupOptions opts = options(false);
    opts.places.resolve_data_dir = [&folder]() -> Result<DataDir> {
      return DataDir{.path = folder.path(), .use_credential_store = false};
    };
    auto made = setup(core, std::move(opts));
    ASSERT_TRUE(made) << made.error().detail;
    AppState& desk = **made;
    EXPECT_TRUE(save_profile(desk, Profile{.name = "Desk", .emoji = "e"}));
    auto ada = open_desk("Ada");
    // Cards both ways, each in sight of the other, Ada accepted and her chat open.
    for (auto [from, to] : {std::pair{ada->app->own_id, desk.own_id}, std::pair{desk.own_id, ada->app->own_id}}) {
      auto card = mesh_->last_card(from);
      ASSERT_TRUE(card);
      mesh_->push(to, ble::Card{.card = *core::decode_card(as_bytes(card->card)), .raw = card->card});
      mesh_->push(to, ble::Nearby{.entries = {ble::NearbyReport{.id = from, .hops = 1}}});
    }
    settle();
    run(accept(desk, ada->id()));
    if (row.page) {
      host->focus = row.page;  // the host keeps it, then hands it on, as the shell does
      report_focus(core, *row.page);
    }
    run(open_chat_read(desk, ada->id()));

    run(send_message(**ada, desk.own_id_text, "text", "are you there?", std::nullopt));
    const auto sent = messages(*ada, desk.own_id_text);
    ASSERT_FALSE(sent.empty());
    std::optional<MessageRow> arrived;
    {
      auto db = lock_db(desk);
      arrived = get_message(db.db(), sent.back().id);
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->status, row.read ? kStatusSeen : kStatusUnread);
    EXPECT_EQ(message(*ada, sent.back().id)->status, row.read ? kStatusRead : kStatusDelivered);
  }
}

TEST_F(Setup, ANonDatabaseFileStopsItBeforeTheTransport) {
  write_file(folder_.path() / kDatabaseFileName, std::string(4096, 'x'));
  auto app = setup(core_, options(false));
  ASSERT_FALSE(app);
  EXPECT_EQ(transports_started_, 0);
  EXPECT_FALSE(registered_app(core_));
  EXPECT_EQ(call("snapshot").error(), "snapshot: the application is not ready yet");
}

// An older database whose update needs more room than the disk has stops the start before the
// transport, with the sentence the user is shown; with room, the next start updates it and goes on.
TEST_F(Setup, AnOlderDatabaseWithoutRoomForItsUpdateStopsItWithASentence) {
  {
    Result<Db> made = open_database(folder_.path() / kDatabaseFileName);
    ASSERT_TRUE(made) << made.error().detail;
    ASSERT_TRUE(exec_batch(made->get(),
                           "DROP TABLE removed_messages;"
                           "CREATE TABLE removed_messages(id TEXT PRIMARY KEY, sender TEXT NOT NULL, convo TEXT NOT "
                           "NULL, deleted_by_sender INTEGER NOT NULL DEFAULT 0, removed INTEGER NOT NULL);"
                           "INSERT INTO removed_messages VALUES('gone1','0000000000000001','0000000000000001',0,7);"));
  }
  set_free_room_probe_for_testing([](const std::filesystem::path&) -> Result<std::uint64_t> { return 20'000; });
  auto refused = setup(core_, options(false));
  set_free_room_probe_for_testing({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::kFull);
  EXPECT_EQ(refused.error().detail,
            "Korvane needs 1 MB free on " + folder_.path().string() + " to update its database; 0 MB are free.");
  EXPECT_EQ(transports_started_, 0);
  EXPECT_FALSE(registered_app(core_));

  auto app = setup(core_, options(false));
  ASSERT_TRUE(app) << app.error().detail;
  auto db = lock_db(**app);
  auto kept = read_removed_message(db.db(), "0000000000000001", "0000000000000001", "gone1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
}

// A data folder a newer Korvane used stops the start with a sentence, before anything is started
// or written; the folder stays as the newer one left it.
TEST_F(Setup, ADataFolderANewerKorvaneUsedStopsItWithASentence) {
  {
    Result<Db> made = open_database(folder_.path() / kDatabaseFileName);
    ASSERT_TRUE(made) << made.error().detail;
    ASSERT_TRUE(exec_batch(made->get(), ("PRAGMA user_version=" + std::to_string(kSchemaVersion + 1)).c_str()));
  }
  auto refused = setup(core_, options(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::kStale);
  EXPECT_EQ(refused.error().detail, "The data folder " + folder_.path().string() +
                                        " was last used by a newer version of Korvane; this version cannot open it.");
  EXPECT_EQ(transports_started_, 0);
  EXPECT_FALSE(registered_app(core_));
  Result<Db> kept = open_database(folder_.path() / kDatabaseFileName);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().code, Errc::kStale);
}

// One Korvane per data folder: a second set-up on the folder stops before it reads or starts
// anything, with a sentence naming the folder; a lock file left by a crash stops nothing, and the
// folder is free again once the first lets go.
TEST_F(Setup, OneAtATimePerDataFolder) {
  write_file(folder_.path() / kFolderLockFileName, "");
  ASSERT_TRUE(setup(core_, options(false)));
  ASSERT_EQ(transports_started_, 1);

  AppCore second;
  auto refused = setup(second, options(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::kUnavailable);
  EXPECT_EQ(refused.error().detail, "Korvane is already running on the data folder " + folder_.path().string());
  EXPECT_EQ(transports_started_, 1);
  EXPECT_FALSE(registered_app(second));

  core_.folder_lock = DataFolderLock();
  EXPECT_TRUE(lock_data_folder(folder_.path()));
}

TEST_F(Setup, PeriodicTasksStartAfterRegistration) {
  std::vector<bool> registered_when_started;
  SetupOptions opts = options(false);
  for (int i = 0; i < 2; ++i) {
    opts.periodic_tasks.push_back(
        [&](std::shared_ptr<AppState> app) { registered_when_started.push_back(registered_app(core_) == app); });
  }
  ASSERT_TRUE(setup(core_, std::move(opts)));
  EXPECT_EQ(registered_when_started, (std::vector<bool>{true, true}));
}

TEST(DataDir, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> korvane, xdg, home;
    std::string path;  // empty: no folder
    bool store;
  };
  const std::vector<Case> cases = {
      {"rel/dir", "/x", "/h", "rel/dir", false},
      {"", "/x", "/h", "", false},
      {std::nullopt, "/x", "/h", "/x/com.w3v.korvane.desktop", true},
      {std::nullopt, "relative", "/h", "/h/.local/share/com.w3v.korvane.desktop", true},
      {std::nullopt, "", "/h", "/h/.local/share/com.w3v.korvane.desktop", true},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/com.w3v.korvane.desktop", true},
      {std::nullopt, std::nullopt, std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    auto dir = data_dir_from(c.korvane, c.xdg, c.home);
    if (c.path.empty() && !c.korvane) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().detail, "no app data folder");
      continue;
    }
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->path, c.path);
    EXPECT_EQ(dir->use_credential_store, c.store);
  }
}

}  // namespace
}  // namespace korvane::app::testing_support
