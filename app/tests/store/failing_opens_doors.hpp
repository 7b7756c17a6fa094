// The doors of FailingOpens (failing_opens.hpp): open, openat and openat64 fail as it says, else
// go to the system's. Include this in one source file of a test program only: it defines them.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>

#include "failing_opens.hpp"

namespace korvane::app::testing_support::failing_opens_detail {

inline mode_t mode_of(int flags, va_list modes) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(modes, int)) : 0;
}

}  // namespace korvane::app::testing_support::failing_opens_detail

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto below = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = korvane::app::testing_support::failing_opens_detail::mode_of(flags, modes);
  va_end(modes);
  if (const int error = korvane::app::testing_support::FailingOpens::shared().error_for(AT_FDCWD, path, flags);
      error != 0) {
    errno = error;
    return -1;
  }
  return below(path, flags, mode);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  using Openat = int (*)(int, const char*, int, ...);
  static const auto below = reinterpret_cast<Openat>(::dlsym(RTLD_NEXT, "openat"));
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = korvane::app::testing_support::failing_opens_detail::mode_of(flags, modes);
  va_end(modes);
  if (const int error = korvane::app::testing_support::FailingOpens::shared().error_for(folder, path, flags);
      error != 0) {
    errno = error;
    return -1;
  }
  return below(folder, path, flags, mode);
}

// The same door under the name a program built for large files calls.
extern "C" int openat64(int folder, const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = korvane::app::testing_support::failing_opens_detail::mode_of(flags, modes);
  va_end(modes);
  return openat(folder, path, flags, mode);
}
