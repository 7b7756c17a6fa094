# The extras module (src/extras/): packets carried for absent peers, crossed paths and
# find-a-friend, with their payload readers.
#
# The extras are built into the messenger's targets rather than a library of their own: the
# record holds their state, make_app_state installs them, the tick runs their jobs and the inbound
# road hands them their kinds, so korvane_messenger cannot link without them. Their payload readers
# are pure and join the messenger's readers, so the fuzz build (clang, no application) builds and
# fuzzes them too.
include_guard(GLOBAL)
set(KOR_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

target_sources(korvane_messenger_readers PRIVATE ${KOR_APP_DIR}/src/extras/extras_payload.cpp)

kor_fuzz(fuzz_extras_payloads ${KOR_APP_DIR}/fuzz/fuzz_extras_payloads.cpp DEPS korvane_messenger_readers)
if(KOR_FUZZ)
  # Beside core's targets, in a folder scripts/test looks in.
  set_target_properties(fuzz_extras_payloads PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
endif()

if(NOT KOR_APP)
  return()
endif()

target_sources(korvane_messenger PRIVATE src/extras/extras.cpp)

# The extras' jobs and kinds run in the upkeep suite, on its manual clock.
if(TARGET korvane_upkeep_test)
  target_sources(korvane_upkeep_test PRIVATE tests/extras/extras_test.cpp tests/extras/carry_handoff_test.cpp)
endif()

# The extras between messengers, with the application core's "extras" module.
kor_test(korvane_extras_flow_test
  SOURCES tests/extras/extras_flow_test.cpp
  DEPS korvane_fake_mesh korvane_appcore)

kor_bench(korvane_extras_bench
  SOURCES bench/extras_bench.cpp
  DEPS korvane_fake_mesh korvane_messenger)
