// The access page, custom domains proven through a local DNS server, and the Traefik provider.
#include <gtest/gtest.h>

#include "base/url.h"
#include "control/forwarding_store_testing.h"
#include "control/pages_access.h"
#include "control/testing.h"
#include "dns/resolver.h"
#include "dns/testing/stub_server.h"
#include "platform/domains/domains.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;
using testing::Shows;

// A text as the pages write it into HTML.
std::string HTML(std::string_view text) {
  // Only the apostrophe is replaced, which is enough for the messages compared here ("doesn't"
  // becomes "doesn&#39;t"). A message containing <, > or & would need more escapes before it could
  // be compared.
  std::string out;
  for (char ch : text) {
    if (ch == '\'') {
      out += "&#39;";
    } else {
      out += ch;
    }
  }
  return out;
}

// An unsafe request that passes the same-origin and CSRF checks, so that the route answers.
Reply SendChecked(Browser& b, const std::string& method, const std::string& target,
                  std::vector<std::string> headers = {}) {
  // The CSRF token comes from a cookie that a page visit sets, so a fresh browser loads the login
  // page first; otherwise the header below would have no token to repeat.
  if (!b.cookies().contains("zolmer_csrf_dev")) b.Get("/login");
  headers.push_back("Origin: http://" + b.host());
  headers.push_back("X-CSRF-Token: " + b.cookies()["zolmer_csrf_dev"]);
  return b.Send(method, target, headers, "");
}

// Goes through the invitation as a real member would: the workspace invites the address with the
// role, the invite token sets the password, and the address is marked verified before signing in.
// Any failing step but the verification mark shows up here and not as a puzzling refusal later in
// the test.
Browser AsRole(Console& c, const account::Account& owner, const std::string& email,
               const std::string& role) {
  auto m = c.store->AddMember(owner.id, email, role).value();
  EXPECT_TRUE(c.store->AcceptInvite(m.invite_token, "member password 1").has_value());
  auto identity = c.store->IdentityByEmail(email).value();
  (void)c.store->SetEmailVerified(identity.id, base::Now());
  return c.SignedIn(email, "member password 1");
}

// Counts entries that match both action and target exactly. Tests compare the count with 0 or 1,
// so an entry written twice fails them just as a missing one does.
int AuditCount(account::Store& store, const account::Account& a, std::string_view action,
               std::string_view target) {
  int n = 0;
  for (const auto& e : store.AuditForAccount(a.id, 200, 0)) {
    if (e.action == action && e.target == target) ++n;
  }
  return n;
}

// Shorthand for tests that own a Console; the overload above serves a test that holds the store
// itself because its server sees a wrapped one.
int AuditCount(Console& c, const account::Account& a, std::string_view action,
               std::string_view target) {
  return AuditCount(*c.store, a, action, target);
}

using Form = std::vector<std::pair<std::string, std::string>>;

Form FullForm(std::string route) {
  return {{"route", std::move(route)},
          {"basic_user", "alice"},
          {"password", "open sesame 1"},
          {"ip_allow", "10.0.0.0/8, 192.0.2.7\n\n2001:db8::/32"},
          {"rate_limit", " 60 "},
          {"webhook_provider", " GitHub "},
          {"webhook_secret", "hook-secret"},
          {"req_headers", "X-From: edge"},
          {"resp_headers", "X-Frame-Options: DENY"},
          {"oidc_provider", "google"},
          {"oidc_client_id", " client-1 "},
          {"oidc_client_secret", "client-secret"},
          {"oidc_allowed", "a@example.test,example.org"},
          {"action", "save"}};
}

// Replaces the value of a field that the form already has. An absent key is ignored silently, so a
// misspelt name leaves the form unchanged and the test weaker. The form is taken by value, which
// lets calls nest and leaves the caller's form intact.
Form With(Form f, const std::string& key, const std::string& value) {
  for (auto& [k, v] : f) {
    if (k == key) v = value;
  }
  return f;
}

