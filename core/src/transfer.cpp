/*
 * Moves files between peers in fixed-size chunks and keeps the bookkeeping in State. An incoming
 * file starts from a peer's metadata (parse_meta, then note_announcement), which opens an In
 * entry. Each chunk frame from that peer is checked against the entry, written into a part file at
 * index × kChunkSize, and acknowledged; once every index is in got, finish_incoming checks length
 * and SHA-256 and renames the part into place. An outgoing file is an Out entry keyed by out_key:
 * pump_chunks keeps up to kChunkWindow chunks in flight, and on_chunk_ack frees a slot and pumps
 * again. Functions return TransferActions for the caller to carry out, set state.dirty when there
 * is something to save, and refuse an id that has a gone marker.
 */
#include "korvane/core/transfer.hpp"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include "korvane/core/crypto.hpp"
#include "korvane/core/hex.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/json_fields.hpp"
#include "korvane/core/media_dir.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::core {
namespace {

using namespace transfer_action;

// One character of a UTF-8 text as a code point, and its byte length. A broken sequence gives
// U+FFFD for one byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  // Requires i < text.size(). A leading byte in 0xC2..0xF4 picks the width and keeps its low bits;
  // each continuation byte must match 10xxxxxx and adds six bits. Example: C3 A9 gives width 2 and
  // (0x03 << 6) | 0x29 = 0xE9. A sequence cut off by the end of the text also gives U+FFFD for one
  // byte, so callers always advance.
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (i + width > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < width; ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An empty text counts as all white space; parse_meta relies on this to replace an empty name.
bool only_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, width] = decode_at(text, i);
    if (!is_white_space(cp)) return false;
    i += width;
  }
  return true;
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Whether a member is a number or a numeric text (the field readers give their fallback for
// anything else; two different fallbacks tell the cases apart).
bool is_numeric(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return false;
  if (value->is_number()) return true;
  if (!value->is_string()) return false;
  // A numeric text gives the same value whatever the fallback, while unreadable text gives the two
  // fallbacks. For example, "12" gives 12 and 12, but "ab" gives 0 and 1.
  return json_i32_field(object, key, 0) == json_i32_field(object, key, 1);
}

// A 32-bit number by the shared reader's rule (an integer below 2^63 keeps its low 32 bits; any
// other number is truncated and clamped). Nothing when the member is not numeric.
std::optional<std::int32_t> meta_i32(const Json& object, std::string_view key) {
  if (!is_numeric(object, key)) return std::nullopt;
  return json_i32_field(object, key, 0);
}

// Only lowercase hex digits are accepted, so a stored sha can be compared as a plain string with
// sha256_hex output in finish_incoming.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string part_name(std::string_view fid) { return std::string(fid) + std::string(kPartSuffix); }
std::string gone_name(std::string_view fid) { return std::string(fid) + std::string(kGoneSuffix); }

// pread reads at an absolute offset without moving the file position. Short reads continue until
// length bytes are in out, and EINTR retries. Any other error, or the file ending early, gives
// false.
bool read_fully_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // the file ended early
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// Accepts 8 to 32 characters, each a-z or 0-9. An id therefore never holds '/', '.' or '|', so it
// can serve as a file name in the media folder and as the part of an out_key before the '|'.
bool is_file_id(std::string_view fid) {
  if (fid.size() < 8 || fid.size() > 32) return false;
  for (const char c : fid) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// n must equal chunk_count(size), so size alone fixes every chunk's length. The name must be
// non-empty, and text limits are counted in UTF-16 units.
bool meta_within_limits(const Meta& m) {
  return is_file_id(m.fid) && !m.name.empty() && utf16_length(m.name) <= kNameMaxUnits &&
         utf16_length(m.mime) <= kMimeMaxUnits && m.size >= 0 && m.size <= kMaxFileSize && is_lower_hex64(m.sha) &&
         m.n == chunk_count(m.size) && utf16_length(m.thumb) <= kThumbMaxUnits && m.dur >= 0 &&
         m.dur <= kMaxDurationMs && utf16_length(m.wave) <= kWaveMaxUnits;
}

// Cuts only the part before the last dot, so the extension survives. Example: with limit 10,
// "abcdefghijkl.txt" (16 units) keeps the 4-unit ".txt" and clips the stem to 6 units, giving
// "abcdef.txt". A plain clip from the start is used instead for a leading dot, an extension as
// long as the limit, or a stem clipped to nothing.
std::string clip_file_name(std::string_view name, std::size_t max_units) {
  if (utf16_length(name) <= max_units) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return clip_utf16(name, max_units);
  const std::string_view extension = name.substr(dot);
  const std::size_t extension_units = utf16_length(extension);
  if (extension_units >= max_units) return clip_utf16(name, max_units);
  std::string stem = clip_utf16(name.substr(0, dot), max_units - extension_units);
  if (stem.empty()) return clip_utf16(name, max_units);
  return stem + std::string(extension);
}

namespace {

// The longest end of `text` of at most `max_units` UTF-16 units, never splitting a character.
std::string_view utf16_tail(std::string_view text, std::size_t max_units) {
  // Walks forward, dropping characters until the remaining length fits; characters above U+FFFF
  // count as two UTF-16 units.
  std::size_t rest = utf16_length(text);
  std::size_t i = 0;
  while (i < text.size() && rest > max_units) {
    const Utf8Char c = decode_utf8_char(text, i);
    rest -= c.code_point > 0xFFFF ? 2 : 1;
    i += c.width;
  }
  return text.substr(i);
}

}  // namespace

// Keeps the start and end of a long name around a marker that takes one unit of the budget (the -
// 1). If the extension is at most half the limit, the end is the last four stem characters plus
// the extension. It shrinks to the extension alone if fewer than two units would remain for marker
// and start. Otherwise the end is the last third of the limit. Example: limit 16,
// "abcdefghijklmnopqrstu.jpeg" (26 units): end "rstu.jpeg" is 9 units, leaving 16 - 1 - 9 = 6 for
// "abcdef".
std::string middle_cut_file_name(std::string_view name, std::size_t max_units) {
  assert(max_units >= 16);
  constexpr std::size_t kBeforeExtension = 4;  // characters of the stem kept before the extension
  if (utf16_length(name) <= max_units) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::size_t extension_units = dot == std::string_view::npos || dot == 0 ? 0 : utf16_length(name.substr(dot));
  std::string_view end = utf16_tail(name, max_units / 3);
  if (extension_units > 0 && extension_units <= max_units / 2) {
    std::vector<std::size_t> starts;  // where each character of the stem starts
    for (std::size_t i = 0; i < dot; i += decode_utf8_char(name, i).width) starts.push_back(i);
    end = name.substr(starts.size() > kBeforeExtension ? starts[starts.size() - kBeforeExtension] : 0);
    // Some of the start always shows.
    if (utf16_length(end) + 2 > max_units) end = name.substr(dot);
  }
  return clip_utf16(name, max_units - 1 - utf16_length(end)) + "\xE2\x80\xA6" + std::string(end);
}

// An empty file still counts as one chunk, of length zero. Any other size uses ceiling division,
// so 2 × kChunkSize + 1 gives 3.
std::uint32_t chunk_count(std::int64_t size) {
  if (size <= 0) return 1;
  return static_cast<std::uint32_t>((size + static_cast<std::int64_t>(kChunkSize) - 1) /
                                    static_cast<std::int64_t>(kChunkSize));
}

std::string sha256_hex(ByteView bytes) { return hex_lower(sha256_parts({bytes})); }

// Optional members are written only when set: w and h when w is at least 1, thumb and wave when
// non-empty, dur when positive.
std::string meta_to_json(const Meta& meta) {
  Json out = Json::object();
  out["fid"] = meta.fid;
  out["name"] = meta.name;
  out["mime"] = meta.mime;
  out["size"] = meta.size;
  out["sha"] = meta.sha;
  out["n"] = meta.n;
  if (meta.w >= 1) {
    out["w"] = meta.w;
    out["h"] = meta.h;
  }
  if (!meta.thumb.empty()) out["thumb"] = meta.thumb;
  if (meta.dur > 0) out["dur"] = meta.dur;
  if (!meta.wave.empty()) out["wave"] = meta.wave;
  return write_canonical_json(out);
}

// Size, n, sha and fid must be present and valid, or nothing is returned. Other members fall back
// to defaults and texts are clipped to their limits rather than refused. An n of 0 for an empty
// file becomes 1, matching chunk_count.
std::optional<Meta> parse_meta(std::string_view text) {
  if (utf16_length(text) > kMetaMaxUnits) return std::nullopt;
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;

  if (!is_numeric(o, "size")) return std::nullopt;
  const std::int64_t size = json_i64_field(o, "size");
  std::optional<std::int32_t> n = meta_i32(o, "n");
  if (!n) return std::nullopt;
  if (*n == 0 && size == 0) n = 1;
  if (size < 0 || size > kMaxFileSize) return std::nullopt;
  if (*n < 0 || static_cast<std::uint32_t>(*n) != chunk_count(size)) return std::nullopt;

  Meta meta;
  meta.size = size;
  meta.n = static_cast<std::uint32_t>(*n);
  if (member(o, "sha") == nullptr) return std::nullopt;
  meta.sha = json_text_field(o, "sha");
  if (!is_lower_hex64(meta.sha)) return std::nullopt;
  if (member(o, "fid") == nullptr) return std::nullopt;
  meta.fid = json_text_field(o, "fid");
  if (!is_file_id(meta.fid)) return std::nullopt;

  // What a peer names its file is shown and saved: hidden format characters go (they could show
  // one extension while the name ends in another), and a name cut for length keeps its extension.
  meta.name = clip_file_name(without_hidden_format(json_text_field(o, "name")), kNameMaxUnits);
  if (only_white_space(meta.name)) meta.name = "file";
  meta.mime = clip_utf16(json_text_field(o, "mime"), kMimeMaxUnits);
  meta.w = meta_i32(o, "w").value_or(0);
  meta.h = meta_i32(o, "h").value_or(0);
  meta.thumb = clip_utf16(json_text_field(o, "thumb"), kThumbMaxUnits);
  const std::int64_t dur = json_i64_field(o, "dur");
  meta.dur = dur < 0 ? 0 : (dur > kMaxDurationMs ? kMaxDurationMs : dur);
  meta.wave = clip_utf16(json_text_field(o, "wave"), kWaveMaxUnits);
  return meta;
}

// An id that is not a file id counts as absent before any path is formed from it.
bool has_file(const std::filesystem::path& folder, std::string_view fid) {
  if (!is_file_id(fid)) return false;
  return MediaDir(folder).is_regular(fid);
}

MediaDir::Presence file_presence(const std::filesystem::path& folder, std::string_view fid) {
  return look_at_file(folder, fid).presence;
}

MediaDir::Look look_at_file(const std::filesystem::path& folder, std::string_view fid) {
  if (!is_file_id(fid)) return {.presence = MediaDir::Presence::kMissing};
  return MediaDir(folder).look(fid);
}

bool is_gone(const std::filesystem::path& folder, std::string_view fid) {
  if (!is_file_id(fid)) return false;
  return MediaDir(folder).is_regular(gone_name(fid));
}

// Doubles the first wait once per quiet round until the cap is reached, stopping early so the
// value cannot overflow. Example: quiet 3 gives 8 × kFirstReannounceWaitMs, unless that exceeds
// kLongestReannounceWaitMs.
std::int64_t reannounce_wait_ms(std::uint32_t quiet) {
  std::int64_t wait = kFirstReannounceWaitMs;
  for (std::uint32_t i = 0; i < quiet && wait < kLongestReannounceWaitMs; ++i) wait *= 2;
  return std::min(wait, kLongestReannounceWaitMs);
}

// Returns true while no more than the current wait has passed since out.last. An entry marked
// away, or with no quiet rounds, is never held. If the clock went back, idle is 0, which holds.
bool reannounce_held(const Out& out, std::uint64_t now) {
  if (out.away || out.quiet == 0) return false;
  const std::uint64_t idle = now > out.last ? now - out.last : 0;
  return idle <= static_cast<std::uint64_t>(reannounce_wait_ms(out.quiet));
}

// Builds the fid, a '|', then the peer as 16 zero-padded lowercase hex digits, so peer 255 gives
// "fid|00000000000000ff". The fixed width and a fid free of '|' make the key unique per pair. They
// also let forget_file find all of one fid's entries by the prefix "fid|".
std::string out_key(std::string_view fid, std::uint64_t peer) {
  std::string key(fid);
  key += '|';
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(peer));
  key += hex;
  return key;
}

// Frame layout: one length byte, that many fid bytes, a 4-byte big-endian chunk index, then the
// data. The overall size bounds are checked first. The length must be 8..32 and leave room for the
// index, and data longer than kChunkSize is refused. data points into frame, so frame must outlive
// the result.
std::optional<ChunkFrame> parse_chunk_frame(ByteView frame) {
  if (frame.size() < kMinChunkFrameSize || frame.size() > kMaxChunkFrameSize) return std::nullopt;
  const std::size_t length = frame[0];
  if (length < 8 || length > 32 || frame.size() < length + 5) return std::nullopt;
  std::string fid(as_text(frame.subspan(1, length)));
  if (!is_file_id(fid)) return std::nullopt;
  const std::uint32_t index = (std::uint32_t{frame[1 + length]} << 24) | (std::uint32_t{frame[2 + length]} << 16) |
                              (std::uint32_t{frame[3 + length]} << 8) | std::uint32_t{frame[4 + length]};
  if (index >= kMaxChunks) return std::nullopt;
  const ByteView data = frame.subspan(5 + length);
  if (data.size() > kChunkSize) return std::nullopt;
  return ChunkFrame{.fid = std::move(fid), .index = index, .data = data};
}

// Writes the layout that parse_chunk_frame reads; the length byte holds fid.size(), which fits one
// byte for a file id.
Bytes build_chunk_frame(std::string_view fid, std::uint32_t index, ByteView data) {
  Bytes frame;
  frame.reserve(5 + fid.size() + data.size());
  frame.push_back(static_cast<std::uint8_t>(fid.size()));
  frame.insert(frame.end(), fid.begin(), fid.end());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(index >> shift));
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// Sends chunks from out.cursor onward until kChunkWindow are in flight or n is reached, skipping
// indices already acked or in flight. Each sent index is added to inflight and leaves as a Chunk
// action. A failed read stops the pump, returning the actions built so far.
TransferActions pump_chunks(State& state, std::string_view key) {
  TransferActions actions;
  const auto it = state.outgoing.find(std::string(key));
  if (it == state.outgoing.end()) return actions;
  Out& out = it->second;
  // Entries are checked when loaded and made from parsed records, but the id becomes a name here.
  if (!is_file_id(out.fid)) return actions;
  MediaDir dir(state.folder);
  const int fd = dir.open_read(out.fid);
  if (fd < 0) return actions;
  struct close_guard {
    int fd;
    ~close_guard() { ::close(fd); }
  } guard{fd};
  // Takes the file's current length by seeking to its end; pread does not use the position, so it
  // need not be reset.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  const std::uint64_t file_length = end > 0 ? static_cast<std::uint64_t>(end) : 0;

  Bytes buffer(kChunkSize);
  while (out.inflight.size() < kChunkWindow && out.cursor < out.n) {
    while (out.acked.contains(out.cursor) || out.inflight.contains(out.cursor)) {
      ++out.cursor;
      if (out.cursor >= out.n) return actions;
    }
    const std::uint32_t j = out.cursor++;
    const std::uint64_t offset = std::uint64_t{j} * kChunkSize;
    // An index past the end of the file sends empty data, which for an empty file is the single
    // chunk 0; the last chunk carries the remainder.
    const std::size_t length =
        offset >= file_length ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, file_length - offset));
    if (length > 0 && !read_fully_at(fd, offset, buffer.data(), length)) return actions;
    out.inflight.insert(j);
    // build_chunk_frame copies the bytes into the frame, so buffer can be reused for the next
    // chunk.
    actions.emplace_back(
        Chunk{.frame = build_chunk_frame(out.fid, j, ByteView(buffer.data(), length)), .peer = out.peer});
  }
  return actions;
}

