// Attachment import and photo re-encoding.
#include "korvane/app/media/media_import.hpp"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <magic.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "korvane/core/base64.hpp"
#include "korvane/core/board_text.hpp"
#include "korvane/core/utf8.hpp"

namespace korvane::app {

namespace {

// MIME type that mime_from_ext returns when a name has no extension, or an extension that
// kMimeTable does not list.
constexpr std::string_view kOctetStream = "application/octet-stream";
// photo_format only needs the leading signature bytes, so sniff_mime by default hands libmagic at
// most this many bytes of the file.
constexpr std::size_t kSniffBytes = 16;
// sniff_content_type passes up to 64 KiB, so libmagic can look past the first signature bytes when
// it names a general content type.
constexpr std::size_t kContentSniffBytes = 64 * 1024;
// PNG: no side beyond JPEG's own maximum, no chunk inflated or kept beyond libpng's suggested
// allocation cap, and few stored ancillary chunks.
constexpr png_uint_32 kPngMaxSide = 65535;
// Passed to png_set_chunk_malloc_max in png_read_header before png_read_info, so it already
// applies to the chunks read with the header.
constexpr png_alloc_size_t kPngMaxChunkBytes = 8'000'000;
// Passed to png_set_chunk_cache_max, which caps how many ancillary chunks libpng keeps while
// reading one file.
constexpr png_uint_32 kPngMaxCachedChunks = 128;

// ---- Names and types ----------------------------------------------------------------------

struct MimeEntry {
  // Lower-case extension without its dot. It is compared with the lower-cased extension that
  // mime_from_ext cuts from a name.
  std::string_view extension;
  std::string_view mime;
};

// mime_from_ext searches this table in order and returns the first match, so a later duplicate
// extension would never be reached. Every extension is written in lower case because the lookup
// key is lower-cased first.
constexpr MimeEntry kMimeTable[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"apk", "application/vnd.android.package-archive"},
};

// Only the ASCII letters A to Z change. Bytes of 0x80 and above pass through untouched, so a UTF-8
// extension is never split or altered.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The last part of a path as the file system reads it: empty parts and "." are skipped, and a
// path ending in ".." (or holding only "/" or ".") has none.
std::optional<std::string_view> last_path_part(std::string_view path) {
  // Keeps the most recent non-empty part other than ".". For example "a/b/" gives "b", "a/./"
  // gives "a", and "/" gives no part.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The loop runs while start <= size, so the text after the last '/' is still visited. For a path
  // with no '/' at all, that text is the whole path.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    // Once the final part has been handled, end equals size, so start becomes size + 1 and the
    // loop stops.
    start = end + 1;
  }
  // A final ".." is not resolved against earlier parts. "docs/.." gives no name, while "../a"
  // still gives "a".
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Writes one code point as 1 to 4 bytes, chosen by its range. For example U+FFFD is below 0x10000,
// so it takes three bytes: 0xE0|0xF = EF, 0x80|0x3F = BF, and 0x80|0x3D = BD.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// UTF-8 with each invalid sequence (the longest start of a valid character, or one byte) replaced
// by one U+FFFD, as file names from other systems are shown everywhere else.
std::string decode_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // length stays 0 for a lead byte that cannot start a character (0x80 to 0xC1, 0xF5 to 0xFF).
    // Such a byte then becomes one replacement on its own.
    std::size_t length = 0;
    // low and high bound only the second byte. All later continuation bytes use the plain range
    // 0x80 to 0xBF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 are left out because any two-byte form starting with them is overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // After E0 the second byte must be at least A0, which rejects overlong three-byte forms.
      // After ED it must be at most 9F, which keeps out the surrogates U+D800 to U+DFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // After F0 the second byte must be at least 90, which rejects overlong four-byte forms.
      // After F4 it must be at most 8F, which keeps code points at or below U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // taken counts the lead byte plus each continuation byte accepted so far. A run that breaks
    // off, or is cut short by the end of the text, still consumes exactly taken bytes.
    std::size_t taken = 1;
    while (length != 0 && taken < length && i + taken < text.size()) {
      const auto next = static_cast<std::uint8_t>(text[i + taken]);
      const std::uint8_t min = taken == 1 ? low : 0x80;
      const std::uint8_t max = taken == 1 ? high : 0xBF;
      if (next < min || next > max) break;
      ++taken;
    }
    // Only a complete sequence is copied as it stands. Anything shorter becomes one U+FFFD,
    // whether it broke on a bad byte or at the end of the text.
    if (length != 0 && taken == length) {
      out.append(text.substr(i, length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    // The loop advances by taken, not by length, so the byte that broke a sequence is read again
    // as a possible new start. For example E2 82 41 gives one U+FFFD followed by "A".
    i += taken;
  }
  return out;
}

// ---- Reading picked files -----------------------------------------------------------------

class FileDescriptor {
 public:
  // Owns one descriptor and closes it on destruction. Copying is deleted, so only one owner ever
  // closes it. A negative value means there is nothing to close.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO or a device from holding the open up;
// fstat then refuses anything that is not a regular file before a read could wait on it.
std::optional<int> open_regular_file(std::string_view path) {
  // An embedded NUL would end the C string early, and open would then name a different, shorter
  // path. Such a path is refused before any system call.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(path);
  int fd = -1;
  // open is retried while a signal interrupts it. Any other failure ends the attempt.
  do {
    fd = ::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  // fstat checks the descriptor that was actually opened, not the path again, so the file tested
  // is the same file that will be read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Reads to the end but never more than `limit` bytes; interrupted reads are repeated.
std::optional<Bytes> read_at_most(int fd, std::size_t limit) {
  Bytes out;
  struct stat status {};
  // The size from fstat only sizes the reservation and is capped at limit. Reading itself goes
  // until end of file or limit, so a file that grows or shrinks after fstat is still read
  // correctly.
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    out.reserve(std::min(static_cast<std::size_t>(status.st_size), limit));
  }
  std::array<std::uint8_t, 65536> block{};
  while (out.size() < limit) {
    // Each read asks for no more than what remains under limit, so out never grows past limit.
    // Callers pass their maximum plus one, so that one extra byte shows the file is too large.
    const std::size_t want = std::min(block.size(), limit - out.size());
    const ssize_t got = ::read(fd, block.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A read of 0 bytes is end of file. What has been read so far is returned.
    if (got == 0) break;
    out.insert(out.end(), block.begin(), block.begin() + got);
  }
  return out;
}

// The size is checked twice. stat refuses an oversized file before anything is opened or read. The
// capped read then catches a file that grew between stat and open. A file exactly at
// core::kMaxFileSize passes; one byte more yields limit + 1 bytes and kTooLarge.
Result<Bytes> read_picked_file(std::string_view path) {
  // A path holding a NUL becomes empty text. The empty check then reports kIo without calling
  // stat.
  const std::string text(path.find('\0') == std::string_view::npos ? path : std::string_view());
  struct stat status {};
  if (text.empty() || ::stat(text.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail(Errc::kIo, std::string(kCouldNotReadText));
  }
  if (status.st_size > core::kMaxFileSize) return fail(Errc::kTooLarge, std::string(kTooBigText));
  const std::optional<int> fd = open_regular_file(path);
  if (!fd) return fail(Errc::kIo, std::string(kCouldNotReadText));
  const FileDescriptor file(*fd);
  std::optional<Bytes> bytes = read_at_most(file.get(), static_cast<std::size_t>(core::kMaxFileSize) + 1);
  if (!bytes) return fail(Errc::kIo, std::string(kCouldNotReadText));
  if (bytes->size() > static_cast<std::size_t>(core::kMaxFileSize)) {
    return fail(Errc::kTooLarge, std::string(kTooBigText));
  }
  return std::move(*bytes);
}

// ---- Which picture format -----------------------------------------------------------------

enum class PhotoFormat { kJpeg, kPng, kWebp, kUnsupported, kUnknown };

// One libmagic cookie for the process: loading its database is slow, and a cookie is not safe to
// use from two threads at once. It lives until the process ends.
struct MagicCookie {
  // Serialises every use of cookie, because libmagic calls on one cookie must not overlap.
  std::mutex mutex{};
  // Stays null when magic_open or magic_load failed. sniff_mime then returns an empty type for
  // every call.
  magic_t cookie = nullptr;
};

// The static local is initialised once, even when threads race to reach it first. It is made with
// new and never deleted, so no destructor runs during exit while another thread might still sniff.
MagicCookie& magic_cookie() {
  static MagicCookie* const shared = [] {
    auto* made = new MagicCookie;
    made->cookie = ::magic_open(MAGIC_MIME_TYPE);
    // nullptr asks libmagic to load its default database. If loading fails, the cookie is closed
    // and the process carries on without content sniffing.
    if (made->cookie != nullptr && ::magic_load(made->cookie, nullptr) != 0) {
      ::magic_close(made->cookie);
      made->cookie = nullptr;
    }
    return made;
  }();
  return *shared;
}

// The MIME type libmagic sees in the first `limit` bytes; empty when it cannot tell.
std::string sniff_mime(ByteView content, std::size_t limit = kSniffBytes) {
  MagicCookie& magic = magic_cookie();
  // The lock is held through magic_buffer and the copy into std::string, because the text libmagic
  // returns belongs to the cookie and can be replaced by the next call.
  const std::lock_guard<std::mutex> lock(magic.mutex);
  if (magic.cookie == nullptr) return {};
  const char* found = ::magic_buffer(magic.cookie, content.data(), std::min(content.size(), limit));
  return found == nullptr ? std::string() : std::string(found);
}

// Uses the last path part and its last dot. A leading dot, as in ".png", counts as no extension.
// For example "Photos/IMG.JPG" gives "jpg" and so kJpeg.
PhotoFormat format_from_extension(std::string_view path) {
  const std::optional<std::string_view> name = last_path_part(path);
  if (!name) return PhotoFormat::kUnsupported;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return PhotoFormat::kUnsupported;
  const std::string extension = ascii_lower(name->substr(dot + 1));
  if (extension == "jpg" || extension == "jpeg") return PhotoFormat::kJpeg;
  if (extension == "png") return PhotoFormat::kPng;
  if (extension == "webp") return PhotoFormat::kWebp;
  return PhotoFormat::kUnsupported;
}

// The content decides; the extension only when the content names no picture format at all.
PhotoFormat photo_format(ByteView content, std::string_view path) {
  // A HEIC file named x.jpg is sniffed as image/heic and becomes kUnsupported, not kJpeg.
  const std::string mime = sniff_mime(content);
  if (mime == "image/jpeg") return PhotoFormat::kJpeg;
  if (mime == "image/png") return PhotoFormat::kPng;
  if (mime == "image/webp") return PhotoFormat::kWebp;
  if (mime.starts_with("image/")) return PhotoFormat::kUnsupported;
  // Reached when libmagic returns nothing, or a type outside image/. The extension then decides.
  return format_from_extension(path);
}

// ---- Orientation --------------------------------------------------------------------------

constexpr std::array<std::uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

// True when the block begins with the six bytes "Exif" followed by two zero bytes.
bool starts_with_exif_header(ByteView block) {
  return block.size() >= kExifHeader.size() && std::equal(kExifHeader.begin(), kExifHeader.end(), block.begin());
}

// The orientation (1 to 8) in IFD0 of an EXIF block, with or without the "Exif\0\0" header that
// JPEG carries and PNG and WebP leave out; 1 when there is none.
int exif_orientation(ByteView block) {
  // framed holds a copy with the header put in front. block is then pointed at framed, which lives
  // until the function returns.
  Bytes framed;
  if (!starts_with_exif_header(block)) {
    framed.assign(kExifHeader.begin(), kExifHeader.end());
    framed.insert(framed.end(), block.begin(), block.end());
    block = framed;
  }
  // libexif takes the length as unsigned int. A longer block is treated as having no orientation
  // instead of being cut short.
  if (block.size() > std::numeric_limits<unsigned int>::max()) return 1;
  ExifData* data = exif_data_new();
  if (data == nullptr) return 1;
  // As read: no entries added or "fixed" on the way in.
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data, block.data(), static_cast<unsigned int>(block.size()));
  int orientation = 1;
  // Only a SHORT entry with at least one component and two bytes is read, and in the byte order
  // that the block declares. Values outside 1 to 8 leave the result at 1.
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data != nullptr &&
      entry->size >= 2) {
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(data));
    if (value >= 1 && value <= 8) orientation = value;
  }
  // The ExifData is released on every path that created it. The returned int does not point into
  // it.
  exif_data_unref(data);
  return orientation;
}

// The payload of the first APP1 segment that holds EXIF, walking the markers up to the scan.
std::optional<ByteView> jpeg_exif_block(ByteView jpeg) {
  // The file must start with the SOI marker FF D8; otherwise no EXIF block is looked for.
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at < jpeg.size()) {
    // Every segment must begin with FF. Any other byte means the walk has lost its place, and the
    // search stops.
    if (jpeg[at] != 0xFF) return std::nullopt;
    while (at < jpeg.size() && jpeg[at] == 0xFF) ++at;  // fill bytes
    if (at >= jpeg.size()) return std::nullopt;
    const std::uint8_t marker = jpeg[at++];
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // end of image, start of scan
    // TEM (01) and the restart markers D0 to D7 carry no length field, so the walk moves straight
    // on to the next marker.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length follows
    if (jpeg.size() - at < 2) return std::nullopt;
    // The length is big-endian and counts its own two bytes. For example FF E1 00 10 gives length
    // 16 and a payload of 14 bytes.
    const std::size_t length = (std::size_t{jpeg[at]} << 8) | jpeg[at + 1];
    // A length below 2, or one that runs past the end of the file, ends the search with no block.
    if (length < 2 || jpeg.size() - at < length) return std::nullopt;
    const ByteView payload = jpeg.subspan(at + 2, length - 2);
    // An APP1 segment without the EXIF header, such as one holding XMP, is skipped, and the walk
    // continues.
    if (marker == 0xE1 && starts_with_exif_header(payload)) return payload;
    // at points at the length field, so adding length moves past both the length field and the
    // payload to the next marker.
    at += length;
  }
  return std::nullopt;
}

// ---- Resampling ---------------------------------------------------------------------------

// For each output index along one axis: the first source index and its weights (summing to 1).
struct AxisWeights {
  // first[i] is the first source index that output index i reads.
  std::vector<std::int32_t> first{};
  // count[i] is how many of the stride weights for output index i are in use. The rest stay zero.
  std::vector<std::int32_t> count{};
  std::vector<float> weights{};  // `stride` per output index
  // The greatest tap count any output index may need. RowResizer also uses it as the depth of its
  // ring of rows.
  std::int32_t stride = 0;
};

// Output pixel i is centred at (i + 0.5) * ratio in source coordinates. For 4000 to 1000, ratio
// and support are 4 and stride is 10. Index 0 is centred at 2.0 and reads source pixels 0 to 5,
// with raw weights .625, .875, .875, .625, .375 and .125 (total 3.5), which are then divided by
// 3.5.
AxisWeights triangle_weights(std::int32_t source, std::int32_t target) {
  const double ratio = static_cast<double>(source) / static_cast<double>(target);
  const double widen = std::max(ratio, 1.0);  // shrinking: the triangle spans `ratio` source pixels
  const double support = widen;
  AxisWeights axis;
  // floor(center - support) to ceil(center + support) spans at most 2 * support + 2 pixels.
  axis.stride = static_cast<std::int32_t>(std::ceil(support)) * 2 + 2;
  axis.first.resize(static_cast<std::size_t>(target));
  axis.count.resize(static_cast<std::size_t>(target));
  axis.weights.assign(static_cast<std::size_t>(target) * static_cast<std::size_t>(axis.stride), 0.0f);
  std::vector<double> row(static_cast<std::size_t>(axis.stride));
  for (std::int32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * ratio;
    auto low = static_cast<std::int32_t>(std::floor(center - support));
    auto high = static_cast<std::int32_t>(std::ceil(center + support));
    low = std::max(low, 0);
    high = std::min(high, source);
    // The last clamp keeps count within stride. Neither row nor the weight slice for index i is
    // ever written past its end.
    high = std::min(high, low + axis.stride);
    double total = 0;
    for (std::int32_t j = low; j < high; ++j) {
      // Distance is measured in units of widen, so the weight reaches zero widen source pixels
      // from the centre. When shrinking by 4, the triangle is 8 source pixels wide.
      const double distance = std::abs((j + 0.5 - center) / widen);
      const double weight = std::max(0.0, 1.0 - distance);
      row[static_cast<std::size_t>(j - low)] = weight;
      total += weight;
    }
    if (total <= 0) {  // cannot happen with a support of at least one pixel; keep the nearest
      low = std::clamp(static_cast<std::int32_t>(center), 0, source - 1);
      high = low + 1;
      row[0] = 1;
      total = 1;
    }
    axis.first[static_cast<std::size_t>(i)] = low;
    axis.count[static_cast<std::size_t>(i)] = high - low;
    float* out = &axis.weights[static_cast<std::size_t>(i) * static_cast<std::size_t>(axis.stride)];
    // Dividing by total makes the weights sum to 1, including at the picture's edges where taps
    // were clipped, so the brightness there is kept.
    for (std::int32_t j = 0; j < high - low; ++j) out[j] = static_cast<float>(row[static_cast<std::size_t>(j)] / total);
  }
  return axis;
}

// Rounds to the nearest integer and clamps to 0 to 255, which catches float error when a sum lands
// just outside the byte range.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Resamples a picture fed a source row at a time, top to bottom: the horizontal pass of each row
// goes into a ring just deep enough for the vertical taps, and each output row is made as soon
// as its last source row is in, so memory stays proportional to the output whatever the source.
class RowResizer {
 public:
  // The ring holds stride horizontally resampled rows, each output-width × depth floats. The
  // members are initialised in their declaration order, so down_ is ready before ring_rows_ reads
  // its stride.
  RowResizer(std::int32_t source_width, std::int32_t source_height, PixelFormat format, std::int32_t width,
             std::int32_t height)
      : depth_(channels(format)),
        across_(triangle_weights(source_width, width)),
        down_(triangle_weights(source_height, height)),
        row_floats_(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels(format))),
        ring_rows_(static_cast<std::size_t>(down_.stride)),
        ring_(ring_rows_ * row_floats_),
        sums_(row_floats_) {
    out_.width = width;
    out_.height = height;
    out_.format = format;
    out_.pixels.resize(static_cast<std::size_t>(height) * row_floats_);
  }

  // The next source row: source_width pixels in the picture's format.
  void push(const std::uint8_t* source) {
    // Source row r is stored in ring slot r % ring_rows_, overwriting the row pushed ring_rows_
    // rows earlier.
    float* out = &ring_[(static_cast<std::size_t>(pushed_) % ring_rows_) * row_floats_];
    for (std::int32_t x = 0; x < out_.width; ++x) {
      const std::int32_t first = across_.first[static_cast<std::size_t>(x)];
      const std::int32_t count = across_.count[static_cast<std::size_t>(x)];
      const float* weights = &across_.weights[static_cast<std::size_t>(x) * static_cast<std::size_t>(across_.stride)];
      for (int c = 0; c < depth_; ++c) {
        float sum = 0;
        for (std::int32_t k = 0; k < count; ++k) {
          // Pixels are interleaved, so channel c of source pixel p is at p × depth + c.
          sum += weights[k] * source[static_cast<std::size_t>(first + k) * static_cast<std::size_t>(depth_) +
                                     static_cast<std::size_t>(c)];
        }
        out[static_cast<std::size_t>(x) * static_cast<std::size_t>(depth_) + static_cast<std::size_t>(c)] = sum;
      }
    }
    ++pushed_;
    // Each output row is made on the push that brings in its last source row. Its count rows, at
    // most stride, are then the latest ones pushed and all still in the ring. For 4000 to 1000
    // rows, output row 0 is made after the 6th push.
    while (made_ < out_.height &&
           down_.first[static_cast<std::size_t>(made_)] + down_.count[static_cast<std::size_t>(made_)] <= pushed_) {
      make_row(made_++);
    }
  }

  // The resampled picture, once every source row is in.
  Picture take() { return std::move(out_); }

 private:
  // The vertical pass: a weighted sum of the ring rows for output row y, rounded to bytes straight
  // into out_.
  void make_row(std::int32_t y) {
    const std::int32_t first = down_.first[static_cast<std::size_t>(y)];
    const std::int32_t count = down_.count[static_cast<std::size_t>(y)];
    const float* weights = &down_.weights[static_cast<std::size_t>(y) * static_cast<std::size_t>(down_.stride)];
    std::fill(sums_.begin(), sums_.end(), 0.0f);
    for (std::int32_t k = 0; k < count; ++k) {
      const float* row = &ring_[(static_cast<std::size_t>(first + k) % ring_rows_) * row_floats_];
      for (std::size_t i = 0; i < row_floats_; ++i) sums_[i] += weights[k] * row[i];
    }
    std::uint8_t* target = out_.pixels.data() + static_cast<std::size_t>(y) * row_floats_;
    for (std::size_t i = 0; i < row_floats_; ++i) target[i] = to_byte(sums_[i]);
  }

  int depth_;
  AxisWeights across_;
  AxisWeights down_;
  // The number of floats in one horizontally resampled row: output width × channels.
  std::size_t row_floats_;
  std::size_t ring_rows_;
  std::vector<float> ring_;
  std::vector<float> sums_;
  Picture out_{};
  // pushed_ counts the source rows received so far; made_ is the next output row to make.
  std::int32_t pushed_ = 0;
  std::int32_t made_ = 0;
};

// ---- Decoders -----------------------------------------------------------------------------

struct Decoded {
  Picture picture{};  // possibly reduced already (JPEG), never below the size it is sent at
  // The width and height as stored in the file, before any reduction and before turning upright.
  std::int32_t stored_width = 0;
  std::int32_t stored_height = 0;
  // An EXIF orientation from 1 to 8. It is 1 when the file carries none.
  int orientation = 1;
};

tl::unexpected<Error> too_many_pixels(std::uint64_t width, std::uint64_t height) {
  return fail(Errc::kTooLarge,
              "a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is beyond the limit");
}

// The product is taken in size_t, so a picture that passed the pixel limit does not overflow int
// here.
std::size_t pixel_bytes(std::int32_t width, std::int32_t height, PixelFormat format) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
         static_cast<std::size_t>(channels(format));
}

