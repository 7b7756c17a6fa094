# File transfers: the file metadata, the transfer state and its file, the chunk engine, and the
# media folder reached through its descriptor. Included by the fragment glob and by name from
# core/CMakeLists.txt; the guard keeps it to once.
include_guard(GLOBAL)

kor_library(korvane_transfer
  SOURCES src/transfer.cpp src/transfer_file.cpp src/media_dir.cpp src/media_request.cpp
  PUBLIC_DEPS korvane_base korvane_crypto)
list(APPEND KOR_CORE_MODULES korvane_transfer)
kor_test(korvane_transfer_test
  SOURCES tests/transfer_test.cpp tests/transfer_file_test.cpp tests/transfer_paths_test.cpp
          tests/transfer_channel_test.cpp
  DEPS korvane_transfer)
kor_fuzz(fuzz_meta fuzz/fuzz_meta.cpp DEPS korvane_transfer)
kor_fuzz(fuzz_transfer_file fuzz/fuzz_transfer_file.cpp DEPS korvane_transfer)
kor_fuzz(fuzz_chunk_frame fuzz/fuzz_chunk_frame.cpp DEPS korvane_transfer)
kor_fuzz(fuzz_media_request fuzz/fuzz_media_request.cpp DEPS korvane_transfer)
kor_bench(korvane_transfer_bench
  SOURCES bench/transfer_bench.cpp
  DEPS korvane_transfer)
