/*
 * Implements errors as shared, immutable nodes linked from each wrapper to its cause. The
 * factories build a node, and the queries walk the chain from the outermost error inward. Identity
 * is the address of a node, so copies of an Error stay equal while two errors with the same text
 * do not.
 */
#include "base/error.h"

namespace zolmer::base {

struct Error::Rep {
  std::string message;
  std::error_code code;
  std::shared_ptr<const Rep> cause;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), {}, nullptr}));
}

Error Error::Wrap(std::string message, const Error& cause) {
  // Shares the cause's node instead of copying it; Is compares addresses and would not recognize a
  // copy.
  return Error(std::make_shared<const Rep>(Rep{std::move(message), {}, cause.rep_}));
}

Error Error::Prefix(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  // Takes only the cause's own message, which already includes any earlier prefixes.
  message.append(prefix).append(": ").append(cause.message());
  return Wrap(std::move(message), cause);
}

Error Error::FromCode(std::error_code code) { return FromCode(code, code.message()); }

Error Error::FromCode(std::error_code code, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), code, nullptr}));
}

const std::string& Error::message() const { return rep_->message; }

std::error_code Error::code() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // An error_code of value zero tests false, so wrappers made without a code are passed over and
    // the outermost real code wins.
    if (r->code) return r->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

const Error kEOF = Error::New("EOF");
const Error kUnexpectedEOF = Error::New("unexpected EOF");

}  // namespace zolmer::base
