/*
 * Exercises the outbound client end to end: requests go through Do to loopback peers, names
 * resolve through a stub DNS server, and the address rules are checked as a table. A typical
 * client test builds a peer with a handler, makes a client from a few options, and compares the
 * returned result with what the peer recorded. Two channels report trouble: a failed Do carries an
 * error kind, while a body problem sits beside a status that did arrive. Peer connection counts
 * show that a refusal or an unfollowed redirect opened no socket.
 */
#include "platform/outbound/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "certs/self_signed.h"
#include "dns/resolver.h"
#include "dns/testing/stub_server.h"
#include "platform/outbound/testing/http_peer.h"

namespace zolmer::platform::outbound {
namespace {

using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;

// Dereferences the parse result unchecked, so text must be a valid address literal.
base::IPAddr IP(std::string_view text) { return *base::IPAddr::Parse(text); }

TEST(AddressRulesTest, WebhookAndProviderRules) {
  struct Case {
    const char* ip;
    bool webhook_unsafe;
    bool provider_unsafe;
  } cases[] = {
      {"93.184.216.34", false, false},
      {"2606:4700::1111", false, false},
      {"::ffff:93.184.216.34", false, false},
      {"127.0.0.1", true, false},
      {"127.255.0.9", true, false},
      {"::1", true, false},
      {"10.1.2.3", true, false},
      {"172.16.0.1", true, false},
      {"172.31.255.255", true, false},
      {"172.32.0.1", false, false},
      {"192.168.1.1", true, false},
      {"fd00::1", true, false},
      {"::ffff:10.0.0.1", true, false},
      // A NAT64 translator forwards these to the IPv4 address in their last 32 bits.
      {"64:ff9b::5db8:d822", false, false},
      {"64:ff9b::a00:1", true, false},
      {"64:ff9b::7f00:1", true, false},
      {"64:ff9b::a9fe:a9fe", true, true},
      {"64:ff9b::c000:201", true, true},
      {"169.254.169.254", true, true},  // cloud metadata
      {"::ffff:169.254.169.254", true, true},
      {"fe80::1", true, true},
      {"fe80::1%eth0", true, true},
      {"224.0.0.1", true, true},
      {"239.1.2.3", true, true},
      {"ff02::1", true, true},
      {"ff0e::1", true, true},
      {"0.0.0.0", true, true},
      {"0.1.2.3", true, true},
      {"::", true, true},
      {"100.64.0.1", true, true},
      {"100.127.255.255", true, true},
      {"192.0.0.8", true, true},
      {"192.0.2.1", true, true},
      {"192.88.99.1", true, true},
      {"198.18.0.1", true, true},
      {"198.19.255.255", true, true},
      {"198.51.100.1", true, true},
      {"203.0.113.1", true, true},
      {"240.0.0.1", true, true},
      {"255.255.255.255", true, true},
      {"2001::1", true, true},
      {"2001:1ff:ffff::1", true, true},
      {"2001:200::1", false, false},
      {"2001:db8::1", true, true},
  };
  // The address is streamed into the failure text because a loop otherwise hides which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(UnsafeIP(IP(c.ip)), c.webhook_unsafe) << c.ip;
    EXPECT_EQ(UnsafeProviderIP(IP(c.ip)), c.provider_unsafe) << c.ip;
  }
  // A default-constructed address stands for no address at all, and must count as unsafe rather
  // than slip past the range checks.
  EXPECT_TRUE(UnsafeIP(base::IPAddr())) << "the invalid address";
  // Pins the size of the list, so adding or dropping a network fails here until the table is
  // looked at again.
  EXPECT_EQ(ReservedNetworks().size(), 11u);
}

// Reflects the method in a header and the body behind a prefix, so the answer alone shows what
// arrived. The status is 201 because 200 is PeerResponse's default and would not prove that the
// handler's value came through.
PeerResponse Echo(const PeerRequest& r) {
  return PeerResponse{.status = 201,
                      .headers = {{"X-Seen-Method", r.method}, {"Content-Type", "text/plain"}},
                      .body = "got " + r.body};
}

TEST(ClientTest, SendsTheRequestAndReadsTheAnswer) {
  HttpPeer peer(Echo);
  // An environment proxy must not be used.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Programs differ in which spelling they read, so both are set. A client honouring either would
  // head for port 9 and leave the peer's request list empty.
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  auto client = NewClient({});
  auto got =
      client->Do(base::Context::Background(),
                 Request{.method = "POST",
                         .url = peer.URL("/hook?a=1"),
                         .headers = {{"Content-Type", "application/json"}, {"X-Custom", "yes"}},
                         .body = R"({"k":1})"});
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // variables set for later tests in the same process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, R"(got {"k":1})");
  // The peer sent "X-Seen-Method"; the lower-case lookup shows that response header names match
  // without regard to case.
  EXPECT_EQ(got->HeaderValue("x-seen-method"), "POST");
  EXPECT_FALSE(got->truncated);
  EXPECT_FALSE(got->body_error.has_value());

  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/hook?a=1");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].HeaderValue("X-Custom"), "yes");
  // HeaderValue gives an empty string for an absent header. The peer sends no interim 100
  // response, so a client that announced Expect could sit waiting before it sent the body.
  EXPECT_EQ(requests[0].HeaderValue("Expect"), "");
  EXPECT_EQ(requests[0].body, R"({"k":1})");
}

TEST(ClientTest, RedirectsAreAnswersNotFollowed) {
  // Declared before peer because peer's handler refers to it from a worker thread. Destruction
  // runs in reverse, so peer has joined its workers before this object goes.
  HttpPeer elsewhere(Echo);
  HttpPeer peer([&](const PeerRequest&) {
    return PeerResponse{.status = 302, .headers = {{"Location", elsewhere.URL("/next")}}};
  });
  auto got = NewClient({})->Do(base::Context::Background(),
                               Request{.method = "POST", .url = peer.URL(), .body = "x"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->HeaderValue("Location"), elsewhere.URL("/next"));
  EXPECT_EQ(elsewhere.Connections(), 0);
}

TEST(ClientTest, TheStatusDecidesOnceItHasArrived) {
  HttpPeer endless(
      [](const PeerRequest&) { return PeerResponse{.status = 200, .endless_body = true}; });
  // The endless answer has no Content-Length, so the limit is what ends the read. The peer writes
  // 16384-byte chunks, and two of them make exactly 32768.
  auto client = NewClient({.max_body = 32768});
  auto big = client->Do(base::Context::Background(), Request{.url = endless.URL()});
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->body.size(), 32768u);
  EXPECT_FALSE(big->body_error.has_value()) << "stopping at the limit is not a failure";
}

TEST(ClientTest, ABodyThatBreaksOffIsReportedBesideTheStatus) {
  HttpPeer cut([](const PeerRequest&) {
    // Announces 100 bytes but sends 10 and closes. The client must keep those 10 and the status,
    // and put the failure in body_error instead of failing the whole call.
    return PeerResponse{.status = 200, .body = std::string(100, 'b'), .cut_body_after = 10};
  });
  auto got = NewClient({})->Do(base::Context::Background(), Request{.url = cut.URL()});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, std::string(10, 'b'));
  EXPECT_TRUE(got->body_error.has_value());
}

