#include "platform/domains/domains.h"

#include <gtest/gtest.h>

#include "dns/resolver.h"
#include "dns/testing/stub_server.h"

namespace zolmer::platform::domains {
namespace {

class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest() {
    // The public host of a route, behind a load balancer with two addresses.
    stub_.AddA("web.zolmer.test", "198.51.100.20");
    stub_.AddA("web.zolmer.test", "198.51.100.21");
    stub_.AddAAAA("web.zolmer.test", "2001:db8::20");
    stub_.AddA("other.zolmer.test", "198.51.100.99");
    // Customer domains.
    stub_.AddCNAME("app.customer.test", "WEB.Zolmer.Test.");
    stub_.AddCNAME("chain.customer.test", "alias.customer.test");
    stub_.AddCNAME("alias.customer.test", "web.zolmer.test");
    stub_.AddA("apex.customer.test", "198.51.100.21");           // shares an address
    stub_.AddAAAA("six.customer.test", "2001:db8::20");          // shares an IPv6 address
    stub_.AddA("elsewhere.customer.test", "203.0.113.7");        // points somewhere else
    stub_.AddCNAME("wrong.customer.test", "other.zolmer.test");  // a CNAME to another host
    stub_.AddA("lonely.customer.test", "198.51.100.20");
    stub_.Fail("broken.customer.test");
    verifier_.resolver = std::make_shared<NetResolver>(
        std::make_shared<dns::Resolver>(dns::ResolverOptions{.servers = {stub_.address()}}));
  }

  bool PointsAt(std::string_view domain, std::string_view target) {
    return verifier_.PointsAt(base::Context::Background(), domain, target);
  }

  dns::testing::StubServer stub_;
  Verifier verifier_;
};

TEST_F(VerifierTest, CNAMEOrASharedAddress) {
  struct Case {
    const char* domain;
    const char* target;
    bool want;
  } cases[] = {
      {"app.customer.test", "web.zolmer.test", true},  // CNAME, answer in capitals with a dot
      {" App.Customer.Test. ", "web.zolmer.test.", true},
      {"chain.customer.test", "web.zolmer.test", true},  // the end of the chain
      {"apex.customer.test", "web.zolmer.test", true},   // no CNAME, one shared address
      {"six.customer.test", "web.zolmer.test", true},
      {"elsewhere.customer.test", "web.zolmer.test", false},
      {"wrong.customer.test", "web.zolmer.test", false},
      {"nowhere.customer.test", "web.zolmer.test", false},
      {"broken.customer.test", "web.zolmer.test", false},
      {"lonely.customer.test", "missing.zolmer.test", false},  // the target does not resolve
      {"web.zolmer.test", "WEB.zolmer.test.", false},          // never itself
      {"", "web.zolmer.test", false},
      {"app.customer.test", " ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PointsAt(c.domain, c.target), c.want) << c.domain << " -> " << c.target;
  }
}

// Ownership is proved by the CNAME alone: a host that only shares the relay's addresses, as
// every public name does, proves nothing.
TEST_F(VerifierTest, CNAMEAlone) {
  struct Case {
    const char* domain;
    bool want;
  } cases[] = {
      {"app.customer.test", true},
      {" App.Customer.Test. ", true},
      {"chain.customer.test", true},
      {"apex.customer.test", false},
      {"six.customer.test", false},
      {"lonely.customer.test", false},
      {"wrong.customer.test", false},
      {"nowhere.customer.test", false},
      {"broken.customer.test", false},
      {"web.zolmer.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifier_.CNAMEPointsAt(base::Context::Background(), c.domain, "web.zolmer.test"),
              c.want)
        << c.domain;
  }
  EXPECT_FALSE(Verifier{}.CNAMEPointsAt(base::Context::Background(), "app.customer.test",
                                        "web.zolmer.test"));
}

TEST(VerifierNoResolverTest, NothingPoints) {
  EXPECT_FALSE(Verifier{}.PointsAt(base::Context::Background(), "a.test", "b.test"));
}

// A resolver with answers in whatever form a system resolver may give them.
class FixedResolver : public Resolver {
 public:
  base::Result<std::string> LookupCNAME(const base::Context&, std::string_view) override {
    return base::Fail("lookup: no such host");
  }
  base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                    std::string_view host) override {
    if (host == "mapped.test") return std::vector<std::string>{"::ffff:192.0.2.1"};
    if (host == "target.test") return std::vector<std::string>{"192.0.2.1"};
    if (host == "empty.test") return std::vector<std::string>{};
    return base::Fail("lookup: no such host");
  }
};

TEST(VerifierAddressesTest, AddressesCompareByValue) {
  Verifier v{std::make_shared<FixedResolver>()};
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(v.PointsAt(ctx, "mapped.test", "target.test"));
  EXPECT_FALSE(v.PointsAt(ctx, "target.test", "empty.test"));
  EXPECT_FALSE(v.PointsAt(ctx, "empty.test", "target.test"));
}

}  // namespace
}  // namespace zolmer::platform::domains
