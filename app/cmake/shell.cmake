# The hosts (src/shell/): the page embedded at build time, its content security policy, the
# window, the loopback HTTP host and its HTTP server, the radio choice and the `korvane` executable.
include_guard(GLOBAL)
set(KOR_SHELL_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# The hosts' pure parts, which need neither GTK nor HTTP, so the fuzz build (clang, no
# application) builds and fuzzes them too: the embedded page (assets_gen at build time, the
# lookup at run time) and what the hosts read from outside (request check, bridge messages,
# dragged files).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KOR_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# The generator runs on the build machine; it is never part of the application.
add_executable(assets_gen ${KOR_SHELL_DIR}/src/shell/assets_gen.cpp)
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
    COMMAND assets_gen ${dir} ${cpp} ${blob} ${KOR_SHELL_DIR}/src/shell/bridge.js
    DEPENDS assets_gen ${files} ${KOR_SHELL_DIR}/src/shell/bridge.js
    COMMENT "Embedding ${dir}")
  set_source_files_properties(${cpp} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${blob})
endfunction()
kor_embed_page(${KOR_SHELL_DIR}/tests/shell/shell_fixture korvane_fixture_page)

kor_library(korvane_shell_assets
  SOURCES ${KOR_SHELL_DIR}/src/shell/assets.cpp
  DEPS PkgConfig::KOR_BROTLI)
target_include_directories(korvane_shell_assets PUBLIC ${KOR_SHELL_DIR}/src/shell)

kor_library(korvane_shell_request
  SOURCES ${KOR_SHELL_DIR}/src/shell/request.cpp
  PUBLIC_DEPS korvane_base)
target_include_directories(korvane_shell_request PUBLIC ${KOR_SHELL_DIR}/src/shell)

kor_fuzz(fuzz_shell_request ${KOR_SHELL_DIR}/fuzz/fuzz_shell_request.cpp
  DEPS korvane_shell_request korvane_shell_assets)
