/*
 * Checks how transfer state is saved to and loaded from the .transfers.json file in a media
 * folder. save_transfers writes a State as JSON with sorted keys and clears dirty only when the
 * write succeeds. read_transfers and parse_transfers load that text: they refuse a text whose
 * overall shape is wrong, but drop single entries that break a rule and keep the rest.
 * wipe_transfers deletes the file. A fixed golden State and its exact text anchor both directions,
 * and further tests cover failed saves, entries lying beside finished files, and acks that arrive
 * after a reload.
 */
#include "korvane/core/transfer_file.hpp"

#include <gtest/gtest.h>

#include "transfer_test_support.hpp"

namespace korvane::core {
namespace {

using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The largest 64-bit peer. Its key part in kGolden is sixteen f digits, which shows that out_key
// writes the peer as zero-padded hex.
constexpr std::uint64_t kMaxPeer = 18446744073709551615ull;
// 64 lower-case hex characters, the digest form the loader accepts; an upper-case first digit
// makes DamagedEntriesAreSkipped drop that entry.
const std::string kFileSha(64, 'c');

std::string text_of(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  // A missing file becomes a marker text, so a failing assertion shows the expected text instead
  // of failing on an empty optional.
  return bytes ? to_string(*bytes) : std::string("<missing>");
}

// outgoing, acked and mine are given out of order, so the golden text proves the writer sorts.
// inflight and cursor are set only to show they are not saved, and dirty starts true so a
// successful save has to clear it.
State golden_state(const std::filesystem::path& folder) {
  State s;
  s.folder = folder;
  s.outgoing[out_key("bbbbbbbb", kMaxPeer)] =
      Out{.peer = kMaxPeer, .fid = "bbbbbbbb", .n = 3, .acked = {2, 0}, .last = kMaxPeer, .inflight = {1}, .cursor = 2};
  s.outgoing[out_key("aaaaaaaa", 1)] = Out{.peer = 1, .fid = "aaaaaaaa", .n = 1, .acked = {}, .last = 5};
  // This peer is 2^53 + 1, which a double cannot hold exactly; the exact equality after loading
  // shows it is read back as an integer.
  s.incoming["cccccccc"] = In{.peer = 9007199254740993ull,
                              .fid = "cccccccc",
                              .n = 2,
                              .size = 8193,
                              .sha = kFileSha,
                              .got = {1},
                              .last = 1700000000000};
  Meta meta;
  meta.fid = "cccccccc";
  // A quote, a tab and a slash test escaping: kGolden shows the quote and tab escaped and the
  // slash left as it is.
  meta.name = "a \"quoted\"\tname/";
  meta.mime = "";
  meta.size = 8193;
  meta.sha = kFileSha;
  meta.n = 2;
  // A negative height is kept as given. w, thumb, dur and wave stay at their defaults and still
  // appear in the saved meta as 0 and empty texts.
  meta.h = -4;
  s.announced["cccccccc"] = Announced{.from = 9007199254740993ull, .convo = "g:team", .meta = meta};
  s.mine = {"bbbbbbbb", "aaaaaaaa"};
  s.dirty = true;
  return s;
}

// The exact saved text: outgoing keys, acked and mine in sorted order, no inflight, cursor or
// dirty, and every meta key written even when it is zero or empty.
const std::string kGolden =
    R"({"outgoing":{"aaaaaaaa|0000000000000001":{"peer":1,"fid":"aaaaaaaa","n":1,"acked":[],"last":5},)"
    R"("bbbbbbbb|ffffffffffffffff":{"peer":18446744073709551615,"fid":"bbbbbbbb","n":3,"acked":[0,2],)"
    R"("last":18446744073709551615}},)"
    R"("incoming":{"cccccccc":{"peer":9007199254740993,"fid":"cccccccc","n":2,"size":8193,"sha":")" +
    kFileSha +
    R"(","got":[1],"last":1700000000000}},)"
    R"("announced":{"cccccccc":{"from":9007199254740993,"convo":"g:team","meta":{"fid":"cccccccc",)"
    R"("name":"a \"quoted\"\tname/","mime":"","size":8193,"sha":")" +
    kFileSha +
    R"(","n":2,"w":0,"h":-4,"thumb":"","dur":0,"wave":""}}},)"
    R"("mine":["aaaaaaaa","bbbbbbbb"]})";

