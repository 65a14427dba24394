// Edge policy over real HTTP: an in-process relay with a test policy provider, a real agent
// process and a real local service.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/bcrypt.h"
#include "base/encoding.h"
#include "edge_support.h"
#include "relay/capture.h"
#include "relay/edge_crypto.h"
#include "relay/header_ops.h"
#include "support/tunnel.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

using relay::Policy;

base::IPPrefix Net(std::string_view s) { return base::IPPrefix::Parse(s).value(); }

std::string From(const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; }

std::int64_t UnixNow(EdgeRelay& edge) {
  return std::chrono::duration_cast<std::chrono::seconds>(edge.relay().Now().time_since_epoch())
      .count();
}

std::string Basic(const std::string& user, const std::string& pass) {
  return "Authorization: Basic " + base::Base64Encode(user + ":" + pass) + "\r\n";
}

// The head lines that sign body under a scheme, with its timestamp `ts` where it has one.
std::string Signed(const std::string& scheme, const std::string& secret, const std::string& body,
                   std::int64_t ts) {
  using relay::Hash;
  using relay::HmacHex;
  const std::string t = std::to_string(ts);
  if (scheme == "generic")
    return "X-Signature: sha256=" + HmacHex(Hash::kSHA256, secret, body) + "\r\n";
  if (scheme == "github") {
    return "X-Hub-Signature-256: sha256=" + HmacHex(Hash::kSHA256, secret, body) + "\r\n";
  }
  if (scheme == "github-sha1") {
    return "X-Hub-Signature: sha1=" + HmacHex(Hash::kSHA1, secret, body) + "\r\n";
  }
  if (scheme == "gitlab") return "X-Gitlab-Token: " + secret + "\r\n";
  if (scheme == "slack") {
    return "X-Slack-Request-Timestamp: " + t +
           "\r\nX-Slack-Signature: v0=" + HmacHex(Hash::kSHA256, secret, "v0:" + t + ":" + body) +
           "\r\n";
  }
  if (scheme == "stripe") {
    return "Stripe-Signature: t=" + t + ",v1=" + HmacHex(Hash::kSHA256, secret, t + "." + body) +
           "\r\n";
  }
  if (scheme == "shopify") {
    return "X-Shopify-Hmac-Sha256: " +
           base::Base64Encode(relay::HmacSum(Hash::kSHA256, secret, body)) + "\r\n";
  }
  return "";
}

Policy Webhook(const std::string& scheme, const std::string& secret) {
  Policy p;
  p.webhook_provider = scheme;
  p.webhook_secret = secret;
  return p;
}

