#include "relay/command.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "acme/manager.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/strings.h"
#include "http/beast_head.h"
#include "http/serve_mux.h"
#include "http/server.h"
#include "mux/session.h"
#include "net/accept_loop.h"
#include "net/io_pool.h"
#include "net/placement.h"
#include "net/tcp.h"
#include "net/websocket_accept.h"
#include "relay/cluster.h"
#include "relay/dashboard.h"
#include "relay/prod.h"
#include "relay/public.h"
#include "relay/session.h"
#include "relay/sso.h"
#include "requestmeta/requestmeta.h"
#include "transport/transport.h"

namespace zolmer::relay {

namespace asio = boost::asio;

namespace {

// The site whose TLS handshake a REALITY listener borrows by default.
constexpr std::string_view kBorrowedSite = "www.microsoft.com";

struct Flags {
  std::string listen, cert, key, email, pub, control, transport, admin, domain, behind_proxy;
  std::string reality, reality_key, reality_dest, reality_sni, reality_shortid;
  std::string token, dash_user, dash_pass;
  bool acme = false;
};

Flags ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  base::FlagSet fs("relay", base::FlagSet::OnError::kExit);
  fs.StringVar(&f.listen, "listen", "",
               "PRODUCTION: single TLS port for agent control + public HTTPS, e.g. :443 "
               "(overrides -public/-control)");
  fs.StringVar(&f.cert, "cert", "", "TLS cert PEM (with -listen); empty => self-signed dev cert");
  fs.StringVar(&f.key, "key", "", "TLS key PEM (with -listen)");
  fs.BoolVar(&f.acme, "acme", false,
             "auto-obtain Let's Encrypt certs on demand (needs -email and a public -domain)");
  fs.StringVar(&f.email, "email", "", "contact email for Let's Encrypt (with -acme)");
  fs.StringVar(&f.pub, "public", ":8080", "dev: plaintext public HTTP address");
  fs.StringVar(&f.control, "control", ":7000", "dev: plaintext agent control address");
  fs.StringVar(&f.transport, "transport", "tcp", "dev control transport: tcp");
  fs.StringVar(&f.admin, "admin", "127.0.0.1:8081", "dashboard listen address (keep on localhost)");
  fs.StringVar(&f.domain, "domain", "localhost", "base domain; agents publish at <name>.<domain>");
  fs.StringVar(&f.behind_proxy, "behind-proxy", "",
               "Dokploy/Traefik mode: plain-HTTP addr; your proxy terminates TLS and routes "
               "*.<domain> here (e.g. :8080)");
  fs.StringVar(&f.reality, "reality", "",
               "REALITY: agent-control listen addr (e.g. :443); impersonates -reality-sni");
  fs.StringVar(&f.reality_key, "reality-key", "",
               "REALITY server private key (base64, from keygen)");
  fs.StringVar(&f.reality_dest, "reality-dest", std::string(kBorrowedSite) + ":443",
               "REALITY borrow target: real site probes are relayed to");
  fs.StringVar(&f.reality_sni, "reality-sni", std::string(kBorrowedSite),
               "REALITY server name to accept (the borrowed site)");
  fs.StringVar(&f.reality_shortid, "reality-shortid", "", "REALITY shortId (hex)");
  fs.SecretStringVar(&f.token, "token", base::Getenv("ZOLMER_TOKEN"),
                     "shared secret agents must present to register (or set ZOLMER_TOKEN)");
  fs.StringVar(&f.dash_user, "dash-user", base::Getenv("ZOLMER_DASH_USER"),
               "dashboard basic-auth user; serves /__zolmer/admin/ when set with -dash-pass");
  fs.SecretStringVar(&f.dash_pass, "dash-pass", base::Getenv("ZOLMER_DASH_PASS"),
                     "dashboard basic-auth password");
  (void)fs.Parse(args);
  return f;
}

// A listener asked for port 0 says which port the system chose, so scripts can start the relay
// without picking free ports first.
void ReportChosenPort(std::string_view what, std::string_view requested,
                      const net::Listener& listener) {
  if (auto hp = base::SplitHostPort(requested); hp && hp->port == "0") {
    base::Logf("relay: {} listening on {}", what, listener.Address());
  }
}

// Whether a listen address binds loopback only ("127.0.0.1:8081", "localhost:8081", "[::1]:8081");
// an empty host binds every address.
bool LoopbackOnly(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp || hp->host.empty()) return false;
  if (base::ToLowerASCII(hp->host) == "localhost") return true;
  auto ip = base::IPAddr::Parse(hp->host);
  return ip && ip->Unmap().IsLoopback();
}

