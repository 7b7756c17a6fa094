// Symbolic links planted in the media folder: each counts as a missing file, and nothing outside
// the folder is read, written or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvane/core/media_dir.hpp"
#include "korvane/core/transfer.hpp"
#include "korvane/core/transfer_file.hpp"
#include "transfer_test_support.hpp"

namespace korvane::core {
namespace {

using namespace transfer_action;
using testing::meta_for;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Gives each test a media folder and, beside it, an outside folder holding one file named secret.
// state works on the media folder, and the links planted in media point at outside targets.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(media());
    std::filesystem::create_directory(outside());
    write_file(secret(), as_bytes("secret"));
    state.folder = media();
  }
  std::filesystem::path media() const { return root.path() / "media"; }
  std::filesystem::path outside() const { return root.path() / "outside"; }
  std::filesystem::path secret() const { return outside() / "secret"; }
  void plant(const std::string& name, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, media() / name);
  }
  // Passes only if secret keeps its text and outside still holds exactly one entry, so nothing new
  // appeared there and nothing was changed or removed.
  void expect_outside_untouched() {
    EXPECT_EQ(read_file(secret()), to_bytes("secret"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside()), std::filesystem::directory_iterator{}), 1);
  }

  TempDir root;
  State state;
};

TEST_F(PlantedLinks, FinishedFileLinkIsMissing) {
  plant("linkedfile", secret());
  EXPECT_FALSE(has_file(media(), "linkedfile"));
  // Nothing is sent from it.
  state.outgoing[out_key("linkedfile", 1)] = Out{.peer = 1, .fid = "linkedfile", .n = 1};
  EXPECT_TRUE(pump_chunks(state, out_key("linkedfile", 1)).empty());
  // An announcement of it starts a transfer instead of answering that the file is here.
  const Bytes data = random_bytes(10, 1);
  // Empty actions mean a new transfer was started; a real finished file would have drawn a Have
  // answer instead.
  EXPECT_EQ(note_announcement(state, 2, "x", meta_for("linkedfile", data), 1), TransferActions{});
  // Completing it replaces the link with the verified file.
  const auto actions = on_chunk(state, 2, build_chunk_frame("linkedfile", 0, data), 2);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1], TransferAction(Finished{.fid = "linkedfile", .peer = 2}));
  EXPECT_FALSE(std::filesystem::is_symlink(media() / "linkedfile"));
  EXPECT_EQ(read_file(media() / "linkedfile"), data);
  expect_outside_untouched();
}

TEST_F(PlantedLinks, PartialFileLinkIsReplacedNotWrittenThrough) {
  // The .part name is taken by a link to secret before any chunk arrives.
  plant("partfile01.part", secret());
  const Bytes data = random_bytes(20000, 2);
  ASSERT_TRUE(note_announcement(state, 2, "x", meta_for("partfile01", data), 1));
  // The first chunk is acked once and must leave a regular .part in place of the link, with secret
  // unchanged.
  EXPECT_EQ(on_chunk(state, 2, build_chunk_frame("partfile01", 0, ByteView(data).first(8192)), 2).size(), 1u);
  EXPECT_FALSE(std::filesystem::is_symlink(media() / "partfile01.part"));
  expect_outside_untouched();
  // A link planted just before the last chunk: the check reads no link, the link is removed.
  on_chunk(state, 2, build_chunk_frame("partfile01", 1, ByteView(data).subspan(8192, 8192)), 3);
  std::filesystem::remove(media() / "partfile01.part");
  plant("partfile01.part", secret());
  // got is restored by hand after the real .part was removed, so chunk 2 is the last missing one
  // and this call reaches the final check against the planted link.
  state.incoming["partfile01"].got = {0, 1};
  const auto actions = on_chunk(state, 2, build_chunk_frame("partfile01", 2, ByteView(data).subspan(16384)), 4);
  ASSERT_EQ(actions.size(), 2u);
  // The transfer ends Failed, and the outside check shows secret was neither changed nor removed.
  EXPECT_EQ(actions[1], TransferAction(Failed{.fid = "partfile01", .peer = 2}));
  expect_outside_untouched();
}

