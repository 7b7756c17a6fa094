# korvane_games_service: the games service over the game engines (the games state and its files).
# Included by the fragment glob and by name from app/CMakeLists.txt; the guard keeps it to once.
include_guard(GLOBAL)

kor_library(korvane_games_service
  SOURCES src/games/games.cpp src/games/games_delivery.cpp src/games/games_view.cpp src/games/games_commands.cpp
  PUBLIC_DEPS korvane_messenger korvane_games korvane_command_args)
kor_test(korvane_games_service_test
  SOURCES tests/games_test.cpp tests/games_delivery_test.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_games_service)

kor_bench(korvane_games_bench
  SOURCES bench/games_bench.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_games_service)
