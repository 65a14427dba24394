#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::platform::entitlements {

using Product = std::string;  // a product of the catalog, such as "tunnels"
using PlanID = std::string;   // a plan within a product, such as "pro"
using Feature = std::string;  // a boolean entitlement
using Quota = std::string;    // an integer limit

// One plan of one product.
struct Definition {
  Product product;
  PlanID id;
  std::map<Feature, bool> features;
  std::map<Quota, std::int64_t> quotas;
};

// The entitlements of one product and plan. A value: each snapshot owns its maps, so a grant given
// to one never shows in another or in the catalog.
class Snapshot {
 public:
  Product product;
  PlanID plan;

  // Whether the feature is on; false when the plan does not list it.
  bool Has(std::string_view feature) const;
  // The quota's value; 0 when the plan does not list it.
  std::int64_t Limit(std::string_view quota) const;
  // A copy with the granted features set (a false grant removes a feature) and the granted quotas
  // of 0 or more set (negative values are ignored). The receiver is left unchanged.
  Snapshot WithGrant(const std::map<Feature, bool>& features,
                     const std::map<Quota, std::int64_t>& quotas) const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;

 private:
  friend class Catalog;
  std::map<Feature, bool, std::less<>> features_;
  std::map<Quota, std::int64_t, std::less<>> quotas_;
};

// The plans of every product and each product's default plan. Immutable once built, so any number
// of threads resolve snapshots without locks; copies share the tables.
class Catalog {
 public:
  // The zero catalog, which knows no product; Service reads it as DefaultCatalog().
  Catalog() = default;

  bool IsZero() const { return data_ == nullptr; }

  // The snapshot of the product (exactly as given) and the plan (trimmed and lower-cased). An
  // unknown plan gives the product's default plan; an unknown product gives a snapshot with an
  // empty plan in which nothing is granted.
  Snapshot Resolve(std::string_view product, std::string_view plan) const;

 private:
  friend Catalog NewCatalog(const std::vector<Definition>& definitions,
                            const std::map<Product, PlanID>& defaults);
  struct Data {
    std::map<Product, std::map<PlanID, Definition, std::less<>>, std::less<>> plans;
    std::map<Product, PlanID, std::less<>> defaults;
  };
  std::shared_ptr<const Data> data_;
};

// A catalog of the given plans; a later definition with the same product and id replaces an earlier
// one. Plan ids are stored as given.
Catalog NewCatalog(const std::vector<Definition>& definitions,
                   const std::map<Product, PlanID>& defaults);

// The built-in catalog that every caller uses: products "tunnels", "example-sibling",
// "temporary-mail" and "platform", each defaulting to "free".
const Catalog& DefaultCatalog();

// One per-workspace grant of a feature or a quota.
struct Override {
  std::string account_id;
  Product product;
  std::string name;  // the feature or quota
  std::string kind;  // "feature" or "quota"
  std::optional<bool> bool_value;
  std::optional<std::int64_t> int_value;
  std::string reason;
  base::Time expires_at;  // the zero time means no expiry

  friend bool operator==(const Override&, const Override&) = default;
};

// The error of a store that refuses an override ValidOverride rejects.
extern const base::Error kInvalidOverride;  // "invalid entitlement override"

// Whether a store may keep the override: account, product, name and reason set, and either kind
// "feature" with only a boolean value or kind "quota" with only an integer value of 0 or more.
bool ValidOverride(const Override& o);

// Where the overrides live (the stores implement it).
class OverrideRepository {
 public:
  virtual ~OverrideRepository() = default;
  // The overrides of exactly that workspace and product that have not expired at now (expiry zero
  // or strictly after now).
  virtual base::Result<std::vector<Override>> EntitlementOverrides(const base::Context& ctx,
                                                                   std::string_view account_id,
                                                                   std::string_view product,
                                                                   base::Time now) = 0;
  // Stores or replaces the override of its workspace, product and name; kInvalidOverride for one
  // that ValidOverride rejects.
  virtual base::Result<void> PutEntitlementOverride(const base::Context& ctx,
                                                    const Override& o) = 0;
};

// Entitlements of a workspace: its plan from the catalog with its overrides applied.
struct Service {
  Catalog catalog;                                // the zero catalog stands for DefaultCatalog()
  std::shared_ptr<OverrideRepository> overrides;  // may be absent

  // The plan's snapshot with the workspace's live overrides granted in the order the repository
  // returns them; overrides without a usable value are skipped. A repository error is returned
  // unchanged.
  base::Result<entitlements::Snapshot> Snapshot(const base::Context& ctx,
                                                std::string_view account_id,
                                                std::string_view product, std::string_view plan,
                                                base::Time now) const;
};

}  // namespace zolmer::platform::entitlements
