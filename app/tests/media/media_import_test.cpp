/*
 * Tests the attachment import: MIME lookup and display names, transfer metadata, reading files
 * from disk or from bytes a page sent under size caps, and turning photos into upright, downscaled
 * WebP with a base64 preview. Small helpers read WebP headers and decode results with libwebp, so
 * sizes and sample pixel colours can be checked, while photo_makers builds JPEG, PNG and WebP
 * inputs with a chosen orientation, layout or damage. Further groups cover refusals and their
 * reasons, decoder and memory limits measured through /proc, concurrent decoding, the triangle
 * resampler and the WebP encoder.
 */
#include "korvane/app/media/media_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/core/base64.hpp"
#include "korvane/core/transfer.hpp"
#include "photo_makers.hpp"

namespace korvane::app {
namespace {

using namespace photo_makers;

// Reads only the header's dimensions; a buffer libwebp does not recognise yields a
// value-initialised size, so a comparison with the expected size fails instead of crashing.
PictureSize webp_size(ByteView webp) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(webp.data(), webp.size(), &width, &height)) return {};
  return {width, height};
}

// libwebp allocates the RGB buffer; width times height times 3 bytes of it are copied into the
// Picture and the buffer is released with WebPFree. On failure the result is 0 x 0 with no pixels,
// so size checks fail before any pixel is read.
Picture decode_webp_rgb(ByteView webp) {
  Picture picture{.width = 0, .height = 0, .format = PixelFormat::kRgb, .pixels = {}};
  std::uint8_t* rgb = WebPDecodeRGB(webp.data(), webp.size(), &picture.width, &picture.height);
  if (rgb == nullptr) return picture;
  picture.pixels.assign(rgb, rgb + static_cast<std::size_t>(picture.width) * picture.height * 3);
  WebPFree(rgb);
  return picture;
}

// Pixels are stored row by row with channels() bytes each, so (x, y) starts at (y * width + x) *
// depth; in a 3-wide RGB picture, (2, 1) starts at byte 15. The coordinates must lie inside the
// picture.
std::vector<std::uint8_t> pixel_at(const Picture& picture, std::int32_t x, std::int32_t y) {
  const auto depth = static_cast<std::size_t>(channels(picture.format));
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) + x) * depth;
  return {picture.pixels.begin() + static_cast<std::ptrdiff_t>(at),
          picture.pixels.begin() + static_cast<std::ptrdiff_t>(at + depth)};
}

// The thresholds are loose so that colour drift from lossy encoding and resampling still sorts a
// pixel as red or blue.
bool reddish(const std::vector<std::uint8_t>& pixel) { return pixel[0] > 150 && pixel[2] < 100; }
bool bluish(const std::vector<std::uint8_t>& pixel) { return pixel[2] > 150 && pixel[0] < 100; }

// Each pixel is R = (7x + 3y) mod 256, G = 255 - R, B = 128; at (1, 2) that gives 13, 242, 128.
// The values change from pixel to pixel, so no size collapses to a flat picture.
Picture grey_gradient(std::int32_t width, std::int32_t height) {
  Picture picture{.width = width, .height = height, .format = PixelFormat::kRgb, .pixels = {}};
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint8_t* p = picture.pixels.data();
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const auto v = static_cast<std::uint8_t>((x * 7 + y * 3) & 0xFF);
      *p++ = v;
      *p++ = static_cast<std::uint8_t>(255 - v);
      *p++ = 128;
    }
  }
  return picture;
}

// ---- Names and types -------------------------------------------------------------------------

struct MimeRow {
  std::string name;
  std::string mime;
};

