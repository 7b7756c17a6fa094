// The media job over a fake transfer state and a temporary media folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../store/failing_listing.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "messenger_fixture.hpp"

namespace korvane::app {
namespace {

using testing_support::Desk;
using testing_support::MessengerFixture;

// Holds the transfer state as plain fields that the tests set and read. Each session locks the
// shared mutex for its whole life, and every call through it reads or writes these fields.
class FakeMedia final : public MediaUpkeepPort {
 public:
  struct Session final : MediaSession {
    // The lock is held until the session is destroyed. std::mutex is not recursive, so a
    // remove_media call made on the same thread while a session is alive would lock it twice. The
    // job has to drop its session before it removes anything.
    explicit Session(FakeMedia& media) : media_(media), lock_(media.mutex) {}
    std::int64_t clock_offset() override { return media_.offset; }
    std::int64_t last_sweep() override { return media_.last_sweep; }
    void set_last_sweep(std::int64_t ms) override { media_.last_sweep = ms; }
    void clear_folder_cache() override { media_.folder_cached = false; }
    bool load_transfers() override { return media_.loadable; }
    std::filesystem::path transfer_folder() override { return media_.folder; }
    std::vector<OutgoingTransfer> outgoing() override {
      std::vector<OutgoingTransfer> out;
      // The copies come out in key order. Since a key is the peer's text, then "|", then the fid,
      // one peer's transfers come out sorted by fid.
      for (const auto& [key, transfer] : media_.outgoing) out.push_back(transfer);
      return out;
    }
    std::vector<std::string> incoming_ids() override { return {media_.incoming.begin(), media_.incoming.end()}; }
    // Only the time moves here and dirty is left alone; the announce test checks that a new `last`
    // alone causes no save.
    void set_last(const std::string& key, std::int64_t ms) override { media_.outgoing[key].last = ms; }
    // Keeps only the ids in `keep`; an empty set clears the whole set.
    void retain_announced(const std::set<std::string>& keep) override {
      std::erase_if(media_.announced, [&](const std::string& id) { return !keep.contains(id); });
    }
    void retain_mine(const std::set<std::string>& keep) override {
      std::erase_if(media_.mine, [&](const std::string& id) { return !keep.contains(id); });
    }
    // Records the id, then drops that fid's upload to every peer and its incoming entry. Tests
    // read `forgotten` to tell sweep removals apart from `removed`.
    void forget_file(const std::string& fid) override {
      media_.forgotten.push_back(fid);
      std::erase_if(media_.outgoing, [&](const auto& entry) { return entry.second.fid == fid; });
      media_.incoming.erase(fid);
    }
    bool dirty() override { return media_.dirty; }
    void mark_dirty() override { media_.dirty = true; }
    // Counts each save and clears dirty; tests assert the exact count.
    void save_transfers() override {
      ++media_.saves;
      media_.dirty = false;
    }

   private:
    FakeMedia& media_;
    std::unique_lock<std::mutex> lock_;
  };

  // Each call builds a new session, which takes the mutex at once.
  std::unique_ptr<MediaSession> lock_media() override { return std::make_unique<Session>(*this); }
  // Only records the id, so the transfer stays in `outgoing` and `incoming` afterwards.
  void remove_media(AppState&, std::string_view id) override {
    std::lock_guard lock(mutex);  // takes the media lock itself, as the real one does
    removed.emplace_back(id);
  }
  // Every list from every run is appended in the order given, so `actions` accumulates
  // announcements across runs.
  asio::awaitable<void> run_transfer_step(AppState&, std::vector<AnnounceAction> list) override {
    actions.insert(actions.end(), list.begin(), list.end());
    co_return;
  }

  // Builds the key in the same form the port's keys take; `last` is when the upload was last
  // announced.
  void out(std::string fid, std::uint64_t peer, std::int64_t last) {
    const std::string key = core::peer_id_text(peer) + "|" + fid;
    outgoing[key] = OutgoingTransfer{.key = key, .peer = peer, .fid = std::move(fid), .last = last};
  }

