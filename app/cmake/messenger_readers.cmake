# korvane_messenger_readers: the messenger's pure records and readers (profile, payloads, previews,
# group records).
# They need neither SQLite nor Asio, so the fuzz build (clang, no application) builds them too.
set(KOR_MESSENGER_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

kor_library(korvane_messenger_readers
  SOURCES ${KOR_MESSENGER_DIR}/src/messenger_payload.cpp ${KOR_MESSENGER_DIR}/src/group_record.cpp
          ${KOR_MESSENGER_DIR}/src/extras_payload.cpp
  PUBLIC_DEPS korvane_crypto korvane_base)
target_include_directories(korvane_messenger_readers PUBLIC ${KOR_MESSENGER_DIR}/include)

kor_fuzz(fuzz_payload_readers ${KOR_MESSENGER_DIR}/fuzz/fuzz_payload_readers.cpp DEPS korvane_messenger_readers)
kor_fuzz(fuzz_profile_json ${KOR_MESSENGER_DIR}/fuzz/fuzz_profile_json.cpp DEPS korvane_messenger_readers)
kor_fuzz(fuzz_group_record ${KOR_MESSENGER_DIR}/fuzz/fuzz_group_record.cpp DEPS korvane_messenger_readers)
kor_fuzz(fuzz_extras_payloads ${KOR_MESSENGER_DIR}/fuzz/fuzz_extras_payloads.cpp DEPS korvane_messenger_readers)
if(KOR_FUZZ)
  # Beside core's targets, in a folder scripts/test looks in.
  set_target_properties(fuzz_payload_readers fuzz_profile_json fuzz_group_record fuzz_extras_payloads PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()

kor_test(korvane_messenger_readers_test
  SOURCES ${KOR_MESSENGER_DIR}/tests/messenger_payload_test.cpp ${KOR_MESSENGER_DIR}/tests/group_record_test.cpp
  DEPS korvane_messenger_readers)
