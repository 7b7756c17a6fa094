# What `cmake --install` puts in place: the korvane executable, its window module and the phone
# simulator it starts for a private simulated world (both in libexec/korvane), the desktop entry,
# and the icons under the icon theme's hicolor folders, named by the application identifier.
include(GNUInstallDirs)

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS phone_sim RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/korvane)
install(TARGETS korvane_window LIBRARY DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/korvane)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.w3v.korvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(kor_icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET kor_icon 0 kor_icon_file)
  list(GET kor_icon 1 kor_icon_size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${kor_icon_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${kor_icon_size}/apps
          RENAME com.w3v.korvane.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/web/assets/kor/logo.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME com.w3v.korvane.svg)

# The install into a scratch prefix: every file in place, the desktop entry valid, and the
# installed korvane starting its private world with the installed simulator.
add_test(NAME packaging_install
         COMMAND ${KOR_PYTHON} ${PROJECT_SOURCE_DIR}/tools/tests/packaging_install_test.py
                 ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
set_tests_properties(packaging_install PROPERTIES TIMEOUT 900)