// Every check of the policy, one request each: the answer, the decision reported (exactly one
// per request), and whether the service was reached.
TEST(EdgePolicyTest, EveryCheckAnswersAsItShould) {
  EdgeService service;
  EdgeRelay edge;
  auto agent = edge.StartAgent({"app=" + service.target()});
  const std::string hash = base::BcryptHash("open sesame", 4).value();

  struct Case {
    std::string label;
    std::optional<Policy> policy;
    std::string method = "GET";
    std::string headers;
    std::string body;
    int status = 200;
    std::string decision;
    std::string text;  // the refusal's text; "" for a request that reaches the service
    std::pair<std::string, std::string> header{};  // a header the answer must carry
  };
  std::vector<Case> cases;
  auto deny = [](std::initializer_list<std::string_view> nets, bool allow) {
    Policy p;
    for (auto n : nets) (allow ? p.ip_allow : p.ip_deny).push_back(Net(n));
    return p;
  };
  cases.push_back({"no policy", std::nullopt, "GET", "", "", 200, "allow_no_policy"});
  cases.push_back({"empty policy", Policy{}, "GET", "", "", 200, "allow"});
  cases.push_back({"deny list hit", deny({"198.51.100.0/24"}, false), "GET", From("198.51.100.7"),
                   "", 403, "deny_ip", "forbidden: your address is not allowed"});
  cases.push_back({"deny list miss", deny({"198.51.100.0/24"}, false), "GET", From("203.0.113.9"),
                   "", 200, "allow"});
  cases.push_back({"deny list in IPv6", deny({"2001:db8::/32"}, false), "GET", From("2001:db8::5"),
                   "", 403, "deny_ip", "forbidden: your address is not allowed"});
  cases.push_back({"allow list hit", deny({"203.0.113.0/24"}, true), "GET", From("203.0.113.9"), "",
                   200, "allow"});
  cases.push_back({"allow list hit, mapped form", deny({"203.0.113.0/24"}, true), "GET",
                   From("::ffff:203.0.113.9"), "", 200, "allow"});
  cases.push_back({"allow list miss", deny({"203.0.113.0/24"}, true), "GET", From("198.51.100.7"),
                   "", 403, "deny_ip", "forbidden: your address is not allowed"});
  // An unusable forwarding header leaves the peer (loopback) as the client.
  cases.push_back({"allow list, peer not listed", deny({"203.0.113.0/24"}, true), "GET",
                   From("not-an-address"), "", 403, "deny_ip",
                   "forbidden: your address is not allowed"});
  {
    Policy p;
    p.basic_hash = hash;
    cases.push_back({"basic auth without credentials",
                     p,
                     "GET",
                     "",
                     "",
                     401,
                     "deny_basic_auth",
                     "authentication required",
                     {"WWW-Authenticate", "Basic realm=\"zolmer\""}});
    cases.push_back({"basic auth wrong password", p, "GET", Basic("ann", "wrong"), "", 401,
                     "deny_basic_auth", "authentication required"});
    cases.push_back(
        {"basic auth any user", p, "GET", Basic("whoever", "open sesame"), "", 200, "allow"});
    p.basic_user = "ann";
    p.realm = "app.example.com";
    cases.push_back({"basic auth wrong user",
                     p,
                     "GET",
                     Basic("bob", "open sesame"),
                     "",
                     401,
                     "deny_basic_auth",
                     "authentication required",
                     {"WWW-Authenticate", "Basic realm=\"app.example.com\""}});
    cases.push_back(
        {"basic auth right user", p, "GET", Basic("ann", "open sesame"), "", 200, "allow"});
  }
  const std::string body = R"({"action":"opened","number":7})";
  const std::int64_t now = UnixNow(edge);
  for (const std::string scheme :
       {"generic", "github", "github-sha1", "gitlab", "slack", "stripe", "shopify"}) {
    const Policy p = Webhook(scheme, "s3cret-" + scheme);
    cases.push_back({scheme + " good", p, "POST", Signed(scheme, "s3cret-" + scheme, body, now),
                     body, 200, "allow"});
    cases.push_back({scheme + " bad", p, "POST", Signed(scheme, "other-secret", body, now), body,
                     401, "deny_webhook", "webhook signature verification failed"});
    cases.push_back({scheme + " missing", p, "POST", "", body, 401, "deny_webhook",
                     "webhook signature verification failed"});
    if (scheme == "slack" || scheme == "stripe") {
      cases.push_back({scheme + " stale", p, "POST",
                       Signed(scheme, "s3cret-" + scheme, body, now - 400), body, 401,
                       "deny_webhook", "webhook signature verification failed"});
    }
  }
  cases.push_back({"unknown webhook scheme", Webhook("bitbucket", "x"), "POST",
                   Signed("generic", "x", body, now), body, 401, "deny_webhook",
                   "webhook signature verification failed"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.policy) {
      edge.policies().Set("app", *c.policy);
    } else {
      edge.policies().Clear("app");
    }
    const int before = service.count();
    const std::string r = edge.Request(c.method, "/hook?x=1", c.headers, c.body);
    EXPECT_EQ(StatusOf(r), c.status) << r;
    EXPECT_EQ(edge.decisions().Take(), std::vector<std::string>{c.decision});
    if (c.text.empty()) {
      EXPECT_EQ(service.count(), before + 1);
      EXPECT_EQ(BodyOfResponse(r),
                "seen " + c.method + " /hook?x=1 " + std::to_string(c.body.size()));
      if (!c.body.empty()) {
        EXPECT_EQ(service.Last().body, c.body);
      }
    } else {
      EXPECT_EQ(service.count(), before);
      EXPECT_EQ(BodyOfResponse(r), c.text + "\n");
      EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
    }
    if (!c.header.first.empty()) {
      EXPECT_EQ(HeaderOf(r, c.header.first), c.header.second);
    }
  }
}