// Takes one route's policy through a full save, its display, a save with blank secrets, the
// providers switched off, and removal. Each step starts from the policy the one before it left in
// the store, so the order matters.
TEST(AccessTest, SaveAndClearRoundTrip) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "edge", kPassword);
  ASSERT_TRUE(c.store->ClaimName(a.id, "web-edge").has_value());
  Browser b = c.SignedIn("own@example.test", kPassword);

  Reply before = b.Get("/access");
  ASSERT_EQ(before.status, 200);
  EXPECT_TRUE(Shows(before, "data-route=\"web-edge\""));
  EXPECT_TRUE(Shows(before, "https://web-edge.zolmer.test"));

  // The route is sent with blanks and capitals, while the name was claimed and is read back as
  // web-edge, so the save must trim and lower-case it.
  Reply saved = b.Post("/access", FullForm(" WEB-edge "));
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.Header("Location"), "/access");
  auto p = c.store->RoutePolicyByName("web-edge");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->basic_user, "alice");
  // Only the presence of the hash can be checked here; p keeps its value for comparison after the
  // save with a blank password.
  EXPECT_FALSE(p->basic_hash.empty());
  EXPECT_EQ(p->ip_allow, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7/32", "2001:db8::/32"}));
  EXPECT_EQ(p->rate_limit_rpm, 60);
  EXPECT_EQ(p->webhook_provider, "github");
  EXPECT_EQ(p->webhook_secret, "hook-secret");
  EXPECT_EQ(p->req_headers, "X-From: edge");
  EXPECT_EQ(p->resp_headers, "X-Frame-Options: DENY");
  EXPECT_EQ(p->oidc.provider, "google");
  EXPECT_EQ(p->oidc.client_id, "client-1");
  EXPECT_EQ(p->oidc.client_secret, "client-secret");
  EXPECT_EQ(p->oidc.allowed, (std::vector<std::string>{"a@example.test", "example.org"}));
  EXPECT_EQ(AuditCount(c, a, "route.protect", "web-edge"), 1);

  // The page shows the settings but never a secret or the password hash.
  Reply page = b.Get("/access");
  EXPECT_TRUE(Shows(page, "value=\"alice\""));
  // The networks are shown in their stored form, one to a line. Including the closing tag in the
  // expected text proves that nothing follows the last one.
  EXPECT_TRUE(Shows(page, "10.0.0.0/8\n192.0.2.7/32\n2001:db8::/32</textarea>"));
  EXPECT_TRUE(Shows(page, "value=\"60\""));
  EXPECT_TRUE(Shows(page, "<option value=\"github\" selected>"));
  EXPECT_TRUE(Shows(page, "value=\"client-1\""));
  EXPECT_TRUE(Shows(page, "stored — leave blank to keep"));
  EXPECT_TRUE(Shows(page, "protected"));
  // The password is searched by its beginning, without the final " 1", so a page that showed just
  // part of it would fail too.
  for (const std::string& secret :
       std::vector<std::string>{"hook-secret", "client-secret", "open sesame", p->basic_hash}) {
    EXPECT_FALSE(Shows(page, secret)) << secret;
  }

  // Blank secrets keep the stored ones while the provider stays; a bad rate limit turns it off.
  Form again = With(With(With(FullForm("web-edge"), "password", ""), "webhook_secret", ""),
                    "oidc_client_secret", "");
  // A rate limit with a fraction does not reject the form: the save goes through and 0 replaces
  // the 60 stored before.
  again = With(again, "rate_limit", "1.5");
  EXPECT_EQ(b.Post("/access", again).status, 303);
  auto kept = c.store->RoutePolicyByName("web-edge").value();
  EXPECT_EQ(kept.basic_hash, p->basic_hash);
  EXPECT_EQ(kept.webhook_secret, "hook-secret");
  EXPECT_EQ(kept.oidc.client_secret, "client-secret");
  EXPECT_EQ(kept.rate_limit_rpm, 0);
  // One more than the largest signed 64-bit integer, a word, and a sign without digits: three
  // different ways to be unreadable, all expected to give 0 with the save still accepted.
  for (const char* bad : {"9223372036854775808", "sixty", "-"}) {
    EXPECT_EQ(b.Post("/access", With(again, "rate_limit", bad)).status, 303);
    EXPECT_EQ(c.store->RoutePolicyByName("web-edge")->rate_limit_rpm, 0) << bad;
  }

  // A deny list set elsewhere does not survive a save from the page, which has none.
  ASSERT_TRUE(
      c.store->SetRoutePolicy(a.id, "web-edge", "alice", "", kept.ip_allow, {"203.0.113.0/24"}, 0)
          .has_value());
  // Makes sure that the deny list was really stored; without this, finding it empty after the save
  // would prove nothing.
  ASSERT_FALSE(c.store->RoutePolicyByName("web-edge")->ip_deny.empty());
  EXPECT_EQ(b.Post("/access", again).status, 303);
  EXPECT_TRUE(c.store->RoutePolicyByName("web-edge")->ip_deny.empty());

  // The empty provider ("off") clears the check and its secret, and the sign-on setting.
  Form off = With(With(again, "webhook_provider", ""), "oidc_provider", "");
  // A secret sent together with the empty provider must be dropped. If it were stored, it would
  // show up in the webhook_secret check below.
  off = With(off, "webhook_secret", "ignored");
  EXPECT_EQ(b.Post("/access", off).status, 303);
  auto cleared = c.store->RoutePolicyByName("web-edge").value();
  EXPECT_EQ(cleared.webhook_provider, "");
  EXPECT_EQ(cleared.webhook_secret, "");
  EXPECT_EQ(cleared.oidc, account::OIDCConfig{});
  // The user name stays because this form still carries alice; switching the two providers off
  // must not touch the basic-auth part.
  EXPECT_EQ(cleared.basic_user, "alice");

  // Clear removes the whole policy.
  Reply clear = b.Post("/access", {{"route", "web-edge"}, {"action", "clear"}});
  EXPECT_EQ(clear.status, 303);
  EXPECT_FALSE(c.store->RoutePolicyByName("web-edge").has_value());
  // Removal is logged under an action of its own, so the earlier route.protect entries stay as
  // they were.
  EXPECT_EQ(AuditCount(c, a, "route.unprotect", "web-edge"), 1);
  EXPECT_FALSE(Shows(b.Get("/access"), "value=\"alice\""));
}

