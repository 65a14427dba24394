// PgStore: the route and TCP-port leases several relays share, the cluster-wide rate limit and
// the inspector's request metadata. Lease expiry is judged by the database clock alone, so relays
// whose clocks drift still agree on who holds a name; the caller's time only sets a lease's
// length.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "account/pgstore.h"
#include "account/pgstore_sql.h"
#include "base/utf8.h"

namespace zolmer::account {

namespace routing = platform::routing;
namespace inspection = platform::inspection;

namespace {

// Both bounds are inclusive: exactly 1 second and exactly 300 seconds are granted.
constexpr base::Duration kMinLease = std::chrono::seconds(1);
constexpr base::Duration kMaxLease = std::chrono::seconds(300);
// The most events one listing returns, whatever limit the caller asks for.
constexpr int kMaxInspectorRows = 1000;

// The length a lease is granted for, in whole milliseconds; kLeaseUnavailable outside 1 s to
// 300 s.
base::Result<std::int64_t> LeaseMillis(base::Duration length) {
  // Also catches an expiry at or before the caller's time, since its length is zero or negative.
  if (length < kMinLease || length > kMaxLease) return base::Fail(routing::kLeaseUnavailable);
  // The cast drops fractions of a millisecond, so 1.0009 s becomes 1000. After the check above the
  // result lies between 1000 and 300000.
  return std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
}

// The fields a lease can't do without. The account id is not among them: a lease without one is
// stored with NULL and read back as an empty string.
bool Complete(std::string_view name, std::string_view relay_id, std::string_view internal_url,
              std::string_view session_id) {
  return !name.empty() && !relay_id.empty() && !internal_url.empty() && !session_id.empty();
}

// Whether the server can take s as text at all: valid UTF-8 without NUL. Text that cannot be
// bound was never stored, so a lookup of it finds nothing.
bool Bindable(std::string_view s) {
  // NUL needs its own test because it is valid UTF-8, yet PostgreSQL text can't hold it.
  return s.find('\0') == std::string_view::npos && base::ValidUTF8(s);
}

// s as the server accepts it: invalid sequences become U+FFFD and NUL bytes are dropped.
std::string Repaired(std::string_view s) {
  // Used where a value is written or counted and must not be refused for its bytes; lookups use
  // Bindable instead. Texts that differ only in NUL bytes end up equal: a, NUL, b becomes ab.
  std::string out = base::ToValidUTF8(s);
  std::erase(out, '\0');
  return out;
}

// A JSON array of the texts the server can take, for "ANY(ARRAY(SELECT
// jsonb_array_elements_text($n::jsonb)))".
std::string JsonTexts(const std::vector<std::string>& texts) {
  // Starts as an explicit array so that an empty list dumps as [] and not null. With [] the ANY
  // condition matches no row.
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& t : texts) {
    // Skipping a text loses no match, since it can't be in the table. It also matters for dump,
    // which throws on invalid UTF-8 by default.
    if (Bindable(t)) arr.push_back(t);
  }
  return arr.dump();
}

// ScanLease reads these by position, so a change in order here needs the same change there.
constexpr std::string_view kLeaseColumns =
    "name, relay_id, internal_url, COALESCE(account_id, ''), session_id, expires_at";
// The same columns with the port in front, which puts each of the others one position later than
// in kLeaseColumns.
constexpr std::string_view kTCPLeaseColumns =
    "port, name, relay_id, internal_url, COALESCE(account_id, ''), session_id, expires_at";

// Turns row r of a kLeaseColumns result into a lease. A time that can't be read fails the whole
// scan, so no lease with a made-up expiry gets out.
base::Result<routing::Lease> ScanLease(const PgRows& rows, int r) {
  auto expires = pgsql::ReadTime(rows, r, 5);
  if (!expires) return base::Fail(expires.error());
  return routing::Lease{.name = rows.Str(r, 0),
                        .relay_id = rows.Str(r, 1),
                        .internal_url = rows.Str(r, 2),
                        .account_id = rows.Str(r, 3),
                        .session_id = rows.Str(r, 4),
                        .expires_at = *expires};
}

// Turns row r of a kTCPLeaseColumns result into a lease, with the expiry at position 6. A port or
// time that can't be read is returned as an error.
base::Result<routing::TCPLease> ScanTCPLease(const PgRows& rows, int r) {
  auto port = rows.Int(r, 0);
  if (!port) return base::Fail(port.error());
  auto expires = pgsql::ReadTime(rows, r, 6);
  if (!expires) return base::Fail(expires.error());
  return routing::TCPLease{.port = static_cast<int>(*port),
                           .name = rows.Str(r, 1),
                           .relay_id = rows.Str(r, 2),
                           .internal_url = rows.Str(r, 3),
                           .account_id = rows.Str(r, 4),
                           .session_id = rows.Str(r, 5),
                           .expires_at = *expires};
}

// This order is used three times: by the SELECTs, by the INSERT's placeholders $1 to $14 and by
// the positions in ScanEvent. Change them together.
constexpr std::string_view kEventColumns =
    "id, account_id, name, route, host, at, method, path, status, duration_ms, remote_ip, "
    "websocket, replayed, expires_at";

// Reads the columns that can fail to parse first, so the event is built only when all four of them
// are good.
base::Result<inspection::Event> ScanEvent(const PgRows& rows, int r) {
  auto at = pgsql::ReadTime(rows, r, 5);
  if (!at) return base::Fail(at.error());
  auto status = rows.Int(r, 8);
  if (!status) return base::Fail(status.error());
  auto ms = rows.Int(r, 9);
  if (!ms) return base::Fail(ms.error());
  auto expires = pgsql::ReadTime(rows, r, 13);
  if (!expires) return base::Fail(expires.error());
  // The initializers follow the struct's field order and not the column order, which is why the
  // positions jump from 4 to 6 and the time at 5 comes later.
  return inspection::Event{.id = rows.Str(r, 0),
                           .account_id = rows.Str(r, 1),
                           .name = rows.Str(r, 2),
                           .route = rows.Str(r, 3),
                           .host = rows.Str(r, 4),
                           .method = rows.Str(r, 6),
                           .path = rows.Str(r, 7),
                           .remote_ip = rows.Str(r, 10),
                           .at = *at,
                           .expires_at = *expires,
                           .status = static_cast<int>(*status),
                           .duration = std::chrono::milliseconds(*ms),
                           .websocket = rows.Bool(r, 11),
                           .replayed = rows.Bool(r, 12)};
}

// The server keeps microseconds and rounds finer digits; cutting first keeps a time just before a
// boundary before it.
PgParam Micros(base::Time t) { return pgsql::Time(t.Truncate(std::chrono::microseconds(1))); }

}  // namespace

