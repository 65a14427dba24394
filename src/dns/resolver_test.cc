/*
 * Runs Resolver against a StubServer on loopback, so real c-ares traffic is tested without outside
 * DNS. The fixture fills the stub's table, and its tests check addresses, canonical names, error
 * kinds and parallel use. One test outside the fixture uses a socket that never replies, to show
 * that the context alone can end a lookup.
 */
#include "dns/resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "dns/testing/stub_server.h"

namespace zolmer::dns {
namespace {

using testing::StubServer;

class ResolverTest : public ::testing::Test {
 protected:
  // Records can be added after the resolver is built, because it contacts the server only during a
  // lookup.
  ResolverTest() : resolver_(ResolverOptions{.servers = {stub_.address()}}) {
    stub_.AddA("web.example.test", "192.0.2.10");
    stub_.AddA("web.example.test", "192.0.2.11");
    stub_.AddAAAA("web.example.test", "2001:db8::10");
    // The capitals and the final dot are deliberate: CanonicalNames expects the case kept and the
    // dot removed.
    stub_.AddCNAME("www.customer.test", "Web.Example.Test.");
    stub_.AddCNAME("deep.customer.test", "www.customer.test");
    // The target has no entry in the table, so the chain ends at a name that does not exist.
    stub_.AddCNAME("dangling.customer.test", "gone.example.test");
    stub_.AddAAAA("six.example.test", "2001:db8::6");
    stub_.Fail("broken.example.test");
  }

  // Sorted, so that expectations do not depend on the order in which addresses come back. A failed
  // lookup is recorded and gives an empty list.
  std::vector<std::string> Hosts(std::string_view name) {
    auto got = resolver_.LookupHost(base::Context::Background(), name);
    EXPECT_TRUE(got.has_value()) << name << ": " << got.error().message();
    if (!got) return {};
    std::sort(got->begin(), got->end());
    return *got;
  }

  // Must stay above resolver_: members are built in this order, and the resolver's options need
  // the stub's port.
  StubServer stub_;
  Resolver resolver_;
};

TEST_F(ResolverTest, AddressesOfBothFamiliesThroughCNAMEs) {
  const std::vector<std::string> web = {"192.0.2.10", "192.0.2.11", "2001:db8::10"};
  EXPECT_EQ(Hosts("web.example.test"), web);
  EXPECT_EQ(Hosts("WEB.example.test."), web);
  EXPECT_EQ(Hosts("www.customer.test"), web);
  EXPECT_EQ(Hosts("deep.customer.test"), web);
  EXPECT_EQ(Hosts("six.example.test"), std::vector<std::string>{"2001:db8::6"});

  // Literals answer themselves without a question on the wire.
  EXPECT_EQ(Hosts("198.51.100.7"), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(Hosts("::1"), std::vector<std::string>{"::1"});
  // The stub counts every question it can parse, so zero shows that the literal never reached it.
  EXPECT_EQ(stub_.Questions("198.51.100.7"), 0);
}

TEST_F(ResolverTest, CanonicalNames) {
  const auto ctx = base::Context::Background();
  struct Case {
    std::string host, want;
  } cases[] = {
      {"www.customer.test", "Web.Example.Test"},
      {"deep.customer.test", "Web.Example.Test"},  // the end of the chain
      {"web.example.test", "web.example.test"},    // exists, no CNAME: itself
      {"web.example.test.", "web.example.test"},
      {"dangling.customer.test", "gone.example.test"},
  };
  // The dangling case succeeds because its missing name turns up on the second query, after one
  // link was followed.
  for (const auto& c : cases) {
    auto got = resolver_.LookupCNAME(ctx, c.host);
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.host;
  }
}

TEST_F(ResolverTest, MissingAndFailingNames) {
  const auto ctx = base::Context::Background();
  auto missing = resolver_.LookupHost(ctx, "nowhere.example.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_EQ(missing.error().message(), "lookup nowhere.example.test: no such host");

  // Here the stub reports success with a CNAME and no address, unlike the plain missing name
  // above, yet both must match kNotFound.
  auto dangling = resolver_.LookupIP(ctx, "dangling.customer.test");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().Is(kNotFound));

  auto no_cname = resolver_.LookupCNAME(ctx, "nowhere.example.test");
  ASSERT_FALSE(no_cname.has_value());
  EXPECT_TRUE(no_cname.error().Is(kNotFound));

  auto broken = resolver_.LookupHost(ctx, "broken.example.test");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().Is(kNotFound)) << "a failing server is not a missing name";
  EXPECT_TRUE(broken.error().message().starts_with("lookup broken.example.test: "))
      << broken.error().message();

  // Empty, over the length limit, and holding a NUL. The last needs its explicit length 3, or the
  // string would stop after "a".
  for (std::string bad : {std::string(), std::string(300, 'a'), std::string("a\0b", 3)}) {
    auto got = resolver_.LookupIP(ctx, bad);
    EXPECT_FALSE(got.has_value());
  }
}

TEST(ResolverContextTest, ASilentServerEndsWithTheContext) {
  // A UDP socket that never answers.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Three tries of 30 seconds each, so a quick return can only come from the context and not from
  // c-ares giving up.
  Resolver resolver(
      ResolverOptions{.servers = {"127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
                      .try_timeout = std::chrono::seconds(30),
                      .tries = 3});

  auto timed = resolver.LookupIP(
      base::Context::Background().WithTimeout(std::chrono::milliseconds(50)), "slow.example.test");
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(base::kDeadlineExceeded)) << timed.error().message();

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The cancel may land before or during the lookup; Wait covers the first by checking the context
  // each round and the second through its eventfd.
  std::thread canceller([&cancel] { cancel(); });
  auto cancelled = resolver.LookupCNAME(ctx, "slow.example.test");
  // Joined before the assertions, since a failed ASSERT returns and destroying a joinable thread
  // ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().message();
  close(fd);
}

TEST_F(ResolverTest, ConcurrentLookups) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto got = resolver_.LookupIP(base::Context::Background(), "www.customer.test");
        // Two IPv4 addresses and one IPv6 make 3; 8 threads of 10 lookups each must give 80 good
        // results.
        if (got && got->size() == 3) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace zolmer::dns