// Gives nothing when the metadata breaks the limits, the id is not a file id, a gone marker
// exists, or the id is one of ours. Otherwise it gives an empty list, or a Have when the file is
// already present. The Announced record is replaced only when it differs; the In entry is created,
// or only has its last time refreshed.
std::optional<TransferActions> note_announcement(State& state, std::string_view id, std::uint64_t from,
                                                 std::string_view convo, const Meta& meta, std::uint64_t now) {
  // A record from parse_meta always holds the limits; one from anywhere else is refused here, so
  // that no entry of the state ever breaks them.
  if (!meta_within_limits(meta) || !is_file_id(id)) return std::nullopt;
  const std::string key(id);
  // The gone marker stays after forget_file, so a forgotten file that is announced again is
  // refused.
  if (is_gone(state.folder, key)) return std::nullopt;
  if (state.mine.contains(key)) return std::nullopt;

  Announced entry{.from = from, .convo = std::string(convo), .meta = meta};
  auto found = state.announced.find(key);
  if (found == state.announced.end() || !(found->second == entry)) {
    state.announced.insert_or_assign(key, std::move(entry));
    state.dirty = true;
  }
  if (has_file(state.folder, key)) {
    // The file is already here: a leftover `In` (a crash after the file was moved into place and
    // before the state was saved) must not take chunks again.
    if (state.incoming.erase(key) > 0) state.dirty = true;
    return TransferActions{Have{.fid = meta.fid, .peer = from}};
  }
  auto in = state.incoming.find(key);
  if (in != state.incoming.end()) {
    in->second.last = now;
  } else {
    state.incoming.emplace(
        key,
        In{.peer = from, .fid = meta.fid, .n = meta.n, .size = meta.size, .sha = meta.sha, .got = {}, .last = now});
  }
  state.dirty = true;
  return TransferActions{};
}

