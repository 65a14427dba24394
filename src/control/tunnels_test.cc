// The tunnel pages and the inspector feeds over real HTTP, with small live views of the test's
// own in place of the relay's, and replays sent to a real local HTTP origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "control/testing.h"
#include "control/views_testing.h"
#include "http/request.h"
#include "http/testing.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Origin;
using testing::RecordingClients;
using testing::RecordingInspector;
using testing::RecordingMetrics;
using testing::Reply;
using testing::Shows;

// Exact, case-sensitive comparison; an empty list gives false.
bool Has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A console with all three views attached and one workspace signed in.
struct Fixture {
  // The initializers depend on one another: the inspector needs the port of the running origin,
  // the workspace needs the console's store, and the sign-in needs the account that AddWorkspace
  // made.
  explicit Fixture(bool attach = true)
      : inspector(std::make_shared<RecordingInspector>(origin.port())),
        c(Console::DefaultOptions(),
          [this, attach](Server& s) {
            // With attach false the three views still exist as members but the server never gets
            // them, so the pages have to use their fallbacks.
            if (!attach) return;
            s.WithMetrics(metrics).WithClients(clients).WithInspector(inspector);
          }),
        ws(c.AddWorkspace("pat@example.test", "pat", kPassword)),
        owner(c.SignedIn("pat@example.test", kPassword)) {
    // Room for a few tunnels and custom domains.
    (void)c.store->SetPlan(ws.id, "pro").value();
  }

