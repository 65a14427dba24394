#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "http/header.h"
#include "net/stream.h"

namespace zolmer::http {

// How a handler answers. The head goes out with the first body bytes that do not fit the writer's
// buffer, on Flush, or when the handler returns; a small body written whole before that is sent
// with a Content-Length, a longer one chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sets the status (200 when never called); later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  virtual net::Task<base::Result<void>> Write(std::string_view data) = 0;
  // Sends the head and whatever is buffered now.
  virtual net::Task<base::Result<void>> Flush() = 0;
  // Takes the connection over (for protocol upgrades): nothing more is written by the server, and
  // the stream starts with any bytes the client sent after the request. Fails once the head was
  // sent.
  virtual base::Result<std::unique_ptr<net::Stream>> Hijack() = 0;
  // Gives up on a response whose body cannot be completed: the server closes the connection
  // instead of ending the body, so the client sees the answer is incomplete.
  virtual void Abort() = 0;
  virtual int status() const = 0;
  virtual bool head_sent() const = 0;
};

// A writer that passes everything through to another one; wrappers override what they watch.
class ResponseWriterWrapper : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(ResponseWriter& inner) : inner_(inner) {}
  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  net::Task<base::Result<void>> Write(std::string_view data) override { return inner_.Write(data); }
  net::Task<base::Result<void>> Flush() override { return inner_.Flush(); }
  base::Result<std::unique_ptr<net::Stream>> Hijack() override { return inner_.Hijack(); }
  void Abort() override { inner_.Abort(); }
  int status() const override { return inner_.status(); }
  bool head_sent() const override { return inner_.head_sent(); }

 protected:
  ResponseWriter& inner_;
};

}  // namespace zolmer::http
