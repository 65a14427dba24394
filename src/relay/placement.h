#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/duration.h"
#include "net/stream.h"

namespace zolmer::http {
class Server;
}

namespace zolmer::relay {

class Relay;

// The host a request is for, from the first bytes of a connection: the authority of an
// absolute-form target, else the value of the one Host line among the head's complete lines.
// None when the head shows no host (yet), or more than one. It only chooses where the connection
// is served: the server parses the request in full and answers it.
std::optional<std::string_view> HeadHost(std::string_view head);

// How long a public connection may take to send its first bytes, and how many are looked at.
inline constexpr base::Duration kFirstBytesTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kFirstBytes = 4096;

// Serves a public plain-TCP connection with `server` on the thread of the agent session that
// holds the host of its first request, so the copy between the connection and the agent's stream
// never leaves that thread; a connection for no live tunnel is served where it is. The bytes read
// to find the host are read again by the server.
net::Task<void> ServePublicConn(Relay& relay, std::shared_ptr<http::Server> server,
                                std::unique_ptr<net::Stream> conn);

}  // namespace zolmer::relay
