/*
 * These tests drive the control pages mostly through a test Console, whose browsers keep cookies
 * and so stand for signed-out or signed-in visitors. They check status codes, content types and
 * fragments of the HTML, including how visitor-chosen text is escaped. Fixed sources of tunnels
 * and clients replace the live ones where a test needs exact numbers or host names. One test skips
 * the browser and calls Build on a server directly, to check the totals and percentages behind the
 * overview. A workspace has to exist before its browser signs in, and claims made in the store
 * show up on the next page load.
 */
#include "control/pages.h"

#include <gtest/gtest.h>

#include <string>

#include "account/rules.h"
#include "control/testing.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;
using testing::Shows;

TEST(PublicPagesTest, SignedOutAndSignedIn) {
  Console c;
  c.AddWorkspace("pat@example.test", "pat", kPassword);
  Browser out = c.NewBrowser();
  Browser in = c.SignedIn("pat@example.test", kPassword);
  // Stops here if sign-in failed; otherwise every signed-in case below would fail with a
  // misleading message about page text.
  ASSERT_TRUE(in.cookies().contains("zolmer_sess_dev"));
  struct Case {
    std::string target;
    bool signed_in;
    int status;
    std::string shows;
  };
  // Some targets appear twice because each row checks a single fragment; rows with the same target
  // but a different sign-in state pin down what changes between the two views.
  const Case cases[] = {
      {"/", false, 200, "https://zolmer.test/SKILL.md"},
      {"/", false, 200, "/assets/shot-overview.jpg"},
      {"/", true, 200, "id=\"quickstart\""},
      {"/nope", false, 404, "href=\"/login\""},
      {"/nope", true, 404, "Back to the dashboard"},
      {"/terms", false, 200, "mailto:abuse@zolmer.test"},
      {"/terms", true, 200, "← dashboard"},
      {"/privacy", false, 200, "mailto:privacy@zolmer.test"},
      {"/firewall-friendly", false, 200, "← home"},
      {"/download", false, 200, "irm https://zolmer.test/install.ps1 | iex"},
      {"/download", false, 200, "href=\"/dl/zolmer_windows_amd64.exe\""},
      {"/download", true, 200, "pat@example.test · pat"},
  };
  for (const auto& k : cases) {
    // Both browsers are reused across rows, so their cookies carry over from one request to the
    // next.
    Reply r = (k.signed_in ? in : out).Get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << k.target;
    EXPECT_TRUE(Shows(r, k.shows)) << k.target << " signed in " << k.signed_in << ": " << k.shows;
  }
  // A JSON client gets the same HTML 404 page.
  Reply json = out.Get("/nope", {"Accept: application/json"});
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Shows(json, "Page not found"));
  // The signed-in 404 page offers the dashboard link; this checks the signed-out one doesn't,
  // which the table can't express because its rows only assert presence.
  EXPECT_FALSE(Shows(out.Get("/nope"), "Back to the dashboard"));
}

// A visitor chooses their e-mail address and slug; the pages show them as text.
TEST(PublicPagesTest, HostileEmailIsText) {
  Console c;
  // The leading quote and bracket would close an HTML attribute and its tag, so the address tests
  // escaping in attribute values as well as in plain text.
  const std::string evil = "\"><script>alert(1)</script>@evil.example";
  auto a = c.store->CreateAccount(evil, "evil", account::FreePlan().name);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(c.store->SetPassword(a->id, kPassword).has_value());
  auto identity = c.store->IdentityByEmail(a->email).value();
  (void)c.store->SetEmailVerified(identity.id, base::Now());
  Browser b = c.SignedIn(a->email, kPassword);
  ASSERT_TRUE(b.cookies().contains("zolmer_sess_dev"));
  for (const char* target : {"/", "/download", "/reauth"}) {
    Reply r = b.Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body.find("<script>alert"), std::string::npos) << target;
    // Finding the escaped form proves the page really prints the address; the absence check alone
    // would also pass on a page that left it out.
    EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;@evil.example"), std::string::npos)
        << target;
  }
  // A failed sign-in puts the address back into the form, escaped.
  Browser other = c.NewBrowser();
  Reply failed = other.Post("/login", {{"email", evil}, {"password", "wrong password!"}});
  EXPECT_EQ(failed.body.find("<script>alert"), std::string::npos);
  // The quote must come out as &#34; or it would end the value attribute early.
  EXPECT_NE(failed.body.find("value=\"&#34;&gt;&lt;script&gt;"), std::string::npos);
}

// Without the relay's live view, the overview lists every claimed name as live, sorted.
TEST(OverviewTest, ClaimedNamesWithoutTheRelay) {
  Console c;
  const account::Account a = c.AddWorkspace("ovi@example.test", "ovi", kPassword);
  // Claimed in reverse alphabetical order, so the position check below can tell sorting from
  // insertion order.
  ASSERT_TRUE(c.store->ClaimName(a.id, "web-ovi").has_value());
  ASSERT_TRUE(c.store->ClaimName(a.id, "api-ovi").has_value());
  Browser b = c.SignedIn("ovi@example.test", kPassword);
  Reply r = b.Get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(Shows(r, "id=\"quickstart\""));
  const auto api = r.body.find("href=\"/tunnels/api-ovi\"");
  const auto web = r.body.find("href=\"/tunnels/web-ovi\"");
  ASSERT_NE(api, std::string::npos) << r.body;
  ASSERT_NE(web, std::string::npos);
  EXPECT_LT(api, web);
  EXPECT_TRUE(Shows(r, "<b>2</b><span>tunnels online"));
  EXPECT_TRUE(Shows(r, "data-live-tunnels=\"api-ovi:live,web-ovi:live\""));
  EXPECT_TRUE(Shows(r, "your machine"));
}

