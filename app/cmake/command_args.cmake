# korvane_command_args: the page's command names and argument reading, with the games module's
# arguments. Core only (no SQLite, no Asio), so the fuzz build (clang, no application) builds and
# fuzzes it too.
set(KOR_COMMAND_ARGS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

kor_library(korvane_command_args
  SOURCES ${KOR_COMMAND_ARGS_DIR}/src/command_args.cpp
  PUBLIC_DEPS korvane_messenger_readers)

kor_fuzz(fuzz_command_args ${KOR_COMMAND_ARGS_DIR}/fuzz/fuzz_command_args.cpp DEPS korvane_command_args korvane_games_args)
if(KOR_FUZZ)
  set_target_properties(fuzz_command_args PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()
