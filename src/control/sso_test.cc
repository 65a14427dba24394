// Organisation sign-on against a local OpenID Connect provider: the settings form, the start
// address and the provider's way back, over HTTP to the console on loopback.
#include <gtest/gtest.h>

#include "control/testing.h"
#include "platform/identity/oidc.h"
#include "support/openid_provider.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::Reply;
using zolmer::testing::OpenIDProvider;
using zolmer::testing::QueryValue;

using testing::kPassword;
constexpr const char* kSaved = "Organization SSO settings saved.";
constexpr const char* kRefused = "Check the issuer URL, client credentials, and allowed domains.";

using testing::Shows;

std::vector<account::AuditEvent> Audits(Console& c, const account::Account& a,
                                        std::string_view action) {
  std::vector<account::AuditEvent> out;
  for (auto& e : c.store->AuditForAccount(a.id, 200, 0)) {
    if (e.action == action) out.push_back(e);
  }
  return out;
}

// The path and query of an absolute address.
std::string Target(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

class SSOTest : public ::testing::Test {
 protected:
  SSOTest() : ws_(c_.AddWorkspace("own@example.test", "acme", kPassword)) {}

  // Stores an enabled configuration for the workspace at the provider.
  void Configure(std::vector<std::string> domains = {"example.test"}, bool enabled = true) {
    platform::identity::OrganizationOIDCConfig cfg;
    cfg.account_id = ws_.id;
    cfg.issuer = idp_.issuer();
    cfg.client_id = idp_.client_id();
    cfg.client_secret = idp_.client_secret();
    cfg.allowed_domains = std::move(domains);
    cfg.enabled = enabled;
    ASSERT_TRUE(c_.store->SaveOrganizationOIDC(cfg).has_value());
  }

  // The provider's answer for e-mail: where it sends the browser after the start at path.
  std::string ToProvider(Browser& b, const std::string& email,
                         const std::string& path = "/sso/acme") {
    OpenIDProvider::Behaviour behaviour = next_;
    behaviour.email = email;
    idp_.Set(behaviour);
    const Reply start = b.Get(path);
    EXPECT_EQ(start.status, 302) << start.body;
    EXPECT_EQ(start.Header("Cache-Control"), "no-store");
    return Target(idp_.Authorize(start.Header("Location")));
  }

  // A whole sign-on as e-mail: the callback's answer.
  Reply SignOn(Browser& b, const std::string& email) { return b.Get(ToProvider(b, email)); }

  // A member who accepted the invitation, with a verified address.
  account::Member ActiveMember(const std::string& email, const std::string& role) {
    auto m = c_.store->AddMember(ws_.id, email, role).value();
    auto accepted = c_.store->AcceptInvite(m.invite_token, "member password 1");
    EXPECT_TRUE(accepted.has_value());
    auto identity = c_.store->IdentityByEmail(email).value();
    (void)c_.store->SetEmailVerified(identity.id, base::Now());
    return *accepted;
  }

  std::optional<account::Session> SessionOf(Browser& b) {
    auto it = b.cookies().find("zolmer_sess_dev");
    if (it == b.cookies().end() || it->second.empty()) return std::nullopt;
    return c_.store->GetSession(SessionStorageToken(it->second));
  }

  Console c_;
  OpenIDProvider idp_;
  account::Account ws_;
  OpenIDProvider::Behaviour next_;
};

TEST_F(SSOTest, SettingsAreValidatedAuditedAndKeepTheSecretOnlyForTheSameClient) {
  Browser owner = c_.SignedIn("own@example.test", kPassword);
  auto stored = [&] { return c_.store->OrganizationOIDC(ws_.id); };
  auto post = [&](std::vector<std::pair<std::string, std::string>> form) {
    const Reply r = owner.Post("/settings/sso", std::move(form));
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"), "/settings");
    return owner.Get("/settings");
  };

  // The first save with a blank secret has no secret to keep.
  Reply page = post({{"issuer", idp_.issuer()},
                     {"client_id", idp_.client_id()},
                     {"client_secret", ""},
                     {"allowed_domains", "example.test"},
                     {"enabled", "on"}});
  EXPECT_TRUE(Shows(page, kRefused)) << page.body;
  EXPECT_FALSE(stored().has_value());

  // A disabled configuration is still validated: plain HTTP is for loopback providers only.
  page = post({{"issuer", "http://idp.example.com"},
               {"client_id", "c"},
               {"client_secret", "s"},
               {"allowed_domains", "example.test"}});
  EXPECT_TRUE(Shows(page, kRefused));
  EXPECT_FALSE(stored().has_value());

  // Saved disabled: the detail names the raw box value, empty when unticked.
  page = post({{"issuer", "  " + idp_.issuer() + "/  "},
               {"client_id", " " + idp_.client_id() + " "},
               {"client_secret", idp_.client_secret()},
               {"allowed_domains", "example.test, other.example;\tthird.example\r\n\n"}});
  EXPECT_TRUE(Shows(page, kSaved)) << page.body;
  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(stored()->issuer, idp_.issuer());
  EXPECT_EQ(stored()->client_id, idp_.client_id());
  EXPECT_FALSE(stored()->enabled);
  EXPECT_EQ(stored()->allowed_domains,
            (std::vector<std::string>{"example.test", "other.example", "third.example"}));
  // The page shows the settings but never the secret.
  EXPECT_TRUE(Shows(page, idp_.issuer()));
  EXPECT_FALSE(Shows(page, idp_.client_secret()));
  auto audits = Audits(c_, ws_, "identity.oidc.update");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].detail, "enabled=");
  EXPECT_EQ(audits[0].target, "acme");

  // The same issuer (written with a final slash) and client with a blank secret keep it.
  page = post({{"issuer", idp_.issuer() + "/"},
               {"client_id", idp_.client_id()},
               {"client_secret", ""},
               {"allowed_domains", "example.test"},
               {"enabled", "on"}});
  EXPECT_TRUE(Shows(page, kSaved));
  EXPECT_TRUE(stored()->enabled);
  EXPECT_EQ(stored()->client_secret, idp_.client_secret());
  EXPECT_EQ(Audits(c_, ws_, "identity.oidc.update").front().detail, "enabled=on");

  // Another issuer or another client with a blank secret is refused: the stored secret would
  // otherwise be sent to whoever runs the new issuer.
  OpenIDProvider other("client-123", "never-used");
  for (const auto& [issuer, client] : std::vector<std::pair<std::string, std::string>>{
           {idp_.issuer(), "another-client"}, {other.issuer(), idp_.client_id()}}) {
    SCOPED_TRACE(issuer + " " + client);
    page = post({{"issuer", issuer},
                 {"client_id", client},
                 {"allowed_domains", "example.test"},
                 {"enabled", "on"}});
    EXPECT_TRUE(Shows(page, kRefused));
    EXPECT_EQ(stored()->issuer, idp_.issuer());
    EXPECT_EQ(stored()->client_id, idp_.client_id());
  }
  // A sign-on still goes to the first provider, and the other one never saw a thing.
  Browser visitor = c_.NewBrowser("localhost");
  const Reply done = SignOn(visitor, "own@example.test");
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_TRUE(other.presented_secrets().empty());
  EXPECT_EQ(other.token_requests(), 0);
  EXPECT_EQ(other.discovery_requests(), 0);
  EXPECT_EQ(idp_.presented_secrets(), std::vector<std::string>{idp_.client_secret()});
}

