/*
 * Defines the byte layouts peers exchange: mesh frames with a fixed big-endian header, link
 * fragments that carry a frame whole or in numbered pieces, route update tables and lists of card
 * request ids. A sender sizes writes with write_size_for_mtu and splits frames with cut_frame. A
 * receiver passes each notification to reassemble_fragment, which keeps partial frames in a
 * ReassemblyTable owned by the caller, keyed by fragment id, until every piece has arrived or the
 * entry ages out. Decoders compare lengths first and then dereference the reader results without
 * checking each read.
 */
#include "korvane/core/wire.hpp"

#include <algorithm>
#include <cassert>

namespace korvane::core {

// Serial-number comparison modulo 2^16: a is newer when a - b, read as signed, is 1 to 32767. For
// a = 1 and b = 65535 the difference is 2, so a is newer. Equal values, or values exactly 32768
// apart, are not newer either way.
bool is_newer_u16(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) >= 1;
}

// ---------------------------------------------------------------------------------------------
// Mesh frames

Bytes encode_frame(FrameKind kind, std::uint8_t ttl, std::uint8_t hops, std::uint64_t destination, std::uint64_t source,
                   std::uint32_t id, ByteView payload) {
  // Writes 24 header bytes before the payload: version, kind, ttl and hops as single bytes, then
  // destination and source as 8 bytes each and id as 4. decode_frame_header reads them back in the
  // same order.
  Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  append_u8(out, kFrameVersion);
  append_u8(out, static_cast<std::uint8_t>(kind));
  append_u8(out, ttl);
  append_u8(out, hops);
  append_u64_be(out, destination);
  append_u64_be(out, source);
  append_u32_be(out, id);
  append_bytes(out, payload);
  return out;
}

Bytes encode_frame(const MeshFrame& frame) {
  const FrameHeader& h = frame.header;
  return encode_frame(h.kind, h.ttl, h.hops, h.destination, h.source, h.id, frame.payload);
}

// Checks run in this order: short input gives kTruncated, oversize gives kTooLarge, then the
// version byte. The kind byte is cast without checking it against known kinds.
Result<FrameHeader> decode_frame_header(ByteView bytes) {
  if (bytes.size() < kFrameHeaderSize) return fail(Errc::kTruncated, "frame shorter than its header");
  if (bytes.size() > kMaxFrameSize) return fail(Errc::kTooLarge, "frame over 32768 bytes");
  if (bytes[0] != kFrameVersion) return fail(Errc::kMalformed, "frame version");
  ByteReader r{bytes.subspan(1)};
  // The length check above covers every read below.
  FrameHeader h{.kind = static_cast<FrameKind>(*read_u8(r)), .ttl = *read_u8(r), .hops = *read_u8(r)};
  h.destination = *read_u64_be(r);
  h.source = *read_u64_be(r);
  h.id = *read_u32_be(r);
  return h;
}

Result<MeshFrame> decode_frame(ByteView bytes) {
  FrameHeader header = KOR_TRY(decode_frame_header(bytes));
  // The payload is every byte after the header and may be empty.
  const ByteView payload = bytes.subspan(kFrameHeaderSize);
  return MeshFrame{.header = header, .payload = Bytes(payload.begin(), payload.end())};
}