TEST(ClientTest, RefusedAddressesAreNeverContacted) {
  HttpPeer peer(Echo);
  auto client = NewClient({.refuse = UnsafeIP,
                           .refused_text = "webhook destination resolved to a private or reserved "
                                           "address"});
  auto got =
      client->Do(base::Context::Background(), Request{.method = "POST", .url = peer.URL("/x")});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kDestinationRefused));
  // The message is the method with only its first letter upper-case, the quoted URL, then the
  // configured text: POST becomes Post.
  EXPECT_EQ(got.error().message(),
            "Post \"" + peer.URL("/x") +
                "\": webhook destination resolved to a private or reserved address");
  EXPECT_EQ(peer.Connections(), 0);

  // One public and one private address: refused before any connection.
  dns::testing::StubServer stub;
  stub.AddA("mixed.test", "93.184.216.34");
  stub.AddA("mixed.test", "10.0.0.7");
  stub.AddAAAA("v6private.test", "fd12::1");
  auto resolver =
      std::make_shared<dns::Resolver>(dns::ResolverOptions{.servers = {stub.address()}});
  auto via_stub = NewClient(
      {.refuse = UnsafeIP, .resolve = [resolver](const base::Context& ctx, std::string_view h) {
         // The lambda holds the resolver by shared_ptr, so it lives as long as the client keeps
         // the function.
         return resolver->LookupIP(ctx, h);
       }});
  for (const char* url : {"https://mixed.test/hook", "https://v6private.test/hook",
                          "http://[::ffff:10.0.0.1]/", "http://169.254.169.254/latest"}) {
    auto refused = via_stub->Do(base::Context::Background(), Request{.url = url});
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_TRUE(refused.error().Is(kDestinationRefused)) << refused.error().message();
  }
  // A failed lookup keeps the resolver's own error kind, so callers can tell a missing name from a
  // refused one.
  auto missing = via_stub->Do(base::Context::Background(), Request{.url = "https://nothing.test/"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(dns::kNotFound)) << missing.error().message();

  // A lookup that succeeds with no addresses is a separate case from a failed lookup: it yields
  // kDestinationUnresolved and the configured text.
  auto empty =
      NewClient({.refuse = UnsafeIP,
                 .unresolved_text = "webhook destination did not resolve",
                 .resolve = [](const base::Context&, std::string_view) {
                   return base::Result<std::vector<base::IPAddr>>(std::vector<base::IPAddr>{});
                 }});
  auto none = empty->Do(base::Context::Background(), Request{.url = "https://void.test/"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kDestinationUnresolved));
  // No method was set on the request, so the leading Get also shows the default.
  EXPECT_EQ(none.error().message(),
            "Get \"https://void.test/\": webhook destination did not resolve");
}

