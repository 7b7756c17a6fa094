# korvane_media_payload: the file transfer's payloads (file, fa, fd, read) and the media preview.
# They need neither SQLite nor Asio, so the fuzz build (clang, no application) builds them too.
include_guard(GLOBAL)
set(KOR_MEDIA_PAYLOAD_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

kor_library(korvane_media_payload
  SOURCES ${KOR_MEDIA_PAYLOAD_DIR}/src/media_payload.cpp
  PUBLIC_DEPS korvane_messenger_readers korvane_transfer)

kor_fuzz(fuzz_media_payloads ${KOR_MEDIA_PAYLOAD_DIR}/fuzz/fuzz_media_payloads.cpp DEPS korvane_media_payload)
if(KOR_FUZZ)
  # Beside core's targets, in a folder scripts/test looks in.
  set_target_properties(fuzz_media_payloads PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()