// ---- Route leases ----

base::Result<routing::LeaseClaim> PgStore::Claim(const routing::Lease& lease, base::Time now) {
  // An incomplete lease is refused before the database is asked, with the same error as a length
  // out of range.
  if (!Complete(lease.name, lease.relay_id, lease.internal_url, lease.session_id)) {
    return base::Fail(routing::kLeaseUnavailable);
  }
  // Only the difference of the caller's two times is used. With now at 12:00:00 and an expiry of
  // 12:00:30 the statement gets 30000 and adds it to the database's own clock.
  auto ms = LeaseMillis(lease.expires_at - now);
  if (!ms) return base::Fail(ms.error());
  // A stored lease gives way when it has expired, when it is the claimant's own session, or when
  // the claimant's session sorts first (byte-wise, whatever the database's collation).
  const std::string sql = fmt::format(
      "INSERT INTO relay_route_leases "
      "(name, relay_id, internal_url, account_id, session_id, expires_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, clock_timestamp() + $6::bigint * interval '1 millisecond', "
      "clock_timestamp()) "
      "ON CONFLICT (name) DO UPDATE SET relay_id = EXCLUDED.relay_id, "
      "internal_url = EXCLUDED.internal_url, account_id = EXCLUDED.account_id, "
      "session_id = EXCLUDED.session_id, expires_at = EXCLUDED.expires_at, "
      "updated_at = EXCLUDED.updated_at "
      "WHERE relay_route_leases.expires_at <= clock_timestamp() "
      "OR relay_route_leases.session_id = EXCLUDED.session_id "
      "OR EXCLUDED.session_id COLLATE \"C\" < relay_route_leases.session_id COLLATE \"C\" "
      "RETURNING {}",
      kLeaseColumns);
  // Insert and takeover are one statement, so two relays claiming the same name are serialized on
  // its row and the second one is judged against what the first one wrote.
  auto rows = pool().Exec(
      pgsql::OperationContext(), sql,
      {pgsql::Text(lease.name), pgsql::Text(lease.relay_id), pgsql::Text(lease.internal_url),
       pgsql::TextOrNull(lease.account_id), pgsql::Text(lease.session_id), pgsql::Int(*ms)});
  if (!rows) return base::Fail(rows.error());
  // RETURNING yields a row only if the insert or the update happened. When the WHERE of the
  // conflict clause is false, nothing is written and the result is empty.
  if (rows->Size() == 1) {
    auto got = ScanLease(*rows, 0);
    if (!got) return base::Fail(got.error());
    // Judged from the stored row and not assumed, so held is true only if relay and session are
    // both the claimant's.
    const bool held = got->relay_id == lease.relay_id && got->session_id == lease.session_id;
    return routing::LeaseClaim{.lease = std::move(*got), .held = held};
  }
  // The holder keeps the name: show it, unless it vanished in the meantime.
  auto holder = Lookup(lease.name, now);
  // This is a second statement outside the claim, so the holder may have expired or released the
  // name since. The claim is then reported as unavailable and not tried again; the caller can
  // claim anew.
  if (!holder) return base::Fail(holder.error());
  if (!*holder) return base::Fail(routing::kLeaseUnavailable);
  return routing::LeaseClaim{.lease = std::move(**holder), .held = false};
}

