// Access, TOTP and passkeys in headless Chromium (tests/browser/security_flow.mjs). The console's
// base host is localhost, so that the relying-party id of passkeys matches the page's origin.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "account/memstore.h"
#include "control/server.h"
#include "control/testing.h"
#include "http/testing.h"

namespace zolmer::control {
namespace {

namespace fs = std::filesystem;

// The first executable of one of the names in PATH, or "".
std::string Executable(std::initializer_list<std::string_view> names) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (std::string_view name : names) {
    for (std::string_view rest = dirs; !rest.empty();) {
      const auto colon = rest.find(':');
      const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
      rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
  }
  return "";
}

// A shell word.
std::string Word(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

int Audits(account::MemStore& store, const account::Account& a, std::string_view action) {
  int n = 0;
  for (const auto& e : store.AuditForAccount(a.id, 200, 0)) n += e.action == action;
  return n;
}

TEST(SecurityBrowserTest, AccessTOTPAndPasskeys) {
  const std::string chromium = Executable({"chromium", "chromium-browser"});
  ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (./dev installs it)";
  const std::string node = Executable({"node"});
  ASSERT_FALSE(node.empty()) << "no node on PATH (./dev installs nodejs)";
  const fs::path scripts = ZOLMER_BROWSER_TESTS;
  ASSERT_TRUE(fs::exists(scripts / "node_modules" / "playwright-core"))
      << "playwright-core is not installed under " << scripts << " (./dev test runs npm ci)";
  const fs::path shots = ZOLMER_BROWSER_ARTIFACTS;
  fs::remove_all(shots);
  fs::create_directories(shots);

  auto store = std::make_shared<account::MemStore>();
  auto server =
      Server::New(store, "localhost", "ws://localhost", testing::Console::DefaultOptions());
  const std::string email = "secure@example.test";
  const std::string password = "a long browser password";
  account::Account a = store->CreateAccount(email, "secure", "free").value();
  ASSERT_TRUE(store->SetPassword(a.id, password).has_value());
  ASSERT_TRUE(store->SetEmailVerified(store->IdentityByEmail(email)->id, base::Now()).has_value());
  ASSERT_TRUE(store->ClaimName(a.id, "web-secure").has_value());
  http::TestServer http(server->Handler());

  const std::string base = "http://localhost:" + std::to_string(http.port());
  const std::string cmd = "cd " + Word(scripts.string()) + " && timeout 240 " + Word(node) +
                          " security_flow.mjs " + Word(base) + " " + Word(chromium) + " " +
                          Word(shots.string()) + " " + Word(email) + " " + Word(password) +
                          " web-secure 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("security flow passed"), std::string::npos) << output;
  for (const char* shot : {"access.png", "totp-setup.png", "totp-enabled.png",
                           "passkey-registered.png", "reauth.png"}) {
    EXPECT_TRUE(fs::exists(shots / shot)) << shot;
  }

  // What the browser did is in the store.
  auto policy = store->RoutePolicyByName("web-secure");
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->basic_user, "visitor");
  EXPECT_EQ(policy->webhook_secret, "a webhook secret");
  EXPECT_EQ(policy->rate_limit_rpm, 120);
  auto identity = store->IdentityByEmail(email).value();
  EXPECT_TRUE(store->TOTP(identity.id)->enabled);
  EXPECT_EQ(store->Passkeys(identity.id)->size(), 1u);
  EXPECT_EQ(Audits(*store, a, "route.protect"), 1);
  EXPECT_EQ(Audits(*store, a, "identity.mfa_enable"), 1);
  EXPECT_EQ(Audits(*store, a, "identity.passkey_add"), 1);
  EXPECT_EQ(Audits(*store, a, "identity.passkey_stepup"), 1);
}

}  // namespace
}  // namespace zolmer::control
