// MemStore: privacy jobs (a copy of a workspace's data, or its deletion) and the export document.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "account/errors.h"
#include "account/memstore_state.h"
#include "account/rules.h"
#include "base/json.h"

namespace zolmer::account {

namespace {

// How long an export can be downloaded after it was requested, and how long a deletion job's
// record is meant to be kept.
constexpr base::Duration kExportWindow = std::chrono::hours(24);
constexpr base::Duration kDeletionRecordLife = std::chrono::hours(24 * 30);

using base::OrderedJson;

// The document's times all pass through here, so they share one format. Callers do not test for an
// unset time first, so such a field is still written as a string and its key is not left out.
std::string TimeText(base::Time t) { return base::FormatRFC3339Nano(t); }

// A list as the document writes it: null when it has no entries.
OrderedJson ListOrNull(OrderedJson list) {
  // A reader of the document must accept both forms: a list with one entry stays an array of one,
  // and an empty list becomes null.
  return list.empty() ? OrderedJson(nullptr) : std::move(list);
}

// Keeps the order of the vector: "a", "b" gives ["a","b"], and an empty vector gives null.
OrderedJson Strings(const std::vector<std::string>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : v) out.push_back(s);
  return ListOrNull(std::move(out));
}

// Objects of the document are written with their keys in ascending byte order; the functions
// below insert them in that order.

OrderedJson AccountObject(const Account& stored, const Account& effective) {
  OrderedJson o = OrderedJson::object();
  o["activatedAt"] = TimeText(stored.activated_at);
  o["createdAt"] = TimeText(stored.created_at);
  o["email"] = stored.email;
  o["emailVerifiedAt"] = TimeText(stored.email_verified_at);
  o["id"] = stored.id;
  // The plan alone is taken from the effective copy, so the document shows what the workspace's
  // subscription gives it at that moment, even where the stored plan differs.
  o["plan"] = effective.plan_name;
  o["slug"] = stored.slug;
  return o;
}

// Fields are picked one by one, so a field added to Key stays out of the document until it is
// written here. It must go in at its place in the byte order, where "scope" comes before "scopes"
// because a prefix sorts first.
OrderedJson KeyObject(const Key& k) {
  OrderedJson o = OrderedJson::object();
  o["createdAt"] = TimeText(k.created_at);
  o["expiresAt"] = TimeText(k.expires_at);
  o["id"] = k.id;
  o["label"] = k.label;
  o["lastUsedAt"] = TimeText(k.last_used_at);
  o["prefix"] = k.prefix;
  o["scope"] = k.scope;
  o["scopes"] = Strings(k.scopes);
  return o;
}

OrderedJson DomainObject(const Domain& d) {
  OrderedJson o = OrderedJson::object();
  o["createdAt"] = TimeText(d.created_at);
  o["host"] = d.host;
  o["id"] = d.id;
  o["route"] = d.route;
  o["status"] = d.status;
  o["verifiedAt"] = TimeText(d.verified_at);
  return o;
}

// Only whether protections are set: never a user name, hash, secret or header rule.
OrderedJson PolicyObject(const RoutePolicy& p) {
  OrderedJson o = OrderedJson::object();
  // A boolean stands in for the hash itself: set means the hash is not empty.
  o["basicAuth"] = !p.basic_hash.empty();
  o["ipAllow"] = Strings(p.ip_allow);
  o["ipDeny"] = Strings(p.ip_deny);
  o["name"] = p.name;
  o["oidcEnabled"] = p.oidc.On();
  o["rateLimitRPM"] = p.rate_limit_rpm;
  o["webhookProvider"] = p.webhook_provider;
  return o;
}

OrderedJson MemberObject(const Member& m) {
  OrderedJson o = OrderedJson::object();
  o["createdAt"] = TimeText(m.created_at);
  o["email"] = m.email;
  o["id"] = m.id;
  o["role"] = m.role;
  o["status"] = m.status;
  return o;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The export document (schema version 1) of the workspace as it is now: one consistent snapshot,
// since the caller holds the lock.
base::Result<std::string> ExportLocked(const MemStore::State& s, std::string_view account_id,
                                       base::Time now) {
  // A pending job can outlive its workspace, because job records survive a deletion. An export
  // picked up after that ends here, and its job is marked failed.
  const Account* stored = s.FindAccountLocked(account_id);
  if (stored == nullptr) return base::Fail(kNotFound);
  const std::string id = stored->id;

  // Pointers are enough for the lists below: the lock is held throughout and nothing is added to
  // or removed from the maps meanwhile.
  std::vector<const Key*> keys;
  for (const auto& [hash, k] : s.keys) {
    if (k.account_id == id) keys.push_back(&k);
  }
  // Sorting makes the document independent of the map's own order. Ids compare as text, so "k10"
  // comes before "k9".
  std::sort(keys.begin(), keys.end(), [](const Key* a, const Key* b) { return a->id < b->id; });
  OrderedJson key_list = OrderedJson::array();
  for (const Key* k : keys) key_list.push_back(KeyObject(*k));

  std::vector<const Domain*> domains;
  for (const auto& [domain_id, d] : s.domains) {
    if (d.account_id == id) domains.push_back(&d);
  }
  std::sort(domains.begin(), domains.end(),
            [](const Domain* a, const Domain* b) { return a->id < b->id; });
  OrderedJson domain_list = OrderedJson::array();
  for (const Domain* d : domains) domain_list.push_back(DomainObject(*d));

  // Ownership is kept apart from the policy, so the walk goes over the owners and looks each
  // policy up by name. The ordered map sorts by name, which replaces the sort used for the other
  // lists.
  std::map<std::string, const RoutePolicy*> policies;
  for (const auto& [name, owner] : s.policy_owner) {
    if (owner != id) continue;
    if (auto p = s.policies.find(name); p != s.policies.end()) policies.emplace(name, &p->second);
  }
  OrderedJson policy_list = OrderedJson::array();
  for (const auto& [name, p] : policies) policy_list.push_back(PolicyObject(*p));

  std::vector<const Member*> members;
  for (const auto& [member_id, m] : s.members) {
    if (m.account_id == id) members.push_back(&m);
  }
  std::sort(members.begin(), members.end(),
            [](const Member* a, const Member* b) { return a->id < b->id; });
  OrderedJson member_list = OrderedJson::array();
  for (const Member* m : members) member_list.push_back(MemberObject(*m));

  // Audit events keep the field order of their own JSON form.
  OrderedJson audit_list = OrderedJson::array();
  // Events are taken in stored order, oldest first, so a reader can follow the chain starting from
  // auditAnchor. A workspace without events has no entry, and its list is written as null.
  if (auto it = s.audit.find(id); it != s.audit.end()) {
    for (const AuditEvent& e : it->second) {
      // Parsing puts the event into the document as an object instead of a quoted string. With
      // exceptions turned off, bad text gives a discarded value, and one such event fails the
      // whole export instead of leaving a gap in the chain.
      OrderedJson event = OrderedJson::parse(AuditEventToJson(e), nullptr, false);
      if (event.is_discarded()) return base::Fail("account: audit event cannot be exported");
      audit_list.push_back(std::move(event));
    }
  }
  // Stays empty when the workspace has no anchor, and the document then has "" for auditAnchor.
  std::string anchor;
  if (auto it = s.audit_anchors.find(id); it != s.audit_anchors.end()) anchor = it->second;

  std::map<std::string, std::int64_t> usage;
  // With an empty month the key is just the workspace's prefix. For id "a1" it is "a1|", so
  // "a1|2025-03" matches and gives month "2025-03", while "a10|2025-03" does not match because of
  // the bar.
  const std::string usage_prefix = UsageKey(id, "");
  for (const auto& [key, bytes] : s.usage) {
    // The key must be longer than the prefix, so an entry with an empty month is passed over.
    if (key.size() > usage_prefix.size() && HasPrefix(key, usage_prefix)) {
      usage.emplace(key.substr(usage_prefix.size()), bytes);
    }
  }
  // Months come out of the ordered map ascending. Without any usage this stays an empty object,
  // not null as the lists do.
  OrderedJson usage_object = OrderedJson::object();
  for (const auto& [month, bytes] : usage) usage_object[month] = bytes;

  OrderedJson doc = OrderedJson::object();
  doc["account"] = AccountObject(*stored, s.SnapshotLocked(*stored));
  doc["audit"] = ListOrNull(std::move(audit_list));
  doc["auditAnchor"] = anchor;
  doc["domains"] = ListOrNull(std::move(domain_list));
  doc["exportedAt"] = TimeText(now);
  // Written as an empty array in each export, not null, because it does not go through ListOrNull.
  doc["inspectorMetadata"] = OrderedJson::array();
  doc["keys"] = ListOrNull(std::move(key_list));
  doc["members"] = ListOrNull(std::move(member_list));
  doc["policies"] = ListOrNull(std::move(policy_list));
  doc["schemaVersion"] = 1;
  doc["usage"] = std::move(usage_object);
  return base::JsonEncode(doc);
}

}  // namespace

// Sign-on settings are keyed by workspace and need one lookup; the other maps are keyed
// differently and are scanned in full. account_id is read until the last loop, so it must not
// point into an entry erased here. A job record's own account_id is fine, since those records
// stay.
void MemStore::State::DropWorkspacePlatformDataLocked(std::string_view account_id) {
  if (auto it = oidc_configs.find(account_id); it != oidc_configs.end()) oidc_configs.erase(it);
  std::erase_if(oidc_ceremonies,
                [&](const auto& entry) { return entry.second.account_id == account_id; });
  std::erase_if(route_leases,
                [&](const auto& entry) { return entry.second.account_id == account_id; });
  std::erase_if(tcp_leases,
                [&](const auto& entry) { return entry.second.account_id == account_id; });
  std::erase_if(webhook_endpoints,
                [&](const auto& entry) { return entry.second.account_id == account_id; });
  std::erase_if(webhook_deliveries,
                [&](const auto& entry) { return entry.second.account_id == account_id; });
  // The job records stay so their status can still be read; the documents, a copy of the
  // workspace's data, go with the workspace.
  for (const auto& [job_id, job] : privacy_jobs) {
    // The loop walks the jobs and erases from the other map, so its iterator stays valid. Jobs
    // without a document are simply a no-op.
    if (job.account_id == account_id) privacy_artifacts.erase(job_id);
  }
}

// Only records the request as pending; the work happens later in ProcessNextPrivacyJob. The
// returned id is what the status and download methods take.
base::Result<account::PrivacyJob> MemStore::RequestPrivacyJob(const base::Context&,
                                                              std::string_view account_id,
                                                              std::string_view kind) {
  if (kind != kPrivacyExport && kind != kPrivacyDelete) return base::Fail(kNotFound);
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(account_id) == nullptr) return base::Fail(kNotFound);
  // A failure to make an id returns before anything is stored.
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  const base::Time now = s_->Now();
  // An export requested on 1 March at 10:00 gets 2 March at 10:00 as its expiry; a deletion
  // requested then gets 31 March at 10:00. The window runs from the request, so time spent pending
  // counts against it.
  account::PrivacyJob job{
      .id = std::move(*id),
      .account_id = std::string(account_id),
      .kind = std::string(kind),
      .status = std::string(kPrivacyPending),
      .requested_at = now,
      .expires_at = now + (kind == kPrivacyExport ? kExportWindow : kDeletionRecordLife)};
  // Stores a copy, since the same job is returned to the caller.
  s_->privacy_jobs.emplace(job.id, job);
  return job;
}

