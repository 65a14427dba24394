#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "net/stream.h"

namespace zolmer::net {

// Opens a TCP connection to "host:port", resolving the host name (through the blocking resolver
// of Asio, off the caller's thread) and trying each address in turn. No time limit of its own:
// callers bound it with WithTimeout.
Task<base::Result<std::unique_ptr<Stream>>> DialTCP(std::string address);

// Listener is a source of accepted connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection, or an error once the listener is closed (kClosed).
  virtual Task<base::Result<std::unique_ptr<Stream>>> Accept() = 0;
  // The next connection, bound to another executor (an io_context of a pool) where it will be
  // served; listeners that cannot do that return it on their own.
  virtual Task<base::Result<std::unique_ptr<Stream>>> AcceptOn(
      const boost::asio::any_io_executor& /*executor*/) {
    return Accept();
  }
  // The descriptor number of the connection accepted last, or -1 when the listener cannot tell.
  virtual int LastDescriptor() const { return -1; }
  // The local address as "host:port", with the port the system chose for port 0.
  virtual std::string Address() const = 0;
  // Stops accepting; a pending Accept fails. Safe to call more than once.
  virtual void Close() = 0;
};

// Listens on "host:port" ("" or ":port" for every address) with SO_REUSEADDR.
base::Result<std::unique_ptr<Listener>> ListenTCP(const boost::asio::any_io_executor& executor,
                                                  std::string_view address);

}  // namespace zolmer::net
