# Shared build helpers. Every library area (core, ble, app, tools) keeps one
# fragment per module in its own cmake/ folder; the area's CMakeLists.txt
# includes them all, so modules can be added without touching shared files.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
if(KOR_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)

# g++ 12 at -O2 reports Asio's coroutine frames (allocated through its recycling allocator) as
# mismatched new/delete: a false positive that would fail every coroutine under -Werror.
set(KOR_WARNINGS -Wall -Wextra -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
set(KOR_SANITIZER_FLAGS)
if(KOR_SANITIZE)
  set(KOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(KOR_TSAN)
  set(KOR_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that ThreadSanitizer cannot see atomic_thread_fence (Asio's handler fences), and
  # -Werror would make every Asio user fail to build.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
endif()
if(KOR_SANITIZER_FLAGS)
  add_compile_options(${KOR_SANITIZER_FLAGS})
  add_link_options(${KOR_SANITIZER_FLAGS})
endif()
if(KOR_FUZZ)
  # Every object gets coverage instrumentation; only the fuzz executables link the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kor_library(NAME SOURCES ... DEPS ...): a static library of our own code.
function(kor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kor_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable registered with CTest.
function(kor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(KOR_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One CTest test per binary: starting a sanitised process costs more than most single tests.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# kor_bench(NAME SOURCES ... DEPS ...): a Google Benchmark executable (not a test).
function(kor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KOR_BENCH OR KOR_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# kor_fuzz(NAME SOURCE DEPS ...): a libFuzzer target under KOR_FUZZ (clang); otherwise a
# replay binary that feeds the files of core/fuzz/corpus/NAME (and any paths given) to the
# same entry point, registered with CTest so saved crash inputs keep being checked.
set(KOR_FUZZ_TARGETS "" CACHE INTERNAL "")
function(kor_fuzz name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(KOR_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(KOR_FUZZ_TARGETS "${KOR_FUZZ_TARGETS};${name}" CACHE INTERNAL "")
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/fuzz/fuzz_main.cpp)
    set(corpus ${PROJECT_SOURCE_DIR}/core/fuzz/corpus/${name})
    add_test(NAME ${name}.replay COMMAND ${name} ${corpus})
  endif()
endfunction()

# Includes every fragment of an area, in name order.
macro(kor_include_fragments dir)
  file(GLOB kor_fragments CONFIGURE_DEPENDS ${dir}/*.cmake)
  list(SORT kor_fragments)
  foreach(fragment IN LISTS kor_fragments)
    include(${fragment})
  endforeach()
endmacro()
