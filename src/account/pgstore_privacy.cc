// PgStore: privacy jobs (an export of a workspace's data, or its deletion), the worker's claim and
// run of one job, and the deletion ledger that carries tombstones across a database restore.
// Workers in any number of processes share the queue: a claim locks one due row with SKIP LOCKED
// and commits at once, and a run holds a transaction of its own.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_accounts.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "account/sha256.h"
#include "base/utf8.h"

namespace zolmer::account {
namespace {

using pgsql::Bindable;
using pgsql::Text;

constexpr base::Duration kExportWindow = std::chrono::hours(24);
constexpr base::Duration kDeletionJobLife = std::chrono::hours(24 * 30);
constexpr base::Duration kTombstoneLife = std::chrono::hours(24 * 400);
// A run whose worker died is taken again once it started this long ago.
constexpr base::Duration kStaleRun = std::chrono::minutes(30);
constexpr std::int64_t kMaxAttempts = 5;
constexpr std::size_t kMaxErrorText = 500;
constexpr std::string_view kSealedPrefix = "enc:";

std::string ExportLabel(std::string_view job_id) {
  return fmt::format("privacy-export:{}", job_id);
}
std::string DeletionLabel(std::string_view job_id) {
  return fmt::format("privacy-deletion:{}", job_id);
}

// The database keeps microseconds; every time compared or stored here is cut to them first.
base::Time Micros(base::Time t) { return t.Truncate(std::chrono::microseconds(1)); }

// id, account_id, kind, status, error, attempts, requested_at, completed_at, expires_at.
constexpr std::string_view kJobColumns =
    "id, account_id, kind, status, error, attempts, requested_at, completed_at, expires_at";

base::Result<PrivacyJob> ScanPrivacyJob(const PgRows& rows, int r) {
  PrivacyJob job{.id = rows.Str(r, 0),
                 .account_id = rows.Str(r, 1),
                 .kind = rows.Str(r, 2),
                 .status = rows.Str(r, 3),
                 .error = rows.Str(r, 4)};
  auto attempts = rows.Int(r, 5);
  if (!attempts) return base::Fail(attempts.error());
  job.attempts = *attempts;
  base::Time* times[] = {&job.requested_at, &job.completed_at, &job.expires_at};
  for (int i = 0; i < 3; ++i) {
    auto t = pgsql::ReadTime(rows, r, 6 + i);
    if (!t) return base::Fail(t.error());
    *times[i] = *t;
  }
  return job;
}

// A failure as the job row keeps it: valid UTF-8 without NUL (the server refuses anything else,
// and a refused update would leave the job "running" with its failure lost), cut at a character
// boundary within the column's limit.
std::string FailureText(std::string_view message) {
  std::string text = base::ToValidUTF8(message);
  std::erase(text, '\0');
  return std::string(base::CutUTF8(text, kMaxErrorText));
}

// The export document, built by the server as one jsonb value ($1 the workspace, $2 the worker's
// time). Secret material never enters it: no key, password or basic-auth hash, no webhook
// secret, no sign-on settings beyond whether they are set.
std::string ExportSQL() {
  return fmt::format(
      "SELECT jsonb_build_object("
      "'schemaVersion', 2, "
      "'exportedAt', $2::timestamptz, "
      "'account', jsonb_build_object('id', a.id, 'email', a.email, 'slug', a.slug, "
      "'plan', {plan}, 'suspended', a.suspended, 'createdAt', a.created_at, "
      "'emailVerifiedAt', a.email_verified_at, 'activatedAt', a.activated_at), "
      "'keys', COALESCE((SELECT jsonb_agg(jsonb_build_object('id', k.id, 'label', k.label, "
      "'scope', k.scope, 'scopes', k.scopes, 'prefix', k.prefix, 'createdAt', k.created_at, "
      "'lastUsedAt', k.last_used_at, 'expiresAt', k.expires_at) ORDER BY k.created_at, k.id) "
      "FROM api_keys k WHERE k.account_id = a.id), '[]'::jsonb), "
      "'domains', COALESCE((SELECT jsonb_agg(jsonb_build_object('id', d.id, 'host', d.host, "
      "'route', d.route, 'status', d.status, 'createdAt', d.created_at, "
      "'verifiedAt', d.verified_at) ORDER BY d.created_at, d.id) "
      "FROM domains d WHERE d.account_id = a.id), '[]'::jsonb), "
      "'policies', COALESCE((SELECT jsonb_agg(jsonb_build_object('name', p.name, "
      "'basicAuth', p.basic_hash <> '', 'ipAllow', p.ip_allow, 'ipDeny', p.ip_deny, "
      "'rateLimitRPM', p.rate_limit_rpm, 'webhookProvider', p.webhook_provider, "
      "'oidcEnabled', p.oidc_config <> '') ORDER BY p.name) "
      "FROM route_policies p WHERE p.account_id = a.id), '[]'::jsonb), "
      "'members', COALESCE((SELECT jsonb_agg(jsonb_build_object('id', m.id, 'email', m.email, "
      "'role', m.role, 'status', m.status, 'createdAt', m.created_at) "
      "ORDER BY m.created_at, m.id) FROM members m WHERE m.account_id = a.id), '[]'::jsonb), "
      "'sessions', COALESCE((SELECT jsonb_agg(jsonb_build_object('id', s.id, "
      "'createdAt', s.created_at, 'lastSeenAt', s.last_seen_at, 'expiresAt', s.expires_at, "
      "'ipAddress', s.ip_address, 'userAgent', s.user_agent) ORDER BY s.created_at, s.id) "
      "FROM sessions s WHERE s.account_id = a.id), '[]'::jsonb), "
      "'usage', COALESCE((SELECT jsonb_object_agg(u.month, u.bytes) "
      "FROM usage u WHERE u.account_id = a.id), '{{}}'::jsonb), "
      "'subscriptions', COALESCE((SELECT jsonb_agg(to_jsonb(b) ORDER BY b.product) "
      "FROM billing_subscriptions b WHERE b.account_id = a.id), '[]'::jsonb), "
      "'inspectorMetadata', COALESCE((SELECT jsonb_agg(jsonb_build_object('id', i.id, "
      "'name', i.name, 'route', i.route, 'host', i.host, 'at', i.at, 'method', i.method, "
      "'path', i.path, 'status', i.status, 'durationMs', i.duration_ms, "
      "'remoteIp', i.remote_ip, 'websocket', i.websocket, 'replayed', i.replayed, "
      "'expiresAt', i.expires_at) ORDER BY i.at, i.id) FROM inspector_metadata i "
      "WHERE i.account_id = a.id AND i.expires_at > $2::timestamptz), '[]'::jsonb), "
      "'mailboxes', COALESCE((SELECT jsonb_agg(jsonb_build_object('id', x.id, "
      "'creatorIdentityId', x.creator_identity_id, "
      "'creatorServiceAccountId', x.creator_service_account_id, 'address', x.address, "
      "'visibility', x.visibility, 'status', x.status, 'createdAt', x.created_at, "
      "'expiresAt', x.expires_at, 'deletedAt', x.deleted_at) ORDER BY x.created_at, x.id) "
      "FROM mailboxes x WHERE x.account_id = a.id), '[]'::jsonb), "
      "'mailMessages', COALESCE((SELECT jsonb_agg(jsonb_build_object('id', y.id, "
      "'mailboxId', y.mailbox_id, 'envelopeSender', y.envelope_sender, "
      "'envelopeRecipient', y.envelope_recipient, 'subject', y.subject, "
      "'textBody', y.text_body, 'hasHtml', y.has_html, "
      "'attachmentCount', y.attachment_count, 'sizeBytes', y.size_bytes, "
      "'receivedAt', y.received_at, 'expiresAt', y.expires_at) ORDER BY y.received_at, y.id) "
      "FROM mail_messages y WHERE y.account_id = a.id), '[]'::jsonb), "
      "'auditAnchor', COALESCE((SELECT encode(c.root_hash, 'hex') FROM audit_chain_anchors c "
      "WHERE c.account_id = a.id), ''), "
      "'audit', COALESCE((SELECT jsonb_agg(jsonb_build_object('id', e.id, "
      "'accountId', e.account_id, 'at', e.at, 'actor', e.actor, 'action', e.action, "
      "'target', e.target, 'ip', e.ip, 'detail', e.detail, "
      "'prevHash', encode(e.prev_hash, 'hex'), 'eventHash', encode(e.event_hash, 'hex')) "
      "ORDER BY e.at, e.id) FROM audit_events e WHERE e.account_id = a.id), '[]'::jsonb)"
      ")::text FROM accounts a WHERE a.id = $1",
      fmt::arg("plan", pgsql::EffectivePlanSQL("a", 2)));
}

// Deletes the workspace's row, and with it by cascade every row that refers to it, then the
// people whose sign-in data belonged to it alone: its owner, its members and its linked
// identities, unless they own or belong to another workspace. Answers whether the row existed.
// Copies of the workspace's data that outlive its row (finished exports) are emptied.
base::Result<bool> DeleteWorkspace(PgTx& tx, const base::Context& ctx, std::string_view id) {
  static const std::string kIdentities =
      "SELECT identity_id FROM accounts WHERE id = $1 "
      "UNION SELECT identity_id FROM members WHERE account_id = $1 "
      "UNION SELECT identity_id FROM account_identities WHERE account_id = $1";
  auto found = tx.Exec(ctx, kIdentities, {Text(id)});
  if (!found) return base::Fail(found.error());
  std::vector<std::string> identities;
  for (int r = 0; r < found->Size(); ++r) {
    if (!found->IsNull(r, 0) && !found->Text(r, 0).empty()) identities.push_back(found->Str(r, 0));
  }
  auto deleted = tx.Exec(ctx, "DELETE FROM accounts WHERE id = $1", {Text(id)});
  if (!deleted) return base::Fail(deleted.error());
  if (!identities.empty()) {
    // Locking the identities first makes a link another workspace adds at this moment wait, so
    // the check below sees it.
    static const std::string kLock =
        "SELECT id FROM identities WHERE id = ANY($1::text[]) ORDER BY id FOR UPDATE";
    static const std::string kOrphans =
        "DELETE FROM identities i WHERE i.id = ANY($1::text[]) "
        "AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.identity_id = i.id) "
        "AND NOT EXISTS (SELECT 1 FROM members m WHERE m.identity_id = i.id) "
        "AND NOT EXISTS (SELECT 1 FROM account_identities l WHERE l.identity_id = i.id)";
    const PgParams ids = {pgsql::TextArray(identities)};
    if (auto r = tx.Exec(ctx, kLock, ids); !r) return base::Fail(r.error());
    if (auto r = tx.Exec(ctx, kOrphans, ids); !r) return base::Fail(r.error());
  }
  auto emptied = tx.Exec(ctx,
                         "UPDATE privacy_jobs SET artifact = '' "
                         "WHERE account_id = $1 AND artifact <> ''",
                         {Text(id)});
  if (!emptied) return base::Fail(emptied.error());
  return deleted->Affected() > 0;
}

struct ClaimedJob {
  std::string id;
  std::string account_id;
  std::string kind;
  std::int64_t attempts = 0;
};

// Runs one claimed job in a transaction of its own; the job row is completed inside it.
base::Result<void> ProcessPrivacyJob(PgStore& store, const base::Context& ctx, base::Time now,
                                     const ClaimedJob& job) {
  auto tx = store.pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (job.kind == kPrivacyExport) {
    static const std::string kSql = ExportSQL();
    auto doc = tx->Exec(ctx, kSql, {Text(job.account_id), pgsql::Time(now)});
    if (!doc) return base::Fail(doc.error());
    if (doc->Size() == 0) return base::Fail(kNotFound);
    auto sealed = store.secrets().Encrypt(doc->Text(0, 0), ExportLabel(job.id));
    if (!sealed) return base::Fail(sealed.error());
    auto done = tx->Exec(ctx,
                         "UPDATE privacy_jobs SET status = 'completed', artifact = $2, "
                         "completed_at = $3, started_at = NULL WHERE id = $1",
                         {Text(job.id), Text(*sealed), pgsql::Time(now)});
    if (!done) return base::Fail(done.error());
    return tx->Commit(ctx);
  }

  auto sealed = store.secrets().Encrypt(job.account_id, DeletionLabel(job.id));
  if (!sealed) return base::Fail(sealed.error());
  auto tombstone = tx->Exec(ctx,
                            "INSERT INTO privacy_deletion_ledger (job_id, encrypted_account_id, "
                            "account_fingerprint, completed_at, expires_at) "
                            "VALUES ($1, $2, decode($3, 'hex'), $4, $5) "
                            "ON CONFLICT (job_id) DO NOTHING",
                            {Text(job.id), Text(*sealed), Text(Sha256Hex(job.account_id)),
                             pgsql::Time(now), pgsql::Time(now + kTombstoneLife)});
  if (!tombstone) return base::Fail(tombstone.error());
  auto deleted = DeleteWorkspace(*tx, ctx, job.account_id);
  if (!deleted) return base::Fail(deleted.error());
  if (!*deleted) return base::Fail(kNotFound);  // the tombstone is rolled back with the rest
  auto done = tx->Exec(ctx,
                       "UPDATE privacy_jobs SET status = 'completed', completed_at = $2, "
                       "started_at = NULL WHERE id = $1",
                       {Text(job.id), pgsql::Time(now)});
  if (!done) return base::Fail(done.error());
  return tx->Commit(ctx);
}

}  // namespace

base::Result<account::PrivacyJob> PgStore::RequestPrivacyJob(const base::Context& ctx,
                                                             std::string_view account_id,
                                                             std::string_view kind) {
  if (kind != kPrivacyExport && kind != kPrivacyDelete) return base::Fail(kNotFound);
  if (!Bindable(account_id)) return base::Fail(kNotFound);
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  const base::Time now = Now();
  const base::Time expires = now + (kind == kPrivacyExport ? kExportWindow : kDeletionJobLife);
  // The store clock, not the server's, decides when the job is due.
  static const std::string kSql =
      "INSERT INTO privacy_jobs (id, account_id, kind, status, requested_at, next_attempt, "
      "expires_at) SELECT $1, a.id, $3, 'pending', $4, $4, $5 FROM accounts a WHERE a.id = $2 "
      "RETURNING requested_at, expires_at";
  auto rows = pool().Exec(
      ctx, kSql, {Text(*id), Text(account_id), Text(kind), pgsql::Time(now), pgsql::Time(expires)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  auto requested = pgsql::ReadTime(*rows, 0, 0);
  if (!requested) return base::Fail(requested.error());
  auto expires_at = pgsql::ReadTime(*rows, 0, 1);
  if (!expires_at) return base::Fail(expires_at.error());
  return account::PrivacyJob{.id = std::move(*id),
                             .account_id = std::string(account_id),
                             .kind = std::string(kind),
                             .status = std::string(kPrivacyPending),
                             .requested_at = *requested,
                             .expires_at = *expires_at};
}

base::Result<void> PgStore::ProcessNextPrivacyJob(const base::Context& ctx, base::Time now) {
  now = Micros(now);
  ClaimedJob job;
  {
    auto tx = pool().Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    static const std::string kClaim =
        "SELECT id, account_id, kind, attempts FROM privacy_jobs "
        "WHERE (status = 'pending' AND next_attempt <= $1) "
        "OR (status = 'running' AND started_at < $2) "
        "ORDER BY next_attempt, requested_at LIMIT 1 FOR UPDATE SKIP LOCKED";
    auto due = tx->Exec(ctx, kClaim, {pgsql::Time(now), pgsql::Time(now - kStaleRun)});
    if (!due) return base::Fail(due.error());
    if (due->Size() == 0) return base::Fail(kNoPrivacyJob);
    job = ClaimedJob{.id = due->Str(0, 0), .account_id = due->Str(0, 1), .kind = due->Str(0, 2)};
    auto before = due->Int(0, 3);
    if (!before) return base::Fail(before.error());
    // Only a run abandoned on its last attempt gets here with every attempt spent: a job that
    // takes its worker down with it (memory exhausted, say) fails instead of being taken again
    // every half hour for ever.
    if (*before >= kMaxAttempts) {
      const std::string why = "the run was abandoned on its last attempt";
      auto failed = tx->Exec(ctx,
                             "UPDATE privacy_jobs SET status = 'failed', error = $2, "
                             "started_at = NULL WHERE id = $1",
                             {Text(job.id), Text(why)});
      if (!failed) return base::Fail(failed.error());
      if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
      return base::Fail(fmt::format("privacy job {} attempt {}: {}", job.id, *before, why));
    }
    auto claimed = tx->Exec(ctx,
                            "UPDATE privacy_jobs SET status = 'running', "
                            "attempts = attempts + 1, started_at = $2, error = '' "
                            "WHERE id = $1 RETURNING attempts",
                            {Text(job.id), pgsql::Time(now)});
    if (!claimed) return base::Fail(claimed.error());
    if (claimed->Size() != 1) return base::Fail("account: privacy job claim lost");
    auto attempts = claimed->Int(0, 0);
    if (!attempts) return base::Fail(attempts.error());
    job.attempts = *attempts;
    // The claim is durable before the work starts.
    if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
  }

  auto run = ProcessPrivacyJob(*this, ctx, now, job);
  if (run) return {};

  const std::int64_t n = job.attempts;
  const int exponent = static_cast<int>(std::min<std::int64_t>(n - 1, 6));
  const base::Time next = now + std::chrono::minutes(std::int64_t{1} << exponent);
  // Recorded even when the caller's context has ended; the statement timeout still bounds it.
  auto recorded =
      pool().Exec(base::Context::Background(),
                  "UPDATE privacy_jobs SET status = $2, error = $3, next_attempt = $4, "
                  "started_at = NULL WHERE id = $1",
                  {Text(job.id), Text(n < kMaxAttempts ? kPrivacyPending : kPrivacyFailed),
                   Text(FailureText(run.error().message())), pgsql::Time(next)});
  std::string message =
      fmt::format("privacy job {} attempt {}: {}", job.id, n, run.error().message());
  if (!recorded) message += "\n" + recorded.error().message();
  return base::Fail(base::Error::Wrap(std::move(message), run.error()));
}

base::Result<account::PrivacyJob> PgStore::PrivacyJob(const base::Context& ctx,
                                                      std::string_view account_id,
                                                      std::string_view job_id) {
  if (!Bindable(account_id) || !Bindable(job_id)) return base::Fail(kNotFound);
  static const std::string kSql =
      fmt::format("SELECT {} FROM privacy_jobs WHERE id = $1 AND account_id = $2", kJobColumns);
  auto rows = pool().Exec(ctx, kSql, {Text(job_id), Text(account_id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  return ScanPrivacyJob(*rows, 0);
}

base::Result<account::PrivacyJob> PgStore::PublicPrivacyJob(const base::Context& ctx,
                                                            std::string_view job_id) {
  if (!Bindable(job_id)) return base::Fail(kNotFound);
  static const std::string kSql =
      fmt::format("SELECT {} FROM privacy_jobs WHERE id = $1", kJobColumns);
  auto rows = pool().Exec(ctx, kSql, {Text(job_id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  auto job = ScanPrivacyJob(*rows, 0);
  if (!job) return base::Fail(job.error());
  // Reached with nothing but the job id: neither the workspace nor the failure text.
  job->account_id.clear();
  job->error.clear();
  return job;
}

base::Result<std::string> PgStore::PrivacyExportArtifact(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view job_id) {
  if (!Bindable(account_id) || !Bindable(job_id)) return base::Fail(kNotFound);
  static const std::string kSql =
      "SELECT artifact FROM privacy_jobs WHERE id = $1 AND account_id = $2 AND kind = 'export' "
      "AND status = 'completed' AND expires_at >= $3 AND artifact <> ''";
  auto rows = pool().Exec(ctx, kSql, {Text(job_id), Text(account_id), pgsql::Time(Now())});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  auto opened = secrets().Decrypt(rows->Text(0, 0), ExportLabel(job_id));
  if (!opened) return base::Fail(opened.error());
  return std::move(opened->plaintext);
}

base::Result<std::vector<PrivacyDeletionRecord>> PgStore::PrivacyDeletionRecords(
    const base::Context& ctx, base::Time after) {
  // Strictly after a time finer than the database keeps is after the microsecond below it.
  static const std::string kSql =
      "SELECT job_id, encrypted_account_id, encode(account_fingerprint, 'hex'), completed_at, "
      "expires_at FROM privacy_deletion_ledger "
      "WHERE completed_at > COALESCE($1::timestamptz, '-infinity'::timestamptz) "
      "ORDER BY completed_at, job_id";
  auto rows = pool().Exec(ctx, kSql, {pgsql::Time(Micros(after))});
  if (!rows) return base::Fail(rows.error());
  std::vector<PrivacyDeletionRecord> out;
  out.reserve(rows->Size());
  for (int r = 0; r < rows->Size(); ++r) {
    PrivacyDeletionRecord rec{.job_id = rows->Str(r, 0),
                              .encrypted_account_id = rows->Str(r, 1),
                              .account_fingerprint = rows->Str(r, 2)};
    auto completed = pgsql::ReadTime(*rows, r, 3);
    if (!completed) return base::Fail(completed.error());
    auto expires = pgsql::ReadTime(*rows, r, 4);
    if (!expires) return base::Fail(expires.error());
    rec.completed_at = *completed;
    rec.expires_at = *expires;
    out.push_back(std::move(rec));
  }
  return out;
}

base::Result<std::string> PgStore::OpenPrivacyDeletionRecord(
    const PrivacyDeletionRecord& record) const {
  if (record.job_id.empty() || !Bindable(record.job_id)) {
    return base::Fail("account: deletion ledger record has no valid job id");
  }
  // Only the sealed form is trusted: an id in plain text would need nothing but its SHA-256 to
  // pass the fingerprint check, so an edited ledger could delete any workspace it names.
  if (!record.encrypted_account_id.starts_with(kSealedPrefix)) {
    return base::Fail("account: deletion ledger account id is not sealed");
  }
  auto opened = secrets().Decrypt(record.encrypted_account_id, DeletionLabel(record.job_id));
  if (!opened) return base::Fail(opened.error());
  if (Sha256Hex(opened->plaintext) != record.account_fingerprint) {
    return base::Fail("account: deletion ledger fingerprint mismatch");
  }
  if (opened->plaintext.empty() || !Bindable(opened->plaintext)) {
    return base::Fail("account: deletion ledger account id is not valid text");
  }
  return std::move(opened->plaintext);
}

base::Result<bool> PgStore::ReapplyPrivacyDeletion(const base::Context& ctx,
                                                   const PrivacyDeletionRecord& record) {
  auto account_id = OpenPrivacyDeletionRecord(record);
  if (!account_id) return base::Fail(account_id.error());
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto deleted = DeleteWorkspace(*tx, ctx, *account_id);
  if (!deleted) return base::Fail(deleted.error());
  auto tombstone = tx->Exec(
      ctx,
      "INSERT INTO privacy_deletion_ledger (job_id, encrypted_account_id, account_fingerprint, "
      "completed_at, expires_at) VALUES ($1, $2, decode($3, 'hex'), $4, $5) "
      "ON CONFLICT (job_id) DO UPDATE SET encrypted_account_id = EXCLUDED.encrypted_account_id, "
      "account_fingerprint = EXCLUDED.account_fingerprint, completed_at = EXCLUDED.completed_at, "
      "expires_at = EXCLUDED.expires_at",
      {Text(record.job_id), Text(record.encrypted_account_id), Text(record.account_fingerprint),
       pgsql::Time(record.completed_at), pgsql::Time(record.expires_at)});
  if (!tombstone) return base::Fail(tombstone.error());
  if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
  return *deleted;
}

}  // namespace zolmer::account
