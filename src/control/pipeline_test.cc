// The request pipeline over real HTTP on loopback: security headers, CSRF cookie and checks,
// origin checks, body limits, rate limits, the session guard, step-up and session expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "account/memstore.h"
#include "account/rules.h"
#include "account/sha256.h"
#include "base/clock.h"
#include "control/routes.h"
#include "control/rules.h"
#include "control/server.h"
#include "control/server_testing.h"
#include "http/testing.h"
#include "net/blocking.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

using namespace std::chrono_literals;
using testing::FormClient;
using testing::Reply;

// Compared as one whole string, so a change in the order or spacing of the directives the server
// sends fails the header checks just as a missing directive does.
constexpr std::string_view kCSP =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; "
    "form-action 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'; connect-src 'self'";

// Each test gets a new fixture, and with it its own store, fake clock, server and rate-limit
// state, so a budget spent in one test is not missing in the next. Requests travel over a real
// port, while session ages and refills follow clock_, which moves only when a test moves it.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.clock = clock_.AsClock();
    o.dl_dir = "";
    o.require_email_verification = false;
    server_ = Server::New(store_, "console.test", "wss://console.test", o);
    owner_ = *store_->CreateAccount("owner@example.test", "acme", account::FreePlan().name);

    auto routes = std::make_shared<Routes>();
    // The handlers below capture this reference. It names the Server object that server_ owns, not
    // a local copy, so it stays good after SetUp returns.
    Server& s = *server_;
    // Writes the token as the handler sees it, so a test can compare it with the cookie sent in
    // the same answer.
    routes->Handle(
        "/", AllowMethods([](Response& w, http::Request& r) { w.Write("root " + CSRFToken(r)); },
                          {"GET", "HEAD"}));
    // Shows which value of x came out of the parsed form. A 200 with the right body therefore
    // proves that the checks passed and that the body was still readable afterwards.
    routes->Handle(
        "/echo",
        AllowMethods([](Response& w, http::Request& r) { w.Write("x=" + FormOf(r).Value("x")); },
                     {"POST"}));
    // These handlers always say ok and count nothing, so a 429 on either path can only come from
    // the pipeline in front of them.
    for (std::string path : {"/register", "/reauth"}) {
      routes->Handle(path,
                     AllowMethods([](Response& w, http::Request&) { w.Write("ok"); }, {"POST"}));
    }
    // Stands in for the login page: it opens a session for owner_ without a password. The form
    // field mfa=1 marks the second factor as done, and a missing role becomes "owner".
    routes->Handle("/test/signin",
                   AllowMethods(
                       [this, &s](Response& w, http::Request& r) {
                         auto f = FormOf(r);
                         std::string role = f.Value("role").empty() ? "owner" : f.Value("role");
                         auto ok = s.NewSessionWithMFA(w, r, owner_.id, owner_.email,
                                                       f.Value("mfa") == "1", role);
                         // On failure the error text becomes the body, so the check in SignedIn
                         // prints the reason instead of a bare mismatch.
                         w.Write(ok ? "signed in" : ok.error().message());
                       },
                       {"POST"}));
    // The answer ends with the account's email, which shows that the guard resolved the session to
    // the right account. The text is captured by value because the returned handler outlives this
    // call.
    auto account_page = [](std::string text) -> AccountHandler {
      return [text](Response& w, http::Request&, const account::Account& a) {
        w.Write(text + " " + a.email);
      };
    };
    routes->Handle("/whoami", AllowMethods(s.Guard(account_page("you are")), {"GET"}));
    // Guard wraps WithStepUp, so the session is settled before its age is judged: a signed-out
    // browser is sent to /login, not to /reauth.
    routes->Handle("/keys/new",
                   AllowMethods(s.Guard(s.WithStepUp(account_page("minted"))), {"POST"}));
    routes->Handle("/domains/verify",
                   AllowMethods(s.Guard(s.WithStepUp(account_page("verified"))), {"POST"}));
    // The health path has the shortest time limit (2 s): this handler outlives it and reports
    // whether its context was cancelled.
    routes->Handle("/healthz", [this](Response& w, http::Request& r) {
      base::Context ctx = RequestContext(r);
      // Measured on the real clock. The fake one stands still during the request, so a deadline
      // taken from it would never pass and the loop would depend on cancellation alone.
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      // Must be stored before slow_done_. The test waits for slow_done_ and then reads this flag;
      // in the other order it could read false although the context had ended.
      slow_cancelled_ = ctx.Done();
      slow_done_ = true;
      w.Write("late");
    });
    // Comes last, so the route table is complete before the first request can arrive.
    http_ = std::make_unique<http::TestServer>(server_->Serve(routes));
  }

  int port() const { return http_->port(); }
  FormClient NewBrowser() { return FormClient(port()); }
  // A browser that loaded a page (so it holds the CSRF cookie) and signed in.
  FormClient SignedIn(std::string_view form = "") {
    // The order matters: the page load fetches the CSRF cookie, without which the sign-in post
    // would be refused with 403. The form text goes to /test/signin as it is, for example "mfa=1".
    FormClient b = NewBrowser();
    b.Get("/");
    Reply r = b.Post("/test/signin", form);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
    // cannot be used in a function that returns a FormClient.
    EXPECT_EQ(r.body, "signed in");
    return b;
  }

  // Must stay declared above store_: members are initialised in declaration order, and the
  // initialiser of store_ already calls clock_.AsClock().
  base::FakeClock clock_{base::Time::Unix(1767225600)};
  std::shared_ptr<account::MemStore> store_ =
      account::NewMemStore(account::MemStore::Options{.now = clock_.AsClock()});
  std::shared_ptr<Server> server_;
  account::Account owner_;
  std::unique_ptr<http::TestServer> http_;
  // Atomic because the /healthz handler is still running, and writes both flags, after the test
  // thread has received its 503 and begun to poll.
  std::atomic<bool> slow_done_{false};
  std::atomic<bool> slow_cancelled_{false};
};

