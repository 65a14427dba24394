#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace zolmer::http {

// A request handler: a coroutine that answers through the writer. It may stream, flush or take
// the connection over.
using Handler = std::function<net::Task<void>(Request&, ResponseWriter&)>;

// Go-style plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, and the message with a newline.
net::Task<void> Error(ResponseWriter& w, std::string message, int status);

// The answer for an unknown path: 404 "404 page not found".
net::Task<void> NotFound(Request& r, ResponseWriter& w);

}  // namespace zolmer::http
