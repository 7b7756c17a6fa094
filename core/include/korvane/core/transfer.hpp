// File transfers: the metadata of an offered file, the transfer state, and the chunk engine that
// moves a file of at most 4 MiB to one peer in 8 KiB chunks, at most six unacknowledged at a time.
//
// Every operation on a `State` runs while its caller holds the media lock; the engine only reads
// and writes files in the media folder and answers with actions for the caller to carry out.
// Times are milliseconds on the media clock, passed in by the caller.
//
// Every name in the media folder is reached through the folder's own descriptor without following
// a symbolic link: a link planted in the folder counts as a missing file, and nothing outside the
// folder is ever read, written or removed. A file id reaches a name only after `is_file_id`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/media_dir.hpp"

namespace korvane::core {

inline constexpr std::size_t kChunkSize = 8192;
inline constexpr std::int64_t kMaxFileSize = 4194304;
inline constexpr std::uint32_t kMaxChunks = 512;
inline constexpr std::size_t kChunkWindow = 6;
inline constexpr std::size_t kMetaMaxUnits = 16000;
inline constexpr std::size_t kNameMaxUnits = 120;
inline constexpr std::size_t kMimeMaxUnits = 80;
inline constexpr std::size_t kThumbMaxUnits = 12000;
inline constexpr std::size_t kWaveMaxUnits = 120;
inline constexpr std::int64_t kMaxDurationMs = 305000;
// A chunk frame: the id length, the id (8 to 32), the index, then 0 to 8192 bytes of data.
inline constexpr std::size_t kMinChunkFrameSize = 13;
inline constexpr std::size_t kMaxChunkFrameSize = 8229;

inline constexpr std::string_view kTransfersFile = ".transfers.json";
inline constexpr std::string_view kTransfersTempFile = ".transfers.json.tmp";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kGoneSuffix = ".gone";

// One offered file. Parsed records always hold the limits noted.
struct Meta {
  std::string fid{};      // the file-id rule
  std::string name{};     // 1 to 120 UTF-16 units, no hidden format character, the extension kept
  std::string mime{};     // at most 80 units
  std::int64_t size = 0;  // 0 to kMaxFileSize
  std::string sha{};      // 64 lowercase hex digits
  std::uint32_t n = 1;    // chunk_count(size)
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::string thumb{};   // at most 12000 units of Base64
  std::int64_t dur = 0;  // 0 to kMaxDurationMs
  std::string wave{};    // at most 120 units of Base64

  bool operator==(const Meta&) const = default;
};

// The compact JSON text of a record: zero widths, empty texts and a zero duration left out.
std::string meta_to_json(const Meta& meta);
// The validated record of a text from outside, or nothing.
std::optional<Meta> parse_meta(std::string_view text);

// A file name within `max_units` UTF-16 units that keeps its extension: when the name is longer,
// the part before its last "." is cut (never splitting a character) and the extension kept whole.
// A name without an extension (no ".", or only a leading one), with one of `max_units` units or
// more, or whose cut part would be left empty is cut at its end instead.
std::string clip_file_name(std::string_view name, std::size_t max_units);
// A name shown where at most `max_units` UTF-16 units fit: a longer name is cut in its middle, so
// that its end, and with it the type it is saved as, stays in view: its start, "…", then its
// extension with a few characters before it (a name without a short extension keeps its last
// third). Never splits a character.
// Requires: max_units >= 16.
std::string middle_cut_file_name(std::string_view name, std::size_t max_units);

// Whether a record holds every limit that parse_meta guarantees (the file id, the size and chunk
// count, the digest's form, the text lengths, the duration).
bool meta_within_limits(const Meta& meta);

// SHA-256 as 64 lowercase hex digits.
std::string sha256_hex(ByteView bytes);
// 8 to 32 bytes, each a-z or 0-9: the only ids that become names in the media folder.
bool is_file_id(std::string_view fid);
// max(1, ceil(size / 8192)) for a size within 0..kMaxFileSize.
std::uint32_t chunk_count(std::int64_t size);

// Whether the finished file (or the removal marker "<fid>.gone") is a regular file in `folder`.
// False for an invalid id without touching the disk, and false for a symbolic link.
bool has_file(const std::filesystem::path& folder, std::string_view fid);
bool is_gone(const std::filesystem::path& folder, std::string_view fid);
// has_file told apart: whether the finished file is there, is not (an invalid id is not, without
// touching the disk), or could not be looked at (an I/O error: it may well be there).
MediaDir::Presence file_presence(const std::filesystem::path& folder, std::string_view fid);
// The same look, with the finished file's length.
MediaDir::Look look_at_file(const std::filesystem::path& folder, std::string_view fid);

// One file being sent to one peer.
struct Out {
  std::uint64_t peer = 0;
  std::string fid{};
  std::uint32_t n = 0;
  std::set<std::uint32_t> acked{};
  std::uint64_t last = 0;
  // Not saved: empty and 0 after loading.
  std::set<std::uint32_t> inflight{};
  std::uint32_t cursor = 0;
  // Not saved either: the announcements made again since the peer last made progress (or came
  // back after an absence), and whether the peer was out of range since the last one.
  std::uint32_t quiet = 0;
  bool away = false;

