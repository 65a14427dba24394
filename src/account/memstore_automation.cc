// MemStore: service accounts and their tokens, idempotency reservations and break-glass requests.
#include <algorithm>
#include <mutex>

#include "account/errors.h"
#include "account/memstore_state.h"
#include "account/rules.h"
#include "base/strings.h"

namespace zolmer::account {

namespace audit = platform::audit;

namespace {

// Measured in bytes after trimming: 100 ASCII letters pass and 101 fail, and so do 51 two-byte
// UTF-8 characters, which take 102 bytes.
constexpr std::size_t kMaxServiceAccountName = 100;

// A service account of the workspace, or null.
const ServiceAccount* WorkspaceServiceAccountLocked(const MemStore::State& s,
                                                    std::string_view account_id,
                                                    std::string_view service_account_id) {
  // An unknown id and an id from another workspace give the same null, so callers cannot tell them
  // apart. The pointer leads into the map, so it may be used only while the caller holds the lock
  // and the entry stays in place.
  auto it = s.service_accounts.find(service_account_id);
  if (it == s.service_accounts.end() || it->second.account_id != account_id) return nullptr;
  return &it->second;
}

// Makes and stores a service token; nothing is stored when the random source fails.
base::Result<IssuedKey> IssueServiceTokenLocked(MemStore::State& s, std::string_view account_id,
                                                std::string_view service_account_id,
                                                std::string label, std::string rotated_from,
                                                std::vector<std::string> scopes,
                                                std::vector<std::string> networks,
                                                base::Time expires_at) {
  // Both random draws come before the map is touched. RotateServiceToken relies on this: if either
  // fails, the old token is still there and still the only one.
  auto raw = NewRawKey();
  if (!raw) return base::Fail(raw.error());
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  // Braced initialisers run in order, so LegacyScopeFor reads scopes before the later .scopes
  // entry moves the vector away. If the Key fields were reordered to put scopes first, the legacy
  // scope would be worked out from a moved-from vector.
  Key k{.id = *id,
        .account_id = std::string(account_id),
        .label = std::move(label),
        .scope = LegacyScopeFor(scopes),
        .prefix = raw->prefix,
        .hash = raw->hash,
        .created_at = s.Now(),
        .expires_at = expires_at,
        .service_account_id = std::string(service_account_id),
        .scopes = std::move(scopes),
        .allowed_cidrs = std::move(networks),
        .rotated_from = std::move(rotated_from)};
  // The map gets a copy because k itself is moved into the result next. Filing by hash makes
  // lookup by key digest direct, at the price of a scan when only the id is known.
  s.keys.emplace(k.hash, k);
  return IssuedKey{.raw = std::move(raw->raw), .key = std::move(k)};
}

}  // namespace

base::Result<ServiceAccount> MemStore::CreateServiceAccount(std::string_view account_id,
                                                            std::string_view name_in) {
  const std::string name(base::TrimSpace(name_in));
  if (name.empty() || name.size() > kMaxServiceAccountName) {
    return base::Fail(kInvalidTokenPolicy);
  }
  // The account check, the duplicate scan and the insert share one exclusive lock. If it were
  // released in between, two calls with the same name could both pass the scan.
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(account_id) == nullptr) return base::Fail(kNotFound);
  for (const auto& [id, sa] : s_->service_accounts) {
    // Case is ignored for ASCII letters, so "Deploy" clashes with "deploy" in one workspace, while
    // another workspace may use either. A disabled service account still holds its name, since the
    // flag is not looked at.
    if (sa.account_id == account_id && base::EqualFoldASCII(sa.name, name)) {
      return base::Fail(kNameTaken);
    }
  }
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  ServiceAccount sa{
      .id = *id, .account_id = std::string(account_id), .name = name, .created_at = s_->Now()};
  s_->service_accounts.emplace(sa.id, sa);
  return sa;
}

