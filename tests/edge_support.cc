/*
 * Runs a relay and a small HTTP service in the test's own process, with agents as child processes
 * joining the two. A request goes over loopback to the relay's server, then through an agent's
 * tunnel to EdgeService::Serve, which keeps what it saw for the test to compare. Handlers run on
 * server threads while the test reads or changes the same state, so mutexes and atomics guard it.
 * Start an agent before sending to its names, and stop it before the relay is destroyed.
 */
#include "edge_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <thread>

#include "http/beast_head.h"
#include "net/websocket_accept.h"
#include "relay/command.h"
#include "support/tunnel.h"

namespace zolmer::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

EdgeService::EdgeService()
    : server_([this](http::Request& r, http::ResponseWriter& w) { return Serve(r, w); }) {}

// Lets a /hang handler that is still polling finish. server_ is declared last in the class, so it
// is destroyed first, while the mutex and fields that Serve uses still exist.
EdgeService::~EdgeService() { release_ = true; }

EdgeService::Seen EdgeService::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

net::Task<void> EdgeService::Serve(http::Request& r, http::ResponseWriter& w) {
  // The body is read before the path is looked at, with a limit of 16 MiB. A failed read does not
  // end the request: last_ gets the marker text and the reply reports 0 bytes.
  auto body = co_await http::ReadAll(*r.body, 16 << 20);
  {
    std::lock_guard lock(mu_);
    last_ = {r.method, r.target, r.host, r.header, body ? *body : "<unreadable>"};
  }
  ++count_;
  if (r.path == "/ws") {
    auto conn = w.Hijack();
    if (!conn) co_return;
    auto ws = co_await net::WebSocketAccept(std::move(*conn), http::ToBeastHead(r));
    if (!ws) co_return;
    char buf[4096];
    while (true) {
      auto n = co_await (*ws)->ReadSome(buf);
      if (!n) break;
      if (!co_await (*ws)->Write("echo:" + std::string(buf, *n))) break;
    }
    co_return;
  }
  if (r.path == "/hang") {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Polls on a timer, which leaves the server's thread free between looks. release_ is never set
    // back, so after Release() later /hang requests answer without waiting.
    while (!release_) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  w.header().Set("X-Origin", "yes");
  w.header().Set("X-Remove-Me", "1");
  w.header().Set("Content-Type", "text/plain");
  if (r.path == "/big") {
    (void)co_await w.Write(std::string(100000, 'r'));
    co_return;
  }
  (void)co_await w.Write("seen " + r.method + " " + r.target + " " +
                         std::to_string(body ? body->size() : 0));
}

void TestPolicies::Set(const std::string& name, relay::Policy p) {
  std::lock_guard lock(mu_);
  // The right side of the assignment is evaluated first, so if CompilePolicy throws, the map keeps
  // its old state and gains no null entry.
  m_[name] = relay::CompilePolicy(std::move(p));
}

void TestPolicies::Clear(const std::string& name) {
  std::lock_guard lock(mu_);
  m_.erase(name);
}

net::Task<std::shared_ptr<const relay::Policy>> TestPolicies::PolicyFor(std::string name) {
  lookups_.fetch_add(1);
  std::lock_guard lock(mu_);
  auto it = m_.find(name);
  // Null means the name has no policy. A found policy is shared, so a later Set or Clear does not
  // destroy one already handed out.
  co_return it == m_.end() ? nullptr : it->second;
}

void DecisionLog::PolicyDecision(std::string_view d) {
  std::lock_guard lock(mu_);
  d_.emplace_back(d);
}

std::vector<std::string> DecisionLog::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(d_, {});
}

base::Result<bool> TestLimiter::Allow(const base::Context& ctx, std::string_view key,
                                      std::int64_t limit, base::Duration window, base::Time) {
  std::lock_guard lock(mu_);
  // Recorded before fail is checked, so Calls() also lists the calls that failed; those do not
  // raise the count.
  calls_.push_back({std::string(key), limit, window, ctx.Deadline().has_value()});
  if (fail) return base::Fail("limiter: store unavailable");
  // With limit 2, counts 1 and 2 pass and 3 is refused. Refused calls count too, and nothing
  // resets a key.
  return ++counts_[std::string(key)] <= limit;
}

std::vector<TestLimiter::Call> TestLimiter::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

