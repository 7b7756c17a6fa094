# The badges module (src/badges/): official badges in the running application (state, lists,
# proofs, actions), over core's official records.
include_guard(GLOBAL)
set(KOR_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# korvane_badge_texts: the badge texts read from outside (the "crls" preference, appointment
# texts). Pure, so the fuzz build (clang, no application) builds them too.
kor_library(korvane_badge_texts
  SOURCES ${KOR_APP_DIR}/src/badges/badge_texts.cpp
  PUBLIC_DEPS korvane_official korvane_base)
target_include_directories(korvane_badge_texts PUBLIC ${KOR_APP_DIR}/include)

kor_fuzz(fuzz_badge_texts ${KOR_APP_DIR}/fuzz/fuzz_badge_texts.cpp DEPS korvane_badge_texts)
if(KOR_FUZZ)
  set_target_properties(fuzz_badge_texts PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()

# The rest needs the messenger: not in the fuzz build without the application.
if(NOT KOR_APP)
  return()
endif()

# korvane_badges: the badges in the application, with the badge authority's key built in when
# KOR_BADGE_ROOT holds one. Its form is checked here: a P-256 SubjectPublicKeyInfo always opens
# with the same 27 bytes (36 Base64 characters) and is 91 bytes (122 characters) long.
if(NOT KOR_BADGE_ROOT STREQUAL "" AND NOT KOR_BADGE_ROOT MATCHES "^MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "KOR_BADGE_ROOT must be the URL-safe Base64 text of a P-256 public key (SubjectPublicKeyInfo, no padding)")
endif()
string(LENGTH "${KOR_BADGE_ROOT}" kor_badge_root_length)
if(NOT kor_badge_root_length EQUAL 0 AND NOT kor_badge_root_length EQUAL 122)
  message(FATAL_ERROR "KOR_BADGE_ROOT must be 122 characters long, not ${kor_badge_root_length}")
endif()
kor_library(korvane_badges
  SOURCES src/badges/badges.cpp
  PUBLIC_DEPS korvane_messenger korvane_official korvane_badge_texts)
target_compile_definitions(korvane_badges PRIVATE KOR_BADGE_ROOT="${KOR_BADGE_ROOT}")

# The badge suite also runs under ThreadSanitizer (label "tsan").
kor_test(korvane_badges_test
  SOURCES tests/badges/badges_test.cpp
  DEPS korvane_fake_mesh korvane_badges korvane_appcore
  LABELS tsan)
if(TARGET korvane_badges_test)
  target_compile_definitions(korvane_badges_test PRIVATE KOR_BADGE_VECTORS="${PROJECT_BINARY_DIR}/core/badge_vectors.json")
  set_tests_properties(korvane_badges_test PROPERTIES FIXTURES_REQUIRED badge_vectors)
endif()

# The kinds applied in their sender's order (timers, edits, reactions, leaves, grants, finds) in one
# table of clocks, over FakeMesh; the grants need the badge vectors. Also under ThreadSanitizer.
kor_test(korvane_ordered_kinds_test
  SOURCES tests/messenger/ordered_kinds_test.cpp
  DEPS korvane_fake_mesh korvane_badges
  LABELS tsan)
if(TARGET korvane_ordered_kinds_test)
  target_compile_definitions(korvane_ordered_kinds_test PRIVATE
                             KOR_BADGE_VECTORS="${PROJECT_BINARY_DIR}/core/badge_vectors.json")
  set_tests_properties(korvane_ordered_kinds_test PROPERTIES FIXTURES_REQUIRED badge_vectors)
endif()

kor_bench(korvane_badges_bench
  SOURCES bench/badges_bench.cpp
  DEPS korvane_fake_mesh korvane_badges)
if(TARGET korvane_badges_bench)
  target_compile_definitions(korvane_badges_bench PRIVATE KOR_BADGE_VECTORS="${PROJECT_BINARY_DIR}/core/badge_vectors.json")
endif()