// Two workspaces own one name each, and an owner, a member and an admin act within the first.
// Every case posts the same complete form, so only the role and the route can explain a different
// answer.
TEST(AccessTest, Refusals) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "mine", kPassword);
  const account::Account other = c.AddWorkspace("oth@example.test", "theirs", kPassword);
  ASSERT_TRUE(c.store->ClaimName(a.id, "web-mine").has_value());
  ASSERT_TRUE(c.store->ClaimName(other.id, "web-theirs").has_value());
  Browser owner = c.SignedIn("own@example.test", kPassword);
  Browser member = AsRole(c, a, "mem@example.test", "member");
  Browser admin = AsRole(c, a, "adm@example.test", "admin");

  struct Case {
    Browser* who;
    std::string route;
    int status;
    std::string body;
  } cases[] = {
      // The permission is checked before the route.
      {&member, "web-theirs", 403, "your role can't change access\n"},
      {&member, "web-mine", 403, "your role can't change access\n"},
      {&owner, "web-theirs", 403, "unknown route\n"},
      {&owner, "", 403, "unknown route\n"},
      {&admin, "web-mine", 303, ""},
  };
  for (auto& k : cases) {
    Reply r = k.who->Post("/access", FullForm(k.route));
    EXPECT_EQ(r.status, k.status) << k.route;
    // The successful case answers with a redirect, and its empty expected text means that the body
    // is not compared.
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body) << k.route;
    }
  }
  // The status alone does not show that nothing was written, so the store is asked as well. The
  // policy of web-mine can only come from the admin's save, the one case that was accepted.
  EXPECT_FALSE(c.store->RoutePolicyByName("web-theirs").has_value());
  EXPECT_TRUE(c.store->RoutePolicyByName("web-mine").has_value());
  // A member still reads the page.
  EXPECT_EQ(member.Get("/access").status, 200);
  // Signed out: to the sign-in page; only GET and POST.
  Browser out = c.NewBrowser();
  EXPECT_EQ(out.Get("/access").Header("Location"), "/login");
  // The request carries a valid origin and CSRF token; without them it could be refused for that
  // reason, and the test would not reach the method check.
  EXPECT_EQ(SendChecked(owner, "PUT", "/access").status, 405);
}

