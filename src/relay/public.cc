#include "relay/public.h"

#include <boost/asio/this_coro.hpp>

#include "base/encoding.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "http/reverse_proxy.h"
#include "mux/session.h"
#include "relay/agent_pool.h"
#include "relay/capture.h"
#include "relay/cluster.h"
#include "relay/counting_stream.h"
#include "relay/header_ops.h"
#include "relay/inspector.h"
#include "relay/pages.h"
#include "relay/policy.h"

namespace zolmer::relay {
namespace {

// What one request's proxy hooks need to know about where it goes.
struct Routed {
  std::shared_ptr<Tunnel> tunnel;
  std::string name;
  std::string orig_host;
  // The route's policy (null: none): its header rules apply to the request to the agent and the
  // response to the client.
  std::shared_ptr<const Policy> policy;
  // The thread serving the request, where a stream given back to the idle pool is swept.
  boost::asio::any_io_executor executor;
};
const char kRoutedKey = 0;

std::string HostPart(std::string_view host) {
  if (auto hp = base::SplitHostPort(host)) return hp->host;
  return std::string(host);
}

bool WantsHTML(const http::Request& r) {
  return r.header.Get("Accept").find("text/html") != std::string_view::npos;
}

// The proxy's idle connections are agent streams, kept per tunnel: they belong to one session,
// and after a take-over must not carry requests to the displaced agent.
class TunnelIdlePool final : public http::IdlePool {
 public:
  std::optional<http::BackendConn> Take(const http::Request& r) override {
    const Routed* routed = r.Value<Routed>(&kRoutedKey);
    if (routed == nullptr) return std::nullopt;
    return streams_.Take(routed->tunnel);
  }
  void Put(const http::Request& r, http::BackendConn conn) override {
    const Routed* routed = r.Value<Routed>(&kRoutedKey);
    if (routed == nullptr) {
      conn.stream->Close();
      return;
    }
    streams_.Put(routed->tunnel, std::move(conn), routed->executor);
  }
  AgentStreamPool& streams() { return streams_; }

 private:
  AgentStreamPool streams_;
};

// Opens an agent stream for one outbound connection of the proxy and writes its header line.
net::Task<base::Result<std::unique_ptr<net::Stream>>> DialAgent(Relay& relay, http::Request& r) {
  const Routed* routed = r.Value<Routed>(&kRoutedKey);
  if (routed == nullptr || routed->tunnel->SessionClosed()) {
    co_return base::Fail("no agent connected");
  }
  const auto& t = routed->tunnel;
  auto stream = co_await t->session->Open();
  if (!stream) {
    // A session that has used up its stream ids can open no more: end it so the agent
    // reconnects with a fresh one.
    if (stream.error().Is(mux::kStreamsExhausted)) t->session->Close();
    co_return base::Fail(stream.error());
  }
  const std::string line = (t->route.empty() ? t->public_name : t->route) + "\n";
  if (auto w = co_await (*stream)->Write(line); !w) {
    (*stream)->Close();
    co_return base::Fail(w.error());
  }
  auto meter = relay.registry().AcctMeter(t->account_id);
  co_return std::make_unique<CountingStream>(std::move(*stream), t, std::move(meter),
                                             relay.telemetry());
}

void DevRewrite(const Routed& routed, http::Request& out) {
  const std::string local = DevLocalHost(routed.tunnel->target);
  out.host = local;
  for (const char* name : {"Origin", "Referer"}) {
    if (out.header.Has(name)) {
      out.header.Set(name, RewriteURLHost(out.header.Get(name), local));
    }
  }
}

void Director(http::Request& out) {
  const Routed* routed = out.Value<Routed>(&kRoutedKey);
  if (routed == nullptr) return;
  if (routed->tunnel->dev) DevRewrite(*routed, out);
  if (routed->policy) ApplyHeaderOps(out.header, routed->policy->req_ops);
}

void DevLocation(const Routed& routed, http::ResponseHead& head) {
  const std::string location(head.header.Get("Location"));
  if (location.empty()) return;
  const auto scheme = location.find("://");
  if (scheme == std::string::npos) return;  // relative locations stay
  std::string_view authority = std::string_view(location).substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host = HostPart(authority);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  host = base::ToLowerASCII(host);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    head.header.Set("Location", RewriteURLHost(location, routed.orig_host));
  }
}

void ModifyResponse(const http::Request& r, http::ResponseHead& head) {
  const Routed* routed = r.Value<Routed>(&kRoutedKey);
  if (routed == nullptr) return;
  if (routed->tunnel->dev && !routed->orig_host.empty()) DevLocation(*routed, head);
  if (routed->policy) ApplyHeaderOps(head.header, routed->policy->resp_ops);
}

}  // namespace

