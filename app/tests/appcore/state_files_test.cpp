// The state files of the data folder (the transfers, the board, the game files) when they cannot
// be read at a start and then can: only a file that is not there is an empty state, so nothing is
// written over one that failed to read, and nothing it held is lost once it reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "../store/failing_opens_doors.hpp"
#include "appcore_fixture.hpp"
#include "korvane/app/board/boardnet.hpp"
#include "korvane/app/games/games.hpp"
#include "korvane/app/media/media.hpp"
#include "korvane/app/messenger/upkeep.hpp"
#include "korvane/core/transfer_file.hpp"

namespace korvane::app::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr char kOwnFile[] = "ownfile000000001";
constexpr char kReceived[] = "recvfile00000001";

class StateFiles : public AppCoreFixture {
 protected:
  void TearDown() override {
    // Released before the base teardown, so failures a test registered and never released, as
    // after a failed assertion, no longer apply while the base fixture tears down.
    FailingOpens::shared().release_all();
    AppCoreFixture::TearDown();
  }

  // Moves the folder out before the desk is destroyed so the data survives, then opens a new desk
  // on it and installs the callbacks again; its state files are then read as at a fresh start.
  void restart() {
    auto folder = std::move(a_->folder);
    a_.reset();
    a_ = open_desk("Ada", std::move(folder));
    install_media_callbacks(*a_);
  }
  fs::path data() const { return a_->folder->path(); }
  // Drives one awaitable command to completion on the fixture's loop; out starts as an Io failure,
  // so a command whose coroutine never assigns it reads as failed.
  Result<Json> answer(asio::awaitable<Result<Json>> command) {
    Result<Json> out = fail(Errc::kIo, "no answer");
    run([&]() -> asio::awaitable<void> { out = co_await std::move(command); }());
    return out;
  }

  std::unique_ptr<Desk> a_{};
};

// A failed insert marks the test failed but goes on, unlike an ASSERT.
void insert_row(Desk& desk, MessageRow row) {
  auto db = lock_db(desk);
  EXPECT_TRUE(insert_message(db.db(), row));
}

// An own file queued for Bo, away, half of it acknowledged before, and a file received from him:
// what the transfers' file holds.
void make_transfers(Desk& desk) {
  // Three chunk sizes long, so the transfer has more than one chunk and acknowledging only chunk 0
  // leaves the rest pending.
  const std::string content(3 * core::kChunkSize, 'x');
  core::Meta meta{.fid = kOwnFile, .name = "plan.pdf", .mime = "application/pdf"};
  meta.size = static_cast<std::int64_t>(content.size());
  meta.sha = core::sha256_hex(as_bytes(content));
  meta.n = core::chunk_count(meta.size);
  fs::create_directories(desk.app->data_dir / "media");
  // The own file is stored in the media folder under its id; the wipe test checks that this copy
  // is removed.
  std::ofstream(desk.app->data_dir / "media" / kOwnFile, std::ios::binary) << content;
  // The received file shares the own file's size, hash and chunk count and differs only in its id.
  core::Meta received = meta;
  received.fid = kReceived;
  insert_row(desk, MessageRow{.id = kOwnFile,
                              .convo = std::string(kBo),
                              .sender = desk.id(),
                              .kind = "file",
                              .body = core::meta_to_json(meta),
                              .status = kStatusSent,
                              .mine = true});
  insert_row(desk, MessageRow{.id = kReceived,
                              .convo = std::string(kBo),
                              .sender = std::string(kBo),
                              .kind = "file",
                              .body = core::meta_to_json(received),
                              .status = kStatusUnread});
  // Fills all four parts of the loaded state under the media lock and saves it, so the file holds
  // one entry of each kind that the checks look for.
  auto guard = lock_media(desk);
  core::State* state = load_transfers(held_media(guard), desk.app->data_dir);
  ASSERT_NE(state, nullptr);
  const std::uint64_t bo = *core::parse_peer_id(kBo);
  state->mine.insert(kOwnFile);
  // Only chunk 0 is acknowledged; expect_transfers_kept checks that exactly this set is read back
  // from the file.
  state->outgoing[core::out_key(kOwnFile, bo)] = core::Out{.peer = bo, .fid = kOwnFile, .n = meta.n, .acked = {0}};
  state->announced[kReceived] = core::Announced{.from = bo, .convo = std::string(kBo), .meta = received};
  state->incoming[kReceived] =
      core::In{.peer = bo, .fid = kReceived, .n = received.n, .size = received.size, .sha = received.sha};
  ASSERT_TRUE(core::save_transfers(*state));
}

