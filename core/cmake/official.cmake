# Official badges: signed tokens, appointment chains, credentials and revocation lists.
# Guarded so that it may be included both by the fragment glob and by name.
include_guard(GLOBAL)

pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

kor_library(korvane_official
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/official.cpp
  PUBLIC_DEPS korvane_base korvane_crypto
  DEPS PkgConfig::ICU_UC)
list(APPEND KOR_CORE_MODULES korvane_official)
if(TARGET korvane_core)
  target_link_libraries(korvane_core INTERFACE korvane_official)
endif()

# The test vectors come from an independent issuer (Python's cryptography), written by a CTest
# fixture step before the C++ tests that read them.
set(KOR_BADGE_VECTORS ${CMAKE_CURRENT_BINARY_DIR}/badge_vectors.json)
kor_test(korvane_official_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/official_test.cpp
  DEPS korvane_official)
if(TARGET korvane_official_test)
  target_compile_definitions(korvane_official_test PRIVATE KOR_BADGE_VECTORS="${KOR_BADGE_VECTORS}")
  add_test(NAME badge_vectors
           COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/badge_issuer.py ${KOR_BADGE_VECTORS})
  set_tests_properties(badge_vectors PROPERTIES FIXTURES_SETUP badge_vectors TIMEOUT 120)
  set_tests_properties(korvane_official_test PROPERTIES FIXTURES_REQUIRED badge_vectors
                       ENVIRONMENT KOR_BADGE_VECTORS=${KOR_BADGE_VECTORS})
endif()

kor_fuzz(fuzz_badge_token ${CMAKE_CURRENT_LIST_DIR}/../fuzz/fuzz_badge_token.cpp DEPS korvane_official)
kor_fuzz(fuzz_badge_verify ${CMAKE_CURRENT_LIST_DIR}/../fuzz/fuzz_badge_verify.cpp DEPS korvane_official)

kor_bench(korvane_official_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/official_bench.cpp
  DEPS korvane_official)
