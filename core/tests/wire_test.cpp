/*
 * Pins down the byte layouts and limits of the link's wire formats: the 24-byte frame header, the
 * whole-or-piece fragments a frame is cut into for one write, the reassembly table that joins
 * pieces back into frames, route updates and card requests. Most tests encode values, check the
 * exact bytes or sizes, then decode them back and re-encode to the same bytes. Table-driven suites
 * list rejected inputs with the error code each must give. Reassembly tests drive one
 * ReassemblyTable through reassemble_fragment with a caller-supplied time in milliseconds, which
 * is how ageing out and the 64-id limit are exercised.
 */
#include "korvane/core/wire.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace korvane::core {
namespace {

// Fills with (i * 7 + 3) mod 256, giving bytes 3, 10, 17 and so on. Pieces rejoined in the wrong
// order or at the wrong offset then differ from the frame, which a zero-filled buffer would not
// show.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// Reduces fragments to their lengths, so a table row can state the expected cut as a short list.
std::vector<std::size_t> sizes_of(const std::vector<Bytes>& fragments) {
  std::vector<std::size_t> out;
  for (const Bytes& f : fragments) out.push_back(f.size());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sequence comparison

TEST(IsNewerU16, ComparesCircularly) {
  // A value is newer when it lies 1 to 32767 steps ahead modulo 65536. 0 is one step past 65535;
  // 32768 ahead of 0 is half the circle and counts as not newer; equal values are never newer.
  EXPECT_TRUE(is_newer_u16(1, 0));
  EXPECT_TRUE(is_newer_u16(0, 65535));
  EXPECT_FALSE(is_newer_u16(65535, 0));
  EXPECT_FALSE(is_newer_u16(32768, 0));
  EXPECT_TRUE(is_newer_u16(32767, 0));
  EXPECT_FALSE(is_newer_u16(7, 7));
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST(EncodeFrame, LaysOutTheHeaderBigEndian) {
  const Bytes frame =
      encode_frame(FrameKind::kFlooded, 8, 3, 0x0102030405060708ull, 0x1112131415161718ull, 0xA1A2A3A4u, Bytes{9, 9});
  // Version 2, kind byte (6 for kFlooded), ttl, hops, 8-byte destination, 8-byte source and 4-byte
  // id, each most significant byte first, then the payload unchanged: 24 header bytes plus 2.
  const Bytes want{2,    6,    8,    3,    1,    2,    3,    4,    5,    6,    7,    8, 0x11,
                   0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0xA1, 0xA2, 0xA3, 0xA4, 9, 9};
  EXPECT_EQ(frame, want);
  auto decoded = decode_frame(frame);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header.kind, FrameKind::kFlooded);
  EXPECT_EQ(decoded->header.ttl, 8);
  EXPECT_EQ(decoded->header.hops, 3);
  EXPECT_EQ(decoded->header.destination, 0x0102030405060708ull);
  EXPECT_EQ(decoded->header.source, 0x1112131415161718ull);
  EXPECT_EQ(decoded->header.id, 0xA1A2A3A4u);
  EXPECT_EQ(decoded->payload, (Bytes{9, 9}));
  // Re-encoding the decoded form must give identical bytes, so no header field is dropped or
  // altered on the way through.
  EXPECT_EQ(encode_frame(*decoded), frame);
}

// One rejected input: its test name, the bytes, and the error code decode_frame must report.
struct BadFrame {
  std::string name;
  Bytes bytes;
  Errc want;
};
class DecodeFrameRejects : public testing::TestWithParam<BadFrame> {};
TEST_P(DecodeFrameRejects, WithTheExpectedError) {
  auto r = decode_frame(GetParam().bytes);
  ASSERT_FALSE(r.has_value());
  // The error's detail text is printed on failure to show which check fired.
  EXPECT_EQ(r.error().code, GetParam().want) << r.error().detail;
}
// Builds a routed frame of exactly `size` bytes, with the payload filling the room past the
// 24-byte header. A size under 24 encodes a bare header and truncates it; 23 keeps all but the
// last id byte. The first byte is then overwritten with the given version.
Bytes frame_of_size(std::size_t size, std::uint8_t version = 2) {
  Bytes b = encode_frame(FrameKind::kRouted, 1, 0, 1, 2, 3, Bytes(size >= 24 ? size - 24 : 0));
  b.resize(size);
  b[0] = version;
  return b;
}
// Frames shorter than the 24-byte header are truncated, any version other than 2 is malformed, and
// 32769 bytes, one past the limit, is too large.
INSTANTIATE_TEST_SUITE_P(Table, DecodeFrameRejects,
                         testing::Values(BadFrame{"Empty", {}, Errc::kTruncated},
                                         BadFrame{"TwentyThreeBytes", frame_of_size(23), Errc::kTruncated},
                                         BadFrame{"Version1", frame_of_size(24, 1), Errc::kMalformed},
                                         BadFrame{"Version3", frame_of_size(24, 3), Errc::kMalformed},
                                         BadFrame{"OverLimit", frame_of_size(32769), Errc::kTooLarge}),
                         [](const auto& i) { return i.param.name; });

// 24 and 32768 bytes are the shortest and longest accepted frames. The kind byte is not checked,
// so 7 still decodes.
TEST(DecodeFrame, AcceptsTheLengthLimitsAndAnyKind) {
  EXPECT_TRUE(decode_frame(frame_of_size(24)).has_value());
  EXPECT_TRUE(decode_frame(frame_of_size(32768)).has_value());
  Bytes kind7 = frame_of_size(30);
  kind7[1] = 7;
  auto header = decode_frame_header(kind7);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(static_cast<int>(header->kind), 7);
}

// Hops 254 becomes 255 and ttl 9 becomes 4, while destination, source, id and payload stay
// byte-identical.
TEST(RewriteFrameHeader, ChangesOnlyKindTtlAndHops) {
  const Bytes frame = encode_frame(FrameKind::kRouted, 9, 254, 5, 6, 7, Bytes{1, 2, 3});
  const Bytes out = rewrite_frame_header(frame, FrameKind::kFlooded, 4, 255);
  EXPECT_EQ(out, encode_frame(FrameKind::kFlooded, 4, 255, 5, 6, 7, Bytes{1, 2, 3}));
}

// ---------------------------------------------------------------------------------------------
// Fragments: cutting

struct CutRow {
  // One cutting case: frame_size bytes of pattern, cut for writes of write_size, with the expected
  // length of each fragment in order.
  std::string name;
  std::size_t frame_size;
  std::uint64_t write_size;
  std::vector<std::size_t> fragment_sizes;  // empty: not sent
};
class CutFrame : public testing::TestWithParam<CutRow> {};
TEST_P(CutFrame, GivesTheExpectedFragments) {
  const CutRow& row = GetParam();
  const Bytes frame = pattern(row.frame_size);
  const auto fragments = cut_frame(frame, row.write_size, 0x01020304);
  EXPECT_EQ(sizes_of(fragments), row.fragment_sizes);
  // can_cut_frame must answer true exactly when cut_frame yields fragments.
  EXPECT_EQ(can_cut_frame(row.frame_size, row.write_size), !row.fragment_sizes.empty());
  // Whatever was sent reassembles to the frame.
  if (fragments.empty()) return;
  ReassemblyTable table;
  std::optional<Bytes> out;
  for (const Bytes& f : fragments) {
    EXPECT_FALSE(out.has_value());
    // No fragment may exceed the write size, nor 512 bytes when the write size is larger.
    EXPECT_LE(f.size(), std::min<std::uint64_t>(row.write_size, 512));
    // Time 0 for every piece keeps ageing out of play. The frame must appear only with the last
    // fragment.
    out = reassemble_fragment(table, f, 0);
  }
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, frame);
  EXPECT_TRUE(table.empty());
}
// A frame that fits beside one tag byte goes whole, so 19 bytes become a 20-byte fragment.
// Otherwise each piece carries a 7-byte head, leaving write size minus 7 for frame bytes. At write
// size 20 that is 13, so a 20-byte frame splits 13 + 7 into fragments of 20 and 14. 3315 = 255 ×
// 13 is the largest frame a one-byte count allows, so 3316 is not sent. Write sizes above 512 act
// as 512.
INSTANTIATE_TEST_SUITE_P(
    Table, CutFrame,
    testing::Values(CutRow{"Write20Frame19Whole", 19, 20, {20}}, CutRow{"Write20Frame20TwoPieces", 20, 20, {20, 14}},
                    CutRow{"Write20Frame3315Fits", 3315, 20, std::vector<std::size_t>(255, 20)},
                    CutRow{"Write20Frame3316NotSent", 3316, 20, {}}, CutRow{"Write512Frame511Whole", 511, 512, {512}},
                    CutRow{"Write512Frame512TwoPieces", 512, 512, {512, 14}},
                    CutRow{"Write600ClampsTo512", 512, 600, {512, 14}}, CutRow{"WriteSize19NotSent", 5, 19, {}},
                    CutRow{"Frame32769NotSent", 32769, 512, {}}, CutRow{"EmptyFrameWhole", 0, 20, {1}}),
    [](const auto& i) { return i.param.name; });

// 32768 bytes at 505 per piece: 64 full pieces hold 32320 and the 65th holds the remaining 448.
TEST(CutFrame, MaximalFrameTakes65PiecesAtWriteSize512) {
  const Bytes frame = pattern(32768);
  const auto fragments = cut_frame(frame, 512, 77);
  ASSERT_EQ(fragments.size(), 65u);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    auto piece = decode_fragment(fragments[i]);
    ASSERT_TRUE(piece.has_value());
    const auto& p = std::get<FramePiece>(*piece);
    EXPECT_EQ(p.id, 77u);
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.count, 65);
    EXPECT_EQ(p.bytes.size(), i + 1 < fragments.size() ? 505u : 32768u - 64 * 505);
  }
  // Pieces may arrive in any order.
  ReassemblyTable table;
  std::optional<Bytes> out;
  // Feeding the pieces last to first checks that arrival order does not matter.
  for (std::size_t i = fragments.size(); i-- > 0;) out = reassemble_fragment(table, fragments[i], 5);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, frame);
}

