// Mail from the outside into an inbox: a real `zolmer cloud` on the memory store, an inbox made
// with a service-account key through the API, a real `zolmer mail-edge` bridged to it, and swaks
// delivering a message that the API then shows with its code and links.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "support/cloud.h"
#include "support/temp_dir.h"

namespace zolmer::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kIngestToken[] = "an-ingest-token-of-forty-characters-0001";

TEST(MailEndToEnd, SwaksToAnInboxMadeThroughTheAPI) {
  TempDir dir;
  // The ingest token is read trimmed of white space.
  CloudProcess cloud({.seed_key_file = dir / "seed-key",
                      .mail_ingest_token = std::string(" ") + kIngestToken + " "});
  const int cloud_port = cloud.port();
  const std::string agent_key = cloud.key();
  ASSERT_FALSE(agent_key.empty()) << cloud.process().out() << cloud.process().err();

  // A service account and its mail token, made with the workspace's agent key.
  APIReply sa = CallAPI(cloud_port, agent_key, "POST", "/api/v1/service-accounts",
                        R"({"name":"mail-ci"})", "service-account-1");
  ASSERT_EQ(sa.status, 201) << sa.raw;
  const std::string sa_id = sa.body["ID"].get<std::string>();
  APIReply tok =
      CallAPI(cloud_port, agent_key, "POST", "/api/v1/service-accounts/" + sa_id + "/tokens",
              R"({"label":"mail","scopes":["mail:read","mail:write"]})", "service-token-1");
  ASSERT_EQ(tok.status, 201) << tok.raw;
  const std::string token = tok.body["secret"].get<std::string>();

  APIReply box = CallAPI(cloud_port, token, "POST", "/api/v1/mailboxes",
                         R"({"lifetimeSeconds":3600})", "create-inbox-1");
  ASSERT_EQ(box.status, 201) << box.raw;
  const std::string id = box.body["id"].get<std::string>();
  const std::string address = box.body["address"].get<std::string>();
  ASSERT_TRUE(address.ends_with("@mail.localhost")) << address;
  EXPECT_EQ(box.body["deliverable"], true);

  MailEdgeProcess edge(cloud_port, kIngestToken);
  ASSERT_TRUE(edge.WaitReady()) << edge.process().err();

  auto result = SendWithSwaks(edge.smtp_port(), address,
                              "From: Shop <news@shop.example>\nSubject: Confirm your account\n\n"
                              "Your verification code is 482913.\n"
                              "Confirm at https://shop.example/confirm?t=abc\n");
  ASSERT_EQ(result.status, 0) << result.out << result.err << edge.process().err();
  EXPECT_TRUE(result.out.contains("<-  250 2.0.0 OK: queued")) << result.out;

  APIReply read = CallAPI(cloud_port, token, "GET", "/api/v1/mailboxes/" + id);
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
  auto unknown = SendWithSwaks(edge.smtp_port(), "nobody@mail.localhost", std::nullopt);
  EXPECT_NE(unknown.status, 0) << unknown.out;
  EXPECT_TRUE(unknown.out.contains("<** 550")) << unknown.out;
  read = CallAPI(cloud_port, token, "GET", "/api/v1/mailboxes/" + id + "/messages");
  EXPECT_EQ(read.body["pagination"]["total"], 1) << read.raw;

  edge.process().Signal(SIGTERM);
  cloud.process().Signal(SIGTERM);
  EXPECT_EQ(edge.process().Wait(30s), 0) << edge.process().err();
  EXPECT_EQ(cloud.process().Wait(30s), 0) << cloud.process().out() << cloud.process().err();
}

}  // namespace
}  // namespace zolmer::testing
