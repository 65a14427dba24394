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

namespace {

// One agent session on the relay, from its first stream to its end, in named steps: admit the
// registration, authorize it, publish its tunnels, serve the session, tear it down. What the
// session still holds when this value goes is given back by its destructor, so a step that
// refuses just returns.
class Registration {
 public:
  Registration(Relay& relay, std::shared_ptr<mux::Session> session, std::string remote)
      : relay_(relay),
        registry_(relay.registry()),
        telemetry_(relay.telemetry()),
        session_(std::move(session)),
        remote_(std::move(remote)),
        start_(std::chrono::steady_clock::now()) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Closes the control stream and the session. A session that never completed its registration
  // is counted as a failed one; one that ends without its teardown (its task destroyed with the
  // relay's threads) leaves the registry at least.
  ~Registration() {
    if (!registered_) {
      telemetry_.AgentRegistration("error", std::chrono::steady_clock::now() - start_);
    }
    if (control_) control_->Close();
    session_->Close();
    if (!torn_down_) ForgetPublished();
  }

  // Reads the registration within kRegisterTimeout and checks it, the relay's state, the route
  // names and the relay's capacity. False: refused (answered where an answer can go).
  net::Task<bool> Admit() {
    auto conn_id = NewLeaseSessionID();
    if (!conn_id) {
      base::Logf("relay: connection identity allocation failed remote={} error={}", remote_,
                 conn_id.error().message());
      co_return false;
    }
    conn_id_ = std::move(*conn_id);
    // From the session's start to a complete registration is bounded in time: a peer that never
    // registers must not hold a session.
    auto reg = co_await net::WithTimeout(kRegisterTimeout, AcceptRegistration(*session_, control_));
    if (!control_) co_return false;
    if (!reg) {
      base::Logf("relay: bad registration connection_id={} remote={} error={}", conn_id_, remote_,
                 base::Quote(reg.error().message()));
      co_return false;
    }
    reg_ = std::move(*reg);
    if (auto valid = proto::ValidateRegister(reg_); !valid) {
      proto::RegisterAck ack = proto::NewRegisterAck();
      ack.error = valid.error().message();
      co_await Answer(*control_, ack);
      co_return false;
    }
    if (relay_.IsDraining()) {
      co_await Answer(*control_, Refusal("relay is draining; reconnecting elsewhere", true, 1000));
      co_return false;
    }
    requested_ = RequestedRoutes(reg_);
    for (const auto& [name, r] : requested_.routes) {
      if (auto problem = RouteNameProblem(name, r.udp)) {
        base::Logf("relay: bad route name connection_id={} remote={} route={} error={}", conn_id_,
                   remote_, base::Quote(name), *problem);
        co_await Answer(*control_,
                        Refusal("invalid route name " + base::Quote(name) + ": " + *problem));
        co_return false;
      }
    }
    reservation_ = registry_.ReserveCapacity(static_cast<std::int64_t>(requested_.names.size()));
    if (!reservation_) {
      co_await Answer(*control_,
                      Refusal("relay capacity reached; reconnecting elsewhere", true, 2000));
      telemetry_.AdmissionDecision("registration_shed");
      co_return false;
    }
    co_return true;
  }

  // Asks the authorizer which names the agent may publish, then the account guard whether its
  // workspace may serve now. False: refused, with granted names given back.
  net::Task<bool> Authorize() {
    auth_ =
        co_await relay_.authorizer().Authorize(reg_.token, requested_.names, ConnectionIP(remote_));
    if (!auth_.allowed) {
      std::string reason = auth_.reason.empty() ? "not authorized to publish" : auth_.reason;
      base::Logf("relay: agent rejected connection_id={} remote={} reason={}", conn_id_, remote_,
                 reason);
      co_await Answer(*control_, Refusal(reason, auth_.retryable, auth_.retryable ? 5000 : 0));
      co_return false;
    }
    if (auth_.account_id.empty() || !relay_.account_guard()) co_return true;
    GuardAnswer guard = co_await relay_.account_guard()(auth_.account_id);
    if (!guard.blocked) co_return true;
    std::vector<std::string> granted;
    for (const auto& [route, name] : auth_.names) granted.push_back(name);
    co_await relay_.authorizer().Release(auth_.account_id, granted);
    co_await Answer(*control_, Refusal(guard.reason, guard.retryable, guard.retryable ? 5000 : 0));
    co_return false;
  }

