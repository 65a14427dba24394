// The console in headless Chromium, driven by the script under tests/browser. A missing browser
// or script is a failure, never a skip: the flow is part of what the console must pass.
#include "support/browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/testing.h"

namespace zolmer::control {
namespace {

TEST(BrowserTest, RegisterSignInQuickStartSignOut) {
  const auto tools = zolmer::testing::FindBrowserTools();
  ASSERT_EQ(tools.missing, "");
  const std::filesystem::path shots = ZOLMER_BROWSER_ARTIFACTS;

  testing::Console c;
  const std::string base = "http://127.0.0.1:" + std::to_string(c.http->port());
  const auto run = zolmer::testing::RunBrowserFlow(
      tools, {.script = "console_flow.mjs", .args = {base, tools.chromium, shots}, .shots = shots});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.contains("browser flow passed")) << run.out << run.err;
  for (const char* shot : {"landing.png", "register.png", "overview.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots / shot)) << shot;
  }
}

}  // namespace
}  // namespace zolmer::control
