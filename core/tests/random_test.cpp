#include "korvane/core/random.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvane {
namespace {

TEST(OsRandomBytes, DrawsFromTheOsAndCanBeReplaced) {
  EXPECT_NE(os_random_bytes(32), os_random_bytes(32));
  EXPECT_EQ(os_random_bytes(1000).size(), 1000u);  // more than one getentropy call
  set_random_source_for_testing(seeded_random_source(7));
  const Bytes first = os_random_bytes(16);
  set_random_source_for_testing(seeded_random_source(7));
  EXPECT_EQ(os_random_bytes(16), first);
  set_random_source_for_testing({});
}

// Plays the bytes given, in order, as the one source.
class ScriptedSource : public testing::Test {
 public:
  void TearDown() override { set_random_source_for_testing({}); }
  void play(std::vector<std::uint8_t> bytes) {
    script = std::move(bytes);
    set_random_source_for_testing([this](std::span<std::uint8_t> out) {
      for (auto& b : out) b = script.at(next++);
    });
  }
  std::vector<std::uint8_t> script;
  std::size_t next = 0;
};

TEST_F(ScriptedSource, RandomBelowDrawsAgainInTheTopZoneOfOneByte) {
  play({255, 252, 251, 7});
  EXPECT_EQ(random_below(6, 1), 251u % 6);  // 252 = 6 * 42 is the first biased byte
  EXPECT_EQ(random_below(6, 1), 7u % 6);
  EXPECT_EQ(next, 4u);
}

TEST_F(ScriptedSource, RandomBelowReadsEightBytesLittleEndian) {
  play({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(random_below(1000), 0x0101u % 1000);  // 2^64 - 1 lies in the top zone for n = 1000
  EXPECT_EQ(next, 16u);
}

TEST_F(ScriptedSource, RandomBitsDrawsFromTheOneSource) {
  play({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(RandomBits()(), 0x0807060504030201u);
}

TEST(RandomBelow, StaysInRange) {
  for (std::uint64_t n : {1u, 2u, 6u, 255u, 256u}) {
    for (int i = 0; i < 50; ++i) EXPECT_LT(random_below(n, 1), n) << n;
  }
  for (int i = 0; i < 50; ++i) EXPECT_LT(random_below(3), 3u);
}

TEST(SimulationRandomSource, GivesTheSameNumbersAsItsSeedAlwaysGave) {
  // Seeds in test scripts and topology files were written for std::mt19937_64 with <random>'s
  // distributions; a seed must keep naming the same run.
  std::mt19937_64 engine(42);
  RandomBits bits(simulation_random_source(42));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(std::uniform_real_distribution<double>(-2.0, 2.0)(bits),
              std::uniform_real_distribution<double>(-2.0, 2.0)(engine))
        << i;
  }
}

}  // namespace
}  // namespace korvane