TEST(ClientTest, ConnectsToTheCheckedAddressUnderTheRequestedName) {
  dns::testing::StubServer stub;
  // Both names lead to the same loopback address, so any difference in outcome below comes from
  // the name. No refuse rule is set, since UnsafeIP would reject 127.0.0.1.
  stub.AddA("hooks.test", "127.0.0.1");
  stub.AddA("elsewhere.test", "127.0.0.1");
  auto resolver =
      std::make_shared<dns::Resolver>(dns::ResolverOptions{.servers = {stub.address()}});
  auto resolve = [resolver](const base::Context& ctx, std::string_view h) {
    return resolver->LookupIP(ctx, h);
  };

  HttpPeer plain(Echo);
  auto client = NewClient({.resolve = resolve});
  const std::string url = "http://hooks.test:" + std::to_string(plain.port()) + "/p";
  auto got = client->Do(base::Context::Background(), Request{.url = url});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(plain.Requests().at(0).HeaderValue("Host"),
            "hooks.test:" + std::to_string(plain.port()));

  // TLS is verified against the name, not the address it was pinned to.
  auto pair = certs::SelfSigned({"hooks.test"});
  ASSERT_TRUE(pair.has_value());
  HttpPeer tls(Echo, testing::PeerTLS{pair->cert_pem, pair->key_pem});
  // The self-signed certificate is its own issuer, so passing it as ca_pem is enough to trust it.
  auto trusting = NewClient({.resolve = resolve, .ca_pem = pair->cert_pem});
  auto secure =
      trusting->Do(base::Context::Background(),
                   Request{.url = "https://hooks.test:" + std::to_string(tls.port()) + "/"});
  ASSERT_TRUE(secure.has_value()) << secure.error().message();
  EXPECT_EQ(secure->status, 201);

  // Same peer, address and trusted issuer as the request that succeeded; only the name differs
  // from the certificate's.
  auto wrong_name =
      trusting->Do(base::Context::Background(),
                   Request{.url = "https://elsewhere.test:" + std::to_string(tls.port()) + "/"});
  EXPECT_FALSE(wrong_name.has_value()) << "a certificate for another name is refused";
  // Here the name is right, but this client was built without ca_pem.
  auto untrusted =
      client->Do(base::Context::Background(),
                 Request{.url = "https://hooks.test:" + std::to_string(tls.port()) + "/"});
  EXPECT_FALSE(untrusted.has_value()) << "an unknown issuer is refused";
}

TEST(ClientTest, TheContextBoundsTheExchange) {
  // The handler uses these three by reference on worker threads, so they are declared before the
  // peer and outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpPeer stalled([&](const PeerRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return PeerResponse{};
  });
  auto client = NewClient({});
  auto timed = client->Do(base::Context::Background().WithTimeout(std::chrono::milliseconds(100)),
                          Request{.url = stalled.URL()});
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(base::kDeadlineExceeded)) << timed.error().message();

  // Cancelled before Do starts, so the error must be kCanceled and not the deadline kind seen
  // above.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto cancelled = client->Do(ctx, Request{.url = stalled.URL()});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
  {
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the wake-up. The peer's destructor joins its workers, so handlers must be released
    // before the test ends.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(ClientTest, RefusesMalformedRequestsBeforeConnecting) {
  HttpPeer peer(Echo);
  auto client = NewClient({});
  // The first three entries target the live peer and are wrong only in a header or the method: a
  // CR LF would start a second header, a colon would end the name early, a space would add a
  // fourth part to the request line. The others fail on the URL itself, by scheme, empty host or
  // unclosed bracket.
  const Request bad[] = {
      {.url = peer.URL(), .headers = {{"X-Evil", "a\r\nInjected: 1"}}},
      {.url = peer.URL(), .headers = {{"Bad:Name", "v"}}},
      {.method = "GE T", .url = peer.URL()},
      {.url = "ftp://127.0.0.1/"},
      {.url = "http:///nohost"},
      {.url = "http://[::1"},
  };
  for (const auto& r : bad) {
    auto got = client->Do(base::Context::Background(), r);
    EXPECT_FALSE(got.has_value()) << r.url;
  }
  EXPECT_EQ(peer.Connections(), 0);
}

}  // namespace
}  // namespace zolmer::platform::outbound
