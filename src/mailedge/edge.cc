/*
 * Configures and runs the SMTP front end together with a small health server. ParseConfig collects
 * settings from environment and flags, Edge::New normalises and checks them and builds bridge,
 * backend, SMTP server and connection gate, and ListenAndServe runs both listeners on one event
 * loop until a signal, Stop or a failed listener ends it. All these ways out lead to the same stop
 * coroutine, which closes the listeners, lets open sessions finish and then halts the loop. Stop
 * may come from another thread, so it shares only stop_ and stop_requested_ with the loop, under
 * stop_mu_.
 */
#include "mailedge/edge.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "base/env.h"
#include "base/flags.h"
#include "base/netip.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "http/serve_mux.h"
#include "http/server.h"
#include "mailedge/listener.h"
#include "net/blocking.h"
#include "net/tls.h"

namespace zolmer::mailedge {
namespace {

namespace asio = boost::asio;

// A value of nothing but spaces counts as unset.
std::string EnvOr(const std::string& name, std::string def) {
  std::string v(base::TrimSpace(base::Getenv(name)));
  return v.empty() ? def : v;
}

// Text that is not a number gives -1, which lies below the lower limit of 1 that Edge::New sets
// for each of these settings. A typing error therefore stops the start with a range message
// instead of quietly becoming the default, unless a flag overrides it.
std::int64_t EnvInt(const std::string& name, std::int64_t def) {
  std::string v(base::TrimSpace(base::Getenv(name)));
  if (v.empty()) return def;
  auto n = base::ParseInt(v, 10, 64);
  return n ? *n : -1;
}

// Works like EnvInt: a bad value turns into a negative duration, which fails the range checks
// later.
base::Duration EnvDuration(const std::string& name, base::Duration def) {
  std::string v(base::TrimSpace(base::Getenv(name)));
  if (v.empty()) return def;
  auto d = base::ParseDuration(v);
  return d ? *d : base::Duration(-1);
}

base::Error Edgef(std::string message) { return base::Error::New("mail-edge: " + message); }

}  // namespace

// The environment supplies the defaults of the flags, so a flag wins over its variable. Nothing is
// checked for range here; that is left to Edge::New, which sees the final values.
base::Result<Config> ParseConfig(const std::vector<std::string>& args) {
  using namespace std::chrono;
  Config c;
  base::FlagSet fs("mail-edge", base::FlagSet::OnError::kReturn);
  fs.StringVar(&c.smtp_addr, "smtp-addr", EnvOr("ZOLMER_MAIL_SMTP_ADDR", ":2525"),
               "SMTP listen address");
  fs.StringVar(&c.health_addr, "health-addr", EnvOr("ZOLMER_MAIL_HEALTH_ADDR", ":8082"),
               "private health listen address");
  fs.StringVar(&c.domain, "domain", base::Getenv("ZOLMER_MAIL_DOMAIN"),
               "accepted recipient domain");
  fs.StringVar(&c.bridge_url, "bridge-url", EnvOr("ZOLMER_MAIL_BRIDGE_URL", "http://control:9000"),
               "private Zolmer control-plane URL");
  fs.StringVar(&c.tls_cert_file, "tls-cert", base::Getenv("ZOLMER_MAIL_TLS_CERT_FILE"),
               "optional PEM certificate for STARTTLS");
  fs.StringVar(&c.tls_key_file, "tls-key", base::Getenv("ZOLMER_MAIL_TLS_KEY_FILE"),
               "optional PEM private key for STARTTLS");
  fs.IntVar(&c.max_message_bytes, "max-message-bytes",
            EnvInt("ZOLMER_MAIL_MAX_MESSAGE_BYTES", 10485760), "maximum SMTP message size");
  fs.IntVar(&c.max_connections, "max-connections", EnvInt("ZOLMER_MAIL_MAX_CONNECTIONS", 100),
            "maximum concurrent SMTP connections");
  fs.IntVar(&c.connections_per_minute, "connections-per-minute",
            EnvInt("ZOLMER_MAIL_CONNECTIONS_PER_MINUTE", 120), "per-source-IP connection budget");
  fs.DurationVar(&c.io_timeout, "io-timeout", EnvDuration("ZOLMER_MAIL_IO_TIMEOUT", seconds(120)),
                 "SMTP read/write timeout");
  fs.DurationVar(&c.bridge_timeout, "bridge-timeout",
                 EnvDuration("ZOLMER_MAIL_BRIDGE_TIMEOUT", seconds(10)),
                 "control-plane request timeout");
  if (auto parsed = fs.Parse(args); !parsed) return base::Fail(parsed.error());
  // Words left over after the flags are an error, so a mistyped flag does not pass unnoticed.
  if (!fs.Args().empty()) {
    std::string rest;
    for (const auto& a : fs.Args()) rest += (rest.empty() ? "" : " ") + a;
    return base::Fail(Edgef("unexpected arguments: " + rest));
  }
  // The token is read from the environment alone; there is no flag for it.
  c.ingest_token = base::Getenv("ZOLMER_MAIL_INGEST_TOKEN");
  return c;
}

// Expects a name already in lower case without its final dot, as Edge::New prepares it; capital
// letters are refused. "mail.example.test" passes, "localhost" fails for having a single label.
bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 253 || d.find("..") != std::string_view::npos) return false;
  if (base::IPAddr::Parse(d)) return false;
  auto labels = base::Split(d, ".");
  if (labels.size() < 2) return false;
  for (auto label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char ch : label) {
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    }
  }
  return true;
}

