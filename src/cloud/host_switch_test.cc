/*
 * Checks host normalization directly, then the control or relay choice over real HTTP requests,
 * with two stub handlers that answer with their own names.
 */
#include <gtest/gtest.h>

#include "cloud/cloud.h"
#include "http/testing.h"

namespace zolmer::cloud {
namespace {

TEST(HostOnlyTest, DropsThePortAndLowersTheCase) {
  // Brackets go only together with a port: "[::1]:80" becomes "::1". Text that does not split,
  // such as "a:b:c", is kept whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Example.COM", "example.com"},
      {"Example.COM:8080", "example.com"},
      {"[::1]:80", "::1"},
      {"[::1]", "[::1]"},
      {"localhost:", "localhost"},
      {"a:b:c", "a:b:c"},
      {"", ""},
      {"WWW.LocalHost:443", "www.localhost"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOnly(in), want) << in;
}

// A handler that answers with its own name.
http::Handler Named(std::string name) {
  return [name](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
    w.header().Set("Content-Type", "text/plain");
    (void)co_await w.Write(name);
  };
}

TEST(HostSwitchTest, SendsEachRequestToItsSide) {
  http::TestServer server(HostSwitch(Named("control"), Named("relay"), "zolmer.test"));
  struct Case {
    std::string host, target, side;
  };
  // "/healthz" must match exactly, while the control paths match as prefixes, so
  // "/__zolmer/controller" goes to the relay too. Hosts are compared whole, which sends
  // "zolmer.test.evil" to the relay.
  const Case cases[] = {
      {"zolmer.test", "/", "control"},
      {"ZOLMER.Test:8443", "/login", "control"},
      {"www.zolmer.test", "/", "control"},
      {"app.zolmer.test", "/", "relay"},
      {"www.app.zolmer.test", "/", "relay"},
      {"zolmer.test.evil", "/", "relay"},
      {"custom.example", "/", "relay"},
      {"custom.example", "/healthz", "control"},
      {"app.zolmer.test", "/healthz/", "relay"},
      {"zolmer.test", "/__zolmer/control", "relay"},
      {"zolmer.test", "/__zolmer/controller", "relay"},
      {"zolmer.test", "/__wobal/control", "relay"},
  };
  for (const auto& c : cases) {
    http::RawClient client(server.port());
    client.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                "\r\nConnection: close\r\n\r\n");
    const std::string res = client.ReadResponse();
    // Including the blank line that ends the headers makes this compare the entire body, not just
    // its last letters.
    EXPECT_TRUE(res.ends_with("\r\n\r\n" + c.side)) << c.host << c.target << "\n" << res;
  }
}

}  // namespace
}  // namespace zolmer::cloud