std::vector<ServiceAccount> MemStore::ServiceAccountsForAccount(std::string_view account_id) {
  std::vector<ServiceAccount> out;
  {
    // The inner block drops the lock before the sort, which works on copies only.
    std::shared_lock lock(s_->mu);
    for (const auto& [id, sa] : s_->service_accounts) {
      if (sa.account_id == account_id) out.push_back(sa);
    }
  }
  std::sort(out.begin(), out.end(), [](const ServiceAccount& a, const ServiceAccount& b) {
    // Ids are unique, so they settle ties between accounts created at the same instant and keep
    // the order the same from call to call.
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return out;
}

base::Result<IssuedKey> MemStore::IssueServiceToken(std::string_view account_id,
                                                    std::string_view service_account_id,
                                                    std::string_view label,
                                                    const std::vector<std::string>& scopes,
                                                    const std::vector<std::string>& allowed_cidrs,
                                                    base::Time expires_at) {
  // Checked first, so a bad policy is reported even when the service account does not exist.
  auto policy = NormalizeTokenPolicy(scopes, allowed_cidrs);
  if (!policy) return base::Fail(policy.error());
  std::unique_lock lock(s_->mu);
  const ServiceAccount* sa = WorkspaceServiceAccountLocked(*s_, account_id, service_account_id);
  if (sa == nullptr) return base::Fail(kNotFound);
  if (sa->disabled) return base::Fail(kServiceAccountDisabled);
  return IssueServiceTokenLocked(*s_, account_id, service_account_id,
                                 std::string(base::TrimSpace(label)), "", std::move(policy->scopes),
                                 std::move(policy->networks), expires_at);
}

base::Result<IssuedKey> MemStore::RotateServiceToken(std::string_view account_id,
                                                     std::string_view key_id) {
  std::unique_lock lock(s_->mu);
  // A scan, because the map is indexed by hash and not by id. An unknown id, a key of another
  // workspace and a key without a service account all end as kNotFound.
  auto old = std::find_if(s_->keys.begin(), s_->keys.end(), [&](const auto& entry) {
    const Key& k = entry.second;
    return k.id == key_id && k.account_id == account_id && !k.service_account_id.empty();
  });
  if (old == s_->keys.end()) return base::Fail(kNotFound);
  // A copy, not a reference: it stays valid whatever the insert below does to the map, and the
  // final erase does not read its argument out of the entry it destroys.
  const Key prev = old->second;
  const ServiceAccount* sa =
      WorkspaceServiceAccountLocked(*s_, account_id, prev.service_account_id);
  // A missing service account is reported as disabled here, whereas IssueServiceToken answers
  // kNotFound for it.
  if (sa == nullptr || sa->disabled) return base::Fail(kServiceAccountDisabled);
  // Label, scopes, networks and expiry carry over, so rotation does not extend a token's life: one
  // issued for 24 hours and rotated after 20 gives a token with 4 hours left. prev.id becomes
  // rotated_from, linking the new token to the old.
  auto issued = IssueServiceTokenLocked(*s_, account_id, prev.service_account_id, prev.label,
                                        prev.id, prev.scopes, prev.allowed_cidrs, prev.expires_at);
  if (!issued) return base::Fail(issued.error());
  // Removed only once the replacement is stored. Both steps run under the same exclusive lock, so
  // no reader sees the two tokens together or neither of them.
  s_->keys.erase(prev.hash);
  return issued;
}

base::Result<void> MemStore::DisableServiceAccount(std::string_view account_id,
                                                   std::string_view service_account_id) {
  std::unique_lock lock(s_->mu);
  auto it = s_->service_accounts.find(service_account_id);
  if (it == s_->service_accounts.end() || it->second.account_id != account_id) {
    return base::Fail(kNotFound);
  }
  // Only the flag changes; the record and its tokens stay in their maps. IssueServiceToken and
  // RotateServiceToken test this flag, and disabling twice succeeds both times.
  it->second.disabled = true;
  return {};
}

base::Result<IdempotencyBegin> MemStore::BeginIdempotency(std::string_view scope,
                                                          std::string_view key,
                                                          std::string_view request_hash) {
  const std::string k = JoinKey(scope, key);
  // Lookup and insert happen under one exclusive lock, so of two simultaneous calls with the same
  // key and hash, one gets started and the other kIdempotencyInProgress.
  std::unique_lock lock(s_->mu);
  auto it = s_->idempotency.find(k);
  if (it == s_->idempotency.end()) {
    IdempotencyRecord r{.request_hash = std::string(request_hash),
                        .status = std::string(kIdempotencyStarted)};
    s_->idempotency.emplace(k, r);
    return IdempotencyBegin{.record = std::move(r), .started = true};
  }
  const IdempotencyRecord& r = it->second;
  // The hash is compared before the status, so a changed payload is a conflict whether the first
  // request is running or done. After a start with hash A, a call with B conflicts; a call with A
  // is in progress until completion, then gets the stored answer.
  if (r.request_hash != request_hash) return base::Fail(kIdempotencyConflict);
  if (r.status != kIdempotencyCompleted) return base::Fail(kIdempotencyInProgress);
  return IdempotencyBegin{.record = r, .started = false};
}

base::Result<void> MemStore::CompleteIdempotency(std::string_view scope, std::string_view key,
                                                 std::string_view request_hash, int code,
                                                 std::string_view body) {
  const std::string k = JoinKey(scope, key);
  std::unique_lock lock(s_->mu);
  auto it = s_->idempotency.find(k);
  // A missing record counts as a conflict, so an answer cannot be stored without an earlier
  // BeginIdempotency.
  if (it == s_->idempotency.end() || it->second.request_hash != request_hash) {
    return base::Fail(kIdempotencyConflict);
  }
  it->second.status = kIdempotencyCompleted;
  it->second.code = code;
  it->second.body = body;
  return {};
}

base::Result<void> MemStore::FailIdempotency(std::string_view scope, std::string_view key,
                                             std::string_view request_hash) {
  const std::string k = JoinKey(scope, key);
  std::unique_lock lock(s_->mu);
  auto it = s_->idempotency.find(k);
  if (it == s_->idempotency.end() || it->second.request_hash != request_hash) {
    return base::Fail(kIdempotencyConflict);
  }
  // Erasing the record, instead of marking it failed, frees the key: the next BeginIdempotency
  // starts afresh, even with a different request hash.
  s_->idempotency.erase(it);
  return {};
}

base::Result<void> MemStore::CreateBreakGlass(const audit::BreakGlassRequest& r) {
  if (auto ok = audit::CheckNewBreakGlass(r); !ok) return base::Fail(ok.error());
  std::unique_lock lock(s_->mu);
  // Refusing an id already in use keeps a second create from replacing a request that may have
  // moved on since. An unknown account gets the same error.
  if (s_->FindAccountLocked(r.account_id) == nullptr || s_->break_glass.contains(r.id)) {
    return base::Fail(audit::kInvalidBreakGlass);
  }
  s_->break_glass.emplace(r.id, r);
  return {};
}

base::Result<audit::BreakGlassRequest> MemStore::BreakGlassByID(std::string_view id) {
  std::shared_lock lock(s_->mu);
  auto it = s_->break_glass.find(id);
  if (it == s_->break_glass.end()) return base::Fail(audit::kInvalidBreakGlass);
  return it->second;
}

base::Result<audit::BreakGlassRequest> MemStore::ApproveBreakGlass(std::string_view id,
                                                                   std::string_view approver,
                                                                   base::Time now) {
  std::unique_lock lock(s_->mu);
  auto it = s_->break_glass.find(id);
  if (it == s_->break_glass.end()) return base::Fail(audit::kInvalidBreakGlass);
  auto approved = audit::ApproveBreakGlassRequest(it->second, approver, now);
  if (!approved) return base::Fail(approved.error());
  // Written back only on success, so a refused approval leaves the stored request as it was. The
  // lock spans the read, the check and this write, so a second approver is judged against the
  // first one's result.
  it->second = *approved;
  return approved;
}

base::Result<audit::BreakGlassRequest> MemStore::ExecuteBreakGlass(std::string_view id,
                                                                   std::string_view executor,
                                                                   base::Time now) {
  std::unique_lock lock(s_->mu);
  auto it = s_->break_glass.find(id);
  if (it == s_->break_glass.end()) return base::Fail(audit::kInvalidBreakGlass);
  // Judged against the record as it stands under the exclusive lock: of two simultaneous
  // executions, the second one sees what the first stored.
  auto executed = audit::ExecuteBreakGlassRequest(it->second, executor, now);
  if (!executed) return base::Fail(executed.error());
  it->second = *executed;
  return executed;
}

}  // namespace zolmer::account
