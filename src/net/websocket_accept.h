#pragma once

// The server side of the WebSocket upgrade, for HTTP servers built on Beast.

#include <boost/beast/http/message.hpp>
#include <string>

#include "net/websocket.h"

namespace zolmer::net {

// Accepts the WebSocket upgrade of an HTTP request that the caller has already read from conn,
// whatever its Origin; `buffered` holds bytes the caller read past the request. When the request
// is not a valid upgrade, the reply (400 with the reason) has already been written and the result
// is the error. Any request type with the default fields converts to request_header<>.
Task<base::Result<std::unique_ptr<Stream>>> WebSocketAccept(
    std::unique_ptr<Stream> conn, const boost::beast::http::request_header<>& request,
    std::string buffered = {}, std::size_t read_limit = kWebSocketReadLimit);

}  // namespace zolmer::net