TEST(EdgePolicyTest, RateLimitCountsPerClientInMinuteWindows) {
  EdgeService service;
  EdgeRelay edge;
  auto agent = edge.StartAgent({"app=" + service.target()});
  Policy p;
  p.rate_limit = 2;
  edge.policies().Set("app", p);
  auto get = [&](const std::string& ip) { return edge.Request("GET", "/", From(ip)); };

  EXPECT_EQ(StatusOf(get("203.0.113.9")), 200);
  edge.Advance(10s);
  EXPECT_EQ(StatusOf(get("203.0.113.9")), 200);
  edge.Advance(10s);
  const std::string refused = get("203.0.113.9");
  EXPECT_EQ(StatusOf(refused), 429);
  EXPECT_EQ(HeaderOf(refused, "Retry-After"), "60");
  EXPECT_EQ(BodyOfResponse(refused), "rate limit exceeded\n");
  // Another client has a window of its own.
  EXPECT_EQ(StatusOf(get("198.51.100.7")), 200);
  // 60 seconds after the first request a new window starts.
  edge.Advance(40s);
  EXPECT_EQ(StatusOf(get("203.0.113.9")), 200);
  EXPECT_EQ(edge.decisions().Take(),
            (std::vector<std::string>{"allow", "allow", "deny_rate", "allow", "allow"}));

  // Every request that passed the address lists is counted, also one that then fails basic
  // authentication.
  p.rate_limit = 1;
  p.basic_hash = base::BcryptHash("pw", 4).value();
  edge.policies().Set("app", p);
  EXPECT_EQ(StatusOf(get("192.0.2.1")), 401);
  EXPECT_EQ(StatusOf(edge.Request("GET", "/", From("192.0.2.1") + Basic("u", "pw"))), 429);
}

// bcrypt is slow on purpose: while several checks run, more than the relay has I/O threads,
// requests that need none are still answered.
TEST(EdgePolicyTest, BasicAuthLeavesTheIOThreadsFree) {
  EdgeService service;
  EdgeRelay edge;
  auto agent = edge.StartAgent({"app=" + service.target()});
  Policy p;
  p.basic_hash = base::BcryptHash("open sesame", 12).value();
  edge.policies().Set("app", p);

  constexpr int kSlow = 6;
  const int lookups = edge.policies().lookups();
  std::atomic<int> slow_done{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] {
      EXPECT_EQ(StatusOf(edge.Request("GET", "/", Basic("ann", "open sesame"))), 200);
      slow_done.fetch_add(1);
    });
  }
  // Every check has its policy and goes on to bcrypt.
  while (edge.policies().lookups() < lookups + kSlow) std::this_thread::sleep_for(1ms);
  int answered = 0;
  while (slow_done.load() == 0 && answered < 10) {
    EXPECT_EQ(StatusOf(edge.Request("GET", "/")), 401);  // no credentials: no bcrypt
    ++answered;
  }
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered, 10) << "requests waited for bcrypt on the I/O threads";
}

