#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zolmer::base {

// Error is an immutable error value. Errors made with Error::New are fixed values that callers
// compare by identity (Is); Wrap adds context while keeping the wrapped error reachable, so a
// wrapped error still compares equal to the value it wraps.
class Error {
 public:
  // A new distinct error value with the given message.
  static Error New(std::string message);
  // An error whose message is `message` and whose cause is `cause` (for Is).
  static Error Wrap(std::string message, const Error& cause);
  // "prefix: cause" with `cause` kept for Is.
  static Error Prefix(std::string_view prefix, const Error& cause);
  // An error carrying a system or Asio error code; its message is the code's message.
  static Error FromCode(std::error_code code);
  static Error FromCode(std::error_code code, std::string message);

  const std::string& message() const;
  // The error code of this error or of the nearest wrapped error that has one.
  std::error_code code() const;
  // Whether `target` is this error or any error it wraps, compared by identity.
  bool Is(const Error& target) const;

  // Identity comparison of the two values themselves (not of their chains).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The failure side of a Result, so that `return base::Fail(err);` reads naturally.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Shorthand for a failure with a fresh one-off message.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// Well-known stream errors. EOF is the normal end of a stream; UnexpectedEOF an end inside a unit
// that had begun.
extern const Error kEOF;
extern const Error kUnexpectedEOF;

}  // namespace zolmer::base
