// "Erase everything" on a populated folder: what is left afterwards, the restart, a new identity
// on the next start, and no erased body left readable in the database files.
#include "korvane/app/appcore/wipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../store/full_disk.hpp"
#include "appcore_fixture.hpp"
#include "fake_credentials.hpp"
#include "korvane/app/media/media.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr char kSecretBody[] = "zebra-crossing-secret-4711";
constexpr std::int64_t kYearAheadMs = 365LL * 86'400'000;

class Wipe : public AppCoreFixture {
 protected:
  void SetUp() override {
    AppCoreFixture::SetUp();
    a_ = open_desk("Ada");
    register_desk(*a_);
    folder_ = a_->folder->path();
    populate();
  }

  void populate() {
    {
      auto db = lock_db(*a_);
      EXPECT_TRUE(insert_peer_stub(db.db(), kBo, "Bo", "b", 2, Bytes(32, 1), Bytes(), 1));
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = "m" + std::to_string(i),
                                                       .convo = kBo,
                                                       .sender = kBo,
                                                       .kind = "text",
                                                       .body = std::string(kSecretBody) + std::to_string(i),
                                                       .ts = i,
                                                       .status = 10}));
      }
      EXPECT_TRUE(
          save_group(db.db(), GroupRow{.id = "g:0000000000000001", .admin = kBo, .members = {kBo}}, "Club", "g", 0, 1));
      EXPECT_TRUE(add_group_ack(db.db(), "m1", kBo));
      EXPECT_TRUE(put_group_leave(db.db(), "g:0000000000000002", false));
      ASSERT_TRUE(
          note_applied_payload(db.db(), AppliedPayload{.sender = kBo, .id = "p1", .kind = "react", .target = "m1"}));
      ASSERT_TRUE(note_early_delete(db.db(), "m99", kBo, kBo, 1));
      ASSERT_TRUE(note_early_change(
          db.db(),
          EarlyChange{.sender = kBo, .key = "p2", .target = "m98", .payload = R"({"k":"react"})", .noted = 1}));
      ASSERT_TRUE(owe_change(db.db(), kBo, R"({"k":"del"})", 1));
      // This device's count, sent once with its clock a year ahead.
      ASSERT_TRUE(take_sent_count(db.db(), now_ms(*a_) + kYearAheadMs));
      ASSERT_TRUE(exec_batch(db.db(),
                             "CREATE TABLE officials(id TEXT); INSERT INTO officials VALUES('x');"
                             "CREATE TABLE carry(id TEXT); INSERT INTO carry VALUES('c');"
                             "CREATE TABLE encounters(id TEXT); INSERT INTO encounters VALUES('e');"
                             "INSERT INTO member_marks(member,group_id,in_time) VALUES('b','g:1',1);"
                             "INSERT INTO member_leaves(member,group_id,key) VALUES('b','g:1','l1');"
                             "INSERT INTO held_leaves(member,group_id,key,payload,sent,held_at,hold_ms) "
                             "VALUES('b','g:1','l1','{}',1,1,1);"
                             "INSERT INTO seen_out(member,group_id) VALUES('b','g:1');"
                             "INSERT INTO marks_version(group_id,ver) VALUES('g:1',3);"
                             "INSERT INTO groups_left(group_id) VALUES('g:2');"));
    }
    lock_state(*a_)->nearby[kBo] = NearbyEntry{.id = 0xb1, .hops = 1};
    for (const char* name : kGameFiles) write_file(folder_ / name, "{}");
    write_file(folder_ / kBoardFile, "{}");
    write_file(folder_ / "media" / "photo.webp", "pixels");
    write_file(folder_ / "media" / ".open" / "copy.pdf", "pdf");
  }

  IdentityPlaces places(bool store_on) {
    return IdentityPlaces{.resolve_data_dir = [this, store_on]() -> Result<DataDir> {
                            return DataDir{.path = folder_, .use_credential_store = store_on};
                          },
                          .open_credentials = [this]() -> Result<std::unique_ptr<CredentialEntry>> {
                            if (store_->fail_open) return fail(Errc::kUnavailable, "no secret service");
                            return std::unique_ptr<CredentialEntry>(new FakeEntry(store_));
                          }};
  }

  // A new start on the folder, as after the restart (or after a crash): its own core, record and
  // transport. The earlier record stays alive, as the fixture's desks do, but is not used.
  Result<std::shared_ptr<AppState>> start_again(bool store_on) {
    // The process that ran before has gone (the restart replaces it): its hold on the data
    // folder went with it.
    for (auto& earlier : cores_) earlier->folder_lock = DataFolderLock();
    auto& next = *cores_.emplace_back(std::make_unique<AppCore>());
    next.executor = io_.get_executor();
    next.host = host_;
    SetupOptions options;
    options.places = places(store_on);
    options.clock = clock_;
    options.start_transport = [this](const asio::any_io_executor&, std::uint64_t own_id) {
      auto node = mesh_->join(own_id);
      return TransportStart{.port = node.port, .events = std::move(node.events)};
    };
    auto started = setup(next, std::move(options));
    settle();
    return started;
  }

  // Puts a populated desk of its own folder in place of `a_`; the earlier one is kept alive.
  void replace_desk() {
    if (a_) kept_.push_back(std::move(a_));
    a_ = open_desk("Ada");
    folder_ = a_->folder->path();
    populate();
  }

  std::string identity_text() const { return core::identity_to_text(a_->app->identity); }
  bool marked() const { return std::filesystem::is_regular_file(folder_ / kWipeMarkerName); }

  // What a finished wipe leaves to the application started after it.
  void expect_nothing_old_left(AppState& started, const std::string& old_identity) {
    for (const char* table :
         {"messages", "peers", "prefs", "groups", "group_acks", "group_leaves", "applied_payloads", "removed_messages",
          "early_changes", "owed_changes", "sent_count", "member_marks", "member_leaves", "held_leaves", "seen_out",
          "groups_left", "carry", "encounters", "officials"}) {
      auto db = lock_db(started);
      auto stmt = prepare(db.db(), fmt::format("SELECT COUNT(*) FROM {}", table));
      if (!stmt) continue;  // dropped (officials) or not created again yet
      ASSERT_EQ(step(stmt->get()).value_or(Step::kDone), Step::kRow);
      EXPECT_EQ(sqlite3_column_int64(stmt->get(), 0), 0) << table;
    }
    for (const char* name : kGameFiles) EXPECT_FALSE(std::filesystem::exists(folder_ / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(folder_ / kBoardFile));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "media" / "photo.webp"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "media" / ".open"));
    EXPECT_NE(read_file(folder_ / "identity.key"), old_identity);
    EXPECT_NE(store_->secret, old_identity);
    EXPECT_FALSE(marked());
    EXPECT_EQ(lock_state(started)->profile.name, "");
    for (const char* suffix : {"", "-wal"}) {
      const std::string bytes = read_file(folder_ / (std::string(kDatabaseFileName) + suffix));
      EXPECT_EQ(bytes.find(kSecretBody), std::string::npos) << suffix;
    }
  }

  std::int64_t count(std::string_view table) {
    auto db = lock_db(*a_);
    auto stmt = prepare(db.db(), fmt::format("SELECT COUNT(*) FROM {}", table));
    if (!stmt || step(stmt->get()).value_or(Step::kDone) != Step::kRow) return -1;
    return sqlite3_column_int64(stmt->get(), 0);
  }

  std::unique_ptr<Desk> a_{};
  std::filesystem::path folder_{};
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::vector<std::unique_ptr<Desk>> kept_{};
  std::vector<std::unique_ptr<AppCore>> cores_{};
};

