# The transport: the central task, links and dialling over the Bluetooth LE central layer.

kor_library(korvane_ble
  SOURCES src/lib/central.cpp src/lib/clock.cpp src/lib/transport.cpp src/lib/central_task.cpp src/lib/links.cpp
          src/lib/dialling.cpp src/lib/link_task.cpp
  PUBLIC_DEPS korvane_mesh korvane_crypto korvane_base korvane_asio)
target_include_directories(korvane_ble PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

# An in-process, scriptable Central for tests (also for tests of the application).
kor_library(korvane_ble_fake
  SOURCES src/fake/fake_central.cpp
  PUBLIC_DEPS korvane_ble)

# The transport's suites also run under ThreadSanitizer (label "tsan": in CI, or KOR_TEST_TSAN=1 scripts/test).

kor_test(korvane_ble_channel_test
  SOURCES tests/channel_test.cpp
  DEPS korvane_ble
  LABELS tsan)

kor_test(korvane_ble_transport_test
  SOURCES tests/transport_test.cpp tests/link_test.cpp tests/link_events_test.cpp tests/transport_threads_test.cpp
  DEPS korvane_ble_fake korvane_ble
  LABELS tsan
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src/lib)
