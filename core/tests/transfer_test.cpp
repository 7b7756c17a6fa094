/*
 * Exercises the transfer engine piece by piece: metadata parsing and writing, chunk frames,
 * file-name shortening, SHA-256 digests and the id checks made before the disk is touched. It then
 * runs whole transfers between a sender State and a receiver State. The Engine fixture offers a
 * file. pump_chunks turns an Out into Chunk frames, and on_chunk on the receiver writes a .part
 * file and answers with Ack, Finished, Failed or Have. on_chunk_ack on the sender frees room for
 * further chunks. An announcement must come before chunks are accepted, and forget_file,
 * on_file_done and wipe_transfers end transfers.
 */
#include "korvane/core/transfer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "korvane/core/json.hpp"
#include "korvane/core/json_fields.hpp"
#include "korvane/core/utf8.hpp"
#include "transfer_test_support.hpp"

namespace korvane::core {
namespace {

using namespace transfer_action;
using testing::meta_for;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lower-case hex of the right length, the only digest form parse_meta accepts.
const std::string kSha(64, 'a');
// Ten lower-case letters and digits, inside the 8 to 32 character id range that the tables test.
const std::string kFid = "abcdefgh12";
const std::string kSmile = "\xF0\x9F\x99\x82";  // U+1F642, two UTF-16 units

// A record text with the fixed fid and sha and the given members.
std::string meta_text(const std::string& members) {
  return R"({"fid":")" + kFid + R"(","sha":")" + kSha + "\"," + members + "}";
}

// The record that a text parses into: the fixed id and digest, the name "file", then `change`.
Meta want(std::int64_t size, const std::function<void(Meta&)>& change = {}) {
  Meta m;
  m.fid = kFid;
  m.sha = kSha;
  m.name = "file";
  m.size = size;
  // n follows the size at 8192 bytes a chunk, so a size of 8193 gives 2.
  m.n = chunk_count(size);
  if (change) change(m);
  return m;
}

struct MetaRow {
  std::string name;
  std::string text;
  std::optional<Meta> want;
};

// parse_meta is lenient with numbers and texts but strict with fid, sha and the match between size
// and count. Numbers may come as text or fractions, long texts are cut and invisible characters
// removed, while a bad id, bad digest or wrong count refuses the record.
TEST(ParseMeta, EdgeTable) {
  const std::string letters121(121, 'x');
  const std::string smile_at_120 = std::string(119, 'y') + kSmile;  // units 120 and 121 are the emoji
  // 180 letters plus .pdf make 184 units; the cut keeps 116 letters so the extension still fits
  // within 120.
  const std::string long_pdf = std::string(180, 'z') + ".pdf";
  // Rows to note: n 0 on an empty file becomes 1, and 4194304 (512 × 8192) is the largest size. n
  // 4294967297 keeps its low 32 bits and becomes 1. A blank or control-only name becomes file, and
  // an emoji split by the 120-unit cut is dropped whole, giving 115 y plus .pdf in the extension
  // row. dur clamps to 305000, and a negative dur becomes 0.
  const std::vector<MetaRow> rows = {
      {"size 0 with n 0 is one chunk", meta_text(R"("size":0,"n":0)"), want(0)},
      {"size 0 with n 1", meta_text(R"("size":0,"n":1)"), want(0)},
      {"size 0 with n 2", meta_text(R"("size":0,"n":2)"), std::nullopt},
      {"8192 needs 1", meta_text(R"("size":8192,"n":1)"), want(8192)},
      {"8193 needs 2", meta_text(R"("size":8193,"n":2)"), want(8193)},
      {"8193 with n 1", meta_text(R"("size":8193,"n":1)"), std::nullopt},
      {"4194304 needs 512", meta_text(R"("size":4194304,"n":512)"), want(4194304)},
      {"4194305 with 513", meta_text(R"("size":4194305,"n":513)"), std::nullopt},
      {"4194305 with 512", meta_text(R"("size":4194305,"n":512)"), std::nullopt},
      {"negative size", meta_text(R"("size":-1,"n":1)"), std::nullopt},
      {"size as text", meta_text(R"("size":"4096","n":1)"), want(4096)},
      {"size as spaced text", meta_text(R"("size":" 4096 ","n":1)"), want(4096)},
      {"size as fraction", meta_text(R"("size":4096.7,"n":1)"), want(4096)},
      {"size true", meta_text(R"("size":true,"n":1)"), std::nullopt},
      {"size null", meta_text(R"("size":null,"n":1)"), std::nullopt},
      {"size with a unit", meta_text(R"("size":"4096kb","n":1)"), std::nullopt},
      {"size missing", meta_text(R"("n":1)"), std::nullopt},
      {"n missing", meta_text(R"("size":1)"), std::nullopt},
      {"n keeps its low 32 bits", meta_text(R"("size":1,"n":4294967297)"), want(1)},
      {"n above 2^63 is clamped", meta_text(R"("size":1,"n":9223372036854775809)"), std::nullopt},
      {"n as fraction", meta_text(R"("size":1,"n":1.9)"), want(1)},
      {"n as text", meta_text(R"("size":1,"n":"1")"), want(1)},
      {"sha with an upper-case digit", R"({"fid":"abcdefgh12","size":1,"n":1,"sha":"A)" + std::string(63, 'a') + "\"}",
       std::nullopt},
      {"sha of 63", R"({"fid":"abcdefgh12","size":1,"n":1,"sha":")" + std::string(63, 'a') + "\"}", std::nullopt},
      {"sha of 65", R"({"fid":"abcdefgh12","size":1,"n":1,"sha":")" + std::string(65, 'a') + "\"}", std::nullopt},
      {"sha missing", R"({"fid":"abcdefgh12","size":1,"n":1})", std::nullopt},
      {"fid of 7", R"({"fid":"abcdefg","size":1,"n":1,"sha":")" + kSha + "\"}", std::nullopt},
      {"fid of 33", R"({"fid":")" + std::string(33, 'a') + R"(","size":1,"n":1,"sha":")" + kSha + "\"}", std::nullopt},
      {"fid with upper case", R"({"fid":"abcdEfgh12","size":1,"n":1,"sha":")" + kSha + "\"}", std::nullopt},
      {"fid with a dash", R"({"fid":"abcd-fgh12","size":1,"n":1,"sha":")" + kSha + "\"}", std::nullopt},
      {"fid as a number", R"({"fid":12345678,"size":1,"n":1,"sha":")" + kSha + "\"}",
       want(1, [](Meta& m) { m.fid = "12345678"; })},
      {"name of three spaces", meta_text(R"("size":1,"n":1,"name":"   ")"), want(1)},
      {"name null is the text null", meta_text(R"("size":1,"n":1,"name":null)"),
       want(1, [](Meta& m) { m.name = "null"; })},
      {"name keeps surrounding spaces", meta_text(R"("size":1,"n":1,"name":" a ")"),
       want(1, [](Meta& m) { m.name = " a "; })},
      {"name of 121 letters", meta_text(R"("size":1,"n":1,"name":")" + letters121 + "\""),
       want(1, [&](Meta& m) { m.name = letters121.substr(0, 120); })},
      {"name with the emoji across unit 120", meta_text(R"("size":1,"n":1,"name":")" + smile_at_120 + "\""),
       want(1, [](Meta& m) { m.name = std::string(119, 'y'); })},
      {"name with a right-to-left override", meta_text(R"("size":1,"n":1,"name":"tide\u202etxt.exe")"),
       want(1, [](Meta& m) { m.name = "tidetxt.exe"; })},
      {"name with isolates, marks and invisible characters",
       meta_text(R"("size":1,"n":1,"name":"\u2066a\u2067b\u2068c\u2069\u200e\u200f\u200b\u2060\ufeff\u061c.pdf")"),
       want(1, [](Meta& m) { m.name = "abc.pdf"; })},
      {"name keeps the joiners of an emoji", meta_text(R"("size":1,"n":1,"name":"\ud83d\udc69\u200d\ud83d\udc67.txt")"),
       want(1, [](Meta& m) { m.name = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.txt"; })},
      {"name only of direction controls", meta_text(R"("size":1,"n":1,"name":"\u202e\u2066")"), want(1)},
      {"name of 184 keeps its extension", meta_text(R"("size":1,"n":1,"name":")" + long_pdf + "\""),
       want(1, [](Meta& m) { m.name = std::string(116, 'z') + ".pdf"; })},
      {"name cut beside an emoji keeps its extension",
       meta_text(R"("size":1,"n":1,"name":")" + std::string(115, 'y') + kSmile + std::string(10, 'y') + ".pdf\""),
       want(1, [](Meta& m) { m.name = std::string(115, 'y') + ".pdf"; })},
      {"name whose extension is over the limit",
       meta_text(R"("size":1,"n":1,"name":"a.)" + std::string(130, 'e') + "\""),
       want(1, [](Meta& m) { m.name = "a." + std::string(118, 'e'); })},
      {"name of a leading dot only", meta_text(R"("size":1,"n":1,"name":".)" + std::string(130, 'e') + "\""),
       want(1, [](Meta& m) { m.name = "." + std::string(119, 'e'); })},
      {"mime cut to 80", meta_text(R"("size":1,"n":1,"mime":")" + std::string(90, 'm') + "\""),
       want(1, [](Meta& m) { m.mime = std::string(80, 'm'); })},
      {"w and h", meta_text(R"("size":1,"n":1,"w":640,"h":"480")"),
       want(1,
            [](Meta& m) {
              // w read from a number and h read from text both end up as integers.
              m.w = 640;
              m.h = 480;
            })},
      {"w of another type", meta_text(R"("size":1,"n":1,"w":[1],"h":-3)"), want(1, [](Meta& m) { m.h = -3; })},
      {"dur above the cap", meta_text(R"("size":1,"n":1,"dur":400000)"), want(1, [](Meta& m) { m.dur = 305000; })},
      {"negative dur", meta_text(R"("size":1,"n":1,"dur":-5)"), want(1)},
      {"thumb cut to 12000", meta_text(R"("size":1,"n":1,"thumb":")" + std::string(12001, 'T') + "\""),
       want(1, [](Meta& m) { m.thumb = std::string(12000, 'T'); })},
      {"wave cut to 120", meta_text(R"("size":1,"n":1,"wave":")" + std::string(121, 'W') + "\""),
       want(1, [](Meta& m) { m.wave = std::string(120, 'W'); })},
      {"a JSON array", "[1]", std::nullopt},
      {"a JSON string", R"("text")", std::nullopt},
      {"an empty text", "", std::nullopt},
      {"other keys ignored", meta_text(R"("size":1,"n":1,"extra":{"a":1})"), want(1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = parse_meta(row.text);
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      // Meta is compared field by field, so a row fails if normalization changes anything beyond
      // what want sets.
      EXPECT_EQ(*got, *row.want);
    }
  }
}

