# korvane_messenger: people, one-to-one chats and the room over the mesh (sending road, inbound
# road, conversation commands, reading), the groups' recipients, and the shared application record.
kor_library(korvane_messenger
  SOURCES src/app_state.cpp src/messenger_profile.cpp src/messenger_send.cpp src/messenger_inbound.cpp src/messenger_chat.cpp
          src/messenger_commands.cpp src/messenger_store.cpp src/messenger_views.cpp src/groups.cpp
          src/messenger_kinds.cpp src/messenger_tasks.cpp src/media_upkeep.cpp src/extras.cpp
  PUBLIC_DEPS korvane_messenger_readers korvane_store korvane_keys korvane_ble)

# The messenger suites over FakeMesh also run under ThreadSanitizer (label "tsan").
kor_test(korvane_messenger_test
  SOURCES tests/messenger_test.cpp tests/messenger_delivery_test.cpp tests/messenger_edges_test.cpp
          tests/groups_test.cpp tests/snapshot_test.cpp tests/chat_list_test.cpp
          tests/fake_mesh.cpp
  DEPS korvane_messenger
  LABELS tsan)

kor_bench(korvane_messenger_bench
  SOURCES bench/messenger_bench.cpp tests/fake_mesh.cpp
  DEPS korvane_messenger)
