#pragma once
// The error value every module returns beside its result.
#include <expected>
#include <memory>
#include <string>
#include <utility>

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
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace qarn