// Owns one TurboJPEG decompressor and destroys it. The handle is null when creation failed, which
// decode_jpeg checks.
class TurboJpegHandle {
 public:
  TurboJpegHandle() : handle_(tjInitDecompress()) {}
  ~TurboJpegHandle() {
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  TurboJpegHandle(const TurboJpegHandle&) = delete;
  TurboJpegHandle& operator=(const TurboJpegHandle&) = delete;
  tjhandle get() const { return handle_; }

 private:
  tjhandle handle_ = nullptr;
};

// The smallest DCT scaling (at most 1/1) at which both sides still reach the size to send, so a
// large photo decodes in a fraction of the time and memory and the triangle filter does the rest.
tjscalingfactor jpeg_reduction(int width, int height, PictureSize target) {
  tjscalingfactor best{1, 1};
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  if (factors == nullptr) return best;
  for (int i = 0; i < count; ++i) {
    const tjscalingfactor factor = factors[i];
    if (factor.num <= 0 || factor.denom <= 0 || factor.num > factor.denom) continue;
    if (TJSCALED(width, factor) < target.width || TJSCALED(height, factor) < target.height) continue;
    // The fractions are compared by cross-multiplying in long, avoiding float rounding. Only a
    // strictly smaller factor replaces best.
    if (static_cast<long>(factor.num) * best.denom < static_cast<long>(best.num) * factor.denom) best = factor;
  }
  return best;
}

// The bytes of DCT coefficients a progressive JPEG's decoder holds for the whole picture (every
// block of every component, 64 coefficients of 2 bytes); 0 for a sequential JPEG or when the
// frame header cannot be found (the decoder then says what is wrong).
std::uint64_t jpeg_progressive_bytes(ByteView jpeg) {
  std::size_t at = 2;
  // Needs the marker and both length bytes inside the file before reading them.
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return 0;
    const std::uint8_t marker = jpeg[at + 1];
    // A doubled FF is a fill byte. Stepping one byte keeps the next FF as the start of the marker.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const std::size_t length = (static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) return 0;
    // C0 to CF are the frame headers, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // conditioning).
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (!frame) {
      if (marker == 0xDA) return 0;  // image data before any frame header
      at += 2 + length;
      continue;
    }
    // A sequential frame returns 0, because only a progressive decode keeps the coefficients of
    // the whole picture.
    const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    const std::uint8_t* header = jpeg.data() + at + 4;
    if (!progressive || length < 8) return 0;
    // Frame payload: precision, a 2-byte height, a 2-byte width and the component count. Then come
    // 3 bytes per component, whose middle byte packs horizontal sampling in its high nibble and
    // vertical sampling in its low nibble.
    const std::uint64_t height = (static_cast<std::uint64_t>(header[1]) << 8) | header[2];
    const std::uint64_t width = (static_cast<std::uint64_t>(header[3]) << 8) | header[4];
    const std::size_t components = header[5];
    // Eight bytes cover the length field and the six fixed bytes, and each component adds three.
    if (length < 8 + 3 * components) return 0;
    std::uint64_t h_max = 1;
    std::uint64_t v_max = 1;
    for (std::size_t c = 0; c < components; ++c) {
      h_max = std::max<std::uint64_t>(h_max, header[7 + 3 * c] >> 4);
      v_max = std::max<std::uint64_t>(v_max, header[7 + 3 * c] & 0x0F);
    }
    std::uint64_t bytes = 0;
    for (std::size_t c = 0; c < components; ++c) {
      const std::uint64_t h = std::max<std::uint64_t>(1, header[7 + 3 * c] >> 4);
      const std::uint64_t v = std::max<std::uint64_t>(1, header[7 + 3 * c] & 0x0F);
      // Whole MCUs of blocks, as the decoder allocates them.
      const std::uint64_t across = (width + 8 * h_max - 1) / (8 * h_max) * h;
      const std::uint64_t down = (height + 8 * v_max - 1) / (8 * v_max) * v;
      bytes += across * down * 128;
    }
    return bytes;
  }
  return 0;
}

