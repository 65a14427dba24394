// PgStore: workspaces, API keys, payment ids, monthly usage counters and workspace deletion.

#include "account/pgstore_accounts.h"

#include <fmt/format.h>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/bcrypt.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zolmer::account {

namespace pgsql {

// The subquery has to yield at most one row, so it relies on one subscription per account and
// product. A NULL grace_until makes the comparison NULL and falls to 'free', and the comparison is
// strict, so the plan is lost at the very instant grace_until names. In the format string "${1}"
// becomes "$2" when now_param is 2.
std::string EffectivePlanSQL(std::string_view alias, int now_param) {
  return fmt::format(
      "COALESCE((SELECT CASE WHEN s.status IN ('trial', 'active', 'manual_grant') THEN s.plan_id "
      "WHEN s.status IN ('grace', 'past_due') AND s.grace_until > ${1}::timestamptz "
      "THEN s.plan_id ELSE 'free' END "
      "FROM billing_subscriptions s WHERE s.account_id = {0}.id AND s.product = 'tunnels'), "
      "{0}.plan)",
      alias, now_param);
}

// ScanAccount reads these values by position, so a change of order or number here must be made
// there and in kAccountColumns too. An address stored as NULL comes out as an empty string.
std::string AccountColumnsSQL(std::string_view alias, int now_param) {
  return fmt::format(
      "{0}.id, COALESCE({0}.email, ''), {0}.slug, {1}, {0}.password_hash, {0}.suspended, "
      "{0}.stripe_customer, {0}.stripe_subscription, {0}.created_at, {0}.identity_id, "
      "{0}.email_verified_at, {0}.activated_at",
      alias, EffectivePlanSQL(alias, now_param));
}

// The offsets jump about because the initializers follow the order of the struct's fields, while
// each offset follows AccountColumnsSQL: identity_id is the tenth value selected, hence c + 9. The
// parameter c lets the same scanner read an account that stands after other columns, as in
// AccountByKey.
base::Result<Account> ScanAccount(const PgRows& rows, int row, int c) {
  Account a{.id = rows.Str(row, c),
            .identity_id = rows.Str(row, c + 9),
            .email = rows.Str(row, c + 1),
            .slug = rows.Str(row, c + 2),
            .plan_name = rows.Str(row, c + 3),
            .password_hash = rows.Str(row, c + 4),
            .suspended = rows.Bool(row, c + 5),
            .stripe_customer = rows.Str(row, c + 6),
            .stripe_subscription = rows.Str(row, c + 7)};
  // The three times are parsed before any is stored, so a malformed one fails the whole row
  // instead of returning an account with a time left unset.
  auto created = ReadTime(rows, row, c + 8);
  if (!created) return base::Fail(created.error());
  auto verified = ReadTime(rows, row, c + 10);
  if (!verified) return base::Fail(verified.error());
  auto activated = ReadTime(rows, row, c + 11);
  if (!activated) return base::Fail(activated.error());
  a.created_at = *created;
  a.email_verified_at = *verified;
  a.activated_at = *activated;
  return a;
}

// The two COALESCE expressions need their aliases to keep a column name, since AccountByKey uses
// this list as the output of a WITH query and refers to its columns from outside. ScanKey depends
// on the order.
std::string KeyColumnsSQL(std::string_view alias) {
  return fmt::format(
      "{0}.id, {0}.account_id, {0}.prefix, {0}.hash, {0}.created_at, {0}.last_used_at, "
      "{0}.label, {0}.scope, {0}.expires_at, "
      "COALESCE({0}.service_account_id, '') AS service_account_id, {0}.scopes, "
      "{0}.allowed_cidrs, COALESCE({0}.rotated_from, '') AS rotated_from",
      alias);
}

// Offsets follow KeyColumnsSQL, not the struct: label is c + 6 and prefix c + 2. The times and the
// two arrays can fail to parse, and one failure rejects the key as a whole, so a caller does not
// get a key whose scopes or address ranges were silently dropped.
base::Result<Key> ScanKey(const PgRows& rows, int row, int c) {
  Key k{.id = rows.Str(row, c),
        .account_id = rows.Str(row, c + 1),
        .label = rows.Str(row, c + 6),
        .scope = rows.Str(row, c + 7),
        .prefix = rows.Str(row, c + 2),
        .hash = rows.Str(row, c + 3),
        .service_account_id = rows.Str(row, c + 9),
        .rotated_from = rows.Str(row, c + 12)};
  auto created = ReadTime(rows, row, c + 4);
  if (!created) return base::Fail(created.error());
  auto used = ReadTime(rows, row, c + 5);
  if (!used) return base::Fail(used.error());
  auto expires = ReadTime(rows, row, c + 8);
  if (!expires) return base::Fail(expires.error());
  auto scopes = ParseTextArray(rows.Text(row, c + 10));
  if (!scopes) return base::Fail(scopes.error());
  auto cidrs = ParseTextArray(rows.Text(row, c + 11));
  if (!cidrs) return base::Fail(cidrs.error());
  k.created_at = *created;
  k.last_used_at = *used;
  k.expires_at = *expires;
  k.scopes = std::move(*scopes);
  k.allowed_cidrs = std::move(*cidrs);
  return k;
}

// Walks the text once with i, one element per turn of the loop. For {a,"b c"} end is 8: the bare
// element a stops at the comma at 2, the quoted one starts at 3 and closes at 7, and i then equals
// end, which finishes the list.
base::Result<std::vector<std::string>> ParseTextArray(std::string_view s) {
  auto bad = [&] {
    return base::Fail(fmt::format("postgres: unexpected text array {:?}", base::CutUTF8(s, 64)));
  };
  // The size test comes first because front and back may not be called on an empty view, and
  // because a lone brace cannot be both ends of an array.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  std::vector<std::string> out;
  const std::size_t end = s.size() - 1;
  std::size_t i = 1;
  // "{}" is the empty array. It must be settled here, since inside the loop an empty bare element
  // is an error.
  if (i == end) return out;
  while (true) {
    std::string el;
    if (s[i] == '"') {
      for (++i; i < end && s[i] != '"'; ++i) {
        // A backslash makes the next byte literal, so an escaped quote does not end the element. A
        // backslash right before the closing brace has nothing to escape and is refused.
        if (s[i] == '\\' && ++i == end) return bad();
        el += s[i];
      }
      // The loop ran into the closing brace without meeting the closing quote.
      if (i == end) return bad();
      ++i;
    } else {
      while (i < end && s[i] != ',') el += s[i++];
      // A bare element is empty in "{a,}" or "{,a}", which the server does not write: it quotes
      // empty strings. Bare NULL is the null element, while a quoted "NULL" is ordinary text and
      // takes the branch above. A leading brace means a nested array, which a flat vector cannot
      // hold.
      if (el.empty() || base::EqualFoldASCII(el, "NULL") || el.front() == '{') return bad();
    }
    out.push_back(std::move(el));
    if (i == end) return out;
    // After an element comes a comma or the end; this catches text that follows a closing quote,
    // as in {"a"b}.
    if (s[i] != ',') return bad();
    ++i;
  }
}

// Every element is quoted, so commas, braces, spaces, empty strings and the word NULL need no
// special case, and just the quote and the backslash are escaped. The values a,b and c"d give
// {"a,b","c\"d"}; no values give {}.
std::string TextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const auto& v : values) {
    // Even an empty first element adds two quotes, so a length above 1 means that an element has
    // been written.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// An empty text passes. Methods for which an empty value must not match anything test for that
// themselves.
bool Bindable(std::string_view text) {
  return text.find('\0') == std::string_view::npos && base::ValidUTF8(text);
}

}  // namespace pgsql