// The listener just bound to an address, or the end of the process with the error (after
// `fatal_prefix`): the start-up lines that follow are true only once every listener holds its
// port.
std::unique_ptr<net::Listener> HeldOrDie(base::Result<std::unique_ptr<net::Listener>> listener,
                                         std::string_view what, const std::string& address,
                                         std::string_view fatal_prefix = {}) {
  if (!listener) base::FatalLine(std::string(fatal_prefix) + listener.error().message());
  ReportChosenPort(what, address, **listener);
  return std::move(*listener);
}

// Binds a TCP address now, or ends the process with the error.
std::unique_ptr<net::Listener> ListenOrDie(const asio::any_io_executor& executor,
                                           std::string_view what, const std::string& address) {
  return HeldOrDie(net::ListenTCP(executor, address), what, address);
}

// Serves a handler on a bound listener until serving fails, which ends the process with the
// error.
net::Task<void> ServeOrDie(const Relay& relay, std::unique_ptr<net::Listener> listener,
                           http::Handler handler,
                           std::shared_ptr<net::Placement> placement = nullptr) {
  auto server = http::Server::New(
      std::move(handler), {.executors = relay.executors(), .placement = std::move(placement)});
  auto served = co_await server->Serve(*listener);
  base::FatalLine(served ? std::string("http: Server closed") : served.error().message());
}

// Runs the yamux server and the registration of one agent connection.
net::Task<void> ServeAgent(Relay& relay, std::unique_ptr<net::Stream> conn, bool log_errors) {
  const std::string remote = conn->RemoteAddress();
  auto executor = co_await asio::this_coro::executor;
  auto session = mux::Session::Server(executor, std::move(conn));
  if (!session) {
    if (log_errors) base::Logf("relay: yamux handshake: {}", session.error().message());
    co_return;
  }
  co_await Register(relay, *session, remote);
}

// The development control port: plain TCP agent sessions. When the public connections have a
// placement, it fills first the context of the newest session: an agent's first clients then
// share its session's thread, and their requests cross no thread on the relay. (A connection
// that never becomes a session only moves where the filling starts.)
net::Task<void> AcceptAgents(Relay& relay, std::unique_ptr<net::Listener> listener,
                             std::shared_ptr<net::Placement> public_placement) {
  // Agents still get in when public connections have used up the process's descriptors.
  const net::AcceptLoopOptions loop{
      .executors = relay.executors(),
      .log = [](const base::Error& e,
                base::Duration) { base::Logf("relay: control accept: {}", e.message()); },
      .use_reserve = true,
  };
  const net::ServeAccepted serve = [&relay, public_placement](std::unique_ptr<net::Stream> conn,
                                                              const asio::any_io_executor& where) {
    if (public_placement) public_placement->FillFrom(where);
    asio::co_spawn(where, ServeAgent(relay, std::move(conn), true), asio::detached);
  };
  (void)co_await net::AcceptLoop(*listener, loop, serve);
}

// Agent control over WebSocket: the request lasts as long as the agent's session.
net::Task<void> ControlOverWebSocket(Relay& relay, http::Request& r, http::ResponseWriter& w) {
  auto conn = w.Hijack();
  if (!conn) co_return;
  auto ws = co_await net::WebSocketAccept(std::move(*conn), http::ToBeastHead(r));
  if (!ws) co_return;  // the WebSocket layer has answered
  auto executor = co_await asio::this_coro::executor;
  auto session = mux::Session::Server(executor, std::move(*ws));
  if (!session) co_return;
  co_await Register(relay, *session, requestmeta::ClientIP(r));
}

