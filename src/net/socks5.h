#pragma once

#include <memory>
#include <string_view>

#include "net/stream.h"

namespace zolmer::net {

// DialSocks5 connects to target ("host:port") through the SOCKS5 proxy at proxy ("host:port")
// with no authentication. A host name in target is resolved by the proxy. Errors read
// "socks connect tcp PROXY->TARGET: reason", with one reason for each reply code of the proxy.
// No time limit of its own.
Task<base::Result<std::unique_ptr<Stream>>> DialSocks5(std::string proxy, std::string target);

// Socks5Connect runs the SOCKS5 greeting and CONNECT request for target on an open connection to
// a proxy. The reasons are those of DialSocks5, without the prefix.
Task<base::Result<void>> Socks5Connect(Stream& conn, std::string target);

}  // namespace zolmer::net
