// Bytes as a picked photo: the signature, the headers and their limits, the EXIF block, the
// decoders, the turn and the scaling. The first byte picks the name the photo was picked under,
// so the extension fallback is reached too. A lower pixel ceiling keeps each run quick; the
// ceiling's check is the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/app/media/media_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kNames[] = {"photo.jpg", "photo.png", "photo.webp", "photo.gif", "photo"};
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const korvane::ByteView content(data + 1, size - 1);
  auto picture = korvane::app::prepare_photo(content, name, korvane::app::kPhotoMaxSide, {.max_pixels = 1u << 22});
  if (!picture) return 0;
  // Whatever decodes has the size and the pixels it claims.
  const std::size_t expected = static_cast<std::size_t>(picture->width) * static_cast<std::size_t>(picture->height) *
                               static_cast<std::size_t>(korvane::app::channels(picture->format));
  if (picture->pixels.size() != expected || picture->width > korvane::app::kPhotoMaxSide ||
      picture->height > korvane::app::kPhotoMaxSide) {
    __builtin_trap();
  }
  return 0;
}