// The metadata's 32-bit numbers (w, h, n) and the shared field reader follow one rule: an integer
// below 2^63 keeps its low 32 bits, anything larger is clamped like a float of the same size.
TEST(ParseMeta, ThirtyTwoBitNumbersReadAsTheSharedReaderDoes) {
  struct Row {
    std::string name;
    std::string number;
    std::int32_t want;
  };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // Worked cases: 2^32 + 640 keeps 640, and 2^63 - 1 has all low 32 bits set, giving -1. -2^63 has
  // low bits of zero, giving 0. From 2^63 upward the value clamps to the int32 maximum, and -2^64
  // clamps to the minimum.
  const std::vector<Row> rows = {
      {"2^31", "2147483648", kMin},
      {"2^32 + 640", "4294967936", 640},
      {"2^63 - 1", "9223372036854775807", -1},
      {"-2^63", "-9223372036854775808", 0},
      {"2^63", "9223372036854775808", kMax},
      {"2^63 + 5", "9223372036854775813", kMax},
      {"2^64 - 1", "18446744073709551615", kMax},
      {"2^64 (a float to the parser)", "18446744073709551616", kMax},
      {"-2^64", "-18446744073709551616", kMin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json object = *parse_json(R"({"v":)" + row.number + "}");
    // The default 7 is never returned here, since v is present in every row.
    EXPECT_EQ(json_i32_field(object, "v", 7), row.want);
    // The same digits given as w and h must give the same result as json_i32_field, so the two
    // readers agree.
    const auto meta = parse_meta(meta_text(R"("size":1,"n":1,"w":)" + row.number + R"(,"h":)" + row.number));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->w, row.want);
    EXPECT_EQ(meta->h, row.want);
  }
}