TEST(TransferFile, GoldenSaveAndExactLoad) {
  TempDir dir;
  State state = golden_state(dir.path());
  ASSERT_TRUE(save_transfers(state).has_value());
  EXPECT_FALSE(state.dirty);
  // The comparison is byte for byte, so any change of key order, spacing or number form in the
  // writer breaks this test.
  EXPECT_EQ(text_of(dir.path() / ".transfers.json"), kGolden);
  // A failed save in the next test shows that the write goes through this temporary name; none may
  // remain once the save succeeds.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".transfers.json.tmp"));

  const State loaded = read_transfers(dir.path()).value();
  EXPECT_FALSE(loaded.dirty);
  EXPECT_EQ(loaded.folder, dir.path());
  // The golden state is rebuilt as the expectation because the loaded copy must equal it apart
  // from the fields the file leaves out.
  State want = golden_state(dir.path());
  // What is not saved comes back empty.
  want.outgoing[out_key("bbbbbbbb", kMaxPeer)].inflight.clear();
  want.outgoing[out_key("bbbbbbbb", kMaxPeer)].cursor = 0;
  EXPECT_EQ(loaded.outgoing, want.outgoing);
  EXPECT_EQ(loaded.incoming, want.incoming);
  EXPECT_EQ(loaded.announced, want.announced);
  EXPECT_EQ(loaded.mine, want.mine);
  // Writing the loaded state again gives the same text, so a save and load cycle changes nothing.
  EXPECT_EQ(transfers_to_json(loaded), kGolden);
}

TEST(TransferFile, EmptyStateAndWipe) {
  TempDir dir;
  State state;
  state.folder = dir.path();
  ASSERT_TRUE(save_transfers(state).has_value());
  // Even an empty state writes all four top-level keys, and the reader needs them all: a file
  // missing one is refused in ReaderTable.
  EXPECT_EQ(text_of(dir.path() / ".transfers.json"), R"({"outgoing":{},"incoming":{},"announced":{},"mine":[]})");
  // Wipe removes the file and ends with dirty false.
  wipe_transfers(state);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".transfers.json"));
  EXPECT_FALSE(state.dirty);
}

TEST(TransferFile, FailedSaveKeepsDirtyAndTheOldFile) {
  TempDir dir;
  State state = golden_state(dir.path());
  ASSERT_TRUE(save_transfers(state).has_value());
  // A change after the first save makes another save necessary; that save has to fail without
  // losing the flag.
  state.mine.insert("dddddddd");
  state.dirty = true;
  // The temporary name is taken by a folder: the write cannot happen (root ignores permissions).
  std::filesystem::create_directories(dir.path() / ".transfers.json.tmp" / "x");
  EXPECT_FALSE(save_transfers(state).has_value());
  EXPECT_TRUE(state.dirty);
  // The file still holds the first save, so the failed attempt left the earlier text in place.
  EXPECT_EQ(text_of(dir.path() / ".transfers.json"), kGolden);

  State elsewhere;
  // A folder that does not exist is a second way for a save to fail; dirty must stay set there as
  // well.
  elsewhere.folder = dir.path() / "missing";
  elsewhere.dirty = true;
  EXPECT_FALSE(save_transfers(elsewhere).has_value());
  EXPECT_TRUE(elsewhere.dirty);
}

// Texts of the file that refuse it whole, and texts that load (with what is left).
struct FileRow {
  std::string name;
  std::string text;
  std::optional<std::size_t> entries;  // outgoing + incoming + announced + mine after loading
};

