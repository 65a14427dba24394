// MemStore: the store record, workspaces, API keys, public names and monthly usage counters.
#include <algorithm>
#include <mutex>

#include "account/errors.h"
#include "account/memstore_state.h"
#include "account/rules.h"
#include "base/bcrypt.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace zolmer::account {

// The NUL between the parts keeps different pairs apart: ("ab", "c") and ("a", "bc") would both
// give "abc" without it. This holds as long as the parts contain no NUL themselves.
std::string JoinKey(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a).push_back('\0');
  k.append(b);
  return k;
}

std::string JoinKey(std::string_view a, std::string_view b, std::string_view c) {
  std::string k = JoinKey(a, b);
  k.push_back('\0');
  k.append(c);
  return k;
}

// With an empty month this yields just the workspace's prefix, such as "a1|", which
// DeleteAccountLocked uses to find its counters.
std::string UsageKey(std::string_view account_id, std::string_view month) {
  std::string k(account_id);
  k.push_back('|');
  k.append(month);
  return k;
}

// The pointer leads into the accounts map, so it may be used only while the lock is held and the
// workspace has not been erased.
const Account* MemStore::State::FindAccountLocked(std::string_view id) const {
  auto it = accounts.find(id);
  return it == accounts.end() ? nullptr : &it->second;
}

Account* MemStore::State::FindAccountLocked(std::string_view id) {
  auto it = accounts.find(id);
  return it == accounts.end() ? nullptr : &it->second;
}

// Returns a copy that can outlive the lock. The plan in effect can change as time passes without
// any write, so it is worked out afresh from the tunnels subscription. A workspace without one
// keeps its stored plan.
Account MemStore::State::SnapshotLocked(const Account& stored) const {
  Account copy = stored;
  auto sub = subscriptions.find(JoinKey(stored.id, kTunnelsProduct));
  if (sub != subscriptions.end())
    copy.plan_name = platform::billing::EffectivePlan(Now(), sub->second);
  return copy;
}

// Owners and members share one set of addresses, so both indexes have to be checked before an
// address is given out.
bool MemStore::State::EmailTakenLocked(std::string_view email) const {
  return by_email.contains(email) || member_by_email.contains(email);
}

// Compares the name exactly as given, so callers normalize it first.
bool MemStore::State::HoldsNameLocked(std::string_view account_id, std::string_view name) const {
  auto it = names.find(name);
  return it != names.end() && it->second == account_id;
}

// Removes a name from both indexes, which must always agree: names gives the holder, and
// names_by_account gives the holder's set.
void MemStore::State::DropNameLocked(std::string_view name) {
  auto it = names.find(name);
  if (it == names.end()) return;
  auto held = names_by_account.find(it->second);
  if (held != names_by_account.end()) {
    held->second.erase(std::string(name));
    // Empty sets are removed, so a workspace without names has no entry at all.
    if (held->second.empty()) names_by_account.erase(held);
  }
  // Comes last because the holder's id is read through this iterator above.
  names.erase(it);
}

// The two maps describe the same policy and are cleared together; a name without a policy is left
// as it is.
void MemStore::State::DropPolicyLocked(std::string_view name) {
  if (auto it = policies.find(name); it != policies.end()) policies.erase(it);
  if (auto it = policy_owner.find(name); it != policy_owner.end()) policy_owner.erase(it);
}

// Callers must turn away an empty customer id first, since it would match workspaces that have no
// payment customer.
const Account* MemStore::State::AccountByCustomerLocked(std::string_view customer_id) const {
  // Nothing keeps customer ids unique, so the oldest workspace wins and every caller agrees.
  const Account* best = nullptr;
  for (const auto& [id, a] : accounts) {
    if (a.stripe_customer != customer_id) continue;
    if (best == nullptr || a.created_at < best->created_at ||
        (a.created_at == best->created_at && a.id < best->id)) {
      best = &a;
    }
  }
  return best;
}