base::Result<bool> PgStore::Renew(std::string_view name, std::string_view relay_id,
                                  std::string_view session_id, base::Time expires_at) {
  // The caller passes no current time here, so the length is measured from the store's own clock.
  // It is checked before the names, so a bad length is an error even for a lease that doesn't
  // exist.
  auto ms = LeaseMillis(expires_at - Now());
  if (!ms) return base::Fail(ms.error());
  if (!Bindable(name) || !Bindable(relay_id) || !Bindable(session_id)) return false;
  // All three values must match, so a relay that lost the name to another session can't extend the
  // new holder's lease. The expiry is not part of the condition: a lapsed row that nobody has
  // claimed yet is revived.
  auto rows = pool().Exec(
      pgsql::OperationContext(),
      "UPDATE relay_route_leases SET "
      "expires_at = clock_timestamp() + $4::bigint * interval '1 millisecond', "
      "updated_at = clock_timestamp() WHERE name = $1 AND relay_id = $2 AND session_id = $3",
      {pgsql::Text(name), pgsql::Text(relay_id), pgsql::Text(session_id), pgsql::Int(*ms)});
  if (!rows) return base::Fail(rows.error());
  // False means no row matched: the lease was released or belongs to someone else now. That is an
  // answer and not an error.
  return rows->Affected() == 1;
}

base::Result<void> PgStore::Release(std::string_view name, std::string_view relay_id,
                                    std::string_view session_id) {
  // Nothing could have been stored under such text, so there is nothing to release and the call
  // succeeds.
  if (!Bindable(name) || !Bindable(relay_id) || !Bindable(session_id)) return {};
  // Relay and session are part of the condition so that a late release from a former holder leaves
  // its successor's lease alone. Deleting no row counts as success, which makes a repeated release
  // harmless.
  auto rows = pool().Exec(
      pgsql::OperationContext(),
      "DELETE FROM relay_route_leases WHERE name = $1 AND relay_id = $2 AND session_id = $3",
      {pgsql::Text(name), pgsql::Text(relay_id), pgsql::Text(session_id)});
  if (!rows) return base::Fail(rows.error());
  return {};
}