TEST_F(SSOTest, SettingsNeedIdentityManagement) {
  auto m = c_.store->AddMember(ws_.id, "mem@example.test", "member").value();
  ASSERT_TRUE(c_.store->AcceptInvite(m.invite_token, "member password 1").has_value());
  Browser member = c_.SignedIn("mem@example.test", "member password 1");
  const Reply r = member.Post("/settings/sso", {{"issuer", idp_.issuer()},
                                                {"client_id", "c"},
                                                {"client_secret", "s"},
                                                {"allowed_domains", "example.test"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  EXPECT_FALSE(c_.store->OrganizationOIDC(ws_.id).has_value());
  // Without a session the form is not reached at all.
  Browser stranger = c_.NewBrowser();
  EXPECT_EQ(stranger.Post("/settings/sso", {{"issuer", idp_.issuer()}}).status, 303);
}

TEST_F(SSOTest, StartAddresses) {
  Configure();
  Browser b = c_.NewBrowser("localhost");
  const Reply start = b.Get("/sso/acme/");
  ASSERT_EQ(start.status, 302) << start.body;
  EXPECT_EQ(start.Header("Cache-Control"), "no-store");
  const std::string location = start.Header("Location");
  EXPECT_TRUE(location.starts_with(idp_.URL("/authorize?"))) << location;
  EXPECT_EQ(QueryValue(location, "redirect_uri"), "http://localhost/sso/callback");
  EXPECT_EQ(QueryValue(location, "client_id"), idp_.client_id());

  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/sso/", 404},        {"/sso/acme%2Fx", 404},  // an escaped "/" is no part of a slug
      {"/sso/acme%2F", 404}, {"/sso/nobody", 404},
      {"/sso", 301},         {"/sso//acme//", 301},  // cleaned by the multiplexer first
      {"/sso/%61cme", 302},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    const Reply r = b.Get(tc.path);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
  EXPECT_EQ(b.Send("HEAD", "/sso/acme", {}, "").status, 405);

  // A configuration switched off, or none, is no sign-on address.
  Configure({"example.test"}, false);
  EXPECT_EQ(b.Get("/sso/acme").status, 404);
  c_.AddWorkspace("two@example.test", "two", kPassword);
  EXPECT_EQ(b.Get("/sso/two").status, 404);

  // A provider that cannot be discovered.
  platform::identity::OrganizationOIDCConfig gone = c_.store->OrganizationOIDC(ws_.id).value();
  gone.enabled = true;
  gone.issuer = "http://127.0.0.1:1";
  ASSERT_TRUE(c_.store->SaveOrganizationOIDC(gone).has_value());
  const Reply down = b.Get("/sso/acme");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "single sign-on is temporarily unavailable\n");
}

TEST_F(SSOTest, OwnerAndActiveMembersSignOnWithoutASecondFactor) {
  Configure();
  // The owner has an authenticator; sign-on asks for none.
  auto owner_identity = c_.store->IdentityByEmail("own@example.test").value();
  ASSERT_TRUE(c_.store->SetTOTP(owner_identity.id, "JBSWY3DPEHPK3PXP", {}, true, 0).has_value());
  next_.subject = "owner-subject";

  Browser b = c_.NewBrowser("localhost");
  const std::string callback = ToProvider(b, "OWN@Example.test");
  Reply r = b.Get(callback);
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location"), "/");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  auto session = SessionOf(b);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->role, "owner");
  EXPECT_EQ(session->account_id, ws_.id);
  EXPECT_TRUE(session->mfa_at.IsZero());
  EXPECT_EQ(b.Get("/settings").status, 200);
  auto audits = Audits(c_, ws_, "auth.oidc.login");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].target, "owner-subject");
  EXPECT_EQ(audits[0].actor, "own@example.test");
  EXPECT_EQ(audits[0].detail, "");

  // The same callback again: the ceremony was used up.
  Browser replay = c_.NewBrowser("localhost");
  next_.reusable_codes = true;  // so that only the console can refuse it
  idp_.Set(next_);
  r = replay.Get(callback);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "single sign-on failed\n");
  EXPECT_FALSE(SessionOf(replay).has_value());

  // Active members sign on under their own role.
  ActiveMember("adm@example.test", "admin");
  ActiveMember("mem@example.test", "member");
  for (const auto& [email, role] : std::vector<std::pair<std::string, std::string>>{
           {"adm@example.test", "admin"}, {"mem@example.test", "member"}}) {
    SCOPED_TRACE(email);
    Browser m = c_.NewBrowser("localhost");
    r = SignOn(m, email);
    EXPECT_EQ(r.status, 303) << r.body;
    ASSERT_TRUE(SessionOf(m).has_value());
    EXPECT_EQ(SessionOf(m)->role, role);
    EXPECT_EQ(SessionOf(m)->email, email);
  }
}