  // Files one tunnel per granted route; on a clustered relay every name, and the port of every
  // raw route, is leased first. Names that could not be published go back to the authorizer.
  // False: nothing was published.
  net::Task<bool> Publish() {
    executor_ = co_await asio::this_coro::executor;
    if (relay_.clustered()) {
      leases_ = std::make_shared<SessionLeases>(relay_, session_, auth_.account_id, conn_id_);
    }
    std::vector<std::string> unused;
    for (const auto& [route, name] : auth_.names) {
      auto rit = requested_.routes.find(route);
      if (rit == requested_.routes.end()) continue;
      bool held_by_ours = false;
      auto t = co_await FileTunnel(route, name, rit->second, held_by_ours);
      if (!t) {
        if (!HeldByAnotherLiveSession(name, held_by_ours)) unused.push_back(name);
        continue;
      }
      StartRaw(t);
      if (leases_) leases_->Publish(name, t);
      (*published_)[name] = t;
      published_names_.push_back(name);
      base::Logf("relay: tunnel up connection_id={} account_id={} route={} public={} remote={}",
                 conn_id_, auth_.account_id, route, name, remote_);
    }
    if (!unused.empty()) co_await relay_.authorizer().Release(auth_.account_id, unused);
    if (published_->empty()) {
      base::Logf("relay: registration from {} had no routes", remote_);
      co_return false;
    }
    if (leases_) leases_->StartRenewer(executor_);
    co_return true;
  }

  // Answers the agent, files it as a connected client, replays what was queued for its names,
  // and reads its heartbeat streams until the session ends.
  net::Task<void> Serve() {
    proto::RegisterAck ack = proto::NewRegisterAck();
    ack.base = registry_.base();
    ack.names = auth_.names;
    ack.ports = ack_ports_;
    ack.relay_hints = ConfiguredRelayHints();
    co_await Answer(*control_, ack);
    telemetry_.AgentRegistration("success", std::chrono::steady_clock::now() - start_);
    registered_ = true;
    control_->Close();

    Client client;
    client.account_id = auth_.account_id;
    client.remote = remote_;
    client.version = reg_.agent.version;
    client.os = reg_.agent.os;
    client.host = reg_.agent.host;
    client.since = relay_.Now();
    client.names = published_names_;
    client_id_ = registry_.AddClient(std::move(client));
    reservation_->Release();
    telemetry_.AgentDelta(1);
    telemetry_.TunnelDelta(static_cast<double>(published_->size()));

    for (const auto& [name, t] : *published_) {
      if (t->tcp || t->udp) continue;  // queued HTTP requests are no bytes of a raw route
      auto queued = registry_.captures().Drain(name);
      if (!queued.empty()) {
        asio::co_spawn(asio::make_strand(executor_), ReplayCaptured(t, std::move(queued)),
                       asio::detached);
      }
    }
    co_await ReadAgentStreams();
  }

  // Gives back what this session still holds. A name that a newer session took over (here or,
  // through its lease, on another relay) keeps its claim in the workspace; the claims are
  // settled before the agent leaves the client list.
  net::Task<void> TearDown() {
    torn_down_ = true;
    if (leases_) leases_->Stop();
    std::vector<std::string> owned_names;
    for (const auto& [name, t] : *published_) {
      const bool owned = registry_.Remove(name, session_.get());
      relay_.DropIdle(*t);
      ReleasePort(registry_, *t);
      bool held_elsewhere = false;
      if (leases_) held_elsewhere = co_await leases_->Release(name);
      if (owned && !held_elsewhere) owned_names.push_back(name);
    }
    co_await relay_.authorizer().Release(auth_.account_id, owned_names);
    if (client_id_) registry_.RemoveClient(*client_id_);
    telemetry_.AgentDelta(-1);
    telemetry_.TunnelDelta(-static_cast<double>(published_->size()));
    base::Logf("relay: agent down connection_id={} account_id={} remote={} routes={}", conn_id_,
               auth_.account_id, remote_, published_->size());
  }

