# Mesh protocol core: link fragments, mesh frames, route updates (wire), the router with its route
# table and cards, day tags and the dialling policy.

kor_library(korvane_mesh
  SOURCES src/wire.cpp src/router.cpp src/dial.cpp
  PUBLIC_DEPS korvane_base korvane_crypto)
list(APPEND KOR_CORE_MODULES korvane_mesh)

kor_test(korvane_mesh_test
  SOURCES tests/wire_test.cpp tests/router_test.cpp tests/router_cards_test.cpp tests/router_flood_test.cpp tests/dial_test.cpp tests/mesh_test.cpp tests/mesh_harness.cpp tests/mesh_peers.cpp
  DEPS korvane_mesh)

kor_fuzz(fuzz_reassembly fuzz/fuzz_reassembly.cpp DEPS korvane_mesh)
kor_fuzz(fuzz_route_update fuzz/fuzz_route_update.cpp DEPS korvane_mesh)
kor_fuzz(fuzz_frame_receive fuzz/fuzz_frame_receive.cpp DEPS korvane_mesh)
kor_fuzz(fuzz_card_request fuzz/fuzz_card_request.cpp DEPS korvane_mesh)

kor_bench(korvane_mesh_bench SOURCES bench/router_bench.cpp DEPS korvane_mesh)
# Whole meshes of 40, 100 and 200 nodes on the tests' in-memory harness.
kor_bench(korvane_mesh_sim_bench
  SOURCES bench/mesh_bench.cpp tests/mesh_harness.cpp tests/mesh_peers.cpp
  DEPS korvane_mesh
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests)
# g++ 12 at -O3 reads the comparison of byte-vector map keys as a memcmp of unbounded size
# (-Wstringop-overread), a false positive in libstdc++'s code. Only optimising builds need the
# exception: a file with options of its own is compiled apart from its target's unity units.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set_source_files_properties(tests/mesh_test.cpp PROPERTIES
    COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overread>")
endif()