namespace {

using pgsql::Bindable;
using pgsql::Text;

// The placeholder address of the owner identity of a workspace created without an e-mail; the
// domain is reserved and never routed.
constexpr std::string_view kPlaceholderDomain = "@workspace.invalid";

// Fixes the parameter numbers for the lookups below: the condition must use $1 for its key,
// because $2 is the time at which the plan is judged.
std::string AccountSelect(std::string_view where) {
  return fmt::format("SELECT {} FROM accounts a WHERE {}", pgsql::AccountColumnsSQL("a", 2), where);
}

// Reads the one workspace the statement finds (its parameters are the key and the time).
base::Result<Account> ReadOneAccount(PgStore& store, const std::string& sql, std::string_view key) {
  // The time comes from the store's clock and not from the server's now(), so the effective plan
  // follows the clock the store was given.
  auto ctx = pgsql::OperationContext();
  auto rows = store.pool().Exec(ctx, sql, {Text(key), pgsql::Time(store.Now())});
  if (!rows) return base::Fail(rows.error());
  // An empty result becomes kNotFound, while a failed statement has already returned its own error
  // above.
  if (rows->Size() == 0) return base::Fail(kNotFound);
  return pgsql::ScanAccount(*rows, 0);
}

// "No row changed" as the fixed not-found error.
base::Result<void> ChangedOne(const base::Result<PgRows>& rows) {
  // The statement's error goes through unchanged, so a failing database is not mistaken for a
  // missing row. PostgreSQL counts a matched row even if the new value equals the old one, so
  // repeating a change still succeeds.
  if (!rows) return base::Fail(rows.error());
  if (rows->Affected() == 0) return base::Fail(kNotFound);
  return {};
}

}  // namespace

