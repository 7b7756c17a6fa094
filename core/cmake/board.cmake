# Nearby board: its ids (random ids shared with the media code), and the board's pure rules.
# Included by the fragment glob and by name from core/CMakeLists.txt; the guard keeps it to once.
include_guard(GLOBAL)

kor_library(korvane_board_text
  SOURCES src/board_text.cpp
  PUBLIC_DEPS korvane_base korvane_crypto)
list(APPEND KOR_CORE_MODULES korvane_board_text)
kor_test(korvane_board_text_test
  SOURCES tests/board_text_test.cpp
  DEPS korvane_board_text)

kor_library(korvane_board
  SOURCES src/board.cpp
  PUBLIC_DEPS korvane_board_text korvane_crypto)
list(APPEND KOR_CORE_MODULES korvane_board)
kor_test(korvane_board_test
  SOURCES tests/board_test.cpp
  DEPS korvane_board)
kor_fuzz(fuzz_board_post fuzz/fuzz_board_post.cpp DEPS korvane_board)
kor_fuzz(fuzz_board_file fuzz/fuzz_board_file.cpp DEPS korvane_board)
kor_bench(korvane_board_bench
  SOURCES bench/board_bench.cpp
  DEPS korvane_board)
