# The messenger module (src/messenger/): people, one-to-one chats and the room over the mesh, the
# groups, the tick and the sweep, and the shared application record with the ports the feature
# modules plug into.

# korvane_messenger_readers: the messenger's pure records and readers (profile, payloads, previews,
# group records). They need neither SQLite nor Asio, so the fuzz build (clang, no application)
# builds them too.
set(KOR_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

kor_library(korvane_messenger_readers
  SOURCES ${KOR_APP_DIR}/src/messenger/messenger_payload.cpp ${KOR_APP_DIR}/src/messenger/group_record.cpp
  PUBLIC_DEPS korvane_crypto korvane_base)
target_include_directories(korvane_messenger_readers PUBLIC ${KOR_APP_DIR}/include)

kor_fuzz(fuzz_payload_readers ${KOR_APP_DIR}/fuzz/fuzz_payload_readers.cpp DEPS korvane_messenger_readers)
kor_fuzz(fuzz_profile_json ${KOR_APP_DIR}/fuzz/fuzz_profile_json.cpp DEPS korvane_messenger_readers)
kor_fuzz(fuzz_group_record ${KOR_APP_DIR}/fuzz/fuzz_group_record.cpp DEPS korvane_messenger_readers)
if(KOR_FUZZ)
  # Beside core's targets, in a folder scripts/test looks in.
  set_target_properties(fuzz_payload_readers fuzz_profile_json fuzz_group_record PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()

kor_test(korvane_messenger_readers_test
  SOURCES ${KOR_APP_DIR}/tests/messenger/messenger_payload_test.cpp ${KOR_APP_DIR}/tests/messenger/group_record_test.cpp
  DEPS korvane_messenger_readers)

# The rest needs the store, the transport and Asio: not in the fuzz build without the application.
if(NOT KOR_APP)
  return()
endif()

# korvane_messenger: the sending road, the inbound road, the conversation commands, reading, the
# groups' recipients, the tick and the sweep, and the record.
kor_library(korvane_messenger
  SOURCES src/messenger/app_state.cpp src/messenger/messenger_profile.cpp src/messenger/messenger_send.cpp
          src/messenger/messenger_inbound.cpp src/messenger/messenger_chat.cpp src/messenger/messenger_commands.cpp
          src/messenger/messenger_store.cpp src/messenger/messenger_views.cpp src/messenger/groups.cpp src/messenger/leaves.cpp
          src/messenger/messenger_kinds.cpp src/messenger/messenger_tasks.cpp src/messenger/media_upkeep.cpp
  PUBLIC_DEPS korvane_messenger_readers korvane_store korvane_keys korvane_ble)

# FakeMesh, the in-memory mesh under the suites and benchmarks of every area over the messenger:
# compiled once, and only when something that runs on it is built.
kor_library(korvane_fake_mesh SOURCES tests/messenger/fake_mesh.cpp PUBLIC_DEPS korvane_messenger)
set_target_properties(korvane_fake_mesh PROPERTIES EXCLUDE_FROM_ALL ON)

# The messenger suites over FakeMesh also run under ThreadSanitizer (label "tsan").
kor_test(korvane_messenger_test
  SOURCES tests/messenger/messenger_test.cpp tests/messenger/messenger_delivery_test.cpp
          tests/messenger/messenger_edges_test.cpp tests/messenger/groups_test.cpp tests/messenger/snapshot_test.cpp
          tests/messenger/chat_list_test.cpp
          tests/messenger/replay_test.cpp tests/messenger/full_disk_test.cpp tests/messenger/removed_test.cpp
          tests/messenger/early_changes_test.cpp tests/messenger/owed_changes_test.cpp
          tests/messenger/reaction_targets_test.cpp tests/messenger/reaction_orders_test.cpp
          tests/messenger/system_lines_test.cpp
          tests/messenger/leaves_test.cpp tests/messenger/chat_timer_test.cpp
  DEPS korvane_fake_mesh korvane_messenger
  LABELS tsan)

kor_bench(korvane_messenger_bench
  SOURCES bench/messenger_bench.cpp
  DEPS korvane_fake_mesh korvane_messenger)

# The upkeep: the 2-second loop, the 30-second sweep, the media job and the feature kinds'
# dispatch, on a manual clock over FakeMesh (the extras module adds its jobs' tests).
kor_test(korvane_upkeep_test
  SOURCES tests/messenger/upkeep_test.cpp tests/messenger/media_upkeep_test.cpp
  DEPS korvane_fake_mesh korvane_messenger)

kor_bench(korvane_upkeep_bench
  SOURCES bench/upkeep_bench.cpp
  DEPS korvane_fake_mesh korvane_messenger)