// Wraps the given members as the one In under key cccccccc in an otherwise empty file, so each row
// alters a single incoming entry.
std::string with_in(const std::string& in_members) {
  return R"({"outgoing":{},"incoming":{"cccccccc":{)" + in_members + R"(}},"announced":{},"mine":[]})";
}

// All In members except last; the rows add last or change one value to test one reader rule at a
// time.
const std::string kInFields = R"("peer":1,"fid":"cccccccc","n":1,"size":5,"sha":")" + kFileSha + R"(","got":[0])";

// The file reader is strict about types: a peer given as text, a fraction, a negative value, a
// 33-bit index, trailing text or a byte-order mark refuses the whole file. Unknown keys are
// ignored, and the record holding them still loads.
TEST(TransferFile, ReaderTable) {
  const std::vector<FileRow> rows = {
      {"the golden file", kGolden, 6},
      {"an In without last", with_in(kInFields), std::nullopt},
      {"a key repeated inside a record", with_in(kInFields + R"(,"last":1,"last":2)"), std::nullopt},
      {"a key repeated in the meta",
       R"({"outgoing":{},"incoming":{},"announced":{"cccccccc":{"from":1,"convo":"x",)"
       R"("meta":{"fid":"cccccccc","fid":"cccccccc","name":"f","mime":"","size":0,)"
       R"("sha":")" +
           kFileSha +
           R"(","n":1,"w":0,"h":0,"thumb":"","dur":0,"wave":""}}},)"
           R"("mine":[]})",
       std::nullopt},
      {"an extra key in a record", with_in(kInFields + R"(,"last":1,"extra":[1,2])"), 1},
      {"an extra top-level key", R"({"v":2,"outgoing":{},"incoming":{},"announced":{},"mine":["aaaaaaaa"]})", 1},
      {"keys in another order", R"({"mine":[],"announced":{},"incoming":{},"outgoing":{}})", 0},
      {"white space around", " \n{\"outgoing\":{},\"incoming\":{},\"announced\":{},\"mine\":[]}\n ", 0},
      {"a missing top-level key", R"({"outgoing":{},"incoming":{},"announced":{}})", std::nullopt},
      {"a peer as text",
       with_in(R"("peer":"1","fid":"cccccccc","n":1,"size":5,"sha":")" + kFileSha + R"(","got":[0],"last":1)"),
       std::nullopt},
      {"a negative last", with_in(kInFields + R"(,"last":-1)"), std::nullopt},
      {"a fractional n",
       with_in(R"("peer":1,"fid":"cccccccc","n":1.0,"size":5,"sha":")" + kFileSha + R"(","got":[0],"last":1)"),
       std::nullopt},
      {"an index above 32 bits",
       with_in(R"("peer":1,"fid":"cccccccc","n":1,"size":5,"sha":")" + kFileSha + R"(","got":[4294967296],"last":1)"),
       std::nullopt},
      {"something after the object", R"({"outgoing":{},"incoming":{},"announced":{},"mine":[]}x)", std::nullopt},
      {"an array", "[]", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF{\"outgoing\":{},\"incoming\":{},\"announced\":{},\"mine\":[]}", std::nullopt},
      {"a mine element that is not text", R"({"outgoing":{},"incoming":{},"announced":{},"mine":[1]})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto state = parse_transfers(row.text, "/nowhere");
    // Both sides must agree on success first, because a row that expects refusal has no count to
    // compare.
    ASSERT_EQ(state.has_value(), row.entries.has_value());
    if (state) {
      // For the golden file this sum is 6: two outgoing, one incoming, one announced and two mine.
      EXPECT_EQ(state->outgoing.size() + state->incoming.size() + state->announced.size() + state->mine.size(),
                *row.entries);
    }
  }
}