std::optional<TransferActions> note_announcement(State& state, std::uint64_t from, std::string_view convo,
                                                 const Meta& meta, std::uint64_t now) {
  // Stores the entry under the announced fid itself.
  return note_announcement(state, meta.fid, from, convo, meta, now);
}

// Finds the announced key that this sender's fid maps to. The entry stored under the fid itself
// comes first. Otherwise any entry with the same sender and fid is taken, preferring one that
// still has an incoming transfer.
std::optional<std::string> announced_id(const State& state, std::uint64_t from, std::string_view fid) {
  auto answers = [&](const Announced& a) { return a.from == from && a.meta.fid == fid; };
  if (auto same = state.announced.find(std::string(fid)); same != state.announced.end() && answers(same->second)) {
    return same->first;
  }
  std::optional<std::string> found;
  for (const auto& [id, a] : state.announced) {
    if (!answers(a)) continue;
    if (state.incoming.contains(id)) return id;
    if (!found) found = id;
  }
  return found;
}

// A chunk is taken only from the peer the In entry names, for an index below the chunk count, with
// exactly the expected length. Example: for size kChunkSize + 10, index 1 must carry 10 bytes. A
// chunk already received is not written again but is still acknowledged, so a lost ack gets
// answered. When got reaches n, the file is finished in the same call.
TransferActions on_chunk(State& state, std::uint64_t sender, ByteView frame, std::uint64_t now) {
  const auto chunk = parse_chunk_frame(frame);
  if (!chunk) return {};
  const std::string& fid = chunk->fid;
  const std::optional<std::string> id = announced_id(state, sender, fid);
  if (!id || is_gone(state.folder, *id)) return {};
  const auto found = state.incoming.find(*id);
  if (found == state.incoming.end()) {
    // With no transfer open but the file already here, the sender is told we have it.
    if (has_file(state.folder, *id)) return {Have{.fid = fid, .peer = sender}};
    return {};
  }
  In& in = found->second;
  if (in.peer != sender || in.fid != fid) return {};
  if (in.size < 0 || in.size > kMaxFileSize) return {};
  if (chunk->index >= chunk_count(in.size)) return {};
  const std::int64_t rest = in.size - static_cast<std::int64_t>(chunk->index) * static_cast<std::int64_t>(kChunkSize);
  const auto expected = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kChunkSize), rest));
  if (chunk->data.size() != expected) return {};

  if (!in.got.contains(chunk->index)) {
    MediaDir dir(state.folder);
    if (!dir.write_at(part_name(*id), std::uint64_t{chunk->index} * kChunkSize, chunk->data)) {
      // The index is not marked got, so a resent copy can still be written later.
      return {Unwritten{.fid = fid, .peer = sender, .error = dir.error()}};
    }
    in.got.insert(chunk->index);
  }
  in.last = now;
  state.dirty = true;
  TransferActions actions{Ack{.fid = fid, .peer = sender, .index = chunk->index}};
  if (in.got.size() == in.n) actions.push_back(finish_incoming(state, *id));
  return actions;
}