target_sources(fuzz_shell_request PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/korvane_fixture_page.cpp)
if(KOR_FUZZ)
  set_target_properties(fuzz_shell_request PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()

# The loopback host's connection slots and which connection makes way when they are taken, and its
# waiting line: pure, on the server's loop only.
kor_library(korvane_shell_slots
  SOURCES ${KOR_SHELL_DIR}/src/shell/slots.cpp ${KOR_SHELL_DIR}/src/shell/waiting_line.cpp)
target_include_directories(korvane_shell_slots PUBLIC ${KOR_SHELL_DIR}/src/shell)

kor_test(korvane_shell_slots_test
  SOURCES ${KOR_SHELL_DIR}/tests/shell/shell_slots_test.cpp ${KOR_SHELL_DIR}/tests/shell/shell_waiting_line_test.cpp
  DEPS korvane_shell_slots)

# Also under ThreadSanitizer (label "tsan"): the call gate is entered and closed from several threads.
kor_test(korvane_shell_request_test
  SOURCES ${KOR_SHELL_DIR}/tests/shell/shell_request_test.cpp
  DEPS korvane_shell_request
  LABELS tsan)

# The rest needs the application core, GTK and HTTP: not in the fuzz build without the
# application.
if(NOT KOR_APP)
  return()
endif()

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

# The loopback host's work on files: the disk threads, the files' turns and the way back to the
# server's loop, apart from the sockets.
kor_library(korvane_shell_disk
  SOURCES src/shell/disk_work.cpp
  PUBLIC_DEPS korvane_asio)
target_include_directories(korvane_shell_disk PUBLIC ${KOR_SHELL_DIR}/src/shell)

# Also under ThreadSanitizer (label "tsan"): the jobs run on the disk threads and come back to the loop.
kor_test(korvane_shell_disk_test
  SOURCES tests/shell/disk_work_test.cpp
  DEPS korvane_shell_disk
  LABELS tsan)

kor_library(korvane_shell
  SOURCES src/shell/http_server.cpp src/shell/loopback.cpp src/shell/radio.cpp src/shell/window_module.cpp src/shell/media_hook.cpp
  PUBLIC_DEPS korvane_appcore korvane_shell_assets korvane_shell_request
  DEPS korvane_shell_slots korvane_shell_disk korvane_asio korvane_central_choice korvane_sim_central ${CMAKE_DL_LIBS})

# kor_compile_usage(TARGET INCLUDES DEFINES OPTIONS): what compiling against TARGET needs (its
# include folders, definitions and options and those of everything it links publicly), without
# linking any of it.
function(kor_compile_usage target out_includes out_defines out_options)
  set(queue ${target})
  set(seen)
  set(includes)
  set(defines)
  set(options)
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
      get_target_property(values ${item} INTERFACE_${property})
      if(NOT values)
        continue()
      endif()
      if(property STREQUAL "INCLUDE_DIRECTORIES")
        list(APPEND includes ${values})
      elseif(property STREQUAL "COMPILE_DEFINITIONS")
        list(APPEND defines ${values})
      elseif(property STREQUAL "COMPILE_OPTIONS")
        list(APPEND options ${values})
      else()
        foreach(library IN LISTS values)
          if(NOT library MATCHES "^\\$<")  # $<LINK_ONLY:...> and other link-time entries
            list(APPEND queue ${library})
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(${out_includes} ${includes} PARENT_SCOPE)
  set(${out_defines} ${defines} PARENT_SCOPE)
  set(${out_options} ${options} PARENT_SCOPE)
endfunction()

# The window: GTK and WebKitGTK in a module the program loads only when it opens a window (see
# gtk.hpp). It links none of our libraries: it calls the program's own copies, which the program
# exports (program.exports), so there is one dispatcher, one registry and one asset table.
kor_compile_usage(korvane_shell kor_window_includes kor_window_defines kor_window_options)
add_library(korvane_window MODULE src/shell/gtk.cpp ${CMAKE_CURRENT_BINARY_DIR}/window_icon.cpp)
set_target_properties(korvane_window PROPERTIES PREFIX "" OUTPUT_NAME korvane-window)
target_include_directories(korvane_window PRIVATE ${kor_window_includes})
target_compile_definitions(korvane_window PRIVATE ${kor_window_defines})
target_compile_options(korvane_window PRIVATE ${KOR_WARNINGS} ${kor_window_options})
target_link_libraries(korvane_window PRIVATE PkgConfig::KOR_WEBKIT)

# The loopback host runs its event loop beside the threads that answer calls: also under
# ThreadSanitizer (label "tsan").
kor_test(korvane_shell_test
  SOURCES tests/shell/shell_assets_test.cpp tests/shell/shell_loopback_test.cpp ${CMAKE_CURRENT_BINARY_DIR}/korvane_page.cpp
  DEPS korvane_shell PkgConfig::KOR_HTTPLIB
  DEFINES KOR_WEB_DIR="${PROJECT_SOURCE_DIR}/web"
  LABELS tsan)

# A call's round trip on the loopback host with event streams open, and under floods of
# connections without the secret (the tests' clients of the host).
kor_bench(korvane_shell_bench
  SOURCES bench/shell_bench.cpp ${CMAKE_CURRENT_BINARY_DIR}/korvane_fixture_page.cpp
  DEPS korvane_shell PkgConfig::KOR_HTTPLIB
  INCLUDES ${KOR_SHELL_DIR}/tests/shell)

if(NOT KOR_FUZZ_ONLY)
  # The program's main, compiled once for both programs.
  add_library(korvane_main OBJECT src/shell/main.cpp)
  target_compile_options(korvane_main PRIVATE ${KOR_WARNINGS})
  target_link_libraries(korvane_main PRIVATE korvane_shell korvane_ble)
  add_executable(korvane ${CMAKE_CURRENT_BINARY_DIR}/korvane_page.cpp)
  # The same program serving the tests' fixture page instead of web/, whose database's disk a test
  # may freeze (tests/shell/frozen_database_disk.cpp).
  add_executable(korvane_fixture ${CMAKE_CURRENT_BINARY_DIR}/korvane_fixture_page.cpp
                                 tests/shell/frozen_database_disk.cpp)
  foreach(program korvane korvane_fixture)
    target_compile_options(${program} PRIVATE ${KOR_WARNINGS})
    target_link_libraries(${program} PRIVATE korvane_main korvane_shell korvane_ble)
    target_link_options(${program} PRIVATE -Wl,--dynamic-list=${CMAKE_CURRENT_SOURCE_DIR}/src/shell/program.exports)
    set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/program.exports)
    # The window module is loaded from beside the program.
    add_dependencies(${program} korvane_window)
  endforeach()