base::Result<std::optional<routing::Lease>> PgStore::Lookup(std::string_view name,
                                                            base::Time /*now*/) {
  // Such a name can't be in the table, so it reads as free and costs no query.
  if (!Bindable(name)) return std::nullopt;
  auto rows = pool().Exec(pgsql::OperationContext(),
                          fmt::format("SELECT {} FROM relay_route_leases WHERE name = $1 "
                                      "AND expires_at > clock_timestamp()",
                                      kLeaseColumns),
                          {pgsql::Text(name)});
  if (!rows) return base::Fail(rows.error());
  // Covers both a name without a row and one whose row has expired. Expired route rows stay in the
  // table until they are claimed over or released.
  if (rows->Size() == 0) return std::nullopt;
  auto got = ScanLease(*rows, 0);
  if (!got) return base::Fail(got.error());
  return std::optional<routing::Lease>(std::move(*got));
}

// ---- TCP-port leases ----

base::Result<routing::TCPLeaseClaim> PgStore::ClaimTCP(const routing::TCPLease& lease, int low,
                                                       int high, base::Time now) {
  // The port range is inclusive on both ends, so low equal to high is a valid range of one port.
  if (!Complete(lease.name, lease.relay_id, lease.internal_url, lease.session_id) || low < 1 ||
      high > 65535 || high < low) {
    return base::Fail(routing::kLeaseUnavailable);
  }
  auto ms = LeaseMillis(lease.expires_at - now);
  if (!ms) return base::Fail(ms.error());

  // One context serves the whole transaction, from begin to commit, including the wait for the
  // lock.
  const base::Context ctx = pgsql::OperationContext();
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // One lock for every TCP claim of every process: the free-port search and the insert below
  // cannot race.
  if (auto r = tx->Exec(ctx,
                        "SELECT pg_advisory_xact_lock(hashtextextended('zolmer-tcp-route-leases', "
                        "0))");
      !r) {
    return base::Fail(r.error());
  }
  // Clearing expired rows first frees their ports for the search below and leaves only live
  // holders to compare with. clock_timestamp matters here: now() stands still at the transaction's
  // start, which may lie well before the moment the lock was obtained.
  if (auto r = tx->Exec(ctx, "DELETE FROM tcp_route_leases WHERE expires_at <= clock_timestamp()");
      !r) {
    return base::Fail(r.error());
  }
  // RenewTCP and ReleaseTCP don't take the advisory lock, so the row lock is what keeps them from
  // changing this lease between the read and the update.
  auto current = tx->Exec(
      ctx,
      fmt::format("SELECT {} FROM tcp_route_leases WHERE name = $1 FOR UPDATE", kTCPLeaseColumns),
      {pgsql::Text(lease.name)});
  if (!current) return base::Fail(current.error());

  // Numbered $1 to $6 and shared by both statements below, so their order must fit the INSERT as
  // well as the UPDATE.
  const PgParams values = {pgsql::Text(lease.name),         pgsql::Text(lease.relay_id),
                           pgsql::Text(lease.internal_url), pgsql::TextOrNull(lease.account_id),
                           pgsql::Text(lease.session_id),   pgsql::Int(*ms)};
  // A starting value only: each branch that gets as far as the check below replaces it.
  base::Result<PgRows> written = base::Fail(routing::kLeaseUnavailable);
  if (current->Size() == 0) {
    // Picks the lowest port without a row. With a range of 10000 to 10002 and 10000 taken, the
    // claim gets 10001.
    auto free = tx->Exec(ctx,
                         "SELECT p FROM generate_series($1::integer, $2::integer) AS p "
                         "WHERE NOT EXISTS (SELECT 1 FROM tcp_route_leases t WHERE t.port = p) "
                         "ORDER BY p LIMIT 1",
                         {pgsql::Int(low), pgsql::Int(high)});
    if (!free) return base::Fail(free.error());
    // Every port in the range is leased, so a new name is turned away.
    if (free->Size() == 0) return base::Fail(routing::kLeaseUnavailable);
    PgParams insert = values;
    // Becomes $7. The port goes back as the text the search returned, and the statement casts it
    // to integer.
    insert.push_back(free->Str(0, 0));
    written = tx->Exec(
        ctx,
        fmt::format("INSERT INTO tcp_route_leases "
                    "(port, name, relay_id, internal_url, account_id, session_id, expires_at, "
                    "updated_at) VALUES ($7::integer, $1, $2, $3, $4, $5, "
                    "clock_timestamp() + $6::bigint * interval '1 millisecond', "
                    "clock_timestamp()) RETURNING {}",
                    kTCPLeaseColumns),
        insert);
  } else {
    auto held = ScanTCPLease(*current, 0);
    if (!held) return base::Fail(held.error());
    // The name already has a live lease, so the two session ids decide whether its holder stays.
    if (routing::HolderKeeps(held->session_id, lease.session_id)) {
      // The claimant gets no lease, but the commit still keeps the removal of expired rows and
      // releases both locks.
      if (auto c = tx->Commit(ctx); !c) return base::Fail(c.error());
      return routing::TCPLeaseClaim{.lease = std::move(*held), .held = false};
    }
    // The same session refreshes, or one that sorts first takes over: on the same port.
    written = tx->Exec(
        ctx,
        fmt::format("UPDATE tcp_route_leases SET relay_id = $2, internal_url = $3, "
                    "account_id = $4, session_id = $5, "
                    "expires_at = clock_timestamp() + $6::bigint * interval '1 millisecond', "
                    "updated_at = clock_timestamp() WHERE name = $1 RETURNING {}",
                    kTCPLeaseColumns),
        values);
  }
  if (!written) return base::Fail(written.error());
  if (written->Size() != 1) return base::Fail(routing::kLeaseUnavailable);
  auto got = ScanTCPLease(*written, 0);
  if (!got) return base::Fail(got.error());
  // The lease is reported as held only after the commit succeeds. Before that, other relays can't
  // see it and it could still be rolled back.
  if (auto c = tx->Commit(ctx); !c) return base::Fail(c.error());
  return routing::TCPLeaseClaim{.lease = std::move(*got), .held = true};
}

