// Checks the generated pictures under web/assets/ against the table of image sets the page
// relies on: every file present and nothing else, pixel sizes, animation, opacity, lossless
// icons, and the emoji tables shared with the page (tools/assets/sets.json) against the
// native safety table.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvane/core/json.hpp"
#include "korvane/core/safety_table.hpp"

namespace {

namespace fs = std::filesystem;

// Both paths come from build-time definitions. A file that cannot be opened reads as empty text
// through read_file.
const fs::path kWebDir = KOR_WEB_DIR;
const fs::path kSetsFile = KOR_ASSET_SETS;
// Sum of the table in expected_assets: 24 emoji, 18 reactions, 64 safety, 18 stickers × 2, 22
// interest pictures, 16 glyphs, 12 chess pieces, 1 board, 8 covers, 1 spoken card, 6 poses, 1
// room, 2 logo and seal SVGs, 43 icons and 1 games SVG make 255.
constexpr std::size_t kImageCount = 255;

enum class Form { kStill, kAnimated, kVector };
enum class Alpha { kAny, kOpaque };
enum class Coding { kAny, kLosslessMask };

// What one listed file must be. Vector entries only need to exist and pass the SVG checks, so
// their zero sizes are never compared.
struct Expected {
  Form form = Form::kStill;
  int width = 0;
  int height = 0;
  Alpha alpha = Alpha::kAny;
  Coding coding = Coding::kAny;
};

// Facts read from one WebP. loops_forever holds when the loop count is 0, and frames is 1 for a
// still.
struct WebpInfo {
  int width = 0;
  int height = 0;
  bool animated = false;
  bool lossless = false;
  int frames = 0;
  bool loops_forever = false;
  bool opaque = false;         // every decoded pixel has alpha 255 (stills only)
  bool single_colour = false;  // every pixel that shows has the same colour (stills only)
};

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, which the
// callers then fail on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns how many frames decoded, or nothing when the options, the decoder or any frame fails.
// The decoder is deleted on both exits.
std::optional<int> count_frames(const WebPData& data) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (decoder == nullptr) return std::nullopt;
  int frames = 0;
  std::uint8_t* pixels = nullptr;
  int timestamp = 0;
  // Decoding every frame, not just reading the count, proves each one is intact.
  while (WebPAnimDecoderHasMoreFrames(decoder)) {
    if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp)) {
      WebPAnimDecoderDelete(decoder);
      return std::nullopt;
    }
    ++frames;
  }
  WebPAnimDecoderDelete(decoder);
  return frames;
}

struct PixelSummary {
  bool opaque = true;
  bool single_colour = true;
};

// Decodes to 4 bytes per pixel (R, G, B, A). opaque means every alpha is 255. single_colour
// compares the packed 24-bit RGB of every pixel with non-zero alpha, so a black mask with fully
// transparent red pixels still counts as one colour, and so does a fully transparent image.
std::optional<PixelSummary> summarise_pixels(const std::string& bytes) {
  int width = 0;
  int height = 0;
  std::uint8_t* rgba =
      WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height);
  if (rgba == nullptr) return std::nullopt;
  PixelSummary summary;
  std::optional<std::uint32_t> colour;
  // Both sides are widened before multiplying, so width times height is computed in size_t.
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgba + i * 4;
    if (p[3] != 0xFF) summary.opaque = false;
    if (p[3] == 0) continue;  // the colour under a fully transparent pixel never shows
    const std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    if (colour && *colour != rgb) summary.single_colour = false;
    colour = rgb;
  }
  // The buffer was allocated by libwebp and is returned through WebPFree.
  WebPFree(rgba);
  return summary;
}

