# scripts/run-ctest (how scripts/test runs CTest and counts the run) on scratch CTest projects,
# with a GoogleTest sample whose cases pass, skip or fail as asked.
if(NOT KOR_FUZZ_ONLY)
  add_executable(run_ctest_sample tests/run_ctest_sample.cpp)
  target_compile_options(run_ctest_sample PRIVATE ${KOR_WARNINGS})
  target_link_libraries(run_ctest_sample PRIVATE GTest::gtest)
  add_test(NAME scripts_run_ctest
           COMMAND ${KOR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_ctest_test.py
                   ${PROJECT_SOURCE_DIR}/scripts/run-ctest $<TARGET_FILE:run_ctest_sample>
                   ${CMAKE_COMMAND} ${CMAKE_CTEST_COMMAND})
  set_tests_properties(scripts_run_ctest PROPERTIES TIMEOUT 900)
endif()
