# The real radio on Linux: the Central layer over BlueZ's D-Bus API (sdbus-c++, driven from one
# dedicated bus thread), and the one factory that picks it or the simulated radio.

find_package(sdbus-c++ REQUIRED)

kor_library(korvane_bluez
  SOURCES src/bluez/bus_loop.cpp src/bluez/properties.cpp src/bluez/bluez_central.cpp
  PUBLIC_DEPS korvane_ble
  DEPS SDBusCpp::sdbus-c++ PkgConfig::BOTAN Threads::Threads)

# KORVANE_SIM_DIR set: the simulated radio; otherwise BlueZ.
kor_library(korvane_central_choice
  SOURCES src/bluez/central_choice.cpp
  PUBLIC_DEPS korvane_bluez korvane_sim_central)

# Against a mocked bluetoothd (python-dbusmock and the project's template) on a private bus.
kor_test(korvane_bluez_test
  SOURCES tests/bluez_central_test.cpp tests/bluez_transport_test.cpp tests/bus_loop_test.cpp
  DEPS korvane_bluez korvane_ble korvane_mesh
  INCLUDES src/bluez
  LABELS tsan)
if(TARGET korvane_bluez_test)
  target_compile_definitions(korvane_bluez_test PRIVATE KOR_BLUEZ_PYTHON="${KOR_PYTHON}"
    KOR_ALLOW_SKIPS=$<BOOL:${KOR_ALLOW_SKIPS}>
    KOR_BLUEZ_MOCK_TEMPLATE="${CMAKE_CURRENT_SOURCE_DIR}/tests/bluez_mock_template.py")
endif()

# The simulated radio's end-to-end scenario with the desktops on BlueZ: each probe gets a private
# bus whose mocked bluetoothd bridges the simulated world's phones (tools/tests/bluez_*).
if(NOT KOR_FUZZ_ONLY)
  add_test(NAME bluez_e2e
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/bluez_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:probe> ${KOR_PYTHON})
  set_tests_properties(bluez_e2e PROPERTIES TIMEOUT 900)
  # The probe's transport beside the backend's bus thread: also under ThreadSanitizer.
  kor_tsan_tests(TESTS bluez_e2e NEEDS probe phone_sim)
endif()

# Writes through the backend to the mocked bluetoothd on a private bus (release, KOR_BENCH=ON).
kor_bench(korvane_bluez_bench
  SOURCES tests/bluez_write_bench.cpp
  DEPS korvane_bluez)
if(TARGET korvane_bluez_bench)
  target_compile_definitions(korvane_bluez_bench PRIVATE KOR_BLUEZ_PYTHON="${KOR_PYTHON}"
    KOR_BLUEZ_MOCK_TEMPLATE="${CMAKE_CURRENT_SOURCE_DIR}/tests/bluez_mock_template.py")
endif()
