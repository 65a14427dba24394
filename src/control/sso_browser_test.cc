// Organisation sign-on in headless Chromium (tests/browser/sso_flow.mjs) against the local
// OpenID Connect provider: the owner saves the settings form, then a fresh browser signs on at
// the workspace's address and lands signed in. The screenshots stay under the build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "account/memstore.h"
#include "control/server.h"
#include "control/testing.h"
#include "http/testing.h"
#include "support/browser.h"
#include "support/openid_provider.h"

namespace zolmer::control {
namespace {

namespace fs = std::filesystem;

TEST(SSOBrowserTest, SettingsThenSignOnThroughTheProvider) {
  const auto tools = zolmer::testing::FindBrowserTools();
  ASSERT_EQ(tools.missing, "");
  const fs::path shots = ZOLMER_BROWSER_ARTIFACTS;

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
  const auto run = zolmer::testing::RunBrowserFlow(
      tools, {.script = "sso_flow.mjs",
              .args = {base, tools.chromium, shots, email, password, a.slug, idp.issuer(),
                       idp.client_id(), idp.client_secret(), "example.test"},
              .shots = shots});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.contains("sso flow passed")) << run.out << run.err;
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