// A trailing space after the extension, as in "a.JPEG ", is not trimmed at this step, so that name
// gets no known type; a name ending in a dot or starting with one has no extension either.
TEST(MimeFromExt, FollowsTheTable) {
  const std::vector<MimeRow> rows = {
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.bmp", "image/bmp"},
      {"a.webp", "image/webp"},
      {"a.heic", "image/heic"},
      {"a.svg", "image/svg+xml"},
      {"a.txt", "text/plain"},
      {"a.log", "text/plain"},
      {"a.md", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.htm", "text/html"},
      {"a.html", "text/html"},
      {"a.json", "application/json"},
      {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"a.gz", "application/gzip"},
      {"a.7z", "application/x-7z-compressed"},
      {"a.rar", "application/vnd.rar"},
      {"a.doc", "application/msword"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xls", "application/vnd.ms-excel"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.ppt", "application/vnd.ms-powerpoint"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"a.odt", "application/vnd.oasis.opendocument.text"},
      {"a.ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"a.mp3", "audio/mpeg"},
      {"a.m4a", "audio/mp4"},
      {"a.ogg", "audio/ogg"},
      {"a.opus", "audio/ogg"},
      {"a.wav", "audio/wav"},
      {"a.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.webm", "video/webm"},
      {"a.apk", "application/vnd.android.package-archive"},
      // The last dot decides, ASCII case is ignored, anything else is a stream of bytes.
      {"archive.tar.gz", "application/gzip"},
      {"Report.PDF", "application/pdf"},
      {"IMG.JpG", "image/jpeg"},
      {".bashrc", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {"a.exe", "application/octet-stream"},
      {"a.jpg.zip", "application/zip"},
      {"a.JPEG ", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const MimeRow& row : rows) EXPECT_EQ(mime_from_ext(row.name), row.mime) << row.name;
}

struct NameRow {
  std::string label;
  std::string path;
  std::string name;
};

TEST(PickedFileName, TakesTheLastPartCleanedAndCut) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  std::string emoji61;
  for (int i = 0; i < 61; ++i) emoji61 += emoji;
  const std::string ascii130(130, 'a');
  // The cuts show the cap counts UTF-16 code units: 130 ASCII letters keep 120, 61 emoji (122
  // units) keep 60 (120 units, 240 bytes), and a 184-character name keeps its .pdf and cuts the
  // stem to 116, so the total stays 120. Malformed UTF-8 becomes U+FFFD, once for a truncated
  // sequence and once per byte of an encoded surrogate.
  const std::vector<NameRow> rows = {
      {"plain", "/home/me/notes.txt", "notes.txt"},
      {"spaces trimmed", "/home/me/  Report.PDF ", "Report.PDF"},
      {"Unicode white space trimmed", "/x/\xE3\x80\x80name\xC2\xA0", "name"},
      {"130 ASCII keep 120", "/x/" + ascii130, std::string(120, 'a')},
      {"61 emoji keep 60", "/x/" + emoji61, emoji61.substr(0, 60 * 4)},
      {"184 keep 120 and the extension", "/x/" + std::string(180, 'r') + ".pdf", std::string(116, 'r') + ".pdf"},
      {"invalid byte replaced",
       "/x/a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut sequence replaced once",
       "/x/a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"surrogate bytes replaced one by one", "/x/\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"trailing slash", "/home/me/folder/", "folder"},
      {"dot part skipped", "/home/me/a.txt/.", "a.txt"},
      {"no folder", "photo.jpg", "photo.jpg"},
      {"parent has no name", "/home/me/..", ""},
      {"root has no name", "/", ""},
      {"empty", "", ""},
      {"only spaces", "/x/   ", ""},
  };
  for (const NameRow& row : rows) EXPECT_EQ(picked_file_name(row.path), row.name) << row.label;
}

// The exact sentence is pinned because the import refusals below compare against it word for word.
TEST(FileTooBig, IsTheSentence) { EXPECT_EQ(file_too_big(), "Files can be up to 4 MB over Bluetooth"); }

TEST(StoreAttachment, FillsTheRecord) {
  struct Row {
    std::size_t size;
    std::uint32_t chunks;
  };
  // The rows fit ceil(size / 8192) with at least one chunk: 0 and 1 byte give 1, 8192 gives 1,
  // 8193 gives 2 and 4,194,304 gives 512.
  for (const Row row : {Row{0, 1}, Row{1, 1}, Row{8192, 1}, Row{8193, 2}, Row{4194304, 512}}) {
    const Bytes bytes(row.size, 0x5A);
    const core::Meta meta = store_attachment(bytes, "a.bin", "application/octet-stream", 0, 0, "");
    EXPECT_EQ(meta.n, row.chunks) << row.size;
    EXPECT_EQ(meta.size, static_cast<std::int64_t>(row.size));
    EXPECT_EQ(meta.sha, core::sha256_hex(bytes));
    EXPECT_EQ(meta.fid.size(), 20u);
    EXPECT_TRUE(core::is_file_id(meta.fid));
    EXPECT_TRUE(core::meta_within_limits(meta));
    EXPECT_EQ(meta.dur, 0);
    EXPECT_EQ(meta.wave, "");
  }
  const core::Meta empty = store_attachment({}, "e", "", 0, 0, "");
  // The SHA-256 of zero bytes, which the empty-file import below expects as well.
  EXPECT_EQ(empty.sha, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const core::Meta photo = store_attachment(Bytes{1, 2, 3}, "photo.webp", "image/webp", 960, 1280, "UklGRg==");
  EXPECT_EQ(photo.w, 960);
  EXPECT_EQ(photo.h, 1280);
  EXPECT_EQ(photo.thumb, "UklGRg==");
  // A second call with the same empty input gets a different fid, so the id is drawn fresh per
  // call and not derived from the content.
  EXPECT_NE(store_attachment({}, "e", "", 0, 0, "").fid, empty.fid);
}

// ---- Files ----------------------------------------------------------------------------------

class ImportFile : public ::testing::Test {
 protected:
  ScratchDir dir;
};

// The cap is inclusive: exactly 4,194,304 bytes is accepted as 512 chunks, and one byte more is
// refused with the size sentence.
TEST_F(ImportFile, AcceptsUpToTheCapAndRefusesOneByteMore) {
  const std::string at_cap = dir.write("at-cap.bin", Bytes(4194304, 7));
  // false selects the plain file import, whose kind is "file".
  auto accepted = import_attachment(at_cap, false);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().detail;
  EXPECT_EQ(accepted->meta.n, 512u);
  EXPECT_EQ(accepted->meta.size, 4194304);
  EXPECT_EQ(accepted->bytes.size(), 4194304u);
  EXPECT_EQ(accepted->kind, "file");

  const std::string over = dir.write("over.bin", Bytes(4194305, 7));
  auto refused = import_attachment(over, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "Files can be up to 4 MB over Bluetooth");
}

TEST_F(ImportFile, TooBigIsToldBeforeReading) {
  // Unreadable to anyone but its length: a read would fail, so only the length can refuse it.
  const std::string over = dir.write("locked.bin", Bytes(4194305, 7));
  ASSERT_EQ(::chmod(over.c_str(), 0), 0);
  auto refused = import_attachment(over, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "Files can be up to 4 MB over Bluetooth");
}

TEST_F(ImportFile, EmptyFileAndItsName) {
  // The name on disk keeps its spaces; the metadata name is trimmed, and the upper-case extension
  // still maps to application/pdf.
  const std::string path = dir.write("  Report.PDF ", {});
  auto imported = import_attachment(path, false);
  ASSERT_TRUE(imported.has_value()) << imported.error().detail;
  const core::Meta& meta = imported->meta;
  EXPECT_EQ(meta.name, "Report.PDF");
  EXPECT_EQ(meta.mime, "application/pdf");
  EXPECT_EQ(meta.size, 0);
  // An empty file still counts as one chunk.
  EXPECT_EQ(meta.n, 1u);
  EXPECT_EQ(meta.sha, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(meta.w, 0);
  EXPECT_EQ(meta.h, 0);
  EXPECT_EQ(meta.thumb, "");
  EXPECT_EQ(imported->kind, "file");

  const std::string makefile = dir.write("Makefile", to_bytes("all:\n"));
  auto plain = import_attachment(makefile, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->meta.mime, "application/octet-stream");
  EXPECT_EQ(plain->bytes, to_bytes("all:\n"));
  EXPECT_EQ(plain->meta.sha, core::sha256_hex(plain->bytes));
}

TEST_F(ImportFile, NamesFileWhenThePathGivesNone) {
  // A name made only of spaces trims to nothing, and the import then names the attachment "file".
  const std::string path = dir.write("   ", to_bytes("x"));
  auto imported = import_attachment(path, false);
  ASSERT_TRUE(imported.has_value()) << imported.error().detail;
  EXPECT_EQ(imported->meta.name, "file");
  EXPECT_EQ(imported->meta.mime, "application/octet-stream");
}

// Folders, FIFOs and devices are refused at once: nothing waits for a writer that never comes.
TEST_F(ImportFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
  // The .jpg names make the photo import try these too, so neither the file nor the photo path may
  // block or decode on them.
  const std::string fifo = (dir.path() / "pipe.jpg").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.jpg");
  // The last path holds a NUL byte explicitly and is 18 characters long; it is expected to be
  // refused like the missing file and the empty path.
  const std::vector<std::string> paths = {
      fifo, (dir.path() / "folder.jpg").string(),   "/dev/zero", "/dev/null", (dir.path() / "missing.jpg").string(),
      "",   std::string("/etc/hostname\0.jpg", 18),
  };
  // Each path is tried both as a file and as a photo, and every attempt must give the same read
  // sentence.
  for (const std::string& path : paths) {
    for (const bool photo : {false, true}) {
      auto refused = import_attachment(path, photo);
      ASSERT_FALSE(refused.has_value()) << path;
      EXPECT_EQ(refused.error().detail, "Could not read that file") << path << (photo ? " as a photo" : " as a file");
    }
  }
}

// ---- Photo sizes --------------------------------------------------------------------------

struct SizeRow {
  std::int32_t width, height;
  PictureSize sent, preview;
};

// sent applies kPhotoMaxSide to the stored size and preview applies kPreviewMaxSide to sent; the
// rows show 1280 and 48 as the longest sides. For 4032 x 3024 the scale is 1280 / 4032, giving
// 1280 x 960 and then 48 x 36. Pictures already within a limit, such as 40 x 30, keep their size,
// and 48 x 49 shrinks to 47 x 48.
TEST(FitSize, SingleRulesForPhotoAndPreview) {
  const std::vector<SizeRow> rows = {
      {4032, 3024, {1280, 960}, {48, 36}}, {3024, 4032, {960, 1280}, {36, 48}}, {1920, 1080, {1280, 720}, {48, 27}},
      {2128, 1000, {1279, 601}, {48, 22}},  // single precision: 1280/2128*2128 < 1280
      {1281, 1, {1280, 1}, {48, 1}},       {1, 5000, {1, 1280}, {1, 48}},       {1280, 1280, {1280, 1280}, {48, 48}},
      {40, 30, {40, 30}, {40, 30}},        {3000, 4000, {960, 1280}, {36, 48}}, {48, 49, {48, 49}, {47, 48}},
  };
  for (const SizeRow& row : rows) {
    const PictureSize sent = fit_size(row.width, row.height, kPhotoMaxSide);
    EXPECT_EQ(sent, row.sent) << row.width << "x" << row.height;
    EXPECT_EQ(fit_size(sent.width, sent.height, kPreviewMaxSide), row.preview) << row.width << "x" << row.height;
  }
}

// Large JPEGs decode at the smallest DCT scaling that still covers the size they are sent at.
TEST(JpegDecodeSize, SmallestScalingThatStillReachesTheSendSize) {
  // Scales come in eighths, and the one chosen is the smallest whose result still covers the
  // fitted size on both sides: 4032 x 3024 fits to 1280 x 960, 3/8 gives 1512 x 1134, which covers
  // it, while 2/8 would give 1008 x 756.
  const std::vector<std::pair<PictureSize, PictureSize>> rows = {
      {{4000, 3000}, {1500, 1125}},                                 // 3/8; 1/4 would give 1000 x 750
      {{3000, 4000}, {1125, 1500}},  {{4032, 3024}, {1512, 1134}},  // 3/8
      {{2560, 1920}, {1280, 960}},                                  // 1/2 lands exactly
      {{2128, 1000}, {1330, 625}},                                  // 5/8; 1/2 would give 1064
      {{12000, 9000}, {1500, 1125}},                                // 1/8
      {{1281, 1}, {1281, 1}},                                       // 7/8 falls short: decoded whole
      {{1280, 960}, {1280, 960}},    {{40, 30}, {40, 30}},
  };
  for (const auto& [stored, decoded] : rows) {
    const PictureSize size = jpeg_decode_size(stored.width, stored.height, kPhotoMaxSide);
    EXPECT_EQ(size, decoded) << stored.width << "x" << stored.height;
    const PictureSize sent = fit_size(stored.width, stored.height, kPhotoMaxSide);
    // Whatever the scale, the decoded picture must be at least as large as the sent one on both
    // sides, so the final resize only ever shrinks.
    EXPECT_GE(size.width, sent.width);
    EXPECT_GE(size.height, sent.height);
  }
}

// The sizes end to end: the WebP and its preview as a receiver decodes them.
TEST(PhotoEncode, SendsThePartSizes) {
  const ScratchDir dir;
  struct Row {
    std::string name;
    Bytes content;
    PictureSize sent, preview;
  };
  // The inputs cover PNG, JPEG and WebP pictures that are wide, tall, one pixel thin or already
  // small; the 2128 x 1000 row checks that the single-precision fit of 1279 x 601 reaches the
  // encoded WebP.
  const std::vector<Row> rows = {
      {"wide.png", make_png(grey_gradient(2128, 1000)), {1279, 601}, {48, 22}},
      {"line.png", make_png(grey_gradient(1281, 1)), {1280, 1}, {48, 1}},
      {"tall.png", make_png(grey_gradient(1, 5000)), {1, 1280}, {1, 48}},
      {"square.png", make_png(grey_gradient(1280, 1280)), {1280, 1280}, {48, 48}},
      {"small.png", make_png(grey_gradient(40, 30)), {40, 30}, {40, 30}},
      {"hd.jpg", make_jpeg(grey_gradient(1920, 1080), 85), {1280, 720}, {48, 27}},
      {"camera.jpg", make_jpeg(grey_gradient(4032, 3024), 85), {1280, 960}, {48, 36}},
      {"upright.jpg", make_jpeg(grey_gradient(3024, 4032), 85), {960, 1280}, {36, 48}},
      {"photo.webp", make_webp(grey_gradient(1500, 700)), {1280, 597}, {48, 22}},
  };
  for (const Row& row : rows) {
    // photo_encode works from a path, so each input is first written to the scratch folder.
    auto photo = photo_encode(dir.write(row.name, row.content));
    ASSERT_TRUE(photo.has_value()) << row.name << ": " << photo.error().detail;
    EXPECT_EQ((PictureSize{photo->width, photo->height}), row.sent) << row.name;
    // The size photo_encode reports and the size in the WebP header must agree.
    EXPECT_EQ(webp_size(photo->webp), row.sent) << row.name;
    // The preview travels as base64 text, so it is decoded before its WebP header is read, and the
    // length of its text is bounded separately.
    const std::optional<Bytes> preview = decode_base64(photo->preview);
    ASSERT_TRUE(preview.has_value()) << row.name;
    EXPECT_EQ(webp_size(*preview), row.preview) << row.name;
    EXPECT_LE(photo->preview.size(), kMaxPreviewChars);
  }
}

// A 4000 x 3000 JPEG whose EXIF asks for a quarter turn clockwise arrives upright.
TEST(ImportAttachment, TurnsAQuarterTurnedCameraPhotoUpright) {
  const ScratchDir dir;
  // Orientation 6 is written into the JPEG's EXIF; the stored picture is 4000 wide and 3000 high,
  // with its red quarter at top left as the checks below take it.
  const std::string path = dir.write("IMG_0001.JPG", make_jpeg(red_corner(4000, 3000), 90, 6));
  // true selects the photo import, which re-encodes the picture as WebP.
  auto imported = import_attachment(path, true);
  ASSERT_TRUE(imported.has_value()) << imported.error().detail;
  const core::Meta& meta = imported->meta;
  EXPECT_EQ(imported->kind, "image");
  // The camera's file name is not kept: the attachment is named photo.webp with the type
  // image/webp.
  EXPECT_EQ(meta.name, "photo.webp");
  EXPECT_EQ(meta.mime, "image/webp");
  // 4000 x 3000 turned upright is 3000 x 4000, which fits to 960 x 1280.
  EXPECT_EQ(meta.w, 960);
  EXPECT_EQ(meta.h, 1280);
  EXPECT_EQ(meta.size, static_cast<std::int64_t>(imported->bytes.size()));
  EXPECT_EQ(meta.sha, core::sha256_hex(imported->bytes));
  EXPECT_EQ(meta.n, core::chunk_count(meta.size));
  EXPECT_TRUE(core::meta_within_limits(meta));
  // Serialising the metadata to JSON and parsing it back must give an equal record.
  EXPECT_EQ(core::parse_meta(core::meta_to_json(meta)), meta);

  // Turned clockwise, the stored top-left quarter is now the top-right one.
  const Picture sent = decode_webp_rgb(imported->bytes);
  ASSERT_EQ((PictureSize{sent.width, sent.height}), (PictureSize{960, 1280}));
  // In the 960 x 1280 result the red quarter spans x 480 to 960 and y 0 to 640; (720, 320) is its
  // middle, while (240, 320) at top left and (720, 960) lower down lie outside it.
  EXPECT_TRUE(reddish(pixel_at(sent, 720, 320)));
  EXPECT_TRUE(bluish(pixel_at(sent, 240, 320)));
  EXPECT_TRUE(bluish(pixel_at(sent, 720, 960)));

  const std::optional<Bytes> preview = decode_base64(meta.thumb);
  ASSERT_TRUE(preview.has_value());
  const Picture small = decode_webp_rgb(*preview);
  ASSERT_EQ((PictureSize{small.width, small.height}), (PictureSize{36, 48}));
  // The 36 x 48 preview's red quarter spans x 18 to 36 and y 0 to 24, so (27, 12) is its middle
  // and (9, 12) falls in the blue.
  EXPECT_TRUE(reddish(pixel_at(small, 27, 12)));
  EXPECT_TRUE(bluish(pixel_at(small, 9, 12)));
}

// ---- Orientation -----------------------------------------------------------------------------

// A 3 x 2 picture whose pixel values name their stored place: 10 * x + y.
Picture numbered() {
  // The six values 0, 1, 10, 11, 20 and 21 are distinct, so any reordering of the pixels shows in
  // the output.
  return make_picture(3, 2, PixelFormat::kRgb, [](std::int32_t x, std::int32_t y) {
    const auto v = static_cast<std::uint8_t>(10 * x + y);
    return std::vector<std::uint8_t>{v, v, v};
  });
}

// Steps by 3, so it reads RGB pictures only; the grey pixels of numbered() make one channel
// enough.
std::vector<std::uint8_t> first_channel(const Picture& picture) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < picture.pixels.size(); i += 3) out.push_back(picture.pixels[i]);
  return out;
}

TEST(TurnUpright, EveryOrientation) {
  // Stored:  0 10 20
  //          1 11 21
  struct Row {
    int orientation;
    PictureSize size;
    std::vector<std::uint8_t> rows;
  };
  // Orientations 5 to 8 swap width and height. For 6 the new top row is the stored left column
  // read from bottom to top, 1 then 0, so the output starts 1, 0. Values outside 1 to 8 leave the
  // picture as stored.
  const std::vector<Row> rows = {
      {1, {3, 2}, {0, 10, 20, 1, 11, 21}}, {2, {3, 2}, {20, 10, 0, 21, 11, 1}},  // mirrored left to right
      {3, {3, 2}, {21, 11, 1, 20, 10, 0}},                                       // half turn
      {4, {3, 2}, {1, 11, 21, 0, 10, 20}},                                       // mirrored top to bottom
      {5, {2, 3}, {0, 1, 10, 11, 20, 21}},                                       // transposed
      {6, {2, 3}, {1, 0, 11, 10, 21, 20}},                                       // quarter turn clockwise
      {7, {2, 3}, {21, 20, 11, 10, 1, 0}},                                       // transversed
      {8, {2, 3}, {20, 21, 10, 11, 0, 1}},                                       // quarter turn anticlockwise
      {0, {3, 2}, {0, 10, 20, 1, 11, 21}},                                       // out of range: as stored
      {9, {3, 2}, {0, 10, 20, 1, 11, 21}},
  };
  for (const Row& row : rows) {
    const Picture turned = turn_upright(numbered(), row.orientation);
    EXPECT_EQ((PictureSize{turned.width, turned.height}), row.size) << row.orientation;
    EXPECT_EQ(first_channel(turned), row.rows) << row.orientation;
  }
}

// Each container carries its orientation its own way: JPEG APP1, PNG eXIf, WebP EXIF.
TEST(PreparePhoto, ReadsTheOrientationOfEachFormat) {
  const Picture stored = red_corner(64, 32);
  struct Row {
    std::string name;
    Bytes content;
    PictureSize size;
    std::int32_t red_x, red_y;  // the middle of where the red quarter lands
  };
  // The stored red quarter is 32 x 16 at top left, middle (16, 8). A clockwise turn (6) gives 32 x
  // 64 with red at top right, middle (24, 16); a half turn (3) puts it at bottom right, (48, 24);
  // an anticlockwise turn (8) at bottom left, (8, 48); a mirror (2) at top right, (48, 8). A JPEG
  // without EXIF stays as stored.
  const std::vector<Row> rows = {
      {"a.jpg", make_jpeg(stored, 95, 6, 0, TJPF_RGB, TJSAMP_444), {32, 64}, 24, 16},
      {"a.jpg", make_jpeg(stored, 95, 1, 0, TJPF_RGB, TJSAMP_444), {64, 32}, 16, 8},
      {"a.jpg", make_jpeg(stored, 95, std::nullopt, 0, TJPF_RGB, TJSAMP_444), {64, 32}, 16, 8},
      {"a.png", make_png(stored, {.orientation = 3}), {64, 32}, 48, 24},
      {"a.png", make_png(stored, {.orientation = 8}), {32, 64}, 8, 48},
      {"a.webp", make_webp(stored, 8), {32, 64}, 8, 48},
      {"a.webp", make_webp(stored, 2), {64, 32}, 48, 8},
  };
  for (const Row& row : rows) {
    auto picture = prepare_photo(row.content, row.name);
    ASSERT_TRUE(picture.has_value()) << row.name << ": " << picture.error().detail;
    EXPECT_EQ((PictureSize{picture->width, picture->height}), row.size) << row.name;
    EXPECT_TRUE(reddish(pixel_at(*picture, row.red_x, row.red_y))) << row.name;
  }
}

// ---- Decoding to 8-bit RGB or RGBA -----------------------------------------------------------

TEST(PreparePhoto, DecodesEveryPngLayoutTo8Bit) {
  struct Row {
    std::string label;
    Bytes png;
    PixelFormat format;
    std::vector<std::uint8_t> first_pixel;
  };
  // Builds a row source that returns the same bytes for every row index, for pictures one row
  // high.
  const auto one_row = [](std::vector<std::uint8_t> bytes) { return [bytes](png_uint_32) { return bytes; }; };
  // 16-bit samples keep their high byte (0xABCD gives 0xAB), 1-bit grey 0x80 makes the first pixel
  // white, and a palette with transparency decodes to RGBA while one without it stays RGB.
  const std::vector<Row> rows = {
      {"16-bit RGB reduced",
       make_png(2, 1, PNG_COLOR_TYPE_RGB, 16, one_row({0xAB, 0xCD, 0x12, 0x34, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})),
       PixelFormat::kRgb,
       {0xAB, 0x12, 0xFF}},
      {"grey expanded", make_png(2, 1, PNG_COLOR_TYPE_GRAY, 8, one_row({77, 0})), PixelFormat::kRgb, {77, 77, 77}},
      {"1-bit grey expanded",
       make_png(8, 1, PNG_COLOR_TYPE_GRAY, 1, one_row({0x80})),
       PixelFormat::kRgb,
       {255, 255, 255}},
      {"16-bit grey with alpha",
       make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, one_row({0x40, 0x00, 0x80, 0x00})),
       PixelFormat::kRgba,
       {0x40, 0x40, 0x40, 0x80}},
      {"palette with tRNS to RGBA",
       make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, one_row({1, 0}),
                {.palette = {{0, 0, 0}, {200, 100, 50}}, .palette_alpha = {255, 60}}),
       PixelFormat::kRgba,
       {200, 100, 50, 60}},
      {"palette without tRNS to RGB",
       make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, one_row({1, 0}), {.palette = {{0, 0, 0}, {200, 100, 50}}}),
       PixelFormat::kRgb,
       {200, 100, 50}},
      {"interlaced", make_png(numbered(), {.interlace = PNG_INTERLACE_ADAM7}), PixelFormat::kRgb, {0, 0, 0}},
  };
  for (const Row& row : rows) {
    auto picture = prepare_photo(row.png, "x.png");
    ASSERT_TRUE(picture.has_value()) << row.label << ": " << picture.error().detail;
    EXPECT_EQ(picture->format, row.format) << row.label;
    EXPECT_EQ(pixel_at(*picture, 0, 0), row.first_pixel) << row.label;
  }
  // Beyond the first pixel, the interlaced PNG must give every stored value in its place.
  auto interlaced = prepare_photo(make_png(numbered(), {.interlace = PNG_INTERLACE_ADAM7}), "x.png");
  ASSERT_TRUE(interlaced.has_value());
  EXPECT_EQ(first_channel(*interlaced), first_channel(numbered()));
}

