# The phone simulator (simulated phone peers on the simulated radio) and the probe (the desktop
# transport on the simulated radio, driven from standard input).

kor_library(korvane_phone_sim
  SOURCES phone_sim/topology.cpp phone_sim/relay.cpp phone_sim/carrier.cpp phone_sim/phone.cpp phone_sim/phone_sim.cpp
  PUBLIC_DEPS korvane_sim korvane_mesh
  DEPS korvane_keys korvane_messenger_readers korvane_board)
target_include_directories(korvane_phone_sim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/phone_sim)

if(NOT KOR_FUZZ_ONLY)
  add_executable(phone_sim phone_sim/main.cpp)
  target_compile_options(phone_sim PRIVATE ${KOR_WARNINGS})
  target_link_libraries(phone_sim PRIVATE korvane_phone_sim)
endif()

if(NOT KOR_FUZZ_ONLY)
  add_executable(probe probe/main.cpp)
  target_compile_options(probe PRIVATE ${KOR_WARNINGS})
  target_link_libraries(probe PRIVATE korvane_phone_sim korvane_central_choice korvane_ble korvane_keys)
endif()

# Every link failure through the simulated radio's switches, on a manual clock.
kor_test(sim_faults_test
  SOURCES tests/sim_faults_test.cpp
  DEPS korvane_sim_central korvane_sim korvane_ble korvane_mesh
  INCLUDES ${PROJECT_SOURCE_DIR}/ble/tests)

# Neighbours that misbehave once linked (silent after hello, the same phone under a second
# peripheral id), played by in-process phones against the transport on a manual clock.
kor_test(sim_neighbours_test
  SOURCES tests/sim_neighbours_test.cpp
  DEPS korvane_phone_sim korvane_sim_central korvane_ble korvane_mesh
  INCLUDES ${PROJECT_SOURCE_DIR}/ble/tests)

# Real processes on the simulated radio: phones A-B-C and two desktops, the misbehaviour switches,
# the one-hop transfer rate (KORVANE_SIM_TRANSFER_BYTES=1048576 for the 1 MB measurement), and
# link slots against silent phones.
if(NOT KOR_FUZZ_ONLY)
  foreach(script sim_e2e sim_switches sim_transfer sim_slots sim_flood)
    add_test(NAME ${script}
             COMMAND ${KOR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/${script}_test.py
                     $<TARGET_FILE:phone_sim> $<TARGET_FILE:probe>)
    set_tests_properties(${script} PROPERTIES TIMEOUT 900)
  endforeach()
endif()

kor_test(phone_sim_topology_test
  SOURCES tests/phone_sim_topology_test.cpp tests/phone_sim_carrier_test.cpp
  DEPS korvane_phone_sim)