TEST_F(Wipe, EmptiesEverythingAndRestartsOnce) {
  core_.identity_places = places(false);
  {
    auto guard = lock_media(*a_);
    load_transfers(held_media(guard), folder_)->mine.insert("photo00001");
    held_media(guard).listing = FolderListing{.done = {"photo00001"}};
  }
  const int changes = a_->notifier->changes();
  Call answer = call("wipe");
  EXPECT_TRUE(answer.handled);
  EXPECT_FALSE(answer.answer);  // the page gets no answer: the application restarts
  EXPECT_EQ(host_->restarts, 1);

  for (const char* table : {"messages", "peers", "prefs", "groups", "group_acks", "group_leaves", "applied_payloads",
                            "removed_messages", "owed_changes", "sent_count", "member_marks", "member_leaves",
                            "held_leaves", "seen_out", "groups_left", "marks_version", "carry", "encounters"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // The count goes with the identity: the next one starts from this clock, not from the old one's.
  {
    auto db = lock_db(*a_);
    EXPECT_EQ(take_sent_count(db.db(), now_ms(*a_)).value_or(-1), now_ms(*a_));
  }
  EXPECT_EQ(count("officials"), -1);  // dropped
  for (const char* name : kGameFiles) EXPECT_FALSE(std::filesystem::exists(folder_ / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(folder_ / kBoardFile));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "identity.key"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / kWipeMarkerName));  // finished: nothing left to resume
  EXPECT_TRUE(std::filesystem::exists(folder_ / "media"));
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "media"));
  {
    auto guard = lock_media(*a_);
    EXPECT_TRUE(held_media(guard).transfers->mine.empty());
    EXPECT_FALSE(held_media(guard).listing.has_value());
  }

  auto card = mesh_->last_card(a_->app->own_id);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->card, "");
  EXPECT_EQ(card->version, 0);
  EXPECT_TRUE(card->ghost);
  {
    auto state = lock_state(*a_);
    EXPECT_EQ(state->profile, default_profile(0));
    EXPECT_TRUE(state->nearby.empty());
  }
  EXPECT_GT(a_->notifier->changes(), changes);
  EXPECT_TRUE(a_->app->wiping.load());

  // No erased body is left readable in the database files.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string bytes = read_file(folder_ / (std::string(kDatabaseFileName) + suffix));
    EXPECT_EQ(bytes.find(kSecretBody), std::string::npos) << suffix;
  }

  // The next start makes a new identity.
  const std::uint64_t old_id = a_->app->own_id;
  AppCore next;
  next.executor = io_.get_executor();
  next.host = host_;
  SetupOptions options;
  options.places = places(false);
  options.clock = clock_;
  options.start_transport = [this](const asio::any_io_executor&, std::uint64_t own_id) {
    auto node = mesh_->join(own_id);
    return TransportStart{.port = node.port, .events = std::move(node.events)};
  };
  auto restarted = setup(next, std::move(options));
  ASSERT_TRUE(restarted);
  EXPECT_NE((*restarted)->own_id, old_id);
  settle();
}

