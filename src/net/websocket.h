#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/stream.h"
#include "net/tls.h"

namespace zolmer::net {

// The largest incoming WebSocket message accepted unless a caller says otherwise (16 MiB). A
// larger message fails the connection.
inline constexpr std::size_t kWebSocketReadLimit = 16 * 1024 * 1024;

// A WebSocket connection used as a byte stream: each Write is sent as one binary message, and
// reads deliver the payloads of incoming messages in order as one continuous stream. A close
// frame from the peer is the end of the stream; a text message is an error. WebSocket has no half
// close, so CloseWrite fails. Close drops the connection at once. The reader and the writer must
// run on the same strand.

struct WebSocketDialConfig {
  // TLS settings for wss:// and https:// URLs; when null, certificates are verified against the
  // system's roots and "http/1.1" is offered.
  std::shared_ptr<TlsContext> tls;
  std::size_t read_limit = kWebSocketReadLimit;
  // Opens the connection to "host:port"; DialTCP when empty.
  std::function<Task<base::Result<std::unique_ptr<Stream>>>(std::string address)> dial;
  // Extra header lines of the handshake request.
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, receives the status of an answer that declined the upgrade (0 when none came).
  int* declined_status = nullptr;
};

// Connects to a ws://, wss://, http:// or https:// URL and runs the client handshake. The TLS
// server name is the URL's host. No time limit of its own.
Task<base::Result<std::unique_ptr<Stream>>> DialWebSocket(std::string url,
                                                          WebSocketDialConfig config = {});

// Runs the client handshake over an open connection (TCP or TLS): host is the Host header and
// target the request target ("/path?query").
Task<base::Result<std::unique_ptr<Stream>>> WebSocketClient(
    std::unique_ptr<Stream> conn, std::string_view host, std::string_view target,
    std::size_t read_limit = kWebSocketReadLimit,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    int* declined_status = nullptr);

}  // namespace zolmer::net