// The format is told from the content, so a PNG, a WebP and a JPEG each decode under another
// format's extension.
TEST(PreparePhoto, TheContentDecidesNotTheName) {
  auto png_named_jpg = prepare_photo(make_png(numbered()), "holiday.jpg");
  ASSERT_TRUE(png_named_jpg.has_value()) << png_named_jpg.error().detail;
  EXPECT_EQ(first_channel(*png_named_jpg), first_channel(numbered()));
  auto webp_named_jpg = prepare_photo(make_webp(grey_gradient(20, 10)), "scan.jpg");
  ASSERT_TRUE(webp_named_jpg.has_value()) << webp_named_jpg.error().detail;
  EXPECT_EQ((PictureSize{webp_named_jpg->width, webp_named_jpg->height}), (PictureSize{20, 10}));
  auto jpeg_named_png = prepare_photo(make_jpeg(grey_gradient(20, 10), 90), "scan.png");
  ASSERT_TRUE(jpeg_named_png.has_value()) << jpeg_named_png.error().detail;
  EXPECT_EQ((PictureSize{jpeg_named_png->width, jpeg_named_png->height}), (PictureSize{20, 10}));
}

// Every pixel is fully transparent; the alpha channel must survive decoding as RGBA and
// re-encoding as WebP.
TEST(PreparePhoto, KeepsAlphaThroughWebp) {
  const Picture clear = make_picture(4, 4, PixelFormat::kRgba, [](std::int32_t, std::int32_t) {
    return std::vector<std::uint8_t>{10, 20, 30, 0};
  });
  auto picture = prepare_photo(make_webp(clear), "a.webp");
  ASSERT_TRUE(picture.has_value()) << picture.error().detail;
  EXPECT_EQ(picture->format, PixelFormat::kRgba);
  EXPECT_EQ(pixel_at(*picture, 0, 0)[3], 0);
  const Bytes encoded = encode_webp(*picture, kPhotoQuality);
  WebPBitstreamFeatures features{};
  ASSERT_EQ(WebPGetFeatures(encoded.data(), encoded.size(), &features), VP8_STATUS_OK);
  EXPECT_TRUE(features.has_alpha);
  EXPECT_FALSE(features.has_animation);
}