std::optional<WebpInfo> inspect_webp(const fs::path& path) {
  const std::string bytes = read_file(path);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  // In libwebp's bitstream features, format 2 marks a lossless image. The demuxer's canvas size
  // then replaces the width and height read here.
  WebpInfo info{.width = features.width,
                .height = features.height,
                .animated = features.has_animation != 0,
                .lossless = features.format == 2};
  WebPData webp_data{data, bytes.size()};
  WebPDemuxer* demux = WebPDemux(&webp_data);
  if (demux == nullptr) return std::nullopt;
  info.width = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
  info.height = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
  // WebP stores a loop count of 0 for endless looping.
  info.loops_forever = WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT) == 0;
  WebPDemuxDelete(demux);
  // Animations are checked by decoding every frame. Stills are checked by decoding their pixels,
  // which alone fills opaque and single_colour.
  if (info.animated) {
    auto frames = count_frames(webp_data);
    if (!frames) return std::nullopt;
    info.frames = *frames;
  } else {
    auto summary = summarise_pixels(bytes);
    if (!summary) return std::nullopt;
    info.frames = 1;
    info.opaque = summary->opaque;
    info.single_colour = summary->single_colour;
  }
  return info;
}

// An unreadable or non-object file gives an empty object. TablesHaveTheirFixedLengths then fails
// naming the path, and the other tests see empty lists.
korvane::Json load_sets() {
  auto sets = korvane::read_json_object(read_file(kSetsFile));
  return sets ? *sets : korvane::Json::object();
}

std::vector<std::string> string_list(const korvane::Json& sets, const char* key) {
  std::vector<std::string> out;
  if (!sets.contains(key) || !sets[key].is_array()) return out;
  // A non-string item becomes an empty string rather than being skipped. The table's length is
  // kept, and the emptiness check in EntriesAreUniqueWithinEachTable reports it.
  for (const auto& item : sets[key]) out.push_back(item.is_string() ? item.get<std::string>() : std::string{});
  return out;
}

// Every picture the page may ask for, keyed by its path below web/assets/.
std::map<std::string, Expected> expected_assets(const korvane::Json& sets) {
  std::map<std::string, Expected> out;
  // Adds folder/0.webp through folder/(count-1).webp, each square at `size` pixels; a count of 24
  // gives emoji/0.webp to emoji/23.webp.
  const auto numbered = [&](const std::string& folder, std::size_t count, int size) {
    for (std::size_t i = 0; i < count; ++i)
      out[folder + "/" + std::to_string(i) + ".webp"] = {.width = size, .height = size};
  };
  numbered("emoji", string_list(sets, "EMOJI").size(), 96);
  numbered("reaction", string_list(sets, "REACTIONS").size(), 72);
  numbered("safety", string_list(sets, "SAFETY").size(), 96);
  for (const auto& sticker : sets.value("STICKERS", korvane::Json::array())) {
    const std::string pose = sticker.value("pose", "");
    // Each sticker pose has an animated 128-pixel file and a 72-pixel still beside it.
    out["sticker/" + pose + ".webp"] = {.form = Form::kAnimated, .width = 128, .height = 128};
    out["sticker/" + pose + "_still.webp"] = {.width = 72, .height = 72};
  }
  for (const auto& interest : sets.value("INTERESTS", korvane::Json::array())) {
    // Only interests whose picture flag is true get a file.
    if (interest.value("picture", false))
      out["interest/" + interest.value("code", "") + ".webp"] = {.width = 64, .height = 64};
  }
  for (const char* glyph : {"Board", "Invite", "Note", "Offer", "Photo", "Post", "Room", "Vote"}) {
    out[std::string("glyph/") + glyph + ".webp"] = {.width = 88, .height = 88};
    out[std::string("glyph/") + glyph + "_blue.webp"] = {.width = 88, .height = 88};
  }
  for (const char* side : {"w", "b"}) {
    for (const char* piece : {"p", "n", "b", "r", "q", "k"}) {
      out[std::string("game/chess_") + side + "_" + piece + ".webp"] = {.width = 160, .height = 160};
    }
  }
  // The board and the game covers must have no transparent pixel.
  out["game/chess_board.webp"] = {.width = 960, .height = 960, .alpha = Alpha::kOpaque};
  for (const char* cover : {"chess", "imposter", "four", "reversi", "dice", "dots", "gomoku", "more"}) {
    out[std::string("game/") + cover + "_cover.webp"] = {.width = 320, .height = 480, .alpha = Alpha::kOpaque};
  }
  out["game/imposter_spoken.webp"] = {.width = 480, .height = 320};
  for (const char* pose : {"kor_hi", "kor_wow", "kor_love", "kor_party", "kor_coffee", "kor_cool"}) {
    out[std::string("kor/") + pose + ".webp"] = {.width = 320, .height = 320};
  }
  out["kor/room.webp"] = {.width = 88, .height = 88};
  out["kor/logo.svg"] = {.form = Form::kVector};
  out["seal.svg"] = {.form = Form::kVector};
  for (const char* icon :
       {"Archive", "Arrow",   "ArrowUpRight", "Back",       "Ban",       "Bluetooth", "Chat",   "Check", "CheckCheck",
        "Chevron", "Clock",   "Close",        "File",       "Footsteps", "Image",     "Mic",    "More",  "Paperclip",
        "Pencil",  "Pin",     "Plus",         "Poll",       "Qr",        "Radar",     "Search", "Send",  "Shield",
        "Smile",   "Sparkle", "Sun",          "Timer",      "Trash",     "Users",     "Wave",   "Ghost", "Key",
        "Lock",    "Moon",    "Phone",        "RadioTower", "Scan",      "Seal",      "User"}) {
    // Icons must be lossless and show one colour.
    out[std::string("icons/") + icon + ".webp"] = {.width = 48, .height = 48, .coding = Coding::kLosslessMask};
  }
  out["icons/Games.svg"] = {.form = Form::kVector};
  return out;
}

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code error;
  // An error opening or stepping through the folder ends the walk with what was gathered so far,
  // so a missing folder shows as every file missing.
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Paths are made relative to the assets folder with forward slashes, so they compare equal to
    // the keys of expected_assets.
    if (!it->is_directory()) out.insert(it->path().lexically_relative(dir).generic_string());
  }
  return out;
}

