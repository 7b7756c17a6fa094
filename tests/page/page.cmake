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

# Browsers run one at a time on a machine of two or three cores, in two lanes from four cores
# up: each entry takes one lane's lock, and the lanes hold about the same amount of work.
cmake_host_system_information(RESULT kor_page_cores QUERY NUMBER_OF_LOGICAL_CORES)
if(kor_page_cores GREATER_EQUAL 4)
  set(kor_page_lane_b page_browser_b)
else()
  set(kor_page_lane_b page_browser_a)
endif()

foreach(kor_page_suite shell radar chats profile bridge static axe hostile)
  add_test(NAME page.${kor_page_suite}
    COMMAND ${KOR_BASH} ${KOR_PAGE_TESTS_DIR}/run-test.sh ${kor_page_suite}.test.mjs
    WORKING_DIRECTORY ${KOR_PAGE_TESTS_DIR})
  set_tests_properties(page.${kor_page_suite} PROPERTIES
    LABELS page
    RESOURCE_LOCK page_browser_a
    TIMEOUT 600)
  kor_skippable(page.${kor_page_suite})
endforeach()

# The feature screens against the mocked host: one entry per file in features/.
file(GLOB kor_page_features CONFIGURE_DEPENDS RELATIVE ${KOR_PAGE_TESTS_DIR}/features
     ${KOR_PAGE_TESTS_DIR}/features/*.test.mjs)
foreach(kor_page_feature_file ${kor_page_features})
  string(REPLACE ".test.mjs" "" kor_page_feature ${kor_page_feature_file})
  add_test(NAME page.features.${kor_page_feature}
    COMMAND ${KOR_BASH} ${KOR_PAGE_TESTS_DIR}/run-test.sh features/${kor_page_feature_file}
    WORKING_DIRECTORY ${KOR_PAGE_TESTS_DIR})
  set_tests_properties(page.features.${kor_page_feature} PROPERTIES
    LABELS page
    RESOURCE_LOCK ${kor_page_lane_b}
    TIMEOUT 600)
  kor_skippable(page.features.${kor_page_feature})
endforeach()

# The real page on real processes: korvane desktops in loopback mode and the phone simulator on
# a private simulated world (backend.mjs), driven through chromium.
if(TARGET korvane AND TARGET phone_sim)
  set(kor_page_flows_lane_a core desk_features desk_share)
  foreach(kor_page_flow core badges_extras desk_features desk_two desk_share)
    if(kor_page_flow IN_LIST kor_page_flows_lane_a)
      set(kor_page_flow_lock page_browser_a)
    else()
      set(kor_page_flow_lock ${kor_page_lane_b})
    endif()
    add_test(NAME page.flows.${kor_page_flow}
      COMMAND ${KOR_BASH} ${KOR_PAGE_TESTS_DIR}/run-test.sh flows/${kor_page_flow}.test.mjs
      WORKING_DIRECTORY ${KOR_PAGE_TESTS_DIR})
    set_tests_properties(page.flows.${kor_page_flow} PROPERTIES
      LABELS page
      RESOURCE_LOCK ${kor_page_flow_lock}
      TIMEOUT 600
      ENVIRONMENT "KORVANE_BIN=$<TARGET_FILE:korvane>;KORVANE_PHONE_SIM=$<TARGET_FILE:phone_sim>;KORVANE_PYTHON=${KOR_PYTHON}")
    kor_skippable(page.flows.${kor_page_flow})
  endforeach()
endif()
