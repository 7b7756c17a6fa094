# Page tests: the embedded page in Debian's chromium against a mocked host, and flows on real
# processes (node --test, npm packages in tests/page). Each file is one CTest entry labelled
# `page`; an entry skips with a message when node, node_modules or chromium is missing
# (scripts/setup installs them).
include_guard(GLOBAL)

set(KOR_PAGE_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(KOR_NODE node)
find_program(KOR_BASH bash REQUIRED)
if(NOT KOR_NODE)
  message(STATUS "page tests: node not found, the page tests are skipped (scripts/setup installs it)")
endif()

# Browsers run in lanes: one on a machine of two or three cores, two from four cores up (more
# lanes only slow everything else down: the tests already keep eight cores busy). Each entry takes
# its lane's lock; the entries go to the lanes longest first, each to the lane with the least work
# so far, by the seconds an entry took under AddressSanitizer on an 8-core machine (an entry not
# listed counts 30 s). The same figures are each entry's COST, so CTest starts the long ones first.
# scripts/test gives the number of jobs it runs (the cores it may use, which under a CPU mask can
# be fewer than the machine has).
cmake_host_system_information(RESULT kor_page_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(KOR_TEST_CORES ${kor_page_cores} CACHE STRING "Cores the tests may use (browser lanes of the page tests)")
if(KOR_TEST_CORES GREATER_EQUAL 4)
  set(kor_page_lanes 2)
else()
  set(kor_page_lanes 1)
endif()
set(kor_page_seconds
    features.board=113 shell=112 features.extras=101 features.screens=101 features.badges=91 chats=91
    features.games=90 flows.desk_disk_full=85 axe=75 layout=72 radar=67 flows.core=59 features.media=56 profile=41
    flows.desk_share=39 features.layout=38 flows.desk_quotes=35 bridge=24 flows.badges_extras=24 flows.desk_browser=36
    hostile=25 flows.desk_features=17 features.missing=15 flows.desk_two=10 static=9 runner=3)

# kor_page_test(SUITE FILE [ENVIRONMENT NAME=VALUE ...]): one entry page.SUITE running FILE,
# queued for a lane.
set(kor_page_entries)
function(kor_page_test suite file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ENVIRONMENT")
  add_test(NAME page.${suite}
    COMMAND ${KOR_BASH} ${KOR_PAGE_TESTS_DIR}/run-test.sh ${file}
    WORKING_DIRECTORY ${KOR_PAGE_TESTS_DIR})
  set(seconds 30)
  foreach(pair ${kor_page_seconds})
    if(pair MATCHES "^${suite}=([0-9]+)$")
      set(seconds ${CMAKE_MATCH_1})
    endif()
  endforeach()
  # The suites against the mocked host also carry the label mocked: they run no program of ours,
  # so scripts/test runs them without waiting for a build.
  set(labels page)
  if(NOT suite MATCHES "^flows[.]")
    list(APPEND labels mocked)
  endif()
  set_tests_properties(page.${suite} PROPERTIES LABELS "${labels}" TIMEOUT 1200 COST ${seconds})
  if(arg_ENVIRONMENT)
    # Each NAME=VALUE stays one item: through set_tests_properties a list would split into
    # property names.
    set_property(TEST page.${suite} PROPERTY ENVIRONMENT ${arg_ENVIRONMENT})
  endif()
  kor_skippable(page.${suite})
  # Zero-padded so that sorting the list sorts by seconds.
  string(LENGTH "${seconds}" digits)
  math(EXPR pad "6 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  set(kor_page_entries ${kor_page_entries} "${zeros}${seconds}=${suite}" PARENT_SCOPE)
endfunction()

foreach(kor_page_suite shell radar chats profile bridge static axe hostile layout runner)
  kor_page_test(${kor_page_suite} ${kor_page_suite}.test.mjs)
endforeach()

# The feature screens against the mocked host: one entry per file in features/.
file(GLOB kor_page_features CONFIGURE_DEPENDS RELATIVE ${KOR_PAGE_TESTS_DIR}/features
     ${KOR_PAGE_TESTS_DIR}/features/*.test.mjs)
foreach(kor_page_feature_file ${kor_page_features})
  string(REPLACE ".test.mjs" "" kor_page_feature ${kor_page_feature_file})
  kor_page_test(features.${kor_page_feature} features/${kor_page_feature_file})
endforeach()

# The real page on real processes: korvane desktops in loopback mode and the phone simulator on
# a private simulated world (backend.mjs), driven through chromium.
if(TARGET korvane AND TARGET phone_sim)
  foreach(kor_page_flow core badges_extras desk_features desk_two desk_share desk_browser desk_quotes desk_disk_full)
    kor_page_test(flows.${kor_page_flow} flows/${kor_page_flow}.test.mjs
      ENVIRONMENT KORVANE_BIN=$<TARGET_FILE:korvane> KORVANE_PHONE_SIM=$<TARGET_FILE:phone_sim>
                  KORVANE_PYTHON=${KOR_PYTHON})
  endforeach()
endif()

# Longest first, each to the least loaded lane.
list(SORT kor_page_entries ORDER DESCENDING)
set(kor_page_loads)
foreach(lane RANGE 1 ${kor_page_lanes})
  list(APPEND kor_page_loads 0)
endforeach()
foreach(entry ${kor_page_entries})
  string(REGEX MATCH "^0*([0-9]+)=(.*)$" ignored ${entry})
  set(seconds ${CMAKE_MATCH_1})
  set(suite ${CMAKE_MATCH_2})
  set(best 0)
  list(GET kor_page_loads 0 best_load)
  math(EXPR last "${kor_page_lanes} - 1")
  foreach(lane RANGE 0 ${last})
    list(GET kor_page_loads ${lane} load)
    if(load LESS best_load)
      set(best ${lane})
      set(best_load ${load})
    endif()
  endforeach()
  math(EXPR best_load "${best_load} + ${seconds}")
  list(REMOVE_AT kor_page_loads ${best})
  list(INSERT kor_page_loads ${best} ${best_load})
  set_tests_properties(page.${suite} PROPERTIES RESOURCE_LOCK page_browser_${best})
endforeach()
