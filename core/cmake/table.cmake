# Board, solo, table and imposter game engines.

kor_library(korvane_table
  SOURCES src/games/cell_board.cpp src/games/solo.cpp src/games/game_json.cpp src/games/game_files.cpp
    src/games/table.cpp src/games/table_games.cpp src/games/imposter.cpp src/games/imposter_games.cpp
  PUBLIC_DEPS korvane_base)
list(APPEND KOR_CORE_MODULES korvane_table)

kor_test(korvane_table_test
  SOURCES tests/cell_board_test.cpp tests/solo_test.cpp tests/solo_selfplay_test.cpp tests/table_game_files_test.cpp
    tests/table_rules_test.cpp tests/table_record_test.cpp tests/table_exchange_test.cpp
    tests/table_bus_test.cpp tests/imposter_rules_test.cpp
    tests/imposter_record_test.cpp tests/imposter_exchange_test.cpp
    tests/imposter_bus_test.cpp
  DEPS korvane_table)

kor_bench(korvane_solo_bench SOURCES bench/solo_bench.cpp DEPS korvane_table)

kor_fuzz(fuzz_table_message fuzz/fuzz_table_message.cpp DEPS korvane_table)
kor_fuzz(fuzz_imposter_message fuzz/fuzz_imposter_message.cpp DEPS korvane_table)