// Checks the headers that every answer must share, whatever its status. The scheme changes one
// expectation only: Strict-Transport-Security has a value over https and must read as empty over
// plain HTTP.
void ExpectSecurityHeaders(const Reply& r, bool https, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.Header("Content-Security-Policy"), kCSP);
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(r.Header("Permissions-Policy"),
            "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  EXPECT_EQ(r.Header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // Comparing a single value would not show a second Cache-Control line, so the lines are counted
  // too.
  EXPECT_EQ(r.All("Cache-Control").size(), 1u);
  EXPECT_EQ(r.Header("Strict-Transport-Security"),
            https ? "max-age=31536000; includeSubDomains" : "");
}

TEST_F(PipelineTest, EveryAnswerCarriesTheSecurityHeadersErrorsIncluded) {
  // Both passes run against the same server with the clock standing still, so whatever the first
  // pass used up is still used up in the second.
  for (bool https : {false, true}) {
    FormClient b = NewBrowser();
    b.https = https;
    struct Case {
      std::string what;
      std::function<Reply()> send;
      int status;
    };
    // Well above the body limit of 262144 bytes that the oversized-body test pins down.
    const std::string big(300000, 'a');
    // The order counts: the first case loads a page and so gives b the CSRF cookie that the later
    // posts need. The two 403 cases go round the client's normal post, one leaving out the origin
    // and the other the cookie and token.
    std::vector<Case> cases = {
        {"page", [&] { return b.Get("/"); }, 200},
        {"unclean path", [&] { return b.Get("/a/../"); }, 301},
        {"guarded page signed out", [&] { return b.Get("/whoami"); }, 303},
        {"form", [&] { return b.Post("/echo", "x=1"); }, 200},
        {"no origin",
         [&] {
           return b.Do("POST", "/echo", {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "x=1");
         },
         403},
        {"no token",
         [&] {
           return testing::Send(port(), "POST", "/echo", "console.test",
                                {{"Origin", "http://console.test"}}, "x=1");
         },
         403},
        {"unknown method", [&] { return b.Post("/nowhere"); }, 405},
        {"body too large", [&] { return b.Post("/echo", big); }, 413},
    };
    for (const auto& c : cases) {
      Reply r = c.send();
      // The request has been sent by now, but its answer came over plain HTTP and so lacks the
      // Strict-Transport-Security value that this pass would expect.
      if (https && c.what == "no token") continue;  // sent over plain HTTP on purpose
      EXPECT_EQ(r.status, c.status) << c.what;
      ExpectSecurityHeaders(r, https, c.what + (https ? " (https)" : ""));
    }
    // Only the sixth reply is kept. It is over the budget of five in either pass, even if the
    // first pass has already emptied the bucket.
    Reply limited;
    for (int i = 0; i < 6; ++i) limited = b.Post("/register");
    EXPECT_EQ(limited.status, 429);
    ExpectSecurityHeaders(limited, https, "rate limited");
  }
}

TEST_F(PipelineTest, PastTheTimeLimitTheClientGets503AndTheHandlersContextEnds) {
  const auto start = std::chrono::steady_clock::now();
  Reply r = testing::Send(port(), "GET", "/healthz", "console.test");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "request timed out");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  // The limit for this path is 2 s and the handler's own deadline is 10 s. An answer within 8 s
  // must therefore come from the time limit, with room for a slow machine.
  EXPECT_LT(took, 8s);  // well before the handler would have given up by itself
  // The 503 may reach the client before the handler next looks at its context, so allow it up to
  // 500 × 10 ms = 5 s to notice and finish.
  for (int i = 0; i < 500 && !slow_done_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(slow_done_);
  EXPECT_TRUE(slow_cancelled_);
}

TEST_F(PipelineTest, TheCSRFCookieIsIssuedOnceAndCarriedInTheRequest) {
  FormClient b = NewBrowser();
  Reply first = b.Get("/");
  auto token = first.SetCookie("zolmer_csrf_dev");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_TRUE(ValidCSRFToken(*token));
  // The whole line is compared, so an extra attribute fails as well: over plain HTTP there must be
  // no Secure, and no Domain or expiry either.
  EXPECT_EQ(first.SetCookieLine("zolmer_csrf_dev"),
            "zolmer_csrf_dev=" + *token + "; Path=/; HttpOnly; SameSite=Strict");
  // The handler sees the new token in the very request that created it, so a form on the first
  // page a browser loads can already carry the right value.
  EXPECT_EQ(first.body, "root " + *token);

  Reply again = b.Get("/");
  // A valid cookie is kept, not renewed. A new token on each page would make the forms in other
  // open tabs fail.
  EXPECT_FALSE(again.Has("Set-Cookie"));
  EXPECT_EQ(again.body, "root " + *token);

  // A value that is not a token (padded, too long, garbage) is replaced.
  for (std::string bad : {*token + "=", *token + "A", std::string("abc")}) {
    // Sent without the browser client, whose own cookie is valid. The first two bad values are one
    // character too long, 44 instead of 43, and must be replaced as a whole, not trimmed back to
    // the token.
    Reply r =
        testing::Send(port(), "GET", "/", "console.test", {{"Cookie", "zolmer_csrf_dev=" + bad}});
    auto fresh = r.SetCookie("zolmer_csrf_dev");
    ASSERT_TRUE(fresh) << bad;
    EXPECT_NE(*fresh, bad);
    EXPECT_EQ(fresh->size(), 43u);
  }

  FormClient secure = NewBrowser();
  secure.https = true;
  Reply s = secure.Get("/");
  // Over https the name carries the __Host- prefix. Browsers accept such a cookie only with
  // Secure, Path=/ and no Domain, which is what the line below pins down.
  auto st = s.SetCookie("__Host-zolmer_csrf");
  ASSERT_TRUE(st);
  EXPECT_EQ(s.SetCookieLine("__Host-zolmer_csrf"),
            "__Host-zolmer_csrf=" + *st + "; Path=/; HttpOnly; Secure; SameSite=Strict");
  EXPECT_FALSE(s.SetCookie("zolmer_csrf_dev"));
}

TEST_F(PipelineTest, UnsafeRequestsNeedTheirOwnOriginAndToken) {
  FormClient b = NewBrowser();
  b.Get("/");
  const std::string token = b.Cookie("zolmer_csrf_dev");
  const std::string cookie = "zolmer_csrf_dev=" + token;
  // Has the length of a real token, so the case that uses it turns on the mismatch with the cookie
  // and not on a wrong size.
  const std::string other_token(43, 'A');
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string reply;
  };
  // Each refused case breaks one thing. The origin cases carry a matching cookie and token, the
  // token cases a good origin, and the reply text tells which check refused. The Referer case
  // shows the fallback when Origin is absent: the host matches in any letter case, and the path
  // and query do not count. The last case shows that the token may travel in the form instead of
  // the header.
  std::vector<Case> cases = {
      {"no origin nor referer",
       {{"Cookie", cookie}, {"X-CSRF-Token", token}},
       "",
       403,
       "request origin is not allowed\n"},
      {"origin null",
       {{"Origin", "null"}, {"Cookie", cookie}, {"X-CSRF-Token", token}},
       "",
       403,
       "request origin is not allowed\n"},
      {"other host",
       {{"Origin", "http://evil.test"}, {"Cookie", cookie}, {"X-CSRF-Token", token}},
       "",
       403,
       "request origin is not allowed\n"},
      {"other scheme",
       {{"Origin", "https://console.test"}, {"Cookie", cookie}, {"X-CSRF-Token", token}},
       "",
       403,
       "request origin is not allowed\n"},
      {"user information",
       {{"Origin", "http://a@console.test"}, {"Cookie", cookie}, {"X-CSRF-Token", token}},
       "",
       403,
       "request origin is not allowed\n"},
      {"referer of the site",
       {{"Referer", "http://CONSOLE.test/keys?x=1"},
        {"Cookie", cookie},
        {"X-CSRF-Token", token},
        {"Content-Type", form}},
       "x=r",
       200,
       "x=r"},
      {"no cookie",
       {{"Origin", "http://console.test"}, {"X-CSRF-Token", token}},
       "",
       403,
       "request token is not valid\n"},
      {"other token",
       {{"Origin", "http://console.test"}, {"Cookie", cookie}, {"X-CSRF-Token", other_token}},
       "",
       403,
       "request token is not valid\n"},
      {"token in the form",
       {{"Origin", "http://console.test"}, {"Cookie", cookie}, {"Content-Type", form}},
       "x=f&csrf_token=" + token,
       200,
       "x=f"},
  };
  for (const auto& c : cases) {
    // Sent without FormClient, so that nothing is added to the headers a case lists.
    Reply r = testing::Send(port(), "POST", "/echo", "console.test", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }
  // A first unsafe request of a browser without the cookie is refused, and gets one.
  Reply fresh =
      testing::Send(port(), "POST", "/echo", "console.test", {{"Origin", "http://console.test"}});
  EXPECT_EQ(fresh.status, 403);
  EXPECT_TRUE(fresh.SetCookie("zolmer_csrf_dev"));

  // A bearer request under /api/v1/ carries its own credential and passes both checks (the
  // route table then answers it); a lower-case scheme word does not.
  Reply bearer = testing::Send(port(), "POST", "/api/v1/keys", "console.test",
                               {{"Authorization", "Bearer zk_123"}});
  // A 405 instead of a 403 is the proof that both checks let the request through. No route is
  // registered for this path, and the Allow value matches the method list of the root route.
  EXPECT_EQ(bearer.status, 405);
  EXPECT_EQ(bearer.Header("Allow"), "GET, HEAD");
  Reply lower = testing::Send(port(), "POST", "/api/v1/keys", "console.test",
                              {{"Authorization", "bearer zk_123"}});
  // Without the exemption the request is judged like any other post, and having no Origin it fails
  // at the origin check.
  EXPECT_EQ(lower.status, 403);
  EXPECT_EQ(lower.body, "request origin is not allowed\n");
}

TEST_F(PipelineTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  // Only the head is sent: the answer must come without the body.
  http::RawClient c(port());
  // Declares 262145 bytes, one over the limit of 262144. The request has no CSRF token either, so
  // a 413 instead of a 403 shows that the declared length is judged before the token.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: console.test\r\nOrigin: http://console.test\r\n"
      "Content-Length: 262145\r\n\r\n");
  std::string raw = c.ReadResponse();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 ")) << raw;
  EXPECT_EQ(http::BodyOf(raw), "request body is too large\n");

  FormClient b = NewBrowser();
  b.Get("/");
  // A chunked body has no declared length: it is read up to the limit, and one byte more fails.
  std::string at_limit = "x=" + std::string(262144 - 2, 'b');
  Reply ok = b.Post("/echo", at_limit);
  EXPECT_EQ(ok.status, 200);
  // The echo answers "x=" plus the value, as long as the form that was sent, so equal sizes show
  // that nothing was cut off at the limit: 2 + 262142 = 262144 bytes.
  EXPECT_EQ(ok.body.size(), at_limit.size());
  std::string over = at_limit + "b";
  // Frames the text as a single HTTP/1.1 chunk: the size in hexadecimal, the data, then the
  // zero-size chunk that ends the body. For the 262145 bytes of over, the size line reads 40001.
  auto chunk = [](const std::string& s) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", s.size());
    return std::string(size) + "\r\n" + s + "\r\n0\r\n\r\n";
  };
  // Do is given the origin and token by hand. Without them a 403 could hide the answer this test
  // is after.
  Reply big = b.Do("POST", "/echo",
                   {{"Transfer-Encoding", "chunked"},
                    {"Origin", "http://console.test"},
                    {"X-CSRF-Token", b.Cookie("zolmer_csrf_dev")}},
                   chunk(over));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body is too large\n");
}