// Checks the input, looks for a taken slug or address, then inserts identity, workspace and link
// in one transaction. The look-up gives the clear error in the ordinary case; the unique
// constraints decide when two sign-ups run at once.
base::Result<Account> PgStore::CreateAccount(std::string_view email_in, std::string_view slug_in,
                                             std::string_view plan) {
  const std::string slug(base::TrimSpace(slug_in));
  if (!ValidSlug(slug)) return base::Fail(kInvalidSlug);
  // The address is normalized before anything uses it, because kTaken compares lower(email) with
  // the parameter as it is and would miss an address bound in capitals.
  const std::string email = NormalizeName(email_in);
  if (!Bindable(email)) return base::Fail(kInvalidEmail);
  const std::string plan_name = PlanByName(plan).name;

  auto ctx = pgsql::OperationContext();
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Yields exactly one row with two booleans, so the results can be read without a size check. The
  // test for '' lets any number of workspaces be created without an address.
  static const std::string kTaken =
      "SELECT EXISTS(SELECT 1 FROM accounts WHERE slug = $1), "
      "$2 <> '' AND EXISTS(SELECT 1 FROM identities WHERE lower(email) = $2)";
  auto taken = tx->Exec(ctx, kTaken, {Text(slug), Text(email)});
  if (!taken) return base::Fail(taken.error());
  if (taken->Bool(0, 0)) return base::Fail(kSlugTaken);
  if (taken->Bool(0, 1)) return base::Fail(kEmailTaken);
  // One random id serves as both the workspace's id and its owner identity's id.
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  const base::Time now = Now();
  // The owner identity, the workspace and the owner's link, in one statement.
  static const std::string kInsert =
      "WITH i AS (INSERT INTO identities (id, email, password_hash, created_at, updated_at) "
      "VALUES ($1, $2, '', $5, $5) RETURNING id), "
      "a AS (INSERT INTO accounts (id, email, slug, plan, password_hash, created_at, identity_id) "
      "SELECT i.id, $3, $4, $6, '', $5, i.id FROM i RETURNING id, identity_id) "
      "INSERT INTO account_identities (account_id, identity_id, role, status, created_at) "
      "SELECT a.id, a.identity_id, 'owner', 'active', $5 FROM a";
  // The id in front keeps placeholders distinct from each other. The placeholder goes to the
  // identity alone: the workspace's own email column gets NULL through TextOrNull.
  const std::string identity_email = email.empty() ? *id + std::string(kPlaceholderDomain) : email;
  auto inserted = tx->Exec(ctx, kInsert,
                           {Text(*id), Text(identity_email), pgsql::TextOrNull(email), Text(slug),
                            pgsql::Time(now), Text(plan_name)});
  if (!inserted) {
    // A sign-up that committed after the check above took the slug or the address: the check
    // again, outside the failed transaction, tells which.
    if (PgSqlState(inserted.error()) == kPgUniqueViolation) {
      // PostgreSQL refuses further statements in a transaction that has failed, so it is closed
      // before the second check runs on the pool.
      tx->Rollback();
      auto now_taken = pool().Exec(ctx, kTaken, {Text(slug), Text(email)});
      if (now_taken && now_taken->Bool(0, 0)) return base::Fail(kSlugTaken);
      if (now_taken && now_taken->Bool(0, 1)) return base::Fail(kEmailTaken);
    }
    // Also reached after a unique violation when the second check finds both free or itself fails;
    // the caller then gets the insert's original error.
    return base::Fail(inserted.error());
  }
  if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
  // Built from the values just written, without reading them back. The stored plan is also the
  // effective one, as a new id has no subscription yet. The email stays empty for a workspace
  // without one; the placeholder is not shown.
  return Account{.id = *id,
                 .identity_id = *id,
                 .email = email,
                 .slug = slug,
                 .plan_name = plan_name,
                 .created_at = now};
}

