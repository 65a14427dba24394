/*
 * Checks how internal relay URLs become WebSocket URLs and which errors the clustered TCP ingress
 * returns at start-up. The I/O context is never run, as each checked result is returned directly.
 * Error texts are compared, so rewording a message means updating these tests.
 */
#include "relay/cluster.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "account/memstore.h"
#include "net/tcp.h"

namespace zolmer::relay {
namespace {

TEST(InternalTCPURL, Forms) {
  struct Case {
    std::string internal, want_or_error;
    bool ok;
  };
  // In the third row both slashes after /a, the query and the fragment are dropped before the
  // internal path is appended.
  const Case cases[] = {
      {"http://relay-2:8080", "ws://relay-2:8080/__zolmer/internal/tcp/10001", true},
      {"https://relay-2/base/", "wss://relay-2/base/__zolmer/internal/tcp/10001", true},
      {"http://relay-2/a//?q=1#f", "ws://relay-2/a/__zolmer/internal/tcp/10001", true},
      {"http://[::1]:9000", "ws://[::1]:9000/__zolmer/internal/tcp/10001", true},
      {"ftp://relay-2", "relay: invalid internal URL scheme \"ftp\"", false},
      {"http:///nohost", "relay: invalid internal URL \"http:///nohost\"", false},
      {"http://user:pw@relay-2", "relay: invalid internal URL \"http://user:pw@relay-2\"", false},
      {"http://[::1", "relay: invalid internal URL \"http://[::1\"", false},
  };
  for (const auto& c : cases) {
    auto got = InternalTCPURL(c.internal, 10001);
    // Must stop on a mismatch: the next line dereferences the result or reads its error depending
    // on c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.internal;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want_or_error) << c.internal;
  }
}

TEST(ClusterTCPIngress, NeedsClusterIdentityAndAValidRange) {
  boost::asio::io_context io;
  {
    Relay alone_relay({});
    auto alone = StartClusterTCPIngress(alone_relay, io.get_executor(), "", "");
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(),
              "relay: clustered TCP ingress requires a route directory and cluster identity");
  }

  // The cluster fields are filled in so that the calls below get past the identity check.
  Relay relay({.cluster = {.directory = account::NewMemStore(),
                           .relay_id = "relay-a",
                           .internal_url = "http://127.0.0.1:1",
                           .token = "token"}});
  // Both ends lie within 1-65535; only the descending order is wrong.
  auto bad_range = StartClusterTCPIngress(relay, io.get_executor(), "5-1", "");
  ASSERT_FALSE(bad_range);
  EXPECT_EQ(bad_range.error().message(), "ports must be an ascending range within 1-65535");

  // A port that is taken fails the start and leaves no listener behind.
  auto held = net::ListenTCP(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(held);
  const std::string address = (*held)->Address();
  const std::string port = address.substr(address.rfind(':') + 1);
  // The listener in held still owns this port, so a one-port range on the same address must
  // collide.
  auto clash = StartClusterTCPIngress(relay, io.get_executor(), port + "-" + port, "127.0.0.1");
  ASSERT_FALSE(clash);
  // Searching from position 0 matches only a prefix, leaving the system's own error text free to
  // vary.
  EXPECT_EQ(clash.error().message().rfind("relay: bind clustered TCP port " + port + ": ", 0), 0u)
      << clash.error().message();
}

}  // namespace
}  // namespace zolmer::relay