// The checks run in order before the pixel buffer is allocated: a readable header, the pixel
// limit, no CMYK, and the progressive memory cost. The file is then decoded straight to the
// reduced size in 8-bit RGB.
Result<Decoded> decode_jpeg(ByteView content, std::int32_t max_side, const PhotoLimits& limits) {
  // tjDecompressHeader3 and tjDecompress2 take the length as unsigned long.
  if (content.size() > std::numeric_limits<unsigned long>::max()) return fail(Errc::kTooLarge, "JPEG too long");
  const TurboJpegHandle handle;
  if (handle.get() == nullptr) return fail(Errc::kUnavailable, "JPEG decoder unavailable");
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), content.data(), content.size(), &width, &height, &subsampling, &colorspace) !=
          0 ||
      width <= 0 || height <= 0) {
    return fail(Errc::kMalformed, std::string("JPEG: ") + tjGetErrorStr2(handle.get()));
  }
  // The product is taken in 64 bits, because 65535 × 65535 does not fit in int.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.max_pixels) {
    return too_many_pixels(width, height);
  }
  // Only RGB output is produced here, so CMYK and YCCK files are refused instead of converted.
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return fail(Errc::kMalformed, "JPEG: CMYK");
  if (jpeg_progressive_bytes(content) > limits.max_decode_bytes) {
    return fail(Errc::kTooLarge, "JPEG: a progressive picture too large to decode");
  }
  // Both reduced sides are at least fit_size's target, so prepare_photo's later resize only ever
  // shrinks.
  const PictureSize reduced = jpeg_decode_size(width, height, max_side);
  Decoded decoded;
  decoded.stored_width = width;
  decoded.stored_height = height;
  const std::optional<ByteView> exif = jpeg_exif_block(content);
  decoded.orientation = exif ? exif_orientation(*exif) : 1;
  Picture& picture = decoded.picture;
  picture.width = reduced.width;
  picture.height = reduced.height;
  picture.format = PixelFormat::kRgb;
  // The buffer is sized for the reduced picture. Passing that same width and height to
  // tjDecompress2 asks it to decode at the chosen scaling factor.
  picture.pixels.resize(pixel_bytes(picture.width, picture.height, picture.format));
  // A warning (a cut-off file, stray bytes) stops the decode too: a damaged photo is refused
  // rather than sent half grey. Progressive images of more than 500 scans are refused.
  if (tjDecompress2(handle.get(), content.data(), content.size(), picture.pixels.data(), picture.width, 0,
                    picture.height, TJPF_RGB, TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING) != 0) {
    return fail(Errc::kMalformed, std::string("JPEG: ") + tjGetErrorStr2(handle.get()));
  }
  return decoded;
}