TEST_F(PipelineTest, TheSixthRegistrationWithinAnHourIsRefused) {
  FormClient b = NewBrowser();
  b.Get("/");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.Post("/register").status, 200) << i;
  Reply r = b.Post("/register");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "too many requests\n");
  EXPECT_EQ(r.Header("RateLimit-Policy"), "5;w=3600");
  // Five registrations in 3600 s return one at a time, one every 3600 / 5 = 720 s. The clock has
  // not moved since the first post, so the full 720 s are still to wait.
  EXPECT_EQ(r.Header("Retry-After"), "720");
  // Twelve minutes give one registration back.
  clock_.Advance(12min + 1ms);
  // Exactly one slot has come back, so this post passes and the next is refused. A window that
  // reset as a whole would let both through.
  EXPECT_EQ(b.Post("/register").status, 200);
  EXPECT_EQ(b.Post("/register").status, 429);
}

TEST_F(PipelineTest, ReauthenticationHasItsOwnSmallBudget) {
  FormClient b = SignedIn();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.Post("/reauth").status, 200) << i;
  Reply r = b.Post("/reauth");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("RateLimit-Policy"), "5;w=900");
  // The same arithmetic as for registrations, with the shorter window: 900 / 5 = 180 s.
  EXPECT_EQ(r.Header("Retry-After"), "180");
  // The budget is the session's: other posts of the same browser still pass.
  EXPECT_EQ(b.Post("/echo", "x=1").status, 200);
}

