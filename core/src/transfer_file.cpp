/*
 * Writes the transfer State as JSON text and reads it back. transfers_to_json writes the outgoing,
 * incoming and announced maps and the mine list through FileObjectWriter, with every meta member
 * written. parse_transfers reads in two passes: a record of the wrong shape refuses the whole
 * text, then entries that break the limits are dropped one by one. read_transfers loads a missing
 * file as an empty state and drops incoming entries whose file has already arrived. save_transfers
 * writes a temporary file and renames it over the state file.
 */
#include "korvane/core/transfer_file.hpp"

#include <limits>
#include <set>
#include <vector>

#include "korvane/core/json.hpp"
#include "korvane/core/json_fields.hpp"
#include "korvane/core/media_dir.hpp"

namespace korvane::core {
namespace {

void write_u64_field(FileObjectWriter& writer, std::string_view key, std::uint64_t value) {
  write_file_key(writer, key);
  writer.text += std::to_string(value);
}

// A std::set iterates in ascending order without repeats, so {5, 0, 2} is written as [0,2,5].
void write_index_field(FileObjectWriter& writer, std::string_view key, const std::set<std::uint32_t>& indices) {
  write_file_key(writer, key);
  writer.text += '[';
  bool first = true;
  for (const std::uint32_t index : indices) {
    if (!first) writer.text += ',';
    first = false;
    writer.text += std::to_string(index);
  }
  writer.text += ']';
}

// Every member is written, empty or zero ones included, because read_meta requires all eleven.
std::string meta_object(const Meta& meta) {
  FileObjectWriter w;
  write_text_field(w, "fid", meta.fid);
  write_text_field(w, "name", meta.name);
  write_text_field(w, "mime", meta.mime);
  write_i64_field(w, "size", meta.size);
  write_text_field(w, "sha", meta.sha);
  write_u64_field(w, "n", meta.n);
  write_i64_field(w, "w", meta.w);
  write_i64_field(w, "h", meta.h);
  write_text_field(w, "thumb", meta.thumb);
  write_i64_field(w, "dur", meta.dur);
  write_text_field(w, "wave", meta.wave);
  return finish_file_object(std::move(w));
}

// Each map key becomes a member holding that record's finished object text as it stands.
template <class Map, class WriteRecord>
std::string map_object(const Map& map, WriteRecord write_record) {
  FileObjectWriter w;
  for (const auto& [key, record] : map) write_raw_field(w, key, write_record(record));
  return finish_file_object(std::move(w));
}

// ---- reading ----

const Json* field(const Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Typed readers beside json.hpp's: nothing for a missing key or a value of another type or range.
std::optional<std::uint32_t> read_u32(const Json& o, std::string_view key) {
  // Values above 4294967295 are refused rather than truncated.
  const auto v = json_u64(o, key);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> read_i32(const Json& o, std::string_view key) {
  const auto v = json_i64(o, key);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

// Each item must be an unsigned integer that fits in 32 bits; a negative, fractional or text item
// refuses the whole list. Repeated indices collapse into one.
std::optional<std::set<std::uint32_t>> read_indices(const Json& o, std::string_view key) {
  const Json* v = field(o, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::set<std::uint32_t> out;
  for (const Json& item : *v) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    out.insert(static_cast<std::uint32_t>(item.get<std::uint64_t>()));
  }
  return out;
}

// Whether every index is below `n`.
bool indices_below(const std::set<std::uint32_t>& indices, std::uint32_t n) {
  // The set is ordered, so checking its largest element covers them all; an empty set passes.
  return indices.empty() || *indices.rbegin() < n;
}

bool is_sha_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool size_in_range(std::int64_t size) { return size >= 0 && size <= kMaxFileSize; }

// A record of the wrong shape refuses the file (nothing); one of the right shape is returned.
std::optional<Out> read_out(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  auto peer = json_u64(o, "peer");
  auto fid = json_string(o, "fid");
  auto n = read_u32(o, "n");
  auto acked = read_indices(o, "acked");
  auto last = json_u64(o, "last");
  if (!peer || !fid || !n || !acked || !last) return std::nullopt;
  // inflight, cursor, quiet and away are not stored, so a loaded entry takes Out's default values
  // for them.
  return Out{.peer = *peer, .fid = std::move(*fid), .n = *n, .acked = std::move(*acked), .last = *last};
}

std::optional<In> read_in(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  auto peer = json_u64(o, "peer");
  auto fid = json_string(o, "fid");
  auto n = read_u32(o, "n");
  auto size = json_i64(o, "size");
  auto sha = json_string(o, "sha");
  auto got = read_indices(o, "got");
  auto last = json_u64(o, "last");
  if (!peer || !fid || !n || !size || !sha || !got || !last) return std::nullopt;
  return In{.peer = *peer,
            .fid = std::move(*fid),
            .n = *n,
            .size = *size,
            .sha = std::move(*sha),
            .got = std::move(*got),
            .last = *last};
}

// All eleven members are required, matching meta_object; their values are checked later by
// meta_within_limits.
std::optional<Meta> read_meta(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  auto fid = json_string(o, "fid");
  auto name = json_string(o, "name");
  auto mime = json_string(o, "mime");
  auto size = json_i64(o, "size");
  auto sha = json_string(o, "sha");
  auto n = read_u32(o, "n");
  auto w = read_i32(o, "w");
  auto h = read_i32(o, "h");
  auto thumb = json_string(o, "thumb");
  auto dur = json_i64(o, "dur");
  auto wave = json_string(o, "wave");
  if (!fid || !name || !mime || !size || !sha || !n || !w || !h || !thumb || !dur || !wave) return std::nullopt;
  return Meta{.fid = std::move(*fid),
              .name = std::move(*name),
              .mime = std::move(*mime),
              .size = *size,
              .sha = std::move(*sha),
              .n = *n,
              .w = *w,
              .h = *h,
              .thumb = std::move(*thumb),
              .dur = *dur,
              .wave = std::move(*wave)};
}

std::optional<Announced> read_announced(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  auto from = json_u64(o, "from");
  auto convo = json_string(o, "convo");
  const Json* meta_value = field(o, "meta");
  if (!from || !convo || meta_value == nullptr) return std::nullopt;
  auto meta = read_meta(*meta_value);
  if (!meta) return std::nullopt;
  // The meta member must be present and well formed, or the whole record is refused.
  return Announced{.from = *from, .convo = std::move(*convo), .meta = std::move(*meta)};
}

}  // namespace

std::string transfers_to_json(const State& state) {
  FileObjectWriter top;
  write_raw_field(top, "outgoing", map_object(state.outgoing, [](const Out& out) {
                    FileObjectWriter w;
                    write_u64_field(w, "peer", out.peer);
                    write_text_field(w, "fid", out.fid);
                    write_u64_field(w, "n", out.n);
                    write_index_field(w, "acked", out.acked);
                    write_u64_field(w, "last", out.last);
                    return finish_file_object(std::move(w));
                  }));
  write_raw_field(top, "incoming", map_object(state.incoming, [](const In& in) {
                    FileObjectWriter w;
                    write_u64_field(w, "peer", in.peer);
                    write_text_field(w, "fid", in.fid);
                    write_u64_field(w, "n", in.n);
                    write_i64_field(w, "size", in.size);
                    write_text_field(w, "sha", in.sha);
                    write_index_field(w, "got", in.got);
                    write_u64_field(w, "last", in.last);
                    return finish_file_object(std::move(w));
                  }));
  write_raw_field(top, "announced", map_object(state.announced, [](const Announced& a) {
                    FileObjectWriter w;
                    write_u64_field(w, "from", a.from);
                    write_text_field(w, "convo", a.convo);
                    write_raw_field(w, "meta", meta_object(a.meta));
                    return finish_file_object(std::move(w));
                  }));
  write_text_list_field(top, "mine", state.mine);
  return finish_file_object(std::move(top));
}

// Any failed parse or wrong-shaped record gives nothing; otherwise the result carries folder as
// its state folder.
std::optional<State> parse_transfers(std::string_view text, const std::filesystem::path& folder) {
  // A key given twice inside a record refuses the file. Level 1 is the top object, level 2 a map
  // of records: records sit at level 3 and deeper.
  const auto parsed = parse_json_without_repeats(text, 3);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& top = *parsed;
  const Json* outgoing = field(top, "outgoing");
  const Json* incoming = field(top, "incoming");
  const Json* announced = field(top, "announced");
  const Json* mine = field(top, "mine");
  if (outgoing == nullptr || !outgoing->is_object() || incoming == nullptr || !incoming->is_object() ||
      announced == nullptr || !announced->is_object() || mine == nullptr || !mine->is_array()) {
    return std::nullopt;
  }

  // Shape first: one record of the wrong shape refuses the whole file.
  State state;
  state.folder = folder;
  std::vector<std::pair<std::string, Out>> outs;
  for (const auto& [key, value] : outgoing->items()) {
    auto out = read_out(value);
    if (!out) return std::nullopt;
    outs.emplace_back(key, std::move(*out));
  }
  std::vector<std::pair<std::string, In>> ins;
  for (const auto& [key, value] : incoming->items()) {
    auto in = read_in(value);
    if (!in) return std::nullopt;
    ins.emplace_back(key, std::move(*in));
  }
  std::vector<std::pair<std::string, Announced>> anns;
  for (const auto& [key, value] : announced->items()) {
    auto a = read_announced(value);
    if (!a) return std::nullopt;
    anns.emplace_back(key, std::move(*a));
  }
  std::vector<std::string> mine_ids;
  for (const Json& item : *mine) {
    if (!item.is_string()) return std::nullopt;
    mine_ids.push_back(item.get<std::string>());
  }

  // Then the caps, entry by entry: a damaged entry is left out and the rest loads.
  for (auto& [key, out] : outs) {
    // The key must equal out_key of the record's own fid and peer, so on_chunk_ack can find it. n
    // must be 1..kMaxChunks, and every acked index must lie below n.
    if (!is_file_id(out.fid) || key != out_key(out.fid, out.peer) || out.n < 1 || out.n > kMaxChunks ||
        !indices_below(out.acked, out.n)) {
      continue;
    }
    state.outgoing.insert_or_assign(key, std::move(out));
  }
  for (auto& [key, in] : ins) {
    // Key and fid must both be file ids and n must equal chunk_count(size). sha must be 64
    // lowercase hex digits, and every got index must lie below n.
    if (!is_file_id(in.fid) || !is_file_id(key) || !size_in_range(in.size) || in.n != chunk_count(in.size) ||
        !is_sha_text(in.sha) || !indices_below(in.got, in.n)) {
      continue;
    }
    state.incoming.insert_or_assign(key, std::move(in));
  }
  for (auto& [key, a] : anns) {
    if (!is_file_id(key) || !meta_within_limits(a.meta)) continue;
    state.announced.insert_or_assign(key, std::move(a));
  }
  for (auto& id : mine_ids) {
    if (is_file_id(id)) state.mine.insert(std::move(id));
  }
  return state;
}

// A missing file, or a symbolic link loop under its name, gives an empty state; any other read
// error is returned. Text that fails to parse also loads as an empty state.
Result<State> read_transfers(const std::filesystem::path& folder) {
  MediaDir dir(folder);
  std::optional<State> state;
  if (const auto text = dir.read_all(kTransfersFile)) {
    state = parse_transfers(as_text(*text), folder);
  } else if (dir.error() != std::errc::no_such_file_or_directory &&
             dir.error() != std::errc::too_many_symbolic_link_levels) {
    // Not read is not empty: the transfers it holds are still owed, and a save from an empty
    // state would write over them. (A link planted under its name is no file: missing.)
    return fail(Errc::kIo, dir.error().message());
  }
  if (!state) {
    State empty;
    empty.folder = folder;
    return empty;
  }
  // An incoming transfer whose finished file already exists is dropped, so no more chunks are
  // taken for it.
  for (auto it = state->incoming.begin(); it != state->incoming.end();) {
    it = dir.is_regular(it->first) ? state->incoming.erase(it) : std::next(it);
  }
  state->dirty = false;
  return std::move(*state);
}

// The whole text is written under the temporary name before the rename replaces the state file.
// dirty is cleared only when both steps succeed.
Result<void> save_transfers(State& state) {
  const std::string text = transfers_to_json(state);
  MediaDir dir(state.folder);
  if (!dir.ok() || !dir.write_whole(kTransfersTempFile, as_bytes(text)) ||
      !dir.rename(kTransfersTempFile, kTransfersFile)) {
    return fail(Errc::kIo, dir.error().message());
  }
  state.dirty = false;
  return {};
}

}  // namespace korvane::core