// Works in three steps: normalise, check, build. The first failed check is the one reported, and
// no file is read before all the ranges are known to hold.
base::Result<std::unique_ptr<Edge>> Edge::New(Config c) {
  using namespace std::chrono;
  // " Mail.Example.Test. " becomes "mail.example.test". Just one final dot is dropped, so a name
  // ending in two still fails the check.
  c.domain = base::ToLowerASCII(base::TrimSpace(c.domain));
  if (c.domain.ends_with('.')) c.domain.pop_back();
  c.bridge_url = std::string(base::TrimSpace(c.bridge_url));
  while (c.bridge_url.ends_with('/')) c.bridge_url.pop_back();
  if (c.smtp_addr.empty() || c.health_addr.empty()) {
    return base::Fail(Edgef("SMTP and health listen addresses are required"));
  }
  if (!ValidDomain(c.domain))
    return base::Fail(Edgef("ZOLMER_MAIL_DOMAIN must be a valid hostname"));
  if (c.ingest_token.size() < 32) {
    return base::Fail(Edgef("ZOLMER_MAIL_INGEST_TOKEN must contain at least 32 characters"));
  }
  // The upper limit is 50 MiB: 50 * 1024 * 1024 = 52428800.
  if (c.max_message_bytes < 1 || c.max_message_bytes > 52428800) {
    return base::Fail(Edgef("max message bytes must be between 1 and 52428800"));
  }
  if (c.max_connections < 1 || c.max_connections > 10000) {
    return base::Fail(Edgef("max connections must be between 1 and 10000"));
  }
  if (c.connections_per_minute < 1 || c.connections_per_minute > 100000) {
    return base::Fail(Edgef("per-IP connection budget must be between 1 and 100000"));
  }
  if (c.io_timeout < seconds(10) || c.io_timeout > minutes(30)) {
    return base::Fail(Edgef("I/O timeout must be between 10s and 30m"));
  }
  if (c.bridge_timeout < seconds(1) || c.bridge_timeout > seconds(60)) {
    return base::Fail(Edgef("bridge timeout must be between 1s and 1m"));
  }
  // The two sides differ exactly when one file is named and the other is not.
  if (c.tls_cert_file.empty() != c.tls_key_file.empty()) {
    return base::Fail(Edgef("TLS certificate and key must be configured together"));
  }
  auto bridge = BridgeClient::New(c.bridge_url, c.ingest_token, c.bridge_timeout);
  if (!bridge) return base::Fail(base::Error::Prefix("mail-edge", bridge.error()));
  // Stays null without a certificate, and STARTTLS is then logged as off.
  std::shared_ptr<net::TlsContext> tls;
  if (!c.tls_cert_file.empty()) {
    auto ctx = net::TlsContext::NewServer(
        {.cert_chain_file = c.tls_cert_file, .key_file = c.tls_key_file});
    if (!ctx) {
      return base::Fail(base::Error::Prefix("mail-edge: load STARTTLS certificate", ctx.error()));
    }
    tls = *ctx;
  }
  std::unique_ptr<Edge> edge(new Edge(c));
  edge->bridge_ = std::move(*bridge);
  // The backend gets a bare pointer to the bridge, so bridge_ has to be set first and must not be
  // replaced while the backend is in use.
  edge->backend_ = std::make_unique<EdgeBackend>(
      SessionSettings{c.domain, c.max_message_bytes, edge->bridge_.get()});
  edge->smtp_ = std::make_unique<smtp::Server>(
      smtp::ServerConfig{
          .domain = c.domain,
          .max_message_bytes = c.max_message_bytes,
          .max_recipients = 1,
          .max_line_bytes = 2000,
          .io_timeout = c.io_timeout,
          .tls = tls,
          .error_log =
              [](std::string_view line) {
                LogRecord("WARN", "SMTP protocol error", {{"detail", std::string(line)}});
              }},
      *edge->backend_);
  // Both values fit an int, as the checks above cap them at 10000 and 100000.
  edge->gate_ = std::make_unique<ConnectionGate>(static_cast<int>(c.max_connections),
                                                 static_cast<int>(c.connections_per_minute));
  return edge;
}