// The callbacks read offset_ and settings_ each time they run, so Advance and SetInspector act on
// a running relay. Keep those fields, policies_ and decisions_ declared before relay_, and relay_
// before server_: members are built in that order and destroyed in reverse.
EdgeRelay::EdgeRelay(Options o)
    : settings_(o.inspector),
      relay_(relay::RelayDeps{
          .base_domain = "localhost",
          .now = [this] { return relay::Clock::now() + relay::Clock::duration(offset_.load()); },
          .sso = std::move(o.sso),
          .inspector_settings =
              [this] {
                std::lock_guard lock(settings_mu_);
                return settings_;
              },
          .inspector_sink = std::move(o.inspector_sink),
          .telemetry = decisions_,
          .policies = o.install_policies ? policies_ : nullptr,
          .limiter = o.limiter,
          .limiter_replicas = o.replicas,
          .admission = o.admission,
      }) {
  server_ = std::make_unique<http::TestServer>(relay::BehindProxyHandler(relay_, "", ""), o.server);
}

EdgeRelay::~EdgeRelay() {
  // Agent sessions live on the server's threads: let the ones whose agents are gone end before
  // the threads stop, so no session outlives them in the registry.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((relay_.registry().tunnel_count() > 0 || relay_.registry().client_count() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  server_.reset();
}

void EdgeRelay::SetInspector(relay::InspectorSettings s) {
  std::lock_guard lock(settings_mu_);
  settings_ = std::move(s);
}

std::unique_ptr<Process> EdgeRelay::StartAgent(const std::vector<std::string>& routes) {
  ProcessOptions o;
  o.args = {"agent",  "-transport", "ws", "-relay", "ws://127.0.0.1:" + std::to_string(port()),
            "-token", "edge-test"};
  for (const auto& r : routes) {
    o.args.push_back("-route");
    o.args.push_back(r);
  }
  o.env["XDG_CONFIG_HOME"] = "/nonexistent-config-home";
  auto p = std::make_unique<Process>(o);
  if (!p->WaitForStderr("agent: connected", 20s)) {
    throw std::runtime_error("agent did not connect: " + p->err() + p->out());
  }
  for (const auto& r : routes) {
    if (!WaitTunnel(r.substr(0, r.find('=')), true)) {
      throw std::runtime_error("route not filed: " + r);
    }
  }
  return p;
}

bool EdgeRelay::WaitTunnel(const std::string& name, bool present) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto t = relay_.registry().Lookup(name);
    // A tunnel still in the registry whose session has closed counts as absent.
    if ((t != nullptr && !t->SessionClosed()) == present) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool EdgeRelay::WaitRecords(const std::string& name, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (relay_.inspector().Recent({name}, n).size() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string EdgeRelay::Send(const std::string& raw) const { return Exchange(port(), raw); }

std::string EdgeRelay::Request(const std::string& method, const std::string& target,
                               const std::string& headers, const std::string& body,
                               const std::string& host) const {
  return Send(RawRequest(method, host, target, headers, body));
}

base::Result<std::string> EdgeRelay::Replay(const std::string& id, std::vector<std::string> names,
                                            std::optional<relay::ReplayOverride> o,
                                            base::Duration timeout) {
  // The coroutine runs on the server's executor while the caller blocks on the future, so call
  // this from the test's thread, not from a handler.
  return asio::co_spawn(server_->io(),
                        relay::ReplayRequest(relay_, id, std::move(names), std::move(o), timeout),
                        asio::use_future)
      .get();
}

std::string RawRequest(const std::string& method, const std::string& host,
                       const std::string& target, const std::string& headers,
                       const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
  // POST and PUT state a length of 0 even without a body; other methods then send no
  // Content-Length.
  if (!body.empty() || method == "POST" || method == "PUT") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + body;
  return out;
}

// The first pair whose undecoded key matches wins. In "/cb?code=a%2Fb&state=x+y", code gives "a/b"
// and state gives "x y".
std::string QueryParam(const std::string& url, const std::string& key) {
  const auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest(url);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string out;
    const std::string_view v = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    // A cut-off escape is kept as written: in "a%2" the percent sign is at i = 1, and i + 2 is not
    // below the size 3.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return "";
}

}  // namespace zolmer::testing
