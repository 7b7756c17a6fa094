# The phone simulator (simulated phone peers on the simulated radio) and the probe (the desktop
# transport on the simulated radio, driven from standard input).

kor_library(korvane_phone_sim
  SOURCES phone_sim/topology.cpp phone_sim/phone.cpp phone_sim/phone_sim.cpp
  DEPS korvane_sim korvane_mesh korvane_keys)
target_include_directories(korvane_phone_sim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/phone_sim)

if(NOT KOR_FUZZ)
  add_executable(phone_sim phone_sim/main.cpp)
  target_compile_options(phone_sim PRIVATE ${KOR_WARNINGS})
  target_link_libraries(phone_sim PRIVATE korvane_phone_sim)
endif()