// Each test reads the sets file afresh.
class AssetSets : public testing::Test {
 protected:
  korvane::Json sets = load_sets();
};

TEST_F(AssetSets, TablesHaveTheirFixedLengths) {
  ASSERT_TRUE(sets.is_object() && !sets.empty()) << "cannot read " << kSetsFile;
  EXPECT_EQ(string_list(sets, "EMOJI").size(), 24u);
  EXPECT_EQ(string_list(sets, "REACTIONS").size(), 18u);
  EXPECT_EQ(string_list(sets, "QUICK").size(), 6u);
  EXPECT_EQ(string_list(sets, "SAFETY").size(), 64u);
  EXPECT_EQ(sets.value("STICKERS", korvane::Json::array()).size(), 18u);
  const auto interests = sets.value("INTERESTS", korvane::Json::array());
  EXPECT_EQ(interests.size(), 24u);
  std::set<std::string> without_picture;
  for (const auto& interest : interests) {
    if (!interest.value("picture", false)) without_picture.insert(interest.value("code", ""));
  }
  // 24 interests with two lacking a picture leave 22 interest files.
  EXPECT_EQ(without_picture, (std::set<std::string>{"coffee", "comedy"}));
}

// A picture is found by looking its emoji up in the table, so a repeated entry would make a
// later index unreachable.
TEST_F(AssetSets, EntriesAreUniqueWithinEachTable) {
  for (const char* key : {"EMOJI", "REACTIONS", "QUICK", "SAFETY"}) {
    const auto list = string_list(sets, key);
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size()) << key;
    for (const auto& emoji : list) EXPECT_FALSE(emoji.empty()) << key;
  }
  std::set<std::string> poses;
  for (const auto& sticker : sets.value("STICKERS", korvane::Json::array())) {
    EXPECT_TRUE(poses.insert(sticker.value("pose", "")).second) << sticker.dump();
  }
  std::set<std::string> codes;
  for (const auto& interest : sets.value("INTERESTS", korvane::Json::array())) {
    EXPECT_TRUE(codes.insert(interest.value("code", "")).second) << interest.dump();
  }
}

TEST_F(AssetSets, QuickReactionsAreTheFirstSixReactions) {
  const auto reactions = string_list(sets, "REACTIONS");
  const auto quick = string_list(sets, "QUICK");
  // Guards std::equal, which reads quick.size() reactions from the start of the list.
  ASSERT_GE(reactions.size(), quick.size());
  EXPECT_TRUE(std::equal(quick.begin(), quick.end(), reactions.begin()));
}

