// PgStore: service accounts and their tokens, idempotency records, entitlement overrides and the
// product-wide counts. No in-process lock: a conditional insert carries each reservation, a row
// lock each rotation, so any number of processes may share the database.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace zolmer::account {
namespace {

namespace entitlements = platform::entitlements;

// The limit counts bytes of the trimmed name, not characters: 100 ASCII letters fit and 101 do
// not, while a name made of two-byte UTF-8 letters is full at 50.
constexpr std::size_t kMaxServiceAccountName = 100;

// A text list as one JSON parameter; statements unpack it with
// ARRAY(SELECT jsonb_array_elements_text($n::jsonb)), which never meets the quoting rules of
// array literals.
PgParam TextList(const std::vector<std::string>& items) {
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8, where the default
  // handler would throw. A list of api:read and tunnels:publish becomes
  // ["api:read","tunnels:publish"]; an empty list becomes [], which the statement unpacks to an
  // empty array rather than NULL.
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text[] column read as array_to_json(column)::text.
base::Result<std::vector<std::string>> ReadTextList(const PgRows& rows, int row, int col) {
  std::vector<std::string> out;
  // A NULL column reads as an empty list, so callers cannot tell it from an empty array.
  if (rows.IsNull(row, col)) return out;
  // With exceptions turned off, malformed text gives a discarded value that is not an array, so
  // the check below catches bad JSON and a wrong JSON type alike.
  auto parsed = nlohmann::json::parse(rows.Text(row, col), nullptr, false);
  if (!parsed.is_array()) return base::Fail("postgres: unexpected array value");
  for (const auto& item : parsed) {
    // A NULL element arrives as JSON null and fails here. The whole list is refused rather than
    // shortened, since a scope or network that silently went missing would change what the token's
    // policy says.
    if (!item.is_string()) return base::Fail("postgres: unexpected array element");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Names the row a sealed body belongs to; scope "s" and key "e" give "idempotency:s:e".
// CompleteIdempotency seals under this label and BeginIdempotency opens under it, so a change of
// format would leave the bodies already stored unreadable.
std::string IdempotencyLabel(std::string_view scope, std::string_view key) {
  return fmt::format("idempotency:{}:{}", scope, key);
}

// The columns of a key row, in the order ReadKey expects.
constexpr std::string_view kKeyColumns =
    "id, account_id, label, scope, prefix, hash, created_at, last_used_at, expires_at, "
    "COALESCE(service_account_id, ''), array_to_json(scopes)::text, "
    "array_to_json(allowed_cidrs)::text, COALESCE(rotated_from, '')";

// Reads by position, so the numbers here and the order of kKeyColumns must change together: 6 to 8
// are the times, 10 and 11 the JSON lists, 9 and 12 the ids whose NULL was already turned into an
// empty string. A time or list that cannot be read fails the whole key, so no half-filled record
// gets out.
base::Result<Key> ReadKey(const PgRows& rows, int r) {
  Key k{.id = rows.Str(r, 0),
        .account_id = rows.Str(r, 1),
        .label = rows.Str(r, 2),
        .scope = rows.Str(r, 3),
        .prefix = rows.Str(r, 4),
        .hash = rows.Str(r, 5),
        .service_account_id = rows.Str(r, 9),
        .rotated_from = rows.Str(r, 12)};
  auto created = pgsql::ReadTime(rows, r, 6);
  if (!created) return base::Fail(created.error());
  auto used = pgsql::ReadTime(rows, r, 7);
  if (!used) return base::Fail(used.error());
  auto expires = pgsql::ReadTime(rows, r, 8);
  if (!expires) return base::Fail(expires.error());
  auto scopes = ReadTextList(rows, r, 10);
  if (!scopes) return base::Fail(scopes.error());
  auto cidrs = ReadTextList(rows, r, 11);
  if (!cidrs) return base::Fail(cidrs.error());
  k.created_at = *created;
  k.last_used_at = *used;
  k.expires_at = *expires;
  k.scopes = std::move(*scopes);
  k.allowed_cidrs = std::move(*cidrs);
  return k;
}

// A token record and its raw key, in memory only.
base::Result<IssuedKey> NewServiceToken(base::Time now, std::string_view account_id,
                                        std::string_view service_account_id, std::string label,
                                        std::vector<std::string> scopes,
                                        std::vector<std::string> networks, base::Time expires_at,
                                        std::string rotated_from) {
  // The raw key leaves this function only in the returned IssuedKey; the record takes its prefix
  // and hash. Nothing is written here: the token does not exist for other processes until the
  // caller has inserted the record.
  auto raw = NewRawKey();
  if (!raw) return base::Fail(raw.error());
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  // Initializers run in the order written, and that matters here: LegacyScopeFor must read scopes
  // before the list is moved into the record a few lines further down. It reduces the list to the
  // single older scope value, for example "readonly" for api:read and "publish" for
  // tunnels:publish.
  Key k{.id = std::move(*id),
        .account_id = std::string(account_id),
        .label = std::move(label),
        .scope = LegacyScopeFor(scopes),
        .prefix = raw->prefix,
        .hash = raw->hash,
        .created_at = now,
        .expires_at = expires_at,
        .service_account_id = std::string(service_account_id),
        .scopes = std::move(scopes),
        .allowed_cidrs = std::move(networks),
        .rotated_from = std::move(rotated_from)};
  // The prefix and hash were copied into the record above, so the raw text can now be moved out.
  return IssuedKey{.raw = std::move(raw->raw), .key = std::move(k)};
}

// The twelve placeholders are filled by ServiceTokenParams in this same order. Issue and rotation
// share the statement, so a new column has to be added to the column list, the values and the
// parameters at once.
constexpr std::string_view kInsertServiceToken =
    "INSERT INTO api_keys (id, account_id, prefix, hash, created_at, label, scope, expires_at, "
    "service_account_id, scopes, allowed_cidrs, rotated_from) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "ARRAY(SELECT jsonb_array_elements_text($10::jsonb)), "
    "ARRAY(SELECT jsonb_array_elements_text($11::jsonb)), $12)";

// The order follows $1 to $12 of kInsertServiceToken, not the field order of Key. A zero
// expires_at is stored as NULL, meaning the token never expires, while a token that was not
// rotated stores an empty rotated_from.
PgParams ServiceTokenParams(const Key& k) {
  return {pgsql::Text(k.id),    pgsql::Text(k.account_id), pgsql::Text(k.prefix),
          pgsql::Text(k.hash),  pgsql::Time(k.created_at), pgsql::Text(k.label),
          pgsql::Text(k.scope), pgsql::Time(k.expires_at), pgsql::Text(k.service_account_id),
          TextList(k.scopes),   TextList(k.allowed_cidrs), pgsql::Text(k.rotated_from)};
}

// The error of a statement that found the workspace missing through its foreign key.
base::Error NotFoundOr(base::Error err) {
  // Other errors pass through unchanged, so a lost connection is not reported as a missing
  // workspace.
  if (PgSqlState(err) == kPgForeignKeyViolation) return kNotFound;
  return err;
}

}  // namespace

base::Result<ServiceAccount> PgStore::CreateServiceAccount(std::string_view account_id,
                                                           std::string_view name_in) {
  // Trimming comes before the length check and the uniqueness check, so " Deployer " is stored as
  // "Deployer" and surrounding spaces can neither use up the limit nor make a second name. A name
  // of spaces alone ends up empty and is refused.
  const std::string name(base::TrimSpace(name_in));
  if (name.empty() || name.size() > kMaxServiceAccountName) {
    return base::Fail(kInvalidTokenPolicy);
  }
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  ServiceAccount sa{.id = std::move(*id),
                    .account_id = std::string(account_id),
                    .name = name,
                    .created_at = Now()};
  // One context serves the whole operation, from Begin to Commit. The id is made before the
  // transaction opens, so a failure to get one costs no database work.
  const auto ctx = pgsql::OperationContext();
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Names are unique per workspace ignoring letter case, which the table's constraint does not
  // see: creations in one workspace take turns, so the check and the insert see the same rows.
  if (auto locked =
          tx->Exec(ctx, "SELECT pg_advisory_xact_lock(hashtext('service_accounts:' || $1))",
                   {pgsql::Text(account_id)});
      !locked) {
    return base::Fail(locked.error());
  }
  // The lock taken above lasts until the transaction ends, so no other creation in this workspace
  // can commit a name between this check and the insert. Two workspaces whose ids hash alike
  // merely wait for each other.
  auto state = tx->Exec(ctx,
                        "SELECT EXISTS (SELECT 1 FROM accounts WHERE id = $1), "
                        "EXISTS (SELECT 1 FROM service_accounts WHERE account_id = $1 "
                        "AND lower(name) = lower($2))",
                        {pgsql::Text(account_id), pgsql::Text(name)});
  if (!state) return base::Fail(state.error());
  // The workspace is checked first, so an unknown one gives kNotFound and never kNameTaken.
  if (!state->Bool(0, 0)) return base::Fail(kNotFound);
  if (state->Bool(0, 1)) return base::Fail(kNameTaken);
  auto inserted = tx->Exec(
      ctx,
      "INSERT INTO service_accounts (id, account_id, name, created_at) VALUES ($1, $2, $3, $4)",
      {pgsql::Text(sa.id), pgsql::Text(sa.account_id), pgsql::Text(sa.name),
       pgsql::Time(sa.created_at)});
  if (!inserted) {
    // The advisory lock binds only writers that take it. For the others the table's own constraint
    // is the last word, and its violation gets the same answer as the check above. A workspace
    // deleted since the check shows up as a foreign key violation and becomes kNotFound.
    if (PgSqlState(inserted.error()) == kPgUniqueViolation) return base::Fail(kNameTaken);
    return base::Fail(NotFoundOr(inserted.error()));
  }
  if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
  return sa;
}

// Lists the accounts oldest first, with the id breaking ties so that the order is stable. Disabled
// accounts are included. The return type carries no error: a failed query or an unreadable time
// gives an empty list, the same as a workspace without service accounts.
std::vector<ServiceAccount> PgStore::ServiceAccountsForAccount(std::string_view account_id) {
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "SELECT id, account_id, name, disabled, created_at FROM service_accounts "
                          "WHERE account_id = $1 ORDER BY created_at, id",
                          {pgsql::Text(account_id)});
  if (!rows) return {};
  std::vector<ServiceAccount> out;
  for (int r = 0; r < rows->Size(); ++r) {
    auto created = pgsql::ReadTime(*rows, r, 4);
    if (!created) return {};
    out.push_back(ServiceAccount{.id = rows->Str(r, 0),
                                 .account_id = rows->Str(r, 1),
                                 .name = rows->Str(r, 2),
                                 .disabled = rows->Bool(r, 3),
                                 .created_at = *created});
  }
  return out;
}

// Normalizes the policy, checks the service account, then makes and stores the token. The policy
// comes first, so a bad scope is refused before the database is asked anything. The raw key is in
// the result and only its hash and prefix are in the row, so the caller has to hand it on now.
base::Result<IssuedKey> PgStore::IssueServiceToken(std::string_view account_id,
                                                   std::string_view service_account_id,
                                                   std::string_view label,
                                                   const std::vector<std::string>& scopes,
                                                   const std::vector<std::string>& allowed_cidrs,
                                                   base::Time expires_at) {
  auto policy = NormalizeTokenPolicy(scopes, allowed_cidrs);
  if (!policy) return base::Fail(policy.error());
  const auto ctx = pgsql::OperationContext();
  // Matching on both ids makes a service account of another workspace look the same as one that
  // does not exist: both give kNotFound.
  auto sa =
      pool().Exec(ctx, "SELECT disabled FROM service_accounts WHERE id = $1 AND account_id = $2",
                  {pgsql::Text(service_account_id), pgsql::Text(account_id)});
  if (!sa) return base::Fail(sa.error());
  if (sa->Size() == 0) return base::Fail(kNotFound);
  if (sa->Bool(0, 0)) return base::Fail(kServiceAccountDisabled);
  // The lists are moved out of the normalized policy, so what is stored is the normalized form and
  // not the caller's spelling. The empty last argument marks a token that replaces no other.
  auto issued =
      NewServiceToken(Now(), account_id, service_account_id, std::string(base::TrimSpace(label)),
                      std::move(policy->scopes), std::move(policy->networks), expires_at, "");
  if (!issued) return base::Fail(issued.error());
  auto inserted = pool().Exec(ctx, kInsertServiceToken, ServiceTokenParams(issued->key));
  if (!inserted) return base::Fail(NotFoundOr(inserted.error()));
  return issued;
}

// Replaces a token in one transaction: lock the old row, check its service account, insert the
// successor, delete the old row, commit. Other connections see either the old token or the new
// one, never both and never neither. A return before the commit leaves the old token in force.
base::Result<IssuedKey> PgStore::RotateServiceToken(std::string_view account_id,
                                                    std::string_view key_id) {
  const auto ctx = pgsql::OperationContext();
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The lock makes a second rotation of the same token wait, then find the row gone.
  auto rows = tx->Exec(ctx,
                       fmt::format("SELECT {} FROM api_keys WHERE id = $1 AND account_id = $2 "
                                   "AND service_account_id IS NOT NULL FOR UPDATE",
                                   kKeyColumns),
                       {pgsql::Text(key_id), pgsql::Text(account_id)});
  // The query also leaves out keys without a service account, so for this method an ordinary
  // account key is as unknown as a key of another workspace.
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  auto old = ReadKey(*rows, 0);
  if (!old) return base::Fail(old.error());
  auto sa = tx->Exec(ctx, "SELECT disabled FROM service_accounts WHERE id = $1 AND account_id = $2",
                     {pgsql::Text(old->service_account_id), pgsql::Text(account_id)});
  if (!sa) return base::Fail(sa.error());
  // A service account that is gone is answered like a disabled one. Nothing has been written yet,
  // so the old token's row stays as it was.
  if (sa->Size() == 0 || sa->Bool(0, 0)) return base::Fail(kServiceAccountDisabled);
  // Label, scopes, networks and expiry are carried over as stored, without being normalized again.
  // The expiry is an absolute time and is not extended: a token due at 09:00 and rotated at 08:30
  // is still due at 09:00. The old id is kept in rotated_from, which outlives the row it names.
  auto issued = NewServiceToken(Now(), account_id, old->service_account_id, old->label, old->scopes,
                                old->allowed_cidrs, old->expires_at, old->id);
  if (!issued) return base::Fail(issued.error());
  if (auto ok = tx->Exec(ctx, kInsertServiceToken, ServiceTokenParams(issued->key)); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = tx->Exec(ctx, "DELETE FROM api_keys WHERE id = $1", {pgsql::Text(old->id)}); !ok) {
    return base::Fail(ok.error());
  }
  // The new raw key is returned only once the commit has succeeded; otherwise the caller would
  // hold a key with no row behind it.
  if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
  return issued;
}

// Sets the flag that issue and rotation check; the token rows themselves are not touched.
// PostgreSQL counts matched rows even when the value does not change, so disabling twice succeeds,
// and zero rows means the account is not in this workspace.
base::Result<void> PgStore::DisableServiceAccount(std::string_view account_id,
                                                  std::string_view service_account_id) {
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "UPDATE service_accounts SET disabled = true "
                          "WHERE id = $1 AND account_id = $2",
                          {pgsql::Text(service_account_id), pgsql::Text(account_id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Affected() == 0) return base::Fail(kNotFound);
  return {};
}

// Reserves a scope and key, or replays the recorded answer. The caller that gets started = true
// runs the request and then calls CompleteIdempotency, or FailIdempotency to give the reservation
// back. The others get the stored record, kIdempotencyInProgress while no result exists, or
// kIdempotencyConflict when the key was used for a different request.
base::Result<IdempotencyBegin> PgStore::BeginIdempotency(std::string_view scope,
                                                         std::string_view key,
                                                         std::string_view request_hash) {
  const auto ctx = pgsql::OperationContext();
  auto inserted = pool().Exec(ctx,
                              "INSERT INTO idempotency_records (scope, key, request_hash, status) "
                              "VALUES ($1, $2, $3, 'started') ON CONFLICT (scope, key) DO NOTHING",
                              {pgsql::Text(scope), pgsql::Text(key), pgsql::Text(request_hash)});
  if (!inserted) return base::Fail(inserted.error());
  // Of several processes inserting the same scope and key, exactly one sees an affected row, and
  // that one owns the request.
  if (inserted->Affected() == 1) {
    return IdempotencyBegin{.record = {.request_hash = std::string(request_hash),
                                       .status = std::string(kIdempotencyStarted)},
                            .started = true};
  }
  // The body travels as hex because it may hold bytes, such as NUL, that a text value cannot
  // carry. A missing body becomes an empty one.
  auto rows = pool().Exec(ctx,
                          "SELECT request_hash, status, COALESCE(response_code, 0), "
                          "encode(COALESCE(response_body, ''::bytea), 'hex') "
                          "FROM idempotency_records WHERE scope = $1 AND key = $2",
                          {pgsql::Text(scope), pgsql::Text(key)});
  if (!rows) return base::Fail(rows.error());
  // The row was there for the insert but is gone now, as happens when its owner released it in
  // between. Reporting it as in progress lets the caller try again, and that attempt can win the
  // reservation.
  if (rows->Size() == 0) return base::Fail(kIdempotencyInProgress);
  // The hash is compared before the status and before the body is opened, so a different request
  // under the same key gets a conflict even while the first is running, and never sees the
  // recorded answer.
  if (rows->Text(0, 0) != request_hash) return base::Fail(kIdempotencyConflict);
  if (rows->Text(0, 1) == kIdempotencyStarted) return base::Fail(kIdempotencyInProgress);
  auto code = rows->Int(0, 2);
  if (!code) return base::Fail(code.error());
  IdempotencyRecord record{
      .request_hash = rows->Str(0, 0), .status = rows->Str(0, 1), .code = static_cast<int>(*code)};
  // The hex text is kept as read because the re-seal below uses it to recognise the row's old
  // content.
  const std::string stored_hex = rows->Str(0, 3);
  auto stored = base::HexDecode(stored_hex);
  if (!stored) return base::Fail(stored.error());
  // An empty body was stored without sealing, so there is nothing to open and record.body stays
  // empty.
  if (!stored->empty()) {
    const std::string label = IdempotencyLabel(scope, key);
    auto opened = secrets().Decrypt(*stored, label);
    if (!opened) return base::Fail(opened.error());
    record.body = std::move(opened->plaintext);
    if (opened->reseal) {
      // A body kept in plain text or under an older key is sealed again under the current key,
      // but only while the row still holds what was read: a newer result is never overwritten.
      // A failed re-seal leaves the row as it was; the replay does not depend on it.
      if (auto sealed = secrets().Encrypt(record.body, label)) {
        (void)pool().Exec(ctx,
                          "UPDATE idempotency_records SET response_body = decode($3, 'hex') "
                          "WHERE scope = $1 AND key = $2 AND response_body = decode($4, 'hex')",
                          {pgsql::Text(scope), pgsql::Text(key),
                           pgsql::Text(base::HexEncode(*sealed)), pgsql::Text(stored_hex)});
      }
    }
  }
  return IdempotencyBegin{.record = std::move(record), .started = false};
}

base::Result<void> PgStore::CompleteIdempotency(std::string_view scope, std::string_view key,
                                                std::string_view request_hash, int code,
                                                std::string_view body) {
  // Bodies carry minted secrets (raw keys, tokens, endpoint secrets): one that cannot be sealed
  // is not recorded at all.
  std::string sealed;
  // An empty body skips sealing and is stored as zero bytes, which is how BeginIdempotency knows
  // not to decrypt it. Sealing happens before the update, so a failure here leaves the row in the
  // started state.
  if (!body.empty()) {
    auto s = secrets().Encrypt(body, IdempotencyLabel(scope, key));
    if (!s) return base::Fail(s.error());
    sealed = std::move(*s);
  }
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "UPDATE idempotency_records SET status = 'completed', "
                          "response_code = $4, response_body = decode($5, 'hex'), "
                          "completed_at = now() "
                          "WHERE scope = $1 AND key = $2 AND request_hash = $3",
                          {pgsql::Text(scope), pgsql::Text(key), pgsql::Text(request_hash),
                           pgsql::Int(code), pgsql::Text(base::HexEncode(sealed))});
  if (!rows) return base::Fail(rows.error());
  // The hash is part of the condition: a reservation that was released, or taken since by another
  // request, matches no row, and its result is refused rather than attached to the wrong request.
  if (rows->Affected() != 1) return base::Fail(kIdempotencyConflict);
  return {};
}

// Gives a reservation back by deleting its row, so the next BeginIdempotency with this key can
// insert it afresh. A completed row does not match and yields kIdempotencyConflict, which keeps a
// recorded answer from being thrown away.
base::Result<void> PgStore::FailIdempotency(std::string_view scope, std::string_view key,
                                            std::string_view request_hash) {
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "DELETE FROM idempotency_records WHERE scope = $1 AND key = $2 "
                          "AND request_hash = $3 AND status = 'started'",
                          {pgsql::Text(scope), pgsql::Text(key), pgsql::Text(request_hash)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Affected() != 1) return base::Fail(kIdempotencyConflict);
  return {};
}

// Writes one override per workspace, product and name; a second write replaces every other column,
// so a field left unset in the new one does not keep its former value.
base::Result<void> PgStore::PutEntitlementOverride(const base::Context& ctx,
                                                   const entitlements::Override& o) {
  if (!entitlements::ValidOverride(o)) return base::Fail(entitlements::kInvalidOverride);
  // A parameter left as constructed is stored as NULL, which keeps "not set" apart from false and
  // from 0: a quota of 0 is a real limit. The casts in the statement give the NULLs their types.
  PgParam bool_value;
  if (o.bool_value) bool_value = pgsql::Bool(*o.bool_value);
  PgParam int_value;
  if (o.int_value) int_value = pgsql::Int(*o.int_value);
  auto rows = pool().Exec(
      ctx,
      "INSERT INTO entitlement_overrides "
      "(account_id, product, name, kind, bool_value, int_value, reason, expires_at) "
      "VALUES ($1, $2, $3, $4, $5::boolean, $6::bigint, $7, $8) "
      "ON CONFLICT (account_id, product, name) DO UPDATE SET kind = EXCLUDED.kind, "
      "bool_value = EXCLUDED.bool_value, int_value = EXCLUDED.int_value, "
      "reason = EXCLUDED.reason, expires_at = EXCLUDED.expires_at",
      {pgsql::Text(o.account_id), pgsql::Text(o.product), pgsql::Text(o.name), pgsql::Text(o.kind),
       bool_value, int_value, pgsql::Text(o.reason), pgsql::Time(o.expires_at)});
  if (!rows) return base::Fail(NotFoundOr(rows.error()));
  return {};
}

// Returns the overrides in force at the given time, sorted by name. The caller passes the time, so
// the database clock plays no part. The end is exclusive: an override that expires at 09:00 is
// listed at 08:59 and no longer at 09:00 sharp; one without an expiry stays listed.
base::Result<std::vector<entitlements::Override>> PgStore::EntitlementOverrides(
    const base::Context& ctx, std::string_view account_id, std::string_view product,
    base::Time now) {
  auto rows = pool().Exec(ctx,
                          "SELECT account_id, product, name, kind, bool_value, int_value, reason, "
                          "expires_at FROM entitlement_overrides "
                          "WHERE account_id = $1 AND product = $2 "
                          "AND (expires_at IS NULL OR expires_at > $3) ORDER BY name",
                          {pgsql::Text(account_id), pgsql::Text(product), pgsql::Time(now)});
  if (!rows) return base::Fail(rows.error());
  std::vector<entitlements::Override> out;
  for (int r = 0; r < rows->Size(); ++r) {
    entitlements::Override o{.account_id = rows->Str(r, 0),
                             .product = rows->Str(r, 1),
                             .name = rows->Str(r, 2),
                             .kind = rows->Str(r, 3),
                             .reason = rows->Str(r, 6)};
    // The two values are filled only when their columns hold something, so an override reads back
    // with the same unset fields it was written with.
    if (!rows->IsNull(r, 4)) o.bool_value = rows->Bool(r, 4);
    if (!rows->IsNull(r, 5)) {
      auto v = rows->Int(r, 5);
      if (!v) return base::Fail(v.error());
      o.int_value = *v;
    }
    auto expires = pgsql::ReadTime(*rows, r, 7);
    if (!expires) return base::Fail(expires.error());
    o.expires_at = *expires;
    out.push_back(std::move(o));
  }
  return out;
}

// Takes all seven counts in a single statement, so they come from one view of the database and
// agree with each other. The active windows roll back from the given time, with both ends
// included, and count each workspace once however many ledger rows it has.
base::Result<ProductAnalyticsSnapshot> PgStore::ProductAnalytics(const base::Context& ctx,
                                                                 base::Time now) {
  auto rows = pool().Exec(
      ctx,
      "SELECT (SELECT count(*) FROM accounts), "
      "(SELECT count(*) FROM accounts WHERE email_verified_at IS NOT NULL), "
      "(SELECT count(*) FROM accounts WHERE activated_at IS NOT NULL), "
      "(SELECT count(DISTINCT account_id) FROM usage_ledger WHERE product = 'tunnels' "
      " AND occurred_at BETWEEN $1::timestamptz - interval '1 day' AND $1::timestamptz), "
      "(SELECT count(DISTINCT account_id) FROM usage_ledger WHERE product = 'tunnels' "
      " AND occurred_at BETWEEN $1::timestamptz - interval '7 days' AND $1::timestamptz), "
      "(SELECT count(DISTINCT account_id) FROM usage_ledger WHERE product = 'tunnels' "
      " AND occurred_at BETWEEN $1::timestamptz - interval '30 days' AND $1::timestamptz), "
      "(SELECT count(*) FROM billing_subscriptions WHERE product = 'tunnels' "
      " AND plan_id <> 'free' AND (status IN ('trial', 'active', 'manual_grant') "
      " OR (status IN ('grace', 'past_due') AND grace_until > $1::timestamptz)))",
      {pgsql::Time(now)});
  // A paid subscription is on a plan other than free. In grace or past due it counts only while
  // grace_until lies after the given time; a NULL grace_until makes that comparison fail, so such
  // a row is not counted.
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() != 1) return base::Fail("postgres: product analytics returned no row");
  // The array follows the order of the sub-selects, and the snapshot below names the entries by
  // index, so a new count has to be added in the same place in all three.
  std::int64_t v[7];
  for (int i = 0; i < 7; ++i) {
    auto n = rows->Int(0, i);
    if (!n) return base::Fail(n.error());
    v[i] = *n;
  }
  return ProductAnalyticsSnapshot{.accounts = v[0],
                                  .verified = v[1],
                                  .activated = v[2],
                                  .active_1d = v[3],
                                  .active_7d = v[4],
                                  .active_30d = v[5],
                                  .paid = v[6]};
}

}  // namespace zolmer::account