Edge::~Edge() = default;

// /healthz answers without asking anyone and shows only that the process serves requests; /readyz
// asks the control plane each time. The returned handler shares ownership of the mux, but the
// /readyz route holds a plain this, so the Edge must outlive it.
http::Handler Edge::HealthHandler() {
  auto mux = std::make_shared<http::ServeMux>();
  // On false the 405 answer has already been written, and the caller must return without writing
  // more.
  auto methods = [](http::Request& r, http::ResponseWriter& w) -> net::Task<bool> {
    if (r.method == "GET" || r.method == "HEAD") co_return true;
    w.header().Set("Allow", "GET, HEAD");
    co_await http::Error(w, "method not allowed", 405);
    co_return false;
  };
  mux->Handle("/healthz", [methods](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    if (!co_await methods(r, w)) co_return;
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    co_await w.Write("ok\n");
  });
  mux->Handle("/readyz",
              [this, methods](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
                if (!co_await methods(r, w)) co_return;
                w.header().Set("Cache-Control", "no-store");
                BridgeClient* bridge = bridge_.get();
                // Ready blocks inside libcurl for up to the bridge timeout, so it goes through
                // net::Blocking and the coroutine waits for the result instead of holding up the
                // event loop.
                auto ready = co_await net::Blocking([bridge] { return bridge->Ready(); });
                if (!ready) {
                  co_await http::Error(w, "bridge unavailable", 503);
                  co_return;
                }
                w.header().Set("Content-Type", "text/plain; charset=utf-8");
                co_await w.Write("ready\n");
              });
  return [mux](http::Request& r, http::ResponseWriter& w) { return mux->Serve(r, w); };
}