// libpng reports errors by longjmp. The functions between a setjmp and the longjmp that returns
// to it (the stages below, libpng itself, and these callbacks) hold no C++ object with a
// destructor; everything they leave behind is plain data owned by PngReader in the caller.
struct PngState {
  // data, size and offset form the read cursor that png_read_memory advances.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  // Set by png_note_chunk when an acTL chunk is met.
  bool animated = false;
  // A fixed array, not a string, because png_stop longjmps away and nothing with a destructor may
  // be left between the setjmp and that jump.
  char message[160] = {};
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  // offset never passes size, so the subtraction cannot wrap. A request for more than what is left
  // raises a libpng error, and the copy below never reads past the end.
  if (length > state->size - state->offset) png_error(png, "file cut short");
  std::memcpy(out, state->data + state->offset, length);
  state->offset += length;
}

void png_stop(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  // The message is cut to 159 characters plus NUL. png_longjmp then returns to the setjmp of
  // whichever stage is running, so this function never returns.
  std::snprintf(state->message, sizeof state->message, "%s", message == nullptr ? "error" : message);
  png_longjmp(png, 1);
}

// Warnings are dropped. Only errors stop a read, through png_stop.
void png_ignore_warning(png_structp, png_const_charp) {}

// Unknown chunks pass through here; an animation control chunk marks an animated PNG.
int png_note_chunk(png_structp png, png_unknown_chunkp chunk) {
  auto* state = static_cast<PngState*>(png_get_user_chunk_ptr(png));
  if (std::memcmp(chunk->name, "acTL", 4) == 0) state->animated = true;
  return 0;  // not handled: libpng skips it
}

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  png_size_t row_bytes = 0;
};