// bcrypt uses no more than 72 bytes of a password, and a NUL ends it early in many
// implementations, so a longer or NUL-bearing password could later be matched by a shortened one.
// Such a form has to be refused as a whole.
TEST(AccessTest, UnstorablePasswordSavesNothing) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "pass", kPassword);
  ASSERT_TRUE(c.store->ClaimName(a.id, "web-pass").has_value());
  Browser b = c.SignedIn("own@example.test", kPassword);

  // The first password is one byte over the limit. The second has only 14 bytes, so its NUL alone
  // can be the cause; it is built by appending because a plain literal converted to std::string
  // would stop at the NUL.
  struct Case {
    std::string password;
    std::string body;
  } cases[] = {
      {std::string(73, 'p'), "password must be at most 72 bytes long\n"},
      {std::string("twelve bytes") + '\0' + "x", "password must not contain a NUL character\n"},
  };
  for (const auto& k : cases) {
    Reply r = b.Post("/access", With(FullForm("web-pass"), "password", k.password));
    EXPECT_EQ(r.status, 400) << k.body;
    EXPECT_EQ(r.body, k.body);
    // Neither the basic-auth half nor the rest of the form is stored, and no protection is
    // recorded.
    EXPECT_FALSE(c.store->RoutePolicyByName("web-pass").has_value()) << k.body;
  }
  EXPECT_EQ(AuditCount(c, a, "route.protect", "web-pass"), 0);
}

// A console whose domain verification asks a local DNS server.
struct DomainsConsole {
  // Members are constructed before this body runs, so the stub server's address is already
  // available when the resolver is set up. The stub is the only DNS server configured, which keeps
  // the answers under the test's control.
  explicit DomainsConsole(std::string token = "tfk-token") {
    ServerOptions o = Console::DefaultOptions();
    o.domain_resolver = std::make_shared<platform::domains::NetResolver>(
        std::make_shared<dns::Resolver>(dns::ResolverOptions{.servers = {stub.address()}}));
    // An empty token switches the Traefik endpoint off, which TokenCases relies on for its second
    // console.
    o.tfk_token = std::move(token);
    o.tfk_service = "front@docker";
    console = std::make_unique<Console>(o);
  }
  // Declared before the console so that it is destroyed after it: the server under test goes away
  // first, and the DNS server it may ask goes last.
  dns::testing::StubServer stub;
  std::unique_ptr<Console> console;
};

// Verify and delete take a domain's id, while the tests know its host. An unlisted host gives an
// empty string, which callers should rule out before posting it, since it would only look like an
// unknown id.
std::string DomainID(Console& c, const account::Account& a, std::string_view host) {
  for (const auto& d : c.store->DomainsForAccount(a.id)) {
    if (d.host == host) return d.id;
  }
  return "";
}