  // Adds a second person to the same workspace with the role "member". The invite has to be
  // accepted first, because that step sets the password the sign-in then uses.
  Browser Member(const std::string& email) {
    auto m = c.store->AddMember(ws.id, email, "member").value();
    (void)c.store->AcceptInvite(m.invite_token, kPassword).value();
    return c.SignedIn(email, kPassword);
  }
  // A JSON POST as the traffic page's script sends it.
  static Reply PostJSON(Browser& b, const std::string& target, const std::string& body) {
    // The page is loaded before the cookie jar is read, so the token sent below is the one the
    // browser holds after that visit.
    b.Get("/traffic");
    // The token goes out twice, as a cookie and as a header. ReplayNeedsTunnelsManage sends the
    // same request without the header and gets 403.
    return b.Send("POST", target,
                  {"Origin: http://zolmer.test", "Content-Type: application/json",
                   "X-CSRF-Token: " + b.cookies()["zolmer_csrf_dev"]},
                  body);
  }
  // Keeps the store's order, which the Replay test relies on: the newest event comes first.
  std::vector<account::AuditEvent> Events(std::string_view action) {
    std::vector<account::AuditEvent> out;
    for (auto& e : c.store->AuditForAccount(ws.id, 1000, 0)) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

  // Declared first because the inspector takes its port during construction. Members are destroyed
  // in reverse, so the origin also outlives the console and the inspector that sends to it.
  Origin origin;
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::shared_ptr<RecordingClients> clients = std::make_shared<RecordingClients>();
  std::shared_ptr<RecordingInspector> inspector;
  // Has to stay below the views: its setup callback reads metrics, clients and inspector through
  // this, and they must be constructed by then.
  Console c;
  account::Account ws;
  Browser owner;
};

// The store's claimed names decide which pages exist, and the metrics view adds the live state.
// The names cover a web tunnel, a TCP one, a UDP one and one that the view knows nothing about.
TEST(TunnelPagesTest, DetailByNameWithQRCode) {
  Fixture f;
  // idle-pat is claimed here but left out of SetTunnels below, which is what makes its page say
  // "down".
  for (const char* name : {"web-pat", "db-pat", "dns-pat", "idle-pat"}) {
    ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, name).has_value());
  }
  account::Account other = f.c.AddWorkspace("else@example.test", "else", kPassword);
  ASSERT_TRUE(f.c.store->ClaimName(other.id, "web-else").has_value());
  // Fields left out keep their defaults, so db-pat and dns-pat have an empty Route. The view would
  // hand out web-else if asked for it, so its absence from the pages shows that the console
  // filters the names.
  f.metrics->SetTunnels({
      {.Name = "web-pat",
       .Route = "web",
       .URL = "https://web-pat.zolmer.test",
       .Target = "127.0.0.1:3000",
       .Status = "live",
       .Requests = 1234567},
      {.Name = "db-pat",
       .URL = "tcp://zolmer.test:40001",
       .Status = "ready",
       .TCP = true,
       .PubPort = 40001},
      {.Name = "dns-pat",
       .URL = "https://dns-pat.zolmer.test",
       .Status = "ready",
       .UDP = true,
       .PubPort = 40002},
      // Held by the relay for another workspace: never shown here.
      {.Name = "web-else", .URL = "https://web-else.zolmer.test", .Status = "live"},
  });

  // The address with a trailing slash must serve the very same page, not a redirect; the bodies
  // are compared whole.
  Reply plain = f.owner.Get("/tunnels/web-pat");
  Reply slash = f.owner.Get("/tunnels/web-pat/");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, slash.body);
  // The heading shows the Route "web", not the full name "web-pat".
  EXPECT_TRUE(Shows(plain, "<h1>web <span class=\"pill live\""));
  // The count 1234567 is printed with its digits grouped in threes.
  EXPECT_TRUE(Shows(plain, "1,234,567"));
  EXPECT_TRUE(Shows(plain, "127.0.0.1:3000"));
  EXPECT_TRUE(Shows(plain, "id=\"tunnel-qr\""));
  // The QR code is drawn inline as SVG, so the markup itself can be looked for in the page.
  EXPECT_TRUE(Shows(plain, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "));
  // The navigation marks the tunnel list.
  EXPECT_TRUE(Shows(plain, "href=\"/tunnels\" class=\"on\""));

  Reply tcp = f.owner.Get("/tunnels/db-pat");
  EXPECT_EQ(tcp.status, 200);
  EXPECT_TRUE(Shows(tcp, "tcp://zolmer.test:40001"));
  EXPECT_FALSE(Shows(tcp, "id=\"tunnel-qr\""));
  EXPECT_TRUE(Shows(f.owner.Get("/tunnels/dns-pat"), "id=\"tunnel-qr\""));

  // Claimed but not up: down, with the QR code of its address.
  Reply down = f.owner.Get("/tunnels/idle-pat");
  EXPECT_EQ(down.status, 200);
  EXPECT_TRUE(Shows(down, "id=\"tunnel-status\">down<"));
  EXPECT_TRUE(Shows(down, "href=\"https://idle-pat.zolmer.test\""));
  EXPECT_TRUE(Shows(down, "id=\"tunnel-qr\""));

  // Three ways to miss: a name claimed by another workspace, a name nobody claimed, and an extra
  // path segment after a valid name.
  for (const char* missing : {"/tunnels/web-else", "/tunnels/nobody", "/tunnels/web-pat/x"}) {
    Reply r = f.owner.Get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    // The 404 for the other workspace's tunnel must look like any missing page and not give away
    // that tunnel's address.
    EXPECT_FALSE(Shows(r, "web-else.zolmer.test")) << missing;
  }
  // An empty name is not an error: the visitor is sent back to the list.
  for (const char* bare : {"/tunnels/"}) {
    Reply r = f.owner.Get(bare);
    EXPECT_EQ(r.status, 303) << bare;
    EXPECT_EQ(r.Header("Location"), "/tunnels") << bare;
  }
  Reply list = f.owner.Get("/tunnels");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(Shows(list, "href=\"/tunnels/web-pat\""));
  EXPECT_FALSE(Shows(list, "web-else"));
  // The relay is asked only for this workspace's names.
  for (const auto& asked : f.metrics->Asked()) EXPECT_FALSE(Has(asked, "web-else"));
}

// The access summary is read once before and once after a policy is set, so both the open and the
// guarded wording are covered. A second tunnel, api-pat, is there to catch domains listed under
// the wrong name.
TEST(TunnelPagesTest, AccessSummaryAndDomains) {
  Fixture f;
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "web-pat").has_value());
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "api-pat").has_value());
  f.metrics->SetTunnels(
      {{.Name = "web-pat", .Route = "web", .URL = "https://web-pat.zolmer.test", .Status = "live"},
       {.Name = "api-pat", .URL = "https://api-pat.zolmer.test", .Status = "live"}});
  Reply open = f.owner.Get("/tunnels/web-pat");
  EXPECT_TRUE(Shows(open, "Open: anyone with the address can reach it."));

  // The user name, the first address list and the limit of 60 come back on the page; the password
  // and the second address list must not.
  ASSERT_TRUE(f.c.store
                  ->SetRoutePolicy(f.ws.id, "web-pat", "alice", "a basic password",
                                   {"10.0.0.0/8", "192.168.1.0/24"}, {"172.16.0.0/12"}, 60)
                  .has_value());
  ASSERT_TRUE(f.c.store->SetRouteWebhook(f.ws.id, "web-pat", "github", "whsec-top-secret"));
  Reply guarded = f.owner.Get("/tunnels/web-pat");
  EXPECT_TRUE(Shows(guarded, "Basic auth as <code>alice</code>"));
  EXPECT_TRUE(Shows(guarded, "Only from <code>10.0.0.0/8, 192.168.1.0/24</code>"));
  EXPECT_TRUE(Shows(guarded, "At most 60 requests a minute"));
  EXPECT_TRUE(Shows(guarded, "(github)"));
  // "$2b$" is the prefix of a bcrypt hash, so this catches a leaked password hash as well as the
  // plain password.
  for (const char* secret : {"whsec-top-secret", "$2b$", "172.16.0.0/12", "a basic password"}) {
    EXPECT_FALSE(Shows(guarded, secret)) << secret;
  }

  // Domains that serve the tunnel's name are listed; others are not.
  ASSERT_TRUE(f.c.store->AddDomain(f.ws.id, "a.example.com", "web-pat").has_value());
  ASSERT_TRUE(f.c.store->AddDomain(f.ws.id, "b.example.com", "web-pat").has_value());
  ASSERT_TRUE(f.c.store->AddDomain(f.ws.id, "c.example.com", "api-pat").has_value());
  // The page is fetched again because the replies above were taken before the domains existed.
  Reply domains = f.owner.Get("/tunnels/web-pat");
  EXPECT_TRUE(Shows(domains, "a.example.com"));
  EXPECT_TRUE(Shows(domains, "b.example.com"));
  EXPECT_FALSE(Shows(domains, "c.example.com"));
  // The check is repeated from the other tunnel's side, so a page that listed no domains, or the
  // whole workspace's, would fail one of the two.
  Reply api = f.owner.Get("/tunnels/api-pat");
  EXPECT_TRUE(Shows(api, "c.example.com"));
  EXPECT_FALSE(Shows(api, "a.example.com"));
}