// Handles at most one job per call. An empty queue returns kNoPrivacyJob, while a job that failed
// returns its own error, so a caller draining the queue must tell the two apart.
base::Result<void> MemStore::ProcessNextPrivacyJob(const base::Context&, base::Time now) {
  std::unique_lock lock(s_->mu);
  account::PrivacyJob* job = nullptr;
  for (auto& [id, j] : s_->privacy_jobs) {
    if (j.status != kPrivacyPending) continue;
    // Picks the oldest request and breaks ties by the lower id, whatever the map's order: of "b"
    // and "a", both requested at 10:00, "a" runs first.
    if (job == nullptr || j.requested_at < job->requested_at ||
        (j.requested_at == job->requested_at && j.id < job->id)) {
      job = &j;
    }
  }
  if (job == nullptr) return base::Fail(kNoPrivacyJob);
  // Readers do not see this status on the normal path, because the exclusive lock is held until
  // the final one is set.
  job->status = kPrivacyRunning;
  ++job->attempts;

  // A job runs once: whatever happens, it ends completed or failed, never pending again.
  base::Result<void> outcome;
  if (job->kind == kPrivacyExport) {
    auto doc = ExportLocked(*s_, job->account_id, now);
    if (doc) {
      // Stored under the job's id and before the job becomes completed, which is the status
      // PrivacyExportArtifact asks for.
      s_->privacy_artifacts.insert_or_assign(job->id, std::move(*doc));
    } else {
      outcome = base::Fail(doc.error());
    }
  } else if (!s_->DeleteAccountLocked(job->account_id)) {
    // The deletion runs under the same exclusive lock as the pick, so nobody sees the workspace
    // half gone.
    outcome = base::Fail(kNotFound);
  }
  // job still points into privacy_jobs here, so DeleteAccountLocked must leave the job records in
  // place.
  if (outcome) {
    job->status = kPrivacyCompleted;
    // Set on success only, from the caller's time, which is also the document's exportedAt. The
    // request and expiry times come from the store's clock.
    job->completed_at = now;
  } else {
    job->status = kPrivacyFailed;
    // The full text stays in the stored record; both status methods leave it out of what they
    // return.
    job->error = outcome.error().message();
  }
  return outcome;
}

