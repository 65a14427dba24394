/*
 * Checks how a product and plan turn into granted features and quota limits, first through the
 * catalog alone and then through the service that lays account overrides on top. The catalog tests
 * resolve a plan and read the snapshot back with Has and Limit. The service tests hand a prepared
 * override list to a fake repository and follow it into the snapshot. The last test settles which
 * overrides count as valid. Tests do not depend on each other: a fake repository is built inside
 * the test that uses it, and the default catalog is only read.
 */
#include "platform/entitlements/entitlements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolmer::platform::entitlements {
namespace {

TEST(CatalogTest, DefaultCatalogRows) {
  struct Row {
    const char* product;
    const char* plan;
    std::vector<std::string> features;
    std::map<std::string, std::int64_t> quotas;
  };
  const Row rows[] = {
      {"tunnels", "free", {}, {{"tunnels.active", 3}, {"tunnels.monthly_bytes", 10737418240}}},
      {"tunnels",
       "pro",
       {"tunnels.custom_domains", "tunnels.custom_names"},
       {{"tunnels.active", 25}, {"tunnels.monthly_bytes", 268435456000}}},
      {"example-sibling", "free", {"example.attach"}, {{"example.items", 2}}},
      {"temporary-mail",
       "free",
       {"mail.api"},
       {{"mail.active_mailboxes", 5},
        {"mail.max_lifetime_seconds", 86400},
        {"mail.messages_per_hour", 100},
        {"mail.max_message_bytes", 1048576},
        {"mail.storage_bytes", 26214400}}},
      {"temporary-mail",
       "pro",
       {"mail.api", "mail.custom_local_part", "mail.workspace_visibility"},
       {{"mail.active_mailboxes", 50},
        {"mail.max_lifetime_seconds", 604800},
        {"mail.messages_per_hour", 1000},
        {"mail.max_message_bytes", 10485760},
        {"mail.storage_bytes", 104857600}}},
      {"platform", "free", {}, {{"platform.audit_retention_days", 400}}},
      {"platform", "pro", {}, {{"platform.audit_retention_days", 400}}},
  };
  // Every feature and quota name of the catalog, to check that a row grants nothing it should not.
  const std::vector<std::string> all_features = {
      "tunnels.custom_domains", "tunnels.custom_names",     "example.attach", "mail.api",
      "mail.custom_local_part", "mail.workspace_visibility"};
  for (const auto& row : rows) {
    const Snapshot s = DefaultCatalog().Resolve(row.product, row.plan);
    SCOPED_TRACE(std::string(row.product) + "/" + row.plan);
    EXPECT_EQ(s.product, row.product);
    EXPECT_EQ(s.plan, row.plan);
    // Walks the full feature list, not the row's own, so a feature granted by mistake fails just
    // like a missing one. A new feature has to go into all_features too, because one listed only
    // in a row is not checked.
    for (const auto& f : all_features) {
      const bool want =
          std::find(row.features.begin(), row.features.end(), f) != row.features.end();
      EXPECT_EQ(s.Has(f), want) << f;
    }
    // Quotas are taken from the row, so a new catalog quota needs an entry there before its value
    // is pinned. For tunnels, 268435456000 is 250 * 2^30 bytes on pro, against 10 * 2^30 on free.
    for (const auto& [q, v] : row.quotas) EXPECT_EQ(s.Limit(q), v) << q;
    // An unknown quota reads as 0, the same as a quota set to 0, so Limit alone cannot tell the
    // two apart.
    EXPECT_EQ(s.Limit("tunnels.unknown"), 0);
  }
}

// Outer blanks and case are dropped from the plan, so " Pro " finds "pro", while "p r o" keeps its
// inner blanks and falls back to free. The product has to match exactly: "Tunnels" finds neither a
// plan nor a fallback.
TEST(CatalogTest, ResolveNormalisesThePlanNotTheProduct) {
  struct Case {
    const char* product;
    const char* plan;
    const char* want_plan;
    bool custom_domains;
    std::int64_t active;
  };
  const Case cases[] = {
      {"tunnels", " Pro ", "pro", true, 25},   {"tunnels", "PRO", "pro", true, 25},
      {"tunnels", "\tpro\n", "pro", true, 25}, {"tunnels", "enterprise", "free", false, 3},
      {"tunnels", "", "free", false, 3},       {"tunnels", "p r o", "free", false, 3},
      {"Tunnels", "pro", "", false, 0},        {" tunnels", "pro", "", false, 0},
      {"unknown", "free", "", false, 0},
  };
  for (const auto& c : cases) {
    const Snapshot s = DefaultCatalog().Resolve(c.product, c.plan);
    SCOPED_TRACE(std::string(c.product) + "/" + c.plan);
    // The product comes back as requested even when the catalog does not know it; the empty plan
    // is what marks an unknown product.
    EXPECT_EQ(s.product, c.product);
    EXPECT_EQ(s.plan, c.want_plan);
    EXPECT_EQ(s.Has("tunnels.custom_domains"), c.custom_domains);
    EXPECT_EQ(s.Limit("tunnels.active"), c.active);
  }
  // The one-plan product falls back to its free plan.
  EXPECT_EQ(DefaultCatalog().Resolve("example-sibling", "pro").plan, "free");
}

TEST(CatalogTest, NewCatalogCopiesAndReplaces) {
  std::vector<Definition> defs = {
      {"p", "Gold", {{"f", true}}, {{"q", 1}}},
      {"p", "basic", {}, {{"q", 5}}},
      {"p", "basic", {}, {{"q", 7}}},
  };
  // The second argument names the fallback plan of a product. "other" gets a fallback but no
  // definition, which the last lookup on this catalog relies on.
  const Catalog c = NewCatalog(defs, {{"p", "basic"}, {"other", "none"}});
  defs[0].features["f"] = false;
  defs[0].quotas["q"] = 99;

  // Both "basic" entries have the same product and plan, and the later one replaces the earlier:
  // the limit is 7, neither 5 nor their sum.
  EXPECT_EQ(c.Resolve("p", "basic").Limit("q"), 7);
  // Ids are stored as given, and the request is lower-cased, so "Gold" is unreachable.
  EXPECT_EQ(c.Resolve("p", "Gold").plan, "basic");
  // With a lower-case id the same plan can be reached. No fallback is given here, so the grant can
  // only come from matching "gold".
  const Catalog upper = NewCatalog({{"p", "gold", {{"f", true}}, {{"q", 1}}}}, {});
  EXPECT_TRUE(upper.Resolve("p", "GOLD").Has("f"));
  EXPECT_EQ(upper.Resolve("p", "GOLD").Limit("q"), 1);
  // A default that names no definition gives its id with nothing granted.
  const Snapshot none = c.Resolve("other", "x");
  EXPECT_EQ(none.plan, "none");
  EXPECT_EQ(none.Limit("q"), 0);

  // A default-constructed catalog counts as zero, while one built from empty lists does not, which
  // keeps "not set" apart from "set but empty".
  const Catalog zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(NewCatalog({}, {}).IsZero());
  EXPECT_EQ(zero.Resolve("tunnels", "pro").plan, "");
}

TEST(SnapshotTest, WithGrantIsolatesSnapshots) {
  const Snapshot pro = DefaultCatalog().Resolve("tunnels", "pro");
  // One grant covers the four cases: false takes away a plan feature, true adds one the plan
  // lacks, 0 is a real limit that replaces 25, and -1 is dropped so the plan's own value stays.
  const Snapshot granted = pro.WithGrant({{"tunnels.custom_domains", false}, {"extra", true}},
                                         {{"tunnels.active", 0}, {"tunnels.monthly_bytes", -1}});
  EXPECT_FALSE(granted.Has("tunnels.custom_domains"));
  EXPECT_TRUE(granted.Has("extra"));
  EXPECT_EQ(granted.Limit("tunnels.active"), 0);
  EXPECT_EQ(granted.Limit("tunnels.monthly_bytes"), 268435456000);
  EXPECT_EQ(granted.plan, "pro");

  // The receiver, a second snapshot of the same plan and the catalog are untouched.
  EXPECT_TRUE(pro.Has("tunnels.custom_domains"));
  EXPECT_FALSE(pro.Has("extra"));
  EXPECT_EQ(pro.Limit("tunnels.active"), 25);
  const Snapshot again = DefaultCatalog().Resolve("tunnels", "pro");
  // Equality compares contents. Had the grant been written into data shared with the catalog, the
  // second snapshot would show a limit of 0 instead of 25.
  EXPECT_EQ(again, pro);
  EXPECT_NE(again, granted);

  Snapshot copy = pro;
  const Snapshot other = copy.WithGrant({}, {{"tunnels.active", 1000}});
  EXPECT_EQ(copy.Limit("tunnels.active"), 25);
  EXPECT_EQ(other.Limit("tunnels.active"), 1000);
  EXPECT_EQ(DefaultCatalog().Resolve("tunnels", "pro").Limit("tunnels.active"), 25);
}

// Stands in for the override store: it answers from a list the test fills, or with an error, and
// notes what it was asked.
class FakeOverrides : public OverrideRepository {
 public:
  base::Result<std::vector<Override>> EntitlementOverrides(const base::Context&,
                                                           std::string_view account_id,
                                                           std::string_view product,
                                                           base::Time now) override {
    // Noted before the failure check, so a failing call is recorded as well. The views are copied
    // into strings because the text behind them may be gone once the call returns.
    calls.push_back({std::string(account_id), std::string(product), now});
    if (fail) return base::Fail(*fail);
    // Returned whole and in the given order whatever account, product or time was asked for, so a
    // test controls exactly what the service has to apply.
    return list;
  }
  base::Result<void> PutEntitlementOverride(const base::Context&, const Override&) override {
    return {};
  }

