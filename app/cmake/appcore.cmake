# korvane_appcore: the application without a window: runtime, notifier, set-up, the command
# dispatcher with its views, settings, search, ext and wipe.
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
find_package(ICU REQUIRED COMPONENTS uc)

kor_library(korvane_appcore
  SOURCES src/runtime.cpp src/notifier.cpp src/setup.cpp src/dispatch.cpp src/views.cpp src/settings.cpp
          src/search.cpp src/ext.cpp src/wipe.cpp
  PUBLIC_DEPS korvane_command_args korvane_messenger korvane_media korvane_media_import korvane_boardnet korvane_games_service
  DEPS PkgConfig::LIBNOTIFY ICU::uc)

# The runtime's threads, the notifier's pool and the host's calls beside the tasks also run under
# ThreadSanitizer (label "tsan").
kor_test(korvane_appcore_test
  SOURCES tests/app_state_test.cpp tests/command_args_test.cpp tests/notifier_test.cpp tests/dispatch_test.cpp
          tests/views_test.cpp tests/settings_test.cpp tests/search_test.cpp tests/ext_test.cpp tests/setup_test.cpp
          tests/wipe_test.cpp tests/appcore_threads_test.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_appcore
  DEFINES KOR_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/golden"
  LABELS tsan)

kor_bench(korvane_appcore_bench
  SOURCES bench/appcore_bench.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_appcore)
