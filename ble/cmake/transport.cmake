# The transport: the central task, links and dialling over the Bluetooth LE central layer.

find_path(KOR_ASIO_INCLUDE_DIR asio.hpp REQUIRED)

kor_library(korvane_ble
  SOURCES src/lib/central.cpp src/lib/clock.cpp
  DEPS korvane_base Threads::Threads)
target_include_directories(korvane_ble PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_include_directories(korvane_ble SYSTEM PUBLIC ${KOR_ASIO_INCLUDE_DIR})
target_compile_definitions(korvane_ble PUBLIC ASIO_NO_DEPRECATED)

kor_test(korvane_ble_channel_test
  SOURCES tests/channel_test.cpp
  DEPS korvane_ble)
