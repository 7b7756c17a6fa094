# The desktop hosts: the page embedded at build time (the generator is in shell_request), its
# content security policy, the window, the loopback HTTP host, the radio choice and the `korvane`
# executable.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(KOR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(KOR_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

kor_embed_page(${PROJECT_SOURCE_DIR}/web korvane_page)

# The window's icon: the packaging's 32 x 32 brand mark, compiled in.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/icons/32x32.png)
file(READ ${PROJECT_SOURCE_DIR}/icons/32x32.png kor_icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," kor_icon_bytes "${kor_icon_hex}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/window_icon.cpp CONTENT [[
// Generated from icons/32x32.png.
#include <cstddef>
namespace korvane::shell {
extern const unsigned char kWindowIconPng[] = {@kor_icon_bytes@};
extern const std::size_t kWindowIconSize = sizeof kWindowIconPng;
}  // namespace korvane::shell
]] @ONLY)

kor_library(korvane_shell
  SOURCES src/shell/loopback.cpp src/shell/radio.cpp src/shell/gtk.cpp ${CMAKE_CURRENT_BINARY_DIR}/window_icon.cpp
  PUBLIC_DEPS korvane_appcore korvane_shell_assets korvane_shell_request
  DEPS PkgConfig::KOR_HTTPLIB PkgConfig::KOR_WEBKIT korvane_central_choice korvane_sim_central)

kor_test(korvane_shell_test
  SOURCES tests/shell_assets_test.cpp tests/shell_loopback_test.cpp ${CMAKE_CURRENT_BINARY_DIR}/korvane_page.cpp
  DEPS korvane_shell PkgConfig::KOR_HTTPLIB
  DEFINES KOR_WEB_DIR="${PROJECT_SOURCE_DIR}/web")

if(NOT KOR_FUZZ)
  add_executable(korvane src/main.cpp ${CMAKE_CURRENT_BINARY_DIR}/korvane_page.cpp)
  target_compile_options(korvane PRIVATE ${KOR_WARNINGS})
  target_link_libraries(korvane PRIVATE korvane_shell korvane_ble)
  # The same program serving the tests' fixture page instead of web/.
  add_executable(korvane_fixture src/main.cpp ${CMAKE_CURRENT_BINARY_DIR}/korvane_fixture_page.cpp)
  target_compile_options(korvane_fixture PRIVATE ${KOR_WARNINGS})
  target_link_libraries(korvane_fixture PRIVATE korvane_shell korvane_ble)
endif()

# The binary on loopback beside simulated phones, driven over HTTP.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND NOT KOR_FUZZ)
  add_test(NAME hosts_loopback_e2e
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_loopback_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane>)
  set_tests_properties(hosts_loopback_e2e PROPERTIES TIMEOUT 300)
endif()

# The window under xvfb-run: its snapshot is kept in build/artifacts/hosts/.
if(Python3_Interpreter_FOUND AND NOT KOR_FUZZ)
  add_test(NAME hosts_window_e2e
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_window_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane> ${CMAKE_BINARY_DIR}/artifacts/hosts/window.png
                   $<TARGET_FILE:korvane_fixture>)
  set_tests_properties(hosts_window_e2e PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

# Debian's chromium with playwright-core (tests/page/node_modules) on the loopback host.
find_program(KOR_NODE node)
if(KOR_NODE AND NOT KOR_FUZZ)
  add_test(NAME hosts_chromium_e2e
           COMMAND ${KOR_NODE} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_chromium_test.mjs
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane>)
  set_tests_properties(hosts_chromium_e2e PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