TEST_F(SSOTest, RefusedSignOns) {
  Configure();
  // An invitation not yet accepted, even with a verified address.
  auto invited = c_.store->AddMember(ws_.id, "inv@example.test", "member").value();
  if (auto identity = c_.store->IdentityByEmail("inv@example.test")) {
    (void)c_.store->SetEmailVerified(identity->id, base::Now());
  }
  // An active member whose address was never verified.
  auto unverified = c_.store->AddMember(ws_.id, "unv@example.test", "member").value();
  ASSERT_TRUE(c_.store->AcceptInvite(unverified.invite_token, "member password 1").has_value());
  ASSERT_TRUE(c_.store->SetEmailVerified(unverified.id, base::Time()).has_value());
  // Someone else's workspace owner, verified, at the allowed domain.
  c_.AddWorkspace("elsewhere@example.test", "elsewhere", kPassword);

  struct Case {
    std::string label;
    std::string email;
    OpenIDProvider::Behaviour behaviour;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"invited member", "inv@example.test", {}, 403, "this identity has not been provisioned"},
      {"unverified member", "unv@example.test", {}, 403, "this identity has not been provisioned"},
      {"owner of another workspace",
       "elsewhere@example.test",
       {},
       403,
       "this identity has not been provisioned"},
      {"unknown person", "nobody@example.test", {}, 403, "this identity has not been provisioned"},
      {"subdomain of an allowed domain", "own@sub.example.test", {}, 401, "single sign-on failed"},
      {"address not verified at the provider",
       "own@example.test",
       {},
       401,
       "single sign-on failed"},
      {"token for another client", "own@example.test", {}, 401, "single sign-on failed"},
      {"token signed with an unknown key", "own@example.test", {}, 401, "single sign-on failed"},
      {"nonce of another sign-on", "own@example.test", {}, 401, "single sign-on failed"},
      {"provider refuses the code exchange", "own@example.test", {}, 401, "single sign-on failed"},
  };
  cases[5].behaviour.email_verified = false;
  cases[6].behaviour.audience = "another-client";
  cases[7].behaviour.foreign_key = true;
  cases[8].behaviour.nonce = "someone-elses-nonce";
  cases[9].behaviour.token_status = 500;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    next_ = tc.behaviour;
    Browser b = c_.NewBrowser("localhost");
    const Reply r = SignOn(b, tc.email);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.body, tc.body + "\n");
    EXPECT_FALSE(SessionOf(b).has_value());
  }
  EXPECT_TRUE(Audits(c_, ws_, "auth.oidc.login").empty());
  (void)invited;

  // The provider cannot be discovered on the way back: a failure of ours, not a refusal.
  next_ = {};
  Browser b = c_.NewBrowser("localhost");
  const std::string callback = ToProvider(b, "own@example.test");
  platform::identity::OrganizationOIDCConfig moved = c_.store->OrganizationOIDC(ws_.id).value();
  moved.issuer = "http://127.0.0.1:1";
  ASSERT_TRUE(c_.store->SaveOrganizationOIDC(moved).has_value());
  const Reply r = b.Get(callback);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "single sign-on failed\n");
}

TEST_F(SSOTest, AProviderErrorIsRefusedBeforeTheStateIsUsed) {
  Configure();
  Browser b = c_.NewBrowser("localhost");
  idp_.Set(next_);
  const Reply start = b.Get("/sso/acme");
  ASSERT_EQ(start.status, 302);
  OpenIDProvider::Behaviour deny = next_;
  deny.error = "access_denied";
  idp_.Set(deny);
  const std::string denied = Target(idp_.Authorize(start.Header("Location")));
  EXPECT_EQ(QueryValue(denied, "error"), "access_denied");
  Reply r = b.Get(denied);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "identity provider denied sign-in\n");
  EXPECT_EQ(idp_.token_requests(), 0);

  // The ceremony of that state is still stored: the person tries again at the provider, which
  // now sends a code with the same state.
  next_.email = "own@example.test";
  idp_.Set(next_);
  r = b.Get(Target(idp_.Authorize(start.Header("Location"))));
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_TRUE(SessionOf(b).has_value());
}

}  // namespace
}  // namespace zolmer::control
