/*
 * Runs the bridge client against a small HTTP server inside the process and compares both the SMTP
 * reply lines and the requests that arrived. Peer is the shared helper: a test sets the next
 * status with Answer, makes a blocking client call, then reads the recorded requests. The server's
 * handler and the test touch the same fields from different sides, so a mutex guards them. The
 * remaining tests cover the status table, the URLs refused at construction and a port that does
 * not answer.
 */
#include "mailedge/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "http/testing.h"
#include "net/testing.h"

namespace zolmer::mailedge {
namespace {

const std::string kToken(40, 't');

TEST(BridgeTest, StatusTable) {
  // 409 and 507 share a reply although one is a 4xx and the other a 5xx. The last three rows reach
  // the default, which shows that an unexpected 200 is a refusal too.
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "554 5.6.0 message rejected"},
      {401, "451 4.3.0 temporary mail system failure"},
      {402, "550 5.7.1 recipient unavailable"},
      {403, "550 5.7.1 recipient unavailable"},
      {404, "550 5.1.1 recipient address rejected"},
      {410, "550 5.1.1 recipient address rejected"},
      {409, "552 5.2.2 mailbox quota exceeded"},
      {507, "552 5.2.2 mailbox quota exceeded"},
      {413, "552 5.3.4 Maximum message size exceeded"},
      {429, "452 4.7.0 recipient temporarily rate limited"},
      {500, "451 4.3.0 temporary mail system failure"},
      {503, "451 4.3.0 temporary mail system failure"},
      {200, "554 5.0.0 message rejected"},
      {302, "554 5.0.0 message rejected"},
      {405, "554 5.0.0 message rejected"},
  };
  for (const auto& [status, line] : cases) EXPECT_EQ(SMTPStatus(status).Line(), line) << status;
}

TEST(BridgeTest, URLsRefusedAtStart) {
  for (const char* url :
       {"ftp://control:9000", "control:9000", "http://", "http://u:p@control",
        "http://control/?x=1", "http://control/#f", "/internal", "http://control?"}) {
    auto c = BridgeClient::New(url, kToken, std::chrono::seconds(1));
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(c.error().message(),
              "ZOLMER_MAIL_BRIDGE_URL must be an absolute HTTP(S) URL without credentials, "
              "query, or fragment");
  }
  EXPECT_TRUE(BridgeClient::New("https://control.internal/mail/", kToken, std::chrono::seconds(1)));
}

// A control plane that answers by path and keeps what it was sent.
class Peer {
 public:
  struct Seen {
    std::string method, target, body;
    std::map<std::string, std::string> headers;
    bool has_size = false;
  };

  Peer()
      : server_([this](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
          // Reads at most 1 MiB (1 << 20 = 1048576 bytes); a body that cannot be read is recorded
          // as empty.
          auto body = co_await http::ReadAll(*r.body, 1 << 20);
          Seen seen{
              r.method, r.target, body ? *body : "", {}, r.header.Has("X-Zolmer-Message-Size")};
          for (const char* h :
               {"Authorization", "User-Agent", "Content-Type", "X-Zolmer-Envelope-To",
                "X-Zolmer-Envelope-From", "X-Zolmer-Message-Size"}) {
            // Only headers that were present enter the map, so contains() can tell a missing
            // header from an empty one.
            if (r.header.Has(h)) seen.headers[h] = std::string(r.header.Get(h));
          }
          int status;
          {
            // The inner scope releases the lock before the waits below. The request is recorded
            // before the answer goes out, so a test sees it as soon as its call returns.
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
            status = status_;
          }
          if (status == 0) {  // silence past the client's timeout
            // Three seconds outlast the one-second timeout of the client that meets this case.
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                        std::chrono::seconds(3));
            co_await t.async_wait(boost::asio::use_awaitable);
            status = 204;
          }
          if (status == 302) w.header().Set("Location", "http://elsewhere.test/");
          w.WriteHeader(status);
          if (status == 202) co_await w.Write(R"({"id":"m1"})");
          // Far more than the 4096 bytes the client is willing to read, so the Ready call that
          // succeeds also proves that a body cut short counts as an answer.
          if (status == 200) co_await w.Write(std::string(100000, 'x'));
        }) {}

  void Answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // Returns a copy, so the test can look through it without the lock while the server goes on.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return "http://" + server_.address(); }

 private:
  std::mutex mu_;
  int status_ = 204;
  std::vector<Seen> seen_;
  // Declared last so that it is built after, and destroyed before, the mutex and the records its
  // handler uses.
  http::TestServer server_;
};

