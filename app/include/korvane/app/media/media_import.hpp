// Attachment import: a picked or dropped file becomes what the transfer machinery sends, its
// `Meta`, its message kind and the exact bytes to keep.
//
// A photo is never sent as picked. It is recognised by its first 16 bytes (the path's extension
// only when they name no picture format), decoded to 8-bit RGB or RGBA, scaled so that its longest
// side is at most 1280 pixels, turned upright by its EXIF orientation and re-encoded as lossy WebP
// at quality 70, with a WebP preview of at most 48 pixels a side (quality 40) carried in the `Meta`
// as Base64. JPEG, PNG and WebP decode; every other picture format, CMYK JPEGs and animations are
// refused. Any other file is sent byte for byte under its picked name.
//
// Decoders see bytes from anywhere, so every picture is held to limits before a pixel buffer
// exists: at most kMaxPhotoPixels declared pixels, at most kMaxPhotoFileBytes read, progressive
// JPEGs of at most 500 scans, PNG sides of at most 65535, and no PNG chunk (a compressed text or
// colour profile) inflated beyond 8,000,000 bytes. A JPEG the decoder warns about (cut short,
// damaged data) is refused rather than sent half grey.
//
// Everything here is blocking (file reads, decoding, encoding), takes no lock and keeps nothing; it
// runs on the runtime's blocking pool, one call per send, several at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/bytes.hpp"
#include "korvane/core/result.hpp"
#include "korvane/core/transfer.hpp"

namespace korvane::app {

inline constexpr std::int32_t kPhotoMaxSide = 1280;
inline constexpr std::int32_t kPreviewMaxSide = 48;
inline constexpr int kPhotoQuality = 70;
inline constexpr int kPreviewQuality = 40;
inline constexpr std::size_t kMaxPreviewChars = 12000;
// More declared pixels than this are refused from the header alone.
inline constexpr std::uint64_t kMaxPhotoPixels = 100'000'000;
// A picked photo is read whole; a larger one is beyond what its decoders take.
inline constexpr std::size_t kMaxPhotoFileBytes = 128u << 20;

inline constexpr std::string_view kPhotoName = "photo.webp";
inline constexpr std::string_view kPhotoMime = "image/webp";
inline constexpr std::string_view kFallbackFileName = "file";
inline constexpr std::string_view kImageKind = "image";
inline constexpr std::string_view kFileKind = "file";

inline constexpr std::string_view kCouldNotReadText = "Could not read that file";
inline constexpr std::string_view kPhotoUnsupportedText =
    "That photo format isn't supported. Send it as a file instead.";
inline constexpr std::string_view kTooBigText = "Files can be up to 4 MB over Bluetooth";

// A decoded picture: rows top to bottom, 3 (RGB) or 4 (RGBA) bytes a pixel, no padding.
enum class PixelFormat { kRgb, kRgba };
struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  PixelFormat format = PixelFormat::kRgb;
  std::vector<std::uint8_t> pixels{};  // width * height * channels(format)
};
constexpr int channels(PixelFormat format) { return format == PixelFormat::kRgba ? 4 : 3; }

// What an import yields: the record, "image" or "file", and the bytes to keep under meta.fid.
struct Attachment {
  core::Meta meta{};
  std::string kind{};
  Bytes bytes{};
};

// A photo ready to send: the WebP bytes, the size of that picture, the preview as Base64.
struct EncodedPhoto {
  Bytes webp{};
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string preview{};
};

// The picked file at `path` as a photo (`photo` true) or as a file. Errors carry the sentence for
// the user in `detail`: kCouldNotReadText, kPhotoUnsupportedText or kTooBigText. Throws
// std::runtime_error only where encode_webp does; the caller reports that as the task's failure.
Result<Attachment> import_attachment(std::string_view path, bool photo);

// The same import for a file whose bytes are already here (a browser's page picked or dropped it
// and sent its content, since it has no path to give): `name` is the picked file's name, used as
// the path's last part is (a photo's format by its extension when its bytes name none; a file's
// display name), never to reach anything on disk. The same limits and sentences: content above
// kMaxPhotoFileBytes is kPhotoUnsupportedText for a photo, above 4 MiB kTooBigText for a file.
Result<Attachment> import_attachment_content(ByteView content, std::string_view name, bool photo);

