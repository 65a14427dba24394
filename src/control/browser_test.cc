// The console in headless Chromium, driven by the script under tests/browser. A missing browser
// or script is a failure, never a skip: the flow is part of what the console must pass.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/testing.h"

namespace zolmer::control {
namespace {

// The first executable of that name on PATH, or "".
std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

TEST(BrowserTest, RegisterSignInQuickStartSignOut) {
  std::string chromium = FindOnPath("chromium");
  if (chromium.empty()) chromium = FindOnPath("chromium-browser");
  ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (./dev installs it)";
  const std::string node = FindOnPath("node");
  ASSERT_FALSE(node.empty()) << "no node on PATH (./dev installs nodejs)";
  const std::filesystem::path scripts = ZOLMER_BROWSER_TESTS;
  ASSERT_TRUE(std::filesystem::exists(scripts / "node_modules" / "playwright-core"))
      << "playwright-core is not installed under " << scripts << " (./dev test runs npm ci)";
  const std::filesystem::path shots = ZOLMER_BROWSER_ARTIFACTS;
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);

  testing::Console c;
  const std::string base = "http://127.0.0.1:" + std::to_string(c.http->port());
  // A fresh profile and no background traffic: the browser talks to this console only.
  const std::string cmd = "cd " + Quote(scripts.string()) + " && timeout 240 " + Quote(node) +
                          " console_flow.mjs " + Quote(base) + " " + Quote(chromium) + " " +
                          Quote(shots.string()) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("browser flow passed"), std::string::npos) << output;
  for (const char* shot : {"landing.png", "register.png", "overview.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots / shot)) << shot;
  }
}

}  // namespace
}  // namespace zolmer::control