// ---- Refusals --------------------------------------------------------------------------------

Bytes cut(Bytes bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

// A file-type box naming HEIC brands, padded with zeros to 200 bytes; no picture data follows it.
Bytes heic_start() {
  const std::string_view brand(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0"
      "mif1heic",
      24);
  Bytes heic(200, 0);
  std::copy(brand.begin(), brand.end(), heic.begin());
  return heic;
}

Bytes gif_picture() {
  // A 1 x 1 GIF89a.
  return {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,   0, 0, 255, 255,
          255, ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 'D', 1, 0, ';'};
}

// Every row, whether named for its real format or for another, must be refused with the one
// user-facing sentence, both by photo_encode and by a photo import.
TEST(PhotoEncode, RefusesWhatItCannotDecode) {
  const ScratchDir dir;
  const Bytes jpeg = make_jpeg(grey_gradient(200, 100), 90);
  const Bytes png = make_png(grey_gradient(200, 100));
  const Bytes webp = make_webp(grey_gradient(200, 100));
  // The fourth value is zero, and with the CMYK pixel format the four bytes are taken as ink
  // values, so the JPEG is stored as CMYK.
  const Picture cmyk_pixels = make_picture(16, 16, PixelFormat::kRgba, [](std::int32_t x, std::int32_t) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x * 10), 0, 0, 0};
  });
  struct Row {
    std::string name;
    Bytes content;
  };
  const std::vector<Row> rows = {
      {"anim.gif", gif_picture()},
      {"gif-named.jpg", gif_picture()},
      {"IMG_1.HEIC", heic_start()},
      {"heic-named.jpg", heic_start()},
      {"notes.jpg", to_bytes("These are my notes, not a photo at all.\n")},
      {"notes.txt", to_bytes("plain words")},
      {"empty.jpg", {}},
      {"half.jpg", cut(jpeg, jpeg.size() / 2)},
      {"header-only.jpg", cut(jpeg, 40)},
      {"half.png", cut(png, png.size() / 2)},
      {"signature-only.png", cut(png, 8)},
      {"half.webp", cut(webp, webp.size() / 2)},
      {"cmyk.jpg", make_jpeg(cmyk_pixels, 90, std::nullopt, 0, TJPF_CMYK, TJSAMP_444)},
      {"anim.webp", make_animated_webp(16, 16)},
      {"anim.png", make_png(grey_gradient(16, 16), {.animation_control = true})},
      {"noise.webp", Bytes(5000, 0x37)},
      {"riff.webp", to_bytes("RIFF\x10\x00\x00\x00WEBPVP8 junkjunkjunk")},
  };
  for (const Row& row : rows) {
    for (const bool through_import : {false, true}) {
      // The same path is rewritten for each round, so both rounds read identical content.
      const std::string path = dir.write(row.name, row.content);
      const std::string detail =
          through_import ? (import_attachment(path, true).error().detail) : photo_encode(path).error().detail;
      EXPECT_EQ(detail, "That photo format isn't supported. Send it as a file instead.") << row.name;
    }
  }
}

