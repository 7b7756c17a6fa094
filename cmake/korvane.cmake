# Shared build helpers. Every library area (core, ble, app, tools) keeps one
# fragment per module in its own cmake/ folder; the area's CMakeLists.txt
# lists the fragments it includes.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
if(KOR_BENCH)
  find_package(benchmark REQUIRED)
  # Every benchmark, for builds that want them without the tests (scripts/setup).
  add_custom_target(benchmarks)
endif()
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)

# Every combination of the options configures and builds; the two that cannot mean what they say
# fall back with a warning.
if(KOR_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "KOR_FUZZ needs clang (CC=clang CXX=clang++): building the fuzz targets as replays instead")
  set(KOR_FUZZ OFF)
endif()
if(KOR_FUZZ AND KOR_TSAN)
  message(WARNING "the fuzz targets run under AddressSanitizer, which excludes ThreadSanitizer: KOR_TSAN is ignored")
  set(KOR_TSAN OFF)
endif()
# A build of the fuzz targets alone: no tests, benchmarks or programs beside them.
set(KOR_FUZZ_ONLY OFF)
if(KOR_FUZZ AND NOT KOR_SANITIZE)
  set(KOR_FUZZ_ONLY ON)
endif()
if(KOR_SANITIZE AND KOR_TSAN)
  message(WARNING "AddressSanitizer and ThreadSanitizer exclude each other: KOR_SANITIZE wins, KOR_TSAN is ignored")
  set(KOR_TSAN OFF)
endif()

set(KOR_WARNINGS -Wall -Wextra)
if(KOR_WERROR)
  list(APPEND KOR_WARNINGS -Werror)
endif()