TEST(TunnelPagesTest, ClientsTrafficAndGuards) {
  Fixture f;
  // Neither route is claimed in the store in this test, yet the page links to them: the links come
  // from the agent's own route list.
  f.clients->SetClients({{.Host = "laptop",
                          .Remote = "203.0.113.9:5000",
                          .Version = "0.1.0",
                          .OS = "linux",
                          .Routes = {"web-pat", "api-pat"}}});
  Reply clients = f.owner.Get("/clients");
  EXPECT_EQ(clients.status, 200);
  EXPECT_TRUE(Shows(clients, "laptop"));
  EXPECT_TRUE(Shows(clients, "203.0.113.9:5000"));
  EXPECT_TRUE(Shows(clients, "href=\"/tunnels/api-pat\""));
  // Comparing the whole log checks two things: the view was asked exactly once, and with this
  // workspace's id.
  EXPECT_EQ(f.clients->Asked(), std::vector<std::string>{f.ws.id});
  Reply traffic = f.owner.Get("/traffic");
  EXPECT_EQ(traffic.status, 200);
  // The page carries no requests itself; its script loads them from the JSON feed.
  EXPECT_TRUE(Shows(traffic, "fetch(\"/api/requests\""));

  // This browser has no session, unlike the owner's.
  Browser out = f.c.NewBrowser();
  for (const char* path : {"/tunnels", "/tunnels/web-pat", "/clients", "/traffic", "/api/tunnels",
                           "/api/requests", "/api/requests/x"}) {
    // Asking for JSON changes nothing for a visitor who is not signed in: the feeds redirect to
    // the login page just as the pages do.
    Reply r = out.Get(path, {"Accept: application/json"});
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.Header("Location"), "/login") << path;
    Reply post = f.owner.Post(path, {});
    // Matches only /api/requests/x. The list at /api/requests has no slash after it, so it still
    // gets the 405 check.
    if (std::string_view(path).starts_with("/api/requests/")) continue;
    EXPECT_EQ(post.status, 405) << path;
    EXPECT_EQ(post.Header("Allow"), "GET, HEAD") << path;
  }
  // Nothing attached: no agents, no requests.
  Fixture bare(false);
  EXPECT_TRUE(Shows(bare.owner.Get("/clients"), "No agent is connected."));
  Reply none = bare.owner.Get("/api/requests");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Header("Content-Type"), "application/json");
  // No inspector gives an empty array, not null, so a script can loop over the answer without a
  // special case.
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(bare.owner.Get("/api/requests/abc").status, 404);
  // Without an inspector a replay is 404; an attached inspector that fails gives 502 instead, as
  // the Replay test shows.
  EXPECT_EQ(bare.owner.Post("/api/requests/abc/replay", {}).status, 404);
}

