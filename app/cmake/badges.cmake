# korvane_badges: official badges in the running application (state, lists, proofs, actions).
kor_library(korvane_badges
  SOURCES src/badges.cpp
  PUBLIC_DEPS korvane_messenger korvane_official korvane_badge_texts)

# The badge suite also runs under ThreadSanitizer (label "tsan").
kor_test(korvane_badges_test
  SOURCES tests/badges_test.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_badges korvane_appcore
  LABELS tsan)
if(TARGET korvane_badges_test)
  target_compile_definitions(korvane_badges_test PRIVATE KOR_BADGE_VECTORS="${PROJECT_BINARY_DIR}/core/badge_vectors.json")
  set_tests_properties(korvane_badges_test PROPERTIES FIXTURES_REQUIRED badge_vectors)
endif()

# Set-up installs the badges into every application it makes.
if(TARGET korvane_appcore)
  target_link_libraries(korvane_appcore PUBLIC korvane_badges)
endif()

kor_bench(korvane_badges_bench
  SOURCES bench/badges_bench.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_badges)
if(TARGET korvane_badges_bench)
  target_compile_definitions(korvane_badges_bench PRIVATE KOR_BADGE_VECTORS="${PROJECT_BINARY_DIR}/core/badge_vectors.json")
endif()