// The In entry is removed before checking, so a failed file is not resumed. The part file is kept
// only if its length equals size, its hash equals sha and the rename succeeds; otherwise it is
// removed. An unknown id gives Failed with peer 0.
TransferAction finish_incoming(State& state, std::string_view id) {
  const std::string key(id);
  const auto found = state.incoming.find(key);
  if (found == state.incoming.end()) return Failed{.fid = key, .peer = 0};
  const In in = std::move(found->second);
  state.incoming.erase(found);
  state.dirty = true;

  MediaDir dir(state.folder);
  const std::string part = part_name(key);
  const auto content = dir.read_all(part);
  if (content && static_cast<std::int64_t>(content->size()) == in.size && sha256_hex(*content) == in.sha &&
      dir.rename(part, key)) {
    return Finished{.fid = in.fid, .peer = in.peer};
  }
  dir.remove(part);
  return Failed{.fid = in.fid, .peer = in.peer};
}

// Only an index currently in flight counts; a repeated or unknown ack changes nothing. A counted
// ack marks the entry active again (quiet 0, not away) and refills the window.
TransferActions on_chunk_ack(State& state, std::uint64_t peer, std::string_view fid, std::int64_t index,
                             std::uint64_t now) {
  const std::string key = out_key(fid, peer);
  const auto found = state.outgoing.find(key);
  if (found == state.outgoing.end()) return {};
  Out& out = found->second;
  if (index < 0 || index >= static_cast<std::int64_t>(out.n)) return {};
  const auto i = static_cast<std::uint32_t>(index);
  if (out.inflight.erase(i) == 0) return {};
  out.acked.insert(i);
  out.last = now;
  out.quiet = 0;
  out.away = false;
  state.dirty = true;
  return pump_chunks(state, key);
}

