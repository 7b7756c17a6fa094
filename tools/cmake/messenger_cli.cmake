# messenger_cli: the messenger without a page on the simulated radio, driven by JSON lines.
if(NOT KOR_FUZZ_ONLY)
  # With the test door of tests' own unreadable folder (messenger_cli/unreadable_folder.cpp), but
  # under ThreadSanitizer, whose own watch of every open the door would stand in for: the process
  # test that needs it runs under AddressSanitizer only.
  add_executable(messenger_cli messenger_cli/main.cpp)
  if(NOT KOR_TSAN)
    target_sources(messenger_cli PRIVATE messenger_cli/unreadable_folder.cpp)
  endif()
  target_compile_options(messenger_cli PRIVATE ${KOR_WARNINGS})
  target_link_libraries(messenger_cli PRIVATE korvane_appcore korvane_sim_central korvane_ble)
endif()

# messenger_cli processes beside simulated phones, as real processes on the simulated radio:
#   messenger_e2e         two desktops by phones A-B-C: requests, replies, reactions, edits, restarts
#   messenger_groups_e2e  three desktops: groups and the snapshot over the radio
#   appcore_e2e           one desktop driven through the dispatcher alone
#   messenger_upkeep_e2e  the sweep retries a text whose ack was lost
#   extras_find_e2e       finding a friend between two desktops beside one phone
#   media_e2e.PART        files between two desktops through cut links and killed processes
#   state_files_e2e       a file queued for a desktop away, the sender started again with its media
#                         folder unreadable for a while: sent once it reads, never shown delivered before
#   extras_carry_e2e      carrying: a desktop hands off to carrier phones, a phone hands a desktop packets
#   board_e2e             the nearby board: a vote with a picture through a phone's board, expiry by skew
#   games_e2e             chess, four in a row (with a killed player) and bluff dice over lossy phones
#   badges_e2e            three desktops: a badge proved, a replayed proof, a revocation list spreading
#   removed_roads_e2e     removed texts (deleted, chat cleared, expired, deleted row removed) coming back by
#                         a repeat, a relay's replay, a desktop carrier and a second carrier: acknowledged only
#   owed_changes_e2e      a delete and an edit for everyone lost with a text (a phone dropping everything, a
#                         walk away, a block, a carrier only, days away) arrive after it, once; roads side by side
#   data_folder_e2e.PART  a desktop's data folder beside other processes: its database opened read-only
#                         20 times a second while texts come in; a second start on the folder refused
#   shared_ids_e2e        a group member reaches a third member first with its own texts under another
#                         member's ids: the real ones are kept beside them and read delivered only once held
#   replayed_leave_e2e    a relay sends a member's old leave again after the member's own traffic took its
#                         note at the admin (budget lowered): the member stays in the group
#   late_leave_e2e        clocks apart: a re-added member leaves (out everywhere, the next group text not
#                         sent to it), and its old leave reaches another member after the admin added it
#                         back, also after that member's folder went to the build before: it stays there;
#                         a phone's leave after an acknowledgement dated ahead: out at once; a hand-over,
#                         then the phone's old leave at the new admin: it stays in
#   restored_folders_e2e  the admin's and then a member's folder back from a copy taken before a phone's
#                         removal: every desktop ends with the admin's latest record, no version reaches the
#                         phone with two contents, no group text reaches it
# Not a CTest entry: tests/full_disk_e2e.py (a desktop whose data folder is a loop-mounted 20 MB
# file system, filled while a phone sends it texts) needs root to mount and exits 77 without it;
# run it by hand: python3 tools/tests/full_disk_e2e.py build/asan/tools/phone_sim build/asan/tools/messenger_cli
if(NOT KOR_FUZZ_ONLY)
  foreach(script messenger_e2e messenger_groups_e2e appcore_e2e messenger_upkeep_e2e extras_find_e2e badges_e2e
                 extras_carry_e2e board_e2e removed_roads_e2e owed_changes_e2e replayed_leave_e2e late_leave_e2e
                 restored_folders_e2e state_files_e2e)
    add_test(NAME ${script}
             COMMAND ${KOR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/${script}_test.py
                     $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli>)
    set_tests_properties(${script} PROPERTIES TIMEOUT 900)
  endforeach()
  # One entry per part, each on a world of its own, so that the parts' transfers (most of their
  # time is the links' 20 kB/s) run side by side. The photo is made with Pillow (python3-pil).
  set(kor_media_e2e_parts)
  foreach(part whole cut receiver sender lossy)
    add_test(NAME media_e2e.${part}
             COMMAND ${KOR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/media_e2e_test.py
                     $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli> ${part})
    set_tests_properties(media_e2e.${part} PROPERTIES TIMEOUT 900)
    kor_skippable(media_e2e.${part})
    list(APPEND kor_media_e2e_parts media_e2e.${part})
  endforeach()
  set(kor_data_folder_e2e_parts)
  foreach(part readers second)
    add_test(NAME data_folder_e2e.${part}
             COMMAND ${KOR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/data_folder_e2e_test.py
                     $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli> ${part})
    set_tests_properties(data_folder_e2e.${part} PROPERTIES TIMEOUT 900)
    list(APPEND kor_data_folder_e2e_parts data_folder_e2e.${part})
  endforeach()
  # Three games over phones that lose a fifth of what they relay: lost steps wait for re-sends.
  add_test(NAME games_e2e
           COMMAND ${KOR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/games_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli>)
  set_tests_properties(games_e2e PROPERTIES TIMEOUT 1200)
  add_test(NAME shared_ids_e2e
           COMMAND ${KOR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/shared_ids_e2e_test.py
                   $<TARGET_FILE:phone_sim> $<TARGET_FILE:messenger_cli>)
  set_tests_properties(shared_ids_e2e PROPERTIES TIMEOUT 900)
  # messenger_cli runs the messenger on the runtime's threads: every one of these also under
  # ThreadSanitizer, but for state_files_e2e, whose unreadable-folder door stands in for the
  # opens that ThreadSanitizer's own interception watches.
  kor_tsan_tests(TESTS messenger_e2e messenger_groups_e2e appcore_e2e messenger_upkeep_e2e extras_find_e2e badges_e2e
                       extras_carry_e2e board_e2e removed_roads_e2e owed_changes_e2e ${kor_media_e2e_parts} games_e2e
                       ${kor_data_folder_e2e_parts} shared_ids_e2e replayed_leave_e2e late_leave_e2e
                       restored_folders_e2e
                 NEEDS messenger_cli phone_sim)
endif()
