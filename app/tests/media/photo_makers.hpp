// Photos made at run time for the import tests and benchmark: JPEG (with an EXIF orientation),
// PNG (any colour type and depth, with eXIf or extra chunks), WebP (still, with EXIF, animated).
#pragma once

#include <png.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvane/app/media/media_import.hpp"

namespace korvane::app::photo_makers {

// A folder under the test's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TEST_TMPDIR");
    std::string pattern = (std::filesystem::path(base != nullptr ? base : "/tmp") / "korvane-import-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX of the pattern in place, so path_ takes the name it
    // actually created; a null result means no folder exists and construction throws.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is simply left behind.
    std::filesystem::remove_all(path_, ignored);
  }
  // Copies are deleted so that two objects never remove the same folder.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Writes the bytes to a file inside the folder, overwriting any file of that name, and returns
  // the full path as a string.
  std::string write(const std::string& name, const Bytes& bytes) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }

 private:
  std::filesystem::path path_{};
};

// A picture whose pixel (x, y) is colour(x, y).
inline Picture make_picture(std::int32_t width, std::int32_t height, PixelFormat format,
                            const std::function<std::vector<std::uint8_t>(std::int32_t, std::int32_t)>& colour) {
  Picture picture{.width = width, .height = height, .format = format, .pixels = {}};
  // colour must return at least depth bytes for each pixel; bytes past depth are ignored.
  const int depth = channels(format);
  // The dimensions are widened to size_t before multiplying so the buffer size is not computed in
  // int.
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                        static_cast<std::size_t>(depth));
  std::size_t at = 0;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::vector<std::uint8_t> pixel = colour(x, y);
      // Pixels are stored row by row with channels interleaved, so a 2x1 RGB picture fills six
      // bytes in the order (0,0) then (1,0).
      for (int c = 0; c < depth; ++c) picture.pixels[at++] = pixel[static_cast<std::size_t>(c)];
    }
  }
  return picture;
}

// Red in the top-left quarter, blue elsewhere: where the red lands shows how a photo was turned.
inline Picture red_corner(std::int32_t width, std::int32_t height) {
  Picture picture{.width = width, .height = height, .format = PixelFormat::kRgb, .pixels = {}};
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint8_t* p = picture.pixels.data();
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // Integer halving puts the odd middle column or row in the blue part: with width 5, only x 0
      // and 1 are red.
      const bool red = x < width / 2 && y < height / 2;
      *p++ = red ? 230 : 20;
      *p++ = 20;
      *p++ = red ? 20 : 230;
    }
  }
  return picture;
}

// A little-endian TIFF block whose IFD0 holds only Orientation (no "Exif\0\0" header).
inline Bytes exif_tiff(int orientation) {
  return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation),
          0,   0,   0,  0, 0, 0, 0};
}

inline Bytes make_jpeg(const Picture& picture, int quality, std::optional<int> orientation = std::nullopt,
                       int flags = 0, int pixel_format = TJPF_RGB, int subsampling = TJSAMP_420) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Only TJPF_RGB is taken as 3 bytes per pixel; any other pixel_format is assumed to be 4 bytes,
  // so the picture's layout must match the format passed.
  const int pitch = picture.width * (pixel_format == TJPF_RGB ? 3 : 4);
  // With out null, TurboJPEG allocates the output buffer itself, which is why it is released with
  // tjFree once copied.
  if (tjCompress2(handle, picture.pixels.data(), picture.width, pitch, picture.height, pixel_format, &out, &size,
                  subsampling, quality, flags) != 0) {
    tjDestroy(handle);
    throw std::runtime_error("tjCompress2 failed");
  }
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  if (orientation) {
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes tiff = exif_tiff(*orientation);
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    // The APP1 length counts its own two bytes and the payload but not the marker: 6 header bytes
    // plus 26 TIFF bytes plus 2 gives 34.
    const std::size_t length = payload.size() + 2;
    Bytes segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    // Inserting at offset 2 places the APP1 segment directly after the start-of-image marker,
    // ahead of every segment the encoder wrote.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  }
  return jpeg;
}

// With every field left at its default, make_png writes a plain PNG with no extra chunks.
struct PngExtras {
  std::optional<int> orientation{};           // an eXIf chunk
  std::size_t text_bytes = 0;                 // a zTXt chunk inflating to this many bytes
  bool animation_control = false;             // an acTL chunk (an animated PNG)
  std::vector<png_color> palette{};           // for PNG_COLOR_TYPE_PALETTE
  std::vector<std::uint8_t> palette_alpha{};  // its tRNS
  int interlace = PNG_INTERLACE_NONE;
};