// Each refusal above is for its own reason, not an accident of the fixture.
TEST(PreparePhoto, SaysWhyItRefused) {
  const Picture cmyk_pixels = make_picture(16, 16, PixelFormat::kRgba, [](std::int32_t x, std::int32_t) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x * 10), 0, 0, 0};
  });
  struct Row {
    std::string name;
    Bytes content;
    std::string words;
  };
  // Unlike the user sentence, the detail carries the decoder's reason; each row pins words that
  // reason must contain.
  const std::vector<Row> rows = {
      {"cmyk.jpg", make_jpeg(cmyk_pixels, 90, std::nullopt, 0, TJPF_CMYK, TJSAMP_444), "CMYK"},
      {"anim.webp", make_animated_webp(16, 16), "animated"},
      {"anim.png", make_png(grey_gradient(16, 16), {.animation_control = true}), "animated"},
      {"anim.jpg", gif_picture(), "not a picture format"},
      {"x.heic", heic_start(), "not a picture format"},
      {"notes.jpg", to_bytes("These are my notes, not a photo at all.\n"), "JPEG"},
  };
  for (const Row& row : rows) {
    auto refused = prepare_photo(row.content, row.name);
    ASSERT_FALSE(refused.has_value()) << row.name;
    EXPECT_NE(refused.error().detail.find(row.words), std::string::npos) << row.name << ": " << refused.error().detail;
  }
  // Without the animation chunk the same PNG decodes.
  EXPECT_TRUE(prepare_photo(make_png(grey_gradient(16, 16)), "still.png").has_value());
}

// A photo beyond what is ever read whole is refused by its length, without reading it.
TEST(PhotoEncode, RefusesAFileTooLongToReadWhole) {
  const ScratchDir dir;
  const std::string path = dir.write("huge.jpg", make_jpeg(grey_gradient(16, 16), 90));
  // Extending the small JPEG to one byte past kMaxPhotoFileBytes makes its length alone exceed the
  // cap; the added length is a hole in the file, not written data.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxPhotoFileBytes) + 1), 0);  // sparse
  auto refused = photo_encode(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "That photo format isn't supported. Send it as a file instead.");
}

// ---- Bytes a page sent in place of a path ---------------------------------------------------

