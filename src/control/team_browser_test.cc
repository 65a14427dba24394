// The team, keys and tunnel pages in headless Chromium, driven by tests/browser/team_flow.mjs;
// zbarimg then reads the tunnel's address from the screenshot of its QR code. A missing browser,
// script or reader is a failure, never a skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/testing.h"
#include "control/views_testing.h"
#include "support/browser.h"

namespace zolmer::control {
namespace {

TEST(TeamBrowserTest, InviteKeysAndTheTunnelQRCode) {
  const auto tools = zolmer::testing::FindBrowserTools();
  ASSERT_EQ(tools.missing, "");
  const std::filesystem::path shots = ZOLMER_BROWSER_ARTIFACTS;

  testing::Origin origin;
  auto inspector = std::make_shared<testing::RecordingInspector>(origin.port());
  testing::Console c(testing::Console::DefaultOptions(),
                     [&](Server& s) { s.WithInspector(inspector); });
  const account::Account ws =
      c.AddWorkspace("owner@example.test", "browser", "a long owner password");
  ASSERT_TRUE(c.store->SetPlan(ws.id, "pro").has_value());
  // Two names whose pairs sort differently from the names themselves ('-' before ':').
  ASSERT_TRUE(c.store->ClaimName(ws.id, "web-browser").has_value());
  ASSERT_TRUE(c.store->ClaimName(ws.id, "web-browser-2").has_value());
  ReqDetail hook;
  hook.ID = "rec-1";
  hook.Route = "web-browser";
  hook.Method = "POST";
  hook.Path = "/hook";
  hook.Status = 200;
  hook.At = base::Now();
  hook.ReqHeaders = std::vector<HeaderKV>{{"Content-Type", "text/plain"}};
  hook.ReqBody = "recorded body";
  inspector->Add(hook);
  // The values reach the script through its environment, so nothing needs quoting.
  const auto run = zolmer::testing::RunBrowserFlow(
      tools, {.script = "team_flow.mjs",
              .env = {{"ZOLMER_BASE", "http://127.0.0.1:" + std::to_string(c.http->port())},
                      {"ZOLMER_EMAIL", "owner@example.test"},
                      {"ZOLMER_PASSWORD", "a long owner password"},
                      {"ZOLMER_TUNNEL", "web-browser"}},
              .shots = shots});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.contains("team flow passed")) << run.out << run.err;
  for (const char* shot : {"team-invite.png", "invite.png", "invite-joined.png", "keys-new.png",
                           "keys.png", "tunnel.png", "tunnel-qr.png", "traffic.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots / shot)) << shot;
  }

  // The replay went out as recorded, then as edited.
  const auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hook");
  EXPECT_EQ(seen[0].body, "recorded body");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/hook");
  EXPECT_EQ(seen[1].body, "edited body");
  EXPECT_EQ(seen[1].header.Get("Content-Type"), "text/plain");

  const std::string zbarimg = zolmer::testing::FindOnPath({"zbarimg"});
  ASSERT_FALSE(zbarimg.empty()) << "no zbarimg on PATH (./dev installs zbar-tools)";
  const auto read = zolmer::testing::Run(
      {.args = {"--raw", "-q", (shots / "tunnel-qr.png").string()}, .program = zbarimg});
  EXPECT_EQ(read.status, 0) << "zbarimg found no code: " << read.err;
  EXPECT_EQ(read.out, "https://web-browser.zolmer.test\n");
}

}  // namespace
}  // namespace zolmer::control