TEST(EdgePolicyTest, DistributedLimiterAndItsLocalFallback) {
  EdgeService service;
  auto limiter = std::make_shared<TestLimiter>();
  EdgeRelay::Options o;
  o.limiter = limiter;
  o.replicas = 3;
  EdgeRelay edge(o);
  auto agent = edge.StartAgent({"app=" + service.target()});
  Policy p;
  p.rate_limit = 100;
  edge.policies().Set("app", p);

  // The shared count decides while the limiter answers.
  EXPECT_EQ(StatusOf(edge.Request("GET", "/", From("203.0.113.9"))), 200);
  auto calls = limiter->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].key, "app\n203.0.113.9");
  EXPECT_EQ(calls[0].limit, 100);
  EXPECT_EQ(calls[0].window, 60s);
  EXPECT_TRUE(calls[0].had_deadline);
  p.rate_limit = 1;
  edge.policies().Set("app", p);
  EXPECT_EQ(StatusOf(edge.Request("GET", "/", From("198.51.100.7"))), 200);
  EXPECT_EQ(StatusOf(edge.Request("GET", "/", From("198.51.100.7"))), 429);

  // When it fails, this replica counts ceil(100 / 3) = 34 requests locally.
  limiter->fail = true;
  p.rate_limit = 100;
  edge.policies().Set("app", p);
  for (int i = 1; i <= 34; ++i) {
    ASSERT_EQ(StatusOf(edge.Request("GET", "/", From("192.0.2.44"))), 200) << i;
  }
  EXPECT_EQ(StatusOf(edge.Request("GET", "/", From("192.0.2.44"))), 429);
  EXPECT_EQ(limiter->Calls().size(), 3u + 35u);

  // The share of the largest limit a policy can hold is still a large limit.
  p.rate_limit = std::numeric_limits<std::int64_t>::max();
  edge.policies().Set("app", p);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(StatusOf(edge.Request("GET", "/", From("192.0.2.45"))), 200) << i;
  }
}