// Whole bodies are compared, so the key names, their order, the zero values and the final newline
// are all part of what is checked.
TEST(TunnelFeedsTest, TunnelsAsJSON) {
  Fixture bare(false);
  EXPECT_EQ(bare.owner.Get("/api/tunnels").body, "[]\n");
  ASSERT_TRUE(bare.c.store->ClaimName(bare.ws.id, "web-pat").has_value());
  // Without the relay's view every claimed name is listed as live.
  Reply claimed = bare.owner.Get("/api/tunnels");
  // Unset times are not left out: they are printed as the first instant of year 1.
  EXPECT_EQ(claimed.body,
            "[{\"Name\":\"web-pat\",\"Route\":\"\",\"URL\":\"https://web-pat.zolmer.test\","
            "\"Target\":\"\",\"Status\":\"live\",\"Requests\":0,\"Traffic\":0,\"Errors\":0,"
            "\"LastActive\":\"0001-01-01T00:00:00Z\",\"Since\":\"0001-01-01T00:00:00Z\","
            "\"TCP\":false,\"UDP\":false,\"PubPort\":0}]\n");

  Fixture f;
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "db-pat").has_value());
  // The second argument of Unix is nanoseconds: 250000000 prints as ".25", with trailing zeros
  // dropped. Since lies 10000 seconds, or 2 h 46 min 40 s, before 22:13:20, which gives 19:26:40.
  f.metrics->SetTunnels({{.Name = "db-pat",
                          .Route = "db",
                          .URL = "tcp://zolmer.test:40001",
                          .Target = "127.0.0.1:5432",
                          .Status = "idle",
                          .Requests = 3,
                          .Traffic = 4096,
                          .Errors = 1,
                          .LastActive = base::Time::Unix(1700000000, 250000000),
                          .Since = base::Time::Unix(1699990000),
                          .TCP = true,
                          .PubPort = 40001}});
  Reply r = f.owner.Get("/api/tunnels", {"Accept: application/json"});
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "[{\"Name\":\"db-pat\",\"Route\":\"db\",\"URL\":\"tcp://zolmer.test:40001\","
            "\"Target\":\"127.0.0.1:5432\",\"Status\":\"idle\",\"Requests\":3,\"Traffic\":4096,"
            "\"Errors\":1,\"LastActive\":\"2023-11-14T22:13:20.25Z\","
            "\"Since\":\"2023-11-14T19:26:40Z\",\"TCP\":true,\"UDP\":false,\"PubPort\":40001}]\n");
}

