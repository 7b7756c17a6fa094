# The simulated radio: world folder, line protocol, peripheral link server and link client
# (docs/sim-radio.md), shared by the simulated Central backend and the phone simulator.

kor_library(korvane_sim
  SOURCES src/sim/world.cpp src/sim/line_protocol.cpp src/sim/peripheral.cpp src/sim/link_client.cpp
  PUBLIC_DEPS korvane_base korvane_asio)
target_include_directories(korvane_sim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

kor_test(korvane_sim_test
  SOURCES tests/sim_world_test.cpp tests/sim_line_protocol_test.cpp tests/sim_link_test.cpp
  DEPS korvane_sim)

# The simulated-radio backend of the Central layer (central.hpp): chosen when KORVANE_SIM_DIR is set.
kor_library(korvane_sim_central
  SOURCES src/sim/sim_central.cpp
  PUBLIC_DEPS korvane_ble
  DEPS korvane_sim)

kor_test(korvane_sim_central_test
  SOURCES tests/sim_central_test.cpp
  DEPS korvane_sim_central)

kor_fuzz(fuzz_sim_lines fuzz/fuzz_sim_lines.cpp DEPS korvane_sim)