// A browser's page has no path to give: it sends the picked file's bytes and its name, and the
// import makes of them what it makes of the same file on disk, with the same limits and sentences.
TEST(ImportAttachmentContent, MatchesTheImportOfTheSameFileOnDisk) {
  const ScratchDir dir;
  struct Row {
    std::string name;
    Bytes content;
    bool photo;
    std::string refusal;  // empty: imported
  };
  // The rows mix photos that import, including a PNG named .jpg, refused photos, plain files at
  // and over the cap, and a name made of spaces.
  const std::vector<Row> rows = {
      {"harbour.png", make_png(grey_gradient(2128, 1000)), true, ""},
      {"camera.jpg", make_jpeg(grey_gradient(400, 300), 85), true, ""},
      {"named-wrong.jpg", make_png(grey_gradient(30, 20)), true, ""},
      {"notes.jpg", to_bytes("not a photo"), true, "That photo format isn't supported. Send it as a file instead."},
      {"anim.gif", gif_picture(), true, "That photo format isn't supported. Send it as a file instead."},
      {"  Report.PDF ", to_bytes("%PDF-1.4"), false, ""},
      {"empty.txt", {}, false, ""},
      {"at-cap.bin", Bytes(4194304, 7), false, ""},
      {"over.bin", Bytes(4194305, 7), false, "Files can be up to 4 MB over Bluetooth"},
      {"   ", to_bytes("x"), false, ""},
  };
  for (const Row& row : rows) {
    // The same bytes and name go through both paths: written to disk and imported by path, and
    // passed in directly.
    auto from_disk = import_attachment(dir.write(row.name, row.content), row.photo);
    auto from_bytes = import_attachment_content(row.content, row.name, row.photo);
    if (!row.refusal.empty()) {
      ASSERT_FALSE(from_disk.has_value()) << row.name;
      ASSERT_FALSE(from_bytes.has_value()) << row.name;
      EXPECT_EQ(from_disk.error().detail, row.refusal) << row.name;
      EXPECT_EQ(from_bytes.error().detail, row.refusal) << row.name;
      continue;
    }
    ASSERT_TRUE(from_disk.has_value()) << row.name << ": " << from_disk.error().detail;
    ASSERT_TRUE(from_bytes.has_value()) << row.name << ": " << from_bytes.error().detail;
    EXPECT_EQ(from_bytes->kind, from_disk->kind) << row.name;
    EXPECT_EQ(from_bytes->bytes, from_disk->bytes) << row.name;
    for (const core::Meta* meta : {&from_disk->meta, &from_bytes->meta}) {
      EXPECT_EQ(meta->sha, core::sha256_hex(from_disk->bytes)) << row.name;
    }
    // fid is not compared: each import draws a fresh id, as StoreAttachment shows.
    EXPECT_EQ(from_bytes->meta.name, from_disk->meta.name) << row.name;
    EXPECT_EQ(from_bytes->meta.mime, from_disk->meta.mime) << row.name;
    EXPECT_EQ(from_bytes->meta.size, from_disk->meta.size) << row.name;
    EXPECT_EQ(from_bytes->meta.n, from_disk->meta.n) << row.name;
    EXPECT_EQ(from_bytes->meta.w, from_disk->meta.w) << row.name;
    EXPECT_EQ(from_bytes->meta.h, from_disk->meta.h) << row.name;
    EXPECT_EQ(from_bytes->meta.thumb, from_disk->meta.thumb) << row.name;
  }
}

// The name a page sends only names the file: folders in it, or a name that is a path, reach
// nothing on disk and leave the last part as the display name.
TEST(ImportAttachmentContent, TheNameIsOnlyAName) {
  struct Row {
    std::string name;
    std::string shown;
  };
  // Folder parts are dropped from the sent name; a name with nothing left, empty or a lone slash,
  // falls back to "file".
  const std::vector<Row> rows = {
      {"../../etc/passwd", "passwd"},
      {"/etc/hostname", "hostname"},
      {"a/b/c.txt", "c.txt"},
      {"", "file"},
      {"/", "file"},
  };
  for (const Row& row : rows) {
    auto imported = import_attachment_content(as_bytes(std::string_view("abc")), row.name, false);
    ASSERT_TRUE(imported.has_value()) << row.name << ": " << imported.error().detail;
    EXPECT_EQ(imported->meta.name, row.shown) << row.name;
    EXPECT_EQ(imported->bytes, to_bytes("abc")) << row.name;
  }
  // A photo larger than any photo read from disk is refused by its length, as on disk.
  const Bytes huge(kMaxPhotoFileBytes + 1, 0);
  // The refusal carries the unsupported-format sentence, as PhotoEncode gives for the oversized
  // file on disk.
  auto refused = import_attachment_content(huge, "huge.jpg", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "That photo format isn't supported. Send it as a file instead.");
}

// What a decoder must hold whole is bounded; what streams is not, whatever the picture's size.
// Here a 400 x 300 picture (360,000 bytes of pixels) meets a bound of 100,000 bytes.
TEST(PreparePhoto, HoldsAtMostTheDecodeBoundOfAnyPicture) {
  // Each pixel holds the low bytes of x, y and x * y, so neighbouring pixels differ; at 3 bytes
  // per pixel the picture is 360,000 bytes.
  const Picture colour = make_picture(400, 300, PixelFormat::kRgb, [](std::int32_t x, std::int32_t y) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                     static_cast<std::uint8_t>((x * y) & 0xFF)};
  });
  // libwebp allocates the encoded buffer; it is copied into Bytes and released with WebPFree. The
  // stride is width * 3 bytes for packed RGB rows.
  const auto lossless_webp = [](const Picture& picture) {
    std::uint8_t* out = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGB(picture.pixels.data(), picture.width, picture.height, picture.width * 3, &out);
    Bytes webp(out, out + size);
    WebPFree(out);
    return webp;
  };
  struct Row {
    std::string name;
    Bytes content;
    bool within;  // decoded within the bound
  };
  // within marks layouts decoded row by row under the bound; interlaced PNG, progressive JPEG and
  // lossless WebP need the whole picture or its coefficients held at once, so at 400 x 300 they
  // exceed 100,000 bytes.
  const std::vector<Row> rows = {
      {"rows.png", make_png(colour), true},
      {"interlaced.png", make_png(colour, {.interlace = PNG_INTERLACE_ADAM7}), false},
      {"baseline.jpg", make_jpeg(colour, 90), true},
      // 4:2:0 coefficients of 400 x 300: (50 x 38 + 2 x 25 x 19) blocks of 128 bytes = 364,800.
      {"progressive.jpg", make_jpeg(colour, 90, std::nullopt, TJFLAG_PROGRESSIVE), false},
      {"lossy.webp", make_webp(colour), true},
      {"lossless.webp", lossless_webp(colour), false},
  };
  const PhotoLimits tight{.max_decode_bytes = 100'000};
  for (const Row& row : rows) {
    // The third argument is the longest side to send; 100 turns 400 x 300 into 100 x 75.
    auto bounded = prepare_photo(row.content, row.name, 100, tight);
    // Without limits, every row decodes to 100 x 75.
    auto unbounded = prepare_photo(row.content, row.name, 100);
    ASSERT_TRUE(unbounded.has_value()) << row.name;
    EXPECT_EQ(unbounded->width, 100) << row.name;
    EXPECT_EQ(unbounded->height, 75) << row.name;
    ASSERT_EQ(bounded.has_value(), row.within) << row.name;
    if (!row.within) {
      // Refusals under the bound carry the kTooLarge code, not just a message.
      EXPECT_EQ(bounded.error().code, Errc::kTooLarge) << row.name << ": " << bounded.error().detail;
      // The same picture small enough to hold is decoded under the same bound.
      const Picture small = resize_triangle(colour, 100, 75);
      // Re-encodes in the same layout as the refused row, picked by its name.
      const Bytes again = row.name == "interlaced.png"    ? make_png(small, {.interlace = PNG_INTERLACE_ADAM7})
                          : row.name == "progressive.jpg" ? make_jpeg(small, 90, std::nullopt, TJFLAG_PROGRESSIVE)
                                                          : lossless_webp(small);
      EXPECT_TRUE(prepare_photo(again, row.name, 100, tight).has_value()) << row.name;
    }
  }
  // Streamed rows give the very picture that scaling the whole one gives.
  const Picture whole = resize_triangle(colour, 100, 75);
  // The bounded streamed PNG and the unbounded interlaced PNG must both equal resize_triangle of
  // the full picture, byte for byte.
  EXPECT_EQ(prepare_photo(make_png(colour), "rows.png", 100, tight)->pixels, whole.pixels);
  EXPECT_EQ(prepare_photo(make_png(colour, {.interlace = PNG_INTERLACE_ADAM7}), "i.png", 100)->pixels, whole.pixels);
}