TEST_F(PipelineTest, FormsHoldAtMostAThousandFields) {
  FormClient b = NewBrowser();
  b.Get("/");
  // Builds n distinct fields, so fields(3) gives "f0=1&f1=1&f2=1".
  auto fields = [](int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += (i ? "&f" : "f") + std::to_string(i) + "=1";
    return f;
  };
  // 999 fields and x make exactly 1000, the largest count that passes. As x comes last, its value
  // in the answer also shows that parsing reached the end.
  EXPECT_EQ(b.Post("/echo", fields(999) + "&x=ok").body, "x=ok");
  Reply body = b.Post("/echo", fields(1001));
  EXPECT_EQ(body.status, 400);
  EXPECT_EQ(body.body, "request has too many form fields\n");
  // The limit holds for the query string as well, and for a GET, which has no form body.
  EXPECT_EQ(b.Get("/?" + fields(1001)).status, 400);
}

TEST_F(PipelineTest, MadeUpSessionCookiesShareTheAddressBucket) {
  FormClient b = NewBrowser();
  b.Get("/");
  Reply last;
  for (int i = 0; i < 121; ++i) {
    // A new invented session on each request. If an unknown cookie value had a bucket of its own,
    // each post would find a full one and the limit would never be reached.
    b.cookies()["zolmer_sess_dev"] = "fake" + std::to_string(i);
    last = b.Post("/echo", "x=1");
    if (i < 120) {
      // Stops at the first early refusal. All 120 posts must pass, which also shows that the page
      // load before the loop took nothing from this budget.
      ASSERT_EQ(last.status, 200) << i;
    }
  }
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.Header("RateLimit-Policy"), "120;w=60");
}