// Blocks until the service has stopped. Both ports are opened before anything is served, so an
// address in use is reported at once. The one thread in io.run() runs the coroutines below, which
// is why stopping and first_error need no lock.
base::Result<void> Edge::ListenAndServe() {
  asio::io_context io;
  auto smtp_listener = net::ListenTCP(io.get_executor(), config_.smtp_addr);
  if (!smtp_listener)
    return base::Fail(base::Error::Prefix("mail-edge: listen SMTP", smtp_listener.error()));
  auto health_listener = net::ListenTCP(io.get_executor(), config_.health_addr);
  if (!health_listener) {
    (*smtp_listener)->Close();
    return base::Fail(base::Error::Prefix("mail-edge: listen health", health_listener.error()));
  }
  // Read now because the SMTP listener is moved into the gate below. The log then shows the
  // address in use, not the configured text.
  const std::string smtp_addr = (*smtp_listener)->Address();
  const std::string health_addr = (*health_listener)->Address();
  auto gated = GateListener(std::move(*smtp_listener), *gate_);
  auto health = http::Server::New(HealthHandler(), {.read_header_timeout = std::chrono::seconds(3),
                                                    .idle_timeout = std::chrono::seconds(30),
                                                    .body_read_timeout = std::chrono::seconds(5),
                                                    .read_timeout = std::chrono::seconds(5),
                                                    .write_timeout = std::chrono::seconds(5)});
  std::optional<base::Error> first_error;
  bool stopping = false;
  // Counts open sessions. Each session coroutine holds its own share of the counter.
  auto sessions = std::make_shared<std::atomic<int>>(0);
  asio::steady_timer drained(io, asio::steady_timer::time_point::max());

  // A short wait that hands the loop back, so sessions can make progress while stop polls their
  // count.
  auto pause = [&]() -> net::Task<void> {
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  };
  auto stop = [&](std::optional<base::Error> cause) -> net::Task<void> {
    // Later calls return here, so a signal during the drain does not start a second one. The flag
    // is set before the listeners close, because closing makes the accept loop fail, and that loop
    // reads the flag to tell a wanted end from an error.
    if (stopping) co_return;
    stopping = true;
    if (cause && !first_error) first_error = cause;
    // Fixed before the health server shuts down, so time spent there comes off the sessions'
    // share: with a period of 10 s and 2 s used by the health server, sessions have 8 s left.
    const auto deadline = std::chrono::steady_clock::now() + drain_period_;
    gated->Close();
    co_await health->Shutdown(drain_period_);
    // Open sessions may finish their dialogue until the deadline; then they are told that the
    // service shuts down. A session waiting for the control plane gets its answer first (the
    // bridge timeout bounds it), so no message is taken over without the client learning it.
    while (sessions->load() > 0 && std::chrono::steady_clock::now() < deadline) co_await pause();
    // The wait after this has no deadline: the loop must not stop while a session is still
    // running.
    if (sessions->load() > 0) smtp_->CloseSessions();
    while (sessions->load() > 0) co_await pause();
    io.stop();
  };

  asio::co_spawn(
      io,
      [&]() -> net::Task<void> {
        for (;;) {
          auto conn = co_await gated->Accept();
          if (!conn) {
            if (!stopping) {
              // Started as a coroutine of its own and not awaited, so the accept loop can end
              // while the drain goes on.
              asio::co_spawn(io, stop(base::Error::Prefix("SMTP server", conn.error())),
                             asio::detached);
            }
            co_return;
          }
          // Counted before the session starts, so stop cannot see zero between accepting a
          // connection and serving it.
          sessions->fetch_add(1);
          asio::co_spawn(
              io,
              [this, sessions, c = std::move(*conn)]() mutable -> net::Task<void> {
                co_await smtp_->ServeConn(std::move(c));
                sessions->fetch_sub(1);
              },
              asio::detached);
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> net::Task<void> {
        auto served = co_await health->Serve(**health_listener);
        if (!served && !stopping) {
          asio::co_spawn(io, stop(base::Error::Prefix("health server", served.error())),
                         asio::detached);
        }
      },
      asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // ec is set when the wait is cancelled, which must not count as a request to stop. The wait is
    // armed once, so a second signal does not shorten the drain.
    if (!ec) asio::co_spawn(io, stop(std::nullopt), asio::detached);
  });
  {
    std::lock_guard lock(stop_mu_);
    stop_ = [&io, &stop] {
      // Stop may run on another thread, so it only posts; the coroutine itself starts on the loop,
      // where the plain variables it uses belong.
      asio::post(io, [&io, &stop] { asio::co_spawn(io, stop(std::nullopt), asio::detached); });
    };
    // A Stop that came before stop_ was set found nothing to call and left only its mark, which is
    // acted on here. The call under the lock just posts and does not wait.
    if (stop_requested_) stop_();
  }
  LogRecord("INFO", "mail edge ready",
            {{"smtp_addr", smtp_addr},
             {"health_addr", health_addr},
             {"domain", config_.domain},
             {"starttls", smtp_->config().tls ? "true" : "false"}});
  io.run();
  {
    std::lock_guard lock(stop_mu_);
    // The function refers to io and stop, which end with this call, so a later Stop must find it
    // empty.
    stop_ = nullptr;
  }
  signals.cancel();
  // Stays empty after a signal or Stop, which makes those a success; only a failed listener sets
  // it.
  if (first_error) return base::Fail(base::Error::Prefix("mail-edge", *first_error));
  return {};
}

// Returns at once without waiting for the drain. The mark is not cleared afterwards, so a
// ListenAndServe that begins after Stop opens its ports and then shuts down straight away.
void Edge::Stop() {
  std::lock_guard lock(stop_mu_);
  stop_requested_ = true;
  if (stop_) stop_();
}

base::Result<void> Main(const std::vector<std::string>& args) {
  auto config = ParseConfig(args);
  if (!config) return base::Fail(config.error());
  auto edge = Edge::New(std::move(*config));
  if (!edge) return base::Fail(edge.error());
  return (*edge)->ListenAndServe();
}

}  // namespace zolmer::mailedge
