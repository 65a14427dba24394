#pragma once

#include <string>

#include "http/request.h"
#include "http/response_writer.h"

namespace zolmer::http {

// ResponseRecorder keeps what a handler writes, for calling handlers directly (tests, and code
// that runs a handler to capture its answer).
class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  net::Task<base::Result<void>> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    head_sent_ = true;
    body_.append(data);
    co_return base::Result<void>{};
  }
  net::Task<base::Result<void>> Flush() override {
    if (status_ == 0) status_ = 200;
    head_sent_ = true;
    co_return base::Result<void>{};
  }
  base::Result<std::unique_ptr<net::Stream>> Hijack() override {
    return base::Fail("http: the recorder cannot be taken over");
  }
  void Abort() override { aborted_ = true; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  bool head_sent() const override { return head_sent_; }

  const std::string& body() const { return body_; }
  bool aborted() const { return aborted_; }

 private:
  Header header_;
  int status_ = 0;
  bool head_sent_ = false;
  bool aborted_ = false;
  std::string body_;
};

// A body over a fixed text, for requests made in code.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  net::Task<base::Result<std::size_t>> Read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

}  // namespace zolmer::http
