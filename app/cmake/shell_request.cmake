# The hosts' pure parts, which need neither GTK nor HTTP, so the fuzz build (clang, no
# application) builds and fuzzes them too: the embedded page (assets_gen at build time, the
# lookup at run time) and what the hosts read from outside (request check, bridge messages,
# dragged files).
include_guard(GLOBAL)
set(KOR_SHELL_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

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
kor_embed_page(${KOR_SHELL_DIR}/tests/shell_fixture korvane_fixture_page)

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

kor_test(korvane_shell_request_test
  SOURCES ${KOR_SHELL_DIR}/tests/shell_request_test.cpp
  DEPS korvane_shell_request)
