// A GoogleTest program for the test of scripts/run-ctest: the environment says what its cases do,
// so one binary plays every kind of run.
//   RUN_CTEST_SAMPLE_SKIP=1  Sample.SkipsWhenAsked skips
//   RUN_CTEST_SAMPLE_FAIL=1  Sample.FailsWhenAsked fails
//   RUN_CTEST_SAMPLE_EXIT=N  the program exits with N after its cases, as one whose sanitizer
//                            reports at exit does
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

bool asked(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

TEST(Sample, Passes) { EXPECT_EQ(std::string_view("a").size(), 1u); }

TEST(Sample, SkipsWhenAsked) {
  if (asked("RUN_CTEST_SAMPLE_SKIP")) GTEST_SKIP() << "the sample was asked to skip";
}

TEST(Sample, FailsWhenAsked) { EXPECT_FALSE(asked("RUN_CTEST_SAMPLE_FAIL")) << "the sample was asked to fail"; }

TEST(Sample, DISABLED_NeverRuns) { FAIL() << "a disabled case ran"; }

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (const char* code = std::getenv("RUN_CTEST_SAMPLE_EXIT")) return std::atoi(code);
  return status;
}