// Reads up to the first image data and sets the transforms to 8-bit RGB or RGBA.
bool png_read_header(png_structp png, png_infop info, PngState* state, PngHeader* header, std::uint64_t max_pixels) {
  // Each stage sets its own jump target. The libpng calls it makes are in a frame that is still
  // alive when png_stop jumps back.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, state, png_read_memory);
  // The limits are set before png_read_info, so they already apply to the header that
  // png_read_info reads.
  png_set_user_limits(png, kPngMaxSide, kPngMaxSide);
  png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
  png_set_chunk_cache_max(png, kPngMaxCachedChunks);
  // Registered before png_read_info, so an acTL chunk met while the header is read sets
  // state->animated.
  png_set_read_user_chunk_fn(png, state, png_note_chunk);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  if (static_cast<std::uint64_t>(header->width) * header->height > max_pixels) return true;  // caller refuses
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_strip_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Lets the row and image reads de-interlace. decode_png takes the whole-picture path for
  // interlaced files.
  png_set_interlace_handling(png);
  // Applies the transforms to info, so the channel count and row bytes read next describe the
  // transformed rows.
  png_read_update_info(png, info);
  header->channels = png_get_channels(png, info);
  header->row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Reads every row into rows, then the chunks after the image into end_info, where an eXIf placed
// after the image data ends up.
bool png_read_pixels(png_structp png, png_infop end_info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, end_info);
  return true;
}

// Reads one row for the streaming path. This needs a non-interlaced file, which decode_png
// ensures.
bool png_read_one_row(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

// Reads what follows the last row, so a trailing eXIf reaches end_info and damage after the image
// is still reported.
bool png_read_rest(png_structp png, png_infop end_info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, end_info);
  return true;
}

// Owns one libpng read struct and its two info structs. state_ is handed to libpng as the error
// pointer, so copying is deleted, and without a move the address stays fixed for the reader's
// lifetime.
class PngReader {
 public:
  PngReader() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, png_stop, png_ignore_warning);
    if (png_ != nullptr) {
      info_ = png_create_info_struct(png_);
      end_info_ = png_create_info_struct(png_);
    }
  }
  ~PngReader() { png_destroy_read_struct(&png_, &info_, &end_info_); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool ready() const { return png_ != nullptr && info_ != nullptr && end_info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }
  png_infop end_info() const { return end_info_; }
  PngState& state() { return state_; }

  // The eXIf block, before or after the image data.
  std::optional<ByteView> exif() const {
    // Looks in the chunks before the image first, then in those after it.
    for (png_infop where : {info_, end_info_}) {
      png_uint_32 length = 0;
      png_bytep exif = nullptr;
      if (png_get_eXIf_1(png_, where, &length, &exif) != 0 && exif != nullptr && length > 0) {
        return ByteView(exif, length);
      }
    }
    return std::nullopt;
  }

 private:
  PngState state_{};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  png_infop end_info_ = nullptr;
};

