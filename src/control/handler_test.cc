// The complete handler over real HTTP: the route table behind the filter chain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "account/memstore.h"
#include "control/server.h"
#include "control/server_testing.h"
#include "http/testing.h"

namespace zolmer::control {
namespace {

using testing::FormClient;
using testing::Reply;

// Each test gets a new store, server and listening port, so accounts, sessions and request counts
// do not carry over from one test to the next.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dl_ =
        std::filesystem::path(::testing::TempDir()) / ("control-dl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dl_);
    // A digest, two spaces and a file name. The digest reappears as a path segment in the table
    // below: /dl/abc123/ serves the file, /dl/0000/ answers 404.
    std::ofstream(dl_ / "checksums.txt") << "abc123  zolmer_linux_amd64\n";
    std::ofstream(dl_ / "zolmer_linux_amd64") << "agent";
    ServerOptions o;
    o.dl_dir = dl_.string();
    // The owner created below never confirms an address, and the sign-in test needs it to log in
    // at once.
    o.require_email_verification = false;
    store_ = account::NewMemStore();
    auto owner = store_->CreateAccount("owner@example.test", "acme", "free");
    ASSERT_TRUE(owner);
    ASSERT_TRUE(store_->SetPassword(owner->id, "correct horse battery"));
    server_ = Server::New(store_, "console.test", "wss://console.test", o);
    http_ = std::make_unique<http::TestServer>(server_->Handler());
  }
  void TearDown() override {
    // Stops serving first, while the handler, the store and the download files that a request may
    // still use exist.
    http_.reset();
    std::filesystem::remove_all(dl_);
  }

  std::filesystem::path dl_;
  std::shared_ptr<account::MemStore> store_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<http::TestServer> http_;
};

TEST_F(HandlerTest, RoutesAndPipelineAnswerAsTheTableSays) {
  FormClient b(http_->port());
  ASSERT_EQ(b.Get("/terms").status, 200);  // a page first: the CSRF cookie
  const std::string token = b.Cookie("zolmer_csrf_dev");
  ASSERT_EQ(token.size(), 43u);
  // Sent with most of the unsafe requests so that they get past the CSRF check and reach the
  // method check, whose 405 the table expects. The token must be the one in this client's cookie.
  const std::vector<std::pair<std::string, std::string>> checked = {
      {"Origin", "http://console.test"}, {"X-CSRF-Token", token}};
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string allow;
    std::string location;
    std::string body;  // "*" for any
    std::string content_type;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  // An empty allow or location column demands that the header be absent or empty, while an empty
  // content type skips that check. The lower-case "get" row expects 405 because HTTP method names
  // are case-sensitive.
  std::vector<Case> cases = {
      {"GET", "/healthz", {}, 200, "", "", "ok", plain},
      {"HEAD", "/healthz", {}, 200, "", "", "", plain},
      {"POST", "/healthz", checked, 405, "GET, HEAD", "", "method not allowed\n", plain},
      {"POST", "/no/such/page", checked, 405, "GET, HEAD", "", "method not allowed\n", plain},
      {"POST",
       "/api/v1/nothing",
       {{"Authorization", "Bearer zk_x"}},
       405,
       "GET, HEAD",
       "",
       "*",
       plain},
      {"get", "/", checked, 405, "GET, HEAD", "", "method not allowed\n", plain},
      {"OPTIONS", "/", {}, 405, "GET, HEAD", "", "method not allowed\n", plain},
      {"HEAD", "/register", {}, 405, "GET, POST", "", "", plain},
      {"GET", "/logout", {}, 405, "POST", "", "method not allowed\n", plain},
      {"GET", "/dl", {}, 301, "", "/dl/", "*", ""},
      {"POST", "/dl/zolmer_linux_amd64", checked, 405, "GET, HEAD", "", "method not allowed\n",
       plain},
      {"GET", "/x/../terms", {}, 301, "", "/terms", "*", ""},
      {"GET", "/", {}, 200, "", "", "*", html},
      {"GET", "/no/such/page", {{"Accept", "application/json"}}, 404, "", "", "*", html},
      {"GET", "/dl/abc123/zolmer_linux_amd64", {}, 200, "", "", "agent", ""},
      {"GET",
       "/dl/0000/zolmer_linux_amd64",
       {},
       404,
       "",
       "",
       "not found (build may be mid-deploy — retry)\n",
       plain},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.path;
    Reply r = b.Do(c.method, c.path, c.headers, "");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.Header("Allow"), c.allow) << what;
    EXPECT_EQ(r.Header("Location"), c.location) << what;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << what;
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), c.content_type) << what;
    }
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << what;
    EXPECT_FALSE(r.Header("Content-Security-Policy").empty()) << what;
    // The download handler sets its own; the 405 of its method list comes before it.
    const std::string cache = c.path.starts_with("/dl/") && c.status != 405
                                  ? "no-store, no-cache, must-revalidate"
                                  : "no-store";
    // Comparing the whole list catches a header sent twice, which would happen if the download
    // handler added its value to the filter's instead of replacing it. The redirect from /dl has
    // no trailing slash, so it expects the plain value.
    EXPECT_EQ(r.All("Cache-Control"), std::vector<std::string>{cache}) << what;
  }
  // A page that answers JSON clients still shows the HTML 404 page.
  Reply json404 = b.Get("/missing", {{"Accept", "application/json"}});
  EXPECT_NE(json404.body.find("<html"), std::string::npos);
}

TEST_F(HandlerTest, SignedInUnknownPathsGetTheNotFoundPage) {
  FormClient b(http_->port());
  // Loads the form first so that the client holds a CSRF cookie before it posts.
  b.Get("/login");
  // Form encoding: %40 stands for @ and each plus for a space, which gives the address and
  // password stored in SetUp.
  Reply in = b.Post("/login", "email=owner%40example.test&password=correct+horse+battery");
  ASSERT_EQ(in.status, 303) << in.body;
  ASSERT_FALSE(b.Cookie("zolmer_sess_dev").empty());
  Reply missing = b.Get("/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(b.Get("/").status, 200);
  // Still no route for unsafe methods there.
  EXPECT_EQ(b.Post("/no/such/page").status, 405);
}

TEST_F(HandlerTest, HealthNeedsNoCookieAndIsNeverLimited) {
  // All requests come from one address in quick succession, so a limit below 130 would show up as
  // another status, with the index of the request that hit it.
  for (int i = 0; i < 130; ++i) {
    Reply r = testing::Send(http_->port(), "GET", "/healthz", "console.test");
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_FALSE(r.Has("Set-Cookie"));
  }
}

TEST_F(HandlerTest, AssetsAreCachedForAWeekEvenWhenMissing) {
  // One path that exists and one that does not; the suffix decides the expected status, and the
  // headers must be the same for both.
  for (std::string path : {"/assets/fonts/jbm-400.woff2", "/assets/nothing.css"}) {
    Reply r = testing::Send(http_->port(), "GET", path, "console.test");
    EXPECT_EQ(r.status, path.ends_with(".woff2") ? 200 : 404) << path;
    // 604800 seconds is 7 * 24 * 3600, one week. The list must hold this value alone, so the
    // no-store of ordinary pages may not appear beside it.
    EXPECT_EQ(r.All("Cache-Control"), std::vector<std::string>{"public, max-age=604800, immutable"})
        << path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_FALSE(r.Has("Set-Cookie")) << path;
  }
}

}  // namespace
}  // namespace zolmer::control