// Copies the frame and overwrites only bytes 1 to 3. Version, addresses, id and payload stay byte
// for byte, so a forwarder can change ttl and hops without decoding the frame.
Bytes rewrite_frame_header(ByteView frame, FrameKind kind, std::uint8_t ttl, std::uint8_t hops) {
  assert(frame.size() >= kFrameHeaderSize);
  Bytes out(frame.begin(), frame.end());
  out[1] = static_cast<std::uint8_t>(kind);
  out[2] = ttl;
  out[3] = hops;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Link fragments

Bytes encode_fragment(const LinkFragment& fragment) {
  Bytes out;
  // A whole fragment is the tag byte followed by the frame. A piece adds a 4-byte id, an index
  // byte and a count byte before its bytes.
  if (const auto* whole = std::get_if<WholeFrame>(&fragment)) {
    out.reserve(1 + whole->frame.size());
    append_u8(out, kWholeFragmentTag);
    append_bytes(out, whole->frame);
    return out;
  }
  const auto& piece = std::get<FramePiece>(fragment);
  out.reserve(kPieceHeaderSize + piece.bytes.size());
  append_u8(out, kPieceFragmentTag);
  append_u32_be(out, piece.id);
  append_u8(out, piece.index);
  append_u8(out, piece.count);
  append_bytes(out, piece.bytes);
  return out;
}

Result<LinkFragment> decode_fragment(ByteView notification) {
  if (notification.empty()) return fail(Errc::kTruncated, "empty fragment");
  if (notification.size() > kMaxFragmentSize) return fail(Errc::kTooLarge, "fragment over 512 bytes");
  if (notification[0] == kWholeFragmentTag) {
    const ByteView frame = notification.subspan(1);
    // A whole fragment with nothing after the tag decodes to an empty frame.
    return LinkFragment{WholeFrame{.frame = Bytes(frame.begin(), frame.end())}};
  }
  if (notification[0] != kPieceFragmentTag) return fail(Errc::kMalformed, "fragment tag");
  // This length check covers the reads of id, index and count below; the bytes left after them
  // become the piece, which may be empty.
  if (notification.size() < kPieceHeaderSize) return fail(Errc::kTruncated, "piece header");
  ByteReader r{notification.subspan(1)};
  FramePiece piece{.id = *read_u32_be(r), .index = *read_u8(r), .count = *read_u8(r)};
  if (piece.index >= piece.count) return fail(Errc::kMalformed, "piece index beyond its count");
  piece.bytes.assign(r.rest.begin(), r.rest.end());
  return LinkFragment{std::move(piece)};
}

std::uint64_t write_size_for_mtu(std::uint16_t mtu) {
  // The guard keeps mtu - 3u from wrapping when mtu is 3 or less. Those values give 0, which the
  // clamp raises to kMinWriteSize, while mtu 23 gives 20 before clamping.
  const std::uint64_t size = mtu > 3 ? mtu - 3u : 0u;
  return std::clamp<std::uint64_t>(size, kMinWriteSize, kMaxFragmentSize);
}

namespace {

std::size_t piece_capacity(std::uint64_t write_size) {
  // Needs a write size of at least kPieceHeaderSize, or the subtraction wraps. can_cut_frame
  // checks kMinWriteSize before it is called.
  return static_cast<std::size_t>(std::min<std::uint64_t>(write_size, kMaxFragmentSize)) - kPieceHeaderSize;
}

}  // namespace

bool can_cut_frame(std::size_t frame_size, std::uint64_t write_size) {
  if (frame_size > kMaxFrameSize || write_size < kMinWriteSize) return false;
  const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(write_size, kMaxFragmentSize));
  // Strictly less than, because the whole-fragment tag adds one byte: a frame of c - 1 bytes
  // becomes a write of exactly c.
  if (frame_size < c) return true;
  const std::size_t p = piece_capacity(write_size);
  // Ceiling division: with p = 90, a 200-byte frame needs (200 + 89) / 90 = 3 pieces.
  return (frame_size + p - 1) / p <= kMaxPieces;
}

std::vector<Bytes> cut_frame(ByteView frame, std::uint64_t write_size, std::uint32_t fragment_id) {
  std::vector<Bytes> out;
  // An empty result means the frame cannot be sent at this write size.
  if (!can_cut_frame(frame.size(), write_size)) return out;
  const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(write_size, kMaxFragmentSize));
  if (frame.size() < c) {
    Bytes whole;
    whole.reserve(1 + frame.size());
    append_u8(whole, kWholeFragmentTag);
    append_bytes(whole, frame);
    out.push_back(std::move(whole));
    return out;
  }
  const std::size_t p = piece_capacity(write_size);
  // Using the same numbers as can_cut_frame, the pieces hold 90, 90 and 20 bytes. The last piece
  // takes whatever remains.
  const std::size_t count = (frame.size() + p - 1) / p;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * p;
    const std::size_t length = std::min(p, frame.size() - begin);
    Bytes piece;
    piece.reserve(kPieceHeaderSize + length);
    append_u8(piece, kPieceFragmentTag);
    // Every piece of one frame carries the same fragment_id, which is how reassemble_fragment
    // groups them.
    append_u32_be(piece, fragment_id);
    append_u8(piece, static_cast<std::uint8_t>(i));
    append_u8(piece, static_cast<std::uint8_t>(count));
    append_bytes(piece, frame.subspan(begin, length));
    out.push_back(std::move(piece));
  }
  return out;
}

namespace {

void sweep_old_partials(ReassemblyTable& table, std::uint64_t now_ms) {
  std::erase_if(table, [now_ms](const auto& entry) {
    const std::uint64_t started = entry.second.started;
    // The now_ms >= started guard keeps an entry when the clock has gone backwards, instead of
    // letting the unsigned difference wrap to a huge age.
    return now_ms >= started && now_ms - started >= kPartialFrameLifetimeMs;
  });
}

}  // namespace

