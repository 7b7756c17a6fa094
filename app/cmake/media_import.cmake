# korvane_media_import: a picked file made ready to send (photos decoded, turned, scaled and
# re-encoded as WebP). No SQLite and no Asio, so the fuzz build (clang, no application) builds and
# fuzzes it too.
include_guard(GLOBAL)
set(KOR_MEDIA_IMPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

pkg_check_modules(KOR_IMAGE_LIBS REQUIRED IMPORTED_TARGET
  libturbojpeg libpng libwebp libwebpdemux libexif libmagic)

kor_library(korvane_media_import
  SOURCES ${KOR_MEDIA_IMPORT_DIR}/src/media_import.cpp
  PUBLIC_DEPS korvane_transfer korvane_board_text
  DEPS PkgConfig::KOR_IMAGE_LIBS)
target_include_directories(korvane_media_import PUBLIC ${KOR_MEDIA_IMPORT_DIR}/include)

# The tests and the benchmark make their photos at run time, so they encode too.
pkg_check_modules(KOR_IMAGE_WRITERS REQUIRED IMPORTED_TARGET libturbojpeg libpng libwebp libwebpmux)

kor_test(korvane_media_import_test
  SOURCES ${KOR_MEDIA_IMPORT_DIR}/tests/media_import_test.cpp
  DEPS korvane_media_import PkgConfig::KOR_IMAGE_WRITERS)
kor_bench(korvane_media_import_bench
  SOURCES ${KOR_MEDIA_IMPORT_DIR}/bench/media_import_bench.cpp
  DEPS korvane_media_import PkgConfig::KOR_IMAGE_WRITERS)

kor_fuzz(fuzz_photo_import ${KOR_MEDIA_IMPORT_DIR}/fuzz/fuzz_photo_import.cpp DEPS korvane_media_import)
if(KOR_FUZZ)
  set_target_properties(fuzz_photo_import PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()
