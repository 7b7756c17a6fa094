# The media module (src/media/): photos, voice notes and files in chats, over core's transfer.

include_guard(GLOBAL)
set(KOR_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# korvane_media_payload: the file transfer's payloads (file, fa, fd, read) and the media preview.
# They need neither SQLite nor Asio, so the fuzz build (clang, no application) builds them too.
kor_library(korvane_media_payload
  SOURCES ${KOR_APP_DIR}/src/media/media_payload.cpp
  PUBLIC_DEPS korvane_messenger_readers korvane_transfer)

kor_fuzz(fuzz_media_payloads ${KOR_APP_DIR}/fuzz/fuzz_media_payloads.cpp DEPS korvane_media_payload)
if(KOR_FUZZ)
  # Beside core's targets, in a folder scripts/test looks in.
  set_target_properties(fuzz_media_payloads PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()

# korvane_media_import: a picked file made ready to send (photos decoded, turned, scaled and
# re-encoded as WebP). No SQLite and no Asio, so the fuzz build builds and fuzzes it too.
pkg_check_modules(KOR_IMAGE_LIBS REQUIRED IMPORTED_TARGET
  libturbojpeg libpng libwebp libwebpdemux libexif libmagic)

kor_library(korvane_media_import
  SOURCES ${KOR_APP_DIR}/src/media/media_import.cpp
  PUBLIC_DEPS korvane_transfer korvane_board_text
  DEPS PkgConfig::KOR_IMAGE_LIBS)
target_include_directories(korvane_media_import PUBLIC ${KOR_APP_DIR}/include)

# The tests and the benchmark make their photos at run time, so they encode too.
pkg_check_modules(KOR_IMAGE_WRITERS REQUIRED IMPORTED_TARGET libturbojpeg libpng libwebp libwebpmux)

# Also under ThreadSanitizer (label "tsan"): imports run side by side on the blocking pool.
kor_test(korvane_media_import_test
  SOURCES ${KOR_APP_DIR}/tests/media/media_import_test.cpp
  DEPS korvane_media_import PkgConfig::KOR_IMAGE_WRITERS
  LABELS tsan)
kor_bench(korvane_media_import_bench
  SOURCES ${KOR_APP_DIR}/bench/media_import_bench.cpp
  DEPS korvane_media_import PkgConfig::KOR_IMAGE_WRITERS)

kor_fuzz(fuzz_photo_import ${KOR_APP_DIR}/fuzz/fuzz_photo_import.cpp DEPS korvane_media_import)
if(KOR_FUZZ)
  set_target_properties(fuzz_photo_import PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()

# The rest needs the messenger: not in the fuzz build without the application.
if(NOT KOR_APP)
  return()
endif()

# korvane_media: the media state behind the media lock, the media part of the snapshot and the
# kormedia answers, over the transfer core.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KOR_GIO REQUIRED IMPORTED_TARGET gio-2.0)
# ICU folds file names (compatibility forms, case, ignorable characters) before the opening check.
pkg_check_modules(KOR_MEDIA_ICU REQUIRED IMPORTED_TARGET icu-uc)

kor_library(korvane_media
  SOURCES src/media/media.cpp src/media/media_scheme.cpp src/media/media_transfer.cpp src/media/media_commands.cpp
  PUBLIC_DEPS korvane_messenger korvane_media_payload korvane_transfer korvane_board_text
  DEPS PkgConfig::KOR_GIO PkgConfig::KOR_MEDIA_ICU korvane_media_import)
kor_test(korvane_media_test
  SOURCES tests/media/media_test.cpp tests/media/media_scheme_test.cpp
  DEPS korvane_media)

# Files between messengers over FakeMesh.
kor_test(korvane_media_transfer_test
  SOURCES tests/media/media_transfer_test.cpp tests/media/media_commands_test.cpp
  DEPS korvane_fake_mesh korvane_media)
