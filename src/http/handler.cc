/*
 * Collects a request body into a string under a size limit, and writes plain-text error answers,
 * of which NotFound is the 404 case.
 */
#include "http/handler.h"

namespace zolmer::http {

const base::Error kBodyTooLarge = base::Error::New("http: request body too large");

net::Task<base::Result<std::string>> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (true) {
    auto n = co_await body.Read(buf);
    if (!n) {
      if (n.error().Is(base::kEOF)) co_return out;
      co_return base::Fail(n.error());
    }
    // Checked before appending, so `out` stays within the limit; a body of exactly `limit` bytes
    // passes.
    if (out.size() + *n > limit) co_return base::Fail(kBodyTooLarge);
    out.append(buf, *n);
  }
}

net::Task<void> Error(ResponseWriter& w, std::string message, int status) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  // Sends the status with the headers set so far, so both must be set above.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)co_await w.Write(body);
}

net::Task<void> NotFound(Request&, ResponseWriter& w) {
  co_await Error(w, "404 page not found", 404);
}

}  // namespace zolmer::http