TEST(ParseMeta, LengthLimitCountsUtf16Units) {
  // Padding in an ignored key, made of emoji so the byte length differs from the unit count.
  const std::string head = meta_text(R"("size":1,"n":1,"pad":")");
  const std::size_t fixed = utf16_length(head) + 2;  // the closing quote and brace
  // The first loop adds emoji while a whole one still fits, and the second tops up with single p
  // letters, so the text lands on exactly 16000 units whatever room the emoji left.
  std::string pad;
  while (utf16_length(pad) + 2 <= 16000 - fixed) pad += kSmile;
  while (utf16_length(pad) < 16000 - fixed) pad += 'p';
  const std::string at_limit = head + pad + "\"}";
  ASSERT_EQ(utf16_length(at_limit), 16000u);
  // 16000 UTF-16 units are accepted, although the byte length is larger because each emoji takes
  // four bytes.
  EXPECT_TRUE(parse_meta(at_limit).has_value());
  const std::string over = head + pad + "p\"}";
  ASSERT_EQ(utf16_length(over), 16001u);
  // One unit more, 16001, refuses the record even though the padding sits in a key that is
  // otherwise ignored.
  EXPECT_FALSE(parse_meta(over).has_value());
}

TEST(MetaToJson, ConditionalKeysAndStableRoundTrip) {
  // want(20000) gives n 3, because 20000 bytes split into 8192 + 8192 + 3616.
  Meta m = want(20000);
  m.name = "a\"b\\c\n";
  m.w = 0;
  m.h = 480;
  // With w 0, neither w nor h is written even though h is 480; the empty thumb, zero dur and empty
  // wave are left out too.
  EXPECT_EQ(meta_to_json(m),
            R"({"fid":"abcdefgh12","name":"a\"b\\c\n","mime":"","size":20000,"sha":")" + kSha + R"(","n":3})");
  m.w = 640;
  m.h = 0;
  m.thumb = "UklG";
  m.dur = 1500;
  m.wave = "AAEC";
  // With w set, w and h both appear, h even at 0, in a fixed key order after n.
  const std::string text = meta_to_json(m);
  EXPECT_EQ(text, R"({"fid":"abcdefgh12","name":"a\"b\\c\n","mime":"","size":20000,"sha":")" + kSha +
                      R"(","n":3,"w":640,"h":0,"thumb":"UklG","dur":1500,"wave":"AAEC"})");
  const auto again = parse_meta(text);
  ASSERT_TRUE(again.has_value());
  // Parsing the text gives back the same record, and writing that record gives the same text.
  EXPECT_EQ(*again, m);
  EXPECT_EQ(meta_to_json(*again), text);
}

// Where a name is shown in few characters (a notification), its middle gives way: the extension,
// the type the file is saved as, stays whole, with a few characters of the stem before it.
TEST(MiddleCutFileName, KeepsTheEndOfTheName) {
  struct Row {
    std::string label;
    std::string name;
    std::string want;
  };
  const std::string cut = "\xE2\x80\xA6";  // U+2026
  std::string emoji;
  // Thirty whales make 60 units, well over the 40-unit limit.
  for (int i = 0; i < 30; ++i) emoji += "\xF0\x9F\x90\xB3";  // U+1F433, two units each
  // With a limit of 40, the one-past row has 41 units and becomes 31 letters, the ellipsis, then
  // aaaa.pdf. The no-extension row keeps 26 + 1 + 13 units. The emoji row keeps 13 whales (26
  // units), the ellipsis, 4 whales (8 units) and .png, 39 units in all, because a whale cannot be
  // split.
  const std::vector<Row> rows = {
      {"fits", "harbour-map.pdf", "harbour-map.pdf"},
      {"at the limit", std::string(36, 'a') + ".pdf", std::string(36, 'a') + ".pdf"},
      {"one past it", std::string(37, 'a') + ".pdf", std::string(31, 'a') + cut + "aaaa.pdf"},
      {"two extensions", std::string(60, 'r') + ".pdf.exe", std::string(31, 'r') + cut + ".pdf.exe"},
      {"no extension", std::string(60, 'n'), std::string(26, 'n') + cut + std::string(13, 'n')},
      {"a leading dot only", "." + std::string(60, 'h'), "." + std::string(25, 'h') + cut + std::string(13, 'h')},
      {"an extension of most of the room", "x." + std::string(60, 'e'),
       "x." + std::string(24, 'e') + cut + std::string(13, 'e')},
      {"characters of two units", emoji + ".png", emoji.substr(0, 4 * 13) + cut + emoji.substr(0, 4 * 4) + ".png"},
  };
  for (const Row& row : rows) {
    const std::string shown = middle_cut_file_name(row.name, 40);
    EXPECT_EQ(shown, row.want) << row.label;
    // Whatever the cut, the result stays within the limit in UTF-16 units.
    EXPECT_LE(utf16_length(shown), 40u) << row.label;
  }
}

