#pragma once
// The error value every module returns beside its result.
#include <memory>
#include <string>
#include <utility>
#include <version>

#if __cpp_lib_expected >= 202202L
#include <expected>
namespace qarn {
using std::expected;
using std::unexpected;
}  // namespace qarn
#else
#include "libs/errors/detail/expected_shim.hpp"
namespace qarn {
using errors::detail::expected;
using errors::detail::unexpected;
}  // namespace qarn
#endif

namespace qarn {

// An error is its message; a wrapping error keeps the error it wraps as its cause.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // "context" + cause's message, keeping the cause reachable.
  static Error wrap(std::string prefix, const Error& cause) {
    Error e(std::move(prefix) + cause.message());
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = expected<T, Error>;

inline unexpected<Error> fail(std::string message) { return unexpected(Error(std::move(message))); }
inline unexpected<Error> fail(Error e) { return unexpected(std::move(e)); }

}  // namespace qarn
