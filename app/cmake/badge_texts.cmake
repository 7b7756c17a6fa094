# korvane_badge_texts: the badge texts read from outside (the "crls" preference, appointment
# texts). Pure, so the fuzz build (clang, no application) builds them too.
include_guard(GLOBAL)
set(KOR_BADGE_TEXTS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

kor_library(korvane_badge_texts
  SOURCES ${KOR_BADGE_TEXTS_DIR}/src/badge_texts.cpp
  PUBLIC_DEPS korvane_official korvane_base)
target_include_directories(korvane_badge_texts PUBLIC ${KOR_BADGE_TEXTS_DIR}/include)

kor_fuzz(fuzz_badge_texts ${KOR_BADGE_TEXTS_DIR}/fuzz/fuzz_badge_texts.cpp DEPS korvane_badge_texts)
if(KOR_FUZZ)
  set_target_properties(fuzz_badge_texts PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()