// REALITY mode: the flags are checked, but the camouflage listener itself is sing-box in front of
// the plain control port (see docs/REALITY.md).
[[noreturn]] void ServeReality(const Flags& f) {
  auto key = base::Base64Decode(f.reality_key, base::Base64Alphabet::kURL, false);
  if (!key || key->size() != 32) {
    base::FatalLine("relay: -reality-key must be a 32-byte base64 key from keygen: " +
                    (key ? std::string() : key.error().message()));
  }
  if (!f.reality_shortid.empty()) {
    auto id = base::HexDecode(f.reality_shortid);
    if (!id || id->size() > 8) {
      base::FatalLine("relay: -reality-shortid must be <=16 hex chars: " +
                      (id ? std::string() : id.error().message()));
    }
  }
  base::FatalLine(
      "relay: the built-in REALITY listener is not available; run sing-box with the server.json "
      "of `zolmer realityconf` in front of `zolmer relay -control 127.0.0.1:7000` (see "
      "docs/REALITY.md)");
}

}  // namespace

http::Handler BehindProxyHandler(Relay& relay, const std::string& dash_user,
                                 const std::string& dash_pass) {
  auto mux = std::make_shared<http::ServeMux>();
  auto control = [&relay](http::Request& r, http::ResponseWriter& w) {
    return ControlOverWebSocket(relay, r, w);
  };
  mux->Handle("/__zolmer/control", control);
  mux->Handle("/__wobal/control", control);
  auto sso_callback = [&relay](http::Request& r, http::ResponseWriter& w) {
    return HandleSSOCallback(relay, r, w);
  };
  mux->Handle(std::string(kSSOCallbackPath), sso_callback);
  mux->Handle(std::string(kSSOLegacyCallbackPath), sso_callback);
  mux->Handle(std::string(kInternalTCPPath), InternalTCPHandler(relay));
  if (!dash_user.empty() && !dash_pass.empty()) {
    auto admin = BasicAuthGate(AdminHandler(relay.registry()), dash_user, dash_pass);
    mux->Handle("/__zolmer/admin/", [admin](http::Request& r, http::ResponseWriter& w) {
      r.path = r.path.substr(std::string_view("/__zolmer/admin").size());
      return admin(r, w);
    });
  }
  mux->Handle("/", PublicHandler(relay));
  const auto resolver = requestmeta::Resolver::MustFromEnvironment();
  return resolver.Middleware(
      [mux](http::Request& r, http::ResponseWriter& w) { return mux->Serve(r, w); });
}