// The id is matched exactly, with no trimming or change of case. Text that cannot be bound cannot
// be a stored id, so it is simply not found.
base::Result<Account> PgStore::AccountByID(std::string_view id) {
  if (!Bindable(id)) return base::Fail(kNotFound);
  static const std::string kSql = AccountSelect("a.id = $1");
  return ReadOneAccount(*this, kSql, id);
}

// Searches the workspace's own address and not the identities, so the placeholder of a workspace
// without an address finds nothing.
base::Result<Account> PgStore::AccountByEmail(std::string_view email_in) {
  const std::string email = NormalizeName(email_in);
  if (email.empty() || !Bindable(email)) return base::Fail(kNotFound);
  static const std::string kSql = AccountSelect("a.email = $1");
  return ReadOneAccount(*this, kSql, email);
}

// The slug is normalized like an address, so a slug typed in capitals or with spaces around it is
// still found.
base::Result<Account> PgStore::AccountBySlug(std::string_view slug_in) {
  const std::string slug = NormalizeName(slug_in);
  if (!Bindable(slug)) return base::Fail(kNotFound);
  static const std::string kSql = AccountSelect("a.slug = $1");
  return ReadOneAccount(*this, kSql, slug);
}

base::Result<Account> PgStore::AccountByStripeCustomer(std::string_view customer_id) {
  // SetStripeIDs accepts an empty customer id, so an empty argument could match a workspace that
  // has no customer at all.
  if (customer_id.empty() || !Bindable(customer_id)) return base::Fail(kNotFound);
  static const std::string kSql = AccountSelect("a.stripe_customer = $1");
  auto a = ReadOneAccount(*this, kSql, customer_id);
  if (!a) return base::Fail(kNotFound);
  return a;
}

// Suspension is not judged here: a suspended workspace is returned like any other, with its flag
// set for the caller to look at.
base::Result<Account> PgStore::VerifyLogin(std::string_view email, std::string_view password) {
  auto a = AccountByEmail(email);
  // An unknown address (or a failed read) costs the same comparison as a wrong password.
  const bool match = PasswordMatches(a ? a->password_hash : std::string(), password);
  // An unknown address and a wrong password give the same error, so the answer does not reveal
  // which addresses are registered.
  if (!a || !match) return base::Fail(kBadLogin);
  return a;
}

// The hash is kept on the workspace and on its owner identity, and one statement writes both so
// that they cannot drift apart. The row count ChangedOne sees is that of the outer update, on
// identities.
base::Result<void> PgStore::SetPassword(std::string_view id, std::string_view password) {
  auto hash = base::BcryptHash(password);
  if (!hash) return base::Fail(hash.error());
  if (!Bindable(id)) return base::Fail(kNotFound);
  static const std::string kSql =
      "WITH a AS (UPDATE accounts SET password_hash = $2 WHERE id = $1 RETURNING identity_id) "
      "UPDATE identities i SET password_hash = $2, updated_at = now() FROM a "
      "WHERE i.id = a.identity_id";
  return ChangedOne(pool().Exec(pgsql::OperationContext(), kSql, {Text(id), Text(*hash)}));
}

// Sets the stored plan, which EffectivePlanSQL uses just for workspaces without a 'tunnels'
// subscription. With a cancelled subscription on record, storing "pro" here still reads back as
// "free".
base::Result<void> PgStore::SetPlan(std::string_view id, std::string_view plan) {
  if (!Bindable(id)) return base::Fail(kNotFound);
  static const std::string kSql = "UPDATE accounts SET plan = $2 WHERE id = $1";
  return ChangedOne(
      pool().Exec(pgsql::OperationContext(), kSql, {Text(id), Text(PlanByName(plan).name)}));
}

