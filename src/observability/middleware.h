#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace zolmer::observability {

// Records the status a handler answers with. The first WriteHeader wins and later ones are not
// passed on; a handler that writes or flushes without one has answered 200, and a WriteHeader
// after that changes nothing. A connection taken over without a status is an upgrade, recorded
// as 101.
class StatusWriter : public http::ResponseWriterWrapper {
 public:
  explicit StatusWriter(http::ResponseWriter& inner) : ResponseWriterWrapper(inner) {}
  void WriteHeader(int status) override;
  net::Task<base::Result<void>> Write(std::string_view data) override;
  net::Task<base::Result<void>> Flush() override;
  base::Result<std::unique_ptr<net::Stream>> Hijack() override;
  int recorded() const { return status_; }
  bool wrote_header() const { return wrote_header_; }

 private:
  int status_ = 200;
  bool wrote_header_ = false;
};

// The request id the middleware gave this request, or "" outside the middleware.
std::string RequestID(const http::Request& r);

struct RequestTrace;
// The trace context and baggage the middleware extracted for this request, with the span it
// started; nullptr outside the middleware.
const RequestTrace* TraceOf(const http::Request& r);

// Whether an incoming X-Request-ID is taken as the request's id: 8 to 64 letters, digits, "_"
// or "-".
bool ValidRequestID(std::string_view id);

// The method as the HTTP metrics label it: the nine standard methods as received, any other
// text "other", so that clients cannot create series without end.
std::string_view MethodLabel(std::string_view method);

// The path as the access line writes it: bytes up to 0x20, 0x7F and the bytes of non-ASCII white
// space characters as %XX, so the path stays one word of the line.
std::string AccessLinePath(std::string_view path);

}  // namespace zolmer::observability
