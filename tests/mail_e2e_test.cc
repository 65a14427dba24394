// Mail from the outside into an inbox: a real `zolmer cloud` on the memory store, an inbox made
// with a service-account key through the API, a real `zolmer mail-edge` bridged to it, and swaks
// delivering a message that the API then shows with its code and links.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "net/testing.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tunnel.h"

namespace zolmer::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kIngestToken[] = "an-ingest-token-of-forty-characters-0001";

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// One API request to the control plane at the base host; the parsed body.
struct APIReply {
  int status = 0;
  base::Json body;
  std::string raw;
};
APIReply Call(int port, const std::string& key, const std::string& method,
              const std::string& target, const std::string& body = "",
              const std::string& idem = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  req += "Authorization: Bearer " + key + "\r\n";
  if (!idem.empty()) req += "Idempotency-Key: " + idem + "\r\n";
  if (!body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  APIReply out;
  out.raw = Exchange(port, req);
  out.status = StatusOf(out.raw);
  auto j = base::JsonParse(BodyOfResponse(out.raw));
  if (j) out.body = *j;
  return out;
}

TEST(MailEndToEnd, SwaksToAnInboxMadeThroughTheAPI) {
  const std::string swaks = net::FindProgram("swaks");
  ASSERT_FALSE(swaks.empty()) << "swaks is not installed";
  TempDir dir;
  const std::string key_file = dir / "agent.key";
  const int cloud_port = FreePort();
  Process cloud({.args = {"cloud", "-addr", "127.0.0.1:" + std::to_string(cloud_port), "-domain",
                          "localhost"},
                 .env = {{"DATABASE_URL", ""},
                         {"ZOLMER_DEV_SEED", "1"},
                         {"ZOLMER_DEV_SEED_PASSWORD", "a seed password for tests"},
                         {"ZOLMER_DEV_SEED_KEY_FILE", key_file},
                         {"ZOLMER_MAIL_INGEST_TOKEN", std::string(" ") + kIngestToken + " "},
                         {"ZOLMER_MAIL_DOMAIN", std::nullopt},
                         {"ZOLMER_MAIL_DOMAINS", std::nullopt}}});
  ASSERT_TRUE(cloud.WaitForStdout("cloud: listening on", 60s)) << cloud.out() << cloud.err();
  std::string agent_key;
  std::ifstream(key_file) >> agent_key;
  ASSERT_FALSE(agent_key.empty());

  // A service account and its mail token, made with the workspace's agent key.
  APIReply sa = Call(cloud_port, agent_key, "POST", "/api/v1/service-accounts",
                     R"({"name":"mail-ci"})", "service-account-1");
  ASSERT_EQ(sa.status, 201) << sa.raw;
  const std::string sa_id = sa.body["ID"].get<std::string>();
  APIReply tok =
      Call(cloud_port, agent_key, "POST", "/api/v1/service-accounts/" + sa_id + "/tokens",
           R"({"label":"mail","scopes":["mail:read","mail:write"]})", "service-token-1");
  ASSERT_EQ(tok.status, 201) << tok.raw;
  const std::string token = tok.body["secret"].get<std::string>();

  APIReply box = Call(cloud_port, token, "POST", "/api/v1/mailboxes", R"({"lifetimeSeconds":3600})",
                      "create-inbox-1");
  ASSERT_EQ(box.status, 201) << box.raw;
  const std::string id = box.body["id"].get<std::string>();
  const std::string address = box.body["address"].get<std::string>();
  ASSERT_TRUE(address.ends_with("@mail.localhost")) << address;
  EXPECT_EQ(box.body["deliverable"], true);

  // The edge asks the control plane at its base host: other hosts go to the relay.
  const int smtp_port = FreePort();
  const int health_port = FreePort();
  Process edge(
      {.args = {"mail-edge", "-smtp-addr", "127.0.0.1:" + std::to_string(smtp_port), "-health-addr",
                "127.0.0.1:" + std::to_string(health_port), "-domain", "mail.localhost",
                "-bridge-url", "http://localhost:" + std::to_string(cloud_port)},
       .env = {{"ZOLMER_MAIL_INGEST_TOKEN", kIngestToken}}});
  ASSERT_TRUE(
      WaitUntil([&] { return StatusOf(Get(health_port, "localhost", "/healthz")) == 200; }, 30s))
      << edge.err();

  auto result = ::zolmer::testing::Run(
      {.args = {"--server", "127.0.0.1", "--port", std::to_string(smtp_port), "--helo",
                "sender.example", "--from", "news@shop.example", "--to", address, "--data",
                "From: Shop <news@shop.example>\nSubject: Confirm your account\n\n"
                "Your verification code is 482913.\n"
                "Confirm at https://shop.example/confirm?t=abc\n",
                "--timeout", "20"},
       .program = swaks},
      60s);
  ASSERT_EQ(result.status, 0) << result.out << result.err << edge.err();
  EXPECT_TRUE(result.out.contains("<-  250 2.0.0 OK: queued")) << result.out;

  APIReply read = Call(cloud_port, token, "GET", "/api/v1/mailboxes/" + id);
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body["mailbox"]["address"], address);
  ASSERT_EQ(read.body["messages"].size(), 1u) << read.raw;
  const base::Json& msg = read.body["messages"][0];
  EXPECT_EQ(msg["subject"], "Confirm your account");
  EXPECT_EQ(msg["envelopeSender"], "news@shop.example");
  EXPECT_EQ(msg["envelopeRecipient"], address);
  EXPECT_EQ(msg["code"], "482913");
  EXPECT_EQ(msg["links"], (base::Json{"https://shop.example/confirm?t=abc"}));

  // A recipient without an inbox is refused at RCPT and nothing more is stored.
  auto unknown = ::zolmer::testing::Run(
      {.args = {"--server", "127.0.0.1", "--port", std::to_string(smtp_port), "--from",
                "news@shop.example", "--to", "nobody@mail.localhost", "--timeout", "20"},
       .program = swaks},
      60s);
  EXPECT_NE(unknown.status, 0) << unknown.out;
  EXPECT_TRUE(unknown.out.contains("<** 550")) << unknown.out;
  read = Call(cloud_port, token, "GET", "/api/v1/mailboxes/" + id + "/messages");
  EXPECT_EQ(read.body["pagination"]["total"], 1) << read.raw;

  edge.Signal(SIGTERM);
  cloud.Signal(SIGTERM);
  EXPECT_EQ(edge.Wait(30s), 0) << edge.err();
  EXPECT_EQ(cloud.Wait(30s), 0) << cloud.out() << cloud.err();
}

}  // namespace
}  // namespace zolmer::testing
