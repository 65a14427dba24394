// Access, TOTP and passkeys in headless Chromium (tests/browser/security_flow.mjs). The console's
// base host is localhost, so that the relying-party id of passkeys matches the page's origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "account/memstore.h"
#include "control/server.h"
#include "control/testing.h"
#include "http/testing.h"
#include "support/browser.h"

namespace zolmer::control {
namespace {

namespace fs = std::filesystem;

// Each comparison yields 0 or 1, so n counts exact matches of action among the entries that this
// one call returns.
int Audits(account::MemStore& store, const account::Account& a, std::string_view action) {
  int n = 0;
  for (const auto& e : store.AuditForAccount(a.id, 200, 0)) n += e.action == action;
  return n;
}

TEST(SecurityBrowserTest, AccessTOTPAndPasskeys) {
  const auto tools = zolmer::testing::FindBrowserTools();
  // Stops here when a browser tool is missing, with its description in the failure text, before a
  // server or browser is started.
  ASSERT_EQ(tools.missing, "");
  const fs::path shots = ZOLMER_BROWSER_ARTIFACTS;

  auto store = std::make_shared<account::MemStore>();
  auto server =
      Server::New(store, "localhost", "ws://localhost", testing::Console::DefaultOptions());
  const std::string email = "secure@example.test";
  const std::string password = "a long browser password";
  account::Account a = store->CreateAccount(email, "secure", "free").value();
  ASSERT_TRUE(store->SetPassword(a.id, password).has_value());
  // Verification is recorded on the identity, not the account, so the identity is looked up by
  // e-mail and its id is passed instead of a.id.
  ASSERT_TRUE(store->SetEmailVerified(store->IdentityByEmail(email)->id, base::Now()).has_value());
  ASSERT_TRUE(store->ClaimName(a.id, "web-secure").has_value());
  // Declared after server, so it is destroyed first; the Server must outlive the handler it gave
  // out. From here on the name http means this object and hides the namespace.
  http::TestServer http(server->Handler());

  const std::string base = "http://localhost:" + std::to_string(http.port());
  // The script gets these arguments by position. The e-mail, password and name must be the ones
  // seeded above, or the sign-in and the later store checks have nothing to match.
  const auto run = zolmer::testing::RunBrowserFlow(
      tools, {.script = "security_flow.mjs",
              .args = {base, tools.chromium, shots, email, password, "web-secure"},
              .shots = shots});
  // A failed run does not end the test: the checks below still show how far the flow got.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.contains("security flow passed")) << run.out << run.err;
  for (const char* shot : {"access.png", "totp-setup.png", "totp-enabled.png",
                           "passkey-registered.png", "reauth.png"}) {
    EXPECT_TRUE(fs::exists(shots / shot)) << shot;
  }

  // What the browser did is in the store.
  auto policy = store->RoutePolicyByName("web-secure");
  // Must be an ASSERT, since the lines below dereference policy.
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->basic_user, "visitor");
  EXPECT_EQ(policy->webhook_secret, "a webhook secret");
  EXPECT_EQ(policy->rate_limit_rpm, 120);
  auto identity = store->IdentityByEmail(email).value();
  EXPECT_TRUE(store->TOTP(identity.id)->enabled);
  EXPECT_EQ(store->Passkeys(identity.id)->size(), 1u);
  // Exactly one entry per step: a change that was never audited fails here, and so does one
  // audited twice.
  EXPECT_EQ(Audits(*store, a, "route.protect"), 1);
  EXPECT_EQ(Audits(*store, a, "identity.mfa_enable"), 1);
  EXPECT_EQ(Audits(*store, a, "identity.passkey_add"), 1);
  EXPECT_EQ(Audits(*store, a, "identity.passkey_stepup"), 1);
}

}  // namespace
}  // namespace zolmer::control
