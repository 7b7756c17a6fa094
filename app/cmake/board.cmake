# The board module (src/board/): korvane_boardnet, the nearby board in the application (its state
# and board.json, the board payload kinds, the digest ids, the snapshot part, the upkeep and the
# boardnet actions), over core's board records.
kor_library(korvane_boardnet
  SOURCES src/board/boardnet.cpp
  PUBLIC_DEPS korvane_messenger korvane_board)

kor_test(korvane_boardnet_test
  SOURCES tests/board/boardnet_test.cpp
  DEPS korvane_fake_mesh korvane_boardnet)

kor_bench(korvane_boardnet_bench
  SOURCES bench/boardnet_bench.cpp
  DEPS korvane_fake_mesh korvane_boardnet)
