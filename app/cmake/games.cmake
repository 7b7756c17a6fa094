# The games module (src/games/): the games service over core's game engines (the games state and
# its files, peer checks, game messages, the games actions and view).
include_guard(GLOBAL)
set(KOR_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# korvane_games_args: the games actions' arguments as the page sends them. Pure, so the fuzz build
# (clang, no application) builds it too; fuzz_command_args fuzzes it with the command arguments.
kor_library(korvane_games_args
  SOURCES ${KOR_APP_DIR}/src/games/games_args.cpp
  PUBLIC_DEPS korvane_base)
target_include_directories(korvane_games_args PUBLIC ${KOR_APP_DIR}/include)

# The rest needs the messenger: not in the fuzz build without the application.
if(NOT KOR_APP)
  return()
endif()

# korvane_games_service: the service itself.
kor_library(korvane_games_service
  SOURCES src/games/games.cpp src/games/games_delivery.cpp src/games/games_view.cpp src/games/games_commands.cpp
  PUBLIC_DEPS korvane_messenger korvane_games korvane_games_args)
kor_test(korvane_games_service_test
  SOURCES tests/games/games_test.cpp tests/games/games_delivery_test.cpp
  DEPS korvane_fake_mesh korvane_games_service)

kor_bench(korvane_games_bench
  SOURCES bench/games_bench.cpp
  DEPS korvane_fake_mesh korvane_games_service)