// Commands the page sent just before "Erase everything" that only start once it has run (a send,
// a profile change) store nothing that the restarted application would find.
TEST_F(Wipe, CommandsQueuedBeforeTheWipeStoreNothingAfterIt) {
  core_.identity_places = places(false);
  std::vector<Result<std::string>> answers;
  auto keep = [&answers](Result<std::string> answer) { answers.push_back(std::move(answer)); };
  invoke_handler(core_, "send", Json{{"convo", "#here"}, {"kind", "text"}, {"body", "typed just before"}}.dump(), keep);
  invoke_handler(core_, "set_timer", Json{{"id", kBo}, {"secs", 60}}.dump(), keep);
  call("wipe");
  settle();
  EXPECT_EQ(count("messages"), 0);
  EXPECT_EQ(count("peers"), 0);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().detail, testing::HasSubstr("the application is not ready yet"));
  }
}

TEST_F(Wipe, WithTheStoreTheEntryGoesOrIsEmptied) {
  store_->secret = "old identity";
  core_.identity_places = places(true);
  call("wipe");
  EXPECT_FALSE(store_->secret);

  store_->secret = "old identity";
  store_->fail_delete = true;
  call("wipe");
  EXPECT_EQ(store_->secret, "");  // read as no identity by the next start
  EXPECT_EQ(host_->restarts, 2);
}

TEST_F(Wipe, MissingFilesAndFoldersAreFine) {
  std::filesystem::remove_all(folder_ / "media");
  for (const char* name : kGameFiles) std::filesystem::remove(folder_ / name);
  std::filesystem::remove(folder_ / kBoardFile);
  std::filesystem::remove(folder_ / "identity.key");
  core_.identity_places = places(false);
  call("wipe");
  EXPECT_EQ(host_->restarts, 1);
  EXPECT_EQ(count("messages"), 0);
}

TEST_F(Wipe, WhileWipingTheEventPumpStoresNothing) {
  a_->app->wiping.store(true);
  mesh_->push(a_->app->own_id, ble::Status{.text = "Looking for people nearby"});
  settle();
  EXPECT_EQ(lock_state(*a_)->radio_text, "");
}

