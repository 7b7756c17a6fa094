# Identity and crypto: identities and peer ids, hashing, signatures, sealing, peer cards.
# GnuTLS signs, OpenSSL's libcrypto verifies, Botan does the rest (src/crypto_detail.hpp says which
# library does what, and why).
find_package(OpenSSL 3.0 REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.6.10)  # deterministic ECDSA from 3.6.10
kor_library(korvane_crypto
  SOURCES src/crypto.cpp src/crypto_openssl.cpp src/crypto_gnutls.cpp src/card.cpp src/seal.cpp
  PUBLIC_DEPS korvane_base
  DEPS PkgConfig::BOTAN OpenSSL::Crypto PkgConfig::GNUTLS)
list(APPEND KOR_CORE_MODULES korvane_crypto)
# Also under ThreadSanitizer (label "tsan"): identities and cards are shared across threads.
kor_test(korvane_crypto_test
  SOURCES tests/crypto_test.cpp tests/crypto_openssl_test.cpp
  DEPS korvane_crypto PkgConfig::BOTAN
  LABELS tsan)
kor_test(korvane_card_test
  SOURCES tests/card_test.cpp
  DEPS korvane_crypto)
kor_test(korvane_seal_test
  SOURCES tests/seal_test.cpp
  DEPS korvane_crypto PkgConfig::BOTAN)
kor_fuzz(fuzz_decode_card fuzz/fuzz_decode_card.cpp DEPS korvane_crypto)
kor_fuzz(fuzz_decode_signed_card fuzz/fuzz_decode_signed_card.cpp DEPS korvane_crypto)
kor_fuzz(fuzz_open_sealed_json fuzz/fuzz_open_sealed_json.cpp DEPS korvane_crypto)
kor_fuzz(fuzz_open_sealed_packet fuzz/fuzz_open_sealed_packet.cpp DEPS korvane_crypto)
kor_bench(korvane_crypto_bench
  SOURCES bench/crypto_bench.cpp
  DEPS korvane_crypto OpenSSL::Crypto PkgConfig::BOTAN)
# g++ 12 at -O3 takes copies inside libstdc++'s string and vector code in these tests for
# overlapping, out of bounds or over-reading (-Wrestrict, -Warray-bounds, -Wstringop-overread);
# the same code is clean under AddressSanitizer, so only these two files are let off, in the
# optimising builds only (a file with options of its own is compiled apart from its target's unity
# units).
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set_source_files_properties(tests/crypto_test.cpp tests/seal_test.cpp PROPERTIES
    COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-restrict;-Wno-array-bounds;-Wno-stringop-overread>")
endif()
