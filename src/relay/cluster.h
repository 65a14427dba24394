#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/handler.h"
#include "platform/routing/directory.h"
#include "relay/relay.h"

namespace zolmer::relay {

// The path under which a relay accepts TCP connections carried from another relay.
inline constexpr std::string_view kInternalTCPPath = "/__zolmer/internal/tcp/";

// The route leases of one agent session on a clustered relay: claimed at registration, renewed
// by one renewer task, released at teardown. Every call but Stop runs on the session's strand.
class SessionLeases : public std::enable_shared_from_this<SessionLeases> {
 public:
  SessionLeases(Relay& relay, std::weak_ptr<mux::Session> session, std::string account_id,
                std::string session_id);

  struct NameClaim {
    bool held = false;
    bool holder_is_ours = false;  // refused: another session of the same workspace holds it
  };
  // Claims the name lease of a public name (logged when refused).
  net::Task<NameClaim> ClaimName(const std::string& name);
  // Claims a public TCP port for a raw route whose name lease is held; when none can be had the
  // name lease is given back (logged) and nothing is returned. holder_is_ours tells whether
  // another session of the same workspace holds the name's port.
  net::Task<std::optional<int>> ClaimPort(const std::string& route, const std::string& name,
                                          bool& holder_is_ours);
  // The tunnel that serves a leased name; its lease expiry is kept up to date.
  void Publish(const std::string& name, std::shared_ptr<Tunnel> tunnel);
  // Starts the renewer task, which closes the agent session once a lease moved elsewhere.
  void StartRenewer(const boost::asio::any_io_executor& strand);
  // Stops the renewer.
  void Stop();
  // Gives back the name (and port) leases of a published name. True when another live session
  // holds the name afterwards.
  net::Task<bool> Release(const std::string& name);

  const std::vector<std::string>& names() const { return names_; }

 private:
  net::Task<void> Renew();
  base::Time Expiry() const;

  Relay& relay_;
  std::weak_ptr<mux::Session> session_;
  std::string account_id_;
  std::string session_id_;
  std::vector<std::string> names_;  // the held name leases, in claim order
  std::map<std::string, platform::routing::TCPLease> tcp_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  // The renewer's timer while it runs (it lives in the renewer's frame, so that it never outlives
  // the I/O context).
  boost::asio::steady_timer* timer_ = nullptr;
  bool stopped_ = false;
};

// Carries a public request for a name without a local tunnel to the relay whose lease holds it.
// True when the request was answered that way; false when the caller answers it.
using HopForwarder =
    std::function<net::Task<bool>(http::Request&, http::ResponseWriter&, const std::string&)>;
HopForwarder NewHopForwarder(Relay& relay);

// The WebSocket URL of a relay's internal TCP endpoint for a port: http becomes ws, https wss;
// query and fragment are dropped. Refuses URLs without a host or with user information.
base::Result<std::string> InternalTCPURL(std::string_view internal_url, int port);

// Listens on every port of ZOLMER_TCP_PORTS (on ZOLMER_TCP_BIND, default every address) and
// routes each connection to the local tunnel or the relay that holds the port's lease. Returns
// the function that closes every listener.
base::Result<std::function<void()>> StartClusterTCPIngress(
    Relay& relay, const boost::asio::any_io_executor& executor);

// The same with the port range and bind address given.
base::Result<std::function<void()>> StartClusterTCPIngress(
    Relay& relay, const boost::asio::any_io_executor& executor, std::string_view ports,
    std::string_view bind_address);

// Decides where one connection to an ingress port goes and carries it there.
net::Task<void> RouteClusterTCPConnection(Relay& relay, int port,
                                          std::unique_ptr<net::Stream> conn);

// The internal endpoint at kInternalTCPPath: checks the hop headers, then takes a WebSocket
// carrying one TCP connection for a port whose lease and tunnel are here.
http::Handler InternalTCPHandler(Relay& relay);

}  // namespace zolmer::relay