// A wipe stopped after any of its steps, as a kill would stop it, and sometimes its finishing at
// the next start stopped too: the start after that finishes it, and comes up with a new identity
// and nothing old, whether the identity lived in the credential store or in identity.key.
TEST_F(Wipe, CutShortAnywhereTheNextStartFinishesItWithANewIdentity) {
  struct Case {
    WipeStep wipe_stop;
    std::optional<WipeStep> finish_stop{};
  };
  std::vector<Case> cases;
  for (int k = 0; k < kWipeStepCount; ++k) cases.push_back(Case{.wipe_stop = static_cast<WipeStep>(k)});
  for (WipeStep finish : {WipeStep::kCredentialStore, WipeStep::kIdentityFile, WipeStep::kDatabase, WipeStep::kGames,
                          WipeStep::kMedia, WipeStep::kBoard}) {
    cases.push_back(Case{.wipe_stop = WipeStep::kMarker, .finish_stop = finish});
  }
  cases.push_back(Case{.wipe_stop = WipeStep::kCard, .finish_stop = WipeStep::kIdentityFile});

  for (bool store_on : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "store " << store_on << ", wipe stopped after step "
                                      << static_cast<int>(c.wipe_stop) << ", finish stopped after step "
                                      << (c.finish_stop ? static_cast<int>(*c.finish_stop) : -1));
      replace_desk();
      const std::string old_identity = identity_text();
      // With the store on, both places hold the old identity: an identity.key from before the store.
      store_->secret.reset();
      if (store_on) store_->secret = old_identity;
      const int restarts = host_->restarts;

      auto stop_at = [&c](WipeStep done) { return done == c.wipe_stop; };
      ASSERT_TRUE(wipe_command(*a_->app, core_.modules, *host_, places(store_on), stop_at));
      EXPECT_EQ(host_->restarts, restarts);
      EXPECT_TRUE(marked());
      if (c.finish_stop) {
        const WipeStep finish = *c.finish_stop;
        auto finished = finish_interrupted_wipe(DataDir{.path = folder_, .use_credential_store = store_on},
                                                places(store_on), [finish](WipeStep done) { return done == finish; });
        EXPECT_FALSE(finished);
        EXPECT_TRUE(marked());
      }

      auto started = start_again(store_on);
      ASSERT_TRUE(started) << started.error().detail;
      EXPECT_NE((*started)->own_id, a_->app->own_id);
      expect_nothing_old_left(**started, old_identity);
      const std::string identity = core::identity_to_text((*started)->identity);
      if (store_on) {
        EXPECT_EQ(store_->secret, identity);
      } else {
        EXPECT_EQ(read_file(folder_ / "identity.key"), identity);
      }
    }
  }
}

// A store that refuses every write, as on a full disk: the database cannot be emptied, so the
// marker stays and the next start erases it before anything opens it. Never a new identity beside
// the old rows, nor their text in the database files.
TEST_F(Wipe, AStoreRefusingWritesIsErasedByTheNextStartWithTheNewIdentity) {
  FullDisk::install();
  replace_desk();  // its connection opened over the disk that fills up
  register_desk(*a_);
  core_.identity_places = places(false);
  const std::string old_identity = identity_text();
  FullDisk::fill(folder_);
  Call answer = call("wipe");
  EXPECT_FALSE(answer.answer);
  EXPECT_EQ(host_->restarts, 1);
  EXPECT_GT(count("messages"), 0);  // the store kept its rows...
  EXPECT_TRUE(marked());            // ...so the erase is still owed
  FullDisk::free(folder_);

  auto started = start_again(false);
  ASSERT_TRUE(started) << started.error().detail;
  EXPECT_NE((*started)->own_id, a_->app->own_id);
  expect_nothing_old_left(**started, old_identity);
}