// Builds a finished request with fixed values, so tests can compare exact JSON. RespHeaders is
// left unset and shows up as null.
ReqDetail Recorded(std::string id, std::string route, std::string method, std::string path) {
  ReqDetail d;
  d.ID = std::move(id);
  d.Route = std::move(route);
  d.Method = std::move(method);
  d.Path = std::move(path);
  d.Status = 200;
  d.DurationMs = 12;
  d.RemoteIP = "198.51.100.7";
  // 5000 nanoseconds are 5 microseconds, printed as ".000005".
  d.At = base::Time::Unix(1700000000, 5000);
  // Two headers, so that a replay with edited headers can show one being changed and the other
  // disappearing.
  d.ReqHeaders = std::vector<HeaderKV>{{"Cookie", "visitor=1"}, {"X-Trace", "abc"}};
  d.ReqBody = "original body";
  // Markup in the body shows whether the feed escapes angle brackets.
  d.RespBody = "<b>ok</b>";
  return d;
}

TEST(InspectorTest, RecentAndDetail) {
  Fixture f;
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "web-pat").has_value());
  account::Account other = f.c.AddWorkspace("else@example.test", "else", kPassword);
  ASSERT_TRUE(f.c.store->ClaimName(other.id, "web-else").has_value());
  // r2 sits between the two requests of web-pat, so a feed that ignored the names would show it in
  // the middle.
  f.inspector->Add(Recorded("r1", "web-pat", "GET", "/one"));
  f.inspector->Add(Recorded("r2", "web-else", "GET", "/theirs"));
  ReqDetail bare = Recorded("r3", "web-pat", "POST", "/two");
  // An unset header list differs from an empty one: the detail answers null for it.
  bare.ReqHeaders.reset();
  bare.WS = true;
  bare.ReqTrunc = true;
  f.inspector->Add(bare);

  Reply recent = f.owner.Get("/api/requests");
  EXPECT_EQ(recent.Header("Content-Type"), "application/json");
  // Newest first: r3 was added last and leads. The list leaves out headers and bodies, which only
  // the detail carries.
  EXPECT_EQ(recent.body,
            "[{\"id\":\"r3\",\"route\":\"web-pat\",\"method\":\"POST\",\"path\":\"/two\","
            "\"status\":200,\"durationMs\":12,\"remoteIp\":\"198.51.100.7\","
            "\"at\":\"2023-11-14T22:13:20.000005Z\",\"ws\":true,\"replayed\":false},"
            "{\"id\":\"r1\",\"route\":\"web-pat\",\"method\":\"GET\",\"path\":\"/one\","
            "\"status\":200,\"durationMs\":12,\"remoteIp\":\"198.51.100.7\","
            "\"at\":\"2023-11-14T22:13:20.000005Z\",\"ws\":false,\"replayed\":false}]\n");
  // Asserted rather than expected, because the next lines index the first element.
  ASSERT_EQ(f.inspector->RecentAsks().size(), 1u);
  EXPECT_EQ(f.inspector->RecentAsks()[0].account_id, f.ws.id);
  // The inspector is handed the names the workspace has claimed, which is how web-else stays out
  // of the feed; the console also sets the limit of 100.
  EXPECT_EQ(f.inspector->RecentAsks()[0].names, std::vector<std::string>{"web-pat"});
  EXPECT_EQ(f.inspector->RecentAsks()[0].limit, 100);

  Reply one = f.owner.Get("/api/requests/r1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body,
            "{\"id\":\"r1\",\"route\":\"web-pat\",\"method\":\"GET\",\"path\":\"/one\","
            "\"status\":200,\"durationMs\":12,\"remoteIp\":\"198.51.100.7\","
            "\"at\":\"2023-11-14T22:13:20.000005Z\",\"ws\":false,\"replayed\":false,"
            "\"reqHeaders\":[{\"name\":\"Cookie\",\"value\":\"visitor=1\"},"
            "{\"name\":\"X-Trace\",\"value\":\"abc\"}],\"respHeaders\":null,"
            "\"reqBody\":\"original body\",\"respBody\":\"\\u003cb\\u003eok\\u003c/b\\u003e\","
            "\"reqTrunc\":false,\"respTrunc\":false}\n");
  auto three = base::JsonParse(f.owner.Get("/api/requests/r3").body).value();
  EXPECT_TRUE(three["reqHeaders"].is_null());
  EXPECT_EQ(three["reqTrunc"], true);
  // Any allowed method reads a detail; another workspace's request is missing.
  EXPECT_EQ(f.owner.Send("HEAD", "/api/requests/r1", {}, "").status, 200);
  // r2 does exist in the inspector, but its route is not among the names of this workspace, so it
  // gets the same 404 as the unknown id below.
  Reply theirs = f.owner.Get("/api/requests/r2", {"Accept: application/json"});
  EXPECT_EQ(theirs.status, 404);
  // The error is the HTML page even though the request asked for JSON.
  EXPECT_EQ(theirs.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(f.owner.Get("/api/requests/nope").status, 404);
}