// Bombs: a few kilobytes that declare more pixels than any photo is refused from the header.
TEST(PhotoEncode, RefusesBombsBeforeAnyPixelBuffer) {
  const ScratchDir dir;
  // 20,000 x 20,000 zeros: 400 million pixels in about 50 kB.
  const std::vector<std::uint8_t> zero_row(2500, 0);
  // At 1 bit per pixel a 20,000-pixel row is 2,500 bytes, and rows of zeros compress to almost
  // nothing.
  const Bytes png_bomb = make_png(20000, 20000, PNG_COLOR_TYPE_GRAY, 1, [&](png_uint_32) { return zero_row; });
  EXPECT_LT(png_bomb.size(), 200000u);
  // A small JPEG whose frame header is rewritten to 65,500 x 65,500.
  Bytes jpeg_bomb = make_jpeg(grey_gradient(16, 16), 90);
  // Finds the baseline frame marker FF C0; after it come a two-byte length and a one-byte
  // precision, then the height at i + 5 and the width at i + 7, both big-endian, so 0xFFDC is
  // 65,500.
  for (std::size_t i = 2; i + 8 < jpeg_bomb.size(); ++i) {
    if (jpeg_bomb[i] == 0xFF && jpeg_bomb[i + 1] == 0xC0) {
      jpeg_bomb[i + 5] = 0xFF;  // height 0xFFDC
      jpeg_bomb[i + 6] = 0xDC;
      jpeg_bomb[i + 7] = 0xFF;  // width 0xFFDC
      jpeg_bomb[i + 8] = 0xDC;
      break;
    }
  }
  struct Row {
    std::string name;
    Bytes content;
  };
  // Both bombs must be refused with kTooLarge by the decoder and with the user sentence through a
  // photo import.
  for (const Row& row : {Row{"bomb.png", png_bomb}, Row{"bomb.jpg", jpeg_bomb}}) {
    auto prepared = prepare_photo(row.content, row.name);
    ASSERT_FALSE(prepared.has_value()) << row.name;
    EXPECT_EQ(prepared.error().code, Errc::kTooLarge) << row.name << ": " << prepared.error().detail;
    auto refused = import_attachment(dir.write(row.name, row.content), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "That photo format isn't supported. Send it as a file instead.");
  }
  // Just under the limit the same header is decoded.
  const std::vector<std::uint8_t> short_row(1, 0);
  // With max_pixels at 800 the bound is inclusive: 8 x 100 = 800 pixels decodes, while 8 x 101 =
  // 808 is refused.
  auto within = prepare_photo(make_png(8, 100, PNG_COLOR_TYPE_GRAY, 1, [&](png_uint_32) { return short_row; }), "x.png",
                              kPhotoMaxSide, {.max_pixels = 800});
  EXPECT_TRUE(within.has_value());
  auto beyond = prepare_photo(make_png(8, 101, PNG_COLOR_TYPE_GRAY, 1, [&](png_uint_32) { return short_row; }), "x.png",
                              kPhotoMaxSide, {.max_pixels = 800});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().code, Errc::kTooLarge);
}

// A progressive JPEG whose first scan is repeated: 600 scans of work from a few kilobytes.
Bytes jpeg_with_many_scans() {
  Bytes jpeg = make_jpeg(grey_gradient(32, 32), 90, std::nullopt, TJFLAG_PROGRESSIVE);
  std::size_t sos = 0;
  // Finds the first start-of-scan marker, FF DA.
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  }
  // The header length is the big-endian pair after the marker and counts from there, so the header
  // ends at sos + 2 + length; its last byte holds the approximation bits changed below.
  const std::size_t header_end = sos + 2 + ((std::size_t{jpeg[sos + 2]} << 8) | jpeg[sos + 3]);
  // The first scan holds the DC coefficients at a point transform of 1; at 0 a repeat of it is
  // consistent, so the decoder has no warning to stop at and only the scan count can stop it.
  jpeg[header_end - 1] = 0x00;
  std::size_t end = header_end;
  // Walks the scan's entropy-coded data to the next marker, skipping FF 00 byte stuffing and the
  // restart markers FF D0 to FF D7.
  while (end + 1 < jpeg.size() &&
         !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7))) {
    ++end;
  }
  const Bytes scan(jpeg.begin() + static_cast<std::ptrdiff_t>(sos), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  // Inserting 600 copies of the first scan, header included, right after it gives 601 identical
  // scans before the rest of the file.
  for (int i = 0; i < 600; ++i) jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(end), scan.begin(), scan.end());
  return jpeg;
}

// Progressive scans, PNG sides and PNG chunks each have a ceiling.
TEST(PreparePhoto, DecoderLimitsHold) {
  struct Row {
    std::string label;
    Bytes content;
    std::string name;
    std::string words;  // in the decoder's own message
  };
  const std::vector<std::uint8_t> one_byte(1, 0);
  // The progressive JPEG with 601 scans meets the scan ceiling, and the 70,000-wide PNG, with
  // 1-bit rows of 8,750 bytes, is refused at its IHDR.
  const std::vector<Row> rows = {
      {"more than 500 scans", jpeg_with_many_scans(), "x.jpg", "500 scans"},
      {"PNG wider than 65535",
       make_png(70000, 1, PNG_COLOR_TYPE_GRAY, 1, [](png_uint_32) { return std::vector<std::uint8_t>(8750, 0); }),
       "x.png", "IHDR"},
  };
  for (const Row& row : rows) {
    auto prepared = prepare_photo(row.content, row.name);
    ASSERT_FALSE(prepared.has_value()) << row.label;
    EXPECT_NE(prepared.error().detail.find(row.words), std::string::npos)
        << row.label << ": " << prepared.error().detail;
  }
  // The same pictures within the limits decode.
  auto widest = prepare_photo(
      make_png(65535, 1, PNG_COLOR_TYPE_GRAY, 8, [](png_uint_32) { return std::vector<std::uint8_t>(65535, 9); }),
      "x.png");
  // A side of 65,535 is accepted, and the one-pixel-high row fits to 1280 x 1, keeping a height of
  // at least one.
  ASSERT_TRUE(widest.has_value()) << widest.error().detail;
  EXPECT_EQ((PictureSize{widest->width, widest->height}), (PictureSize{1280, 1}));
  EXPECT_TRUE(
      prepare_photo(make_jpeg(grey_gradient(32, 32), 90, std::nullopt, TJFLAG_PROGRESSIVE), "x.jpg").has_value());
}

