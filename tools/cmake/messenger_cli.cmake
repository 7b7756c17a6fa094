# messenger_cli: the messenger without a page on the simulated radio, driven by JSON lines.
if(NOT KOR_FUZZ)
  add_executable(messenger_cli messenger_cli/main.cpp)
  target_compile_options(messenger_cli PRIVATE ${KOR_WARNINGS})
  target_link_libraries(messenger_cli PRIVATE korvane_appcore korvane_sim_central korvane_ble)
endif()

# Two messenger_cli processes and phones A-B-C as real processes on the simulated radio.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND NOT KOR_FUZZ)
  add_test(NAME messenger_e2e
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/messenger_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli>)
  set_tests_properties(messenger_e2e PROPERTIES TIMEOUT 300)
endif()

# Three messenger_cli processes beside phones A-B-C: groups and the snapshot over the radio.
if(Python3_Interpreter_FOUND AND NOT KOR_FUZZ)
  add_test(NAME messenger_groups_e2e
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/messenger_groups_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli>)
  set_tests_properties(messenger_groups_e2e PROPERTIES TIMEOUT 300)
endif()

# The application core beside three phones, driven through the dispatcher alone.
if(Python3_Interpreter_FOUND AND NOT KOR_FUZZ)
  add_test(NAME appcore_e2e
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/appcore_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli>)
  set_tests_properties(appcore_e2e PROPERTIES TIMEOUT 300)
endif()

# Two messenger_cli processes beside phones A-B-C: the sweep retries a text whose ack was lost.
if(Python3_Interpreter_FOUND AND NOT KOR_FUZZ)
  add_test(NAME messenger_upkeep_e2e
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/messenger_upkeep_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli>)
  set_tests_properties(messenger_upkeep_e2e PROPERTIES TIMEOUT 300)
endif()

# Finding a friend between two messenger_cli processes beside one phone.
if(Python3_Interpreter_FOUND AND NOT KOR_FUZZ)
  add_test(NAME extras_find_e2e
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/extras_find_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli>)
  set_tests_properties(extras_find_e2e PROPERTIES TIMEOUT 300)
endif()
