/*
 * Exercises the edge from its settings to its shutdown: start-up refusals with their exact
 * messages, the health endpoints, and what open SMTP sessions see once a stop is asked for. The
 * first tests go through Start, which parses and builds without listening; the shutdown and
 * slow-probe tests use RunningEdge, which serves on real loopback ports from a second thread.
 * StubControl plays the control plane and can hold a request: a test waits for arrived, acts while
 * the request hangs, then sets release. It is declared before RunningEdge in those tests, so the
 * edge stops while the server it calls still exists.
 */
#include "mailedge/edge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "http/testing.h"
#include "mailedge/testing.h"
#include "net/blocking.h"
#include "net/testing.h"
#include "support/scoped_env.h"

namespace zolmer::mailedge {
namespace {

using zolmer::testing::ScopedEnv;

// 32 characters is the shortest token start-up accepts; the test below that uses 31 is refused.
const std::string kToken(32, 'k');

// Passes on the error of whichever step fails, so a caller need not know whether ParseConfig or
// Edge::New made the refusal.
base::Result<std::unique_ptr<Edge>> Start(const std::vector<std::string>& args) {
  auto config = ParseConfig(args);
  if (!config) return base::Fail(config.error());
  return Edge::New(std::move(*config));
}

TEST(EdgeTest, StartUpRefusals) {
  ScopedEnv env;
  env.Set("ZOLMER_MAIL_INGEST_TOKEN", kToken);
  // The spaces, capitals and trailing dot are deliberate: the accepted cases below pass no -domain
  // and expect this value to come out as mail.example.test.
  env.Set("ZOLMER_MAIL_DOMAIN", " Mail.Example.TEST. ");
  // Each row spoils one setting and leaves the others usable, so that the message can be compared
  // whole. Several limits are probed one step outside: 52428801 is one byte over the maximum, 9s
  // one second under the minimum.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"extra"}, "mail-edge: unexpected arguments: extra"},
      {{"-smtp-addr", ""}, "mail-edge: SMTP and health listen addresses are required"},
      {{"-domain", "localhost"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "192.0.2.1"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "-a.example.test"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "a-.example.test"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "a..example.test"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "a_b.example.test"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-max-message-bytes", "0"}, "mail-edge: max message bytes must be between 1 and 52428800"},
      {{"-max-message-bytes", "52428801"},
       "mail-edge: max message bytes must be between 1 and 52428800"},
      {{"-max-connections", "10001"}, "mail-edge: max connections must be between 1 and 10000"},
      {{"-connections-per-minute", "0"},
       "mail-edge: per-IP connection budget must be between 1 and 100000"},
      {{"-io-timeout", "9s"}, "mail-edge: I/O timeout must be between 10s and 30m"},
      {{"-io-timeout", "30m1s"}, "mail-edge: I/O timeout must be between 10s and 30m"},
      {{"-bridge-timeout", "999ms"}, "mail-edge: bridge timeout must be between 1s and 1m"},
      {{"-bridge-timeout", "61s"}, "mail-edge: bridge timeout must be between 1s and 1m"},
      {{"-tls-cert", "cert.pem"}, "mail-edge: TLS certificate and key must be configured together"},
      {{"-bridge-url", "http://control:9000/?q"},
       "mail-edge: ZOLMER_MAIL_BRIDGE_URL must be an absolute HTTP(S) URL without credentials, "
       "query, or fragment"},
  };
  for (const auto& [args, message] : cases) {
    auto edge = Start(args);
    ASSERT_FALSE(edge) << message;
    EXPECT_EQ(edge.error().message(), message);
  }
  // Both ends of each timeout range are included: 10s and 30m for I/O, 1s and 60s for the bridge,
  // the last being the 1m of the message.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-io-timeout", "10s", "-bridge-timeout", "1s"},
        {"-io-timeout", "30m", "-bridge-timeout", "60s"}}) {
    auto edge = Start(args);
    ASSERT_TRUE(edge) << edge.error().message();
    EXPECT_EQ((*edge)->config().domain, "mail.example.test");
  }
  // With both files named, the "configured together" check passes and loading is reached. Only the
  // prefix is compared, since the rest depends on why the load failed.
  auto cert = Start({"-tls-cert", "/nonexistent/cert.pem", "-tls-key", "/nonexistent/key.pem"});
  ASSERT_FALSE(cert);
  EXPECT_TRUE(cert.error().message().starts_with("mail-edge: load STARTTLS certificate: "));
}

TEST(EdgeTest, EnvironmentValuesThatDoNotParseAreRefused) {
  ScopedEnv env;
  env.Set("ZOLMER_MAIL_INGEST_TOKEN", kToken);
  env.Set("ZOLMER_MAIL_DOMAIN", "mail.example.test");
  env.Set("ZOLMER_MAIL_MAX_CONNECTIONS", "many");
  auto edge = Start({});
  ASSERT_FALSE(edge);
  // A value that is not a number gets the range message instead of falling back to a default.
  EXPECT_EQ(edge.error().message(), "mail-edge: max connections must be between 1 and 10000");
  // The flag overrides the environment.
  EXPECT_TRUE(Start({"--max-connections=5"}));
  // The flag stays on the next call because the environment still says "many"; without it the
  // connection limit could be the error reported instead of the token.
  env.Set("ZOLMER_MAIL_INGEST_TOKEN", std::string(31, 'k'));
  auto short_token = Start({"--max-connections=5"});
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().message(),
            "mail-edge: ZOLMER_MAIL_INGEST_TOKEN must contain at least 32 characters");
}