// Every entry made before, in memory and in the file.
void expect_transfers_kept(Desk& desk) {
  const std::string key = core::out_key(kOwnFile, *core::parse_peer_id(kBo));
  {
    // The guard lives only in this block, so the file below is read without holding the media
    // lock.
    auto guard = lock_media(desk);
    const core::State* state = load_transfers(held_media(guard), desk.app->data_dir);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->outgoing.contains(key));
    EXPECT_TRUE(state->mine.contains(kOwnFile));
    EXPECT_TRUE(state->announced.contains(kReceived));
    EXPECT_TRUE(state->incoming.contains(kReceived));
  }
  // Read straight from disk, apart from the desk's state, so an overwritten file shows even if
  // memory looks right.
  const Result<core::State> file = core::read_transfers(desk.app->data_dir / "media");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->outgoing.contains(key));
  EXPECT_EQ(file->outgoing.at(key).acked, std::set<std::uint32_t>{0});
  EXPECT_TRUE(file->announced.contains(kReceived));
}

Json board_args(const std::string& title) { return Json{{"kind", "note"}, {"title", title}}; }

std::vector<std::string> board_titles(Desk& desk) {
  std::vector<std::string> titles;
  const Json board = board_snapshot(desk);
  for (const Json& post : board["posts"]) titles.push_back(post["title"].get<std::string>());
  return titles;
}

Json solo_args(const std::string& kind) { return Json{{"kind", kind}, {"level", "friendly"}}; }

// One table row: the path whose opening fails and its errno, the state file that must stay byte
// for byte the same, and the three steps.
struct StateFileCase {
  std::string name{};
  fs::path failing{};  // in the data folder: the file, or the folder, whose opening fails
  // EIO unless a row sets another; the transfers rows try EACCES on the folder and EIO on the file
  // itself.
  int error = EIO;
  fs::path file{};  // the state file
  std::function<void(Desk&)> make{};
  std::function<void(Desk&)> use{};   // reads it, changes it, ticks
  std::function<void(Desk&)> kept{};  // what `make` made is there, in memory and in the file
};

