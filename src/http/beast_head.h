#pragma once

#include <boost/beast/http/message.hpp>

#include "http/request.h"

namespace zolmer::http {

// The request's head in Beast's form, for code that hands a request to Beast (the WebSocket
// handshake). Include only where Beast is needed.
inline boost::beast::http::request_header<> ToBeastHead(const Request& r) {
  boost::beast::http::request_header<> h;
  h.method_string(r.method);
  h.target(r.target);
  h.version(10 + r.proto_minor);
  for (const auto& f : r.header.fields()) h.insert(f.name, f.value);
  return h;
}

}  // namespace zolmer::http