// Follows two hosts of one workspace through adding, proof by DNS, publication to Traefik and
// deletion. The steps share one store and audit log, and the exact counts and the router number 0
// depend on what ran before.
TEST(DomainsTest, AddVerifyListDelete) {
  DomainsConsole dc;
  Console& c = *dc.console;
  const account::Account a = c.AddWorkspace("own@example.test", "doms", kPassword);
  ASSERT_TRUE(c.store->ClaimName(a.id, "web-doms").has_value());
  Browser b = c.SignedIn("own@example.test", kPassword);

  // On the free plan: refused before the permission check, and nothing is listed.
  Browser member = AsRole(c, a, "mem@example.test", "member");
  for (Browser* who : {&b, &member}) {
    Reply r = who->Post("/domains", {{"host", "app.customer.test"}, {"route", "web-doms"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "custom domains require the Pro plan\n");
  }
  EXPECT_TRUE(Shows(b.Get("/domains"), "Custom domains are a Pro feature"));

  // Once the plan allows domains, the same post gets as far as the next checks: the member is
  // stopped by the role, and the owner by a route the workspace has not claimed.
  ASSERT_TRUE(c.store->SetPlan(a.id, "pro").has_value());
  Reply refused = member.Post("/domains", {{"host", "app.customer.test"}, {"route", "web-doms"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "your role can't change domains\n");
  Reply unknown = b.Post("/domains", {{"host", "app.customer.test"}, {"route", "web-other"}});
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, "unknown route\n");

  // The rows run in order and build on each other: the last repeats the host that the first one
  // stored, after trimming and lower-casing, as app.customer.test. Moved to the front, it would
  // succeed and the first row would fail.
  struct Add {
    std::string host;
    std::string err;  // "" for success
  } adds[] = {
      {" App.Customer.TEST ", ""},
      {"apex.customer.test", ""},
      {"not a host", "That doesn't look like a valid domain name."},
      {"app.customer.test", "That domain is already added."},
  };
  for (const auto& k : adds) {
    Reply r = b.Post("/domains", {{"host", k.host}, {"route", " Web-Doms "}});
    EXPECT_EQ(r.status, 303) << k.host;
    if (k.err.empty()) {
      EXPECT_EQ(r.Header("Location"), "/domains") << k.host;
    } else {
      // A refused host still answers 303, with the message in the query of the target page.
      // Following the redirect checks that the page really displays it, with its apostrophe
      // escaped for HTML.
      EXPECT_EQ(r.Header("Location"), "/domains?err=" + base::QueryEscape(k.err)) << k.host;
      Reply shown = b.Get(r.Header("Location"));
      EXPECT_TRUE(Shows(shown, HTML(k.err))) << k.err;
    }
  }
  // The host was posted twice with success only once, so a single entry shows that the refused
  // duplicate was not logged.
  EXPECT_EQ(AuditCount(c, a, "domain.add", "app.customer.test"), 1);
  for (const auto& e : c.store->AuditForAccount(a.id, 10, 0)) {
    if (e.action == "domain.add") {
      EXPECT_EQ(e.detail, "→ web-doms");
    }
  }
  Reply listed = b.Get("/domains");
  EXPECT_TRUE(Shows(listed, "data-domain=\"app.customer.test\""));
  EXPECT_TRUE(Shows(listed, "data-domain=\"apex.customer.test\""));

  // DNS: one host has the CNAME; the other only shares the route's address, as every public
  // name does, and proves nothing.
  dc.stub.AddA("web-doms.zolmer.test", "198.51.100.20");
  dc.stub.AddCNAME("app.customer.test", "web-doms.zolmer.test.");
  dc.stub.AddA("apex.customer.test", "198.51.100.20");
  const std::string app = DomainID(c, a, "app.customer.test");
  const std::string apex = DomainID(c, a, "apex.customer.test");
  ASSERT_FALSE(app.empty());
  ASSERT_FALSE(apex.empty());

  // The failed proof has to leave three traces right: a message naming both the host and the CNAME
  // target to set, a domain that is still pending, and no audit entry.
  Reply shared = b.Post("/domains/verify", {{"id", apex}});
  EXPECT_EQ(shared.status, 303);
  EXPECT_EQ(shared.Header("Location"),
            "/domains?err=" + base::QueryEscape("CNAME not found yet — it can take a few minutes "
                                                "to propagate. Point apex.customer.test at "
                                                "web-doms.zolmer.test."));
  EXPECT_FALSE(c.store->DomainByHost("apex.customer.test")->Verified());
  EXPECT_EQ(AuditCount(c, a, "domain.verify", "apex.customer.test"), 0);

  Reply ok = b.Post("/domains/verify", {{"id", app}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/domains");
  EXPECT_TRUE(c.store->DomainByHost("app.customer.test")->Verified());
  EXPECT_EQ(AuditCount(c, a, "domain.verify", "app.customer.test"), 1);

  // The proven host reaches the Traefik document; the pending one does not.
  Browser traefik = c.NewBrowser();
  // This browser never signed in; the bearer token alone opens the document.
  Reply doc = traefik.Get("/traefik/dynamic", {"Authorization: Bearer tfk-token"});
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("Content-Type"), "application/json");
  EXPECT_EQ(doc.Header("Cache-Control"), "no-store");
  // The whole body is compared, so the order of the keys and the final newline count too. The
  // single router is the verified host's; a pending host listed by mistake would add a second one.
  EXPECT_EQ(doc.body,
            "{\"http\":{\"routers\":{\"zolmer-cd-0\":{\"rule\":\"Host(`app.customer.test`)\","
            "\"entryPoints\":[\"websecure\"],\"service\":\"front@docker\",\"priority\":90,"
            "\"tls\":{\"certResolver\":\"letsencrypt\"}}}}}\n");

  // Another workspace's domain id is not found here; members may not verify or delete.
  const account::Account other = c.AddWorkspace("oth@example.test", "others", kPassword);
  ASSERT_TRUE(c.store->SetPlan(other.id, "pro").has_value());
  ASSERT_TRUE(c.store->ClaimName(other.id, "web-others").has_value());
  auto foreign = c.store->AddDomain(other.id, "foreign.customer.test", "web-others").value();
  EXPECT_EQ(b.Post("/domains/verify", {{"id", foreign.id}}).status, 404);
  // The id belongs to the member's own workspace and exists, so only the role can cause this
  // refusal.
  for (const char* path : {"/domains/verify", "/domains/delete"}) {
    Reply r = member.Post(path, {{"id", app}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "not allowed\n") << path;
  }

  // Delete: a foreign id changes nothing and writes nothing; the own one goes.
  EXPECT_EQ(b.Post("/domains/delete", {{"id", foreign.id}}).Header("Location"), "/domains");
  // The redirect is the same whether or not something was deleted, so only the store and the audit
  // log can tell the two apart.
  EXPECT_TRUE(c.store->DomainByHost("foreign.customer.test").has_value());
  EXPECT_EQ(AuditCount(c, a, "domain.delete", foreign.id), 0);
  EXPECT_EQ(b.Post("/domains/delete", {{"id", app}}).Header("Location"), "/domains");
  EXPECT_FALSE(c.store->DomainByHost("app.customer.test").has_value());
  // Deletions are logged with the domain's id as the target, unlike domain.add and domain.verify,
  // which name the host.
  EXPECT_EQ(AuditCount(c, a, "domain.delete", app), 1);
  // With its only verified host gone, the document keeps an empty routers object instead of
  // leaving the key out.
  EXPECT_EQ(traefik.Get("/traefik/dynamic", {"Authorization: Bearer tfk-token"}).body,
            "{\"http\":{\"routers\":{}}}\n");
}

// A store that cannot change a domain's status, as one whose database has gone away.
class NoDomainStatus : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Fails for all arguments, so a verification can pass its DNS check and still not be saved.
  base::Result<void> SetDomainStatus(std::string_view, std::string_view,
                                     std::string_view) override {
    return base::Fail("domains unavailable");
  }
};

// The server is put together by hand so that it sees the failing wrapper, while the test prepares
// and inspects the data through inner. The user must get an error, and neither the store nor the
// audit log may claim a verification.
TEST(DomainsTest, UnrecordedVerificationIsReportedAsFailed) {
  dns::testing::StubServer stub;
  ServerOptions o = Console::DefaultOptions();
  o.domain_resolver = std::make_shared<platform::domains::NetResolver>(
      std::make_shared<dns::Resolver>(dns::ResolverOptions{.servers = {stub.address()}}));
  auto inner = std::make_shared<account::MemStore>();
  auto server =
      Server::New(std::make_shared<NoDomainStatus>(inner), "zolmer.test", "wss://zolmer.test", o);
  http::TestServer http(server->Handler());
  const account::Account a = inner->CreateAccount("own@example.test", "doms", "pro").value();
  ASSERT_TRUE(inner->SetPassword(a.id, kPassword).has_value());
  ASSERT_TRUE(inner->ClaimName(a.id, "web-doms").has_value());
  const account::Domain d = inner->AddDomain(a.id, "app.customer.test", "web-doms").value();
  // The CNAME is correct, so the DNS proof holds and the failure below can only come from
  // recording it.
  stub.AddCNAME("app.customer.test", "web-doms.zolmer.test.");
  Browser b(http.port());
  b.Post("/login", {{"email", "own@example.test"}, {"password", kPassword}});

  Reply r = b.Post("/domains/verify", {{"id", d.id}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"),
            "/domains?err=" + base::QueryEscape("Couldn't record the verification. Try again."));
  EXPECT_FALSE(inner->DomainByHost("app.customer.test")->Verified());
  EXPECT_EQ(AuditCount(*inner, a, "domain.verify", "app.customer.test"), 0);
}

// The header must match exactly: "Bearer" with its capital, one blank, then the complete token.
// One character less (tfk-toke) or more (tfk-token2) is refused like any wrong token, and the
// answer is that of a page that does not exist.
TEST(TraefikTest, TokenCases) {
  DomainsConsole dc;
  Console& c = *dc.console;
  Browser t = c.NewBrowser();
  for (const std::vector<std::string>& h : std::vector<std::vector<std::string>>{
           {},
           {"Authorization: bearer tfk-token"},
           {"Authorization: tfk-token"},
           {"Authorization: Bearer wrong"},
           {"Authorization: Bearer tfk-toke"},
           {"Authorization: Bearer tfk-token2"},
           {"Authorization: Bearer  tfk-token"},
           {"Authorization: Basic dGZrLXRva2Vu"},
       }) {
    Reply r = t.Get("/traefik/dynamic", h);
    EXPECT_EQ(r.status, 404) << (h.empty() ? "none" : h[0]);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(t.Get("/traefik/dynamic", {"Authorization: Bearer tfk-token"}).status, 200);
  EXPECT_EQ(SendChecked(t, "POST", "/traefik/dynamic", {"Authorization: Bearer tfk-token"}).status,
            405);

  // Without a token the provider is off, whatever is sent.
  DomainsConsole off("");
  Browser o = off.console->NewBrowser();
  // A blank token equals an empty configured one, so comparing the two would let this request in;
  // the empty setting has to be treated as off.
  EXPECT_EQ(o.Get("/traefik/dynamic", {"Authorization: Bearer "}).status, 404);
  EXPECT_EQ(o.Get("/traefik/dynamic").status, 404);
}

// A router's number is its host's position in the input, not a count of those written, so a
// skipped host leaves a gap: with position 1 dropped, h2 is still zolmer-cd-2.
TEST(TraefikTest, DocumentNumbersHostsAndSkipsUnsafeOnes) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 12; ++i) hosts.push_back("h" + std::to_string(i) + ".example.com");
  // A backtick would close the Host(`...`) rule early. The host at position 7 is different: <, >
  // and & are kept, since escaping is enough for them.
  hosts[1] = "bad`host.example.com";
  hosts[3] = "";
  hosts[4] = "quote\".example.com";
  hosts[5] = "line\nbreak.example.com";
  hosts[6] = "cr\rbreak.example.com";
  hosts[7] = "a<b>&c.example.com";
  const std::string doc = TraefikDynamicDocument(hosts, "svc@docker");
  // The closing quote is part of the search, otherwise looking for zolmer-cd-1 would find
  // zolmer-cd-10.
  for (int skipped : {1, 3, 4, 5, 6}) {
    EXPECT_EQ(doc.find("\"zolmer-cd-" + std::to_string(skipped) + "\""), std::string::npos);
  }
  // Keys in byte order: 0, 10, 11, 2, 7, 8, 9.
  std::size_t last = 0;
  for (const char* name : {"zolmer-cd-0", "zolmer-cd-10", "zolmer-cd-11", "zolmer-cd-2",
                           "zolmer-cd-7", "zolmer-cd-8", "zolmer-cd-9"}) {
    const auto at = doc.find(std::string("\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    // Positions that strictly grow prove the order. The first key passes against 0 because the
    // document opens with other text.
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // The three characters appear as JSON escapes, which a JSON parser turns back into the same host
  // name.
  EXPECT_NE(doc.find("Host(`a\\u003cb\\u003e\\u0026c.example.com`)"), std::string::npos) << doc;
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ(TraefikDynamicDocument({}, "svc"), "{\"http\":{\"routers\":{}}}\n");
}

// Blanks, tabs, commas and line ends all separate, and a run of them counts as one, so no empty
// item appears. Order and repeats are kept: "b,a,b" gives three items.
TEST(SplitLinesTest, Separators) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \n\r, ", {}},
      {"10.0.0.0/8, 192.0.2.7", {"10.0.0.0/8", "192.0.2.7"}},
      {"a\r\nb\n\nc,d e", {"a", "b", "c", "d", "e"}},
      {"\tx\t", {"x"}},
      {"b,a,b", {"b", "a", "b"}},
  };
  for (const auto& k : cases) EXPECT_EQ(SplitLines(k.in), k.want) << k.in;
}

}  // namespace
}  // namespace zolmer::control