TEST(Sha256Hex, KnownDigests) {
  // Well-known SHA-256 digests of the empty input and of abc, written as lower-case hex.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileTests, InvalidIdsNeverReachTheDisk) {
  TempDir dir;
  // abcdefgh has both a file and a .gone marker, so each false answer below comes from the id
  // check, not from a missing entry.
  write_file(dir.path() / "abcdefgh", as_bytes("x"));
  write_file(dir.path() / "abcdefgh.gone", {});
  EXPECT_TRUE(has_file(dir.path(), "abcdefgh"));
  EXPECT_TRUE(is_gone(dir.path(), "abcdefgh"));
  // Each of these ids breaks the rule: too short, containing a dot, a path part, a trailing slash,
  // upper case, or empty.
  for (const std::string id : {"abcdefg", "abcd.efgh", "../abcdefgh", "abcdefgh/", "ABCDEFGH", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(has_file(dir.path(), id));
    EXPECT_FALSE(is_gone(dir.path(), id));
  }
  // A missing folder answers false rather than failing.
  EXPECT_FALSE(has_file(dir.path() / "missing", "abcdefgh"));
}

struct FrameRow {
  std::string name;
  Bytes frame;
  bool parses;
};

// Lays out a frame as one length byte, the id bytes, a big-endian 32-bit index, then data filled
// with 0x5A. The length byte is written as given, so it can disagree with the id.
Bytes raw_frame(std::uint8_t length, std::string_view id, std::uint32_t index, std::size_t data) {
  Bytes out(1 + id.size() + 4 + data, 0x5A);
  out[0] = length;
  std::copy(id.begin(), id.end(), out.begin() + 1);
  // Byte i takes the index shifted right by 24 - 8i, so index 511 becomes 00 00 01 FF.
  for (std::size_t i = 0; i < 4; ++i) out[1 + id.size() + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
  return out;
}

TEST(ParseChunkFrame, EdgeTable) {
  const std::string id8 = "abcdefgh";
  const std::string id32(32, 'z');
  // The limits shown: ids of 8 to 32 lower-case characters, an index below 512 and at most 8192
  // data bytes, so the largest frame is 1 + 32 + 4 + 8192 = 8229 bytes.
  std::vector<FrameRow> rows = {
      {"13 bytes: 8-byte id, index 0, no data", raw_frame(8, id8, 0, 0), true},
      {"8229 bytes: 32-byte id, index 511, 8192 data", raw_frame(32, id32, 511, 8192), true},
      {"12 bytes: 8-byte id, index cut short", raw_frame(8, id8, 0, 0), false},
      {"8230 bytes", raw_frame(32, id32, 0, 8193), false},
      {"8193 data bytes", raw_frame(8, id8, 0, 8193), false},
      {"id length 7", raw_frame(7, "abcdefg", 0, 1), false},
      {"id length 33", raw_frame(33, std::string(33, 'a'), 0, 0), false},
      {"upper-case id", raw_frame(8, "abcdEfgh", 0, 0), false},
      {"index 512", raw_frame(8, id8, 512, 0), false},
      {"length byte beyond the frame", raw_frame(32, id8, 0, 0), false},
  };
  // Row 2 starts as the 13-byte frame and loses one index byte here.
  rows[2].frame.pop_back();
  ASSERT_EQ(rows[2].frame.size(), 12u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = parse_chunk_frame(row.frame);
    EXPECT_EQ(got.has_value(), row.parses);
  }
  const Bytes frame = raw_frame(32, id32, 511, 8192);
  ASSERT_EQ(frame.size(), 8229u);
  const auto got = parse_chunk_frame(frame);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fid, id32);
  EXPECT_EQ(got->index, 511u);
  EXPECT_EQ(got->data.size(), 8192u);
  // Rebuilding from the parsed parts gives back the exact raw bytes, so raw_frame's layout matches
  // build_chunk_frame's.
  EXPECT_EQ(build_chunk_frame(got->fid, got->index, got->data), frame);
}

// A sender and a receiver media folder with one file offered under `fid`.
class Engine : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSender = 0x1111222233334444ull;
  static constexpr std::uint64_t kReceiver = 0x5555666677778888ull;

  void SetUp() override {
    sender.folder = send_dir.path();
    receiver.folder = recv_dir.path();
  }

  // The sender keeps `data` and starts its transfer to the receiver; the receiver takes the offer.
  Meta offer(const std::string& fid, const Bytes& data) {
    write_file(send_dir.path() / fid, data);
    const Meta meta = meta_for(fid, data);
    sender.mine.insert(fid);
    // The Out starts with nothing acked or in flight, so the first pump sends from index 0.
    sender.outgoing[out_key(fid, kReceiver)] = Out{.peer = kReceiver, .fid = fid, .n = meta.n};
    // The receiver records the announcement at time 10; if it were refused, the fixture would fail
    // the test here.
    const auto taken = note_announcement(receiver, kSender, "1111222233334444", meta, 10);
    EXPECT_TRUE(taken.has_value());
    return meta;
  }

  // Keeps only the Chunk actions, in order, and drops every other kind.
  std::vector<Bytes> frames(const TransferActions& actions) {
    std::vector<Bytes> out;
    for (const auto& action : actions) {
      if (const auto* chunk = std::get_if<Chunk>(&action)) out.push_back(chunk->frame);
    }
    return out;
  }

  TempDir send_dir;
  TempDir recv_dir;
  State sender;
  State receiver;
};