// The write size is the MTU less 3, held between 20 and 512. 24 gives 21, 185 gives 182 and 515
// gives 512; anything at or under 23, including 0 and 2, gives 20.
TEST(WriteSizeForMtu, ClampsTo20Through512) {
  EXPECT_EQ(write_size_for_mtu(0), 20u);
  EXPECT_EQ(write_size_for_mtu(2), 20u);
  EXPECT_EQ(write_size_for_mtu(23), 20u);
  EXPECT_EQ(write_size_for_mtu(24), 21u);
  EXPECT_EQ(write_size_for_mtu(185), 182u);
  EXPECT_EQ(write_size_for_mtu(515), 512u);
  EXPECT_EQ(write_size_for_mtu(600), 512u);
}

// ---------------------------------------------------------------------------------------------
// Fragments: decoding and reassembly

Bytes piece(std::uint32_t id, std::uint8_t index, std::uint8_t count, Bytes bytes) {
  // Encodes a piece directly, so tests can make ids, indices and counts that cut_frame would never
  // produce.
  return encode_fragment(FramePiece{.id = id, .index = index, .count = count, .bytes = std::move(bytes)});
}

struct BadFragment {
  std::string name;
  Bytes bytes;
  Errc want;
};
class DecodeFragmentRejects : public testing::TestWithParam<BadFragment> {};
TEST_P(DecodeFragmentRejects, WithTheExpectedError) {
  auto r = decode_fragment(GetParam().bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, GetParam().want) << r.error().detail;
  ReassemblyTable table;
  // A fragment that fails to decode must not leave a partial entry in the table.
  EXPECT_FALSE(reassemble_fragment(table, GetParam().bytes, 0).has_value());
  EXPECT_TRUE(table.empty());
}
// A piece needs the full 7-byte head (tag, 4-byte id, index, count), so 6 bytes are truncated. An
// index at or past count, a count of 0, or a tag other than 0 or 1 is malformed. More than 512
// bytes is too large.
INSTANTIATE_TEST_SUITE_P(Table, DecodeFragmentRejects,
                         testing::Values(BadFragment{"Empty", {}, Errc::kTruncated},
                                         BadFragment{"SixBytePiece", {1, 0, 0, 0, 1, 0}, Errc::kTruncated},
                                         BadFragment{"IndexEqualsCount", piece(1, 2, 2, {5}), Errc::kMalformed},
                                         BadFragment{"IndexAboveCount", piece(1, 9, 2, {5}), Errc::kMalformed},
                                         BadFragment{"CountZero", piece(1, 0, 0, {5}), Errc::kMalformed},
                                         BadFragment{"UnknownTag", {2, 1, 2, 3}, Errc::kMalformed},
                                         BadFragment{"Over512", Bytes(513, 0), Errc::kTooLarge}),
                         [](const auto& i) { return i.param.name; });

