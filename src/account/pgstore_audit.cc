// PgStore: the audit log and the retention sweep. The hash chain of each workspace is computed by
// the database's insert trigger under a per-workspace lock; the sweep deletes expired rows of
// every kind in one transaction and, before old audit events go, records for each workspace the
// hash its retained chain continues from.
#include <fmt/format.h>

#include "account/audit.h"
#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace zolmer::account {
namespace {

// Text the server can store: invalid sequences become U+FFFD and NUL bytes are dropped. The unit
// separator becomes a blank as well, so no text can move a field boundary of the hash.
std::string AuditText(std::string_view s) {
  std::string out = base::ToValidUTF8(s);
  std::erase(out, '\0');
  return AuditFieldText(out);
}

bool Bindable(std::string_view s) {
  return s.find('\0') == std::string_view::npos && base::ValidUTF8(s);
}

// The audit cutoff of workspace e.account_id: now ($1) minus its unexpired override of the audit
// retention, else minus the default day count ($2). Day counts are capped at 1000000 (about 2700
// years: keep everything), so that one workspace's odd override can never make the date
// arithmetic fail and stop the sweep for every workspace; a negative override is no retention
// period at all and leaves the default in force rather than deleting the workspace's whole log.
constexpr std::string_view kAuditCutoff =
    "$1::timestamptz - make_interval(days => COALESCE((SELECT CASE WHEN o.int_value >= 0 "
    "THEN LEAST(o.int_value, 1000000) END FROM entitlement_overrides o "
    "WHERE o.account_id = e.account_id "
    "AND o.product = 'platform' AND o.name = 'platform.audit_retention_days' "
    "AND o.kind = 'quota' AND o.int_value IS NOT NULL "
    "AND (o.expires_at IS NULL OR o.expires_at > $1::timestamptz)), "
    "LEAST($2::bigint, 1000000))::integer)";

PgParam Micros(base::Time t) { return pgsql::Time(t.Truncate(std::chrono::microseconds(1))); }

// now minus d, never before the zero time.
base::Time Before(base::Time now, base::Duration d) {
  const base::Time floor = base::Time::Date(1, 1, 2);
  if (now - floor <= d) return floor;
  return now - d;
}

// The first month whose usage counters are kept: the month of now minus months calendar months,
// the day of the month kept (a day the target month lacks rolls into the next month).
std::string FirstKeptMonth(base::Time now, std::int64_t months) {
  constexpr std::int64_t kMaxMonths = 12 * 9000;
  if (months > kMaxMonths) return "0000-00";
  const base::CivilTime c = now.Civil();
  return MonthOf(base::Time::Date(c.year, c.month - static_cast<int>(months), c.day, c.hour,
                                  c.minute, c.second, c.nanosecond));
}

bool ValidPolicy(const RetentionPolicy& p) {
  for (base::Duration d :
       {p.audit_events, p.billing_events, p.completed_requests, p.unfinished_requests,
        p.webhook_deliveries, p.privacy_jobs, p.usage_ledger}) {
    if (d < base::Duration(1)) return false;
  }
  return p.usage_months >= 1;
}

}  // namespace

void PgStore::AddAudit(std::string_view account_id, std::string_view actor, std::string_view action,
                       std::string_view target, std::string_view ip, std::string_view detail) {
  if (!Bindable(account_id)) {
    base::Logf("postgres: audit event {} not recorded: unusable workspace id",
               base::Quote(AuditText(action)));
    return;
  }
  // The trigger raises the time to the newest event's when the store clock is behind it, so the
  // chain order stays the time order.
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "INSERT INTO audit_events (account_id, at, actor, action, target, ip, "
                          "detail) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                          {pgsql::Text(account_id), Micros(Now()), pgsql::Text(AuditText(actor)),
                           pgsql::Text(AuditText(action)), pgsql::Text(AuditText(target)),
                           pgsql::Text(AuditText(ip)), pgsql::Text(AuditText(detail))});
  // An audit write never fails its caller, but a lost event is never silent.
  if (!rows) {
    base::Logf("postgres: audit event {} of workspace {} not recorded: {}",
               base::Quote(AuditText(action)), base::Quote(account_id), rows.error().message());
  }
}

std::vector<AuditEvent> PgStore::AuditForAccount(std::string_view account_id, int limit,
                                                 int offset) {
  std::vector<AuditEvent> out;
  if (!Bindable(account_id)) return out;
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "SELECT id, account_id, at, actor, action, target, ip, detail, "
                          "encode(prev_hash, 'hex'), encode(event_hash, 'hex') FROM audit_events "
                          "WHERE account_id = $1 ORDER BY at DESC, id DESC LIMIT $2 OFFSET $3",
                          {pgsql::Text(account_id), pgsql::Int(limit), pgsql::Int(offset)});
  if (!rows) return out;
  out.reserve(static_cast<std::size_t>(rows->Size()));
  for (int r = 0; r < rows->Size(); ++r) {
    auto id = rows->Int(r, 0);
    auto at = pgsql::ReadTime(*rows, r, 2);
    if (!id || !at) continue;
    out.push_back(AuditEvent{.id = *id,
                             .account_id = rows->Str(r, 1),
                             .at = *at,
                             .actor = rows->Str(r, 3),
                             .action = rows->Str(r, 4),
                             .target = rows->Str(r, 5),
                             .ip = rows->Str(r, 6),
                             .detail = rows->Str(r, 7),
                             .prev_hash = rows->Str(r, 8),
                             .event_hash = rows->Str(r, 9)});
  }
  return out;
}