// Parses each Chunk frame back to its index, so a test can compare what was sent by number.
std::vector<std::uint32_t> indices(const TransferActions& actions) {
  std::vector<std::uint32_t> out;
  for (const auto& action : actions) {
    if (const auto* chunk = std::get_if<Chunk>(&action)) out.push_back(parse_chunk_frame(chunk->frame)->index);
  }
  return out;
}

TEST_F(Engine, PumpKeepsSixInFlightAndAcksFreeOnePlaceEach) {
  const Bytes data = random_bytes(10 * 8192, 1);
  offer("pumpfile01", data);
  const std::string key = out_key("pumpfile01", kReceiver);
  // Ten chunks, but at most six in flight: indices 0 to 5.
  EXPECT_EQ(indices(pump_chunks(sender, key)), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(sender.dirty);  // the pump changes nothing that is saved
  EXPECT_TRUE(pump_chunks(sender, key).empty());
  // Acking 3 frees one place, so exactly the next index, 6, goes out. The ack sets last to 50 and
  // marks the state dirty.
  EXPECT_EQ(indices(on_chunk_ack(sender, kReceiver, "pumpfile01", 3, 50)), (std::vector<std::uint32_t>{6}));
  EXPECT_TRUE(sender.dirty);
  EXPECT_EQ(sender.outgoing[key].last, 50u);
  // A second ack of 3 is already counted: no chunk goes out, and last stays 50.
  EXPECT_TRUE(on_chunk_ack(sender, kReceiver, "pumpfile01", 3, 60).empty());
  EXPECT_EQ(sender.outgoing[key].last, 50u);
  // -1 and 10 lie outside 0..9, and 9 is in range but was never sent; none of them changes acked.
  for (const std::int64_t bad : {-1, 10, 9})
    EXPECT_TRUE(on_chunk_ack(sender, kReceiver, "pumpfile01", bad, 70).empty());
  EXPECT_EQ(sender.outgoing[key].acked, (std::set<std::uint32_t>{3}));
  // Passing the sender's own id as the peer looks up a key for which no Out exists.
  EXPECT_TRUE(on_chunk_ack(sender, kSender, "pumpfile01", 4, 70).empty());  // another peer's key
  EXPECT_TRUE(pump_chunks(sender, "nosuchfile|0000000000000001").empty());
}

TEST_F(Engine, PumpWithoutTheFileSendsNothing) {
  sender.outgoing[out_key("missingf01", kReceiver)] = Out{.peer = kReceiver, .fid = "missingf01", .n = 3};
  EXPECT_TRUE(pump_chunks(sender, out_key("missingf01", kReceiver)).empty());
  // Without the file the cursor does not move, so a later pump can still start at 0.
  EXPECT_EQ(sender.outgoing[out_key("missingf01", kReceiver)].cursor, 0u);
}

TEST_F(Engine, ZeroByteFileIsOneEmptyChunk) {
  const Meta meta = offer("emptyfile1", {});
  const auto sent = frames(pump_chunks(sender, out_key(meta.fid, kReceiver)));
  ASSERT_EQ(sent.size(), 1u);
  // One length byte, ten id bytes and four index bytes, with no data.
  EXPECT_EQ(sent[0].size(), 1u + 10 + 4);
  const auto actions = on_chunk(receiver, kSender, sent[0], 20);
  ASSERT_EQ(actions.size(), 2u);
  // The single empty chunk is acked as index 0 and immediately finishes the file, leaving no
  // .part.
  EXPECT_EQ(actions[0], TransferAction(Ack{.fid = meta.fid, .peer = kSender, .index = 0}));
  EXPECT_EQ(actions[1], TransferAction(Finished{.fid = meta.fid, .peer = kSender}));
  EXPECT_EQ(read_file(recv_dir.path() / meta.fid), Bytes{});
  EXPECT_FALSE(std::filesystem::exists(recv_dir.path() / "emptyfile1.part"));
}

// Two senders' files under one id on the wire are kept under two ids here: each sender's chunks
// go to its own file, interleaved, and every answer names the id on the wire to its own sender.
TEST_F(Engine, TwoSendersFilesUnderOneWireIdNeverMeet) {
  constexpr std::uint64_t kOther = 0x9999aaaabbbbccccull;
  const Bytes first = random_bytes(20000, 31);
  const Bytes second = random_bytes(9000, 32);
  const Meta meta = offer("sharedwire", first);
  const Meta others = meta_for("sharedwire", second);
  // This overload stores the second sender's offer under the local id keptapart1. announced_id
  // maps a peer and a wire id to that local id, and gives nothing for an unknown peer.
  ASSERT_TRUE(note_announcement(receiver, "keptapart1", kOther, "9999aaaabbbbcccc", others, 11));
  EXPECT_EQ(announced_id(receiver, kSender, "sharedwire"), "sharedwire");
  EXPECT_EQ(announced_id(receiver, kOther, "sharedwire"), "keptapart1");
  EXPECT_EQ(announced_id(receiver, 0x77, "sharedwire"), std::nullopt);

  const auto mine = frames(pump_chunks(sender, out_key(meta.fid, kReceiver)));
  // 20000 bytes need three chunks; the other file's 9000 bytes need two, of 8192 and 808 bytes.
  ASSERT_EQ(mine.size(), 3u);
  const Bytes other0 = build_chunk_frame("sharedwire", 0, ByteView(second).first(8192));
  const Bytes other1 = build_chunk_frame("sharedwire", 1, ByteView(second).subspan(8192));
  // Every answer carries the wire id sharedwire and the peer the chunk came from; this Ack leaves
  // its index at the default 0.
  EXPECT_EQ(on_chunk(receiver, kOther, other0, 20), (TransferActions{Ack{.fid = "sharedwire", .peer = kOther}}));
  // The two senders' chunks interleave, and each chunk gets only an Ack until that sender's own
  // last chunk.
  EXPECT_EQ(on_chunk(receiver, kSender, mine[0], 21).size(), 1u);
  EXPECT_EQ(on_chunk(receiver, kSender, mine[1], 22).size(), 1u);
  EXPECT_EQ(on_chunk(receiver, kOther, other1, 23),
            (TransferActions{Ack{.fid = "sharedwire", .peer = kOther, .index = 1},
                             Finished{.fid = "sharedwire", .peer = kOther}}));
  EXPECT_EQ(on_chunk(receiver, kSender, mine[2], 24)[1],
            TransferAction(Finished{.fid = "sharedwire", .peer = kSender}));
  // Each local file holds only its own sender's bytes.
  EXPECT_EQ(read_file(recv_dir.path() / "sharedwire"), first);
  EXPECT_EQ(read_file(recv_dir.path() / "keptapart1"), second);
  // Done, a repeated chunk from either is answered to its sender only.
  EXPECT_EQ(on_chunk(receiver, kOther, other0, 25), (TransferActions{Have{.fid = "sharedwire", .peer = kOther}}));
  EXPECT_EQ(on_chunk(receiver, kSender, mine[0], 26), (TransferActions{Have{.fid = "sharedwire", .peer = kSender}}));
  // One removed, the other is still answered, and a removed one takes no chunk.
  forget_file(receiver, "keptapart1");
  // With keptapart1 forgotten, the other sender's chunk gets no answer at all, while the first
  // sender's still gets Have.
  EXPECT_TRUE(on_chunk(receiver, kOther, other0, 27).empty());
  EXPECT_EQ(on_chunk(receiver, kSender, mine[0], 28), (TransferActions{Have{.fid = "sharedwire", .peer = kSender}}));
}

TEST_F(Engine, OutOfOrderRepeatedAndWrongLengthChunks) {
  const Bytes data = random_bytes(20000, 2);
  const Meta meta = offer("twentyk001", data);
  const auto sent = frames(pump_chunks(sender, out_key(meta.fid, kReceiver)));
  ASSERT_EQ(sent.size(), 3u);
  // Each frame adds 15 bytes around its chunk: 1 + 10 + 4.
  EXPECT_EQ(sent[0].size(), 15u + 8192);
  // The last chunk holds 20000 - 2 × 8192 = 3616 bytes.
  EXPECT_EQ(sent[2].size(), 15u + 3616);
  // A last chunk of the wrong length, and chunks from a stranger, are dropped.
  const Bytes long_last = build_chunk_frame(meta.fid, 2, random_bytes(8192, 3));
  // A full 8192-byte chunk at index 2 is refused because the last chunk must be 3616 bytes.
  EXPECT_TRUE(on_chunk(receiver, kSender, long_last, 20).empty());
  // 0x99 did not announce this file, so its copy of the right chunk is ignored.
  EXPECT_TRUE(on_chunk(receiver, 0x99, sent[2], 20).empty());
  // Arriving first, the last chunk is accepted and acked, and the .part file is created.
  EXPECT_EQ(on_chunk(receiver, kSender, sent[2], 21).size(), 1u);
  // Written once, acknowledged again: with the partial file moved aside, the repeat writes nothing.
  const auto part = recv_dir.path() / "twentyk001.part";
  std::filesystem::rename(part, recv_dir.path() / "aside");
  // Index 2 is already in got, so it is acked again without a write; a write would have recreated
  // the .part that was moved away.
  EXPECT_EQ(on_chunk(receiver, kSender, sent[2], 22),
            (TransferActions{Ack{.fid = meta.fid, .peer = kSender, .index = 2}}));
  EXPECT_FALSE(std::filesystem::exists(part));
  std::filesystem::rename(recv_dir.path() / "aside", part);
  EXPECT_EQ(on_chunk(receiver, kSender, sent[0], 23).size(), 1u);
  const auto last = on_chunk(receiver, kSender, sent[1], 24);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1], TransferAction(Finished{.fid = meta.fid, .peer = kSender}));
  EXPECT_EQ(read_file(recv_dir.path() / meta.fid), data);
  // Completion removes the In but keeps the announcement, which later chunks and announcements
  // still find.
  EXPECT_FALSE(receiver.incoming.contains(meta.fid));
  EXPECT_TRUE(receiver.announced.contains(meta.fid));
  // After completion a repeated chunk finds no transfer and answers that the file is here.
  EXPECT_EQ(on_chunk(receiver, kSender, sent[0], 25), (TransferActions{Have{.fid = meta.fid, .peer = kSender}}));
}