// Ignores the names it is asked about and returns the same tunnels each time, so a test needn't
// claim them first.
class FixedMetrics : public Metrics {
 public:
  explicit FixedMetrics(std::vector<Tunnel> t) : tunnels_(std::move(t)) {}
  std::vector<Tunnel> TunnelsFor(const std::vector<std::string>&) override { return tunnels_; }

 private:
  std::vector<Tunnel> tunnels_;
};

// Returns the same clients whatever account is asked for.
class FixedClients : public Clients {
 public:
  explicit FixedClients(std::vector<Client> c) : clients_(std::move(c)) {}
  std::vector<Client> ClientsFor(std::string_view) override { return clients_; }

 private:
  std::vector<Client> clients_;
};

TEST(BuildTest, TotalsAndCappedPercentages) {
  std::vector<Tunnel> live;
  // Six tunnels, of which only "down" counts as offline: five online and one down. The sums cover
  // all six, the down one included, so requests come to 6 × 10 = 60 and traffic to 6 × 100 = 600.
  for (const char* status : {"live", "ready", "idle", "live", "live", "down"}) {
    live.push_back(Tunnel{.Name = std::string("t-") + status,
                          .Status = status,
                          .Requests = 10,
                          .Traffic = 100,
                          .Errors = 1});
  }
  auto store = std::make_shared<account::MemStore>();
  auto server = Server::New(store, "zolmer.test", "wss://zolmer.test", Console::DefaultOptions());
  server->WithMetrics(std::make_shared<FixedMetrics>(live));
  server->LoadPages();
  const account::Account a = store->CreateAccount("b@example.test", "build", "free").value();
  // A bare request with no session; Build is expected to report the owner role for it.
  http::Request r;
  View v = server->Build(r, a, "overview");
  EXPECT_EQ(v.Active, "overview");
  EXPECT_EQ(v.Role, "owner");
  EXPECT_TRUE(v.CanManage);
  EXPECT_EQ(v.Stats.Online, 5);
  EXPECT_EQ(v.Stats.Down, 1);
  EXPECT_EQ(v.Stats.Requests, 60);
  EXPECT_EQ(v.Stats.Traffic, 600);
  EXPECT_EQ(v.Stats.Errors, 6);
  ASSERT_GT(v.MaxTunnels, 0);
  // The plan's limit must be below the five online tunnels, or the 100 expected next wouldn't
  // exercise the cap.
  ASSERT_LT(v.MaxTunnels, 5);
  EXPECT_EQ(v.TunnelPct, 100);
  EXPECT_EQ(v.Plan, "free");
  ASSERT_GT(v.PlanBytes, 0);
  EXPECT_EQ(v.TrafficPct, 0);
  // One byte over half the allowance reads as 50, since fractions are dropped. The next call adds
  // a full allowance on top, about 150 percent in total, which is capped at 100.
  ASSERT_TRUE(store->AddUsage(a.id, account::CurrentMonth(), v.PlanBytes / 2 + 1).has_value());
  EXPECT_EQ(server->Build(r, a, "overview").TrafficPct, 50);
  ASSERT_TRUE(store->AddUsage(a.id, account::CurrentMonth(), v.PlanBytes).has_value());
  EXPECT_EQ(server->Build(r, a, "overview").TrafficPct, 100);

  // A zero or negative limit yields 0 rather than a division by zero. INT64_MAX checks that
  // scaling to a percentage doesn't overflow, and 1 of 3 checks rounding down.
  EXPECT_EQ(CappedPercent(5, 0), 0);
  EXPECT_EQ(CappedPercent(5, -3), 0);
  EXPECT_EQ(CappedPercent(INT64_MAX, 7), 100);
  EXPECT_EQ(CappedPercent(1, 3), 33);
}

TEST(OverviewTest, NamesTheMachines) {
  struct Case {
    std::vector<std::string> hosts;
    std::string want;
  };
  // Blank hosts are skipped and repeats count once: "laptop", "", "laptop" is one machine and
  // shown by name, while two distinct hosts become a count.
  const Case cases[] = {
      {{}, "your machine"},
      {{"laptop", "", "laptop"}, "laptop"},
      {{"laptop", "ci-runner", "laptop"}, "2 machines"},
  };
  for (const auto& k : cases) {
    std::vector<Client> clients;
    for (const auto& h : k.hosts) clients.push_back(Client{.Host = h});
    auto tunnel = Tunnel{.Name = "web-m", .URL = "https://web-m.zolmer.test", .Status = "live"};
    // Each row gets its own Console, so the same e-mail address and slug can be registered again.
    Console c(Console::DefaultOptions(), [&](Server& s) {
      s.WithMetrics(std::make_shared<FixedMetrics>(std::vector<Tunnel>{tunnel}));
      s.WithClients(std::make_shared<FixedClients>(clients));
    });
    c.AddWorkspace("m@example.test", "machines", kPassword);
    Browser b = c.SignedIn("m@example.test", kPassword);
    Reply r = b.Get("/");
    EXPECT_TRUE(Shows(r, "Routes from " + k.want + " through the relay")) << k.want;
  }
}

}  // namespace
}  // namespace zolmer::control