// Entries of the right shape that break a rule or a cap are skipped one by one; the rest loads.
TEST(TransferFile, DamagedEntriesAreSkipped) {
  // Every entry below has a valid shape, so the file as a whole loads; the trailing comment on
  // each entry names the one rule it breaks, or says kept.
  const std::string sha = kFileSha;
  // Builds an announced meta with the given dur text. 305001 is one past the value that parse_meta
  // clamps to, yet here the whole entry is dropped.
  const auto meta = [&](const std::string& fid, const std::string& extra) {
    return R"({"fid":")" + fid + R"(","name":"f","mime":"","size":0,"sha":")" + sha +
           R"(","n":1,"w":0,"h":0,"thumb":"","dur":)" + extra + R"(,"wave":""})";
  };
  // The second outgoing key says peer 2 while its record says peer 1. n 513 is one over the
  // 512-chunk cap, and acked [2] is out of range for n 2. The incoming n 2 is wrong for 5 bytes,
  // which need one chunk, and 4194305 is one byte over 512 × 8192.
  const std::string text =
      R"({"outgoing":{)"
      R"("aaaaaaaa|0000000000000001":{"peer":1,"fid":"aaaaaaaa","n":2,"acked":[1],"last":0},)"   // kept
      R"("aaaaaaab|0000000000000002":{"peer":1,"fid":"aaaaaaab","n":2,"acked":[],"last":0},)"    // key's peer
      R"("../x|0000000000000001":{"peer":1,"fid":"../x","n":2,"acked":[],"last":0},)"            // fid rule
      R"("aaaaaaac|0000000000000001":{"peer":1,"fid":"aaaaaaac","n":513,"acked":[],"last":0},)"  // n cap
      R"("aaaaaaad|0000000000000001":{"peer":1,"fid":"aaaaaaad","n":2,"acked":[2],"last":0},)"   // index
      R"("aaaaaaae|0000000000000001":{"peer":1,"fid":"aaaaaaae","n":0,"acked":[],"last":0}},)"   // n 0
      R"("incoming":{)"
      R"("cccccccc":{"peer":1,"fid":"cccccccc","n":1,"size":5,"sha":")" +
      sha +
      R"(","got":[],"last":0},)"  // kept
      R"("ccccccc1":{"peer":1,"fid":"cccccccd","n":1,"size":5,"sha":")" +
      sha +
      R"(","got":[],"last":0},)"  // kept: its id here is not its id on the wire
      R"("../cccc":{"peer":1,"fid":"cccccccd","n":1,"size":5,"sha":")" +
      sha +
      R"(","got":[],"last":0},)"  // key's fid rule
      R"("ccccccce":{"peer":1,"fid":"ccccccce","n":2,"size":5,"sha":")" +
      sha +
      R"(","got":[],"last":0},)"  // n rule
      R"("cccccccf":{"peer":1,"fid":"cccccccf","n":513,"size":4194305,"sha":")" +
      sha +
      R"(","got":[],"last":0},)"  // size cap
      R"("cccccccg":{"peer":1,"fid":"cccccccg","n":1,"size":5,"sha":"C)" +
      sha.substr(1) +
      R"(","got":[],"last":0}},)"  // sha
      R"("announced":{)"
      R"("eeeeeeee":{"from":1,"convo":"x","meta":)" +
      meta("eeeeeeee", "0") +
      R"(},)"  // kept
      R"("eeeeeeef":{"from":1,"convo":"x","meta":)" +
      meta("eeeeeeeg", "0") +
      R"(},)"  // kept: its id here is not its id on the wire
      R"("EEEEEEEF":{"from":1,"convo":"x","meta":)" +
      meta("eeeeeeeg", "0") +
      R"(},)"  // key's fid rule
      R"("eeeeeeeh":{"from":1,"convo":"x","meta":)" +
      meta("eeeeeeeh", "305001") +
      R"(}},)"  // dur cap
      R"("mine":["ffffffff","../../etc"]})";
  const auto state = parse_transfers(text, "/nowhere");
  ASSERT_TRUE(state.has_value());
  // Of the six outgoing entries, only the one whose key, peer, id, count and indices all agree
  // survives.
  EXPECT_EQ(state->outgoing.size(), 1u);
  EXPECT_TRUE(state->outgoing.contains("aaaaaaaa|0000000000000001"));
  EXPECT_EQ(state->incoming.size(), 2u);
  EXPECT_TRUE(state->incoming.contains("cccccccc"));
  // The map key is the local id and fid is the id on the wire; the two may differ as long as each
  // follows the id rule.
  EXPECT_EQ(state->incoming.at("ccccccc1").fid, "cccccccd");
  EXPECT_EQ(state->announced.size(), 2u);
  EXPECT_TRUE(state->announced.contains("eeeeeeee"));
  EXPECT_EQ(state->announced.at("eeeeeeef").meta.fid, "eeeeeeeg");
  // The mine id that breaks the rule is dropped alone, and the valid one stays.
  EXPECT_EQ(state->mine, (std::set<std::string>{"ffffffff"}));
}