base::Result<bool> PgStore::RenewTCP(int port, std::string_view relay_id,
                                     std::string_view session_id, base::Time expires_at) {
  // A port that can't exist is an error, unlike a valid port the caller doesn't hold, which gives
  // false further down.
  if (port < 1 || port > 65535) return base::Fail(routing::kLeaseUnavailable);
  auto ms = LeaseMillis(expires_at - Now());
  if (!ms) return base::Fail(ms.error());
  if (!Bindable(relay_id) || !Bindable(session_id)) return false;
  // The lease is found by port and not by name, and again only for the relay and session that hold
  // it.
  auto rows = pool().Exec(
      pgsql::OperationContext(),
      "UPDATE tcp_route_leases SET "
      "expires_at = clock_timestamp() + $4::bigint * interval '1 millisecond', "
      "updated_at = clock_timestamp() WHERE port = $1 AND relay_id = $2 AND session_id = $3",
      {pgsql::Int(port), pgsql::Text(relay_id), pgsql::Text(session_id), pgsql::Int(*ms)});
  if (!rows) return base::Fail(rows.error());
  // The port is unique per lease, so one affected row means renewed and none means the caller no
  // longer holds it.
  return rows->Affected() == 1;
}

base::Result<void> PgStore::ReleaseTCP(int port, std::string_view relay_id,
                                       std::string_view session_id) {
  if (!Bindable(relay_id) || !Bindable(session_id)) return {};
  // As with route leases, the holder's ids guard a port that has passed to another session, and a
  // missing row is no error.
  auto rows = pool().Exec(
      pgsql::OperationContext(),
      "DELETE FROM tcp_route_leases WHERE port = $1 AND relay_id = $2 AND session_id = $3",
      {pgsql::Int(port), pgsql::Text(relay_id), pgsql::Text(session_id)});
  if (!rows) return base::Fail(rows.error());
  return {};
}