endif()

# The window module loads into the program (every symbol it takes from the program is there),
# without a display: the program gets as far as saying there is none.
if(NOT KOR_FUZZ_ONLY)
  add_test(NAME hosts_window_module
           COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY $<TARGET_FILE:korvane> --radio sim)
  set_tests_properties(hosts_window_module PROPERTIES PASS_REGULAR_EXPRESSION "no display to open the window on")
endif()

# The binary on loopback beside simulated phones, driven over HTTP.
if(NOT KOR_FUZZ_ONLY)
  add_test(NAME hosts_loopback_e2e
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_loopback_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane>)
  set_tests_properties(hosts_loopback_e2e PROPERTIES TIMEOUT 900)
  # A minute of a local process holding the session cookie: slow readers of the page's files and
  # event streams; the page's calls are answered and its own stream stays up.
  add_test(NAME hosts_cookie_flood_e2e
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_cookie_flood_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane>)
  set_tests_properties(hosts_cookie_flood_e2e PROPERTIES TIMEOUT 900)
  # Hundreds of cookie-only keep-alive connections fetching the bridge script: the page's calls on
  # new and kept connections are answered, its kept connection stays and its stream stays up.
  add_test(NAME hosts_cookie_keepalive_e2e
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_cookie_keepalive_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane>)
  set_tests_properties(hosts_cookie_keepalive_e2e PROPERTIES TIMEOUT 900)
  # Start-ups that go wrong (set-up failures, SIGTERM while starting, a bad port) end cleanly.
  add_test(NAME hosts_startup_e2e
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_startup_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane>)
  set_tests_properties(hosts_startup_e2e PROPERTIES TIMEOUT 900)
  # A database disk that stops taking writes: `about` is answered beside a waiting write, and
  # SIGTERM ends the program while the disk stays frozen.
  add_test(NAME hosts_frozen_disk_e2e
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_frozen_disk_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane_fixture>)
  set_tests_properties(hosts_frozen_disk_e2e PROPERTIES TIMEOUT 900)
  # "Erase everything" killed at random moments: the next start finishes it, with a new identity.
  add_test(NAME hosts_wipe_crash_e2e
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/wipe_crash_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane>)
  set_tests_properties(hosts_wipe_crash_e2e PROPERTIES TIMEOUT 900)
  # The program's threads (the runtime's, the host's) under ThreadSanitizer too. Not the window's
  # test: GLib, GTK and WebKitGTK are not built for ThreadSanitizer, which then reports their own
  # threads' allocations (g_slice_alloc0) and locks as races.
  kor_tsan_tests(TESTS hosts_window_module hosts_loopback_e2e hosts_startup_e2e hosts_wipe_crash_e2e
                 NEEDS korvane phone_sim)
endif()

# The window under xvfb-run: its snapshot is kept in build/artifacts/hosts/.
if(NOT KOR_FUZZ_ONLY)
  add_test(NAME hosts_window_e2e
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_window_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane> ${CMAKE_BINARY_DIR}/artifacts/hosts/window.png
                   $<TARGET_FILE:korvane_fixture>)
  set_tests_properties(hosts_window_e2e PROPERTIES TIMEOUT 900)
  kor_skippable(hosts_window_e2e)
endif()

# Debian's chromium with playwright-core (tests/page/node_modules) on the loopback host.
# Without node the entry is still there: it says so and skips (fails in CI).
find_program(KOR_NODE node)
if(NOT KOR_FUZZ_ONLY)
  if(KOR_NODE)
    add_test(NAME hosts_chromium_e2e
             COMMAND ${KOR_NODE} ${PROJECT_SOURCE_DIR}/tools/tests/hosts_chromium_test.mjs
                     $<TARGET_FILE:phone_sim> $<TARGET_FILE:korvane>)
  else()
    add_test(NAME hosts_chromium_e2e
             COMMAND sh -c "echo 'hosts_chromium_e2e skipped: node was not found when configuring (run scripts/setup)'; exit 77")
  endif()
  set_tests_properties(hosts_chromium_e2e PROPERTIES TIMEOUT 900)
  kor_skippable(hosts_chromium_e2e)
  # A browser's connections side by side on the host's threads: also under ThreadSanitizer.
  kor_tsan_tests(TESTS hosts_chromium_e2e NEEDS korvane phone_sim)
endif()
