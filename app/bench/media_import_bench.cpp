// Photo import: a 12-megapixel camera JPEG (quality 90, EXIF orientation 6) to the WebP and
// preview that are sent, and the two bombs. Goals: under 250 ms on one core, peak resident memory
// under 150 MB. Run each benchmark in its own process so that its peak is its own:
//   korvane_media_import_bench --benchmark_filter='^BM_PhotoEncode_Jpeg12Mp$'
// The photos are made in a child process, so making them does not count in the peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/media/photo_makers.hpp"
#include "korvane/app/media/media_import.hpp"

namespace korvane::app {
namespace {

using namespace photo_makers;

struct BenchPhotos {
  ScratchDir dir{};
  std::string camera{};
  std::string png_bomb{};
  std::string jpeg_bomb{};
};

// Smooth light and shade with a little grain, as a camera photo has; red in the top-left quarter.
Picture camera_picture(std::int32_t width, std::int32_t height) {
  Picture picture{.width = width, .height = height, .format = PixelFormat::kRgb, .pixels = {}};
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint32_t grain = 12345;
  std::uint8_t* p = picture.pixels.data();
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      grain = grain * 1664525u + 1013904223u;
      const int noise = static_cast<int>(grain >> 28) - 8;
      const int base = (x * 200 / width + y * 55 / height);
      const bool red = x < width / 2 && y < height / 2;
      *p++ = static_cast<std::uint8_t>(std::clamp(base + noise + (red ? 40 : 0), 0, 255));
      *p++ = static_cast<std::uint8_t>(std::clamp(255 - base + noise, 0, 255));
      *p++ = static_cast<std::uint8_t>(std::clamp(base / 2 + 60 + noise, 0, 255));
    }
  }
  return picture;
}

Bytes jpeg_bomb() {
  Bytes jpeg = make_jpeg(camera_picture(16, 16), 90);
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0xFF;
      jpeg[i + 6] = 0xDC;
      jpeg[i + 7] = 0xFF;
      jpeg[i + 8] = 0xDC;
      break;
    }
  }
  return jpeg;
}

const BenchPhotos& photos() {
  static const std::unique_ptr<BenchPhotos> made = [] {
    auto photos = std::make_unique<BenchPhotos>();
    photos->camera = (photos->dir.path() / "IMG_0001.JPG").string();
    photos->png_bomb = (photos->dir.path() / "bomb.png").string();
    photos->jpeg_bomb = (photos->dir.path() / "bomb.jpg").string();
    const pid_t child = ::fork();
    if (child == 0) {
      photos->dir.write("IMG_0001.JPG", make_jpeg(camera_picture(4000, 3000), 90, 6));
      const std::vector<std::uint8_t> zero_row(2500, 0);
      photos->dir.write("bomb.png",
                        make_png(20000, 20000, PNG_COLOR_TYPE_GRAY, 1, [&](png_uint_32) { return zero_row; }));
      photos->dir.write("bomb.jpg", jpeg_bomb());
      std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::abort();
    }
    return photos;
  }();
  return *made;
}

void report_peak(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PhotoEncode_Jpeg12Mp(benchmark::State& state) {
  const std::string& path = photos().camera;
  for (auto _ : state) {
    auto imported = import_attachment(path, true);
    if (!imported || imported->meta.w != 960 || imported->meta.h != 1280) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(imported);
  }
  report_peak(state);
}
BENCHMARK(BM_PhotoEncode_Jpeg12Mp)->Unit(benchmark::kMillisecond);

void BM_PhotoEncode_PngBomb(benchmark::State& state) {
  const std::string& path = photos().png_bomb;
  for (auto _ : state) {
    auto refused = import_attachment(path, true);
    if (refused) state.SkipWithError("bomb accepted");
    benchmark::DoNotOptimize(refused);
  }
  report_peak(state);
}
BENCHMARK(BM_PhotoEncode_PngBomb)->Unit(benchmark::kMicrosecond);

void BM_PhotoEncode_JpegBomb(benchmark::State& state) {
  const std::string& path = photos().jpeg_bomb;
  for (auto _ : state) {
    auto refused = import_attachment(path, true);
    if (refused) state.SkipWithError("bomb accepted");
    benchmark::DoNotOptimize(refused);
  }
  report_peak(state);
}
BENCHMARK(BM_PhotoEncode_JpegBomb)->Unit(benchmark::kMicrosecond);

// The largest photos taken: 100 megapixels (10,000 x 10,000) as a smooth PNG, a camera-like
// baseline JPEG and a lossy WebP, and progressive JPEGs of 100 megapixels (beyond what its
// coefficients may take: refused) and of 30 (within). Each is made once, in a child process.
enum class Big { kPng, kJpeg, kProgressive100, kProgressive30, kWebp };

std::string big_photo(Big which) {
  static ScratchDir dir;
  const char* names[] = {"big.png", "big.jpg", "progressive100.jpg", "progressive30.jpg", "big.webp"};
  const std::string name = names[static_cast<int>(which)];
  const std::string path = (dir.path() / name).string();
  if (std::filesystem::exists(path)) return path;
  const pid_t child = ::fork();
  if (child == 0) {
    switch (which) {
      case Big::kPng:
        dir.write(name, make_png(10000, 10000, PNG_COLOR_TYPE_RGB, 8, [](png_uint_32 y) {
                    std::vector<std::uint8_t> row(30000);
                    for (std::size_t x = 0; x < 10000; ++x) {
                      row[3 * x] = static_cast<std::uint8_t>(x * 200 / 10000 + y * 55 / 10000);
                      row[3 * x + 1] = static_cast<std::uint8_t>(255 - row[3 * x]);
                      row[3 * x + 2] = static_cast<std::uint8_t>(row[3 * x] / 2 + 60);
                    }
                    return row;
                  }));
        break;
      case Big::kJpeg:
        dir.write(name, make_jpeg(camera_picture(10000, 10000), 90));
        break;
      case Big::kProgressive100:
        dir.write(name, make_jpeg(camera_picture(10000, 10000), 90, std::nullopt, TJFLAG_PROGRESSIVE));
        break;
      case Big::kProgressive30:
        dir.write(name, make_jpeg(camera_picture(6000, 5000), 90, std::nullopt, TJFLAG_PROGRESSIVE));
        break;
      case Big::kWebp:
        dir.write(name, make_webp(camera_picture(10000, 10000)));
        break;
    }
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
  return path;
}

void BM_PhotoEncode_Largest(benchmark::State& state) {
  const auto which = static_cast<Big>(state.range(0));
  const std::string path = big_photo(which);
  for (auto _ : state) {
    auto imported = import_attachment(path, true);
    if (imported.has_value() == (which == Big::kProgressive100)) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(imported);
  }
  report_peak(state);
}
// 0 PNG, 1 baseline JPEG, 2 progressive JPEG 100 MP (refused), 3 progressive JPEG 30 MP, 4 WebP.
BENCHMARK(BM_PhotoEncode_Largest)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace korvane::app
