# The store module (src/store/): korvane_store, the SQLite database korvane.db, its schema and one
# function per statement, over the thin SQLite wrapper (sqlite.cpp).
find_package(SQLite3 REQUIRED)

kor_library(korvane_store
  SOURCES src/store/sqlite.cpp src/store/schema.cpp src/store/store.cpp src/store/notes.cpp src/store/allocating_vfs.cpp
          src/store/vfs_shim.cpp src/store/chat_timers.cpp src/store/leave_marks.cpp
  PUBLIC_DEPS korvane_base SQLite::SQLite3)
target_include_directories(korvane_store PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

# Also under ThreadSanitizer (label "tsan"): writers on several threads share the one connection.
kor_test(korvane_store_test
  SOURCES tests/store/sqlite_test.cpp tests/store/store_test.cpp tests/store/store_crash_test.cpp
          tests/store/allocating_vfs_test.cpp tests/store/chat_timers_test.cpp
  DEPS korvane_store
  LABELS tsan)
kor_bench(korvane_store_bench
  SOURCES bench/store_bench.cpp
  DEPS korvane_store)
