// Mesh wire formats: the link fragments one Bluetooth write carries, the 24-byte-header mesh frame,
// route updates and card requests. Pure codecs and the per-link reassembly table; no I/O, no clock
// (times are milliseconds handed in by the caller).
//
// Link fragment (one write or one notification, 1 to 512 bytes), told apart by byte 0:
//   whole := 0x00 frame
//   piece := 0x01 fragment_id:u32 index:u8 count:u8 bytes      (index < count)
//
// Mesh frame, integers big-endian, 24 to 32768 bytes:
//   frame := version:u8(=2) kind:u8 ttl:u8 hops:u8 destination:u64 source:u64 message_id:u32 payload
//
// Route update (payload of a kind-2 frame); bytes after the last entry are ignored:
//   update := flag:u8 count:u16 entry[count]
//   entry  := peer_id:u64 sequence:u16 metric:u8 card_version:u16
//
// Card request (payload of a kind-3 frame): peer_id:u64 repeated; a reader takes at most 64 ids and
// ignores a trailing partial id. Hellos (kind 1) and relayed cards (kind 4) carry one card text as
// their payload, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/result.hpp"

namespace korvane::core {

// Wire layout constants: never change.
inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::size_t kMaxFrameSize = 32768;
inline constexpr std::uint8_t kFrameVersion = 2;
inline constexpr std::size_t kMaxFragmentSize = 512;
inline constexpr std::size_t kMinWriteSize = 20;
inline constexpr std::size_t kPieceHeaderSize = 7;
inline constexpr std::size_t kMaxPieces = 255;
inline constexpr std::uint8_t kWholeFragmentTag = 0x00;
inline constexpr std::uint8_t kPieceFragmentTag = 0x01;
inline constexpr std::size_t kRouteUpdateHeaderSize = 3;
inline constexpr std::size_t kRouteEntrySize = 8 + 2 + 1 + 2;
inline constexpr std::size_t kMaxRouteEntriesPerFrame = 200;
inline constexpr std::size_t kMaxCardRequestIds = 64;

// Reassembly limits per link.
inline constexpr std::size_t kMaxPartialFrames = 64;
inline constexpr std::uint64_t kPartialFrameLifetimeMs = 30000;

// 16-bit route sequences and card versions compare circularly: `a` is newer than `b` when a - b,
// read as a signed 16-bit number, is at least 1. So 0 is newer than 65535 and 32768 is not newer
// than 0.
bool is_newer_u16(std::uint16_t a, std::uint16_t b);

// ---------------------------------------------------------------------------------------------
// Mesh frames

enum class FrameKind : std::uint8_t {
  kHello = 1,        // the sender's own card; one link
  kRouteUpdate = 2,  // RouteUpdate; one link
  kCardRequest = 3,  // peer ids whose cards are wanted; one link
  kRelayedCard = 4,  // one card text; one link
  kRouted = 5,       // application payload, hop by hop along routes
  kFlooded = 6,      // application payload, repeated on every link with delays
};

// The 24-byte header of a mesh frame. `kind` may hold a value outside FrameKind when it came from
// outside; the router drops those.
struct FrameHeader {
  FrameKind kind = FrameKind::kRouted;
  std::uint8_t ttl = 0;   // how many more hops the frame may travel
  std::uint8_t hops = 0;  // how many hops it has travelled
  std::uint64_t destination = 0;
  std::uint64_t source = 0;  // the originator
  std::uint32_t id = 0;      // message id
};

struct MeshFrame {
  FrameHeader header{};
  Bytes payload{};
};

// Header then payload. Requires: payload of at most kMaxFrameSize - kFrameHeaderSize bytes for the
// result to be receivable (not checked: an oversized frame is refused by the cutter and receivers).
Bytes encode_frame(FrameKind kind, std::uint8_t ttl, std::uint8_t hops, std::uint64_t destination, std::uint64_t source,
                   std::uint32_t id, ByteView payload);
Bytes encode_frame(const MeshFrame& frame);

// Reads the header of a received frame without copying its payload (the payload is
// bytes.subspan(kFrameHeaderSize)). kTruncated under 24 bytes, kTooLarge over 32768, kMalformed
// when the version byte is not 2. Any kind byte is accepted.
Result<FrameHeader> decode_frame_header(ByteView bytes);
// The same checks, with the payload copied out.
Result<MeshFrame> decode_frame(ByteView bytes);

// A copy of an encoded frame with kind, ttl and hops replaced (what relaying and re-flooding do).
// Requires: frame.size() >= kFrameHeaderSize.
Bytes rewrite_frame_header(ByteView frame, FrameKind kind, std::uint8_t ttl, std::uint8_t hops);

// ---------------------------------------------------------------------------------------------
// Link fragments

struct WholeFrame {
  Bytes frame{};
};
struct FramePiece {
  std::uint32_t id = 0;    // fragment id, meaningful on one link only
  std::uint8_t index = 0;  // from 0
  std::uint8_t count = 0;  // pieces of the frame; index < count
  Bytes bytes{};
};
using LinkFragment = std::variant<WholeFrame, FramePiece>;

Bytes encode_fragment(const LinkFragment& fragment);
// One notification. kTruncated when empty or a piece shorter than 7 bytes, kTooLarge over 512
// bytes, kMalformed for an unknown tag byte or index >= count.
Result<LinkFragment> decode_fragment(ByteView notification);

// The bytes a link may write at once for a reported ATT MTU: MTU - 3 (stopping at 0), clamped to
// 20..512. So MTU 0 or 23 gives 20 and MTU 600 gives 512.
std::uint64_t write_size_for_mtu(std::uint16_t mtu);

// Whether a frame of `frame_size` bytes can leave on a link with `write_size`: not over 32768
// bytes, a write size of at least 20, and at most 255 pieces. With write size 20 the longest
// frame is 255 * 13 = 3315 bytes.
bool can_cut_frame(std::size_t frame_size, std::uint64_t write_size);

// Cuts a frame into the fragments to write in order: one whole fragment when the frame is shorter
// than min(write_size, 512), else pieces of min(write_size, 512) - 7 frame bytes tagged with
// `fragment_id`. Empty when can_cut_frame says no (the frame is then not sent at all).
std::vector<Bytes> cut_frame(ByteView frame, std::uint64_t write_size, std::uint32_t fragment_id);

// One frame being put back together on one link.
struct PartialFrame {
  std::vector<std::optional<Bytes>> slots{};  // piece `index` goes to slot `index`
  std::uint64_t total = 0;                    // bytes in the filled slots
  std::uint64_t started = 0;                  // ms, when the first piece arrived
};

// Partly received frames of one link, by fragment id. Lives and dies with the link.
using ReassemblyTable = std::map<std::uint32_t, PartialFrame>;

// Feeds one notification received at `now_ms` into the link's table and returns the frame it
// completes, if any. First sweeps pieces 30 s old or older. Malformed or surplus fragments are
// dropped silently: an empty notification or one over 512 bytes, a short piece, index >= count,
// a 65th pending id (kept for when one of the 64 completes or ages out), a piece whose count
// disagrees with its id's earlier pieces (the partial frame is discarded too), and a piece that
// would take its frame over 32768 bytes (discarded too). A repeated index replaces the earlier
// piece. A whole-fragment of one byte yields an empty frame (the router drops it).
std::optional<Bytes> reassemble_fragment(ReassemblyTable& table, ByteView notification, std::uint64_t now_ms);

// ---------------------------------------------------------------------------------------------
// Route updates

struct RouteUpdateEntry {
  std::uint64_t peer_id = 0;
  std::uint16_t sequence = 0;
  std::uint8_t metric = 0;  // as the sender sees it: 0 for itself, 255 unreachable
  std::uint16_t card_version = 0;
};

struct RouteUpdate {
  bool full_table = false;  // flag byte 1: the first frame of a full table
  std::vector<RouteUpdateEntry> entries{};
};

// Requires: at most 65535 entries (senders put at most 200 in a frame).
Bytes encode_route_update(const RouteUpdate& update);
// kTruncated for a payload of 2 bytes or less, or shorter than 3 + 13 * count. Any flag byte
// other than 1 reads as a partial update.
Result<RouteUpdate> decode_route_update(ByteView payload);

// ---------------------------------------------------------------------------------------------
// Card requests

Bytes encode_card_request(std::span<const std::uint64_t> ids);
// The first min(size / 8, 64) ids; empty for a payload shorter than 8 bytes.
std::vector<std::uint64_t> decode_card_request(ByteView payload);

}  // namespace korvane::core
