#include "relay/public.h"

#include "base/encoding.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "http/reverse_proxy.h"
#include "mux/session.h"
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
  // The route's header rules, for the request to the agent and the response to the client.
  std::vector<HeaderOp> req_ops;
  std::vector<HeaderOp> resp_ops;
};
const char kRoutedKey = 0;

std::string HostPart(std::string_view host) {
  if (auto hp = base::SplitHostPort(host)) return hp->host;
  return std::string(host);
}

bool WantsHTML(const http::Request& r) {
  return r.header.Get("Accept").find("text/html") != std::string_view::npos;
}

std::string PoolKey(const Routed& routed) {
  // Idle streams belong to one session: after a take-over they must not carry requests to the
  // displaced agent.
  return routed.name + '\n' + routed.tunnel->lease_session_id;
}

// Opens an agent stream for one outbound connection of the proxy and writes its header line.
net::Task<base::Result<std::unique_ptr<net::Stream>>> DialAgent(Relay& relay, http::Request& r) {
  const Routed* routed = r.Value<Routed>(&kRoutedKey);
  if (routed == nullptr || routed->tunnel->SessionClosed()) {
    co_return base::Fail("no agent connected");
  }
  const auto& t = routed->tunnel;
  auto stream = co_await t->sess->Open();
  if (!stream) {
    // A session that has used up its stream ids can open no more: end it so the agent
    // reconnects with a fresh one.
    if (stream.error().Is(mux::kStreamsExhausted)) t->sess->Close();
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
  ApplyHeaderOps(out.header, routed->req_ops);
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
  ApplyHeaderOps(head.header, routed->resp_ops);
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

http::Handler PublicHandler(Relay& relay) {
  http::ReverseProxy::Options opts;
  opts.dial = [&relay](http::Request& r) { return DialAgent(relay, r); };
  opts.pool_key = [](const http::Request& r) {
    const Routed* routed = r.Value<Routed>(&kRoutedKey);
    return routed == nullptr ? std::string() : PoolKey(*routed);
  };
  opts.director = Director;
  // Every connection of the proxy comes from DialAgent.
  opts.abandon = [](net::Stream& s) { static_cast<CountingStream&>(s).Reset(); };
  opts.modify_response = ModifyResponse;
  opts.error_handler = [](http::ResponseWriter& w, http::Request& r,
                          const base::Error& err) -> net::Task<void> {
    const Routed* routed = r.Value<Routed>(&kRoutedKey);
    const std::string host = routed != nullptr ? routed->orig_host : r.host;
    if (routed != nullptr) routed->tunnel->errs.fetch_add(1);
    base::Logf("relay: proxy error for {}: {}", base::Quote(host), err.message());
    co_await ServiceUnavailable(w, r, host, 502, 0);
  };
  auto proxy = std::make_shared<http::ReverseProxy>(std::move(opts));
  HopForwarder forward_to_owner = NewHopForwarder(relay);
  // The proxy and its pooled agent streams live as long as the handler, not as the relay.
  relay.SetIdleDropper([weak = std::weak_ptr<http::ReverseProxy>(proxy)](
                           const std::string& name, const std::string& session_id) {
    if (auto p = weak.lock()) p->CloseIdle(name + '\n' + session_id);
  });

  return [&relay, proxy, forward_to_owner](http::Request& r,
                                           http::ResponseWriter& w) -> net::Task<void> {
    // Relay-to-relay hops must carry this cluster's token.
    if (!r.header.Get("X-Zolmer-Relay-Hop").empty()) {
      const std::string& token = relay.cluster_token();
      if (token.empty() ||
          !base::ConstantTimeEqual(r.header.Get("X-Zolmer-Cluster-Token"), token)) {
        co_await http::Error(w, "invalid relay hop", 403);
        co_return;
      }
      r.header.Del("X-Zolmer-Cluster-Token");
    }
    if (r.path == "/healthz") {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)co_await w.Write("ok\n");
      co_return;
    }
    Registry& registry = relay.registry();
    Registry::Resolved resolved = co_await registry.Resolve(r.host);
    // A body that the policy read to check a signature, put back for the rest of the way.
    std::unique_ptr<http::Body> kept_body;
    if (!resolved.tunnel) {
      // Another relay of the cluster may hold the name.
      if (!resolved.name.empty() && co_await forward_to_owner(r, w, resolved.name)) co_return;
      if (!resolved.name.empty() && registry.RecentlySeen(resolved.name) &&
          CaptureStore::Capturable(r)) {
        // A queued request must pass the same policy as a live one.
        const bool allowed = co_await EnforcePolicy(relay, w, r, resolved.name, kept_body);
        if (!allowed) co_return;
        if (co_await registry.captures().Add(resolved.name, r)) {
          w.header().Set("Content-Type", "text/plain; charset=utf-8");
          w.header().Set("X-Content-Type-Options", "nosniff");
          w.WriteHeader(202);
          (void)co_await w.Write("zolmer: " + resolved.name +
                                 " is reconnecting \u2014 request queued, will be delivered when "
                                 "it's back\n");
          co_return;
        }
      }
      const std::size_t queued =
          resolved.name.empty() ? 0 : registry.captures().Count(resolved.name);
      co_await ServiceUnavailable(w, r, r.host, 503, queued);
      co_return;
    }
    const std::shared_ptr<Tunnel>& t = resolved.tunnel;
    if (!t->account_id.empty() && relay.account_guard()) {
      GuardAnswer guard = co_await relay.account_guard()(t->account_id);
      if (guard.blocked) {
        co_await ServeBlocked(w, r, guard.reason, registry.base());
        co_return;
      }
    }
    const bool allowed = co_await EnforcePolicy(relay, w, r, resolved.name, kept_body);
    if (!allowed) co_return;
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

    // The inspector sees the request as it came, before the header rules.
    const InspectorSettings inspect = relay.inspector().settings();
    const bool record = inspect.mode != InspectorMode::kOff;
    const bool ws = IsWebSocket(r);
    const bool bodies = record && inspect.mode == InspectorMode::kBodies && !ws;
    CapBuf req_cap, resp_cap;
    std::optional<CapReader> cap_reader;
    if (bodies) {
      cap_reader.emplace(*r.body, req_cap);
      r.body = &*cap_reader;
    }
    CapWriter cw(w, bodies ? &resp_cap : nullptr);
    RequestLog rec;
    if (record) {
      rec.name = resolved.name;
      rec.route = t->route;
      rec.host = r.host;
      rec.method = r.method;
      rec.path = r.RequestURI();
      rec.ws = ws;
      rec.req_headers = RedactInspectorHeaders(r.header, inspect.redact);
      rec.account_id = t->account_id;
      if (auto ip = PolicyClientIP(r)) rec.remote_ip = ip->String();
    }

    Routed routed{t, resolved.name, r.host, {}, {}};
    if (PolicyProvider* policies = relay.policy_provider()) {
      if (auto policy = co_await policies->PolicyFor(resolved.name)) {
        routed.req_ops = ParseHeaderOps(policy->req_headers);
        routed.resp_ops = ParseHeaderOps(policy->resp_headers);
      }
    }
    r.SetValue(&kRoutedKey, std::move(routed));
    const Clock::time_point at = relay.Now();
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = co_await proxy->Serve(r, cw);
    if (outcome == http::ReverseProxy::Outcome::kAborted) co_return;
    relay.telemetry().RelayRequest(std::to_string(cw.status()));
    if (!record) co_return;
    rec.at = at;
    rec.dur =
        std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - started);
    rec.status = cw.status();
    rec.resp_headers = RedactInspectorHeaders(w.header(), inspect.redact);
    if (bodies) {
      rec.req_body = std::move(req_cap.b);
      rec.req_trunc = req_cap.trunc;
      rec.resp_body = std::move(resp_cap.b);
      rec.resp_trunc = resp_cap.trunc;
    }
    relay.inspector().Add(std::move(rec));
  };
}

}  // namespace zolmer::relay