// The caller's time is ignored; the query compares the expiry with the database clock, like the
// lookup by name.
base::Result<std::optional<routing::TCPLease>> PgStore::LookupTCP(int port, base::Time /*now*/) {
  auto rows = pool().Exec(pgsql::OperationContext(),
                          fmt::format("SELECT {} FROM tcp_route_leases WHERE port = $1 "
                                      "AND expires_at > clock_timestamp()",
                                      kTCPLeaseColumns),
                          {pgsql::Int(port)});
  if (!rows) return base::Fail(rows.error());
  // A port whose lease has run out looks the same as one that was never leased, even while its row
  // waits for the next claim to clear it.
  if (rows->Size() == 0) return std::nullopt;
  auto got = ScanTCPLease(*rows, 0);
  if (!got) return base::Fail(got.error());
  return std::optional<routing::TCPLease>(std::move(*got));
}

// ---- The shared rate limit ----

base::Result<bool> PgStore::Allow(const base::Context& ctx, std::string_view key,
                                  std::int64_t limit, base::Duration window, base::Time now) {
  // Parameters that make no valid limit refuse the call instead of raising an error, so a caller
  // sees them as over the limit.
  if (!platform::ratelimit::ValidLimit(key, limit, window)) return false;
  // Windows travel as whole microseconds, the database's precision; a finer window would never
  // hold a second call.
  const std::int64_t us = std::chrono::ceil<std::chrono::microseconds>(window).count();
  // The count stops short of the column's limit: a key hammered for a whole window stays refused
  // instead of failing.
  auto rows = pool().Exec(
      ctx,
      "INSERT INTO distributed_rate_limits (bucket_key, window_start, count, expires_at) "
      "VALUES ($1, $2::timestamptz, 1, $2::timestamptz + 2 * $3::bigint * interval '1 "
      "microsecond') "
      "ON CONFLICT (bucket_key) DO UPDATE SET "
      "window_start = CASE WHEN distributed_rate_limits.window_start <= "
      "EXCLUDED.window_start - $3::bigint * interval '1 microsecond' "
      "THEN EXCLUDED.window_start ELSE distributed_rate_limits.window_start END, "
      "count = CASE WHEN distributed_rate_limits.window_start <= "
      "EXCLUDED.window_start - $3::bigint * interval '1 microsecond' "
      "THEN 1 ELSE LEAST(distributed_rate_limits.count, 2147483646) + 1 END, "
      "expires_at = EXCLUDED.expires_at "
      "RETURNING count",
      {pgsql::Text(Repaired(key)), Micros(now), pgsql::Int(us)});
  // The upsert counts and reads in one statement, so parallel calls on a key each get their own
  // count. Capping at 2147483646 before adding 1 tops out at 2147483647, the largest 32-bit
  // integer.
  if (!rows) return base::Fail(rows.error());
  // The conflict clause has no condition, so each call should return exactly one row. Anything
  // else is reported as an error rather than taken for a yes or a no.
  if (rows->Size() != 1) return base::Fail(base::Error::New("postgres: rate limit: no count"));
  auto count = rows->Int(0, 0);
  if (!count) return base::Fail(count.error());
  // With a limit of 2 and a window of 10 s, calls at 0, 3, 6 and 12 s count 1, 2, 3 and 1, so only
  // the third is refused. Refused calls are counted too, but they don't move the window's start.
  return *count <= limit;
}

// ---- Inspector metadata ----

