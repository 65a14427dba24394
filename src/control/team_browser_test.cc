// The team, keys and tunnel pages in headless Chromium, driven by tests/browser/team_flow.mjs;
// zbarimg then reads the tunnel's address from the screenshot of its QR code. A missing browser,
// script or reader is a failure, never a skip.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "control/testing.h"
#include "control/views_testing.h"

namespace zolmer::control {
namespace {

// Runs a shell command and returns what it printed; status gets its exit status.
std::string Shell(const std::string& cmd, int& status) {
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return output;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int raw = ::pclose(p);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

TEST(TeamBrowserTest, InviteKeysAndTheTunnelQRCode) {
  const std::filesystem::path scripts = ZOLMER_BROWSER_TESTS;
  ASSERT_TRUE(std::filesystem::exists(scripts / "node_modules" / "playwright-core"))
      << "playwright-core is not installed under " << scripts << " (./dev test runs npm ci)";
  const std::filesystem::path shots = ZOLMER_BROWSER_ARTIFACTS;
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);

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
  // The values reach the script through its environment, so nothing needs shell quoting.
  ::setenv("ZOLMER_BASE", ("http://127.0.0.1:" + std::to_string(c.http->port())).c_str(), 1);
  ::setenv("ZOLMER_SHOTS", shots.c_str(), 1);
  ::setenv("ZOLMER_EMAIL", "owner@example.test", 1);
  ::setenv("ZOLMER_PASSWORD", "a long owner password", 1);
  ::setenv("ZOLMER_TUNNEL", "web-browser", 1);
  ::setenv("ZOLMER_SCRIPTS", scripts.c_str(), 1);
  int status = 0;
  const std::string chromium = Shell("command -v chromium || command -v chromium-browser", status);
  ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (./dev installs it)";
  ::setenv("ZOLMER_CHROMIUM", chromium.substr(0, chromium.find('\n')).c_str(), 1);

  const std::string output =
      Shell("cd \"$ZOLMER_SCRIPTS\" && timeout 240 node team_flow.mjs 2>&1", status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("team flow passed"), std::string::npos) << output;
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

  ::setenv("ZOLMER_SHOT", (shots / "tunnel-qr.png").c_str(), 1);
  const std::string read = Shell("zbarimg --raw -q \"$ZOLMER_SHOT\" 2>/dev/null", status);
  EXPECT_EQ(status, 0) << "zbarimg found no code (./dev installs zbar-tools)";
  EXPECT_EQ(read, "https://web-browser.zolmer.test\n");
}

}  // namespace
}  // namespace zolmer::control