TEST_F(PipelineTest, ALiveSessionIsCountedWhereverItComesFrom) {
  FormClient b = SignedIn();  // the sign-in itself counted against the address
  for (int i = 0; i < 120; ++i) {
    Reply r = b.Post("/echo", "x=1", {{"X-Forwarded-For", "192.0.2." + std::to_string(i)}});
    ASSERT_EQ(r.status, 200) << i;
  }
  // The 121st post comes from an address not seen before. Counted by address it would pass, so the
  // refusal shows that the session is what is counted.
  EXPECT_EQ(b.Post("/echo", "x=1", {{"X-Forwarded-For", "198.51.100.7"}}).status, 429);
  // The address the session used last still has its own bucket for requests without it.
  FormClient other = NewBrowser();
  other.Get("/");
  EXPECT_EQ(other.Post("/echo", "x=1", {{"X-Forwarded-For", "192.0.2.5"}}).status, 200);
}

TEST_F(PipelineTest, StepUpAsksForARecentAuthentication) {
  FormClient out = NewBrowser();
  out.Get("/");
  Reply signed_out = out.Post("/keys/new");
  EXPECT_EQ(signed_out.status, 303);
  EXPECT_EQ(signed_out.Header("Location"), "/login");

  FormClient b = SignedIn();
  EXPECT_EQ(b.Post("/keys/new").body, "minted owner@example.test");
  // The age limit is inclusive: at exactly ten minutes the sign-in still counts as recent, and one
  // second later it does not.
  clock_.Advance(10min);
  EXPECT_EQ(b.Post("/keys/new").status, 200);
  clock_.Advance(1s);
  Reply stale = b.Post("/keys/new");
  EXPECT_EQ(stale.status, 303);
  // The next parameter names the section, /keys, not the path that was posted to. A browser
  // returns from the redirect with a GET, which /keys/new does not accept.
  EXPECT_EQ(stale.Header("Location"), "/reauth?next=%2Fkeys");
  EXPECT_EQ(b.Post("/domains/verify").Header("Location"), "/reauth?next=%2Fdomains");
  // A script cannot make use of a redirect to a login form, so it gets a plain 401. It is
  // recognised by application/json anywhere in Accept, here in second place, or by the form field
  // json=1 used below.
  Reply json = b.Post("/keys/new", "", {{"Accept", "text/html, application/json"}});
  EXPECT_EQ(json.status, 401);
  EXPECT_EQ(json.body, "recent authentication required\n");
  EXPECT_EQ(json.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(b.Post("/keys/new", "json=1").status, 401);
  // The session itself is still good for pages.
  EXPECT_EQ(b.Get("/whoami").body, "you are owner@example.test");
}

TEST_F(PipelineTest, WithASecondFactorEnabledStepUpNeedsItToo) {
  ASSERT_TRUE(store_->SetTOTP(owner_.identity_id, "JBSWY3DPEHPK3PXP", {}, true, 0));
  // This session is only moments old, so its password is recent. The refusal comes from the
  // missing second factor alone.
  FormClient password_only = SignedIn();
  EXPECT_EQ(password_only.Post("/keys/new").status, 303);
  FormClient both = SignedIn("mfa=1");
  EXPECT_EQ(both.Post("/keys/new").status, 200);
}

TEST_F(PipelineTest, SessionsEndWhenIdleAndAfterThirtyDays) {
  FormClient idle = SignedIn();
  clock_.Advance(29min);
  EXPECT_EQ(idle.Get("/whoami").status, 200);
  // The request at 29 minutes restarted the idle time, so this one comes 30 minutes after the last
  // use, not 59. Exactly 30 minutes is already too late.
  clock_.Advance(30min);
  Reply gone = idle.Get("/whoami");
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(gone.Header("Location"), "/login");

  FormClient busy = SignedIn();
  const base::Time start = clock_.Now();
  // Lets the loop ask the server for the session directly, without an HTTP round trip for each of
  // its 1727 steps. Each lookup has to count as use, or the session would go idle at the second
  // step.
  http::Request probe;
  probe.header.Set("Cookie", "zolmer_sess_dev=" + busy.Cookie("zolmer_sess_dev"));
  // Used every 25 minutes, the session lives until its absolute end and not a minute longer.
  while (clock_.Now().Sub(start) < std::chrono::hours(24 * 30) - 25min) {
    clock_.Advance(25min);
    ASSERT_TRUE(server_->Session(probe)) << clock_.Now().Sub(start).count();
  }
  // The loop ends 25 minutes before the thirty days are over. The last use is then 25 minutes old,
  // inside the idle limit, so only the absolute end can explain the refusal.
  clock_.Set(start + std::chrono::hours(24 * 30));
  EXPECT_EQ(busy.Get("/whoami").status, 303);
}

TEST_F(PipelineTest, TheStoreHoldsOnlyTheDigestOfTheSessionToken) {
  FormClient b = NewBrowser();
  b.Get("/");
  // Longer than what is kept: the stored session must hold the first 256 characters only.
  const std::string agent(300, 'u');
  Reply r = b.Post("/test/signin", "", {{"User-Agent", agent}});
  auto token = r.SetCookie("zolmer_sess_dev");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  const std::string line = r.SetCookieLine("zolmer_sess_dev");
  EXPECT_NE(line.find("; Path=/"), std::string::npos) << line;
  EXPECT_NE(line.find("; Expires="), std::string::npos) << line;
  EXPECT_NE(line.find("; HttpOnly"), std::string::npos) << line;
  EXPECT_NE(line.find("; SameSite=Strict"), std::string::npos) << line;
  EXPECT_EQ(line.find("Secure"), std::string::npos) << line;
  EXPECT_EQ(line.find("Domain"), std::string::npos) << line;

  // Looking up the cookie value itself finds nothing, because sessions are filed under its SHA-256
  // in hexadecimal. Someone who reads the store gets no value that works as a cookie.
  EXPECT_FALSE(store_->GetSession(*token));
  auto stored = store_->GetSession(account::Sha256Hex(*token));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, account::Sha256Hex(*token));
  EXPECT_EQ(stored->account_id, owner_.id);
  EXPECT_EQ(stored->identity_id, owner_.identity_id);
  EXPECT_EQ(stored->id.size(), 32u);
  EXPECT_EQ(stored->user_agent, std::string(256, 'u'));
  EXPECT_EQ(stored->ip_address, "127.0.0.1");
  EXPECT_EQ(stored->absolute_expires_at, clock_.Now() + std::chrono::hours(24 * 30));
  // The sign-in form did not say mfa=1, so no second-factor time is recorded. The step-up test
  // with a second factor depends on this difference.
  EXPECT_TRUE(stored->mfa_at.IsZero());

  // A session made over https lives under its own cookie name, which plain HTTP never reads.
  FormClient secure = NewBrowser();
  secure.https = true;
  secure.Get("/");
  Reply sr = secure.Post("/test/signin");
  auto st = sr.SetCookie("__Host-zolmer_sess");
  ASSERT_TRUE(st);
  EXPECT_NE(sr.SetCookieLine("__Host-zolmer_sess").find("; Secure"), std::string::npos);
  EXPECT_EQ(secure.Get("/whoami").status, 200);
  secure.https = false;
  EXPECT_EQ(secure.Get("/whoami").status, 303);
}