TEST_F(PlantedLinks, MarkerLinkIsMissingAndForgetRemovesOnlyLinks) {
  plant("gonefile01.gone", secret());
  // A .gone link does not count as a marker.
  EXPECT_FALSE(is_gone(media(), "gonefile01"));
  plant("gonefile01", secret());
  plant("gonefile01.part", secret());
  // forget_file meets links under the plain, .part and .gone names of the same id.
  forget_file(state, "gonefile01");
  // The marker is now a real file in the media folder, not one written through the link.
  EXPECT_TRUE(is_gone(media(), "gonefile01"));
  EXPECT_FALSE(std::filesystem::is_symlink(media() / "gonefile01.gone"));
  // symlink_status looks at the entry itself, so these pass only if the links are gone, not merely
  // their targets.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(media() / "gonefile01")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(media() / "gonefile01.part")));
  expect_outside_untouched();
}

TEST_F(PlantedLinks, StateFileLinksAreNeitherReadNorWrittenThrough) {
  // A valid state outside the folder, reachable only through the link below. Its aaaaaaaa would
  // show up in mine if that link were followed.
  write_file(outside() / "state.json", as_bytes(R"({"outgoing":{},"incoming":{},"announced":{},"mine":["aaaaaaaa"]})"));
  plant(".transfers.json", outside() / "state.json");
  plant(".transfers.json.tmp", secret());
  // The linked state file counts as missing, so loading gives an empty state rather than an error.
  State loaded = read_transfers(media()).value();
  EXPECT_TRUE(loaded.mine.empty());
  loaded.mine.insert("bbbbbbbb");
  // The save has to replace the .transfers.json link with a real file and must not write through
  // the .tmp link into secret.
  ASSERT_TRUE(save_transfers(loaded).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(media() / ".transfers.json"));
  EXPECT_EQ(read_transfers(media())->mine, (std::set<std::string>{"bbbbbbbb"}));
  EXPECT_EQ(read_file(outside() / "state.json"),
            to_bytes(R"({"outgoing":{},"incoming":{},"announced":{},"mine":["aaaaaaaa"]})"));
  // Removed so that the outside folder is back to one entry for the final check.
  std::filesystem::remove(outside() / "state.json");
  expect_outside_untouched();
}

TEST_F(PlantedLinks, WipeAndTreeRemovalFollowNoLink) {
  plant("dirlink001", outside());
  std::filesystem::create_directories(media() / ".open" / "abcdefgh12");
  std::filesystem::create_symlink(outside(), media() / ".open" / "abcdefgh12" / "copy");
  std::filesystem::create_symlink(outside(), media() / ".open" / "linkedopen");
  MediaDir dir(media());
  dir.remove_tree(".open/abcdefgh12");  // not one entry of the folder: refused
  EXPECT_TRUE(std::filesystem::exists(media() / ".open" / "abcdefgh12"));
  {
    // Working from .open, each name is a single entry. The real folder is removed without
    // following its inner link to outside, and the linked entry is removed as a link.
    MediaDir open_dir(media() / ".open");
    open_dir.remove_tree("abcdefgh12");
    open_dir.remove_tree("linkedopen");
  }
  EXPECT_FALSE(std::filesystem::exists(media() / ".open" / "abcdefgh12"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(media() / ".open" / "linkedopen")));
  // Wipe removes a linked entry of the media folder as a link, leaving the folder it points to and
  // that folder's contents alone.
  wipe_transfers(state);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(media() / "dirlink001")));
  expect_outside_untouched();
}

TEST_F(PlantedLinks, FifoIsMissingAndNeverBlocks) {
  // A named pipe stands where a file would be. Opening a pipe for reading can wait for a writer,
  // so this test returning at all shows none of these calls waits.
  ASSERT_EQ(::mkfifo((media() / "fifofile01").c_str(), 0600), 0);
  EXPECT_FALSE(has_file(media(), "fifofile01"));
  state.outgoing[out_key("fifofile01", 1)] = Out{.peer = 1, .fid = "fifofile01", .n = 1};
  EXPECT_TRUE(pump_chunks(state, out_key("fifofile01", 1)).empty());
  MediaDir dir(media());
  // Reading the pipe through MediaDir gives no value instead of bytes.
  EXPECT_FALSE(dir.read_all("fifofile01").has_value());
}

}  // namespace
}  // namespace korvane::core