MemStore::MemStore(Options options) : s_(std::make_unique<State>(std::move(options.now))) {}

MemStore::~MemStore() = default;

std::shared_ptr<MemStore> NewMemStore(MemStore::Options options) {
  return std::make_shared<MemStore>(std::move(options));
}

// Everything that can be refused, including the random id, comes before the first insert, so a
// failure leaves no half-made workspace in the indexes.
base::Result<Account> MemStore::CreateAccount(std::string_view email_in, std::string_view slug_in,
                                              std::string_view plan) {
  const std::string slug(base::TrimSpace(slug_in));
  if (!ValidSlug(slug)) return base::Fail(kInvalidSlug);
  const std::string email = NormalizeName(email_in);
  // Stores the name of the plan that PlanByName resolves to, not the caller's text.
  const std::string plan_name = PlanByName(plan).name;

  std::unique_lock lock(s_->mu);
  if (s_->by_slug.contains(slug)) return base::Fail(kSlugTaken);
  // The email is optional. An empty one is neither checked nor indexed, so several workspaces can
  // be without one.
  if (!email.empty() && s_->EmailTakenLocked(email)) return base::Fail(kEmailTaken);
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  // The owner's identity starts with the same id as the workspace.
  Account a{.id = *id,
            .identity_id = *id,
            .email = email,
            .slug = slug,
            .plan_name = plan_name,
            .created_at = s_->Now()};
  s_->by_slug.emplace(slug, a.id);
  if (!email.empty()) s_->by_email.emplace(email, a.id);
  s_->accounts.emplace(a.id, a);
  return a;
}

base::Result<Account> MemStore::AccountByID(std::string_view id) {
  std::shared_lock lock(s_->mu);
  const Account* a = s_->FindAccountLocked(id);
  if (a == nullptr) return base::Fail(kNotFound);
  return s_->SnapshotLocked(*a);
}

// Finds workspaces by their owner's address; a member's address is held in a separate index and
// gives not found here.
base::Result<Account> MemStore::AccountByEmail(std::string_view email) {
  const std::string key = NormalizeName(email);
  std::shared_lock lock(s_->mu);
  auto it = s_->by_email.find(key);
  if (it == s_->by_email.end()) return base::Fail(kNotFound);
  // The index and the accounts map are filled and erased together under the lock, so at() finds
  // the entry.
  return s_->SnapshotLocked(s_->accounts.at(it->second));
}

base::Result<Account> MemStore::AccountBySlug(std::string_view slug) {
  const std::string key = NormalizeName(slug);
  std::shared_lock lock(s_->mu);
  auto it = s_->by_slug.find(key);
  if (it == s_->by_slug.end()) return base::Fail(kNotFound);
  return s_->SnapshotLocked(s_->accounts.at(it->second));
}

base::Result<Account> MemStore::AccountByStripeCustomer(std::string_view customer_id) {
  // Without this check an empty id would return the oldest workspace that has no payment customer.
  if (customer_id.empty()) return base::Fail(kNotFound);
  std::shared_lock lock(s_->mu);
  const Account* a = s_->AccountByCustomerLocked(customer_id);
  if (a == nullptr) return base::Fail(kNotFound);
  return s_->SnapshotLocked(*a);
}

// Copies the workspace under the lock, then checks the password against that copy, so a password
// changed in the meantime does not affect this call.
base::Result<Account> MemStore::VerifyLogin(std::string_view email, std::string_view password) {
  const std::string key = NormalizeName(email);
  std::optional<Account> found;
  {
    std::shared_lock lock(s_->mu);
    if (auto it = s_->by_email.find(key); it != s_->by_email.end()) {
      found = s_->SnapshotLocked(s_->accounts.at(it->second));
    }
  }
  // The comparison runs without the lock: bcrypt takes tens of milliseconds.
  if (!found) {
    // An unknown email also goes through a comparison, and it ends in the same error as a wrong
    // password, so the error does not reveal which addresses exist.
    PasswordMatches("", password);
    return base::Fail(kBadLogin);
  }
  if (!PasswordMatches(found->password_hash, password)) return base::Fail(kBadLogin);
  return *found;
}