TEST(DecodeFragment, RoundTripsBothForms) {
  const LinkFragment whole = WholeFrame{.frame = {1, 2, 3}};
  const LinkFragment p = FramePiece{.id = 0xDEADBEEF, .index = 1, .count = 3, .bytes = {4, 5}};
  for (const LinkFragment& f : {whole, p}) {
    auto decoded = decode_fragment(encode_fragment(f));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(encode_fragment(*decoded), encode_fragment(f));
  }
  // Piece layout: tag 1, the id most significant byte first, index, count, then the frame bytes.
  EXPECT_EQ(encode_fragment(p), (Bytes{1, 0xDE, 0xAD, 0xBE, 0xEF, 1, 3, 4, 5}));
}

TEST(ReassembleFragment, WholeFragmentOfOneByteGivesAnEmptyFrame) {
  ReassemblyTable table;
  // A whole fragment is tag 0 followed by the frame. A lone tag byte gives an empty frame, and 512
  // bytes give a 511-byte frame.
  auto out = reassemble_fragment(table, Bytes{0}, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  // A 512-byte whole fragment is still accepted.
  out = reassemble_fragment(table, Bytes(512, 0), 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 511u);
}

TEST(ReassembleFragment, RepeatedIndexKeepsTheNewerPieceAndCountsItOnce) {
  ReassemblyTable table;
  EXPECT_FALSE(reassemble_fragment(table, piece(9, 0, 2, Bytes(300, 1)), 0));
  EXPECT_FALSE(reassemble_fragment(table, piece(9, 0, 2, {7, 7}), 0));
  // total counts bytes held. The 300-byte piece was replaced by the 2-byte one, so the entry holds
  // 2, not 302.
  EXPECT_EQ(table.at(9).total, 2u);
  auto out = reassemble_fragment(table, piece(9, 1, 2, {8}), 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (Bytes{7, 7, 8}));
}

TEST(ReassembleFragment, PieceThatWouldOverflowDiscardsThePartialFrame) {
  ReassemblyTable table;
  // 64 pieces of 505 bytes make 32320; a 65th of 448 reaches exactly 32768 and a 449 overflows.
  for (std::uint8_t i = 0; i < 64; ++i) EXPECT_FALSE(reassemble_fragment(table, piece(4, i, 66, Bytes(505, i)), 0));
  // This piece would raise id 4's held bytes to 32769. The whole entry is dropped, not just the
  // piece, even though a count of 66 could not have completed here anyway.
  EXPECT_FALSE(reassemble_fragment(table, piece(4, 64, 66, Bytes(449, 0)), 0));
  EXPECT_TRUE(table.empty());
  // Replacing a piece counts the difference only: staying at 32768 is fine.
  for (std::uint8_t i = 0; i < 64; ++i) EXPECT_FALSE(reassemble_fragment(table, piece(5, i, 65, Bytes(505, i)), 0));
  // Replacing index 0 with another 505 bytes keeps the total at 32320, so the final 448 still fit
  // exactly.
  EXPECT_FALSE(reassemble_fragment(table, piece(5, 0, 65, Bytes(505, 9)), 0));
  auto out = reassemble_fragment(table, piece(5, 64, 65, Bytes(448, 0)), 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 32768u);
}

TEST(ReassembleFragment, CountMismatchDiscardsThePartialFrame) {
  ReassemblyTable table;
  EXPECT_FALSE(reassemble_fragment(table, piece(3, 0, 3, {1}), 0));
  // This piece claims 2 pieces where the first claimed 3. The mismatch drops id 3's entry rather
  // than picking either count.
  EXPECT_FALSE(reassemble_fragment(table, piece(3, 1, 2, {2}), 0));
  EXPECT_TRUE(table.empty());
  // The id starts afresh with the next piece.
  EXPECT_FALSE(reassemble_fragment(table, piece(3, 1, 2, {2}), 0));
  EXPECT_EQ(reassemble_fragment(table, piece(3, 0, 2, {1}), 0), (Bytes{1, 2}));
}

TEST(ReassembleFragment, SixtyFifthIdWaitsForARoomToFree) {
  ReassemblyTable table;
  // At time 1000 each of ids 0 to 63 holds half a frame, filling all 64 entries.
  for (std::uint32_t id = 0; id < 64; ++id) EXPECT_FALSE(reassemble_fragment(table, piece(id, 0, 2, {1}), 1000));
  // A new id while the table is full is dropped, not queued, and evicts nothing.
  EXPECT_FALSE(reassemble_fragment(table, piece(64, 0, 2, {1}), 1000));
  EXPECT_EQ(table.size(), 64u);
  EXPECT_FALSE(table.contains(64));
  // Completing one makes room.
  EXPECT_TRUE(reassemble_fragment(table, piece(0, 1, 2, {2}), 1000));
  // Id 64's first piece must be sent again once room appears, because the earlier refusal kept
  // nothing.
  EXPECT_FALSE(reassemble_fragment(table, piece(64, 0, 2, {1}), 1000));
  EXPECT_TRUE(table.contains(64));
  // A piece for an id that is already pending is still taken while full.
  EXPECT_TRUE(reassemble_fragment(table, piece(64, 1, 2, {2}), 1000));
}

TEST(ReassembleFragment, PartialFramesAgeOutAfterThirtySeconds) {
  ReassemblyTable table;
  for (std::uint32_t id = 0; id < 64; ++id) EXPECT_FALSE(reassemble_fragment(table, piece(id, 0, 2, {1}), 1000));
  // 29.999 s later they are still there, so a new id is refused.
  EXPECT_FALSE(reassemble_fragment(table, piece(100, 0, 2, {1}), 30999));
  EXPECT_FALSE(table.contains(100));
  // At 30 s they are swept before the notification is looked at, even a malformed one.
  EXPECT_FALSE(reassemble_fragment(table, Bytes{}, 31000));
  EXPECT_TRUE(table.empty());
  // A late second half no longer completes its frame.
  EXPECT_FALSE(reassemble_fragment(table, piece(1, 1, 2, {2}), 31000));
  EXPECT_EQ(table.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Route updates

RouteUpdate two_entry_update() {
  // Exercises the ends of each field: a multi-byte peer id with metric 0, then sequence 65535,
  // metric 255 and a two-byte card version.
  return RouteUpdate{.full_table = true,
                     .entries = {{.peer_id = 0x0102030405060708ull, .sequence = 0x0A0B, .metric = 0, .card_version = 7},
                                 {.peer_id = 42, .sequence = 65535, .metric = 255, .card_version = 0x1234}}};
}

TEST(EncodeRouteUpdate, LaysOutEntriesOfThirteenBytes) {
  const Bytes payload = encode_route_update(two_entry_update());
  ASSERT_EQ(payload.size(), 3u + 2 * 13);
  const Bytes head(payload.begin(), payload.begin() + 16);
  // Flag 1 for a full table and a two-byte count of 2, then entry one as peer id (8 bytes),
  // sequence (2), metric (1) and card version (2).
  EXPECT_EQ(head, (Bytes{1, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0, 0, 7}));
  auto decoded = decode_route_update(payload);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->full_table);
  ASSERT_EQ(decoded->entries.size(), 2u);
  EXPECT_EQ(decoded->entries[1].peer_id, 42u);
  EXPECT_EQ(decoded->entries[1].sequence, 65535);
  EXPECT_EQ(decoded->entries[1].metric, 255);
  EXPECT_EQ(decoded->entries[1].card_version, 0x1234);
  EXPECT_EQ(encode_route_update(*decoded), payload);
}

TEST(DecodeRouteUpdate, CountTwoNeedsTwentyNineBytes) {
  Bytes payload = encode_route_update(two_entry_update());
  payload.push_back(0xEE);  // trailing bytes are ignored
  ASSERT_TRUE(decode_route_update(payload).has_value());
  // 3 header bytes plus 2 × 13 is 29, the least that decodes; one byte fewer is truncated.
  payload.resize(29);
  ASSERT_TRUE(decode_route_update(payload).has_value());
  payload.resize(28);
  auto r = decode_route_update(payload);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Errc::kTruncated);
}

TEST(DecodeRouteUpdate, HeaderLimits) {
  // Fewer than 3 bytes cannot hold the flag byte and the two-byte count.
  for (std::size_t size : {0u, 1u, 2u}) {
    auto r = decode_route_update(Bytes(size, 0));
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().code, Errc::kTruncated);
  }
  // A count of 0 is a valid, empty update.
  auto empty = decode_route_update(Bytes{0, 0, 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->full_table);
  // Only flag 1 marks a full table.
  auto flag2 = decode_route_update(Bytes{2, 0, 0});
  ASSERT_TRUE(flag2.has_value());
  EXPECT_FALSE(flag2->full_table);
}

// ---------------------------------------------------------------------------------------------
// Card requests

TEST(DecodeCardRequest, ReadsAtMost64IdsAndIgnoresTrailingBytes) {
  std::vector<std::uint64_t> ids(70);
  // The ids start from a value whose top byte is set, so a byte-order slip changes them.
  std::iota(ids.begin(), ids.end(), 0x0100000000000000ull);
  Bytes payload = encode_card_request(ids);
  payload.push_back(1);
  const auto read = decode_card_request(payload);
  // Only the first 64 of the 70 ids come back; the ids after them and the extra trailing byte are
  // not returned.
  ASSERT_EQ(read.size(), 64u);
  EXPECT_EQ(read.front(), ids.front());
  EXPECT_EQ(read.back(), ids[63]);
  // Ids are bare 8-byte values with no count in front. 7 bytes hold none, and 9 bytes give the
  // single id 5 with the last byte ignored.
  EXPECT_TRUE(decode_card_request(Bytes(7, 1)).empty());
  EXPECT_EQ(decode_card_request(Bytes{0, 0, 0, 0, 0, 0, 0, 5, 9}), (std::vector<std::uint64_t>{5}));
}

}  // namespace
}  // namespace korvane::core