  std::mutex mutex{};
  std::int64_t offset = 0;
  // Zero makes the first run of the job sweep; no_sweep_yet sets it to the current clock to hold
  // the sweep off.
  std::int64_t last_sweep = 0;
  bool folder_cached = true;
  // When false, load_transfers fails and the job does nothing.
  bool loadable = true;
  std::filesystem::path folder{};
  std::map<std::string, OutgoingTransfer> outgoing{};
  std::set<std::string> incoming{};
  std::set<std::string> announced{};
  std::set<std::string> mine{};
  bool dirty = false;
  int saves = 0;
  std::vector<std::string> removed{};
  std::vector<std::string> forgotten{};
  std::vector<AnnounceAction> actions{};
};

// One desk, A, with a media folder under its own folder and the `.open` folder for copies made for
// other applications already in place.
class MediaUpkeep : public MessengerFixture {
 protected:
  void SetUp() override {
    MessengerFixture::SetUp();
    a_ = open_desk("A");
    media_ = std::make_shared<FakeMedia>();
    media_->folder = a_->folder->path() / "media";
    std::filesystem::create_directories(media_->folder / ".open");
    // The job finds its port here; the first test sets it to nullptr.
    a_->app->upkeep.media = media_;
  }
  // `nearby` holds the ids of peers in range; only their idle uploads are announced.
  void upkeep(std::set<std::uint64_t> nearby = {}) { run(media_upkeep(*a_->app, std::move(nearby))); }
  // An own message in a fixed conversation. An `expires` of 0 never expires, while a message whose
  // `expires` equals the current clock already counts as expired.
  void message_of(std::string id, std::string kind, std::int64_t expires = 0) {
    auto db = lock_db(*a_);
    EXPECT_TRUE(insert_message(db.db(), MessageRow{.id = std::move(id),
                                                   .convo = "00000000000000bb",
                                                   .sender = a_->id(),
                                                   .kind = std::move(kind),
                                                   .ts = now_ms(*a_),
                                                   .mine = true,
                                                   .expires = expires}));
  }
  // A file (or folder) in the media folder with its modification time `age_ms` before the clock.
  std::filesystem::path file(const std::string& name, std::int64_t age_ms = 0) {
    const std::filesystem::path path = media_->folder / name;
    std::ofstream(path) << "x";
    set_age(path, age_ms);
    return path;
  }
  void set_age(const std::filesystem::path& path, std::int64_t age_ms) {
    const std::int64_t at = now_ms(*a_) - age_ms;
    // For example, at = 1'234'567 ms gives 1234 s and 567'000'000 ns, used for both the access and
    // modification times. AT_SYMLINK_NOFOLLOW ages a link itself and not its target, which link1
    // needs.
    const timespec times[2] = {{at / 1000, (at % 1000) * 1'000'000}, {at / 1000, (at % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Runs before the first hourly sweep is due, so only the per-run steps happen.
  void no_sweep_yet() { media_->last_sweep = now_ms(*a_); }

  std::unique_ptr<Desk> a_;
  std::shared_ptr<FakeMedia> media_;
  static constexpr std::int64_t kDay = 86'400'000;
};

// With no port, the job returns at once. With a port whose state fails to load, it removes,
// announces and saves nothing, though an upload lies in the port.
TEST_F(MediaUpkeep, WithoutATransferStateNothingHappens) {
  a_->app->upkeep.media = nullptr;
  upkeep({1});
  media_->loadable = false;
  a_->app->upkeep.media = media_;
  media_->out("gone1", 1, 0);
  upkeep({1});
  EXPECT_TRUE(media_->removed.empty());
  EXPECT_TRUE(media_->actions.empty());
  EXPECT_EQ(media_->saves, 0);
}

TEST_F(MediaUpkeep, TransfersOfDeletedOrExpiredMessagesAreRemovedAtTheNextRun) {
  no_sweep_yet();
  const std::int64_t now = now_ms(*a_);
  message_of("deleted1", "deleted");
  message_of("expired1", "image", now);
  message_of("later1", "image", now + 1);
  message_of("file1", "file");
  message_of("text1", "text");
  for (const char* fid : {"missing1", "deleted1", "expired1", "later1", "file1"}) media_->out(fid, 7, now);
  media_->incoming = {"text1", "file1"};
  upkeep();
  // The outgoing keys all belong to peer 7, so they are walked in fid order, then the incoming
  // ids. deleted1 is of kind deleted, expired1 expires at the current clock, missing1 has no
  // message, and text1's message is text. file1 and later1 stay, and nothing is forgotten before a
  // sweep.
  EXPECT_THAT(media_->removed, testing::ElementsAre("deleted1", "expired1", "missing1", "text1"));
  EXPECT_TRUE(media_->forgotten.empty());
}

TEST_F(MediaUpkeep, IdleUploadsAreAnnouncedAgainAfter8001MsToPeersInRange) {
  no_sweep_yet();
  message_of("file1", "file");
  message_of("file2", "file");
  // The job's clock is the desk's plus the port's offset: 500 ms ahead here.
  const std::int64_t clock = now_ms(*a_) + 500;
  media_->offset = 500;
  media_->out("file1", 7, clock - 8000);
  media_->out("file2", 9, 0);  // idle for ever, but its peer is not in range
  // file1 has been idle exactly 8000 ms, which is not enough. One ms later it has been idle 8001
  // ms, is announced, and `last` becomes clock + 1. The next announce comes after another 8001 ms,
  // and none comes while no peer is in range.
  upkeep({7});
  EXPECT_TRUE(media_->actions.empty());
  advance_ms(1);
  upkeep({7});
  EXPECT_THAT(media_->actions, testing::ElementsAre(AnnounceAction{.fid = "file1", .peer = 7}));
  EXPECT_EQ(media_->outgoing.begin()->second.last, clock + 1);
  EXPECT_FALSE(media_->dirty);  // moving `last` alone does not need a write
  advance_ms(8000);
  upkeep({7});
  EXPECT_EQ(media_->actions.size(), 1u);
  advance_ms(1);
  upkeep({7});
  EXPECT_EQ(media_->actions.size(), 2u);
  upkeep({});
  EXPECT_EQ(media_->actions.size(), 2u);
}

TEST_F(MediaUpkeep, TheHourlySweepKeepsWhatMessagesNameAndClearsTheRest) {
  message_of("keep1", "image");
  message_of("keep2", "deleted");
  media_->out("keep1", 7, now_ms(*a_));
  media_->out("lost1", 7, now_ms(*a_));
  media_->incoming = {"lost2"};
  media_->announced = {"keep1", "lost3"};
  media_->mine = {"keep2", "lost4"};
  // Names starting with a dot are kept. A file named by a message is kept with or without a
  // `.part` or `.gone` ending. A `.gone` file no message names stays until it is more than 7 days
  // old. Everything else goes, including a name that matches no id.
  for (const char* name : {"keep1", "keep1.part", "keep2.gone", "lost5", "lost6.part", ".transfers.json", ".hidden"}) {
    file(name);
  }
  file("lost7.gone", 6 * kDay);
  file("lost8.gone", 7 * kDay + 1);
  file("\xff\xfe");  // not UTF-8: matches no id
  const std::filesystem::path open = media_->folder / ".open";
  // In `.open`, only an entry that a message names and that is 7 days old at most survives. Old
  // folders go with their contents, and links are removed without being followed.
  std::filesystem::create_directories(open / "keep1");  // named by a message, and recent: kept
  std::filesystem::create_directories(open / "keep2");  // named, but older than 7 days
  set_age(open / "keep2", 7 * kDay + 1);
  std::filesystem::create_directories(open / "recent1");  // recent, but no message names it
  std::filesystem::create_directories(open / "old1");
  std::ofstream(open / "old1" / "copy.txt") << "x";
  set_age(open / "old1", 7 * kDay + 1);
  const std::filesystem::path outside = a_->folder->path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  std::filesystem::create_directory_symlink(outside, open / "link1");
  set_age(open / "link1", 8 * kDay);

  upkeep();
  EXPECT_THAT(media_->forgotten, testing::UnorderedElementsAre("lost1", "lost2"));
  EXPECT_THAT(media_->announced, testing::ElementsAre("keep1"));
  EXPECT_THAT(media_->mine, testing::ElementsAre("keep2"));
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(media_->folder)) left.insert(entry.path().filename());
  EXPECT_THAT(left, testing::ElementsAre(".hidden", ".open", ".transfers.json", "keep1", "keep1.part", "keep2.gone",
                                         "lost7.gone"));
  EXPECT_TRUE(std::filesystem::exists(open / "keep1"));
  EXPECT_FALSE(std::filesystem::exists(open / "keep2"));
  EXPECT_FALSE(std::filesystem::exists(open / "recent1"));
  EXPECT_FALSE(std::filesystem::exists(open / "old1"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(open / "link1")));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));  // the link was not followed
  // A sweep stamps its time, clears the folder cache and saves once.
  EXPECT_EQ(media_->last_sweep, now_ms(*a_));
  EXPECT_FALSE(media_->folder_cached);
  EXPECT_EQ(media_->saves, 1);
  // Within the hour nothing is swept again.
  advance_ms(3'599'999);
  file("lost9");
  // One ms short of the hour since the last sweep, nothing is swept. At exactly an hour the sweep
  // runs and lost9 goes.
  upkeep();
  EXPECT_TRUE(std::filesystem::exists(media_->folder / "lost9"));
  advance_ms(1);
  upkeep();
  EXPECT_FALSE(std::filesystem::exists(media_->folder / "lost9"));
}

TEST_F(MediaUpkeep, TheOpenCopyOfAnExpiredTimedFileGoesAtTheNextSweep) {
  const std::int64_t now = now_ms(*a_);
  message_of("timed1", "file", now + 60'000);
  message_of("kept1", "file");
  const std::filesystem::path open = media_->folder / ".open";
  for (const char* id : {"timed1", "kept1"}) {
    std::filesystem::create_directories(open / id);
    std::ofstream(open / id / "notes.txt") << "x";
  }
  // last_sweep is 0, so this first run sweeps, and both copies are named by a message.
  upkeep();  // the first hourly sweep: both messages still there
  EXPECT_TRUE(std::filesystem::exists(open / "timed1"));
  advance_ms(60'001);
  // The messenger's own sweep deletes the expired message; the media sweep an hour later then
  // removes its recent copy.
  run(sweep(*a_->app));  // the timed message goes
  EXPECT_FALSE(message(*a_, "timed1").has_value());
  advance_ms(3'600'000);
  upkeep();
  EXPECT_FALSE(std::filesystem::exists(open / "timed1"));  // a day old at most, but its message is gone
  EXPECT_TRUE(std::filesystem::exists(open / "kept1" / "notes.txt"));
}

// Even with nothing to remove, a sweep saves and stamps its time.
TEST_F(MediaUpkeep, ASweepThatRemovesNothingStillSavesOnce) {
  upkeep();
  EXPECT_EQ(media_->saves, 1);
  EXPECT_EQ(media_->last_sweep, now_ms(*a_));
}

TEST_F(MediaUpkeep, AFailingReadRemovesNothingAndTheSweepWaitsForTheNextRun) {
  media_->out("lost1", 7, now_ms(*a_));
  file("lost2");
  {
    auto db = lock_db(*a_);
    // Renaming the table makes the job's read of messages fail.
    ASSERT_TRUE(exec_batch(db.db(), "ALTER TABLE messages RENAME TO messages_away").has_value());
  }
  upkeep();
  EXPECT_TRUE(media_->removed.empty());
  EXPECT_TRUE(media_->forgotten.empty());
  EXPECT_TRUE(std::filesystem::exists(media_->folder / "lost2"));
  // With the stamp left at 0, the very next run sweeps again; once the table is back, lost1 and
  // the file lost2 go.
  EXPECT_EQ(media_->last_sweep, 0);
  EXPECT_EQ(media_->saves, 0);
  {
    auto db = lock_db(*a_);
    ASSERT_TRUE(exec_batch(db.db(), "ALTER TABLE messages_away RENAME TO messages").has_value());
  }
  upkeep();
  EXPECT_THAT(media_->removed, testing::ElementsAre("lost1"));
  EXPECT_FALSE(std::filesystem::exists(media_->folder / "lost2"));
  EXPECT_EQ(media_->last_sweep, now_ms(*a_));
}

// The hourly sweep over a media folder whose entries cannot be read to their end: it removes
// nothing a message names, throws at nobody, so the rest of the job is done (the state saved, the
// copies for other applications swept, idle uploads announced) and the job runs on; the next sweep
// clears the rest.
TEST_F(MediaUpkeep, AFolderReadThatFailsEndsTheSweepQuietly) {
  using testing_support::FailingListing;
  // A null pointer with a deleter acts as a scope guard. It releases the failing listing even if
  // an ASSERT returns early, so the fault cannot reach later tests.
  const std::shared_ptr<void> release_on_exit(nullptr, [](void*) { FailingListing::shared().release(); });
  message_of("keep1", "image");
  for (const char* name : {"keep1", "lost1", "lost2", "lost3"}) file(name);
  std::filesystem::create_directories(media_->folder / ".open" / "lost1");
  media_->out("keep1", 7, now_ms(*a_) - 8001);
  FailingListing::shared().fail(media_->folder, FailingListing::Fault::kRead, 3);
  upkeep({7});
  // The failed listing removes nothing a message names, yet the sweep still stamps, saves and
  // clears `.open`. keep1, idle 8001 ms with peer 7 in range, is announced.
  EXPECT_TRUE(std::filesystem::exists(media_->folder / "keep1"));
  EXPECT_EQ(media_->last_sweep, now_ms(*a_));
  EXPECT_EQ(media_->saves, 1);
  EXPECT_FALSE(std::filesystem::exists(media_->folder / ".open" / "lost1"));
  ASSERT_EQ(media_->actions.size(), 1u);
  EXPECT_EQ(media_->actions[0].fid, "keep1");
  FailingListing::shared().release();
  // With the listing released and an hour gone, the next sweep leaves only `.open` and the file a
  // message names.
  advance_ms(3'600'000);
  upkeep();
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(media_->folder)) left.insert(entry.path().filename());
  EXPECT_THAT(left, testing::ElementsAre(".open", "keep1"));
}

}  // namespace
}  // namespace korvane::app
