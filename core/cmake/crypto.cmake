# Identity and crypto: identities and peer ids, hashing, signatures, sealing, peer cards.
kor_library(korvane_crypto
  SOURCES src/crypto.cpp src/card.cpp src/seal.cpp
  PUBLIC_DEPS korvane_base
  DEPS PkgConfig::BOTAN)
list(APPEND KOR_CORE_MODULES korvane_crypto)
kor_test(korvane_crypto_test
  SOURCES tests/crypto_test.cpp
  DEPS korvane_crypto PkgConfig::BOTAN)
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
  DEPS korvane_crypto)
