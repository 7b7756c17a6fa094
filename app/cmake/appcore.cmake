# The application core (src/appcore/): the application without a window: runtime, notifier,
# set-up, the command dispatcher and the page's command arguments, views, settings, search, ext
# and wipe.
set(KOR_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# korvane_command_args: the page's command names and argument reading. Core only (no SQLite, no
# Asio), so the fuzz build (clang, no application) builds and fuzzes it too, with the games
# module's arguments.
kor_library(korvane_command_args
  SOURCES ${KOR_APP_DIR}/src/appcore/command_args.cpp
  PUBLIC_DEPS korvane_messenger_readers)

kor_fuzz(fuzz_command_args ${KOR_APP_DIR}/fuzz/fuzz_command_args.cpp DEPS korvane_command_args korvane_games_args)
if(KOR_FUZZ)
  set_target_properties(fuzz_command_args PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()

# The rest needs every module: not in the fuzz build without the application.
if(NOT KOR_APP)
  return()
endif()

# korvane_appcore: the rest of the application core.
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
find_package(ICU REQUIRED COMPONENTS uc)

kor_library(korvane_appcore
  SOURCES src/appcore/runtime.cpp src/appcore/notifier.cpp src/appcore/setup.cpp src/appcore/dispatch.cpp
          src/appcore/views.cpp src/appcore/settings.cpp src/appcore/search.cpp src/appcore/ext.cpp
          src/appcore/wipe.cpp src/appcore/folder_lock.cpp
  PUBLIC_DEPS korvane_command_args korvane_messenger korvane_media korvane_media_import korvane_boardnet korvane_games_service
              korvane_badges
  DEPS PkgConfig::LIBNOTIFY ICU::uc)

# The runtime's threads, the notifier's pool and the host's calls beside the tasks also run under
# ThreadSanitizer (label "tsan").
kor_test(korvane_appcore_test
  SOURCES tests/appcore/app_state_test.cpp tests/appcore/command_args_test.cpp tests/appcore/notifier_test.cpp
          tests/appcore/dispatch_test.cpp tests/appcore/views_test.cpp tests/appcore/settings_test.cpp
          tests/appcore/search_test.cpp tests/appcore/ext_test.cpp tests/appcore/setup_test.cpp
          tests/appcore/wipe_test.cpp tests/appcore/appcore_threads_test.cpp tests/appcore/full_disk_test.cpp
          tests/appcore/state_files_test.cpp
  DEPS korvane_fake_mesh korvane_appcore
  DEFINES KOR_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/appcore/golden"
  LABELS tsan)

kor_bench(korvane_appcore_bench
  SOURCES bench/appcore_bench.cpp
  DEPS korvane_fake_mesh korvane_appcore)
