#include "relay/session.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "base/hostport.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mux/session.h"
#include "net/timeout.h"
#include "proto/reader.h"
#include "relay/capture.h"
#include "relay/cluster.h"
#include "relay/ports.h"

namespace zolmer::relay {

namespace asio = boost::asio;

namespace {

struct Requested {
  std::vector<std::string> names;              // normal form, in order, repeats kept
  std::map<std::string, proto::Route> routes;  // the last route of each name
};

Requested RequestedRoutes(const proto::Register& reg) {
  Requested out;
  for (const auto& r : reg.routes) {
    std::string name = base::ToLowerASCII(base::TrimSpace(r.name));
    if (name.empty()) continue;
    out.names.push_back(name);
    out.routes[name] = r;
  }
  return out;
}

net::Task<void> Answer(mux::Stream& stream, const proto::RegisterAck& ack) {
  (void)co_await stream.Write(proto::Encode(ack));
}

proto::RegisterAck Refusal(std::string error, bool retryable = false, std::int64_t after_ms = 0) {
  proto::RegisterAck ack;
  ack.error = std::move(error);
  ack.retryable = retryable;
  ack.retry_after_ms = after_ms;
  if (retryable) ack.relay_hints = ConfiguredRelayHints();
  return ack;
}

// Applies the health reports of one agent-opened stream until it ends.
net::Task<void> ReadHeartbeats(
    std::unique_ptr<mux::Stream> stream,
    std::shared_ptr<const std::map<std::string, std::shared_ptr<Tunnel>>> published,
    std::shared_ptr<std::atomic<int>> readers) {
  struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_sub(1); }
  } done{*readers};
  proto::MessageReader reader(*stream);
  while (true) {
    auto hb = co_await reader.ReadHeartbeat();
    if (!hb) break;
    for (const auto& [name, t] : *published) {
      auto it = hb->health.find(t->route);
      if (it == hb->health.end()) continue;
      t->healthy = it->second ? 1 : 0;
      t->got_heartbeat = 1;
    }
  }
  stream->Close();
}

// Accepts the session's first stream into `first` and reads the registration from it.
net::Task<base::Result<proto::Register>> AcceptRegistration(mux::Session& session,
                                                            std::unique_ptr<mux::Stream>& first) {
  auto stream = co_await session.Accept();
  if (!stream) co_return base::Fail(stream.error());
  first = std::move(*stream);
  proto::MessageReader reader(*first);
  co_return co_await reader.ReadRegister();
}

// Closes a raw route's public sockets and gives its port back.
void ReleasePort(Registry& registry, Tunnel& t) {
  std::shared_ptr<RawPort> raw = t.raw.exchange(nullptr);
  if (!raw) return;
  raw->Close();
  registry.ports().Free(raw->port);
}

}  // namespace

std::optional<std::string> RouteNameProblem(std::string_view name, bool udp) {
  constexpr std::size_t kMaxHeaderName = 254;  // what an agent reads before the newline
  constexpr std::size_t kMaxLabel = 63;
  const std::string_view prefix = udp ? "udp:" : "";
  if (prefix.size() + name.size() > kMaxHeaderName) {
    return "longer than " + std::to_string(kMaxHeaderName - prefix.size()) + " bytes";
  }
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0) return std::string("empty label");
      if (label > kMaxLabel) return "label longer than " + std::to_string(kMaxLabel) + " bytes";
      label = 0;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return base::Quote(name.substr(i, 1)) + " cannot be part of a host name";
    ++label;
  }
  return std::nullopt;
}

std::string ConnectionIP(std::string_view remote) {
  if (auto hp = base::SplitHostPort(remote)) return hp->host;
  while (!remote.empty() && remote.front() == '[') remote.remove_prefix(1);
  while (!remote.empty() && remote.back() == ']') remote.remove_suffix(1);
  return std::string(remote);
}