// Delivered is reported even when no outgoing entry exists for the pair.
TransferActions on_file_done(State& state, std::uint64_t peer, std::string_view fid) {
  if (state.outgoing.erase(out_key(fid, peer)) > 0) state.dirty = true;
  return {Delivered{.fid = std::string(fid), .peer = peer}};
}

// Removes the file and its part and leaves a gone marker, so later announcements and chunks for
// the id are refused; then drops every entry for it. The outgoing map must be ordered by key for
// the lower_bound walk to reach every key that starts with "id|".
void forget_file(State& state, std::string_view fid) {
  if (!is_file_id(fid)) return;
  const std::string id(fid);
  {
    MediaDir dir(state.folder);
    dir.remove(id);
    dir.remove(part_name(id));
    dir.create_empty(gone_name(id));
  }
  const std::string prefix = id + "|";
  for (auto it = state.outgoing.lower_bound(prefix); it != state.outgoing.end() && it->first.starts_with(prefix);) {
    it = state.outgoing.erase(it);
  }
  state.incoming.erase(id);
  state.announced.erase(id);
  state.mine.erase(id);
  state.dirty = true;
}

// Removes every entry listed in the folder, not only transfer files, then empties all four maps
// and clears dirty.
void wipe_transfers(State& state) {
  MediaDir dir(state.folder);
  if (const auto entries = dir.list()) {
    for (const auto& entry : *entries) dir.remove(entry.name);
  }
  state.outgoing.clear();
  state.incoming.clear();
  state.announced.clear();
  state.mine.clear();
  state.dirty = false;
}

// Returns wall-clock milliseconds since the epoch; a clock set before the epoch gives 0.
std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

}  // namespace korvane::core