// `row(y)` gives each row in the PNG's own layout (packed bits, 16-bit big-endian samples).
inline Bytes make_png(png_uint_32 width, png_uint_32 height, int color_type, int bit_depth,
                      const std::function<std::vector<std::uint8_t>(png_uint_32)>& row, const PngExtras& extras = {}) {
  Bytes out;
  // Writing what we made ourselves does not fail; if it ever does, stop rather than jump.
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, nullptr,
      [](png_structp, png_const_charp message) {
        std::fprintf(stderr, "PNG writing failed: %s\n", message);
        std::abort();
      },
      nullptr);
  png_infop info = png_create_info_struct(png);
  // Each block libpng emits is appended to out through the io pointer; no flush function is given.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* sink = static_cast<Bytes*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, extras.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!extras.palette.empty()) {
    png_set_PLTE(png, info, extras.palette.data(), static_cast<int>(extras.palette.size()));
  }
  if (!extras.palette_alpha.empty()) {
    png_set_tRNS(png, info, extras.palette_alpha.data(), static_cast<int>(extras.palette_alpha.size()), nullptr);
  }
  Bytes exif;
  if (extras.orientation) {
    exif = exif_tiff(*extras.orientation);
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  }
  // The text is text_bytes copies of one character, so deflate shrinks it greatly while it still
  // inflates to the full size.
  std::string text(extras.text_bytes, 'x');
  png_text entry{};
  if (extras.text_bytes > 0) {
    entry.compression = PNG_TEXT_COMPRESSION_zTXt;
    entry.key = const_cast<char*>("Comment");
    entry.text = text.data();
    entry.text_length = text.size();
    png_set_text(png, info, &entry, 1);
  }
  png_unknown_chunk control{};
  if (extras.animation_control) {
    std::memcpy(control.name, "acTL", 5);
    // static keeps this buffer alive for as long as libpng may read it through control.data.
    static std::uint8_t frames[8] = {0, 0, 0, 2, 0, 0, 0, 0};
    control.data = frames;
    control.size = sizeof frames;
    // PNG_HAVE_IHDR places the chunk right after the header, before PLTE and the image data.
    control.location = PNG_HAVE_IHDR;
    // Marking acTL as always kept stops libpng from leaving the unknown chunk out of the output.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, reinterpret_cast<png_const_bytep>("acTL"), 1);
    png_set_unknown_chunks(png, info, &control, 1);
  }
  png_write_info(png, info);
  // Returns 7 for Adam7 interlacing and 1 otherwise; on every pass row(y) is called for each y and
  // must return the whole row, from which libpng takes the pixels that pass needs, so an
  // interlaced image calls row 7 * height times.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      std::vector<std::uint8_t> bytes = row(y);
      png_write_row(png, bytes.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGB or RGBA picture as PNG.
inline Bytes make_png(const Picture& picture, const PngExtras& extras = {}) {
  // Rows are width * channels bytes with no padding, matching how make_picture and red_corner lay
  // pixels out.
  const std::size_t row_bytes =
      static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(channels(picture.format));
  return make_png(
      static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
      picture.format == PixelFormat::kRgba ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, 8,
      [&](png_uint_32 y) {
        const std::uint8_t* start = picture.pixels.data() + y * row_bytes;
        return std::vector<std::uint8_t>(start, start + row_bytes);
      },
      extras);
}

inline Bytes make_webp(const Picture& picture, std::optional<int> orientation = std::nullopt) {
  std::uint8_t* out = nullptr;
  // Encoding uses a fixed quality of 90; the stride assumes tightly packed rows.
  const int stride = picture.width * channels(picture.format);
  const std::size_t size = picture.format == PixelFormat::kRgba
                               ? WebPEncodeRGBA(picture.pixels.data(), picture.width, picture.height, stride, 90, &out)
                               : WebPEncodeRGB(picture.pixels.data(), picture.width, picture.height, stride, 90, &out);
  Bytes webp(out, out + size);
  WebPFree(out);
  if (!orientation) return webp;
  // Without an orientation the bare encoder output is returned; otherwise the image is rebuilt
  // through a mux so an EXIF chunk can be attached.
  WebPMux* mux = WebPMuxNew();
  const WebPData image{webp.data(), webp.size()};
  const Bytes tiff = exif_tiff(*orientation);
  const WebPData exif{tiff.data(), tiff.size()};
  WebPData assembled{};
  // Passing 1 as copy_data makes the mux copy the image and EXIF bytes, so the local buffers need
  // not outlive it.
  WebPMuxSetImage(mux, &image, 1);
  WebPMuxSetChunk(mux, "EXIF", &exif, 1);
  WebPMuxAssemble(mux, &assembled);
  Bytes with_exif(assembled.bytes, assembled.bytes + assembled.size);
  // The assembled data is owned by libwebp, so it is copied into a Bytes before being cleared.
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return with_exif;
}

// Two frames of a w x h animation.
inline Bytes make_animated_webp(int width, int height) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  for (int frame = 0; frame < 2; ++frame) {
    // The two frames differ only in red (0, then 200); green follows x and wraps above 255 through
    // the cast to uint8_t.
    const Picture picture = make_picture(width, height, PixelFormat::kRgba, [&](std::int32_t x, std::int32_t) {
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(frame * 200), static_cast<std::uint8_t>(x), 40, 255};
    });
    WebPPicture webp;
    WebPPictureInit(&webp);
    webp.width = width;
    webp.height = height;
    // The animation encoder works on ARGB pictures, so the RGBA pixels are imported into that
    // form.
    webp.use_argb = 1;
    WebPPictureImportRGBA(&webp, picture.pixels.data(), width * 4);
    // Timestamps are in milliseconds: frame 0 starts at 0 and frame 1 at 100.
    WebPAnimEncoderAdd(encoder, &webp, frame * 100, &config);
    WebPPictureFree(&webp);
  }
  // A null frame ends the input, and its timestamp of 200 gives the last frame a 100 ms duration.
  WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
  WebPData assembled{};
  WebPAnimEncoderAssemble(encoder, &assembled);
  Bytes out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPAnimEncoderDelete(encoder);
  return out;
}

}  // namespace korvane::app::photo_makers
