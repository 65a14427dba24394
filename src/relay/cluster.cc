/*
 * Lets relays share public names and TCP ports through a directory of leases, and passes traffic
 * that reaches one relay on to the relay holding the lease. SessionLeases claims, renews and
 * releases the leases of one agent session and closes that session when a renewal shows that a
 * lease has moved. NewHopForwarder sends HTTP requests to the holder; TCP connections travel over
 * a WebSocket from RouteClusterTCPConnection to the holder's InternalTCPHandler. Both hops carry
 * the sending relay's id and a shared token, and neither is forwarded a second time.
 */
#include "relay/cluster.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "base/env.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/beast_head.h"
#include "http/reverse_proxy.h"
#include "mux/session.h"
#include "net/accept_loop.h"
#include "net/blocking.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/timeout.h"
#include "net/tls.h"
#include "net/udp.h"
#include "net/websocket.h"
#include "net/websocket_accept.h"
#include "relay/ports.h"
#include "relay/public.h"

namespace zolmer::relay {

namespace asio = boost::asio;
namespace routing = platform::routing;

namespace {

// Set on the HTTP hop and on the TCP hop alike: the id of the sending relay, and the token that
// both sides must have in common.
constexpr std::string_view kHopHeader = "X-Zolmer-Relay-Hop";
constexpr std::string_view kTokenHeader = "X-Zolmer-Cluster-Token";
// A holder that does not answer within this time counts as gone.
constexpr auto kHopDialTimeout = std::chrono::seconds(10);

std::int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

base::Time TimeOf(Clock::time_point t) { return base::Time::FromSystem(t); }

std::string ErrText(const std::optional<base::Error>& err) {
  return err ? err->message() : std::string("<nil>");
}

// The directory's calls may block (a database): they run on the blocking pool, unless the
// directory said it never blocks.
template <typename F>
net::Task<std::invoke_result_t<F&>> Dir(const ClusterConfig& c, F fn) {
  // The functions passed in capture locals of their callers by reference. That holds because the
  // callers await the result before they go on.
  if (c.directory_never_blocks) co_return fn();
  co_return co_await net::Blocking(std::move(fn));
}

// Whether the hop headers of a request name another relay of this cluster.
bool ValidHop(const Relay& relay, const http::Request& r) {
  const std::string hop(base::TrimSpace(r.header.Get(kHopHeader)));
  const std::string& token = relay.cluster_token();
  // An empty configured token has to refuse, or a request without the token header would match it.
  // The relay's own id is refused too, so a hop that comes back to its sender is not accepted.
  if (hop.empty() || hop == relay.cluster().relay_id || token.empty()) return false;
  return base::ConstantTimeEqual(r.header.Get(kTokenHeader), token);
}

// A port number written the one canonical way: 1 to 65535, digits only, no leading zero.
std::optional<int> CanonicalPort(std::string_view s) {
  // Five digits at most keep `v` within 99999, so it cannot overflow. "70000" gets through the
  // loop and fails the range check; "080" fails here on its first digit.
  if (s.empty() || s.size() > 5 || s.front() == '0') return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

// --- leases of one agent session ---

SessionLeases::SessionLeases(Relay& relay, std::weak_ptr<mux::Session> session,
                             std::string account_id, std::string session_id)
    : relay_(relay),
      session_(std::move(session)),
      account_id_(std::move(account_id)),
      session_id_(std::move(session_id)) {}

base::Time SessionLeases::Expiry() const {
  return TimeOf(relay_.Now()) + relay_.cluster().lease_time;
}

net::Task<SessionLeases::NameClaim> SessionLeases::ClaimName(const std::string& name) {
  const ClusterConfig& c = relay_.cluster();
  routing::Lease lease{.name = name,
                       .relay_id = c.relay_id,
                       .internal_url = c.internal_url,
                       .account_id = account_id_,
                       .session_id = session_id_,
                       .expires_at = Expiry()};
  const base::Time now = TimeOf(relay_.Now());
  auto claim = co_await Dir(c, [&] { return c.directory->Claim(lease, now); });
  if (!claim || !claim->held) {
    // A directory error is answered like a refusal. The log tells them apart: an error leaves the
    // owner empty, a refusal names the relay that holds the lease.
    std::optional<base::Error> err;
    std::string owner;
    NameClaim out;
    if (!claim) {
      err = claim.error();
    } else {
      owner = claim->lease.relay_id;
      // Tells the caller that another session of the same account has the name. Two sessions
      // without an account id are not taken for one account.
      out.holder_is_ours = !account_id_.empty() && claim->lease.account_id == account_id_;
    }
    base::Logf("relay: route {} lease denied (owner={} err={})", base::Quote(name), owner,
               ErrText(err));
    co_return out;
  }
  // Only names on this list are renewed, so a name goes on it once the directory has confirmed the
  // lease.
  names_.push_back(name);
  co_return NameClaim{.held = true};
}

net::Task<std::optional<int>> SessionLeases::ClaimPort(const std::string& route,
                                                       const std::string& name,
                                                       bool& holder_is_ours) {
  // Expects `name` to be claimed already. When no port can be had, the name's lease is released
  // and forgotten as well, so that it is not renewed for a tunnel without a port.
  holder_is_ours = false;
  const ClusterConfig& c = relay_.cluster();
  const PortRange range = relay_.registry().ports().range();
  routing::TCPLease lease{.port = 0,
                          .name = name,
                          .relay_id = c.relay_id,
                          .internal_url = c.internal_url,
                          .account_id = account_id_,
                          .session_id = session_id_,
                          .expires_at = Expiry()};
  const base::Time now = TimeOf(relay_.Now());
  auto claim =
      co_await Dir(c, [&] { return c.directory->ClaimTCP(lease, range.min, range.max, now); });
  if (!claim || !claim->held) {
    std::optional<base::Error> err;
    std::string owner;
    int port = 0;
    if (!claim) {
      err = claim.error();
    } else {
      owner = claim->lease.relay_id;
      port = claim->lease.port;
      holder_is_ours = !account_id_.empty() && claim->lease.account_id == account_id_;
    }
    base::Logf("relay: no cluster TCP port for route {} (owner={} port={} err={})",
               base::Quote(route), owner, port, ErrText(err));
    (void)co_await Dir(c, [&] { return c.directory->Release(name, c.relay_id, session_id_); });
    std::erase(names_, name);
    co_return std::nullopt;
  }
  // Keeps the lease the directory returned, not the one sent: the request went out with port 0,
  // and the port to renew and release is known only from the answer.
  tcp_[name] = claim->lease;
  co_return claim->lease.port;
}

void SessionLeases::Publish(const std::string& name, std::shared_ptr<Tunnel> tunnel) {
  // RouteClusterTCPConnection relies on this time when the directory cannot be read; Renew moves
  // it forward.
  tunnel->lease_expires_ns = Nanos(relay_.Now()) + relay_.cluster().lease_time.count();
  tunnels_[name] = std::move(tunnel);
}

void SessionLeases::StartRenewer(const asio::any_io_executor& strand) {
  // An asio timer must not be used from two threads at once, so Stop has to run on this same
  // strand.
  asio::co_spawn(strand, Renew(), asio::detached);
}

void SessionLeases::Stop() {
  // The flag is set before the cancel because Renew checks it when its wait returns. During a
  // directory call there is no wait to cancel; the check after that call then ends the loop.
  stopped_ = true;
  if (timer_) timer_->cancel();
}

net::Task<void> SessionLeases::Renew() {
  // Keeps this object alive while the detached coroutine runs. The agent session is held only
  // weakly, so the renewer does not keep it from going away.
  auto self = shared_from_this();
  const ClusterConfig& c = relay_.cluster();
  auto close_session = [this] {
    if (auto s = session_.lock()) s->Close();
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer_ = &timer;
  // The timer lives in this coroutine, so the pointer to it is cleared on every way out; otherwise
  // a later Stop would cancel a destroyed timer.
  struct Forget {
    SessionLeases* leases;
    ~Forget() { leases->timer_ = nullptr; }
  } forget{this};
  while (!stopped_) {
    timer.expires_after(c.renew_every);
    // as_tuple hands back a cancelled wait as a value instead of throwing. The value is dropped,
    // since the checks below decide whether to go on.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto session = session_.lock();
    if (stopped_ || !session || session->IsClosed()) co_return;
    // Let go before the directory calls, so that a slow directory does not prolong the session's
    // life.
    session.reset();
    // A copy, because ClaimName, ClaimPort or Release may change names_ while a directory call
    // below is awaited.
    const std::vector<std::string> names = names_;
    for (const auto& name : names) {
      const base::Time expiry = Expiry();
      auto renewed = co_await Dir(
          c, [&] { return c.directory->Renew(name, c.relay_id, session_id_, expiry); });
      if (stopped_) co_return;
      // An error proves nothing about ownership: the old expiry stays, the name's port is skipped
      // too, and both are tried again in the next round. Only a definite "no" from the directory
      // closes the session.
      if (!renewed) {
        base::Logf("relay: lease renewal for {} failed: {}", base::Quote(name),
                   renewed.error().message());
        continue;
      }
      if (!*renewed) {
        base::Logf("relay: deterministic ownership for {} moved; closing stale agent session",
                   base::Quote(name));
        close_session();
        co_return;
      }
      // The tunnel gets the very expiry the directory accepted, so the local copy does not outlast
      // the lease. A name claimed but not yet published has no tunnel here.
      if (auto t = tunnels_.find(name); t != tunnels_.end()) {
        t->second->lease_expires_ns = expiry.UnixNano();
      }
      auto tcp = tcp_.find(name);
      if (tcp == tcp_.end()) continue;
      // The number is copied because the entry may be erased by Release during the call.
      const int port = tcp->second.port;
      auto tcp_renewed = co_await Dir(
          c, [&] { return c.directory->RenewTCP(port, c.relay_id, session_id_, expiry); });
      if (stopped_) co_return;
      if (!tcp_renewed) {
        base::Logf("relay: TCP lease renewal for port {} failed: {}", port,
                   tcp_renewed.error().message());
        continue;
      }
      if (!*tcp_renewed) {
        base::Logf("relay: TCP port {} ownership moved; closing stale agent session", port);
        close_session();
        co_return;
      }
    }
  }
}

net::Task<bool> SessionLeases::Release(const std::string& name) {
  const ClusterConfig& c = relay_.cluster();
  (void)co_await Dir(c, [&] { return c.directory->Release(name, c.relay_id, session_id_); });
  // Outlives the map entry, since the port is looked up once more after the entry is gone.
  std::optional<int> port;
  if (auto tcp = tcp_.find(name); tcp != tcp_.end()) {
    port = tcp->second.port;
    (void)co_await Dir(c, [&] { return c.directory->ReleaseTCP(*port, c.relay_id, session_id_); });
    tcp_.erase(tcp);
  }
  std::erase(names_, name);
  tunnels_.erase(name);
  // Whoever holds the name, or this name's port, now serves it.
  const base::Time now = TimeOf(relay_.Now());
  auto holder = co_await Dir(c, [&] { return c.directory->Lookup(name, now); });
  // This session's own lease may still be found if its release failed, so only a different session
  // id counts as a new holder.
  if (holder && holder->has_value() && (*holder)->session_id != session_id_) co_return true;
  if (!port) co_return false;
  auto port_holder = co_await Dir(c, [&] { return c.directory->LookupTCP(*port, now); });
  // The port may have gone to an unrelated name in the meantime; that is no successor of this one.
  co_return port_holder && port_holder->has_value() && (*port_holder)->name == name &&
      (*port_holder)->session_id != session_id_;
}

// --- the HTTP hop ---

namespace {

// Travels with the request under kHopKey: the forwarder sets it, and the proxy's callbacks for
// dialling, pooling, rewriting and errors read it.
struct Hop {
  base::URL target;  // the holder's internal URL
  std::string holder;
  std::string name;
};
// Only the address matters, as a unique key; the value is not read.
const char kHopKey = 0;

// Leaves exactly one slash at the seam: "/a/" with "/b" and "/a" with "b" both give "/a/b". An
// empty first part with "/b" gives "/b".
std::string JoinPaths(std::string_view a, std::string_view b) {
  const bool slash_a = a.ends_with('/');
  const bool slash_b = b.starts_with('/');
  if (slash_a && slash_b) return std::string(a) + std::string(b.substr(1));
  if (!slash_a && !slash_b) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

}  // namespace

HopForwarder NewHopForwarder(Relay& relay) {
  http::ReverseProxy::Options opts;
  opts.dial = [](http::Request& r) -> net::Task<base::Result<std::unique_ptr<net::Stream>>> {
    const Hop* hop = r.Value<Hop>(&kHopKey);
    if (hop == nullptr) co_return base::Fail("relay: no hop target");
    const bool secure = hop->target.scheme == "https";
    std::string port = hop->target.Port();
    if (port.empty()) port = secure ? "443" : "80";
    const std::string hostname = hop->target.Hostname();
    auto conn = co_await net::WithTimeout(kHopDialTimeout,
                                          net::DialTCP(base::JoinHostPort(hostname, port)));
    if (!conn || !secure) co_return conn;
    // Built at the first https hop and shared by the later ones; a local static is initialised
    // once even when several threads get here together.
    static const auto tls = net::TlsContext::NewClient(net::TlsClientConfig{.alpn = {"http/1.1"}});
    if (!tls) co_return base::Fail(tls.error());
    auto stream = co_await net::TlsClient(std::move(*conn), *tls, hostname);
    if (!stream) co_return base::Fail(stream.error());
    co_return std::unique_ptr<net::Stream>(std::move(*stream));
  };
  // Connections are pooled by scheme and host, not by public name, so names held by the same relay
  // share them. The target's path is left out because the director writes it into the request
  // itself.
  opts.pool_key = [](const http::Request& r) {
    const Hop* hop = r.Value<Hop>(&kHopKey);
    return hop == nullptr ? std::string() : hop->target.scheme + "://" + hop->target.host;
  };
  opts.director = [&relay](http::Request& out) {
    const Hop* hop = out.Value<Hop>(&kHopKey);
    if (hop == nullptr) return;
    const std::string path = out.raw_path.empty() ? std::string("/") : out.raw_path;
    out.raw_path = JoinPaths(hop->target.EscapedPath(), path);
    // With either query empty, joining them plainly avoids a stray "&".
    if (hop->target.raw_query.empty() || out.raw_query.empty()) {
      out.raw_query = hop->target.raw_query + out.raw_query;
    } else {
      out.raw_query = hop->target.raw_query + "&" + out.raw_query;
    }
    // out.host stays the Host the client sent: the holder routes on it.
    out.header.Set(kHopHeader, relay.cluster().relay_id);
    out.header.Set(kTokenHeader, relay.cluster().token);
  };
  // A failed hop is counted, logged and answered here, so the forwarder below counts only the hops
  // that worked.
  opts.error_handler = [&relay](http::ResponseWriter& w, http::Request& r,
                                const base::Error& err) -> net::Task<void> {
    const Hop* hop = r.Value<Hop>(&kHopKey);
    relay.telemetry().InternalHop("http", "failed");
    base::Logf("relay: internal hop {} -> {} for {} failed: {}", relay.cluster().relay_id,
               hop ? hop->holder : std::string(), base::Quote(hop ? hop->name : std::string()),
               err.message());
    co_await ServiceUnavailable(w, r, r.host, 502, 0);
  };
  auto proxy = std::make_shared<http::ReverseProxy>(std::move(opts));

  // A result of false means that nothing was written and the request is unchanged, so the caller
  // can still answer it. Copies of this function share one proxy.
  return [&relay, proxy](http::Request& r, http::ResponseWriter& w,
                         const std::string& name) -> net::Task<bool> {
    const ClusterConfig& c = relay.cluster();
    // A request that already came over a hop stops here whatever relay the header names, so two
    // relays that disagree about the holder cannot pass it back and forth.
    if (!c.directory || !r.header.Get(kHopHeader).empty()) co_return false;
    const base::Time now = TimeOf(relay.Now());
    auto found = co_await Dir(c, [&] { return c.directory->Lookup(name, now); });
    if (!found) {
      relay.telemetry().InternalHop("http", "directory_error");
      base::Logf("relay: directory lookup for {} failed: {}", base::Quote(name),
                 found.error().message());
      co_return false;
    }
    if (!found->has_value()) co_return false;
    const routing::Lease& lease = **found;
    // A lease that names this relay is not followed, as the hop would lead straight back here.
    if (lease.relay_id == c.relay_id || lease.internal_url.empty()) co_return false;
    auto u = base::ParseURL(lease.internal_url);
    if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
      base::Logf("relay: invalid internal URL for {}: {}", base::Quote(name),
                 base::Quote(lease.internal_url));
      co_return false;
    }
    r.SetValue(&kHopKey, Hop{std::move(*u), lease.relay_id, name});
    const auto outcome = co_await proxy->Serve(r, w);
    if (outcome != http::ReverseProxy::Outcome::kFailed) {
      relay.telemetry().InternalHop("http", "connected");
    }
    // True even after a failed hop, because the error handler answers that one; the caller must
    // not write a second response.
    co_return true;
  };
}

// --- TCP over the cluster ---

base::Result<std::string> InternalTCPURL(std::string_view internal_url, int port) {
  auto u = base::ParseURL(internal_url);
  if (!u || u->host.empty() || u->has_user) {
    return base::Fail("relay: invalid internal URL " + base::Quote(internal_url));
  }
  std::string scheme;
  if (u->scheme == "http") {
    scheme = "ws";
  } else if (u->scheme == "https") {
    scheme = "wss";
  } else {
    return base::Fail("relay: invalid internal URL scheme " + base::Quote(u->scheme));
  }
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + u->host + path + std::string(kInternalTCPPath) + std::to_string(port);
}

namespace {

net::Task<base::Result<void>> ForwardTCP(Relay& relay, std::unique_ptr<net::Stream> conn,
                                         routing::TCPLease lease) {
  // Closes the client's connection on every way out, including a bad URL or a failed dial.
  struct CloseOnExit {
    net::Stream& s;
    ~CloseOnExit() { s.Close(); }
  } closer{*conn};
  auto url = InternalTCPURL(lease.internal_url, lease.port);
  if (!url) co_return base::Fail(url.error());
  // Stays 0 when the holder gave no HTTP answer at all, which separates a refused handshake from a
  // holder that could not be reached.
  int status = 0;
  net::WebSocketDialConfig config;
  // InternalTCPHandler turns the handshake away with 403 without these two.
  config.headers = {{std::string(kHopHeader), relay.cluster().relay_id},
                    {std::string(kTokenHeader), relay.cluster().token}};
  config.declined_status = &status;
  // The handshake answers 101 or fails: a redirect is never followed.
  auto ws = co_await net::WithTimeout(kHopDialTimeout, net::DialWebSocket(*url, config));
  if (!ws) {
    if (status != 0) {
      if (status >= 300 && status < 400) {
        co_return base::Fail(base::Error::Wrap("owner returned HTTP " + std::to_string(status) +
                                                   ": relay: internal TCP redirects are forbidden",
                                               ws.error()));
      }
      co_return base::Fail(
          base::Error::Prefix("owner returned HTTP " + std::to_string(status), ws.error()));
    }
    co_return base::Fail(ws.error());
  }
  relay.telemetry().InternalHop("tcp", "connected");
  auto piped = co_await net::Pipe(*conn, **ws);
  (*ws)->Close();
  if (piped.error) co_return base::Fail(*piped.error);
  co_return base::Result<void>{};
}

}  // namespace

net::Task<void> RouteClusterTCPConnection(Relay& relay, int port,
                                          std::unique_ptr<net::Stream> conn) {
  Registry& registry = relay.registry();
  const ClusterConfig& c = relay.cluster();
  // Only a candidate: as long as the directory answers, its lease decides who serves the port.
  std::shared_ptr<Tunnel> local = registry.TCPByPort(port);
  const base::Time now = TimeOf(relay.Now());
  auto found = co_await Dir(c, [&] { return c.directory->LookupTCP(port, now); });
  if (!found) {
    // Without the directory a local tunnel is served only until its last known lease runs out,
    // since another relay may hold the port after that. The clock is read again because the failed
    // lookup may have taken a while.
    if (local && local->lease_expires_ns.load() > Nanos(relay.Now())) {
      co_await BridgeTCP(relay, local, std::move(conn));
      co_return;
    }
    relay.telemetry().InternalHop("tcp", "directory_error");
    base::Logf("relay: TCP directory lookup for port {} failed: {}", port, found.error().message());
    conn->Close();
    co_return;
  }
  if (!found->has_value() || (*found)->internal_url.empty()) {
    conn->Close();
    co_return;
  }
  const routing::TCPLease lease = **found;
  if (lease.relay_id == c.relay_id) {
    // The port alone is not enough: the registry may still have the tunnel of an earlier lease, so
    // the name and the session must match too.
    if (local && local->public_name == lease.name && local->lease_session_id == lease.session_id) {
      co_await BridgeTCP(relay, local, std::move(conn));
    } else {
      conn->Close();
    }
    co_return;
  }
  auto hopped = co_await ForwardTCP(relay, std::move(conn), lease);
  if (!hopped) {
    relay.telemetry().InternalHop("tcp", "failed");
    base::Logf("relay: internal TCP hop {} -> {} for {} on port {} failed: {}", c.relay_id,
               lease.relay_id, base::Quote(lease.name), port, hopped.error().message());
  }
}

base::Result<std::function<void()>> StartClusterTCPIngress(Relay& relay,
                                                           const asio::any_io_executor& executor) {
  return StartClusterTCPIngress(relay, executor, base::Getenv("ZOLMER_TCP_PORTS"),
                                base::Getenv("ZOLMER_TCP_BIND"));
}

base::Result<std::function<void()>> StartClusterTCPIngress(Relay& relay,
                                                           const asio::any_io_executor& executor,
                                                           std::string_view ports,
                                                           std::string_view bind_address) {
  const ClusterConfig& c = relay.cluster();
  if (!c.directory || c.relay_id.empty() || c.token.empty()) {
    return base::Fail(
        "relay: clustered TCP ingress requires a route directory and cluster identity");
  }
  auto range = ParseTCPPortRange(ports);
  if (!range) return base::Fail(range.error());
  // Other relays build their hop address from this URL. Trying it with the first port of the range
  // makes a bad one fail at start instead of at the first hop.
  if (auto u = InternalTCPURL(c.internal_url, range->min); !u) return base::Fail(u.error());
  const std::string bind(base::TrimSpace(bind_address));
  // An IPv6 address needs brackets before the port: "::1" gives "[::1]:9000". An empty address
  // gives ":9000".
  const std::string prefix = bind.find(':') != std::string::npos ? "[" + bind + "]:" : bind + ":";
  std::vector<std::shared_ptr<net::Listener>> listeners;
  auto close_all = [](const std::vector<std::shared_ptr<net::Listener>>& ls) {
    for (const auto& l : ls) l->Close();
  };
  for (int port = range->min; port <= range->max; ++port) {
    auto strand = asio::make_strand(executor);
    auto ln = net::ListenTCP(strand, prefix + std::to_string(port));
    if (!ln) {
      // All ports or none: one that cannot be bound closes those bound before it. Their accept
      // loops share ownership of the listeners, so the objects last until the loops have ended.
      close_all(listeners);
      return base::Fail(base::Error::Prefix(
          "relay: bind clustered TCP port " + std::to_string(port), ln.error()));
    }
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    listeners.push_back(shared);
    // The lambda itself is passed, not the coroutine it returns: asio then keeps the captures
    // alive while the loop runs.
    asio::co_spawn(
        strand,
        [&relay, shared, port]() -> net::Task<void> {
          const net::AcceptLoopOptions loop{
              .executors = relay.executors(),
              .log =
                  [port](const base::Error& e, base::Duration) {
                    base::Logf("relay: clustered TCP accept on :{}: {}", port, e.message());
                  },
          };
          const net::ServeAccepted serve = [&relay, port](std::unique_ptr<net::Stream> conn,
                                                          const asio::any_io_executor& where) {
            // Every connection gets a coroutine of its own, so a long transfer does not hold up
            // the accept loop.
            asio::co_spawn(where, RouteClusterTCPConnection(relay, port, std::move(conn)),
                           asio::detached);
          };
          (void)co_await net::AcceptLoop(*shared, loop, serve);
        },
        asio::detached);
  }
  base::Logf("relay: clustered TCP ingress listening on {}{}-{}", prefix, range->min, range->max);
  // Stops the listening only; connections already accepted run on. The function refers to the
  // listeners, not to the relay.
  return std::function<void()>([listeners, close_all] { close_all(listeners); });
}

http::Handler InternalTCPHandler(Relay& relay) {
  return [&relay](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    if (r.method != "GET" || !ValidHop(relay, r)) {
      co_await http::Error(w, "invalid relay hop", 403);
      co_return;
    }
    std::string_view rest = r.path;
    if (rest.starts_with(kInternalTCPPath)) rest.remove_prefix(kInternalTCPPath.size());
    // A path without the expected prefix was left whole above; its leading slash makes it fail
    // here with 400.
    const std::optional<int> port = CanonicalPort(rest);
    if (!port) {
      co_await http::Error(w, "invalid TCP port", 400);
      co_return;
    }
    const ClusterConfig& c = relay.cluster();
    std::shared_ptr<Tunnel> local = relay.registry().TCPByPort(*port);
    // Stays false without a directory or when the lookup fails: unlike RouteClusterTCPConnection,
    // this side does not fall back on the tunnel's local expiry. Nor does it forward, so a TCP hop
    // is at most one relay long.
    bool owned = false;
    if (c.directory) {
      const base::Time now = TimeOf(relay.Now());
      auto found = co_await Dir(c, [&] { return c.directory->LookupTCP(*port, now); });
      owned = found && found->has_value() && (*found)->relay_id == c.relay_id && local &&
              local->public_name == (*found)->name &&
              local->lease_session_id == (*found)->session_id;
    }
    if (!owned) {
      co_await http::Error(w, "TCP route is not owned by this relay", 404);
      co_return;
    }
    // The refusals have to come before this point, because the connection is taken away from `w`
    // here and it can no longer answer.
    auto conn = w.Hijack();
    if (!conn) co_return;
    // The request head has already been read from the connection, so the handshake gets it as an
    // argument.
    auto ws = co_await net::WebSocketAccept(std::move(*conn), http::ToBeastHead(r));
    if (!ws) co_return;  // the WebSocket layer has answered
    co_await BridgeTCP(relay, local, std::move(*ws));
  };
}

}  // namespace zolmer::relay
