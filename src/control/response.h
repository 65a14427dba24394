#pragma once
// The held-back answer of the control plane's synchronous handlers: everything a handler writes
// is kept until it returns, and only then sent, so a request past its time limit sends nothing
// but the time-out answer.

#include <string>
#include <string_view>

#include "http/header.h"

namespace zolmer::control {

class Response {
 public:
  http::Header& header() { return header_; }
  const http::Header& header() const { return header_; }
  // Sets the status; later calls are ignored.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends to the body; the status becomes 200 when none was set.
  void Write(std::string_view data) {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  // The status, 200 when nothing set one.
  int status() const { return status_ == 0 ? 200 : status_; }
  // Whether a status or body was written.
  bool written() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

// The plain-text error answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, and the text followed by a newline.
void Error(Response& w, std::string_view text, int status);
// A redirect to location with the status (303 for the answers to forms).
void Redirect(Response& w, std::string_view location, int status);

}  // namespace zolmer::control