// Finds the line that starts with key and a colon and reads the first number after it, which the
// kernel gives in kilobytes; a missing line or file gives no value.
std::optional<std::int64_t> status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream fields(line.substr(key.size() + 1));
      std::int64_t kb = 0;
      if (fields >> kb) return kb;
    }
  }
  return std::nullopt;
}

// How far resident memory peaks above where it stood while `run` runs; nothing where the kernel
// cannot reset its peak mark.
std::optional<std::int64_t> peak_growth_kb(const std::function<void()>& run) {
  {
    // Writing 5 to clear_refs resets the peak resident mark VmHWM, so the peak read afterwards
    // belongs to run alone; a failed write means no measurement.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    if (!reset) return std::nullopt;
  }
  const std::optional<std::int64_t> before = status_kb("VmRSS");
  run();
  const std::optional<std::int64_t> peak = status_kb("VmHWM");
  if (!before || !peak) return std::nullopt;
  return *peak - *before;
}

// The ceilings hold in memory, not only in the answer: refusing a bomb or skipping a text chunk
// that would inflate to 100 MB leaves resident memory where it was.
TEST(PreparePhoto, BombsAndInflatingChunksStayOutOfMemory) {
  const std::vector<std::uint8_t> zero_row(2500, 0);
  const Bytes png_bomb = make_png(20000, 20000, PNG_COLOR_TYPE_GRAY, 1, [&](png_uint_32) { return zero_row; });
  // text_bytes asks for a compressed text chunk that inflates to 100,000,000 bytes, while the file
  // itself stays under a megabyte.
  const Bytes text_bomb = make_png(grey_gradient(4, 4), {.text_bytes = 100'000'000});
  EXPECT_LT(text_bomb.size(), 1'000'000u);
  struct Row {
    std::string label;
    const Bytes* content;
    bool decodes;
  };
  for (const Row& row : {Row{"20000 x 20000 PNG", &png_bomb, false}, Row{"100 MB zTXt", &text_bomb, true}}) {
    bool decoded = false;
    const std::optional<std::int64_t> growth =
        peak_growth_kb([&] { decoded = prepare_photo(*row.content, "x.png").has_value(); });
    // GTEST_SKIP returns from the whole test, so without the kernel feature neither row is
    // checked.
    if (!growth) GTEST_SKIP() << "no /proc/self/clear_refs";
    EXPECT_EQ(decoded, row.decodes) << row.label;
    // The ceiling is 48 MiB; at even one byte per pixel the 20,000 x 20,000 bomb would need 400
    // MB, and the inflated text 100 MB.
    EXPECT_LT(*growth, 48 * 1024) << row.label;
  }
}

// Imports run side by side on the blocking pool; the one signature reader is shared safely.
TEST(PreparePhoto, RunsSideBySide) {
  const Picture stored = red_corner(40, 20);
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"a.jpg", make_jpeg(stored, 90, 6)},
      {"a.png", make_png(stored, {.orientation = 8})},
      {"a.webp", make_webp(stored, 3)},
      {"a.gif", gif_picture()},
  };
  // Eight threads each run 20 rounds, starting at different inputs and rotating through all four,
  // so the formats overlap across threads; each thread writes only its own counter.
  std::vector<int> successes(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < successes.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const auto& [name, content] = inputs[(t + static_cast<std::size_t>(round)) % inputs.size()];
        auto picture = prepare_photo(content, name);
        // The GIF counts as a success when it is refused, the others when they decode.
        if (picture.has_value() == (name != "a.gif")) ++successes[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every thread must get the expected outcome in all 20 rounds.
  for (const int count : successes) EXPECT_EQ(count, 20);
}

// ---- Resampling ------------------------------------------------------------------------------

TEST(ResizeTriangle, KeepsFlatColourExactly) {
  // A flat colour must come out unchanged in every channel, alpha included, whether the picture
  // shrinks, keeps its size, grows or reduces to 1 x 1.
  const Picture flat = make_picture(97, 61, PixelFormat::kRgba, [](std::int32_t, std::int32_t) {
    return std::vector<std::uint8_t>{12, 200, 99, 140};
  });
  for (const PictureSize size :
       {(PictureSize{13, 7}), (PictureSize{97, 61}), (PictureSize{200, 150}), (PictureSize{1, 1})}) {
    const Picture out = resize_triangle(flat, size.width, size.height);
    ASSERT_EQ((PictureSize{out.width, out.height}), size);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      // Pixel index i / 4 maps back to x = index mod width and y = index / width.
      ASSERT_EQ(
          pixel_at(out, static_cast<std::int32_t>((i / 4) % size.width), static_cast<std::int32_t>(i / 4 / size.width)),
          (std::vector<std::uint8_t>{12, 200, 99, 140}));
    }
  }
}

// When shrinking tenfold the triangle spans ten source pixels, so a one-pixel line still shows;
// a fixed two-tap filter would drop it or keep it whole depending on where it falls.
TEST(ResizeTriangle, EverySourcePixelCountsWhenShrinking) {
  // A single white pixel is moved across all 100 positions of a 100 x 1 row, which is then shrunk
  // to 10 x 1.
  for (std::int32_t line = 0; line < 100; ++line) {
    const Picture lines = make_picture(100, 1, PixelFormat::kRgb, [&](std::int32_t x, std::int32_t) {
      const std::uint8_t v = x == line ? 255 : 0;
      return std::vector<std::uint8_t>{v, v, v};
    });
    const Picture small = resize_triangle(lines, 10, 1);
    int total = 0;
    // Only the first channel is summed; the line is white, so all three channels match.
    for (std::size_t i = 0; i < small.pixels.size(); i += 3) total += small.pixels[i];
    EXPECT_GE(total, 12) << line;  // 255 / 10, spread and rounded (less at the edges)
    EXPECT_LE(total, 32) << line;
  }
}

TEST(ResizeTriangle, InterpolatesWhenGrowing) {
  const Picture two = make_picture(2, 1, PixelFormat::kRgb, [](std::int32_t x, std::int32_t) {
    const std::uint8_t v = x == 0 ? 0 : 200;
    return std::vector<std::uint8_t>{v, v, v};
  });
  // The expected values match output pixel x sampled at source position (x + 0.5) / 2 - 0.5: -0.25
  // and 1.25 clamp to the end pixels, giving 0 and 200, while 0.25 and 0.75 blend to 50 and 150.
  const Picture four = resize_triangle(two, 4, 1);
  EXPECT_EQ(first_channel(four), (std::vector<std::uint8_t>{0, 50, 150, 200}));
}

TEST(EncodeWebp, EncodesRgbAndRgba) {
  for (const PixelFormat format : {PixelFormat::kRgb, PixelFormat::kRgba}) {
    const Picture picture = make_picture(30, 20, format, [](std::int32_t x, std::int32_t y) {
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 12), 50, 255};
    });
    const Bytes webp = encode_webp(picture, kPreviewQuality);
    EXPECT_EQ(webp_size(webp), (PictureSize{30, 20}));
    // Lower quality must give a smaller file for the same picture, so the quality argument reaches
    // the encoder.
    EXPECT_LT(encode_webp(picture, 5).size(), encode_webp(picture, 100).size());
  }
  // 30 x 20 RGB needs 1,800 bytes, but this picture holds 10; encode_webp is expected to throw
  // std::runtime_error for it.
  const Picture broken{.width = 30, .height = 20, .format = PixelFormat::kRgb, .pixels = Bytes(10)};
  EXPECT_THROW(encode_webp(broken, 70), std::runtime_error);
}

}  // namespace
}  // namespace korvane::app