base::Result<void> PgStore::StoreInspectorMetadata(const base::Context& ctx,
                                                   const inspection::Event& e) {
  // Whole milliseconds are stored, so 1.9 ms is kept as 1 and anything shorter than a millisecond
  // as 0.
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.duration).count();
  // The first event stored under an id stays as it is; a second one with that id changes nothing
  // and still succeeds. Texts are repaired rather than refused, so odd bytes in a path don't cost
  // the whole record.
  auto rows = pool().Exec(
      ctx,
      fmt::format("INSERT INTO inspector_metadata ({}) VALUES "
                  "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
                  "ON CONFLICT (id) DO NOTHING",
                  kEventColumns),
      {pgsql::Text(Repaired(e.id)), pgsql::Text(Repaired(e.account_id)),
       pgsql::Text(Repaired(e.name)), pgsql::Text(Repaired(e.route)), pgsql::Text(Repaired(e.host)),
       Micros(e.at), pgsql::Text(Repaired(e.method)), pgsql::Text(Repaired(e.path)),
       pgsql::Int(e.status), pgsql::Int(ms), pgsql::Text(Repaired(e.remote_ip)),
       pgsql::Bool(e.websocket), pgsql::Bool(e.replayed), Micros(e.expires_at)});
  if (!rows) return base::Fail(rows.error());
  return {};
}

base::Result<std::vector<inspection::Event>> PgStore::RecentInspectorMetadata(
    const base::Context& ctx, std::string_view account_id, const std::vector<std::string>& names,
    int limit) {
  // Zero and negative limits become 1 and 5000 becomes 1000, so the query gets a usable LIMIT.
  limit = std::clamp(limit, 1, kMaxInspectorRows);
  if (!Bindable(account_id)) return std::vector<inspection::Event>{};
  // Account and names both have to match, so an empty list of names finds nothing rather than
  // everything. Sorting by id after the time gives events of the same microsecond a fixed order.
  auto rows =
      pool().Exec(ctx,
                  fmt::format("SELECT {} FROM inspector_metadata WHERE account_id = $1 "
                              "AND name = ANY(ARRAY(SELECT jsonb_array_elements_text($2::jsonb))) "
                              "AND expires_at > now() ORDER BY at DESC, id DESC LIMIT $3",
                              kEventColumns),
                  {pgsql::Text(account_id), pgsql::Text(JsonTexts(names)), pgsql::Int(limit)});
  if (!rows) return base::Fail(rows.error());
  std::vector<inspection::Event> out;
  out.reserve(static_cast<std::size_t>(rows->Size()));
  for (int r = 0; r < rows->Size(); ++r) {
    auto e = ScanEvent(*rows, r);
    // One row that can't be read fails the whole listing; the events already scanned are not
    // returned.
    if (!e) return base::Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::optional<inspection::Event>> PgStore::InspectorMetadataByID(
    const base::Context& ctx, std::string_view account_id, std::string_view event_id,
    const std::vector<std::string>& names) {
  if (!Bindable(account_id) || !Bindable(event_id)) return std::nullopt;
  // The id alone is not enough: account, name and expiry are checked in the same query. An event
  // of another account or of a name not listed is therefore indistinguishable from one that
  // doesn't exist.
  auto rows =
      pool().Exec(ctx,
                  fmt::format("SELECT {} FROM inspector_metadata WHERE id = $1 AND account_id = $2 "
                              "AND name = ANY(ARRAY(SELECT jsonb_array_elements_text($3::jsonb))) "
                              "AND expires_at > now()",
                              kEventColumns),
                  {pgsql::Text(event_id), pgsql::Text(account_id), pgsql::Text(JsonTexts(names))});
  if (!rows) return base::Fail(rows.error());
  // Empty is a normal result here, kept apart from the error that a failed query returns.
  if (rows->Size() == 0) return std::nullopt;
  auto e = ScanEvent(*rows, 0);
  if (!e) return base::Fail(e.error());
  return std::optional<inspection::Event>(std::move(*e));
}

}  // namespace zolmer::account
