#include "korvane/app/media/media.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "../store/failing_listing.hpp"
#include "korvane/core/json_fields.hpp"
#include "media_fixture.hpp"

namespace korvane::app {

namespace {

using testing_support::FailingListing;
using testing_support::MediaFixture;
using testing_support::MediaWarnLines;

namespace fs = std::filesystem;

TEST_F(MediaFixture, MediaClockIsTheRecordClockPlusTheOffset) {
  EXPECT_EQ(media_clock(app), clock->utc_ms());
  {
    auto guard = lock_media(app);
    held_media(guard).clock_offset = -2500;
  }
  clock->advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(media_clock(app), clock->utc_ms() - 2500);
}

TEST_F(MediaFixture, LoadMakesTheFolderOnceAndKeepsTheState) {
  auto guard = lock_media(app);
  MediaState& media = held_media(guard);
  core::State* state = load_transfers(media, app.data_dir);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(fs::is_directory(this->media()));
  EXPECT_EQ(state->folder, this->media());
  state->mine.insert("aaaaaaaa");
  EXPECT_EQ(load_transfers(media, app.data_dir), state);
  EXPECT_TRUE(load_transfers(media, app.data_dir)->mine.contains("aaaaaaaa"));
}

TEST_F(MediaFixture, UnavailableFolderIsLoggedAndRetried) {
  auto sink = std::make_shared<MediaWarnLines>();
  logger_for(kMediaLogTarget)->sinks().push_back(sink);
  put_file("x", "");  // makes the media folder: then block it with a file of its name
  fs::remove_all(media());
  { std::ofstream(media()) << "not a folder"; }
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    EXPECT_EQ(load_transfers(media, app.data_dir), nullptr);
    EXPECT_FALSE(media.transfers.has_value());
  }
  EXPECT_TRUE(media_snapshot(app).is_null());
  auto& sinks = logger_for(kMediaLogTarget)->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  ASSERT_FALSE(sink->lines().empty());
  EXPECT_TRUE(sink->lines()[0].starts_with("media folder unavailable: ")) << sink->lines()[0];
  fs::remove(media());
  auto guard = lock_media(app);
  MediaState& media = held_media(guard);
  EXPECT_NE(load_transfers(media, app.data_dir), nullptr);
}

TEST_F(MediaFixture, SnapshotProgressAndListing) {
  put_file("donefile01", "abc");
  put_file("gonefile01.gone", "");
  put_file("partfile01.part", "xx");
  put_file(".transfers.json.tmp", "");
  fs::create_directory(media() / ".open");
  fs::create_directory(media() / "afolder01");
  fs::create_symlink("/etc/hostname", media() / "linkfile01");
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    core::State* state = load_transfers(media, app.data_dir);
    ASSERT_NE(state, nullptr);
    // Sent to two peers: 4 and 8 of 10 acknowledged, the smaller shown.
    state->outgoing[core::out_key("sendfile01", 1)] =
        core::Out{.peer = 1, .fid = "sendfile01", .n = 10, .acked = {0, 1, 2, 3}};
    state->outgoing[core::out_key("sendfile01", 2)] =
        core::Out{.peer = 2, .fid = "sendfile01", .n = 10, .acked = {0, 1, 2, 3, 4, 5, 6, 7}};
    // Sent and received at once: the incoming fraction wins.
    state->outgoing[core::out_key("bothfile01", 1)] = core::Out{.peer = 1, .fid = "bothfile01", .n = 4, .acked = {}};
    state->incoming["bothfile01"] = core::In{.peer = 1, .fid = "bothfile01", .n = 4, .got = {0, 1, 2}};
  }
  const Json snapshot = media_snapshot(app);
  EXPECT_EQ(core::json_text(snapshot["progress"]), R"({"bothfile01":0.75,"sendfile01":0.4})");
  EXPECT_EQ(snapshot["done"], Json::array({"donefile01"}));
  EXPECT_EQ(snapshot["gone"], Json::array({"gonefile01"}));
  EXPECT_EQ(core::json_text(Json::object({{"p", snapshot["progress"]["sendfile01"]}})), R"({"p":0.4})");