base::Result<void> PgStore::SetSuspended(std::string_view id, bool suspended) {
  if (!Bindable(id)) return base::Fail(kNotFound);
  static const std::string kSql = "UPDATE accounts SET suspended = $2 WHERE id = $1";
  return ChangedOne(
      pool().Exec(pgsql::OperationContext(), kSql, {Text(id), pgsql::Bool(suspended)}));
}

// Both ids are overwritten together, so a caller changing one must pass the current value of the
// other; an empty argument replaces a stored id.
base::Result<void> PgStore::SetStripeIDs(std::string_view id, std::string_view customer_id,
                                         std::string_view subscription_id) {
  if (!Bindable(id)) return base::Fail(kNotFound);
  if (!Bindable(customer_id) || !Bindable(subscription_id)) {
    return base::Fail("account: payment ids must be UTF-8 text without NUL");
  }
  // A customer id another workspace holds is refused by accounts_stripe_customer_unique.
  static const std::string kSql =
      "UPDATE accounts SET stripe_customer = $2, stripe_subscription = $3 WHERE id = $1";
  return ChangedOne(pool().Exec(pgsql::OperationContext(), kSql,
                                {Text(id), Text(customer_id), Text(subscription_id)}));
}

// Runs in one transaction: lock the workspace, delete its rows while collecting the people tied to
// it, then delete those people nobody else refers to. A failure on the way leaves the workspace as
// it was.
base::Result<void> PgStore::DeleteAccount(std::string_view id) {
  if (!Bindable(id)) return base::Fail(kNotFound);
  auto ctx = pgsql::OperationContext();
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The row lock makes a second deletion of the same workspace wait and then find nothing. It also
  // holds back inserts whose foreign key points at this row.
  auto owner =
      tx->Exec(ctx, "SELECT identity_id FROM accounts WHERE id = $1 FOR UPDATE", {Text(id)});
  if (!owner) return base::Fail(owner.error());
  if (owner->Size() == 0) return base::Fail(kNotFound);
  // The people whose sign-in data go with the workspace unless they belong elsewhere: its owner
  // and its members.
  std::vector<std::string> identities = {owner->Str(0, 0)};
  // The accounts row goes last, after the rows that belong to it. The two statements with
  // RETURNING hand over the identities for the check at the end; a new table tied to workspaces
  // has to be added before the last entry.
  static const char* const kDeletes[] = {
      "DELETE FROM sessions WHERE account_id = $1",
      "DELETE FROM usage WHERE account_id = $1",
      "DELETE FROM api_keys WHERE account_id = $1",
      "DELETE FROM names WHERE account_id = $1",
      "DELETE FROM route_policies WHERE account_id = $1",
      "DELETE FROM domains WHERE account_id = $1",
      "DELETE FROM members WHERE account_id = $1 RETURNING identity_id",
      "DELETE FROM audit_events WHERE account_id = $1",
      "DELETE FROM account_identities WHERE account_id = $1 RETURNING identity_id",
      "DELETE FROM accounts WHERE id = $1",
  };
  for (const char* sql : kDeletes) {
    auto rows = tx->Exec(ctx, sql, {Text(id)});
    if (!rows) return base::Fail(rows.error());
    for (int r = 0; r < rows->Size(); ++r) {
      // Statements without RETURNING have no columns to read, and a member may have no identity.
      // The same person can be collected several times, the owner for one, which ANY tolerates.
      if (rows->Columns() > 0 && !rows->IsNull(r, 0)) identities.push_back(rows->Str(r, 0));
    }
  }
  // Locking the identities first makes a link another workspace adds at this moment wait, so the
  // check below sees it.
  static const std::string kLock =
      "SELECT id FROM identities WHERE id = ANY($1::text[]) ORDER BY id FOR UPDATE";
  // Has to run after the deletions above, or the workspace's own rows would keep its people alive.
  // It also has to be separate from kLock: combined in one statement, the check would look at the
  // rows as they stood before the wait for the lock.
  static const std::string kOrphans =
      "DELETE FROM identities i WHERE i.id = ANY($1::text[]) "
      "AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.identity_id = i.id) "
      "AND NOT EXISTS (SELECT 1 FROM members m WHERE m.identity_id = i.id) "
      "AND NOT EXISTS (SELECT 1 FROM account_identities l WHERE l.identity_id = i.id)";
  const PgParams ids = {pgsql::TextArray(identities)};
  if (auto r = tx->Exec(ctx, kLock, ids); !r) return base::Fail(r.error());
  if (auto r = tx->Exec(ctx, kOrphans, ids); !r) return base::Fail(r.error());
  return tx->Commit(ctx);
}

