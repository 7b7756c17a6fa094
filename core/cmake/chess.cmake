# Chess: the rules engine and the two-player match record, protocol, view and game file.

kor_library(korvane_chess
  SOURCES src/games/chess.cpp src/games/chess_games.cpp
  PUBLIC_DEPS korvane_base)
list(APPEND KOR_CORE_MODULES korvane_chess)

kor_test(korvane_chess_test
  SOURCES tests/chess_test.cpp tests/chess_games_test.cpp tests/chess_sim_test.cpp tests/chess_file_test.cpp
  DEPS korvane_chess korvane_table)

kor_bench(korvane_chess_bench
  SOURCES bench/chess_bench.cpp
  DEPS korvane_chess)

kor_fuzz(fuzz_chess_message fuzz/fuzz_chess_message.cpp DEPS korvane_chess)