std::string DevLocalHost(std::string_view target) {
  if (auto hp = base::SplitHostPort(target)) return "localhost:" + hp->port;
  return "localhost";
}

std::string RewriteURLHost(std::string_view url, std::string_view host) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t host_start = start;
  if (const auto at = url.substr(start, end - start).rfind('@'); at != std::string_view::npos) {
    host_start = start + at + 1;
  }
  if (host_start == end) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(host) + std::string(url.substr(end));
}

net::Task<void> ServiceUnavailable(http::ResponseWriter& w, const http::Request& r,
                                   std::string_view host, int status, std::size_t queued) {
  const std::string h = HostPart(host);
  w.header().Set("Retry-After", "5");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (!WantsHTML(r)) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    (void)co_await w.Write("zolmer: no service online for " + h + " \u2014 retrying\n");
    co_return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)co_await w.Write(OfflinePage(h, queued));
}

net::Task<void> ServeBlocked(http::ResponseWriter& w, const http::Request& r,
                             std::string_view reason, std::string_view base) {
  w.header().Set("Retry-After", "3600");
  const std::string why =
      reason.empty() ? "this workspace is temporarily unavailable" : std::string(reason);
  if (!WantsHTML(r)) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(402);
    (void)co_await w.Write("zolmer: " + why + "\n");
    co_return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(402);
  (void)co_await w.Write(BlockedPage(why, base));
}

namespace {

// A request that says it is a relay-to-relay hop must carry this cluster's token, which goes no
// further. False: refused.
net::Task<bool> HopAllowed(Relay& relay, http::Request& r, http::ResponseWriter& w) {
  const std::string& token = relay.cluster_token();
  if (token.empty() || !base::ConstantTimeEqual(r.header.Get("X-Zolmer-Cluster-Token"), token)) {
    co_await http::Error(w, "invalid relay hop", 403);
    co_return false;
  }
  r.header.Del("X-Zolmer-Cluster-Token");
  co_return true;
}

// A request for a name no agent of this relay serves: another relay of the cluster may hold it;
// a name seen recently queues the request for its agent's return; else the offline answer.
net::Task<void> ServeUnheld(Relay& relay, const HopForwarder& forward_to_owner, http::Request& r,
                            http::ResponseWriter& w, const std::string& name) {
  Registry& registry = relay.registry();
  if (!name.empty() && co_await forward_to_owner(r, w, name)) co_return;
  if (!name.empty() && registry.RecentlySeen(name) && CaptureStore::Capturable(r)) {
    // A queued request must pass the same policy as a live one.
    std::unique_ptr<http::Body> kept_body;
    const PolicyCheck check = co_await EnforcePolicy(relay, w, r, name, kept_body);
    if (!check.allowed) co_return;
    if (co_await registry.captures().Add(name, r)) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(202);
      (void)co_await w.Write("zolmer: " + name +
                             " is reconnecting \u2014 request queued, will be delivered when "
                             "it's back\n");
      co_return;
    }
  }
  const std::size_t queued = name.empty() ? 0 : registry.captures().Count(name);
  co_await ServiceUnavailable(w, r, r.host, 503, queued);
}