// Stores the key's hash and its display prefix; the raw key exists just in the returned value and
// cannot be read from the table later.
base::Result<IssuedKey> PgStore::IssueKey(std::string_view account_id, std::string_view label,
                                          std::string_view scope, base::Time expires_at) {
  if (!Bindable(account_id)) return base::Fail(kNotFound);
  auto raw = NewRawKey();
  if (!raw) return base::Fail(raw.error());
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  // A label is display text: bytes the database cannot hold are repaired, not refused.
  std::string trimmed(base::TrimSpace(label));
  // NUL is itself valid UTF-8, so the repair below would keep it, and it has to be removed
  // separately.
  std::erase(trimmed, '\0');
  trimmed = base::ToValidUTF8(trimmed);
  // PostgreSQL keeps timestamps to the microsecond, so the expiry is cut to that precision and the
  // returned key shows the same expiry as the stored row.
  Key k{.id = *id,
        .account_id = std::string(account_id),
        .label = std::move(trimmed),
        .scope = NormalizeKeyScope(scope),
        .prefix = raw->prefix,
        .hash = raw->hash,
        .created_at = Now(),
        .expires_at = expires_at.Truncate(std::chrono::microseconds(1))};
  // Selecting from accounts turns an unknown workspace into zero inserted rows, which is reported
  // as kNotFound below, and not into a foreign key error.
  static const std::string kSql =
      "INSERT INTO api_keys (id, account_id, prefix, hash, created_at, label, scope, expires_at) "
      "SELECT $1, a.id, $3, $4, $5, $6, $7, $8 FROM accounts a WHERE a.id = $2";
  auto rows = pool().Exec(
      pgsql::OperationContext(), kSql,
      {Text(k.id), Text(k.account_id), Text(k.prefix), Text(k.hash), pgsql::Time(k.created_at),
       Text(k.label), Text(k.scope), pgsql::Time(k.expires_at)});
  if (!rows) {
    // The workspace went between the read and the insert.
    if (PgSqlState(rows.error()) == kPgForeignKeyViolation) return base::Fail(kNotFound);
    return base::Fail(rows.error());
  }
  if (rows->Affected() == 0) return base::Fail(kNotFound);
  return IssuedKey{.raw = std::move(raw->raw), .key = std::move(k)};
}

// Both ids must match, so one workspace cannot delete another's key and gets the same kNotFound as
// for an id that does not exist. AccountByKey looks the row up on each call, so later calls refuse
// the key.
base::Result<void> PgStore::RevokeKey(std::string_view account_id, std::string_view key_id) {
  if (!Bindable(account_id) || !Bindable(key_id)) return base::Fail(kNotFound);
  static const std::string kSql = "DELETE FROM api_keys WHERE id = $1 AND account_id = $2";
  return ChangedOne(pool().Exec(pgsql::OperationContext(), kSql, {Text(key_id), Text(account_id)}));
}

// Lists expired keys too, oldest first, with the id settling equal times so that the order is
// stable. There is no way to report an error, so an empty list also stands for a failed read or
// one unreadable row.
std::vector<Key> PgStore::KeysForAccount(std::string_view account_id) {
  if (!Bindable(account_id)) return {};
  static const std::string kSql =
      fmt::format("SELECT {} FROM api_keys k WHERE k.account_id = $1 ORDER BY k.created_at, k.id",
                  pgsql::KeyColumnsSQL("k"));
  auto rows = pool().Exec(pgsql::OperationContext(), kSql, {Text(account_id)});
  if (!rows) return {};
  std::vector<Key> out;
  out.reserve(rows->Size());
  for (int r = 0; r < rows->Size(); ++r) {
    auto k = pgsql::ScanKey(*rows, r);
    if (!k) return {};
    out.push_back(std::move(*k));
  }
  return out;
}