  struct Call {
    std::string account_id, product;
    base::Time now;
  };
  std::vector<Call> calls;
  std::vector<Override> list;
  std::optional<base::Error> fail;
};

// Builds a feature override that is valid when v is set. An empty v leaves it without a boolean,
// and the reason is filled in because ValidOverride refuses an empty one.
Override Feature(std::string name, std::optional<bool> v) {
  Override o{
      .account_id = "acct", .product = "tunnels", .name = std::move(name), .kind = "feature"};
  o.bool_value = v;
  o.reason = "r";
  return o;
}
Override Quota(std::string name, std::optional<std::int64_t> v) {
  Override o{.account_id = "acct", .product = "tunnels", .name = std::move(name), .kind = "quota"};
  o.int_value = v;
  o.reason = "r";
  return o;
}

// Starts from the tunnels pro plan and applies the list in order: "tunnels.beta" goes from true to
// false, the active limit from 25 to 0, and entries without a usable value leave the plan as it
// was.
TEST(ServiceTest, SnapshotAppliesOverrides) {
  auto repo = std::make_shared<FakeOverrides>();
  repo->list = {
      Feature("tunnels.custom_domains", false),
      Feature("tunnels.beta", true),
      Feature("tunnels.beta", false),  // later ones win
      Quota("tunnels.active", 0),
      Quota("tunnels.monthly_bytes", -1),             // ignored
      Feature("tunnels.custom_names", std::nullopt),  // no value: skipped
      Quota("tunnels.extra", std::nullopt),
  };
  Override odd = Feature("tunnels.weird", true);
  // The kind is matched with its case, so "Feature" is not a feature and the override has no
  // effect.
  odd.kind = "Feature";
  repo->list.push_back(odd);
  Override mixed = Quota("tunnels.mixed", 5);
  mixed.kind = "feature";  // a feature without a boolean
  repo->list.push_back(mixed);

  Service svc{.overrides = repo};
  const base::Time now = base::Time::Unix(1700000000);
  auto snap = svc.Snapshot(base::Context(), "acct", "tunnels", " pro", now);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->plan, "pro");
  EXPECT_FALSE(snap->Has("tunnels.custom_domains"));
  EXPECT_TRUE(snap->Has("tunnels.custom_names"));
  EXPECT_FALSE(snap->Has("tunnels.beta"));
  EXPECT_FALSE(snap->Has("tunnels.weird"));
  EXPECT_FALSE(snap->Has("tunnels.mixed"));
  EXPECT_EQ(snap->Limit("tunnels.active"), 0);
  EXPECT_EQ(snap->Limit("tunnels.monthly_bytes"), 268435456000);
  EXPECT_EQ(snap->Limit("tunnels.extra"), 0);
  // Fatal on a mismatch, since the lines below index the first call. One snapshot costs exactly
  // one repository lookup.
  ASSERT_EQ(repo->calls.size(), 1u);
  EXPECT_EQ(repo->calls[0].account_id, "acct");
  EXPECT_EQ(repo->calls[0].product, "tunnels");
  EXPECT_EQ(repo->calls[0].now, now);
}