TEST(EdgePolicyTest, WebhookBodiesReachTheServiceWhole) {
  EdgeService service;
  EdgeRelay edge;
  auto agent = edge.StartAgent({"app=" + service.target()});
  edge.policies().Set("app", Webhook("github", "k"));
  const std::int64_t now = UnixNow(edge);

  std::string big(relay::kMaxWebhookBody, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::string r = edge.Request("POST", "/big-hook", Signed("github", "k", big, now), big);
  EXPECT_EQ(StatusOf(r), 200) << r.substr(0, 300);
  EXPECT_EQ(service.Last().body.size(), big.size());
  EXPECT_TRUE(service.Last().body == big);
  EXPECT_EQ(service.Last().header.Get("Content-Length"), std::to_string(big.size()));

  // One byte more cannot be checked whole: refused, and nothing reaches the service.
  const int before = service.count();
  const std::string over = big + "!";
  r = edge.Request("POST", "/big-hook", Signed("github", "k", over, now), over);
  EXPECT_EQ(StatusOf(r), 401);
  EXPECT_EQ(service.count(), before);

  // A chunked body is checked and passed on with its length.
  const std::string part = "chunk of a signed body ";
  std::string chunked_body, wire;
  for (int i = 0; i < 50; ++i) {
    chunked_body += part;
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    wire += size + part + "\r\n";
  }
  wire += "0\r\n\r\n";
  r = edge.Send("POST /chunked HTTP/1.1\r\nHost: app.localhost\r\nTransfer-Encoding: chunked\r\n" +
                Signed("github", "k", chunked_body, now) + "Connection: close\r\n\r\n" + wire);
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(service.Last().body, chunked_body);
  EXPECT_EQ(edge.decisions().Take(), (std::vector<std::string>{"allow", "deny_webhook", "allow"}));
}

TEST(EdgePolicyTest, HeaderRulesOnTheWayInAndOut) {
  EdgeService service;
  EdgeRelay edge;
  auto agent = edge.StartAgent({"app=" + service.target()});
  Policy p;
  p.req_headers =
      "X-Added: one\n"
      "-X-Drop\n"
      "# X-Commented: yes\n"
      "a line without a colon\n"
      "\n"
      "X-Empty:\n"
      "x-added: two\n";
  p.resp_headers = "-X-Remove-Me\nX-Resp: set by rule\nX-Origin: replaced\n";
  edge.policies().Set("app", p);

  const int lookups = edge.policies().lookups();
  const std::string r = edge.Request("GET", "/rules", "X-Drop: please\r\nX-Kept: k\r\n");
  ASSERT_EQ(StatusOf(r), 200) << r;
  // The check and the header rules use one lookup of the policy.
  EXPECT_EQ(edge.policies().lookups(), lookups + 1);
  const auto seen = service.Last();
  EXPECT_EQ(seen.header.Values("X-Added").size(), 1u);
  EXPECT_EQ(seen.header.Get("X-Added"), "two");
  EXPECT_FALSE(seen.header.Has("X-Drop"));
  EXPECT_FALSE(seen.header.Has("X-Commented"));
  EXPECT_TRUE(seen.header.Has("X-Empty"));
  EXPECT_EQ(seen.header.Get("X-Empty"), "");
  EXPECT_EQ(seen.header.Get("X-Kept"), "k");
  EXPECT_EQ(HeaderOf(r, "X-Resp"), "set by rule");
  EXPECT_EQ(HeaderOf(r, "X-Origin"), "replaced");
  EXPECT_EQ(r.find("X-Remove-Me"), std::string::npos);

  // The inspector shows the request before the rules and the response as the client got it.
  ASSERT_TRUE(edge.WaitRecords("app", 1));
  const auto rec = edge.relay().inspector().Recent({"app"}, 1).at(0);
  EXPECT_EQ(rec.req_headers.Get("X-Drop"), "please");
  EXPECT_FALSE(rec.req_headers.Has("X-Added"));
  EXPECT_EQ(rec.resp_headers.Get("X-Resp"), "set by rule");
  EXPECT_FALSE(rec.resp_headers.Has("X-Remove-Me"));

  // Without a policy no rules apply.
  edge.policies().Clear("app");
  const std::string plain = edge.Request("GET", "/rules", "X-Drop: please\r\n");
  EXPECT_EQ(service.Last().header.Get("X-Drop"), "please");
  EXPECT_EQ(HeaderOf(plain, "X-Remove-Me"), "1");
}

// A write request for a route whose agent is reconnecting passes the same policy before it is
// queued.
TEST(EdgePolicyTest, TheOfflineQueueHonoursThePolicy) {
  EdgeService service;
  EdgeRelay edge;
  auto agent = edge.StartAgent({"app=" + service.target()});
  agent.reset();
  ASSERT_TRUE(edge.WaitTunnel("app", false));
  edge.policies().Set("app", Webhook("gitlab", "token-1"));
  edge.decisions().Take();

  std::string r = edge.Request("POST", "/queued", "X-Gitlab-Token: wrong\r\n", "payload");
  EXPECT_EQ(StatusOf(r), 401);
  EXPECT_EQ(BodyOfResponse(r), "webhook signature verification failed\n");
  r = edge.Request("POST", "/queued", "X-Gitlab-Token: token-1\r\n", "payload");
  EXPECT_EQ(StatusOf(r), 202) << r;
  // A request the queue does not take gets no policy check.
  r = edge.Request("GET", "/queued");
  EXPECT_EQ(StatusOf(r), 503);
  EXPECT_EQ(edge.decisions().Take(), (std::vector<std::string>{"deny_webhook", "allow"}));
  EXPECT_EQ(edge.relay().registry().captures().Count("app"), 1u);

  // The agent comes back and the queued request arrives whole.
  auto back = edge.StartAgent({"app=" + service.target()});
  // Generous: a loaded machine (the whole suite under a sanitizer) can take seconds to replay the
  // queue, and the wait ends as soon as the request arrives.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (service.count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(service.count(), 1);
  EXPECT_EQ(service.Last().target, "/queued");
  EXPECT_EQ(service.Last().body, "payload");
}

// Between the end of an agent's session and the teardown that removes its routes, the route is
// still filed: a write for it is queued as for a route already gone, not answered 502.
TEST(EdgePolicyTest, ARouteWhoseSessionHasEndedQueuesWrites) {
  EdgeRelay edge;
  auto ended = std::make_shared<relay::Tunnel>();  // no session: ended before its teardown
  ended->route = ended->public_name = "app";
  edge.relay().registry().Add("app", ended);

  std::string r = edge.Request("POST", "/late", "", "payload");
  EXPECT_EQ(StatusOf(r), 202) << r;
  EXPECT_EQ(edge.relay().registry().captures().Count("app"), 1u);
  r = edge.Request("GET", "/late");
  EXPECT_EQ(StatusOf(r), 503) << r;
  edge.relay().registry().Remove("app", nullptr);  // the teardown the ended session never gets
}

}  // namespace
}  // namespace zolmer::testing