TEST_F(Engine, AnnouncementsResumeRefuseAndAnswerHave) {
  const Bytes data = random_bytes(3 * 8192, 4);
  const Meta meta = offer("resumefile", data);
  const auto sent = frames(pump_chunks(sender, out_key(meta.fid, kReceiver)));
  // Only chunk 1 arrives, so got holds {1}.
  on_chunk(receiver, kSender, sent[1], 20);
  // Repeated while chunks arrive: `got` stays, only `last` moves.
  receiver.dirty = false;
  // The same announcement again returns no actions, keeps got and moves last to 30.
  EXPECT_EQ(note_announcement(receiver, kSender, "1111222233334444", meta, 30), TransferActions{});
  EXPECT_EQ(receiver.incoming[meta.fid].got, (std::set<std::uint32_t>{1}));
  EXPECT_EQ(receiver.incoming[meta.fid].last, 30u);
  on_chunk(receiver, kSender, sent[0], 31);
  on_chunk(receiver, kSender, sent[2], 32);
  ASSERT_TRUE(has_file(recv_dir.path(), meta.fid));
  // Complete here: `Have`, and no new `In`.
  EXPECT_EQ(note_announcement(receiver, kSender, "1111222233334444", meta, 40),
            (TransferActions{Have{.fid = meta.fid, .peer = kSender}}));
  EXPECT_FALSE(receiver.incoming.contains(meta.fid));
  // A peer announcing a file this device made is refused.
  EXPECT_FALSE(note_announcement(sender, kReceiver, "5555666677778888", meta, 40).has_value());
}