// A non-interlaced picture that must shrink is streamed a row at a time into RowResizer, so only
// the ring and the output are held. An interlaced picture, or one already small enough, is read
// whole, bounded by max_decode_bytes. EXIF orientation is read last, once both chunk places have
// been parsed.
Result<Decoded> decode_png(ByteView content, std::int32_t max_side, const PhotoLimits& limits) {
  PngReader reader;
  if (!reader.ready()) return fail(Errc::kUnavailable, "PNG decoder unavailable");
  reader.state().data = content.data();
  reader.state().size = content.size();
  PngHeader header;
  if (!png_read_header(reader.png(), reader.info(), &reader.state(), &header, limits.max_pixels)) {
    return fail(Errc::kMalformed, std::string("PNG: ") + reader.state().message);
  }
  // png_read_header returns true early for an oversized picture, so that case is caught here with
  // its dimensions.
  if (static_cast<std::uint64_t>(header.width) * header.height > limits.max_pixels) {
    return too_many_pixels(header.width, header.height);
  }
  if (reader.state().animated) return fail(Errc::kMalformed, "PNG: animated");
  // After the transforms each row must hold exactly width × 3 or width × 4 bytes. Any other layout
  // is refused before rows are read.
  if (header.width == 0 || header.height == 0 || (header.channels != 3 && header.channels != 4) ||
      header.row_bytes != static_cast<png_size_t>(header.width) * static_cast<png_size_t>(header.channels)) {
    return fail(Errc::kMalformed, "PNG: unexpected layout");
  }
  Decoded decoded;
  decoded.stored_width = static_cast<std::int32_t>(header.width);
  decoded.stored_height = static_cast<std::int32_t>(header.height);
  const PixelFormat format = header.channels == 4 ? PixelFormat::kRgba : PixelFormat::kRgb;
  const PictureSize target = fit_size(decoded.stored_width, decoded.stored_height, max_side);
  const bool shrinks = target.width != decoded.stored_width || target.height != decoded.stored_height;
  const bool interlaced = png_get_interlace_type(reader.png(), reader.info()) != PNG_INTERLACE_NONE;
  Picture& picture = decoded.picture;
  if (shrinks && !interlaced) {
    // A row at a time straight into the resampler.
    RowResizer resizer(decoded.stored_width, decoded.stored_height, format, target.width, target.height);
    std::vector<std::uint8_t> row(header.row_bytes);
    for (png_uint_32 y = 0; y < header.height; ++y) {
      if (!png_read_one_row(reader.png(), row.data())) {
        return fail(Errc::kMalformed, std::string("PNG: ") + reader.state().message);
      }
      resizer.push(row.data());
    }
    if (!png_read_rest(reader.png(), reader.end_info())) {
      return fail(Errc::kMalformed, std::string("PNG: ") + reader.state().message);
    }
    picture = resizer.take();
  } else {
    // Interlaced passes fill the whole picture before any row is final.
    if (pixel_bytes(decoded.stored_width, decoded.stored_height, format) > limits.max_decode_bytes) {
      return fail(Errc::kTooLarge, "PNG: an interlaced picture too large to decode");
    }
    picture.width = decoded.stored_width;
    picture.height = decoded.stored_height;
    picture.format = format;
    picture.pixels.resize(pixel_bytes(picture.width, picture.height, picture.format));
    std::vector<png_bytep> rows(header.height);
    // Each row pointer points into picture.pixels at y × row_bytes, so libpng writes the picture
    // in place.
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = picture.pixels.data() + y * header.row_bytes;
    if (!png_read_pixels(reader.png(), reader.end_info(), rows.data())) {
      return fail(Errc::kMalformed, std::string("PNG: ") + reader.state().message);
    }
  }
  // Read after the image and end chunks, so an eXIf on either side of the image data is found.
  const std::optional<ByteView> exif = reader.exif();
  decoded.orientation = exif ? exif_orientation(*exif) : 1;
  return decoded;
}

// The orientation in a WebP file's EXIF chunk; 1 when it has none or cannot be parsed.
int webp_orientation(ByteView content) {
  // The demuxer parses the RIFF container in content. The chunk bytes it returns point into
  // content.
  const WebPData data{content.data(), content.size()};
  WebPDemuxer* demuxer = WebPDemux(&data);
  if (demuxer == nullptr) return 1;
  int orientation = 1;
  if ((WebPDemuxGetI(demuxer, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) != 0) {
    WebPChunkIterator chunk{};
    // The index 1 asks for the first EXIF chunk. The iterator is released before the demuxer is
    // deleted.
    if (WebPDemuxGetChunk(demuxer, "EXIF", 1, &chunk)) {
      orientation = exif_orientation(ByteView(chunk.chunk.bytes, chunk.chunk.size));
      WebPDemuxReleaseChunkIterator(&chunk);
    }
  }
  WebPDemuxDelete(demuxer);
  return orientation;
}

// Reads the features, applies the pixel, animation and memory limits, and reads the orientation.
// It then decodes straight into a buffer of the target size, with the decoder scaling, so
// prepare_photo finds the picture already at size and does not resize it.
Result<Decoded> decode_webp(ByteView content, std::int32_t max_side, const PhotoLimits& limits) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail(Errc::kUnavailable, "WebP decoder unavailable");
  // features is a reference to config.input, so it shows what WebPGetFeatures writes there.
  const WebPBitstreamFeatures& features = config.input;
  if (WebPGetFeatures(content.data(), content.size(), &config.input) != VP8_STATUS_OK || features.width <= 0 ||
      features.height <= 0) {
    return fail(Errc::kMalformed, "WebP: no picture");
  }
  const auto pixels = static_cast<std::uint64_t>(features.width) * static_cast<std::uint64_t>(features.height);
  if (pixels > limits.max_pixels) return too_many_pixels(features.width, features.height);
  if (features.has_animation) return fail(Errc::kMalformed, "WebP: animated");
  // A lossy picture is scaled by the decoder a few rows at a time, but its alpha plane is decoded
  // whole; a lossless one is decoded whole, 4 bytes a pixel.
  const std::uint64_t held = features.format == 1 ? (features.has_alpha ? pixels : 0) : pixels * 4;
  if (held > limits.max_decode_bytes) return fail(Errc::kTooLarge, "WebP: a picture too large to decode");
  Decoded decoded;
  decoded.stored_width = features.width;
  decoded.stored_height = features.height;
  decoded.orientation = webp_orientation(content);
  const PictureSize target = fit_size(features.width, features.height, max_side);
  Picture& picture = decoded.picture;
  picture.width = target.width;
  picture.height = target.height;
  picture.format = features.has_alpha ? PixelFormat::kRgba : PixelFormat::kRgb;
  picture.pixels.resize(pixel_bytes(picture.width, picture.height, picture.format));
  if (target.width != features.width || target.height != features.height) {
    // Scaling is only turned on when the size changes. A picture that already fits is decoded at
    // its stored size.
    config.options.use_scaling = 1;
    config.options.scaled_width = target.width;
    config.options.scaled_height = target.height;
  }
  config.output.colorspace = picture.format == PixelFormat::kRgba ? MODE_RGBA : MODE_RGB;
  // The decoder writes into picture.pixels, using the stride and size given here, instead of
  // allocating its own output.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = picture.pixels.data();
  config.output.u.RGBA.stride = picture.width * channels(picture.format);
  config.output.u.RGBA.size = picture.pixels.size();
  const VP8StatusCode status = WebPDecode(content.data(), content.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return fail(Errc::kMalformed, "WebP: damaged picture");
  return decoded;
}

}  // namespace