base::Result<std::string> PgStore::AuditChainAnchor(const base::Context& ctx,
                                                    std::string_view account_id) {
  if (!Bindable(account_id)) return base::Fail(kNotFound);
  auto rows = pool().Exec(ctx,
                          "SELECT COALESCE((SELECT encode(c.root_hash, 'hex') FROM "
                          "audit_chain_anchors c WHERE c.account_id = a.id), '') "
                          "FROM accounts a WHERE a.id = $1",
                          {pgsql::Text(account_id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  return rows->Str(0, 0);
}

base::Result<MaintenanceResult> PgStore::Maintain(const base::Context& ctx, base::Time now_in,
                                                  const RetentionPolicy& policy) {
  if (!ValidPolicy(policy)) return base::Fail(kInvalidRetentionPolicy);
  const base::Time now = now_in.Truncate(std::chrono::microseconds(1));
  const std::int64_t audit_days = policy.audit_events / std::chrono::hours(24);
  const PgParam at = Micros(now);

  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());

  // Anchoring and deleting use the same cutoff in one transaction, so each anchor is the hash of
  // the newest event deleted: the previous hash of the oldest event kept.
  const std::string anchor = fmt::format(
      "INSERT INTO audit_chain_anchors (account_id, through_id, root_hash, anchored_at) "
      "SELECT DISTINCT ON (e.account_id) e.account_id, e.id, e.event_hash, $1::timestamptz "
      "FROM audit_events e JOIN accounts a ON a.id = e.account_id WHERE e.at < {} "
      "ORDER BY e.account_id, e.at DESC, e.id DESC "
      "ON CONFLICT (account_id) DO UPDATE SET through_id = excluded.through_id, "
      "root_hash = excluded.root_hash, anchored_at = excluded.anchored_at "
      "WHERE audit_chain_anchors.through_id < excluded.through_id",
      kAuditCutoff);
  if (auto r = tx->Exec(ctx, anchor, {at, pgsql::Int(audit_days)}); !r) {
    return base::Fail(base::Error::Wrap(
        fmt::format("anchor retained audit chain: {}", r.error().message()), r.error()));
  }

  struct Deletion {
    std::string sql;
    PgParams params;
    std::int64_t MaintenanceResult::*field;
  };
  const std::vector<Deletion> deletions = {
      {"DELETE FROM sessions WHERE expires_at <= $1", {at}, &MaintenanceResult::sessions},
      {fmt::format("DELETE FROM audit_events e WHERE e.at < {}", kAuditCutoff),
       {at, pgsql::Int(audit_days)},
       &MaintenanceResult::audit_events},
      {"DELETE FROM billing_events WHERE received_at < $1",
       {Micros(Before(now, policy.billing_events))},
       &MaintenanceResult::billing_events},
      {"DELETE FROM idempotency_records WHERE status = 'completed' AND completed_at < $1",
       {Micros(Before(now, policy.completed_requests))},
       &MaintenanceResult::completed_requests},
      {"DELETE FROM idempotency_records WHERE status <> 'completed' AND created_at < $1",
       {Micros(Before(now, policy.unfinished_requests))},
       &MaintenanceResult::unfinished_requests},
      {"DELETE FROM usage WHERE month < $1",
       {pgsql::Text(FirstKeptMonth(now, policy.usage_months))},
       &MaintenanceResult::usage_rows},
      {"DELETE FROM webauthn_ceremonies WHERE expires_at <= $1",
       {at},
       &MaintenanceResult::webauthn_ceremonies},
      {"DELETE FROM webhook_deliveries WHERE status IN ('delivered', 'failed') "
       "AND COALESCE(delivered_at, created_at) < $1",
       {Micros(Before(now, policy.webhook_deliveries))},
       &MaintenanceResult::webhook_deliveries},
      {"DELETE FROM privacy_jobs WHERE expires_at <= $1 AND status IN ('completed', 'failed')",
       {at},
       &MaintenanceResult::privacy_jobs},
      {"DELETE FROM usage_ledger WHERE occurred_at < $1",
       {Micros(Before(now, policy.usage_ledger))},
       &MaintenanceResult::usage_ledger},
      {"DELETE FROM privacy_deletion_ledger WHERE expires_at <= $1",
       {at},
       &MaintenanceResult::deletion_ledger},
      {"DELETE FROM inspector_metadata WHERE expires_at <= $1",
       {at},
       &MaintenanceResult::inspector_metadata},
      {"DELETE FROM relay_route_leases WHERE expires_at <= $1",
       {at},
       &MaintenanceResult::route_leases},
      {"DELETE FROM tcp_route_leases WHERE expires_at <= $1", {at}, &MaintenanceResult::tcp_leases},
      // A rate-limit row past its expiry holds no live window: the next call of its key would
      // restart it anyway. Every client address makes a key, so without this the table only grows.
      {"DELETE FROM distributed_rate_limits WHERE expires_at <= $1",
       {at},
       &MaintenanceResult::rate_limits},
  };
  MaintenanceResult result;
  for (const auto& d : deletions) {
    auto r = tx->Exec(ctx, d.sql, d.params);
    if (!r) {
      return base::Fail(base::Error::Wrap(
          fmt::format("retention query {}: {}", base::Quote(d.sql), r.error().message()),
          r.error()));
    }
    result.*d.field = r->Affected();
  }
  if (auto c = tx->Commit(ctx); !c) return base::Fail(c.error());
  return result;
}

}  // namespace zolmer::account