TEST_F(Engine, AnnouncementOutsideTheLimitsIsRefused) {
  const Meta good = meta_for("limitfile1", random_bytes(10, 5));
  // Each row changes one field of a valid meta, and both meta_within_limits and note_announcement
  // must refuse the result.
  const std::vector<std::pair<std::string, std::function<void(Meta&)>>> rows = {
      {"id with a dot", [](Meta& m) { m.fid = "limit.file"; }},
      {"chunk count off", [](Meta& m) { m.n = 2; }},
      {"size over the cap",
       [](Meta& m) {
         // The count is recomputed for the larger size, so only the size cap is broken.
         m.size = kMaxFileSize + 1;
         m.n = chunk_count(m.size);
       }},
      {"negative size", [](Meta& m) { m.size = -1; }},
      {"digest in upper case", [](Meta& m) { m.sha[0] = 'A'; }},
      {"empty name", [](Meta& m) { m.name.clear(); }},
      {"long thumb", [](Meta& m) { m.thumb.assign(kThumbMaxUnits + 1, 'T'); }},
      {"long duration", [](Meta& m) { m.dur = kMaxDurationMs + 1; }},
  };
  for (const auto& [name, change] : rows) {
    SCOPED_TRACE(name);
    Meta meta = good;
    change(meta);
    EXPECT_FALSE(meta_within_limits(meta));
    EXPECT_FALSE(note_announcement(receiver, kSender, "1111222233334444", meta, 1).has_value());
  }
  // Refused announcements leave the state empty and clean.
  EXPECT_TRUE(receiver.announced.empty());
  EXPECT_TRUE(receiver.incoming.empty());
  EXPECT_FALSE(receiver.dirty);
  EXPECT_TRUE(meta_within_limits(good));
}

TEST_F(Engine, LeftoverInBesideAFinishedFileIsDropped) {
  // A crash after the file was moved into place and before the state was saved leaves this `In`.
  const Bytes data = random_bytes(100, 5);
  const Meta meta = offer("leftover01", data);
  // The finished file appears while the In still exists, as after such a crash.
  write_file(recv_dir.path() / meta.fid, data);
  ASSERT_TRUE(receiver.incoming.contains(meta.fid));
  receiver.dirty = false;
  // Seeing the file, the announcement answers Have, drops the leftover In and marks the state
  // dirty so the removal gets saved.
  EXPECT_EQ(note_announcement(receiver, kSender, "1111222233334444", meta, 50),
            (TransferActions{Have{.fid = meta.fid, .peer = kSender}}));
  EXPECT_FALSE(receiver.incoming.contains(meta.fid));
  EXPECT_TRUE(receiver.dirty);
  // A late chunk no longer recreates the partial file.
  const Bytes frame = build_chunk_frame(meta.fid, 0, data);
  // The late chunk finds the file and no In, so it is answered with Have and writes no .part.
  EXPECT_EQ(on_chunk(receiver, kSender, frame, 51), (TransferActions{Have{.fid = meta.fid, .peer = kSender}}));
  EXPECT_FALSE(std::filesystem::exists(recv_dir.path() / "leftover01.part"));
}

TEST_F(Engine, DigestFailureThenNewAnnouncement) {
  const Bytes data = random_bytes(9000, 6);
  Meta meta = offer("digestfail", data);
  // The receiver was told another digest.
  Meta wrong = meta;
  wrong.sha = std::string(64, '0');
  // The In made by offer is removed, so the wrong announcement starts a fresh transfer.
  receiver.incoming.clear();
  ASSERT_TRUE(note_announcement(receiver, kSender, "1111222233334444", wrong, 10).has_value());
  const auto sent = frames(pump_chunks(sender, out_key(meta.fid, kReceiver)));
  // 9000 bytes are two chunks; the second completes the data, and the digest check against the
  // zero digest fails.
  on_chunk(receiver, kSender, sent[0], 20);
  const auto last = on_chunk(receiver, kSender, sent[1], 21);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1], TransferAction(Failed{.fid = meta.fid, .peer = kSender}));
  // On failure the .part is removed, no file is made and the In is gone, so a repeated chunk gets
  // no answer.
  EXPECT_FALSE(std::filesystem::exists(recv_dir.path() / "digestfail.part"));
  EXPECT_FALSE(has_file(recv_dir.path(), meta.fid));
  EXPECT_TRUE(on_chunk(receiver, kSender, sent[0], 22).empty());
  // The right announcement starts over with an empty `got`.
  ASSERT_TRUE(note_announcement(receiver, kSender, "1111222233334444", meta, 30).has_value());
  on_chunk(receiver, kSender, sent[0], 31);
  EXPECT_EQ(on_chunk(receiver, kSender, sent[1], 32)[1], TransferAction(Finished{.fid = meta.fid, .peer = kSender}));
  EXPECT_EQ(read_file(recv_dir.path() / meta.fid), data);
}

