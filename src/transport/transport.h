#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "net/stream.h"
#include "net/tcp.h"

namespace zolmer::transport {

// How long one dial may take by default, from the first connect to the end of the handshake.
inline constexpr base::Duration kDefaultDialTimeout = std::chrono::seconds(15);

struct Options {
  // Skip verification of the relay's certificate.
  bool insecure = false;
  // The TLS server name to present; the host of the address when empty ("tls" only).
  std::string server_name;
  // A SOCKS5 proxy as "socks5://host:port" ("tcp" and "tls" only).
  std::string via;
  // The limit on connecting (through the proxy, if any) plus the TLS or WebSocket handshake of one
  // dial. A relay that never answers fails the dial with net::kTimeout after it, so the caller
  // moves on. Zero or less means kDefaultDialTimeout.
  base::Duration dial_timeout = kDefaultDialTimeout;
};

// Dialer opens byte streams to one relay. It holds only its settings, so one dialer serves any
// number of connections, one after another or at once.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A new byte stream to the relay. The dialer must outlive the call.
  virtual net::Task<base::Result<std::unique_ptr<net::Stream>>> Dial() const = 0;
};

// The relay's listener for agent sessions.
using Listener = net::Listener;

// The error of the transports that run in a separate proxy ("reality", "amnezia"), wrapped as
// "NAME: ..." by Dial.
extern const base::Error kNotBuiltIn;

// Dial returns the dialer of a transport ("tcp", "tls", "ws", "wss"; names are case-sensitive)
// for the relay address; it opens no connection itself. "tcp" and "tls" take "host:port"; "ws"
// and "wss" a URL, or a host with an optional port that is dialled as wss.
base::Result<std::unique_ptr<Dialer>> Dial(std::string_view name, std::string_view address,
                                           const Options& options);

// Listen opens the plain TCP listener for agent sessions; "tcp" is the only transport that has
// one.
base::Result<std::unique_ptr<Listener>> Listen(const boost::asio::any_io_executor& executor,
                                               std::string_view name, std::string_view address);

// The URL the WebSocket transports dial for an address: the address itself when it contains
// "://", else "wss://" and the address; trailing slashes removed, "/__zolmer/control" appended
// unless the address already ends in a control path.
std::string ControlURL(std::string_view address);

}  // namespace zolmer::transport
