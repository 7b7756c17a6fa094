# The identity module (src/identity/): korvane_keys, keeping the device identity (identity.key,
# the OS credential store through libsecret) and building the own signed card.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

kor_library(korvane_keys
  SOURCES src/identity/keys.cpp src/identity/secret_store.cpp
  PUBLIC_DEPS korvane_crypto
  DEPS PkgConfig::LIBSECRET)
target_include_directories(korvane_keys PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

kor_test(korvane_keys_test
  SOURCES tests/identity/keys_test.cpp
  DEPS korvane_keys PkgConfig::LIBSECRET)

# The libsecret entry against a small fake Secret Service on a private session bus: the binary
# runs under dbus-run-session, so no real keyring is ever reached.
if(NOT KOR_FUZZ_ONLY)
  add_executable(korvane_secret_store_test tests/identity/secret_store_test.cpp)
  target_compile_options(korvane_secret_store_test PRIVATE ${KOR_WARNINGS})
  target_compile_definitions(korvane_secret_store_test
    PRIVATE KOR_FAKE_SECRET_SERVICE="${CMAKE_CURRENT_SOURCE_DIR}/tests/identity/fake_secret_service.py")
  target_link_libraries(korvane_secret_store_test
    PRIVATE korvane_keys PkgConfig::LIBSECRET GTest::gtest GTest::gtest_main)
  add_test(NAME korvane_secret_store_test
    COMMAND dbus-run-session -- env KORVANE_PRIVATE_SESSION_BUS=1
            $<TARGET_FILE:korvane_secret_store_test> --gtest_brief=1)
  set_tests_properties(korvane_secret_store_test PROPERTIES TIMEOUT 120)
endif()