TEST(InspectorTest, Replay) {
  Fixture f;
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "web-pat").has_value());
  account::Account other = f.c.AddWorkspace("else@example.test", "else", kPassword);
  ASSERT_TRUE(f.c.store->ClaimName(other.id, "web-else").has_value());
  f.inspector->Add(Recorded("r1", "web-pat", "POST", "/hook?x=1"));
  f.inspector->Add(Recorded("r2", "web-else", "GET", "/theirs"));
  // Its id is the same word as the last segment of the replay address, to test below that the two
  // are told apart.
  f.inspector->Add(Recorded("replay", "web-pat", "GET", "/named-replay"));

  // The body is what gets posted as the spec; the other fields are what the origin must then
  // receive, with trace as the value of X-Trace.
  struct Case {
    std::string body;
    std::string method, target, request_body, trace;
  };
  // The order matters: the audit checks below expect the first case to carry no edit and the last
  // one to carry one. That last case also shows that keys match in any letter case, unknown keys
  // are ignored and text after the object is tolerated.
  const Case cases[] = {
      // No body, or one that is not a spec: the recorded request unchanged.
      {"", "POST", "/hook?x=1", "original body", "abc"},
      {"not json", "POST", "/hook?x=1", "original body", "abc"},
      {"[1,2]", "POST", "/hook?x=1", "original body", "abc"},
      {R"({"method": 7})", "POST", "/hook?x=1", "original body", "abc"},
      // Blank method, path and headers keep the recorded ones; the body is always replaced.
      {R"({"method": " ", "path": "", "headers": "  ", "body": ""})", "POST", "/hook?x=1", "",
       "abc"},
      {R"({"Method": "PUT", "PATH": "/edited", "headers": "X-Trace: edited\nX-New: 1",
           "body": "changed", "unknown": true} trailing)",
       "PUT", "/edited", "changed", "edited"},
  };
  // Counts the requests the origin should have seen, so a replay sent twice or not at all fails in
  // the round where it happens.
  std::size_t sent = 0;
  for (const auto& k : cases) {
    Reply r = Fixture::PostJSON(f.owner, "/api/requests/r1/replay", k.body);
    ASSERT_EQ(r.status, 200) << k.body << ": " << r.body;
    auto answer = base::JsonParse(r.body).value();
    EXPECT_TRUE(std::string(answer["id"]).starts_with("replay-")) << r.body;
    auto seen = f.origin.seen();
    ASSERT_EQ(seen.size(), ++sent) << k.body;
    EXPECT_EQ(seen.back().method, k.method) << k.body;
    EXPECT_EQ(seen.back().target, k.target) << k.body;
    EXPECT_EQ(seen.back().body, k.request_body) << k.body;
    EXPECT_EQ(seen.back().header.Get("X-Trace"), k.trace) << k.body;
  }
  EXPECT_EQ(f.origin.seen().back().header.Get("X-New"), "1");
  // The header text replaces the whole recorded set instead of merging with it, so the visitor's
  // cookie is gone once headers are edited.
  EXPECT_EQ(f.origin.seen().back().header.Get("Cookie"), "");
  // Every replay is audited with the request id as target.
  auto audited = f.Events("request.replay");
  // Asserted because front and back are read below and need a list that is not empty.
  ASSERT_EQ(audited.size(), std::size(cases));
  for (const auto& e : audited) {
    EXPECT_EQ(e.target, "r1");
    EXPECT_EQ(e.actor, "pat@example.test");
  }
  // Newest first, so back is the first case, with an empty body, and front is the last one, which
  // had changes.
  EXPECT_EQ(audited.back().detail, "");
  EXPECT_EQ(audited.front().detail, "edited");

  // Only POST replays; "replay" alone is an id.
  EXPECT_EQ(f.owner.Get("/api/requests/r1/replay").status, 404);
  Reply named = f.owner.Get("/api/requests/replay");
  EXPECT_EQ(named.status, 200);
  EXPECT_TRUE(Shows(named, "/named-replay"));
  EXPECT_EQ(f.origin.seen().size(), sent);

  // Failures of the inspector are 502 with its text.
  struct Failure {
    std::string path, error, text;
  };
  // Another workspace's request and an unknown id must give the same text, so the answer does not
  // tell whether r2 exists.
  const Failure failures[] = {
      {"/api/requests/r2/replay", "", "request not found\n"},
      {"/api/requests/gone/replay", "", "request not found\n"},
      {"/api/requests/r1/replay", "route is offline", "route is offline\n"},
      {"/api/requests/r1/replay", "replay requires a live local relay inspector",
       "replay requires a live local relay inspector\n"},
  };
  for (const auto& k : failures) {
    // Set in each round, also to empty, so that an error of one round cannot leak into the next.
    f.inspector->SetError(k.error);
    Reply r = Fixture::PostJSON(f.owner, k.path, "");
    EXPECT_EQ(r.status, 502) << k.path;
    EXPECT_EQ(r.body, k.text) << k.path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  f.inspector->SetError("");
  // Failed replays leave no audit event, and the next line shows that none of them reached the
  // origin.
  EXPECT_EQ(f.Events("request.replay").size(), std::size(cases));
  EXPECT_EQ(f.origin.seen().size(), sent);
}