// A mail repository the pipeline cannot tell apart from one in a database.
namespace tm = product::tempmail;

// Hands each call unchanged to a memory repository, so a server using it behaves the same and
// differs only in the repository's type. A new pure virtual method in the interface needs a
// forward here too.
class ElsewhereRepository : public tm::Repository {
 public:
  base::Result<void> CreateMailbox(const base::Context& ctx, const tm::Mailbox& m,
                                   std::int64_t limit, base::Time now) override {
    return inner_->CreateMailbox(ctx, m, limit, now);
  }
  base::Result<void> DeleteMailbox(const base::Context& ctx, std::string_view account_id,
                                   std::string_view mailbox_id, base::Time now) override {
    return inner_->DeleteMailbox(ctx, account_id, mailbox_id, now);
  }
  base::Result<int> Expire(const base::Context& ctx, base::Time now, int limit) override {
    return inner_->Expire(ctx, now, limit);
  }
  base::Result<tm::Mailbox> Mailbox(const base::Context& ctx, std::string_view account_id,
                                    std::string_view mailbox_id) override {
    return inner_->Mailbox(ctx, account_id, mailbox_id);
  }
  base::Result<tm::Mailbox> MailboxByAddress(const base::Context& ctx, std::string_view address,
                                             base::Time now) override {
    return inner_->MailboxByAddress(ctx, address, now);
  }
  base::Result<std::vector<tm::Mailbox>> Mailboxes(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   int limit) override {
    return inner_->Mailboxes(ctx, account_id, limit);
  }
  base::Result<std::vector<tm::Mailbox>> ActiveMailboxes(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         base::Time now, int limit) override {
    return inner_->ActiveMailboxes(ctx, account_id, now, limit);
  }
  base::Result<std::vector<tm::Message>> Messages(const base::Context& ctx,
                                                  std::string_view account_id,
                                                  std::string_view mailbox_id, base::Time now,
                                                  int limit) override {
    return inner_->Messages(ctx, account_id, mailbox_id, now, limit);
  }
  base::Result<void> StoreMessage(const base::Context& ctx, const tm::Message& m,
                                  const tm::AdmissionLimits& limits) override {
    return inner_->StoreMessage(ctx, m, limits);
  }