// Scales the longest side down to max_side and truncates both sides, with at least 1 for each. For
// example 4000 × 3000 at 1000 gives 1000 × 750, and 10000 × 3 at 1000 gives 1000 × 1. A picture
// that already fits is returned unchanged.
PictureSize fit_size(std::int32_t width, std::int32_t height, std::int32_t max_side) {
  const std::int32_t longest = std::max(width, height);
  if (longest <= max_side) return {width, height};
  const float scale = static_cast<float>(max_side) / static_cast<float>(longest);
  const float scaled_width = scale * static_cast<float>(width);
  const float scaled_height = scale * static_cast<float>(height);
  return {std::max<std::int32_t>(1, static_cast<std::int32_t>(scaled_width)),
          std::max<std::int32_t>(1, static_cast<std::int32_t>(scaled_height))};
}

// The size the JPEG decoder gives at the factor jpeg_reduction picks. Both sides are at least
// fit_size's for the same max_side.
PictureSize jpeg_decode_size(std::int32_t width, std::int32_t height, std::int32_t max_side) {
  const tjscalingfactor factor = jpeg_reduction(width, height, fit_size(width, height, max_side));
  return {TJSCALED(width, factor), TJSCALED(height, factor)};
}

// Feeds the picture to RowResizer a row at a time, top to bottom, as push requires. Each row is
// width × channels bytes.
Picture resize_triangle(const Picture& picture, std::int32_t width, std::int32_t height) {
  RowResizer resizer(picture.width, picture.height, picture.format, width, height);
  const std::size_t row_bytes = pixel_bytes(picture.width, 1, picture.format);
  for (std::int32_t y = 0; y < picture.height; ++y) {
    resizer.push(picture.pixels.data() + static_cast<std::size_t>(y) * row_bytes);
  }
  return resizer.take();
}

// For each output pixel, finds the source pixel that belongs there. For orientation 6 on a picture
// 4 wide and 3 high, the output is 3 wide and 4 high. Output (0, 0) reads source (0, 2), so the
// bottom-left pixel moves to the top left.
Picture turn_upright(const Picture& picture, int orientation) {
  // Orientation 1, or a value outside 2 to 8, returns the picture as it is.
  if (orientation < 2 || orientation > 8) return picture;
  const bool swaps = orientation >= 5;
  const std::int32_t w = picture.width;
  const std::int32_t h = picture.height;
  Picture out;
  out.format = picture.format;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  // A turn only moves pixels, so the output has the same byte count.
  out.pixels.resize(picture.pixels.size());
  const auto depth = static_cast<std::size_t>(channels(picture.format));
  for (std::int32_t oy = 0; oy < out.height; ++oy) {
    for (std::int32_t ox = 0; ox < out.width; ++ox) {
      std::int32_t sx = ox;
      std::int32_t sy = oy;
      switch (orientation) {
        case 2:
          sx = w - 1 - ox;
          break;  // mirrored left to right
        case 3:
          sx = w - 1 - ox;
          sy = h - 1 - oy;
          break;  // upside down
        case 4:
          sy = h - 1 - oy;
          break;  // mirrored top to bottom
        case 5:
          sx = oy;
          sy = ox;
          break;  // transposed
        case 6:
          sx = oy;
          sy = h - 1 - ox;
          break;  // turned a quarter clockwise
        case 7:
          sx = w - 1 - oy;
          sy = h - 1 - ox;
          break;  // transversed
        case 8:
          sx = w - 1 - oy;
          sy = ox;
          break;  // turned a quarter anticlockwise
        default:
          break;
      }
      std::memcpy(
          &out.pixels[(static_cast<std::size_t>(oy) * static_cast<std::size_t>(out.width) +
                       static_cast<std::size_t>(ox)) *
                      depth],
          &picture.pixels[(static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(sx)) *
                          depth],
          depth);
    }
  }
  return out;
}

Result<Picture> prepare_photo(ByteView content, std::string_view path, std::int32_t max_side,
                              const PhotoLimits& limits) {
  // Starts as a failure, so kUnsupported and kUnknown fall through to this error.
  Result<Decoded> decoded = fail(Errc::kInvalidInput, "not a picture format that can be decoded");
  switch (photo_format(content, path)) {
    case PhotoFormat::kJpeg:
      decoded = decode_jpeg(content, max_side, limits);
      break;
    case PhotoFormat::kPng:
      decoded = decode_png(content, max_side, limits);
      break;
    case PhotoFormat::kWebp:
      decoded = decode_webp(content, max_side, limits);
      break;
    case PhotoFormat::kUnsupported:
    case PhotoFormat::kUnknown:
      break;
  }
  if (!decoded) return tl::unexpected(std::move(decoded).error());
  // Scaling before turning gives the same picture (the filter treats both axes alike) and never
  // copies the full-size one; the size to send is the upright size's, swapped back.
  const PictureSize target = fit_size(decoded->stored_width, decoded->stored_height, max_side);
  Picture picture = std::move(decoded->picture);
  if (picture.width != target.width || picture.height != target.height) {
    picture = resize_triangle(picture, target.width, target.height);
  }
  return turn_upright(picture, decoded->orientation);
}

// Encodes lossy WebP from an RGB or RGBA picture. It throws when the pixel count does not match
// the size, or when the library refuses the configuration, import or encode. The WebP picture and
// the writer memory are freed before the failure is thrown.
Bytes encode_webp(const Picture& picture, int quality) {
  const bool alpha = picture.format == PixelFormat::kRgba;
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != pixel_bytes(picture.width, picture.height, picture.format)) {
    throw std::runtime_error("WebP encoding failed: the picture's pixels do not match its size");
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw std::runtime_error("WebP encoding failed: library version mismatch");
  config.lossless = 0;
  // Quality is clamped into 0 to 100, so 150 encodes as 100.
  config.quality = static_cast<float>(std::clamp(quality, 0, 100));
  if (!WebPValidateConfig(&config)) throw std::runtime_error("WebP encoding failed: invalid configuration");
  WebPPicture webp;
  if (!WebPPictureInit(&webp)) throw std::runtime_error("WebP encoding failed: library version mismatch");
  webp.width = picture.width;
  webp.height = picture.height;
  const int stride = picture.width * channels(picture.format);
  // The interleaved pixels are imported into the encoder's own picture buffers, with stride =
  // width × channels.
  const int imported = alpha ? WebPPictureImportRGBA(&webp, picture.pixels.data(), stride)
                             : WebPPictureImportRGB(&webp, picture.pixels.data(), stride);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  webp.writer = WebPMemoryWrite;
  webp.custom_ptr = &writer;
  // When the import failed, encoding is skipped, and the error code then comes from the import.
  const int encoded = imported != 0 ? WebPEncode(&config, &webp) : 0;
  // Read before WebPPictureFree, so the error message reports the code the failed step left.
  const int error = static_cast<int>(webp.error_code);
  Bytes out;
  // The output is copied before writer.mem is freed two lines below.
  if (encoded != 0) out.assign(writer.mem, writer.mem + writer.size);
  WebPPictureFree(&webp);
  WebPFree(writer.mem);
  if (encoded == 0) throw std::runtime_error("WebP encoding failed (error " + std::to_string(error) + ")");
  return out;
}