# Every process-level test in Python runs on the system interpreter, the one scripts/setup installs
# Debian's modules for (python3-pil, python3-dbusmock, python3-cryptography): a python3 found
# earlier on PATH (a version manager's) would lack them.
set(KOR_PYTHON /usr/bin/python3 CACHE FILEPATH "The python3 that runs the process-level tests")
set(KOR_SANITIZER_FLAGS)
if(KOR_SANITIZE)
  set(KOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(KOR_TSAN)
  set(KOR_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(KOR_SANITIZER_FLAGS)
  add_compile_options(${KOR_SANITIZER_FLAGS})
  add_link_options(${KOR_SANITIZER_FLAGS})
endif()
# Under KOR_FUZZ the fuzz targets and the libraries they link get libFuzzer's coverage
# (kor_fuzz_coverage), and only the fuzz targets link its driver.
if(KOR_FUZZ_ONLY)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KOR_SANITIZER_FLAGS OR KOR_FUZZ)
  # The checking builds need file and line in a report's stack, not variables: line tables only
  # cut their compile and link time by about a fifth. (Given after the build type's -g, so it wins.)
  add_compile_options(-g1)
else()
  # The same for the release build: a crash's stack keeps its files and lines, and the optimised
  # coroutines no longer spend a third of their compile time tracking variables for a debugger.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
# lld links the sanitised test programs in a third of the time ld.bfd takes; any build uses it when
# it is installed (scripts/setup installs it).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KOR_HAVE_LLD)
if(KOR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Asio (header only) for the libraries that run coroutines on it; they link it PUBLIC, since their
# headers include it, so its warning exceptions reach exactly the targets that compile Asio code.
find_path(KOR_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(korvane_asio INTERFACE)
target_include_directories(korvane_asio SYSTEM INTERFACE ${KOR_ASIO_INCLUDE_DIR})
target_compile_definitions(korvane_asio INTERFACE ASIO_NO_DEPRECATED)
# Asio 1.22 looks for clang's coroutines only in the pre-standard form (<experimental/coroutine>);
# clang 14 with libstdc++ has the standard ones, so tell it.
target_compile_definitions(korvane_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(korvane_asio INTERFACE Threads::Threads)
# g++ 12 at -O2 reports Asio's coroutine frames (allocated through its recycling allocator) as
# mismatched new/delete: a false positive that would fail every coroutine under -Werror.
target_compile_options(korvane_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(KOR_SANITIZE OR KOR_FUZZ)
  # clang 14's function-type check cannot lay out its prologue data on split coroutine functions
  # ("Cannot represent a difference across sections"); the other UBSan checks stay.
  target_compile_options(korvane_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
endif()
if(KOR_TSAN)
  # g++ warns that ThreadSanitizer cannot see atomic_thread_fence (Asio's handler fences).
  target_compile_options(korvane_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
endif()

# tsan_tests: every executable the tests labelled tsan run, so that the ThreadSanitizer build of
# scripts/test builds those and nothing else. kor_test adds its binary when labelled tsan;
# kor_tsan_tests adds what a process-level test starts.
add_custom_target(tsan_tests)

# kor_unity(TARGET): with KOR_UNITY, the target's sources are compiled KOR_UNITY_BATCH (16) to a
# unit. Most of a file's compile time goes to the headers and to the templates every file
# instantiates again; together, they are compiled once for the unit. Names in a file's anonymous
# namespace must then differ from those of the other files of its target.
function(kor_unity name)
  if(NOT KOR_UNITY)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KOR_UNITY_BATCH})
  # GCC takes a source file included into a unit for a header, and so warns of every coroutine
  # frame that holds a type of that file's anonymous namespace.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# kor_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...]): a static library of our own code.
# DEPS are used by its sources only; PUBLIC_DEPS are the ones its public headers include.
function(kor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  kor_unity(${name})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# kor_test(NAME SOURCES ... DEPS ... [LABELS ...] [INCLUDES ...] [DEFINES ...]): a GoogleTest
# executable registered with CTest (not built in a build of the fuzz targets alone). INCLUDES and
# DEFINES are the test's own include folders and compile definitions.
function(kor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;INCLUDES;DEFINES" ${ARGN})
  if(KOR_FUZZ_ONLY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS} ${KOR_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  kor_unity(${name})
  # One CTest test per binary: starting a sanitised process costs more than most single tests.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  # CTest's time-outs only stop a hang: a loaded two-core machine runs the longest suites several
  # times slower than an idle eight-core one, and the tests' own waits name what they waited for.
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# kor_tsan_tests(TESTS ... NEEDS ...): labels the process-level TESTS tsan; NEEDS are the
# executables they start, built for them in the ThreadSanitizer build. Call it where the tests are
# added.
function(kor_tsan_tests)
  cmake_parse_arguments(ARG "" "" "TESTS;NEEDS" ${ARGN})
  set_property(TEST ${ARG_TESTS} APPEND PROPERTY LABELS tsan)
  if(ARG_NEEDS)
    add_dependencies(tsan_tests ${ARG_NEEDS})
  endif()
endfunction()

# kor_bench(NAME SOURCES ... DEPS ... [INCLUDES ...]): a Google Benchmark executable (not a test).
function(kor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(NOT KOR_BENCH OR KOR_FUZZ_ONLY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  add_dependencies(benchmarks ${name})
endfunction()

# kor_fuzz(NAME SOURCE DEPS ...): a libFuzzer target under KOR_FUZZ (clang); otherwise a
# replay binary that feeds the saved inputs of fuzz/corpus/NAME (in core/ or in the declaring
# area) to the same entry point. Either way the entry NAME.replay runs the saved inputs once each,
# so saved crash inputs keep being checked: without KOR_FUZZ_REPLAYS a build that is not a fuzz
# build leaves them to one, and builds no replay binary unless asked for by name. scripts/test
# fuzzes every fuzz_* executable of its AddressSanitizer build (KOR_FUZZ) from the same folders.
if(NOT KOR_FUZZ)
  # The replay driver, compiled once for every replay binary.
  add_library(kor_fuzz_main OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/core/fuzz/fuzz_main.cpp)
  target_compile_options(kor_fuzz_main PRIVATE ${KOR_WARNINGS})
endif()
function(kor_fuzz name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set(corpus ${PROJECT_SOURCE_DIR}/core/fuzz/corpus/${name})
  if(NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/core")
    list(APPEND corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(KOR_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY KOR_FUZZ_TARGETS ${name})
    # libFuzzer refuses a folder that is not there; with -runs=0 it runs the saved inputs and stops.
    set(folders)
    foreach(folder ${corpus})
      if(IS_DIRECTORY ${folder})
        list(APPEND folders ${folder})
      endif()
    endforeach()
    add_test(NAME ${name}.replay COMMAND ${name} -runs=0 ${folders})
  else()
    target_link_libraries(${name} PRIVATE kor_fuzz_main)
    if(KOR_FUZZ_REPLAYS)
      add_test(NAME ${name}.replay COMMAND ${name} ${corpus})
    else()
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endfunction()

# kor_fuzz_coverage(): under KOR_FUZZ, libFuzzer's coverage for every library of ours a fuzz target
# links, directly or not, and for nothing else: in the AddressSanitizer build the coverage makes a
# library's compile take some 60% more processor time and the tests over it run slower, so the
# application's libraries that no fuzz target links are compiled as in a build without fuzzing.
# Called once every target is declared.
function(kor_fuzz_coverage)
  if(NOT KOR_FUZZ)
    return()
  endif()
  get_property(queue GLOBAL PROPERTY KOR_FUZZ_TARGETS)
  set(seen)
  list(LENGTH queue left)
  while(left GREATER 0)
    list(POP_FRONT queue name)
    list(LENGTH queue left)
    string(REGEX REPLACE "^[$]<LINK_ONLY:(.*)>$" "\\1" name "${name}")
    if(NOT TARGET ${name} OR name IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${name})
    get_target_property(imported ${name} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${name} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set_property(TARGET ${name} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
    endif()
    get_target_property(deps ${name} LINK_LIBRARIES)
    get_target_property(interface_deps ${name} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS deps interface_deps)
      if(dep)
        list(APPEND queue "${dep}")
        math(EXPR left "${left} + 1")
      endif()
    endforeach()
  endwhile()
endfunction()

# kor_long_tests(NAME=SECONDS ...): entries of the calling directory that take long, with the
# seconds each took under AddressSanitizer on an 8-core machine. CTest starts the highest COST
# first, also on a clean build that has no timings of its own yet.
function(kor_long_tests)
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 name)
    list(GET pair 1 seconds)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
  endforeach()
endfunction()

# kor_test_slots([WAITING NAME ...]): CTest's slots, for every entry of the calling directory, called
# once all its entries are declared. scripts/test gives CTest two slots a core: an entry takes two,
# a core of its own, unless it is named WAITING, an entry that spends most of its time waiting on the
# processes it starts and on their timers (the radio's and the mesh's re-sends) while using a small
# part of a core. Two of those share a core, so the time one of them would leave a core idle goes
# to the other. A name the build does not declare (the fuzz build declares few entries) is passed over.
function(kor_test_slots)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "WAITING")
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(name ${tests})
    if(name IN_LIST arg_WAITING)
      set_tests_properties(${name} PROPERTIES PROCESSORS 1)
    else()
      set_tests_properties(${name} PROPERTIES PROCESSORS 2)
    endif()
  endforeach()
endfunction()

# kor_skippable(TEST ...): the tests exit 77 when something they need is missing; that counts as
# skipped, or as failed when KOR_ALLOW_SKIPS is off (CI).
function(kor_skippable)
  if(KOR_ALLOW_SKIPS)
    set_tests_properties(${ARGN} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()

# kor_include_fragments(DIR NAME ...): includes DIR/NAME.cmake for each NAME, in the order given.
# A fragment left out of the list would silently drop its library and tests, so one is an error.
macro(kor_include_fragments dir)
  set(kor_fragment_names ${ARGN})
  file(GLOB kor_fragment_files RELATIVE ${dir} ${dir}/*.cmake)
  foreach(kor_fragment_file IN LISTS kor_fragment_files)
    string(REGEX REPLACE "[.]cmake$" "" kor_fragment "${kor_fragment_file}")
    if(NOT kor_fragment IN_LIST kor_fragment_names)
      message(FATAL_ERROR "${dir}/${kor_fragment_file} is not in the kor_include_fragments list")
    endif()
  endforeach()
  foreach(kor_fragment IN LISTS kor_fragment_names)
    get_property(kor_tests_before DIRECTORY PROPERTY TESTS)
    include(${dir}/${kor_fragment}.cmake)
    # Each fragment's tests carry its name as a label, so `ctest -L <name>` runs one module's.
    get_property(kor_fragment_tests DIRECTORY PROPERTY TESTS)
    if(kor_tests_before)
      list(REMOVE_ITEM kor_fragment_tests ${kor_tests_before})
    endif()
    if(kor_fragment_tests)
      set_property(TEST ${kor_fragment_tests} APPEND PROPERTY LABELS ${kor_fragment})
    endif()
  endforeach()
endmacro()