base::Result<account::PrivacyJob> MemStore::PrivacyJob(const base::Context&,
                                                       std::string_view account_id,
                                                       std::string_view job_id) {
  std::shared_lock lock(s_->mu);
  auto it = s_->privacy_jobs.find(job_id);
  // A job of another workspace gives the same answer as an unknown id, so the caller cannot learn
  // that it exists.
  if (it == s_->privacy_jobs.end() || it->second.account_id != account_id) {
    return base::Fail(kNotFound);
  }
  // The error is cleared in a copy: the lock is shared, so the stored record must not be changed.
  account::PrivacyJob job = it->second;
  job.error.clear();
  return job;
}

base::Result<account::PrivacyJob> MemStore::PublicPrivacyJob(const base::Context&,
                                                             std::string_view job_id) {
  std::shared_lock lock(s_->mu);
  auto it = s_->privacy_jobs.find(job_id);
  if (it == s_->privacy_jobs.end()) return base::Fail(kNotFound);
  // The result is built field by field, not copied and then blanked, so a field added to the job
  // later stays hidden until it is named here.
  const account::PrivacyJob& j = it->second;
  // Reached by job id without a session: no workspace id, error text or attempt count.
  return account::PrivacyJob{.id = j.id,
                             .kind = j.kind,
                             .status = j.status,
                             .requested_at = j.requested_at,
                             .completed_at = j.completed_at,
                             .expires_at = j.expires_at};
}

base::Result<std::string> MemStore::PrivacyExportArtifact(const base::Context&,
                                                          std::string_view account_id,
                                                          std::string_view job_id) {
  std::shared_lock lock(s_->mu);
  auto it = s_->privacy_jobs.find(job_id);
  if (it == s_->privacy_jobs.end()) return base::Fail(kNotFound);
  const account::PrivacyJob& j = it->second;
  // Each refusal gives the same kNotFound, whether the job is foreign, a deletion, unfinished or
  // expired. The expiry moment itself still counts as inside the window: with expiry at 10:00:00,
  // a download at exactly 10:00:00 works and one just after it does not.
  if (j.account_id != account_id || j.kind != kPrivacyExport || j.status != kPrivacyCompleted ||
      s_->Now().After(j.expires_at)) {
    return base::Fail(kNotFound);
  }
  auto doc = s_->privacy_artifacts.find(job_id);
  // A completed export can lack its document, since deleting the workspace erases the document but
  // keeps the job.
  if (doc == s_->privacy_artifacts.end()) return base::Fail(kNotFound);
  // The document is copied while the lock is held, so a later deletion does not affect the
  // caller's text.
  return doc->second;
}

}  // namespace zolmer::account
