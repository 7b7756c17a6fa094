# korvane_media: the media state behind the media lock, the media part of the snapshot and the
# kormedia answers, over the transfer core. Included by the fragment glob and by name from
# app/CMakeLists.txt; the guard keeps it to once.
include_guard(GLOBAL)

kor_library(korvane_media
  SOURCES src/media.cpp src/media_scheme.cpp
  PUBLIC_DEPS korvane_messenger korvane_transfer)
kor_test(korvane_media_test
  SOURCES tests/media_test.cpp tests/media_scheme_test.cpp
  DEPS korvane_media)

