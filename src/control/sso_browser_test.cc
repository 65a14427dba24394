// Organisation sign-on in headless Chromium (tests/browser/sso_flow.mjs) against the local
// OpenID Connect provider: the owner saves the settings form, then a fresh browser signs on at
// the workspace's address and lands signed in. The screenshots stay under the build tree.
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
#include "support/openid_provider.h"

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

TEST(SSOBrowserTest, SettingsThenSignOnThroughTheProvider) {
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

  const std::string email = "owner@example.test";
  const std::string password = "a long browser password";
  zolmer::testing::OpenIDProvider idp;
  zolmer::testing::OpenIDProvider::Behaviour person;
  person.email = email;
  person.subject = "browser-subject";
  idp.Set(person);

  auto store = std::make_shared<account::MemStore>();
  auto server =
      Server::New(store, "localhost", "ws://localhost", testing::Console::DefaultOptions());
  account::Account a = store->CreateAccount(email, "sso-browser", "free").value();
  ASSERT_TRUE(store->SetPassword(a.id, password).has_value());
  ASSERT_TRUE(store->SetEmailVerified(store->IdentityByEmail(email)->id, base::Now()).has_value());
  http::TestServer http(server->Handler());

  const std::string base = "http://localhost:" + std::to_string(http.port());
  const std::string cmd = "cd " + Word(scripts.string()) + " && timeout 240 " + Word(node) +
                          " sso_flow.mjs " + Word(base) + " " + Word(chromium) + " " +
                          Word(shots.string()) + " " + Word(email) + " " + Word(password) + " " +
                          Word(a.slug) + " " + Word(idp.issuer()) + " " + Word(idp.client_id()) +
                          " " + Word(idp.client_secret()) + " example.test 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("sso flow passed"), std::string::npos) << output;
  for (const char* shot : {"sso-settings.png", "sso-signed-in.png"}) {
    EXPECT_TRUE(fs::exists(shots / shot)) << shot;
  }

  // The form stored the provider, and the sign-on went through its token endpoint.
  auto cfg = store->OrganizationOIDC(a.id);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->enabled);
  EXPECT_EQ(cfg->client_secret, idp.client_secret());
  EXPECT_EQ(idp.token_requests(), 1);
  int logins = 0;
  for (const auto& e : store->AuditForAccount(a.id, 200, 0)) {
    logins += e.action == "auth.oidc.login" && e.target == "browser-subject";
  }
  EXPECT_EQ(logins, 1);
}

}  // namespace
}  // namespace zolmer::control
