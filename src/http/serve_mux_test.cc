#include "http/serve_mux.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "http/recorder.h"
#include "net/run.h"

namespace zolmer::http {
namespace {

TEST(MuxTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"", "/"},         {"/", "/"},           {"a/b", "/a/b"},
                        {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
                        {"/a/b/..", "/a"}, {"/..", "/"},         {"//", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Each handler answers with its own name, so a lookup shows which one was chosen.
Handler Named(std::string name) {
  return [name = std::move(name)](Request&, ResponseWriter& w) -> net::Task<void> {
    w.header().Set("X-Handler", name);
    co_return;
  };
}

// A request for path on host, and the pattern the mux should choose for it.
struct Choice {
  const char* host;
  const char* path;
  const char* pattern;  // "" for a redirect or not found
};

Request Get(std::string_view host, std::string_view path) {
  Request r;
  r.method = "GET";
  r.host = host;
  r.path = path;
  return r;
}

// Find, and Pattern without the handler, choose the expected pattern for each request.
void ExpectChoices(const ServeMux& mux, std::span<const Choice> choices) {
  for (const auto& c : choices) {
    const Request r = Get(c.host, c.path);
    EXPECT_EQ(mux.Find(r).pattern, c.pattern) << c.host << c.path;
    const std::string* pattern = mux.Pattern(r);
    EXPECT_EQ(pattern != nullptr ? *pattern : "", c.pattern) << c.host << c.path;
  }
}

TEST(MuxTest, FindsTheLongestPatternAndRedirects) {
  ServeMux mux;
  mux.Handle("/", Named("root"));
  mux.Handle("/api/", Named("api"));
  mux.Handle("/api/v1/keys", Named("keys"));
  mux.Handle("/healthz", Named("health"));
  mux.Handle("admin.example.com/", Named("admin"));
  mux.Handle("/docs/", Named("docs"));
  mux.Handle("/docs", Named("docs-exact"));
  const Choice choices[] = {
      {"x", "/", "/"},
      {"x", "/nothing", "/"},
      {"x", "/api/v1/keys", "/api/v1/keys"},
      {"x", "/api/v1/keys/1", "/api/"},
      {"x", "/healthz", "/healthz"},
      {"x", "/healthz/", "/"},
      {"admin.example.com:443", "/healthz", "admin.example.com/"},
      {"x", "/docs", "/docs"},
      {"x", "/api", ""},  // redirected to /api/
      {"x", "/a//b", ""},
  };
  ExpectChoices(mux, choices);
  EXPECT_THROW(mux.Handle("/api/", Named("again")), std::invalid_argument);
}

// Nested subtrees, exact patterns inside subtrees and host patterns beside longer general ones:
// the longest pattern of the host's own wins, then the longest of any host's.
TEST(MuxTest, LongestMatchAcrossNestedPatternsAndHosts) {
  ServeMux mux;
  mux.Handle("/a/", Named("a"));
  mux.Handle("/a/b/", Named("ab"));
  mux.Handle("/a/b/c", Named("abc"));
  mux.Handle("/a/bc/", Named("a-bc"));
  mux.Handle("h.example/a/", Named("h-a"));
  mux.Handle("::1/", Named("v6"));  // a host pattern names an IPv6 host without brackets
  const Choice choices[] = {
      {"x", "/a/", "/a/"},
      {"x", "/a/x/y", "/a/"},
      {"x", "/a/b/", "/a/b/"},
      {"x", "/a/b/c", "/a/b/c"},
      {"x", "/a/b/c/", "/a/b/"},  // an exact pattern is no subtree
      {"x", "/a/b/cd", "/a/b/"},
      {"x", "/a/bc/d", "/a/bc/"},
      {"x", "/a/bcd", "/a/"},  // a subtree matches whole elements only
      {"x", "/b", ""},         // nothing matches, not found
      {"h.example", "/a/b/c", "h.example/a/"},
      {"h.example:8080", "/a/b/", "h.example/a/"},
      {"h.example", "/z", ""},
      {"[::1]:443", "/anything", "::1/"},
      {"h.example:1:2", "/a/b/", "/a/b/"},  // not a host and port: no host pattern applies
  };
  ExpectChoices(mux, choices);
}

// A path is served as it is exactly when it is clean; every other one is redirected to its
// clean form. Every path of up to six of "/", "." and "a" is tried.
TEST(MuxTest, OnlyCleanPathsAreServedAsTheyAre) {
  ServeMux mux;
  mux.Handle("/", Named("root"));
  std::vector<std::string> paths = {""};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].size() == 6) continue;
    for (const char c : std::string_view("/.a")) paths.push_back(paths[i] + c);
  }
  for (const auto& p : paths) {
    const Request r = Get("x", p);
    const bool clean = CleanPath(p) == p;
    EXPECT_EQ(mux.Find(r).pattern, clean ? "/" : "") << p;
    EXPECT_EQ(mux.Pattern(r) != nullptr, clean) << p;
  }
}

// The Location of a redirect to the clean path is written escaped: the path it names was
// decoded from the request, and a backslash or "?" left bare there would change what a browser
// makes of it ("/\host" reads as "//host", another site).
TEST(MuxTest, RedirectsNameTheCleanPathEscaped) {
  ServeMux mux;
  mux.Handle("/", Named("root"));
  mux.Handle("/api/", Named("api"));
  struct Case {
    const char* path;  // decoded, as the request carries it
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      {"/./\\evil.example", "", "/%5Cevil.example"},
      {"/a/../\\evil.example/", "", "/%5Cevil.example/"},
      {"/x/..//?a=1", "b=2", "/%3Fa=1?b=2"},
      {"/a b//c", "", "/a%20b/c"},
      {"/a//b", "q=1", "/a/b?q=1"},
      {"/api", "", "/api/"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.host = "x";
    r.path = c.path;
    r.raw_query = c.query;
    ResponseRecorder w;
    net::RunSync(mux.Serve(r, w));
    EXPECT_EQ(w.status(), 301) << c.path;
    EXPECT_EQ(w.header().Get("Location"), c.location) << c.path;
  }
}

}  // namespace
}  // namespace zolmer::http
