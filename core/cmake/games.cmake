# Game engines: chess, the table games, imposter and solo, with the helpers they share (the
# engine contract, JSON and file helpers, cell boards and the host/member exchange).

kor_library(korvane_games
  SOURCES src/games/engine.cpp src/games/game_json.cpp src/games/game_exchange.cpp src/games/game_files.cpp src/games/cell_board.cpp src/games/solo.cpp
    src/games/chess.cpp src/games/chess_games.cpp src/games/chess_file.cpp
    src/games/table.cpp src/games/table_games.cpp src/games/imposter.cpp src/games/imposter_games.cpp
  PUBLIC_DEPS korvane_base)
list(APPEND KOR_CORE_MODULES korvane_games)

kor_test(korvane_games_test
  SOURCES tests/game_ids_test.cpp tests/cell_board_test.cpp tests/solo_test.cpp tests/solo_selfplay_test.cpp
    tests/chess_test.cpp tests/chess_rules_test.cpp tests/chess_games_test.cpp tests/chess_view_test.cpp tests/chess_sim_test.cpp tests/chess_file_test.cpp
    tests/table_game_files_test.cpp tests/table_rules_test.cpp tests/table_record_test.cpp
    tests/table_exchange_test.cpp tests/table_bus_test.cpp
    tests/imposter_rules_test.cpp tests/imposter_record_test.cpp tests/imposter_exchange_test.cpp
    tests/imposter_bus_test.cpp
  DEPS korvane_games)

kor_bench(korvane_chess_bench SOURCES bench/chess_bench.cpp DEPS korvane_games)
kor_bench(korvane_solo_bench SOURCES bench/solo_bench.cpp DEPS korvane_games)

kor_fuzz(fuzz_chess_message fuzz/fuzz_chess_message.cpp DEPS korvane_games)
kor_fuzz(fuzz_table_message fuzz/fuzz_table_message.cpp DEPS korvane_games)
kor_fuzz(fuzz_imposter_message fuzz/fuzz_imposter_message.cpp DEPS korvane_games)
kor_fuzz(fuzz_game_files fuzz/fuzz_game_files.cpp DEPS korvane_games)
