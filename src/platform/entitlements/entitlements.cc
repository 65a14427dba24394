/*
 * Works out what a workspace may use: a plan's features and quotas from an immutable catalog,
 * changed by per-workspace overrides. Service::Snapshot drives the path: it picks a catalog,
 * resolves product and plan to a Snapshot, loads the overrides and applies them with WithGrant.
 * Resolve copies the catalog's maps into the snapshot, so later grants never reach the shared
 * tables. Anything not listed reads as off or 0.
 */
#include "platform/entitlements/entitlements.h"

#include "base/strings.h"

namespace zolmer::platform::entitlements {

const base::Error kInvalidOverride = base::Error::New("invalid entitlement override");

bool Snapshot::Has(std::string_view feature) const {
  // The maps compare with std::less<>, so a string_view is looked up without building a string. A
  // feature listed as false reads the same as one not listed.
  auto it = features_.find(feature);
  return it != features_.end() && it->second;
}

std::int64_t Snapshot::Limit(std::string_view quota) const {
  auto it = quotas_.find(quota);
  return it == quotas_.end() ? 0 : it->second;
}

Snapshot Snapshot::WithGrant(const std::map<Feature, bool>& features,
                             const std::map<Quota, std::int64_t>& quotas) const {
  Snapshot out = *this;
  for (const auto& [name, on] : features) out.features_[name] = on;
  for (const auto& [name, value] : quotas) {
    // A grant replaces the plan's value and is not added to it: 25 granted over a limit of 3 gives
    // 25. Zero is accepted and so takes the quota down to nothing.
    if (value >= 0) out.quotas_[name] = value;
  }
  return out;
}

Catalog NewCatalog(const std::vector<Definition>& definitions,
                   const std::map<Product, PlanID>& defaults) {
  auto data = std::make_shared<Catalog::Data>();
  // Copied by range because the two maps have different comparator types and cannot be assigned to
  // each other.
  data->defaults.insert(defaults.begin(), defaults.end());
  for (const auto& d : definitions) data->plans[d.product].insert_or_assign(d.id, d);
  Catalog catalog;
  // From here the tables are reachable only as const, which is what lets copies of the catalog
  // share them without locks.
  catalog.data_ = std::move(data);
  return catalog;
}

Snapshot Catalog::Resolve(std::string_view product, std::string_view plan) const {
  Snapshot out;
  out.product = std::string(product);
  if (data_ == nullptr) return out;
  // Only the request is normalised, so a definition can be found by request only if its id is
  // already trimmed and lower case.
  const std::string wanted = base::ToLowerASCII(base::TrimSpace(plan));
  // Points into the shared tables; its maps are copied into out before returning.
  const Definition* def = nullptr;
  auto products = data_->plans.find(product);
  if (products != data_->plans.end()) {
    auto it = products->second.find(wanted);
    if (it != products->second.end()) def = &it->second;
  }
  if (def != nullptr) {
    out.plan = wanted;
  } else {
    auto d = data_->defaults.find(product);
    if (d != data_->defaults.end()) {
      // out.plan names the plan used, not the one asked for: for "tunnels" in the built-in
      // catalog, " Pro " gives "pro" and "gold" gives "free". A default without a definition still
      // sets the name but leaves both maps empty.
      out.plan = d->second;
      if (products != data_->plans.end()) {
        auto it = products->second.find(d->second);
        if (it != products->second.end()) def = &it->second;
      }
    }
  }
  if (def != nullptr) {
    out.features_.insert(def->features.begin(), def->features.end());
    out.quotas_.insert(def->quotas.begin(), def->quotas.end());
  }
  return out;
}

const Catalog& DefaultCatalog() {
  // Built once on first use; C++ makes this initialisation thread-safe. Shifts by 30 count GiB and
  // by 20 MiB, so 10LL << 30 is 10737418240 bytes; the LL keeps such values from overflowing int.
  static const Catalog catalog = NewCatalog(
      {
          {"tunnels", "free", {}, {{"tunnels.active", 3}, {"tunnels.monthly_bytes", 10LL << 30}}},
          {"tunnels",
           "pro",
           {{"tunnels.custom_domains", true}, {"tunnels.custom_names", true}},
           {{"tunnels.active", 25}, {"tunnels.monthly_bytes", 250LL << 30}}},
          {"example-sibling", "free", {{"example.attach", true}}, {{"example.items", 2}}},
          {"temporary-mail",
           "free",
           {{"mail.api", true}},
           {{"mail.active_mailboxes", 5},
            {"mail.max_lifetime_seconds", 86400},
            {"mail.messages_per_hour", 100},
            {"mail.max_message_bytes", 1LL << 20},
            {"mail.storage_bytes", 25LL << 20}}},
          {"temporary-mail",
           "pro",
           {{"mail.api", true},
            {"mail.custom_local_part", true},
            {"mail.workspace_visibility", true}},
           {{"mail.active_mailboxes", 50},
            {"mail.max_lifetime_seconds", 604800},
            {"mail.messages_per_hour", 1000},
            {"mail.max_message_bytes", 10LL << 20},
            {"mail.storage_bytes", 100LL << 20}}},
          {"platform", "free", {}, {{"platform.audit_retention_days", 400}}},
          {"platform", "pro", {}, {{"platform.audit_retention_days", 400}}},
      },
      {{"tunnels", "free"},
       {"example-sibling", "free"},
       {"temporary-mail", "free"},
       {"platform", "free"}});
  return catalog;
}

bool ValidOverride(const Override& o) {
  if (o.account_id.empty() || o.product.empty() || o.name.empty() || o.reason.empty()) {
    return false;
  }
  // Only the presence of the value matters, so an override that turns a feature off is valid too.
  // Carrying both values is refused for either kind.
  if (o.kind == "feature") return o.bool_value.has_value() && !o.int_value.has_value();
  if (o.kind == "quota") {
    return o.int_value.has_value() && *o.int_value >= 0 && !o.bool_value.has_value();
  }
  return false;
}

base::Result<Snapshot> Service::Snapshot(const base::Context& ctx, std::string_view account_id,
                                         std::string_view product, std::string_view plan,
                                         base::Time now) const {
  // Both branches are const lvalues, so this binds a reference and copies no catalog.
  const Catalog& cat = catalog.IsZero() ? DefaultCatalog() : catalog;
  // Qualified because inside Service the plain name Snapshot means this method.
  entitlements::Snapshot snap = cat.Resolve(product, plan);
  if (overrides == nullptr) return snap;
  auto list = overrides->EntitlementOverrides(ctx, account_id, product, now);
  // A failed lookup fails the whole call; falling back to the bare plan would hide overrides that
  // take something away.
  if (!list) return base::Fail(list.error());
  std::map<Feature, bool> features;
  std::map<Quota, std::int64_t> quotas;
  // Collecting into maps means that, for a repeated name of one kind, the last entry returned
  // wins.
  for (const auto& o : *list) {
    if (o.kind == "feature" && o.bool_value) {
      features[o.name] = *o.bool_value;
    } else if (o.kind == "quota" && o.int_value && *o.int_value >= 0) {
      quotas[o.name] = *o.int_value;
    }
  }
  return snap.WithGrant(features, quotas);
}

}  // namespace zolmer::platform::entitlements
