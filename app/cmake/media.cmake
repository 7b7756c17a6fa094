# korvane_media: the media state behind the media lock, the media part of the snapshot and the
# kormedia answers, over the transfer core. Included by the fragment glob and by name from
# app/CMakeLists.txt; the guard keeps it to once.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(KOR_GIO REQUIRED IMPORTED_TARGET gio-2.0)

kor_library(korvane_media
  SOURCES src/media.cpp src/media_scheme.cpp src/media_transfer.cpp src/media_commands.cpp
  PUBLIC_DEPS korvane_messenger korvane_media_payload korvane_transfer
  DEPS PkgConfig::KOR_GIO)
kor_test(korvane_media_test
  SOURCES tests/media_test.cpp tests/media_scheme_test.cpp
  DEPS korvane_media)


# Files between messengers over FakeMesh.
kor_test(korvane_media_transfer_test
  SOURCES tests/media_transfer_test.cpp tests/media_commands_test.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_media)
