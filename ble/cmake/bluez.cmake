# The real radio on Linux: the Central layer over BlueZ's D-Bus API (sdbus-c++, driven from one
# dedicated bus thread), and the one factory that picks it or the simulated radio.

find_package(sdbus-c++ REQUIRED)

kor_library(korvane_bluez
  SOURCES src/bluez/bus_loop.cpp src/bluez/properties.cpp src/bluez/bluez_central.cpp
  DEPS korvane_ble SDBusCpp::sdbus-c++ PkgConfig::BOTAN Threads::Threads)

# KORVANE_SIM_DIR set: the simulated radio; otherwise BlueZ.
kor_library(korvane_central_choice
  SOURCES src/bluez/central_choice.cpp
  DEPS korvane_bluez korvane_sim_central)