// Whether the workspace of a tunnel that has one may serve now, on a relay that guards
// workspaces. False: the refusal has been written.
net::Task<bool> WorkspaceAllowed(Relay& relay, const Tunnel& t, const http::Request& r,
                                 http::ResponseWriter& w) {
  GuardAnswer guard = co_await relay.account_guard()(t.account_id);
  if (!guard.blocked) co_return true;
  co_await ServeBlocked(w, r, guard.reason, relay.registry().base());
  co_return false;
}

// What the inspector keeps of one proxied request: the request as it came (before the header
// rules), and in body mode copies of both bodies.
class Inspection {
 public:
  Inspection(Relay& relay, http::Request& r, http::ResponseWriter& w, const Tunnel& t,
             const std::string& name)
      : settings_(relay.inspector().settings()),
        record_(settings_->mode != InspectorMode::kOff),
        bodies_(record_ && settings_->mode == InspectorMode::kBodies && !IsWebSocket(r)),
        writer_(w, bodies_ ? &resp_cap_ : nullptr) {
    if (bodies_) {
      reader_.emplace(*r.body, req_cap_);
      r.body = &*reader_;
    }
    if (!record_) return;
    rec_ = Recorder::NewRecord();
    RequestLog& rec = rec_->log;
    rec.name.assign(name);
    rec.route.assign(t.route);
    rec.host.assign(r.host);
    rec.method.assign(r.method);
    rec.path.assign(r.RequestURI());
    rec.ws = IsWebSocket(r);
    RedactInspectorHeaders(r.header, settings_->redact, rec.req_headers);
    rec.account_id.assign(t.account_id);
    rec.remote_ip = PolicyClientIPText(r);
  }

  // The client's writer as the proxy must use it.
  http::ResponseWriter& writer() { return writer_; }
  int status() const { return writer_.status(); }

  // Hands the finished request to the inspector.
  void Finish(Relay& relay, http::ResponseWriter& client, Clock::time_point at,
              std::chrono::steady_clock::time_point started) {
    if (!record_) return;
    RequestLog& rec = rec_->log;
    rec.at = at;
    rec.dur =
        std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - started);
    rec.status = writer_.status();
    RedactInspectorHeaders(client.header(), settings_->redact, rec.resp_headers);
    if (bodies_) {
      rec.req_body = std::move(req_cap_.b);
      rec.req_trunc = req_cap_.trunc;
      rec.resp_body = std::move(resp_cap_.b);
      rec.resp_trunc = resp_cap_.trunc;
    }
    relay.inspector().Add(std::move(rec_));
  }

 private:
  const InspectorSettingsView settings_;
  const bool record_;
  const bool bodies_;
  CapBuf req_cap_, resp_cap_;
  std::optional<CapReader> reader_;
  CapWriter writer_;
  std::unique_ptr<StoredLog> rec_;  // null when nothing is recorded
};

// The proxy to the agent, watched by the inspector. Apart from the gates before it, so that
// neither coroutine's frame grows past about a kilobyte: a larger one is served neither from the
// frames the I/O thread recycles nor from the allocator's per-thread cache, but by the
// allocator's slow path, on every request.
net::Task<void> ProxyInspected(Relay& relay, http::ReverseProxy& proxy, http::Request& r,
                               http::ResponseWriter& w, const std::shared_ptr<Tunnel>& t,
                               const std::string& name, std::shared_ptr<const Policy> policy) {
  Inspection inspection(relay, r, w, *t, name);
  auto executor = co_await boost::asio::this_coro::executor;
  r.SetValue(&kRoutedKey, Routed{t, name, r.host, std::move(policy), std::move(executor)});
  const Clock::time_point at = relay.Now();
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = co_await proxy.Serve(r, inspection.writer());
  if (outcome == http::ReverseProxy::Outcome::kAborted) co_return;
  relay.telemetry().RelayRequest(std::to_string(inspection.status()));
  inspection.Finish(relay, w, at, started);
}