// The size is checked with fstat before reading, and then read at most kMaxPhotoFileBytes + 1
// bytes. A file that grew since fstat is still caught by photo_encode_content's size check. Every
// failure here gives the same unsupported-photo text.
Result<EncodedPhoto> photo_encode(std::string_view path) {
  const std::optional<int> fd = open_regular_file(path);
  if (!fd) return fail(Errc::kIo, std::string(kCouldNotReadText));
  std::optional<Bytes> content;
  {
    // The descriptor is scoped to this block, so the file is closed before decoding and encoding
    // begin.
    const FileDescriptor file(*fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || status.st_size > static_cast<off_t>(kMaxPhotoFileBytes)) {
      return fail(Errc::kInvalidInput, std::string(kPhotoUnsupportedText));
    }
    content = read_at_most(file.get(), kMaxPhotoFileBytes + 1);
  }
  if (!content) return fail(Errc::kInvalidInput, std::string(kPhotoUnsupportedText));
  return photo_encode_content(*content, path);
}

// Any decode error, whatever its kind, becomes the same unsupported-photo text. The full picture
// is encoded once at kPhotoQuality, and a preview no larger than kPreviewMaxSide is encoded at
// kPreviewQuality and kept as base64.
Result<EncodedPhoto> photo_encode_content(ByteView content, std::string_view name) {
  const auto unsupported = [] { return fail(Errc::kInvalidInput, std::string(kPhotoUnsupportedText)); };
  if (content.size() > kMaxPhotoFileBytes) return unsupported();
  Picture picture;
  {
    Result<Picture> prepared = prepare_photo(content, name);
    if (!prepared) return unsupported();
    picture = std::move(*prepared);
  }
  EncodedPhoto photo;
  photo.webp = encode_webp(picture, kPhotoQuality);
  photo.width = picture.width;
  photo.height = picture.height;
  // When the picture already fits the preview size, the preview is the full picture encoded at the
  // preview quality, with no second resize.
  const PictureSize small = fit_size(picture.width, picture.height, kPreviewMaxSide);
  const Bytes preview = small.width == picture.width && small.height == picture.height
                            ? encode_webp(picture, kPreviewQuality)
                            : encode_webp(resize_triangle(picture, small.width, small.height), kPreviewQuality);
  photo.preview = encode_base64(preview);
  // A preview whose base64 is too long rejects the whole photo instead of dropping only the
  // preview.
  if (photo.preview.size() > kMaxPreviewChars) return unsupported();
  return photo;
}

// Builds the metadata from the final bytes: a new random id, the size, the SHA-256 hex, the chunk
// count, and the given name, type, size in pixels and preview.
core::Meta store_attachment(ByteView bytes, std::string_view name, std::string_view mime, std::int32_t width,
                            std::int32_t height, std::string_view preview) {
  core::Meta meta;
  meta.fid = core::new_random_id();
  meta.name = std::string(name);
  meta.mime = std::string(mime);
  meta.size = static_cast<std::int64_t>(bytes.size());
  meta.sha = core::sha256_hex(bytes);
  // The chunk count is the size divided by core::kChunkSize, rounded up, and at least 1. An empty
  // file gives 1, and 2 × kChunkSize + 1 bytes give 3.
  meta.n = static_cast<std::uint32_t>(std::max<std::int64_t>(
      1, (meta.size + static_cast<std::int64_t>(core::kChunkSize) - 1) / static_cast<std::int64_t>(core::kChunkSize)));
  meta.w = width;
  meta.h = height;
  meta.thumb = std::string(preview);
  return meta;
}

namespace {

// The re-encoded WebP is checked against the general file limit. Its name and MIME type are the
// fixed photo ones, never those of the picked file.
Result<Attachment> photo_attachment(EncodedPhoto encoded) {
  if (encoded.webp.size() > static_cast<std::size_t>(core::kMaxFileSize)) {
    return fail(Errc::kTooLarge, std::string(kTooBigText));
  }
  Attachment attachment;
  attachment.meta =
      store_attachment(encoded.webp, kPhotoName, kPhotoMime, encoded.width, encoded.height, encoded.preview);
  attachment.kind = std::string(kImageKind);
  attachment.bytes = std::move(encoded.webp);
  return attachment;
}

// The name is the cleaned last path part, or the fallback when nothing is left. The MIME type
// comes from that name's extension, and width, height and preview stay empty.
Attachment file_attachment(Bytes bytes, std::string_view path_or_name) {
  Attachment attachment;
  attachment.bytes = std::move(bytes);
  std::string name = picked_file_name(path_or_name);
  if (name.empty()) name = std::string(kFallbackFileName);
  attachment.meta = store_attachment(attachment.bytes, name, mime_from_ext(name), 0, 0, "");
  attachment.kind = std::string(kFileKind);
  return attachment;
}

}  // namespace

// photo selects re-encoding to WebP; otherwise the file is read as it stands, within
// core::kMaxFileSize.
Result<Attachment> import_attachment(std::string_view path, bool photo) {
  if (photo) return photo_attachment(KOR_TRY(photo_encode(path)));
  return file_attachment(KOR_TRY(read_picked_file(path)), path);
}

Result<Attachment> import_attachment_content(ByteView content, std::string_view name, bool photo) {
  if (photo) return photo_attachment(KOR_TRY(photo_encode_content(content, name)));
  // The size is checked before the content is copied into the attachment.
  if (content.size() > static_cast<std::size_t>(core::kMaxFileSize)) {
    return fail(Errc::kTooLarge, std::string(kTooBigText));
  }
  return file_attachment(Bytes(content.begin(), content.end()), name);
}

// Uses the last dot anywhere in the name, not only in its last path part. "archive.tar.gz" gives
// application/gzip, while "README" and "file." give application/octet-stream.
std::string mime_from_ext(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::string(kOctetStream);
  const std::string extension = ascii_lower(name.substr(dot + 1));
  for (const MimeEntry& entry : kMimeTable) {
    if (entry.extension == extension) return std::string(entry.mime);
  }
  return std::string(kOctetStream);
}

// Returns empty when the path has no last part, as for "/" or "a/..". Invalid UTF-8 is replaced
// before trimming and clipping to core::kNameMaxUnits.
std::string picked_file_name(std::string_view path) {
  const std::optional<std::string_view> part = last_path_part(path);
  if (!part) return {};
  const std::string decoded = decode_utf8_lossy(*part);
  return core::clip_file_name(core::trim_white_space(decoded), core::kNameMaxUnits);
}

std::string file_too_big() { return std::string(kTooBigText); }

// Hands libmagic up to 64 KiB. An empty string means no type could be found.
std::string sniff_content_type(ByteView content) { return sniff_mime(content, kContentSniffBytes); }

}  // namespace korvane::app