// A read-only member may look at the traffic but not re-send a visitor's request.
TEST(InspectorTest, ReplayNeedsTunnelsManage) {
  Fixture f;
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "web-pat").has_value());
  f.inspector->Add(Recorded("r1", "web-pat", "POST", "/hook"));
  Browser member = f.Member("mia@example.test");
  // The role blocks the sending, not the reading: the detail opens, while the replay button is
  // missing for the member and present for the owner.
  EXPECT_EQ(member.Get("/api/requests/r1").status, 200);
  EXPECT_FALSE(Shows(member.Get("/traffic"), "id=\"d-replay\""));
  EXPECT_TRUE(Shows(f.owner.Get("/traffic"), "id=\"d-replay\""));
  // Both an unchanged and an edited replay are tried, so the refusal cannot depend on the spec.
  for (const std::string body : {"", R"({"method":"DELETE","path":"/admin","body":"x"})"}) {
    Reply r = Fixture::PostJSON(member, "/api/requests/r1/replay", body);
    EXPECT_EQ(r.status, 403) << body;
    // PostJSON sends a valid token, so this 403 is about the role; the text tells it apart from
    // the token refusal further down.
    EXPECT_EQ(r.body, "your role can't replay requests\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(f.origin.seen().empty());
  EXPECT_TRUE(f.Events("request.replay").empty());
  // Without the CSRF header the pipeline refuses before the handler.
  Reply forged = member.Send("POST", "/api/requests/r1/replay",
                             {"Origin: http://zolmer.test", "Content-Type: application/json"}, "");
  EXPECT_EQ(forged.status, 403);
  EXPECT_TRUE(f.origin.seen().empty());
}

// The overview counts the signed-in person's inboxes when temporary mail is attached.
TEST(OverviewTest, TemporaryMailSummary) {
  namespace tm = product::tempmail;
  // Gives the same grant to whoever asks. The limit of 10 active mailboxes leaves room for the
  // ones created below.
  auto resolver = std::make_shared<tm::EntitlementResolverFunc>(
      [](const base::Context&, std::string_view) -> base::Result<platform::entitlements::Snapshot> {
        return platform::entitlements::Snapshot{}.WithGrant({{"mail.custom_local_part", true}},
                                                            {{"mail.active_mailboxes", 10},
                                                             {"mail.max_lifetime_seconds", 86400},
                                                             {"mail.messages_per_hour", 100},
                                                             {"mail.max_message_bytes", 1048576},
                                                             {"mail.storage_bytes", 10 << 20}});
      });
  // Two domains are configured, and the card names the first of them.
  std::shared_ptr<tm::Service> mail =
      tm::NewService(tm::NewMemoryRepository(), resolver, {"mail.example.test", "b.example.test"})
          .value();
  Console c(Console::DefaultOptions(), [&](Server& s) { s.WithTemporaryMail(mail, ""); });
  const account::Account ws = c.AddWorkspace("pat@example.test", "pat", kPassword);
  const account::Account other = c.AddWorkspace("else@example.test", "else", kPassword);
  Browser b = c.SignedIn("pat@example.test", kPassword);
  EXPECT_TRUE(Shows(b.Get("/"), "0 active inboxes · receiving at <code>mail.example.test</code>"));

  // The mailboxes must belong to the identity behind the browser's session, so its real id is read
  // from the store.
  const auto identity = c.store->IdentityByEmail("pat@example.test").value();
  const tm::Principal pat{identity.id, "", ws.id, "pat@example.test", "owner", 0};
  // Differs from pat in both identity and workspace.
  const tm::Principal stranger{"idn_else", "", other.id, "else@example.test", "owner", 0};
  const base::Context ctx;
  // The boxes are created straight through the service, with a lifetime of one hour so that they
  // are still active when the page is read.
  for (const char* box : {"first", "second"}) {
    ASSERT_TRUE(mail->CreateMailboxOn(ctx, box, "", std::chrono::hours(1), pat, "").has_value());
  }
  ASSERT_TRUE(
      mail->CreateMailboxOn(ctx, "theirs", "", std::chrono::hours(1), stranger, "").has_value());
  // Three boxes exist by now; a count of 3 would mean that the stranger's was included.
  EXPECT_TRUE(Shows(b.Get("/"), "2 active inboxes · receiving at <code>mail.example.test</code>"));
  // Without temporary mail the card is not shown.
  Fixture bare(false);
  EXPECT_FALSE(Shows(bare.owner.Get("/"), "receiving at"));
}

}  // namespace
}  // namespace zolmer::control