// A request for a tunnel this relay holds: the workspace gate, the route's policy, admission,
// then the proxy to the agent, watched by the inspector.
net::Task<void> ServeTunnel(Relay& relay, http::ReverseProxy& proxy, http::Request& r,
                            http::ResponseWriter& w, const std::shared_ptr<Tunnel>& t,
                            const std::string& name) {
  // The usual answers of the gates are known without a coroutine of their own.
  if (!t->account_id.empty() && relay.account_guard()) {
    if (!co_await WorkspaceAllowed(relay, *t, r, w)) co_return;
  }
  // A body that the policy read to check a signature, put back for the rest of the way.
  std::unique_ptr<http::Body> kept_body;
  PolicyCheck check;
  if (auto here = PolicyWithoutProvider(relay)) {
    check = std::move(*here);
  } else {
    check = co_await EnforcePolicy(relay, w, r, name, kept_body);
  }
  if (!check.allowed) co_return;
  auto release = relay.AcquireIngress();
  if (!release) {
    relay.telemetry().AdmissionDecision("request_shed");
    co_await ServiceUnavailable(w, r, r.host, 503, 0);
    co_return;
  }
  struct Slot {
    std::function<void()> release;
    ~Slot() { release(); }
  } slot{std::move(*release)};
  relay.telemetry().AdmissionDecision("request_admitted");
  t->requests.fetch_add(1, std::memory_order_relaxed);
  t->Touch(relay.Now());
  co_await ProxyInspected(relay, proxy, r, w, t, name, std::move(check.policy));
}

std::shared_ptr<http::ReverseProxy> AgentProxy(Relay& relay, std::shared_ptr<TunnelIdlePool> idle) {
  http::ReverseProxy::Options opts;
  opts.dial = [&relay](http::Request& r) { return DialAgent(relay, r); };
  opts.idle_pool = std::move(idle);
  opts.director = Director;
  // Every connection of the proxy comes from DialAgent.
  opts.abandon = [](net::Stream& s) { static_cast<CountingStream&>(s).Reset(); };
  opts.modify_response = ModifyResponse;
  opts.error_handler = [](http::ResponseWriter& w, http::Request& r,
                          const base::Error& err) -> net::Task<void> {
    const Routed* routed = r.Value<Routed>(&kRoutedKey);
    const std::string host = routed != nullptr ? routed->orig_host : r.host;
    if (routed != nullptr) routed->tunnel->errors.fetch_add(1);
    base::Logf("relay: proxy error for {}: {}", base::Quote(host), err.message());
    co_await ServiceUnavailable(w, r, host, 502, 0);
  };
  return std::make_shared<http::ReverseProxy>(std::move(opts));
}

}  // namespace

http::Handler PublicHandler(Relay& relay) {
  auto idle = std::make_shared<TunnelIdlePool>();
  auto proxy = AgentProxy(relay, idle);
  HopForwarder forward_to_owner = NewHopForwarder(relay);
  // The proxy and its pooled agent streams live as long as the handler, not as the relay.
  relay.SetIdleDropper([weak = std::weak_ptr<TunnelIdlePool>(idle)](const Tunnel& t) {
    if (auto p = weak.lock()) p->streams().Drop(t);
  });

  return [&relay, proxy, forward_to_owner](http::Request& r,
                                           http::ResponseWriter& w) -> net::Task<void> {
    // (Most requests are no hop: they need no coroutine for it.)
    if (!r.header.Get("X-Zolmer-Relay-Hop").empty() && !co_await HopAllowed(relay, r, w)) {
      co_return;
    }
    if (r.path == "/healthz") {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)co_await w.Write("ok\n");
      co_return;
    }
    Registry::Resolved resolved;
    if (auto here = relay.registry().ResolveHere(r.host)) {
      resolved = std::move(*here);
    } else {
      resolved = co_await relay.registry().Resolve(r.host);
    }
    // A tunnel whose session has ended, in the moment before its teardown removes it, is as
    // gone as one removed: its writes are queued, not answered 502.
    if (!resolved.tunnel || resolved.tunnel->SessionClosed()) {
      co_await ServeUnheld(relay, forward_to_owner, r, w, resolved.name);
      co_return;
    }
    co_await ServeTunnel(relay, *proxy, r, w, resolved.tunnel, resolved.name);
  };
}

}  // namespace zolmer::relay