TEST(BridgeTest, RequestsOfTheWireContract) {
  Peer peer;
  // The doubled slash at the end must not show up in the targets checked below.
  auto client =
      BridgeClient::New(peer.url() + "/prefix//", kToken, std::chrono::seconds(5)).value();
  EXPECT_EQ(client->Admit("box@mail.example.test", 0), std::nullopt);
  EXPECT_EQ(client->Admit("box@mail.example.test", 1234), std::nullopt);
  peer.Answer(202);
  // A sender of nothing but spaces stands for the null sender and must arrive as an empty header.
  EXPECT_EQ(client->Ingest("  ", "box@mail.example.test", "Subject: x\r\n\r\nhi\r\n"),
            std::nullopt);
  peer.Answer(200);
  EXPECT_TRUE(client->Ready());
  peer.Answer(503);
  auto ready = client->Ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "control readiness returned HTTP 503");

  auto seen = peer.seen();
  // Two admissions, one ingest and two readiness checks, in the order they were made.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/prefix/internal/v1/mail/admit");
  EXPECT_EQ(seen[0].headers["Authorization"], "Bearer " + kToken);
  EXPECT_EQ(seen[0].headers["User-Agent"], "zolmer-mail-edge/1");
  EXPECT_EQ(seen[0].headers["X-Zolmer-Envelope-To"], "box@mail.example.test");
  EXPECT_FALSE(seen[0].has_size);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].headers["X-Zolmer-Message-Size"], "1234");
  EXPECT_EQ(seen[2].target, "/prefix/internal/v1/mail/ingest");
  EXPECT_EQ(seen[2].headers["Content-Type"], "message/rfc822");
  ASSERT_TRUE(seen[2].headers.contains("X-Zolmer-Envelope-From"));  // the null sender
  EXPECT_EQ(seen[2].headers["X-Zolmer-Envelope-From"], "");
  EXPECT_EQ(seen[2].body, "Subject: x\r\n\r\nhi\r\n");
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].target, "/prefix/readyz");
  // Readiness is asked for without the token.
  EXPECT_FALSE(seen[3].headers.contains("Authorization"));
}

TEST(BridgeTest, AnswersThatAreNotSuccess) {
  Peer peer;
  auto client = BridgeClient::New(peer.url(), kToken, std::chrono::seconds(1)).value();
  // A redirect is an answer, never followed.
  peer.Answer(302);
  EXPECT_EQ(client->Admit("a@m.test", 0)->Line(), "554 5.0.0 message rejected");
  // The bridge routes are missing (a control plane without temporary mail).
  peer.Answer(405);
  EXPECT_EQ(client->Ingest("s@x", "a@m.test", "m")->Line(), "554 5.0.0 message rejected");
  peer.Answer(404);
  EXPECT_EQ(client->Admit("a@m.test", 0)->Line(), "550 5.1.1 recipient address rejected");
  // One request for each call so far: none of the refusals made the client try again.
  EXPECT_EQ(peer.seen().size(), 3u);
  // Silence past the bridge timeout.
  peer.Answer(0);
  EXPECT_EQ(client->Admit("a@m.test", 0)->Line(), "451 4.3.0 temporary mail system failure");
  // Header values that would split the request are never sent.
  peer.Answer(204);
  EXPECT_EQ(client->Ingest("s\r\nX-Evil: 1@x", "a@m.test", "m")->Line(),
            "451 4.3.0 temporary mail system failure");
  // The length 9 keeps the NUL and what follows it; without it the recipient would be just "a".
  EXPECT_EQ(client->Admit(std::string("a\0@m.test", 9), 0)->Line(),
            "451 4.3.0 temporary mail system failure");
  // The fourth request is the one that met silence; the two calls with bad header values added
  // none.
  EXPECT_EQ(peer.seen().size(), 4u);
}

TEST(BridgeTest, UnreachableControlPlane) {
  // The test relies on nothing listening on this port, so that connecting fails and no status ever
  // arrives.
  int port = net::FreePort();
  auto client =
      BridgeClient::New("http://127.0.0.1:" + std::to_string(port), kToken, std::chrono::seconds(1))
          .value();
  EXPECT_EQ(client->Admit("a@m.test", 0)->Line(), "451 4.3.0 temporary mail system failure");
  EXPECT_FALSE(client->Ready());
}

}  // namespace
}  // namespace zolmer::mailedge
