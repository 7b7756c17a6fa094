# Identity and crypto: identities and peer ids, hashing, signatures, sealing, peer cards.
kor_library(korvane_crypto
  SOURCES src/crypto.cpp src/card.cpp src/seal.cpp
  DEPS korvane_base PkgConfig::BOTAN)
list(APPEND KOR_CORE_MODULES korvane_crypto)
kor_test(korvane_crypto_test
  SOURCES tests/crypto_test.cpp
  DEPS korvane_crypto PkgConfig::BOTAN)
kor_test(korvane_card_test
  SOURCES tests/card_test.cpp
  DEPS korvane_crypto)