 private:
  std::shared_ptr<tm::Repository> inner_ = tm::NewMemoryRepository();
};

// Where the synchronous routes run: reads of routes that wait on nothing, or only on state held
// in memory, on the connection's thread; everything else on the blocking pool. The time limit
// holds for both.
TEST(PipelineWhereTest, OnlyReadsThatCannotWaitRunOnTheConnectionsThread) {
  // One combination of what the route declares, the request method, and whether the mail state is
  // in memory. on_pool is the expected place: true for the blocking pool, false for the
  // connection's thread.
  struct Case {
    Waits waits;
    std::string method;
    bool memory_state;
    bool on_pool;
  };
  // The pairs to compare are the two kMemoryState GET rows, where only the repository differs and
  // the place changes, and the two kNothing GET rows, where it does not. A POST goes to the pool
  // whatever its route declares.
  const Case cases[] = {
      {Waits::kNothing, "GET", true, false},     {Waits::kNothing, "GET", false, false},
      {Waits::kNothing, "HEAD", false, false},   {Waits::kMemoryState, "GET", true, false},
      {Waits::kMemoryState, "GET", false, true}, {Waits::kMemoryState, "POST", true, true},
      {Waits::kAnything, "GET", true, true},     {Waits::kNothing, "POST", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.memory_state ? " in memory" : " elsewhere") + " waits " +
                 std::to_string(static_cast<int>(c.waits)));
    ServerOptions o;
    o.dl_dir = "";
    auto server = Server::New(account::NewMemStore(), "console.test", "wss://console.test", o);
    if (!c.memory_state) {
      // The service needs a resolver to be built, but no request here asks for entitlements, so an
      // empty snapshot will do.
      auto anything = std::make_shared<product::tempmail::EntitlementResolverFunc>(
          [](const base::Context&,
             std::string_view) -> base::Result<platform::entitlements::Snapshot> {
            return platform::entitlements::Snapshot{};
          });
      std::shared_ptr<product::tempmail::Service> mail =
          product::tempmail::NewService(std::make_shared<ElsewhereRepository>(), anything,
                                        {"mail.console.test"})
              .value();
      server->WithTemporaryMail(mail, "");
    }
    // -1 means the handler never ran, which would otherwise look like 0, the connection's thread.
    // It is declared before the server that uses it, so it is destroyed after it.
    std::atomic<int> on_pool{-1};
    auto routes = std::make_shared<Routes>();
    // Exempt from the origin and token checks, so that a POST reaches its handler.
    routes->Handle(
        "/stripe/webhook",
        [&](Response& w, http::Request&) {
          // Asks the pool's executor whether the current thread is one of its own, so the place is
          // observed directly and not inferred from timing.
          on_pool = net::BlockingPool().get_executor().running_in_this_thread() ? 1 : 0;
          w.Write("here");
        },
        c.waits);
    http::TestServer http(server->Serve(routes));
    Reply r = testing::Send(http.port(), c.method, "/stripe/webhook", "console.test");
    EXPECT_EQ(r.status, 200);
    // The handler writes "here" for a HEAD too; the server must drop that body.
    EXPECT_EQ(r.body, c.method == "HEAD" ? "" : "here");
    EXPECT_EQ(on_pool.load(), c.on_pool ? 1 : 0);
  }
}