base::Result<void> MemStore::SetPassword(std::string_view id, std::string_view password) {
  // Hashing is slow, so it is done before the lock is taken and other calls are not held up.
  auto hash = base::BcryptHash(password);
  if (!hash) return base::Fail(hash.error());
  std::unique_lock lock(s_->mu);
  Account* a = s_->FindAccountLocked(id);
  if (a == nullptr) return base::Fail(kNotFound);
  a->password_hash = std::move(*hash);
  return {};
}

// Sets the stored plan, which snapshots show only for a workspace without a tunnels subscription;
// otherwise SnapshotLocked takes the plan from the subscription.
base::Result<void> MemStore::SetPlan(std::string_view id, std::string_view plan) {
  const std::string plan_name = PlanByName(plan).name;
  std::unique_lock lock(s_->mu);
  Account* a = s_->FindAccountLocked(id);
  if (a == nullptr) return base::Fail(kNotFound);
  a->plan_name = plan_name;
  return {};
}

base::Result<void> MemStore::SetSuspended(std::string_view id, bool suspended) {
  std::unique_lock lock(s_->mu);
  Account* a = s_->FindAccountLocked(id);
  if (a == nullptr) return base::Fail(kNotFound);
  a->suspended = suspended;
  return {};
}

// Both ids are overwritten, so passing an empty string clears that one.
base::Result<void> MemStore::SetStripeIDs(std::string_view id, std::string_view customer_id,
                                          std::string_view subscription_id) {
  std::unique_lock lock(s_->mu);
  Account* a = s_->FindAccountLocked(id);
  if (a == nullptr) return base::Fail(kNotFound);
  a->stripe_customer = customer_id;
  a->stripe_subscription = subscription_id;
  return {};
}