// The raw key needs no Bindable check because its hash is bound instead. A key still works at
// exactly its expires_at, since the comparison is >=.
base::Result<KeyedAccount> PgStore::AccountByKey(std::string_view raw_key) {
  if (raw_key.empty()) return base::Fail(kInvalidAPIKey);
  // One round trip: stamp the key while it is usable and read its workspace with the plan in
  // force. A key that is expired or whose service account is disabled is neither stamped nor
  // returned; a key never outlives its workspace (the foreign key cascades), and the join
  // returns nothing should the workspace go while the statement runs.
  static const std::string kSql = fmt::format(
      "WITH k AS (UPDATE api_keys k SET last_used_at = $2::timestamptz "
      "WHERE k.hash = $1 AND (k.expires_at IS NULL OR k.expires_at >= $2::timestamptz) "
      "AND (k.service_account_id IS NULL OR EXISTS (SELECT 1 FROM service_accounts sa "
      "WHERE sa.id = k.service_account_id AND NOT sa.disabled)) "
      "RETURNING {}) "
      "SELECT k.*, {} FROM k JOIN accounts a ON a.id = k.account_id",
      pgsql::KeyColumnsSQL("k"), pgsql::AccountColumnsSQL("a", 2));
  auto rows =
      pool().Exec(pgsql::OperationContext(), kSql, {Text(HashKey(raw_key)), pgsql::Time(Now())});
  // A failing database is no verdict on the key: callers must not take it for a refusal.
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kInvalidAPIKey);
  auto key = pgsql::ScanKey(*rows, 0);
  if (!key) return base::Fail(key.error());
  // The account's values follow the thirteen of the key, so its id is column 13 and its plan
  // column 16. This holds as long as kKeyColumns matches the list in KeyColumnsSQL.
  auto account = pgsql::ScanAccount(*rows, 0, pgsql::kKeyColumns);
  if (!account) return base::Fail(account.error());
  return KeyedAccount{.account = std::move(*account), .key = std::move(*key)};
}

// Adding -4 to a stored 10 updates the row to 6, and the insert then selects nothing. A first 5
// finds no row and is inserted; if a rival's 3 was inserted meanwhile, the conflict clause makes
// it 8.
base::Result<void> PgStore::AddUsage(std::string_view account_id, std::string_view month,
                                     std::int64_t bytes) {
  if (!Bindable(account_id) || !Bindable(month)) {
    return base::Fail("account: usage keys must be UTF-8 text without NUL");
  }
  // The update comes first: an insert's candidate row is checked on its own, so a negative
  // amount added to an existing count would be refused. The insert's conflict clause settles
  // the race of two first additions to one month.
  static const std::string kSql =
      "WITH up AS (UPDATE usage SET bytes = bytes + $3 WHERE account_id = $1 AND month = $2 "
      "RETURNING 1) "
      "INSERT INTO usage (account_id, month, bytes) SELECT $1, $2, $3 "
      "WHERE NOT EXISTS (SELECT 1 FROM up) "
      "ON CONFLICT (account_id, month) DO UPDATE SET bytes = usage.bytes + EXCLUDED.bytes";
  auto rows = pool().Exec(pgsql::OperationContext(), kSql,
                          {Text(account_id), Text(month), pgsql::Int(bytes)});
  // The row count says nothing here: it is the insert's, which is 0 whenever the update did the
  // work. ChangedOne would therefore report a normal addition as not found.
  if (!rows) return base::Fail(rows.error());
  return {};
}

// A month without a row counts as 0, and so does a failed or unreadable read, since the return
// type carries no error.
std::int64_t PgStore::UsageForMonth(std::string_view account_id, std::string_view month) {
  if (!Bindable(account_id) || !Bindable(month)) return 0;
  static const std::string kSql = "SELECT bytes FROM usage WHERE account_id = $1 AND month = $2";
  auto rows = pool().Exec(pgsql::OperationContext(), kSql, {Text(account_id), Text(month)});
  if (!rows || rows->Size() == 0) return 0;
  return rows->Int(0, 0).value_or(0);
}

}  // namespace zolmer::account