  // The listing is cached until something drops it.
  put_file("later00001", "x");
  EXPECT_EQ(media_snapshot(app)["done"].size(), 1u);
  remove_media(app, "a.b");
  EXPECT_EQ(media_snapshot(app)["done"].size(), 2u);
}

// A folder listing that fails is no listing: while the folder cannot be listed, no file (received
// or sent, every one of them on the disk) is shown lost, and what the last listing showed stays
// shown; the next snapshot lists the folder anew, and once it reads every file is listed done. Only
// a file whose name is not there is lost, and only once a listing saw it missing.
TEST_F(MediaFixture, AFolderThatCannotBeListedShowsNoFileLost) {
  using Fault = FailingListing::Fault;
  struct Row {
    std::string what;
    Fault fault;
    int read;  // entries read before the fault
  };
  const std::vector<Row> rows = {
      {"the opening of the listing fails", Fault::kOpen, 0},
      {"reading its first entry fails", Fault::kRead, 0},
      {"reading its entries fails midway", Fault::kRead, 3},
  };
  const std::shared_ptr<void> release_on_exit(nullptr, [](void*) { FailingListing::shared().release(); });
  const auto ids = [this](const char* list) {
    const Json listed = media_snapshot(app)[list];
    std::set<std::string> out;
    for (const Json& id : listed) out.insert(id.get<std::string>());
    return out;
  };
  const auto has_all = [](const std::set<std::string>& listed, const std::vector<std::string>& want) {
    return std::all_of(want.begin(), want.end(), [&](const std::string& id) { return listed.contains(id); });
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = "r" + std::to_string(n++);
    // A fresh start: received and sent files, all on the disk, and one received file not there.
    std::vector<std::string> here;
    for (const char* name : {"recv1", "recv2", "recv3", "sent1", "sent2"}) here.push_back(tag + name + "0000");
    const std::string missing = tag + "away0000";
    {
      auto guard = lock_media(app);
      guard.value().reset();
      core::State* state = load_transfers(held_media(guard), app.data_dir);
      ASSERT_NE(state, nullptr);
      for (const std::string& id : here) {
        put_file(id, "bytes");
        if (id.find("recv") != std::string::npos) state->announced[id] = core::Announced{.from = 7, .convo = "c"};
        if (id.find("sent") != std::string::npos) state->mine.insert(id);
      }
      state->announced[missing] = core::Announced{.from = 7, .convo = "c"};
    }

    FailingListing::shared().fail(media(), row.fault, row.read);
    EXPECT_EQ(ids("lost"), std::set<std::string>());
    EXPECT_FALSE(has_all(ids("done"), {here[0]})) << "nothing listed yet";
    FailingListing::shared().release();
    EXPECT_TRUE(has_all(ids("done"), here));
    EXPECT_EQ(ids("lost"), std::set<std::string>{missing});

    // Something changed in the folder (a file came, say): its next listing fails, and what the last
    // one showed stays, a file that came meanwhile not lost for it.
    const std::string later = tag + "late0000";
    put_file(later, "bytes");
    {
      auto guard = lock_media(app);
      held_media(guard).transfers->announced[later] = core::Announced{.from = 7, .convo = "c"};
      held_media(guard).listing.reset();
    }
    FailingListing::shared().fail(media(), row.fault, row.read);
    for (int again = 0; again < 2; ++again) {
      EXPECT_TRUE(has_all(ids("done"), here));
      EXPECT_EQ(ids("lost"), std::set<std::string>{missing});
    }
    // The folder reads again: listed anew at the next snapshot, with nothing else dropping it.
    FailingListing::shared().release();
    EXPECT_TRUE(has_all(ids("done"), here));
    EXPECT_TRUE(ids("done").contains(later));
    EXPECT_EQ(ids("lost"), std::set<std::string>{missing});
  }
}