namespace {

// Erases every entry of the map for which pred(key, value) holds.
template <typename Map, typename Pred>
void EraseIf(Map& m, Pred pred) {
  for (auto it = m.begin(); it != m.end();) {
    if (pred(it->first, it->second)) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

base::Result<void> MemStore::DeleteAccount(std::string_view id) {
  std::unique_lock lock(s_->mu);
  if (!s_->DeleteAccountLocked(id)) return base::Fail(kNotFound);
  return {};
}

// Removes the workspace along with its entries in the secondary indexes. The caller holds the
// exclusive lock, so readers never see it partly deleted.
bool MemStore::State::DeleteAccountLocked(std::string_view id_in) {
  auto acct = accounts.find(id_in);
  if (acct == accounts.end()) return false;
  // A copy, because the map's own key is destroyed below and the id is needed until the end.
  const std::string id = acct->first;
  const Account& a = acct->second;
  // The people whose identity data go with the workspace: its owner and its members.
  std::set<std::string> identities = {a.identity_id};
  by_slug.erase(a.slug);
  if (!a.email.empty()) by_email.erase(a.email);
  accounts.erase(acct);
  audit.erase(id);
  audit_anchors.erase(id);

  EraseIf(keys, [&](const auto&, const Key& k) { return k.account_id == id; });
  if (auto held = names_by_account.find(id); held != names_by_account.end()) {
    for (const auto& name : held->second) names.erase(name);
    names_by_account.erase(held);
  }
  // Goes by the policy's owner and not by the names held, so policies for names the workspace had
  // already released are removed too.
  EraseIf(policy_owner, [&](const std::string& name, const std::string& owner) {
    if (owner != id) return false;
    policies.erase(name);
    return true;
  });
  EraseIf(domains, [&](const auto&, const Domain& d) {
    if (d.account_id != id) return false;
    domain_by_host.erase(d.host);
    return true;
  });
  // Frees the members' addresses for use elsewhere and collects their identities for the step
  // below.
  EraseIf(members, [&](const auto&, const Member& m) {
    if (m.account_id != id) return false;
    member_by_email.erase(m.email);
    identities.insert(m.identity_id);
    return true;
  });
  EraseIf(sessions, [&](const auto&, const Session& s) { return s.account_id == id; });
  // The prefix ends in "|", so deleting "a1" removes "a1|..." but leaves the counters of "a12"
  // alone.
  const std::string usage_prefix = UsageKey(id, "");
  EraseIf(usage, [&](const std::string& k, const auto&) { return HasPrefix(k, usage_prefix); });
  EraseIf(service_accounts,
          [&](const auto&, const ServiceAccount& sa) { return sa.account_id == id; });
  EraseIf(subscriptions, [&](const auto&, const platform::billing::Subscription& s) {
    return s.account_id == id;
  });
  EraseIf(overrides, [&](const auto&, const platform::entitlements::Override& o) {
    return o.account_id == id;
  });
  EraseIf(usage_sources, [&](const auto&, const UsageRecord& r) { return r.account_id == id; });
  // The set holds each identity once, even if the owner is also listed as a member. Empty
  // identities are passed over.
  for (const auto& identity : identities) {
    if (!identity.empty()) DropIdentityDataLocked(identity);
  }
  DropWorkspacePlatformDataLocked(id);
  return true;
}

// The raw key is handed out only in this result; the store keeps its prefix and hash, so the key
// cannot be read back later.
base::Result<IssuedKey> MemStore::IssueKey(std::string_view account_id, std::string_view label,
                                           std::string_view scope, base::Time expires_at) {
  const std::string trimmed(base::TrimSpace(label));
  const std::string legacy = NormalizeKeyScope(scope);
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(account_id) == nullptr) return base::Fail(kNotFound);
  auto raw = NewRawKey();
  if (!raw) return base::Fail(raw.error());
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  Key k{.id = *id,
        .account_id = std::string(account_id),
        .label = trimmed,
        .scope = legacy,
        .prefix = raw->prefix,
        .hash = raw->hash,
        .created_at = s_->Now(),
        .expires_at = expires_at};
  // Keyed by hash, so AccountByKey can look up the digest of a presented key directly.
  s_->keys.emplace(k.hash, k);
  return IssuedKey{.raw = std::move(raw->raw), .key = std::move(k)};
}

base::Result<void> MemStore::RevokeKey(std::string_view account_id, std::string_view key_id) {
  std::unique_lock lock(s_->mu);
  for (auto it = s_->keys.begin(); it != s_->keys.end(); ++it) {
    // Keys are indexed by hash, so finding one by id takes a scan. The workspace must match as
    // well: another workspace's key gives not found, just like an unknown id.
    if (it->second.id == key_id && it->second.account_id == account_id) {
      s_->keys.erase(it);
      return {};
    }
  }
  return base::Fail(kNotFound);
}

std::vector<Key> MemStore::KeysForAccount(std::string_view account_id) {
  std::vector<Key> out;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [hash, k] : s_->keys) {
      if (k.account_id == account_id) out.push_back(k);
    }
  }
  // Keys created at the same moment are ordered by id, so repeated calls list them alike.
  std::sort(out.begin(), out.end(), [](const Key& a, const Key& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return out;
}

// Takes the exclusive lock although it is mostly a lookup, because it updates last_used_at. Each
// refusal returns the same error, so a caller cannot tell an expired key from an unknown one.
base::Result<KeyedAccount> MemStore::AccountByKey(std::string_view raw_key) {
  const std::string digest = HashKey(raw_key);
  std::unique_lock lock(s_->mu);
  auto it = s_->keys.find(digest);
  if (it == s_->keys.end() || !base::ConstantTimeEqual(it->second.hash, digest)) {
    return base::Fail(kInvalidAPIKey);
  }
  Key& k = it->second;
  const base::Time now = s_->Now();
  if (k.Expired(now)) return base::Fail(kInvalidAPIKey);
  // A key tied to a service account works only while that account exists and is enabled, so
  // disabling it stops its keys without touching them.
  if (!k.service_account_id.empty()) {
    auto sa = s_->service_accounts.find(k.service_account_id);
    if (sa == s_->service_accounts.end() || sa->second.disabled) {
      return base::Fail(kInvalidAPIKey);
    }
  }
  const Account* a = s_->FindAccountLocked(k.account_id);
  if (a == nullptr) return base::Fail(kInvalidAPIKey);
  // Set only after all checks have passed, and before the key is copied, so the result carries the
  // new time.
  k.last_used_at = now;
  return KeyedAccount{.account = s_->SnapshotLocked(*a), .key = k};
}

// Claiming a name the workspace already holds succeeds and does not count against the limit again.
base::Result<void> MemStore::ClaimName(std::string_view account_id, std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  std::unique_lock lock(s_->mu);
  Account* a = s_->FindAccountLocked(account_id);
  if (a == nullptr) return base::Fail(kNotFound);
  if (auto held = s_->names.find(name); held != s_->names.end()) {
    if (held->second != account_id) return base::Fail(kNameTaken);
  } else {
    // This creates an empty set for a first claim, which is why the refusal below removes it
    // again.
    auto& mine = s_->names_by_account[a->id];
    // The limit comes from the plan in effect now. With a limit of 3, a workspace holding two
    // names gets a third, and one holding three is refused.
    const std::int64_t limit = PlanByName(s_->SnapshotLocked(*a).plan_name).max_tunnels;
    if (static_cast<std::int64_t>(mine.size()) >= limit) {
      if (mine.empty()) s_->names_by_account.erase(a->id);
      return base::Fail(kTunnelLimit);
    }
    mine.insert(name);
    s_->names.emplace(name, a->id);
    // A policy left behind by an earlier holder must not apply to the new holder's traffic.
    if (auto owner = s_->policy_owner.find(name);
        owner != s_->policy_owner.end() && owner->second != a->id) {
      s_->DropPolicyLocked(name);
    }
  }
  // Activation marks the first successful claim; later claims do not move it.
  if (a->activated_at.IsZero()) a->activated_at = s_->Now();
  return {};
}

// Releasing a name the workspace does not hold succeeds without any change. A policy for the name
// stays: RelayRoutePolicy ignores it while the name is not held, and it applies again if the same
// workspace reclaims the name.
base::Result<void> MemStore::ReleaseName(std::string_view account_id, std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  std::unique_lock lock(s_->mu);
  if (s_->HoldsNameLocked(account_id, name)) s_->DropNameLocked(name);
  return {};
}

std::optional<Account> MemStore::AccountForName(std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  std::shared_lock lock(s_->mu);
  auto it = s_->names.find(name);
  if (it == s_->names.end()) return std::nullopt;
  const Account* a = s_->FindAccountLocked(it->second);
  if (a == nullptr) return std::nullopt;
  return s_->SnapshotLocked(*a);
}

std::vector<std::string> MemStore::NamesForAccount(std::string_view account_id) {
  std::shared_lock lock(s_->mu);
  auto it = s_->names_by_account.find(account_id);
  if (it == s_->names_by_account.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

// Adds straight to the counter without a source id or ledger entry, so repeating the call counts
// the bytes again.
base::Result<void> MemStore::AddUsage(std::string_view account_id, std::string_view month,
                                      std::int64_t bytes) {
  const std::string key = UsageKey(account_id, month);
  std::unique_lock lock(s_->mu);
  std::int64_t& counter = s_->usage[key];
  counter = SaturatingAdd(counter, bytes);
  return {};
}

std::int64_t MemStore::UsageForMonth(std::string_view account_id, std::string_view month) {
  const std::string key = UsageKey(account_id, month);
  std::shared_lock lock(s_->mu);
  auto it = s_->usage.find(key);
  return it == s_->usage.end() ? 0 : it->second;
}

// The data live in this process, so there is no connection to test.
base::Result<void> MemStore::Ping(const base::Context&) { return {}; }

}  // namespace zolmer::account