 private:
  // The tunnel of one granted route, with its public port for a raw route; nothing when its
  // lease or port could not be had. held_by_ours: another session of the workspace holds them.
  net::Task<std::shared_ptr<Tunnel>> FileTunnel(const std::string& route, const std::string& name,
                                                const proto::Route& r, bool& held_by_ours) {
    if (leases_) {
      const SessionLeases::NameClaim claim = co_await leases_->ClaimName(name);
      if (!claim.held) {
        held_by_ours = claim.holder_is_ours;
        co_return nullptr;
      }
    }
    auto t = std::make_shared<Tunnel>();
    t->session = session_;
    t->route = route;
    t->target = r.target;
    t->remote = remote_;
    t->account_id = auth_.account_id;
    t->public_name = name;
    t->lease_session_id = conn_id_;
    t->dev = r.dev;
    t->since = relay_.Now();
    if ((r.tcp || r.udp) && leases_) {
      auto port = co_await leases_->ClaimPort(route, name, held_by_ours);
      if (!port) co_return nullptr;
      t->tcp = r.tcp;
      t->udp = r.udp;
      t->pub_port = *port;
      ack_ports_[route] = *port;
      // TCP arrives through the cluster ingress; only UDP needs a socket of its own, here.
      if (r.udp) {
        auto raw = std::make_shared<RawPort>();
        raw->port = *port;
        raw->strand = asio::make_strand(executor_);
        auto pc = net::ListenUDP(raw->strand, ":" + std::to_string(*port));
        if (!pc) {
          base::Logf("relay: no UDP socket for leased port {} on route {}: {}", *port,
                     base::Quote(route), pc.error().message());
          // A route that is only UDP has nothing left to serve here: filed without its socket it
          // would be taken for an HTTP route. Its leases go back, as when no port could be had.
          if (!r.tcp) {
            ack_ports_.erase(route);
            (void)co_await leases_->Release(name);
            co_return nullptr;
          }
          t->udp = false;
        } else {
          raw->pc = std::move(*pc);
          t->raw.store(raw);
        }
      }
    } else if (r.tcp || r.udp) {
      auto raw = registry_.ports().Reserve(executor_, r.tcp, r.udp);
      if (!raw) {
        base::Logf("relay: no public port for route {}: {}", base::Quote(route),
                   raw.error().message());
        co_return nullptr;
      }
      t->tcp = r.tcp;
      t->udp = r.udp;
      t->pub_port = (*raw)->port;
      t->raw.store(*raw);
      ack_ports_[route] = t->pub_port;
    }
    if (auto displaced = registry_.Add(name, t)) {
      base::Logf("relay: WARNING name {} claimed by {} took it from a live agent at {}",
                 base::Quote(name), remote_, displaced->remote);
      ReleasePort(registry_, *displaced);
    }
    co_return t;
  }

  // Whether a name granted to this session but not published by it is still served by another
  // live session of the workspace, so that its claim must stay.
  bool HeldByAnotherLiveSession(const std::string& name, bool held_by_ours) const {
    if (held_by_ours) return true;
    auto holder = registry_.Lookup(name);
    return holder && holder->session != session_ && !holder->SessionClosed();
  }

  // Starts serving a raw route's public sockets.
  void StartRaw(const std::shared_ptr<Tunnel>& t) {
    auto raw = t->raw.load();
    if (!raw) return;
    if (raw->ln) asio::co_spawn(raw->strand, ServeTCP(relay_, t, raw), asio::detached);
    if (raw->pc) asio::co_spawn(raw->strand, ServeUDP(relay_, t, raw), asio::detached);
  }

  // Reads the health reports of the agent's streams until the session ends. An agent reports on
  // one stream at a time; a session may hold a few, never thousands.
  net::Task<void> ReadAgentStreams() {
    std::shared_ptr<const std::map<std::string, std::shared_ptr<Tunnel>>> readonly = published_;
    auto readers = std::make_shared<std::atomic<int>>(0);
    bool refused = false;
    while (true) {
      auto stream = co_await session_->Accept();
      if (!stream) break;
      if (readers->load() >= kMaxAgentStreams) {
        (*stream)->Reset();
        if (!refused) {
          refused = true;
          base::Logf(
              "relay: agent holds {} open streams connection_id={} remote={}; refusing further "
              "ones",
              kMaxAgentStreams, conn_id_, remote_);
        }
        continue;
      }
      readers->fetch_add(1);
      asio::co_spawn(asio::make_strand(executor_),
                     ReadHeartbeats(std::move(*stream), readonly, readers), asio::detached);
    }
  }

  // Takes the session's names and client entry out of the registry without waiting for anyone.
  void ForgetPublished() {
    for (const auto& [name, t] : *published_) registry_.Remove(name, session_.get());
    if (client_id_) registry_.RemoveClient(*client_id_);
  }

  Relay& relay_;
  Registry& registry_;
  Telemetry& telemetry_;
  const std::shared_ptr<mux::Session> session_;
  const std::string remote_;
  const std::chrono::steady_clock::time_point start_;
  bool registered_ = false;
  bool torn_down_ = false;
  std::string conn_id_;
  std::unique_ptr<mux::Stream> control_;  // the session's first stream, which registers
  proto::Register reg_;
  Requested requested_;
  std::unique_ptr<Registry::Reservation> reservation_;
  Authorization auth_;
  asio::any_io_executor executor_;
  std::shared_ptr<SessionLeases> leases_;
  std::map<std::string, std::int64_t> ack_ports_;
  const std::shared_ptr<std::map<std::string, std::shared_ptr<Tunnel>>> published_ =
      std::make_shared<std::map<std::string, std::shared_ptr<Tunnel>>>();
  std::vector<std::string> published_names_;  // in the order they were filed
  std::optional<std::string> client_id_;
};

}  // namespace

net::Task<void> Register(Relay& relay, std::shared_ptr<mux::Session> session, std::string remote) {
  Registration registration(relay, std::move(session), std::move(remote));
  if (!co_await registration.Admit()) co_return;
  if (!co_await registration.Authorize()) co_return;
  if (!co_await registration.Publish()) co_return;
  co_await registration.Serve();
  co_await registration.TearDown();
}

}  // namespace zolmer::relay
