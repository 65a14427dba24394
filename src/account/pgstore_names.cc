// PgStore: the public names a workspace holds and the custom domains that front them.

#include <fmt/format.h>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_accounts.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"

namespace zolmer::account {
namespace {

using pgsql::Bindable;
using pgsql::Text;

// ScanDomain reads these by position, so a column added or moved here must be changed there too.
constexpr std::string_view kDomainColumns =
    "id, account_id, host, route, status, created_at, verified_at";

// A NULL verified_at becomes a zero time, which is how a domain that is not verified looks to
// callers. A time that cannot be parsed fails the row.
base::Result<Domain> ScanDomain(const PgRows& rows, int row) {
  Domain d{.id = rows.Str(row, 0),
           .account_id = rows.Str(row, 1),
           .host = rows.Str(row, 2),
           .route = rows.Str(row, 3),
           .status = rows.Str(row, 4)};
  auto created = pgsql::ReadTime(rows, row, 5);
  if (!created) return base::Fail(created.error());
  auto verified = pgsql::ReadTime(rows, row, 6);
  if (!verified) return base::Fail(verified.error());
  d.created_at = *created;
  d.verified_at = *verified;
  return d;
}

// The error is built once, on the first call, and copied out from then on.
base::Error UnbindableName() {
  static const base::Error err = base::Error::New("account: name must be UTF-8 text without NUL");
  return err;
}

// Locks the workspace's row for the rest of the transaction and reads its effective plan, so
// that claims and domain additions of one workspace run one at a time across processes.
base::Result<std::string> LockPlan(PgTx& tx, const base::Context& ctx, std::string_view account_id,
                                   base::Time now) {
  // The 2 is the number of the placeholder that carries the current time, which the effective plan
  // depends on. FOR UPDATE OF a locks only the account row, and a second caller for the same
  // workspace waits here until the first commits or rolls back.
  static const std::string kSql = fmt::format(
      "SELECT {} FROM accounts a WHERE a.id = $1 FOR UPDATE OF a", pgsql::EffectivePlanSQL("a", 2));
  auto rows = tx.Exec(ctx, kSql, {Text(account_id), pgsql::Time(now)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  return rows->Str(0, 0);
}

}  // namespace

// Gives a name to a workspace, or confirms that it holds it already. A plain read settles the
// common cases first; the rest is decided again under the workspace lock, where the plan's limit
// is checked and the name inserted. The first successful claim also stamps the workspace as
// activated. Repeating a claim is harmless and does not count against the limit.
base::Result<void> PgStore::ClaimName(std::string_view account_id, std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  if (!Bindable(account_id)) return base::Fail(kNotFound);
  if (!Bindable(name)) return base::Fail(UnbindableName());
  auto ctx = pgsql::OperationContext();
  const base::Time now = Now();

  // Most claims are of a name the workspace already holds (an agent reconnecting): one read
  // settles those, and refusals of a name another workspace holds, without a transaction.
  static const std::string kPeek =
      "SELECT a.activated_at IS NOT NULL, (SELECT n.account_id FROM names n WHERE n.name = $2) "
      "FROM accounts a WHERE a.id = $1";
  auto peek = pool().Exec(ctx, kPeek, {Text(account_id), Text(name)});
  if (!peek) return base::Fail(peek.error());
  if (peek->Size() == 0) return base::Fail(kNotFound);
  // NULL means that nobody holds the name. If this workspace holds it but has never been
  // activated, neither return applies and the transaction below sets the time.
  if (!peek->IsNull(0, 1)) {
    if (peek->Text(0, 1) != account_id) return base::Fail(kNameTaken);
    if (peek->Bool(0, 0)) return {};
  }

  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The lock must come before the count. Without it, two claims by a workspace with one place left
  // could both count the same number of names, and both insert.
  auto plan = LockPlan(*tx, ctx, account_id, now);
  if (!plan) return base::Fail(plan.error());
  // A statement of its own after the lock: its snapshot sees every claim committed before.
  static const std::string kHeld =
      "SELECT (SELECT account_id FROM names WHERE name = $2), "
      "(SELECT count(*) FROM names WHERE account_id = $1)";
  auto held = tx->Exec(ctx, kHeld, {Text(account_id), Text(name)});
  if (!held) return base::Fail(held.error());
  static const std::string kActivate =
      "UPDATE accounts SET activated_at = COALESCE(activated_at, $2) WHERE id = $1";
  // The same question as in the first read, asked again because the name may have been claimed in
  // between. COALESCE keeps an activation time that is already set, so only the first one counts.
  if (!held->IsNull(0, 0)) {
    if (held->Text(0, 0) != account_id) return base::Fail(kNameTaken);
    auto r = tx->Exec(ctx, kActivate, {Text(account_id), pgsql::Time(now)});
    if (!r) return base::Fail(r.error());
    return tx->Commit(ctx);
  }
  auto count = held->Int(0, 1);
  if (!count) return base::Fail(count.error());
  // The count leaves out the new name, hence >=. With a limit of 3, a workspace holding 2 may
  // claim a third, and one holding 3 is refused.
  if (*count >= PlanByName(*plan).max_tunnels) return base::Fail(kTunnelLimit);
  // The new holder starts clean: a policy an earlier holder left on the name goes with the claim.
  static const std::string kInsert =
      "WITH n AS (INSERT INTO names (name, account_id) VALUES ($2, $1)), "
      "p AS (DELETE FROM route_policies WHERE name = $2 AND account_id <> $1) "
      "UPDATE accounts SET activated_at = COALESCE(activated_at, $3) WHERE id = $1";
  // One statement does all three writes. PostgreSQL runs the inserts and deletes in a WITH clause
  // to the end even though nothing reads from them, and if the name turns out to be taken, the
  // policy delete and the activation are undone with it.
  auto r = tx->Exec(ctx, kInsert, {Text(account_id), Text(name), pgsql::Time(now)});
  if (!r) {
    // Another workspace's claim of the name committed after the read above: it holds the name.
    if (PgSqlState(r.error()) == kPgUniqueViolation) return base::Fail(kNameTaken);
    return base::Fail(r.error());
  }
  return tx->Commit(ctx);
}

// Gives a name up. The workspace is part of the condition, so a name held by another one is left
// alone, and releasing a name that is not held succeeds without changing anything.
base::Result<void> PgStore::ReleaseName(std::string_view account_id, std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  // Such a name or workspace cannot be stored, so there is nothing to release.
  if (!Bindable(account_id) || !Bindable(name)) return {};
  static const std::string kSql = "DELETE FROM names WHERE name = $1 AND account_id = $2";
  auto r = pool().Exec(pgsql::OperationContext(), kSql, {Text(name), Text(account_id)});
  if (!r) return base::Fail(r.error());
  return {};
}

// Finds the workspace behind a public name, with its plan worked out for the present moment. An
// unknown name, a failed query and an unreadable row all give nullopt, so callers cannot take the
// answer as proof that the name is free.
std::optional<Account> PgStore::AccountForName(std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  if (!Bindable(name)) return std::nullopt;
  static const std::string kSql =
      fmt::format("SELECT {} FROM names n JOIN accounts a ON a.id = n.account_id WHERE n.name = $1",
                  pgsql::AccountColumnsSQL("a", 2));
  auto rows = pool().Exec(pgsql::OperationContext(), kSql, {Text(name), pgsql::Time(Now())});
  if (!rows || rows->Size() == 0) return std::nullopt;
  auto a = pgsql::ScanAccount(*rows, 0);
  if (!a) return std::nullopt;
  return std::move(*a);
}

// An empty list stands for no names and also for a failed query.
std::vector<std::string> PgStore::NamesForAccount(std::string_view account_id) {
  if (!Bindable(account_id)) return {};
  // Byte order, whatever the database's collation.
  static const std::string kSql =
      "SELECT name FROM names WHERE account_id = $1 ORDER BY name COLLATE \"C\"";
  auto rows = pool().Exec(pgsql::OperationContext(), kSql, {Text(account_id)});
  if (!rows) return {};
  std::vector<std::string> out;
  out.reserve(rows->Size());
  for (int r = 0; r < rows->Size(); ++r) out.push_back(rows->Str(r, 0));
  return out;
}

// Registers a custom domain as pending in front of a name the workspace holds. The host is checked
// before the database is touched; the plan, the name and the host are then settled in one
// transaction under the workspace lock. The result is returned only after the commit, and
// SetDomainStatus later marks the domain as verified.
base::Result<Domain> PgStore::AddDomain(std::string_view account_id, std::string_view host_in,
                                        std::string_view route_in) {
  const std::string host = NormalizeName(host_in);
  if (!ValidDomainHost(host)) return base::Fail(kInvalidDomain);
  const std::string route = NormalizeName(route_in);
  if (!Bindable(account_id) || !Bindable(route)) return base::Fail(kNotFound);

  auto ctx = pgsql::OperationContext();
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Takes the same lock as ClaimName, so a workspace's claims and domain additions wait for one
  // another. Two different workspaces adding the same host are not held apart by it; the unique
  // index decides between them.
  auto plan = LockPlan(*tx, ctx, account_id, Now());
  if (!plan) return base::Fail(plan.error());
  if (!PlanByName(*plan).custom_domains) return base::Fail(kPlanFeature);
  static const std::string kHolds =
      "SELECT EXISTS(SELECT 1 FROM names WHERE name = $1 AND account_id = $2)";
  auto holds = tx->Exec(ctx, kHolds, {Text(route), Text(account_id)});
  if (!holds) return base::Fail(holds.error());
  // A domain can only front a name the workspace holds now.
  if (!holds->Bool(0, 0)) return base::Fail(kNotFound);
  // Another workspace's claim that stayed pending past the hold gives the host up.
  static const std::string kStale =
      "DELETE FROM domains WHERE host = $1 AND account_id <> $2 AND status = $3 "
      "AND created_at < $4";
  // The cutoff is the present time less the hold, and only pending rows created before it go; a
  // verified domain stays however old it is. The workspace's own earlier claim is not removed
  // either, so adding the same host twice gives kDomainTaken. If a later step fails, the rollback
  // brings the deleted claim back.
  auto stale = tx->Exec(ctx, kStale,
                        {Text(host), Text(account_id), Text(std::string(kDomainPending)),
                         pgsql::Time(Now().Add(-kPendingDomainHold))});
  if (!stale) return base::Fail(stale.error());
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  // verified_at stays zero here and is not named in the insert, since a new domain has yet to be
  // verified.
  Domain d{.id = *id,
           .account_id = std::string(account_id),
           .host = host,
           .route = route,
           .status = std::string(kDomainPending),
           .created_at = Now()};
  static const std::string kInsert =
      "INSERT INTO domains (id, account_id, host, route, status, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6)";
  auto r = tx->Exec(ctx, kInsert,
                    {Text(d.id), Text(d.account_id), Text(d.host), Text(d.route), Text(d.status),
                     pgsql::Time(d.created_at)});
  if (!r) {
    // Only the unique host is a refusal; a failing database is reported as itself.
    if (PgSqlState(r.error()) == kPgUniqueViolation) return base::Fail(kDomainTaken);
    return base::Fail(r.error());
  }
  if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
  return d;
}

// Newest first, with the id settling equal times. A row that cannot be scanned is skipped, and a
// failed query gives an empty list.
std::vector<Domain> PgStore::DomainsForAccount(std::string_view account_id) {
  if (!Bindable(account_id)) return {};
  static const std::string kSql = fmt::format(
      "SELECT {} FROM domains WHERE account_id = $1 ORDER BY created_at DESC, id", kDomainColumns);
  auto rows = pool().Exec(pgsql::OperationContext(), kSql, {Text(account_id)});
  if (!rows) return {};
  std::vector<Domain> out;
  for (int r = 0; r < rows->Size(); ++r) {
    if (auto d = ScanDomain(*rows, r)) out.push_back(std::move(*d));
  }
  return out;
}

// Returns the domain whatever its status, so a caller that wants to serve the host has to check
// that it is verified. A failed query reads as an unknown host.
std::optional<Domain> PgStore::DomainByHost(std::string_view host_in) {
  const std::string host = NormalizeName(host_in);
  if (!Bindable(host)) return std::nullopt;
  static const std::string kSql =
      fmt::format("SELECT {} FROM domains WHERE host = $1", kDomainColumns);
  auto rows = pool().Exec(pgsql::OperationContext(), kSql, {Text(host)});
  if (!rows || rows->Size() == 0) return std::nullopt;
  auto d = ScanDomain(*rows, 0);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Sets the status of one of the workspace's domains. The verification time follows the status: it
// becomes the present time for kDomainVerified and is cleared for any other value, so a domain
// that loses its verification does not keep an old date.
base::Result<void> PgStore::SetDomainStatus(std::string_view account_id, std::string_view domain_id,
                                            std::string_view status) {
  if (!Bindable(account_id) || !Bindable(domain_id)) return base::Fail(kNotFound);
  if (!Bindable(status)) return base::Fail("account: domain status must be UTF-8 text");
  // The zero time is bound as NULL. Setting verified again on a verified domain moves the time
  // forward.
  const base::Time verified = status == kDomainVerified ? Now() : base::Time();
  static const std::string kSql =
      "UPDATE domains SET status = $1, verified_at = $2 WHERE id = $3 AND account_id = $4";
  auto r = pool().Exec(pgsql::OperationContext(), kSql,
                       {Text(status), pgsql::Time(verified), Text(domain_id), Text(account_id)});
  if (!r) return base::Fail(r.error());
  // No row changed means that the id is unknown or belongs to another workspace; the caller is not
  // told which.
  if (r->Affected() == 0) return base::Fail(kNotFound);
  return {};
}

// Unlike ReleaseName, this reports kNotFound when there was nothing to delete, so a second call
// for the same domain fails.
base::Result<void> PgStore::DeleteDomain(std::string_view account_id, std::string_view domain_id) {
  if (!Bindable(account_id) || !Bindable(domain_id)) return base::Fail(kNotFound);
  static const std::string kSql = "DELETE FROM domains WHERE id = $1 AND account_id = $2";
  auto r = pool().Exec(pgsql::OperationContext(), kSql, {Text(domain_id), Text(account_id)});
  if (!r) return base::Fail(r.error());
  if (r->Affected() == 0) return base::Fail(kNotFound);
  return {};
}

// Lists the hosts of all workspaces, leaving out pending ones, in byte order so that the result
// does not depend on the database's collation. A failed query also gives an empty list, so an
// empty answer does not prove that no verified host exists.
std::vector<std::string> PgStore::VerifiedDomainHosts() {
  static const std::string kSql =
      "SELECT host FROM domains WHERE status = $1 ORDER BY host COLLATE \"C\"";
  auto rows = pool().Exec(pgsql::OperationContext(), kSql, {Text(kDomainVerified)});
  if (!rows) return {};
  std::vector<std::string> out;
  out.reserve(rows->Size());
  for (int r = 0; r < rows->Size(); ++r) out.push_back(rows->Str(r, 0));
  return out;
}

}  // namespace zolmer::account
