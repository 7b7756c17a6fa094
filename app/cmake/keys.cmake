# korvane_keys: keeping the device identity (identity.key, the OS credential store through
# libsecret) and building the own signed card.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

kor_library(korvane_keys
  SOURCES src/keys.cpp src/secret_store.cpp
  PUBLIC_DEPS korvane_crypto
  DEPS PkgConfig::LIBSECRET)
target_include_directories(korvane_keys PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

kor_test(korvane_keys_test
  SOURCES tests/keys_test.cpp
  DEPS korvane_keys PkgConfig::LIBSECRET)