// A marker that cannot be written (here a folder stands in its place; a full disk does the same):
// nothing is erased, the page hears why, and the application runs on with everything it had.
TEST_F(Wipe, WhenTheMarkerCannotBeWrittenNothingIsErased) {
  core_.identity_places = places(false);
  std::filesystem::create_directories(folder_ / kWipeMarkerName / "in-the-way");
  const std::string old_identity = identity_text();

  Call answer = call("wipe");
  ASSERT_TRUE(answer.answer);
  EXPECT_THAT(answer.error(), testing::StartsWith(std::string(kWipeNotStartedText) + " ("));
  EXPECT_EQ(host_->restarts, 0);
  EXPECT_FALSE(a_->app->wiping.load());
  EXPECT_EQ(count("messages"), 50);
  EXPECT_EQ(count("officials"), 1);
  EXPECT_TRUE(std::filesystem::exists(folder_ / kBoardFile));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "media" / "photo.webp"));
  EXPECT_EQ(read_file(folder_ / "identity.key"), old_identity);
  EXPECT_EQ(lock_state(*a_)->profile.name, "Ada");
  EXPECT_TRUE(call("snapshot").ok());  // commands still run

  // The folder is no marker: the next start keeps everything.
  auto started = start_again(false);
  ASSERT_TRUE(started) << started.error().detail;
  EXPECT_EQ((*started)->own_id, a_->app->own_id);
  EXPECT_EQ(count("messages"), 50);
}

// The credential store's entry could not be erased (the store would not open, or refused both the
// deletion and the overwrite): the starts after the wipe never read the old identity from it, keep
// their new one in identity.key, and once the store lets the entry go, that new identity moves in.
TEST_F(Wipe, AnEntryTheStoreKeepsIsNeverReadAndIsErasedLater) {
  enum class Refusal { kCannotOpen, kRefusesDeleteAndWrite };
  for (Refusal refusal : {Refusal::kCannotOpen, Refusal::kRefusesDeleteAndWrite}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    replace_desk();
    const std::string old_identity = identity_text();
    store_ = std::make_shared<FakeStore>();
    store_->secret = old_identity;
    auto refuse = [&](bool on) {
      store_->fail_open = on && refusal == Refusal::kCannotOpen;
      store_->fail_delete = store_->fail_write = on && refusal == Refusal::kRefusesDeleteAndWrite;
    };
    refuse(true);
    const int restarts = host_->restarts;
    ASSERT_TRUE(wipe_command(*a_->app, core_.modules, *host_, places(true)));
    EXPECT_EQ(host_->restarts, restarts + 1);
    EXPECT_EQ(store_->secret, old_identity);
    EXPECT_EQ(read_file(folder_ / kWipeMarkerName), "credentials");

    // Still refused: a new identity all the same, kept in the file; the marker stays.
    auto first = start_again(true);
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_NE((*first)->own_id, a_->app->own_id);
    EXPECT_EQ(read_file(folder_ / "identity.key"), core::identity_to_text((*first)->identity));
    EXPECT_TRUE(marked());
    EXPECT_EQ(count("messages"), 0);

    // The store works again: the old entry goes and the identity of the first start moves in.
    refuse(false);
    auto second = start_again(true);
    ASSERT_TRUE(second) << second.error().detail;
    EXPECT_EQ((*second)->own_id, (*first)->own_id);
    EXPECT_EQ(store_->secret, core::identity_to_text((*first)->identity));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "identity.key"));
    EXPECT_FALSE(marked());
  }
}

// An identity.key that can be neither deleted nor emptied (here a folder with something in it):
// the start after the wipe stops with a sentence instead of running on, and once it can go the
// next start finishes the wipe.
TEST_F(Wipe, AKeyFileThatCannotBeErasedStopsTheStart) {
  std::filesystem::remove(folder_ / "identity.key");
  std::filesystem::create_directories(folder_ / "identity.key" / "stuck");
  ASSERT_TRUE(wipe_command(*a_->app, core_.modules, *host_, places(false)));
  EXPECT_EQ(host_->restarts, 1);
  EXPECT_TRUE(marked());

  auto refused = start_again(false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().detail, testing::StartsWith(std::string(kWipeUnfinishedText) + ": "));
  EXPECT_THAT(refused.error().detail, testing::HasSubstr("identity.key"));
  EXPECT_TRUE(marked());

  std::filesystem::remove_all(folder_ / "identity.key");
  auto started = start_again(false);
  ASSERT_TRUE(started) << started.error().detail;
  EXPECT_NE((*started)->own_id, a_->app->own_id);
  EXPECT_FALSE(marked());
}

}  // namespace
}  // namespace korvane::app::testing_support