TEST_F(Engine, ChunkChecksBeforeAnyWrite) {
  const Bytes data = random_bytes(100, 7);
  const Meta meta = offer("checksfile", data);
  const Bytes frame = build_chunk_frame(meta.fid, 0, data);
  // Announced by someone else: the sender's chunks are not taken.
  receiver.announced[meta.fid].from = 0x42;
  EXPECT_TRUE(on_chunk(receiver, kSender, frame, 20).empty());
  receiver.announced[meta.fid].from = kSender;
  // A size out of range (only a hand-edited state holds one).
  receiver.incoming[meta.fid].size = kMaxFileSize + 1;
  EXPECT_TRUE(on_chunk(receiver, kSender, frame, 20).empty());
  receiver.incoming[meta.fid].size = 100;
  // Index 1 is out of range for a 100-byte, one-chunk file.
  EXPECT_TRUE(on_chunk(receiver, kSender, build_chunk_frame(meta.fid, 1, {}), 20).empty());
  // Three bytes are too few to hold a frame.
  EXPECT_TRUE(on_chunk(receiver, kSender, Bytes{1, 2, 3}, 20).empty());
  // None of the refused chunks created a .part file.
  EXPECT_FALSE(std::filesystem::exists(recv_dir.path() / "checksfile.part"));
  // With every field restored, the same frame finishes the transfer.
  EXPECT_EQ(on_chunk(receiver, kSender, frame, 21)[1], TransferAction(Finished{.fid = meta.fid, .peer = kSender}));
}

TEST_F(Engine, FileDoneAndForget) {
  const Bytes data = random_bytes(100, 8);
  const Meta meta = offer("forgetfile", data);
  // Two more Outs to peer 0x77: one for the same file and one for another file.
  sender.outgoing[out_key(meta.fid, 0x77)] = Out{.peer = 0x77, .fid = meta.fid, .n = 1};
  sender.outgoing[out_key("forgetfilf", 0x77)] = Out{.peer = 0x77, .fid = "forgetfilf", .n = 1};
  sender.dirty = false;
  // The first call changes the state, marking it dirty, and reports Delivered to 0x77.
  EXPECT_EQ(on_file_done(sender, 0x77, meta.fid), (TransferActions{Delivered{.fid = meta.fid, .peer = 0x77}}));
  EXPECT_TRUE(sender.dirty);
  sender.dirty = false;
  // A repeated done still reports Delivered but changes nothing, so dirty stays false.
  EXPECT_EQ(on_file_done(sender, 0x77, meta.fid), (TransferActions{Delivered{.fid = meta.fid, .peer = 0x77}}));
  EXPECT_FALSE(sender.dirty);
  sender.outgoing[out_key(meta.fid, 0x78)] = Out{.peer = 0x78, .fid = meta.fid, .n = 1};
  // Forgetting a file drops its Out for every peer, removes it from mine, deletes the file and
  // leaves a .gone marker.
  forget_file(sender, meta.fid);
  EXPECT_EQ(sender.outgoing.size(), 1u);  // only the other file's transfer is left
  EXPECT_TRUE(sender.outgoing.contains(out_key("forgetfilf", 0x77)));
  EXPECT_FALSE(sender.mine.contains(meta.fid));
  EXPECT_TRUE(is_gone(send_dir.path(), meta.fid));
  EXPECT_FALSE(has_file(send_dir.path(), meta.fid));

  forget_file(receiver, meta.fid);
  EXPECT_TRUE(receiver.incoming.empty());
  EXPECT_TRUE(receiver.announced.empty());
  // After forgetting, the same announcement is refused, and a chunk of the file gets no answer.
  EXPECT_FALSE(note_announcement(receiver, kSender, "1111222233334444", meta, 30).has_value());
  EXPECT_TRUE(on_chunk(receiver, kSender, build_chunk_frame(meta.fid, 0, data), 30).empty());
  EXPECT_TRUE(receiver.announced.empty());

  // An id breaking the rule touches neither the disk nor the state.
  State other;
  other.folder = recv_dir.path();
  // abcdefg has seven characters, one short of the id rule.
  other.mine.insert("abcdefg");
  forget_file(other, "abcdefg");
  EXPECT_TRUE(other.mine.contains("abcdefg"));
  EXPECT_FALSE(other.dirty);
  EXPECT_FALSE(std::filesystem::exists(recv_dir.path() / "abcdefg.gone"));
}

TEST_F(Engine, WipeEmptiesFolderAndStateButLeavesSubFolders) {
  offer("wipefile01", random_bytes(10, 9));
  // A state file and a sub-folder with content, to show which of them wipe removes.
  write_file(recv_dir.path() / ".transfers.json", as_bytes("{}"));
  std::filesystem::create_directory(recv_dir.path() / ".open");
  write_file(recv_dir.path() / ".open" / "keep", as_bytes("x"));
  receiver.mine.insert("minefile01");
  // Wipe clears every collection, leaves dirty false and deletes the state file, while .open and
  // its file stay.
  wipe_transfers(receiver);
  EXPECT_TRUE(receiver.incoming.empty());
  EXPECT_TRUE(receiver.announced.empty());
  EXPECT_TRUE(receiver.mine.empty());
  EXPECT_FALSE(receiver.dirty);
  EXPECT_FALSE(std::filesystem::exists(recv_dir.path() / ".transfers.json"));
  EXPECT_TRUE(std::filesystem::exists(recv_dir.path() / ".open" / "keep"));
}

// now_ms counts milliseconds, so a count in seconds or a clock stuck at zero would fall far below
// this bound.
TEST(NowMs, IsAfterTheEpoch) { EXPECT_GT(now_ms(), 1'600'000'000'000); }

}  // namespace
}  // namespace korvane::core