// Reads, decodes, turns, scales and encodes the photo at `path`, and makes its preview. Errors:
// kCouldNotReadText when it cannot be opened or is no regular file (a folder, a FIFO or a device
// is refused without waiting on it); kPhotoUnsupportedText for every other failure.
Result<EncodedPhoto> photo_encode(std::string_view path);
// The same for the photo's bytes; `name` only for the format's extension. kPhotoUnsupportedText
// for every failure.
Result<EncodedPhoto> photo_encode_content(ByteView content, std::string_view name);

// Lossy WebP of `picture` at `quality` (0 to 100) with libwebp's default preset.
// Throws std::runtime_error when libwebp fails, which pictures of at most 1280 pixels a side
// with the pixels their size promises never make it do.
Bytes encode_webp(const Picture& picture, int quality);

// The record of `bytes` under a new file id: SHA-256, size, chunk count, the given name, type,
// size in pixels and preview. It stores nothing.
core::Meta store_attachment(ByteView bytes, std::string_view name, std::string_view mime, std::int32_t width,
                            std::int32_t height, std::string_view preview);

// The MIME type of a file name by its extension (ASCII case ignored); "application/octet-stream"
// for an unknown or missing one. 'archive.tar.gz' is "application/gzip".
std::string mime_from_ext(std::string_view name);

// The display name of a picked file: the path's last part, invalid UTF-8 replaced by U+FFFD,
// white space trimmed, cut to at most 120 UTF-16 units without splitting a character. Possibly
// empty.
std::string picked_file_name(std::string_view path);

// "Files can be up to 4 MB over Bluetooth".
std::string file_too_big();

// The MIME type libmagic sees in the start of `content` (its first 64 KiB); empty when it cannot
// tell. Safe to call from several threads at once.
std::string sniff_content_type(ByteView content);

// The pieces of photo_encode, for tests, fuzzing and benchmarks.

struct PictureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};
// The size a picture is sent at: unchanged when its longest side m is at most `max_side`, else
// max(1, trunc(w * s)) by max(1, trunc(h * s)) with s = max_side / m, all in single precision.
PictureSize fit_size(std::int32_t width, std::int32_t height, std::int32_t max_side);

// The size a JPEG of this size is decoded at: the smallest DCT scaling (1/8 to 1/1) at which both
// sides still reach the size it is sent at, so a large photo decodes faster in less memory and the
// triangle filter brings it to the exact size.
PictureSize jpeg_decode_size(std::int32_t width, std::int32_t height, std::int32_t max_side);

// Resamples with a separable triangle filter whose support widens with the reduction, so every
// source pixel counts when shrinking. Requires: width, height >= 1.
Picture resize_triangle(const Picture& picture, std::int32_t width, std::int32_t height);

// Turns a picture by an EXIF orientation (1 to 8; anything else leaves it as stored). 5 to 8
// swap width and height.
Picture turn_upright(const Picture& picture, int orientation);

// Pictures are decoded a row at a time into the resampler where the format lets them (PNG
// without interlacing, JPEG and lossy WebP scaled by their decoders); what a decoder must hold
// whole (an interlaced PNG's pixels, a progressive JPEG's coefficients, a lossless WebP's pixels,
// a lossy WebP's alpha plane) is refused beyond `max_decode_bytes`.
inline constexpr std::uint64_t kMaxPhotoDecodeBytes = 96u << 20;
struct PhotoLimits {
  std::uint64_t max_pixels = kMaxPhotoPixels;
  std::uint64_t max_decode_bytes = kMaxPhotoDecodeBytes;
};
// The picture to send from the content of a picked photo named by `path`: format by signature
// (else extension), header, limits, EXIF orientation, decode, scale to fit `max_side`, turn.
// Errors carry the decoder's own words in `detail` (photo_encode replaces them for the user).
Result<Picture> prepare_photo(ByteView content, std::string_view path, std::int32_t max_side = kPhotoMaxSide,
                              const PhotoLimits& limits = {});

}  // namespace korvane::app
