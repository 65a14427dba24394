/*
 * Serves agent control sessions and public HTTPS on one TLS port, telling them apart by the
 * application protocol agreed in the handshake. ServeProd accepts sockets and starts a detached
 * Demux task for each, which finishes TLS and then registers an agent session, closes an answered
 * ACME challenge or passes the stream to the shared HTTP server. The tasks hold the relay by
 * reference, so it must outlive them.
 */
#include "relay/prod.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "certs/self_signed.h"
#include "mux/session.h"
#include "net/accept_loop.h"
#include "net/tcp.h"
#include "net/timeout.h"
#include "relay/public.h"
#include "relay/session.h"

namespace zolmer::relay {

namespace asio = boost::asio;

// Demux falls through to HTTP for a protocol it has no branch for, so a name added here needs one
// there.
std::vector<std::string> ProdALPN(bool acme) {
  if (acme) return {"zolmer-ctl", "wobal-ctl", "acme-tls/1", "http/1.1"};
  return {"zolmer-ctl", "wobal-ctl", "http/1.1"};
}

base::Result<std::shared_ptr<net::TlsContext>> CertificateContext(const std::string& cert_file,
                                                                  const std::string& key_file,
                                                                  const std::string& base) {
  net::TlsServerConfig cfg;
  cfg.alpn = ProdALPN(false);
  // The certificate path alone decides: with it empty, key_file is ignored.
  if (!cert_file.empty()) {
    cfg.cert_chain_file = cert_file;
    cfg.key_file = key_file;
  } else {
    base::LogLine("relay: no -cert/-acme; generating a self-signed dev certificate");
    // A wildcard does not match the bare domain: for base "example.com" both "*.example.com" and
    // "example.com" are listed.
    auto kp = certs::SelfSigned({"localhost", "*." + base, base, "127.0.0.1"});
    if (!kp) return base::Fail(kp.error());
    cfg.cert_chain_pem = kp->cert_pem;
    cfg.key_pem = kp->key_pem;
  }
  return net::TlsContext::NewServer(cfg);
}

net::Task<void> Demux(Relay& relay, std::unique_ptr<net::Stream> conn,
                      std::shared_ptr<net::TlsContext> tls, std::shared_ptr<http::Server> server) {
  // Read now, because the handshake below takes ownership of conn.
  const std::string remote = conn->RemoteAddress();
  // A peer that never finishes its handshake must not hold a task for ever.
  auto secured = co_await net::WithTimeout(kHandshakeTimeout, net::TlsServer(std::move(conn), tls));
  // A failed or timed-out handshake ends only this connection.
  if (!secured) co_return;
  const std::string protocol = (*secured)->AlpnProtocol();
  if (protocol == "zolmer-ctl" || protocol == "wobal-ctl") {
    auto executor = co_await asio::this_coro::executor;
    auto session = mux::Session::Server(executor, std::move(*secured));
    if (!session) co_return;
    co_await Register(relay, *session, remote);
    co_return;
  }
  if (protocol == "acme-tls/1") {
    (*secured)->Close();  // the challenge was answered during the handshake
    co_return;
  }
  // Copied before the call, since the order of this read and the move of the stream would be
  // unspecified among its arguments.
  const std::string server_name = (*secured)->ServerName();
  co_await server->ServeConn(std::move(*secured), true, server_name);
}

net::Task<void> ServeProd(Relay& relay, ProdOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = net::ListenTCP(executor, options.listen);
  if (!listener) {
    base::FatalLine("relay: listen " + options.listen + ": " + listener.error().message());
  }
  auto server = http::Server::New(PublicHandler(relay), {.executors = relay.executors()});
  base::Logf(
      "relay: PROD mode \u2014 one TLS port {} carries agent control + public HTTPS; publishing "
      "*.{}",
      options.listen, relay.registry().base());
  // Agents and public clients share this port, so it may draw on the descriptor reserve.
  const net::AcceptLoopOptions loop{
      .executors = relay.executors(),
      .log = [](const base::Error& e,
                base::Duration) { base::Logf("relay: accept: {}", e.message()); },
      .use_reserve = true,
  };
  // Demux takes tls and server by value, so each connection keeps its own share of them.
  const net::ServeAccepted serve = [&relay, tls = options.tls, server](
                                       std::unique_ptr<net::Stream> conn,
                                       const asio::any_io_executor& where) {
    // The connection's task runs where its socket was accepted.
    asio::co_spawn(where, Demux(relay, std::move(conn), tls, server), asio::detached);
  };
  // Connections already started are detached and continue after the loop ends.
  const base::Error ended = co_await net::AcceptLoop(**listener, loop, serve);
  base::Logf("relay: accept: {}", ended.message());
}

}  // namespace zolmer::relay
