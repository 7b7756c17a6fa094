// The set-up writes of a benchmark: one the store refuses ends the run, since timing a fixture
// that is only half made would mislead.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "korvane/core/result.hpp"

namespace korvane::app {

template <class T>
void must(Result<T> result) {
  if (result) return;
  std::fprintf(stderr, "benchmark set-up failed: %s\n", result.error().detail.c_str());
  std::abort();
}

}  // namespace korvane::app