TEST_F(MediaFixture, RemoveMediaForgetsTheFileAndItsOpenCopies) {
  put_file("photo00001", "jpeg");
  fs::create_directories(media() / ".open" / "photo00001");
  { std::ofstream(media() / ".open" / "photo00001" / "photo.jpg") << "copy"; }
  fs::create_directories(media() / ".open" / "other00001");
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    load_transfers(media, app.data_dir)->mine.insert("photo00001");
  }
  remove_media(app, "photo00001");
  EXPECT_FALSE(fs::exists(media() / "photo00001"));
  EXPECT_TRUE(fs::exists(media() / "photo00001.gone"));
  EXPECT_FALSE(fs::exists(media() / ".open" / "photo00001"));
  EXPECT_TRUE(fs::exists(media() / ".open" / "other00001"));
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    EXPECT_FALSE(media.transfers->mine.contains("photo00001"));
    EXPECT_TRUE(media.transfers->dirty);
  }
  // Ids with a dot, a slash or a backslash touch nothing.
  for (const std::string id : {".", "..", "other00001/..", "a\\b", "other.0001"}) {
    remove_media(app, id);
  }
  EXPECT_TRUE(fs::exists(media() / ".open" / "other00001"));
  EXPECT_TRUE(fs::exists(media() / ".open"));
  // A short id that is not a file id still removes its opener copies (they are named by the id).
  fs::create_directories(media() / ".open" / "abc");
  remove_media(app, "abc");
  EXPECT_FALSE(fs::exists(media() / ".open" / "abc"));
  EXPECT_FALSE(fs::exists(media() / "abc.gone"));
}

TEST_F(MediaFixture, RemoveMediaFollowsNoPlantedLink) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "keep");
  { std::ofstream(outside / "keep" / "file") << "keep"; }
  put_file("x", "");
  fs::create_directories(media() / ".open");
  // The opener copies' folder, the finished file and the partial file are links out of the folder.
  fs::create_symlink(outside, media() / ".open" / "linked0001");
  fs::create_directories(media() / ".open" / "inside0001");
  fs::create_symlink(outside / "keep", media() / ".open" / "inside0001" / "copy");
  fs::create_symlink(outside / "keep" / "file", media() / "linked0001");
  fs::create_symlink(outside / "keep" / "file", media() / "linked0001.part");
  remove_media(app, "linked0001");
  remove_media(app, "inside0001");
  EXPECT_FALSE(fs::exists(fs::symlink_status(media() / ".open" / "linked0001")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(media() / ".open" / "inside0001")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(media() / "linked0001")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(media() / "linked0001.part")));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  // A link planted as the removal marker does not count as one.
  fs::remove(media() / "linked0001.gone");
  fs::create_symlink(outside / "keep" / "file", media() / "linked0001.gone");
  const Json snapshot = media_snapshot(app);
  EXPECT_EQ(snapshot["gone"], Json::array({"inside0001"}));
}

TEST_F(MediaFixture, LinkPlantedAsTheOpenFolderLeadsNowhere) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "victim0001");
  put_file("x", "");
  fs::create_symlink(outside, media() / ".open");
  remove_media(app, "victim0001");
  EXPECT_TRUE(fs::exists(outside / "victim0001"));
  EXPECT_TRUE(fs::is_symlink(media() / ".open"));
}

TEST_F(MediaFixture, DropMessageMediaOnlyForMediaKinds) {
  put_file("textmsg001", "x");
  drop_message_media(app, MessageRow{.id = "textmsg001", .kind = "text"});
  EXPECT_TRUE(fs::exists(media() / "textmsg001"));
  drop_message_media(app, MessageRow{.id = "textmsg001", .kind = "voice"});
  EXPECT_FALSE(fs::exists(media() / "textmsg001"));
}

