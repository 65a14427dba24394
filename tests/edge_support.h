#pragma once

// An edge relay in this process for tests of policies, sign-on and the inspector: the relay's
// behind-proxy handler (public ingress, agent control over WebSocket, the sign-on callback) on a
// loopback port, with a test policy provider, telemetry that keeps policy decisions, a clock the
// test can move and inspector settings it can change; real agent processes and a real local
// service on loopback.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/testing.h"
#include "platform/ratelimit/limiter.h"
#include "relay/inspector.h"
#include "relay/policy.h"
#include "relay/relay.h"
#include "support/process.h"

namespace zolmer::testing {

// The local service behind the tunnel. It answers "seen <method> <target> <body bytes>" with
// the headers X-Origin and X-Remove-Me; /big answers 100,000 bytes; /hang answers only once
// released; /ws echoes WebSocket messages.
class EdgeService {
 public:
  struct Seen {
    std::string method, target, host;
    http::Header header;
    std::string body;
  };
  EdgeService();
  ~EdgeService();
  std::string target() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  int count() const { return count_.load(); }
  Seen Last() const;
  void Release() { release_ = true; }

 private:
  net::Task<void> Serve(http::Request& r, http::ResponseWriter& w);
  mutable std::mutex mu_;
  Seen last_;
  std::atomic<int> count_{0};
  std::atomic<bool> release_{false};
  http::TestServer server_;
};

class TestPolicies : public relay::PolicyProvider {
 public:
  void Set(const std::string& name, relay::Policy p);
  void Clear(const std::string& name);
  net::Task<std::shared_ptr<const relay::Policy>> PolicyFor(std::string name) override;
  // How many look-ups were made so far.
  int lookups() const { return lookups_.load(); }

 private:
  std::atomic<int> lookups_{0};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const relay::Policy>> m_;
};

class DecisionLog : public relay::Telemetry {
 public:
  void PolicyDecision(std::string_view d) override;
  // The decisions since the last call.
  std::vector<std::string> Take();

 private:
  std::mutex mu_;
  std::vector<std::string> d_;
};

// A shared limiter that counts per key without windows, or fails every call.
class TestLimiter : public platform::ratelimit::Limiter {
 public:
  struct Call {
    std::string key;
    std::int64_t limit;
    base::Duration window;
    bool had_deadline;
  };
  std::atomic<bool> fail{false};
  base::Result<bool> Allow(const base::Context& ctx, std::string_view key, std::int64_t limit,
                           base::Duration window, base::Time now) override;
  std::vector<Call> Calls();

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> counts_;
  std::vector<Call> calls_;
};

class EdgeRelay {
 public:
  struct Options {
    bool install_policies = true;
    std::shared_ptr<TestLimiter> limiter;
    int replicas = 1;
    relay::SSOOptions sso;
    relay::InspectorSettings inspector;
    std::function<bool(relay::RequestLog)> inspector_sink;
    relay::AdmissionLimits admission;
    http::ServerOptions server;
  };
  explicit EdgeRelay(Options o);
  EdgeRelay() : EdgeRelay(Options{}) {}
  // Stop the agents first: this waits (a while) for their sessions to end.
  ~EdgeRelay();

  int port() const { return server_->port(); }
  relay::Relay& relay() { return relay_; }
  TestPolicies& policies() { return *policies_; }
  DecisionLog& decisions() { return *decisions_; }
  http::TestServer& server() { return *server_; }

  // Moves the relay's clock.
  void Advance(base::Duration d) {
    offset_ += std::chrono::duration_cast<relay::Clock::duration>(d).count();
  }
  void SetInspector(relay::InspectorSettings s);

  // `zolmer agent` over WebSocket publishing "name=target" routes; returns once connected and
  // the routes are filed.
  std::unique_ptr<Process> StartAgent(const std::vector<std::string>& routes);
  // Waits until the public name is (or is no longer) held by a live tunnel.
  bool WaitTunnel(const std::string& name, bool present);
  // Waits until the inspector holds at least n records of the name.
  bool WaitRecords(const std::string& name, std::size_t n);

  // Sends a raw request (its head and body) to the relay's public port.
  std::string Send(const std::string& raw) const;
  // A request with the given head lines (each ending in CRLF) and body; Connection: close.
  std::string Request(const std::string& method, const std::string& target,
                      const std::string& headers = "", const std::string& body = "",
                      const std::string& host = "app.localhost") const;

  // Runs a replay on the relay's own threads.
  base::Result<std::string> Replay(const std::string& id, std::vector<std::string> names,
                                   std::optional<relay::ReplayOverride> o,
                                   base::Duration timeout = relay::kReplayTimeout);

 private:
  std::atomic<relay::Clock::rep> offset_{0};
  std::mutex settings_mu_;
  relay::InspectorSettings settings_;
  std::shared_ptr<TestPolicies> policies_ = std::make_shared<TestPolicies>();
  std::shared_ptr<DecisionLog> decisions_ = std::make_shared<DecisionLog>();
  relay::Relay relay_;
  std::unique_ptr<http::TestServer> server_;
};

// A raw request text for host and target: "METHOD target HTTP/1.1", Host, the lines, a
// Content-Length for a body, Connection: close.
std::string RawRequest(const std::string& method, const std::string& host,
                       const std::string& target, const std::string& headers,
                       const std::string& body);

// The value of a query parameter of a URL or target (percent-decoded), or "".
std::string QueryParam(const std::string& url, const std::string& key);

}  // namespace zolmer::testing