TEST(PipelineWhereTest, AHandlerOnTheConnectionsThreadPastItsLimitIsAnswered503) {
  ServerOptions o;
  o.dl_dir = "";
  auto server = Server::New(account::NewMemStore(), "console.test", "wss://console.test", o);
  auto routes = std::make_shared<Routes>();
  // The health path has a limit of 2 s; nothing can interrupt a handler on the connection's
  // thread, so this one just outlives it.
  routes->Handle(
      "/healthz",
      [](Response& w, http::Request&) {
        // 200 ms past the limit of 2 s, enough to exceed it without slowing the test much.
        std::this_thread::sleep_for(2200ms);
        w.Write("late");
      },
      Waits::kNothing);
  http::TestServer http(server->Serve(routes));
  // The client waits up to 10 s, so it is still listening when the answer arrives, which can be no
  // sooner than the handler returns.
  Reply r = testing::Send(http.port(), "GET", "/healthz", "console.test", {}, {}, 10s);
  EXPECT_EQ(r.status, 503);
  // The handler did finish and wrote "late", but that text must be thrown away and the timeout
  // answer sent in its place, security headers included.
  EXPECT_EQ(r.body, "request timed out");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
}

// A held-back answer is whole when it is sent: it goes out with its length, not in chunks,
// wherever its handler ran.
TEST(PipelineWhereTest, AHeldBackAnswerGoesOutWithItsLength) {
  ServerOptions o;
  o.dl_dir = "";
  auto server = Server::New(account::NewMemStore(), "console.test", "wss://console.test", o);
  auto routes = std::make_shared<Routes>();
  // The page handler captures this by reference, so it has to be declared before the server and
  // outlive it.
  const std::string big(10000, 'x');
  auto page = [&](Response& w, http::Request&) { w.Write(big); };
  routes->Handle("/inline", page, Waits::kNothing);
  // Registered without a waits value, unlike the route above, so that both ways through the
  // pipeline are covered with the same handler.
  routes->Handle("/pool", page);
  http::TestServer http(server->Serve(routes));
  for (const char* path : {"/inline", "/pool"}) {
    Reply get = testing::Send(http.port(), "GET", path, "console.test");
    EXPECT_EQ(get.status, 200) << path;
    EXPECT_EQ(get.body, big) << path;
    // A body of 10000 bytes must be announced as such. The length and chunked coding exclude each
    // other in HTTP/1.1, so the line below expects no Transfer-Encoding.
    EXPECT_EQ(get.Header("Content-Length"), "10000") << path;
    EXPECT_EQ(get.Header("Transfer-Encoding"), "") << path;
    Reply head = testing::Send(http.port(), "HEAD", path, "console.test");
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.body, "") << path;
  }
}

}  // namespace
}  // namespace zolmer::control