// The page draws the six pictures of a safety code by looking each emoji up in SAFETY; the
// native side computes the code from its own table. Both must hold the same texts in the same
// order, variation selectors included.
TEST_F(AssetSets, SafetyListEqualsTheNativeSafetyTable) {
  const auto safety = string_list(sets, "SAFETY");
  ASSERT_EQ(safety.size(), korvane::core::kSafetyPictures.size());
  for (std::size_t i = 0; i < safety.size(); ++i) {
    EXPECT_EQ(safety[i], korvane::core::kSafetyPictures[i]) << "index " << i;
  }
}

class AssetFiles : public testing::Test {
 protected:
  korvane::Json sets = load_sets();
  std::map<std::string, Expected> expected = expected_assets(sets);
  fs::path assets = kWebDir / "assets";
};

TEST_F(AssetFiles, FolderHoldsExactlyTheListedFiles) {
  const std::set<std::string> found = files_under(assets);
  std::set<std::string> listed;
  for (const auto& entry : expected) listed.insert(entry.first);
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  // Both sets iterate in sorted order, as set_difference needs. Listed minus found is missing;
  // found minus listed is unexpected.
  std::set_difference(listed.begin(), listed.end(), found.begin(), found.end(), std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), listed.begin(), listed.end(), std::back_inserter(unexpected));
  EXPECT_TRUE(missing.empty()) << "missing: " << testing::PrintToString(missing);
  EXPECT_TRUE(unexpected.empty()) << "not in the table: " << testing::PrintToString(unexpected);
  // Checking both counts against 255 catches a table and folder that shrank or grew together.
  EXPECT_EQ(listed.size(), kImageCount);
  EXPECT_EQ(found.size(), kImageCount);
}

TEST_F(AssetFiles, EveryPictureHasItsSizeAndForm) {
  for (const auto& [name, want] : expected) {
    // Failures inside the loop carry the file's name.
    SCOPED_TRACE(name);
    if (want.form == Form::kVector) continue;
    const auto info = inspect_webp(assets / name);
    // An unreadable file ends the whole test here, leaving later files unchecked.
    ASSERT_TRUE(info.has_value()) << "not a readable WebP";
    EXPECT_EQ(info->width, want.width);
    EXPECT_EQ(info->height, want.height);
    if (want.form == Form::kAnimated) {
      EXPECT_TRUE(info->animated);
      EXPECT_GE(info->frames, 2);
      EXPECT_TRUE(info->loops_forever);
    } else {
      EXPECT_FALSE(info->animated);
    }
    if (want.alpha == Alpha::kOpaque) {
      EXPECT_TRUE(info->opaque) << "has transparent pixels";
    }
    if (want.coding == Coding::kLosslessMask) {
      EXPECT_TRUE(info->lossless) << "lossy";
      EXPECT_TRUE(info->single_colour) << "a mask has one colour: the page tints it";
    }
  }
}

// The vector files are served under a policy that loads nothing from elsewhere and runs no
// script, so they must be self-contained.
TEST_F(AssetFiles, VectorPicturesAreSelfContainedSvg) {
  for (const auto& [name, want] : expected) {
    if (want.form != Form::kVector) continue;
    SCOPED_TRACE(name);
    const std::string text = read_file(assets / name);
    // Plain substring searches: each file must open and close an svg element and contain no
    // script, no embedded image and no href attribute.
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("</svg>"), std::string::npos);
    EXPECT_EQ(text.find("<script"), std::string::npos);
    EXPECT_EQ(text.find("<image"), std::string::npos);
    EXPECT_EQ(text.find("href="), std::string::npos);
  }
}

TEST(AssetFont, IsOneWoff2File) {
  const std::string font = read_file(kWebDir / "fonts" / "intertight.woff2");
  ASSERT_GE(font.size(), 4u);
  // WOFF2 files begin with the four bytes wOF2.
  EXPECT_EQ(font.substr(0, 4), "wOF2");
}

}  // namespace