TEST(TransferFile, LoadDropsAnInBesideItsFinishedFile) {
  TempDir dir;
  write_file(dir.path() / ".transfers.json", as_bytes(with_in(kInFields + R"(,"last":1)")));
  // The In loads while no file of its id exists.
  EXPECT_EQ(read_transfers(dir.path())->incoming.size(), 1u);
  write_file(dir.path() / "cccccccc", as_bytes("hello"));
  // A complete file named by the In's id means the transfer already finished, so the loader drops
  // the In.
  EXPECT_TRUE(read_transfers(dir.path())->incoming.empty());
}

TEST(TransferFile, AnAckAfterAReloadIsIgnored) {
  TempDir dir;
  // Ten chunks of 8192 bytes, more than the six the pump keeps in flight.
  const Bytes data = random_bytes(10 * 8192, 3);
  write_file(dir.path() / "reloadfile", data);
  State state;
  state.folder = dir.path();
  const std::string key = out_key("reloadfile", 7);
  state.outgoing[key] = Out{.peer = 7, .fid = "reloadfile", .n = 10};
  // Six chunks go out, so indices 0 to 5 are in flight when the state is saved.
  EXPECT_EQ(pump_chunks(state, key).size(), 6u);
  ASSERT_TRUE(save_transfers(state).has_value());

  State loaded = read_transfers(dir.path()).value();
  EXPECT_TRUE(loaded.outgoing[key].inflight.empty());
  EXPECT_EQ(loaded.outgoing[key].cursor, 0u);
  // Index 3 was in flight before the reload but not after it, so this ack sends nothing, marks
  // nothing acked and leaves the loaded state clean.
  EXPECT_TRUE(on_chunk_ack(loaded, 7, "reloadfile", 3, 99).empty());
  EXPECT_TRUE(loaded.outgoing[key].acked.empty());
  EXPECT_FALSE(loaded.dirty);
}

TEST(TransferFile, MissingOrDamagedFileGivesAnEmptyState) {
  TempDir dir;
  // A folder with no state file loads as an empty state, not an error.
  EXPECT_TRUE(read_transfers(dir.path())->outgoing.empty());
  // Truncated JSON cannot be read as a whole, so the load falls back to an empty state.
  write_file(dir.path() / ".transfers.json", as_bytes("{\"outgoing\":"));
  const State state = read_transfers(dir.path()).value();
  EXPECT_TRUE(state.outgoing.empty() && state.incoming.empty() && state.announced.empty() && state.mine.empty());
  EXPECT_EQ(text_of(dir.path() / ".transfers.json"), "{\"outgoing\":");  // left for the next save
}

// Only a file that is not there is an empty state: a folder that cannot be read is none at all.
TEST(TransferFile, AFolderThatCannotBeReadIsNoState) {
  TempDir dir;
  write_file(dir.path() / "media", as_bytes("a file where the folder should be"));
  // The path names a regular file, so reading inside it fails with an I/O error instead of looking
  // like an absent state file.
  const Result<State> read = read_transfers(dir.path() / "media");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, Errc::kIo);
  EXPECT_FALSE(read.error().detail.empty());
}

}  // namespace
}  // namespace korvane::core