TEST(EdgeTest, HealthEndpoints) {
  // A control plane whose readiness answers as told.
  std::atomic<int> ready_status{503};
  // Answers every path with the current status. The status is atomic because the test changes it
  // while this server is running.
  http::TestServer control([&](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
    w.WriteHeader(ready_status.load());
    co_return;
  });
  ScopedEnv env;
  env.Set("ZOLMER_MAIL_INGEST_TOKEN", kToken);
  auto edge = Start({"-domain", "mail.example.test", "-bridge-url",
                     "http://" + control.address() + "/", "-bridge-timeout", "2s"})
                  .value();
  // The handler is mounted on a test server, so ListenAndServe never runs here and the edge opens
  // no port of its own.
  http::TestServer health(edge->HealthHandler());

  auto get = [&](std::string request) {
    http::RawClient c(health.port());
    c.Send(request);
    return c.ReadResponse();
  };
  std::string healthz = get("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(healthz.starts_with("HTTP/1.1 200 ")) << healthz;
  EXPECT_NE(healthz.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(http::BodyOf(healthz), "ok\n");
  std::string down = get("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(down.starts_with("HTTP/1.1 503 ")) << down;
  EXPECT_EQ(http::BodyOf(down), "bridge unavailable\n");
  // The same edge must now report ready, which shows that the earlier 503 was not remembered.
  ready_status = 200;
  std::string up = get("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(up.starts_with("HTTP/1.1 200 ")) << up;
  EXPECT_EQ(http::BodyOf(up), "ready\n");
  std::string post = get("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 ")) << post;
  EXPECT_NE(post.find("Allow: GET, HEAD"), std::string::npos);
  EXPECT_TRUE(get("GET /other HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404 "));
}

// An edge on loopback ports of its own, served on a thread until it stops.
class RunningEdge {
 public:
  RunningEdge(const std::string& bridge_url, base::Duration drain) {
    // The environment is needed only until Start returns, as Config keeps its own copy of the
    // token.
    ScopedEnv env;
    env.Set("ZOLMER_MAIL_INGEST_TOKEN", kToken);
    smtp_addr_ = "127.0.0.1:" + std::to_string(net::FreePort());
    health_port_ = net::FreePort();
    // The bridge timeout is the largest allowed, so a request held by StubControl is not given up
    // by the bridge before the test has looked at it.
    edge_ = Start({"-domain", "mail.example.test", "-bridge-url", bridge_url, "-smtp-addr",
                   smtp_addr_, "-health-addr", "127.0.0.1:" + std::to_string(health_port_),
                   "-bridge-timeout", "60s"})
                .value();
    // Must come before the serving thread starts: drain_period_ is a plain field written without a
    // lock.
    edge_->set_drain_period(drain);
    done_ = std::async(std::launch::async, [this] { return edge_->ListenAndServe(); });
    // Up to 500 tries 10 ms apart, so at least 5 s before giving up.
    for (int i = 0; i < 500; ++i) {
      TestSmtpClient probe;
      if (probe.Connect(smtp_addr_).starts_with("220 ")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ADD_FAILURE is used because the fatal assertions return from the function, which a
    // constructor does not permit.
    ADD_FAILURE() << "the edge does not answer on " << smtp_addr_;
  }
  ~RunningEdge() {
    // Stop may already have been called by the test. The wait must finish before edge_ is
    // destroyed, since the serving thread uses it.
    edge_->Stop();
    done_.wait();
  }

  const std::string& smtp_addr() const { return smtp_addr_; }
  int health_port() const { return health_port_; }
  Edge& edge() { return *edge_; }
  // Whether ListenAndServe has returned within limit, and returned no error.
  bool StoppedCleanly(std::chrono::seconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return false;
    auto result = done_.get();
    done_ = std::async(std::launch::deferred, [] { return base::Result<void>{}; });
    return result.has_value();
  }
  // Whether the SMTP port stops taking connections within a few seconds.
  bool ListenerClosed() {
    for (int i = 0; i < 500; ++i) {
      TestSmtpClient probe;
      // Only an empty greeting counts as closed; a 421 line from the gate is text and keeps the
      // loop going.
      if (probe.Connect(smtp_addr_).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string smtp_addr_;
  int health_port_ = 0;
  std::unique_ptr<Edge> edge_;
  std::future<base::Result<void>> done_;
};

// A control plane that admits every recipient and takes every message; it answers an admit for
// "slow@" and its readiness only once let go.
struct StubControl {
  StubControl()
      : server([this](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
          if (r.path == "/internal/v1/mail/ingest") {
            ingests.fetch_add(1);
            w.header().Set("Content-Type", "application/json");
            w.WriteHeader(202);
            co_await w.Write(R"({"id":"msg_1"})");
            co_return;
          }
          if (r.path == "/readyz" || r.header.Get("X-Zolmer-Envelope-To").starts_with("slow@")) {
            // A promise can be set only once, so each StubControl can hold a single request; a
            // second one would throw here.
            arrived.set_value();
            // Waiting directly in the coroutine would block the thread that runs it.
            co_await net::Blocking([this] { release.get_future().wait(); });
          }
          w.WriteHeader(204);
        }) {}
  ~StubControl() {
    // A test that failed half-way must not leave the handler waiting.
    try {
      // When the test has already released the handler, this second set_value throws and the
      // exception is dropped.
      release.set_value();
    } catch (const std::future_error&) {
    }
  }

  // The server is declared last, so it starts after the promises and counter its handler uses and
  // is destroyed before them.
  std::promise<void> arrived, release;
  std::atomic<int> ingests{0};
  http::TestServer server;
};

TEST(EdgeShutdownTest, SessionsOpenAtTheDeadlineAreToldAndClosed) {
  StubControl control;
  // The short drain makes the deadline pass while all three sessions below are still open.
  RunningEdge edge("http://" + control.server.address(), std::chrono::milliseconds(500));

  auto open = [&] {
    auto c = std::make_unique<TestSmtpClient>();
    EXPECT_TRUE(c->Connect(edge.smtp_addr()).starts_with("220 "));
    EXPECT_TRUE(c->Command("EHLO client.test").starts_with("250-"));
    EXPECT_EQ(c->Command("MAIL FROM:<s@sender.test>"), "250 2.1.0 Sender OK");
    return c;
  };
  auto idle = open();
  auto in_data = open();
  EXPECT_EQ(in_data->Command("RCPT TO:<box@mail.example.test>"), "250 2.1.5 Recipient OK");
  EXPECT_TRUE(in_data->Command("DATA").starts_with("354 "));
  // No closing dot follows, so the message stays unfinished.
  in_data->Send("Subject: half a message\r\n");
  auto waiting = open();
  waiting->Send("RCPT TO:<slow@mail.example.test>\r\n");
  // Makes sure the admit request is in flight before the stop; otherwise the session might count
  // as idle.
  control.arrived.get_future().wait();

  edge.edge().Stop();
  EXPECT_TRUE(edge.ListenerClosed());
  EXPECT_EQ(idle->ReadReply(), "421 4.3.2 Service shutting down");
  EXPECT_TRUE(idle->Closed());
  // The message that was still arriving is not taken over.
  EXPECT_EQ(in_data->ReadReply(), "421 4.3.2 Service shutting down");
  EXPECT_TRUE(in_data->Closed());
  EXPECT_EQ(control.ingests.load(), 0);
  // The session waiting for the control plane gets its answer, then the line.
  control.release.set_value();
  EXPECT_EQ(waiting->ReadReply(), "250 2.1.5 Recipient OK");
  EXPECT_EQ(waiting->ReadReply(), "421 4.3.2 Service shutting down");
  EXPECT_TRUE(waiting->Closed());
  EXPECT_TRUE(edge.StoppedCleanly(std::chrono::seconds(10)));
}

TEST(EdgeShutdownTest, SessionsFinishDuringTheDrain) {
  StubControl control;
  // Nothing is to be held in this test, and the box@ recipient does not take the waiting branch.
  control.arrived.set_value();
  control.release.set_value();
  RunningEdge edge("http://" + control.server.address(), std::chrono::minutes(5));
  TestSmtpClient c;
  ASSERT_TRUE(c.Connect(edge.smtp_addr()).starts_with("220 "));
  EXPECT_TRUE(c.Command("EHLO client.test").starts_with("250-"));

  edge.edge().Stop();
  EXPECT_TRUE(edge.ListenerClosed());
  // The open session goes on and delivers; the edge stops as soon as it has quit.
  EXPECT_EQ(c.Command("MAIL FROM:<s@sender.test>"), "250 2.1.0 Sender OK");
  EXPECT_EQ(c.Command("RCPT TO:<box@mail.example.test>"), "250 2.1.5 Recipient OK");
  EXPECT_TRUE(c.Command("DATA").starts_with("354 "));
  // The lone dot, with the line end that Command adds, completes the message.
  EXPECT_EQ(c.Command("Subject: x\r\n\r\nbody\r\n."), "250 2.0.0 OK: queued");
  EXPECT_EQ(control.ingests.load(), 1);
  EXPECT_EQ(c.Command("QUIT"), "221 2.0.0 Bye");
  EXPECT_TRUE(c.Closed());
  // The 30 s limit is far below the 5 min drain, so passing proves the edge did not sit the drain
  // out.
  EXPECT_TRUE(edge.StoppedCleanly(std::chrono::seconds(30)));
}

// A readiness probe that waits on a slow control plane is cut off by the health server's write
// time-out instead of holding the probe's connection for the whole bridge timeout.
TEST(EdgeHealthTest, SlowAnswersAreCutOff) {
  StubControl control;
  RunningEdge edge("http://" + control.server.address(), std::chrono::seconds(1));
  http::RawClient healthz(edge.health_port());
  healthz.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(http::BodyOf(healthz.ReadResponse()), "ok\n");

  http::RawClient probe(edge.health_port());
  probe.Send("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  control.arrived.get_future().wait();
  // The bridge would wait up to 60 s; the connection ends after the 5 s write time-out.
  EXPECT_EQ(probe.ReadToClose(std::chrono::seconds(30)), "");
  EXPECT_TRUE(probe.closed());
  // Lets the held request finish before the edge is stopped, as edge is destroyed ahead of
  // control.
  control.release.set_value();
}

}  // namespace
}  // namespace zolmer::mailedge