int Main(const std::vector<std::string>& args) {
  const AdmissionLimits limits = AdmissionFromEnvironment();
  const Flags f = ParseFlags(args);
  // The relay outlives the pool: coroutines the pool still holds reach the relay when they are
  // destroyed with it.
  net::IoPool* io = nullptr;
  Relay relay({.base_domain = f.domain,
               .authorizer = std::make_shared<SharedToken>(f.token),
               .admission = limits,
               .executors = [&io] { return io->Next(); }});
  if (f.token.empty()) {
    base::LogLine(
        "relay: WARNING no -token/ZOLMER_TOKEN set \u2014 any agent can register a tunnel; set one "
        "in production");
  }

  net::IoPool pool;
  io = &pool;
  auto strand = [&pool] { return pool.Main(); };
  base::Logf("relay: dashboard on http://{}", f.admin);
  http::Handler admin = AdminHandler(relay.registry());
  if (!f.dash_user.empty() && !f.dash_pass.empty()) {
    admin = BasicAuthGate(std::move(admin), f.dash_user, f.dash_pass);
  } else if (!LoopbackOnly(f.admin)) {
    base::Logf(
        "relay: WARNING dashboard on http://{} listens beyond loopback without a password: anyone "
        "who reaches it sees every tunnel; set -dash-user and -dash-pass, or keep -admin on "
        "localhost",
        f.admin);
  }
  asio::co_spawn(strand(), ServeOrDie(relay, ListenOrDie(strand(), "dashboard", f.admin), admin),
                 asio::detached);

  if (!f.behind_proxy.empty()) {
    base::Logf(
        "relay: BEHIND-PROXY mode on {} \u2014 control at {} (wss), public ingress by Host; your "
        "proxy does TLS + *.{}",
        f.behind_proxy, "/__zolmer/control", relay.registry().base());
    auto listener = net::ListenTCP(pool.Main(), f.behind_proxy);
    if (!listener) {
      base::FatalLine("relay: serve " + f.behind_proxy + ": " + listener.error().message());
    }
    auto server = http::Server::New(BehindProxyHandler(relay, f.dash_user, f.dash_pass),
                                    {.executors = relay.executors()});
    asio::co_spawn(
        strand(),
        [&]() -> net::Task<void> {
          auto served = co_await server->Serve(**listener);
          if (!served) {
            base::FatalLine("relay: serve " + f.behind_proxy + ": " + served.error().message());
          }
        },
        asio::detached);
    // The first SIGINT or SIGTERM shuts the server down gracefully within 15 seconds.
    asio::signal_set signals(pool.Main(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      base::LogLine("relay: signal received, draining\u2026");
      asio::co_spawn(
          strand(),
          [&]() -> net::Task<void> {
            co_await server->Shutdown(std::chrono::seconds(15));
            pool.Stop();
          },
          asio::detached);
    });
    pool.Run();
    // Agent sessions taken over by WebSocket are not waited for: they end with the process, which
    // ends here without unwinding the relay under their feet.
    ::_exit(0);
  }
  if (!f.reality.empty()) {
    ServeReality(f);
  }
  if (!f.listen.empty()) {
    std::shared_ptr<net::TlsContext> tls;
    std::unique_ptr<acme::Manager> certificates;  // lives as long as the process serves
    if (f.acme) {
      if (f.email.empty()) base::FatalLine("relay: -acme requires -email");
      auto mgr = acme::Manager::New(acme::OptionsFromEnvironment(relay.registry().base(), f.email));
      if (!mgr) base::FatalLine("relay: acme: " + mgr.error().message());
      certificates = std::move(*mgr);
      auto ctx = certificates->NewServerContext(ProdALPN(true));
      if (!ctx) base::FatalLine("relay: tls certificate: " + ctx.error().message());
      tls = *ctx;
      base::Logf("relay: ACME on-demand TLS via Let's Encrypt for *.{} (contact {})",
                 relay.registry().base(), f.email);
    } else {
      auto ctx = CertificateContext(f.cert, f.key, relay.registry().base());
      if (!ctx) base::FatalLine("relay: tls certificate: " + ctx.error().message());
      tls = *ctx;
    }
    asio::co_spawn(strand(), ServeProd(relay, {.listen = f.listen, .tls = tls}), asio::detached);
    pool.Run();
    return 0;
  }
  auto control = HeldOrDie(transport::Listen(strand(), f.transport, f.control), "control",
                           f.control, "relay: control listen: ");
  auto public_http = ListenOrDie(strand(), "public HTTP", f.pub);
  // Public connections are packed onto few threads while they are few: each request crosses
  // to the agent's session and back, and spread thin every crossing wakes a sleeping thread.
  auto placement = std::make_shared<net::Placement>(pool.Executors(), net::kConnectionsPerContext);
  asio::co_spawn(strand(), AcceptAgents(relay, std::move(control), placement), asio::detached);
  base::Logf("relay: DEV mode \u2014 public HTTP {}, control {}, publishing *.{} (transport={})",
             f.pub, f.control, f.domain, f.transport);
  asio::co_spawn(strand(),
                 ServeOrDie(relay, std::move(public_http), PublicHandler(relay), placement),
                 asio::detached);
  pool.Run();
  return 0;
}

}  // namespace zolmer::relay