net::Task<void> Register(Relay& relay, std::shared_ptr<mux::Session> session, std::string remote) {
  Registry& registry = relay.registry();
  Telemetry& telemetry = relay.telemetry();
  const auto start = std::chrono::steady_clock::now();
  bool registered = false;
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } report_failure{[&] {
    if (!registered) {
      telemetry.AgentRegistration("error", std::chrono::steady_clock::now() - start);
    }
  }};

  auto conn_id = NewLeaseSessionID();
  if (!conn_id) {
    base::Logf("relay: connection identity allocation failed remote={} error={}", remote,
               conn_id.error().message());
    session->Close();
    co_return;
  }
  // From the session's start to a complete registration is bounded in time: a peer that never
  // registers must not hold a session.
  std::unique_ptr<mux::Stream> first;
  auto reg = co_await net::WithTimeout(kRegisterTimeout, AcceptRegistration(*session, first));
  if (!first) {
    session->Close();
    co_return;
  }
  mux::Stream& control = *first;
  if (!reg) {
    base::Logf("relay: bad registration connection_id={} remote={} error={}", *conn_id, remote,
               base::Quote(reg.error().message()));
    control.Close();
    session->Close();
    co_return;
  }
  auto close_all = [&] {
    control.Close();
    session->Close();
  };
  if (auto valid = proto::ValidateRegister(*reg); !valid) {
    proto::RegisterAck ack = proto::NewRegisterAck();
    ack.error = valid.error().message();
    co_await Answer(control, ack);
    close_all();
    co_return;
  }
  if (relay.IsDraining()) {
    co_await Answer(control, Refusal("relay is draining; reconnecting elsewhere", true, 1000));
    close_all();
    co_return;
  }
  const Requested requested = RequestedRoutes(*reg);
  for (const auto& [name, r] : requested.routes) {
    if (auto problem = RouteNameProblem(name, r.udp)) {
      base::Logf("relay: bad route name connection_id={} remote={} route={} error={}", *conn_id,
                 remote, base::Quote(name), *problem);
      co_await Answer(control,
                      Refusal("invalid route name " + base::Quote(name) + ": " + *problem));
      close_all();
      co_return;
    }
  }
  auto reservation = registry.ReserveCapacity(static_cast<std::int64_t>(requested.names.size()));
  if (!reservation) {
    co_await Answer(control, Refusal("relay capacity reached; reconnecting elsewhere", true, 2000));
    close_all();
    telemetry.AdmissionDecision("registration_shed");
    co_return;
  }
  Authorization auth =
      co_await relay.authorizer().Authorize(reg->token, requested.names, ConnectionIP(remote));
  if (!auth.allowed) {
    std::string reason = auth.reason.empty() ? "not authorized to publish" : auth.reason;
    base::Logf("relay: agent rejected connection_id={} remote={} reason={}", *conn_id, remote,
               reason);
    co_await Answer(control, Refusal(reason, auth.retryable, auth.retryable ? 5000 : 0));
    close_all();
    co_return;
  }
  std::vector<std::string> granted;
  for (const auto& [route, name] : auth.names) granted.push_back(name);
  if (!auth.account_id.empty() && relay.account_guard()) {
    GuardAnswer guard = co_await relay.account_guard()(auth.account_id);
    if (guard.blocked) {
      co_await relay.authorizer().Release(auth.account_id, granted);
      co_await Answer(control, Refusal(guard.reason, guard.retryable, guard.retryable ? 5000 : 0));
      close_all();
      co_return;
    }
  }

  // File one tunnel per granted route.
  auto executor = co_await asio::this_coro::executor;
  std::map<std::string, std::int64_t> ack_ports;
  auto published = std::make_shared<std::map<std::string, std::shared_ptr<Tunnel>>>();
  std::vector<std::string> published_names;
  // On a clustered relay every name, and the port of every raw route, is leased first.
  std::shared_ptr<SessionLeases> leases;
  if (relay.clustered()) {
    leases = std::make_shared<SessionLeases>(relay, session, auth.account_id, *conn_id);
  }
  // Names granted for routes that then could not be published go back to the authorizer at
  // once, unless another live session of the workspace serves them.
  std::vector<std::string> unused;
  auto skip = [&](const std::string& name, bool held_by_ours) {
    if (held_by_ours) return;
    if (auto holder = registry.Lookup(name);
        holder && holder->session != session && !holder->SessionClosed()) {
      return;
    }
    unused.push_back(name);
  };
  for (const auto& [route, name] : auth.names) {
    auto rit = requested.routes.find(route);
    if (rit == requested.routes.end()) continue;
    const proto::Route& r = rit->second;
    if (leases) {
      const SessionLeases::NameClaim claim = co_await leases->ClaimName(name);
      if (!claim.held) {
        skip(name, claim.holder_is_ours);
        continue;
      }
    }
    auto t = std::make_shared<Tunnel>();
    t->session = session;
    t->route = route;
    t->target = r.target;
    t->remote = remote;
    t->account_id = auth.account_id;
    t->public_name = name;
    t->lease_session_id = *conn_id;
    t->dev = r.dev;
    t->since = relay.Now();
    if ((r.tcp || r.udp) && leases) {
      bool port_held_by_ours = false;
      auto port = co_await leases->ClaimPort(route, name, port_held_by_ours);
      if (!port) {
        skip(name, port_held_by_ours);
        continue;
      }
      t->tcp = r.tcp;
      t->udp = r.udp;
      t->pub_port = *port;
      ack_ports[route] = *port;
      // TCP arrives through the cluster ingress; only UDP needs a socket of its own, here.
      if (r.udp) {
        auto raw = std::make_shared<RawPort>();
        raw->port = *port;
        raw->strand = asio::make_strand(executor);
        auto pc = net::ListenUDP(raw->strand, ":" + std::to_string(*port));
        if (!pc) {
          base::Logf("relay: no UDP socket for leased port {} on route {}: {}", *port,
                     base::Quote(route), pc.error().message());
          t->udp = false;
        } else {
          raw->pc = std::move(*pc);
          t->raw.store(raw);
        }
      }
    } else if (r.tcp || r.udp) {
      auto raw = registry.ports().Reserve(executor, r.tcp, r.udp);
      if (!raw) {
        base::Logf("relay: no public port for route {}: {}", base::Quote(route),
                   raw.error().message());
        skip(name, false);
        continue;
      }
      t->tcp = r.tcp;
      t->udp = r.udp;
      t->pub_port = (*raw)->port;
      t->raw.store(*raw);
      ack_ports[route] = t->pub_port;
    }
    if (auto displaced = registry.Add(name, t)) {
      base::Logf("relay: WARNING name {} claimed by {} took it from a live agent at {}",
                 base::Quote(name), remote, displaced->remote);
      ReleasePort(registry, *displaced);
    }
    if (auto raw = t->raw.load()) {
      if (raw->ln) asio::co_spawn(raw->strand, ServeTCP(relay, t, raw), asio::detached);
      if (raw->pc) asio::co_spawn(raw->strand, ServeUDP(relay, t, raw), asio::detached);
    }
    if (leases) leases->Publish(name, t);
    (*published)[name] = t;
    published_names.push_back(name);
    base::Logf("relay: tunnel up connection_id={} account_id={} route={} public={} remote={}",
               *conn_id, auth.account_id, route, name, remote);
  }
  if (!unused.empty()) co_await relay.authorizer().Release(auth.account_id, unused);
  if (published->empty()) {
    base::Logf("relay: registration from {} had no routes", remote);
    close_all();
    co_return;
  }
  if (leases) leases->StartRenewer(executor);

  proto::RegisterAck ack = proto::NewRegisterAck();
  ack.base = registry.base();
  ack.names = auth.names;
  ack.ports = ack_ports;
  ack.relay_hints = ConfiguredRelayHints();
  co_await Answer(control, ack);
  telemetry.AgentRegistration("success", std::chrono::steady_clock::now() - start);
  registered = true;
  control.Close();

  Client client;
  client.account_id = auth.account_id;
  client.remote = remote;
  client.version = reg->agent.version;
  client.os = reg->agent.os;
  client.host = reg->agent.host;
  client.since = relay.Now();
  client.names = published_names;
  const std::string client_id = registry.AddClient(std::move(client));
  reservation->Release();
  telemetry.AgentDelta(1);
  telemetry.TunnelDelta(static_cast<double>(published->size()));

  for (const auto& [name, t] : *published) {
    auto queued = registry.captures().Drain(name);
    if (!queued.empty()) {
      asio::co_spawn(asio::make_strand(executor), ReplayCaptured(t, std::move(queued)),
                     asio::detached);
    }
  }
  std::shared_ptr<const std::map<std::string, std::shared_ptr<Tunnel>>> readonly = published;
  // An agent reports on one stream at a time; a session may hold a few, never thousands.
  auto readers = std::make_shared<std::atomic<int>>(0);
  bool refused = false;
  while (true) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    if (readers->load() >= kMaxAgentStreams) {
      (*stream)->Reset();
      if (!refused) {
        refused = true;
        base::Logf(
            "relay: agent holds {} open streams connection_id={} remote={}; refusing further ones",
            kMaxAgentStreams, *conn_id, remote);
      }
      continue;
    }
    readers->fetch_add(1);
    asio::co_spawn(asio::make_strand(executor),
                   ReadHeartbeats(std::move(*stream), readonly, readers), asio::detached);
  }

  // Teardown: only what this session still holds goes. A name that a newer session took over
  // (here or, through its lease, on another relay) keeps its claim in the workspace.
  if (leases) leases->Stop();
  std::vector<std::string> owned_names;
  for (const auto& [name, t] : *published) {
    const bool owned = registry.Remove(name, session.get());
    relay.DropIdle(name, *conn_id);
    ReleasePort(registry, *t);
    bool held_elsewhere = false;
    if (leases) held_elsewhere = co_await leases->Release(name);
    if (owned && !held_elsewhere) owned_names.push_back(name);
  }
  // The claims are settled before the agent leaves the client list.
  co_await relay.authorizer().Release(auth.account_id, owned_names);
  registry.RemoveClient(client_id);
  telemetry.AgentDelta(-1);
  telemetry.TunnelDelta(-static_cast<double>(published->size()));
  base::Logf("relay: agent down connection_id={} account_id={} remote={} routes={}", *conn_id,
             auth.account_id, remote, published->size());
}

}  // namespace zolmer::relay
