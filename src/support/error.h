// Errors are values: an operation that can fail returns Result<T> (or Status),
// and a layer that adds context wraps the cause behind a short phrase.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tolva {

// What a caller may need to tell apart without reading the text; set where
// the error is made.
enum class ErrorKind {
  kOther,
  kTls,       // the transport failed in TLS (handshake, certificate)
  kReported,  // already reported to the user; nothing more is printed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // The full text, causes included ("registering with relay: connection refused").
  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  ErrorKind kind() const { return kind_; }
  // Whether this error or one of its causes is of that kind.
  bool hasKind(ErrorKind kind) const { return kind_ == kind || (cause_ && cause_->hasKind(kind)); }

  // "%w" wrapping: `formatted` is the finished text (which already contains the
  // cause's message where the format had %w); the cause is kept for inspection.
  static Error wrapped(std::string formatted, Error cause) {
    Error e(std::move(formatted));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // The common form "<context>: <cause>".
  static Error wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.message();
    return wrapped(std::move(text), std::move(cause));
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::wrap(context, std::move(cause)));
}
inline Status ok() { return {}; }

}  // namespace tolva