TEST(ServiceTest, RepositoryErrorAndMissingRepository) {
  auto repo = std::make_shared<FakeOverrides>();
  const base::Error boom = base::Error::New("store down");
  repo->fail = boom;
  Service svc{.overrides = repo};
  // A failed lookup fails the whole snapshot; falling back to the bare plan would silently lose
  // overrides that restrict the account.
  auto snap = svc.Snapshot(base::Context(), "acct", "tunnels", "pro", base::Time());
  ASSERT_FALSE(snap.has_value());
  EXPECT_TRUE(snap.error() == boom);

  // Without a repository the plan stands as it is, and without a catalog the default one is used,
  // so "nope" falls back to the free plan with 5 mailboxes.
  Service plain;
  auto free = plain.Snapshot(base::Context(), "acct", "temporary-mail", "nope", base::Time());
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->plan, "free");
  EXPECT_EQ(free->Limit("mail.active_mailboxes"), 5);

  // A catalog of its own replaces the default one.
  Service custom{.catalog = NewCatalog({{"tunnels", "pro", {}, {{"tunnels.active", 1}}}}, {})};
  auto own = custom.Snapshot(base::Context(), "acct", "tunnels", "pro", base::Time());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->Limit("tunnels.active"), 1);
}

TEST(OverrideTest, Validity) {
  EXPECT_TRUE(ValidOverride(Feature("f", false)));
  // Zero is a valid limit, meaning none allowed; the range starts to fail at -1.
  EXPECT_TRUE(ValidOverride(Quota("q", 0)));
  EXPECT_FALSE(ValidOverride(Quota("q", -1)));
  EXPECT_FALSE(ValidOverride(Feature("f", std::nullopt)));
  Override both = Feature("f", true);
  // An override carries exactly the value its kind calls for, so a second one makes it invalid
  // even though the boolean is fine.
  both.int_value = 1;
  EXPECT_FALSE(ValidOverride(both));
  Override kind = Feature("f", true);
  kind.kind = "flag";
  EXPECT_FALSE(ValidOverride(kind));
  // Each round starts from a valid quota override and blanks one field through a member pointer,
  // so that field alone can be the cause of the refusal.
  for (auto clear :
       {&Override::account_id, &Override::product, &Override::name, &Override::reason}) {
    Override o = Quota("q", 3);
    o.*clear = "";
    EXPECT_FALSE(ValidOverride(o));
  }
  EXPECT_EQ(kInvalidOverride.message(), "invalid entitlement override");
}

}  // namespace
}  // namespace zolmer::platform::entitlements