  bool operator==(const Out&) const = default;
};

// An outgoing transfer without progress is announced again after 8 s; each announcement made
// again without progress since doubles the wait, up to 10 minutes.
inline constexpr std::int64_t kFirstReannounceWaitMs = 8000;
inline constexpr std::int64_t kLongestReannounceWaitMs = 600000;
// The wait (media-clock ms of no progress) before the next announcement after `quiet` of them.
std::int64_t reannounce_wait_ms(std::uint32_t quiet);
// Whether an announcement of `out` that no schedule asked for is held back at `now`: the transfer
// is backing off (announced again without progress) and its wait has not run out, and its peer
// was in range all along.
bool reannounce_held(const Out& out, std::uint64_t now);

// One file being received. Received files are kept under their id here (the key of `incoming`
// and `announced`, and the name in the media folder), which is the sender's file id unless two
// senders' files met under one id; `fid` is the id on the wire, which every frame names.
struct In {
  std::uint64_t peer = 0;
  std::string fid{};
  std::uint32_t n = 0;
  std::int64_t size = 0;
  std::string sha{};
  std::set<std::uint32_t> got{};
  std::uint64_t last = 0;

  bool operator==(const In&) const = default;
};

// One accepted announcement.
struct Announced {
  std::uint64_t from = 0;
  std::string convo{};
  Meta meta{};

  bool operator==(const Announced&) const = default;
};

struct State {
  std::filesystem::path folder{};                // the media folder; not saved
  std::map<std::string, Out> outgoing{};         // out_key(fid, peer)
  std::map<std::string, In> incoming{};          // the file's id here
  std::map<std::string, Announced> announced{};  // the file's id here
  std::set<std::string> mine{};
  bool dirty = false;  // not saved
};

// The outgoing key: the file id, "|", the peer id as 16 lowercase hex digits.
std::string out_key(std::string_view fid, std::uint64_t peer);

namespace transfer_action {
struct Chunk {
  Bytes frame{};
  std::uint64_t peer = 0;
  bool operator==(const Chunk&) const = default;
};
struct Resend {
  std::string fid{};
  std::uint64_t peer = 0;
  bool operator==(const Resend&) const = default;
};
struct Ack {
  std::string fid{};
  std::uint64_t peer = 0;
  std::uint32_t index = 0;
  bool operator==(const Ack&) const = default;
};
struct Have {
  std::string fid{};
  std::uint64_t peer = 0;
  bool operator==(const Have&) const = default;
};
struct Finished {
  std::string fid{};
  std::uint64_t peer = 0;
  bool operator==(const Finished&) const = default;
};
struct Failed {
  std::string fid{};
  std::uint64_t peer = 0;
  bool operator==(const Failed&) const = default;
};
struct Delivered {
  std::string fid{};
  std::uint64_t peer = 0;
  bool operator==(const Delivered&) const = default;
};
// A chunk that came and could not be written to its partial file, for `error` (no room on the
// disk, an I/O error). It is not acknowledged, so its sender sends it again.
struct Unwritten {
  std::string fid{};
  std::uint64_t peer = 0;
  std::error_code error{};
  bool operator==(const Unwritten&) const = default;
};
}  // namespace transfer_action

using TransferAction = std::variant<transfer_action::Chunk, transfer_action::Resend, transfer_action::Ack,
                                    transfer_action::Have, transfer_action::Finished, transfer_action::Failed,
                                    transfer_action::Delivered, transfer_action::Unwritten>;
using TransferActions = std::vector<TransferAction>;

// A parsed chunk frame; `data` points into the frame given.
struct ChunkFrame {
  std::string fid{};
  std::uint32_t index = 0;
  ByteView data{};
};
std::optional<ChunkFrame> parse_chunk_frame(ByteView frame);
// The frame of chunk `index` of `fid` (a valid id) carrying `data` (at most 8192 bytes).
Bytes build_chunk_frame(std::string_view fid, std::uint32_t index, ByteView data);

// The next chunks of the outgoing transfer under `key`, in ascending index order, keeping at most
// six in flight. Empty when there is no such transfer or its file cannot be opened.
TransferActions pump_chunks(State& state, std::string_view key);
// An announcement from `from`, kept here as the file `id` (a valid file id): nothing when refused
// (gone or own file), else at most a `Have`. Actions name the file by its id on the wire.
std::optional<TransferActions> note_announcement(State& state, std::string_view id, std::uint64_t from,
                                                 std::string_view convo, const Meta& meta, std::uint64_t now);
// The same, kept under the id on the wire.
std::optional<TransferActions> note_announcement(State& state, std::uint64_t from, std::string_view convo,
                                                 const Meta& meta, std::uint64_t now);
// The id here of the file `from` announced under `fid` on the wire: the id itself when that
// announcement is kept under it, else the first other such announcement (one still coming in
// before one that is not). Another sender's announcement under the same id never answers.
std::optional<std::string> announced_id(const State& state, std::uint64_t from, std::string_view fid);
// One chunk frame from `sender`, taken for the file its announcement is kept under: nothing, or
// `Ack` (then `Finished`/`Failed` for the last), or `Have`, or `Unwritten` when it could not be
// written.
TransferActions on_chunk(State& state, std::uint64_t sender, ByteView frame, std::uint64_t now);
// Checks and moves the assembled file `id` (its id here) into place; called by `on_chunk` when
// every chunk is in.
TransferAction finish_incoming(State& state, std::string_view id);
// An acknowledgement (as read, possibly negative) from `peer`: the chunks it frees room for. An
// accepted one is progress: the transfer's back-off starts over.
TransferActions on_chunk_ack(State& state, std::uint64_t peer, std::string_view fid, std::int64_t index,
                             std::uint64_t now);
// The peer holds the whole file: its transfer ends; always [`Delivered`].
TransferActions on_file_done(State& state, std::uint64_t peer, std::string_view fid);
// Deletes the file and its partial file, leaves the removal marker and drops every entry of it.
void forget_file(State& state, std::string_view fid);
// Deletes every file in the media folder and empties the state (left clean).
void wipe_transfers(State& state);

// Wall-clock ms since the Unix epoch, 0 before it.
std::int64_t now_ms();

}  // namespace korvane::core