std::optional<Bytes> reassemble_fragment(ReassemblyTable& table, ByteView notification, std::uint64_t now_ms) {
  // Sweeping on every call, even for notifications refused below, removes stale partials without a
  // separate timer.
  sweep_old_partials(table, now_ms);
  if (notification.empty() || notification.size() > kMaxFragmentSize) return std::nullopt;
  if (notification[0] == kWholeFragmentTag) {
    const ByteView frame = notification.subspan(1);
    // Whole frames go straight back and never touch the table.
    return Bytes(frame.begin(), frame.end());
  }
  if (notification[0] != kPieceFragmentTag || notification.size() < kPieceHeaderSize) return std::nullopt;
  ByteReader r{notification.subspan(1)};
  const std::uint32_t id = *read_u32_be(r);
  const std::uint8_t index = *read_u8(r);
  const std::uint8_t count = *read_u8(r);
  if (index >= count) return std::nullopt;
  const ByteView piece = r.rest;

  auto it = table.find(id);
  if (it == table.end()) {
    // When the table is full, new ids are dropped but pieces of frames already in progress are
    // still taken.
    if (table.size() >= kMaxPartialFrames) return std::nullopt;
    it = table.emplace(id, PartialFrame{.slots = std::vector<std::optional<Bytes>>(count), .started = now_ms}).first;
  } else if (it->second.slots.size() != count) {
    table.erase(it);
    return std::nullopt;
  }
  PartialFrame& partial = it->second;
  std::optional<Bytes>& slot = partial.slots[index];
  // Tracks the sum of all filled slots. A repeated index replaces its slot, so the old size is
  // taken off: a total of 120 with a 50-byte slot replaced by 60 bytes gives 130.
  const std::uint64_t total = partial.total - (slot ? slot->size() : 0) + piece.size();
  // A partial frame that would grow past kMaxFrameSize is dropped entirely, not only the offending
  // piece.
  if (total > kMaxFrameSize) {
    table.erase(it);
    return std::nullopt;
  }
  partial.total = total;
  slot.emplace(piece.begin(), piece.end());

  const bool complete =
      std::all_of(partial.slots.begin(), partial.slots.end(), [](const auto& s) { return s.has_value(); });
  if (!complete) return std::nullopt;
  Bytes frame;
  frame.reserve(static_cast<std::size_t>(partial.total));
  // Pieces are joined in index order, whatever order they arrived in.
  for (const auto& s : partial.slots) append_bytes(frame, *s);
  table.erase(it);
  return frame;
}

// ---------------------------------------------------------------------------------------------
// Route updates

Bytes encode_route_update(const RouteUpdate& update) {
  assert(update.entries.size() <= 0xFFFF);
  Bytes out;
  out.reserve(kRouteUpdateHeaderSize + kRouteEntrySize * update.entries.size());
  // Three header bytes (the full-table flag and a 16-bit row count), then 13 bytes per row: peer
  // id 8, sequence 2, metric 1, card version 2.
  append_u8(out, update.full_table ? 1 : 0);
  append_u16_be(out, static_cast<std::uint16_t>(update.entries.size()));
  for (const RouteUpdateEntry& e : update.entries) {
    append_u64_be(out, e.peer_id);
    append_u16_be(out, e.sequence);
    append_u8(out, e.metric);
    append_u16_be(out, e.card_version);
  }
  return out;
}

Result<RouteUpdate> decode_route_update(ByteView payload) {
  if (payload.size() < kRouteUpdateHeaderSize) return fail(Errc::kTruncated, "route update header");
  ByteReader r{payload};
  const std::uint8_t flag = *read_u8(r);
  const std::uint16_t count = *read_u16_be(r);
  // Widening count to size_t keeps the product from overflowing. Bytes after the last row are
  // ignored.
  if (r.rest.size() < std::size_t{count} * kRouteEntrySize) return fail(Errc::kTruncated, "route update rows");
  // Only a flag of exactly 1 marks a full table; any other value decodes as a partial update.
  RouteUpdate update{.full_table = flag == 1};
  update.entries.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    RouteUpdateEntry e{.peer_id = *read_u64_be(r)};
    e.sequence = *read_u16_be(r);
    e.metric = *read_u8(r);
    e.card_version = *read_u16_be(r);
    update.entries.push_back(e);
  }
  return update;
}

// ---------------------------------------------------------------------------------------------
// Card requests

Bytes encode_card_request(std::span<const std::uint64_t> ids) {
  Bytes out;
  out.reserve(8 * ids.size());
  for (std::uint64_t id : ids) append_u64_be(out, id);
  return out;
}

std::vector<std::uint64_t> decode_card_request(ByteView payload) {
  std::vector<std::uint64_t> ids;
  // Never fails: leftover bytes short of 8 are ignored, ids beyond kMaxCardRequestIds are dropped,
  // and an empty payload gives an empty list.
  const std::size_t count = std::min(payload.size() / 8, kMaxCardRequestIds);
  ids.reserve(count);
  ByteReader r{payload};
  for (std::size_t i = 0; i < count; ++i) ids.push_back(*read_u64_be(r));
  return ids;
}

}  // namespace korvane::core
