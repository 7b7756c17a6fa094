// Failures as values. A `Result<T>` holds either a T or an `Error`; the code says what a caller may
// branch on and `detail` carries the rest (for the user, a whole sentence).
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace korvane {

enum class Errc {
  kTruncated,     // fewer bytes than the format promises
  kMalformed,     // bytes or text that do not follow the format
  kTooLarge,      // over a size limit
  kAuthFailed,    // a MAC, tag or signature did not verify
  kStale,         // older than what is already held
  kInvalidInput,  // a caller's or user's argument is out of range
  kIo,            // the file system or database failed
  kFull,          // the disk (or the database's own limit) has no room for a write
  kUnavailable,   // a service or device is not there
  kNotFound,      // a definite "no such thing"
  kGone,          // it was there and is no longer (a file whose bytes went)
  kDamaged,       // it is there, but not as its record describes it (a file of another length)
};

struct Error {
  Errc code = Errc::kMalformed;
  std::string detail{};
};

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result(Base b) : Base(std::move(b)) {}  // accepts and_then/map chains
};

inline tl::unexpected<Error> fail(Errc code, std::string detail = {}) {
  return tl::unexpected<Error>(Error{.code = code, .detail = std::move(detail)});
}

namespace detail {
template <class T, class E>
T take_value(tl::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void take_value(tl::expected<void, E>&&) {}
}  // namespace detail

}  // namespace korvane

// Evaluates `expr` (a Result); returns its error from the enclosing function, or yields its value.
// GNU statement expression: g++ and clang accept it. Don't use it inside a braced initialiser of
// several members: returning from there skips the destructors of the members already built
// (clang leaks them). Read into locals first, then build the record.
#define KOR_TRY(expr)                                                    \
  ({                                                                     \
    auto kor_try_ = (expr);                                              \
    if (!kor_try_) return ::tl::unexpected(std::move(kor_try_).error()); \
    ::korvane::detail::take_value(std::move(kor_try_));                  \
  })
