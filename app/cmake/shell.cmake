# The desktop hosts: the page embedded at build time (assets_gen), its content security policy,
# the loopback HTTP host, the radio choice and the `korvane` executable.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(KOR_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(KOR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(KOR_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

# The generator runs on the build machine; it is never part of the application.
add_executable(assets_gen src/shell/assets_gen.cpp)
target_compile_options(assets_gen PRIVATE ${KOR_WARNINGS})
target_link_libraries(assets_gen PRIVATE PkgConfig::KOR_BROTLI)

# kor_embed_page(DIR NAME): NAME.cpp in the build folder, the files under DIR as the page, with
# the bridge beside them. An executable takes exactly one such table among its sources.
function(kor_embed_page dir name)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  add_custom_command(
    OUTPUT ${cpp} ${blob}
    COMMAND assets_gen ${dir} ${cpp} ${blob} ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/bridge.js
    DEPENDS assets_gen ${files} ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/bridge.js
    COMMENT "Embedding ${dir}")
  set_source_files_properties(${cpp} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${blob})
endfunction()
kor_embed_page(${PROJECT_SOURCE_DIR}/web korvane_page)
kor_embed_page(${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_fixture korvane_fixture_page)

kor_library(korvane_shell_assets
  SOURCES src/shell/assets.cpp
  DEPS PkgConfig::KOR_BROTLI)
target_include_directories(korvane_shell_assets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/shell)

kor_library(korvane_shell
  SOURCES src/shell/loopback.cpp src/shell/radio.cpp src/shell/gtk.cpp src/shell/media_hook.cpp
  PUBLIC_DEPS korvane_appcore korvane_shell_assets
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
