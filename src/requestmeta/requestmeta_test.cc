#include "requestmeta/requestmeta.h"

#include <gtest/gtest.h>

#include "http/recorder.h"
#include "net/run.h"

namespace zolmer::requestmeta {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the handler behind the middleware saw.
struct Seen {
  std::string client;
  std::string scheme;
  Headers forwarding;  // every forwarding header, in order
};

Seen Pass(const Resolver& resolver, const std::string& peer, const Headers& headers,
          bool tls = false) {
  Seen seen;
  http::Handler inner = [&seen](http::Request& r, http::ResponseWriter&) -> net::Task<void> {
    seen.client = ClientIP(r);
    // The address and its text name one client.
    const base::IPAddr addr = ClientAddr(r);
    EXPECT_EQ(addr.valid() ? addr.String() : "", seen.client);
    seen.scheme = Scheme(r);
    for (const auto& f : r.header.fields()) {
      if (f.name != "Accept") seen.forwarding.emplace_back(f.name, f.value);
    }
    co_return;
  };
  http::Handler h = resolver.Middleware(inner);
  http::Request r;
  r.remote_addr = peer;
  r.host = "app.example.com";
  r.tls = tls;
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  http::ResponseRecorder w;
  net::RunSync(h(r, w));
  return seen;
}

TEST(RequestmetaTest, NewResolverListsLoopbackFirst) {
  auto r = Resolver::New("10.0.0.0/8, 192.168.1.7;fd00::/8");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got;
  for (const auto& p : r->trusted()) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.0/8", "::1/128", "10.0.0.0/8", "192.168.1.7/32",
                                           "fd00::/8"}));
  EXPECT_EQ(Resolver::New("10.9.8.7/8")->trusted().back().String(), "10.0.0.0/8");
  auto bad = Resolver::New("10.0.0.0/8 10.0.0.0/33");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid trusted proxy \"10.0.0.0/33\": "))
      << bad.error().message();
}

// A refused entry names what is wrong with it: a prefix is judged as a prefix, never as a bare
// address with a stray slash.
TEST(RequestmetaTest, NewResolverExplainsABadEntry) {
  const struct {
    const char* entry;
    const char* error;
  } cases[] = {
      {"10.0.0.0/33",
       "invalid trusted proxy \"10.0.0.0/33\": netip.ParsePrefix(\"10.0.0.0/33\"): prefix length "
       "out of range"},
      {"fd00::/129",
       "invalid trusted proxy \"fd00::/129\": netip.ParsePrefix(\"fd00::/129\"): prefix length "
       "out of range"},
      {"10.0.0.0/x",
       "invalid trusted proxy \"10.0.0.0/x\": netip.ParsePrefix(\"10.0.0.0/x\"): bad bits after "
       "slash: \"x\""},
      {"10.0.0.300/8",
       "invalid trusted proxy \"10.0.0.300/8\": netip.ParsePrefix(\"10.0.0.300/8\"): "
       "ParseAddr(\"10.0.0.300\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto r = Resolver::New(c.entry);
    ASSERT_FALSE(r.has_value()) << c.entry;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RequestmetaTest, MiddlewareChoosesTheClientAndCleansHeaders) {
  const Resolver r = Resolver::New("10.0.0.0/8").value();
  struct Case {
    std::string peer;
    Headers in;
    bool tls;
    std::string client;
    std::string scheme;
    Headers out;
  };
  const Case cases[] = {
      // The rightmost untrusted entry is the client.
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5, 10.0.0.2"}},
       false,
       "203.0.113.5",
       "http",
       {{"X-Forwarded-For", "203.0.113.5"},
        {"X-Real-Ip", "203.0.113.5"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "app.example.com"}}},
      // All trusted: the leftmost.
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "10.1.1.1"}, {"X-Forwarded-For", "10.0.0.2"}},
       false,
       "10.1.1.1",
       "http",
       {{"X-Forwarded-For", "10.1.1.1"},
        {"X-Real-Ip", "10.1.1.1"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "app.example.com"}}},
      // Garbage in the chain: the peer itself.
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5, garbage"}},
       false,
       "127.0.0.1",
       "http",
       {{"X-Forwarded-For", "127.0.0.1"},
        {"X-Real-Ip", "127.0.0.1"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "app.example.com"}}},
      // What the client wrote left of its address is not read, even when it is no address: the
      // client must not pass for the proxy.
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "garbage, 203.0.113.5"}},
       false,
       "203.0.113.5",
       "http",
       {{"X-Forwarded-For", "203.0.113.5"},
        {"X-Real-Ip", "203.0.113.5"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "app.example.com"}}},
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "unknown"}, {"X-Forwarded-For", "203.0.113.5, 10.0.0.2"}},
       false,
       "203.0.113.5",
       "http",
       {{"X-Forwarded-For", "203.0.113.5"},
        {"X-Real-Ip", "203.0.113.5"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "app.example.com"}}},
      // Garbage between trusted hops: the peer itself.
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5, garbage, 10.0.0.2"}},
       false,
       "127.0.0.1",
       "http",
       {{"X-Forwarded-For", "127.0.0.1"},
        {"X-Real-Ip", "127.0.0.1"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "app.example.com"}}},
      // An untrusted peer: everything forwarded is dropped and nothing added.
      {"198.51.100.7:1234",
       {{"X-Forwarded-For", "1.2.3.4"},
        {"X-Forwarded-Proto", "https"},
        {"X-Real-IP", "1.2.3.4"},
        {"Forwarded", "for=1.2.3.4"},
        {"x-FORWARDED-port", "443"},
        {"X-Other", "kept"}},
       false,
       "198.51.100.7",
       "http",
       {{"X-Other", "kept"}}},
      // The proxy's protocol: first value, any case; a non-HTTP value is ignored.
      {"[::ffff:127.0.0.1]:1",
       {{"X-Forwarded-Proto", "HTTPS, http"}},
       false,
       "127.0.0.1",
       "https",
       {{"X-Forwarded-For", "127.0.0.1"},
        {"X-Real-Ip", "127.0.0.1"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "app.example.com"}}},
      {"127.0.0.1:1",
       {{"X-Forwarded-Proto", "ws"}},
       true,
       "127.0.0.1",
       "https",
       {{"X-Forwarded-For", "127.0.0.1"},
        {"X-Real-Ip", "127.0.0.1"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "app.example.com"}}},
      // A peer that is no IP address: untrusted, no client.
      {"pipe", {{"X-Forwarded-For", "1.2.3.4"}}, false, "", "http", {}},
  };
  for (const auto& c : cases) {
    const Seen s = Pass(r, c.peer, c.in, c.tls);
    EXPECT_EQ(s.client, c.client) << c.peer;
    EXPECT_EQ(s.scheme, c.scheme) << c.peer;
    EXPECT_EQ(s.forwarding, c.out) << c.peer;
  }
}

TEST(RequestmetaTest, WithoutTheMiddlewareTheConnectionDecides) {
  http::Request r;
  r.remote_addr = "[2001:db8::7]:443";
  r.tls = true;
  EXPECT_EQ(ClientIP(r), "2001:db8::7");
  EXPECT_EQ(ClientAddr(r).String(), "2001:db8::7");
  EXPECT_EQ(Scheme(r), "https");
  EXPECT_TRUE(IsHTTPS(r));
  r.remote_addr = "not an address";
  r.tls = false;
  EXPECT_EQ(ClientIP(r), "");
  EXPECT_FALSE(ClientAddr(r).valid());
  EXPECT_EQ(Scheme(r), "http");
}

}  // namespace
}  // namespace zolmer::requestmeta
