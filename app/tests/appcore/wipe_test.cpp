// "Erase everything" on a populated folder: what is left afterwards, the restart, a new identity
// on the next start, and no erased body left readable in the database files.
#include "korvane/app/appcore/wipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "appcore_fixture.hpp"
#include "korvane/app/media/media.hpp"

namespace korvane::app::testing_support {
namespace {

constexpr char kBo[] = "00000000000000b1";
constexpr char kSecretBody[] = "zebra-crossing-secret-4711";

struct FakeStore {
  std::optional<std::string> secret{};
  bool fail_delete = false;
};

class FakeEntry final : public CredentialEntry {
 public:
  explicit FakeEntry(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}
  Result<std::string> read_secret() override {
    if (!store_->secret) return fail(Errc::kNotFound, "no entry");
    return *store_->secret;
  }
  Result<void> unlock() override { return {}; }
  Result<void> write_secret(std::string_view text) override {
    store_->secret = std::string(text);
    return {};
  }
  Result<void> delete_secret() override {
    if (store_->fail_delete) return fail(Errc::kIo, "refused");
    store_->secret.reset();
    return {};
  }

 private:
  std::shared_ptr<FakeStore> store_;
};

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
      insert_peer_stub(db.db(), kBo, "Bo", "b", 2, Bytes(32, 1), Bytes(), 1);
      for (int i = 0; i < 50; ++i) {
        insert_message(db.db(), MessageRow{.id = "m" + std::to_string(i),
                                           .convo = kBo,
                                           .sender = kBo,
                                           .kind = "text",
                                           .body = std::string(kSecretBody) + std::to_string(i),
                                           .ts = i,
                                           .status = 10});
      }
      save_group(db.db(), GroupRow{.id = "g:0000000000000001", .admin = kBo, .members = {kBo}}, "Club", "g", 0, 1);
      add_group_ack(db.db(), "m1", kBo);
      put_group_leave(db.db(), "g:0000000000000002", false);
      ASSERT_TRUE(exec_batch(db.db(),
                             "CREATE TABLE officials(id TEXT); INSERT INTO officials VALUES('x');"
                             "CREATE TABLE carry(id TEXT); INSERT INTO carry VALUES('c');"
                             "CREATE TABLE encounters(id TEXT); INSERT INTO encounters VALUES('e');"));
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
                            return std::unique_ptr<CredentialEntry>(new FakeEntry(store_));
                          }};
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

  for (const char* table :
       {"messages", "peers", "prefs", "groups", "group_acks", "group_leaves", "carry", "encounters"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(count("officials"), -1);  // dropped
  for (const char* name : kGameFiles) EXPECT_FALSE(std::filesystem::exists(folder_ / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(folder_ / kBoardFile));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "identity.key"));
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

}  // namespace
}  // namespace korvane::app::testing_support