TEST_F(MediaFixture, WipeEmptiesTheFolder) {
  put_file("somefile01", "x");
  put_file(".transfers.json", "{}");
  fs::create_directories(media() / ".open" / "somefile01");
  { std::ofstream(media() / ".open" / "somefile01" / "copy.pdf") << "copy"; }
  {
    auto guard = lock_media(app);
    MediaState& media = held_media(guard);
    load_transfers(media, app.data_dir)->mine.insert("somefile01");
    media.listing = FolderListing{};
  }
  wipe_media(app);
  EXPECT_FALSE(fs::exists(media() / "somefile01"));
  EXPECT_FALSE(fs::exists(media() / ".open"));
  EXPECT_TRUE(fs::is_directory(media()));
  auto guard = lock_media(app);
  MediaState& media = held_media(guard);
  EXPECT_TRUE(media.transfers->mine.empty());
  EXPECT_FALSE(media.transfers->dirty);
  EXPECT_FALSE(media.listing.has_value());
}

TEST_F(MediaFixture, CallbacksFilledForTheMessenger) {
  install_media_callbacks(app);
  ASSERT_TRUE(app.media.has_file && app.media.drop_message_media && app.media.chunk_file_id && app.media.snapshot);
  EXPECT_EQ(app.media.snapshot(app), media_snapshot(app));
  put_file("hasfile001", "x");
  EXPECT_EQ(app.media.has_file(app, "hasfile001"), std::optional<bool>(true));
  EXPECT_EQ(app.media.has_file(app, "nofile0001"), std::optional<bool>(false));
  // A chunk names its file by the id on the wire; it belongs to the file its sender announced
  // under that id, whatever id that file is kept under here.
  {
    auto guard = lock_media(app);
    core::State* state = load_transfers(held_media(guard), app.data_dir);
    ASSERT_NE(state, nullptr);
    const core::Meta meta{.fid = "sentfile01", .name = "f", .sha = std::string(64, 'a')};
    ASSERT_TRUE(core::note_announcement(*state, "keptfile01", 7, "0000000000000007", meta, 1));
    ASSERT_TRUE(core::note_announcement(*state, 8, "0000000000000008", meta, 1));
  }
  const Bytes frame = core::build_chunk_frame("sentfile01", 0, {});
  EXPECT_EQ(app.media.chunk_file_id(app, 7, frame), std::optional<std::string>("keptfile01"));
  EXPECT_EQ(app.media.chunk_file_id(app, 8, frame), std::optional<std::string>("sentfile01"));
  EXPECT_EQ(app.media.chunk_file_id(app, 9, frame), std::nullopt);
  EXPECT_EQ(app.media.chunk_file_id(app, 7, ByteView(frame).first(12)), std::nullopt);
  app.media.drop_message_media(app, MessageRow{.id = "hasfile001", .kind = "image"});
  EXPECT_FALSE(fs::exists(media() / "hasfile001"));
}

struct IntRow {
  std::string json;
  std::int64_t want;
};

TEST(JsonInt, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<IntRow> rows = {
      {R"({"i":3})", 3},        {R"({"i":" 3 "})", 3},
      {R"({"i":-1})", -1},      {R"({})", 0},
      {R"({"i":null})", 0},     {R"({"i":true})", 0},
      {R"({"i":"x3"})", 0},     {R"({"i":3.9})", 3},
      {R"({"i":-3.9})", -3},    {R"({"i":1e30})", kMax},
      {R"({"i":-1e30})", kMin}, {R"({"i":18446744073709551615})", kMax},
      {R"({"i":"2.5e1"})", 25}, {R"({"i":[3]})", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(json_int(*parse_json(row.json), "i"), row.want);
  }
}

TEST(MediaKind, OnlyTheThreeKinds) {
  EXPECT_TRUE(is_media_kind("file"));
  EXPECT_TRUE(is_media_kind("image"));
  EXPECT_TRUE(is_media_kind("voice"));
  for (const std::string_view kind : {"text", "deleted", "Image", "", "sticker"}) EXPECT_FALSE(is_media_kind(kind));
}

}  // namespace
}  // namespace korvane::app