TEST_F(StateFiles, UnreadableAtStartThenReadableLosesNothing) {
  // The two transfers rows differ only in the errno and the failing path.
  const auto transfers = [this](int error, fs::path failing) {
    return StateFileCase{.name = "transfers",
                         .failing = std::move(failing),
                         .error = error,
                         .file = fs::path("media") / ".transfers.json",
                         .make = make_transfers,
                         // A snapshot, a removal (which changes the state) and a tick (which
                         // saves a changed state).
                         .use =
                             [this](Desk& desk) {
                               (void)media_snapshot(desk);
                               remove_media(desk, "otherfile0000001");
                               // The tick is given an empty argument; it is what would save the
                               // changed state.
                               run(media_upkeep(desk, {}));
                             },
                         .kept = expect_transfers_kept};
  };
  const std::vector<StateFileCase> cases = {
      transfers(EACCES, "media"),
      transfers(EIO, fs::path("media") / ".transfers.json"),
      {.name = "board",
       .failing = "board.json",
       .file = "board.json",
       .make = [this](Desk& desk) { ASSERT_TRUE(answer(board_command(desk, "publish", board_args("first")))); },
       .use =
           [this](Desk& desk) {
             (void)board_snapshot(desk);
             // Each use advances a quarter of a post's lifetime; with three uses in all the clock
             // moves three quarters of kPostLifetimeMs past "first".
             advance_ms(core::kPostLifetimeMs / 4);
             (void)answer(board_command(desk, "publish", board_args("later")));
             // The tick runs at the desk's current time after publishing, so post ageing is
             // applied.
             board_upkeep(desk, now_ms(desk));
           },
       .kept =
           [](Desk& desk) {
             const std::vector<std::string> titles = board_titles(desk);
             EXPECT_NE(std::find(titles.begin(), titles.end(), "first"), titles.end());
             // Checked in both places: the title must be among the loaded posts and in the file's
             // text.
             EXPECT_NE(read_file(desk.app->data_dir / "board.json").find("first"), std::string::npos);
           }},
      {.name = "solo games",
       .failing = "solo-games.json",
       .file = "solo-games.json",
       .make = [this](Desk& desk) { ASSERT_TRUE(answer(games_ext_command(desk, "solo-start", solo_args("four")))); },
       .use =
           [this](Desk& desk) {
             (void)games_snapshot_part(desk);
             (void)answer(games_ext_command(desk, "solo-start", solo_args("gomoku")));
           },
       .kept =
           [](Desk& desk) {
             // The game made first must still be in the file; memory is expected to hold exactly
             // two games after make's game and three gomoku starts, two of them while the file
             // could not be read.
             EXPECT_NE(read_file(desk.app->data_dir / "solo-games.json").find("\"four\""), std::string::npos);
             auto guard = games_state(desk);
             EXPECT_EQ(loaded_games(desk, guard).solo.size(), 2u);
           }},
  };
  for (const StateFileCase& row : cases) {
    SCOPED_TRACE(row.name + " with " + row.failing.string() + " failing");
    // Each row gets its own desk; the previous one is reset at the end of the loop body.
    a_ = open_desk("Ada");
    install_media_callbacks(*a_);
    row.make(*a_);
    const std::string before = read_file(data() / row.file);
    // An empty file would make the byte comparison below pass without proving anything.
    ASSERT_FALSE(before.empty());

    restart();
    // The failure is set before the first use after the restart, so every read the new desk
    // attempts in the failing rounds fails.
    FailingOpens::shared().fail(data() / row.failing, row.error);
    // Two rounds, so a repeated attempt after a failed read also leaves the file alone.
    for (int round = 0; round < 2; ++round) row.use(*a_);
    EXPECT_EQ(read_file(data() / row.file), before) << "written over while it could not be read";

    // With opens working again, the next use must read the file and keep what make put there.
    FailingOpens::shared().release_all();
    row.use(*a_);
    row.kept(*a_);
    a_.reset();
  }
}

// Erasing everything erases a transfer state that cannot be read too: after the wipe it is empty.
TEST_F(StateFiles, AWipeErasesATransferStateThatCannotBeRead) {
  a_ = open_desk("Ada");
  install_media_callbacks(*a_);
  make_transfers(*a_);
  restart();
  // The file cannot be opened during the wipe, so it has to be removed without having been read.
  FailingOpens::shared().fail(data() / "media" / ".transfers.json", EIO);
  wipe_media(*a_);
  FailingOpens::shared().release_all();
  // Checked after the release, so these checks see the folder as it is.
  EXPECT_FALSE(fs::exists(data() / "media" / ".transfers.json"));
  EXPECT_FALSE(fs::exists(data() / "media" / kOwnFile));
  auto guard = lock_media(*a_);
  // With opens working, the load finds no file and gives an empty state instead of the old
  // entries.
  const core::State* state = load_transfers(held_media(guard), data());
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->outgoing.empty() && state->mine.empty() && state->announced.empty());
}

}  // namespace
}  // namespace korvane::app::testing_support
